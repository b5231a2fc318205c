// The client-request handler of the main thread. The sequencer hands it
// every admitted message; MessageProc picks the handler by the masked code
// from one table (one line per message). A handler answers the client, or
// passes the request on to the printer's job thread or USB communicator and
// answers when their reply comes.
//
// The handlers and services are spread over several sources by subject:
//   SdkMainMessageReceive.cpp        object, dispatch, admission checks, replies, messages to the printer threads
//   SdkMainMessageReceiveOrder.cpp   open and close, orders and prints, completions, preparation and mismatch
//   SdkMainMessageReceiveEvent.cpp   events, error notices to the printer threads, mismatch events
//   SdkMainMessageReceiveGone.cpp    the check for clients that have gone
//   SdkMainMessageReceiveDevice.cpp  power-save return, printer change, snapshots, job notices
//   SdkMainMessageReceiveControl.cpp event clearing, cancels, pause and resume, what a gone host holds
//   SdkMainMessageReceiveSettings.cpp error notices and lists, date, paper left, details, maintenance,
//                                    PJL and printer-command pass-through, the automatic-change setting
//   SdkMainMessageReceivePjlResult.cpp the printer's answers to the server's own PJL files
//   SdkMainMessageReceiveClient.cpp  who is asking: the admission of outside requests, client answer files
//   SdkMainMessageReceiveFollow.cpp  following another host's order by its id, the orders that ended lately
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "COrderInformation.h"
#include "MainMessageBodies.h"
#include "SdkMainDefine.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_store_types.h"

class CommonUtility;
class COpenHostInformation;
class COrderInformation;
class CPrintRequestInformation;
class CPrinterOpenInformation;
class SdkMainCommon;
class SdkMainDeviceCheck;

// A printer handle carries the printer's index (0-15) in its top four bits and
// the number of the host that opened it in its low byte.
inline unsigned short PrinterOfHandle(unsigned int handle) { return static_cast<unsigned short>((handle >> 28) + 1); }
inline unsigned int HostOfHandle(unsigned int handle) { return handle & 0xFF; }

class SdkMainMessageReceive {
 public:
  using Handler = void (SdkMainMessageReceive::*)(nsdk::ipc::qdata_* message);

  explicit SdkMainMessageReceive(strIniFileInfo* pIni);
  ~SdkMainMessageReceive();
  SdkMainMessageReceive(const SdkMainMessageReceive&) = delete;
  SdkMainMessageReceive& operator=(const SdkMainMessageReceive&) = delete;

  bool Initialize(void* pPrnOpenInfo, void* pDeviceInfo);
  // The mutex that guards the printer slots and device records.
  void SetPrnInfoMutex(std::mutex* mutex) { m_pMtxPrnInfo = mutex; }
  void SetDeviceCheck(SdkMainDeviceCheck* pDeviceCheck) { m_pDeviceCheck = pDeviceCheck; }

  // Handles one message by its masked code; releases it when `release`.
  void MessageProc(nsdk::ipc::qdata_* message, bool release);
  // The handler of a masked code; null for a code that has none.
  static Handler GetHandler(unsigned short maskedCode);

  // Sets the sequence state of the handle's host after a reply to it.
  // A reply to a side request that was admitted while the host waits for
  // another answer (prepare-print, print-engine prepare, order check,
  // snapshot) leaves that wait alone.
  void ChangeMsgSequence(unsigned int printerHandle, unsigned int state, unsigned short replyCode = 0);

  // ---- duties of the sequence timer ----
  void CheckMismatchEventSend(unsigned short printerNo);
  void SendMcdJobRqPreCancelAfterCleaningJob(unsigned int printerNo);
  // Ends what the clients that have gone left behind (once a second).
  void CheckGoneHosts();
  // The sequence timer's check of the cancel button's pause: a pause of an
  // order whose client has gone (its host closed or closing) and that no
  // client follows has nobody to answer it; the print server ends it, so
  // that it does not hold the printer.
  void EndLeftButtonPause(unsigned short printerNo);
  // The copies the printer cut while it was away (unplugged with them)
  // counted printed in their orders, also in an order that has ended since;
  // their followers learn it by following again (once a second).
  void CountCutsWhileAway(unsigned short printerNo);
  // The catch-up of a newly opened host with the printer's events runs a
  // moment after its open reply, from the receive loop: milliseconds until
  // the next one is due (-1: none waits), and the run of those that are due.
  long long MsUntilNextCatchUp() const;
  void RunDueCatchUps();

  // ---- who is asking (SdkMainMessageReceiveClient.cpp) ----
  // Whether a client request from outside the process is served (the
  // sequencer asks before anything else, `handle` being the one the code
  // carries): for the user who opened the host whose reply port it comes
  // from, or with a reply port that is a listening loopback socket of the
  // same user and none of the server's own. False: dropped unanswered
  // (logged once per connection).
  bool AdmitClient(const nsdk::ipc::qdata_* message, unsigned int handle);
  // The rights a message's files are used with: the server's own for an
  // internal message, else those of the user who holds its connection.
  static nsdk::ident::Rights RightsOf(const nsdk::ipc::qdata_* message);
  // The inode of the listening socket at the message's source port when it
  // may take replies for the message's client; false with the reason.
  bool ClientReplySocket(const nsdk::ipc::qdata_* message, std::uint64_t& socket, std::string& why);
  // Gives the answer file `name` of the data/temp folder to the client that
  // holds hPrinter (its owner, mode 0600).
  void HandOverAnswerFile(unsigned int hPrinter, const std::string& name);

