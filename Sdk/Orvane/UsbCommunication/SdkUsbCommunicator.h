// The USB side of one printer: the communicator thread serves the printer's
// receiver "NSDK_IPC_USB%x" and hands every message on exactly once: control
// requests run synchronously on this thread (command to the control worker,
// answer from the device ID, reply to the requester), PJL commands, PJL files
// and bands go to the bulk worker; the state monitor watches the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "SdkUsbCommon.h"
#include "nsdk_ipc.h"

class CommonUtility;
class SdkUsbCommDriverIF;
class SdkUsbCommCtrlTransfer;
class SdkUsbCommBulkTransfer;
class SdkUsbCommStateMonitor;

class SdkUsbCommunicator {
 public:
  explicit SdkUsbCommunicator(unsigned int printerNo);
  ~SdkUsbCommunicator();
  SdkUsbCommunicator(const SdkUsbCommunicator&) = delete;
  SdkUsbCommunicator& operator=(const SdkUsbCommunicator&) = delete;

  // Called from the device-check and main threads.
  void SetJobPort(unsigned int port);
  void StartUsb();
  void SetCloseFlag(bool flag);
  void SetOpenFlag(bool flag);

  // The thread body.
  void Main();

  unsigned short GetMainPort();
  unsigned short GetUsbRcvPort() const { return m_uiUsbRcvPort.load(); }
  unsigned short GetJobPort();
  unsigned int GetPrinterNo() const { return m_uiPrinterNo; }
  // The deques' names ("Bulk queue%02x", ...), for the log and tests.
  const std::string& BulkQueueName() const { return m_bulkDq.name(); }
  const std::string& CtrlQueueName() const { return m_ctrlDq.name(); }
  const std::string& DeviceIdQueueName() const { return m_devIdDq.name(); }
  // Items waiting for the bulk worker.
  std::uint64_t BulkQueueSize() { return m_bulkDq.size(); }

  // Printer command id of a request or notice code (0 when it has none).
  static unsigned int GetMCReqMessageID(unsigned int code);
  // Number of 100 ms polls one attempt of a control request waits.
  static unsigned int GetWaitTimeout(unsigned int code, unsigned int commandId, unsigned int longWait);

 private:
  void RcvMsg(nsdk::ipc::Receiver* receiver);
  void DispachMsg(unsigned short code, usbSendMsgType* item);

  // Handlers (communicator thread).
  unsigned int RqChgDev(usbSendMsgType* item);
  void RqPrnPrepare(usbSendMsgType* item);
  void RqErrList(usbSendMsgType* item);
  void RqPsavRet(usbSendMsgType* item);
  void NtUncapStart(usbSendMsgType* item);
  void RqBulkTrnsfer(usbSendMsgType* item);
  // The print cancel of an order's cancel: the bulk worker drops the rest
  // of the printer job first, then the printer drops what it holds.
  void RqPrintCancel(usbSendMsgType* item);
  void RqCancel(usbSendMsgType* item);
  void NtTerm(usbSendMsgType* item);
  void NtThTerm(usbSendMsgType* item);
  void NtBuzzerControl(usbSendMsgType* item);
  void NtPrnErr(usbSendMsgType* item);
  void RqCtrlTransfer(usbSendMsgType* item);
  // The control path, or during the control worker's cancel wait the
  // immediate answer (none for a notice) and the item dropped.
  void ControlUnlessCancelWait(usbSendMsgType* item, const char* text, const std::function<void()>& answerNow);

  void SendCTRLTh(usbSendMsgType* item);
  void SendBulkTh(usbSendMsgType* item);
  // Makes the bulk worker drop every queued item (bands released) once the
  // request under way is done.
  void DrainBulkDeque();
  // Waits while the printer is idle and bands are still queued.
  void WaitBulkEmptyWhenIdle(const char* who);
  void SendSdkMainTh(unsigned short code, unsigned char* body, unsigned int length);
  void SendSdkJobTh(unsigned short code, unsigned char* body, unsigned int length);
  void SendUsbNtStart();
  void SendFromUsbPort(nsdk::ipc::Sender& sender, unsigned short dstPort, unsigned short code, unsigned char* body,
                       unsigned int length);
  void EndWorkers();

