// Orders printed to their end: the real Orvane on a temporary root with the
// simulated printers, its real image pipeline, and a client over the client
// library. What leaves the pipeline is checked at the simulated printer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "nsdk_names.h"
#include "print_scan.h"
#include "sim_printer.h"
#include "sim_state.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.hpp"
#include "vqs_loader.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;
constexpr int kWaitMs = 60000;
// Orvane's time runs this much faster (its polls and waits), as in the print
// queue's tests; what the tests time in real time is scaled to match.
constexpr double kTimeScale = 4.0;
constexpr std::uint32_t kImageFailed = 0x5023000A;  // a print the pipeline could not prepare
constexpr std::uint32_t kCutCommand = 0x00100003;   // the printer's cut-position command
constexpr std::uint32_t kButtonPause = 0x50210002;  // the event of the printer's cancel button
// A link on which a copy's data takes seconds.
constexpr std::uint64_t kSlowLinkRate = 2000000;
// A link on which a band takes tens of milliseconds.
constexpr std::uint64_t kFaultLinkRate = 8000000;

// How often `text` appears in `log`.
std::uint32_t CountOf(const std::string& log, const std::string& text) {
  std::uint32_t n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// A completion as the client saw it.
struct Done {
  std::uint32_t kind, id, result;
};

// The bytes of a raw 8-bit RGB photograph of w x h pixels (a smooth pattern
// with some texture), written to `path`.
void WritePhoto(const std::string& path, std::uint32_t w, std::uint32_t h) {
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(std::size_t(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(x * 255 / w);
      p[1] = static_cast<unsigned char>(y * 255 / h);
      p[2] = static_cast<unsigned char>(((x ^ y) * 37) & 0xFF);
    }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
}

// The completions of one print, in the order they came.
std::vector<std::uint32_t> ResultsOf(const std::vector<Done>& done, std::uint32_t printId) {
  std::vector<std::uint32_t> r;
  for (const Done& d : done)
    if (d.kind == VQS_CMPLT_COPY && d.id == printId) r.push_back(d.result);
  return r;
}

// The completions as "kind:id:result ", for messages.
std::string Seen(const std::vector<Done>& done) {
  std::string seen;
  for (const Done& d : done)
    seen += std::to_string(d.kind) + ":" + std::to_string(d.id) + ":" + std::to_string(d.result) + " ";
  return seen;
}

// Every print of `ids` ended exactly once (besides its sent notices).
void ExpectEachEndsOnce(const std::vector<Done>& done, const std::vector<std::uint32_t>& ids, unsigned int printer = 1) {
  std::string seen;
  for (const Done& d : done) seen += std::to_string(d.id) + ":" + std::to_string(d.result) + " ";
  for (std::uint32_t id : ids) {
    std::vector<std::uint32_t> r = ResultsOf(done, id);
    r.erase(std::remove(r.begin(), r.end(), VQS_RESULT_SENT), r.end());
    EXPECT_EQ(r.size(), 1u) << "printer " << printer << ", print " << id << ": " << seen;
  }
}

class OrvanePrints : public ::testing::Test {
 protected:
  void SetUp() override {
    // Simulated printers with 152 mm rolls of glossy paper (type 2), each as
    // the installed set-up's first printer under its own serial.
    std::string sim = ReadFile(root_.InstallDir() + "/IOModules/QX770Sim.ini");
    const std::size_t first = sim.find("[PRINTER01]");
    ASSERT_NE(first, std::string::npos);
    const std::string one = sim.substr(first);
    std::string printers;
    for (unsigned int p = 1; p <= printers_; ++p) {
      char section[16], serial[16];
      std::snprintf(section, sizeof section, "[PRINTER%02u]", p);
      std::snprintf(serial, sizeof serial, "QX770SIM%04u", p);
      printers += std::string(section) + "\nNo=" + std::to_string(p) + "\nDevName=QX770\nDevFile=" + serial + "\n";
      if (p == 1) continue;
      std::string next = one;
      next.replace(next.find("[PRINTER01]"), 11, section);
      next.replace(next.find("QX770SIM0001"), 12, serial);
      sim += "\n" + next;
    }
    root_.WriteInstallFile("PRINTERS.INI", printers);
    root_.WriteInstallFile("IOModules/QX770Sim.ini", sim);
    std::string ini = ReadFile(root_.InstallDir() + "/QX770.INI");
    // No set-up step of the firmware-update sequence holds the prints back.
    for (std::string key : {"AUTO_TIME_SETTING=", "COLLECT_PRINTER_INFO=", "SYNC_PRINTER_INFO="}) {
      std::size_t at = ini.find("\n" + key);
      ASSERT_NE(at, std::string::npos) << key;
      ini[at + 1 + key.size()] = '0';
    }
    ini_ = ini;
    library_ = root_.InstallDir() + "/Libraries/libvqs.dylib";
  }
  // The job wait (how long the pipeline waits for the next print of a job)
  // in tenths of a second of real time, whatever the pace of Orvane's time:
  // the prints a test sends one after the other must make one job on a busy
  // machine too.
  void SetJobWait(int tenths) { SetKey("JobWaitTime", std::to_string(static_cast<int>(tenths * scale_))); }
  // Sets a key of QX770.INI before the start.
  void SetKey(const std::string& key, const std::string& value) {
    std::size_t at = ini_.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    std::size_t end = ini_.find('\n', at + 1);
    ini_.replace(at + 1, end - at - 1, key + "=" + value);
  }
  void Start() {
    root_.WriteInstallFile("QX770.INI", ini_);
    orvane_ = std::make_unique<OrvaneProcess>(scale_, env_);
    ASSERT_NE(orvane_->WaitPublished(kWaitMs), 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    ASSERT_TRUE(store_.InitializeSharedMem());
    sim_ = harrowin::sim::Attach();
    ASSERT_NE(sim_, nullptr);
    for (unsigned int p = 1; p <= printers_; ++p) ASSERT_TRUE(WaitIdle(p)) << "printer " << p;
    ASSERT_TRUE(lib_.Load(library_)) << lib_.error;
    ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
    sdkOpen_ = true;
  }
  void TearDown() override {
    if (sdkOpen_) lib_.CloseSdk();
    if (orvane_ && orvane_->Running()) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
    if (HasFailure()) {
      // The server's log outlives the temporary root of a failed test.
      const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
      const std::string keep = std::string("/tmp/qx770-failed-") + t->test_suite_name() + "." + t->name() + "-" +
                               std::to_string(::getpid());
      std::error_code ec;
      std::filesystem::copy(root_.LogDir(), keep, std::filesystem::copy_options::recursive, ec);
      std::printf("server log kept in %s%s\n", keep.c_str(), ec ? (" (failed: " + ec.message() + ")").c_str() : "");
    }
  }
  harrowin::sim::Received Rx(unsigned int printerNo) {
    ::pthread_mutex_lock(&sim_->lock);
    harrowin::sim::Received rx = sim_->printers[printerNo - 1].rx;
    ::pthread_mutex_unlock(&sim_->lock);
    return rx;
  }
  // How many control blocks of `command` (bytes 4 to 7, big-endian) printer
  // p received after the first `since` blocks (among the last ones it keeps).
  std::uint32_t CommandsSince(unsigned int p, std::uint32_t since, std::uint32_t command) {
    const harrowin::sim::Received rx = Rx(p);
    const std::uint32_t kept = harrowin::sim::kCtrlLogEntries;
    std::uint32_t n = 0;
    for (std::uint32_t i = std::max(since, rx.ctrlCount > kept ? rx.ctrlCount - kept : 0); i < rx.ctrlCount; ++i) {
      const std::size_t length = std::min<std::size_t>(rx.ctrlLen[i % kept], harrowin::sim::kCtrlLogBytes);
      if (ControlCommand(rx.ctrlData[i % kept], length) == command) ++n;
    }
    return n;
  }
  // Printer p unplugged, as qx770-sim detach does it, and plugged in again.
  void Unplug(unsigned int p) {
    ::pthread_mutex_lock(&sim_->lock);
    harrowin::sim::Unplug(sim_->printers[p - 1]);
    ::pthread_mutex_unlock(&sim_->lock);
  }
  void PlugIn(unsigned int p) {
    ::pthread_mutex_lock(&sim_->lock);
    sim_->printers[p - 1].attached = 1;
    ::pthread_mutex_unlock(&sim_->lock);
  }
  // The frames of a job's end leave the simulated printer `ms` after it
  // (set before Orvane starts).
  void SetFeedOutMs(int ms) {
    std::string sim = ReadFile(root_.InstallDir() + "/IOModules/QX770Sim.ini");
    sim.replace(sim.find("[SIM]\n"), 6, "[SIM]\nFeedOutMs=" + std::to_string(ms) + "\n");
    root_.WriteInstallFile("IOModules/QX770Sim.ini", sim);
  }
  // The printer link's pace in bytes a second (0: full speed).
  void SetLinkRate(std::uint64_t bytesPerSecond) {
    ::pthread_mutex_lock(&sim_->lock);
    sim_->rateBytesPerSec = bytesPerSecond;
    ::pthread_mutex_unlock(&sim_->lock);
  }
  // A 4R borderless print of `image` (1800 x 1200 at 300 dpi, 152 mm across).
  VQS_PrintRequest FourR(std::uint32_t orderId, const std::string& image, std::uint32_t cutNumber = 1) {
    VQS_PrintRequest r{};
    std::snprintf(r.imageFileName, sizeof r.imageFileName, "%s", image.c_str());
    r.orderId = orderId;
    r.imageSourceType = 2;
    r.imageSourceParam = 1800 * 1200 * 3;
    r.sheetLength = 1020;
    r.sheetWidth = 1520;
    r.imageWidthPixel = r.sheetWidthPixel = 1800;
    r.imageFeedPixel = r.sheetFeedPixel = 1200;
    r.dpi = 300;
    r.copies = 1;
    r.paperType = 1;
    r.imageAngle = 1;
    r.imageQuality = 1;
    r.cutNumber = cutNumber;
    r.resoConvMethod = 1;
    return r;
  }
  // Starts Orvane (job wait 1 s), opens printer 1 and sends an order of
  // three 4R prints of a photograph.
  void StartWithOrderOfThree(std::uint32_t* h, std::vector<std::uint32_t>* ids) {
    SetJobWait(10);
    std::string image;
    ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(h, &image));
    std::uint32_t orderId = 0;
    ASSERT_EQ(lib_.StartOrder(*h, &orderId, 0), VQS_OK);
    for (int i = 0; i < 3; ++i) {
      VQS_PrintRequest r = FourR(orderId, image);
      std::uint32_t id = 0;
      ASSERT_EQ(lib_.StartPrint(*h, &r, &id), VQS_OK);
      ids->push_back(id);
    }
    ASSERT_EQ(lib_.EndOrder(*h, orderId), VQS_OK);
  }
  // Starts Orvane, writes the photograph every print here uses and opens
  // printer 1 with it in *h; the photograph's path in *image.
  void StartAndOpenWithPhoto(std::uint32_t* h, std::string* image) {
    ASSERT_NO_FATAL_FAILURE(Start());
    *image = root_.root() + "/photo.rgb";
    WritePhoto(*image, 1800, 1200);
    ASSERT_EQ(lib_.OpenPrinter(1, h), VQS_OK);
  }
  // Waits until printer p is idle and ready to print.
  bool WaitIdle(unsigned int p) {
    return WaitUntil([&] {
      VQSSTR_UnitInfo unit{};
      return store_.GetUnitStatusInfo(p, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK;
    }, kWaitMs);
  }
  // An order of one print of `image` on printer p prints: sent, cut, one
  // more PJL job and frame at the printer.
  void NextOrderPrints(std::uint32_t h, const std::string& image, unsigned int p = 1) {
    NextOrder order;
    ASSERT_NO_FATAL_FAILURE(StartNextOrder(h, image, p, &order));
    ASSERT_NO_FATAL_FAILURE(ExpectNextOrderPrinted(order));
  }
  // The same in two steps, so that several printers print their next
  // orders at the same time.
  struct NextOrder {
    std::uint32_t h = 0, id = 0;
    unsigned int p = 0;
    harrowin::sim::Received before{};
  };
  void StartNextOrder(std::uint32_t h, const std::string& image, unsigned int p, NextOrder* order) {
    order->h = h;
    order->p = p;
    order->before = Rx(p);
    ASSERT_NO_FATAL_FAILURE(SendOrder(h, image, 1, &order->id));
  }
  // Sends an order of one 4R print of `image`, `copies` copies of it, on
  // the printer opened as h; the print's id in *id.
  void SendOrder(std::uint32_t h, const std::string& image, std::uint32_t copies, std::uint32_t* id) {
    std::uint32_t orderId = 0;
    ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
    VQS_PrintRequest r = FourR(orderId, image);
    r.copies = copies;
    ASSERT_EQ(lib_.StartPrint(h, &r, id), VQS_OK);
    ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
  }
  void ExpectNextOrderPrinted(const NextOrder& order) {
    std::vector<Done> done;
    ASSERT_TRUE(Completions(order.h, &done));
    EXPECT_EQ(ResultsOf(done, order.id), (std::vector<std::uint32_t>{VQS_RESULT_SENT, VQS_RESULT_PRINTED}));
    EXPECT_EQ(done.back().result, VQS_RESULT_PRINTED);
    const harrowin::sim::Received after = Rx(order.p);
    EXPECT_EQ(after.pjlJobs, order.before.pjlJobs + 1);
    EXPECT_EQ(after.prints, order.before.prints + 1);
  }
  // The cut commands to printer 1 as the USB side logged them.
  std::vector<std::string> CutCommands() {
    std::vector<std::string> cuts;
    const std::string log = ReadDaemonLog(root_.LogDir());
    for (std::size_t at = log.find("prnID=1 pos="); at != std::string::npos; at = log.find("prnID=1 pos=", at + 1))
      cuts.push_back(log.substr(at + 8, log.find('\n', at) - at - 8));
    return cuts;
  }
  // The order of StartWithOrderOfThree ends on its own, as one job: each
  // print sent and cut once, in print order, each cut after it was sent;
  // the order last. The printer got one PJL job, each cut inside it.
  void ExpectOrderOfThreePrintedAsOneJob(std::uint32_t h, const std::vector<std::uint32_t>& ids) {
    std::vector<Done> done;
    ASSERT_TRUE(Completions(h, &done));
    const std::string seen = Seen(done);
    std::vector<std::uint32_t> sent, cut;
    for (const Done& d : done) {
      if (d.kind != VQS_CMPLT_COPY) continue;
      if (d.result == VQS_RESULT_SENT) sent.push_back(d.id);
      if (d.result == VQS_RESULT_PRINTED) {
        EXPECT_NE(std::find(sent.begin(), sent.end(), d.id), sent.end()) << seen;
        cut.push_back(d.id);
      }
    }
    EXPECT_EQ(sent, ids) << seen;
    EXPECT_EQ(cut, ids) << seen;
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().kind, VQS_CMPLT_ORDER) << seen;
    EXPECT_EQ(done.back().result, VQS_RESULT_PRINTED) << seen;
    const harrowin::sim::Received rx = Rx(1);
    EXPECT_EQ(rx.pjlJobs, 1u);
    EXPECT_EQ(rx.pjlEoj, 1u);
    EXPECT_EQ(rx.prints, 3u);
    EXPECT_EQ(rx.cutCommands, 4u);
    EXPECT_EQ(rx.cutsOutsideJob, 0u);
    EXPECT_EQ(rx.badInput, 0u);
    // The cut commands as the USB side sent them: the trim and the first
    // print's end as one group, then one cut a print.
    EXPECT_EQ(CutCommands(), (std::vector<std::string>{"pos=17 endcut:0", "pos=1037 endcut:1", "pos=2057 endcut:1",
                                                       "pos=3077 endcut:1"}));
  }
  // The prints that printer 1's USB side named in its completion notices
  // (the prints it reported sent), in order, as the server logged them.
  std::vector<std::uint32_t> UsbCompletions() {
    std::vector<std::uint32_t> named;
    const std::string log = ReadDaemonLog(root_.LogDir());
    const std::string mark = "NSDK_IPC SEND: ";
    const std::string notice = " cmd:a015 len:", data = " [DATA]";
    for (std::size_t at = log.find(notice); at != std::string::npos; at = log.find(notice, at + 1)) {
      const std::size_t line = log.rfind('\n', at) + 1;  // 0 on the first line
      const std::size_t send = log.find(mark, line);
      if (send == std::string::npos || send > at) continue;  // not a send line
      const std::size_t end = log.find('\n', at);
      const std::size_t body = log.find(data, at);
      if (body == std::string::npos || body > end) continue;
      std::istringstream bytes(log.substr(body + data.size(), end - body - data.size()));
      std::vector<unsigned> b;
      for (std::string hex; b.size() < 16 && bytes >> hex;)
        b.push_back(static_cast<unsigned>(std::stoul(hex, nullptr, 16)));
      if (b.size() < 16) continue;
      const std::uint32_t printId = b[12] | b[13] << 8 | b[14] << 16 | b[15] << 24;
      if (printId != 0) named.push_back(printId);
    }
    return named;
  }
  // Collects completions on `h` until the order's own (and the events
  // meanwhile), or until an event of code `untilEvent` is raised; false on
  // a time-out.
  bool Completions(std::uint32_t h, std::vector<Done>* out, std::vector<VQS_NtEvent>* events = nullptr,
                   std::uint32_t untilEvent = 0) {
    auto notice = std::make_unique<VQS_Notice>();
    for (;;) {
      if (lib_.WaitNotice(h, kWaitMs, notice.get()) != VQS_OK) return false;
      if (notice->code == VQS_NT_EVENT && events) {
        VQS_NtEvent e;
        std::memcpy(&e, notice->body, sizeof e);
        events->push_back(e);
        if (untilEvent != 0 && e.eventCode == untilEvent && e.kind == 1) return true;
      }
      if (notice->code != VQS_NT_CMPLT) continue;
      VQS_NtCmplt c;
      std::memcpy(&c, notice->body, sizeof c);
      out->push_back({c.kind, c.id, c.result});
      if (c.kind == VQS_CMPLT_ORDER) return true;
    }
  }

  // The table of lost bands (its cases of `part`, 0 or 1: two tests, each
  // within a test's time on a loaded machine).
  void LoseBands(int part);

  unsigned int printers_ = 2;
  double scale_ = kTimeScale;  // the pace of Orvane's time
  std::vector<std::string> env_;  // Orvane's environment besides the root's
  TempRoot root_{true};
  std::string ini_, library_;
  std::unique_ptr<OrvaneProcess> orvane_;
  CommonUtility store_;
  harrowin::sim::State* sim_ = nullptr;
  VqsLibrary lib_;
  bool sdkOpen_ = false;
};

TEST_F(OrvanePrints, ThreeFourRPrintsMakeOneJobAndEveryCompletionInOrder) {
  std::uint32_t h = 0;
  std::vector<std::uint32_t> ids;
  ASSERT_NO_FATAL_FAILURE(StartWithOrderOfThree(&h, &ids));
  ASSERT_NO_FATAL_FAILURE(ExpectOrderOfThreePrintedAsOneJob(h, ids));
  // Every band unit the pipeline took is back once the job is over.
  sem_t* units = ::sem_open(nsdk::names::BandSemaphoreName(1).c_str(), 0);
  ASSERT_NE(units, SEM_FAILED);
  int value = -1;
  EXPECT_TRUE(WaitUntil([&] { return ::sem_getvalue(units, &value) == 0 && value == 10; }, kWaitMs)) << value;
  ::sem_close(units);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}


// With the installed set-up the printer is prepared before each job: one
// prepare command a job, carrying the loaded roll and paper.
TEST_F(OrvanePrints, TheInstalledSetUpPreparesThePrinterBeforeEachJob) {
  constexpr std::uint32_t kPrepare = 0x40100002;
  std::uint32_t h = 0;
  std::vector<std::uint32_t> ids;
  ASSERT_NO_FATAL_FAILURE(StartWithOrderOfThree(&h, &ids));
  std::vector<Done> done;
  ASSERT_TRUE(Completions(h, &done));
  ASSERT_NO_FATAL_FAILURE(NextOrderPrints(h, root_.root() + "/photo.rgb"));
  EXPECT_EQ(Rx(1).pjlJobs, 2u);
  const std::vector<Bytes> prepares = SimControlBlocks(1, kPrepare);
  ASSERT_EQ(prepares.size(), 2u);
  for (const Bytes& b : prepares) {
    ASSERT_EQ(b.size(), 16u);
    EXPECT_EQ(b[9], 4);   // the 152 mm roll
    EXPECT_EQ(b[13], 2);  // glossy paper, as the printer reports it
  }
  EXPECT_EQ(DaemonLogCount(root_.LogDir(), "paperKind error"), 0);
}

TEST_F(OrvanePrints, PrintsWhoseImageCannotBeReadEndInAnErrorAndAnEventAndTheNextIsPrinted) {
  SetJobWait(10);
  Start();
  const std::string good = root_.root() + "/photo.rgb";
  WritePhoto(good, 1800, 1200);
  const std::string shortFile = root_.root() + "/short.rgb";
  std::ofstream(shortFile, std::ios::binary) << std::string(1800 * 3 * 100, '\x40');
  const std::string fifo = root_.root() + "/fifo.rgb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::uint32_t h = 0, orderId = 0;
  ASSERT_EQ(lib_.OpenPrinter(1, &h), VQS_OK);
  ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
  struct Case {
    const char* what;
    std::string image;
    std::uint32_t dpi;
  };
  const Case cases[] = {{"missing image", root_.root() + "/none.rgb", 300},
                        {"short file", shortFile, 300},
                        {"FIFO", fifo, 300},
                        {"dpi 0", good, 0},
                        {"good", good, 300}};
  std::vector<std::uint32_t> ids;
  for (const Case& c : cases) {
    VQS_PrintRequest r = FourR(orderId, c.image);
    r.dpi = c.dpi;
    r.releaseMode = 2;  // a print ended by an error is not printed again
    std::uint32_t id = 0;
    ASSERT_EQ(lib_.StartPrint(h, &r, &id), VQS_OK) << c.what;
    ids.push_back(id);
  }
  ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
  std::vector<Done> done;
  std::vector<VQS_NtEvent> events;
  ASSERT_TRUE(Completions(h, &done, &events));
  for (std::size_t i = 0; i + 1 < ids.size(); ++i)
    EXPECT_EQ(ResultsOf(done, ids[i]), std::vector<std::uint32_t>{VQS_RESULT_ERROR}) << cases[i].what;
  EXPECT_EQ(ResultsOf(done, ids.back()), (std::vector<std::uint32_t>{VQS_RESULT_SENT, VQS_RESULT_PRINTED}));
  // Each failure reached the job side with the pipeline's code.
  const std::string log = ReadDaemonLog(root_.LogDir());
  std::size_t notices = 0;
  for (std::size_t at = log.find("ErrorNotify()[1] Start"); at != std::string::npos;
       at = log.find("ErrorNotify()[1] Start", at + 1))
    ++notices;
  EXPECT_GE(notices, 4u);
  EXPECT_GE(Rx(1).prints, 1u);

  // The client heard of the failure: one event, pending until the client
  // clears it; cleared, the next failure is an event again.
  auto raised = [](const std::vector<VQS_NtEvent>& all) {
    std::vector<VQS_NtEvent> r;
    for (const VQS_NtEvent& e : all)
      if (e.eventCode == kImageFailed && e.kind == 1) r.push_back(e);
    return r;
  };
  // The error notice may follow the last completion.
  auto notice = std::make_unique<VQS_Notice>();
  auto awaitRaised = [&] {
    while (raised(events).empty() && lib_.WaitNotice(h, kWaitMs, notice.get()) == VQS_OK) {
      if (notice->code != VQS_NT_EVENT) continue;
      VQS_NtEvent e;
      std::memcpy(&e, notice->body, sizeof e);
      events.push_back(e);
    }
  };
  awaitRaised();
  const std::vector<VQS_NtEvent> first = raised(events);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].printerNo, 1u);
  ASSERT_EQ(lib_.ClearEvent(h, first[0].eventId, 0), VQS_OK);
  ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
  VQS_PrintRequest r = FourR(orderId, cases[0].image);
  r.releaseMode = 2;
  ASSERT_EQ(lib_.StartPrint(h, &r, nullptr), VQS_OK);
  ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
  done.clear();
  events.clear();
  ASSERT_TRUE(Completions(h, &done, &events));
  EXPECT_EQ(done.back().result, VQS_RESULT_ERROR);
  awaitRaised();
  EXPECT_EQ(raised(events).size(), 1u);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

// Prints whose image can never be read (a FIFO): one alone in its order
// after an order that printed, another such order right after it, and one
// after a print of its own job. None of them is ever reported sent, to the
// client or in a completion notice of the USB side; each ends with its error
// only. A print reported sent is reported once per copy that went out, and
// the printer cut exactly the prints reported sent.
TEST_F(OrvanePrints, PrintsWhoseImageCanNeverBeReadAreNeverReportedSent) {
  SetJobWait(10);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string good = root_.root() + "/photo.rgb";
  WritePhoto(good, 1800, 1200);
  const std::string fifo = root_.root() + "/fifo.rgb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::uint32_t h = 0;
  ASSERT_EQ(lib_.OpenPrinter(1, &h), VQS_OK);
  const std::vector<std::vector<bool>> orders = {{false}, {true}, {true}, {false, true}, {false}};  // true: the FIFO
  std::vector<std::uint32_t> readable, unreadable;
  std::vector<Done> all;
  std::string seen;
  for (const std::vector<bool>& order : orders) {
    std::uint32_t orderId = 0;
    ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
    for (bool unread : order) {
      VQS_PrintRequest r = FourR(orderId, unread ? fifo : good);
      r.releaseMode = 2;  // a print ended by an error is not printed again
      std::uint32_t id = 0;
      ASSERT_EQ(lib_.StartPrint(h, &r, &id), VQS_OK);
      (unread ? unreadable : readable).push_back(id);
    }
    ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
    std::vector<Done> done;
    ASSERT_TRUE(Completions(h, &done)) << seen;
    seen += Seen(done);
    all.insert(all.end(), done.begin(), done.end());
    ASSERT_TRUE(WaitIdle(1));
  }
  for (std::uint32_t id : unreadable)
    EXPECT_EQ(ResultsOf(all, id), std::vector<std::uint32_t>{VQS_RESULT_ERROR}) << "print " << id << ": " << seen;
  ExpectEachEndsOnce(all, readable);
  const std::vector<std::uint32_t> named = UsbCompletions();
  std::string names;
  for (std::uint32_t id : named) names += std::to_string(id) + " ";
  for (std::uint32_t id : unreadable) EXPECT_EQ(std::count(named.begin(), named.end(), id), 0) << id << ": " << names;
  // The first print, named at its job's end, is not named again by the end
  // of the next job, which printed nothing.
  EXPECT_EQ(std::count(named.begin(), named.end(), readable.front()), 1) << names;
  EXPECT_EQ(Rx(1).prints, named.size()) << names;
  EXPECT_EQ(Rx(1).cutsOutsideJob, 0u);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

// The job start held back on its way to the USB side while the job's bands
// are made: the printer gets it ahead of the job's first cut, every print is
// cut once and released in order, and the order ends on its own. Held by the
// transfer worker (a slow send), or held on its connection at the USB side's
// receiver, as a connection accepted late holds what it carries (band
// messages of printer 1 are command 200e) while other connections go on.
struct HeldJobStart {
  const char* name;
  const char* env;
  const char* logged;  // what the log says of the hold
};
void PrintTo(const HeldJobStart& held, std::ostream* os) { *os << held.name; }

// Orvane's time at the real pace: the hold (1.5 s of Orvane's time) must
// last while the job's bands are made, which takes real time.
class OrvanePrintsHeldJobStart : public OrvanePrints, public ::testing::WithParamInterface<HeldJobStart> {
 protected:
  OrvanePrintsHeldJobStart() { scale_ = 1.0; }
};

TEST_P(OrvanePrintsHeldJobStart, StillReachesThePrinterAheadOfTheJobsFirstCut) {
  env_.push_back(GetParam().env);
  std::uint32_t h = 0;
  std::vector<std::uint32_t> ids;
  ASSERT_NO_FATAL_FAILURE(StartWithOrderOfThree(&h, &ids));
  ASSERT_NO_FATAL_FAILURE(ExpectOrderOfThreePrintedAsOneJob(h, ids));
  EXPECT_NE(ReadDaemonLog(root_.LogDir()).find(GetParam().logged), std::string::npos)
      << "the job start was not held back";
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

INSTANTIATE_TEST_SUITE_P(
    OrvanePrints, OrvanePrintsHeldJobStart,
    ::testing::Values(HeldJobStart{"ByTheTransferWorker", "QX770_JOBSTART_DELAY_MS=1500", "job start held back 1500 ms"},
                      HeldJobStart{"OnItsConnection", "QX770_IPC_HOLD_FIRST=200e:1500",
                                   "held back 1500 ms on its connection"}),
    [](const ::testing::TestParamInfo<HeldJobStart>& info) { return std::string(info.param.name); });

// The USB side's notice that the first print was sent held back on its
// connection (as a connection accepted late holds what it carries) while the
// printer's status notices go on: the printer cuts the print, and its status
// shows the cut, before the sent notice reaches the server. The cut is held
// for the notice and counted when it comes: the order still ends on its own,
// each print sent and cut once. Orvane's time at the real pace: the hold
// (12 s of Orvane's time) must last while the next print's bands are made,
// which takes real time (seconds on a loaded machine under a sanitizer), and
// the cut is held for 30 s of it.
TEST_F(OrvanePrints, CutShownBeforeThePrintsSentNoticeStillEndsTheOrder) {
  scale_ = 1.0;
  env_.push_back("QX770_IPC_HOLD_FIRST=a015:12000");
  std::uint32_t h = 0;
  std::vector<std::uint32_t> ids;
  ASSERT_NO_FATAL_FAILURE(StartWithOrderOfThree(&h, &ids));
  ASSERT_NO_FATAL_FAILURE(ExpectOrderOfThreePrintedAsOneJob(h, ids));
  const std::string log = ReadDaemonLog(root_.LogDir());
  EXPECT_NE(log.find("cmd:a015 from port"), std::string::npos) << "the sent notice was not held back";
  EXPECT_NE(log.find("seen before their copies were reported sent: held"), std::string::npos)
      << "no cut came before its print's sent notice";
  EXPECT_EQ(log.find("early cut(s) dropped"), std::string::npos);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

TEST_F(OrvanePrints, TwoPrintersPrintTheirOwnOrdersAndAPauseEndsTheJob) {
  SetJobWait(5);
  Start();
  const std::string image = root_.root() + "/photo.rgb";
  WritePhoto(image, 1800, 1200);
  std::uint32_t h[2] = {}, order[2] = {};
  for (int p = 0; p < 2; ++p) {
    ASSERT_EQ(lib_.OpenPrinter(p + 1, &h[p]), VQS_OK);
    ASSERT_EQ(lib_.StartOrder(h[p], &order[p], 0), VQS_OK);
  }
  // Printer 1: two double-cut prints with a pause longer than the job wait
  // between them; printer 2: two prints at once.
  std::uint32_t id = 0;
  VQS_PrintRequest r = FourR(order[0], image, 2);
  ASSERT_EQ(lib_.StartPrint(h[0], &r, &id), VQS_OK);
  r = FourR(order[1], image);
  ASSERT_EQ(lib_.StartPrint(h[1], &r, &id), VQS_OK);
  ASSERT_EQ(lib_.StartPrint(h[1], &r, &id), VQS_OK);
  ASSERT_EQ(lib_.EndOrder(h[1], order[1]), VQS_OK);
  ASSERT_TRUE(WaitUntil([&] { return Rx(1).pjlEoj == 1; }, kWaitMs));
  r = FourR(order[0], image, 2);
  ASSERT_EQ(lib_.StartPrint(h[0], &r, &id), VQS_OK);
  ASSERT_EQ(lib_.EndOrder(h[0], order[0]), VQS_OK);
  for (int p = 0; p < 2; ++p) {
    std::vector<Done> done;
    ASSERT_TRUE(Completions(h[p], &done)) << "printer " << p + 1;
    EXPECT_EQ(done.back().result, VQS_RESULT_PRINTED) << "printer " << p + 1;
  }
  const harrowin::sim::Received one = Rx(1), two = Rx(2);
  EXPECT_EQ(one.pjlJobs, 2u);
  EXPECT_EQ(one.prints, 2u);  // each double cut one frame
  EXPECT_EQ(one.cutCommands, 4u);
  EXPECT_EQ(two.pjlJobs, 1u);
  EXPECT_EQ(two.prints, 2u);
  for (int p = 0; p < 2; ++p) EXPECT_EQ(lib_.ClosePrinter(h[p], 0), VQS_OK);
}

TEST_F(OrvanePrints, DetachWhilePrintingEndsEveryPrintOnceAndTheNextOrderPrintsAfterReattaching) {
  std::uint32_t h = 0;
  std::vector<std::uint32_t> ids;
  ASSERT_NO_FATAL_FAILURE(StartWithOrderOfThree(&h, &ids));
  // Unplugged while the second print goes out: its first band has reached
  // the printer.
  ASSERT_TRUE(WaitUntil([&] { return Rx(1).cutCommands >= 3; }, kWaitMs));
  Unplug(1);
  std::vector<Done> done;
  ASSERT_TRUE(Completions(h, &done));
  // Every print ends exactly once: cut, or ended by the error.
  ExpectEachEndsOnce(done, ids);
  // Plugged in again: the printer comes back to idle and prints the next order.
  PlugIn(1);
  ASSERT_TRUE(WaitIdle(1));
  NextOrderPrints(h, root_.root() + "/photo.rgb");
  EXPECT_EQ(lib_.ClosePrinter(h, 1), VQS_OK);
}

// Four printers unplugged in the middle of their orders, one, several and
// all at once, for a moment shorter than a status poll and for longer than
// a pass of the device check, again and again: every print ends exactly
// once, and every printer comes back to idle and prints its next order.
class OrvaneReattach : public OrvanePrints {
 protected:
  OrvaneReattach() { printers_ = 4; }
};

TEST_F(OrvaneReattach, PrintersUnpluggedMidOrderAndPluggedInAgainComeBackAndPrint) {
  SetJobWait(10);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string image = root_.root() + "/photo.rgb";
  WritePhoto(image, 1800, 1200);
  std::uint32_t h[5] = {};
  for (unsigned int p = 1; p <= printers_; ++p) ASSERT_EQ(lib_.OpenPrinter(p, &h[p]), VQS_OK);
  struct Round {
    std::vector<unsigned int> printers;
    int unpluggedMs;  // of Orvane's time
  };
  const Round rounds[] = {
      {{1}, 100}, {{2, 3}, 0}, {{1, 2, 3, 4}, 300}, {{1, 2, 4}, 7000},
  };
  int n = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE("round " + std::to_string(++n));
    std::map<unsigned int, std::vector<std::uint32_t>> ids;
    std::map<unsigned int, std::uint32_t> bands;
    for (unsigned int p : round.printers) {
      bands[p] = Rx(p).bands;
      std::uint32_t orderId = 0;
      ASSERT_EQ(lib_.StartOrder(h[p], &orderId, 0), VQS_OK);
      for (int i = 0; i < 3; ++i) {
        VQS_PrintRequest r = FourR(orderId, image);
        std::uint32_t id = 0;
        ASSERT_EQ(lib_.StartPrint(h[p], &r, &id), VQS_OK);
        ids[p].push_back(id);
      }
      ASSERT_EQ(lib_.EndOrder(h[p], orderId), VQS_OK);
    }
    // Unplugged once the order's bands go out.
    ASSERT_TRUE(WaitUntil([&] {
      for (unsigned int p : round.printers)
        if (Rx(p).bands < bands[p] + 3) return false;
      return true;
    }, kWaitMs));
    for (unsigned int p : round.printers) Unplug(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(round.unpluggedMs / scale_)));
    for (unsigned int p : round.printers) PlugIn(p);
    for (unsigned int p : round.printers) {
      std::vector<Done> done;
      ASSERT_TRUE(Completions(h[p], &done)) << "printer " << p;
      ExpectEachEndsOnce(done, ids[p], p);
    }
    // Each printer comes back and prints its next order; they print side
    // by side (one after the other, the waits of the printers added up
    // took this test past its time limit on a busy machine).
    std::map<unsigned int, NextOrder> next;
    for (unsigned int p : round.printers) {
      ASSERT_TRUE(WaitIdle(p)) << "printer " << p;
      ASSERT_NO_FATAL_FAILURE(StartNextOrder(h[p], image, p, &next[p])) << "printer " << p;
    }
    for (unsigned int p : round.printers)
      ASSERT_NO_FATAL_FAILURE(ExpectNextOrderPrinted(next[p])) << "printer " << p;
  }
  for (unsigned int p = 1; p <= printers_; ++p) EXPECT_EQ(lib_.ClosePrinter(h[p], 0), VQS_OK);
}

// A printer error raised while an order prints and cleared a moment later,
// once the order's last band has gone out (the printer holds the frames it
// has not cut yet): a code the error table does not show (the order waits),
// one of level 2 (the prints the printer holds end in error) and one of
// level 4 (they are printed again). Every print ends exactly once, the
// printer cuts exactly the copies reported printed (none it held at the
// error comes out after the clear), and it prints the next order.
TEST_F(OrvanePrints, ErrorRaisedAndClearedWhilePrintingEndsEveryPrintOnceAndTheNextOrderPrints) {
  struct Case {
    const char* name;
    std::uint32_t code;
    bool dropsHeld;  // the server tells the printer to drop the prints it holds
  };
  const Case cases[] = {
      {"a code the error table does not show", 0xD0035010u, false},
      {"level 2: the ink pump timed out", 0x0000A2F1u, true},
      {"level 4: the black ink is empty", 0x00009C42u, true},
  };
  constexpr std::uint32_t kCancelPrint = 0x00100002u;
  // The frames of a job's end leave the printer 3 s after it: the error
  // comes while the printer still holds them.
  SetFeedOutMs(3000);
  SetJobWait(10);
  std::uint32_t h = 0;
  std::string image;
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(&h, &image));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const harrowin::sim::Received before = Rx(1);
    std::uint32_t orderId = 0;
    std::vector<std::uint32_t> ids;
    ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
    for (int i = 0; i < 3; ++i) {
      VQS_PrintRequest r = FourR(orderId, image);
      std::uint32_t id = 0;
      ASSERT_EQ(lib_.StartPrint(h, &r, &id), VQS_OK);
      ids.push_back(id);
    }
    ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
    ASSERT_TRUE(WaitUntil([&] { return Rx(1).pjlEoj > before.pjlEoj; }, kWaitMs));
    ::pthread_mutex_lock(&sim_->lock);
    const std::uint32_t held = sim_->printers[0].frameCount;
    const std::uint32_t ctrlBefore = sim_->printers[0].rx.ctrlCount;
    harrowin::sim::RaiseError(sim_->printers[0], c.code);
    ::pthread_mutex_unlock(&sim_->lock);
    EXPECT_GT(held, 0u) << "the printer held no frame at the error";
    // Cleared as an operator clears it, once the server has answered the
    // error: it has read the printer's status a few times and, where it
    // ends the prints the printer holds, its cancel has reached the printer.
    // (On a loaded machine four reads came before the cancel.)
    const std::uint32_t reads = Rx(1).deviceIdReads;
    ASSERT_TRUE(WaitUntil([&] {
      return Rx(1).deviceIdReads >= reads + 4 && (!c.dropsHeld || CommandsSince(1, ctrlBefore, kCancelPrint) > 0);
    }, kWaitMs)) << "the server did not answer the error";
    ::pthread_mutex_lock(&sim_->lock);
    harrowin::sim::ClearError(*sim_, sim_->printers[0], 0);
    ::pthread_mutex_unlock(&sim_->lock);
    std::vector<Done> done;
    ASSERT_TRUE(Completions(h, &done));
    ExpectEachEndsOnce(done, ids);
    const auto printed = static_cast<std::uint32_t>(std::count_if(done.begin(), done.end(), [](const Done& d) {
      return d.kind == VQS_CMPLT_COPY && d.result == VQS_RESULT_PRINTED;
    }));
    ASSERT_TRUE(WaitIdle(1));
    // By the time the next order's copy is cut, whatever the printer still
    // held of this order would have come out.
    NextOrderPrints(h, image);
    EXPECT_EQ(Rx(1).prints - before.prints, printed + 1) << "cut besides the copies reported printed\n" << Seen(done);
  }
  EXPECT_EQ(lib_.ClosePrinter(h, 1), VQS_OK);
}