  // ---- users kept apart (SdkMainMessageReceiveClient.cpp) ----
  // One user's client acts on another host's orders, prints and holds only
  // when that host is of the same user, or when the client is root.
  // The user a message comes from (the server's own for an internal one).
  static std::uint32_t UserOf(const nsdk::ipc::qdata_* message);
  // The user who opened host n of printer p (the caller holds Mutex()).
  std::uint32_t HostUser(unsigned short printerNo, unsigned int hostNo);
  // Whether the message's user may act on host n's work (`what`: the act,
  // for the log); false is logged once per connection.
  bool MayActOn(const nsdk::ipc::qdata_* message, unsigned short printerNo, unsigned int hostNo, const char* what);
  // The same for work of the user `owner` that host n had.
  bool MayActFor(const nsdk::ipc::qdata_* message, unsigned short printerNo, unsigned int hostNo, std::uint32_t owner,
                 const char* what);
  // What holds printer p against the user `uid` (on its host `forHost`, 0:
  // any): a host of another user with an open order or a pause, any host
  // with an open order (the printer takes one open order at a time), a host
  // other than `forHost` in maintenance mode, or the host whose printer
  // maintenance is under way. False when nothing does.
  bool HeldAgainst(unsigned short printerNo, std::uint32_t uid, PrinterHold& hold, unsigned int forHost = 0);
  // Writes who holds printer p into the status store (when it changed, or
  // always with `force`).
  void PublishHold(unsigned short printerNo, bool force = false);
  // "uid U (host H: open order 0xO, a pause, maintenance mode, printer
  // maintenance) since YYYY-MM-DD hh:mm:ss UTC".
  static std::string DescribeHold(const PrinterHold& hold);

  // ---- a printer's hosts shared among the users (SdkMainMessageReceiveClient.cpp) ----
  // Whether host n of printer p is taken for its user: open, or closing
  // with orders not yet complete (the caller holds Mutex()).
  bool HostTaken(unsigned short printerNo, unsigned int hostNo);
  // Whether `user` may take host n of printer p: root always; another user
  // while it holds fewer than kHostShare of the printer's hosts and the
  // users other than root leave kHostsKeptForRoot free, and, a user other
  // than the print path's, while the users other than root and the print
  // path's leave kHostsKeptForPrintPath free beside them; or when the host
  // already counts for it (its own closing host, taken over). False with
  // the reason (the caller holds Mutex()).
  bool ShareAdmits(unsigned short printerNo, std::uint32_t user, unsigned int hostNo, std::string& why);
  // Writes who holds printer p's hosts into the status store (when it
  // changed).
  void PublishHostUsers(unsigned short printerNo);
  // Root's release of a printer: every host of another user is closed, its
  // orders cancelled (those open end as cancelled) and its pauses and
  // maintenance given back; a host is freed once its orders have ended.
  // The number of hosts closed.
  unsigned int CloseOtherUsersHosts(unsigned short printerNo);

  // ---- admission checks and host records ----
  unsigned short GetUsbPortNo(unsigned short printerNo);
  unsigned short GetJobPortNo(unsigned short printerNo);
  bool GetPrinterState(unsigned short printerNo, VQSINFO_UALLPRN& info);
  bool GetSorterState(unsigned short printerNo);
  bool CheckRecvCondition_PrinterH(unsigned int printerNo, unsigned int hPrinter, unsigned int hostNo, bool checkClose);
  bool CheckRecvCondition_PrinterState(unsigned int printerNo, ChkRcvCnd_PStateType kind);
  bool IsPrintUnpause(unsigned short printerNo, unsigned int hostNo);
  bool IsPrintUnpauseHost(unsigned short printerNo, unsigned int hostNo);
  void SetForceFlag(unsigned short printerNo, unsigned int hostNo, bool flag);
  void DeleteOpenHost(unsigned short printerNo, unsigned int hPrinter, unsigned int hostNo);
  bool isPrintStatusMaintanance(unsigned short printerNo, unsigned int hPrinter, unsigned int hostNo);
  bool GetOpenHostPort(unsigned short printerNo, unsigned int hostNo, unsigned short& port);
  bool GetMassageHostInfo(unsigned int hPrinter, unsigned short* printerNo, unsigned int* hostNo);
  unsigned int GetPrinterStatus(unsigned short printerNo);
  void SetPrinterStatus(unsigned short printerNo, unsigned int code);
  bool CheckFWUpdteStatus(unsigned short printerNo);
  bool IgnoreMCErrorCode(unsigned int code);

