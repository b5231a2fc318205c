/*
 * Holds the state of one client slot of a printer and the orders that belong to it. Init gives the
 * slot its handle, registering opens it for a client, and deleting empties it for the next one
 * while the handle stays. Orders are unique by id and are searched in the order they were added,
 * with 0 or null meaning that nothing was found.
 */
#include "COpenHostInformation.h"

#include <cstring>


void COpenHostInformation::Init(std::uint32_t printerNo, std::uint32_t hostNo) {
  m_usHostDllPort = 0;
  m_Client = nsdk::ident::Rights::Server();
  m_ullReplySocket = 0;
  m_bCloseFlag = false;
  m_Orders.clear();
  m_uiPrintPauseCount = 0;
  m_bMaintenanceMode = false;
  m_uiFollowedOrder = 0;
  ClearHeldDetail();
  // Printer numbers start at 1 and take the top four bits: printer 2 with host 5 gives 0x10000005.
  // The host number must stay below 2^28 to keep out of them.
  m_hPrinter = ((printerNo - 1) << 28) | hostNo;
}

// Orders, pause count and held detail are not touched here; Init and DeleteOpenHostInformation are
// what empty them.
void COpenHostInformation::RegisteredOpenHostInformation(std::uint16_t replyPort,
                                                         const nsdk::ident::Rights& client,
                                                         std::uint64_t replySocket) {
  m_usHostDllPort = replyPort;
  m_Client = client;
  m_ullReplySocket = replySocket;
  m_bCloseFlag = false;
  m_uiFollowedOrder = 0;
}

void COpenHostInformation::DeleteOpenHostInformation() {
  m_usHostDllPort = 0;
  // Puts back the default rights, so the last client's do not stay with a free slot.
  m_Client = nsdk::ident::Rights::Server();
  m_ullReplySocket = 0;
  m_bCloseFlag = false;
  m_Orders.clear();
  m_uiPrintPauseCount = 0;
  m_uiFollowedOrder = 0;
  ClearHeldDetail();
}

void COpenHostInformation::SetHeldDetail(const nsdk::ipc::header_& header, const unsigned char* body12) {
  m_HeldDetailHeader = header;
  // HasHeldDetail tests this length, so it is set to 12 whatever the incoming header says. The
  // caller's body must have at least 12 readable bytes.
  m_HeldDetailHeader.len = sizeof m_HeldDetailBody;
  std::memcpy(m_HeldDetailBody, body12, sizeof m_HeldDetailBody);
}

void COpenHostInformation::ClearHeldDetail() {
  m_HeldDetailHeader = nsdk::ipc::header_{};
  std::memset(m_HeldDetailBody, 0, sizeof m_HeldDetailBody);
}

bool COpenHostInformation::RegisteredOrderInfo(std::uint32_t orderId, std::uint32_t priority) {
  // This check keeps ids unique, which lets DeleteOrderInfo stop at the first match.
  if (GetOrderInfo(orderId)) return false;
  auto order = std::make_unique<COrderInformation>();
  order->RegisteredOrderInformation(orderId, priority);
  m_Orders.push_back(std::move(order));
  return true;
}

// The order remains owned by the list, so the pointer is valid only until that order is deleted or
// the slot is reset.
COrderInformation* COpenHostInformation::GetOrderInfo(std::uint32_t orderId) {
  return FindFirst(m_Orders, [&](const COrderInformation& o) { return o.GetOrderID() == orderId; });
}

bool COpenHostInformation::DeleteOrderInfo(std::uint32_t orderId) {
  return EraseFirst(m_Orders, [&](const COrderInformation& o) { return o.GetOrderID() == orderId; });
}

COrderInformation* COpenHostInformation::GetOrderInfoAt(std::size_t position) { return ItemAt(m_Orders, position); }

bool COpenHostInformation::CheckAllOrderInfo_OrderProcState(std::uint32_t state) const {
  for (const auto& o : m_Orders)
    if (o->GetOrderProcessState() != state) return false;
  return true;
}

std::uint32_t COpenHostInformation::OpenOrderId() const {
  for (const auto& o : m_Orders) {
    const std::uint32_t state = o->GetOrderProcessState();
    if (state == OrderProcState_Open || state == OrderProcState_DoOrder_Cancel) return o->GetOrderID();
  }
  return 0;
}

std::uint32_t COpenHostInformation::SearchAllOrderInfo_PrintInfo(std::uint32_t printId) const {
  for (const auto& o : m_Orders)
    if (o->GetPrintInfo(printId)) return o->GetOrderID();
  return 0;
}

std::uint32_t COpenHostInformation::GetAllOrderInfo_PrintInfoCount() const {
  std::uint32_t n = 0;
  for (const auto& o : m_Orders) n += static_cast<std::uint32_t>(o->GetPrintInfoCount());
  return n;
}