// Bulk transfers that fail for one band of an order's copy (every attempt of
// it: the first, a middle or the last band of the first, the second or the
// last copy, and the last band with the job's end behind it): the copy ends
// in error and is never reported sent, the client is told no more copies
// printed than whole copies reached the paper (scans of the raster job),
// the order does not end printed, the sheet the printer still cuts of the
// short copy ends no other copy (nor does one it never cuts), and the next
// order prints whole, its copy reported printed for its own sheet, nothing
// else cut; the same order through qx770-client print exits 4, counting
// the failed copy. The second copy's cases and qx770-client in one test,
// the first and the last copy's in another; in a third, the copies after
// the short one are cut before the server hears they were sent (their sent
// notices held back on their way): their cuts are held for them, each is
// reported printed once, and the order ends.
void OrvanePrints::LoseBands(int part) {
  constexpr std::uint32_t kCopies = 3;
  if (part == 2) {
    // The sent notice of the second copy of the faulted order (the first
    // order's one, the clean order's kCopies and the short first copy's
    // before it) is held back, and what comes behind it on its connection;
    // at the real pace, for less than a cut seen early is held (30 s), and
    // long enough for the last copy's bands to be made and cut.
    scale_ = 1.0;
    env_.push_back("QX770_IPC_HOLD_FIRST=a015:20000:" + std::to_string(kCopies + 3));
  }
  SetJobWait(10);
  std::uint32_t h = 0;
  std::string image;
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(&h, &image));
  auto scansOfLastJob = [&](const harrowin::sim::Received& rx) {
    const harrowin::sim::InkJob& ink = rx.ink[(rx.rasterJobs - 1) % harrowin::sim::kInkJobs];
    return ink.job == rx.rasterJobs ? ink.scans : 0u;
  };
  // An order of `kCopies` copies; their completions, until the order's.
  auto order = [&](std::uint32_t* id, std::vector<Done>* done, const std::function<void()>& meanwhile) {
    ASSERT_NO_FATAL_FAILURE(SendOrder(h, image, kCopies, id));
    meanwhile();
    ASSERT_TRUE(Completions(h, done));
  };
  // The scans of a job's first copy (an order of one), and of a whole order
  // with no fault: the copies after the first have the same number.
  ASSERT_NO_FATAL_FAILURE(NextOrderPrints(h, image));
  const std::uint32_t first = scansOfLastJob(Rx(1));
  std::uint32_t id = 0;
  std::vector<Done> clean;
  ASSERT_NO_FATAL_FAILURE(order(&id, &clean, [] {}));
  std::vector<std::uint32_t> cleanResults = ResultsOf(clean, id);
  std::sort(cleanResults.begin(), cleanResults.end());
  ASSERT_EQ(cleanResults, (std::vector<std::uint32_t>{VQS_RESULT_PRINTED, VQS_RESULT_PRINTED, VQS_RESULT_PRINTED,
                                                      VQS_RESULT_SENT, VQS_RESULT_SENT, VQS_RESULT_SENT}))
      << Seen(clean);
  const std::uint32_t all = scansOfLastJob(Rx(1));
  const std::uint32_t later = (all - first) / (kCopies - 1);
  ASSERT_GE(later, 4u);
  ASSERT_EQ(first + (kCopies - 1) * later, all);
  ASSERT_TRUE(WaitIdle(1));
  struct Case {
    const char* name;
    std::uint32_t band;    // of the order's raster job, from 0
    std::uint32_t writes;  // bulk writes lost from there (each with every attempt)
    std::uint32_t sheets;  // the printer cuts of the order
    int part;              // of the three tests
  } cases[] = {
      {"FirstBandOfTheFirstCopy", 0, 1, kCopies, 1},
      {"AMiddleBandOfTheFirstCopy", first / 2, 1, kCopies, 1},
      {"FirstBandOfTheSecondCopy", first, 1, kCopies, 0},
      {"AMiddleBandOfTheSecondCopy", first + later / 2, 1, kCopies, 0},
      {"LastBandOfTheSecondCopy", first + later - 1, 1, kCopies, 0},
      {"LastBandOfTheLastCopy", all - 1, 1, kCopies, 1},
      // The job's end (page end, job end) lost with it: the printer never
      // feeds the last copy out, nor cuts it; what it holds of it is dropped
      // before the next job, which would otherwise come out behind that
      // sheet's cut, counted as its own.
      {"LastBandOfTheLastCopyAndTheJobsEnd", all - 1, 2, kCopies - 1, 1},
      // The later copies' sent notices held back until the printer cut them.
      {"AnEarlyBandOfTheFirstCopyTheLaterCopiesCutBeforeTheyAreReportedSent", first / 4, 1, kCopies, 2},
  };
  // The next band write after `band` bands of the job started after
  // `before` fails, every one of its attempts, and `writes` - 1 writes after
  // it. The band it hits is the one counted when it was set (a later one on
  // a machine slow to look): whichever copy it is in, that copy is the one
  // that must end in error.
  auto loseBand = [&](const harrowin::sim::Received& before, std::uint32_t band, std::uint32_t* lost,
                      std::uint32_t writes = 1) {
    return WaitUntil([&] {
      ::pthread_mutex_lock(&sim_->lock);
      const harrowin::sim::Received& rx = sim_->printers[0].rx;
      const bool started = rx.rasterJobs > before.rasterJobs;
      *lost = started ? scansOfLastJob(rx) : 0;
      const bool now = started && *lost >= band;
      if (now && *lost < all)
        sim_->fail[harrowin::sim::kBulkOutXfer] = {5, static_cast<std::int32_t>(4 * writes), 0};
      ::pthread_mutex_unlock(&sim_->lock);
      return now;
    }, kWaitMs);
  };
  // The faulted orders go at a link's pace, so that the band looked for is
  // seen before the next one has gone.
  SetLinkRate(kFaultLinkRate);
  for (const Case& c : cases) {
    if (c.part != part) continue;
    SCOPED_TRACE(c.name);
    const harrowin::sim::Received before = Rx(1);
    std::uint32_t lost = 0;
    std::vector<Done> done;
    ASSERT_NO_FATAL_FAILURE(order(&id, &done, [&] {
      ASSERT_TRUE(loseBand(before, c.band, &lost, c.writes));
      // The rest at full speed, so that the later copies are cut while
      // their sent notices are held.
      if (c.part == 2) SetLinkRate(0);
    }));
    ASSERT_LT(lost, all) << "the order had gone out before the fault was set";
    const std::string seen = Seen(done) + " (band " + std::to_string(lost) + " lost)";
    const std::vector<std::uint32_t> results = ResultsOf(done, id);
    auto count = [&](std::uint32_t result) {
      return static_cast<std::uint32_t>(std::count(results.begin(), results.end(), result));
    };
    // What reached the paper: every band but the lost one, so one copy
    // fewer than asked whole; the client hears of no more printed.
    EXPECT_EQ(scansOfLastJob(Rx(1)), all - 1) << seen;
    EXPECT_EQ(count(VQS_RESULT_PRINTED), kCopies - 1) << seen;
    EXPECT_EQ(count(VQS_RESULT_ERROR), 1u) << seen;
    EXPECT_EQ(count(VQS_RESULT_SENT), kCopies - 1) << "the short copy reported sent: " << seen;
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().kind, VQS_CMPLT_ORDER) << seen;
    EXPECT_EQ(done.back().result, VQS_RESULT_ERROR) << seen;
    // The printer cuts the short copy too (the last copy's sheet perhaps
    // after the order ended), unless it never got the job's end; that cut
    // ends no copy of the next order, which prints whole, its copy reported
    // printed for its own sheet: nothing else comes out.
    ASSERT_TRUE(WaitUntil([&] { return Rx(1).prints - before.prints == c.sheets; }, kWaitMs)) << seen;
    ASSERT_TRUE(WaitIdle(1));
    const harrowin::sim::Received beforeNext = Rx(1);
    NextOrderPrints(h, image);
    EXPECT_EQ(scansOfLastJob(Rx(1)), first);
    ASSERT_TRUE(WaitUntil([&] {
      ::pthread_mutex_lock(&sim_->lock);
      const bool none = sim_->printers[0].frameCount == 0;
      ::pthread_mutex_unlock(&sim_->lock);
      return none;
    }, kWaitMs));
    EXPECT_EQ(Rx(1).prints - beforeNext.prints, 1u) << "cut besides the next order's copy: " << seen;
    if (c.part == 2) {
      // The band lost was the first copy's, so the notice held back was the
      // second copy's; both later copies' cuts were held for them and taken
      // when their notices came, none dropped.
      EXPECT_LT(lost, first) << seen;
      const std::string log = ReadDaemonLog(root_.LogDir());
      EXPECT_NE(log.find("cmd:a015 from port"), std::string::npos) << "no sent notice was held back";
      EXPECT_EQ(CountOf(log, "a copy reported sent takes a cut seen before"), kCopies - 1) << seen;
      EXPECT_EQ(log.find("early cut(s) dropped"), std::string::npos) << seen;
    }
  }
  SetLinkRate(0);
  // The same through qx770-client print: it counts the failed copy and does
  // not end with status 0.
  if (part == 0) {
    SCOPED_TRACE("qx770-client print");
    const harrowin::sim::Received before = Rx(1);
    const std::string out = root_.root() + "/print.txt";
    ChildProcess tool(BinDir() + "/qx770-client",
                      {"print", "-p", "1", "--copies", std::to_string(kCopies), "--sheet", "1520x1020",
                       image + "=1800x1200@300"},
                      out);
    std::uint32_t lost = 0;
    ASSERT_TRUE(loseBand(before, first / 2, &lost)) << ReadFile(out);
    EXPECT_EQ(tool.Wait(kWaitMs), 4) << ReadFile(out);
    EXPECT_NE(ReadFile(out).find("copies printed 2, cancelled 0, failed 1, of 3"), std::string::npos)
        << ReadFile(out) << " (band " << lost << " lost)";
    EXPECT_LT(lost, all);
    ASSERT_TRUE(WaitUntil([&] { return Rx(1).prints - before.prints == kCopies; }, kWaitMs));
  }
  EXPECT_NE(ReadDaemonLog(root_.LogDir()).find("lost band data on its way"), std::string::npos);
  EXPECT_EQ(lib_.ClosePrinter(h, 1), VQS_OK);
}