  // ---- order and print bookkeeping ----
  COpenHostInformation* GetOpenHostInfoPt(unsigned short printerNo, unsigned int hostNo);
  COrderInformation* GetOrderInfoPt(unsigned short printerNo, unsigned int hostNo, unsigned int orderId);
  CPrintRequestInformation* GetPrintInfoPt(unsigned short printerNo, unsigned int hostNo, unsigned int orderId,
                                           unsigned int printId);
  bool IsValidPrintId(unsigned short printerNo, unsigned int hostNo, unsigned int orderId, unsigned int printId);
  bool GetOrderIDbyPrintID(unsigned short printerNo, unsigned int hostNo, unsigned int printId, unsigned int& orderId);
  unsigned int GetOrderProcState(unsigned short printerNo, unsigned int hostNo, unsigned int orderId,
                                 unsigned int force);
  bool IsComplAllOrder(unsigned short printerNo, unsigned int hostNo);
  bool IsPrintWaiting(unsigned short printerNo, unsigned int hostNo, unsigned int orderId, unsigned int printId);
  bool GetOpenHostCloseFlag(unsigned short printerNo, unsigned int hostNo);
  bool PrintNumCountRequest(unsigned short printerNo, unsigned int hostNo, unsigned int orderId, unsigned int printId);
  bool PrintNumCountDischarge(unsigned short printerNo, unsigned int jobResult);
  bool UpdateOrderProcResult(unsigned short printerNo, unsigned int hostNo, unsigned int orderId, unsigned int result);
  bool PrintRequestComplt(unsigned short printerNo, unsigned int hPrinter, unsigned int hostNo, unsigned int orderId,
                          unsigned int printId);
  // True when the host may add a print: it holds fewer than PRINTNUMMAX
  // print requests; otherwise raises event 0x50210004.
  bool CheckPrintNumMax(unsigned short printerNo, unsigned int hostNo);

  // ---- events ----
  void EventSendAll(unsigned short printerNo, unsigned int hPrinter, nsdk::ipc::qdata_* request,
                    CPrinterOpenInformation* slot);
  bool UpdateEventAndErrList(nsdk::ipc::qdata_* event, bool raise, enmEventFactor factor, _SYSTEMTIME* time);
  bool UpdateEventList(nsdk::ipc::qdata_* event, bool raise, enmEventFactor factor, bool* changed,
                       _SYSTEMTIME* time);
  bool UpdateEventAndErrListFromEventCode(unsigned int printerNo, unsigned int eventCode, bool raise,
                                          enmEventFactor factor, _SYSTEMTIME* time);
  unsigned int ReSendEvent(unsigned short printerNo, nsdk::ipc::qdata_* request, MainNtEvent event,
                           enmEventFactor factor);
  void SendErrorNotify(unsigned int printerNo, unsigned int errorCode);
  // A printer error's notice held for the printer's answer to its print
  // cancel goes to the job thread: on that answer (`answered`), or once it
  // has waited its bound (the sequence timer's call).
  void SendHeldPrinterError(unsigned int printerNo, bool answered);
  bool IsMismatchOrder(unsigned short printerNo, unsigned int* hPrinter, unsigned int* orderId, unsigned int* printId);
  void MismatchEventClear(unsigned int printerNo, unsigned int hPrinter, unsigned int orderId, unsigned int printId);

  // ---- replies and notices to client hosts ----
  bool SendProcResMessage(unsigned short code, unsigned int hPrinter, unsigned short port, unsigned int result);
  bool SendMcdMainRsPrnOpen(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                            unsigned int result);
  bool SendMcdMainRsStaOrder(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                             unsigned int orderId, unsigned int result);
  bool SendMcdMainRsEndOrder(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                             unsigned int result);
  bool SendMcdMainRsPrnReq(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                           unsigned int printId, unsigned int result);
  bool SendMcdMainRsPrnSts(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                           unsigned int printStatus, unsigned int result);
  bool SendMcdMainRsGetDate(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                            unsigned int result, const unsigned char* dateInfo);
  bool SendMcdMainRsCloseChk(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                             unsigned int result);
  bool SendMcdMainRsCheckOrder(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                               unsigned short port, unsigned int result);
  bool SendOrderResMessage(unsigned short code, unsigned short printerNo, unsigned int hPrinter, unsigned short port,
                           unsigned int third, unsigned int result);
  bool SendMcdMainRsPrnManuChng(unsigned short port, unsigned int result);
  bool SendMcdMainNtCmplt(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short port,
                          unsigned int kind, unsigned int id, unsigned int result);
  bool SendMcdMainNtPjlrs(unsigned short printerNo, unsigned short n, unsigned int hPrinter, unsigned short port,
                          unsigned int reserved, unsigned int result, const unsigned char* text);
  bool SendMcdMainNtPjlfrs(unsigned short printerNo, unsigned int n, unsigned int hPrinter, unsigned short port,
                           unsigned int reserved, unsigned int result, const unsigned char* text);
  bool SendMcdMainNtMcrs(unsigned short printerNo, unsigned short n, unsigned int hPrinter, unsigned short port,
                         unsigned int reserved, unsigned int result, const unsigned char* text);
  bool SendMcdMainNtForce(unsigned short printerNo, unsigned short jobPort, unsigned int hPrinter,
                          unsigned int orderId, unsigned int forcePrint);
  bool SendNotify(unsigned short code, unsigned short printerNo, unsigned short port, unsigned int errorKind,
                  nsdk::ipc::Sender& sender);
  bool SendOrderMessage(unsigned short code, unsigned short printerNo, unsigned int hPrinter, unsigned short port,
                        unsigned int orderId, nsdk::ipc::Sender& sender);
  bool SendPrintHMessage(unsigned short code, unsigned short printerNo, unsigned int hPrinter, unsigned short port);
  void SendNtLongPrn(nsdk::ipc::qdata_* usbCmplt);

