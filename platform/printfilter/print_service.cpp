// Handing a job's pages to nvsd: one message, one answer.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "print_job.h"
#include "xpc/xpc.h"

namespace qx770::printfilter {

std::string PageDescription(const PrintJob& job) {
  return "CopyCount=" + job.copies + ",PageNum=" + std::to_string(job.pages) + ",JobNumber=" + job.job +
         ",Format=raw,PaperWid=" + job.width + ",PaperHei=" + job.height + ",PictureVal=" + job.picture1 +
         ",PictureV2=" + job.picture2 + ",ResolutionVal=" + job.resolution + "," + job.base;
}

namespace {

// nvsd answers once every page is queued; printing goes on after that. It
// bounds a message's wait for its turn (5 minutes) and its print process (10
// minutes) itself: the wait here is longer, so that nvsd answers first.
constexpr nsdk::clk::Millis kReplyWaitMs = 960000;

// Sends one message to nvsd and waits (bounded) for its answer's "result";
// false with the reason when none came.
bool AskService(const xpc::Dictionary& msg, bool privileged, nsdk::clk::Millis waitMs, xpc::Dictionary* reply,
                std::uint64_t* resultCode, std::string* why) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  xpc::Result result;
  auto conn = xpc::Connect(nsdk::names::kPrintPathService, privileged);
  conn->SetEventHandler([](xpc::Error) {});
  conn->Resume();
  conn->SendWithReply(
      msg,
      [&](const xpc::Result& r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        cv.notify_all();
      },
      nullptr);
  bool answered;
  {
    std::unique_lock<std::mutex> lock(mutex);
    answered = nsdk::clk::WaitFor(cv, lock, waitMs, [&] { return done; });
  }
  // Cancelling runs a reply handler that has not run yet, so none outlives
  // this frame.
  conn->Cancel();
  if (!answered) {
    *why = "no answer from " + std::string(nsdk::names::kPrintPathService);
    return false;
  }
  if (result.error != xpc::Error::kNone) {
    *why = std::string("service ") + nsdk::names::kPrintPathService + ": " + xpc::ErrorName(result.error);
    return false;
  }
  if (!result.reply.GetU64("result", resultCode)) {
    *why = "answer without a result";
    return false;
  }
  *reply = result.reply;
  return true;
}

}  // namespace

HandOver SendToService(const PrintJob& job, bool privileged) {
  HandOver out;
  xpc::Dictionary msg;
  if (!msg.SetString("prnFileInfo", PageDescription(job)) || !msg.SetString("DeviceURI", job.uri) ||
      !msg.SetString("cupsOption", job.options) ||
      (job.margin && !msg.SetString("NVSFullBleedMargin", *job.margin)) ||
      (job.mark && !msg.SetString("handOverMark", *job.mark))) {
    out.why = "a value of the job cannot be sent";
    return out;
  }
  xpc::Dictionary reply;
  if (!AskService(msg, privileged, kReplyWaitMs, &reply, &out.result, &out.why)) return out;
  QueuedOrder order;
  if (reply.GetU64("printer", &order.printer) && reply.GetU64("orderId", &order.order) &&
      reply.GetU64("printId", &order.print))
    out.order = order;
  std::uint64_t passing = 0;
  out.passing = reply.GetU64("tryAgain", &passing) && passing != 0;
  out.answered = true;
  return out;
}

}  // namespace qx770::printfilter