TEST_F(OrvanePrints, ABandLostOnItsWayEndsItsCopyInErrorAndOnlyWholeCopiesAreReportedPrinted) { LoseBands(0); }
TEST_F(OrvanePrints, ABandLostOfTheFirstOrTheLastCopyEndsThatCopyInErrorAndNothingElseIsCut) { LoseBands(1); }
TEST_F(OrvanePrints, ABandLostOfACopyLeavesTheLaterCopiesCutsSeenEarlyHeldForThemAndEachPrintedOnce) {
  LoseBands(2);
}

// A printer unplugged while an order's data is on its way: between two bands
// of its second copy, and once its last band and the job's end have gone
// out, before the printer cut what it holds (it drops it). No copy of the
// order is reported printed that the printer did not cut: the client hears
// of no more copies than are on the paper, every other copy ends in error,
// each once; plugged in again, the printer prints the next order whole and cuts
// nothing else.
TEST_F(OrvanePrints, AnUnplugWhileAnOrdersDataIsOnItsWayReportsOnlyTheCopiesCutPrinted) {
  constexpr std::uint32_t kCopies = 3;
  // The frames of a job's end leave the printer 3 s after it: the unplug
  // comes while the printer still holds them.
  SetFeedOutMs(3000);
  SetJobWait(10);
  std::uint32_t h = 0;
  std::string image;
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(&h, &image));
  struct Case {
    const char* name;
    // When the printer is unplugged, from what it got of the order.
    std::function<bool(const harrowin::sim::Received& before, const harrowin::sim::Printer& now)> when;
  };
  const Case cases[] = {
      {"between two bands of the second copy",
       [](const harrowin::sim::Received& before, const harrowin::sim::Printer& now) {
         return now.rx.cutCommands >= before.cutCommands + 3 && now.rx.bands >= before.bands + 3;
       }},
      {"after the last band and the job's end, before the cut",
       [](const harrowin::sim::Received& before, const harrowin::sim::Printer& now) {
         return now.rx.pjlEoj > before.pjlEoj && now.frameCount > 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitIdle(1));
    const harrowin::sim::Received before = Rx(1);
    std::uint32_t id = 0;
    ASSERT_NO_FATAL_FAILURE(SendOrder(h, image, kCopies, &id));
    std::uint32_t held = 0;
    ASSERT_TRUE(WaitUntil([&] {
      ::pthread_mutex_lock(&sim_->lock);
      harrowin::sim::Printer& p = sim_->printers[0];
      const bool now = c.when(before, p);
      if (now) {
        held = p.frameCount;
        harrowin::sim::Unplug(p);
      }
      ::pthread_mutex_unlock(&sim_->lock);
      return now;
    }, kWaitMs));
    EXPECT_GT(held, 0u) << "the printer held no frame when it was unplugged";
    const std::uint32_t cutAtUnplug = Rx(1).prints - before.prints;
    std::vector<Done> done;
    ASSERT_TRUE(Completions(h, &done));
    PlugIn(1);
    ASSERT_TRUE(WaitIdle(1));
    const std::string seen = Seen(done) + "(" + std::to_string(cutAtUnplug) + " cut at the unplug)";
    std::vector<std::uint32_t> results = ResultsOf(done, id);
    results.erase(std::remove(results.begin(), results.end(), VQS_RESULT_SENT), results.end());
    const auto printed = static_cast<std::uint32_t>(std::count(results.begin(), results.end(), VQS_RESULT_PRINTED));
    EXPECT_EQ(results.size(), kCopies) << seen;
    // A cut the server had not read yet when the printer went is not known
    // to it (the copy ends in error): never more printed than cut.
    EXPECT_LE(printed, cutAtUnplug) << seen;
    EXPECT_LT(printed, kCopies) << seen;
    EXPECT_EQ(std::count(results.begin(), results.end(), VQS_RESULT_ERROR), kCopies - printed) << seen;
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done.back().kind, VQS_CMPLT_ORDER) << seen;
    EXPECT_NE(done.back().result, VQS_RESULT_PRINTED) << seen;
    // Nothing the printer held comes out later, as the next order's or not.
    NextOrderPrints(h, image);
    EXPECT_EQ(Rx(1).prints - before.prints, cutAtUnplug + 1) << "cut after the unplug\n" << seen;
  }
  EXPECT_EQ(lib_.ClosePrinter(h, 1), VQS_OK);
}

