// Next-print selection: which print the image pipeline may take now, when
// the job it has open must be divided, and the print states the pipeline
// reports back.
#include <algorithm>
#include <cstring>
#include <string>

#include "CommonUtility.h"
#include "SdkImageProcIF.h"
#include "SdkJobManagement.h"
#include "SdkJobMngLog.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"

namespace {

// The unit states in which CheckPrintOrder lets a print go. A new job needs 2 or 9; a print that
// follows within a job may also go at 3 or 4.
constexpr std::uint32_t kUnitIdleOk = 2;      // IDLE_OK
constexpr std::uint32_t kUnitPrintOk = 3;     // PRINT_OK
constexpr std::uint32_t kUnitFPrintOk = 4;    // FPRINT_OK
constexpr std::uint32_t kUnitPowerSave = 9;   // POWERSAVE
// Bounds the section scan whatever KeyNum the ini file gives.
constexpr int kMaxPaperSections = 9999;

// Copies of a print share all three values, so a hit names the print and not one copy. The callers
// that need a certain copy also test its status.
bool SamePrint(const CPrintInfo* r, std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  return SameOrder(r, hPrinter, orderId) && r->printID == printID;
}

// x lies within 1 mm of the roll width w (0.1 mm units, unsigned: a width
// below 10 matches nothing).
bool WithinWidth(std::uint32_t x, std::uint32_t w) { return w - 10 <= x && x <= w + 10; }

}  // namespace

// Null when the manager info is not set, so callers test the result before use.
SdkImageProcIF* SdkJobMngQueueObj::Pipeline() const {
  return m_pJobManagerInfo ? m_pJobManagerInfo->pImageProcManager : nullptr;
}

SdkJobMngUtil* SdkJobMngQueueObj::Util() const { return m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngUtil : nullptr; }

// Copies the state, so that a caller judges one snapshot throughout. On failure out is left
// untouched and the error goes to the main side. It also creates m_pStore, on which
// CheckPrintOrder relies later.
bool SdkJobMngQueueObj::ReadPrintInfo(strPrinterStateType& out) {
  if (!m_pStore) m_pStore = std::make_unique<CommonUtility>();
  const strPrinterStateType* state = m_pStore->GetPrintInfo(m_printerNo);
  if (!state) {
    QUEUE_LOGF(error, "[%d] GetPaperInfo Fail.", m_printerNo);
    SdkJobMngUtil* util = Util();
    // A missing util counts as a failed send; the test order keeps it from being called through a
    // null pointer.
    if (!util || util->JobNtErrorSent(kJobErrNoHandler) != 0) QUEUE_LOGF(error, "[%d] Main Send Fail.", m_printerNo);
    return false;
  }
  out = *state;
  return true;
}

// ---------------------------------------------------------------------------
// Selection

