// The print road with a stand-in job thread: Orvane's main thread runs in
// the test process (its real sequencer and request handler), the test's own
// receivers stand in for a printer's job thread and USB communicator, and
// the test sends their answers and notices, which come from inside the
// process as theirs do.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "CommonUtility.h"
#include "SdkMainThread.h"
#include "daemon_fixture.h"
#include "log_capture.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {

inline constexpr int kStandInWaitMs = 20000;

// A print request body: handle, order id, image file name, copies and remove
// flag at their offsets; `size` bytes (444, or the older 440).
Bytes PrintRequestBody(unsigned int h, unsigned int orderId, const std::string& file, unsigned int copies,
                       unsigned int remove = 0, std::size_t size = 444, unsigned int htMode = 0);

// A client of the stand-in server: its replies and notices in arrival order.
class Client {
 public:
  explicit Client(unsigned short serverPort) : port_(serverPort) {}
  bool Start() { return tc_.Start(); }
  void Stop() { tc_.Stop(); }
  unsigned short port() const { return tc_.port(); }
  TestClient& tc() { return tc_; }
  // Sends a request (code with the printer bits of printer p).
  void Send(unsigned short code, const Bytes& body, unsigned int printerNo = 1);
  // The first frame with the code that arrived or arrives (kept frames of
  // other codes stay for later); false when none came in time.
  bool Take(unsigned short code, Frame& out, int timeoutMs = kStandInWaitMs);
  // Whether a frame with the code is there or arrives within timeoutMs.
  bool Has(unsigned short code, int timeoutMs);
  // Sends and takes the reply (request code | 0x4000).
  Frame Ask(unsigned short code, const Bytes& body, unsigned int printerNo = 1);
  unsigned int Open(unsigned int printerNo);
  // Frames kept so far (taken ones removed).
  std::deque<Frame>& kept() { return kept_; }

 private:
  unsigned short port_;
  TestClient tc_;
  std::deque<Frame> kept_;
};

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Edits QX770.INI before the server starts (key=value lines replaced).
  virtual std::string Settings(std::string ini) { return ini; }

  // The printer has started (both start-up notices), its threads' ports are
  // the stand-ins' and its unit state is IDLE_OK.
  void StartPrinter(unsigned int printerNo);
  void SetUnitState(unsigned int printerNo, unsigned int state);
  // An internal message of the printer's threads, on the stand-in's
  // connection (code with the printer bits).
  void Internal(unsigned short code, const Bytes& body, unsigned int printerNo = 1);
  // Waits until everything sent so far has been handled.
  void Sync();
  VQSSTR_PrintNumInfo Counts(unsigned int printerNo);
  void SetCounts(unsigned int printerNo, unsigned int reserver, unsigned int dryness);
  // The next message that reached the stand-in job thread / USB side.
  bool JobTake(Frame& out, int timeoutMs = kStandInWaitMs) { return job_.Receive(out, timeoutMs); }
  bool UsbTake(Frame& out, int timeoutMs = kStandInWaitMs) { return usb_.Receive(out, timeoutMs); }
  // The next message of that code (masked) at the stand-in job thread; the
  // ones before it are passed over.
  bool JobTakeCode(unsigned short code, Frame& out, int timeoutMs = kStandInWaitMs);
  // The job thread accepts (result 0) or refuses a print request it got.
  void JobAnswer(const Frame& prnreq, unsigned int result);
  // An open order on printer p with one accepted print of `copies`.
  struct Print {
    unsigned int h, orderId, printId;
  };
  Print OpenOrderWithPrint(Client& c, unsigned int printerNo, unsigned int copies, const std::string& file = "/tmp/x",
                           unsigned int remove = 0);
  // A completion of one copy from the USB side / the job thread.
  void UsbCmplt(const Print& p, unsigned int printFeed = 1000);
  void JobCmplt(const Print& p, unsigned int result, unsigned int copies);
  unsigned int HostPorts(unsigned int printerNo, unsigned int hostNo);

  TempRoot root_{true};
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<SdkMainThread> main_;
  std::thread thread_;
  unsigned short port_ = 0;
  std::unique_ptr<Client> client_;
  TestClient internal_;
  TestClient job_;
  TestClient usb_;
  CommonUtility store_;
};

}  // namespace qx770::test
