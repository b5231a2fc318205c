/*
 * Runs a real SdkMainThread on a thread inside the test process and plays the parties that talk to
 * it. A Client sends requests and collects replies, while StandIn sends the job, USB and internal
 * notices and reads or writes the shared memory store. SetUp must bring the main thread to serving
 * before its port is known and any client can start; TearDown ends it with a message and joins it.
 * A print passes from the client through the main thread to the job port, where the test answers
 * it.
 */
#include "standin_fixture.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "CPrinterOpenInformation.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"

namespace qx770::test {

// Fills a full 444-byte body first and resizes last, so a smaller size cuts off the tail and a
// larger one adds zero bytes, without disturbing the offsets.
Bytes PrintRequestBody(unsigned int h, unsigned int orderId, const std::string& file, unsigned int copies,
                       unsigned int remove, std::size_t size, unsigned int htMode) {
  Bytes b(444, 0);
  auto put = [&](std::size_t off, unsigned int v) { std::memcpy(b.data() + off, &v, 4); };
  put(0, h);
  put(4, orderId);
  put(8, 2);  // an image file
  put(12, 0x1234);
  // At most 255 bytes are copied, which leaves a zero at offset 271 and so a terminated name just
  // before the parameter words at 272.
  std::memcpy(b.data() + 16, file.data(), std::min<std::size_t>(file.size(), 255));
  // every parameter word gets a value of its own, so that a shifted copy shows
  for (std::size_t off = 272; off < 440; off += 4) put(off, 0xA0000000u + static_cast<unsigned int>(off));
  // Written after the filler loop, which would otherwise overwrite the words at 344 and 424.
  put(344, copies);
  put(424, remove);
  put(440, htMode);
  b.resize(size);
  return b;
}

// ---------------------------------------------------------------- Client

void Client::Send(unsigned short code, const Bytes& body, unsigned int printerNo) {
  ASSERT_EQ(tc_.Send(port_, nsdk::ipc::CodeForPrinter(code, printerNo), body), 0);
}

// Searches the kept frames oldest first, then receives until the deadline. Frames with other codes
// stay in kept_ for a later call, so replies may be taken in a different order from their arrival.
// A timeout of 0 looks only at what is already kept.
bool Client::Take(unsigned short code, Frame& out, int timeoutMs) {
  auto until = nsdk::clk::Now() + timeoutMs;
  for (;;) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->header.cmd == code) {
        out = *it;
        kept_.erase(it);
        return true;
      }
    }
    long long left = until - nsdk::clk::Now();
    if (left <= 0) return false;
    Frame f;
    // The cap keeps the cast from wrapping: 70000 would become 4464. The loop then waits out the
    // rest.
    if (tc_.Receive(f, static_cast<unsigned short>(std::min<long long>(left, 60000)))) kept_.push_back(f);
  }
}

bool Client::Has(unsigned short code, int timeoutMs) {
  Frame f;
  if (!Take(code, f, timeoutMs)) return false;
  // Goes back to the front, so the next Take of this code returns this same frame ahead of later
  // ones.
  kept_.push_front(f);
  return true;
}

Frame Client::Ask(unsigned short code, const Bytes& body, unsigned int printerNo) {
  Frame reply;
  Send(code, body, printerNo);
  EXPECT_TRUE(Take(static_cast<unsigned short>(code | 0x4000), reply)) << "no reply to 0x" << HexText(code);
  return reply;
}

unsigned int Client::Open(unsigned int printerNo) {
  Frame r = Ask(MCD_MAIN_RQ_PRNOPEN, U32s({printerNo, 0}), printerNo);
  if (r.body.size() < 8 || U32At(r.body, 0) != 0) return 0;
  return U32At(r.body, 4);
}

// ---------------------------------------------------------------- StandIn

void StandIn::SetUp() {
  std::string ini = Settings(ReadFile(root_.InstallDir() + "/QX770.INI"));
  root_.WriteInstallFile("QX770.INI", ini);
  log_ = std::make_unique<LogCapture>(root_);
  main_ = std::make_unique<SdkMainThread>();
  nsdk::clk::SetScale(50);
  thread_ = std::thread([this] { main_->Run(); });
  // The second condition ends the wait early if Run returns during startup; the assertion after it
  // then reports the failure.
  ASSERT_TRUE(WaitUntil([this] { return main_->IsServing() || main_->RunResult() != SdkMainThread::RunEnd::running; },
                        kStandInWaitMs));
  ASSERT_TRUE(main_->IsServing());
  nsdk::clk::SetScale(1);
  port_ = main_->MainPort();
  client_ = std::make_unique<Client>(port_);
  ASSERT_TRUE(client_->Start());
  ASSERT_TRUE(internal_.Start());
  ASSERT_TRUE(job_.Start());
  ASSERT_TRUE(usb_.Start());
  ASSERT_TRUE(store_.InitializeSharedMem());
}

void StandIn::TearDown() {
  // SetUp may have stopped before starting the thread, and joining a thread that isn't joinable
  // throws.
  if (!thread_.joinable()) return;
  nsdk::clk::SetScale(50);
  EXPECT_EQ(internal_.Send(port_, MCD_MAIN_NT_TERM, U32s({0})), 0);
  thread_.join();
  EXPECT_EQ(main_->RunResult(), SdkMainThread::RunEnd::terminated);
  nsdk::clk::SetScale(1);
}

