// Pre-cancel and cancel of orders and prints in the queues.
#include <algorithm>

#include "SdkImageProcIF.h"
#include "SdkJobManagement.h"
#include "SdkJobMngLog.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"

// Marks an order for cancelling, decides how its pre-cancel is answered, and later takes its
// copies out of the printing, waiting and shelter queues. PreCancelOrder records the request and
// flags the copies; the printer checks tell whether its print can be stopped yet;
// FreeResouceForCancel then removes the copies and clears the records. If the pre-cancel cannot be
// answered, AbandonPreCancel undoes the marks instead. Queues own their records, so a removed copy
// is reported through JobNtCmpltForFree before it is deleted. Public steps take m_mutex
// themselves, and the helpers without a lock run under it.
enmPreCancelRet SdkJobMngQueueObj::PreCancelOrder(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_cancelOrderInfo.SetCancelOrderInfo(hPrinter, orderId, 0);
  debugDetailLog(m_printingQueue, "PreCancelOrder::Check Cancel", "chek");
  SetCancelFlag(hPrinter, orderId);
  enmPreCancelRet decision = PreCancelRet_Queue;
  const auto& printing = m_printingQueue.elements;
  // The last matching copy decides. For A, A, B a cancel of A ends as Followed; for B, A it is
  // WaitTop unless the last A has jobEnd 1. No match leaves Queue.
  for (std::size_t i = 0; i < printing.size(); ++i) {
    const CPrintInfo* r = printing[i];
    if (!SameOrder(r, hPrinter, orderId)) continue;
    if (i + 1 < printing.size()) decision = PreCancelRet_Followed;
    else decision = r->jobEnd == 1 ? PreCancelRet_Followed : PreCancelRet_WaitTop;
  }
  // An order that is still the receiving one is answered with Queue whatever the printing queue
  // holds.
  if (hPrinter == m_uiRecvPrinterHandle && orderId == m_uiRecvOrderId) {
    QUEUE_LOGF(info, "[%d] EndOrder not execute", m_printerNo);
    decision = PreCancelRet_Queue;
  }
  QUEUE_LOGF(info, "[%d] cancel reason = %d", m_printerNo, decision);
  // A stored WaitTop stays with its order until that order is cancelled or abandoned here. A later
  // pre-cancel still gets its own decision back, but it is not stored.
  if (m_uiCancelReason != PreCancelRet_WaitTop) {
    m_uiCancelReason = decision;
    if (decision == PreCancelRet_WaitTop) {
      m_uiCancelPrinterHandle = hPrinter;
      m_uiCancelOrderId = orderId;
    }
  }
  return decision;
}

void SdkJobMngQueueObj::SetCancelFlag(std::uint32_t hPrinter, std::uint32_t orderId) {
  for (CPrintInfo* r : m_printingQueue.elements)
    if (SameOrder(r, hPrinter, orderId)) r->cancelFlag = true;
}

// True when no other order's copy is at the front of the printing queue; an empty queue or a null
// front record also counts as true.
bool SdkJobMngQueueObj::CheckSendCancel(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_printingQueue.elements.empty()) return true;
  const CPrintInfo* head = m_printingQueue.elements.front();
  return !head || SameOrder(head, hPrinter, orderId);
}

// Tells whether the printer's print cancel may be sent now. With A to be cancelled, B, A gives
// Wait; A, B gives Wait while B's status is below 5 and Ready from 5 on. A's own status plays no
// part, and None means that A has no copy here.
SdkJobMngQueueObj::PrinterDrop SdkJobMngQueueObj::CheckPrinterDrop(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  const auto& printing = m_printingQueue.elements;
  const auto first = std::find_if(printing.begin(), printing.end(),
                                  [&](const CPrintInfo* r) { return SameOrder(r, hPrinter, orderId); });
  if (first == printing.end()) return PrinterDrop::None;
  // Another order's copies ahead are cut first: the printer's print cancel
  // would drop them too.
  if (first != printing.begin()) return PrinterDrop::Wait;
  // Another order's copy still on its way could start a printer job after
  // the print cancel, which would then print it besides its copy printed
  // again.
  for (auto it = first; it != printing.end(); ++it)
    if (*it && !SameOrder(*it, hPrinter, orderId) && (*it)->status < 5) return PrinterDrop::Wait;
  return PrinterDrop::Ready;
}

