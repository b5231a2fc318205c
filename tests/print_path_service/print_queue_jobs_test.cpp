// Print-queue jobs as users send them with lp, end to end: one private
// scheduler, one Orvane with two simulated printers (152 mm rolls) and nvsd
// for the whole program, the system's filters, rastertoqx770 and the QX770usb
// backend. A page prints at the size asked and as often as asked, a job that
// can never print (a page the loaded roll cannot print, data no filter takes,
// a raster that cannot be read) ends aborted at once with a message and
// leaves the queue and the printer free, a job is completed only once its
// last copy is cut, cancel stops what has not printed, a printer unplugged
// before the job is waited for, a job ends in the state its paper shows
// whatever fault its copies meet (paper out, the printer's cancel button),
// a fault that ends copies (an empty ink, an engine error, an unplugged
// printer) and a print server stopped at the hand-over are waited out with
// every copy cut once, and another user holding every
// host of a printer it can get leaves room for the print path. A job's
// backend follows its own job's order and nothing else: what another user
// sends past the filters (raw jobs naming other orders) ends in error and
// touches no order, another user's closing host does not stand in the way,
// and an order that ends before its backend follows it completes its job.
#include <cups/ipp.h>
#include <cups/raster.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sample_pdf.h"
#include "small_print_request.h"
#include "CommonUtility.h"
#include "client_session.h"
#include "daemon_fixture.h"
#include "png_file.h"
#include "private_scheduler.h"
#include "run_captured.h"
#include "system_cleanup.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using namespace qx770::test;

constexpr int kWaitMs = 120000;
constexpr const char* kQueue1 = "QX770_Printer";
constexpr const char* kQueue2 = "QX770_Printer_2";
// Orvane's clock (and so the simulated printers' link) runs this much faster.
constexpr double kTimeScale = 10.0;
// How often a wait asks again.
constexpr int kPollMs = 100;
// A slow link for the tests that act while a job prints: a 4x6 copy (about
// 37 MB of printer data) takes some 2.5 s to reach the printer.
constexpr const char* kSlowLink = "rate=1500000";
// Other local users.
constexpr uid_t kOther = 65534;
constexpr uid_t kSecond = 65533;

// The printers' link at kSlowLink for the life of the object, at full
// speed again afterwards.
class SlowLink {
 public:
  SlowLink() : set_(RunSim({"global", kSlowLink}) == 0) {}
  ~SlowLink() { RunSim({"global", "rate=off"}); }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  bool set() const { return set_; }

 private:
  bool set_;
};

// What a printer has received so far.
struct Received {
  unsigned long prints = 0;
  unsigned long bands = 0;
  unsigned long pages = 0;
};

class PrintQueueJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempRoot(true);
    cups_ = new PrivateScheduler();
    ASSERT_TRUE(cups_->Start());
    ASSERT_EQ(RunSim({"detach", "1"}), 0);
    ASSERT_TRUE(SwitchOffPrinterSetUpSteps(*root_));
    orvane_ = new OrvaneProcess(kTimeScale);
    ASSERT_NE(orvane_->WaitPublished(kWaitMs), 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_->LogDir(), kWaitMs));
    ASSERT_EQ(RunSim({"attach", "1", "SNQ1"}), 0);
    ASSERT_TRUE(WaitLog("add printer id=1"));
    ASSERT_EQ(RunSim({"attach", "2", "SNQ2"}), 0);
    ASSERT_TRUE(WaitLog("add printer id=2"));
    store_ = new CommonUtility();
    ASSERT_TRUE(store_->InitializeSharedMem());
    for (unsigned int p : {1u, 2u}) ASSERT_TRUE(WaitReady(p)) << "printer " << p << " never became ready";
    nvsdLog_ = root_->root() + "/nvsd.log";
    nvsd_ = new ChildProcess(root_->InstallDir() + "/bin/nvsd", {}, nvsdLog_);
    ASSERT_TRUE(Await([] { return ReadFile(nvsdLog_).find("nvsd: serving") != std::string::npos; }, kWaitMs));
  }
  static void TearDownTestSuite() {
    if (nvsd_) {
      ::kill(nvsd_->pid(), SIGTERM);
      EXPECT_EQ(nvsd_->Wait(kWaitMs), 0);
    }
    if (orvane_ && orvane_->Running()) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
    delete nvsd_;
    delete store_;
    delete orvane_;
    delete cups_;
    delete root_;
    nvsd_ = nullptr;
    store_ = nullptr;
    orvane_ = nullptr;
    cups_ = nullptr;
    root_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nvsd_, nullptr) << "the suite did not start";
    // Every test starts with both printers plugged in and idle.
    for (unsigned int p : {1u, 2u})
      ASSERT_TRUE(WaitReadyAndIdle(p)) << "printer " << p;
  }

  // How far the printers have got: the bands each received and the
  // copies each cut.
  static unsigned long Moved() {
    unsigned long moved = 0;
    for (unsigned int p : {1u, 2u}) {
      const Received r = Sim(p);
      moved += r.prints + r.bands + r.pages;
    }
    return moved;
  }
  // Waits until `done` holds, asking every 100 ms (an answer may start a
  // program or ask the scheduler). On a slow or loaded machine a job's
  // copies can take longer than any fixed bound: the wait gives up once a
  // whole `quietMs` passed in which no printer received a band or cut a
  // copy, or after five such spans in all. A condition that already holds
  // is taken at once, without reading the printers' counters.
  static bool Await(const std::function<bool()>& done, int quietMs) {
    if (done()) return true;
    for (int span = 0; span < 5; ++span) {
      const unsigned long moved = Moved();
      if (WaitUntil(done, quietMs, kPollMs)) return true;
      if (Moved() == moved) return false;
    }
    return done();
  }

  static bool WaitLog(const std::string& text) {
    return Await([&] { return ReadDaemonLog(root_->LogDir()).find(text) != std::string::npos; }, kWaitMs);
  }
  static bool WaitReady(unsigned int printerNo) {
    return Await([&] {
      VQSSTR_UnitInfo unit{};
      return store_->GetUnitStatusInfo(printerNo, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK;
    }, kWaitMs);
  }
  // No copy accepted for the printer and not yet finished, and no frame
  // in the printer waiting for its cutter (a copy the server took for ended
  // in an engine error is cut once the error is cleared).
  static bool PrinterIdle(unsigned int printerNo) {
    VQSSTR_PrintNumInfo num{};
    if (!store_->GetPrintNumInfo(printerNo, &num) || num.sdkReserver != 0 || num.drynessWaiting != 0) return false;
    std::string show;
    return RunSim({"show", std::to_string(printerNo)}, &show) == 0 && show.find(" frames=0\n") != std::string::npos;
  }
  static bool WaitIdle(unsigned int printerNo) {
    return Await([printerNo] { return PrinterIdle(printerNo); }, kWaitMs);
  }
  static bool WaitReadyAndIdle(unsigned int printerNo) { return WaitReady(printerNo) && WaitIdle(printerNo); }
  static Received Sim(unsigned int printerNo) {
    Received r;
    std::string out;
    if (const int rc = RunSim({"received", std::to_string(printerNo)}, &out); rc != 0) {
      // Said as the fault it is, not left to be read as a count.
      ADD_FAILURE() << "qx770-sim received " << printerNo << " failed (" << rc << "): " << out;
      return {~0ul, ~0ul, ~0ul};
    }
    std::smatch m;
    if (std::regex_search(out, m, std::regex(" prints=([0-9]+) "))) r.prints = std::stoul(m[1]);
    if (std::regex_search(out, m, std::regex("\nbands=([0-9]+) "))) r.bands = std::stoul(m[1]);
    if (std::regex_search(out, m, std::regex(" pages=([0-9]+) "))) r.pages = std::stoul(m[1]);
    return r;
  }
  static std::string NvsdLog() { return ReadFile(nvsdLog_); }
  std::string Diagnosis(const PrivateScheduler::JobInfo& job) {
    const std::string orvane = ReadDaemonLog(root_->LogDir());
    return job.reasons + ": " + job.message + "\n--- nvsd\n" + NvsdLog() + "\n--- scheduler\n" +
           ReadFile(cups_->dir() + "/log/error_log") + "\n--- Orvane (end)\n" +
           orvane.substr(orvane.size() > 60000 ? orvane.size() - 60000 : 0);
  }

  // An image as a user has it: a PNG file of width x height pixels, a
  // colour gradient (or one colour).
  std::string Png(const std::string& name, std::uint32_t width, std::uint32_t height) {
    std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i / 3 % width) + i % 3 * 80);
    std::string path = root_->root() + "/" + name + ".png";
    EXPECT_TRUE(qx770::sample::WritePng(path, width, height, rgb.data()));
    return path;
  }
  // A PDF of `pages` 4x6 pages, a coloured rectangle on each.
  std::string Pdf(const std::string& name, int pages) {
    std::vector<std::string> contents;
    for (int p = 0; p < pages; ++p) contents.push_back("0." + std::to_string(2 + p) + " 0.3 0.8 rg 20 20 248 392 re f");
    std::string path = root_->root() + "/" + name + ".pdf";
    EXPECT_TRUE(qx770::test::WriteFourBySixPdf(path, contents));
    return path;
  }

  // A PostScript document of `pages` 4x6 pages.
  std::string PostScript(const std::string& name, int pages) {
    std::vector<std::string> paintings;
    for (int p = 0; p < pages; ++p)
      paintings.push_back("0." + std::to_string(2 + p) + " 0.3 0.8 setrgbcolor 20 20 248 392 rectfill");
    std::string path = root_->root() + "/" + name + ".ps";
    EXPECT_TRUE(qx770::test::WriteFourBySixPostScript(path, paintings));
    return path;
  }
  // A raster document as the system's filters write one (uncompressed, v3):
  // `pages` 4x6 pages (or `inches` wide and high) at 100 dpi, the last one
  // cut short after `lastRows` rows when that is fewer than its rows, each
  // page's cupsPageSizeName `sizeName`.
  std::string Raster(const std::string& name, int pages, unsigned lastRows = 600, const std::string& sizeName = "",
                     const std::pair<unsigned, unsigned>& inches = {4, 6}) {
    cups_page_header2_t h{};
    h.cupsWidth = 100 * inches.first;
    h.cupsHeight = 100 * inches.second;
    h.cupsBitsPerColor = 8;
    h.cupsBitsPerPixel = 24;
    h.cupsBytesPerLine = 3 * h.cupsWidth;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = CUPS_CSPACE_RGB;
    h.cupsNumColors = 3;
    h.HWResolution[0] = h.HWResolution[1] = 100;
    h.PageSize[0] = 72 * inches.first;
    h.PageSize[1] = 72 * inches.second;
    h.NumCopies = 1;
    std::memcpy(h.cupsPageSizeName, sizeName.data(), std::min(sizeName.size(), sizeof h.cupsPageSizeName - 1));
    const std::uint32_t sync = CUPS_RASTER_SYNC;  // in the machine's byte order
    std::string bytes(reinterpret_cast<const char*>(&sync), sizeof sync);
    for (int p = 1; p <= pages; ++p) {
      bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
      bytes.append(std::size_t{h.cupsBytesPerLine} * (p == pages ? std::min(lastRows, h.cupsHeight) : h.cupsHeight),
                   static_cast<char>(40 * p));
    }
    const std::string path = root_->root() + "/" + name + ".ras";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Whether the queue takes and prints jobs: enabled, not stopped.
  static bool QueueEnabled(const char* queue, std::string* out) {
    cups_->Lpstat({"-p", queue}, out);
    return out->find(" enabled since ") != std::string::npos && out->find("disabled") == std::string::npos;
  }

  // Waits until the scheduler has ended the job (at most `waitMs`); what it
  // tells of it then.
  PrivateScheduler::JobInfo WaitJobEnded(const std::string& id, int waitMs = kWaitMs) {
    PrivateScheduler::JobInfo job;
    Await([&] {
      job = cups_->Job(id);
      return job.state >= IPP_JSTATE_STOPPED;
    }, waitMs);
    return job;
  }
  // Prints one job on printer 1 and waits for its end; what the printer
  // received for it. The job must complete, and only once its copies were
  // cut.
  Received PrintAndMeasure(const std::vector<std::string>& args, unsigned long copies) {
    const Received before = Sim(1);
    std::vector<std::string> lp = {"-d", kQueue1};
    lp.insert(lp.end(), args.begin(), args.end());
    const std::string id = cups_->Lp(lp);
    EXPECT_FALSE(id.empty());
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    // Read at once: the copies are cut before the job is completed.
    const Received at = Sim(1);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_EQ(at.prints - before.prints, copies) << "cut when the job was completed";
    EXPECT_TRUE(WaitIdle(1));
    const Received after = Sim(1);
    EXPECT_EQ(after.prints - before.prints, copies);
    return {after.prints - before.prints, after.bands - before.bands, after.pages - before.pages};
  }

  // The next job, one copy of `file` on the printer's queue, once the
  // printer is ready and idle: the job is completed once its copy is cut,
  // the printer idle again, and the printer has cut `cut` copies in all
  // since `before`: nothing of an earlier job came out after that job's end.
  void ExpectQueueServesNextJob(unsigned int printerNo, const std::string& file, const Received& before,
                                unsigned long cut) {
    ASSERT_TRUE(WaitReadyAndIdle(printerNo)) << "printer " << printerNo;
    const std::string next = cups_->Lp({"-d", printerNo == 1 ? kQueue1 : kQueue2, file});
    ASSERT_FALSE(next.empty());
    const PrivateScheduler::JobInfo job = WaitJobEnded(next);
    // Read at once: the copy is cut before the job is completed.
    const Received at = Sim(printerNo);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_EQ(at.prints - before.prints, cut) << "cut when the job was completed\n" << Diagnosis(job);
    ASSERT_TRUE(WaitIdle(printerNo)) << Diagnosis(job);
    EXPECT_EQ(Sim(printerNo).prints - before.prints, cut) << "cut after the job ended\n" << Diagnosis(job);
  }
  // The queue takes and prints jobs and shows no reason.
  static void ExpectQueueClear(const char* queue) {
    std::string lpstat;
    EXPECT_TRUE(QueueEnabled(queue, &lpstat)) << lpstat;
    lpstat = PrinterShown(queue);
    EXPECT_NE(lpstat.find("Alerts: none\n"), std::string::npos) << "a reason left\n" << lpstat;
  }
  // What lpstat -l shows of the queue's printer (its reasons as "Alerts:").
  static std::string PrinterShown(const char* queue) {
    std::string printer;
    cups_->Lpstat({"-l", "-p", queue}, &printer);
    return printer;
  }
  // Waits until the queue's printer shows every one of `texts`; what it
  // showed last in *printer.
  static bool WaitPrinterShows(const char* queue, const std::vector<std::string>& texts, std::string* printer) {
    return Await([&] {
      *printer = PrinterShown(queue);
      return std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& text) { return printer->find(text) != std::string::npos; });
    }, kWaitMs);
  }

  // A file of the other user, in a folder of its own below the root.
  std::string OtherUsersFile(const std::string& name, const std::string& data) {
    const std::string folder = root_->root() + "/other";
    if (!fs::exists(folder)) {
      EXPECT_TRUE(MakeOwnedFolder(folder, 0755, kOther));
    }
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    EXPECT_TRUE(SetOwnerAndMode(path, kOther, kOther, 0644)) << path;
    return path;
  }
  // lp as the other user; the job's id, or "" when lp refused the job (its
  // output in *out).
  static std::string LpAs(uid_t uid, const std::vector<std::string>& args, std::string* out = nullptr) {
    const CapturedRun run = RunCapturedAs(uid, uid, "/usr/bin/lp", args, {}, kWaitMs);
    if (out) *out = run.out + run.err;
    const std::string mark = "request id is ";
    const std::size_t at = run.out.find(mark);
    if (run.status != 0 || at == std::string::npos) return "";
    return run.out.substr(at + mark.size(), run.out.find(' ', at + mark.size()) - at - mark.size());
  }

  // Another client's order left printing from a closing host, as an
  // application that submits and exits leaves it: qx770-client of the user
  // `uid` prints `copies` copies of a small picture on the printer, and is
  // killed once its first copy is cut (and `meanwhile` has run, with the
  // client still there); its host has gone then, and its copies print on.
  struct LeftOrder {
    unsigned int host = 0;
    std::uint32_t orderId = 0, printId = 0;
    unsigned long printsBefore = 0;  // the printer's prints before it
  };
  LeftOrder LeaveOrderPrinting(uid_t uid, unsigned int printerNo, unsigned int copies,
                               const std::function<void()>& meanwhile = [] {}) {
    LeftOrder left;
    // Its files are named anew for each order the process leaves, whatever
    // case leaves it (an output file named again would hold an earlier
    // order's lines).
    static int leftOrders = 0;
    const std::string tag = std::to_string(uid) + "-" + std::to_string(++leftOrders);
    const std::string folder = root_->root() + "/pictures-" + tag;
    EXPECT_TRUE(MakeOwnedFolder(folder, 0755, uid));
    const std::string picture = WriteSmallImage(folder);
    EXPECT_TRUE(SetOwnerAndMode(picture, uid, uid, 0644));
    const std::string out = root_->root() + "/client-" + tag + ".txt";
    left.printsBefore = Sim(printerNo).prints;
    const int gone = DaemonLogCount(root_->LogDir(), "has gone (reply port");
    {
      ChildProcess client(BinDir() + "/other_user_client",
                          {std::to_string(uid), std::to_string(uid), "exec", BinDir() + "/qx770-client", "print",
                           "-p", std::to_string(printerNo), "--copies", std::to_string(copies), "--sheet",
                           "1520x1020",
                           SmallImageArg(picture)},
                          out);
      EXPECT_TRUE(Await([&] { return Sim(printerNo).prints > left.printsBefore; }, kWaitMs)) << ReadFile(out);
      meanwhile();
      ::kill(client.pid(), SIGKILL);
      client.Wait(kWaitMs);
    }
    const std::string text = ReadFile(out);
    std::smatch m;
    if (std::regex_search(text, m, std::regex("order 0x([0-9A-F]{8}) started")))
      left.orderId = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    if (std::regex_search(text, m, std::regex("print 0x([0-9A-F]{8}):")))
      left.printId = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
    EXPECT_NE(left.orderId, 0u) << text;
    // The server finds the host gone (its order ends, its copies print on).
    EXPECT_TRUE(Await([&] { return DaemonLogCount(root_->LogDir(), "has gone (reply port") > gone; }, kWaitMs));
    // The newest "host N of printer P has gone (reply port R): its open
    // orders end" line (found without a regular expression: the log is long,
    // and a backtracking search of it took most of the test's time under
    // AddressSanitizer).
    const std::string log = ReadDaemonLog(root_->LogDir());
    const std::string goneLine = " of printer " + std::to_string(printerNo) + " has gone (reply port ";
    const std::string ordersEnd = "): its open orders end";
    for (std::size_t at = log.rfind(goneLine); at != std::string::npos && left.host == 0;
         at = at == 0 ? std::string::npos : log.rfind(goneLine, at - 1)) {
      std::size_t port = at + goneLine.size();
      while (port < log.size() && std::isdigit(static_cast<unsigned char>(log[port]))) ++port;
      if (port == at + goneLine.size() || log.compare(port, ordersEnd.size(), ordersEnd) != 0) continue;
      std::size_t digits = at;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(log[digits - 1]))) --digits;
      if (digits == at || digits < 5 || log.compare(digits - 5, 5, "host ") != 0) continue;
      left.host = static_cast<unsigned int>(std::stoul(log.substr(digits, at - digits)));
    }
    EXPECT_NE(left.host, 0u);
    return left;
  }

  // The processes running QX770usb for the job `id` ("QUEUE-N"): the job's
  // backend, and while it hands the job over, the child it forked for that.
  static std::vector<pid_t> QueueProgramsOf(const std::string& id) {
    const std::string number = id.substr(id.rfind('-') + 1);
    std::vector<pid_t> pids;
    for (const SystemProcess& p : SystemProcesses(root_->root(), root_->prefix())) {
      if (p.exe.size() < 9 || p.exe.compare(p.exe.size() - 9, 9, "/QX770usb") != 0) continue;
      std::string args = ReadFile("/proc/" + std::to_string(p.pid) + "/cmdline");
      const std::size_t first = args.find('\0');
      if (first != std::string::npos && args.compare(first + 1, number.size() + 1, number + std::string(1, '\0')) == 0)
        pids.push_back(p.pid);
    }
    return pids;
  }
  static pid_t ParentOf(pid_t pid) {
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    int ppid = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) return 0;
    return ppid;
  }
  // The backend of the job `id` while it runs; 0 when none is running.
  static pid_t BackendOf(const std::string& id) {
    const std::vector<pid_t> pids = QueueProgramsOf(id);
    for (pid_t pid : pids)
      if (std::find(pids.begin(), pids.end(), ParentOf(pid)) == pids.end()) return pid;
    return 0;
  }
  // The child through which the backend of the job `id` hands it to nvsd,
  // while it runs; 0 when none is.
  static pid_t HandOverOf(const std::string& id) {
    const std::vector<pid_t> pids = QueueProgramsOf(id);
    for (pid_t pid : pids)
      if (std::find(pids.begin(), pids.end(), ParentOf(pid)) != pids.end()) return pid;
    return 0;
  }

  // Printer `n` (serial `serial`) unplugged for the life of the object,
  // once the server sees it offline; plugged in again afterwards.
  class Unplugged {
   public:
    Unplugged(unsigned int n, const char* serial) : n_(n), serial_(serial) {
      away_ = RunSim({"detach", std::to_string(n)}) == 0 && Await([n] {
        VQSSTR_UnitInfo unit{};
        return store_->GetUnitStatusInfo(n, &unit) && unit.allPrm == VQS_UNIT_OFFLINE;
      }, kWaitMs);
    }
    ~Unplugged() { RunSim({"attach", std::to_string(n_), serial_}); }
    Unplugged(const Unplugged&) = delete;
    Unplugged& operator=(const Unplugged&) = delete;
    bool away() const { return away_; }

   private:
    unsigned int n_;
    const char* serial_;
    bool away_ = false;
  };

  // The scheduler's filter user's uid (lp).
  static uid_t LpUid() {
    const passwd* pw = ::getpwnam("lp");
    return pw ? pw->pw_uid : 0;
  }

  static TempRoot* root_;
  static PrivateScheduler* cups_;
  static OrvaneProcess* orvane_;
  static CommonUtility* store_;
  static ChildProcess* nvsd_;
  static std::string nvsdLog_;
};

