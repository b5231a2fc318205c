// The print path as users have it: an installation tree, the real Orvane
// with two simulated printers that its device check registers (each with a
// print queue of the private scheduler), the installed nvsd loading the
// installed client library, and a job handed over by the installed filter or
// printed with lp through the scheduler's filters, rastertoqx770 and the
// QX770usb backend.
#include <cups/ipp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sample_pdf.h"
#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "nvsd_fixture.h"
#include "png_file.h"
#include "private_scheduler.h"
#include "run_captured.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.h"
#include "xpc/xpc.h"
#include "xpc_test_support.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using namespace qx770::test;
using qx770::test::CapturedRun;

// Generous: registration runs lpadmin, printing moves megabytes over the
// simulated link, and the machine may be loaded.
constexpr int kWaitMs = 120000;
// Orvane's clock runs this much faster (its device check, polls and waits,
// the simulated printers' feed-out), and so do nvsd's and the scheduler's
// QX770 filter and backend: the bounds of each on the others keep their
// ratio. Each case starts a system of its own in about a second.
constexpr double kTimeScale = 10.0;

// A 4x6 page at 300 dpi as the client library lays it on the roll: 1200
// pixels across, 1800 along, 8-bit RGB.
constexpr int kPixelsAcross = 1200, kPixelsAlong = 1800;
constexpr std::size_t kPageBytes = std::size_t{kPixelsAcross} * kPixelsAlong * 3;

// A two-page 4x6 PDF document, a coloured rectangle on each page.
void WriteTwoPagePdf(const std::string& path) {
  ASSERT_TRUE(qx770::test::WriteFourBySixPdf(
      path, {"0.9 0.2 0.1 rg 20 20 248 392 re f", "0.1 0.3 0.9 rg 40 40 208 352 re f"}));
}

// What a negative result of the client library becomes in nvsd's answer.
std::string Passed(int libraryResult) {
  return "result=" + std::to_string(static_cast<std::uint32_t>(libraryResult)) + "\n";
}

