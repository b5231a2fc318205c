// Pre-cancel and cancel on the job thread, and the waits that answer a
// pre-cancel once the printer or the pipeline has got far enough.
//
// The waits run on threads of their own so that the job thread goes on
// serving; each ends on termination or after kPreCancelWaitLimitMs at the
// latest and then answers with what it reads at that moment. The threads
// are joined when the job thread ends.
#include <cstring>

#include "CommonUtility.h"
#include "SdkImageProcIF.h"
#include "SdkJobManagement.h"
#include "SdkJobMessageBodies.h"
#include "SdkJobMngLog.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"
#include "nsdk_clock.h"

namespace {

constexpr std::int64_t kWaitStepMs = 100;
constexpr std::uint32_t kPeBusy = 10001;      // print-engine status: the printer is at work
constexpr std::uint32_t kMachinePrinting = 4;  // machine status while a print is being made

}  // namespace

unsigned int SdkJobManagement::RequestPreCancelOrder(unsigned char* body) {
  MNG_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  const auto request = BodyAs<JobRqPreCancelSend>(body);
  const std::uint32_t h = request.hPrinter, o = request.orderId;
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  SdkImageProcIF* pipeline = m_JobManagerInfo.pImageProcManager;
  if (!queue) return kJobErrReplySend;
  const enmPreCancelRet decision = queue->PreCancelOrder(h, o);
  if (decision == PreCancelRet_WaitTop) {
    if (queue->CheckSendCancel(h, o)) {
      StartPreCancelWait(h, o, [this, h, o] { execPreCancelCheck(h, o, true, 1); });
      MNG_LOGF(debug, "[%d] execPreCancelCheck bind - End", m_uiPrinterNo);
    } else {
      StartPreCancelWait(h, o, [this, h, o] { execBeforeOrderPrintWait(h, o, true, 1); });
      MNG_LOGF(debug, "[%d] execBeforeOrderPrintWait bind - End", m_uiPrinterNo);
    }
    return 0;
  }
  if (pipeline && pipeline->IsUnprocessImage()) {
    // The answer waits until the pipeline has opened the image it took.
    MNG_LOGF(info, "[%d] IsUnprocessImage.", m_uiPrinterNo);
    StartPreCancelWait(h, o, [this, h, o] { execUnprocessImageWait(h, o); });
    return 0;
  }
  SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
  if (!util || util->JobRsPreCancelRecieveSent(h, o, PreCancelRet_Queue) != 0) {
    queue->AbandonPreCancel(h, o);
    return kJobErrReplySend;
  }
  MNG_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return 0;
}

unsigned int SdkJobManagement::RequestCancelOrder(unsigned char* body) {
  MNG_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  const auto request = BodyAs<JobRqCancelSend>(body);
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  const bool printing = queue && queue->FreeResouceForCancel(request.hPrinter, request.orderId, request.printId,
                                                             request.resetForcePrint, request.compulsionCancel);
  SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
  const int sent = util ? util->JobRsCancelRecieveSent(request.hPrinter, 0, printing) : 1;
  if (sent != 0) {
    MNG_LOGF(error, "[%d] Error End", m_uiPrinterNo);
    return kJobErrReplySend;
  }
  MNG_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return 0;
}

// ---------------------------------------------------------------------------
// The waits

void SdkJobManagement::StartPreCancelWait(std::uint32_t hPrinter, std::uint32_t orderId, std::function<void()> body) {
  std::lock_guard<std::mutex> g(m_waitMutex);
  // Threads whose wait is over are joined here, so they do not pile up.
  for (auto it = m_waits.begin(); it != m_waits.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = m_waits.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([body = std::move(body), done] {
      body();
      *done = true;
    });
    m_waits.push_back({std::move(t), done});
  } catch (const std::exception& e) {
    // No thread: answer at once with what holds now.
    MNG_LOGF(error, "[%d] no thread for the pre-cancel wait (%s): answered at once", m_uiPrinterNo, e.what());
    SendPreCancelAnswer(hPrinter, orderId, PreCancelRet_Queue);
  }
}

bool SdkJobManagement::PreCancelWaitStep(std::int64_t ms) {
  std::unique_lock<std::mutex> g(m_waitMutex);
  return !nsdk::clk::WaitFor(m_waitCv, g, ms, [this] { return m_bStopWaits; });
}

bool SdkJobManagement::PreCancelWaitOver(std::int64_t deadline) {
  {
    std::lock_guard<std::mutex> g(m_waitMutex);
    if (m_bStopWaits) {
      MNG_LOGF(info, "[%d] pre-cancel wait ended by the termination", m_uiPrinterNo);
      return true;
    }
  }
  if (nsdk::clk::Now() >= deadline) {
    MNG_LOGF(error, "[%d] pre-cancel wait ended after %lld ms", m_uiPrinterNo,
             static_cast<long long>(kPreCancelWaitLimitMs));
    return true;
  }
  return false;
}

void SdkJobManagement::StopPreCancelWaits() {
  std::list<PreCancelWait> waits;
  {
    std::lock_guard<std::mutex> g(m_waitMutex);
    m_bStopWaits = true;
    waits.swap(m_waits);
  }
  m_waitCv.notify_all();
  for (PreCancelWait& w : waits)
    if (w.thread.joinable()) w.thread.join();
}

