// Orders printed to their end: the real Orvane on a temporary root with the
// simulated printers, its real image pipeline, and a client over the client
// library. What leaves the pipeline is checked at the simulated printer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "sim_printer.h"
#include "sim_state.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.hpp"
#include "vqs_loader.h"

namespace {

using namespace qx770::test;
constexpr int kWaitMs = 60000;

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

class OrvanePrints : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteInstallFile("PRINTERS.INI",
                           "[PRINTER01]\nNo=1\nDevName=QX770\nDevFile=QX770SIM0001\n"
                           "[PRINTER02]\nNo=2\nDevName=QX770\nDevFile=QX770SIM0002\n");
    // Two simulated printers with 152 mm rolls of paper 1.
    std::string sim = ReadFile(root_.InstallDir() + "/IOModules/QX770Sim.ini");
    const std::size_t first = sim.find("[PRINTER01]");
    ASSERT_NE(first, std::string::npos);
    std::string second = sim.substr(first);
    second.replace(second.find("[PRINTER01]"), 11, "[PRINTER02]");
    second.replace(second.find("QX770SIM0001"), 12, "QX770SIM0002");
    root_.WriteInstallFile("IOModules/QX770Sim.ini", sim + "\n" + second);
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
  // Sets a key of QX770.INI before the start.
  void SetKey(const std::string& key, const std::string& value) {
    std::size_t at = ini_.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    std::size_t end = ini_.find('\n', at + 1);
    ini_.replace(at + 1, end - at - 1, key + "=" + value);
  }
  void Start() {
    root_.WriteInstallFile("QX770.INI", ini_);
    orvane_ = std::make_unique<OrvaneProcess>();
    ASSERT_NE(orvane_->WaitPublished(kWaitMs), 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    ASSERT_TRUE(store_.InitializeSharedMem());
    sim_ = harrowin::sim::Attach();
    ASSERT_NE(sim_, nullptr);
    for (unsigned int p : {1u, 2u})
      ASSERT_TRUE(WaitUntil([&] {
        VQSSTR_UnitInfo unit{};
        return store_.GetUnitStatusInfo(p, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK;
      }, kWaitMs));
    ASSERT_TRUE(lib_.Load(library_)) << lib_.error;
    ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
    sdkOpen_ = true;
  }
  void TearDown() override {
    if (HasFailure() && std::getenv("QX770_KEEP_LOG"))
      std::system(("cp -r " + root_.LogDir() + " /tmp/i22/lastlog").c_str());
    if (sdkOpen_) lib_.CloseSdk();
    if (orvane_ && orvane_->Running()) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
  }
  harrowin::sim::Received Rx(unsigned int printerNo) {
    ::pthread_mutex_lock(&sim_->lock);
    harrowin::sim::Received rx = sim_->printers[printerNo - 1].rx;
    ::pthread_mutex_unlock(&sim_->lock);
    return rx;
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
    SetKey("JobWaitTime", "10");
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string image = root_.root() + "/photo.rgb";
    WritePhoto(image, 1800, 1200);
    std::uint32_t orderId = 0;
    ASSERT_EQ(lib_.OpenPrinter(1, h), VQS_OK);
    ASSERT_EQ(lib_.StartOrder(*h, &orderId, 0), VQS_OK);
    for (int i = 0; i < 3; ++i) {
      VQS_PrintRequest r = FourR(orderId, image);
      std::uint32_t id = 0;
      ASSERT_EQ(lib_.StartPrint(*h, &r, &id), VQS_OK);
      ids->push_back(id);
    }
    ASSERT_EQ(lib_.EndOrder(*h, orderId), VQS_OK);
  }
  // Collects completions on `h` until the order's own (and the event codes
  // raised meanwhile); false on a time-out.
  bool Completions(std::uint32_t h, std::vector<Done>* out, std::vector<std::uint32_t>* events = nullptr) {
    auto notice = std::make_unique<VQS_Notice>();
    for (;;) {
      if (lib_.WaitNotice(h, kWaitMs, notice.get()) != VQS_OK) return false;
      if (notice->code == VQS_NT_EVENT && events) {
        VQS_NtEvent e;
        std::memcpy(&e, notice->body, sizeof e);
        if (e.kind == 1) events->push_back(e.eventCode);
      }
      if (notice->code != VQS_NT_CMPLT) continue;
      VQS_NtCmplt c;
      std::memcpy(&c, notice->body, sizeof c);
      out->push_back({c.kind, c.id, c.result});
      if (c.kind == VQS_CMPLT_ORDER) return true;
    }
  }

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
  std::vector<Done> done;
  ASSERT_TRUE(Completions(h, &done));
  std::string seen;
  for (const Done& d : done) seen += std::to_string(d.kind) + ":" + std::to_string(d.id) + ":" + std::to_string(d.result) + " ";
  // Sent in print order; each print cut after it was sent; the order last.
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
  EXPECT_EQ(cut.size(), 3u) << seen;
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().kind, VQS_CMPLT_ORDER) << seen;
  EXPECT_EQ(done.back().result, VQS_RESULT_PRINTED) << seen;
  const harrowin::sim::Received rx = Rx(1);
  EXPECT_EQ(rx.pjlJobs, 1u);
  EXPECT_EQ(rx.pjlEoj, 1u);
  EXPECT_EQ(rx.prints, 3u);
  EXPECT_EQ(rx.cutCommands, 4u);
  EXPECT_EQ(rx.badInput, 0u);
  // The cut commands as the USB side sent them: the trim and the first
  // print's end as one group, then one cut a print.
  std::vector<std::string> cuts;
  const std::string log = ReadDaemonLog(root_.LogDir());
  for (std::size_t at = log.find("prnID=1 pos="); at != std::string::npos; at = log.find("prnID=1 pos=", at + 1))
    cuts.push_back(log.substr(at + 8, log.find('\n', at) - at - 8));
  EXPECT_EQ(cuts, (std::vector<std::string>{"pos=17 endcut:0", "pos=1037 endcut:1", "pos=2057 endcut:1",
                                            "pos=3077 endcut:1"}));
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

// The completions of one print, in the order they came.
std::vector<std::uint32_t> ResultsOf(const std::vector<Done>& done, std::uint32_t printId) {
  std::vector<std::uint32_t> r;
  for (const Done& d : done)
    if (d.kind == VQS_CMPLT_COPY && d.id == printId) r.push_back(d.result);
  return r;
}

TEST_F(OrvanePrints, PrintsWhoseImageCannotBeReadEndInAnErrorAndTheNextIsPrinted) {
  SetKey("JobWaitTime", "10");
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
  std::vector<std::uint32_t> events;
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
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
}

TEST_F(OrvanePrints, TwoPrintersPrintTheirOwnOrdersAndAPauseEndsTheJob) {
  SetKey("JobWaitTime", "5");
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

TEST_F(OrvanePrints, DetachWhilePrintingEndsEveryPrintOnce) {
  std::uint32_t h = 0;
  std::vector<std::uint32_t> ids;
  ASSERT_NO_FATAL_FAILURE(StartWithOrderOfThree(&h, &ids));
  // Unplugged while the second print goes out: its first band has reached
  // the printer.
  ASSERT_TRUE(WaitUntil([&] { return Rx(1).cutCommands >= 3; }, kWaitMs));
  {
    ::pthread_mutex_lock(&sim_->lock);
    harrowin::sim::Printer& p = sim_->printers[0];
    p.attached = 0;
    harrowin::sim::ResetSession(p);
    ::pthread_mutex_unlock(&sim_->lock);
  }
  std::vector<Done> done;
  ASSERT_TRUE(Completions(h, &done));
  std::string seen;
  for (const Done& d : done) seen += std::to_string(d.id) + ":" + std::to_string(d.result) + " ";
  // Every print ends exactly once: cut, or ended by the error.
  for (std::uint32_t id : ids) {
    std::vector<std::uint32_t> r = ResultsOf(done, id);
    r.erase(std::remove(r.begin(), r.end(), VQS_RESULT_SENT), r.end());
    EXPECT_EQ(r.size(), 1u) << id << ": " << seen;
  }
  EXPECT_EQ(lib_.ClosePrinter(h, 1), VQS_OK);
}

}  // namespace
