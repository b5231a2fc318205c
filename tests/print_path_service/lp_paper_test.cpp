// What reaches the paper when a user prints with lp, and what a user is told
// of the printer: one installation tree, the private scheduler, the real
// Orvane with one simulated printer and the installed nvsd, shared by the
// tests of a run of this program (its cases one after the other; the build
// runs it as three test entries side by side, each with its share of the
// cases). The simulator's "received" report gives, per raster job, the
// summed dot levels of each ink in all and by halves across and along the
// paper.
#include <cups/ipp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "png_file.h"
#include "private_scheduler.h"
#include "sim_received.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

// Generous: registration runs lpadmin, and the machine may be loaded.
constexpr int kWaitMs = 120000;
constexpr const char* kQueue = "QX770_Printer";
// Orvane's clock runs this much faster (its device check, polls and waits),
// and so do nvsd's and the scheduler's QX770 filter and backend: the bounds
// of each on the others keep their ratio.
constexpr double kTimeScale = 10.0;

using Ink = SimInk::Plane;
constexpr Ink K = SimInk::K, C = SimInk::C, M = SimInk::M, Y = SimInk::Y;

// Everything the tests share: started once for the program.
struct Rig {
  TempRoot root{true};
  PrivateScheduler cups{kTimeScale};
  std::unique_ptr<OrvaneProcess> orvane;
  std::unique_ptr<ChildProcess> nvsd;
  CommonUtility store;
  std::string nvsdLog = root.root() + "/nvsd.log";

  // Empty when all runs; else what did not.
  std::string Start() {
    if (!cups.Start()) return "the private scheduler did not start";
    // Each job its own printer job: the printer job ends 0.1 s after its
    // last print instead of 5 s.
    if (!SetQx770IniKey(root, "JobWaitTime", "1")) return "QX770.INI has no JobWaitTime";
    if (!SwitchOffPrinterSetUpSteps(root)) return "QX770.INI lacks the set-up steps' keys";
    if (RunSim({"detach", "1"}) != 0) return "qx770-sim failed";
    orvane = std::make_unique<OrvaneProcess>(kTimeScale);
    if (orvane->WaitPublished(kWaitMs) == 0 || !orvane->WaitServing(root.LogDir(), kWaitMs))
      return "Orvane did not serve: " + orvane->Stderr();
    if (RunSim({"attach", "1", "SN0046"}) != 0) return "qx770-sim failed";
    if (!WaitUntil([&] { return ReadDaemonLog(root.LogDir()).find("add printer id=1") != std::string::npos; },
                   kWaitMs))
      return "the printer was not registered";
    if (!store.InitializeSharedMem()) return "the status store cannot be read";
    nvsd = std::make_unique<ChildProcess>(root.InstallDir() + "/bin/nvsd", std::vector<std::string>{}, nvsdLog,
                                          TimeScaleEnv(kTimeScale));
    if (!WaitUntil([&] { return ReadFile(nvsdLog).find("nvsd: serving") != std::string::npos; }, kWaitMs))
      return "nvsd did not serve: " + ReadFile(nvsdLog);
    return "";
  }
  ~Rig() {
    if (nvsd) {
      ::kill(nvsd->pid(), SIGTERM);
      EXPECT_EQ(nvsd->Wait(kWaitMs), 0);
    }
    if (orvane && orvane->Running()) {
      orvane->Kill(SIGTERM);
      EXPECT_EQ(orvane->Wait(kWaitMs), 0);
    }
  }
};

