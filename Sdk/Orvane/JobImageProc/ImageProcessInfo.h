// The shared record of one printer's image pipeline: the three band deques
// that connect the band threads, the condition variables that wake them, the
// adapters, the settings read from QX770.INI and the positions that carry
// from one print of a printer job to the next. Each worker holds a pointer to
// it; the manager derives from it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "SdkImageRecords.h"
#include "nsdk_blocking_deque.h"
#include "nsdk_store_types.h"

class CommonUtility;
class SdkJobImageProcAPI;
class SdkImagePRMIf;
class SdkImagePJLIf;
class SdkImageIMGPIf;

template <class T>
struct RgbValues {
  T R;
  T G;
  T B;
};

class ImageProcessInfo {
 public:
  ImageProcessInfo() = default;
  ImageProcessInfo(const ImageProcessInfo&) = delete;
  ImageProcessInfo& operator=(const ImageProcessInfo&) = delete;

  std::uint32_t printerNo = 0;
  SdkJobImageProcAPI* jobImageProcAPI = nullptr;  // not owned
  nsdk::bdeque::blocking_deque<BandInfo*> bandInfoQueue;         // "BandInfo_%d"
  nsdk::bdeque::blocking_deque<BandInfo*> bandTempQueue;         // "BandTemp_%d"
  nsdk::bdeque::blocking_deque<SendBandBase*> bandForwardQueue;  // "BandForward_%d"
  std::uint32_t bandCount = 0;
  std::uint32_t previusBorder = 0;  // 0.1 mm
  std::uint32_t prevEndCut = 0;     // 0.1 mm; 0 = no print yet in the job
  std::uint32_t prevEndImage = 0;   // 0.1 mm
  std::condition_variable_any trdSeqStatus;
  std::condition_variable_any trdAtoStatus;
  std::condition_variable_any trdSendStatus;
  SdkImagePRMIf* prmIf = nullptr;
  SdkImagePJLIf* pjlIf = nullptr;
  SdkImageIMGPIf* imgpIf = nullptr;
  CommonUtility* commonUtility = nullptr;
  std::uint32_t jobPort = 0;
  std::uint32_t usbPort = 0;
  std::atomic<bool> isDivideForce{false};
  std::uint32_t jobWaitTime = 5000;  // ms
  VQSSTR_PaperInfo printPaper = {};
  std::uint16_t debugFile = 0;
  std::uint16_t debugPrmFile = 0;
  std::uint16_t debugGamma = 0;
  char semaphoreName[128] = {};  // "BAND_SEMAPHORE%02d", without the slash
  std::uint32_t printLength = 0;
  std::uint32_t cancelWaitScanCnt = 2;
  RgbValues<std::uint8_t> whiteSkip = {};
  RgbValues<std::uint8_t> yInk = {};
  double dump = 0.0;  // mm
  RgbValues<std::uint32_t> yInkDumpFlag = {};
  std::uint32_t splitOrderBy4R = 0;
  std::uint32_t rollActualSize[6] = {890, 1020, 1270, 1520, 2030, 2100};
  char installFolder[1024] = {};
  std::uint32_t kerare = 17;  // 0.1 mm
  std::uint32_t prevCutType = 2;
  std::uint32_t prevBorderType = 1;
  std::atomic<bool> isDivideMag{false};
  std::uint32_t bandingControlHQ = 0;
  std::uint32_t useBandingControlLUTHQ = 0;
  std::uint32_t sendSemCount = 10;  // units the band semaphore was made with
};