std::uint32_t SdkJobMngQueueObj::GetEnablePrintItem(CPrintInfo* out, bool bJobStart) {
  // Returns 1 when a print was taken, 0 when none may go now, 2 when the pipeline is full and 3
  // when the open job must be divided first. On entry out holds the previous print, which
  // CheckNeedJobDivide compares with; it is overwritten only when 1 is returned.
  if (!out) {
    QUEUE_LOGF(error, "[%d] no record to fill", m_printerNo);
    return 0;
  }
  std::lock_guard<std::mutex> g(m_mutex);
  debugLog(__func__, "in");
  // The name is written out because __func__ inside a lambda would give the lambda's own name.
  auto stop = [&](std::uint32_t result) {
    debugLog("GetEnablePrintItem", "out");
    return result;
  };
  if (m_uiPrintCntrl == 1) {
    QUEUE_LOGF(info, "[%d] print ctrl status = stop", m_printerNo);
    return stop(0);
  }
  if (m_pJobManagement && m_pJobManagement->GetProcessFWUpdateFlag()) {
    QUEUE_LOGF(info, "m_printerNo[%d] print process FWUpdate", m_printerNo);
    return stop(0);
  }
  if (m_cancelOrderInfo.CountCancelOrderInfo() > 0) {
    QUEUE_LOGF(info, "[%d] print cancel stopping", m_printerNo);
    return stop(0);
  }
  // Costs one round after a stop: this call only sets the flag and returns 0, and the next one
  // goes on to select.
  if (!m_bIsStopRelease) {
    m_bIsStopRelease = true;
    QUEUE_LOGF(info, "[%d] print cancel resume ready or Cleaning job resume ready", m_printerNo);
    return stop(0);
  }
  if (m_printWaitQueue.elements.empty()) {
    QUEUE_LOGF(info, "[%d] print item none", m_printerNo);
    return stop(0);
  }
  CPrintInfo* head = m_printWaitQueue.elements.front();
  if (!head) {
    QUEUE_LOGF(error, "[%d] print item is NULL", m_printerNo);
    return stop(0);
  }
  // CheckPrintOrder set this state when it asked the client about the paper. The head blocks those
  // behind it until UpdateForForcePrint puts it back to 0.
  if (head->status == 1) {
    QUEUE_LOGF(info, "[%d] Alrady Force Print Question", m_printerNo);
    return stop(0);
  }
  if (bJobStart && m_pJobManagement) m_pJobManagement->GetWaveFormSwitchingInfo();
  // Must run before the divide check, which compares imageQuality and picks the halftone type by
  // it.
  ChangeImageQualityMattePrintItem(head);
  if (!CheckPrintOrder(head, bJobStart)) return stop(0);
  // The head stays in the wait queue and out stays unchanged, so the same print can be offered
  // again once the job has been divided.
  if (CheckNeedJobDivide(head, out)) return stop(3);
  // Records in state 5 only wait for their cut and take no place in the pipeline. States 5, 4 and
  // 2 count as two, so the pipeline is full; 5, 5 and 2 count as one, and another print may go.
  int below5 = 0;
  for (const CPrintInfo* r : m_printingQueue.elements)
    if (r && r->status < 5) ++below5;
  if (below5 >= 2) {
    QUEUE_LOGF(info, "[%d] printing item Full. Waiting now", m_printerNo);
    return stop(2);
  }
  // Last of the checks because it adds the print's area to the dry mode total. Placed earlier, a
  // print refused by a later check would be counted again at each try.
  if (!DryModeSelection(head)) return stop(0);

  // Take the head.
  m_printWaitQueue.dequeue();
  ChangeImageQualityMattePrintItem(head);
  head->status = 2;
  // The caller's cancel flag must survive the copy of the whole record.
  const bool keepCancel = out->cancelFlag;
  *out = *head;
  out->cancelFlag = keepCancel;
  m_uiCurPrinterHandle = head->hPrinter;
  m_uiCurOrderId = head->orderId;
  // Its bands wait while the previous print's still go.
  if (!m_printingQueue.elements.empty()) {
    CPrintInfo* newest = m_printingQueue.elements.back();
    if (newest && newest->status == 2) {
      head->status = 3;
      newest->status = 4;
    }
  }
  // The printing queue now owns the record; out holds only a copy, so later state changes do not
  // show there.
  m_printingQueue.elements.push_back(head);
  debugDetailLog(m_printingQueue, __func__, "out");
  debugLog(__func__, "out");
  return 1;
}