class PrintPathWithOrvane : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(inst_ + "/Libraries/libvqs.dylib")) << "the client library is installed";
    ASSERT_TRUE(cups_.Start());
    ASSERT_EQ(Sim({"detach", "1"}), 0);  // no printer until the test plugs them in
    ASSERT_TRUE(SwitchOffPrinterSetUpSteps(root_));
    orvane_ = std::make_unique<OrvaneProcess>(kTimeScale);
    ASSERT_NE(orvane_->WaitPublished(kWaitMs), 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    // One after the other, so that they are registered as printers 1 and 2.
    // The first one's serial is the start of the second one's.
    ASSERT_EQ(Sim({"attach", "1", "SN0002"}), 0);
    ASSERT_TRUE(WaitLog("add printer id=1"));
    ASSERT_EQ(Sim({"attach", "2", "SN00020"}), 0);
    ASSERT_TRUE(WaitLog("add printer id=2"));
    ASSERT_TRUE(store_.InitializeSharedMem());
    for (unsigned int p : {1u, 2u})
      ASSERT_TRUE(WaitUntil([&] {
        VQSSTR_UnitInfo unit{};
        return store_.GetUnitStatusInfo(p, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK;
      }, kWaitMs)) << "printer " << p << " never became ready";

    nvsd_ = std::make_unique<ChildProcess>(inst_ + "/bin/nvsd", std::vector<std::string>{}, nvsdLog_,
                                           TimeScaleEnv(kTimeScale));
    ASSERT_TRUE(WaitUntil([&] { return NvsdLog().find("nvsd: serving") != std::string::npos; }, kWaitMs))
        << NvsdLog();
    fs::create_directories(pages_);
  }
  void TearDown() override {
    if (nvsd_) {
      ::kill(nvsd_->pid(), SIGTERM);
      EXPECT_EQ(nvsd_->Wait(kWaitMs), 0);
    }
    if (orvane_ && orvane_->Running()) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
  }

  int Sim(const std::vector<std::string>& args, std::string* out = nullptr) {
    return RunProgram(BinDir() + "/qx770-sim", args, out);
  }
  // The prints the simulated printer has cut.
  unsigned long SimPrints(unsigned int printerNo) {
    std::string out;
    if (Sim({"received", std::to_string(printerNo)}, &out) != 0) return ~0ul;
    std::smatch m;
    return std::regex_search(out, m, std::regex(" prints=([0-9]+) ")) ? std::stoul(m[1]) : ~0ul;
  }
  // Copies accepted for the printer and not yet finished.
  bool PrinterIdle(unsigned int printerNo) {
    VQSSTR_PrintNumInfo num{};
    return store_.GetPrintNumInfo(printerNo, &num) && num.sdkReserver == 0 && num.drynessWaiting == 0;
  }
  bool WaitLog(const std::string& text) {
    return WaitUntil([&] { return ReadDaemonLog(root_.LogDir()).find(text) != std::string::npos; }, kWaitMs);
  }
  std::string NvsdLog() const { return ReadFile(nvsdLog_); }
  // The device URI the registration gave a print queue ("lpstat -v").
  std::string QueueUri(const std::string& queue) {
    std::smatch m;
    std::string devices = cups_.Devices();
    return std::regex_search(devices, m, std::regex("device for " + queue + ": (\\S+)\n")) ? m[1].str() : "";
  }
  // Raster pages as the printing system renders them for the queue.
  std::vector<std::string> WritePages(int count) {
    std::vector<std::string> files;
    for (int i = 1; i <= count; ++i) {
      std::string page(kPageBytes, '\0');
      for (std::size_t b = 0; b < page.size(); ++b) page[b] = static_cast<char>((b / 3 + 40 * i) & 0xFF);
      files.push_back(pages_ + "/page" + std::to_string(i) + ".raw");
      std::ofstream(files.back(), std::ios::binary | std::ios::trunc) << page;
    }
    return files;
  }

  struct Job {
    std::string uri;  // empty: the filter takes DEVICE_URI
    std::string options = "PageSize=4x6.FullBleedAE NVSQuality=HighQuality";
    int pictureAlong = kPixelsAlong;
    int pages = 2;
  };
  // Print requests that Orvane handed to a printer's job thread (a
  // printer's handles carry its number less one in their top four bits).
  int PrintRequests(unsigned int printerNo) {
    std::istringstream log(ReadDaemonLog(root_.LogDir()));
    int n = 0;
    for (std::string line; std::getline(log, line);) {
      std::size_t at = line.find(" hPrinter=0x");
      if (line.find("SendMcdJobRqPrnReq()--->") == std::string::npos || at == std::string::npos) continue;
      if ((std::strtoul(line.c_str() + at + 12, nullptr, 16) >> 28) + 1 == printerNo) ++n;
    }
    return n;
  }
  std::size_t NvsdThreads() const {
    std::error_code ec;
    fs::directory_iterator tasks("/proc/" + std::to_string(nvsd_->pid()) + "/task", ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(tasks, fs::directory_iterator()));
  }
  // Runs the filter as the printing system does for a queue: the queue's
  // device URI in DEVICE_URI.
  int FilterForQueue(const std::string& queue, std::string* out) {
    const std::string uri = QueueUri(queue);
    if (uri.empty()) return -1;
    ::setenv("DEVICE_URI", uri.c_str(), 1);
    int status = Filter(Job{}, out);
    ::unsetenv("DEVICE_URI");
    return status;
  }
  // Runs the installed filter; its exit status, its output in *out.
  int Filter(const Job& job, std::string* out) {
    std::vector<std::string> args = {"--width", "288", "--height", "432",
                                     "--picture1", std::to_string(kPixelsAcross),
                                     "--picture2", std::to_string(job.pictureAlong),
                                     "--resolution", "300", "--job", "7", "--options", job.options};
    if (!job.uri.empty()) args.insert(args.end(), {"--uri", job.uri});
    for (const auto& p : WritePages(job.pages)) args.push_back(p);
    out->clear();
    return RunProgram(inst_ + "/bin/qx770-filter", args, out);
  }

  // A photograph as a user has it: a PNG file of 600 x 400 pixels.
  std::string Photo() {
    const std::uint32_t width = 600, height = 400;
    std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i / 3 % width) + i % 3 * 80);
    std::string path = root_.root() + "/photo.png";
    EXPECT_TRUE(qx770::sample::WritePng(path, width, height, rgb.data()));
    return path;
  }
  // Waits until the queue QX770_Printer_2 shows offline-report and
  // `message`; *printer gets what lpstat said last.
  bool ShowsOffline(const std::string& message, std::string* printer) {
    return WaitUntil([&] {
      cups_.Lpstat({"-l", "-p", "QX770_Printer_2"}, printer);
      return printer->find("Alerts: offline-report") != std::string::npos &&
             printer->find(message) != std::string::npos;
    }, kWaitMs);
  }
  // Waits until the scheduler has ended the job (completed, or stopped,
  // cancelled or aborted by an error); what it tells of the job then.
  PrivateScheduler::JobInfo WaitJobEnded(const std::string& id) {
    PrivateScheduler::JobInfo job;
    WaitUntil([&] {
      job = cups_.Job(id);
      return job.state >= IPP_JSTATE_STOPPED;
    }, kWaitMs);
    return job;
  }
  // The printer's prints once its order has finished (no copy accepted or
  // drying any more) and it has cut at least `atLeast`.
  unsigned long PrintsWhenIdle(unsigned int printerNo, unsigned long atLeast) {
    WaitUntil([&] { return SimPrints(printerNo) >= atLeast && PrinterIdle(printerNo); }, kWaitMs);
    return SimPrints(printerNo);
  }

  // The job folders in the root's spool ("job.*"), the filters' and the
  // backend's.
  std::vector<std::string> JobFolders() const {
    std::vector<std::string> out;
    for (const char* place : {"/var/spool/qx770", "/var/spool/qx770-backend"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root_.root() + place, ec))
        if (e.path().filename().string().rfind("job.", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  // nvsd's refusals of peers of `uid` as its log counts them: the line of
  // the first, and the count of those after it in the line a minute.
  long long Refusals(uid_t uid) const {
    std::istringstream log(NvsdLog());
    const std::string counted = "nvsd: peers of uid " + std::to_string(uid) + " refused ";
    long long n = 0;
    for (std::string line; std::getline(log, line);) {
      n += line.find("nvsd: peer refused (user not allowed): ") != std::string::npos &&
           line.find(" uid " + std::to_string(uid) + " ") != std::string::npos;
      if (const std::size_t at = line.find(counted); at != std::string::npos)
        n += std::atoll(line.c_str() + at + counted.size());
    }
    return n;
  }
  // The lines nvsd logged of refused peers of any user.
  int RefusalLines() const {
    std::istringstream log(NvsdLog());
    int n = 0;
    for (std::string line; std::getline(log, line);)
      n += line.find("nvsd: peer refused (") != std::string::npos || line.find("nvsd: peers of uid ") != std::string::npos;
    return n;
  }

  TempRoot root_{true};
  const std::string inst_ = root_.InstallDir();
  const std::string nvsdLog_ = root_.root() + "/nvsd.log";
  const std::string pages_ = root_.root() + "/rendered";
  PrivateScheduler cups_{kTimeScale};
  std::unique_ptr<OrvaneProcess> orvane_;
  std::unique_ptr<ChildProcess> nvsd_;
  CommonUtility store_;
};

TEST_F(PrintPathWithOrvane, RefusedJobsAreAnsweredAndAJobReachesOnlyThePrinterItsQueueNames) {
  const std::string uri = QueueUri("QX770_Printer_2");
  ASSERT_EQ(uri, "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN00020") << cups_.Devices();
  ASSERT_EQ(QueueUri("QX770_Printer"), "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN0002");

  const std::size_t nvsdThreads = NvsdThreads();

  // Each refused job gets its answer, and none of them reaches Orvane.
  struct Refused {
    const char* name;
    Job job;
    std::string answer;
  };
  const std::vector<Refused> refused = {
      {"no registered printer has the serial", {.uri = "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN000"},
       "result=1\n"},
      {"a registered serial is only the start of the URI's",
       {.uri = "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN000200"}, "result=1\n"},
      {"paper type without its second number", {.uri = uri, .options = "NVSPaperType=3"}, "result=1\n"},
      {"pages shorter than their raster (the library's refusal)", {.uri = uri, .pictureAlong = kPixelsAlong + 1},
       Passed(VQS_E_PAGE_FILE)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::string out;
    EXPECT_EQ(Filter(r.job, &out), 1) << NvsdLog();
    EXPECT_EQ(out, r.answer) << NvsdLog();
  }
  // A program other than the installed filter is not served at all.
  xpc::Result direct = Call(kNvsdService, UsualMessage(pages_ + "/page"), kWaitMs);
  EXPECT_NE(direct.error, xpc::Error::kNone);
  EXPECT_TRUE(WaitUntil([&] {
    return NvsdLog().find("nvsd: peer refused (executable not allowed)") != std::string::npos;
  }, kWaitMs));
  EXPECT_EQ(PrintRequests(1) + PrintRequests(2), 0);

  // The job as the printing system starts the filter for the second queue:
  // one print request per page, all for printer 2.
  std::string out;
  EXPECT_EQ(FilterForQueue("QX770_Printer_2", &out), 0) << NvsdLog();
  EXPECT_EQ(out, "result=0\n") << NvsdLog();
  EXPECT_NE(NvsdLog().find("xpc DeviceURI=" + uri), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return PrintRequests(2) == 2; }, kWaitMs)) << PrintRequests(2);
  EXPECT_EQ(PrintRequests(1), 0);

  // The library was closed and unloaded after every message: none of its
  // threads and none of its code stays in nvsd.
  EXPECT_TRUE(WaitUntil([&] { return NvsdThreads() == nvsdThreads; }, kWaitMs)) << NvsdThreads();
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(nvsd_->pid()) + "/maps").find("libvqs.dylib"), std::string::npos);
}

