// One order of a client host, with its print requests (owned, oldest first).
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "CPrintRequestInformation.h"
#include "OwnedList.h"

enum enmOrderProcState : std::uint32_t {
  OrderProcState_Open = 0,             // prints may be added
  OrderProcState_CompOrder = 1,        // ended by the client with prints pending
  OrderProcState_DoOrder_Cancel = 2,   // cancelled while open
  OrderProcState_CompOrder_Cancel = 3, // cancelled after the client ended it
};

class COrderInformation {
 public:
  COrderInformation() = default;
  COrderInformation(const COrderInformation&) = delete;
  COrderInformation& operator=(const COrderInformation&) = delete;

  bool RegisteredOrderInformation(std::uint32_t orderId, std::uint32_t priority);
  std::uint32_t GetOrderID() const { return m_uiOrderID; }
  std::uint32_t GetOrderProcessState() const { return m_uiProcState; }
  void SetOrderProcessState(std::uint32_t state) { m_uiProcState = state; }
  std::uint32_t GetOrderPriority() const { return m_uiPriority; }
  void SetOrderPriority(std::uint32_t priority) { m_uiPriority = priority; }
  std::uint32_t GetOrderProcessResult() const { return m_uiProcResult; }
  void SetOrderProcessResult(std::uint32_t result) { m_uiProcResult = result; }
  bool GetOrderFinish() const { return m_bFinish; }
  void SetOrderFinish(bool finish) { m_bFinish = finish; }

  // The order's copies so far, as its client has been told of them: sent to
  // the printer, and ended cut, in error or cancelled (a client that follows
  // the order learns them when it starts to).
  struct CopyCounts {
    std::uint32_t sent = 0, printed = 0, failed = 0, cancelled = 0;
  };
  const CopyCounts& GetCopyCounts() const { return m_Copies; }
  void CountSent() { ++m_Copies.sent; }
  // A copy's end by its completion result: 1 cut, 3 cancelled, else in error.
  void CountEnded(std::uint32_t completion) {
    if (completion == 1) ++m_Copies.printed;
    else if (completion == 3) ++m_Copies.cancelled;
    else ++m_Copies.failed;
  }

  // A copy counted in error that the printer cut after all (it cut it while
  // it was away, unplugged): counted printed. False when none is in error.
  static bool CutAfterAll(CopyCounts& copies) {
    if (copies.failed == 0) return false;
    --copies.failed;
    ++copies.printed;
    return true;
  }
  bool CountCutAfterAll() { return CutAfterAll(m_Copies); }

  // False, adding nothing, for a print id already held or without a request.
  bool RegisteredPrintInfo(std::uint32_t printId, const MainRqPrnReqSend* request,
                           const nsdk::ident::Rights& client = nsdk::ident::Rights::Server());
  CPrintRequestInformation* GetPrintInfo(std::uint32_t printId) const;
  bool DeletePrintInfo(std::uint32_t printId);
  std::size_t GetPrintInfoCount() const { return m_Prints.size(); }
  CPrintRequestInformation* GetPrintInfoAt(std::size_t position);

 private:
  std::uint32_t m_uiOrderID = 0;
  std::uint32_t m_uiProcState = 0;
  std::uint32_t m_uiPriority = 0;
  OwnedList<CPrintRequestInformation> m_Prints;
  std::uint32_t m_uiProcResult = 0;
  bool m_bFinish = false;
  CopyCounts m_Copies;
};
