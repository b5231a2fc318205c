// The first band thread of a printer's image pipeline: takes prints from the
// job queues, opens printer jobs, works out each print's geometry and place
// on the roll, converts its image and cuts it into bands.
//
// The paper-definition and geometry operations (SdkImageSequenceGeometry.cpp)
// work on the worker's members and its ImageProcessInfo only; they run on
// the worker's thread, or without one in tests.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CPrintInfo.h"
#include "ImageProcessInfo.h"
#include "SdkImageRecords.h"

class SdkImageCIPIf;
class SdkImageGrayBallanceIf;
class SdkImageLibCall;
struct WaveFormSwitchingData;

class SdkImageSequenceWorker {
 public:
  // Result codes reported to the job side.
  static constexpr std::uint32_t kErrMemory = 0x50230002;
  static constexpr std::uint32_t kErrPaperInfo = 0x50230004;
  static constexpr std::uint32_t kErrHalftoning = 0x50230006;
  static constexpr std::uint32_t kErrGrayBalance = 0x50230007;
  static constexpr std::uint32_t kErrPreparation = 0x5023000A;
  static constexpr std::uint32_t kErrConvert = 0x5023002D;
  // The step of every poll of the deques and the semaphore (ms).
  static constexpr std::int64_t kPollMs = 50;
  // The pause after the printer-ready request of a job start (ms).
  static constexpr std::int64_t kPrepareMs = 1000;
  // The area of a 102 mm x 152 mm print (0.1 mm x 0.1 mm).
  static constexpr std::uint64_t k4RArea = 1550400;
  static constexpr std::uint32_t kBandLines = 192;
  // How long a printer stays idle (its job ended, no print waiting) before
  // it gives the conversion's kept memory back and has the process hand
  // back the freed memory it keeps (ms). The next order often comes within
  // a second or two: its job finds the band blocks of the last one still
  // there instead of faulting every buffer in again.
  static constexpr std::int64_t kIdleBeforeReturnMs = 5000;

  SdkImageSequenceWorker();
  // A copy is a fresh worker: nothing is copied.
  SdkImageSequenceWorker(const SdkImageSequenceWorker&);
  SdkImageSequenceWorker& operator=(const SdkImageSequenceWorker&) = delete;
  ~SdkImageSequenceWorker();

  // Keeps the manager's record, clears the stop flag, creates the
  // gray-balance adapter and fetches the wave-form switching table; 0.
  std::uint32_t Initialize(ImageProcessInfo* info);

  // ---- the thread ----
  // The thread body: waits (jobWaitTime at most) for a wake-up, ends a
  // divided or idle job at a time-out, takes and converts prints, gives
  // memory back once the printer has been idle for kIdleBeforeReturnMs;
  // returns once m_isTerminate is set.
  void Start();
  // One pass over the prints that may be printed now.
  void SeqMain();
  // Takes the next print into m_printInfo: true when one was taken.
  bool GetPrintinfo(std::uint32_t* response);
  // Opens a job when none is open, then converts the print into bands: 0,
  // or 1 when the print was abandoned (its error reported).
  std::uint32_t ImageProcMain(CPrintInfo* print);
  // Ends the open job: the held lines padded to a band, then the empty band
  // with the last-band mark. 0, or 1 (reported).
  std::uint32_t LastBandProcess();
  // Forgets the open job after a cancel or termination (no last band).
  void ClearCancel();
  // Starts a cancel of the open job: true when one was open.
  bool CalcelPrint();
  // A wake-up of the job side that arrived while the worker was busy is
  // kept: the next wait returns at once.
  void NotifyRestart();
  // The library-call worker whose idleness a new job waits for.
  void SetLibCall(SdkImageLibCall* libCall) { m_libCall = libCall; }
  // Gives the conversion's kept memory back (the printer has been idle for
  // kIdleBeforeReturnMs).
  void TrimMemory();
  // Bytes the conversion keeps for the next image, as the worker left them
  // at the end of its last pass (readable from any thread; tests).
  unsigned long KeptConversionBytes() const { return m_keptBytes.load(); }

  // ---- printer preparation (a job's first print) ----
  // Sets the print-resource library up and sends the PJL start: false when
  // done, true when it failed (logged; the caller reports).
  bool PrinterPrepair(CPrintInfo* print);
  std::uint32_t MakePrmParam(CPrintInfo* print, ParamData* param);
  std::uint32_t PrinterPrepairNotify(CPrintInfo* print, std::uint32_t size, const unsigned char* data);