class LpToPaper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new Rig;
    why_ = rig_->Start();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(why_, "");
    // Every test finds the printer ready, without an error.
    ASSERT_TRUE(WaitUntil([&] {
      VQSSTR_UnitInfo unit{};
      return rig_->store.GetUnitStatusInfo(1, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK && Idle();
    }, kWaitMs)) << Status();
  }

  // No copy accepted or drying any more.
  static bool Idle() {
    VQSSTR_PrintNumInfo num{};
    return rig_->store.GetPrintNumInfo(1, &num) && num.sdkReserver == 0 && num.drynessWaiting == 0;
  }
  static std::string Status() {
    std::string out;
    RunProgram(BinDir() + "/qx770-client", {"status", "-p", "1"}, &out);
    return out;
  }
  // What a failed job leaves to read: the ends of the scheduler's, nvsd's
  // and Orvane's logs and the client's view of the printer.
  static std::string Diagnosis() {
    auto tail = [](const std::string& text, std::size_t lines) {
      std::size_t at = text.size();
      for (std::size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
      return at == std::string::npos ? text : text.substr(at + 1);
    };
    return "\n--- scheduler\n" + tail(ReadFile(rig_->cups.dir() + "/log/error_log"), 30) + "--- nvsd\n" +
           tail(ReadFile(rig_->nvsdLog), 20) + "--- Orvane\n" + tail(ReadDaemonLog(rig_->root.LogDir()), 40) +
           "--- status\n" + Status();
  }

  // A PNG photograph of width x height, each pixel's colour from `colour`.
  std::string Png(const std::string& name, std::uint32_t width, std::uint32_t height,
                  const std::function<std::array<unsigned char, 3>(std::uint32_t, std::uint32_t)>& colour) {
    std::vector<unsigned char> rgb(std::size_t{width} * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto c = colour(x, y);
        std::copy(c.begin(), c.end(), rgb.begin() + (std::size_t{y} * width + x) * 3);
      }
    const std::string path = rig_->root.root() + "/" + name + ".png";
    EXPECT_TRUE(qx770::sample::WritePng(path, width, height, rgb.data()));
    return path;
  }

  // The same pixels as a PNG photograph and as the raw 8-bit RGB file the
  // client library prints.
  struct Pixels {
    std::string png, raw;
  };
  Pixels Photo(const std::string& name, std::uint32_t width, std::uint32_t height,
               const std::function<std::array<unsigned char, 3>(std::uint32_t, std::uint32_t)>& colour) {
    Pixels out{Png(name, width, height, colour), rig_->root.root() + "/" + name + ".rgb"};
    std::ofstream raw(out.raw, std::ios::binary);
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto c = colour(x, y);
        raw.write(reinterpret_cast<const char*>(c.data()), 3);
      }
    return out;
  }

  // Prints a file with lp on the queue; once the scheduler has completed
  // the job and the printer has cut its one print, the ink of the raster
  // job it became.
  SimInk Print(const std::string& file, const std::vector<std::string>& options = {}) {
    return Measure([&] {
      std::vector<std::string> args = {"-d", kQueue};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(file);
      std::string out;
      const std::string id = rig_->cups.Lp(args, &out);
      EXPECT_FALSE(id.empty()) << out;
      if (id.empty()) return false;
      PrivateScheduler::JobInfo job;
      WaitUntil([&] {
        job = rig_->cups.Job(id);
        return job.state >= IPP_JSTATE_STOPPED;
      }, kWaitMs);
      if (job.state < IPP_JSTATE_STOPPED) stuck_ = true;
      if (job.state != IPP_JSTATE_COMPLETED) {
        ADD_FAILURE() << "job " << id << " ended in state " << job.state << ", " << job.reasons << ": "
                      << job.message << Diagnosis();
        return false;
      }
      return true;
    });
  }
  // Prints the raw pixels (width x height at 300 dpi) with "qx770-client
  // print", the image's own size as its sheet; the ink of its raster job.
  SimInk PrintWithClient(const std::string& raw, std::uint32_t width, std::uint32_t height) {
    return Measure([&] {
      std::string out;
      const int status = RunProgram(
          BinDir() + "/qx770-client",
          {"print", "-p", "1", raw + "=" + std::to_string(width) + "x" + std::to_string(height) + "@300"}, &out);
      EXPECT_EQ(status, 0) << out << Diagnosis();
      return status == 0;
    });
  }
  // Runs `print`, which starts one print and says whether it ended as it
  // should; once the printer has cut it, the ink of its raster job.
  SimInk Measure(const std::function<bool()>& print) {
    // Behind a job that never ended every later one would wait its turn.
    if (stuck_) {
      ADD_FAILURE() << "not printed: an earlier job did not end";
      return {};
    }
    const SimReceived before = ReadSimReceived(1);
    const unsigned long prints = before.Count("prints");
    const unsigned long jobs = before.Count("raster_jobs");
    if (!print()) return {};
    SimReceived after;
    EXPECT_TRUE(WaitUntil([&] {
      after = ReadSimReceived(1);
      return after.Count("prints") > prints && Idle();
    }, kWaitMs)) << after.text << Diagnosis();
    EXPECT_EQ(after.Count("prints"), prints + 1) << after.text;
    EXPECT_EQ(after.Count("raster_jobs"), jobs + 1) << after.text;
    EXPECT_EQ(after.Count("ink_unread_bytes"), 0ul) << after.text;
    if (after.inks.empty()) {
      ADD_FAILURE() << "no ink reported: " << after.text;
      return {};
    }
    const SimInk ink = after.inks.back();
    EXPECT_EQ(ink.job, jobs + 1) << after.text;
    EXPECT_GT(ink.Full(), 0u) << after.text;
    return ink;
  }

  static Rig* rig_;
  static std::string why_;
  static bool stuck_;
};