  // ---- requests and notices to the job thread and the USB side ----
  // A client's print carries that client's rights behind the request.
  bool SendMcdJobRqPrnReq(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short jobPort,
                          unsigned int priority, unsigned int orderId, unsigned int printId,
                          const MainRqPrnReqSend* request,
                          const nsdk::ident::Rights& client = nsdk::ident::Rights::Server());
  bool SendMcdJobRqEndExpRess(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                              unsigned short jobPort, unsigned int orderId);
  bool SendMcdJobRqPrnCtl(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short jobPort,
                          unsigned int ctrl);
  bool SendMcdJobNtEndOrder(unsigned short printerNo, unsigned int hPrinter, unsigned int orderId);
  bool SendMcdUsbNtBuzzerControl(unsigned short printerNo, unsigned int hPrinter, unsigned short usbPort);
  bool SendMcdUsbRqSetDate(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                           unsigned short usbPort, const unsigned char* dateInfo);
  bool SendMcdUsbRqSetLeft(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                           unsigned short usbPort, unsigned int remainPaper);
  bool SendMcdUsbRqSetDetail(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                             unsigned short usbPort, unsigned int buzzer, unsigned int sleepTransitionTime);
  bool SendMcdUsbRqPjlCmd(unsigned short printerNo, unsigned int hPrinter, unsigned short usbPort,
                          unsigned int clientParam, unsigned short n, const unsigned char* data);
  bool SendMcdUsbRqPjlFile(unsigned short printerNo, unsigned int hPrinter, unsigned short usbPort,
                           unsigned int clientParam, unsigned short n, const unsigned char* path,
                           const nsdk::ident::Rights& client = nsdk::ident::Rights::Server());
  bool SendMcdUsbRqMcCmd(unsigned short printerNo, unsigned int hPrinter, unsigned short usbPort,
                         unsigned int clientParam, unsigned short n, const unsigned char* data);
  bool SendMcdUsbRqPrepare(unsigned short printerNo, unsigned int hPrinter, unsigned short usbPort,
                           unsigned char jobId, unsigned int rollWidth, unsigned short paperThickness,
                           unsigned short imageQuality, unsigned short paperKind);
  bool SendUsbRqGetConf(unsigned short printerNo, unsigned short len, unsigned int hPrinter, unsigned short usbPort,
                        unsigned int requestKind);
  bool SendMcdUsbNtUncapStart(unsigned short printerNo, unsigned int hPrinter, unsigned short usbPort);
  bool SendUsbRqUncapCancel(unsigned short printerNo, unsigned int hPrinter);

  // ---- cancels ----
  void sub_JobRqCancel(nsdk::ipc::header_* header, const MainRqCancelSend* request);
  bool SendMcdJobRqCancel(unsigned short printerNo, unsigned int hPrinter, unsigned short jobPort,
                          unsigned int orderId, unsigned int printId, unsigned int compulsionCancel);
  bool SendJobRqCancelByOrderID(unsigned int hPrinter, unsigned int orderId);
  void SendJobRqCancelForPrintCancel(unsigned int printerNo);
  // One cut (MCD_MAIN_NT_CUT) to the printer's job thread; `what` names the
  // occasion in the log.
  void sub_JobRqCancelCut(unsigned short printerNo, const char* what = "cut during the print cancel");
  bool SendMcdJobRqPreCancel(unsigned short printerNo, unsigned int hPrinter, unsigned short jobPort,
                             unsigned int orderId);
  // Ends a running print-cancel sequence of the printer without the
  // printer's answer (the printer went offline, or it did not answer in
  // time): the listed orders are cancelled as after the answer.
  void EndPrintCancel(unsigned int printerNo, const char* reason);
  // Ends every print-cancel sequence that has waited kPrintCancelWaitMs
  // for the printer's answer (sequence timer).
  void CheckPrintCancelTimeout();
  static constexpr long long kPrintCancelWaitMs = 60000;