// Checks the printer first and the paper last. A paper mismatch sends a question to the client, so
// that part may be reached only when everything else is ready. The caller holds m_mutex.
bool SdkJobMngQueueObj::CheckPrintOrder(CPrintInfo* print, bool bJobStart) {
  strPrinterStateType state;
  if (!ReadPrintInfo(state)) return false;
  const std::uint32_t unit = state.unitInfo.allPrm;
  const bool allowed = bJobStart ? (unit == kUnitIdleOk || unit == kUnitPowerSave)
                                 : (unit == kUnitIdleOk || unit == kUnitPrintOk || unit == kUnitFPrintOk ||
                                    unit == kUnitPowerSave);
  if (!allowed) {
    QUEUE_LOGF(debug, "[%d] Wait Enqueue.Status is not salldlok. %x", m_printerNo, unit);
    return false;
  }
  if (bJobStart && !m_printingQueue.elements.empty()) {
    // Copies ended for lost band data wait for a cut that may never come
    // (the printer got no cut position for them): a new job waits for it a
    // while, never for ever.
    const nsdk::clk::Millis now = nsdk::clk::Now();
    const bool onlyLostAndOld =
        std::all_of(m_printingQueue.elements.begin(), m_printingQueue.elements.end(), [&](const CPrintInfo* r) {
          // Each copy is measured from its own time stamp. One copy that is not lost, or one lost
          // copy a millisecond short of the limit, keeps the new job waiting.
          return r && r->transferFailed != 0 && now - r->transferFailedAt >= kLostCopyCutWaitMs;
        });
    if (!onlyLostAndOld) {
      QUEUE_LOGF(debug, "[%d] Wait Enqueue.PrevOrder not End.", m_printerNo);
      return false;
    }
    QUEUE_LOGF(info, "[%d] %zu copies ended for lost band data got no cut within %lld ms: not waited for", m_printerNo,
               m_printingQueue.elements.size(), static_cast<long long>(kLostCopyCutWaitMs));
    // These copies were reported when they failed, so they are only deleted. The queue is empty
    // afterwards, as a new job requires.
    DropLostCopies(m_printingQueue);
  }
  // m_pStore is set here because ReadPrintInfo succeeded above.
  if (!m_pStore->IsPEPrintReady(m_printerNo, bJobStart)) {
    QUEUE_LOGF(debug, "PE status is not ready!! IsPEReady = %d", m_pStore->IsPEReady(m_printerNo) ? 1 : 0);
    return false;
  }
  if (m_pJobManagement && m_pJobManagement->GetHeadCleaningFlag()) {
    // Steady milliseconds modulo 2^32: the difference is right across a wrap.
    const std::uint32_t stamp = m_pJobManagement->GetHeadCleaningTime();
    // For example, with a stamp of 4294967000 and a clock that has wrapped to 200, the difference
    // is 496 ms.
    const std::uint32_t elapsed = static_cast<std::uint32_t>(nsdk::clk::Now()) - stamp;
    // The wait time counts in steps of 100 ms: 50 means 5000 ms, and after 1200 ms there are 3800
    // left. The product is formed in 64 bits so that a large value cannot overflow.
    const std::uint64_t wait = std::uint64_t{m_pJobManagement->GetHeadCleaningWaitTime()} * 100;
    if (wait > elapsed) {
      QUEUE_LOGF(debug, "Wait Restart by Headcleaning rest[%d](msec)", static_cast<int>(wait - elapsed));
      return false;
    }
    // Cleared before the stamp is read again. The other way round, a hold set between the two
    // steps would be wiped out unseen.
    m_pJobManagement->SetHeadCleaningFlag(false);
    // A notice that stamped the hold again meanwhile keeps it armed.
    if (m_pJobManagement->GetHeadCleaningTime() != stamp) m_pJobManagement->SetHeadCleaningFlag(true);
  }
  // A matching decision skips both the type and the width check.
  if (CheckForcePrint(print)) return true;
  // Must be set before the width check, which reads the roll width from here.
  // FreeForceFlagForStatusChng also compares against it later.
  m_mismatchPaperInfo = state.paperInfo;
  if (print->forcePrint == 1) {
    QUEUE_LOGF(debug, "[%d] Force Print Execute", m_printerNo);
    return true;
  }
  const std::uint32_t loaded = m_mismatchPaperInfo.paperType;
  // A print with paper type 1 goes with whatever paper is loaded, but its width must still fit.
  if (print->paperType == 1 || print->paperType == loaded) {
    if (CheckPrintOrderWidth10mm(print)) return true;
  } else {
    QUEUE_LOGF(warning, "[%d] Paper Type is UnMutching (req:%d - shmem:%d)", m_printerNo, print->paperType, loaded);
  }
  // The paper does not suit the print: the client is asked. The decision is
  // queued only when the question went out; otherwise the print stays in
  // state 0 and the next selection asks again.
  SdkJobMngUtil* util = Util();
  // Only a result of 0 means that the question went out.
  if (util && util->JobNtMismatchSent(print) == 0) {
    InsertForceQueue(print, m_mismatchPaperInfo.paperWidth, m_mismatchPaperInfo.paperType,
                     m_mismatchPaperInfo.reserve);
    // Holds the print at the head of the queue, so later selections do not ask the same question
    // again.
    print->status = 1;
  } else {
    QUEUE_LOGF(error, "[%d] mismatch notice of hndl:0x%08x order:0x%08x print:0x%08x not sent: asked again later",
               m_printerNo, print->hPrinter, print->orderId, print->printID);
  }
  m_uiCurPrinterHandle = print->hPrinter;
  m_uiCurOrderId = print->orderId;
  return false;
}

