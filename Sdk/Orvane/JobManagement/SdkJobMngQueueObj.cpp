/*
 * Keeps one printer's print records in order from request to completion. A request becomes one
 * record per copy at the back of the wait queue; an express order pushes other waiting records
 * into the shelter queue, and the end of an order brings them back. Two order identities, the one
 * being received and the one being printed, decide which records may move. Released records are
 * turned into completion notices, which pass through a pending list drained front first. Entry
 * points that touch the queues take m_mutex and the helpers rely on it being held, so a helper
 * must not call back into one of them.
 */
#include "SdkJobMngQueueObj.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unordered_set>

#include "CommonUtility.h"
#include "SdkImageProcIF.h"
#include "SdkJobManagement.h"
#include "SdkJobMngUtil.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

// Appends every element of `from` to `to`, in order.
template <class Q>
void AppendAll(Q& to, Q& from) {
  to.elements.insert(to.elements.end(), from.elements.begin(), from.elements.end());
  // Emptying the source keeps each record pointer in one queue; left in both, it would be deleted
  // twice.
  from.elements.clear();
}

// Writes all bytes; false on a failed or short write.
bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // Interrupted before any byte went out: p and n are unchanged, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    // Without this a write that makes no progress would loop forever.
    if (w == 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// The names serve the logs. For printer 3 they are "PrintWait_3", "Printing_3" and "Shelter_3",
// but "ForcePrint3" without an underscore.
SdkJobMngQueueObj::SdkJobMngQueueObj(unsigned int printerNo, JobManagerInfo* info, SdkJobManagement* owner)
    : m_printerNo(printerNo), m_pJobManagerInfo(info), m_pJobManagement(owner) {
  std::string n = std::to_string(printerNo);
  m_printWaitQueue.name = "PrintWait_" + n;
  m_printingQueue.name = "Printing_" + n;
  m_shelterQueue.name = "Shelter_" + n;
  m_forcePrintQueue.name = "ForcePrint" + n;
}

// Records still queued are reported with kind 2 before they are deleted, while force-print
// decisions are deleted without a notice. Exceptions are caught here because one that leaves a
// destructor ends the process.
SdkJobMngQueueObj::~SdkJobMngQueueObj() {
  try {
    std::lock_guard<std::mutex> g(m_mutex);
    // Printing goes first, then waiting, then sheltered, so the notices leave in that order.
    FreePrintInfo(m_printingQueue, true, 2);
    FreePrintInfo(m_printWaitQueue, true, 2);
    FreePrintInfo(m_shelterQueue, true, 2);
    while (!m_forcePrintQueue.elements.empty()) delete m_forcePrintQueue.dequeue();
    if (!m_pendingCmplt.empty())
      NSDK_LOGF(error, "[%d] %zu completion notices could not be sent", m_printerNo, m_pendingCmplt.size());
  } catch (...) {
    NSDK_LOGF(error, "[%d] %s", m_printerNo, nsdk::log::ExceptionText().c_str());
  }
}

unsigned int SdkJobMngQueueObj::Initialize() {
  std::lock_guard<std::mutex> g(m_mutex);
  ClearALL();
  return 0;
}

// Unlike FreePrintInfo this deletes records without telling anyone. The pending notices and the
// current and receiving order identities are left as they are.
void SdkJobMngQueueObj::ClearALL() {
  for (PrintQueue* q : {&m_printWaitQueue, &m_printingQueue, &m_shelterQueue}) {
    for (CPrintInfo* r : q->elements) delete r;
    q->elements.clear();
  }
  for (ForcePrintInfo* f : m_forcePrintQueue.elements) delete f;
  m_forcePrintQueue.elements.clear();
}

void SdkJobMngQueueObj::FreeResouceALL() {
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  FreePrintInfo(m_printingQueue, true, 2);
  FreePrintInfo(m_printWaitQueue, true, 2);
  FreePrintInfo(m_shelterQueue, true, 2);
  debugLog(__func__, "out");
}

// ---------------------------------------------------------------------------
// The one outlet for released records

bool SdkJobMngQueueObj::FreePrintInfo(PrintQueue& queue, bool releaseAll, std::uint32_t kind) {
  // Drains the queue from the front, releases the records that qualify and puts the others back in
  // their old order. The result is true when at least one record was released.
  bool released = false;
  PrintQueue kept;
  while (!queue.elements.empty()) {
    CPrintInfo* r = queue.dequeue();
    // A null entry is dropped here and does not return to the queue.
    if (!r) continue;
    NSDK_LOGF(debug, "[%d] call ResetCleanFlag", m_printerNo);
    // Runs for each record looked at, including those that are kept.
    ResetCleanFlag();
    // Without releaseAll, a record of status 0 or 1 goes whatever the kind, and a record of status
    // 2 or above goes only for kind 2 with releaseMode 2. With kind 0, for example, a record of
    // status 5 is kept.
    if (releaseAll || (kind == 2 && r->releaseMode == 2) || r->status <= 1) {
      JobNtCmpltForFree(r, kind);
      // Deleted after the notice is built, since the notice is filled from the record.
      delete r;
      released = true;
    } else {
      kept.elements.push_back(r);
    }
  }
  // The queue is empty by now, so appending the kept records restores their order.
  FripALL(kept, queue);
  return released;
}

void SdkJobMngQueueObj::JobNtCmpltForFree(CPrintInfo* record, std::uint32_t kind) {
  if (record && record->transferFailed != 0) {
    // Ended already, when its band data was lost.
    QUEUE_LOGF(debug, "[%d] hndl:0x%08x order:0x%08x print:0x%08x ended before (lost band data): no second notice",
               m_printerNo, record->hPrinter, record->orderId, record->printID);
    return;
  }
  // Builds the notice for one copy and keeps a running count per print. Two sets of counters
  // remember the latest identity printed and the latest identity cancelled; a different identity
  // overwrites the set, so counts cover one print at a time.
  JobNtCmplt notice{};
  SdkJobMngUtil* util = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngUtil : nullptr;
  if (util) {
    util->JobNtCmpltParamInit(record, &notice);
  } else if (record) {
    // Fallback when there is no utility object. With no record either, the identity stays zero and
    // the notice is still queued.
    notice.hPrinter = record->hPrinter;
    notice.orderId = record->orderId;
    notice.printID = record->printID;
    notice.printNum = record->copies;
  }
  notice.uiResultCode = kind;
  const std::uint32_t id[3] = {notice.hPrinter, notice.orderId, notice.printID};
  // Slots 0 to 2 of a set hold the identity, slot 3 the copies asked for, slot 4 the copies
  // printed and slot 5 the copies cancelled.
  auto holds = [&id](const std::uint32_t* set) { return set[0] == id[0] && set[1] == id[1] && set[2] == id[2]; };
  auto start = [&](std::uint32_t* set, std::uint32_t printing, std::uint32_t cancel) {
    set[0] = id[0], set[1] = id[1], set[2] = id[2];
    set[3] = notice.printNum, set[4] = printing, set[5] = cancel;
  };
  std::uint32_t* updated;
  // Kind 0 is a printed copy. If one copy of a print was cancelled first, the first printed copy
  // starts its set with printed 1 and takes over cancelled 1 from the other set.
  if (kind == 0) {
    if (holds(m_cmpltPrinting)) ++m_cmpltPrinting[4];
    else start(m_cmpltPrinting, 1, holds(m_cmpltCancel) ? m_cmpltCancel[5] : 0);
    updated = m_cmpltPrinting;
    notice.printNumPrint = updated[4];
    NSDK_LOGF(info,
              "〓〓%02d〓〓 NtCmplInfo(Printing(%d) :hPrint[%x],Order[%x],PrintId[%x]) => max:%-3d printing:%-3d "
              "cancel:%-3d",
              m_printerNo, kind, id[0], id[1], id[2], updated[3], updated[4], updated[5]);
  } else {
    // The printing set is preferred, so a cancel after a cut is counted beside the printed copies.
    // With 3 copies, two cut and one cancelled, the set ends as max 3, printed 2, cancelled 1.
    if (holds(m_cmpltPrinting)) updated = m_cmpltPrinting, ++updated[5];
    else if (holds(m_cmpltCancel)) updated = m_cmpltCancel, ++updated[5];
    else updated = m_cmpltCancel, start(updated, 0, 1);
    // The notice carries the count of its own kind: in the case of two cuts and one cancel, the
    // cancel notice says 1, not 2 or 3.
    notice.printNumPrint = updated[5];
    NSDK_LOGF(info,
              "〓〓%02d〓〓 NtCmplInfo(Cancel(%d)  :hPrint[%x],Order[%x],PrintId[%x]) => max:%-3d printing:%-3d "
              "cancel:%-3d",
              m_printerNo, kind, id[0], id[1], id[2], updated[3], updated[4], updated[5]);
  }
  // Behind any notice still waiting, so the main thread gets them in order.
  m_pendingCmplt.push_back(notice);
  if (!SendPendingCmplt())
    NSDK_LOGF(error, "[%d] JobNtCmpltSent Error (%zu notices kept to be sent again)", m_printerNo,
              m_pendingCmplt.size());
}

// Stops at the first failure to keep the order: a later notice must not overtake one that is
// stuck.
bool SdkJobMngQueueObj::SendPendingCmplt() {
  SdkJobMngUtil* util = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngUtil : nullptr;
  while (!m_pendingCmplt.empty()) {
    if (!util || util->JobNtCmpltSent(&m_pendingCmplt.front()) != 0) return false;
    // Removed only after a send that returned 0, so a failed notice stays at the front for the
    // next try.
    m_pendingCmplt.pop_front();
  }
  return true;
}

// With 5 notices kept and a failure at the third, the log says 2 of 5 and three remain for the
// next call.
void SdkJobMngQueueObj::ResendCmpltNotice() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_pendingCmplt.empty()) return;
  std::size_t before = m_pendingCmplt.size();
  SendPendingCmplt();
  NSDK_LOGF(info, "[%d] completion notices sent again: %zu of %zu", m_printerNo, before - m_pendingCmplt.size(),
            before);
}

