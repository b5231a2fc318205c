// The first band thread of a printer's image pipeline: takes prints from the
// job queues, opens printer jobs, works out each print's geometry and place
// on the roll, converts its image and cuts it into bands.
//
// The paper-definition and geometry operations (SdkImageSequenceGeometry.cpp)
// work on the worker's members and its ImageProcessInfo only; they run on
// the worker's thread, or without one in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CPrintInfo.h"
#include "ImageProcessInfo.h"
#include "SdkImageRecords.h"
#include "nsdk_ipc.h"

class SdkImageGrayBallanceIf;
struct WaveFormSwitchingData;

class SdkImageSequenceWorker {
 public:
  // Result codes reported to the job side.
  static constexpr std::uint32_t kErrPreparation = 0x5023000A;

  SdkImageSequenceWorker();
  // A copy is a fresh worker: nothing is copied.
  SdkImageSequenceWorker(const SdkImageSequenceWorker&);
  SdkImageSequenceWorker& operator=(const SdkImageSequenceWorker&) = delete;
  ~SdkImageSequenceWorker();

  // Keeps the manager's record and clears the stop flag; 0.
  std::uint32_t Initialize(ImageProcessInfo* info);

  // ---- paper definition (at each job opening) ----
  // Fills m_paperDefine for the print: 0 loaded (also when no section matches
  // the loaded paper), 1 failed after 0x5023000A was reported for the print.
  std::uint32_t loadPaperDefine(CPrintInfo* print);

  // ---- geometry and cut positions (every print of a job) ----
  // Runs SetImageFuchiAri, SetImageSize, SetImageCutPos and
  // UpdatePositionCheck and logs the result: 0. A print whose sizes cannot
  // be worked out (dpi 0, an empty image or sheet, sizes that do not fit
  // 32 bits) is refused with 1; the geometry and the job's positions are
  // then left as they were before the call.
  std::uint32_t ReadImageDitail(CPrintInfo* print);
  void SetImageFuchiAri(CPrintInfo* print);
  void SetImageSize(CPrintInfo* print);
  void SetImageSizeDriver(CPrintInfo* print);
  void SetImageSizeAuto(CPrintInfo* print);
  void SetImageSizeNo(CPrintInfo* print);
  // The actual width (0.1 mm) of a nominal roll width; another width is
  // logged as illegal and returned unchanged.
  std::uint32_t GetPaperActualSize(std::uint32_t paperWidth);
  void SetImageCutPos(CPrintInfo* print);
  void UpdatePositionCheck(CPrintInfo* print);

  // 0.1 mm to pixels at dpi r, and pixels to 0.1 mm; nearest integer,
  // halves away from zero.
  static int convToPixel(int value, unsigned int dpi);
  static int convToMM(int value, unsigned int dpi);
  static int convToMMU(unsigned int value, unsigned int dpi);

  // ---- members ----
  InnerBand m_innerBand;
  ImageProcessInfo* m_parentInfo = nullptr;
  std::atomic<bool> m_isTerminate{false};
  std::atomic<bool> m_isDivide{false};
  std::atomic<bool> m_isCancel{false};
  std::atomic<bool> UnprocessImage{false};
  std::uint32_t m_isJobOpen = 0;
  std::mutex m_seqMutex;
  std::uint32_t m_bandLines = 0;
  std::uint32_t m_bandBufferBytes = 0;
  unsigned char* m_bandBuffer = nullptr;
  std::uint32_t m_printCount = 0;
  std::uint32_t m_copyCount = 0;
  struct {
    std::uint32_t hPrinter, orderId, printID;
  } m_lastPrint;
  std::uint32_t m_bandBufferStride = 0;
  CPrintInfo m_printInfo;
  std::atomic<bool> m_firstBandDone{false};
  SdkImageGrayBallanceIf* m_pGrayBallanceIf = nullptr;
  nsdk::ipc::Sender m_sender;
  PaperDefineParam m_paperDefine;
  std::uint32_t m_jobPosition = 0;  // lines along the feed
  std::uint32_t m_jobArea = 0;
  std::uint32_t m_uchisuteForDriver = 0;
  std::uint32_t m_offsetForDriver = 0;
  std::uint32_t m_Ykerare = 0;
  std::uint8_t m_cutTypeChanged = 0;
  std::uint32_t m_TopHosei = 0;
  WaveFormSwitchingData* m_pWaveFormSwitching = nullptr;
  std::int16_t m_headTempLow = 0;
  std::int16_t m_headTempHigh = 0;

 private:
  void InitialConstruct();
  // Set by a size that cannot be worked out within 32 bits; makes
  // ReadImageDitail refuse the print.
  bool m_geometryFault = false;
};