// The angle tells which side lies across the roll: printSizeB for 1 and 3, printSizeA for 2 and 4.
// With a roll of 2100, sides from 2090 to 2110 fit. Other angles than 1 to 5 never match.
bool SdkJobMngQueueObj::CheckPrintOrderWidth10mm(CPrintInfo* print) {
  const std::uint32_t w = m_mismatchPaperInfo.paperWidth;
  switch (print->imageAngle) {
    case 1:
    case 3:
      if (WithinWidth(print->printSizeB, w)) {
        QUEUE_LOGF(info, "[%d] Paper Width Matching", m_printerNo);
        return true;
      }
      break;
    case 2:
    case 4:
      if (WithinWidth(print->printSizeA, w)) {
        QUEUE_LOGF(info, "[%d] Paper Width Matching", m_printerNo);
        return true;
      }
      break;
    case 5:
      // Angle 5 leaves the choice open: B is tried first, then A, and the result is written into
      // the print. With a roll of 1520, B of 1020 and A of 1520, the angle becomes 2. From then on
      // only that side is tested for this record.
      if (WithinWidth(print->printSizeB, w)) {
        print->imageAngle = 1;
        QUEUE_LOGF(info, "[%d] Paper Width Matching", m_printerNo);
        return true;
      }
      if (WithinWidth(print->printSizeA, w)) {
        print->imageAngle = 2;
        QUEUE_LOGF(info, "[%d] Paper Width(Angle On) Matching", m_printerNo);
        return true;
      }
      break;
    default:
      break;
  }
  QUEUE_LOGF(info, "[%d] Paper Width UnMatching (req:width=%d(px)%d(0.1mm) feed=%d-(px)%d(0.1mm) shmem:width=%d)",
             m_printerNo, print->printSizeB, print->printSizeA, print->sheetWidthPixel, print->sheetFeedPixel, w);
  return false;
}

// The first setting that differs from the previous print ends the comparison with true, as one
// open job holds one set of image settings.
bool SdkJobMngQueueObj::CheckNeedJobDivide(CPrintInfo* next, CPrintInfo* prev) {
  // The halftone type of the head print is known before anything is
  // compared with it, also for the first print of a job.
  if (next->imageQuality != 2) {
    // Stored in the record, so it travels into out when the print is taken and serves as the
    // previous type at the next selection.
    next->htType = loadHTType(next);
    QUEUE_LOGF(trace, "SetHTType:%d", next->htType);
  }
  // A zero handle or order means there is no previous print, so there is nothing to divide from.
  if (prev->hPrinter == 0 || prev->orderId == 0) {
    QUEUE_LOGF(info, "[%d] No Need Check.", m_printerNo);
    return false;
  }
  if (next->imageQuality != prev->imageQuality) {
    QUEUE_LOGF(info, "[%d] [JobDivide] imageQuality unmatch.", m_printerNo);
    return true;
  }
  if (next->gammaMode != prev->gammaMode) {
    QUEUE_LOGF(info, "[%d] [JobDivide] gammaMode unmatch.", m_printerNo);
    return true;
  }
  if (next->brightness != prev->brightness || next->contrast != prev->contrast ||
      next->saturation != prev->saturation || next->cyan != prev->cyan || next->magenta != prev->magenta ||
      next->yellow != prev->yellow) {
    QUEUE_LOGF(info,
               "[%d] [JobDivide] CalibParam unmatch.[pre-now]brightness:%d-%d, contrast:%d-%d, saturation:%d-%d, "
               "cyan:%d-%d, magenta:%d-%d, yellow:%d-%d",
               m_printerNo, prev->brightness, next->brightness, prev->contrast, next->contrast, prev->saturation,
               next->saturation, prev->cyan, next->cyan, prev->magenta, next->magenta, prev->yellow, next->yellow);
    return true;
  }
  // Past the quality check both prints have the same quality, so testing next alone is enough. For
  // quality 2 no type was worked out above, so none is compared.
  if (next->imageQuality != 2 && prev->htType != next->htType) {
    QUEUE_LOGF(info, "[%d] [JobDivide] HtType unmatch. [pre-now]HtType:%d-%d", m_printerNo, prev->htType,
               next->htType);
    return true;
  }
  // A different calibMode divides the job only when the coming print uses colorAdjustMode 2.
  if (next->colorAdjustMode == 2 && next->calibMode != prev->calibMode) {
    QUEUE_LOGF(info, "[%d] [JobDivide] calibMode unmatch. [pre-now]calibMode:%d-%d", m_printerNo, prev->calibMode,
               next->calibMode);
    return true;
  }
  return false;
}