// Takes no lock, because its callers already hold the non-recursive m_mutex.
bool SdkJobMngQueueObj::PrinterCancelled(std::uint32_t hPrinter, std::uint32_t orderId) const {
  return std::find(m_printerCancelled.begin(), m_printerCancelled.end(), std::make_pair(hPrinter, orderId)) !=
         m_printerCancelled.end();
}

// Remembers that the printer's own print was cancelled for this order. FreePrintInfoForOrder then
// also removes copies already being printed, since no cut will complete them.
void SdkJobMngQueueObj::SetPreCancelAnsweredPrinter(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!PrinterCancelled(hPrinter, orderId)) m_printerCancelled.emplace_back(hPrinter, orderId);
}

// Takes back what PreCancelOrder set: the pending entry, a WaitTop kept for this order and the
// cancel flags. Flags left behind would let FreePrintInfoForCancel or TakeBackDroppedPrints end
// copies that should still print.
void SdkJobMngQueueObj::AbandonPreCancel(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  QUEUE_LOGF(error, "[%d] pre-cancel of hndl:0x%08x order:0x%08x could not be answered: the order is not pending",
             m_printerNo, hPrinter, orderId);
  m_cancelOrderInfo.DeleteCancelOrderInfo(hPrinter, orderId, 0);
  if (m_uiCancelReason == PreCancelRet_WaitTop && m_uiCancelPrinterHandle == hPrinter &&
      m_uiCancelOrderId == orderId)
    m_uiCancelReason = PreCancelRet_Queue;
  for (CPrintInfo* r : m_printingQueue.elements)
    if (SameOrder(r, hPrinter, orderId)) r->cancelFlag = false;
  m_printerCancelled.erase(std::remove(m_printerCancelled.begin(), m_printerCancelled.end(),
                                       std::make_pair(hPrinter, orderId)),
                           m_printerCancelled.end());
}

std::size_t SdkJobMngQueueObj::CountCancelOrder() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_cancelOrderInfo.CountCancelOrderInfo();
}