TempRoot* PrintQueueJobs::root_ = nullptr;
PrivateScheduler* PrintQueueJobs::cups_ = nullptr;
OrvaneProcess* PrintQueueJobs::orvane_ = nullptr;
CommonUtility* PrintQueueJobs::store_ = nullptr;
ChildProcess* PrintQueueJobs::nvsd_ = nullptr;
std::string PrintQueueJobs::nvsdLog_;

// Each page comes out at the size of the page asked for, whatever the shape
// and size of the image on it: as long as a full page of that size.
TEST_F(PrintQueueJobs, APagePrintsAtTheSizeAskedWhateverTheImage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* sameAs;  // the full page it must match
  };
  const std::string full4x6 = Png("full4x6", 400, 600), full6x8 = Png("full6x8", 450, 600);
  const std::vector<Case> cases = {
      {"a 4x6 photograph on a 6x8 page", {"-o", "media=6x8", full4x6}, "6x8"},
      {"a landscape image turned on a 4x6 page", {"-o", "landscape", Png("wide", 1200, 800)}, "4x6"},
      {"an 8 x 8 pixel image on a 4x6 page", {Png("tiny", 8, 8)}, "4x6"},
      {"a large image of another aspect on a 4x6 page", {Png("large", 2400, 2000)}, "4x6"},
  };
  const Received page4x6 = PrintAndMeasure({full4x6}, 1);
  const Received page6x8 = PrintAndMeasure({"-o", "media=6x8", full6x8}, 1);
  ASSERT_GT(page4x6.bands, 0u);
  ASSERT_GT(page6x8.bands, page4x6.bands) << "a 6x8 page is longer than a 4x6 page";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received got = PrintAndMeasure(c.args, 1);
    EXPECT_EQ(got.bands, std::string(c.sameAs) == "6x8" ? page6x8.bands : page4x6.bands);
  }
}

// Each page prints exactly as many times as the user asked, collated or
// not, with page ranges: the copies the system's filters make themselves
// (pdftopdf's collated copies, as pages) are not made again, and a raster
// sent as it is gets the job's copies from the queue's filter. A job its
// user restarts after it completed prints every copy once more.
TEST_F(PrintQueueJobs, EachPagePrintsAsOftenAsAskedCollatedOrNotWithPageRanges) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned long prints;
  };
  const std::string pdf = Pdf("three-pages", 3), ps = PostScript("three-pages", 3), raster = Raster("two-pages", 2);
  const std::vector<Case> cases = {
      {"a photograph, 3 copies", {"-n", "3", Png("copies", 400, 600)}, 3},
      {"3 PDF pages, 2 copies", {"-n", "2", pdf}, 6},
      {"3 PDF pages, 2 collated copies", {"-n", "2", "-o", "collate=true", pdf}, 6},
      {"PDF pages 1-2 of 3, 3 collated copies", {"-n", "3", "-o", "collate=true", "-o", "page-ranges=1-2", pdf}, 6},
      {"PDF pages 2-3 of 3, 2 copies", {"-n", "2", "-o", "page-ranges=2-3", pdf}, 4},
      {"3 PostScript pages, 2 collated copies", {"-n", "2", "-o", "collate=true", ps}, 6},
      {"2 raster pages, 2 collated copies", {"-n", "2", "-o", "collate=true", raster}, 4},
      {"raster page 2 of 2, 3 copies", {"-n", "3", "-o", "page-ranges=2", raster}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrintAndMeasure(c.args, c.prints).prints, c.prints);
  }
  // A job its user restarts once it completed (the scheduler keeps a job's
  // files a day for that) prints each copy once more, its sheets the new
  // copies (the scheduler keeps those it counted before).
  SCOPED_TRACE("a photograph, 2 copies, restarted by its user");
  const Received before = Sim(1);
  const std::string id = cups_->Lp({"-d", kQueue1, "-n", "2", Png("reprint", 400, 600)});
  ASSERT_FALSE(id.empty());
  PrivateScheduler::JobInfo job = WaitJobEnded(id);
  ASSERT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  ASSERT_TRUE(WaitIdle(1));
  ASSERT_EQ(Sim(1).prints - before.prints, 2u);
  const CapturedRun restart = RunCaptured("/usr/bin/lp", {"-i", id, "-H", "restart"}, {}, kWaitMs);
  ASSERT_EQ(restart.status, 0) << restart.out << restart.err;
  job = WaitJobEnded(id);
  // Read at once: the copies are cut before the job is completed.
  const Received at = Sim(1);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(at.prints - before.prints, 4u) << "2 more cut when the reprint was completed\n" << Diagnosis(job);
  EXPECT_EQ(job.sheets, 2) << Diagnosis(job);
  ASSERT_TRUE(WaitIdle(1));
  EXPECT_EQ(Sim(1).prints - before.prints, 4u);
}

