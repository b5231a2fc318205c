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

}  // namespace

unsigned int SdkJobManagement::RequestPreCancelOrder(unsigned char* body) {
  MNG_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  const auto request = BodyAs<JobRqPreCancelSend>(body);
  const std::uint32_t h = request.hPrinter, o = request.orderId;
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  SdkImageProcIF* pipeline = m_JobManagerInfo.pImageProcManager;
  if (!queue) return kJobErrReplySend;
  queue->PreCancelOrder(h, o);
  if (queue->CheckPrinterDrop(h, o) != SdkJobMngQueueObj::PrinterDrop::None) {
    // Copies of the order are at the printer or on their way: the printer
    // drops them (answer 1), so that none of them is cut after the cancel
    // but the one being cut.
    StartPreCancelWait(h, o, [this, h, o] { execPrinterDropWait(h, o); });
    MNG_LOGF(debug, "[%d] execPrinterDropWait bind - End", m_uiPrinterNo);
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

void SdkJobManagement::execPrinterDropWait(std::uint32_t hPrinter, std::uint32_t orderId) {
  MNG_LOGF(info, "[%d] Wait until the printer may drop order 0x%08x.", m_uiPrinterNo, orderId);
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  SdkImageProcIF* pipeline = m_JobManagerInfo.pImageProcManager;
  const std::int64_t deadline = nsdk::clk::Now() + kPreCancelWaitLimitMs;
  std::uint32_t result = PreCancelRet_Printer;
  while (queue) {
    // The termination empties the queues: the wait ends by it, with nothing
    // dropped at the printer. At the bound the printer drops what it holds
    // all the same (what it drops of other orders is printed again).
    const bool over = PreCancelWaitOver(deadline);
    const bool terminated = over && nsdk::clk::Now() < deadline;
    const SdkJobMngQueueObj::PrinterDrop state = queue->CheckPrinterDrop(hPrinter, orderId);
    if (terminated || state == SdkJobMngQueueObj::PrinterDrop::None) {
      // Or every copy taken was cut meanwhile: nothing left at the printer.
      result = PreCancelRet_Queue;
      break;
    }
    // An image the pipeline took is opened first.
    const bool unprocessed = pipeline && pipeline->IsUnprocessImage();
    if ((state == SdkJobMngQueueObj::PrinterDrop::Ready && !unprocessed) || over) break;
    PreCancelWaitStep(kWaitStepMs);
  }
  MNG_LOGF(info, "[%d] JobRsPreCancelRecieveSent. order[%d] resCode[%d]", m_uiPrinterNo, orderId, result);
  SendPreCancelAnswer(hPrinter, orderId, result);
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
