// Records of the main side that several main-side components share: the
// daemon's settings from QX770.INI and the per-printer device record.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "nsdk_blocking_deque.h"

class CommonUtility;
class SdkMainCommon;
class SdkUsbCommunicator;
class SdkJobManagement;
struct JobRqPreCancelSend;
namespace nsdk::ipc {
struct qdata_;
}

// Orvane's own settings, read once at start-up (SdkMainThread::GetIniFileValue).
struct strIniFileInfo {
  unsigned int uiDevChkInterval;
  unsigned int uiPrintNumMax;
  unsigned int uiCancelBotton;
  unsigned int uiLongPrnMsg;
  double dLongPrnLength;
  unsigned int uiWaitUsbRqGetConf;
  unsigned int uiWaitUsbRqGetOpeInfo;
  unsigned int uiWaitUsbRqGetOptInfo;
  char sPjlFileName[256];
  unsigned int uiNotUseGetPrinterInfo;
  unsigned int uiAutoVersionFit;
  unsigned int uiDateTimeSetting;
  unsigned int uiTempSaveCycle;
  unsigned int uiCollectPrinterInfo;
  unsigned int uiSyncPrinterInfo;
  unsigned int uiOffLineNoticeOnce;
  unsigned int uiTempCheckCycle;
  unsigned int uiCollectPrinterInfoCycle;
  unsigned int uiCheckYellowInk;
  unsigned int uiSnapshot_ExpirationDate;
  unsigned int uiInkExchangeThreshold;
  unsigned int uiMntCatExchangeThreshold;
};

// Seconds after the last printer-information collection before the next one
// is due: the cycle in hours times 3600, in 64 bits (a large cycle must not
// wrap around to a short one).
inline std::uint64_t CollectPrinterInfoDueSeconds(const strIniFileInfo& s) {
  return static_cast<std::uint64_t>(s.uiCollectPrinterInfoCycle) * 3600u;
}

inline constexpr unsigned int kPrinterMax = 16;
inline constexpr unsigned int kHostMax = 16;
// The hosts of a printer one user other than root may hold, those that
// users other than root leave free for root (a print queue's backend, which
// follows its job's order, and root's release of a held printer) whatever
// they hold together, and those that the users other than root and the
// print path's user (the printing system's filter user, whose rights nvsd's
// print process has while it queues a job) leave free beside them for the
// print path.
inline constexpr unsigned int kHostShare = 12;
inline constexpr unsigned int kHostsKeptForRoot = 1;
inline constexpr unsigned int kHostsKeptForPrintPath = 1;

// A printer or host number as a request names it (1 up to the maximum).
inline bool ValidPrinter(unsigned int printerNo) { return printerNo >= 1 && printerNo <= kPrinterMax; }
inline bool ValidHost(unsigned int hostNo) { return hostNo >= 1 && hostNo <= kHostMax; }
// Firmware statuses 13..18: the printer is in the set-up steps of a firmware update.
inline bool FirmwareSetUpStep(unsigned int fwStatus) { return fwStatus >= 13 && fwStatus <= 18; }
// The event of a printer gone offline, and the unit state that reports it.
inline constexpr unsigned int kEventOffline = 0x50210006u;
inline constexpr unsigned int kUnitOffline = 6;

// A configuration answer shows the printer as it was when its request reached
// the printer; the USB side answers the requests in the order it gets them.
// A detail setting (buzzer, sleep-transition time) sent while configuration
// requests are still unanswered is in the store already: their answers must
// not put the printer's former values back. Main thread, under the record
// mutex.
struct ConfDetailOrder {
  unsigned int open = 0;   // configuration requests sent and not answered yet
  unsigned int older = 0;  // of those, the ones sent before the last detail setting
  unsigned int buzzer = 0;
  unsigned int sleepTime = 0;  // the last detail setting sent

  void RequestSent() { ++open; }
  void DetailSent(unsigned int b, unsigned int t) {
    older = open;
    buzzer = b;
    sleepTime = t;
  }
  // A configuration answer arrived; true when its request was sent before
  // the last detail setting.
  bool AnswerIsOlder() {
    if (open > 0) --open;
    if (older == 0) return false;
    --older;
    return true;
  }
  // Requests still on their way are lost when the printer goes offline.
  void Reset() { *this = ConfDetailOrder{}; }
};

// One record per printer (index printer number - 1), shared by the main
// thread, the device check and the firmware-update check under the main
// thread's mutex; the start-up flags are atomic because the device check
// polls them while the main thread sets them.
struct DeviceInfo {
  char szDevicePath[260] = {};
  SdkUsbCommunicator* pUsbCommunicator = nullptr;
  std::thread* pUsbThread = nullptr;
  unsigned short usUsbPort = 0;
  std::atomic<unsigned short> usUsbStartUp{0};
  SdkJobManagement* pJobManagement = nullptr;
  std::thread* pJobThread = nullptr;
  unsigned short usJobPort = 0;
  std::atomic<unsigned short> usJobStartUp{0};
  unsigned int SeqStatus[kHostMax] = {};
  unsigned int SeqTimer[kHostMax] = {};
  unsigned int uiSeqPrinter = 0;
  nsdk::ipc::qdata_* pNotifyOnline = nullptr;
  bool bPEVersionReqSent = true;
  bool bOnlineInfoReqSent = false;
  bool bIdleInfoReqSent = false;
  bool bUncapFlg = false;
  bool bUncapCancelFlg = false;
  bool bMismatchFlg = false;
  bool bMismatchEventHeld = false;
  unsigned int uiMismatchInfo[3] = {};
  nsdk::bdeque::queue<JobRqPreCancelSend*> clsPreCancelQueue;
  std::atomic<bool> bClrEventRecv{false};
  std::atomic<unsigned int> uiClrEventActionId{0};
  ConfDetailOrder confDetail;
};

// The steps every main-side component runs when it is initialised; each logs
// its failure after the caller's prefix (nsdk::log::Prefix of the caller).
// A status-store accessor of its own, opened: "InitializeSharedMem Error ".
bool OpenOwnStoreAccess(CommonUtility*& util, const std::string& prefix);
// The port published under the main receiver's name: "Main-Port is Zero ".
bool LookupMainPort(unsigned short& port, const std::string& prefix);
// A support object of its own, initialised with both tables:
// "new SdkMainCommon Initialize Error ".
// All of the above for a component that keeps both tables, after checking
// that it was given them ("<prnNullText>", "DeviceInfo is Null "); every
// step runs, false when any failed.
bool InitializeComponentLinks(void* pPrnOpenInfo, void* pDeviceInfo, const char* prnNullText, CommonUtility*& util,
                              unsigned short& mainPort, SdkMainCommon*& common, const std::string& prefix);
// A message handed to a handler has its record and its body:
// "pMessageData is NULL. pQueueData=" / "pMessageBody is NULL. pQueueBody=".
bool HasMessageAndBody(const nsdk::ipc::qdata_* message, const std::string& prefix);
bool CreateOwnMainCommon(SdkMainCommon*& common, void* pPrnOpenInfo, void* pDeviceInfo, const std::string& prefix);

// The refusal reply of a client request (masked code): the size of its body
// and its result word; false for a code that gets no refusal reply.
bool ClientRefusalReply(unsigned short maskedCode, unsigned int& size, unsigned int& result);