// A cut command whose control transfer fails three times in a row while an
// order prints is sent again: no print waits for a cut that never comes,
// every print is printed and cut exactly once, and the next order prints.
TEST_F(OrvanePrints, AFailedCutCommandIsSentAgainAndEveryPrintIsCutOnce) {
  std::uint32_t h = 0;
  std::vector<std::uint32_t> ids;
  ASSERT_NO_FATAL_FAILURE(StartWithOrderOfThree(&h, &ids));
  // The trim and the first print's cut have gone out; the next cut command
  // is the second print's (the status requests meanwhile do not fail).
  ASSERT_TRUE(WaitUntil([&] { return Rx(1).cutCommands >= 2; }, kWaitMs));
  ::pthread_mutex_lock(&sim_->lock);
  sim_->fail[harrowin::sim::kMcNotifyReq] = {5, 3, kCutCommand};
  ::pthread_mutex_unlock(&sim_->lock);
  std::vector<Done> done;
  ASSERT_TRUE(Completions(h, &done));
  ExpectEachEndsOnce(done, ids);
  for (std::uint32_t id : ids) {
    std::vector<std::uint32_t> r = ResultsOf(done, id);
    EXPECT_NE(std::find(r.begin(), r.end(), VQS_RESULT_PRINTED), r.end()) << "print " << id << " not printed";
  }
  EXPECT_EQ(Rx(1).prints, 3u);
  EXPECT_NE(ReadDaemonLog(root_.LogDir()).find("Cut Cmd[1] Error.ret=5"), std::string::npos)
      << "the failure did not reach a cut command";
  ASSERT_TRUE(WaitIdle(1));
  NextOrderPrints(h, root_.root() + "/photo.rgb");
  EXPECT_EQ(lib_.ClosePrinter(h, 1), VQS_OK);
}