Rig* LpToPaper::rig_ = nullptr;
std::string LpToPaper::why_;
bool LpToPaper::stuck_ = false;

// A page of one colour puts that colour's inks on the paper, and not the
// ink that colour lacks; a white page puts none.
TEST_F(LpToPaper, EachColourPrintsWithItsInks) {
  struct Case {
    const char* name;
    std::array<unsigned char, 3> rgb;
    std::vector<Ink> inked;  // each more than a quarter of the darkest page
    std::vector<Ink> clean;  // each less than 1/200 of it
  } cases[] = {
      {"white", {255, 255, 255}, {}, {K, C, M, Y}},
      {"black", {0, 0, 0}, {K}, {}},
      {"red", {255, 0, 0}, {M, Y}, {C}},
      {"green", {0, 255, 0}, {C, Y}, {M}},
      {"blue", {0, 0, 255}, {C, M}, {Y}},
  };
  const char* names = "KCMY";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 4x6 photograph: the page's shape, so that it fills the page.
    const SimInk ink = Print(Png(c.name, 40, 60, [&](std::uint32_t, std::uint32_t) { return c.rgb; }));
    for (Ink i : c.inked) EXPECT_GT(ink.dots[i] * 4, ink.Full()) << names[i] << " " << ink.dots[i] << " of " << ink.Full();
    for (Ink i : c.clean) EXPECT_LT(ink.dots[i] * 200, ink.Full()) << names[i] << " " << ink.dots[i] << " of " << ink.Full();
  }
}