std::size_t SdkJobMngQueueObj::PendingCmpltCount() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_pendingCmplt.size();
}

// ---------------------------------------------------------------------------
// Insertion, the express step and the end of an order

std::uint32_t SdkJobMngQueueObj::InsertPrintInfo(CPrintInfo* source) {
  if (!source) {
    NSDK_LOGF(error, "[%d] input is NULL", m_printerNo);
    return 1;
  }
  const std::uint32_t copies = source->copies;
  // Refusing 0 here also guarantees that the list of copies has a front element further down.
  if (copies == 0 || copies > kMaxCopies) {
    NSDK_LOGF(error, "[%d] copies %u out of range (1-%u): hndl:0x%08x order:0x%08x print:0x%08x refused", m_printerNo,
              copies, kMaxCopies, source->hPrinter, source->orderId, source->printID);
    return 1;
  }
  // The copies are made before the queues are locked: the pipeline's
  // threads wait on that lock.
  std::vector<CPrintInfo*> made;
  try {
    made.reserve(copies);
    for (std::uint32_t i = 0; i < copies; ++i) {
      CPrintInfo* r = new CPrintInfo(*source);
      // State that belongs to a single copy starts fresh, whatever the request carried: no start
      // mark, no cancel and no lost band data.
      r->jobStart = 0;
      r->cancelFlag = false;
      r->transferFailed = 0;
      r->transferFailedAt = 0;
      made.push_back(r);
    }
  } catch (const std::bad_alloc&) {
    // All or nothing: the copies made so far are freed, and the queues and the receiving order
    // have not been touched yet.
    for (CPrintInfo* r : made) delete r;
    NSDK_LOGF(error, "[%d] no memory for %u copies", m_printerNo, copies);
    return 1;
  }

  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  // An identity other than the one being received means that a new order begins. UpdateForOrderEnd
  // zeroes this pair, so a request after it starts an order again even if it names the same one.
  if (source->hPrinter != m_uiRecvPrinterHandle || source->orderId != m_uiRecvOrderId) {
    m_uiRecvPrinterHandle = source->hPrinter;
    m_uiRecvOrderId = source->orderId;
    source->jobStart = 1;
    // Must come before the insertion: the other orders are moved aside first, and the new copies
    // then land behind whatever stayed in the wait queue.
    PrePrintReqMove(source);
  }
  // Only the first copy carries the mark.
  made.front()->jobStart = source->jobStart;
  // The caller's request is changed too: with one copy it keeps its start mark, with several it
  // comes back as 0.
  if (copies > 1) source->jobStart = 0;
  std::uint32_t result = InsertPrintInfoExecute(made, kToPrintWait);
  debugDetailLog(m_shelterQueue, __func__, "out");
  debugDetailLog(m_printWaitQueue, __func__, "out");
  debugDetailLog(m_printingQueue, __func__, "out");
  debugLog(__func__, "out");
  return result;
}

