// Following another host's order by its id. A client names an order of the
// printer it has a host of (its id, and the user it must belong to, or
// anyone); the order's user or root is answered with what its copies came to
// so far and from then on hears, on its own host, every copy completion and
// the order's end, as the order's own client does. An order that has ended
// lately is answered at once with how it ended and its copies, so that no
// end is missed however soon the order ended. An order of another printer,
// an id the printer never gave or has forgotten, and another user's order
// are refused.
//
// Request MCD_MAIN_RQ_FOLLOWORDER (12 bytes): u32 handle, u32 order id, u32
// the order's user (0xFFFFFFFF: any).
// Reply MCD_MAIN_RS_FOLLOWORDER (40 bytes): u32 result (0 followed, 1
// refused), u32 handle, u32 order id, u32 ended (1: the order had ended),
// u32 the order's completion result once ended, then its copies so far: u32
// sent, printed, cancelled, failed; then u32 its copies awaiting the
// printer: they were at it when it was unplugged, and ended in an error,
// and are counted printed once it is back if it cut them meanwhile (the
// first 36 bytes are what clients that know no more read).
//
// The copies the printer cut while it was away are mended here, in the
// order's counts, also once the order has ended.
#include <algorithm>

#include "CPrinterOpenInformation.h"
#include "SdkMainMessageReceive.h"
#include "nsdk_log.h"

using nsdk::ipc::qdata_;

namespace {

constexpr std::uint32_t kAnyOwner = 0xFFFFFFFFu;
constexpr unsigned int kFollowReplySize = 40;
constexpr unsigned int kCompletionOfCopy = 1;

}  // namespace

std::vector<SdkMainMessageReceive::Follower> SdkMainMessageReceive::FollowersOf(unsigned short printerNo,
                                                                                unsigned int ownerHost,
                                                                                unsigned int orderId) {
  std::vector<Follower> out;
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || orderId == 0) return out;
  for (unsigned int k = 1; k <= kHostMax; ++k) {
    COpenHostInformation* host = slot->GetOpenHostInfo(k - 1);
    if (k == ownerHost || host->GetFollowedOrder() != orderId || host->GetHostDllPort() == 0 ||
        host->GetCloseFlag())
      continue;
    out.push_back(Follower{host->GetPrinterHandle(), host->GetHostDllPort()});
  }
  return out;
}

void SdkMainMessageReceive::TellFollowers(unsigned short printerNo, const std::vector<Follower>& followers,
                                          unsigned int kind, unsigned int id, unsigned int result) {
  for (const Follower& f : followers)
    if (!SendMcdMainNtCmplt(printerNo, 36, f.hPrinter, f.port, kind, id, result))
      NSDK_LOGF(error, "completion notice to the follower 0x%08X not sent", f.hPrinter);
}

void SdkMainMessageReceive::TellCopyFollowers(unsigned short printerNo, unsigned int hostNo, unsigned int orderId,
                                              unsigned int printId, unsigned int completion) {
  std::vector<Follower> followers;
  {
    std::lock_guard<std::mutex> g(Mutex());
    followers = FollowersOf(printerNo, hostNo, orderId);
  }
  TellFollowers(printerNo, followers, kCompletionOfCopy, printId, completion);
}

std::vector<SdkMainMessageReceive::Follower> SdkMainMessageReceive::OrderEndedLocked(unsigned short printerNo,
                                                                                     unsigned int hostNo,
                                                                                     COrderInformation* order,
                                                                                     unsigned int result) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo) || !order) return {};
  EndedOrder ended;
  ended.orderId = order->GetOrderID();
  ended.hostNo = hostNo;
  ended.uid = HostUser(printerNo, hostNo);
  ended.result = result;
  ended.copies = order->GetCopyCounts();
  std::deque<EndedOrder>& kept = m_EndedOrders[printerNo - 1];
  kept.push_front(ended);
  if (kept.size() > kEndedOrdersKept) kept.pop_back();
  std::vector<Follower> followers = FollowersOf(printerNo, hostNo, ended.orderId);
  for (unsigned int k = 1; k <= kHostMax; ++k) {
    COpenHostInformation* host = Slot(printerNo)->GetOpenHostInfo(k - 1);
    if (host->GetFollowedOrder() == ended.orderId) host->SetFollowedOrder(0);
  }
  return followers;
}

bool SdkMainMessageReceive::FindEndedOrder(unsigned short printerNo, unsigned int orderId, EndedOrder& out) const {
  if (!ValidPrinter(printerNo) || orderId == 0) return false;
  const std::deque<EndedOrder>& kept = m_EndedOrders[printerNo - 1];
  auto it = std::find_if(kept.begin(), kept.end(), [&](const EndedOrder& e) { return e.orderId == orderId; });
  if (it == kept.end()) return false;
  out = *it;
  return true;
}