  // Control path (SdkUsbCommCtrlPath.cpp).
  enum class Verdict { kSkip, kAnswer, kSendBuzzer };
  // Judges one record taken while a request waits; *mc gets the answer's MC
  // block, *madeUp tells a failed delivery.
  Verdict JudgeRecord(tag_GetDeviceIdData* rec, unsigned short masked, unsigned int reqCommandId,
                      tag_StatusCommon** mc, bool* madeUp);
  void ReqSetBuzzer(unsigned int hPrinter, void* unused, unsigned char value);

  // Control replies (SdkUsbCommResponse.cpp).
 public:
  void ResponseExecute(unsigned int hPrinter, const unsigned char* deviceId, const tag_StatusCommon* mc,
                       const tag_PcMcRsGetDevId_Head* head, unsigned int code, unsigned int echoed,
                       bool delivered = true);
  void SendErrListTimeout(unsigned int unused);
  void SendPsavRetTimeout(unsigned int hPrinter);

 private:
  void SendPaperInfoRes(unsigned int hPrinter, const void* mc);
  void SendPrnDetlRes(unsigned int hPrinter, const void* mc);
  void SendPwSaveRetRes(unsigned int hPrinter, const void* mc);
  void SendCleaningCutPosRes(unsigned int hPrinter, const void* mc);
  void SendMntCatRem(unsigned int hPrinter, const void* mc);
  void SendErrListRes(unsigned int unused, const void* mc, std::size_t payloadLen);
  void SendGetConfRes(unsigned int hPrinter, const void* mc, unsigned int echoed, std::size_t payloadLen);
  void SendGetOpeRes(unsigned int hPrinter, const void* mc, unsigned int echoed, std::size_t payloadLen);
  void SendGetOptRes(unsigned int hPrinter, const void* mc, unsigned int echoed, std::size_t payloadLen);
  void SendGetRollRemainRes(unsigned int hPrinter, const void* mc, unsigned int echoed, std::size_t payloadLen);
  void SendMainRes(unsigned int hPrinter, const void* mc, unsigned short baseCode);
  void SendMcCmdRes(unsigned int hPrinter, const void* mc, unsigned int n);
  // MCD_USB_RS_PRINTCANCEL or MCD_USB_RS_UNCAPCANCEL {result, handle}.
  void SendCancelRes(unsigned short code, unsigned int hPrinter, unsigned int result);
  // A reply of `fixed` leading bytes plus a block of the payload.
  void SendBlockRes(unsigned short code, unsigned int answer, unsigned int hPrinter, const unsigned int* echoed,
                    const unsigned char* payload, std::size_t blockLen, std::size_t payloadLen);

  unsigned int m_uiPrinterNo;
  SdkUsbCommStateMonitor* m_pStateMonitor = nullptr;
  SdkUsbCommCtrlTransfer* m_pCtrlTransfer = nullptr;
  SdkUsbCommBulkTransfer* m_pBulkTransfer = nullptr;
  SdkUsbCommDriverIF* m_clsDriverIF = nullptr;
  UsbItemDeque m_bulkDq;
  UsbItemDeque m_ctrlDq;
  DeviceIdDeque m_devIdDq;
  CommonUtility* m_clsComUtlty = nullptr;
  std::atomic<unsigned short> m_uiUsbRcvPort{0};
  std::atomic<unsigned short> m_uiMainPort{0};
  std::atomic<unsigned short> m_uiJobPort{0};
  std::atomic<bool> m_bTerm{false};
  UsbStartCondition m_start;
  nsdk::ipc::Sender m_mainSender;
  nsdk::ipc::Sender m_jobSender;
  // Whether each worker has been given its termination item.
  bool m_ctrlTermSent = false;
  bool m_bulkTermSent = false;
  std::atomic<bool> m_monitorGone{false};
  std::mutex m_monitorMutex;  // guards m_pStateMonitor against SetCloseFlag/SetOpenFlag
};
