// The control-transfer worker of one printer: takes work items from the
// printer's "Ctrl queue", turns each into a printer command block and sends
// it over the control pipe. The printer's answer comes back through the
// device ID (state monitor); the worker reports only failures (a record on
// the device-ID deque), the machine-control reply and the time-out reply of a
// cancel whose answer never came.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "SdkUsbCommon.h"
#include "nsdk_ipc.h"

class CommonUtility;
class SdkUsbCommDriverIF;

class SdkUsbCommCtrlTransfer {
 public:
  // Largest printer command block (a machine-control command's id and data).
  static constexpr unsigned int kMcCmdBlockSize = 64512;

  SdkUsbCommCtrlTransfer(unsigned int printerNo, UsbItemDeque* ctrlDq, DeviceIdDeque* devIdDq,
                         CommonUtility* comUtility, nsdk::ipc::Sender* mainSender, unsigned short mainPort);
  ~SdkUsbCommCtrlTransfer();
  SdkUsbCommCtrlTransfer(const SdkUsbCommCtrlTransfer&) = delete;
  SdkUsbCommCtrlTransfer& operator=(const SdkUsbCommCtrlTransfer&) = delete;

  void runThread();
  void joinThread();
  // Makes the loop end at its next item and ends a cancel wait.
  void RequestStop() {
    m_stop = true;
    m_cancelWait = false;
  }
  bool GetCtrlStatus() const { return m_running.load(); }
  void SetUsbRcvPort(unsigned int port);

  // True while a print or uncap cancel waits for the printer's answer.
  bool GetCancelWait() const { return m_cancelWait.load(); }
  // Marks a cancel as outstanding before it is queued, so that nothing that
  // looks at the flag meanwhile takes the cancel as answered.
  void SetCancelWaitStart() { m_cancelWait = true; }
  void SetCancelWaitEnd() { m_cancelWait = false; }
  // Called on the worker's thread after each command the printer took (the
  // communicator has the state monitor look for the answer at once). Set
  // before the first item is queued.
  void SetSentHook(std::function<void()> hook) { m_sentHook = std::move(hook); }

  // Handlers (worker thread); 0 = sent, else a failure code.
  unsigned int RqSetDate(const usbSendMsgType* item);
  unsigned int RqGetDate(const usbSendMsgType* item);
  unsigned int RqCancel(const usbSendMsgType* item);
  unsigned int RqSetLeft(const usbSendMsgType* item);
  unsigned int RqSetDetail(const usbSendMsgType* item);
  unsigned int RqMcCmd(const usbSendMsgType* item);
  unsigned int RqPrepare(const usbSendMsgType* item);
  unsigned int RqCleaningCutPos(const usbSendMsgType* item);
  unsigned int RqPrintCancel(usbSendMsgType* item);
  unsigned int RqUncapCancel(usbSendMsgType* item);
  unsigned int NtPrnErr(const usbSendMsgType* item);
  // A command without parameters, or with one u16 parameter taken from body
  // offset 4 (withParam).
  unsigned int SimpleCommand(const usbSendMsgType* item, unsigned int commandId, bool useHandle, bool withParam);

  unsigned int RunCtrl(unsigned char* block, unsigned short length, unsigned int hPrinter);
  void SendRes(const usbSendMsgType* item, unsigned short code, unsigned int result);
  void SendResMcCmd(const usbSendMsgType* item, unsigned short code, unsigned int result);
  unsigned short GetUsbRcvPort();

  // Roll width in 1/10 mm of the print request -> the printer's width code.
  static unsigned char RollWidthCode(unsigned int rollWidth);

 private:
  void thMain();
  // Runs the handler of one item; *failureRecord tells whether a non-zero
  // result is reported on the device-ID deque.
  unsigned int Dispatch(usbSendMsgType* item, bool* failureRecord);
  unsigned int CancelWait(usbSendMsgType* item, unsigned int cancelMsgId, int maxSleeps, unsigned short timeoutCode,
                          bool reply, const char* releaseText, const char* timeoutText);
  void PushFailureRecord(unsigned int hPrinter);

  unsigned int m_uiPrinterNo;
  unsigned int m_uiMainPort;
  std::atomic<unsigned int> m_uiUsbRcvPort{0};
  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_cancelWait{false};
  std::function<void()> m_sentHook;
  UsbItemDeque* m_pCtrlDq;
  DeviceIdDeque* m_pDevIdDq;
  SdkUsbCommDriverIF* m_clsDriverIF = nullptr;
  nsdk::ipc::Sender m_sender;
  nsdk::ipc::Sender* m_pMainSender;
  CommonUtility* m_clsComUtlty;
};