  // ---- the answers to the server's own PJL files ----
  void NtPjlfrsFromMain(unsigned int printerNo, unsigned long long length, const unsigned char* body,
                        nsdk::ipc::qdata_* message);
  // The answer as text: what follows RESULT=" decoded from hexadecimal pairs
  // (up to a double quote or a form feed and line feed), or the answer
  // unchanged when it has no such key. `out` holds length + 1 bytes.
  static void NtPjlfrsConvertData(unsigned long long length, const char* raw, char* out);
  // Position of the first `key` in the NUL-terminated `text`; -1 when none.
  static long long SearchStringData(const char* text, const char* key);
  bool NtPjlfrsPeVer(unsigned int printerNo, const char* text);
  bool NtPjlfrsPeSerialNo(unsigned int printerNo, const char* text);
  bool NtPjlfrsReadInk(unsigned int printerNo, const char* text);
  // Reads a result file of the data/temp folder: at most kPjlAnswerMax - 1
  // bytes; false when the name is unfit or the file cannot be opened.
  static bool ReadPjlResultFile(unsigned int printerNo, const std::string& name, std::string& raw);
  static constexpr std::size_t kPjlAnswerMax = 2097152;

  // ---- following an order by its id (SdkMainMessageReceiveFollow.cpp) ----
  // A client of the order's user, or root, hears the copy completions and
  // the end of another host's order of the printer on a host of its own: the
  // follow request answers with what the order's copies came to so far, or
  // with how the order ended when it has ended lately.
  struct EndedOrder {
    unsigned int orderId = 0;
    unsigned int hostNo = 0;  // the host that had it
    std::uint32_t uid = 0;    // the user of that host
    unsigned int result = 0;  // the order's completion result
    COrderInformation::CopyCounts copies;
  };
  // The orders of a printer that ended lately are kept, the newest first,
  // up to this many.
  static constexpr std::size_t kEndedOrdersKept = 64;
  // A host that follows an order: its handle and reply port.
  struct Follower {
    unsigned int hPrinter;
    unsigned short port;
  };
  // The open hosts of the printer other than the owner's that follow the
  // order (the caller holds Mutex()).
  std::vector<Follower> FollowersOf(unsigned short printerNo, unsigned int ownerHost, unsigned int orderId);
  // Sends a completion notice (kind, id, result) to each follower.
  void TellFollowers(unsigned short printerNo, const std::vector<Follower>& followers, unsigned int kind,
                     unsigned int id, unsigned int result);
  // Tells the followers of host n's order of a completion of one of its
  // copies (a print's id and its completion result).
  void TellCopyFollowers(unsigned short printerNo, unsigned int hostNo, unsigned int orderId, unsigned int printId,
                         unsigned int completion);
  // Host n's order ends with `result` (the caller holds Mutex() and then
  // deletes the order): it joins the printer's ended orders, its followers
  // follow nothing more; they are returned, to be told of the end once the
  // lock is given back.
  std::vector<Follower> OrderEndedLocked(unsigned short printerNo, unsigned int hostNo, COrderInformation* order,
                                         unsigned int result);
  // The printer's ended order with that id; false when none is kept (the
  // caller holds Mutex()).
  bool FindEndedOrder(unsigned short printerNo, unsigned int orderId, EndedOrder& out) const;

  // ---- the automatic-change setting in QX770.INI ----
  bool SetAutoChangeToIniFile(unsigned int value);

