#include "xpc_test_support.h"

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "nsdk_clock.h"

namespace qx770::test {

std::string SelfExe() {
  char buf[PATH_MAX];
  return ::realpath("/proc/self/exe", buf) ? std::string(buf) : std::string();
}

xpc::Result SendAndWait(const std::shared_ptr<xpc::Connection>& conn, const xpc::Dictionary& dict,
                        int timeoutMs) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    xpc::Result result;
  };
  auto shared = std::make_shared<Shared>();
  conn->SendWithReply(
      dict,
      [shared](const xpc::Result& r) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = r;
        shared->done = true;
        shared->cv.notify_all();
      },
      nullptr);
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!nsdk::clk::WaitFor(shared->cv, lock, timeoutMs, [&] { return shared->done; })) {
    xpc::Result none;
    none.error = xpc::Error::kInvalid;
    return none;
  }
  return shared->result;
}

xpc::Result Call(const std::string& service, const xpc::Dictionary& dict, int timeoutMs, bool privileged) {
  auto conn = xpc::Connect(service, privileged);
  conn->Resume();
  xpc::Result r = SendAndWait(conn, dict, timeoutMs);
  conn->Cancel();
  return r;
}

}  // namespace qx770::test
