// Handing a job's pages to nvsd: one message, one answer.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "print_job.h"
#include "queue_timing.h"
#include "xpc/xpc.h"

namespace qx770::printfilter {

std::string PageDescription(const PrintJob& job) {
  return "CopyCount=" + job.copies + ",PageNum=" + std::to_string(job.pages) + ",JobNumber=" + job.job +
         ",Format=raw,PaperWid=" + job.width + ",PaperHei=" + job.height + ",PictureVal=" + job.picture1 +
         ",PictureV2=" + job.picture2 + ",ResolutionVal=" + job.resolution + "," + job.base;
}

namespace {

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

namespace {

// The job's message to nvsd; false with why, naming the value and the
// bound, when it can never be sent: a value longer than a message's string
// (or one holding a NUL byte), or all of them together longer than a
// message.
bool JobMessage(const PrintJob& job, xpc::Dictionary* msg, std::string* why) {
  struct Value {
    const char* key;
    const char* words;
    const char* are;  // "is" or "are", as the words take it
    const std::string* text;
  };
  const std::string description = PageDescription(job);
  std::vector<Value> values = {{"prnFileInfo", "the job's page description", "is", &description},
                               {"DeviceURI", "the queue's device URI", "is", &job.uri},
                               {"cupsOption", "the job's printing options", "are", &job.options}};
  if (job.margin) values.push_back({"NVSFullBleedMargin", "the job's full-bleed margin", "is", &*job.margin});
  if (job.mark) values.push_back({"handOverMark", "the hand-over's mark", "is", &*job.mark});
  for (const Value& v : values) {
    if (v.text->find('\0') != std::string::npos) {
      *why = "a NUL byte in " + std::string(v.words) + ", which a message to the print-path service cannot carry";
      return false;
    }
    if (v.text->size() > xpc::kMaxStringBytes) {
      *why = std::string(v.words) + " " + v.are + " " + std::to_string(v.text->size()) +
             " bytes long, more than a message to the print-path service carries in one value (" +
             std::to_string(xpc::kMaxStringBytes) + " bytes)";
      return false;
    }
    msg->SetString(v.key, *v.text);
  }
  xpc::Frame frame;
  frame.dict = *msg;
  std::vector<unsigned char> bytes;
  if (!xpc::EncodeFrame(frame, &bytes)) {
    std::size_t total = 0;
    for (const Value& v : values) total += v.text->size();
    *why = "the job's values take " + std::to_string(total) +
           " bytes together, more than a message to the print-path service carries (" +
           std::to_string(xpc::kMaxFrameRest) + " bytes in all)";
    return false;
  }
  return true;
}

}  // namespace

std::string Unsendable(const PrintJob& job) {
  xpc::Dictionary msg;
  std::string why;
  return JobMessage(job, &msg, &why) ? std::string() : why;
}

HandOver SendToService(const PrintJob& job, bool privileged) {
  HandOver out;
  xpc::Dictionary msg;
  if (!JobMessage(job, &msg, &out.why)) {
    out.unsendable = true;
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
