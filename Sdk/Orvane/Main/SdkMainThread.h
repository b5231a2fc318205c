// The object of Orvane's main thread: the printer slots, the device records,
// the settings, the main receiver with its receive loop, the per-host request
// sequencer, the one-second sequence timer and the refusal replies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "NotifierChildren.h"
#include "SdkMainDefine.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"

class CommonUtility;
class SdkMainCommon;
class SdkMainDeviceCheck;
class SdkMainMessageReceive;
class SdkMainPrinterCheck;
struct VQSSTR_PrinterStatusInfo;

class SdkMainThread {
 public:
  using Handler = bool (SdkMainThread::*)(unsigned int printerNo, nsdk::ipc::qdata_* message);

  SdkMainThread();
  ~SdkMainThread();
  SdkMainThread(const SdkMainThread&) = delete;
  SdkMainThread& operator=(const SdkMainThread&) = delete;

  void MemberInit();

  // The main thread's body. Returns when start-up fails or the receive loop
  // ends; RunResult() then tells how.
  void Run();
  enum class RunEnd { running, startFailed, terminated, loopFailed };
  RunEnd RunResult() const { return m_RunEnd.load(); }
  // True once the main receiver serves messages.
  bool IsServing() const { return m_bServing.load(); }

  bool GetIniFileValue();
  const strIniFileInfo& IniFileInfo() const { return m_strIniFileInfo; }
  bool GetAutoChangeValue();
  void Init_PrnInfo(CommonUtility* util, VQSSTR_PrinterStatusInfo* store);
  void ExecuteSdkNotify(unsigned int printerNo);

  // Receive loop and sequencer.
  bool MessageDispatch(nsdk::ipc::Receiver* receiver);
  bool SequenceMatrix(unsigned short code, nsdk::ipc::qdata_* message);
  unsigned int GetPrinterHandle(nsdk::ipc::qdata_* message);
  Handler GetSeqMatrixFunc(unsigned int printerNo, unsigned int uiSeqIndex, unsigned short state);

  // Sequence timer, time-outs, refusals.
  void SequenceTimer();
  void ResToIfTimeout(unsigned int state, unsigned int printerIndex, unsigned int hostIndex);
  void CheckEndPcSleep();
  // Hands the freed memory the process keeps back to the system once no
  // host of any printer has had a print under way for kIdleBeforeReturnMs
  // (once per such quiet time, and only after prints were under way).
  void ReturnMemoryWhenIdle();
  static constexpr unsigned int kIdleBeforeReturnMs = 10000;
  bool MatrixError(nsdk::ipc::qdata_* message);

  // The sequencer's tables (tests).
  static unsigned int MsgCodeNo(unsigned short maskedCode);
  static unsigned short MsgCodeAt(unsigned int msgCodeNo);
  // The maximum wait in seconds that a client's PJL-file request may ask for.
  static constexpr unsigned int kPjlFileWaitMaxSec = 600;

  // Sequence state of a host (tests and the request handler).
  unsigned int GetSeqStatus(unsigned int printerNo, unsigned int hostNo);
  unsigned int GetSeqTimer(unsigned int printerNo, unsigned int hostNo);
  void SetSeqStatus(unsigned int printerNo, unsigned int hostNo, unsigned int state, unsigned int timer);

  // Releases a message record and its body.
  static void Release(nsdk::ipc::qdata_* message);
  // Reaps the notifiers that have ended (called from the sequence timer).
  void ReapChildren();
  NotifierChildren& Notifiers() { return m_Notifiers; }

  std::mutex& PrnInfoMutex() { return m_mtxPrnInfo; }
  CPrinterOpenInformation* PrnOpenInfo() { return m_clsPrnOpenInfo; }
  DeviceInfo* Devices() { return m_DeviceInfo; }
  unsigned short MainPort() const { return m_usMainPort; }

 private:
  // Handlers of the matrix.
  bool KpSt(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool RtId(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool ChSt(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool PrOn(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool PrOf(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitStartUp(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool UsbNtPjlFrs(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitRsPjlFile(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitJobPrnReq(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitJobSortReq(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitJobCancel(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitJobPrnCtl(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitJobChngPri(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitJobPreCancel(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbSetDate(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbGetDate(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbSetLeft(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbSetDetail(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbStaMnt(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbEndMnt(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbPjlCmd(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbPjlFile(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbMcCmd(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbPsaveRet(unsigned int printerNo, nsdk::ipc::qdata_* message);
  bool WaitUsbPrintCancel(unsigned int printerNo, nsdk::ipc::qdata_* message);

  // Passes a message to the request handler between "[ENTER]" and "[EXIT]".
  bool HandOn(nsdk::ipc::qdata_* message);
  // Common step of the wait family: set the host's state, hand the message on.
  bool WaitCommon(nsdk::ipc::qdata_* message, bool setState, unsigned int state, unsigned int timer);
  // Whether the message may come from where it came from; false drops it.
  bool CheckSource(nsdk::ipc::qdata_* message);
  // Whether the handle the code carries is usable; false refuses or drops.
  bool CheckHandle(unsigned int printerNo, nsdk::ipc::qdata_* message, unsigned int handle);
  void RemoveStoreAndLock();

  bool m_bReadyFlag = false;
  CPrinterOpenInformation m_clsPrnOpenInfo[kPrinterMax];
  SdkMainMessageReceive* m_pSdkMainMessageReceive = nullptr;
  SdkMainPrinterCheck* m_pSdkMainPrinterCheck = nullptr;
  DeviceInfo m_DeviceInfo[kPrinterMax];
  strIniFileInfo m_strIniFileInfo{};
  unsigned short m_usMainPort = 0;
  nsdk::ipc::Sender m_clsReplySender;
  CommonUtility* m_pCommonUtility = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  std::mutex m_mtxPrnInfo;

  std::atomic<RunEnd> m_RunEnd{RunEnd::running};
  std::atomic<bool> m_bServing{false};
  // The notifiers this Orvane started, with their printer numbers.
  NotifierChildren m_Notifiers;
  // The device check while it exists (main thread only).
  SdkMainDeviceCheck* m_pDeviceCheck = nullptr;
  // ReturnMemoryWhenIdle: whether copies were under way since memory was
  // last handed back, and since when (clock seam, ms) none has been.
  bool m_bPrintsSinceMemoryReturn = false;
  nsdk::clk::Millis m_llIdleSinceMs = 0;
};