  // ---- banding ----
  std::uint32_t AddFuchi(CPrintInfo* print);
  std::uint32_t AddOffsetFeed(CPrintInfo* print, std::uint32_t lines);
  std::uint32_t ImageConv(CPrintInfo* print);
  // Adds lines to the band being gathered; a band that is full comes back in
  // `out`. A line already written in place (at BandLine()) is not copied.
  std::uint32_t AddImage(std::uint32_t lines, unsigned char* line, BandInfo** out);
  // Where the band block takes its next line (the block is made when there
  // is none): null, reported, when there is no memory.
  unsigned char* BandLine();
  void SetBandInfo(CPrintInfo* print, BandInfo* band);
  std::uint32_t ImageBand(BandInfo* band, CPrintInfo* print, bool last);
  static std::uint32_t convToPixelU(std::uint32_t value, std::uint32_t dpi);
  // Frees a band with every buffer it owns.
  static void FreeBand(BandInfo* band);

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
  // Written by the worker; read by the job side's cancel as well.
  std::atomic<std::uint32_t> m_isJobOpen{0};
  std::mutex m_seqMutex;
  std::uint32_t m_bandLines = 0;
  std::uint32_t m_bandBufferBytes = 0;
  unsigned char* m_bandBuffer = nullptr;
  // The RGB block of the last band, kept for the next band's lines while a
  // job runs (freed when the printer goes idle).
  unsigned char* m_spareBandBlock = nullptr;
  std::size_t m_spareBandBlockBytes = 0;
  // The block last handed to a band as its RGB data, and its size.
  const unsigned char* m_handedBandBlock = nullptr;
  std::size_t m_handedBandBlockBytes = 0;
  std::uint32_t m_printCount = 0;
  std::uint32_t m_copyCount = 0;
  struct {
    std::uint32_t hPrinter, orderId, printID;
  } m_lastPrint;
  std::uint32_t m_bandBufferStride = 0;
  CPrintInfo m_printInfo;
  // The open job's last print whose lines all went into its bands (hPrinter
  // 0: none yet). A print given up before any of its lines leaves no trace:
  // m_printInfo becomes this print again, so the job's last lines and its
  // end carry the print they belong to.
  CPrintInfo m_lastPrintInfo;
  std::atomic<bool> m_firstBandDone{false};
  SdkImageGrayBallanceIf* m_pGrayBallanceIf = nullptr;
  PaperDefineParam m_paperDefine;
  std::uint32_t m_jobPosition = 0;  // lines along the feed
  std::uint64_t m_jobArea = 0;  // 64 bits: a long job's area does not wrap
  std::uint32_t m_uchisuteForDriver = 0;
  std::uint32_t m_offsetForDriver = 0;
  std::uint32_t m_Ykerare = 0;
  std::uint8_t m_cutTypeChanged = 0;
  std::uint32_t m_TopHosei = 0;
  bool m_jobFirstPending = false;  // the open job has no print on the paper yet
  WaveFormSwitchingData* m_pWaveFormSwitching = nullptr;
  std::int16_t m_headTempLow = 0;
  std::int16_t m_headTempHigh = 0;

 private:
  void InitialConstruct();
  bool Stopping() const { return m_isCancel || m_isTerminate; }
  void Report(CPrintInfo* print, std::uint32_t code);
  // Sleeps one poll step: false when a cancel or termination is under way.
  bool PollStep();
  // Before a new job sets anything up: the previous job has left the
  // pipeline (three deques empty, the library-call worker idle, every band
  // semaphore unit back, so its end commands are with the printer). False
  // when a cancel or termination stopped the wait.
  bool WaitPipelineEmpty();
  int SemaphoreValue();
  // The head-temperature window of a new job.
  void SetHeadTempWindow();
  void LogPrintSummary(CPrintInfo* print);

  SdkImageLibCall* m_libCall = nullptr;
  std::atomic<bool> m_restartPending{false};
  bool m_idleTrimPending = false;  // a job ran since the printer was last idle
  // When the printer went idle with memory to give back (system ms); -1
  // while a job is open or nothing is to be given back.
  std::int64_t m_idleSinceMs = -1;
  // What the conversion keeps, published by the worker after each pass.
  std::atomic<unsigned long> m_keptBytes{0};
  std::unique_ptr<SdkImageCIPIf> m_cipIf;
  sem_t* m_semaphore = SEM_FAILED;
  // Set by a size that cannot be worked out within 32 bits; makes
  // ReadImageDitail refuse the print.
  bool m_geometryFault = false;
};