// Takes over the copies in either outcome: they are queued, or deleted when the target is unknown.
// The vector is empty on return, so the caller has nothing to free.
std::uint32_t SdkJobMngQueueObj::InsertPrintInfoExecute(std::vector<CPrintInfo*>& copies, unsigned short target) {
  PrintQueue* to = target == kToPrintWait ? &m_printWaitQueue : target == kToShelter ? &m_shelterQueue : nullptr;
  if (!to) {
    NSDK_LOGF(error, "[%d] unexpected case", m_printerNo);
    for (CPrintInfo* r : copies) delete r;
    copies.clear();
    return 1;
  }
  NSDK_LOGF(info, "[%d] Enqueue Total = > %zu", m_printerNo, copies.size());
  to->elements.insert(to->elements.end(), copies.begin(), copies.end());
  copies.clear();
  return 0;
}

// Makes way for the first request of an express order (priority 2); orders of another priority
// simply queue behind the waiting ones.
void SdkJobMngQueueObj::PrePrintReqMove(CPrintInfo* first) {
  if (!first || first->priority != 2) return;
  // With no order being printed all waiting records can step aside. Otherwise the leading records
  // of the current order stay, so that it is not broken off halfway.
  if (m_uiCurPrinterHandle == 0 && m_uiCurOrderId == 0) FripALL(m_printWaitQueue, m_shelterQueue);
  else FripStay(m_uiCurPrinterHandle, m_uiCurOrderId);
}