// The 4x6 pages (152.4 mm long) are turned onto the 152 mm roll and printed
// without asking for a force print, which no one would answer after nvsd has
// closed its handle.
TEST_F(PrintPathWithOrvane, TheJobIsCutOnceByThePrinterItsQueueNames) {
  std::string out;
  EXPECT_EQ(FilterForQueue("QX770_Printer_2", &out), 0) << NvsdLog();
  ASSERT_EQ(out, "result=0\n") << NvsdLog();
  // Both pages are cut by printer 2, and once its order has finished (no
  // copy accepted or drying any more) it has cut exactly two; printer 1 none.
  EXPECT_TRUE(WaitUntil([&] { return SimPrints(2) >= 2; }, kWaitMs)) << SimPrints(2);
  EXPECT_TRUE(WaitUntil([&] { return PrinterIdle(2); }, kWaitMs));
  EXPECT_EQ(SimPrints(2), 2u);
  EXPECT_EQ(SimPrints(1), 0u);
  EXPECT_TRUE(PrinterIdle(1));
}

TEST_F(PrintPathWithOrvane, TheLibrarysFailureIsTheAnswerWhenOrvaneHasGoneAndNvsdServesOn) {
  orvane_->Kill(SIGTERM);
  ASSERT_EQ(orvane_->Wait(kWaitMs), 0);
  std::string out;
  EXPECT_EQ(Filter({.uri = QueueUri("QX770_Printer_2")}, &out), 1) << NvsdLog();
  EXPECT_EQ(out, Passed(VQS_E_NO_SERVER)) << NvsdLog();
  EXPECT_EQ(SimPrints(1) + SimPrints(2), 0u);
  EXPECT_EQ(nvsd_->Wait(0), -1) << "nvsd still serves";
}