// Half of a page black: its black half is where it must be on the paper.
// The 4x6 page is turned onto the 152 mm roll, so the page's left half is
// the first half along the paper and its top half one half across. A
// landscape photograph is turned onto the portrait page: its left half
// lands across the paper, where the portrait page's left half lies along.
TEST_F(LpToPaper, AHalfBlackPageInksItsHalfAndALandscapePhotographIsTurned) {
  enum Side { kTop, kBottom, kLeft, kRight };
  struct Case {
    const char* name;
    std::uint32_t width, height;
    bool leftHalf;  // else the top half is black
    Side black;     // the half of the paper that holds the black
  } cases[] = {
      {"portrait, left half black", 200, 300, true, kTop},
      {"portrait, top half black", 200, 300, false, kRight},
      {"landscape, left half black", 300, 200, true, kLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimInk ink = Print(Png("half", c.width, c.height, [&](std::uint32_t x, std::uint32_t y) {
      const bool black = c.leftHalf ? x < c.width / 2 : y < c.height / 2;
      return black ? std::array<unsigned char, 3>{0, 0, 0} : std::array<unsigned char, 3>{255, 255, 255};
    }));
    const std::uint64_t sides[4] = {ink.top[K], ink.bottom[K], ink.left[K], ink.right[K]};
    const std::uint64_t dark = sides[c.black];
    const std::uint64_t opposite = sides[c.black ^ 1];
    // The other two halves share the black alike (the sides come in pairs:
    // top and bottom, left and right).
    const std::uint64_t a = sides[c.black ^ 2], b = sides[c.black ^ 3];
    EXPECT_GT(dark * 5, ink.Full()) << "black in " << dark << " of " << ink.Full();
    EXPECT_LT(opposite * 100, dark) << "the white half holds " << opposite;
    EXPECT_LT(std::max(a, b) * 3, std::min(a, b) * 4) << "the halves across the split hold " << a << " and " << b;
  }
}

// Plain text prints (texttopdf finds its character sets and a font): a
// little black on an otherwise white page.
TEST_F(LpToPaper, PlainTextPrints) {
  const std::string text = rig_->root.root() + "/note.txt";
  std::ofstream(text) << "A line of plain text for the QX770 queue.\nAnd a second one.\n";
  const SimInk ink = Print(text);
  EXPECT_GT(ink.dots[K] * 2000, ink.Full()) << ink.dots[K] << " of " << ink.Full();
  EXPECT_LT(ink.dots[K] * 10, ink.Full()) << ink.dots[K] << " of " << ink.Full();
}

// The printer's state reaches the client: an error raised at the printer,
// the paper running out and the printer going offline show in "qx770-client
// status", and go again once mended. The heater's drying-mode status is no
// error: the simulator refuses to raise it as one (it would stop the
// printer while the server, which never takes it for an error, shows it
// idle), and as the heater's status it leaves the printer printing.
TEST_F(LpToPaper, ThePrintersStateShowsInTheClientsStatus) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> make, mend;
    std::vector<std::string> shown;  // lines of the status
  } cases[] = {
      {"an error of the print engine",
       {{"error", "1", "raise", "0xa2f1"}},
       {{"error", "1", "clear"}},
       {"  state     ERROR\n", "  errors    0x0000A2F1\n"}},
      {"paper out", {{"set", "1", "rollremain=0", "mcstatus=5"}}, {{"set", "1", "rollremain=500", "mcstatus=2"}},
       {"  state     ERROR\n", "remain 0 prints\n"}},
      {"offline", {{"detach", "1"}}, {{"attach", "1", "SN0046"}}, {"  state     OFFLINE\n", "  errors    0x50210006\n"}},
      {"the heater in its drying mode", {{"set", "1", "heater=0xd001502b"}}, {{"set", "1", "heater=0"}},
       {"  state     IDLE_OK\n", "  errors    none\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& args : c.make) ASSERT_EQ(RunSim(args), 0);
    std::string status;
    EXPECT_TRUE(WaitUntil([&] {
      status = Status();
      for (const std::string& line : c.shown)
        if (status.find(line) == std::string::npos) return false;
      return true;
    }, kWaitMs)) << status;
    for (const auto& args : c.mend) ASSERT_EQ(RunSim(args), 0);
    EXPECT_TRUE(WaitUntil([&] {
      status = Status();
      return status.find("  state     IDLE_OK\n") != std::string::npos &&
             status.find("  errors    none\n") != std::string::npos;
    }, kWaitMs)) << status;
  }
  // Raised as an error, the drying-mode status is refused and stops nothing.
  std::string out;
  EXPECT_EQ(RunSim({"error", "1", "raise", "0xd001502b"}, &out), 2);
  std::string show;
  ASSERT_EQ(RunSim({"show", "1"}, &show), 0);
  EXPECT_NE(show.find(" mcstatus=2 "), std::string::npos) << show;
  EXPECT_NE(show.find(" errors=\n"), std::string::npos) << show;
}

// A page sent with lp fills the printer's frame as "qx770-client print" of
// the same pixels does: the queue's pages are borderless, and the print
// server expands them over the paper as it does the client's photograph.
TEST_F(LpToPaper, AFullPageInksThePaperAsTheClientsPrintOfTheSamePixels) {
  struct Case {
    const char* name;
    std::uint32_t width, height;  // the page at 300 dpi
    std::vector<std::string> options;
  } cases[] = {
      {"4x6", 1200, 1800, {}},
      {"6x8", 1800, 2400, {"-o", "media=6x8"}},
  };
  const char* names = "KCMY";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pixels red = Photo(std::string("red") + c.name, c.width, c.height,
                             [](std::uint32_t, std::uint32_t) { return std::array<unsigned char, 3>{255, 0, 0}; });
    const SimInk client = PrintWithClient(red.raw, c.width, c.height);
    const SimInk queue = Print(red.png, c.options);
    ASSERT_GT(client.dots[M], 0u);
    // The same paper, and on it the client's ink within a hundredth.
    EXPECT_EQ(queue.width, client.width);
    for (Ink i : {M, Y}) {
      EXPECT_GE(queue.dots[i] * 100, client.dots[i] * 99) << names[i] << " " << queue.dots[i] << " of " << client.dots[i];
      EXPECT_LE(queue.dots[i] * 100, client.dots[i] * 101) << names[i] << " " << queue.dots[i] << " of " << client.dots[i];
    }
  }
}