 private:
  // ---- handlers: open and close ----
  void RqPrnOpen(nsdk::ipc::qdata_* message);
  void RqPrnClose(nsdk::ipc::qdata_* message);
  void RqPrnSts(nsdk::ipc::qdata_* message);
  void RqCloseChk(nsdk::ipc::qdata_* message);
  // The host of the printer driver's open: a closing host the open may take
  // over with its orders, else a free host (the caller holds Mutex()).
  COpenHostInformation* DriverOpenHost(const nsdk::ipc::qdata_* message, unsigned int printerNo, bool driver,
                                       unsigned int namedOrder);
  // ---- handler: following an order (SdkMainMessageReceiveFollow.cpp) ----
  void RqFollowOrder(nsdk::ipc::qdata_* message);
  // ---- handlers: orders and prints ----
  void RqStaOrder(nsdk::ipc::qdata_* message);
  void RqEndOrder(nsdk::ipc::qdata_* message);
  void RqPrnReq(nsdk::ipc::qdata_* message);
  void RsPrnReq(nsdk::ipc::qdata_* message);
  void RqChngPri(nsdk::ipc::qdata_* message);
  void RqSortReq(nsdk::ipc::qdata_* message);
  void RsSortReq(nsdk::ipc::qdata_* message);
  void RqCheckOrder(nsdk::ipc::qdata_* message);
  void RsChngPri(nsdk::ipc::qdata_*) {}
  void RsEndExpress(nsdk::ipc::qdata_*) {}
  // ---- handlers: power-save return, printer change, snapshots and job
  // notices (SdkMainMessageReceiveDevice.cpp) ----
  void RqPsaveRet(nsdk::ipc::qdata_* message);
  void RsPsaveRet(nsdk::ipc::qdata_* message);
  void RqSetAutoChng(nsdk::ipc::qdata_* message);
  void RqPrnManuChng(nsdk::ipc::qdata_* message);
  void RqSnap(nsdk::ipc::qdata_* message);
  void RsSnap(nsdk::ipc::qdata_* message);
  void NtPDriverChk(nsdk::ipc::qdata_* message);
  void NtExecuteDivideJob(nsdk::ipc::qdata_* message);
  void NtEndDivideJob(nsdk::ipc::qdata_* message);
  // Raises or clears the job-division event with the notice's word in its detail.
  void DivideJobEvent(nsdk::ipc::qdata_* message, bool raise);
  // ---- handlers: completions ----
  void NtUsbCmplt(nsdk::ipc::qdata_* message);
  void NtJobCmplt(nsdk::ipc::qdata_* message);
  // ---- handlers: preparation, uncapping and mismatch ----
  void RqPreparePrint(nsdk::ipc::qdata_* message);
  void RqMcPrepare(nsdk::ipc::qdata_* message);
  void NtJobMismatch(nsdk::ipc::qdata_* message);
  void RsUncapCancel(nsdk::ipc::qdata_* message);
  // ---- handlers: event clearing, cancel, pause and resume ----
  void RqClrEvent(nsdk::ipc::qdata_* message);
  void RqCancel(nsdk::ipc::qdata_* message);
  void RsPreCancel(nsdk::ipc::qdata_* message);
  void RsPrintCancelChgSts(nsdk::ipc::qdata_* message);
  void RsPrintCancel(nsdk::ipc::qdata_* message);
  void RsCancel(nsdk::ipc::qdata_* message);
  // The end of a print-cancel sequence: listed orders cancelled, held
  // detail settings run, the cancel event cleared.
  void FinishPrintCancel(unsigned int printerNo);
  void RqPrintCtrl(nsdk::ipc::qdata_* message);
  void RsPrintCtrl(nsdk::ipc::qdata_* message);
  // ---- handlers: error notices and the printer's error list ----
  void NtJobError(nsdk::ipc::qdata_* message);
  void NtUsbError(nsdk::ipc::qdata_* message);
  void NtThreadError(nsdk::ipc::qdata_* message, bool toUsb);
  void RsErrLst(nsdk::ipc::qdata_* message);
  void RsChgDev(nsdk::ipc::qdata_* message);
  // ---- handlers: date, paper left, detail settings ----
  void RqSetDate(nsdk::ipc::qdata_* message);
  void RqGetDate(nsdk::ipc::qdata_* message);
  void RqSetLeft(nsdk::ipc::qdata_* message);
  void RqSetDetail(nsdk::ipc::qdata_* message);
  // `replay`: a request held during a print cancel, run at its end (its
  // client was answered when it was held).
  void RunSetDetail(nsdk::ipc::qdata_* message, bool replay);
  void RsSetDate(nsdk::ipc::qdata_* message);
  void RsGetDate(nsdk::ipc::qdata_* message);
  void RsSetLeft(nsdk::ipc::qdata_* message);
  // ---- handlers: maintenance mode and printer maintenance ----
  void RequestStartMaintenanceMode(nsdk::ipc::qdata_* message);
  void RequestEndMaintenanceMode(nsdk::ipc::qdata_* message);
  void RqStaMnt(nsdk::ipc::qdata_* message);
  void RqEndMnt(nsdk::ipc::qdata_* message);
  void RsStaMnt(nsdk::ipc::qdata_* message);
  void RsEndMnt(nsdk::ipc::qdata_* message);
  // ---- handlers: PJL and printer-command pass-through ----
  void RqPjlCmd(nsdk::ipc::qdata_* message);
  void RqPjlFile(nsdk::ipc::qdata_* message);
  void RqMcCmd(nsdk::ipc::qdata_* message);
  void RsPjlCmd(nsdk::ipc::qdata_* message);
  void RsPjlFile(nsdk::ipc::qdata_* message);
  void RsMcCmd(nsdk::ipc::qdata_* message);
  void NtPjlrs(nsdk::ipc::qdata_* message);
  void NtPjlfrs(nsdk::ipc::qdata_* message);
  void NtMcrs(nsdk::ipc::qdata_* message);
  // The pass-through admission: host, started printer, printer maintenance.
  bool PassThroughAdmitted(const nsdk::ipc::qdata_* message);
  // The reply port of an answer's host after the host check; false: drop.
  bool AnswerPort(unsigned int hPrinter, unsigned short& port);
  // How a relay logs. Its records are written under the prefix of the
  // handler that relays (nsdk::log::Prefix(__FILE__, __func__)), so they read
  // as that handler's own.
  struct RelayLog {
    std::string where{};
    // Error record when the client could not be sent the answer; with
    // `sendFailedPort` the reply port is written after it.
    std::string sendFailed{};
    bool sendFailedPort = false;
    // Records of a dropped answer, at `dropSeverity`; empty: none.
    std::string refused{};  // the handle failed the host check
    std::string noPort{};   // the host has no reply port
    nsdk::log::Severity dropSeverity = nsdk::log::Severity::error;
  };
  // Forwards an answer of a printer thread to the client holding `hPrinter`:
  // the host check, then SendToHostPort. False: dropped or not sent.
  bool RelayToHost(unsigned int hPrinter, const RelayLog& log, const std::function<bool(unsigned short port)>& send);
  // The second half of a relay whose handle has passed the host check: the
  // host's reply port, then `send` with it.
  bool SendToHostPort(unsigned int hPrinter, const RelayLog& log,
                      const std::function<bool(unsigned short port)>& send);
  // A USB side answer {u32 result, u32 handle} forwarded to its client as
  // the result reply `replyCode`, {result, handle}.
  void RelayResult(nsdk::ipc::qdata_* message, unsigned short replyCode, const RelayLog& log);
  // Raises (or clears) an event of the server itself with an empty detail.
  bool SdkEvent(unsigned int printerNo, unsigned int code, bool raise);
  // The cancel button's pause answered: the printer goes on once no pause
  // is left (the resume is the server's own: its answer goes to no host).
  void EndButtonPause(unsigned short printerNo);
  // Frees what a gone client still holds of the printer's control: its
  // print pauses, its maintenance-mode claim and the printer maintenance it
  // started.
  void ReleaseGoneHostControl(unsigned short printerNo, unsigned int hostNo);
  // A release (a cancel of no order that ends holds): ends the maintenance
  // mode and the printer maintenance that hold printer p, with their
  // hosts' pauses, when the requester may act for each of their hosts
  // (their user or root). False when none holds it or one may not.
  bool EndMaintenanceHolds(const nsdk::ipc::qdata_* message, unsigned short printerNo);
  // Takes back every pause of host n; printing resumes when no other pause
  // remains (`why`: for the log).
  void ReleaseHostPauses(unsigned short printerNo, unsigned int hostNo, const char* why);
  // A hold's end asked for by its user or root (the forced flag 2 of a
  // cancel): the host's open order ends as the end-order request ends it
  // (its client hears of an order that ends at once) and its pauses are
  // taken back. 0: the order ended at once, 1: it ends after its prints,
  // -1: it was not open.
  int EndHold(unsigned short printerNo, unsigned int hostNo, unsigned int orderId);

