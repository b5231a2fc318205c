// Handlers of the print road: printer open and close, orders and print
// requests, completions, print preparation and paper mismatch; and the
// bookkeeping of orders and prints they share.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainMessageReceive.h"
#include "SdkMainMessageTbl.h"
#include "SdkMainSleepCtrl.h"
#include "nsdk_clock.h"
#include "nsdk_limits.h"
#include "nsdk_log.h"

using nsdk::ipc::qdata_;

namespace {

// A catch-up with the printer's events this long after the open reply.
constexpr long long kCatchUpDelayMs = 100;
constexpr std::uint32_t kExpress = 2;
constexpr std::uint32_t kEventPrintNumMax = 0x50210004u;



}  // namespace

SdkMainMessageReceive::Addressed SdkMainMessageReceive::Address(const qdata_* message) {
  unsigned int h = message->header.len >= 4 ? le::U32(message->body, 0) : 0;
  return Addressed{h, PrinterOfHandle(h), HostOfHandle(h), message->header.src};
}

// ---------------------------------------------------------------------------
// Printer open and close

void SdkMainMessageReceive::RqPrnOpen(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  unsigned short port = message->header.src;
  unsigned int printerNo = le::U32(message->body, 0) & 0xFFFF;
  unsigned int driver = le::U32(message->body, 4);
  // The print driver's open may name the order whose closing host it takes
  // over (a body of 12 bytes); the 8-byte open names none.
  const unsigned int namedOrder = message->header.len >= 12 ? le::U32(message->body, 8) : 0;
  unsigned int result = 1;
  unsigned int handle = 0;
  // A client outside the process names its own listening socket; its
  // inode is kept with the host, so that the host is gone once that socket
  // no longer listens (whoever takes the port later).
  const nsdk::ident::Rights client = RightsOf(message);
  std::uint64_t replySocket = 0;
  if (!message->internal) {
    std::string why;
    if (!ClientReplySocket(message, replySocket, why)) {
      RefuseClient(message, why);
      return;
    }
  }

  VQSINFO_UALLPRN state{};
  if (ValidPrinter(printerNo) && GetPrinterState(static_cast<unsigned short>(printerNo), state) &&
      state.allPrm == VQSINFO_SALLOFFLN)
    NSDK_LOGF(error, "State Error. state=%d", state.allPrm);  // an offline printer can be opened

  char name[256] = {};
  if (!ValidPrinter(printerNo) || !m_pCommonUtility->GetPrinterName(printerNo, name)) {
    NSDK_LOGF(error, "GetPrinterName error. printerNo = %d", printerNo);
  } else if (port == 0) {
    NSDK_LOG(error, "open request without a reply port");
  } else {
    std::lock_guard<std::mutex> g(Mutex());
    COpenHostInformation* found = DriverOpenHost(message, printerNo, driver == 1, namedOrder);
    // One user other than root holds at most its share of the hosts.
    std::string beyondShare;
    if (found && !ShareAdmits(static_cast<unsigned short>(printerNo), UserOf(message),
                              HostOfHandle(found->GetPrinterHandle()), beyondShare)) {
      NSDK_LOGF(error, "open of printer %d refused: %s", printerNo, beyondShare.c_str());
      found = nullptr;
    } else if (found) {
      // A connection left from the slot's previous client is not reused.
      found->disconnect();
      found->RegisteredOpenHostInformation(port, client, replySocket);
      handle = found->GetPrinterHandle();
      result = 0;
    } else if (beyondShare.empty()) {
      NSDK_LOGF(error, "OpenHost connection over. printerNo = %d", printerNo);
    }
  }
  if (!SdkMainMessageTbl::GetInstance()->GetInitFlag()) result = 1;
  if (ValidPrinter(printerNo)) PublishHostUsers(static_cast<unsigned short>(printerNo));
  if (!SendMcdMainRsPrnOpen(static_cast<unsigned short>(printerNo), 8, handle, port, result)) {
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  // The new host learns the printer's current events a moment later, from
  // the receive loop: the main thread does not wait for it.
  if (handle != 0) {
    CatchUp c{static_cast<unsigned short>(printerNo), handle, nsdk::clk::Now() + kCatchUpDelayMs, {}};
    if (m_pCommonUtility->GetDwErrorCode(printerNo, c.codes)) m_CatchUps.push_back(c);
    else NSDK_LOG(error, "eventTable Get Fail ");
  }
}

COpenHostInformation* SdkMainMessageReceive::DriverOpenHost(const qdata_* message, unsigned int printerNo,
                                                            bool driver, unsigned int namedOrder) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  const unsigned short p = static_cast<unsigned short>(printerNo);
  const std::uint32_t user = UserOf(message);
  // The print driver's open that names an order takes over the closing host
  // that has it: for the host's user, or for root.
  if (driver && namedOrder != 0) {
    for (unsigned int k = 1; k <= kHostMax; ++k) {
      COpenHostInformation* host = slot->GetOpenHostInfo(k - 1);
      if (host->GetCloseFlag() && host->GetHostDllPort() != 0 && host->GetOrderInfo(namedOrder) &&
          (user == 0 || HostUser(p, k) == user)) {
        NSDK_LOGF(info, "from PD Open(CloseFlag=true) uiHostNo=%d (the host of order 0x%X)", k, namedOrder);
        return host;
      }
    }
  }
  // Otherwise it takes over the first closing host of its own user; root's
  // takes over none merely for being the first (the host it would get may be
  // any user's), it gets a host of its own.
  for (unsigned int k = 1; k <= kHostMax; ++k) {
    COpenHostInformation* host = slot->GetOpenHostInfo(k - 1);
    if (host->GetCloseFlag() && driver && namedOrder == 0 && user != 0 &&
        (host->GetHostDllPort() == 0 || HostUser(p, k) == user)) {
      NSDK_LOGF(info, "from PD Open(CloseFlag=true) uiHostNo=%d", k);
      return host;
    }
    if (host->GetHostDllPort() == 0) {
      NSDK_LOGF(info, "Open uiHostNo=%d", k);
      return host;
    }
    if (host->GetCloseFlag() && IsComplAllOrder(p, k)) {
      NSDK_LOGF(info, "Open(CloseFlag=true) uiHostNo=%d", k);
      return host;
    }
  }
  return nullptr;
}

