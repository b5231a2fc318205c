// Shared fixture of the USB side's tests: a private root and prefix, the
// status store, the simulated printers, a stand-in main receiver named
// "NSDK_IPC_MAIN" and one printer's communicator running on its own thread.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include "CommonUtility.h"
#include "SdkUsbCommDriverIF.h"
#include "SdkUsbCommon.h"
#include "SdkUsbCommunicator.h"
#include "UsbDriverLibrary.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "log_capture.h"
#include "sim_printer.h"
#include "sim_state.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {

using Clock = std::chrono::steady_clock;

inline std::string BuildLib(const std::string& name) { return std::string(QX770_BUILD_DIR) + "/lib/" + name; }

inline void Le32Into(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void Le16Into(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
inline void Be32Into(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// A body of u32 words: the handle, then the others.
inline Bytes WithHandle(std::uint32_t h, std::initializer_list<std::uint32_t> words = {}) {
  Bytes b;
  Le32Into(b, h);
  for (auto w : words) Le32Into(b, w);
  return b;
}
inline Bytes WithHandle(std::uint32_t h, std::uint32_t word) { return WithHandle(h, {word}); }
// A prepare request: job id, roll width, paper thickness 200, image quality 2,
// paper kind, last word 0.
inline Bytes PrepareBody(std::uint32_t h, unsigned char jobId, std::uint32_t rollWidth, std::uint16_t paperKind) {
  Bytes b = WithHandle(h);
  b.push_back(jobId);
  Le32Into(b, rollWidth);
  Le16Into(b, 200);
  Le16Into(b, 2);
  Le16Into(b, paperKind);
  Le16Into(b, 0);
  return b;
}
inline std::uint32_t Le32At(const Bytes& b, std::size_t off) { return orvane::usb::Le32(b.data() + off); }
inline std::uint16_t Le16At(const Bytes& b, std::size_t off) { return orvane::usb::Le16(b.data() + off); }

// How long a test waits for a frame or a condition it expects, in real
// time: far beyond what any takes, so that only a fault reaches it, however
// loaded the machine.
constexpr int kExpectMs = 60000;

// Polls a condition until it holds or `seconds` of real time have passed.
template <class Pred>
bool WaitUntil(Pred pred, int seconds = kExpectMs / 1000) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class UsbCommTest : public ::testing::Test {
 protected:
  // Time runs this many times faster: a 60 s wait of a control request
  // takes 0.6 s.
  static constexpr double kScale = 100.0;

  void TearDown() override {
    Stop();
    if (bandSem_ != SEM_FAILED) {
      sem_close(bandSem_);
      sem_unlink(nsdk::names::BandSemaphoreName(printerNo_).c_str());
    }
    harrowin::sim::Unlink();
    nsdk::store::Remove();
    nsdk::clk::SetScale(1.0);
  }

  // QX770.INI of the test: no connection check unless asked for, fast polls.
  virtual std::string IniText() {
    return "[SDKUSB]\nMcNotifyReqInterval=3600\nGetDeviceIDInterval=100\nGetDeviceIDIntervalPrinting=100\nSleepTime=1\n";
  }

  static std::string Serial(unsigned int p) {
    char s[16];
    std::snprintf(s, sizeof s, "PRN%02u", p);
    return s;
  }

  // Asks for the test's log at `threshold` (log_), captured from the start:
  // call before Prepare or Start.
  void CaptureLog(nsdk::log::Severity threshold) { capture_ = threshold; }

  // Everything up to the communicator's start-up notice (StartUsb not yet called).
  void Prepare(unsigned int printerNo) {
    printerNo_ = printerNo;
    nsdk::clk::SetScale(kScale);
    root_ = std::make_unique<TempRoot>();
    if (const char* dir = std::getenv("QX770_USBCOMM_TEST_LOG")) {
      nsdk::log::Options o;
      o.folder = std::string(dir) + "/";
      nsdk::log::Setup(nsdk::log::Severity::debug, o);
    }
    // Before any thread of the test logs: the capture replaces the log's
    // destination, which must not change under a writer.
    if (capture_) log_ = std::make_unique<LogCapture>(*root_, *capture_);
    std::string setup = "[SIM]\nReadWaitMs=1\n";
    for (unsigned i = 1; i <= 16; ++i) setup += "[PRINTER" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                                                "]\nSerial=" + Serial(i) + "\n";
    root_->WriteInstallFile(harrowin::sim::kSetupFile, setup);
    root_->WriteInstallFile("QX770.INI", IniText());
    ASSERT_TRUE(nsdk::store::Create());
    ASSERT_TRUE(util_.InitializeSharedMem());
    ASSERT_TRUE(util_.SetPrinterName(printerNo, Serial(printerNo).c_str()));
    ASSERT_TRUE(orvane::usb::LoadUsbDriverLibraryFrom(BuildLib("libHarrowin.so")));
    state_ = harrowin::sim::Attach();
    ASSERT_NE(state_, nullptr);
    main_ = std::make_unique<TestClient>(nsdk::names::MainReceiverName());
    ASSERT_TRUE(main_->Start());
    job_ = std::make_unique<TestClient>(nsdk::names::JobReceiverName(printerNo));
    ASSERT_TRUE(job_->Start());
    comm_ = std::make_unique<SdkUsbCommunicator>(printerNo);
    thread_ = std::thread([this] { comm_->Main(); });
    Frame f;
    ASSERT_TRUE(Expect(MCD_USB_NT_STARTUP, f));
    // 0xA001 with the printer number in bits 8-11.
    EXPECT_EQ(f.header.cmd, static_cast<unsigned short>(0xA001 | ((printerNo - 1) << 8)));
    EXPECT_EQ(f.body, Bytes(4, 0));
  }

  // Prepared, released and online.
  void Start(unsigned int printerNo) {
    Prepare(printerNo);
    if (HasFatalFailure()) return;
    comm_->SetJobPort(job_->port());
    comm_->StartUsb();
    Frame f;
    ASSERT_TRUE(Expect(MCD_USB_NT_ONLINE, f));
    ASSERT_EQ(f.body, Body32(1));
    // The first poll after going online reports the status once; the poll
    // after it has surely given the driver interface the printer's sequence
    // number.
    ASSERT_TRUE(Expect(MCD_USB_NT_CHGSTS, f));
    WaitReads(2);
  }

  // Ends the communicator with the termination notice; true when its thread ended.
  void Stop() {
    if (!thread_.joinable()) return;
    SendToUsb(MCD_MAIN_NT_TERM, Body32(0));
    thread_.join();
  }

  unsigned short Code(unsigned short base) const { return nsdk::ipc::CodeForPrinter(base, printerNo_); }
  unsigned int Handle(unsigned int host = 1) const { return ((printerNo_ - 1) << 28) | host; }
  static Bytes Body32(std::uint32_t v) {
    Bytes b;
    Le32Into(b, v);
    return b;
  }

  unsigned short SendToUsb(unsigned short base, const Bytes& body) {
    return main_->SendTo(nsdk::names::UsbReceiverName(printerNo_), Code(base), body);
  }

  // Takes the next frame with this code from the main receiver (or the job
  // receiver); frames of other codes are kept for later. Gives up after
  // `realMs` of real time.
  bool Expect(unsigned short base, Frame& out, int realMs = kExpectMs, bool fromJob = false) {
    const unsigned short code = Code(base);
    auto& kept = fromJob ? keptJob_ : kept_;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->header.cmd == code) {
        out = *it;
        kept.erase(it);
        return true;
      }
    }
    const auto end = Clock::now() + std::chrono::milliseconds(realMs);
    TestClient& c = fromJob ? *job_ : *main_;
    while (Clock::now() < end) {
      Frame f;
      if (!c.Receive(f, 500)) continue;
      if (f.header.cmd == code) {
        out = f;
        return true;
      }
      kept.push_back(f);
    }
    return false;
  }

  // Frames with this code that arrive until the printer has answered `reads`
  // more device-ID reads (and a little after).
  int CountDuring(unsigned short base, unsigned int reads) {
    WaitReads(reads);
    const unsigned short code = Code(base);
    Frame f;
    while (main_->Receive(f, 2000)) kept_.push_back(f);
    int n = 0;
    for (auto it = kept_.begin(); it != kept_.end();) {
      if (it->header.cmd == code) {
        ++n;
        it = kept_.erase(it);
      } else {
        ++it;
      }
    }
    return n;
  }

  // Waits until the simulated printer has answered `n` more device-ID reads.
  void WaitReads(unsigned int n) {
    const std::uint32_t start = Reads();
    WaitUntil([&] { return Reads() - start >= n; }, 20);
  }

  std::uint32_t Reads() {
    harrowin::sim::Guard g(state_);
    return Sim().rx.deviceIdReads;
  }

  harrowin::sim::Printer& Sim() { return state_->printers[printerNo_ - 1]; }

  // Changes the simulated printer (KEY=VALUE as the control tool takes it).
  void SetSim(const std::string& key, const std::string& value) { SetSim({{key, value}}); }
  // Several settings at once, so that no poll sees half of them.
  void SetSim(const std::vector<std::pair<std::string, std::string>>& settings) {
    harrowin::sim::Guard g(state_);
    for (const auto& [key, value] : settings)
      ASSERT_TRUE(harrowin::sim::ApplyPrinterSetting(Sim(), key, value)) << key;
  }

  std::uint32_t CtrlCount() {
    harrowin::sim::Guard g(state_);
    return Sim().rx.ctrlCount;
  }

  // The i-th control block the printer received (counting from 0).
  Bytes CtrlBlock(std::uint32_t i) {
    harrowin::sim::Guard g(state_);
    const auto& rx = Sim().rx;
    int slot = static_cast<int>(i % harrowin::sim::kCtrlLogEntries);
    std::uint32_t n = std::min<std::uint32_t>(rx.ctrlLen[slot], harrowin::sim::kCtrlLogBytes);
    return Bytes(rx.ctrlData[slot], rx.ctrlData[slot] + n);
  }

  void OpenBandSemaphore(unsigned int count) {
    std::string name = nsdk::names::BandSemaphoreName(printerNo_);
    sem_unlink(name.c_str());
    bandSem_ = sem_open(name.c_str(), O_CREAT, 0644, count);
    ASSERT_NE(bandSem_, SEM_FAILED);
  }
  int BandSemValue() {
    int v = -1;
    sem_getvalue(bandSem_, &v);
    return v;
  }

  unsigned int printerNo_ = 1;
  std::unique_ptr<TempRoot> root_;
  // The test's log, when asked for (CaptureLog); it ends after every thread
  // of the test (the members below) has.
  std::optional<nsdk::log::Severity> capture_;
  std::unique_ptr<LogCapture> log_;
  CommonUtility util_;
  harrowin::sim::State* state_ = nullptr;
  std::unique_ptr<TestClient> main_;
  std::unique_ptr<TestClient> job_;
  std::unique_ptr<SdkUsbCommunicator> comm_;
  std::thread thread_;
  std::deque<Frame> kept_;
  std::deque<Frame> keptJob_;
  sem_t* bandSem_ = SEM_FAILED;
};

}  // namespace qx770::test