// A whole order cancelled while its second print goes out (its first could
// not be read): the cancel is answered, every print ends once, what was not
// taken never reaches the printer, and the next order prints.
TEST_F(OrvanePrints, CancelOfAnOrderWhilePrintingEndsEveryPrintAndTheNextOrderPrints) {
  SetJobWait(10);
  std::uint32_t h = 0, orderId = 0;
  std::string image;
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(&h, &image));
  ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 4; ++i) {
    VQS_PrintRequest r = FourR(orderId, i == 0 ? root_.root() + "/none.rgb" : image);
    r.releaseMode = 2;
    std::uint32_t id = 0;
    ASSERT_EQ(lib_.StartPrint(h, &r, &id), VQS_OK);
    ids.push_back(id);
  }
  ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
  ASSERT_TRUE(WaitUntil([&] { return Rx(1).bands > 0; }, kWaitMs));
  ASSERT_EQ(lib_.Cancel(h, orderId, 0, 0), VQS_OK);
  std::vector<Done> done;
  ASSERT_TRUE(Completions(h, &done));
  std::string seen;
  for (const Done& d : done) seen += std::to_string(d.id) + ":" + std::to_string(d.result) + " ";
  EXPECT_EQ(done.back().kind, VQS_CMPLT_ORDER) << seen;
  EXPECT_EQ(done.back().result, VQS_RESULT_CANCELLED) << seen;
  std::uint32_t printed = 0;
  for (std::uint32_t id : ids) {
    std::vector<std::uint32_t> r = ResultsOf(done, id);
    const bool sent = std::find(r.begin(), r.end(), VQS_RESULT_SENT) != r.end();
    r.erase(std::remove(r.begin(), r.end(), VQS_RESULT_SENT), r.end());
    ASSERT_EQ(r.size(), 1u) << id << ": " << seen;
    if (r[0] == VQS_RESULT_PRINTED) {
      EXPECT_TRUE(sent) << id << ": " << seen;
      ++printed;
    }
  }
  EXPECT_EQ(ResultsOf(done, ids[0]), std::vector<std::uint32_t>{VQS_RESULT_ERROR}) << seen;
  EXPECT_EQ(ResultsOf(done, ids[3]), std::vector<std::uint32_t>{VQS_RESULT_CANCELLED}) << seen;
  // The print that could not be read took no place on the paper: the next
  // is the job's first, with the trim ahead of it.
  const std::vector<std::string> cuts = CutCommands();
  ASSERT_GE(cuts.size(), 2u);
  EXPECT_EQ(cuts[0], "pos=17 endcut:0");
  EXPECT_EQ(cuts[1], "pos=1037 endcut:1");
  // Only what was printed was cut; the printer is idle again and prints.
  ASSERT_TRUE(WaitIdle(1));
  EXPECT_EQ(Rx(1).prints, printed) << seen;
  NextOrderPrints(h, image);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