void SdkMainMessageReceive::RqPrnClose(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  auto [h, p, n, port] = Address(message);
  unsigned int force = le::U32(message->body, 4);
  unsigned short hostPort = 0;
  bool valid = CheckRecvCondition_PrinterH(p, h, n, true) && GetOpenHostPort(p, n, hostPort) && hostPort == port;
  bool complAll = IsComplAllOrder(p, n);
  bool unpause = IsPrintUnpause(p, n);
  unsigned int result = 1;
  if (force == 0) {
    if (valid && complAll && unpause) {
      DeleteOpenHost(p, h, n);
      result = 0;
    }
  } else if (valid && complAll && unpause) {
    SetForceFlag(p, n, true);
    result = 0;
  } else if (!(complAll && unpause)) {
    NSDK_LOGF(info, "ForceClose. isComplAllOrder=%d, isPrintUnpause=%d", complAll ? 1 : 0, unpause ? 1 : 0);
    hostPort = 0;
    if (GetOpenHostPort(p, n, hostPort) && hostPort == port && IsPrintUnpauseHost(p, n)) {
      SetForceFlag(p, n, true);
      result = 0;
    }
  }
  if (!SendProcResMessage(MCD_MAIN_RS_PRNCLOSE, h, port, result)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
  if (COpenHostInformation* host = GetOpenHostInfoPt(p, n)) host->disconnect();
  if (ValidPrinter(p)) PublishHostUsers(p);
}

void SdkMainMessageReceive::RqPrnSts(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  auto [h, p, n, port] = Address(message);
  unsigned int printId = le::U32(message->body, 4);
  unsigned int result = 0, state = 0;
  unsigned int orderId = 0;
  if (!CheckRecvCondition_PrinterH(p, h, n, true)) {
    result = 1;
    state = 0;
  } else if (!GetOrderIDbyPrintID(p, n, printId, orderId)) {
    state = 1;  // not or no longer known
  } else if (GetOrderProcState(p, n, orderId, 0) >= 2) {
    result = 1;
    state = 1;
  } else {
    state = IsPrintWaiting(p, n, orderId, printId) ? 2 : 4;
  }
  if (!SendMcdMainRsPrnSts(p, 12, h, port, state, result)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqCloseChk(qdata_* message) {
  if (!RequestLength(message, 4)) return;
  auto [h, p, n, port] = Address(message);
  unsigned short hostPort = 0;
  unsigned int result = 1;
  if (CheckRecvCondition_PrinterH(p, h, n, true) && GetOpenHostPort(p, n, hostPort) && hostPort == port) {
    bool orderFlag, maintenance;
    {
      std::lock_guard<std::mutex> g(Mutex());
      orderFlag = Slot(p)->GetOrderFlag();
      maintenance = Slot(p)->GetMaintenanceFlag();
    }
    result = (!orderFlag && IsComplAllOrder(p, n) && !maintenance && IsPrintUnpause(p, n)) ? 0 : 1;
  }
  if (!SendMcdMainRsCloseChk(p, 8, h, port, result)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

// ---------------------------------------------------------------------------
// Orders and print requests

void SdkMainMessageReceive::RqStaOrder(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  auto [h, p, n, port] = Address(message);
  unsigned int priority = le::U32(message->body, 4);
  unsigned int orderId = 0;
  bool accept = CheckRecvCondition_PrinterH(p, h, n, true);
  if (accept) {
    bool orderFlag, maintenanceFlag;
    unsigned int fw;
    {
      std::lock_guard<std::mutex> g(Mutex());
      orderFlag = Slot(p)->GetOrderFlag();
      maintenanceFlag = Slot(p)->GetMaintenanceFlag();
      fw = Slot(p)->GetFWUpdateStatus();
    }
    accept = !orderFlag && CheckRecvCondition_PrinterState(p, PSTATE_ONLINE) &&
             (FirmwareSetUpStep(fw) || (isPrintStatusMaintanance(p, h, n) && !maintenanceFlag));
    // Another host's open order, a pause of another user's host, another
    // host's maintenance mode or a printer maintenance holds the printer:
    // the refusal names who holds it and since when (and the store says so
    // to whoever waits for the printer).
    PrinterHold hold;
    if (HeldAgainst(p, UserOf(message), hold, n) &&
        (orderFlag || (hold.what & (kHoldPause | kHoldMaintenanceMode | kHoldMaintenance)))) {
      NSDK_LOGF(error, "order start of host 0x%08X refused: printer %d is held by %s", h, p, DescribeHold(hold).c_str());
      accept = false;
    }
  }
  if (accept) {
    std::lock_guard<std::mutex> g(Mutex());
    CPrinterOpenInformation* slot = Slot(p);
    orderId = slot->GetNextOrderID();
    if (slot->GetOpenHostInfo(n - 1)->RegisteredOrderInfo(orderId, priority)) {
      slot->IncNextOrderID();
      slot->SetOrderFlag(true);
      m_llOrderSince[p - 1][n - 1] = static_cast<std::int64_t>(std::time(nullptr));
    } else {
      NSDK_LOGF(error, "RegisteredOrderInfo error. uiOrderID = %d", orderId);
      accept = false;
      orderId = 0;
    }
  }
  if (!SendMcdMainRsStaOrder(p, 12, h, port, orderId, accept ? 0 : 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
  if (accept) PublishHold(p);
}

int SdkMainMessageReceive::EndOrder(unsigned short p, unsigned int h, unsigned int n, unsigned int orderId,
                                    unsigned int* result) {
  COrderInformation* order = GetOrderInfoPt(p, n, orderId);
  if (!order) return -1;
  std::uint32_t state = order->GetOrderProcessState();
  // Only an order the client has not ended yet (open, or cancelled while
  // open) ends; ending it again changes nothing, not even the order flag.
  if (state != OrderProcState_Open && state != OrderProcState_DoOrder_Cancel) {
    NSDK_LOGF(error, "order 0x%X already ended (state %d)", orderId, state);
    return -1;
  }
  if (order->GetOrderPriority() == kExpress && !SendMcdJobRqEndExpRess(p, 8, h, GetJobPortNo(p), orderId))
    NSDK_LOGF(error, "SendMcdJobRqEndExpRess() Send error. uiOrderID = %d", orderId);
  int ended;
  unsigned int endResult = 0;
  std::vector<Follower> followers;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (order->GetPrintInfoCount() > 0) {
      order->SetOrderProcessState(state == OrderProcState_Open ? OrderProcState_CompOrder
                                                               : OrderProcState_CompOrder_Cancel);
      order->SetOrderFinish(true);
      ended = 1;
    } else {
      std::uint32_t r = order->GetOrderProcessResult();
      endResult = r == 0 ? 1 : r;
      if (result) *result = endResult;
      followers = OrderEndedLocked(p, n, order, endResult);
      Slot(p)->GetOpenHostInfo(n - 1)->DeleteOrderInfo(orderId);
      ended = 0;
    }
    Slot(p)->SetOrderFlag(false);
  }
  TellFollowers(p, followers, 2, orderId, endResult);
  if (!SendMcdJobNtEndOrder(p, h, orderId))
    NSDK_LOGF(error, "SendMcdJobNtEndOrder() Send error. isOk = %d uiHPrinter = %d uiOrderID = %d", 0, h, orderId);
  PublishHold(p);
  return ended;
}

void SdkMainMessageReceive::RqEndOrder(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  auto [h, p, n, port] = Address(message);
  unsigned int orderId = le::U32(message->body, 4);
  int ended = -1;
  unsigned int orderResult = 1;
  if (CheckRecvCondition_PrinterH(p, h, n, true)) ended = EndOrder(p, h, n, orderId, &orderResult);
  if (ended == 0 && !SendMcdMainNtCmplt(p, 36, h, port, 2, orderId, orderResult))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  if (!SendMcdMainRsEndOrder(p, 8, h, port, ended < 0 ? 1 : 0)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

bool SdkMainMessageReceive::CheckPrintNumMax(unsigned short printerNo, unsigned int hostNo) {
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  if (!host) return false;
  std::uint32_t held = host->GetAllOrderInfo_PrintInfoCount();
  if (held < m_uiPrintNumMax) return true;
  NSDK_LOGF(error, "host %d of printer %d holds %d print requests (at most %d)", hostNo, printerNo, held,
            m_uiPrintNumMax);
  UpdateEventAndErrListFromEventCode(printerNo, kEventPrintNumMax, true, EventFactor_Sdk, nullptr);
  return false;
}

void SdkMainMessageReceive::RqPrnReq(qdata_* message) {
  unsigned short port = message->header.src;
  if (!RequestLength(message, kMainRqPrnReqMinSize)) return;
  MainRqPrnReqSend request{};
  std::memcpy(&request, message->body, std::min<std::size_t>(message->header.len, sizeof request));
  unsigned int h = request.hPrinter;
  unsigned int orderId = request.orderId;
  unsigned short p = PrinterOfHandle(h);
  unsigned int n = HostOfHandle(h);
  std::uint32_t copies = 0;
  std::memcpy(&copies, request.printParam + kPrintParamCopyCount, sizeof copies);

  bool valid = CheckRecvCondition_PrinterH(p, h, n, true) && GetOrderProcState(p, n, orderId, 0) == 0 &&
               CheckRecvCondition_PrinterState(p, PSTATE_ONLINE);
  if (valid && !std::memchr(request.fileName, '\0', sizeof request.fileName)) {
    NSDK_LOG(error, "image file name without its end");
    valid = false;
  }
  if (valid && !nsdk::CopiesAllowed(copies)) {
    NSDK_LOGF(error, "print of host 0x%08X refused: %s", h, nsdk::CopiesRefusal(copies).c_str());
    valid = false;
  } else if (valid && copies > m_uiPrintNumMax) {
    NSDK_LOGF(error, "copies = %u (1 to %u, PRINTNUMMAX)", copies, m_uiPrintNumMax);
    valid = false;
  }
  if (valid && !CheckPrintNumMax(p, n)) valid = false;
  if (!valid) {
    if (!SendMcdMainRsPrnReq(p, 12, h, port, 0, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
    return;
  }
  COrderInformation* order = GetOrderInfoPt(p, n, orderId);
  std::uint32_t priority = order->GetOrderPriority();
  std::uint32_t printId;
  bool recorded;
  {
    std::lock_guard<std::mutex> g(Mutex());
    printId = Slot(p)->GetNextPrintID();
    // The record keeps who asked: the image is read (on the pipeline's
    // thread) and removed with that client's rights.
    recorded = order->RegisteredPrintInfo(printId, &request, RightsOf(message));
    if (recorded) Slot(p)->IncNextPrintID();
  }
  if (recorded && SendMcdJobRqPrnReq(p, job_prnreq::kSize, h, GetJobPortNo(p), priority, orderId, printId, &request,
                                     RightsOf(message)))
    return;  // the answer waits for the job thread
  // A print that never reached the job thread leaves no record behind
  // (its order could never complete otherwise).
  if (recorded) {
    std::lock_guard<std::mutex> g(Mutex());
    order->DeletePrintInfo(printId);
  }
  if (!SendMcdMainRsPrnReq(p, 12, h, port, 0, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RsPrnReq(qdata_* message) {
  if (!NoticeLength(message, 16)) return;
  unsigned int result = le::U32(message->body, 0);
  unsigned int h = le::U32(message->body, 4);
  unsigned int orderId = le::U32(message->body, 8);
  unsigned int printId = le::U32(message->body, 12);
  unsigned short p = PrinterOfHandle(h);
  unsigned int n = HostOfHandle(h);
  // The bookkeeping is done for a host that is closing too; only the reply
  // is not sent to it.
  bool known = CheckRecvCondition_PrinterH(p, h, n, false) && GetOrderInfoPt(p, n, orderId) &&
               IsValidPrintId(p, n, orderId, printId);
  if (!known) {
    NSDK_LOGF(error, "answer for an unknown print: hPrinter=0x%X orderId=0x%X printId=0x%X", h, orderId, printId);
    return;
  }
  if (result != 0) {
    // Removes the refused print; an order ended meanwhile whose last print
    // this was completes now.
    PrintRequestComplt(p, h, n, orderId, printId);
  } else if (!PrintNumCountRequest(p, n, orderId, printId)) {
    NSDK_LOGF(error, "PrintNumCountStart error. bRes = %d", 0);
  }
  unsigned short port = 0;
  if (GetOpenHostCloseFlag(p, n) && GetOpenHostPort(p, n, port) &&
      !SendMcdMainRsPrnReq(p, 12, h, port, printId, result))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqChngPri(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  auto [h, p, n, port] = Address(message);
  unsigned int orderId = le::U32(message->body, 4);
  bool valid = CheckRecvCondition_PrinterH(p, h, n, true) && GetOrderInfoPt(p, n, orderId) &&
               CheckRecvCondition_PrinterState(p, PSTATE_STARTED) && CheckFWUpdteStatus(p);
  unsigned int result = 1;
  if (valid && SendOrderMessage(MCD_JOB_RQ_CHNGPRI, p, h, GetJobPortNo(p), orderId,
                                SdkMainCommon::PrinterThreadSender(p, false))) {
    result = 0;
    COrderInformation* order = GetOrderInfoPt(p, n, orderId);
    if (order) {
      NSDK_LOGF(info, "before PRIORITY = %d  printerNo = %d  hostNo = %d  orderId = %d", order->GetOrderPriority(), p,
                n, orderId);
      {
        std::lock_guard<std::mutex> g(Mutex());
        order->SetOrderPriority(kExpress);
      }
      NSDK_LOGF(info, "after  PRIORITY = %d  printerNo = %d  hostNo = %d  orderId = %d", order->GetOrderPriority(), p,
                n, orderId);
    } else {
      NSDK_LOGF(error, "GetOrderInfoPt(printerNo = %d hostNo = %d) error.", p, n);
    }
  }
  if (!SendProcResMessage(MCD_MAIN_RS_CHNGPRI, h, port, result)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqSortReq(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  auto [h, p, n, port] = Address(message);
  unsigned int orderId = le::U32(message->body, 4);
  bool valid = CheckRecvCondition_PrinterH(p, h, n, true) && GetOrderProcState(p, n, orderId, 0) == 0 &&
               CheckRecvCondition_PrinterState(p, PSTATE_ONLINE) && GetSorterState(p);
  if (valid && SendOrderMessage(MCD_JOB_RQ_SORTREQ, p, h, GetJobPortNo(p), orderId,
                                SdkMainCommon::PrinterThreadSender(p, false)))
    return;  // answered when the job thread answers
  if (!SendProcResMessage(MCD_MAIN_RS_SORTREQ, h, port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RsSortReq(qdata_* message) {
  RelayResult(message, MCD_MAIN_RS_SORTREQ,
              {.where = nsdk::log::Prefix(__FILE__, __func__), .sendFailed = "Send error. isOk = 0"});
}

void SdkMainMessageReceive::RqCheckOrder(qdata_* message) {
  if (!RequestLength(message, 4)) return;
  auto [h, p, n, port] = Address(message);
  bool handleOk = CheckRecvCondition_PrinterH(p, h, n, true);
  bool maintenanceOk = handleOk && isPrintStatusMaintanance(p, h, n);
  unsigned int fw = 0;
  bool orderFlag = false;
  if (handleOk) {
    std::lock_guard<std::mutex> g(Mutex());
    fw = Slot(p)->GetFWUpdateStatus();
    orderFlag = Slot(p)->GetOrderFlag();
  }
  unsigned int result;
  if (FirmwareSetUpStep(fw) && handleOk && !maintenanceOk) result = 0;
  else if (handleOk && maintenanceOk) result = orderFlag ? 1 : 0;
  else result = 2;
  if (!SendMcdMainRsCheckOrder(p, 8, h, port, result)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

// ---------------------------------------------------------------------------
// Completions

bool SdkMainMessageReceive::ChangePrintNum(unsigned short printerNo, int reserver, int dryness,
                                           bool moveDryToReserver) {
  VQSSTR_PrintNumInfo num{};
  if (!m_pCommonUtility->GetPrintNumInfo(printerNo, &num)) {
    NSDK_LOGF(error, "GetPrintNumInfo error. uiPrinterNo=%d", printerNo);
    return false;
  }
  auto apply = [](std::uint32_t value, int delta) -> std::uint32_t {
    if (delta < 0) return value >= static_cast<std::uint32_t>(-delta) ? value + delta : 0u;
    std::uint64_t sum = static_cast<std::uint64_t>(value) + static_cast<std::uint64_t>(delta);
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
  };
  if (moveDryToReserver && num.drynessWaiting != 0) {
    num.sdkReserver = apply(num.sdkReserver, static_cast<int>(std::min<std::uint32_t>(num.drynessWaiting, INT32_MAX)));
    num.drynessWaiting = 0;
  }
  num.sdkReserver = apply(num.sdkReserver, reserver);
  num.drynessWaiting = apply(num.drynessWaiting, dryness);
  if (!m_pCommonUtility->SetPrintNumInfo(printerNo, &num)) {
    NSDK_LOGF(error, "SetPrintNumInfo error. uiPrinterNo=%d", printerNo);
    return false;
  }
  NSDK_LOGF(info, ">>>>>Vov_Main[PrintNumCount] SetPrintNumInfo(), sdkReserver=%d, nowPrinting=%d, drynessWaiting=%d",
            num.sdkReserver, num.nowPrinting, num.drynessWaiting);
  return true;
}

CPrintRequestInformation* SdkMainMessageReceive::CompletionPrint(unsigned short p, unsigned int h, unsigned int n,
                                                                 unsigned int orderId, unsigned int printId) {
  const char* failed = nullptr;
  CPrintRequestInformation* print = nullptr;
  if (!CheckRecvCondition_PrinterH(p, h, n, false)) failed = "CheckRecvCondition_PrinterH() isRecvOK=%d";
  else if (!GetOrderInfoPt(p, n, orderId)) failed = "IsValidOrderId() isRecvOK=%d";
  else if (!(print = GetPrintInfoPt(p, n, orderId, printId))) failed = "IsValidPrintId() isRecvOK=%d";
  if (failed) {
    NSDK_LOGF(error, "%s", nsdk::log::Format(failed, 0).c_str());
    NSDK_LOGF(error, "isRecvOK=%d", 0);
  }
  return print;
}

void SdkMainMessageReceive::NtUsbCmplt(qdata_* message) {
  if (!NoticeLength(message, 28)) return;
  const unsigned char* b = message->body;
  unsigned int resultCode = le::U32(b, 0), h = le::U32(b, 4), orderId = le::U32(b, 8), printId = le::U32(b, 12);
  unsigned int printNumPrint = le::U32(b, 16), printNum = le::U32(b, 20), printFeed = le::U32(b, 24);
  unsigned short p = PrinterOfHandle(h);
  unsigned int n = HostOfHandle(h);
  NSDK_LOGF(debug, "uiResultCode=%d, hPrinter=0x%X, orderId=0x%X, printID=0x%X, printNumPrint=%d, printNum=%d",
            resultCode, h, orderId, printId, printNumPrint, printNum);
  CPrintRequestInformation* print = CompletionPrint(p, h, n, orderId, printId);
  if (!print) return;
  const bool lost = resultCode != 0;
  bool droppedOnError = false;
  if (lost && resultCode == nsdk::ipc::kResultDropped) {
    // The USB side says whether the printer job was dropped on a printer
    // error; its completions may come after the job thread has heard of
    // that error (the pipeline still makes the bands of a copy it took
    // before), and the copy is no other copy's to end then.
    const bool onError = message->header.len >= nsdk::ipc::kCmpltDroppedOnErrorAt + 4 &&
                         le::U32(b, nsdk::ipc::kCmpltDroppedOnErrorAt) == 1;
    std::lock_guard<std::mutex> g(Mutex());
    droppedOnError = onError || Slot(p)->PrinterErrorHeld();
  }
  if (droppedOnError) {
    // The rest of its printer job was dropped on a printer error: the copy
    // was among those the job thread held when it heard of the error (or
    // hears of it once the printer has answered), which ends it or prints
    // it again as it does the other copies not cut. Told as a lost copy, it
    // would end another copy, one printed after the error.
    NSDK_LOGF(error, "copy of print 0x%X of order 0x%X was not sent whole: the printer error ends it", printId,
              orderId);
  } else if (lost) {
    // A band of the copy did not reach the printer (after its attempts):
    // what the printer makes of it is no print. The job thread ends the copy
    // in error with this result; it is told before the copy counts as
    // transferred, so that the cut the printer may still make of it (the
    // cuts go over the same connection) finds it ended and is not counted
    // as printed.
    // Which copy: the copies sent before it whose cuts are not seen yet
    // stand ahead of it in the job thread's printing queue (a cut the
    // printer made just before the failure may not be known yet, so the
    // first copy not ended is not always this one).
    std::int32_t notCut = 0;
    {
      std::lock_guard<std::mutex> g(Mutex());
      notCut = std::max<std::int32_t>(Slot(p)->GetTranCnt(), 0);
    }
    NSDK_LOGF(error,
              "copy of print 0x%X of order 0x%X lost band data on its way (result 0x%08X): it ends failed (copies "
              "sent before it and not cut yet: %d)",
              printId, orderId, resultCode, notCut);
    if (!SendWordsToThread(p, MCD_JOB_NT_ERRORNOTIFY, GetJobPortNo(p),
                           {resultCode, h, orderId, printId, static_cast<unsigned int>(notCut)}, 20, false,
                           "a copy's transfer failed"))
      NSDK_LOGF(error, "SendError--->(Port=%d) 0x%08X", GetJobPortNo(p),
                nsdk::ipc::CodeForPrinter(MCD_JOB_NT_ERRORNOTIFY, p));
  }
  // A copy whose cut position never reached the printer gets no cut of its
  // own: it waits for none; nor does one of a printer job dropped on an
  // error (the printer dropped what it held of it).
  const bool cutComes = resultCode != nsdk::ipc::kResultNoCutPosition && !droppedOnError;
  bool cutSeen = false;
  {
    std::lock_guard<std::mutex> g(Mutex());
    print->IncTransferredCount();
    if (lost) print->IncLostCount();
    print->SetDryCount(print->GetDryCount() + 1);
    CPrinterOpenInformation* slot = Slot(p);
    if (cutComes) slot->UpdateTranCnt(1);
    if (cutComes && !lost) slot->CopySent({n, orderId, printId});
    if (COrderInformation* order = GetOrderInfoPt(p, n, orderId)) order->CountSent();
    // The printer may have shown this copy's cut already (its status comes
    // on another connection): a held cut is this copy's, also of a copy
    // whose transfer failed (the job thread takes it as that copy's paper).
    cutSeen = cutComes && slot->TakeEarlyCut(nsdk::clk::Now());
    if (cutSeen) slot->UpdateTranCnt(-1);
  }
  // The copy leaves the reserved prints for the transferred ones.
  ChangePrintNum(p, -1, 1, false);
  NSDK_LOGF(info, "USB_NT_CMPLT (%d/%d) ResultCode=%d", printNumPrint, printNum, resultCode);
  // A copy that lost data is not reported sent: its client hears it failed.
  unsigned short port = 0;
  if (!lost && GetOpenHostCloseFlag(p, n) && GetOpenHostPort(p, n, port) &&
      !SendMcdMainNtCmplt(p, 36, h, port, 1, printId, 4))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  if (!lost) TellCopyFollowers(p, n, orderId, printId, 4);
  if (cutSeen) sub_JobRqCancelCut(p, "cut seen before the copy was reported sent");
  NSDK_LOGF(debug, " m_strIniFileInfo.dLongPrnLength =%f", m_dLongPrnLength);
  NSDK_LOGF(debug, "msgBody->printFeed =%d", printFeed);
  NSDK_LOGF(debug, "m_strIniFileInfo.uiLongPrnMsg =%d", m_uiLongPrnMsg);
  double limit = m_dLongPrnLength * 10.0;
  if (limit < 0.0) limit = 0.0;
  if (limit > 4294967295.0) limit = 4294967295.0;
  if (m_uiLongPrnMsg == 1 && printFeed >= static_cast<unsigned int>(limit)) {
    NSDK_LOG(info, "call SendNtLongPrn()");
    SendNtLongPrn(message);
  }
}

void SdkMainMessageReceive::RemoveImageFile(unsigned short printerNo, unsigned int orderId,
                                            CPrintRequestInformation* print) {
  if (print->GetImageRemove() == 0 || print->GetImageSourceType() != 2) return;
  const char* name = print->GetFileName();
  NSDK_LOGF(info, "[%d] orderId = [%d] printId = [%d] RemoveFile = [%s]", printerNo, orderId, print->GetPrintID(),
            name);
  // Only a regular file is deleted: never a link, a folder or anything else;
  // and only as the client who asked could delete it.
  const nsdk::ident::Rights& client = print->GetClientRights();
  struct stat st {};
  if (!nsdk::ident::LstatAs(client, name, st)) {
    NSDK_LOGF(error, "RemoveFile error. FileName = %s (%s for %s)", name, std::strerror(errno),
              client.Describe().c_str());
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    NSDK_LOGF(error, "RemoveFile error. FileName = %s (not a regular file)", name);
    return;
  }
  if (!nsdk::ident::UnlinkAs(client, name))
    NSDK_LOGF(error, "RemoveFile error. FileName = %s (%s for %s)", name, std::strerror(errno),
              client.Describe().c_str());
}

void SdkMainMessageReceive::NtJobCmplt(qdata_* message) {
  if (!NoticeLength(message, 24)) return;
  const unsigned char* b = message->body;
  unsigned int resultCode = le::U32(b, 0), h = le::U32(b, 4), orderId = le::U32(b, 8), printId = le::U32(b, 12);
  unsigned int printNumPrint = le::U32(b, 16), printNum = le::U32(b, 20);
  unsigned short p = PrinterOfHandle(h);
  unsigned int n = HostOfHandle(h);
  NSDK_LOGF(debug, "uiResultCode=%d, hPrinter=0x%X, orderId=0x%X, printID=0x%X, printNumPrint=%d, printNum=%d",
            resultCode, h, orderId, printId, printNumPrint, printNum);
  CPrintRequestInformation* print = CompletionPrint(p, h, n, orderId, printId);
  if (!print) return;
  // A copy counted as transferred leaves drynessWaiting; any other copy
  // (never transferred, or reserved again by a print preparation) leaves
  // sdkReserver. So each copy leaves the counters exactly once.
  bool wasDry;
  unsigned int completion = resultCode == 0 ? 1 : resultCode == 1 ? 3 : 2;
  {
    std::lock_guard<std::mutex> g(Mutex());
    wasDry = print->GetDryCount() > 0;
    if (wasDry) {
      print->SetDryCount(print->GetDryCount() - 1);
      Slot(p)->CopyFinished(orderId, printId);
    }
    if (resultCode == 1) print->IncCancelCount();
    else if (resultCode == 0) print->IncDischargeCount();
    else print->IncErrorEndCount(resultCode);
    if (COrderInformation* order = GetOrderInfoPt(p, n, orderId)) order->CountEnded(completion);
  }
  ChangePrintNum(p, wasDry ? 0 : -1, wasDry ? -1 : 0, false);
  PrintNumCountDischarge(p, resultCode);
  std::uint32_t finished = print->GetDischargeCount() + print->GetErrorEndCount() + print->GetCancelCount();
  NSDK_LOGF(info, "JOB_NT_CMPLT (%d/%d) uiPrintCount=%d, uiResultCode=%d", printNumPrint, printNum, finished,
            resultCode);
  unsigned short port = 0;
  if (GetOpenHostCloseFlag(p, n) && GetOpenHostPort(p, n, port) &&
      !SendMcdMainNtCmplt(p, 36, h, port, 1, printId, completion))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  TellCopyFollowers(p, n, orderId, printId, completion);
  if (!UpdateOrderProcResult(p, n, orderId, completion))
    NSDK_LOGF(error, "UpdateOrderProcResult error. uiOrderID=0x%X, uiResult=%d", orderId, completion);
  if (finished < printNum) return;
  RemoveImageFile(p, orderId, print);
  PrintRequestComplt(p, h, n, orderId, printId);
}

// ---------------------------------------------------------------------------
// Print preparation, uncapping and mismatch

void SdkMainMessageReceive::RqPreparePrint(qdata_* message) {
  if (!RequestLength(message, 4)) return;
  auto [h, p, n, port] = Address(message);
  unsigned int result = 0;
  bool send = isPrintStatusMaintanance(p, h, n) && CheckFWUpdteStatus(p);
  if (send) {
    std::lock_guard<std::mutex> g(Mutex());
    send = !Device(p)->bUncapCancelFlg && !Device(p)->bMismatchFlg;
  }
  send = send && !IsPrintUnpause(p, n) && GetPrinterStatus(p) == 0;
  if (send) {
    std::lock_guard<std::mutex> g(Mutex());
    send = Slot(p)->CheckSendInterval(1);
  }
  if (send) {
    if (SendMcdUsbNtUncapStart(p, h, GetUsbPortNo(p))) {
      std::lock_guard<std::mutex> g(Mutex());
      Device(p)->bUncapFlg = true;
      NSDK_LOG(debug, "bUncapFlg = true");
    } else {
      NSDK_LOG(error, "Send SendMcdUsbNtUncapStart() error.");
      result = 1;
    }
  }
  if (!SendProcResMessage(MCD_MAIN_RS_PREPAREPRINT, h, port, result)) NSDK_LOG(error, "Send error.");
}

void SdkMainMessageReceive::RqMcPrepare(qdata_* message) {
  unsigned short port = message->header.src;
  // The image pipeline announces each print; nobody else may reset the
  // printer's print bookkeeping.
  if (!message->internal) {
    NSDK_LOGF(error, "print-engine prepare from outside the process refused. src=%d", port);
    RefuseRequest(message);
    return;
  }
  if (!RequestLength(message, 19)) return;
  const unsigned char* b = message->body;
  unsigned int h = le::U32(b, 0);
  unsigned char jobId = b[8];
  unsigned int rollWidth = le::U32(b, 9);
  unsigned short thickness = le::U16(b, 13), quality = le::U16(b, 15), paperKind = le::U16(b, 17);
  unsigned short p = PrinterOfHandle(h);
  {
    std::lock_guard<std::mutex> g(Mutex());
    CPrinterOpenInformation* slot = Slot(p);
    slot->InitTranCnt();
    slot->ForgetCopiesAtPrinter();
    // The transferred copies are counted as reserved again.
    for (unsigned int k = 0; k < kHostMax; ++k) {
      COpenHostInformation* host = slot->GetOpenHostInfo(k);
      for (std::size_t o = 0; o < host->GetOrderInfoCount(); ++o) {
        COrderInformation* order = host->GetOrderInfoAt(o);
        for (std::size_t q = 0; q < order->GetPrintInfoCount(); ++q) order->GetPrintInfoAt(q)->SetDryCount(0);
      }
    }
  }
  ChangePrintNum(p, 0, 0, true);
  if (!SendMcdUsbRqPrepare(p, h, GetUsbPortNo(p), jobId, rollWidth, thickness, quality, paperKind)) {
    if (!SendProcResMessage(MCD_MAIN_RS_MCPREPARE, h, port, 1)) NSDK_LOGF(error, "Send error. WarnError = %x", 1);
    return;
  }
  SetPrinterStatus(p, 1);
  {
    std::lock_guard<std::mutex> g(Mutex());
    Device(p)->bMismatchFlg = false;
    NSDK_LOG(debug, "bMismatchFlg = false");
    Device(p)->bUncapFlg = false;
    NSDK_LOG(debug, "bUncapFlg = false");
  }
  SdkMainSleepCtrl sleep;
  if (sleep.SleepStop()) NSDK_LOG(info, "SdkMainSleepCtrl::SleepStop() success");
  else NSDK_LOG(error, "SdkMainSleepCtrl::SleepStop() error");
}

void SdkMainMessageReceive::NtJobMismatch(qdata_* message) {
  if (!NoticeLength(message, 12)) return;
  unsigned int h = le::U32(message->body, 0);
  unsigned int orderId = le::U32(message->body, 4);
  unsigned int printId = le::U32(message->body, 8);
  unsigned short p = static_cast<unsigned short>(nsdk::ipc::PrinterOfCode(message->header.cmd));
  bool uncapped;
  {
    std::lock_guard<std::mutex> g(Mutex());
    Device(p)->bMismatchFlg = true;
    uncapped = Device(p)->bUncapFlg;
  }
  NSDK_LOG(debug, "bMismatchFlg = true");
  if (uncapped) {
    if (SendUsbRqUncapCancel(p, h)) {
      std::lock_guard<std::mutex> g(Mutex());
      DeviceInfo* d = Device(p);
      d->uiMismatchInfo[0] = h;
      d->uiMismatchInfo[1] = orderId;
      d->uiMismatchInfo[2] = printId;
      d->bUncapCancelFlg = true;
      NSDK_LOG(debug, "bUncapCancelFlg = true");
      return;  // raised once the uncap has been cancelled
    }
    NSDK_LOGF(error, "SendUsbRqUncapCancel() error. isOk = %d", 0);
  }
  unsigned char body[24] = {};
  le::PutU32(body, 0, ECD_MAIN_MISMATCH);
  le::PutU32(body, 4, 1);
  le::PutU32(body, 8, h);
  le::PutU32(body, 12, orderId);
  le::PutU32(body, 16, printId);
  qdata_ event;
  event.header = message->header;
  event.header.len = sizeof body;
  event.body = body;
  event.internal = true;
  if (!UpdateEventAndErrList(&event, false, EventFactor_Sdk, nullptr)) NSDK_LOGF(debug, "EventProc(false) . isOk = %d", 0);
  if (!UpdateEventAndErrList(&event, true, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "EventProc(true) error. isOk = %d", 0);
}

void SdkMainMessageReceive::RsUncapCancel(qdata_* message) {
  if (!NoticeLength(message, 8)) return;
  unsigned int h = le::U32(message->body, 4);
  unsigned short p = PrinterOfHandle(h);
  if (p != nsdk::ipc::PrinterOfCode(message->header.cmd)) {
    NSDK_LOGF(error, "uncap-cancel answer of printer %d names printer %d; dropped",
              nsdk::ipc::PrinterOfCode(message->header.cmd), p);
    return;
  }
  bool cancelSent;
  {
    std::lock_guard<std::mutex> g(Mutex());
    DeviceInfo* d = Device(p);
    cancelSent = d->bUncapCancelFlg;
    if (cancelSent) {
      d->bMismatchEventHeld = true;
    } else {
      d->bUncapFlg = false;
      d->bMismatchFlg = false;
      d->bMismatchEventHeld = false;
      std::memset(d->uiMismatchInfo, 0, sizeof d->uiMismatchInfo);
    }
  }
  if (cancelSent) {
    CheckMismatchEventSend(p);
  } else {
    NSDK_LOG(debug, "bUncapFlg = false");
    NSDK_LOG(debug, "bMismatchFlg = false");
  }
}

// ---------------------------------------------------------------------------
// Order and print bookkeeping

COpenHostInformation* SdkMainMessageReceive::GetOpenHostInfoPt(unsigned short printerNo, unsigned int hostNo) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo) || !Slot(printerNo)) return nullptr;
  return Slot(printerNo)->GetOpenHostInfo(hostNo - 1);
}

COrderInformation* SdkMainMessageReceive::GetOrderInfoPt(unsigned short printerNo, unsigned int hostNo,
                                                         unsigned int orderId) {
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  return host ? host->GetOrderInfo(orderId) : nullptr;
}

CPrintRequestInformation* SdkMainMessageReceive::GetPrintInfoPt(unsigned short printerNo, unsigned int hostNo,
                                                                unsigned int orderId, unsigned int printId) {
  COrderInformation* order = GetOrderInfoPt(printerNo, hostNo, orderId);
  return order ? order->GetPrintInfo(printId) : nullptr;
}

bool SdkMainMessageReceive::IsValidPrintId(unsigned short printerNo, unsigned int hostNo, unsigned int orderId,
                                           unsigned int printId) {
  return GetPrintInfoPt(printerNo, hostNo, orderId, printId) != nullptr;
}

bool SdkMainMessageReceive::GetOrderIDbyPrintID(unsigned short printerNo, unsigned int hostNo, unsigned int printId,
                                                unsigned int& orderId) {
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  if (!host) return false;
  std::uint32_t id = host->SearchAllOrderInfo_PrintInfo(printId);
  if (id == 0) return false;
  orderId = id;
  return true;
}

unsigned int SdkMainMessageReceive::GetOrderProcState(unsigned short printerNo, unsigned int hostNo,
                                                      unsigned int orderId, unsigned int force) {
  if (force == 0) {
    COrderInformation* order = GetOrderInfoPt(printerNo, hostNo, orderId);
    return order ? order->GetOrderProcessState() : 0xFFFFFFFFu;
  }
  for (unsigned int k = 1; k <= kHostMax; ++k)
    if (COrderInformation* order = GetOrderInfoPt(printerNo, k, orderId)) return order->GetOrderProcessState();
  return 0xFFFFFFFFu;
}

bool SdkMainMessageReceive::IsComplAllOrder(unsigned short printerNo, unsigned int hostNo) {
  if (!ValidPrinter(printerNo)) return false;
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  if (!host) return true;
  if (!host->CheckAllOrderInfo_OrderProcState(OrderProcState_CompOrder)) return false;
  return host->GetAllOrderInfo_PrintInfoCount() == 0;
}

bool SdkMainMessageReceive::IsPrintWaiting(unsigned short printerNo, unsigned int hostNo, unsigned int orderId,
                                           unsigned int printId) {
  CPrintRequestInformation* print = GetPrintInfoPt(printerNo, hostNo, orderId, printId);
  if (!print) return false;
  return print->GetTransferredCount() + print->GetDischargeCount() + print->GetErrorEndCount() +
             print->GetCancelCount() ==
         0;
}

bool SdkMainMessageReceive::GetOpenHostCloseFlag(unsigned short printerNo, unsigned int hostNo) {
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  return host && !host->GetCloseFlag();
}

bool SdkMainMessageReceive::PrintNumCountRequest(unsigned short printerNo, unsigned int hostNo, unsigned int orderId,
                                                 unsigned int printId) {
  CPrintRequestInformation* print = GetPrintInfoPt(printerNo, hostNo, orderId, printId);
  if (!print) {
    NSDK_LOGF(error, "GetPrintRequestInfomation error. uiOrderID=%d, uiPrintID=%d", orderId, printId);
    return false;
  }
  return ChangePrintNum(printerNo, static_cast<int>(std::min<std::uint32_t>(print->GetPrintNum(), INT32_MAX)), 0,
                        false);
}

bool SdkMainMessageReceive::PrintNumCountDischarge(unsigned short, unsigned int) { return true; }

bool SdkMainMessageReceive::UpdateOrderProcResult(unsigned short printerNo, unsigned int hostNo, unsigned int orderId,
                                                  unsigned int result) {
  COrderInformation* order = GetOrderInfoPt(printerNo, hostNo, orderId);
  if (!order) {
    NSDK_LOGF(error, "OrderInfomation error. pClsOrderInfo = %p", static_cast<void*>(order));
    return false;
  }
  std::uint32_t stored = order->GetOrderProcessResult();
  bool write = stored == 0 || (stored == 1 && result != 1) || (stored == 2 && result == 3);
  if (write) {
    std::lock_guard<std::mutex> g(Mutex());
    order->SetOrderProcessResult(result);
  }
  return true;
}

bool SdkMainMessageReceive::PrintRequestComplt(unsigned short printerNo, unsigned int hPrinter, unsigned int hostNo,
                                               unsigned int orderId, unsigned int printId) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo)) return false;
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  if (!host) {
    NSDK_LOGF(error, "OpenHostInfomation error. pClsOpenHostInfo = %p", static_cast<void*>(host));
    return false;
  }
  COrderInformation* order = host->GetOrderInfo(orderId);
  if (!order) {
    NSDK_LOGF(error, "OrderInfomation error. pClsOrderInfo = %p", static_cast<void*>(order));
    return false;
  }
  CPrintRequestInformation* print = order->GetPrintInfo(printId);
  if (!print) {
    NSDK_LOGF(error, "PrintRequestInfomation error. pClsPrnReqInfo = %p", static_cast<void*>(print));
    return false;
  }
  unsigned short port = 0;
  if (!GetOpenHostPort(printerNo, hostNo, port)) NSDK_LOGF(error, "GetOpenHostPort error. uiIfPort = %d", port);
  bool done;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (!order->DeletePrintInfo(printId)) NSDK_LOGF(error, "DeletePrintInfo error. uiPrintID = %d", printId);
    done = order->GetPrintInfoCount() == 0 && order->GetOrderFinish();
  }
  if (!done) return false;
  bool sent = false;
  const unsigned int result = order->GetOrderProcessResult();
  if (GetOpenHostCloseFlag(printerNo, hostNo) && port != 0) {
    sent = SendMcdMainNtCmplt(printerNo, 36, hPrinter, port, 2, orderId, result);
    if (!sent) NSDK_LOGF(error, "Send error. isOk = %d", 0);
  }
  std::vector<Follower> followers;
  {
    std::lock_guard<std::mutex> g(Mutex());
    followers = OrderEndedLocked(printerNo, hostNo, order, result);
    if (!host->DeleteOrderInfo(orderId)) NSDK_LOGF(error, "OrderInfo delete error. uiOrderID = %d", orderId);
  }
  TellFollowers(printerNo, followers, 2, orderId, result);
  return sent;
}
