// The control side of client requests: event clearing, cancels of prints and
// orders (with the printer's print cancel when the printer is already at
// the order), print pause and resume, and what a client that has gone still
// holds of a printer's control.
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainEventRecord.h"
#include "SdkMainMessageReceive.h"
#include "SdkUsbCommon.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"

using nsdk::ipc::qdata_;

namespace {

constexpr std::uint32_t kEventMismatch = 0x50210001u;
constexpr std::uint32_t kEventCancelButton = 0x50210002u;
constexpr std::uint32_t kEventSnapshotQuestion = 0x50210040u;
constexpr std::uint32_t kEventPrintCancel = 0x5021003Du;
constexpr unsigned int kPause = 1;
constexpr unsigned int kResume = 2;
// The handle of a pause or resume of the server's own (the printer's cancel
// button, the end of the last pause): the job thread's answer to it goes to
// no host. With a host's handle it reached that host as the answer to a
// pause or resume the host never asked for, or to one it asked meanwhile.
constexpr unsigned int kOwnControl = 0;
constexpr unsigned int kNoOrder = 0xFFFFFFFFu;
// The forced flag of a cancel that also ends the hold of the order's host.
constexpr unsigned int kEndHoldFlag = 2;
// The forced flag of root's cancel (of no order) that closes every host of
// another user on the printer.
constexpr unsigned int kCloseHostsFlag = 3;
// The sequencer's wait state of a host waiting for the end of printer
// maintenance.
constexpr unsigned int kWaitEndMaintenance = 123;
constexpr unsigned int kWaitEndMaintenanceSec = 30;


}  // namespace

bool SdkMainMessageReceive::SdkEvent(unsigned int printerNo, unsigned int code, bool raise) {
  EventRecord record(m_usMainPort, printerNo, code, raise ? 1 : 0, nullptr);
  return UpdateEventAndErrList(&record.message, raise, EventFactor_Sdk, nullptr);
}

// ---------------------------------------------------------------------------
// Event clearing