void SdkJobMngQueueObj::FripALL(PrintQueue& from, PrintQueue& to) { AppendAll(to, from); }

// Keeps the order of the moved records: a, b put in front of c gives a, b, c.
void SdkJobMngQueueObj::FripALLFront(PrintQueue& from, PrintQueue& to) {
  to.elements.insert(to.elements.begin(), from.elements.begin(), from.elements.end());
  from.elements.clear();
}

// Only the unbroken run at the front stays. With A, A, B, A waiting and A as the order, the first
// two remain and B, A go to the shelter.
void SdkJobMngQueueObj::FripStay(std::uint32_t hPrinter, std::uint32_t orderId) {
  PrintQueue stay;
  while (!m_printWaitQueue.elements.empty() && SameOrder(m_printWaitQueue.elements.front(), hPrinter, orderId))
    stay.elements.push_back(m_printWaitQueue.dequeue());
  FripALL(m_printWaitQueue, m_shelterQueue);
  FripALL(stay, m_printWaitQueue);
}

std::uint32_t SdkJobMngQueueObj::UpdateForOrderEnd(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  // Cleared whichever order is named in the arguments, so the next request counts as the start of
  // an order.
  m_uiRecvPrinterHandle = 0;
  m_uiRecvOrderId = 0;
  // The end mark goes on the newest record of the ended order, wherever it
  // waits: records behind it may belong to other orders.
  CPrintInfo* newest = nullptr;
  // Each queue is searched from its back, and the first queue with a match ends the search: a
  // waiting record is marked even if other copies of the order are already being printed.
  for (PrintQueue* q : {&m_printWaitQueue, &m_shelterQueue, &m_printingQueue}) {
    for (auto it = q->elements.rbegin(); it != q->elements.rend() && !newest; ++it)
      if (SameOrder(*it, hPrinter, orderId)) newest = *it;
    if (newest) break;
  }
  if (newest) {
    newest->jobEnd = 1;
    NSDK_LOGF(debug, "[%d] end of order hndl:0x%08x order:0x%08x marked on print:0x%08x", m_printerNo, hPrinter,
              orderId, newest->printID);
  } else {
    NSDK_LOGF(info, "[%d] no record of the ended order hndl:0x%08x order:0x%08x", m_printerNo, hPrinter, orderId);
  }
  // Tested before the sheltered records return, because afterwards the wait queue could hold
  // records of other orders and the finished order would stay current.
  if (m_printWaitQueue.elements.empty()) {
    m_uiCurPrinterHandle = 0;
    m_uiCurOrderId = 0;
  }
  // Sheltered records go behind those still waiting, in the order in which they were set aside.
  FripALL(m_shelterQueue, m_printWaitQueue);
  debugDetailLog(m_shelterQueue, __func__, "out");
  debugDetailLog(m_printWaitQueue, __func__, "out");
  debugDetailLog(m_printingQueue, __func__, "out");
  debugLog(__func__, "out");
  return 0;
}

bool SdkJobMngQueueObj::IsPrintWaitQueueEmpty() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_printWaitQueue.elements.empty();
}

bool SdkJobMngQueueObj::IsPrintingQueueEmpty() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_printingQueue.elements.empty();
}

// ---------------------------------------------------------------------------
// Priority moves

void SdkJobMngQueueObj::FripForOrderPriorityExecute(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  if (!m_printWaitQueue.elements.empty() || !m_shelterQueue.elements.empty()) {
    // An identity counts as unset only when both handle and order are 0.
    const bool curSet = m_uiCurPrinterHandle != 0 || m_uiCurOrderId != 0;
    const bool recvSet = m_uiRecvPrinterHandle != 0 || m_uiRecvOrderId != 0;
    // The order being printed is still arriving, so the wait queue is left alone. Only the shelter
    // is sorted, so that the chosen order comes first when the records return; choosing the
    // current order itself changes nothing.
    if (curSet && m_uiCurPrinterHandle == m_uiRecvPrinterHandle && m_uiCurOrderId == m_uiRecvOrderId) {
      if (!m_shelterQueue.elements.empty() && (m_uiCurPrinterHandle != hPrinter || m_uiCurOrderId != orderId))
        FripExpressExecuteNoOrder(m_shelterQueue, hPrinter, orderId);
    } else if (!m_printWaitQueue.elements.empty()) {
      // While another order is arriving, both queues must be rearranged together; with none
      // arriving, sorting the wait queue is enough.
      if (recvSet) FripExpressExecuteOnOrder(hPrinter, orderId);
      else FripExpressExecuteNoOrder(m_printWaitQueue, hPrinter, orderId);
    }
  }
  debugDetailLog(m_shelterQueue, __func__, "out");
  debugDetailLog(m_printWaitQueue, __func__, "out");
  debugDetailLog(m_printingQueue, __func__, "out");
  debugLog(__func__, "out");
}

