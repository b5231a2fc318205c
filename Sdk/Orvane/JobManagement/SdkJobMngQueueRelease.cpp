// How prints leave the queues on a cut, a printer error or an image error,
// and the force-print decisions after a paper mismatch.
#include <algorithm>

#include "CommonUtility.h"
#include "SdkImageProcIF.h"
#include "SdkJobManagement.h"
#include "SdkJobMngLog.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"
#include "nsdk_clock.h"
#include "nsdk_ipc_codes.h"

namespace {

// FreeForceForError looks for this code in the printer state. One hit throws away the queued
// decisions and the force flags.
constexpr std::uint32_t kErrForceReset = 0x80029416u;  // a printer error that drops the force decisions

}  // namespace

// Takes no lock itself: the callers in this file already hold m_mutex. Without a pipeline, or with
// the flag down, nothing happens. The flag is lowered at the end, so a second error right after
// the first does not end the same division twice. The text in why goes only to the log.
void SdkJobMngQueueObj::EndDivideIfMarked(const char* why, std::uint32_t hPrinter) {
  SdkImageProcIF* pipeline = Pipeline();
  if (!pipeline || !pipeline->GetIsDivideMagFlag()) return;
  QUEUE_LOGF(info, "%s->call EndJobDivideSent hPrinter[%d]", why, hPrinter);
  if (SdkJobMngUtil* util = Util()) util->EndJobDivideSent(hPrinter);
  pipeline->SetIsDivideMagFlag(false);
}

// ---------------------------------------------------------------------------
// The cut

std::uint32_t SdkJobMngQueueObj::FreeResouceForCutNotify() {
  // Held to the end, so the helpers called from here must not lock m_mutex again. The same goes
  // for the other entry points that take it.
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  std::uint32_t hPrinter = 0;
  // Cuts come in printing order, so one cut settles exactly the front record. With records A and B
  // queued, the first cut ends A and the second ends B.
  if (!m_printingQueue.elements.empty()) {
    CPrintInfo* r = m_printingQueue.dequeue();
    if (r && r->transferFailed != 0) {
      // The paper of a copy that lost band data: no print, and no other
      // copy's cut.
      QUEUE_LOGF(info, "[%d] cut of hndl:0x%08x order:0x%08x print:0x%08x, ended for lost band data: not printed",
                 m_printerNo, r->hPrinter, r->orderId, r->printID);
      // The handle is saved before the record is deleted, because the division step below still
      // needs it.
      hPrinter = r->hPrinter;
      delete r;
    } else if (r) {
      // Completed with 0, the result of a print that came out, where the error paths of this file
      // pass 2 or the failure's own code.
      JobNtCmpltForFree(r, 0);
      hPrinter = r->hPrinter;
      delete r;
    }
  } else {
    QUEUE_LOGF(info, "[%d] cut without a print being printed: nothing completed", m_printerNo);
  }
  SdkImageProcIF* pipeline = Pipeline();
  // The division goes on only when the last printing record has left. While one remains, its paper
  // still belongs to the part before the division, and a later cut comes back here.
  if (pipeline && pipeline->GetIsDivideMagFlag() && m_printingQueue.elements.empty()) {
    if (SdkJobMngUtil* util = Util()) util->ExecuteJobDivideSent(hPrinter);
  }
  debugLog(__func__, "out");
  return 0;
}

// ---------------------------------------------------------------------------
// Printer errors