// lp as a user prints: a PNG photograph goes through the system's image
// filter, rastertoqx770 and nvsd to the printer the queue names, once.
TEST_F(PrintPathWithOrvane, LpOfAPhotographPrintsItOnceOnTheQueuesPrinter) {
  const std::string id = cups_.Lp({"-d", "QX770_Printer_2", Photo()});
  ASSERT_FALSE(id.empty());
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.reasons << ": " << job.message << "\n" << NvsdLog();
  EXPECT_EQ(PrintsWhenIdle(2, 1), 1u);
  EXPECT_EQ(SimPrints(1), 0u);
  EXPECT_TRUE(PrinterIdle(1));
  EXPECT_TRUE(JobFolders().empty()) << "the spool keeps nothing of the job";
  std::string completed;
  ASSERT_EQ(cups_.Lpstat({"-W", "completed", "-o", "QX770_Printer_2"}, &completed), 0);
  EXPECT_EQ(completed.rfind(id + " ", 0), 0u) << completed;
}

// A two-page PDF with two copies: the system's PDF filters render both
// pages once, and the printer makes the copies.
TEST_F(PrintPathWithOrvane, LpOfTwoCopiesOfATwoPageDocumentPrintsFourTimes) {
  const std::string pdf = root_.root() + "/two-pages.pdf";
  WriteTwoPagePdf(pdf);
  const std::string id = cups_.Lp({"-d", "QX770_Printer", "-n", "2", pdf});
  ASSERT_FALSE(id.empty());
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.reasons << ": " << job.message << "\n" << NvsdLog();
  EXPECT_EQ(PrintsWhenIdle(1, 4), 4u);
  EXPECT_EQ(SimPrints(2), 0u);
}