// A job of several documents prints every one of them, in order, each as
// an order of its own that the job's backend hands over as the filter user
// and follows: the job is completed with every page cut once, its sheets
// counted once.
TEST_F(PrintQueueJobs, AJobOfSeveralDocumentsPrintsEveryPageOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    unsigned long prints;
  };
  const std::vector<Case> cases = {
      {"a photograph and a PDF of 3 pages", {Png("first-of-two", 400, 600), Pdf("second-of-two", 3)}, 4},
      {"two photographs", {Png("one-of-two", 400, 600), Png("other-of-two", 300, 450)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received start = Sim(1);
    std::vector<std::string> lp = {"-d", kQueue1};
    lp.insert(lp.end(), c.files.begin(), c.files.end());
    const std::string id = cups_->Lp(lp);
    ASSERT_FALSE(id.empty());
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    const Received at = Sim(1);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_EQ(at.prints - start.prints, c.prints) << Diagnosis(job);
    EXPECT_EQ(job.sheets, static_cast<int>(c.prints)) << Diagnosis(job);
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_EQ(Sim(1).prints - start.prints, c.prints);
  }
  // nvsd printed as the scheduler's filter user (lp), never as root.
  EXPECT_NE(NvsdLog().find("nvsd: the message of uid " + std::to_string(LpUid()) + " became order"),
            std::string::npos)
      << NvsdLog();
  EXPECT_EQ(NvsdLog().find("nvsd: the message of uid 0 became order"), std::string::npos) << NvsdLog();
}

// Jobs that can never print: pages that the 152 mm roll cannot print at
// their size, data that no filter turns into pages (random bytes, a zip
// file) and a raster that cannot be read. Each ends aborted at once with a
// message saying why, nothing reaches the printer, the queue stays enabled
// and the next job prints.
TEST_F(PrintQueueJobs, AJobThatCanNeverPrintEndsAbortedWithItsMessageAndTheNextJobPrints) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string begins, says;  // the job's message
  };
  const std::string photo = Png("photo", 400, 600);
  const std::string random = root_->root() + "/random.bin", zip = root_->root() + "/empty.zip";
  {
    std::mt19937 bytes(51);
    std::ofstream out(random, std::ios::binary);
    for (int i = 0; i < 4096; ++i) out.put(static_cast<char>(bytes() & 0xFF));
    // An empty zip archive: its end-of-directory record alone.
    std::ofstream(zip, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');
  }
  const std::string roll = "cannot be printed on the 152 mm roll loaded in the printer: ";
  const std::string noFilter =
      "The job's data (application/octet-stream) is not a document the queue prints: no filter turned it into pages";
  const std::vector<Case> cases = {
      {"3.5x5", {"-o", "media=3.5x5", photo}, "The page size 3.5x5 (", roll + "it needs the 89 or 127 mm roll"},
      {"5x7", {"-o", "media=5x7", photo}, "The page size 5x7 (", roll + "it needs the 127 mm roll"},
      {"8x10", {"-o", "media=8x10", photo}, "The page size 8x10 (", roll + "it needs the 203 mm roll"},
      {"A4", {"-o", "media=A4", photo}, "The page size A4 (", roll + "it needs the 210 mm roll"},
      {"random bytes", {random}, noFilter, ""},
      {"a zip file", {zip}, noFilter, ""},
      {"a raster that ends inside its page", {Raster("cut", 1, 200)}, "The raster ends inside page 1 (row 201 of 600)",
       ""},
  };
  const Received before = Sim(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lp = {"-d", kQueue1};
    lp.insert(lp.end(), c.args.begin(), c.args.end());
    const std::string id = cups_->Lp(lp);
    ASSERT_FALSE(id.empty());
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << Diagnosis(job);
    EXPECT_EQ(job.message.rfind(c.begins, 0), 0u) << job.message;
    EXPECT_NE(job.message.find(c.says), std::string::npos) << job.message;
    std::string queue;
    EXPECT_TRUE(QueueEnabled(kQueue1, &queue)) << queue;
    // The message stays the job's: the idle queue keeps none of it.
    EXPECT_TRUE(Await([&] { return (queue = PrinterShown(kQueue1)).find(c.begins) == std::string::npos; }, kWaitMs))
        << queue;
  }
  const Received after = Sim(1);
  EXPECT_EQ(after.prints, before.prints);
  EXPECT_EQ(after.pages, before.pages) << "nothing was sent to the printer";
  // The queue and the printer hold nothing: a 4x6 photograph prints at once.
  EXPECT_EQ(PrintAndMeasure({photo}, 1).prints, 1u);
}

// A job sent while its printer is unplugged waits for it, the queue showing
// the printer offline, and prints once it is plugged in again: one cut, the
// job completed and the reason gone.
TEST_F(PrintQueueJobs, AJobForAnUnpluggedPrinterWaitsAndPrintsOnceItIsPluggedIn) {
  const Unplugged unplugged(2, "SNQ2");
  ASSERT_TRUE(unplugged.away());
  const Received before = Sim(2);
  const std::string id = cups_->Lp({"-d", kQueue2, Png("unplugged", 400, 600)});
  ASSERT_FALSE(id.empty());
  std::string printer;
  EXPECT_TRUE(WaitPrinterShows(kQueue2, {"offline-report", "is offline"}, &printer)) << printer;
  EXPECT_EQ(cups_->Job(id).state, IPP_JSTATE_PROCESSING);
  ASSERT_EQ(RunSim({"attach", "2", "SNQ2"}), 0);
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  const Received at = Sim(2);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(at.prints - before.prints, 1u) << Diagnosis(job);
  printer = PrinterShown(kQueue2);
  EXPECT_EQ(printer.find("offline-report"), std::string::npos) << "a reason left\n" << printer;
}

// Another client's hold of printer 2 (the printer takes no order of anybody
// else meanwhile): root's pause, uid 65534's maintenance mode, uid 65534's
// printer maintenance. A job sent then waits, its message naming the hold,
// nothing printed; another user's qx770-client print is refused naming the
// holder; the job prints its copy once the hold ends, by its holder or by
// root's qx770-client release.
TEST_F(PrintQueueJobs, AJobWaitsWhileAnotherClientHoldsThePrinterAndPrintsOnceTheHoldEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // The other user passes through the root to the client library.
  ASSERT_EQ(::chmod(root_->root().c_str(), 0711), 0);
  const std::string tool = BinDir() + "/qx770-client";
  const std::string picture = SmallImageArg(WriteSmallImage(root_->root()));
  struct Case {
    const char* what;
    unsigned int uid;
    std::vector<std::string> hold;  // the holder's commands, each answered "COMMAND 0"
    const char* waiting;            // in the job's message while it waits
    const char* holder;             // the holder as qx770-client names it ("" : root's own client is not held)
    std::string end;                // the holder's command that ends the hold ("": root's release)
  };
  const std::vector<Case> cases = {
      {"root's pause", 0, {"pause"}, "is held by another client (a pause of uid 0): the job waits until it is free",
       "", "resume"},
      {"another user's maintenance mode", 65534, {"maintenancemode"}, "is held by another client (",
       "is held by uid 65534 (host ", "endmaintenancemode"},
      {"another user's printer maintenance, ended by root's release", 65534, {"maintenancemode", "maintenance"},
       "is held by another client (", "maintenance mode, printer maintenance) since ", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WaitReadyAndIdle(2));
    ClientSession holder(root_->root(), root_->InstallDir() + "/Libraries/libvqs.dylib", c.uid,
                         "holder" + std::to_string(++n));
    ASSERT_EQ(holder.Do("open 2").substr(0, 7), "open 0 ");
    for (const std::string& command : c.hold) ASSERT_EQ(holder.Do(command), command + " 0");
    const Received before = Sim(2);
    const std::string id = cups_->Lp({"-d", kQueue2, Png("held-" + std::to_string(n), 400, 600)});
    ASSERT_FALSE(id.empty());
    PrivateScheduler::JobInfo job;
    EXPECT_TRUE(Await([&] {
      job = cups_->Job(id);
      return job.message.find(c.waiting) != std::string::npos &&
             job.message.find("uid " + std::to_string(c.uid)) != std::string::npos;
    }, kWaitMs)) << Diagnosis(job);
    EXPECT_EQ(job.state, IPP_JSTATE_PROCESSING) << Diagnosis(job);
    if (*c.holder) {
      const CapturedRun print = RunCaptured(tool, {"print", "-p", "2", "--sheet", "1520x1020", picture}, {}, kWaitMs);
      EXPECT_EQ(print.status, 2) << print.out << print.err;
      EXPECT_NE(print.err.find(c.holder), std::string::npos) << print.err;
    }
    EXPECT_EQ(Sim(2).prints, before.prints);
    EXPECT_EQ(cups_->Job(id).state, IPP_JSTATE_PROCESSING) << Diagnosis(cups_->Job(id));
    if (!c.end.empty()) {
      ASSERT_EQ(holder.Do(c.end), c.end + " 0");
    } else {
      std::string out;
      EXPECT_EQ(RunProgram(tool, {"release", "-p", "2"}, &out), 0) << out;
      EXPECT_NE(out.find("printer 2: release of uid 65534 (host "), std::string::npos) << out;
    }
    job = WaitJobEnded(id);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_EQ(Sim(2).prints - before.prints, 1u) << Diagnosis(job);
  }
}

// Cancelling a job of two copies of a three-page document once its first
// copy was cut: the copies not yet printed are not printed (at most the one
// being cut when the cancel came), the job ends cancelled, and its sheets
// are the copies cut.
TEST_F(PrintQueueJobs, CancelStopsTheCopiesNotYetPrinted) {
  // A copy takes seconds to reach the printer, as on the USB 2.0 model.
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  const Received before = Sim(1);
  const std::string id = cups_->Lp({"-d", kQueue1, "-n", "2", Pdf("three-pages", 3)});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Await([&] { return Sim(1).prints > before.prints; }, kWaitMs));
  EXPECT_EQ(cups_->Job(id).state, IPP_JSTATE_PROCESSING) << "a job with copies left is not completed";
  std::string out;
  ASSERT_EQ(RunProgram("/usr/bin/cancel", {id}, &out), 0) << out;
  const unsigned long cutAtCancel = Sim(1).prints - before.prints;
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_CANCELED) << Diagnosis(job);
  ASSERT_TRUE(WaitIdle(1));
  const unsigned long cut = Sim(1).prints - before.prints;
  EXPECT_GE(cut, 1u);
  EXPECT_LE(cut, cutAtCancel + 1) << "the copies not yet printed were cancelled\n" << Diagnosis(job);
  // The scheduler shows the job cancelled at once, with
  // processing-to-stop-point among its reasons until its backend has
  // ended; the backend counts the copies cut once the order has ended, a
  // moment later, and reports them before it exits: once the reason has
  // gone (job-canceled-by-user) the sheets are final.
  PrivateScheduler::JobInfo ended;
  EXPECT_TRUE(Await([&] {
    ended = cups_->Job(id);
    return ended.reasons.find("processing-to-stop-point") == std::string::npos;
  }, kWaitMs)) << Diagnosis(ended);
  EXPECT_EQ(static_cast<unsigned long>(ended.sheets), cut)
      << "the job's sheets are its copies cut once its backend has ended\n"
      << Diagnosis(ended);
}

// The printer's faults while a job of several copies prints, raised once
// its first copy is cut: each job ends in the state that says what the
// paper shows, with the sheets it counted equal to the prints cut, and
// nothing of it is cut after its end. Paper out makes it wait, the queue
// showing media-empty-error alone and the table's words, and it completes
// once the roll is changed; the printer's cancel button, held and released,
// cancels the job and leaves the printer ready. After each, the fault
// mended, the next job prints its one copy and the queue shows no reason
// left. (Faults that end copies, waited out: PrintQueueWaits.)
TEST_F(PrintQueueJobs, AJobEndsInTheStateItsPaperShowsWhateverFaultTheCopiesMeet) {
  struct Case {
    const char* name;
    unsigned copies;
    std::vector<std::string> fail, mend;  // qx770-sim commands
    const char* waiting;  // the queue's reasons while the job waits for the fault's mend ("" ends at once)
    const char* words;    // the queue's message then
    int state;            // the job's end
    std::string message;  // its message at its end, with "%u" for the copies cut; "" not looked at
    int cut;              // prints cut; -1: some, fewer than all
  };
  const std::vector<Case> cases = {
      {"paper out", 3, {"set", "2", "rollremain=0", "mcstatus=5"}, {"set", "2", "rollremain=500", "mcstatus=2"},
       "media-empty-error", "The paper roll is empty. (E-003A); the job waits until the printer prints again",
       IPP_JSTATE_COMPLETED, "", 3},
      {"the cancel button", 5, {"button", "2", "hold"}, {"button", "2", "release"}, "", "", IPP_JSTATE_CANCELED,
       "The job was cancelled at the printer (its cancel button): %u of 5 copies cut", -1},
  };
  const std::string photo = Png("faults", 400, 600);
  // A copy takes seconds to reach the printer: the next copies are on their
  // way when the printer fails.
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitReadyAndIdle(2));
    const Received before = Sim(2);
    const int pressed = DaemonLogCount(root_->LogDir(), "Push Button Cancel  in_pno = 2");
    const std::string id = cups_->Lp({"-d", kQueue2, "-n", std::to_string(c.copies), photo});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Await([&] { return Sim(2).prints > before.prints; }, kWaitMs)) << Diagnosis(cups_->Job(id));
    ASSERT_EQ(RunSim(c.fail), 0);
    PrivateScheduler::JobInfo job;
    if (*c.waiting) {
      // The job waits, the queue showing the fault by its reason alone and
      // in the table's words.
      std::string printer;
      EXPECT_TRUE(WaitPrinterShows(kQueue2, {std::string("Alerts: ") + c.waiting + "\n", c.words}, &printer))
          << printer;
      EXPECT_EQ(cups_->Job(id).state, IPP_JSTATE_PROCESSING);
      ASSERT_EQ(RunSim(c.mend), 0);
      job = WaitJobEnded(id);
    } else if (c.fail[0] == "button") {
      // Released once the print server has seen the button held.
      ASSERT_TRUE(Await([&] {
        return DaemonLogCount(root_->LogDir(), "Push Button Cancel  in_pno = 2") > pressed;
      }, kWaitMs));
      ASSERT_EQ(RunSim(c.mend), 0);
      job = WaitJobEnded(id);
    } else {
      // Ended while the fault stands, mended afterwards.
      job = WaitJobEnded(id);
      ASSERT_EQ(RunSim(c.mend), 0);
    }
    const unsigned long cut = Sim(2).prints - before.prints;
    EXPECT_EQ(job.state, c.state) << Diagnosis(job);
    if (c.cut >= 0) {
      EXPECT_EQ(cut, static_cast<unsigned long>(c.cut)) << Diagnosis(job);
    } else {
      EXPECT_GE(cut, 1u);
      EXPECT_LT(cut, c.copies) << Diagnosis(job);
    }
    EXPECT_EQ(static_cast<unsigned long>(job.sheets), cut) << "the sheets counted\n" << Diagnosis(job);
    if (!c.message.empty()) {
      char text[256];
      std::snprintf(text, sizeof text, c.message.c_str(), static_cast<unsigned>(cut));
      EXPECT_EQ(job.message, text) << Diagnosis(job);
    }
    // Nothing of the job is cut after its end: the next job's one copy is
    // all that comes out (a printer keeps what it holds before a new job).
    ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(2, photo, before, cut + 1));
    ExpectQueueClear(kQueue2);
  }
}