void SdkJobMngQueueObj::AnalyzeQueue(PrintQueue& source, PrintQueue& p1, PrintQueue& p2, PrintQueue& p3,
                                     PrintQueue& p4, PrintQueue& p5, std::uint32_t hPrinter, std::uint32_t orderId) {
  // Sorts records into p1 arriving order, p2 in progress, p3 chosen order, p4 other express
  // records and p5 the rest. Within each group the old sequence is kept, so earlier requests stay
  // ahead of later ones.
  const bool curSet = m_uiCurPrinterHandle != 0 || m_uiCurOrderId != 0;
  const bool recvSet = m_uiRecvPrinterHandle != 0 || m_uiRecvOrderId != 0;
  for (CPrintInfo* r : source.elements) {
    if (!r) continue;
    const bool target = SameOrder(r, hPrinter, orderId);
    // Tested first so that work under way never loses its place. A record of the chosen order that
    // lands here keeps its old priority.
    if ((curSet && SameOrder(r, m_uiCurPrinterHandle, m_uiCurOrderId)) || r->status == 2 || r->status == 5) {
      p2.elements.push_back(r);
    } else if (recvSet && SameOrder(r, m_uiRecvPrinterHandle, m_uiRecvOrderId)) {
      // The chosen order can be the one still arriving: it becomes express but stays in this
      // group, which leaves the p3 group without those records.
      if (target) r->priority = 2;
      p1.elements.push_back(r);
    } else if (target) {
      r->priority = 2;
      p3.elements.push_back(r);
    } else if (r->priority == 2) {
      p4.elements.push_back(r);
    } else {
      p5.elements.push_back(r);
    }
  }
  // The records now belong to the groups; the caller must put every group back into a queue or its
  // records are lost.
  source.elements.clear();
}

void SdkJobMngQueueObj::FripExpressExecuteNoOrder(PrintQueue& queue, std::uint32_t hPrinter, std::uint32_t orderId) {
  // Rebuilds one queue in place. With current A, then B, express C and D waiting, choosing D gives
  // A, D, C, B.
  if (queue.elements.empty()) return;
  PrintQueue p1, p2, p3, p4, p5;
  AnalyzeQueue(queue, p1, p2, p3, p4, p5, hPrinter, orderId);
  // No order should be arriving on this path apart from the current one, whose records go to the
  // second group. Should some turn up, they are kept and placed in front.
  if (!p1.elements.empty()) NSDK_LOGF(warning, "[%d] unexpected case", m_printerNo);
  for (PrintQueue* b : {&p1, &p2, &p3, &p4, &p5}) AppendAll(queue, *b);
}

void SdkJobMngQueueObj::FripExpressExecuteOnOrder(std::uint32_t hPrinter, std::uint32_t orderId) {
  // Both queues feed the same groups, except that express records are held apart by origin,
  // because those from the wait queue may stay there while the sheltered ones go back.
  PrintQueue arriving, inProgress, target, waitingEarlier, shelteredEarlier, rest;
  AnalyzeQueue(m_printWaitQueue, arriving, inProgress, target, waitingEarlier, rest, hPrinter, orderId);
  AnalyzeQueue(m_shelterQueue, arriving, inProgress, target, shelteredEarlier, rest, hPrinter, orderId);
  // In each case below the arriving order ends the wait queue. InsertPrintInfo appends to that
  // queue, so the copies still to come join their own order.
  std::vector<PrintQueue*> wait, shelter;
  // No separate records of the chosen order were found, for instance because it is the arriving
  // one. It then follows the work in progress and everything else is sheltered until the order
  // ends.
  if (target.elements.empty()) {
    NSDK_LOGF(trace, "[%d] tgt is OrderQueue case", m_printerNo);
    wait = {&inProgress, &arriving};
    shelter = {&waitingEarlier, &shelteredEarlier, &rest};
  } else if (arriving.elements.empty()) {
    NSDK_LOGF(trace, "[%d] unexpect case", m_printerNo);
    // Nothing of the arriving order is queued, so there is no reason to hold anything back and the
    // shelter stays empty.
    wait = {&inProgress, &target, &waitingEarlier, &shelteredEarlier, &rest, &arriving};
  } else if (arriving.elements.front()->priority == 2) {
    // The arriving order is express as well: it prints after the chosen order and the express
    // records already waiting, but before the sheltered ones and the normal orders.
    NSDK_LOGF(trace, "[%d] Order enable case. order expresss", m_printerNo);
    wait = {&inProgress, &target, &waitingEarlier, &arriving};
    shelter = {&shelteredEarlier, &rest};
  } else {
    // A normal arriving order has no claim over the others, so the sheltered records come back
    // ahead of it.
    NSDK_LOGF(trace, "[%d] Order enable case. order nomal", m_printerNo);
    wait = {&inProgress, &target, &waitingEarlier, &shelteredEarlier, &rest, &arriving};
  }
  // AnalyzeQueue emptied both queues, so they are rebuilt from nothing. Each group that holds
  // records must be named in one list, and in one only, or records leak or are owned twice.
  for (PrintQueue* b : wait) AppendAll(m_printWaitQueue, *b);
  for (PrintQueue* b : shelter) AppendAll(m_shelterQueue, *b);
}