void SdkMainMessageReceive::RqClrEvent(qdata_* message) {
  if (!RequestLength(message, 12)) return;
  Addressed a = Address(message);
  const unsigned int eventId = le::U32(message->body, 4);
  const unsigned int action = le::U32(message->body, 8);
  MainNtEvent event{};
  enmEventFactor factor = EventFactor_None;
  bool found = false;
  if (CheckRecvCondition_PrinterH(a.p, a.h, a.n, true)) {
    std::lock_guard<std::mutex> g(Mutex());
    if (CPendingEventInformation* pending = Slot(a.p)->GetEventInfo(eventId))
      found = pending->GetEventInformation(&event, &factor);
  }
  if (!found) NSDK_LOGF(error, "event id 0x%08X of host 0x%08X is not pending; refused", eventId, a.h);
  // The answer to a paper mismatch decides the print of the host that the
  // event names: its user's, or root's, to give.
  std::uint32_t mismatched = 0;  // the handle of the host whose print it is
  std::memcpy(&mismatched, event.detail, sizeof mismatched);
  const unsigned int mismatchHost = HostOfHandle(mismatched);
  if (found && event.eventCode == kEventMismatch && mismatchHost != a.n && ValidHost(mismatchHost) &&
      PrinterOfHandle(mismatched) == a.p &&
      !MayActOn(message, a.p, mismatchHost, "the answer to the paper mismatch of a print"))
    found = false;
  if (!found) {
    if (!SendProcResMessage(MCD_MAIN_RS_CLREVENT, a.h, a.port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  if (CheckRecvCondition_PrinterState(a.p, PSTATE_ONLINE)) {
    if (!SendMcdUsbNtBuzzerControl(a.p, a.h, GetUsbPortNo(a.p)))
      NSDK_LOG(error, "Send SendMcdUsbNtBuzzerControl() error.");
  }
  std::uint32_t detail[4];
  std::memcpy(detail, event.detail, sizeof detail);
  {
    EventRecord record(m_usMainPort, a.p, event.eventCode, 1, detail);
    record.message.header = message->header;
    record.message.header.cmd = nsdk::ipc::CodeForPrinter(message->header.cmd, a.p);
    record.message.header.len = sizeof record.body;
    if (!UpdateEventAndErrList(&record.message, false, factor, nullptr))
      NSDK_LOGF(error, "Send error. isOccur = %d", 0);
  }
  if (event.eventCode == kEventSnapshotQuestion) {
    // The waiting snapshot thread reads the mark first: the action id is
    // there before the mark is.
    DeviceInfo* d = Device(a.p);
    d->uiClrEventActionId.store(action);
    d->bClrEventRecv.store(true);
  } else if (event.eventCode == kEventCancelButton) {
    EndButtonPause(a.p);
  } else if (event.eventCode == kEventMismatch) {
    unsigned int force = 0;
    if (action == 2) {
      VQSSTR_UnitInfo unit{};
      bool read = m_pCommonUtility->GetUnitStatusInfo(a.p, &unit);
      if (!read) NSDK_LOGF(error, "GetUnitStatusInfo error. unit.allPrm = %d", unit.allPrm);
      force = 1;
      unsigned int word = 1;
      if (read && unit.allPrm == VQSINFO_SALLIDLOK && m_pCommonUtility->GetSdkInfo(a.p, &word) && word == 0) {
        if (!m_pCommonUtility->SetSdkInfo(a.p, 1)) NSDK_LOGF(error, "Update error. dSdkInfo = %d", 1);
        if (m_pSdkMainCommon) {
          std::lock_guard<std::mutex> g(Mutex());
          m_pSdkMainCommon->UpdatePrinterState(a.p);
        }
      }
    }
    {
      std::lock_guard<std::mutex> g(Mutex());
      DeviceInfo* d = Device(a.p);
      d->bUncapFlg = false;
      d->bUncapCancelFlg = false;
    }
    NSDK_LOG(debug, "bUncapFlg = false");
    NSDK_LOG(debug, "bUncapCancelFlg = false");
    unsigned short jobPort = GetJobPortNo(a.p);
    if (jobPort != 0 && !SendMcdMainNtForce(a.p, jobPort, detail[0], detail[1], force))
      NSDK_LOGF(error, "Send error. uiJobPort = %d", jobPort);
  }
  // A paper mismatch answered "print anyway" is settled: raising it again
  // would ask the hosts once more about a print that is already going, and a
  // host that answers every question would be asked without end. Any other
  // answer leaves the question open, so it is raised again.
  const bool settled = event.eventCode == kEventMismatch && action == 2;
  unsigned int result = settled ? 0 : ReSendEvent(a.p, message, event, factor);
  if (!SendProcResMessage(MCD_MAIN_RS_CLREVENT, a.h, a.port, result)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::EndButtonPause(unsigned short p) {
  unsigned int total;
  {
    std::lock_guard<std::mutex> g(Mutex());
    Slot(p)->DecPrintPauseCount();
    if (Slot(p)->GetPrintPauseCount() == 0) Slot(p)->SetButtonOrder({});
    total = Slot(p)->GetAllOpenHostInfo_PrintPauseCount();
  }
  // The server's own resume: its answer is no host's.
  if (total == 0 && SendMcdJobRqPrnCtl(p, 8, kOwnControl, GetJobPortNo(p), kResume) && m_pSdkMainCommon) {
    NSDK_LOGF(debug, "call UpdatePrinterState(%d)", p);
    std::lock_guard<std::mutex> g(Mutex());
    m_pSdkMainCommon->UpdatePrinterState(p);
  }
}

void SdkMainMessageReceive::EndLeftButtonPause(unsigned short p) {
  if (!ValidPrinter(p)) return;
  MainNtEvent event{};
  CPrinterOpenInformation::ButtonOrder button;
  {
    std::lock_guard<std::mutex> g(Mutex());
    CPrinterOpenInformation* slot = Slot(p);
    const std::uint32_t id = slot->GetEventID(kEventCancelButton);
    CPendingEventInformation* pending = id != 0 ? slot->GetEventInfo(id) : nullptr;
    if (!pending || pending->GetDeleteFlg() || !pending->GetEventInformation(&event)) return;
    button = slot->GetButtonOrder();
    // A pause of no known order is any client's to answer.
    const unsigned int n = button.order.hostNo;
    if (button.order.orderId == 0 || !ValidHost(n) || le::U32(event.detail, 4) != button.order.orderId) return;
    // Its client is there: the order's own host, the same one as when the
    // button was pressed, open and not closing...
    COpenHostInformation* host = slot->GetOpenHostInfo(n - 1);
    if (host->GetHostDllPort() != 0 && host->GetHostDllPort() == button.port && !host->GetCloseFlag()) return;
    // ... or a client that follows the order.
    for (unsigned int k = 1; k <= kHostMax; ++k) {
      COpenHostInformation* other = slot->GetOpenHostInfo(k - 1);
      if (other->GetHostDllPort() != 0 && !other->GetCloseFlag() && other->GetFollowedOrder() == button.order.orderId)
        return;
    }
  }
  NSDK_LOGF(warning,
            "the cancel button's pause of order 0x%X of printer %d is ended: the order's client has gone and no "
            "client follows the order",
            button.order.orderId, p);
  std::uint32_t detail[4];
  std::memcpy(detail, event.detail, sizeof detail);
  EventRecord record(m_usMainPort, p, kEventCancelButton, 1, detail);
  if (!UpdateEventAndErrList(&record.message, false, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "Send error. isOccur = %d", 0);
  EndButtonPause(p);
}

// ---------------------------------------------------------------------------
// Cancels

void SdkMainMessageReceive::RqCancel(qdata_* message) {
  if (!RequestLength(message, sizeof(MainRqCancelSend))) return;
  MainRqCancelSend rq;
  std::memcpy(&rq, message->body, sizeof rq);
  Addressed a = Address(message);
  unsigned short p = 0;
  unsigned int n = 0;
  bool ok = GetMassageHostInfo(rq.hPrinter, &p, &n) && CheckRecvCondition_PrinterH(p, rq.hPrinter, n, true);
  if (rq.compulsionCancel == kCloseHostsFlag) {
    // Root's release of the printer's hosts that other users hold.
    const std::uint32_t user = UserOf(message);
    if (ok && user != 0) {
      NSDK_LOGF(error, "request 0x%04x of uid %u refused: only root closes the hosts of other users", message->header.cmd,
                user);
      ok = false;
    }
    if (ok && (rq.orderId != 0 || rq.printId != 0)) ok = false;
    if (ok) NSDK_LOGF(warning, "root closes %u hosts of other users on printer %d", CloseOtherUsersHosts(p), p);
    if (!SendProcResMessage(MCD_MAIN_RS_CANCEL, rq.hPrinter, a.port, ok ? 0 : 1))
      NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  if (rq.compulsionCancel == kEndHoldFlag && rq.orderId == 0 && rq.printId == 0) {
    // The release of maintenance mode and printer maintenance that hold
    // the printer.
    ok = ok && EndMaintenanceHolds(message, p);
    if (!SendProcResMessage(MCD_MAIN_RS_CANCEL, rq.hPrinter, a.port, ok ? 0 : 1))
      NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  // The host whose order it is: the requester's own, or with the forced
  // flag the first host of the printer that has the order.
  unsigned int owner = n;
  if (ok) {
    std::lock_guard<std::mutex> g(Mutex());
    unsigned int state = kNoOrder;
    if (rq.compulsionCancel == 0) {
      state = GetOrderProcState(p, n, rq.orderId, 0);
    } else {
      for (unsigned int k = 1; k <= kHostMax && state == kNoOrder; ++k) {
        if (COrderInformation* order = GetOrderInfoPt(p, k, rq.orderId)) {
          state = order->GetOrderProcessState();
          owner = k;
        }
      }
    }
    ok = state == OrderProcState_Open || state == OrderProcState_CompOrder;
    if (!ok) NSDK_LOGF(error, "order 0x%X of host 0x%08X cannot be cancelled (state %d)", rq.orderId, rq.hPrinter, state);
    if (ok && rq.printId == 0 && Slot(p)->GetFWUpdateStatus() != 0) {
      NSDK_LOGF(error, "order cancel refused during a firmware update (status %d)", Slot(p)->GetFWUpdateStatus());
      ok = false;
    }
  }
  // Another host's order: its user's, or root's, to cancel.
  if (ok && owner != n && !MayActOn(message, p, owner, rq.printId == 0 ? "a cancel of an order" : "a cancel of a print"))
    ok = false;
  if (!ok) {
    if (!SendProcResMessage(MCD_MAIN_RS_CANCEL, rq.hPrinter, a.port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  // The forced flag 2 ends the hold of the order's host: an open order
  // ends (its prints are cancelled below) and the host's pauses are taken
  // back. An order that ends at once has nothing left to cancel.
  if (rq.compulsionCancel == kEndHoldFlag && rq.printId == 0 && EndHold(p, owner, rq.orderId) == 0) {
    if (!SendProcResMessage(MCD_MAIN_RS_CANCEL, rq.hPrinter, a.port, 0)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  const bool forced = rq.compulsionCancel == 1;
  unsigned int mh = 0, mo = 0, mp = 0;
  if (IsMismatchOrder(p, &mh, &mo, &mp)) {
    bool same = (mh == rq.hPrinter && mo == rq.orderId && mp == rq.printId) ||
                (forced && mo == rq.orderId && mp == rq.printId);
    if (rq.printId == 0 || same) MismatchEventClear(p, mh, mo, mp);
  }
  {
    std::lock_guard<std::mutex> g(Mutex());
    DeviceInfo* d = Device(p);
    bool print = rq.printId == 0 || rq.printId == d->uiMismatchInfo[2];
    bool order = (d->uiMismatchInfo[0] == rq.hPrinter && d->uiMismatchInfo[1] == rq.orderId) ||
                 (rq.compulsionCancel != 0 && d->uiMismatchInfo[1] == rq.orderId);
    if (d->bMismatchEventHeld && print && order) {
      d->bMismatchEventHeld = false;
      std::memset(d->uiMismatchInfo, 0, sizeof d->uiMismatchInfo);
    }
  }
  if (rq.printId != 0) {
    sub_JobRqCancel(&message->header, &rq);
    return;
  }
  // An order cancel acts as the owning host's: the list entry, the
  // pre-cancel and the cancel carry that host's handle.
  const bool sent = PreCancelOrder(p, (rq.hPrinter & ~0xFFu) | owner, rq.orderId);
  if (!SendProcResMessage(MCD_MAIN_RS_CANCEL, rq.hPrinter, a.port, sent ? 0 : 1))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

bool SdkMainMessageReceive::PreCancelOrder(unsigned short printerNo, unsigned int hOwner, unsigned int orderId) {
  {
    std::lock_guard<std::mutex> g(Mutex());
    Slot(printerNo)->GetControlCancelOrderInfo()->SetCancelOrderInfo(hOwner, orderId, 0);
  }
  NSDK_LOG(info, "RqCancel Send MCD_JOB_RQ_PRECANCEL");
  bool sent = SendMcdJobRqPreCancel(printerNo, hOwner, GetJobPortNo(printerNo), orderId);
  if (!sent) {
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
    std::lock_guard<std::mutex> g(Mutex());
    Slot(printerNo)->GetControlCancelOrderInfo()->DeleteCancelOrderInfo(hOwner, orderId, 0);
  }
  return sent;
}

void SdkMainMessageReceive::sub_JobRqCancel(nsdk::ipc::header_* header, const MainRqCancelSend* rq) {
  unsigned short p = PrinterOfHandle(rq->hPrinter);
  unsigned int n = HostOfHandle(rq->hPrinter);
  NSDK_LOGF(info, "sub_JobRqCancel uiPrinterNo = %d uiAddMsgLen = %d uiHostNo = %d", p, header->len, n);
  bool sent = SendMcdJobRqCancel(p, rq->hPrinter, GetJobPortNo(p), rq->orderId, rq->printId, rq->compulsionCancel);
  // One reply, once the outcome is known.
  if (!SendProcResMessage(MCD_MAIN_RS_CANCEL, rq->hPrinter, header->src, sent ? 0 : 1))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  NSDK_LOG(info, sent ? "sub_JobRqCancel OK" : "sub_JobRqCancel NG");
}

bool SdkMainMessageReceive::SendMcdJobRqCancel(unsigned short printerNo, unsigned int hPrinter,
                                               unsigned short jobPort, unsigned int orderId, unsigned int printId,
                                               unsigned int compulsionCancel) {
  NSDK_LOGF(debug, "resetForcePrint=%d", 1);
  return SendWordsToThread(printerNo, MCD_JOB_RQ_CANCEL, jobPort, {hPrinter, orderId, printId, 1, compulsionCancel},
                           20, false,
                           nsdk::log::Format("hPrinter=%d orderId=%d printId=%d", hPrinter, orderId, printId));
}

bool SdkMainMessageReceive::SendJobRqCancelByOrderID(unsigned int hPrinter, unsigned int orderId) {
  unsigned short p = PrinterOfHandle(hPrinter);
  unsigned int n = HostOfHandle(hPrinter);
  bool sent = SendMcdJobRqCancel(p, hPrinter, GetJobPortNo(p), orderId, 0, 0);
  NSDK_LOGF(info, "SendMcdJobRqCancel() isOk=%d", sent ? 1 : 0);
  if (sent && ValidHost(n)) {
    std::lock_guard<std::mutex> g(Mutex());
    if (COrderInformation* order = GetOrderInfoPt(p, n, orderId)) {
      if (order->GetOrderProcessState() == OrderProcState_Open) {
        order->SetOrderProcessState(OrderProcState_DoOrder_Cancel);
        NSDK_LOGF(info, "UpdateOrderState OrderProcState_DoOrder_Cancel(=%d)", OrderProcState_DoOrder_Cancel);
      } else if (order->GetOrderProcessState() == OrderProcState_CompOrder) {
        order->SetOrderProcessState(OrderProcState_CompOrder_Cancel);
        NSDK_LOGF(info, "UpdateOrderState OrderProcState_CompOrder_Cancel(=%d)", OrderProcState_CompOrder_Cancel);
      }
    }
  }
  NSDK_LOGF(debug, "RET(%d)", sent ? 1 : 0);
  return sent;
}

void SdkMainMessageReceive::SendJobRqCancelForPrintCancel(unsigned int printerNo) {
  if (!ValidPrinter(printerNo)) {
    NSDK_LOGF(error, "pClsPrnOpenInfo is NULL. in_uiPrinterNo = %d", printerNo);
    return;
  }
  CControlCancelOrderInfo* list = Slot(printerNo)->GetControlCancelOrderInfo();
  for (;;) {
    unsigned int h, orderId;
    {
      std::lock_guard<std::mutex> g(Mutex());
      CCancelOrderInfo* first = list->GetFirstCancelOrderInfo();
      if (!first) break;
      h = first->GetPrinterHandle();
      orderId = first->GetOrderID();
    }
    if (!SendJobRqCancelByOrderID(h, orderId))
      NSDK_LOGF(error, "SendJobRqCancelByOrderID(),error. uiOrderID = %d", orderId);
    std::lock_guard<std::mutex> g(Mutex());
    list->DeleteCancelOrderInfo(h, orderId, 0);
  }
}

void SdkMainMessageReceive::sub_JobRqCancelCut(unsigned short printerNo, const char* what) {
  unsigned short jobPort = GetJobPortNo(printerNo);
  if (!SendWordsToThread(printerNo, MCD_MAIN_NT_CUT, jobPort, {0}, 4, false, what))
    NSDK_LOGF(error, "SendError--->(Port=%d) 0x%08X", jobPort, nsdk::ipc::CodeForPrinter(MCD_MAIN_NT_CUT, printerNo));
}

bool SdkMainMessageReceive::SendMcdJobRqPreCancel(unsigned short printerNo, unsigned int hPrinter,
                                                  unsigned short jobPort, unsigned int orderId) {
  bool sent = SendWordsToThread(printerNo, MCD_JOB_RQ_PRECANCEL, jobPort, {hPrinter, orderId}, 8, false,
                                nsdk::log::Format("hPrinter=%d orderId=%d", hPrinter, orderId));
  NSDK_LOGF(info, "SendMcdJobRqPreCancel end = %d", sent ? 1 : 0);
  return sent;
}

void SdkMainMessageReceive::RsPreCancel(qdata_* message) {
  if (!NoticeLength(message, 12)) return;
  const unsigned int h = le::U32(message->body, 0);
  const unsigned int orderId = le::U32(message->body, 4);
  const unsigned int code = le::U32(message->body, 8);
  unsigned short p = PrinterOfHandle(h);
  unsigned int n = HostOfHandle(h);
  if (!ValidPrinter(p)) return;
  CControlCancelOrderInfo* list = Slot(p)->GetControlCancelOrderInfo();
  bool listed;
  {
    std::lock_guard<std::mutex> g(Mutex());
    listed = list->GetCancelOrderInfo(h, orderId, 0) != nullptr;
  }
  if (!CheckRecvCondition_PrinterH(p, h, n, true)) {
    // The job thread holds back every print while a pre-cancel is pending:
    // a listed cancel is carried to its end even when its host has gone.
    if (!listed) {
      NSDK_LOG(error, "RsPreCancel NG");
      return;
    }
    NSDK_LOGF(warning, "pre-cancel answer of order 0x%X: its host has closed; the cancel goes on", orderId);
  }
  if (code != 1) {
    NSDK_LOG(info, "RsPreCancel Send MCD_JOB_RQ_CANCEL");
    if (!listed) return;
    if (!SendJobRqCancelByOrderID(h, orderId)) {
      NSDK_LOGF(error, "SendJobRqCancelByOrderID() failed. isOk = %d", 0);
      NSDK_LOGF(error, "uiHPrinter=0x%08X, OrderID=0x%08X", h, orderId);
    }
    std::lock_guard<std::mutex> g(Mutex());
    list->DeleteCancelOrderInfo(h, orderId, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (list->CountCancelOrderInfo() == 0) {
      NSDK_LOGF(info, "CountCancelOrderInfo() = 0  OrderID=%d", orderId);
      return;
    }
    if (Slot(p)->GetCancelSeq()) {
      NSDK_LOG(info, "GetCancelSeq()=TRUE, Already CancelSequence.");
      return;
    }
  }
  if (!SdkEvent(p, kEventPrintCancel, true)) NSDK_LOGF(error, "Send error. isOccur = %d", 0);
  NSDK_LOG(info, "RsPreCancel Send MCD_USB_RQ_PRINTCANCEL");
  // The order goes with the handle: the USB side sends nothing more of the
  // printer job it drops, a job that this order starts included.
  if (SendWordsToThread(p, MCD_USB_RQ_PRINTCANCEL, GetUsbPortNo(p), {h, orderId}, 8, true,
                        nsdk::log::Format("hPrinter=%d orderId=%d", h, orderId))) {
    NSDK_LOG(info, "RsPreCancel Send OK MCD_USB_RQ_PRINTCANCEL");
    std::lock_guard<std::mutex> g(Mutex());
    Slot(p)->SetCancelSeq(true);
    m_llPrintCancelSince[p - 1] = nsdk::clk::Now();
  } else {
    NSDK_LOG(error, "RsPreCancel Send NG MCD_USB_RQ_PRINTCANCEL");
  }
}

void SdkMainMessageReceive::RsPrintCancelChgSts(qdata_* message) {
  unsigned int p = nsdk::ipc::PrinterOfCode(message->header.cmd);
  if (!ValidPrinter(p) || !NoticeLength(message, offsetof(UsbNtChgSts, RollRemain))) return;
  const unsigned char machineStatus = message->body[offsetof(UsbNtChgSts, MCStatus)];
  const unsigned int cutCounter = le::U16(message->body, offsetof(UsbNtChgSts, CutCount));
  CPrinterOpenInformation* slot = Slot(p);
  int cuts = 0;
  bool running;
  {
    std::lock_guard<std::mutex> g(Mutex());
    running = slot->GetCancelSeq();
    if (running) {
      int transferred = slot->GetTranCnt();
      // The printer counts in 16 bits; a counter that went back is no cut.
      cuts = static_cast<std::int16_t>(slot->UpdateCutCnt(cutCounter));
      NSDK_LOGF(info, "RsPrintCancel iTranCnt = %d iUpdCut = %d", transferred, cuts);
    }
  }
  for (int i = 0; running && i < cuts; ++i) {
    {
      std::lock_guard<std::mutex> g(Mutex());
      if (slot->GetTranCnt() <= 0) break;
      slot->UpdateTranCnt(-1);
    }
    sub_JobRqCancelCut(static_cast<unsigned short>(p));
  }
  if (machineStatus != 2) return;
  unsigned int stored = 0;
  if (!m_pCommonUtility->GetTransInfo(p, &stored) || stored == 2) return;
  if (m_pCommonUtility->IsReserverPrintNumNotZero(p)) return;
  std::lock_guard<std::mutex> g(Mutex());
  if (slot->GetPrinterStatus() == 1) slot->SetStatusHoldCount(5);
}

void SdkMainMessageReceive::RsPrintCancel(qdata_* message) {
  unsigned int p = nsdk::ipc::PrinterOfCode(message->header.cmd);
  if (message->header.len >= 12 && le::U32(message->body, 8) == nsdk::ipc::kPrintCancelTaken) {
    // The USB side's word that the printer took a printer error's print
    // cancel (not the printer's answer, which may never be seen).
    if (!ValidPrinter(p)) return;
    std::lock_guard<std::mutex> g(Mutex());
    Slot(p)->PrinterErrorDropTaken(nsdk::clk::Now());
    return;
  }
  if (message->header.len >= 4 && le::U32(message->body, 0) != 0)
    NSDK_LOGF(error, "[%d] the printer's print cancel failed (result %d); the cancel sequence ends", p,
              le::U32(message->body, 0));
  if (!ValidPrinter(p)) {
    NSDK_LOGF(error, "pClsPrnOpenInfo is NULL. in_uiPrinterNo = %d", p);
    return;
  }
  // The printer has dropped what it held; the cuts it made before are
  // counted (its status with them came first): a printer error held for
  // this answer ends the copies not cut.
  SendHeldPrinterError(p, true);
  bool running;
  {
    std::lock_guard<std::mutex> g(Mutex());
    running = Slot(p)->GetCancelSeq();
  }
  if (!running) {
    // The answer to the print cancel the USB side sends on a printer error
    // (or a late one after the sequence ended): no client's cancel ends.
    NSDK_LOGF(info, "[%d] the printer's print cancel answered outside a cancel sequence", p);
    return;
  }
  FinishPrintCancel(p);
}

void SdkMainMessageReceive::FinishPrintCancel(unsigned int printerNo) {
  SendJobRqCancelForPrintCancel(printerNo);
  CPrinterOpenInformation* slot = Slot(printerNo);
  {
    std::lock_guard<std::mutex> g(Mutex());
    slot->SetCancelSeq(false);
    m_llPrintCancelSince[printerNo - 1] = 0;
  }
  for (unsigned int k = 1; k <= kHostMax; ++k) {
    unsigned char body[12];
    qdata_ held;
    {
      std::lock_guard<std::mutex> g(Mutex());
      COpenHostInformation* host = slot->GetOpenHostInfo(k - 1);
      if (!host || !host->HasHeldDetail()) continue;
      held.header = host->GetHeldDetailHeader();
      std::memcpy(body, host->GetHeldDetailBody(), sizeof body);
      host->ClearHeldDetail();
    }
    held.body = body;
    held.internal = false;
    RunSetDetail(&held, true);
  }
  if (!SdkEvent(printerNo, kEventPrintCancel, false)) NSDK_LOGF(error, "Send error. isOccur = %d", 0);
}

void SdkMainMessageReceive::EndPrintCancel(unsigned int printerNo, const char* reason) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (!slot->GetCancelSeq()) return;
  }
  NSDK_LOGF(warning, "[%d] print cancel ended without the printer's answer: %s", printerNo, reason);
  FinishPrintCancel(printerNo);
}

void SdkMainMessageReceive::CheckPrintCancelTimeout() {
  if (!m_bInitialize) return;
  long long now = nsdk::clk::Now();
  for (unsigned int p = 1; p <= kPrinterMax; ++p) {
    bool due;
    {
      std::lock_guard<std::mutex> g(Mutex());
      due = Slot(p)->GetCancelSeq() && m_llPrintCancelSince[p - 1] != 0 &&
            now - m_llPrintCancelSince[p - 1] >= kPrintCancelWaitMs;
    }
    if (due) EndPrintCancel(p, "no answer within 60 s");
  }
}

void SdkMainMessageReceive::RsCancel(qdata_* message) {
  NSDK_LOG(debug, "called");
  if (!NoticeLength(message, 12)) return;
  unsigned int p = nsdk::ipc::PrinterOfCode(message->header.cmd);
  if (le::U32(message->body, 8) != 0 && !SdkEvent(p, kEventPrintCancel, true))
    NSDK_LOGF(error, "Send error. isOccur = %d", 0);
}

// ---------------------------------------------------------------------------
// Pause and resume

void SdkMainMessageReceive::RqPrintCtrl(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  Addressed a = Address(message);
  const unsigned int ctrl = le::U32(message->body, 4);
  bool refuse = !CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) || (ctrl != kPause && ctrl != kResume);
  // A pause would hold the orders of every host of the printer: not those
  // of another user, unless root asks.
  const std::uint32_t user = UserOf(message);
  if (!refuse && ctrl == kPause && user != 0) {
    for (unsigned int k = 1; k <= kHostMax && !refuse; ++k) {
      if (k == a.n) continue;
      bool holdsOrders;
      {
        std::lock_guard<std::mutex> g(Mutex());
        COpenHostInformation* other = Slot(a.p)->GetOpenHostInfo(k - 1);
        holdsOrders = other->GetHostDllPort() != 0 && other->GetOrderInfoCount() > 0;
      }
      if (holdsOrders && !MayActOn(message, a.p, k, "a pause that would hold the orders")) refuse = true;
    }
  }
  if (refuse) {
    if (!SendProcResMessage(MCD_MAIN_RS_PRNCTRL, a.h, a.port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  bool forward;
  bool hadPause;
  std::vector<unsigned int> released;
  {
    std::lock_guard<std::mutex> g(Mutex());
    CPrinterOpenInformation* slot = Slot(a.p);
    COpenHostInformation* host = slot->GetOpenHostInfo(a.n - 1);
    hadPause = host->GetPrintPauseCount() > 0;
    if (ctrl == kPause) {
      host->IncPrintPauseCount();
      if (!hadPause) m_llPauseSince[a.p - 1][a.n - 1] = static_cast<std::int64_t>(std::time(nullptr));
    } else {
      host->DecPrintPauseCount();
    }
    // Root's resume from a host without a pause of its own ends the pauses
    // that hosts of other users hold.
    if (ctrl == kResume && !hadPause && user == 0) {
      for (unsigned int k = 1; k <= kHostMax; ++k) {
        COpenHostInformation* other = slot->GetOpenHostInfo(k - 1);
        if (k == a.n || other->GetPrintPauseCount() == 0 || HostUser(a.p, k) == 0) continue;
        while (other->GetPrintPauseCount() > 0) other->DecPrintPauseCount();
        released.push_back(k);
      }
    }
    unsigned int total = slot->GetAllOpenHostInfo_PrintPauseCount();
    forward = ctrl == kPause ? total == 1 : total == 0;
  }
  for (unsigned int k : released)
    NSDK_LOGF(warning, "root's resume takes back the pauses of host %d of printer %d", k, a.p);
  PublishHold(a.p);
  if (!forward) {
    if (!SendProcResMessage(MCD_MAIN_RS_PRNCTRL, a.h, a.port, 0)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  if (SendMcdJobRqPrnCtl(a.p, 8, a.h, GetJobPortNo(a.p), ctrl)) return;  // the job thread answers
  {
    // Not forwarded: the counts stay as they were.
    std::lock_guard<std::mutex> g(Mutex());
    COpenHostInformation* host = Slot(a.p)->GetOpenHostInfo(a.n - 1);
    if (ctrl == kPause) host->DecPrintPauseCount();
    else if (hadPause) host->IncPrintPauseCount();
  }
  NSDK_LOGF(error, "print control %d of host 0x%08X not forwarded", ctrl, a.h);
  if (!SendProcResMessage(MCD_MAIN_RS_PRNCTRL, a.h, a.port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RsPrintCtrl(qdata_* message) {
  if (!NoticeLength(message, 8)) return;
  const unsigned int result = le::U32(message->body, 0);
  const unsigned int h = le::U32(message->body, 4);
  if (h == kOwnControl) {
    const unsigned int printerNo = nsdk::ipc::PrinterOfCode(message->header.cmd);
    NSDK_LOGF(info, "print control of the server's own on printer %u answered %u", printerNo, result);
    if (Slot(printerNo) && m_pSdkMainCommon) {
      std::lock_guard<std::mutex> g(Mutex());
      m_pSdkMainCommon->UpdatePrinterState(static_cast<unsigned short>(printerNo));
    }
    return;
  }
  unsigned short p = PrinterOfHandle(h);
  if (!CheckRecvCondition_PrinterH(p, h, HostOfHandle(h), true)) return;
  if (m_pSdkMainCommon) {
    NSDK_LOGF(debug, "SdkMainMessageReceive::RsPrintCtrl(%d) call UpdatePrinterState()", p);
    std::lock_guard<std::mutex> g(Mutex());
    m_pSdkMainCommon->UpdatePrinterState(p);
  }
  SendToHostPort(h, {.where = nsdk::log::Prefix(__FILE__, __func__), .sendFailed = "Send error. isOk = 0"},
                 [&](unsigned short port) { return SendProcResMessage(MCD_MAIN_RS_PRNCTRL, h, port, result); });
}

// ---------------------------------------------------------------------------
// A client that has gone, and a hold ended by its user or root

void SdkMainMessageReceive::ReleaseHostPauses(unsigned short printerNo, unsigned int hostNo, const char* why) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || !ValidHost(hostNo)) return;
  COpenHostInformation* host = slot->GetOpenHostInfo(hostNo - 1);
  // Printing resumes when no other pause remains.
  bool resume = false;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (host->GetPrintPauseCount() > 0) {
      while (host->GetPrintPauseCount() > 0) host->DecPrintPauseCount();
      resume = slot->GetAllOpenHostInfo_PrintPauseCount() == 0;
    }
  }
  if (resume) {
    NSDK_LOGF(info, "host %d of printer %d %s: printing resumes", hostNo, printerNo, why);
    if (SendMcdJobRqPrnCtl(printerNo, 8, kOwnControl, GetJobPortNo(printerNo), kResume) && m_pSdkMainCommon) {
      std::lock_guard<std::mutex> g(Mutex());
      m_pSdkMainCommon->UpdatePrinterState(printerNo);
    }
  }
  PublishHold(printerNo);
}

int SdkMainMessageReceive::EndHold(unsigned short printerNo, unsigned int hostNo, unsigned int orderId) {
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  if (!host) return -1;
  unsigned int h;
  unsigned short port;
  bool open;
  {
    std::lock_guard<std::mutex> g(Mutex());
    h = host->GetPrinterHandle();
    port = host->GetHostDllPort();
    open = host->OpenOrderId() == orderId;
  }
  // The order ends as cancelled, whether or not it held prints.
  if (open) UpdateOrderProcResult(printerNo, hostNo, orderId, 3);
  unsigned int result = 0;
  const int ended = EndOrder(printerNo, h, hostNo, orderId, &result);
  NSDK_LOGF(warning, "the hold of host %d of printer %d ends: order 0x%X %s", hostNo, printerNo, orderId,
            ended == 0 ? "ended" : ended == 1 ? "ends after its prints are cancelled" : "was not open");
  // Its client hears of an order that ended at once, as after its own end.
  if (ended == 0 && port != 0 && !SendMcdMainNtCmplt(printerNo, 36, h, port, 2, orderId, result))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  ReleaseHostPauses(printerNo, hostNo, "held a pause that has been ended");
  return ended;
}

void SdkMainMessageReceive::ReleaseGoneHostControl(unsigned short printerNo, unsigned int hostNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || !ValidHost(hostNo)) return;
  COpenHostInformation* host = slot->GetOpenHostInfo(hostNo - 1);
  const unsigned int h = host->GetPrinterHandle();
  ReleaseHostPauses(printerNo, hostNo, "held a pause");
  bool maintenanceMode;
  bool endMaintenance;
  {
    std::lock_guard<std::mutex> g(Mutex());
    maintenanceMode = host->GetMaintenanceMode();
    endMaintenance = m_uiMaintenanceHost[printerNo - 1] == hostNo && slot->GetMaintenanceFlag();
  }
  if (maintenanceMode) {
    if (m_pCommonUtility->SetMaintenanceMode(printerNo, enmMaintenaceMode_Normal)) {
      std::lock_guard<std::mutex> g(Mutex());
      host->SetMaintenanceMode(false);
      NSDK_LOGF(info, "host %d of printer %d held maintenance mode: given back", hostNo, printerNo);
    } else {
      NSDK_LOG(error, "MaintenanceMode Update Fail.");
    }
  }
  if (endMaintenance) {
    NSDK_LOGF(info, "host %d of printer %d started printer maintenance: it ends", hostNo, printerNo);
    if (SendPrintHMessage(MCD_USB_RQ_ENDMNT, printerNo, h, GetUsbPortNo(printerNo))) {
      // The printer's answer is taken as the host's, which clears the flag.
      std::lock_guard<std::mutex> g(Mutex());
      DeviceInfo* d = Device(printerNo);
      d->SeqStatus[hostNo - 1] = kWaitEndMaintenance;
      d->SeqTimer[hostNo - 1] = kWaitEndMaintenanceSec;
    } else {
      NSDK_LOG(error, "end of printer maintenance not sent");
      std::lock_guard<std::mutex> g(Mutex());
      if (m_uiMaintenanceHost[printerNo - 1] == hostNo) m_uiMaintenanceHost[printerNo - 1] = 0;
    }
  }
  PublishHold(printerNo);
}

bool SdkMainMessageReceive::EndMaintenanceHolds(const qdata_* message, unsigned short printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  std::vector<unsigned int> holders;
  {
    std::lock_guard<std::mutex> g(Mutex());
    for (unsigned int k = 1; k <= kHostMax; ++k) {
      COpenHostInformation* host = slot->GetOpenHostInfo(k - 1);
      if (host->GetHostDllPort() == 0) continue;
      if (host->GetMaintenanceMode() || (m_uiMaintenanceHost[printerNo - 1] == k && slot->GetMaintenanceFlag()))
        holders.push_back(k);
    }
  }
  if (holders.empty()) {
    NSDK_LOGF(error, "release of printer %d refused: no maintenance mode or printer maintenance holds it", printerNo);
    return false;
  }
  // Every holder may be released by the requester, or none is.
  for (unsigned int k : holders)
    if (!MayActOn(message, printerNo, k, "an end of maintenance")) return false;
  for (unsigned int k : holders) {
    NSDK_LOGF(warning, "release of printer %d by uid %u: the maintenance of host %d ends", printerNo, UserOf(message), k);
    ReleaseGoneHostControl(printerNo, k);
  }
  return true;
}

unsigned int SdkMainMessageReceive::CloseOtherUsersHosts(unsigned short printerNo) {
  unsigned int closed = 0;
  for (unsigned int k = 1; k <= kHostMax; ++k) {
    COpenHostInformation* host = GetOpenHostInfoPt(printerNo, k);
    if (!host) continue;
    unsigned int h;
    std::uint32_t user;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> orders;  // id, state
    {
      std::lock_guard<std::mutex> g(Mutex());
      if (!HostTaken(printerNo, k)) continue;
      user = HostUser(printerNo, k);
      if (user == 0) continue;
      h = host->GetPrinterHandle();
      for (std::size_t i = 0; i < host->GetOrderInfoCount(); ++i) {
        COrderInformation* order = host->GetOrderInfoAt(i);
        orders.emplace_back(order->GetOrderID(), order->GetOrderProcessState());
      }
    }
    ++closed;
    NSDK_LOGF(warning, "root's release closes host %d of printer %d (uid %u, %zu orders)", k, printerNo, user,
              orders.size());
    for (const auto& [orderId, state] : orders) {
      // An open order ends as cancelled (its client hears of it); the
      // prints of every order are cancelled.
      const bool open = state == OrderProcState_Open || state == OrderProcState_DoOrder_Cancel;
      if (open && EndHold(printerNo, k, orderId) == 0) continue;
      // What a cancel of the order may take out (as RqCancel allows it).
      if (state == OrderProcState_Open || state == OrderProcState_CompOrder) {
        unsigned int mh = 0, mo = 0, mp = 0;
        if (IsMismatchOrder(printerNo, &mh, &mo, &mp) && mo == orderId) MismatchEventClear(printerNo, mh, mo, mp);
        if (!PreCancelOrder(printerNo, h, orderId))
          NSDK_LOGF(error, "order 0x%X of host %d of printer %d not cancelled", orderId, k, printerNo);
      }
    }
    GoneHost(printerNo, k, "closed by root's release");
  }
  PublishHold(printerNo);
  PublishHostUsers(printerNo);
  return closed;
}