// Two other users (uid 65534, then 65533) each open printer 1 sixteen
// times and keep the hosts they get (12 and 2): a client of root and lp
// jobs of both queues still print (nvsd's print process opens only the
// printer of its job, on the host kept for the print path; the backend
// follows the order on root's), and root's release closes what they hold.
TEST_F(PrintQueueJobs, UsersHoldingEveryHostTheyCanGetLeaveRoomForThePrintPathAndRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  // The other users pass through the root to the client library.
  ASSERT_EQ(::chmod(root_->root().c_str(), 0711), 0);
  std::vector<std::unique_ptr<ChildProcess>> holders;
  for (const auto& [uid, held] : {std::pair{kOther, "held 12 refused 1\n"}, std::pair{kSecond, "held 2 refused 1\n"}}) {
    const std::string out = root_->root() + "/holder-" + std::to_string(uid) + ".txt";
    holders.push_back(std::make_unique<ChildProcess>(
        BinDir() + "/other_user_client",
        std::vector<std::string>{std::to_string(uid), std::to_string(uid), "hosts",
                                 root_->InstallDir() + "/Libraries/libvqs.dylib", "1"},
        out));
    ASSERT_TRUE(Await([&] { return ReadFile(out).find("held ") != std::string::npos; }, kWaitMs));
    EXPECT_EQ(ReadFile(out), held) << "uid " << uid;
  }
  const std::string tool = BinDir() + "/qx770-client";
  std::string out;
  ASSERT_EQ(RunProgram(tool, {"status", "-p", "1"}, &out), 0);
  EXPECT_NE(out.find("hosts     14 of 16 taken"), std::string::npos) << out;
  const std::string picture = SmallImageArg(WriteSmallImage(root_->root()));
  const Received before = Sim(1);
  EXPECT_EQ(RunProgram(tool, {"print", "-p", "1", "--sheet", "1520x1020", picture}, &out), 0) << out;
  EXPECT_NE(out.find("copies printed 1, cancelled 0, failed 0, of 1"), std::string::npos) << out;
  ASSERT_TRUE(WaitIdle(1));
  EXPECT_EQ(Sim(1).prints - before.prints, 1u);
  for (const char* queue : {kQueue1, kQueue2}) {
    SCOPED_TRACE(queue);
    const unsigned int printer = queue == kQueue1 ? 1 : 2;
    const Received at = Sim(printer);
    const std::string id = cups_->Lp({"-d", queue, Png(std::string("hosts-held-") + queue, 400, 600)});
    ASSERT_FALSE(id.empty());
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_EQ(Sim(printer).prints - at.prints, 1u) << "cut when the job was completed";
  }
  EXPECT_EQ(RunProgram(tool, {"release", "-p", "1"}, &out), 0) << out;
  EXPECT_NE(out.find("printer 1: closing of the hosts of other users (uid 65534: 12, uid 65533: 2) done"),
            std::string::npos)
      << out;
  ASSERT_EQ(RunProgram(tool, {"status", "-p", "1"}, &out), 0);
  EXPECT_NE(out.find("hosts     0 of 16 taken"), std::string::npos) << out;
}

// The print path's own user (lp, whose rights nvsd's print process has)
// holds its share of printer 2's hosts itself: an lp job of the printer is
// not refused but waits, the queue saying why, and prints once a host is
// free again.
TEST_F(PrintQueueJobs, AJobWaitsWhileThePrintPathHasNoHostAndPrintsOnceOneIsFree) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(root_->root().c_str(), 0711), 0);
  const uid_t lp = LpUid();
  ASSERT_NE(lp, 0u);
  const std::string out = root_->root() + "/holder-lp.txt";
  auto holder = std::make_unique<ChildProcess>(
      BinDir() + "/other_user_client",
      std::vector<std::string>{std::to_string(lp), std::to_string(lp), "hosts",
                               root_->InstallDir() + "/Libraries/libvqs.dylib", "2"},
      out);
  ASSERT_TRUE(Await([&] { return ReadFile(out).find("held ") != std::string::npos; }, kWaitMs));
  EXPECT_EQ(ReadFile(out), "held 12 refused 1\n");
  const Received before = Sim(2);
  const std::string id = cups_->Lp({"-d", kQueue2, Png("print-path-hosts", 400, 600)});
  ASSERT_FALSE(id.empty());
  PrivateScheduler::JobInfo job;
  const std::string waiting = "The printer (serial number SNQ2) has no host free for the print path: the print "
                              "path's user (uid " + std::to_string(lp) + ") holds 12 of its 16 hosts, as many as one "
                              "user other than root may (hosts held: uid " + std::to_string(lp) + ": 12); the job "
                              "waits until one is free";
  EXPECT_TRUE(Await([&] {
    job = cups_->Job(id);
    return job.message == waiting;
  }, kWaitMs)) << Diagnosis(job);
  EXPECT_EQ(job.state, IPP_JSTATE_PROCESSING) << Diagnosis(job);
  EXPECT_EQ(Sim(2).prints, before.prints);
  holder.reset();
  job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(Sim(2).prints - before.prints, 1u) << Diagnosis(job);
}

// What another user (uid 65534) can hand the backend past the queue's
// filters, with lp -o raw, while root's order prints on from the closing
// host its client left: order lines naming that order with each host slot
// of its printer, the order's line on the other printer's queue, an order
// nobody made, garbage and an empty job. Each job ends aborted (or would be
// cancelled by its user when it had not after a few seconds), none is
// completed, the queues stay enabled, and every copy of root's order is
// cut.
TEST_F(PrintQueueJobs, WhatReachesTheBackendWithoutItsJobsOrderEndsInErrorAndTouchesNoOrder) {
  // A copy takes seconds to reach the printer, as on the USB 2.0 model.
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  constexpr unsigned int kCopies = 4;
  const LeftOrder root = LeaveOrderPrinting(0, 1, kCopies);
  ASSERT_NE(root.host, 0u);
  // Root's pause keeps the order's copies queued while the jobs come.
  ClientSession holder(root_->root(), root_->InstallDir() + "/Libraries/libvqs.dylib", 0, "holder");
  ASSERT_EQ(holder.Do("open 1").substr(0, 7), "open 0 ");
  ASSERT_EQ(holder.Do("pause"), "pause 0");
  const unsigned long otherPrinter = Sim(2).prints;
  auto line = [&](unsigned int handle, std::uint32_t orderId) {
    return "QX770-ORDER " + std::to_string(handle) + " " + std::to_string(orderId) + " " +
           std::to_string(root.printId) + "\n";
  };
  struct Case {
    std::string what;
    const char* queue;
    std::string data;
  };
  std::vector<Case> cases;
  for (unsigned int host = 1; host <= 16; ++host)
    cases.push_back({"root's order named with host slot " + std::to_string(host), kQueue1, line(host, root.orderId)});
  cases.push_back({"root's order on the other printer's queue", kQueue2, line(root.host, root.orderId)});
  cases.push_back({"an order nobody made", kQueue1, line(root.host, root.orderId + 1000)});
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 251);
  cases.push_back({"garbage", kQueue1, "QX770-ORD" + garbage + "\nQX770-ORDER x y z\n" + garbage});
  cases.push_back({"an empty job", kQueue1, ""});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    const std::string id = LpAs(kOther, {"-d", c.queue, "-o", "raw", OtherUsersFile("raw" + std::to_string(++n), c.data)},
                                &out);
    if (id.empty()) {
      // Refused by the scheduler: it never reached the backend.
      EXPECT_TRUE(c.data.empty()) << out;
      continue;
    }
    PrivateScheduler::JobInfo job;
    if (!WaitUntil([&] { return (job = cups_->Job(id)).state >= IPP_JSTATE_STOPPED; }, 10000, kPollMs)) {
      const CapturedRun cancel = RunCapturedAs(kOther, kOther, "/usr/bin/cancel", {id}, {}, kWaitMs);
      EXPECT_EQ(cancel.status, 0) << cancel.err;
      job = WaitJobEnded(id);
    }
    EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << Diagnosis(job);
    EXPECT_NE(job.message.find("is not a document the queue prints"), std::string::npos) << Diagnosis(job);
    std::string queue;
    EXPECT_TRUE(QueueEnabled(c.queue, &queue)) << queue;
  }
  // Root's order goes on untouched: every copy cut.
  EXPECT_EQ(holder.Do("resume"), "resume 0");
  ASSERT_TRUE(WaitIdle(1));
  EXPECT_EQ(Sim(1).prints - root.printsBefore, kCopies) << "root's copies, all cut";
  EXPECT_EQ(Sim(2).prints, otherPrinter);
}

// Another user (uid 65534) sends a raster whose page-size name carries
// lines of the scheduler's (a state reason that pauses the queue, a default
// of its PPD) on a page the loaded roll cannot print: its job ends aborted
// with a message that does not echo the name, the queue stays enabled and
// not paused, its PPD stays byte for byte as it was, and root's next job
// prints with one cut.
TEST_F(PrintQueueJobs, WhatReachesTheBackendAsAPageSizeNameNeitherPausesTheQueueNorRewritesItsPpd) {
  const std::string ppd = cups_->dir() + "/ppd/" + kQueue1 + ".ppd";
  const std::string ppdBefore = ReadFile(ppd);
  ASSERT_FALSE(ppdBefore.empty()) << ppd;
  const Received before = Sim(1);
  int n = 0;
  for (const std::string name : {"A4\nSTATE: paused\nINFO: x", "A4\nPPD: DefaultPageSize=6x8\nINFO: x"}) {
    SCOPED_TRACE(name);
    const std::string tag = "odd-name-" + std::to_string(++n);
    // An 8x10 page: the 152 mm roll cannot print it.
    const std::string file = OtherUsersFile(tag + ".ras", ReadFile(Raster(tag, 1, 1000, name, {8, 10})));
    std::string out;
    const std::string id =
        LpAs(kOther, {"-d", kQueue1, "-o", "document-format=application/vnd.cups-raster", file}, &out);
    ASSERT_FALSE(id.empty()) << out;
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << Diagnosis(job);
    EXPECT_NE(job.message.find("cannot be printed on the 152 mm roll"), std::string::npos) << Diagnosis(job);
    EXPECT_EQ(job.message.find("STATE"), std::string::npos) << job.message;
    EXPECT_EQ(job.message.find("PPD"), std::string::npos) << job.message;
    std::string queue;
    EXPECT_TRUE(QueueEnabled(kQueue1, &queue)) << queue;
    EXPECT_EQ(PrinterShown(kQueue1).find("paused"), std::string::npos) << PrinterShown(kQueue1);
    EXPECT_EQ(ReadFile(ppd), ppdBefore) << "the queue's PPD";
  }
  EXPECT_EQ(Sim(1).prints, before.prints) << "nothing of the odd jobs printed";
  ExpectQueueServesNextJob(1, Png("after-odd-names", 400, 600), before, 1);
}

// Another user's client went away while its copies print on the printer
// from the host it left closing: an lp job of the printer is completed once
// its copy is cut (its backend follows its own order, not the first
// closing host).
TEST_F(PrintQueueJobs, AnotherUsersClosingHostDoesNotStandInTheWayOfAJob) {
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  constexpr unsigned int kCopies = 5;
  const LeftOrder other = LeaveOrderPrinting(kOther, 2, kCopies);
  ASSERT_NE(other.host, 0u);
  const std::string id = cups_->Lp({"-d", kQueue2, Png("after-another", 400, 600)});
  ASSERT_FALSE(id.empty());
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  const Received at = Sim(2);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(at.prints - other.printsBefore, kCopies + 1) << "the other user's copies, then the job's, cut";
  ASSERT_TRUE(WaitIdle(2));
  EXPECT_EQ(Sim(2).prints - other.printsBefore, kCopies + 1);
}

// The job's order ends, every copy cut, before its backend follows it (the
// backend held once it handed the job over): the print server tells the
// backend at once how it ended, and the job is completed.
TEST_F(PrintQueueJobs, AnOrderThatEndsBeforeItsBackendFollowsItCompletesItsJob) {
  // nvsd is held while the job is handed over, so that the job's backend is
  // held before it has nvsd's answer.
  struct Resume {
    pid_t pid = 0;
    ~Resume() {
      if (pid > 0) ::kill(pid, SIGCONT);
    }
  } nvsd, backend;
  ASSERT_EQ(::kill(nvsd_->pid(), SIGSTOP), 0);
  nvsd.pid = nvsd_->pid();
  const Received before = Sim(2);
  const std::string id = cups_->Lp({"-d", kQueue2, Png("ends-first", 400, 600)});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Await([&] { return HandOverOf(id) > 0 && (backend.pid = BackendOf(id)) > 0; }, kWaitMs));
  ASSERT_EQ(::kill(backend.pid, SIGSTOP), 0);
  ::kill(nvsd.pid, SIGCONT);
  nvsd.pid = 0;
  // The order is queued and printed, its copy cut, while the backend waits.
  ASSERT_TRUE(Await([&] { return Sim(2).prints > before.prints && PrinterIdle(2); }, kWaitMs));
  const int ended = DaemonLogCount(root_->LogDir(), "which has ended (result 1: 1 cut, 0 cancelled, 0 in error)");
  ::kill(backend.pid, SIGCONT);
  backend.pid = 0;
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(Sim(2).prints - before.prints, 1u);
  EXPECT_EQ(DaemonLogCount(root_->LogDir(), "which has ended (result 1: 1 cut, 0 cancelled, 0 in error)"), ended + 1);
}

// Bulk transfers that fail for a few bands mid-job of `lp -n 4` (every
// attempt of each, as `qx770-sim fail NUsbBulkOutXfer 5 40` after the first
// cut does): the job is never completed with a copy that lost bands counted
// as cut. It ends aborted, its message counting the copies cut, the copies
// that failed and those not printed; it counts no more sheets than whole
// copies reached the paper (the scans of its raster job, against those of a
// whole job); the printer cuts at most the short copies' sheets besides,
// and the next job prints its one copy whole.
TEST_F(PrintQueueJobs, LostBandsEndTheJobAbortedCountingTheCopiesCutAndFailed) {
  constexpr unsigned kCopies = 4;
  const std::string photo = Png("lost-bands", 400, 600);
  // The scans of the last raster job printer 2 got.
  auto scansOfLastJob = [] {
    std::string out;
    if (RunSim({"received", "2"}, &out) != 0) return 0ul;
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(" raster_jobs=([0-9]+) "))) return 0ul;
    const std::string job = m[1];
    if (!std::regex_search(out, m, std::regex("\\nink\\[" + job + "\\] width=[0-9]+ lines=[0-9]+ scans=([0-9]+)")))
      return 0ul;
    return std::stoul(m[1]);
  };
  // A whole job of `copies` copies, completed: the scans of its raster job.
  auto printWhole = [&](unsigned copies) {
    const std::string id = cups_->Lp({"-d", kQueue2, "-n", std::to_string(copies), photo});
    EXPECT_FALSE(id.empty());
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_TRUE(WaitIdle(2));
    return scansOfLastJob();
  };
  // The scans of a job's first copy, and of each copy after it.
  const unsigned long one = printWhole(1), two = printWhole(2);
  ASSERT_GT(one, 0u);
  ASSERT_GT(two, one);
  const unsigned long later = two - one;
  const Received before = Sim(2);
  {
    // A copy takes seconds to reach the printer: the next copies are on
    // their way at the first cut.
    const SlowLink slow;
    ASSERT_TRUE(slow.set());
    const std::string id = cups_->Lp({"-d", kQueue2, "-n", std::to_string(kCopies), photo});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(Await([&] { return Sim(2).prints > before.prints; }, kWaitMs)) << Diagnosis(cups_->Job(id));
    ASSERT_EQ(RunSim({"fail", "NUsbBulkOutXfer", "5", "40"}), 0);
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    EXPECT_EQ(RunSim({"fail", "NUsbBulkOutXfer", "0"}), 0);
    ASSERT_TRUE(WaitIdle(2));
    const unsigned long sheets = Sim(2).prints - before.prints;
    const unsigned long scans = scansOfLastJob();
    const std::string seen = "scans " + std::to_string(scans) + " (a whole copy " + std::to_string(one) + ", then " +
                             std::to_string(later) + " a copy), sheets cut " + std::to_string(sheets) + "\n" +
                             Diagnosis(job);
    EXPECT_NE(ReadDaemonLog(root_->LogDir()).find("lost band data on its way"), std::string::npos);
    if (job.state == IPP_JSTATE_COMPLETED) {
      // The printer showed a fault when the copies failed: the job waited it
      // out and printed the copies not cut as an order of their own. Each
      // copy is counted once, and the printer cut no copy beyond them but
      // the short copies' sheets.
      EXPECT_EQ(static_cast<unsigned long>(job.sheets), kCopies) << "the sheets counted\n" << seen;
      EXPECT_GE(sheets, kCopies) << seen;
      EXPECT_LE(sheets, 2 * kCopies - 1) << seen;
    } else {
    EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << seen;
    // (With the printer's state in brackets when it showed a fault then.)
    std::smatch m;
    ASSERT_TRUE(std::regex_match(job.message, m,
                                 std::regex("([0-9]+) of 4 copies cut; ([0-9]+) cop(y|ies) ended in an error at the "
                                            "printer( \\(.*\\))?(, ([0-9]+) not printed)?")))
        << seen;
    const unsigned long cut = std::stoul(m[1]), failed = std::stoul(m[2]);
    const unsigned long notPrinted = m[6].matched ? std::stoul(m[6]) : 0;
    EXPECT_GE(failed, 1u) << seen;
    EXPECT_EQ(cut + failed + notPrinted, kCopies) << seen;
    EXPECT_EQ(static_cast<unsigned long>(job.sheets), cut) << "the sheets counted\n" << seen;
    // Bands were lost, and no more copies are counted cut than whole copies
    // could have reached the paper.
    ASSERT_GE(scans, one) << seen;
    EXPECT_LT(scans, one + (kCopies - 1) * later) << seen;
    EXPECT_LE(cut, 1 + (scans - one) / later) << seen;
    // The printer cut the copies counted, and perhaps the short copies'
    // sheets: nothing of a copy not sent.
    EXPECT_GE(sheets, cut) << seen;
    EXPECT_LE(sheets, cut + failed) << seen;
    }
  }
  // The next job prints its one copy whole, and nothing else comes out.
  const unsigned long cutBefore = Sim(2).prints;
  EXPECT_EQ(printWhole(1), one);
  EXPECT_EQ(Sim(2).prints - cutBefore, 1u);
}