// A printID of 0 means the whole order. The result is true only when a single print was matched in
// the printing queue; a whole-order cancel returns false.
bool SdkJobMngQueueObj::FreeResouceForCancel(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID,
                                             std::uint32_t resetForcePrint, std::uint32_t compulsionCancel) {
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog("FreeResouceForCancel", "in");
  bool result = false;
  if (resetForcePrint == 1) {
    QUEUE_LOGF(info, "[%d] ResetForcePrintON(resetForcePrint:%x)", m_printerNo, resetForcePrint);
    while (!m_forcePrintQueue.elements.empty()) delete m_forcePrintQueue.dequeue();
    ClearForceFlagAll();
    if (!m_printWaitQueue.elements.empty() && m_printWaitQueue.elements.front())
      m_printWaitQueue.elements.front()->status = 0;
  }
  if (printID == 0) {
    m_cancelOrderInfo.DeleteCancelOrderInfo(hPrinter, orderId, 0);
    // Release stays stopped while another order's pre-cancel is still pending.
    if (m_cancelOrderInfo.CountCancelOrderInfo() == 0) m_bIsStopRelease = false;
  }
  if (printID != 0) {
    QUEUE_LOGF(info, "[%d] Print Cancel.(hPrint:%x, Order:%x, PrintId:%x)", m_printerNo, hPrinter, orderId, printID);
    if (FreePrintInfoForPrint(m_printingQueue, hPrinter, orderId, printID, 1, compulsionCancel)) {
      QUEUE_LOGF(info, "Cancel Printing Job");
      result = true;
    }
    FreePrintInfoForPrint(m_printWaitQueue, hPrinter, orderId, printID, 1, compulsionCancel);
    FreePrintInfoForPrint(m_shelterQueue, hPrinter, orderId, printID, 1, compulsionCancel);
  } else {
    QUEUE_LOGF(info, "[%d] Order Cancel.(hPrint:%x, Order:%x, PrintId:%x)", m_printerNo, hPrinter, orderId, printID);
    const bool printerDropped = PrinterCancelled(hPrinter, orderId);
    // The cancelled order's copies leave first, so that TakeBackDroppedPrints finds only the
    // copies of other orders in the printing queue.
    FreePrintInfoForOrder(m_printingQueue, hPrinter, orderId, 1);
    if (printerDropped) TakeBackDroppedPrints();
    FreePrintInfoForOrder(m_printWaitQueue, hPrinter, orderId, 1);
    FreePrintInfoForOrder(m_shelterQueue, hPrinter, orderId, 1);
    // Left in place, these ids would make a later pre-cancel with the same ids answer Queue as if
    // the order were still arriving.
    if (hPrinter == m_uiRecvPrinterHandle && orderId == m_uiRecvOrderId) {
      m_uiRecvPrinterHandle = 0;
      m_uiRecvOrderId = 0;
    }
    if (hPrinter == m_uiCurPrinterHandle && orderId == m_uiCurOrderId) {
      m_uiCurPrinterHandle = 0;
      m_uiCurOrderId = 0;
    }
    if (m_uiCancelReason == PreCancelRet_WaitTop && hPrinter == m_uiCancelPrinterHandle &&
        orderId == m_uiCancelOrderId)
      m_uiCancelReason = PreCancelRet_Queue;
    // Erased only now, because each FreePrintInfoForOrder call above looks the order up in this
    // list.
    m_printerCancelled.erase(std::remove(m_printerCancelled.begin(), m_printerCancelled.end(),
                                         std::make_pair(hPrinter, orderId)),
                             m_printerCancelled.end());
  }
  SdkImageProcIF* pipeline = Pipeline();
  // A job split for drying is closed once nothing is left to wait for. Copies put back by
  // TakeBackDroppedPrints are already in the waiting queue, so they keep the split open.
  if (pipeline && pipeline->GetIsDivideMagFlag() && m_printWaitQueue.elements.empty()) {
    QUEUE_LOGF(info, "Candel->call EndJobDivideSent hPrinter[%d]", hPrinter);
    if (SdkJobMngUtil* util = Util()) util->EndJobDivideSent(hPrinter);
    pipeline->SetIsDivideMagFlag(false);
  }
  debugLog("FreeResouceForCancel", "out");
  return result;
}

void SdkJobMngQueueObj::TakeBackDroppedPrints() {
  // The printer's print cancel dropped every frame it held: other orders'
  // copies taken for printing are printed again first, in a printer job of
  // their own (the USB side sends nothing more of the dropped job).
  // A copy of an order whose cancel came meanwhile ends cancelled.
  if (SdkImageProcIF* pipeline = Pipeline()) pipeline->DividePrint();
  if (m_printingQueue.elements.empty()) return;
  PrintQueue again;
  while (!m_printingQueue.elements.empty()) {
    CPrintInfo* r = m_printingQueue.dequeue();
    if (!r) continue;
    if (r->cancelFlag) {
      JobNtCmpltForFree(r, 1);
      delete r;
      continue;
    }
    QUEUE_LOGF(info, "[%d] hndl:0x%08x order:0x%08x print:0x%08x dropped at the printer with the cancelled order: "
               "printed again", m_printerNo, r->hPrinter, r->orderId, r->printID);
    // The copy counts as waiting again: with a status below 2, a later cancel can remove it
    // instead of waiting for a cut that belonged to the dropped job.
    r->status = 0;
    again.elements.push_back(r);
  }
  FripALLFront(again, m_printWaitQueue);
  ResetCleanFlag();
}