// An order of six copies cancelled right after its first cut, in each way
// a cancel comes: the client's own cancel, a forced cancel from another host
// (what a queue job's cancel, cancel -a and the queue's deletion become),
// the printer's cancel button (its client cancels the order and answers
// the button's pause, as a queue job's backend does), and the client's
// cancel while its next order waits behind the cancelled one. The printer
// drops what it holds of the order: at most the print being cut comes out
// after the cancel, every cut is reported printed and every other copy
// cancelled, and the next order prints whole. The link is slow, so that a
// copy's data takes seconds: the copies after the first are at the printer
// or on their way when the cancel comes.
TEST_F(OrvanePrints, ACancelAfterTheFirstCutStopsThePaperAndTheNextOrderPrintsWhole) {
  enum class Way { Own, Forced, Button };
  struct Case {
    const char* name;
    Way way;
    bool nextQueued;  // the next order is sent before the cancel
  };
  const Case cases[] = {
      {"the client's cancel of its order", Way::Own, false},
      {"a forced cancel from another host", Way::Forced, false},
      {"the printer's cancel button", Way::Button, false},
      {"the client's cancel, its next order queued behind", Way::Own, true},
  };
  SetJobWait(10);
  std::uint32_t h = 0, other = 0;
  std::string image;
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(&h, &image));
  ASSERT_EQ(lib_.OpenPrinter(1, &other), VQS_OK);
  auto button = [&](std::uint32_t held) {
    ::pthread_mutex_lock(&sim_->lock);
    sim_->printers[0].cancelButtonHeld = held;
    ::pthread_mutex_unlock(&sim_->lock);
  };
  const std::string pressed = "Push Button Cancel  in_pno = 1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitIdle(1));
    SetLinkRate(kSlowLinkRate);
    const harrowin::sim::Received before = Rx(1);
    std::uint32_t orderId = 0;
    std::vector<std::uint32_t> ids;
    ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
    for (int i = 0; i < 6; ++i) {
      VQS_PrintRequest r = FourR(orderId, image);
      r.releaseMode = 2;
      std::uint32_t id = 0;
      ASSERT_EQ(lib_.StartPrint(h, &r, &id), VQS_OK);
      ids.push_back(id);
    }
    ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
    std::uint32_t nextId = 0;
    if (c.nextQueued) {
      std::uint32_t next = 0;
      ASSERT_EQ(lib_.StartOrder(h, &next, 0), VQS_OK);
      VQS_PrintRequest r = FourR(next, image);
      r.releaseMode = 2;
      ASSERT_EQ(lib_.StartPrint(h, &r, &nextId), VQS_OK);
      ASSERT_EQ(lib_.EndOrder(h, next), VQS_OK);
    }
    ASSERT_TRUE(WaitUntil([&] { return Rx(1).prints > before.prints; }, kWaitMs));
    const int presses = DaemonLogCount(root_.LogDir(), pressed);
    const std::uint32_t atCancel = Rx(1).prints - before.prints;
    std::vector<Done> done;
    std::vector<VQS_NtEvent> events;
    if (c.way == Way::Own) {
      ASSERT_EQ(lib_.Cancel(h, orderId, 0, 0), VQS_OK);
    } else if (c.way == Way::Forced) {
      ASSERT_EQ(lib_.Cancel(other, orderId, 0, 1), VQS_OK);
    } else {
      // Held until the server has seen it, then released: the pause's
      // event comes, and the client cancels its order and answers it.
      button(1);
      ASSERT_TRUE(WaitUntil([&] { return DaemonLogCount(root_.LogDir(), pressed) > presses; }, kWaitMs));
      button(0);
      ASSERT_TRUE(Completions(h, &done, &events, kButtonPause));
      ASSERT_EQ(lib_.Cancel(h, orderId, 0, 0), VQS_OK);
    }
    ASSERT_TRUE(done.empty() || done.back().kind != VQS_CMPLT_ORDER) << Seen(done);
    ASSERT_TRUE(Completions(h, &done, &events));
    if (c.way == Way::Button) {
      const auto pause = std::find_if(events.begin(), events.end(),
                                      [](const VQS_NtEvent& e) { return e.eventCode == kButtonPause && e.kind == 1; });
      ASSERT_NE(pause, events.end());
      ASSERT_EQ(lib_.ClearEvent(h, pause->eventId, 0), VQS_OK);
    }
    std::vector<Done> next;
    if (c.nextQueued) {
      ASSERT_TRUE(Completions(h, &next)) << Seen(done);
    }
    ASSERT_TRUE(WaitIdle(1));
    SetLinkRate(0);
    ExpectEachEndsOnce(done, ids);
    EXPECT_EQ(done.back().kind, VQS_CMPLT_ORDER) << Seen(done);
    EXPECT_EQ(done.back().result, VQS_RESULT_CANCELLED) << Seen(done);
    const auto printed = static_cast<std::uint32_t>(std::count_if(done.begin(), done.end(), [](const Done& d) {
      return d.kind == VQS_CMPLT_COPY && d.result == VQS_RESULT_PRINTED;
    }));
    if (c.nextQueued) {
      // The queued order prints whole, after the cancelled one.
      std::vector<Done> all = done;
      all.insert(all.end(), next.begin(), next.end());
      EXPECT_EQ(ResultsOf(all, nextId), (std::vector<std::uint32_t>{VQS_RESULT_SENT, VQS_RESULT_PRINTED}))
          << Seen(all);
      EXPECT_EQ(next.back().result, VQS_RESULT_PRINTED) << Seen(all);
    } else {
      // The next order's job start would cut whatever the printer still held.
      NextOrderPrints(h, image);
    }
    const std::uint32_t cut = Rx(1).prints - before.prints - 1;
    EXPECT_LE(cut, atCancel + 1) << "cut after the cancel\n" << Seen(done);
    EXPECT_EQ(cut, printed) << "cut besides the copies reported printed\n" << Seen(done);
    EXPECT_EQ(Rx(1).cutsOutsideJob, before.cutsOutsideJob);
  }
  EXPECT_EQ(lib_.ClosePrinter(other, 0), VQS_OK);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