void SdkMainMessageReceive::CountCutsWhileAway(unsigned short printerNo) {
  if (!ValidPrinter(printerNo)) return;
  std::lock_guard<std::mutex> g(Mutex());
  for (const CPrinterOpenInformation::CopyAtPrinter& copy : Slot(printerNo)->TakeCutWhileAway()) {
    bool mended = false;
    if (COrderInformation* order = ValidHost(copy.hostNo) ? GetOrderInfoPt(printerNo, copy.hostNo, copy.orderId)
                                                          : nullptr) {
      mended = order->CountCutAfterAll();
    } else {
      for (EndedOrder& e : m_EndedOrders[printerNo - 1]) {
        if (e.orderId != copy.orderId) continue;
        mended = COrderInformation::CutAfterAll(e.copies);
        // Every copy cut after all: the order printed.
        if (mended && e.copies.failed == 0 && e.copies.cancelled == 0) e.result = 1;
        break;
      }
    }
    NSDK_LOGF(info, "copy of print 0x%X of order 0x%X was cut while printer %d was away: %s", copy.printId,
              copy.orderId, printerNo, mended ? "counted printed" : "its order no longer counts it in error");
  }
}

void SdkMainMessageReceive::RqFollowOrder(qdata_* message) {
  if (!RequestLength(message, 12)) return;
  auto [h, p, n, port] = Address(message);
  const unsigned int orderId = le::U32(message->body, 4);
  const std::uint32_t wantedOwner = le::U32(message->body, 8);
  EndedOrder found;
  bool known = false, ended = false;
  std::uint32_t awaiting = 0;
  const bool valid = CheckRecvCondition_PrinterH(p, h, n, true);
  if (valid && orderId != 0) {
    std::lock_guard<std::mutex> g(Mutex());
    for (unsigned int k = 1; k <= kHostMax && !known; ++k) {
      const COrderInformation* order = GetOrderInfoPt(p, k, orderId);
      if (!order) continue;
      known = true;
      found.orderId = orderId;
      found.hostNo = k;
      found.uid = HostUser(p, k);
      found.copies = order->GetCopyCounts();
    }
    if (!known) known = ended = FindEndedOrder(p, orderId, found);
    if (known) awaiting = Slot(p)->AwaitingPrinter(orderId);
  }
  bool follows = known;
  if (valid && !known)
    NSDK_LOGF(error, "host 0x%08X cannot follow order 0x%X: printer %d has no such order (lately)", h, orderId, p);
  if (follows && wantedOwner != kAnyOwner && found.uid != wantedOwner) {
    NSDK_LOGF(error, "host 0x%08X cannot follow order 0x%X of printer %d: it is of uid %u, not of uid %u", h, orderId,
              p, found.uid, wantedOwner);
    follows = false;
  }
  if (follows && found.hostNo != n && !MayActFor(message, p, found.hostNo, found.uid, "following an order"))
    follows = false;
  if (follows && !ended && found.hostNo != n) {
    std::lock_guard<std::mutex> g(Mutex());
    Slot(p)->GetOpenHostInfo(n - 1)->SetFollowedOrder(orderId);
  }
  if (follows) {
    if (ended)
      NSDK_LOGF(info,
                "host 0x%08X follows order 0x%X of printer %d, which has ended (result %d: %d cut, %d cancelled, %d "
                "in error)",
                h, orderId, p, found.result, found.copies.printed, found.copies.cancelled, found.copies.failed);
    else
      NSDK_LOGF(info, "host 0x%08X follows order 0x%X of host %d of printer %d (uid %u)", h, orderId, found.hostNo, p,
                found.uid);
  }
  unsigned char body[kFollowReplySize] = {};
  const unsigned int words[] = {follows ? 0u : 1u,
                                h,
                                orderId,
                                follows && ended ? 1u : 0u,
                                follows ? found.result : 0u,
                                follows ? found.copies.sent : 0u,
                                follows ? found.copies.printed : 0u,
                                follows ? found.copies.cancelled : 0u,
                                follows ? found.copies.failed : 0u,
                                follows ? awaiting : 0u};
  static_assert(sizeof words == kFollowReplySize);
  for (std::size_t i = 0; i < std::size(words); ++i) le::PutU32(body, 4 * i, words[i]);
  NSDK_LOGF(info, "--->(Port=%d) 0x%08X / hPrinter=0x%X orderId=0x%X uiResult=%d", port,
            (kFollowReplySize << 16) | MCD_MAIN_RS_FOLLOWORDER, h, orderId, words[0]);
  if (!SendToClient(h, port, MCD_MAIN_RS_FOLLOWORDER, body, sizeof body)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
  ChangeMsgSequence(h, 1, MCD_MAIN_RS_FOLLOWORDER);
}