void SdkJobMngQueueObj::FreeResourceForError(bool releaseAll) {
  // Two outcomes: with releaseAll the three queues are released with result 2 and cleared.
  // Otherwise the prints that remain go back to the wait queue to be printed again.
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  std::uint32_t hPrinter = 0;
  if (m_printWaitQueue.elements.empty()) {
    QUEUE_LOGF(info, "[%d] m_printWaitQueue empty", m_printerNo);
  } else if (!m_printWaitQueue.elements.front()) {
    QUEUE_LOGF(info, "[%d] m_printWaitQueue.dequeue NULL", m_printerNo);
  } else {
    // Read before anything is released: the releases below may delete this record, and
    // EndDivideIfMarked needs the handle at the end. It stays 0 when the wait queue is empty or
    // starts with a null entry.
    hPrinter = m_printWaitQueue.elements.front()->hPrinter;
  }
  FreePrintInfo(m_printingQueue, releaseAll, 2);
  if (releaseAll) {
    FreePrintInfo(m_printWaitQueue, true, 2);
    FreePrintInfo(m_shelterQueue, true, 2);
    ClearALL();
  } else {
    FreePrintInfoForCancel(m_printingQueue);
    // Must come before the records are moved back. A lost copy has already been reported as ended
    // in error; moved to the wait queue it would be printed after all.
    DropLostCopies(m_printingQueue);
    // Back to state 0, since the states 2 to 5 describe a transfer that the error has ended.
    // GetEnablePrintItem gives a new state when it takes the print again.
    for (CPrintInfo* r : m_printingQueue.elements)
      if (r) r->status = 0;
    // Printed again first.
    FripALLFront(m_printingQueue, m_printWaitQueue);
    QUEUE_LOGF(debug, "[%d] call ResetCleanFlag", m_printerNo);
    ResetCleanFlag();
    FreeForceForError();
  }
  EndDivideIfMarked("PrintError", hPrinter);
  debugLog(__func__, "out");
}

void SdkJobMngQueueObj::FreeForceForError() {
  // Works on a copy of the printer state. If that cannot be read, decisions and flags stay as they
  // are.
  strPrinterStateType state;
  if (!ReadPrintInfo(state)) return;
  bool found = false;
  // The printer can hold several errors at once, so every slot is looked at; the code may stand in
  // any of them.
  for (std::uint32_t code : state.dwErrorCode) found = found || code == kErrForceReset;
  if (!found) return;
  QUEUE_LOGF(info, "[%d] error 0x%08x: the force-print decisions are dropped", m_printerNo, kErrForceReset);
  DropForceDecisions();
  // DropForceDecisions reaches only orders that still have a queued decision, and only in the wait
  // queue. This pass also clears prints whose decision is already gone and those in the shelter
  // queue.
  ClearForceFlagAll();
}

// ---------------------------------------------------------------------------
// Copies that lost band data on their way to the printer

void SdkJobMngQueueObj::FreeResourceForLostCopy(std::uint32_t result, std::uint32_t hPrinter, std::uint32_t orderId,
                                                std::uint32_t printID, std::uint32_t notCutBefore) {
  // Ends one copy in error while its siblings go on. The copy is found first, then reported, then
  // either removed at once or left in the queue as a marked place for its cut.
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  // The copies of one print are alike, so the copy is known by its place:
  // the copies sent before it stand ahead of it until their cuts come, and
  // the main thread counts those whose cuts it has not seen (it tells the
  // cuts it sees before this notice, so they have left the queue already).
  // The first copy not ended would be wrong when the printer cut the copy
  // before it just before the failure and the cut is not seen yet.
  auto isCopy = [&](const CPrintInfo* r) {
    // Copies already ended are left out, so a second notice for the same print cannot end the same
    // copy twice.
    return r && r->transferFailed == 0 && SameOrder(r, hPrinter, orderId) && r->printID == printID;
  };
  const auto& printing = m_printingQueue.elements;
  CPrintInfo* lost = nullptr;
  // notCutBefore is used as an index from 0: with 2 copies still uncut ahead, the third record is
  // tested. The size check comes first, as the count may reach past the end of the queue.
  if (notCutBefore < printing.size() && isCopy(printing[notCutBefore])) {
    lost = printing[notCutBefore];
  } else {
    for (CPrintInfo* r : printing) {
      // Fallback from the front: the oldest copy of the print that has not ended yet is taken.
      if (isCopy(r)) {
        lost = r;
        break;
      }
    }
    if (lost)
      QUEUE_LOGF(warning,
                 "[%d] lost band data of hndl:0x%08x order:0x%08x print:0x%08x: no copy of it behind %u copies not "
                 "cut, the first one not ended taken",
                 m_printerNo, hPrinter, orderId, printID, notCutBefore);
  }
  if (!lost) {
    QUEUE_LOGF(info, "[%d] lost band data of hndl:0x%08x order:0x%08x print:0x%08x: no copy of it is printing",
               m_printerNo, hPrinter, orderId, printID);
  } else {
    // The kind must not be 0, because 0 in transferFailed means that nothing was lost, and 0 as a
    // result reports a good print. So 0 and 1 become 2, while any other result, say 7, is passed
    // on as it is.
    const std::uint32_t kind = result == 0 || result == 1 ? 2 : result;
    QUEUE_LOGF(error, "[%d] copy of hndl:0x%08x order:0x%08x print:0x%08x lost band data (0x%08x): ended in error",
               m_printerNo, hPrinter, orderId, printID, result);
    // Reported while the record still exists; the branch below may delete it.
    JobNtCmpltForFree(lost, kind);
    if (result == nsdk::ipc::kResultNoCutPosition) {
      // No sheet of its own comes out: no cut to wait for.
      auto& e = m_printingQueue.elements;
      // The search cannot fail: lost was taken from this same queue under the same lock.
      e.erase(std::find(e.begin(), e.end(), lost));
      delete lost;
    } else {
      // The record keeps its place so that the cut of its paper takes it and not the next copy.
      // FreeResouceForCutNotify then deletes it without a second report.
      lost->transferFailed = kind;
      // Start of the wait in CheckPrintOrder, after which a new job no longer holds back for this
      // cut.
      lost->transferFailedAt = nsdk::clk::Now();
    }
  }
  debugLog(__func__, "out");
}