// A fault of the printer a moment after the second cut of an order of six
// copies on a USB 2.0 link, in real time: an ink that runs dry (refilled
// later) and an engine error (cleared later). The copy the printer was
// printing may still be cut after the fault: each copy ends once, every
// copy the printer cuts is reported printed and no other (a copy reported
// failed is one the printer never cut, so a client that prints its failed
// copies again prints each copy once), whatever the prints' release mode,
// and the printer prints the next order.
TEST_F(OrvanePrints, AFaultJustAfterACutReportsPrintedExactlyTheCopiesThePrinterCuts) {
  enum class Fault { InkDry, EngineError };
  struct Case {
    const char* name;
    Fault fault;
    int afterCutMs;  // real time after the second cut
    std::uint32_t releaseMode;
  };
  const Case cases[] = {
      {"magenta runs dry 300 ms after the cut", Fault::InkDry, 300, 2},
      {"magenta runs dry 400 ms after the cut, copies printed again", Fault::InkDry, 400, 0},
      {"magenta runs dry 500 ms after the cut", Fault::InkDry, 500, 2},
      {"an engine error 400 ms after the cut", Fault::EngineError, 400, 2},
  };
  constexpr std::uint32_t kCopies = 6;
  constexpr std::uint32_t kCancelPrint = 0x00100002u;
  scale_ = 1.0;
  SetJobWait(10);
  std::uint32_t h = 0;
  std::string image;
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(&h, &image));
  auto fault = [&](Fault f, bool raise) {
    ::pthread_mutex_lock(&sim_->lock);
    harrowin::sim::Printer& p = sim_->printers[0];
    if (f == Fault::InkDry) p.inkMilli[2] = raise ? 0 : 100000;
    else if (raise) harrowin::sim::RaiseError(p, 0x0000A2F1u);
    else harrowin::sim::ClearError(*sim_, p, 0);
    ::pthread_mutex_unlock(&sim_->lock);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitIdle(1));
    SetLinkRate(harrowin::sim::kUsb2Rate);
    const harrowin::sim::Received before = Rx(1);
    std::uint32_t orderId = 0, id = 0;
    ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
    VQS_PrintRequest r = FourR(orderId, image);
    r.copies = kCopies;
    r.releaseMode = c.releaseMode;
    ASSERT_EQ(lib_.StartPrint(h, &r, &id), VQS_OK);
    ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
    ASSERT_TRUE(WaitUntil([&] { return Rx(1).prints >= before.prints + 2; }, kWaitMs));
    if (c.afterCutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.afterCutMs));
    const std::uint32_t ctrlBefore = Rx(1).ctrlCount;
    const std::uint32_t reads = Rx(1).deviceIdReads;
    fault(c.fault, true);
    // Ended once the server has answered the fault: it has read the
    // printer's status a few times and had it drop what it holds.
    ASSERT_TRUE(WaitUntil([&] {
      return Rx(1).deviceIdReads >= reads + 4 && CommandsSince(1, ctrlBefore, kCancelPrint) > 0;
    }, kWaitMs)) << "the server did not answer the fault";
    std::vector<Done> done;
    if (c.releaseMode == 2) {
      // Every copy not cut has ended, so has the order.
      ASSERT_TRUE(Completions(h, &done));
      fault(c.fault, false);
    } else {
      fault(c.fault, false);
      ASSERT_TRUE(Completions(h, &done));
    }
    ASSERT_TRUE(WaitIdle(1));
    SetLinkRate(0);
    const std::vector<std::uint32_t> results = ResultsOf(done, id);
    const auto printed = static_cast<std::uint32_t>(std::count(results.begin(), results.end(), VQS_RESULT_PRINTED));
    const auto failed = static_cast<std::uint32_t>(std::count(results.begin(), results.end(), VQS_RESULT_ERROR));
    EXPECT_EQ(printed + failed, kCopies) << Seen(done);
    if (c.releaseMode != 2) {
      EXPECT_EQ(printed, kCopies) << Seen(done);
    }
    // The next order's job start would cut whatever the printer still held.
    NextOrderPrints(h, image);
    EXPECT_EQ(Rx(1).prints - before.prints, printed + 1) << "cut besides the copies reported printed\n"
                                                         << Seen(done);
  }
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

