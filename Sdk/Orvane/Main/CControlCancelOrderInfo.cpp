/*
 * Keeps the pending cancels in order of arrival, each identified by its printer handle, order id
 * and print id together. Adding, finding and deleting share one comparison of the three values, so
 * they agree on what counts as the same cancel.
 */
#include "CCancelOrderInfo.h"
#include "nsdk_log.h"

namespace {
// The values are captured by copy, so the returned predicate does not depend on this function's
// parameters after it returns.
auto Same(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printId) {
  return [=](const CCancelOrderInfo& r) {
    return r.GetPrinterHandle() == hPrinter && r.GetOrderID() == orderId && r.GetPrintID() == printId;
  };
}
}  // namespace

void CControlCancelOrderInfo::SetCancelOrderInfo(std::uint32_t hPrinter, std::uint32_t orderId,
                                                 std::uint32_t printId) {
  // A print id of 0 is compared like any other, so order 7 with print 0 and order 7 with print 3
  // are two records.
  if (GetCancelOrderInfo(hPrinter, orderId, printId)) return;
  NSDK_LOGF(debug, "set before count = %zu", m_List.size());
  auto rec = std::make_unique<CCancelOrderInfo>();
  rec->SetPrinterHandle(hPrinter);
  rec->SetOrderID(orderId);
  rec->SetPrintID(printId);
  m_List.push_back(std::move(rec));
  NSDK_LOGF(debug, "set hPrinter = %08x orderID = %u printID = %u", hPrinter, orderId, printId);
  NSDK_LOGF(debug, "set after count = %zu", m_List.size());
}

CCancelOrderInfo* CControlCancelOrderInfo::GetCancelOrderInfo(std::uint32_t hPrinter, std::uint32_t orderId,
                                                              std::uint32_t printId) {
  CCancelOrderInfo* r = FindFirst(m_List, Same(hPrinter, orderId, printId));
  if (r) NSDK_LOGF(debug, "get hPrinter = %08x orderID = %u printID = %u", hPrinter, orderId, printId);
  return r;
}

CCancelOrderInfo* CControlCancelOrderInfo::GetFirstCancelOrderInfo() {
  // Calling front() on an empty list is undefined, hence the test. The list keeps ownership of the
  // record returned.
  if (m_List.empty()) return nullptr;
  CCancelOrderInfo* r = m_List.front().get();
  NSDK_LOGF(debug, "get first hPrinter = %08x orderID = %u printID = %u", r->GetPrinterHandle(), r->GetOrderID(),
            r->GetPrintID());
  return r;
}

void CControlCancelOrderInfo::DeleteCancelOrderInfo(std::uint32_t hPrinter, std::uint32_t orderId,
                                                    std::uint32_t printId) {
  if (!FindFirst(m_List, Same(hPrinter, orderId, printId))) return;
  NSDK_LOGF(debug, "delete hPrinter = %08x orderID = %u printID = %u", hPrinter, orderId, printId);
  NSDK_LOGF(debug, "delete before count = %zu", m_List.size());
  // One erase is enough, since SetCancelOrderInfo never lists a duplicate.
  EraseFirst(m_List, Same(hPrinter, orderId, printId));
  NSDK_LOGF(debug, "delete after count = %zu", m_List.size());
}