void SdkJobManagement::SendPreCancelAnswer(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t result) {
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  // Recorded before it goes out: the order's cancel may follow at once.
  if (result == PreCancelRet_Printer && queue) queue->SetPreCancelAnsweredPrinter(hPrinter, orderId);
  SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
  if (!util || util->JobRsPreCancelRecieveSent(hPrinter, orderId, result) != 0) {
    MNG_LOGF(error, "[%d] JobRsPreCancelRecieveSent Error.", m_uiPrinterNo);
    if (queue) queue->AbandonPreCancel(hPrinter, orderId);
  }
}

void SdkJobManagement::FinishPreCancel(std::uint32_t hPrinter, std::uint32_t orderId, bool send, std::uint32_t result,
                                       CommonUtility& store) {
  const strPrinterStateType* record = store.GetPrintInfo(m_uiPrinterNo);
  if (!record) MNG_LOGF(error, "[%d] case default error", m_uiPrinterNo);
  else if (record->transInfo != kMachinePrinting) result = PreCancelRet_Queue;
  if (!send) return;
  MNG_LOGF(info, "[%d] JobRsPreCancelRecieveSent. order[%d] resCode[%d]", m_uiPrinterNo, orderId, result);
  SendPreCancelAnswer(hPrinter, orderId, result);
}

void SdkJobManagement::execPreCancelCheck(std::uint32_t hPrinter, std::uint32_t orderId, bool send,
                                          std::uint32_t result) {
  MNG_LOGF(info, "[%d] Wait ImageProcess & PE Status.", m_uiPrinterNo);
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  SdkImageProcIF* pipeline = m_JobManagerInfo.pImageProcManager;
  CommonUtility store;  // this thread's own reading of the status record
  const std::int64_t deadline = nsdk::clk::Now() + kPreCancelWaitLimitMs;
  while (!PreCancelWaitOver(deadline)) {
    bool busy;
    if (pipeline && pipeline->IsUnprocessImage()) {
      MNG_LOGF(debug, "[%d] IsUnprocessImage.", m_uiPrinterNo);
      busy = true;
    } else {
      const strPrinterStateType* record = store.GetPrintInfo(m_uiPrinterNo);
      if (!record) {
        MNG_LOGF(error, "[%d] case default error", m_uiPrinterNo);
        break;
      }
      busy = record->transInfo == 2 || record->transInfo == 3;
      for (std::uint32_t word : record->pe.peStatus) busy = busy || word == kPeBusy;
      if (!busy) MNG_LOGF(debug, "[%d] PE or MC Status is not IDLE.", m_uiPrinterNo);
    }
    if (!queue || queue->IsPrintingQueueEmpty()) {
      // A termination empties the queue: the wait ended by it, not by the printer.
      if (PreCancelWaitOver(deadline)) {
        result = PreCancelRet_Queue;
        break;
      }
      MNG_LOGF(info, "[%d] PrintingQueue empty ResCode [%d]->[%d]", m_uiPrinterNo, result, 0);
      result = PreCancelRet_Queue;
      break;
    }
    if (!busy) break;
    PreCancelWaitStep(kWaitStepMs);
  }
  FinishPreCancel(hPrinter, orderId, send, result, store);
  MNG_LOGF(info, "[%d] Wait ImageProcess & PE Status End.", m_uiPrinterNo);
}

void SdkJobManagement::execBeforeOrderPrintWait(std::uint32_t hPrinter, std::uint32_t orderId, bool send,
                                                std::uint32_t result) {
  MNG_LOGF(info, "[%d] Wait Top Job Start.", m_uiPrinterNo);
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  CommonUtility store;
  const std::int64_t deadline = nsdk::clk::Now() + kPreCancelWaitLimitMs;
  while (queue && !queue->CheckSendCancel(hPrinter, orderId) && !PreCancelWaitOver(deadline)) {
    MNG_LOGF(debug, "[%d] Wait Top Job.", m_uiPrinterNo);
    PreCancelWaitStep(kWaitStepMs);
  }
  FinishPreCancel(hPrinter, orderId, send, result, store);
  MNG_LOGF(info, "[%d] Wait Top Job End.", m_uiPrinterNo);
}

void SdkJobManagement::execUnprocessImageWait(std::uint32_t hPrinter, std::uint32_t orderId) {
  SdkImageProcIF* pipeline = m_JobManagerInfo.pImageProcManager;
  const std::int64_t deadline = nsdk::clk::Now() + kPreCancelWaitLimitMs;
  while (pipeline && pipeline->IsUnprocessImage() && !PreCancelWaitOver(deadline)) {
    MNG_LOGF(debug, "[%d] IsUnprocessImage.", m_uiPrinterNo);
    PreCancelWaitStep(kWaitStepMs);
  }
  SendPreCancelAnswer(hPrinter, orderId, PreCancelRet_Queue);
  MNG_LOGF(debug, "[%d] End", m_uiPrinterNo);
}