std::uint32_t SdkJobMngQueueObj::FripForOrderPriorityEnd(std::uint32_t, std::uint32_t) {
  std::lock_guard<std::mutex> g(m_mutex);
  debugDetailLog(m_shelterQueue, __func__, "out");
  debugDetailLog(m_printWaitQueue, __func__, "out");
  debugDetailLog(m_printingQueue, __func__, "out");
  return 0;
}

// ---------------------------------------------------------------------------
// The snapshot file

std::uint32_t SdkJobMngQueueObj::MakeSnapFile() {
  // The queue index serves the log line; only the packed record goes to the file.
  struct Entry {
    int queue;
    QueueSnapRecord record;
  };
  std::vector<Entry> entries;
  // Stays 1 until the rename has succeeded, so each earlier way out reports a failure.
  std::uint32_t ret = 1;
  try {
    // The picture of the three queues is taken under the lock; the file is
    // written after it, so the pipeline is not held up by the disk. The
    // room for the picture is made (and touched) before the lock is taken:
    // first touches of fresh memory are slow page faults.
    std::size_t expected;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      NSDK_LOGF(info, "[%d] start", m_printerNo);
      expected = m_printingQueue.elements.size() + m_printWaitQueue.elements.size() + m_shelterQueue.elements.size();
    }
    // The queues can grow between the two locks, hence 16 spare entries. If 100 records were
    // counted and 120 distinct requests are found, the last 4 are added one by one.
    entries.resize(expected + 16);
    std::size_t taken = 0;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      int index = 0;
      // Printing comes first, so a request with copies in several queues is later kept with status
      // 0, being printed.
      for (PrintQueue* q : {&m_printingQueue, &m_printWaitQueue, &m_shelterQueue}) {
        const CPrintInfo* previous = nullptr;
        for (const CPrintInfo* r : q->elements) {
          if (!r) continue;
          // The copies of a request lie side by side: one entry for them.
          if (previous && previous->orderId == r->orderId && previous->printID == r->printID) continue;
          previous = r;
          if (taken == entries.size()) entries.emplace_back();
          Entry& e = entries[taken++];
          e.queue = index;
          e.record.orderId = r->orderId;
          e.record.printID = r->printID;
          e.record.status = index == 0 ? 0 : 1;
          e.record.requestTime = r->requestTime;
          e.record.cancel = r->cancelFlag ? 1 : 0;
          e.record.reserved = 0;
          // Stops one byte short of the source field, so a name without a terminator cannot run
          // past it; the rest of the stored field is filled with zeros.
          const std::size_t n = strnlen(r->imageFileName, sizeof r->imageFileName - 1);
          std::memcpy(e.record.filename, r->imageFileName, n);
          std::memset(e.record.filename + n, 0, sizeof e.record.filename - n);
        }
        ++index;
      }
    }
    // Cuts off the unused spare entries, which would otherwise be written as a request with order
    // 0 and print 0.
    entries.resize(taken);
    // One record per request: the first copy found counts.
    std::unordered_set<std::uint64_t> written;
    written.reserve(entries.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const QueueSnapRecord& r = entries[i].record;
      // Order in the upper half, print in the lower: order 1, print 2 gives 0x0000000100000002.
      // This catches copies that are not neighbours, such as one being printed and two still
      // waiting.
      if (!written.insert((static_cast<std::uint64_t>(r.orderId) << 32) | r.printID).second) {
        NSDK_LOGF(trace, "already set order[%d] print[%d]", r.orderId, r.printID);
        continue;
      }
      // Closes the gaps in place; kept never exceeds i, so no unread entry is overwritten.
      if (kept != i) entries[kept] = entries[i];
      ++kept;
    }
    entries.resize(kept);

    const std::string final = nsdk::names::InstallDir() + nsdk::log::Format("/que_snap_%02d.dat", m_printerNo);
    const std::string work = final + ".work";
    // Truncation discards what a failed run left in the work file, and O_NOFOLLOW makes the open
    // fail if that name is a symbolic link. The umask can narrow the mode given here, which is why
    // fchmod sets it again.
    int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      NSDK_LOGF(error, "snap file open error (%s: %s)", work.c_str(), std::strerror(errno));
    } else {
      NSDK_LOGF(debug, "workfile = [%s]", work.c_str());
      ::fchmod(fd, 0644);
      // Records follow each other without a header: 3 requests make 3 x 284 = 852 bytes, and empty
      // queues give an empty file.
      std::vector<unsigned char> bytes(entries.size() * sizeof(QueueSnapRecord));
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        std::memcpy(bytes.data() + i * sizeof(QueueSnapRecord), &e.record, sizeof e.record);
        // Spares the time conversion for each record when debug lines are off.
        if (nsdk::log::Enabled(nsdk::log::Severity::debug)) {
          std::time_t t = static_cast<std::time_t>(e.record.requestTime);
          std::tm tm{};
          if (::localtime_r(&t, &tm))
            NSDK_LOGF(debug,
                      "snapData = queue[%d] order[%d] print[%d] status[%d] "
                      "time[%04d/%02d/%02d %02d:%02d:%02d] cancel[%d] filename[%s]",
                      e.queue, e.record.orderId, e.record.printID, e.record.status, tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, e.record.cancel,
                      e.record.filename);
        }
      }
      // Synced before the rename, so that the final name does not come to stand for contents that
      // have not reached the disk.
      bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
      // Close can report a write error that came late, so its result counts as well.
      if (::close(fd) != 0) ok = false;
      if (!ok) {
        NSDK_LOGF(error, "snap file write error (%s: %s)", work.c_str(), std::strerror(errno));
      } else {
        NSDK_LOGF(debug, "snapfile = [%s]", final.c_str());
        // Renamed over the old file: a reader finds the old or the new one whole.
        if (::rename(work.c_str(), final.c_str()) != 0)
          NSDK_LOGF(error, "snap file rename error (%s: %s)", final.c_str(), std::strerror(errno));
        else
          ret = 0;
      }
    }
  } catch (...) {
    NSDK_LOGF(error, "Exception %s", nsdk::log::ExceptionText().c_str());
    ret = 1;
  }
  NSDK_LOGF(info, "[%d] end ret = %d", m_printerNo, ret);
  return ret;
}