  // ---- helpers ----
  // Logs why a client's request is not served, once per connection.
  void RefuseClient(const nsdk::ipc::qdata_* message, const std::string& why);
  CPrinterOpenInformation* Slot(unsigned int printerNo);
  // The port of the printer's USB communicator (usb) or job thread.
  unsigned short PrinterThreadPort(unsigned short printerNo, bool usb);
  DeviceInfo* Device(unsigned int printerNo);
  std::mutex& Mutex() { return m_pMtxPrnInfo ? *m_pMtxPrnInfo : m_mtxOwn; }
  // Sends a reply or notice to a client: through the host's own sender when
  // the destination is the port the host's client opened the slot from,
  // otherwise through a sender made for this one reply (so that a stray
  // destination never takes the host's connection away from its client).
  bool SendToClient(unsigned int hPrinter, unsigned short port, unsigned short code, unsigned char* body,
                    unsigned int length);
  // A reply of little-endian words (at most four, `len` bytes of them) to a
  // client; `release` sets the host's sequence state back to idle after it.
  bool SendReplyWords(unsigned short code, unsigned int hPrinter, unsigned short port,
                      std::initializer_list<unsigned int> words, unsigned short len, bool release);
  // The print record a completion notice names, after the checks of the
  // notice (each failure logged); null when it names none.
  CPrintRequestInformation* CompletionPrint(unsigned short printerNo, unsigned int hPrinter, unsigned int hostNo,
                                            unsigned int orderId, unsigned int printId);
  // The PJL and printer-command answers: u32 handle, printer number,
  // reserved, result, text length, the text and a closing zero byte.
  bool SendTextNotice(unsigned short code, unsigned short printerNo, unsigned int n, unsigned int hPrinter,
                      unsigned short port, unsigned int reserved, unsigned int result, const unsigned char* text);
  // A client request's handle (body word 0) with its printer and host
  // numbers, and the request's source port.
  struct Addressed {
    unsigned int h;
    unsigned short p;
    unsigned int n;
    unsigned short port;
  };
  static Addressed Address(const nsdk::ipc::qdata_* message);
  // Clears the printer's uncap and mismatch flags (with their log lines).
  void ClearUncapAndMismatch(unsigned int printerNo);
  // A message of little-endian words (at most four, `len` bytes of them)
  // to the printer's job or USB thread, logged with its fields.
  bool SendWordsToThread(unsigned short printerNo, unsigned short baseCode, unsigned short port,
                         std::initializer_list<unsigned int> words, unsigned int len, bool usb,
                         const std::string& fields);
  // A pass-through to the USB side: the words, then the client's n bytes
  // (refused when it would not fit one message).
  bool SendPassThrough(unsigned short printerNo, unsigned short baseCode, unsigned short usbPort,
                       std::initializer_list<unsigned int> words, unsigned short n, const unsigned char* data);
  // A message to a printer's job (bit 12 set) or USB thread through the
  // printer's own sender.
  bool SendToPrinterThread(unsigned short printerNo, unsigned short port, unsigned short code, unsigned char* body,
                           unsigned int length, nsdk::ipc::Sender& sender);
  // The refusal reply of a client request that carries its handle in word 0.
  void RefuseRequest(nsdk::ipc::qdata_* message);
  // A request body that holds at least `need` bytes; a shorter one is
  // logged and refused (true: go on).
  bool RequestLength(nsdk::ipc::qdata_* message, unsigned int need);
  // An internal answer or notice that holds at least `need` bytes; a shorter
  // one is logged and dropped.
  bool NoticeLength(nsdk::ipc::qdata_* message, unsigned int need);
  // Ends an order of a host as the end-order request does: 0 ended at once
  // (no print left; `result` tells its process result), 1 marked to end
  // after its last print, -1 not endable (ended or cancelled after its end).
  int EndOrder(unsigned short printerNo, unsigned int hPrinter, unsigned int hostNo, unsigned int orderId,
               unsigned int* result);
  // The end of a host whose client has gone (or, with `why`, that is
  // closed for that reason).
  void GoneHost(unsigned short printerNo, unsigned int hostNo, const char* why = nullptr);
  // An order's cancel as the owning host's (hOwner): listed, then the
  // pre-cancel to the job thread; false when it could not be sent.
  bool PreCancelOrder(unsigned short printerNo, unsigned int hOwner, unsigned int orderId);
  // Deletes a finished print's image file when the request asked for it.
  void RemoveImageFile(unsigned short printerNo, unsigned int orderId, CPrintRequestInformation* print);
  // Adds to or takes from the printer's print counters (never below 0).
  bool ChangePrintNum(unsigned short printerNo, int reserver, int dryness, bool moveDryToReserver);

