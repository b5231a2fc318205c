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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "picture_files.h"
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

// Photographs as customers bring them, each printed with one cut and the
// job completed: a JPEG without any APPn segment after its start (as web
// tools and metadata strippers save them), a 16-bit TIFF and a 16-bit PNG
// with alpha (its transparent half printing white).
TEST_F(LpToPaper, PhotographsAsCustomersBringThemPrint) {
  namespace pic = qx770::test::pictures;
  // Red left, blue right; the PNG's right half transparent.
  auto halves = [](bool alpha) {
    return pic::Make(200, 300, 3, alpha, [alpha](std::uint32_t x, std::uint32_t) {
      return x < 100 ? pic::Sample{65535, 0, 0, 65535} : pic::Sample{0, 0, 65535, alpha ? std::uint16_t{0} : std::uint16_t{65535}};
    });
  };
  const std::string jpeg = rig_->root.root() + "/stripped.jpg";
  const std::string tiff = rig_->root.root() + "/scan16.tif";
  const std::string png = rig_->root.root() + "/alpha16.png";
  pic::Storage bare;
  bare.jfif = false;
  pic::Storage sixteen;
  sixteen.sixteen = true;
  ASSERT_TRUE(pic::WriteJpeg(jpeg, halves(false), bare));
  ASSERT_TRUE(pic::WriteTiff(tiff, halves(false), sixteen));
  ASSERT_TRUE(pic::WritePng(png, halves(true), sixteen));
  // The page's left half lies along the paper (the first half of it).
  for (const std::string& file : {jpeg, tiff}) {
    SCOPED_TRACE(file);
    const SimInk ink = Print(file);
    ASSERT_GT(ink.dots[M], 0u);
    // Red's magenta and yellow in the first half, blue's cyan in the other.
    EXPECT_GT(ink.top[Y], ink.bottom[Y] * 20) << ink.top[Y] << " and " << ink.bottom[Y];
    EXPECT_GT(ink.bottom[C], ink.top[C] * 20) << ink.top[C] << " and " << ink.bottom[C];
  }
  const SimInk alpha = Print(png);
  // Nothing but red: the transparent half is white.
  EXPECT_GT(alpha.top[Y], alpha.Full() / 10) << alpha.top[Y];
  EXPECT_LT(alpha.dots[C] * 100, alpha.dots[Y]) << alpha.dots[C] << " of " << alpha.dots[Y];
  EXPECT_LT(alpha.bottom[M] * 100, alpha.top[M]) << alpha.bottom[M] << " and " << alpha.top[M];
}

// A photograph stored turned or mirrored, with the EXIF orientation that
// shows it upright (as cameras and phones store them), puts the same ink
// in the same halves of the paper as the same photograph stored upright.
TEST_F(LpToPaper, APhotoStoredTurnedPrintsAsTheSamePhotoStoredUpright) {
  namespace pic = qx770::test::pictures;
  // Four quarters of four colours: any turn or mirror moves some ink to
  // another half.
  const pic::Picture upright = pic::Make(200, 300, 3, false, [](std::uint32_t x, std::uint32_t y) {
    static const pic::Sample q[4] = {{65535, 0, 0}, {0, 65535, 0}, {0, 0, 65535}, {0, 0, 0}};
    return q[(y < 150 ? 0 : 2) + (x < 100 ? 0 : 1)];
  });
  const std::string file = rig_->root.root() + "/upright.jpg";
  ASSERT_TRUE(pic::WriteJpeg(file, upright));
  const SimInk reference = Print(file);
  ASSERT_GT(reference.dots[K], 0u);
  const char* names = "KCMY";
  for (int value = 1; value <= 8; ++value) {
    SCOPED_TRACE("orientation " + std::to_string(value));
    pic::Storage stored;
    stored.exif = value;
    const std::string turned = rig_->root.root() + "/turned" + std::to_string(value) + ".jpg";
    ASSERT_TRUE(pic::WriteJpeg(turned, pic::StoredFor(upright, value), stored));
    const SimInk ink = Print(turned);
    for (Ink i : {K, C, M, Y}) {
      SimInk::Sums SimInk::*halves[4] = {&SimInk::top, &SimInk::bottom, &SimInk::left, &SimInk::right};
      const char* half[4] = {"top", "bottom", "left", "right"};
      for (int h = 0; h < 4; ++h) {
        const std::uint64_t got = (ink.*halves[h])[i], want = (reference.*halves[h])[i];
        // JPEG's colours and the turned page's rounding: 3 % of the ink.
        EXPECT_LE(got > want ? got - want : want - got, reference.dots[i] * 3 / 100 + 1)
            << names[i] << " in the " << half[h] << " half: " << got << " instead of " << want;
      }
    }
  }
}