// With the debug dumps on, the print-resource dump is the PJL start, the
// scans and the end bytes, as the printer got them; the scans are exactly
// the halftoned bands that the pipeline dumped, none missing or repeated.
TEST_F(OrvanePrints, DebugDumpsHoldTheWholePrinterJobAndItsScansAreTheHalftonedBands) {
  SetJobWait(10);
  SetKey("DEBUG_FILE", "1");  // the first printer's section
  SetKey("DEBUG_PRM_FILE", "1");
  std::uint32_t h = 0;
  std::string image;
  ASSERT_NO_FATAL_FAILURE(StartAndOpenWithPhoto(&h, &image));
  ASSERT_NO_FATAL_FAILURE(NextOrderPrints(h, image));
  ASSERT_EQ(Rx(1).pjlEoj, 1u);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);

  const std::string prm = ReadFile(root_.InstallDir() + "/01_PRM_File.prm");
  const auto* bytes = reinterpret_cast<const unsigned char*>(prm.data());
  // The PJL header, the job start and the page start for the 152 mm roll.
  const std::string uel = "\x1b%-12345X";
  ASSERT_EQ(prm.rfind(uel + "@PJL JOB", 0), 0u);
  const std::string enter = "@PJL ENTER LANGUAGE = RPCR\r\n";
  const std::size_t header = prm.find(enter);
  ASSERT_NE(header, std::string::npos);
  std::size_t at = header + enter.size();
  const unsigned char jobStart[14] = {0x20, 0x80, 0x01, 0x00, 0x04, 0x03, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  ASSERT_GE(prm.size(), at + sizeof jobStart + 57);
  EXPECT_EQ(std::memcmp(bytes + at, jobStart, sizeof jobStart), 0);
  at += sizeof jobStart;
  ASSERT_EQ(bytes[at], 0x22);
  const std::uint32_t dots = std::uint32_t{bytes[at + 19]} << 24 | std::uint32_t{bytes[at + 20]} << 16 |
                             std::uint32_t{bytes[at + 21]} << 8 | bytes[at + 22];
  EXPECT_EQ(dots, 7344u);
  at += 57;
  // The scans, then exactly the 28 end bytes: page end, job end, PJL end.
  std::vector<Scan> scans;
  for (std::size_t n; (n = ScanLength(bytes + at, prm.size() - at)) != 0 && at + n <= prm.size(); at += n) {
    Scan scan;
    ASSERT_TRUE(ParseScan(std::vector<unsigned char>(bytes + at, bytes + at + n), &scan)) << "at " << at;
    scans.push_back(std::move(scan));
  }
  const unsigned char end[9] = {0x23, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x04};
  ASSERT_EQ(prm.size() - at, 28u);
  EXPECT_EQ(std::memcmp(bytes + at, end, sizeof end), 0);
  EXPECT_EQ(prm.substr(at + sizeof end), uel + "@PJL EOJ\r\n");

  // The halftone dumps, band by band (K, C, M, Y as in the scans).
  std::map<std::uint32_t, InkPlanes> bands;
  const char* inks = "KCMY";
  for (const auto& entry : std::filesystem::directory_iterator(root_.InstallDir() + "/ImgpImage")) {
    const std::string name = entry.path().filename().string();
    unsigned int band = 0, width = 0, lines = 0;
    char ink = 0;
    ASSERT_EQ(std::sscanf(name.c_str(), "01_Debug_HalfTone_%c_%u_%uPixel_%uPixel.raw", &ink, &band, &width, &lines), 4)
        << name;
    if (lines == 0) continue;  // the job's end marker carries no lines
    const std::string data = ReadFile(entry.path().string());
    bands[band][std::strchr(inks, ink) - inks].assign(data.begin(), data.end());
  }
  ASSERT_EQ(scans.size(), bands.size());
  // Every line of the print is in them (1020 mm/10 along the feed at 1200 dpi).
  std::size_t lines = 0;
  for (const Scan& scan : scans) lines += scan.lines;
  EXPECT_GE(lines, 4819u);
  std::size_t i = 0;
  for (const auto& [band, planes] : bands) {
    const Scan& scan = scans[i++];
    EXPECT_EQ(scan.width, 7344u) << "band " << band;
    for (int p = 0; p < 4; ++p) EXPECT_TRUE(scan.planes[p] == planes[p]) << "band " << band << " ink " << inks[p];
  }
}

}  // namespace