TEST_F(PrintPathWithOrvane, TheSchedulerFindsBothPrintersAsDevices) {
  std::string devices;
  ASSERT_EQ(RunProgram("/usr/sbin/lpinfo", {"-v"}, &devices), 0);
  for (const char* serial : {"SN0002", "SN00020"})
    EXPECT_NE(devices.find(std::string("direct QX770usb://QUORVEX/Stravelle%20QX770?serial=") + serial + "\n"),
              std::string::npos)
        << devices;
}

// Without Orvane nvsd cannot print: the job waits for the print server as
// for an unplugged printer, the queue showing offline-report and why in
// words (no result number), nothing printed; once Orvane runs again the job
// prints its copy and is completed, the reason gone.
TEST_F(PrintPathWithOrvane, AJobWhileOrvaneIsDownWaitsForItAndPrintsOnceItRuns) {
  orvane_->Kill(SIGTERM);
  ASSERT_EQ(orvane_->Wait(kWaitMs), 0);
  const std::string id = cups_.Lp({"-d", "QX770_Printer_2", Photo()});
  ASSERT_FALSE(id.empty());
  std::string printer;
  EXPECT_TRUE(ShowsOffline("The print server is not running: the job waits until it runs", &printer))
      << printer << NvsdLog();
  EXPECT_EQ(printer.find("result"), std::string::npos) << printer;
  EXPECT_EQ(cups_.Job(id).state, IPP_JSTATE_PROCESSING);
  EXPECT_EQ(SimPrints(1) + SimPrints(2), 0u);
  orvane_ = std::make_unique<OrvaneProcess>(kTimeScale);
  ASSERT_NE(orvane_->WaitPublished(kWaitMs), 0) << orvane_->Stderr();
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.reasons << ": " << job.message << "\n" << NvsdLog();
  EXPECT_EQ(SimPrints(2), 1u);
  EXPECT_EQ(SimPrints(1), 0u);
  cups_.Lpstat({"-l", "-p", "QX770_Printer_2"}, &printer);
  EXPECT_EQ(printer.find("offline-report"), std::string::npos) << printer;
}