// ---------------------------------------------------------------------------
// Settings of the owner

WaveFormSwitchingData* SdkJobMngQueueObj::GetWaveFormSwitchingData() {
  return m_pJobManagement ? m_pJobManagement->GetWaveFormSwitchingData() : nullptr;
}

bool SdkJobMngQueueObj::CheckCleaningJobThreshold() {
  if (!m_pJobManagement) return false;
  // Without an owner there are no thresholds, and the answer is no.
  const CleaningJobInfo* info = m_pJobManagement->GetCleaningJobInfo();
  // In 0.1 units like the printer's values, in 64 bits: no setting wraps.
  const std::int64_t temp = static_cast<std::int64_t>(info->uiExecTemperrature) * 10;
  const std::int64_t humid = static_cast<std::int64_t>(info->uiExecHumidity) * 10;
  // This runs on the main thread: a store accessor of its own.
  CommonUtility store;
  PrinterOperatingInfo ope{};
  // When the printer's values cannot be read, the answer is false, the same as for a threshold
  // that is not met.
  if (!store.InitializeSharedMem() || !store.GetPrinterOperatingInfo(m_printerNo, &ope)) {
    NSDK_LOG(error, "[SdkIFUtility::GetPrinterOperationgInfo] Error");
    return false;
  }
  // Warm enough and dry enough, limits included. With settings 25 and 60 the limits are 250 and
  // 600: a head at 255 and 580 passes, one at 255 and 601 does not.
  const bool ret = ope.HeadTemp >= temp && ope.HeadHumidity <= humid;
  NSDK_LOGF(debug, "m_printerNo [%d] uiExecTemperrature [%lld] uiExecHumidity [%lld] ", m_printerNo,
            static_cast<long long>(temp), static_cast<long long>(humid));
  NSDK_LOGF(debug, "ret [%d] opeInfo.iHeadTemp [%d] opeInfo.iHeadHumidity [%d] ", ret, ope.HeadTemp, ope.HeadHumidity);
  return ret;
}