  struct CatchUp {
    unsigned short printerNo;
    unsigned int hPrinter;
    long long dueMs;
    unsigned int codes[16];  // the printer's public error list at the open
  };
  // The catch-up of one host with the codes of `codes` that are still in
  // the printer's public error list (every code there without `codes`): an
  // event raised after the open has reached the host already.
  void SendCatchUp(unsigned short printerNo, unsigned int hPrinter, CPrinterOpenInformation* slot,
                   const unsigned int* codes);

  unsigned int m_uiDevChkInterval;
  unsigned int m_uiPrintNumMax;
  unsigned int m_uiCancelBotton;
  unsigned int m_uiLongPrnMsg;
  double m_dLongPrnLength;
  char m_sPjlFileName[256];
  unsigned int m_uiNotUseGetPrinterInfo;
  unsigned int m_uiOffLineNoticeOnce;

  bool m_bInitialize = false;
  // The print path's user (the printing system's filter user, whose
  // rights nvsd's print processes have), read at Initialize; none when it
  // is root or not known.
  std::optional<std::uint32_t> m_PrintPathUser;
  CPrinterOpenInformation* m_pPrnOpenInfo = nullptr;
  DeviceInfo* m_pDeviceInfo = nullptr;
  CommonUtility* m_pCommonUtility = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  SdkMainDeviceCheck* m_pDeviceCheck = nullptr;
  std::mutex* m_pMtxPrnInfo = nullptr;
  std::mutex m_mtxOwn;  // used when no shared mutex was given
  unsigned short m_usMainPort = 0;
  unsigned int m_uiBuzzer[kPrinterMax] = {};
  unsigned int m_uiSleepTransitionTime[kPrinterMax] = {};
  // When each printer's print-cancel sequence started (clock seam, ms).
  long long m_llPrintCancelSince[kPrinterMax] = {};
  // The host whose printer maintenance is under way on each printer (0: none
  // known), so that a host that goes away ends it.
  unsigned int m_uiMaintenanceHost[kPrinterMax] = {};
  // Its handle and user, which hold the printer until the printer has
  // answered the end of its maintenance, also after the host has gone.
  unsigned int m_uiMaintenanceHandle[kPrinterMax] = {};
  std::uint32_t m_uiMaintenanceUser[kPrinterMax] = {};
  std::vector<CatchUp> m_CatchUps;
  // The outside connections whose refused request has been logged.
  std::unordered_set<std::uint64_t> m_RefusedConnections;
  // Those whose request on another user's work has been logged.
  std::unordered_set<std::uint64_t> m_DeniedConnections;
  // Since when (seconds since 1970) each host holds its open order and its
  // first pause; the holds last written into the store.
  std::int64_t m_llOrderSince[kPrinterMax][kHostMax] = {};
  std::int64_t m_llPauseSince[kPrinterMax][kHostMax] = {};
  std::int64_t m_llMaintenanceModeSince[kPrinterMax][kHostMax] = {};
  std::int64_t m_llMaintenanceSince[kPrinterMax] = {};
  PrinterHold m_PublishedHold[kPrinterMax] = {};
  bool m_bHoldPublished[kPrinterMax] = {};
  PrinterHostUsers m_PublishedHostUsers[kPrinterMax] = {};
  bool m_bHostUsersPublished[kPrinterMax] = {};
  // Each printer's orders that ended lately, the newest first.
  std::deque<EndedOrder> m_EndedOrders[kPrinterMax];
};