// Without nvsd the job cannot be handed over: the backend tries again and
// again, the queue showing offline-report and why; nvsd started 10 s
// (scaled) later takes it, and the job is completed with its one copy, cut
// once.
TEST_F(PrintPathWithOrvane, AJobWhileNvsdIsStoppedWaitsForItAndPrintsOnceItRuns) {
  ::kill(nvsd_->pid(), SIGTERM);
  ASSERT_EQ(nvsd_->Wait(kWaitMs), 0);
  nvsd_.reset();
  const std::string id = cups_.Lp({"-d", "QX770_Printer_2", Photo()});
  ASSERT_FALSE(id.empty());
  std::string printer;
  EXPECT_TRUE(ShowsOffline("The print-path service is not answering", &printer)) << printer;
  EXPECT_EQ(cups_.Job(id).state, IPP_JSTATE_PROCESSING);
  // The backend tries meanwhile (every 2 s, scaled); nothing is printed.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(10000 / kTimeScale)));
  EXPECT_EQ(SimPrints(1) + SimPrints(2), 0u);
  auto serving = [&] {
    const std::string log = NvsdLog();
    std::size_t n = 0;
    for (std::size_t at = log.find("nvsd: serving"); at != std::string::npos; at = log.find("nvsd: serving", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = serving();
  nvsd_ = std::make_unique<ChildProcess>(inst_ + "/bin/nvsd", std::vector<std::string>{}, nvsdLog_,
                                         TimeScaleEnv(kTimeScale));
  ASSERT_TRUE(WaitUntil([&] { return serving() > before; }, kWaitMs)) << NvsdLog();
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.reasons << ": " << job.message << "\n" << NvsdLog();
  EXPECT_EQ(PrintsWhenIdle(2, 1), 1u);
  EXPECT_EQ(SimPrints(1), 0u);
  cups_.Lpstat({"-l", "-p", "QX770_Printer_2"}, &printer);
  EXPECT_EQ(printer.find("offline-report"), std::string::npos) << printer;
}

// A PNG file that is not one: the image filter refuses it in words, the job
// ends aborted with those words (never the scheduler's "Filter failed") and
// nothing reaches Orvane.
TEST_F(PrintPathWithOrvane, ACorruptPhotographEndsTheJobWithAnErrorAndPrintsNothing) {
  const std::string png = root_.root() + "/broken.png";
  // A PNG signature and header, then a chunk whose length no PNG file has.
  std::string bytes = ReadFile(Photo()).substr(0, 33) + std::string(4, '\xff') + "IDAT" + std::string(64, 'x');
  std::ofstream(png, std::ios::binary | std::ios::trunc) << bytes;
  const std::string id = cups_.Lp({"-d", "QX770_Printer_2", png});
  ASSERT_FALSE(id.empty());
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << job.reasons << ": " << job.message;
  EXPECT_NE(job.message.find("The picture (PNG) cannot be read"), std::string::npos) << job.reasons << ": "
                                                                                     << job.message;
  EXPECT_EQ(PrintRequests(1) + PrintRequests(2), 0);
  EXPECT_EQ(SimPrints(1) + SimPrints(2), 0u);
}

// A flood of connections by another local user (nobody), each closed at
// once: nvsd logs the user's refusals once a minute with their count, none
// lost, so its log grows by a few lines rather than one a connection; a
// job of the print path is served meanwhile.
TEST_F(PrintPathWithOrvane, AConnectionFloodIsLoggedOnceAMinuteAndAJobIsServedMeanwhile) {
  constexpr uid_t kNobody = 65534;
  // Without the tally, one line of some 90 bytes a connection: 450 KB.
  constexpr long long kConnections = 5000;
  constexpr std::uintmax_t kLogGrowthBound = 64 * 1024;
  const std::uintmax_t logBefore = fs::file_size(nvsdLog_);
  const int linesBefore = RefusalLines();
  ConnectionFlood flood(root_.root() + "/var/run/xpc/" + kNvsdService, kNobody);
  ASSERT_TRUE(WaitUntil([&] { return Refusals(kNobody) > 0; }, kWaitMs)) << NvsdLog();
  std::string out;
  EXPECT_EQ(FilterForQueue("QX770_Printer_2", &out), 0) << NvsdLog();
  EXPECT_EQ(out, "result=0\n") << NvsdLog();
  const long long made = flood.Stop(kConnections);
  ASSERT_GE(made, kConnections);
  // The refusals of the flood's last minute are counted once it is over.
  EXPECT_TRUE(WaitUntil([&] { return Refusals(kNobody) == made; }, kWaitMs)) << Refusals(kNobody) << " of " << made;
  EXPECT_LT(fs::file_size(nvsdLog_) - logBefore, kLogGrowthBound);
  EXPECT_LT(RefusalLines() - linesBefore, 100) << "refusal lines for " << made << " connections";
  EXPECT_TRUE(WaitUntil([&] { return PrintRequests(2) == 2; }, kWaitMs)) << PrintRequests(2);
}

// What another local user (nobody) tries against nvsd, as the installed
// programs run: each try is refused by the user of its socket and counted
// once in the log, nothing is printed and root's page is neither printed nor removed;
// while that user holds 64 connections its own lp of a photograph prints; a
// job cancelled while it runs leaves nothing in the spool.
TEST_F(PrintPathWithOrvane, AnotherUserIsRefusedWhateverItRunsAndItsOwnLpPrints) {
  constexpr uid_t kNobody = 65534;
  const std::string uri = QueueUri("QX770_Printer_2");
  const std::string spool = root_.root() + "/var/spool/qx770";
  // Root's page: 0600 in a 0700 folder of root's.
  ASSERT_TRUE(MakeOwnedFolder(spool + "/rootjob", 0700, 0));
  std::ofstream(spool + "/rootjob/secret_1.raw") << std::string(kPageBytes, 's');
  ASSERT_TRUE(SetOwnerAndMode(spool + "/rootjob/secret_1.raw", 0, 0, 0600));
  const std::string secretMessage =
      "prnFileInfo=CopyCount=1,PageNum=1,JobNumber=1,Format=raw,PaperWid=288,PaperHei=432,PictureVal=1200,"
      "PictureV2=1800,ResolutionVal=0," + spool + "/rootjob/secret_\nDeviceURI=" + uri + "\ncupsOption=\n";
  // The user's own root, whose socket folder is a link to the real one.
  const std::string own = root_.root() + "/nobody";
  ASSERT_TRUE(MakeOwnedFolder(own, 0755, kNobody));
  ASSERT_TRUE(MakeOwnedFolder(own + "/var", 0755, kNobody));
  fs::create_symlink(root_.root() + "/var/run", own + "/var/run");
  std::ofstream(own + "/page.raw") << std::string(kPageBytes, 'p');
  ASSERT_TRUE(SetOwnerAndMode(own + "/page.raw", kNobody, kNobody, 0644));
  const std::string preload = IntruderPreload();
  const std::string filter = inst_ + "/bin/qx770-filter";
  const std::vector<std::string> filterArgs = {"--uri", uri, "--width", "288", "--height", "432", "--picture1",
                                               "1200", "--picture2", "1800", "--resolution", "300",
                                               own + "/page.raw"};

  struct Attack {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
  };
  const std::vector<Attack> attacks = {
      {"the installed filter preloading a library that names root's page",
       {},
       {"LD_PRELOAD=" + preload, "QX770_INTRUDE_SERVICE=" + std::string(kNvsdService),
        "QX770_INTRUDE_MESSAGE=" + secretMessage},
       0,
       "answered=0 closed=1\n"},
      {"the unchanged filter on a root of its own whose socket folder is a link", filterArgs,
       {"QX770_ROOT=" + own}, 2, ""},
      {"a child that connects and runs the filter while its parent talks",
       {},
       {"LD_PRELOAD=" + preload, "QX770_INTRUDE_SERVICE=" + std::string(kNvsdService),
        "QX770_INTRUDE_MESSAGE=" + secretMessage, "QX770_INTRUDE_EXEC=" + filter},
       0,
       "answered=0 closed=1\n"},
  };
  long long refusals = 0;
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    CapturedRun run = RunCapturedAs(kNobody, kNobody, filter, a.args, a.env, kWaitMs);
    EXPECT_EQ(run.status, a.status) << run.err;
    EXPECT_EQ(run.out, a.out) << run.err;
    ++refusals;
    EXPECT_TRUE(WaitUntil([&] { return Refusals(kNobody) == refusals; }, kWaitMs)) << NvsdLog();
  }
  // 64 connections held open by the user are each refused and counted
  // once, and do not keep the user's own print out.
  auto held = HoldConnections(root_.root() + "/var/run/xpc/" + kNvsdService, kNobody, 64, nullptr);
  refusals += 64;
  EXPECT_TRUE(WaitUntil([&] { return Refusals(kNobody) == refusals; }, kWaitMs)) << Refusals(kNobody);
  EXPECT_EQ(PrintRequests(1) + PrintRequests(2), 0);
  EXPECT_EQ(ReadFile(spool + "/rootjob/secret_1.raw"), std::string(kPageBytes, 's'));

  CapturedRun lp = RunCapturedAs(kNobody, kNobody, "/usr/bin/lp", {"-d", "QX770_Printer_2", Photo()}, {}, kWaitMs);
  const std::size_t at = lp.out.find("request id is ");
  ASSERT_NE(at, std::string::npos) << lp.out << lp.err;
  const std::string id = lp.out.substr(at + 14, lp.out.find(' ', at + 14) - at - 14);
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.reasons << ": " << job.message << "\n" << NvsdLog();
  EXPECT_EQ(PrintsWhenIdle(2, 1), 1u);
  EXPECT_EQ(Refusals(kNobody), refusals) << "each refusal counted once";
  held.reset();

  // A job cancelled while its pages wait in the spool. The printer's link
  // is slow meanwhile (its copy takes some 2.5 s to reach the printer), so
  // that the job is still printing when it is cancelled.
  ASSERT_EQ(Sim({"global", "rate=1500000"}), 0);
  const std::string cancelled = cups_.Lp({"-d", "QX770_Printer", Photo()});
  ASSERT_FALSE(cancelled.empty());
  WaitUntil([&] { return !JobFolders().empty() || cups_.Job(cancelled).state >= IPP_JSTATE_STOPPED; }, kWaitMs);
  // Its pages wait in the spool until the printer has cut them.
  EXPECT_EQ(JobFolders().size(), 1u);
  ASSERT_EQ(RunProgram("/usr/bin/cancel", {cancelled}), 0);
  const PrivateScheduler::JobInfo ended = WaitJobEnded(cancelled);
  EXPECT_EQ(ended.state, IPP_JSTATE_CANCELED) << ended.reasons;
  EXPECT_TRUE(WaitUntil([&] { return JobFolders().empty(); }, kWaitMs))
      << ::testing::PrintToString(JobFolders());
  EXPECT_TRUE(fs::exists(spool + "/rootjob/secret_1.raw"));
}

}  // namespace