// A job whose paper the printer has not loaded never waits on the printer's
// question (print it anyway?), which nobody answers for a queue job: a paper
// type not loaded and a retained full bleed that no roll takes are refused
// before anything is sent; a job handed over once the paper changed while it
// waited for another client's pause is cancelled at the question (which the
// cancel takes back). Each ends aborted naming the paper asked and the paper
// loaded, nothing is cut, and the next job prints.
TEST_F(PrintQueueJobs, AJobNeverWaitsOnAPaperQuestionNobodyAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool changedWhileHeld;  // the loaded paper becomes type 5 while a pause holds the job
    std::vector<std::string> says;
  };
  const std::string loaded2 = "does not match the paper loaded in the printer (paper type 2 on a 152 mm roll)";
  const std::vector<Case> cases = {
      {"a paper type not loaded", {"-o", "NVSPaperType=9-9"}, false,
       {"The job asks for paper type 9 (NVSPaperType=9-9), which " + loaded2, "nothing of it is printed"}},
      {"a retained full bleed", {"-o", "PageSize=4x6.FullBleedRet"}, false,
       {"the page size 4x6.FullBleedRet (", "inside its margins", loaded2}},
      {"the loaded paper changed while the job waited", {"-o", "NVSPaperType=2-2"}, true,
       {"The job asks for paper type 2 (NVSPaperType=2-2), which does not match the paper loaded in the printer "
        "(paper type 5 on a 152 mm roll), and nobody answers the printer's question for a queue job",
        "0 of 1 copy cut"}},
  };
  const std::string photo = Png("paper-asked", 400, 600);
  // A roll of another paper loaded: the roll runs out, and a new one of
  // that paper goes in; true once the print server knows its paper.
  auto LoadRoll = [](unsigned int printerNo, unsigned int paperType) {
    const std::string p = std::to_string(printerNo);
    auto known = [&](bool loaded) {
      return Await([&] {
        VQSSTR_PaperInfo paper{};
        return store_->GetPaperInfo(printerNo, &paper) &&
               (loaded ? paper.paperType == paperType && paper.remain > 0 : paper.remain == 0);
      }, kWaitMs);
    };
    return RunSim({"set", p, "rollremain=0", "mcstatus=5"}) == 0 && known(false) &&
           RunSim({"set", p, "papermaterial=" + std::to_string(paperType), "rollremain=500", "mcstatus=2"}) == 0 &&
           known(true);
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitReadyAndIdle(2));
    const Received before = Sim(2);
    std::unique_ptr<ClientSession> holder;
    if (c.changedWhileHeld) {
      holder = std::make_unique<ClientSession>(root_->root(), root_->InstallDir() + "/Libraries/libvqs.dylib", 0,
                                               "paper-holder" + std::to_string(++n));
      ASSERT_EQ(holder->Do("open 2").substr(0, 7), "open 0 ");
      ASSERT_EQ(holder->Do("pause"), "pause 0");
    }
    std::vector<std::string> lp = {"-d", kQueue2};
    lp.insert(lp.end(), c.options.begin(), c.options.end());
    lp.push_back(photo);
    const std::string id = cups_->Lp(lp);
    ASSERT_FALSE(id.empty());
    if (c.changedWhileHeld) {
      // The job passed the paper check and waits for the pause; the paper
      // changes meanwhile, and the pause ends.
      PrivateScheduler::JobInfo job;
      EXPECT_TRUE(Await([&] {
        job = cups_->Job(id);
        return job.message.find("is held by another client") != std::string::npos;
      }, kWaitMs)) << Diagnosis(job);
      ASSERT_TRUE(LoadRoll(2, 5));
      ASSERT_EQ(holder->Do("resume"), "resume 0");
    }
    // Ended, not waiting: within 90 s even on a loaded machine.
    PrivateScheduler::JobInfo job;
    EXPECT_TRUE(WaitUntil([&] {
      job = cups_->Job(id);
      return job.state >= IPP_JSTATE_STOPPED;
    }, 90000, kPollMs)) << Diagnosis(job);
    holder.reset();
    if (c.changedWhileHeld) {
      ASSERT_TRUE(LoadRoll(2, 2));
    }
    EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << Diagnosis(job);
    for (const std::string& part : c.says) EXPECT_NE(job.message.find(part), std::string::npos) << Diagnosis(job);
    EXPECT_EQ(job.sheets, 0) << Diagnosis(job);
    ASSERT_TRUE(WaitIdle(2));
    EXPECT_EQ(Sim(2).prints, before.prints) << "nothing was cut";
    // The question is gone with the order: the printer prints the next job.
    unsigned int codes[16] = {};
    ASSERT_TRUE(store_->GetDwErrorCode(2, codes));
    EXPECT_EQ(std::count(std::begin(codes), std::end(codes), 0x50210001u), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(2, photo, before, 1));
  }
}

// The spool holds each page once, however many copies print it: 4
// collated copies of a PDF of 3 pages (12 pages from the system's filters)
// never take more room in the spool than the 3 pages and the page being
// written, and the 12 copies are cut; more copies than the print road's
// bound end the job with a message naming the bound, nothing cut.
TEST_F(PrintQueueJobs, TheSpoolHoldsEachPageOnceWhateverTheCopies) {
  // The filter user's spool and the backend's.
  const std::vector<std::string> spools = {root_->root() + "/var/spool/qx770", root_->root() + "/var/spool/qx770-backend"};
  // The bytes the spools' files take (each file once, whatever its names)
  // and the largest file; what the files were.
  struct Spooled {
    std::uintmax_t bytes = 0, largest = 0;
    std::string files;
  };
  auto measure = [&] {
    Spooled s;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::error_code ec;
    for (const std::string& spool : spools)
      for (fs::recursive_directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        s.files += it->path().string() + " inode " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) +
                   " bytes\n";
        if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
        s.bytes += static_cast<std::uintmax_t>(st.st_size);
        s.largest = std::max(s.largest, static_cast<std::uintmax_t>(st.st_size));
      }
    return s;
  };
  // The pages of the jobs before are gone (the print server removes each
  // page once its copies are done, a moment after the printer is idle):
  // what is measured is this job's alone.
  ASSERT_TRUE(Await([&] { return measure().bytes == 0; }, kWaitMs)) << "the spool kept pages of earlier jobs:\n"
                                                                    << measure().files;
  const Received before = Sim(1);
  const std::string id = cups_->Lp({"-d", kQueue1, "-n", "4", "-o", "collate=true", Pdf("spooled-once", 3)});
  ASSERT_FALSE(id.empty());
  Spooled most;
  PrivateScheduler::JobInfo job;
  // Measured all the while the job runs: rendering and cutting 12 copies
  // on a machine shared with other work may take several minutes.
  EXPECT_TRUE(Await([&] {
    const Spooled now = measure();
    if (now.bytes > most.bytes) most.files = now.files;
    most.bytes = std::max(most.bytes, now.bytes);
    most.largest = std::max(most.largest, now.largest);
    job = cups_->Job(id);
    return job.state >= IPP_JSTATE_STOPPED;
  }, kWaitMs)) << Diagnosis(job);
  const Received at = Sim(1);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(at.prints - before.prints, 12u) << Diagnosis(job);
  EXPECT_EQ(job.sheets, 12) << Diagnosis(job);
  ASSERT_GT(most.largest, 0u) << "the job's pages were never seen in the spool";
  EXPECT_LE(most.bytes, 4 * most.largest) << "copies spooled as pages of their own; the spool at its fullest:\n"
                                           << most.files;
  EXPECT_EQ(measure().bytes, 0u) << "the spool keeps nothing once the job ended";
  ASSERT_TRUE(WaitIdle(1));

  // One copy bound for the whole road, named in the job's message. The
  // collated copies are pages of pdftopdf's: rastertoqx770 refuses the job
  // at once, and the backend has the scheduler end the job then, with the
  // filters before it (they would run through their 3,000 pages into the
  // closed pipe, minutes on a loaded machine, the queue's next jobs
  // waiting): the job ends within the usual bound.
  const std::string over = cups_->Lp({"-d", kQueue1, "-n", "1000", "-o", "collate=true", Pdf("too-many", 3)});
  ASSERT_FALSE(over.empty());
  const PrivateScheduler::JobInfo refused = WaitJobEnded(over);
  EXPECT_EQ(refused.state, IPP_JSTATE_ABORTED) << Diagnosis(refused);
  // The scheduler keeps the first error line of the job's programs as its
  // message. On a loaded machine the system's pdftopdf, starting beside our
  // filter, at times has a line of its own taken for an error first (seen
  // as "DEBUG: pdftopdf: ..."): the backend's reason is then in the
  // scheduler's log as the job's error.
  const std::string bound = "at most 999 copies of each print (1000 asked)";
  const bool logged = ReadFile(cups_->dir() + "/log/error_log")
                          .find("[Job " + over.substr(over.rfind('-') + 1) + "] The job cannot be printed: " + bound) !=
                      std::string::npos;
  EXPECT_TRUE(refused.message.find(bound) != std::string::npos ||
              (logged && refused.message.rfind("DEBUG: pdftopdf: ", 0) == 0))
      << Diagnosis(refused);
  EXPECT_EQ(Sim(1).prints, at.prints);
}

// Another user (uid 65534) sends a job of 13 different pages under root's
// name (lp -U root: the scheduler takes the name it is given) on a spool of
// 60 MB, 50 copies, to printer 1, which is unplugged: the job waits for it
// with its pages spooled, counted as root's. Root's own job of one
// photograph on the other queue prints meanwhile, without waiting for that
// job: every job has a room of its own beside its user's share.
TEST_F(PrintQueueJobs, AJobSentUnderAnotherUsersNameDoesNotHoldThatUsersJobs) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const std::string ini = root_->InstallDir() + "/ModulePath.INI";
  struct Settings {
    std::string file, kept;
    ~Settings() { std::ofstream(file, std::ios::trunc) << kept; }
  } settings{ini, ReadFile(ini)};
  std::ofstream(ini, std::ios::app) << "\n[Spool]\nSpoolMegabytes=60\n";
  const Unplugged unplugged(1, "SNQ1");
  ASSERT_TRUE(unplugged.away());
  std::string out;
  const std::string named = LpAs(kOther, {"-U", "root", "-d", kQueue1, "-n", "50", "-o",
                                          "document-format=application/vnd.cups-raster",
                                          OtherUsersFile("named.ras", ReadFile(Raster("named", 13)))},
                                 &out);
  ASSERT_FALSE(named.empty()) << out;
  PrivateScheduler::JobInfo job;
  EXPECT_TRUE(Await([&] {
    job = cups_->Job(named);
    return job.message.find("is offline: the job waits until it is plugged in and on") != std::string::npos;
  }, kWaitMs)) << Diagnosis(job);
  // The scheduler counts it as root's.
  cups_->Lpstat({"-o", kQueue1}, &out);
  EXPECT_TRUE(std::regex_search(out, std::regex("^" + named + " +root ", std::regex::multiline))) << out;
  const Received before = Sim(2);
  const std::string own = cups_->Lp({"-d", kQueue2, Png("beside-named", 1200, 1800)});
  ASSERT_FALSE(own.empty());
  job = WaitJobEnded(own);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(Sim(2).prints - before.prints, 1u) << Diagnosis(job);
  EXPECT_EQ(cups_->Job(named).state, IPP_JSTATE_PROCESSING) << "root's job did not wait for it";
  ASSERT_EQ(RunProgram("/usr/bin/cancel", {named}, &out), 0) << out;
  job = WaitJobEnded(named);
  EXPECT_EQ(job.state, IPP_JSTATE_CANCELED) << Diagnosis(job);
}

// A job whose values can never be handed to the print-path service (its
// printing options, 70,000 bytes, longer than a message carries) ends at
// once, aborted, its message naming the value and the bound, with nothing
// tried again; the queue's next job prints.
TEST_F(PrintQueueJobs, AJobWhoseValuesCannotBeHandedOverEndsAtOnceAndTheNextPrints) {
  const Received before = Sim(2);
  const std::string id = cups_->Lp({"-d", kQueue2, "-o", "x1=" + std::string(30000, 'a'), "-o",
                                    "x2=" + std::string(30000, 'a'), "-o", "x3=" + std::string(10000, 'a'),
                                    Png("long-options", 400, 600)});
  ASSERT_FALSE(id.empty());
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << Diagnosis(job);
  EXPECT_TRUE(std::regex_search(job.message,
                                std::regex("^The job cannot be handed to the print-path service: the job's printing "
                                           "options are [0-9]+ bytes long, more than a message to the print-path "
                                           "service carries in one value \\(65535 bytes\\); the job is not "
                                           "printed$")))
      << Diagnosis(job);
  const std::string log = ReadFile(cups_->dir() + "/log/error_log");
  EXPECT_EQ(log.find("is not answering"), std::string::npos) << "tried again as if the service were away";
  EXPECT_EQ(Sim(2).prints, before.prints);
  ExpectQueueServesNextJob(2, Png("after-long-options", 400, 600), before, 1);
  ExpectQueueClear(kQueue2);
}