// Must not lock m_mutex: FreePrintInfo calls this with the mutex held, and std::mutex cannot be
// taken twice by one thread.
void SdkJobMngQueueObj::ResetCleanFlag() {
  NSDK_LOGF(debug, "[%d]", m_printerNo);
  m_bCleanFlag = false;
  if (!m_pJobManagement) return;
  // The job type is put back only in manager status 1; the process flag below is cleared in any
  // status.
  if (m_pJobManagement->GetJobManagerStatus() == 1) {
    m_pJobManagement->SetCleaningJobExecType(jobTypeBeginJob);
    NSDK_LOGF(debug, "[%d] SetCleaningJobExecType(jobTypeBeginJob)", m_printerNo);
  }
  m_pJobManagement->SetProcessFlag(false);
}

// ---------------------------------------------------------------------------
// Logs and copies

void SdkJobMngQueueObj::debugLog(const char* function, const char* tag) {
  // Reads the queue sizes, so the caller must hold the lock.
  if (!nsdk::log::Enabled(nsdk::log::Severity::info)) return;
  NSDK_LOGF(info, "★★%02d★★ %-20s[%-3s]QueCount => shel:%-3zu wait:%-3zu print:%-3zu force:%-3zu", m_printerNo,
            function, tag, m_shelterQueue.elements.size(), m_printWaitQueue.elements.size(),
            m_printingQueue.elements.size(), m_forcePrintQueue.elements.size());
}

void SdkJobMngQueueObj::debugDetailLog(PrintQueue& queue, const char* function, const char* tag) {
  NSDK_LOGF(debug, "★★%02d★★ %-20s[%-3s]QueCount => %zu (%s)", m_printerNo, function, tag, queue.elements.size(),
            queue.name.c_str());
  // One line per record only when asked for: a long queue would hold the
  // lock for as long as the lines take.
  if (!nsdk::log::Enabled(nsdk::log::Severity::trace)) return;
  int i = 0;
  for (const CPrintInfo* r : queue.elements) {
    if (r)
      NSDK_LOGF(trace, "★★%02d★★ %-20s[%-3s] => [%03d] hndl:0x%08x, order:0x%08x print:0x%08x (p:%d), s:%d-e:%d-i:%d",
                m_printerNo, function, tag, i, r->hPrinter, r->orderId, r->printID, r->priority, r->jobStart,
                r->jobEnd, r->status);
    // Null entries are counted too, so the printed index is the real position in the queue.
    ++i;
  }
}

SdkJobMngQueueObj::Counts SdkJobMngQueueObj::GetCounts() {
  // One lock for all four sizes: a record on its way between two queues is not missed or counted
  // twice.
  std::lock_guard<std::mutex> g(m_mutex);
  return {m_shelterQueue.elements.size(), m_printWaitQueue.elements.size(), m_printingQueue.elements.size(),
          m_forcePrintQueue.elements.size()};
}

// Returns records by value, so the caller can read them after the queue has released its own. Null
// entries are skipped, so the result can be shorter than the size from GetCounts.
std::vector<CPrintInfo> SdkJobMngQueueObj::CopyQueue(const PrintQueue& queue) {
  std::vector<CPrintInfo> out;
  out.reserve(queue.elements.size());
  for (const CPrintInfo* r : queue.elements)
    if (r) out.push_back(*r);
  return out;
}

std::vector<CPrintInfo> SdkJobMngQueueObj::CopyPrintWait() {
  std::lock_guard<std::mutex> g(m_mutex);
  return CopyQueue(m_printWaitQueue);
}

std::vector<CPrintInfo> SdkJobMngQueueObj::CopyPrinting() {
  std::lock_guard<std::mutex> g(m_mutex);
  return CopyQueue(m_printingQueue);
}

std::vector<CPrintInfo> SdkJobMngQueueObj::CopyShelter() {
  std::lock_guard<std::mutex> g(m_mutex);
  return CopyQueue(m_shelterQueue);
}

std::vector<ForcePrintInfo> SdkJobMngQueueObj::CopyForcePrint() {
  std::lock_guard<std::mutex> g(m_mutex);
  std::vector<ForcePrintInfo> out;
  for (const ForcePrintInfo* f : m_forcePrintQueue.elements)
    if (f) out.push_back(*f);
  return out;
}

enmPreCancelRet SdkJobMngQueueObj::GetCancelReason() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_uiCancelReason;
}

void SdkJobMngQueueObj::PutPrintingForTest(const CPrintInfo& record) {
  auto* r = new CPrintInfo(record);
  std::lock_guard<std::mutex> g(m_mutex);
  m_printingQueue.elements.push_back(r);
  // The current order follows the record, as the moves and UpdateForOrderEnd depend on this pair.
  m_uiCurPrinterHandle = r->hPrinter;
  m_uiCurOrderId = r->orderId;
}

void SdkJobMngQueueObj::SetCurrentOrderForTest(std::uint32_t hPrinter, std::uint32_t orderId) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_uiCurPrinterHandle = hPrinter;
  m_uiCurOrderId = orderId;
}