// Deletes the marked copies without any notice, since FreeResourceForLostCopy has already sent
// theirs. The caller holds m_mutex. Null entries stay in place.
void SdkJobMngQueueObj::DropLostCopies(PrintQueue& queue) {
  auto& e = queue.elements;
  for (auto it = e.begin(); it != e.end();) {
    if (*it && (*it)->transferFailed != 0) {
      delete *it;
      // erase gives the iterator of the following element, so the loop steps forward only in the
      // other branch. Stepping here too would skip a record.
      it = e.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------
// Image errors

void SdkJobMngQueueObj::FreeResouceForImgError(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  // The order matters: count the failure, release what is to be released, drop the lost copies,
  // and only then move the rest of the printing queue ahead of the waiting prints.
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  // Searched from the back, so of several copies the one sent last goes back to state 0. The
  // search ends at the first hit.
  for (auto it = m_printingQueue.elements.rbegin(); it != m_printingQueue.elements.rend(); ++it) {
    CPrintInfo* r = *it;
    if (SameOrder(r, hPrinter, orderId) && r->printID == printID) {
      r->status = 0;
      break;
    }
  }
  // The failure counts for every copy of the print: at the limit the print
  // is completed with 2 like one whose release mode says so, instead of
  // being tried for ever.
  std::uint32_t failures = 0;
  for (PrintQueue* q : {&m_printingQueue, &m_printWaitQueue, &m_shelterQueue}) {
    for (CPrintInfo* r : q->elements) {
      if (SameOrder(r, hPrinter, orderId) && r->printID == printID) {
        // Counting stops at the limit. With a limit of 3, copies at 2 and 1 go to 3 and 2,
        // failures becomes 3 and the print is given up.
        if (r->imageErrors < kImageErrorLimit) ++r->imageErrors;
        failures = std::max(failures, r->imageErrors);
      }
    }
  }
  if (failures >= kImageErrorLimit)
    QUEUE_LOGF(error, "[%d] image of hndl:0x%08x order:0x%08x print:0x%08x failed %u times: the print is given up",
               m_printerNo, hPrinter, orderId, printID, failures);
  FreePrintInfoForPrint(m_printingQueue, hPrinter, orderId, printID, 2, 0);
  FreePrintInfoForPrint(m_printWaitQueue, hPrinter, orderId, printID, 2, 0);
  // As after a printer error, copies already ended must be gone before the queue is moved back for
  // printing.
  DropLostCopies(m_printingQueue);
  FripALLFront(m_printingQueue, m_printWaitQueue);
  EndDivideIfMarked("ImgErr", hPrinter);
  debugLog(__func__, "out");
}

void SdkJobMngQueueObj::FreeResouceForImgErrorAll() {
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  // Each record is reported under its own identity; the division ends with
  // the handle of the last one.
  std::uint32_t hPrinter = 0;
  // Runs until the queue is empty; null entries are taken out and skipped. Nothing goes back to
  // the wait queue from here, unlike after a single image error.
  while (!m_printingQueue.elements.empty()) {
    CPrintInfo* r = m_printingQueue.dequeue();
    if (!r) continue;
    JobNtCmpltForFree(r, 2);
    hPrinter = r->hPrinter;
    delete r;
  }
  FreePrintInfoForPrint(m_printWaitQueue, hPrinter, 0, 0, 2, 0);
  EndDivideIfMarked("ErrAll", hPrinter);
  debugLog(__func__, "out");
}

// ---------------------------------------------------------------------------
// The all-idle check and the force prints

bool SdkJobMngQueueObj::ChekEnablePrintItem(std::uint32_t paperWidth, std::uint32_t paperKind,
                                            std::uint32_t paperWord0) {
  // The decisions are brought in line with the loaded paper first. The answer says only that
  // something waits, not that it may print now; GetEnablePrintItem settles that.
  std::lock_guard<std::mutex> g(m_mutex);
  FreeForceFlagForStatusChng(paperWidth, paperKind, paperWord0);
  return !m_printWaitQueue.elements.empty();
}

// The three arguments are not used: the paper is read from the printer state and compared with the
// one CheckPrintOrder noted at its last paper check.
void SdkJobMngQueueObj::FreeForceFlagForStatusChng(std::uint32_t, std::uint32_t, std::uint32_t) {
  strPrinterStateType state;
  if (!ReadPrintInfo(state)) return;
  const VQSSTR_PaperInfo& now = state.paperInfo;
  if (now.paperWidth != m_mismatchPaperInfo.paperWidth && now.paperType != m_mismatchPaperInfo.paperType) {
    // The new paper becomes the one to compare with, so the next call with the same roll finds no
    // change.
    m_mismatchPaperInfo = now;
    DropForceDecisions();
    return;
  }
  QUEUE_LOGF(debug, "[%d] Force Print Info Stay.", m_printerNo);
}

// The queue owns its entries. Each is used to clear the flags of its order and then deleted, so
// the fields are read before the delete.
void SdkJobMngQueueObj::DropForceDecisions() {
  while (!m_forcePrintQueue.elements.empty()) {
    ForcePrintInfo* f = m_forcePrintQueue.dequeue();
    if (!f) continue;
    ClearForceFlag(f->hPrinter, f->orderId);
    delete f;
  }
}

void SdkJobMngQueueObj::InsertForceQueue(CPrintInfo* print, std::uint32_t paperWidth, std::uint32_t paperKind,
                                         std::uint32_t paperWord0) {
  // Filled by position, so the values must follow the field order of ForcePrintInfo. Note that
  // paperWord0 stands before paperKind here, the reverse of the parameter list.
  auto* f = new ForcePrintInfo{print->hPrinter, print->orderId, print->printID,   print->printSizeB, print->paperType,
                               print->printParam19, paperWidth,   paperWord0,       paperKind};
  m_forcePrintQueue.elements.push_back(f);
  QUEUE_LOGF(info, "[%d] force decision asked: hndl:0x%08x order:0x%08x print:0x%08x paper %u width %u", m_printerNo,
             f->hPrinter, f->orderId, f->printID, f->paperType, f->printSizeB);
}

// Only the oldest decision counts, and it is compared by paper and width, not by order. A match
// stays queued, so further prints on that paper pass too. With a decision for paper 5 and width
// 2100 in front, a print of paper 5 and width 1000 removes it and gets false.
bool SdkJobMngQueueObj::CheckForcePrint(CPrintInfo* print) {
  if (m_forcePrintQueue.elements.empty()) return false;
  ForcePrintInfo* first = m_forcePrintQueue.elements.front();
  if (first && first->paperType == print->paperType && first->printSizeB == print->printSizeB) {
    print->forcePrint = 1;
    return true;
  }
  delete m_forcePrintQueue.dequeue();
  QUEUE_LOGF(info, "[%d] force decision of another paper dropped", m_printerNo);
  return false;
}

// The client's answer to the mismatch question. With 1 the print is released with its force flag;
// with another value the decision is dropped and the print goes back to state 0, so the next
// selection checks the paper afresh.
void SdkJobMngQueueObj::UpdateForForcePrint(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t uiForcePrint) {
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  if (m_printWaitQueue.elements.empty()) {
    QUEUE_LOGF(info, "[%d] print wait item none", m_printerNo);
  } else if (uiForcePrint == 1) {
    // Copies, because CheckForcePrintItem may replace a pair of zeros by the order it finds.
    std::uint32_t h = hPrinter, o = orderId;
    if (CheckForcePrintItem(&h, &o)) UpdateForceFlag(h, o);
  } else if (SameOrder(m_printWaitQueue.elements.front(), hPrinter, orderId)) {
    m_printWaitQueue.elements.front()->status = 0;
    UpdateForcePrintEnd(hPrinter, orderId);
  }
  debugLog(__func__, "out");
}

// Zero for both values means the oldest decision, whose identity is written back to the caller.
// True only if a decision for the order is queued, so an answer nobody asked for changes nothing.
bool SdkJobMngQueueObj::CheckForcePrintItem(std::uint32_t* hPrinter, std::uint32_t* orderId) {
  if (*hPrinter == 0 && *orderId == 0 && !m_forcePrintQueue.elements.empty() && m_forcePrintQueue.elements.front()) {
    *hPrinter = m_forcePrintQueue.elements.front()->hPrinter;
    *orderId = m_forcePrintQueue.elements.front()->orderId;
  }
  for (const ForcePrintInfo* f : m_forcePrintQueue.elements)
    if (f && f->hPrinter == *hPrinter && f->orderId == *orderId) return true;
  return false;
}

// Covers all waiting copies of the order's first print, not the whole order. With prints 7, 7 and
// 8 waiting, both records of 7 are flagged and 8 is still checked against the paper.
void SdkJobMngQueueObj::UpdateForceFlag(std::uint32_t hPrinter, std::uint32_t orderId) {
  const CPrintInfo* first = nullptr;
  for (const CPrintInfo* r : m_printWaitQueue.elements) {
    if (SameOrder(r, hPrinter, orderId)) {
      first = r;
      break;
    }
  }
  if (!first) return;
  const std::uint32_t printID = first->printID;
  for (CPrintInfo* r : m_printWaitQueue.elements) {
    if (SameOrder(r, hPrinter, orderId) && r->printID == printID) {
      r->forcePrint = 1;
      // Leaves state 1, in which GetEnablePrintItem refuses the head as still in question.
      r->status = 0;
    }
  }
}

// Removes one decision, the oldest of the order. The return directly after erase is needed, as the
// iterator is no longer valid.
void SdkJobMngQueueObj::UpdateForcePrintEnd(std::uint32_t hPrinter, std::uint32_t orderId) {
  auto& e = m_forcePrintQueue.elements;
  for (auto it = e.begin(); it != e.end(); ++it) {
    if (*it && (*it)->hPrinter == hPrinter && (*it)->orderId == orderId) {
      delete *it;
      e.erase(it);
      return;
    }
  }
}

void SdkJobMngQueueObj::ClearForceFlag(std::uint32_t hPrinter, std::uint32_t orderId) {
  for (CPrintInfo* r : m_printWaitQueue.elements)
    if (SameOrder(r, hPrinter, orderId)) r->forcePrint = 0;
}

void SdkJobMngQueueObj::ClearForceFlagAll() {
  for (PrintQueue* q : {&m_printWaitQueue, &m_shelterQueue})
    for (CPrintInfo* r : q->elements)
      if (r) r->forcePrint = 0;
}