// Another user (uid 65534) sends one pixel at 3333 dpi on a 4x6 page: the
// page it would be placed on (13332 x 19998 pixels, 800 MB) is past the
// queue's largest page. The job ends aborted naming the bound, nothing of
// it spooled or printed, and the queue's next job prints.
TEST_F(PrintQueueJobs, APagePastTheQueuesLargestIsRefusedWhateverItsRaster) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  cups_page_header2_t h{};
  h.cupsWidth = h.cupsHeight = 1;
  h.cupsBitsPerColor = 8;
  h.cupsBitsPerPixel = 24;
  h.cupsBytesPerLine = 3;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = CUPS_CSPACE_RGB;
  h.cupsNumColors = 3;
  h.HWResolution[0] = h.HWResolution[1] = 3333;
  h.PageSize[0] = 288;
  h.PageSize[1] = 432;
  h.NumCopies = 1;
  const std::uint32_t sync = CUPS_RASTER_SYNC;
  std::string bytes(reinterpret_cast<const char*>(&sync), sizeof sync);
  bytes.append(reinterpret_cast<const char*>(&h), sizeof h);
  bytes.append(3, '\x40');
  const Received before = Sim(1);
  std::string out;
  const std::string id = LpAs(kOther, {"-d", kQueue1, "-o", "document-format=application/vnd.cups-raster",
                                       OtherUsersFile("dot.ras", bytes)},
                              &out);
  ASSERT_FALSE(id.empty()) << out;
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << Diagnosis(job);
  EXPECT_EQ(job.message,
            "Page 1 cannot be printed: its page at 3333 dpi, 13332 x 19998 pixels (799.8 MB) is larger than the "
            "queue's largest page (2481 x 3510 pixels at 300 dpi, 26.1 MB)")
      << Diagnosis(job);
  // The job ends at the filter's refusal; its backend, stopped then, removes
  // what it had begun of the job's folder on its way out.
  const std::string spool = root_->root() + "/var/spool/qx770-backend";
  EXPECT_TRUE(Await([&] { return fs::is_empty(spool); }, kWaitMs)) << "the job's folder left in the spool";
  EXPECT_EQ(Sim(1).prints, before.prints);
  ExpectQueueServesNextJob(1, Png("after-dot", 400, 600), before, 1);
}

// ---- Cuts and events of other orders (entry PrintQueueJobOrders) ----

// Another client's order of several copies prints on printer 2 (its client
// gone, its copies printing on), an lp job of one copy queued behind it; the
// printer is unplugged for 10 s once the job's backend follows its order.
// The job counts only its own order's cuts, as the print server tells them:
// it ends completed exactly when its own copy was cut, with that sheet
// (else aborted with none), and every cut of the printer is either the
// other order's (as the print server counts them for it) or the job's.
TEST_F(PrintQueueJobs, OtherOrdersCutsAreNeverTheJobsWhenThePrinterIsUnplugged) {
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  constexpr unsigned int kCopies = 6;
  const LeftOrder other = LeaveOrderPrinting(kOther, 2, kCopies);
  ASSERT_NE(other.orderId, 0u);
  const int following = DaemonLogCount(root_->LogDir(), "follows order");
  const std::string id = cups_->Lp({"-d", kQueue2, Png("behind-another", 400, 600)});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Await([&] { return DaemonLogCount(root_->LogDir(), "follows order") > following; }, kWaitMs))
      << Diagnosis(cups_->Job(id));
  ASSERT_EQ(RunSim({"detach", "2"}), 0);
  // Away for 10 s, as someone replugging its cable would keep it.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_EQ(RunSim({"attach", "2", "SNQ2"}), 0);
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  ASSERT_TRUE(WaitReadyAndIdle(2));
  // What the print server counts of the other order.
  ClientSession root(root_->root(), root_->InstallDir() + "/Libraries/libvqs.dylib", 0, "counter");
  ASSERT_EQ(root.Do("open 2").substr(0, 7), "open 0 ");
  const std::string told = root.Do("follow " + std::to_string(other.orderId));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(told, m, std::regex("^follow 0 ended 1 result [0-9]+ printed ([0-9]+) "))) << told;
  const unsigned long otherCut = std::stoul(m[1]);
  const unsigned long cut = Sim(2).prints - other.printsBefore;
  EXPECT_EQ(cut, otherCut + static_cast<unsigned long>(job.sheets))
      << "each cut is the other order's or the job's\n" << told << "\n" << Diagnosis(job);
  EXPECT_LE(job.sheets, 1);
  if (job.sheets == 1) {
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  } else {
    EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << Diagnosis(job);
    EXPECT_NE(job.message.find("0 of 1 copy cut"), std::string::npos) << Diagnosis(job);
  }
  // The printer prints the next job, its one copy.
  ASSERT_NO_FATAL_FAILURE(
      ExpectQueueServesNextJob(2, Png("behind-another", 400, 600), {other.printsBefore}, cut + 1));
}

// The printer's cancel button pressed while another client's order prints
// on printer 2, an lp job's order queued behind it: the pause is that
// order's, never the job's. The job's backend neither takes it for its own
// job's (the job is not cancelled) nor answers it: a client of that order
// that is there answers it itself (its answer finds the pause standing);
// one that has gone (nobody follows its order) leaves it to the print
// server, which ends it. Then the other order prints on and the job
// completes with its own copy.
TEST_F(PrintQueueJobs, OtherOrdersCancelButtonPauseIsNeverTheJobsToAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  ASSERT_EQ(::chmod(root_->root().c_str(), 0711), 0);
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  constexpr unsigned int kCopies = 6;
  const std::string folder = root_->root() + "/button-pictures";
  if (!fs::exists(folder)) {
    ASSERT_TRUE(MakeOwnedFolder(folder, 0755, kOther));
  }
  const std::string picture = WriteSmallImage(folder);
  ASSERT_TRUE(SetOwnerAndMode(picture, kOther, kOther, 0644));
  for (const bool clientThere : {true, false}) {
    SCOPED_TRACE(clientThere ? "the other order's client answers" : "the other order's client has gone");
    ASSERT_TRUE(WaitReadyAndIdle(2));
    // Pressed while the other order's copies print (the first is cut, the
    // others follow), before a client that goes has gone: its pause. The
    // printer stops at the press, so the pause stays the other order's
    // however long the job takes to reach the printer (or the server to find
    // the client gone); the pause's event is raised at the release, once the
    // job's backend follows its order behind it.
    const int pressed = DaemonLogCount(root_->LogDir(), "Push Button Cancel  in_pno = 2");
    bool held = false;
    const auto press = [&] {
      held = RunSim({"button", "2", "hold"}) == 0 && Await([&] {
        return DaemonLogCount(root_->LogDir(), "Push Button Cancel  in_pno = 2") > pressed;
      }, kWaitMs);
    };
    std::unique_ptr<ClientSession> holder;
    LeftOrder other;
    if (clientThere) {
      other.printsBefore = Sim(2).prints;
      holder = std::make_unique<ClientSession>(root_->root(), root_->InstallDir() + "/Libraries/libvqs.dylib",
                                               kOther, "button-holder");
      ASSERT_EQ(holder->Do("open 2").substr(0, 7), "open 0 ");
      const std::string started = holder->Do("start");
      ASSERT_EQ(started.substr(0, 8), "start 0 ") << started;
      other.orderId = ClientSession::Value(started);
      ASSERT_EQ(holder->Do("print " + picture + " " + std::to_string(kCopies) + " 1").substr(0, 8), "print 0 ");
      ASSERT_EQ(holder->Do("end"), "end 0");
      ASSERT_TRUE(Await([&] { return Sim(2).prints > other.printsBefore; }, kWaitMs));
      press();
    } else {
      other = LeaveOrderPrinting(kOther, 2, kCopies, press);
    }
    ASSERT_TRUE(held) << "the button was not seen pressed";
    ASSERT_NE(other.orderId, 0u);
    char paused[64];
    std::snprintf(paused, sizeof paused, "the cancel button pauses order 0x%X ", other.orderId);
    ASSERT_TRUE(WaitLog(paused));
    const int following = DaemonLogCount(root_->LogDir(), "follows order");
    const std::string id = cups_->Lp({"-d", kQueue2, Png("button-behind", 400, 600)});
    ASSERT_FALSE(id.empty());
    const bool followed =
        Await([&] { return DaemonLogCount(root_->LogDir(), "follows order") > following; }, kWaitMs);
    ASSERT_EQ(RunSim({"button", "2", "release"}), 0);
    ASSERT_TRUE(followed) << Diagnosis(cups_->Job(id));
    if (clientThere) {
      // Its client answers it: the pause still stands for it.
      std::string answer;
      EXPECT_TRUE(Await([&] {
        answer = holder->Do("clear 0x50210002 0");
        return answer != "clear -100";
      }, kWaitMs));
      EXPECT_EQ(answer, "clear 0") << Diagnosis(cups_->Job(id));
    } else {
      char ended[160];
      std::snprintf(ended, sizeof ended,
                    "the cancel button's pause of order 0x%X of printer 2 is ended: the order's client has gone",
                    other.orderId);
      EXPECT_TRUE(WaitLog(ended)) << Diagnosis(cups_->Job(id));
    }
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_EQ(job.sheets, 1) << Diagnosis(job);
    ASSERT_TRUE(WaitIdle(2));
    EXPECT_EQ(Sim(2).prints - other.printsBefore, kCopies + 1) << "the other order's copies, then the job's";
  }
}

}  // namespace

namespace QX770_UNITY_ID {

// The process deaths a job may meet while it prints, each on a system of
// its own (a print server killed and started again would disturb the other
// cases' system).
class PrintQueueDeaths : public PrintQueueJobs {
 protected:
  // Orvane killed as a crash would, and started again once `away` has
  // passed: its printers registered and ready again, the test's view of the
  // status store made anew.
  static void KillOrvane() {
    ASSERT_TRUE(orvane_->Kill(SIGKILL));
    orvane_->Wait(kWaitMs);
  }
  // `ready`: the printers that come back ready (one left faulted does not).
  static void StartOrvaneAgain(const std::vector<unsigned int>& ready = {1u, 2u}) {
    delete orvane_;
    orvane_ = new OrvaneProcess(kTimeScale);
    ASSERT_NE(orvane_->WaitPublished(kWaitMs), 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_->LogDir(), kWaitMs));
    // Its store is made anew: the test reads the new one, where both
    // printers (known from before) come back ready.
    delete store_;
    store_ = new CommonUtility();
    ASSERT_TRUE(store_->InitializeSharedMem());
    for (unsigned int p : ready) ASSERT_TRUE(WaitReady(p)) << "printer " << p << " never became ready again";
  }
  // The first queue enabled again however a case that pauses it ends.
  struct QueueOneEnabledAtEnd {
    QueueOneEnabledAtEnd() = default;
    QueueOneEnabledAtEnd(const QueueOneEnabledAtEnd&) = delete;
    QueueOneEnabledAtEnd& operator=(const QueueOneEnabledAtEnd&) = delete;
    ~QueueOneEnabledAtEnd() { RunProgram("/usr/sbin/cupsenable", {kQueue1}); }
  };
  // Sends `copies` of `file` to the first queue and waits until the first
  // of them is cut (printer 1's prints counted from `before`); the job's id,
  // "" (after a failure) when it was refused or nothing was cut in time.
  std::string PrintingOnQueueOne(unsigned copies, const std::string& file, const Received& before) {
    const std::string id = cups_->Lp({"-d", kQueue1, "-n", std::to_string(copies), file});
    EXPECT_FALSE(id.empty());
    if (id.empty()) return "";
    const bool cut = Await([&] { return Sim(1).prints > before.prints; }, kWaitMs);
    EXPECT_TRUE(cut) << Diagnosis(cups_->Job(id));
    return cut ? id : "";
  }
  // The queue's filter of the job `id` while it runs; 0 when none is.
  static pid_t FilterOf(const std::string& id) {
    const std::string number = id.substr(id.rfind('-') + 1);
    for (const SystemProcess& p : SystemProcesses(root_->root(), root_->prefix())) {
      if (p.exe.size() < 14 || p.exe.compare(p.exe.size() - 14, 14, "/rastertoqx770") != 0) continue;
      const std::string args = ReadFile("/proc/" + std::to_string(p.pid) + "/cmdline");
      const std::size_t first = args.find('\0');
      if (first != std::string::npos && args.compare(first + 1, number.size() + 1, number + std::string(1, '\0')) == 0)
        return p.pid;
    }
    return 0;
  }
};