// A fixed htMode decides without a lookup: 2 gives type 2 and 1 gives type 0. For other modes, and
// for quality 2 whatever its mode, the store picks the type by size, quality and paper. An
// unreadable printer state gives 0.
std::uint32_t SdkJobMngQueueObj::loadHTType(CPrintInfo* print) {
  const bool hq = print->imageQuality == 2;
  if (print->htMode == 2 && !hq) return 2;
  if (print->htMode == 1 && !hq) return 0;
  if (!m_pStore) m_pStore = std::make_unique<CommonUtility>();
  const strPrinterStateType* state = m_pStore->GetPrintInfo(m_printerNo);
  if (!state) {
    QUEUE_LOGF(error, "[%d] Common Area Read Fail.", m_printerNo);
    return 0;
  }
  const std::uint32_t width = state->paperInfo.paperWidth;
  const std::uint32_t paper = state->paperInfo.paperType;
  // The side that runs along the roll, the opposite of the one the width check uses. With A 1520
  // and B 1020, angle 1 gives 1520 and angle 2 gives 1020.
  const std::uint32_t length = (print->imageAngle == 1 || print->imageAngle == 3) ? print->printSizeA : print->printSizeB;
  unsigned int type = 0;
  m_pStore->loadHTType(m_printerNo, length, width, print->imageQuality, paper, &type);
  QUEUE_LOGF(debug, "[%d] SdkJobMngQueueObj::loadHTType [%d] uiHtMode[%d] imageQuality[%d]", m_printerNo, type,
             print->htMode, print->imageQuality);
  return type;
}

// Looks up the loaded paper, not the one the print asks for, and raises the quality to 2 if the
// ini file demands it. It never lowers it. GetEnablePrintItem ignores the result, so on failure
// the print goes on with its own quality.
bool SdkJobMngQueueObj::ChangeImageQualityMattePrintItem(CPrintInfo* print) {
  strPrinterStateType state;
  if (!ReadPrintInfo(state)) return false;
  CommonUtility ini;
  if (!ini.Initialize(nsdk::names::InstallFile("PaperDefine.ini").c_str())) {
    QUEUE_LOGF(fatal, "Ini Fail read Fail");
    return false;
  }
  // With a count of zero or less the loop does not run and the paper is reported as not found.
  int n = ini.GetIntIniFileValue("Elements", "KeyNum");
  if (n > kMaxPaperSections) n = kMaxPaperSections;
  const std::uint32_t loaded = state.paperInfo.paperType;
  for (int i = 1; i <= n; ++i) {
    // Section names have at least two digits: 3 gives "03" and 12 gives "12".
    const std::string section = nsdk::log::Format("%02d", i);
    if (static_cast<std::uint32_t>(ini.GetIntIniFileValue(section.c_str(), "PaperType")) != loaded) continue;
    if (ini.GetIntIniFileValue(section.c_str(), "ForceHQPrint") == 1) print->imageQuality = 2;
    // The first section with the loaded type settles it, whether or not it forces the quality.
    return true;
  }
  QUEUE_LOGF(fatal, "PaperType is not found.");
  return false;
}