void StandIn::StartPrinter(unsigned int printerNo) {
  Internal(MCD_USB_NT_STARTUP, U32s({0}), printerNo);
  Internal(MCD_JOB_NT_STARTUP, U32s({0}), printerNo);
  // Waits until the two startup notices have been dealt with before the printer's entry is filled
  // in.
  Sync();
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[printerNo - 1].RegisteredPrinterOpenInfo("STANDIN", nullptr, job_.port(), nullptr,
                                                                  usb_.port());
  }
  SetUnitState(printerNo, VQSINFO_SALLIDLOK);
}

void StandIn::SetUnitState(unsigned int printerNo, unsigned int state) {
  VQSSTR_UnitInfo unit{state, 0};
  ASSERT_TRUE(store_.SetUnitStatusInfo(printerNo, &unit));
}

void StandIn::Internal(unsigned short code, const Bytes& body, unsigned int printerNo) {
  ASSERT_EQ(internal_.Send(port_, nsdk::ipc::CodeForPrinter(code, printerNo), body), 0);
}

void StandIn::Sync() {
  // A request of a host number no slot has comes back refused after all
  // that was sent before it on this connection.
  const unsigned int marker = 0xF0000080u;
  ASSERT_EQ(internal_.Send(port_, nsdk::ipc::CodeForPrinter(MCD_MAIN_RQ_CLOSECHK, 16), U32s({marker})), 0);
  Frame f;
  // The marker's top four bits are 15, which matches printer 16 in the code. Other frames arriving
  // here on internal_ are dropped.
  do {
    ASSERT_TRUE(internal_.Receive(f, kStandInWaitMs));
  } while (!(f.header.cmd == MCD_MAIN_RS_CLOSECHK && f.body.size() >= 8 && U32At(f.body, 4) == marker));
}

VQSSTR_PrintNumInfo StandIn::Counts(unsigned int printerNo) {
  VQSSTR_PrintNumInfo n{};
  EXPECT_TRUE(store_.GetPrintNumInfo(printerNo, &n));
  return n;
}

void StandIn::SetCounts(unsigned int printerNo, unsigned int reserver, unsigned int dryness) {
  VQSSTR_PrintNumInfo n{reserver, 0, dryness};
  ASSERT_TRUE(store_.SetPrintNumInfo(printerNo, &n));
}

bool StandIn::JobTakeCode(unsigned short code, Frame& out, int timeoutMs) {
  auto until = nsdk::clk::Now() + timeoutMs;
  while (nsdk::clk::Now() < until) {
    // Unlike Client::Take, frames with other codes are discarded. The minimum of 1 covers the
    // deadline passing between the loop test and this line.
    if (!JobTake(out, static_cast<int>(std::max<long long>(1, until - nsdk::clk::Now())))) return false;
    if ((out.header.cmd & MCD_MASK) == code) return true;
  }
  return false;
}

void StandIn::JobAnswer(const Frame& prnreq, unsigned int result) {
  unsigned int printerNo = nsdk::ipc::PrinterOfCode(prnreq.header.cmd);
  Internal(MCD_JOB_RS_PRMREQ,
           U32s({result, U32At(prnreq.body, 0), U32At(prnreq.body, 8), U32At(prnreq.body, 12)}), printerNo);
}

StandIn::Print StandIn::OpenOrderWithPrint(Client& c, unsigned int printerNo, unsigned int copies,
                                           const std::string& file, unsigned int remove) {
  Print p{};
  p.h = c.Open(printerNo);
  EXPECT_NE(p.h, 0u);
  Frame order = c.Ask(MCD_MAIN_RQ_STAORDER, U32s({p.h, 0}), printerNo);
  EXPECT_EQ(U32At(order.body, 0), 0u);
  p.orderId = U32At(order.body, 8);
  // Send rather than Ask, because this same thread must first take the job request and answer it
  // before it waits for the client's reply.
  c.Send(MCD_MAIN_RQ_PRNREQ, PrintRequestBody(p.h, p.orderId, file, copies, remove), printerNo);
  Frame req;
  EXPECT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNREQ, req));
  JobAnswer(req, 0);
  Frame reply;
  EXPECT_TRUE(c.Take(MCD_MAIN_RS_PRNREQ, reply));
  EXPECT_EQ(U32At(reply.body, 0), 0u);
  p.printId = U32At(reply.body, 8);
  return p;
}

void StandIn::UsbCmplt(const Print& p, unsigned int printFeed) {
  // The handle's top four bits hold the printer index from zero: 0x20000000 gives 2, so printer 3.
  Internal(MCD_USB_NT_CMPLT, U32s({0, p.h, p.orderId, p.printId, 1, 1, printFeed}), (p.h >> 28) + 1);
}

void StandIn::JobCmplt(const Print& p, unsigned int result, unsigned int copies) {
  Internal(MCD_JOB_NT_CMPLT, U32s({result, p.h, p.orderId, p.printId, 1, copies}), (p.h >> 28) + 1);
}

unsigned int StandIn::HostPorts(unsigned int printerNo, unsigned int hostNo) {
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  return main_->PrnOpenInfo()[printerNo - 1].GetOpenHostInfo(hostNo - 1)->GetHostDllPort();
}

}  // namespace qx770::test