// A table of deaths while a job of several copies prints, each once its
// first copy is cut (the filter's while it passes the pages on): the job's
// end state, its message, its sheets and the copies cut, none twice, and
// nothing of it cut after its end (the next job's one copy is all that
// comes out). The scheduler killed once it has written the job's control
// file and started again runs the job again: its backend follows the order
// the job already became, and the job is completed with each copy cut once.
// Orvane killed and started again 10 s later: the job shows the print
// server gone, and once it runs again and the printer is ready, prints the
// copies the printer did not cut (counted by its cut counter) as a new
// order: completed, each copy cut once (the order went with the server). The
// filter killed while it passes the pages on: nothing is handed over, the
// job ends aborted saying so, nothing cut. The backend killed (the printer
// stopped at its paper end from the first cut until the job ended): the
// order's guard cancels the copies not yet printed and ends the job aborted with the
// copies cut as its sheets (the scheduler would take a program killed by
// SIGKILL as one that ended well). The scheduler and Orvane killed while
// the job prints and both started again: the order the job became went
// with the print server, whose new run gives its id to other orders, so the
// job run again ends aborted without following it, nothing printed twice.
TEST_F(PrintQueueDeaths, EachCopyPrintsOnceWhateverProcessDiesWhileTheJobPrints) {
  struct Case {
    const char* name;
    unsigned copies;
    int state;
    std::string says;  // in the job's message at its end ("" not looked at)
    int cut;           // copies cut; -1: at least one, at most all; -2: at least one, fewer than all
    bool sheetsCut = true;  // the job's sheets are the copies cut
    std::string orSays = "";  // or this in its message instead ("" none)
  };
  const std::vector<Case> cases = {
      {"the scheduler killed and started again", 4, IPP_JSTATE_COMPLETED, "", 4},
      {"Orvane killed and started again", 4, IPP_JSTATE_COMPLETED, "", 4},
      // (Killed before it began, it passed on nothing the backend takes for
      // pages at all.)
      // The filter before it, writing into the pipe of a filter that died,
      // may fail on the broken pipe after the backend has said why: the
      // scheduler then keeps that filter's error as the job's message.
      {"the filter killed while it passes the pages on", 1, IPP_JSTATE_ABORTED,
       "The job's pages are not handed over: ", 0, false, "Broken pipe"},
      {"the backend killed", 4, IPP_JSTATE_ABORTED, "The job's backend was killed while the job printed: ", -2},
      {"the scheduler and Orvane killed, both started again", 4, IPP_JSTATE_ABORTED,
       "is not known to the print server any more (the print server was started again since): the job is not "
       "printed a second time",
       -1, false},
  };
  const std::string photo = Png("deaths", 400, 600), pdf = Pdf("deaths", 8);
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitReadyAndIdle(1));
    const Received before = Sim(1);
    const std::string what = c.name;
    const std::string id = cups_->Lp(
        {"-d", kQueue1, "-n", std::to_string(c.copies), what.find("filter") != std::string::npos ? pdf : photo});
    ASSERT_FALSE(id.empty());
    if (what.find("filter") != std::string::npos) {
      // Killed as soon as it runs: the pages of eight PDF pages are still
      // being rendered and passed on.
      pid_t filter = 0;
      ASSERT_TRUE(Await([&] { return (filter = FilterOf(id)) > 0; }, kWaitMs));
      ::kill(filter, SIGKILL);
    } else {
      ASSERT_TRUE(Await([&] { return Sim(1).prints > before.prints; }, kWaitMs)) << Diagnosis(cups_->Job(id));
      if (what.find("scheduler") != std::string::npos) {
        const std::string number = id.substr(id.rfind('-') + 1);
        char control[16];
        std::snprintf(control, sizeof control, "/c%05d", std::atoi(number.c_str()));
        ASSERT_TRUE(Await([&] { return fs::exists(cups_->dir() + "/spool" + control); }, kWaitMs));
        cups_->Kill();
        if (what.find("Orvane") != std::string::npos) {
          KillOrvane();
          StartOrvaneAgain();
        }
        ASSERT_TRUE(cups_->Start());
      } else if (what.find("Orvane") != std::string::npos) {
        KillOrvane();
        // The job shows the print server gone while it is away.
        PrivateScheduler::JobInfo job;
        EXPECT_TRUE(Await([&] {
          job = cups_->Job(id);
          return job.message.find("the print server stopped while the job printed; the job waits until it runs "
                                  "again") != std::string::npos;
        }, kWaitMs)) << job.message;
        EXPECT_EQ(job.state, IPP_JSTATE_PROCESSING);
        // Away for 10 s, as an operator restarting it would keep it.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        StartOrvaneAgain();
      } else {
        // The printer stops (its paper end, no error code) until the job
        // has ended: the copies not yet cut wait in it and on their way,
        // so the guard's cancel finds them there however long the machine
        // takes to kill the backend and start the guard (left printing, the
        // printer cut the other three copies first on a loaded machine).
        ASSERT_EQ(RunSim({"set", "1", "mcstatus=5"}), 0);
        const pid_t pid = BackendOf(id);
        ASSERT_GT(pid, 0);
        const std::string parent = ReadFile("/proc/" + std::to_string(ParentOf(pid)) + "/cmdline");
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_TRUE(Await([&] { return BackendOf(id) != pid; }, kWaitMs))
            << pid << " of " << ParentOf(pid) << " " << parent;
      }
    }
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    if (what == "the backend killed") {
      ASSERT_EQ(RunSim({"set", "1", "mcstatus=2"}), 0);
    }
    ASSERT_TRUE(WaitReadyAndIdle(1));
    const unsigned long cut = Sim(1).prints - before.prints;
    EXPECT_EQ(job.state, c.state) << Diagnosis(job);
    if (!c.says.empty()) {
      EXPECT_TRUE(job.message.find(c.says) != std::string::npos ||
                  (!c.orSays.empty() && job.message.find(c.orSays) != std::string::npos))
          << Diagnosis(job);
    }
    if (c.cut >= 0) {
      EXPECT_EQ(cut, static_cast<unsigned long>(c.cut)) << Diagnosis(job);
    } else {
      EXPECT_GE(cut, 1u);
      EXPECT_LE(cut, c.copies) << "no copy cut twice\n" << Diagnosis(job);
      if (c.cut == -2) {
        EXPECT_LT(cut, c.copies) << "the copies not yet printed were cancelled\n" << Diagnosis(job);
      }
    }
    if (c.sheetsCut) {
      EXPECT_EQ(static_cast<unsigned long>(job.sheets), cut) << "the sheets counted\n" << Diagnosis(job);
    }
    // The next job prints its one copy, and nothing else comes out.
    ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(1, photo, before, cut + 1));
  }
}

// The scheduler stops a printing job's backend for more than a cancel. A
// table of such stops once the job's first copy is cut: the queue paused
// (cupsdisable) and enabled again 5 s later, and the job moved to the other
// printer's queue (lpmove). The paused job waits, not ended, while its order
// prints on, and once the queue is enabled it runs again and follows that
// order; the moved job's order is cancelled with its cuts counted, and the
// other printer prints only the copies not cut. Either way the job is
// completed with 4 cut across the printers, none twice, and 4 sheets, and
// nothing more of it comes out.
TEST_F(PrintQueueDeaths, APauseOrAMoveOfAPrintingJobPrintsEachCopyOnce) {
  struct Case {
    const char* name;
    bool moved;
  };
  const std::vector<Case> cases = {{"the queue paused and enabled again", false},
                                   {"the job moved to the other queue", true}};
  constexpr unsigned kCopies = 4;
  const std::string photo = Png("stops", 400, 600);
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitReadyAndIdle(1));
    ASSERT_TRUE(WaitReadyAndIdle(2));
    const Received before1 = Sim(1), before2 = Sim(2);
    const std::string id = PrintingOnQueueOne(kCopies, photo, before1);
    ASSERT_FALSE(id.empty());
    const QueueOneEnabledAtEnd enable;
    if (c.moved) {
      ASSERT_EQ(RunProgram("/usr/sbin/lpmove", {id, kQueue2}), 0);
    } else {
      ASSERT_EQ(RunProgram("/usr/sbin/cupsdisable", {kQueue1}), 0);
      // Paused for 5 s, as a user pausing the queue keeps it: the job waits.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const PrivateScheduler::JobInfo paused = cups_->Job(id);
      EXPECT_EQ(paused.state, IPP_JSTATE_PENDING) << Diagnosis(paused);
      ASSERT_EQ(RunProgram("/usr/sbin/cupsenable", {kQueue1}), 0);
    }
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    ASSERT_TRUE(WaitReadyAndIdle(1));
    ASSERT_TRUE(WaitReadyAndIdle(2));
    const unsigned long cut1 = Sim(1).prints - before1.prints, cut2 = Sim(2).prints - before2.prints;
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
    EXPECT_EQ(cut1 + cut2, kCopies) << "printer 1 cut " << cut1 << ", printer 2 " << cut2 << "\n" << Diagnosis(job);
    if (!c.moved) {
      EXPECT_EQ(cut2, 0u);
    }
    EXPECT_EQ(static_cast<unsigned long>(job.sheets), cut1 + cut2) << "the sheets counted\n" << Diagnosis(job);
    // Nothing more of it comes out on either printer.
    ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(1, photo, before1, cut1 + 1));
    EXPECT_EQ(Sim(2).prints - before2.prints, cut2) << Diagnosis(job);
  }
}

// A job paused or held while its order prints, then cancelled, or left
// waiting while the print server is killed and started again: its order
// was cancelled with the stop, its cuts told as its sheets, so nothing more
// of it is cut after the cancel (the next job's one copy is all that comes
// out) and its sheets are the copies cut; the one enabled again after the
// server's restart prints the copies not cut once and is completed with
// every copy's sheet.
TEST_F(PrintQueueDeaths, AJobPausedOrHeldThenCancelledOrRestartedPrintsNothingMoreThanItsSheetsSay) {
  struct Case {
    const char* name;
    bool hold;            // held (lp -H hold), else its queue paused (cupsdisable)
    bool restartServer;   // Orvane killed and started again while it waits, then the job goes on
  };
  const std::vector<Case> cases = {
      {"paused, then cancelled", false, false},
      {"held, then cancelled", true, false},
      {"paused, Orvane killed and started again, then enabled", false, true},
  };
  constexpr unsigned kCopies = 5;
  const std::string photo = Png("stopped", 400, 600);
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitReadyAndIdle(1));
    const Received before = Sim(1);
    const std::string id = PrintingOnQueueOne(kCopies, photo, before);
    ASSERT_FALSE(id.empty());
    const QueueOneEnabledAtEnd enable;
    std::string out;
    if (c.hold) {
      ASSERT_EQ(RunProgram("/usr/bin/lp", {"-i", id, "-H", "hold"}, &out), 0) << out;
    } else {
      ASSERT_EQ(RunProgram("/usr/sbin/cupsdisable", {kQueue1}), 0);
    }
    // The job waits once its backend has ended, with its order cancelled.
    PrivateScheduler::JobInfo waiting;
    ASSERT_TRUE(Await([&] {
      waiting = cups_->Job(id);
      return waiting.state == (c.hold ? IPP_JSTATE_HELD : IPP_JSTATE_PENDING);
    }, kWaitMs)) << Diagnosis(waiting);
    ASSERT_TRUE(WaitIdle(1));
    const unsigned long cutWhileWaiting = Sim(1).prints - before.prints;
    EXPECT_LT(cutWhileWaiting, kCopies) << "the order was cancelled with the stop\n" << Diagnosis(waiting);
    EXPECT_EQ(static_cast<unsigned long>(cups_->Job(id).sheets), cutWhileWaiting) << Diagnosis(waiting);
    if (c.restartServer) {
      KillOrvane();
      StartOrvaneAgain();
      ASSERT_EQ(RunProgram("/usr/sbin/cupsenable", {kQueue1}), 0);
      const PrivateScheduler::JobInfo job = WaitJobEnded(id);
      ASSERT_TRUE(WaitReadyAndIdle(1));
      const unsigned long cut = Sim(1).prints - before.prints;
      EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
      EXPECT_EQ(cut, kCopies) << "each copy once\n" << Diagnosis(job);
      EXPECT_EQ(static_cast<unsigned long>(job.sheets), cut) << Diagnosis(job);
      ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(1, photo, before, cut + 1));
      continue;
    }
    ASSERT_EQ(RunProgram("/usr/bin/cancel", {id}, &out), 0) << out;
    const PrivateScheduler::JobInfo job = WaitJobEnded(id);
    EXPECT_EQ(job.state, IPP_JSTATE_CANCELED) << Diagnosis(job);
    EXPECT_EQ(static_cast<unsigned long>(job.sheets), cutWhileWaiting) << Diagnosis(job);
    ASSERT_EQ(RunProgram("/usr/sbin/cupsenable", {kQueue1}), 0);
    // Nothing more of it comes out: the next job's copy is the only cut.
    ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(1, photo, before, cutWhileWaiting + 1));
  }
}

// A job held and released again and again while it prints: each hold
// ends its run (its order cancelled, its cuts kept: nothing more of it is
// cut while it is held), each release runs it again for the copies not
// cut. It is completed with each copy cut once
// and every copy's sheet, and leaves no process of it running and no
// folder of it in the spool.
TEST_F(PrintQueueDeaths, AJobPausedOrHeldAgainAndAgainPrintsEachCopyOnceAndLeavesNothingBehind) {
  // Each cycle cuts a copy, and the one being cut at its hold: at most 6.
  constexpr unsigned kCopies = 8;
  constexpr int kCycles = 3;
  const std::string photo = Png("cycles", 400, 600);
  const std::string spool = root_->root() + "/var/spool/qx770-backend";
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  ASSERT_TRUE(WaitReadyAndIdle(1));
  const Received before = Sim(1);
  const std::string id = cups_->Lp({"-d", kQueue1, "-n", std::to_string(kCopies), photo});
  ASSERT_FALSE(id.empty());
  std::string out;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const unsigned long cut = Sim(1).prints - before.prints;
    if (cut >= kCopies) break;
    ASSERT_TRUE(Await([&] { return Sim(1).prints - before.prints > cut; }, kWaitMs)) << Diagnosis(cups_->Job(id));
    if (Sim(1).prints - before.prints >= kCopies) break;
    ASSERT_EQ(RunProgram("/usr/bin/lp", {"-i", id, "-H", "hold"}, &out), 0) << out;
    PrivateScheduler::JobInfo held;
    ASSERT_TRUE(Await([&] {
      held = cups_->Job(id);
      return held.state == IPP_JSTATE_HELD || held.state == IPP_JSTATE_COMPLETED;
    }, kWaitMs)) << Diagnosis(held);
    if (held.state == IPP_JSTATE_COMPLETED) break;
    // Nothing of it is left running or printing while it is held: at most
    // the copy being cut at the hold came out after it.
    EXPECT_TRUE(Await([&] { return QueueProgramsOf(id).empty(); }, kWaitMs)) << "a run of the held job goes on";
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_LT(Sim(1).prints - before.prints, kCopies) << "its order printed on while it was held";
    ASSERT_EQ(RunProgram("/usr/bin/lp", {"-i", id, "-H", "resume"}, &out), 0) << out;
  }
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  ASSERT_TRUE(WaitReadyAndIdle(1));
  const unsigned long cut = Sim(1).prints - before.prints;
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(cut, kCopies) << "each copy once\n" << Diagnosis(job);
  EXPECT_EQ(static_cast<unsigned long>(job.sheets), cut) << Diagnosis(job);
  EXPECT_TRUE(Await([&] { return QueueProgramsOf(id).empty(); }, kWaitMs)) << "a run of the ended job goes on";
  EXPECT_TRUE(Await([&] { return fs::is_empty(spool); }, kWaitMs)) << "the job's folders left in the spool";
  ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(1, photo, before, cut + 1));
}

