// The main thread run in the test process, so that a test can play the
// printer threads: it sends their internal answers and notices from inside
// the process.
#pragma once

#include <memory>
#include <thread>

#include "daemon_fixture.h"
#include "test_client.h"

class SdkMainThread;

namespace qx770::test {

// The main thread run in the test process (on the current root and prefix),
// so that a test can also send the internal answers and notices of the
// printer threads, through a client of its own.
class InProcessMain {
 public:
  InProcessMain();
  ~InProcessMain();  // ends the loop when it still runs
  InProcessMain(const InProcessMain&) = delete;
  InProcessMain& operator=(const InProcessMain&) = delete;

  // Runs SdkMainThread::Run on a thread until it serves (time runs fast
  // meanwhile, then at real speed again, so that no response time-out ends a
  // wait while a busy machine runs a case); false when it does not serve.
  bool Start();
  // Ends the loop with the termination notice from inside the process;
  // true when it ended as terminated.
  bool Stop();
  SdkMainThread& Main() { return *main_; }
  unsigned short Port() const { return port_; }
  TestClient& Client() { return client_; }
  // An internal message: the client's Sender belongs to this process, and
  // the same connection as the requests keeps everything in order.
  bool Internal(unsigned short code, const Bytes& body);
  // Opens a host slot of printer 1; its handle (0 on failure).
  unsigned int Open();
  // Waits until the loop has handled everything sent so far: a refused
  // request of an unopened host comes back after them.
  bool Sync();

 private:
  std::unique_ptr<SdkMainThread> main_;
  std::unique_ptr<std::thread> thread_;
  unsigned short port_ = 0;
  TestClient client_;
};

}  // namespace qx770::test