// Empties the queue record by record, ends or keeps each one, and hands the kept ones back in the
// order they were taken. Returns true only if a copy was really removed.
bool SdkJobMngQueueObj::FreePrintInfoForOrder(PrintQueue& queue, std::uint32_t hPrinter, std::uint32_t orderId,
                                              std::uint32_t kind) {
  // The queue is recognised by its address, so callers must pass the member itself and not a copy.
  const bool printing = &queue == &m_printingQueue;
  // Copies taken for printing leave with the cancel only when the printer's
  // print was cancelled first (answer 1); otherwise the printer still cuts
  // them and they are completed by their cuts. Waiting copies always leave.
  const bool printerCancelled = PrinterCancelled(hPrinter, orderId);
  bool freed = false;
  PrintQueue kept;
  while (!queue.elements.empty()) {
    CPrintInfo* r = queue.dequeue();
    if (!r) continue;
    if (!SameOrder(r, hPrinter, orderId)) {
      kept.elements.push_back(r);
      continue;
    }
    if (printing) {
      QUEUE_LOGF(debug, "[%d] call ResetCleanFlag", m_printerNo);
      ResetCleanFlag();
    }
    // Without a printer cancel, copies with status 1 and 3 part ways: the first is reported and
    // deleted, the second stays for its cut.
    if (r->status < 2 || printerCancelled) {
      JobNtCmpltForFree(r, kind);
      delete r;
      freed = true;
    } else {
      QUEUE_LOGF(info, "[%d] hndl:0x%08x order:0x%08x print:0x%08x is being printed: completed by its cut",
                 m_printerNo, r->hPrinter, r->orderId, r->printID);
      kept.elements.push_back(r);
    }
  }
  FripALL(kept, queue);
  return freed;
}

// Handles a single print of an order. The result says that a copy was dealt with, not that it was
// removed: for kinds other than 2, a copy with status 3 is kept for its cut and still returns
// true.
bool SdkJobMngQueueObj::FreePrintInfoForPrint(PrintQueue& queue, std::uint32_t hPrinter, std::uint32_t orderId,
                                              std::uint32_t printID, std::uint32_t kind,
                                              std::uint32_t compulsionCancel) {
  const bool printing = &queue == &m_printingQueue;
  bool matched = false;
  PrintQueue kept;
  while (!queue.elements.empty()) {
    CPrintInfo* r = queue.dequeue();
    if (!r) continue;
    // A nonzero compulsionCancel ignores the printer handle, so the same order and print are
    // matched under any handle.
    const bool match = r->orderId == orderId && r->printID == printID && (compulsionCancel != 0 || r->hPrinter == hPrinter);
    if (!match) {
      kept.elements.push_back(r);
      continue;
    }
    if (printing) {
      QUEUE_LOGF(debug, "[%d] call ResetCleanFlag", m_printerNo);
      ResetCleanFlag();
    }
    // Kind 2 removes only copies with releaseMode 2 or with image errors at the limit, whatever
    // their status; other matches stay and do not count as matched.
    if (kind == 2) {
      if (r->releaseMode == 2 || r->imageErrors >= kImageErrorLimit) {
        JobNtCmpltForFree(r, 2);
        delete r;
        matched = true;
      } else {
        kept.elements.push_back(r);
      }
    } else if (r->status >= 2) {
      kept.elements.push_back(r);
      matched = true;
    } else {
      JobNtCmpltForFree(r, kind);
      delete r;
      matched = true;
    }
  }
  FripALL(kept, queue);
  return matched;
}

void SdkJobMngQueueObj::FreePrintInfoForCancel(PrintQueue& queue) {
  PrintQueue kept;
  while (!queue.elements.empty()) {
    CPrintInfo* r = queue.dequeue();
    if (!r) continue;
    // Reasons 0 to 2 let flagged copies go; under Followed, which is 5, they stay in the queue
    // with their flag set.
    if (r->cancelFlag && m_uiCancelReason <= 3) {
      JobNtCmpltForFree(r, 1);
      delete r;
    } else {
      kept.elements.push_back(r);
    }
  }
  FripALL(kept, queue);
}