// A job whose order was left printing (its scheduler killed while it
// printed: the orphaned backend leaves the order to the job's next run),
// then moved to the other printer's queue before it ran again (its queue
// stopped meanwhile): the new queue's run cancels the order left on the
// first printer, counts its cuts and prints only the copies not cut. Each
// copy is cut once over both printers, the job is completed with every
// copy's sheet, and nothing more of it comes out of the first printer.
TEST_F(PrintQueueDeaths, AMoveOfAJobWhoseOrderWasLeftPrintingPrintsEachCopyOnce) {
  constexpr unsigned kCopies = 5;
  const std::string photo = Png("left", 400, 600);
  const SlowLink slow;
  ASSERT_TRUE(slow.set());
  ASSERT_TRUE(WaitReadyAndIdle(1));
  ASSERT_TRUE(WaitReadyAndIdle(2));
  const Received before1 = Sim(1), before2 = Sim(2);
  const std::string id = PrintingOnQueueOne(kCopies, photo, before1);
  ASSERT_FALSE(id.empty());
  const std::string number = id.substr(id.rfind('-') + 1);
  char control[16];
  std::snprintf(control, sizeof control, "/c%05d", std::atoi(number.c_str()));
  ASSERT_TRUE(Await([&] { return fs::exists(cups_->dir() + "/spool" + control); }, kWaitMs));
  const pid_t backend = BackendOf(id);
  ASSERT_GT(backend, 0);
  cups_->Kill();
  // The orphaned backend sees its scheduler gone and leaves the order.
  ASSERT_TRUE(Await([&] { return ::kill(backend, 0) != 0; }, kWaitMs));
  // The first queue stopped while the scheduler is down: the job waits
  // there when it starts again, until it is moved.
  const std::string conf = cups_->dir() + "/printers.conf";
  std::string text = ReadFile(conf);
  const std::size_t at = text.find(std::string(" ") + kQueue1 + ">");
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t state = text.find("\nState ", at);
  ASSERT_NE(state, std::string::npos) << text;
  text.replace(state + 1, text.find('\n', state + 1) - state - 1, "State Stopped");
  {
    std::ofstream out(conf, std::ios::trunc);
    out << text;
  }
  const QueueOneEnabledAtEnd enable;
  ASSERT_TRUE(cups_->Start());
  ASSERT_EQ(RunProgram("/usr/sbin/lpmove", {id, kQueue2}), 0);
  const PrivateScheduler::JobInfo job = WaitJobEnded(id);
  ASSERT_TRUE(WaitReadyAndIdle(1));
  ASSERT_TRUE(WaitReadyAndIdle(2));
  const unsigned long cut1 = Sim(1).prints - before1.prints, cut2 = Sim(2).prints - before2.prints;
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(cut1 + cut2, kCopies) << "printer 1 cut " << cut1 << ", printer 2 " << cut2 << "\n" << Diagnosis(job);
  EXPECT_EQ(static_cast<unsigned long>(job.sheets), cut1 + cut2) << "the sheets counted\n" << Diagnosis(job);
  ASSERT_EQ(RunProgram("/usr/sbin/cupsenable", {kQueue1}), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(1, photo, before1, cut1 + 1));
  EXPECT_EQ(Sim(2).prints - before2.prints, cut2) << Diagnosis(job);
}

}  // namespace QX770_UNITY_ID

namespace QX770_UNITY_ID {

// What a job waits out, on a system of its own (the print server is
// stopped and started again): a fault at the printer that ends copies of
// the job, and a print server that is not running when the job is handed
// over.
class PrintQueueWaits : public PrintQueueDeaths {
 protected:
  // How long a fault (or the print server) stays away, as an operator
  // changing a cartridge or restarting the server keeps it.
  static constexpr std::chrono::seconds kAway{10};

  struct FaultCase {
    const char* name;
    std::vector<std::string> fail, mend;  // qx770-sim commands
    const char* reason;                   // the queue's reason while the job waits
    const char* words;                    // in the queue's message then
    bool beforeFirstCut = false;          // raised once the job's first bands are in, nothing cut yet
    bool twoPages = false;                // lp -n 2 of a PDF of two pages, not -n 4 of a photograph
    bool schedulerKilled = false;         // the scheduler killed while the job waits, started again
    bool restart = false;                 // Orvane stopped while the job waits, started again before the mend
    bool endsCopies = true;               // the fault ends the copies the printer holds
  };

  // Each fault raised once the first copy of lp -n 4 is cut (or before,
  // as its case says) and mended a while later (the table below).
  void WaitOutFaults(const std::vector<FaultCase>& cases) {
    // (Copies the fault ended are printed again once the printer prints
    // again; copies not yet sent wait for it as for paper out.)
    const std::string waits = "; the job waits until the printer prints again";
    const std::string waitsToPrint = waits + " to print the copies not cut";
    constexpr unsigned kCopies = 4;
    const std::string photo = Png("waited-out", 400, 600);
    const std::string pages = Pdf("waited-out-pages", 2);
    // A copy takes seconds to reach the printer: the next copies are on their
    // way when the printer fails.
    const SlowLink slow;
    ASSERT_TRUE(slow.set());
    for (const FaultCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(WaitReadyAndIdle(2));
      const Received before = Sim(2);
      const int following = DaemonLogCount(root_->LogDir(), "follows order");
      const std::string id = c.twoPages ? cups_->Lp({"-d", kQueue2, "-n", "2", pages})
                                        : cups_->Lp({"-d", kQueue2, "-n", std::to_string(kCopies), photo});
      ASSERT_FALSE(id.empty());
      if (c.beforeFirstCut) {
        // Raised once the printer has the job's first bands: the first copy
        // is not whole yet, so nothing can be cut (the backend may follow its
        // order a while after the hand-over on a loaded machine, by when
        // copies may have been cut).
        ASSERT_TRUE(Await([&] { return Sim(2).bands > before.bands; }, kWaitMs)) << Diagnosis(cups_->Job(id));
        ASSERT_EQ(RunSim(c.fail), 0);
        ASSERT_TRUE(Await([&] { return DaemonLogCount(root_->LogDir(), "follows order") > following; }, kWaitMs))
            << Diagnosis(cups_->Job(id));
      } else {
        ASSERT_TRUE(Await([&] { return Sim(2).prints > before.prints; }, kWaitMs)) << Diagnosis(cups_->Job(id));
        ASSERT_EQ(RunSim(c.fail), 0);
      }
      struct Mend {
        const std::vector<std::string>& commands;
        bool done = false;
        ~Mend() {
          if (!done) RunSim(commands);
        }
      } mend{c.mend};
      // The job waits for the printer, the queue naming the fault (and, for
      // a fault that ended copies, the copies not cut to be printed).
      std::string printer;
      EXPECT_TRUE(WaitPrinterShows(kQueue2, {c.reason, c.words, c.endsCopies ? waitsToPrint : waits}, &printer))
          << printer << Diagnosis(cups_->Job(id));
      EXPECT_EQ(cups_->Job(id).state, IPP_JSTATE_PROCESSING) << Diagnosis(cups_->Job(id));
      if (c.schedulerKilled) {
        // Killed once it has written the job's control file; its backend runs
        // on. The scheduler started again runs the job again: the earlier
        // backend hands the copies not cut to no new order, the new one
        // follows the job's order and waits for the printer in its place.
        const std::string number = id.substr(id.rfind('-') + 1);
        char control[16];
        std::snprintf(control, sizeof control, "/c%05d", std::atoi(number.c_str()));
        ASSERT_TRUE(Await([&] { return fs::exists(cups_->dir() + "/spool" + control); }, kWaitMs));
        const pid_t earlier = BackendOf(id);
        ASSERT_GT(earlier, 0);
        cups_->Kill();
        ASSERT_TRUE(cups_->Start());
        EXPECT_TRUE(Await([&] {
          const std::vector<pid_t> running = QueueProgramsOf(id);
          return std::find(running.begin(), running.end(), earlier) == running.end() &&
                 cups_->Job(id).state == IPP_JSTATE_PROCESSING;
        }, kWaitMs)) << "the earlier backend ends, the job runs again\n" << Diagnosis(cups_->Job(id));
      }
      const unsigned long cutBefore = Sim(2).prints - before.prints;
      EXPECT_LT(cutBefore, kCopies);
      if (c.restart) {
        // Stopped as an operator would, away until the job has seen it, and
        // started again with the printer still at fault.
        ASSERT_TRUE(orvane_->Kill(SIGTERM));
        ASSERT_EQ(orvane_->Wait(kWaitMs), 0);
        EXPECT_TRUE(WaitPrinterShows(kQueue2, {"offline-report"}, &printer)) << printer << Diagnosis(cups_->Job(id));
        ASSERT_NO_FATAL_FAILURE(StartOrvaneAgain({1u}));
        // The job waits for the printer under the new run, the queue naming
        // the fault again.
        EXPECT_TRUE(WaitPrinterShows(kQueue2, {c.reason, c.words, waits}, &printer))
            << printer << Diagnosis(cups_->Job(id));
      } else {
        std::this_thread::sleep_for(kAway);
      }
      EXPECT_EQ(cups_->Job(id).state, IPP_JSTATE_PROCESSING) << "still waiting\n" << Diagnosis(cups_->Job(id));
      ASSERT_EQ(RunSim(c.mend), 0);
      mend.done = true;
      const PrivateScheduler::JobInfo job = WaitJobEnded(id);
      const unsigned long atEnd = Sim(2).prints - before.prints;
      EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
      EXPECT_EQ(atEnd, kCopies) << "cut when the job was completed\n" << Diagnosis(job);
      EXPECT_EQ(static_cast<unsigned long>(job.sheets), atEnd) << "the sheets counted\n" << Diagnosis(job);
      // Every copy cut once: nothing more of the job comes out, the next
      // job's one copy is all.
      ASSERT_NO_FATAL_FAILURE(ExpectQueueServesNextJob(2, photo, before, kCopies + 1));
      ExpectQueueClear(kQueue2);
    }
  }
};

// A table of faults raised once the first copy of lp -n 4 is cut and
// mended 10 s later: an empty ink (W-9C43, a warning level that ends the
// copies the printer holds), an engine error (E-A2F1, every copy not cut
// ends) and the printer unplugged; the engine error also before any copy
// was cut (every copy is printed again), and after the first cut of two
// copies of a PDF of two pages (the rest of the first page's copies, then
// the second page's, in turn); and the empty ink with the scheduler killed
// while the job waits and started again (its backend, left running, ends
// without handing anything over; the job run again follows its order and
// waits in its place). The job does not end: it shows the fault
// by its reason and in words with the wait, then prints the copies that
// did not come out as an order of their own and ends completed with
// exactly 4 cuts and 4 sheets counted, every copy cut once; nothing of it
// comes out after its end (the next job's one copy is all), and the queue
// shows no reason left. The next test: the same with Orvane stopped
// (SIGTERM) while the job waits and started again before the fault is
// mended (the engine error,
// the empty ink, the printer unplugged, and paper out, which ends no copy):
// the job's order went with the server's earlier run, so the job waits for
// the printer under the new run, the queue showing the fault again, and
// prints the copies not cut once it is mended, never blocked.
TEST_F(PrintQueueWaits, AFaultAtThePrinterIsWaitedOutAndEveryCopyIsCutOnce) {
  WaitOutFaults({
      {"an empty ink", {"error", "2", "raise", "0x9c43"}, {"error", "2", "clear"}, "marker-supply-empty-error",
       "The cyan ink is empty. (W-9C43)"},
      {"an engine error", {"error", "2", "raise", "0xa2f1"}, {"error", "2", "clear"}, "other-error",
       "The ink pump timed out. (E-A2F1)"},
      {"the printer unplugged", {"detach", "2"}, {"attach", "2", "SNQ2"}, "offline-report", "is offline"},
      {"an engine error before the first cut", {"error", "2", "raise", "0xa2f1"}, {"error", "2", "clear"},
       "other-error", "The ink pump timed out. (E-A2F1)", true},
      {"an engine error in a job of two pages", {"error", "2", "raise", "0xa2f1"}, {"error", "2", "clear"},
       "other-error", "The ink pump timed out. (E-A2F1)", false, true},
      {"an empty ink, the scheduler killed while the job waits", {"error", "2", "raise", "0x9c43"},
       {"error", "2", "clear"}, "marker-supply-empty-error", "The cyan ink is empty. (W-9C43)", false, false, true},
  });
}

// The faults of the table above waited out through a restart of the
// print server (its own entry: each case waits for the server's stop and
// start as well).
TEST_F(PrintQueueWaits, AFaultWaitedOutThroughAPrintServerRestartCutsEveryCopyOnce) {
  WaitOutFaults({
      {"an engine error, Orvane started again", {"error", "2", "raise", "0xa2f1"}, {"error", "2", "clear"},
       "other-error", "The ink pump timed out. (E-A2F1)", false, false, false, true},
      {"an empty ink, Orvane started again", {"error", "2", "raise", "0x9c43"}, {"error", "2", "clear"},
       "marker-supply-empty-error", "The cyan ink is empty. (W-9C43)", false, false, false, true},
      {"the printer unplugged, Orvane started again", {"detach", "2"}, {"attach", "2", "SNQ2"}, "offline-report",
       "is offline", false, false, false, true},
      {"paper out, Orvane started again", {"set", "2", "rollremain=0", "mcstatus=5"},
       {"set", "2", "rollremain=500", "mcstatus=2"}, "media-empty-error", "The paper roll is empty", false, false,
       false, true, false},
  });
}

// A job sent while the print server is stopped waits for it as for an
// unplugged printer: the queue shows offline-report and why in words (no
// result number), nothing prints; the server started 10 s later, the job
// prints its copy and is completed, and the queue keeps no reason.
TEST_F(PrintQueueWaits, AJobSentWhileThePrintServerIsStoppedPrintsOnceItRuns) {
  ASSERT_TRUE(orvane_->Kill(SIGTERM));
  ASSERT_EQ(orvane_->Wait(kWaitMs), 0);
  struct Restart {
    ~Restart() {
      if (!orvane_->Running()) StartOrvaneAgain();
    }
  } restart;
  const Received before = Sim(1);
  const std::string id = cups_->Lp({"-d", kQueue1, Png("server-away", 400, 600)});
  ASSERT_FALSE(id.empty());
  std::string printer;
  EXPECT_TRUE(WaitPrinterShows(
      kQueue1, {"Alerts: offline-report\n", "The print server is not running: the job waits until it runs"}, &printer))
      << printer << Diagnosis(cups_->Job(id));
  EXPECT_EQ(printer.find("result"), std::string::npos) << printer;
  std::this_thread::sleep_for(kAway);
  PrivateScheduler::JobInfo job = cups_->Job(id);
  EXPECT_EQ(job.state, IPP_JSTATE_PROCESSING) << Diagnosis(job);
  EXPECT_EQ(job.message.find("result"), std::string::npos) << job.message;
  EXPECT_EQ(Sim(1).prints, before.prints);
  StartOrvaneAgain();
  job = WaitJobEnded(id);
  EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << Diagnosis(job);
  EXPECT_EQ(Sim(1).prints - before.prints, 1u) << Diagnosis(job);
  EXPECT_EQ(job.sheets, 1) << Diagnosis(job);
  printer = PrinterShown(kQueue1);
  EXPECT_EQ(printer.find("offline-report"), std::string::npos) << "a reason left\n" << printer;
}

}  // namespace QX770_UNITY_ID