// A picture half the page's size, centred on it, lands where the client's
// print of the same pixels puts it, and its ink is split evenly across the
// paper and, within a tolerance, along it. The halves along the paper split
// the lines the printer was sent, which run 96 lines (2 mm) past the 4896
// lines that the expanded 4x6 page takes (the printer's frame, the same for
// the client's print): a picture centred on the page lies 48 lines before
// the middle of those lines, and its leading half holds 48 / 2448 (2 %) more
// of its ink than its trailing half. The tolerance along the paper, 2.5 %
// either side of the middle, takes that and the rounding of its edges; a
// page placed with a border, unscaled, put 57 % of it in the leading half.
TEST_F(LpToPaper, AHalfSizePictureCentredOnThePageIsCentredOnThePaper) {
  const Pixels page = Photo("centred", 1200, 1800, [](std::uint32_t, std::uint32_t) {
    return std::array<unsigned char, 3>{255, 0, 0};
  });
  // The client prints the picture as the system's filters place it: red in
  // the middle half of a white page.
  const Pixels placed = Photo("placed", 1200, 1800, [](std::uint32_t x, std::uint32_t y) {
    const bool inside = x >= 300 && x < 900 && y >= 450 && y < 1350;
    return inside ? std::array<unsigned char, 3>{255, 0, 0} : std::array<unsigned char, 3>{255, 255, 255};
  });
  const SimInk client = PrintWithClient(placed.raw, 1200, 1800);
  const SimInk ink = Print(page.png, {"-o", "scaling=50"});
  ASSERT_GT(ink.dots[M], 0u);
  auto share = [](std::uint64_t part, std::uint64_t whole) { return static_cast<double>(part) / whole; };
  EXPECT_NEAR(share(ink.top[M], ink.dots[M]), share(client.top[M], client.dots[M]), 0.005)
      << "along the paper: " << ink.top[M] << " and " << ink.bottom[M] << ", the client's " << client.top[M]
      << " and " << client.bottom[M];
  EXPECT_NEAR(share(ink.left[M], ink.dots[M]), share(client.left[M], client.dots[M]), 0.005)
      << "across the paper: " << ink.left[M] << " and " << ink.right[M];
  EXPECT_NEAR(share(ink.top[M], ink.dots[M]), 0.5, 0.025) << ink.top[M] << " and " << ink.bottom[M];
  EXPECT_NEAR(share(ink.left[M], ink.dots[M]), 0.5, 0.005) << ink.left[M] << " and " << ink.right[M];
  // The picture is a quarter of the page: as much ink as the client's.
  EXPECT_NEAR(share(ink.dots[M], client.dots[M]), 1.0, 0.01) << ink.dots[M] << " of " << client.dots[M];
}

}  // namespace