// False leaves the print in the wait queue, since the caller takes it out only afterwards. Without
// a job manager there is no dry mode and every print passes.
bool SdkJobMngQueueObj::DryModeSelection(const CPrintInfo* head) {
  if (!m_pJobManagement) return true;
  SdkJobManagement& job = *m_pJobManagement;
  // Taken while m_mutex is held. Code that needs both must lock in this order, or two threads
  // could block each other.
  std::lock_guard<std::mutex> dry(job.DryModeMutex());
  DryModeInfo* d = job.GetDryModeInfo();
  d->hPrinter = head->hPrinter;
  const unsigned int state = job.GetDryModeStatus();
  if (state == 0) {
    // A new total starts only when nothing is printing and no area has been counted since the last
    // start.
    if (m_printingQueue.elements.empty() && !d->bJobCounted) d->uiTotalJobArea = 0;
    // Tested before the head's area is added, so the prints already let through decide. If dry
    // mode starts, this print is refused and not counted.
    if (d->bJobCounted && job.CheckStartDryMode(2)) {
      d->uiStartFactor = 2;
      d->bJobCounted = false;
      job.SetDryModeStatus(1);
      QUEUE_LOGF(info, "[%d] Print Cancel.(uiDryModeStatus:%d)", m_printerNo, job.GetDryModeStatus());
      return false;
    }
    job.CalcTotalJobArea(head->printSizeB, head->printSizeA);
    d->bJobCounted = true;
    return true;
  }
  // States 1 and 2 refuse every print. In a later state the print is refused only if the start
  // came from here, with factor 2.
  if (state == 1 || state == 2 || d->uiStartFactor == 2) {
    QUEUE_LOGF(info, "[%d] Print Cancel.(uiDryModeStatus:%d)", m_printerNo, state);
    return false;
  }
  job.CalcTotalJobArea(head->printSizeB, head->printSizeA);
  return true;
}

// ---------------------------------------------------------------------------
// Print states reported by the pipeline, print control

void SdkJobMngQueueObj::UpdatePrintCutWait(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  // Moves one copy per call, the frontmost still in state 2 to 4. With two copies in 4 and 2, the
  // first call changes the front one and the second call the other. State 5 also frees a place in
  // the count of GetEnablePrintItem.
  std::lock_guard<std::mutex> g(m_mutex);
  for (CPrintInfo* r : m_printingQueue.elements) {
    if (SamePrint(r, hPrinter, orderId, printID) && r->status >= 2 && r->status <= 4) {
      r->status = 5;
      QUEUE_LOGF(debug, "[%d] hndl:0x%08x order:0x%08x print:0x%08x waits for its cut", m_printerNo, hPrinter, orderId,
                 printID);
      return;
    }
  }
}

// Only a record in state 3 is let go, and only one per call. A repeated notice finds nothing to
// change.
void SdkJobMngQueueObj::UpdatePrintWaitRelease(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  std::lock_guard<std::mutex> g(m_mutex);
  for (CPrintInfo* r : m_printingQueue.elements) {
    if (SamePrint(r, hPrinter, orderId, printID) && r->status == 3) {
      r->status = 2;
      QUEUE_LOGF(debug, "[%d] hndl:0x%08x order:0x%08x print:0x%08x transfer released", m_printerNo, hPrinter, orderId,
                 printID);
      return;
    }
  }
}

// The value 1 makes GetEnablePrintItem return 0. Prints already taken are not touched.
void SdkJobMngQueueObj::SetPrintCntrl(std::uint32_t value) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_uiPrintCntrl = value;
  QUEUE_LOGF(info, "[%d] print control = %u", m_printerNo, value);
}

std::uint32_t SdkJobMngQueueObj::GetPrintCntrl() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_uiPrintCntrl;
}

bool SdkJobMngQueueObj::ChekPrintingItem(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  std::lock_guard<std::mutex> g(m_mutex);
  // Needed before back(), which must not be called on an empty queue.
  if (m_printingQueue.elements.empty()) return false;
  // Asks about the print taken last, not about any print in the queue: an older one still printing
  // gives false.
  return SamePrint(m_printingQueue.elements.back(), hPrinter, orderId, printID);
}