// A photograph carrying its colour profile prints its colours: sRGB's
// green (0,200,0) stored in ROMM RGB and Adobe RGB of 16 bits, and a
// natural green (60,170,90) in a camera's ROMM RGB JPEG and a phone's
// Display P3 JPEG, each with its profile embedded, put each ink within a
// few per cent of the same green stored as sRGB (the numbers of the ROMM
// green read as sRGB put 3.5 times the magenta). Eight bits of a wide
// gamut cannot hold sRGB's green at the edge of sRGB's gamut to a few
// units: a natural colour stands for the 8-bit pictures.
TEST_F(LpToPaper, AProfiledPhotoPrintsItsColoursAsTheSameColourStoredAsSrgb) {
  namespace pic = qx770::test::pictures;
  auto flat = [](std::array<std::uint16_t, 3> c) {
    return pic::Make(40, 60, 3, false, [c](std::uint32_t, std::uint32_t) { return pic::Sample{c[0], c[1], c[2]}; });
  };
  enum Kind { kJpeg, kPng16, kTiff16 };
  struct Case {
    const char* name;
    std::vector<unsigned char> icc;
    Kind kind;
    std::array<unsigned char, 3> srgb;
  } cases[] = {
      {"ROMM RGB, 16-bit TIFF", pic::RommRgbProfile(), kTiff16, {0, 200, 0}},
      {"Adobe RGB, 16-bit PNG", pic::AdobeRgbProfile(), kPng16, {0, 200, 0}},
      {"ROMM RGB, JPEG", pic::RommRgbProfile(), kJpeg, {60, 170, 90}},
      {"Display P3, JPEG", pic::DisplayP3Profile(), kJpeg, {60, 170, 90}},
  };
  std::map<std::array<unsigned char, 3>, SimInk> references;
  const char* names = "KCMY";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!references.count(c.srgb)) {
      const std::string srgb = rig_->root.root() + "/srgb.png";
      ASSERT_TRUE(pic::WritePng(srgb, flat({pic::Wide(c.srgb[0]), pic::Wide(c.srgb[1]), pic::Wide(c.srgb[2])})));
      references[c.srgb] = Print(srgb);
      ASSERT_GT(references[c.srgb].dots[C], 0u);
    }
    const SimInk& reference = references[c.srgb];
    pic::Storage storage;
    storage.icc = c.icc;
    storage.sixteen = c.kind != kJpeg;
    const std::string file = rig_->root.root() + "/profiled" + (c.kind == kJpeg ? ".jpg" : c.kind == kPng16 ? ".png" : ".tif");
    const pic::Picture green = flat(pic::FromSrgb(c.icc, c.srgb));
    ASSERT_TRUE(c.kind == kJpeg    ? pic::WriteJpeg(file, green, storage)
                : c.kind == kPng16 ? pic::WritePng(file, green, storage)
                                   : pic::WriteTiff(file, green, storage));
    const SimInk ink = Print(file);
    for (Ink i : {K, C, M, Y}) {
      const std::uint64_t got = ink.dots[i], want = reference.dots[i];
      // A few per cent of the ink, and of the page's darkest for an ink the
      // green hardly takes.
      EXPECT_LE(got > want ? got - want : want - got, want * 4 / 100 + reference.Full() / 200)
          << names[i] << ": " << got << " instead of " << want;
    }
  }
}

}  // namespace
