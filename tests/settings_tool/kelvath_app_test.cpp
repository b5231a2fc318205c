// The installed KelvathApp run from a root laid out by make-root: the
// administrator's answers, installing and replacing the helper, installation
// failures, and every way the helper can answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "nsdk_clock.h"
#include "run_captured.h"
#include "temp_root.h"
#include "test_client.h"
#include "xpc/xpc.h"
#include "xpc_test_support.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::test::kTestWait;
using qx770::test::ReadFile;

constexpr const char* kLabel = "com.quorvex.bsd.KelvathHelper";
constexpr const char* kLaunched = "Helper available.\nSending request: helper service.\n";
constexpr const char* kRequestRecord = "{\"request\": \"helper service.\"}";
// Generous: only a failing run takes this long.
constexpr int kRunBoundMs = 120000;

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// Waits (at most kTestWait) until pred() holds.
bool WaitUntil(const std::function<bool()>& pred) {
  nsdk::clk::Millis end = nsdk::clk::Now() + kTestWait;
  while (!pred()) {
    if (nsdk::clk::Now() >= end) return false;
    nsdk::clk::SleepMs(20);
  }
  return true;
}

// True while process `pid` exists and has not ended.
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The lines of a text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The requests a helper recorded: "<pid> <dictionary>" lines.
std::vector<std::string> Requests(const std::string& calls) {
  std::vector<std::string> out;
  for (const auto& line : Lines(calls))
    if (line.find(" {") != std::string::npos) out.push_back(line);
  return out;
}

// The refusals a helper recorded.
std::string Refusals(const std::string& calls) {
  std::string out;
  for (const auto& line : Lines(calls))
    if (line.find(" refused ") != std::string::npos) out += line + "\n";
  return out;
}

class KelvathApp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's service is a privileged one: needs root";
  }
  ~KelvathApp() override { StopHelpers(); }

  std::string Bundle() const { return root_.root() + "/Applications/KelvathApp.app/Contents"; }
  std::string App() const { return Bundle() + "/MacOS/KelvathApp"; }
  std::string Bundled() const { return Bundle() + "/Library/LaunchServices/" + kLabel; }
  std::string ToolsFolder() const { return root_.root() + "/Library/PrivilegedHelperTools"; }
  std::string DaemonsFolder() const { return root_.root() + "/Library/LaunchDaemons"; }
  std::string Installed() const { return ToolsFolder() + "/" + kLabel; }
  std::string Description() const { return DaemonsFolder() + "/" + kLabel + ".conf"; }
  std::string PidFile() const { return root_.root() + "/var/run/" + kLabel + ".pid"; }
  std::string HelperCalls() const { return ReadFile(root_.InstallDir() + "/data/standins/KelvathHelper.calls"); }
  std::string SecurityCalls() const { return ReadFile(root_.InstallDir() + "/data/standins/security.calls"); }

  // Runs the installed application with the administrator's answer, the
  // helper's mode, a time scale of both (0: none) and one of the helper
  // alone (0: none).
  qx770::test::CapturedRun Run(const char* answer, const char* mode = nullptr, int scale = 0,
                               int helperScale = 0) {
    std::vector<std::string> env{std::string("QX770_AUTH_ANSWER=") + answer};
    if (mode) env.push_back(std::string("QX770_KELVATHHELPER_MODE=") + mode);
    if (scale) env.push_back("QX770_TIME_SCALE=" + std::to_string(scale));
    if (helperScale) env.push_back("QX770_KELVATHHELPER_TIME_SCALE=" + std::to_string(helperScale));
    auto run = qx770::test::RunCaptured(App(), {}, env, kRunBoundMs);
    // The log field is changed on the main thread only.
    EXPECT_EQ(run.err.find("refused"), std::string::npos) << run.err;
    return run;
  }

  // The processes that run the installed helper (also one whose file was
  // replaced or removed since it started).
  std::vector<pid_t> Helpers() const {
    std::string program = RealPath(root_.root()) + "/Library/PrivilegedHelperTools/" + kLabel;
    std::vector<pid_t> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      char buf[PATH_MAX + 1];
      ssize_t n = ::readlink(("/proc/" + name + "/exe").c_str(), buf, PATH_MAX);
      if (n <= 0) continue;
      std::string exe(buf, static_cast<std::size_t>(n));
      if (exe == program || exe == program + " (deleted)") out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  void StopHelpers() {
    for (pid_t pid : Helpers()) ::kill(pid, SIGTERM);
    if (!WaitUntil([this] { return Helpers().empty(); }))
      for (pid_t pid : Helpers()) ::kill(pid, SIGKILL);
  }

  void WriteScript(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::remove(path, ec);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }

  qx770::test::TempRoot root_{true};
};

TEST_F(KelvathApp, AnAllowedRunInstallsTheHelperAndShowsItsReplyAndASecondRunReplacesIt) {
  auto run = Run("allow");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kLaunched) + "Received response: ok.\n");

  // The helper and its description, as the system keeps them.
  EXPECT_TRUE(S_ISREG(Mode(Installed())));
  EXPECT_EQ(Mode(Installed()) & 07777, 0755u);
  EXPECT_TRUE(S_ISDIR(Mode(ToolsFolder())));
  EXPECT_EQ(Mode(ToolsFolder()) & 07777, 0755u);
  EXPECT_EQ(Mode(Description()) & 07777, 0644u);
  EXPECT_EQ(ReadFile(Description()), std::string("Label=") + kLabel + "\nProgram=/Library/PrivilegedHelperTools/" +
                                          kLabel + "\nMachServices=" + kLabel +
                                          "\nAuthorizedClients=uid=0;exe=" + RealPath(App()) + "\n");
  EXPECT_EQ(ReadFile(Installed()), ReadFile(Bundled()));

  // One helper runs; it took the one request.
  auto helpers = Helpers();
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_EQ(ReadFile(PidFile()), std::to_string(helpers[0]) + "\n");
  EXPECT_EQ(HelperCalls(), std::to_string(helpers[0]) + " " + kRequestRecord + "\n");

  // The administrator was asked for the right with interaction, extension and
  // pre-authorisation; the reference was freed once the installation was done.
  auto security = Lines(SecurityCalls());
  ASSERT_EQ(security.size(), 2u) << SecurityCalls();
  EXPECT_NE(security[0].find(" AuthorizationCreate 0x13 com.apple.ServiceManagement.blesshelper"), std::string::npos);
  EXPECT_NE(security[1].find(" AuthorizationFree "), std::string::npos);

  // A second run stops the running helper and starts the new one.
  auto again = Run("allow");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, std::string(kLaunched) + "Received response: ok.\n");
  auto now = Helpers();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], helpers[0]);
  auto requests = Requests(HelperCalls());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], std::to_string(now[0]) + " " + kRequestRecord);
}

TEST_F(KelvathApp, ARefusedAuthorisationInstallsAndStartsNothing) {
  struct Case {
    const char* answer;
    const char* code;
  } cases[] = {{"cancel", "-60006"}, {"deny", "-60005"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto run = Run(c.answer);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, std::string("\nFailed to create AuthorizationRef. Error code: ") + c.code +
                           "\nFailed to bless helper. Error: (null)\n");
  }
  EXPECT_FALSE(Exists(Installed()));
  EXPECT_FALSE(Exists(Description()));
  EXPECT_FALSE(Exists(PidFile()));
  EXPECT_TRUE(Helpers().empty());
  EXPECT_EQ(HelperCalls(), "");
  // Asked twice; no reference was made, so none was freed.
  std::string security = SecurityCalls();
  EXPECT_EQ(Lines(security).size(), 2u) << security;
  EXPECT_EQ(security.find("AuthorizationFree"), std::string::npos);
}

// The helper answers the user that installed it (root here) running the
// program that blessed it; another program of that user, and that program
// run by another user with a library of the user's preloaded, are refused
// and recorded once. Its records stop growing at their bound however much
// an admitted peer sends.
TEST_F(KelvathApp, TheHelperServesOnlyTheAdmittedUserRunningTheProgramThatBlessedIt) {
  ASSERT_EQ(Run("allow").status, 0);
  ASSERT_EQ(::chmod(root_.root().c_str(), 0755), 0);  // the other user reaches the socket
  xpc::Dictionary request;
  request.SetString("request", "helper service.");
  EXPECT_NE(qx770::test::Call(kLabel, request, kTestWait, true).error, xpc::Error::kNone);
  ASSERT_TRUE(WaitUntil([&] { return HelperCalls().find(" refused ") != std::string::npos; })) << HelperCalls();
  EXPECT_NE(HelperCalls().find(" uid=0 exe=" + qx770::test::SelfExe() + " reason=executable not allowed"),
            std::string::npos)
      << HelperCalls();

  const std::vector<std::string> intrude = {
      "LD_PRELOAD=" + qx770::test::IntruderPreload(),
      std::string("QX770_INTRUDE_SERVICE=") + kLabel, "QX770_INTRUDE_MESSAGE=request=helper service.\n"};
  auto other = qx770::test::RunCapturedAs(65534, 65534, App(), {}, intrude, kRunBoundMs);
  EXPECT_EQ(other.out, "answered=0 closed=1\n") << other.err;
  ASSERT_TRUE(WaitUntil([&] { return HelperCalls().find(" uid=65534 ") != std::string::npos; })) << HelperCalls();
  EXPECT_NE(HelperCalls().find(" uid=65534 exe= reason=user not allowed\n"), std::string::npos) << HelperCalls();
  EXPECT_EQ(Requests(HelperCalls()).size(), 1u);

  // 100 requests of 60 KB from the admitted program: each answered, the
  // records bounded.
  std::vector<std::string> flood = intrude;
  flood.push_back("QX770_INTRUDE_COUNT=100");
  flood.push_back("QX770_INTRUDE_PAD=60000");
  auto admitted = qx770::test::RunCaptured(App(), {}, flood, kRunBoundMs);
  EXPECT_EQ(admitted.out, "answered=100 closed=0\n") << admitted.err << Refusals(HelperCalls());
  for (const char* suffix : {".calls", ".args"}) {
    const std::string record = root_.InstallDir() + "/data/standins/KelvathHelper" + suffix;
    EXPECT_GT(fs::file_size(record), 1000000u) << suffix;
    EXPECT_LE(fs::file_size(record), 1u << 20) << suffix;
  }
}

// A flood of connections by another user (each closed at once) is recorded
// once a minute with its count, none lost: a few records, not one a
// connection. The helper's minutes of records pass 60 times faster; its
// service and the application keep their pace (with the whole helper sped
// up, a client's 5 s to send its request became 83 ms, which the application
// missed on a loaded machine, and with the application sped up too, its wait
// for the answer was half a second).
TEST_F(KelvathApp, AConnectionFloodOfAnotherUserIsRecordedOnceAMinuteWithItsCount) {
  ASSERT_EQ(Run("allow", nullptr, 0, 60).status, 0);
  ASSERT_EQ(::chmod(root_.root().c_str(), 0755), 0);  // the other user reaches the socket
  // The user's refusals as the records count them, and the records.
  auto refusals = [&](int* records) {
    long long n = 0;
    *records = 0;
    for (const std::string& line : Lines(HelperCalls())) {
      if (line.find(" refused ") == std::string::npos || line.find(" uid=65534 ") == std::string::npos) continue;
      ++*records;
      const std::size_t at = line.find(" refused count=");
      n += at == std::string::npos ? 1 : std::atoll(line.c_str() + at + 15);
    }
    return n;
  };
  constexpr long long kConnections = 3000;
  qx770::test::ConnectionFlood flood(root_.root() + "/var/run/xpc/" + kLabel, 65534);
  const long long made = flood.Stop(kConnections);
  ASSERT_GE(made, kConnections);
  int records = 0;
  EXPECT_TRUE(WaitUntil([&] { return refusals(&records) == made; })) << refusals(&records) << " of " << made;
  EXPECT_LT(records, 100) << HelperCalls().size();
  EXPECT_EQ(Requests(HelperCalls()).size(), 1u);
}

TEST_F(KelvathApp, TheHelperEndsOnASignalOrOnceItsInstalledFileIsGone) {
  struct Case {
    const char* what;
    std::function<void(pid_t)> end;
  } cases[] = {
      {"SIGTERM", [](pid_t pid) { ::kill(pid, SIGTERM); }},
      {"SIGINT", [](pid_t pid) { ::kill(pid, SIGINT); }},
      {"file removed", [this](pid_t) { ::unlink(Installed().c_str()); }},
      {"file replaced",
       [this](pid_t) {
         std::string other = ToolsFolder() + "/other";
         std::ofstream(other) << "another program";
         ::rename(other.c_str(), Installed().c_str());
       }},
  };
  std::string socket = root_.root() + "/var/run/xpc/" + kLabel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Run("allow").status, 0);
    auto helpers = Helpers();
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_TRUE(Exists(socket));
    c.end(helpers[0]);
    EXPECT_TRUE(WaitUntil([this] { return Helpers().empty(); }));
    // It ended cleanly: its service's socket is gone with it.
    EXPECT_TRUE(WaitUntil([&] { return !Exists(socket); }));
  }
}

// Installation failures: the error object's text and code.
class KelvathAppInstall;
struct InstallCase {
  const char* what;
  long code;
  std::function<void(KelvathAppInstall&)> prepare;
  int scale = 0;
  bool nothingInstalled = true;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.what; }

class KelvathAppInstall : public KelvathApp, public ::testing::WithParamInterface<InstallCase> {
 public:
  using KelvathApp::Bundled;
  using KelvathApp::DaemonsFolder;
  using KelvathApp::root_;
  using KelvathApp::ToolsFolder;
  using KelvathApp::WriteScript;
};

TEST_P(KelvathAppInstall, FailsWithTheErrorShownAndNoHelperRunning) {
  const InstallCase& c = GetParam();
  c.prepare(*this);
  auto run = Run("allow", nullptr, c.scale);
  EXPECT_EQ(run.status, 1);
  std::string head = "\nFailed to bless helper. Error: SMJobBless error " + std::to_string(c.code) + ": ";
  EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
  EXPECT_EQ(Lines(run.out).size(), 2u) << run.out;
  EXPECT_TRUE(Helpers().empty());
  if (c.nothingInstalled) {
    EXPECT_FALSE(Exists(Installed()));
  }
  EXPECT_EQ(HelperCalls(), "");
  // The authorisation reference is freed after a failed installation as well.
  EXPECT_NE(SecurityCalls().find(" AuthorizationFree "), std::string::npos);
  // A helper that never served was killed.
  std::string never = ReadFile(root_.root() + "/never.pid");
  if (!never.empty()) {
    pid_t pid = static_cast<pid_t>(std::stol(never));
    EXPECT_TRUE(WaitUntil([pid] { return !Alive(pid); }));
  }
}

void MakeFolder(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KelvathAppInstall,
    ::testing::Values(
        InstallCase{"HelperMissingFromTheBundle", 3, [](KelvathAppInstall& s) { fs::remove(s.Bundled()); }},
        InstallCase{"BundledHelperIsALink", 3,
                    [](KelvathAppInstall& s) {
                      fs::remove(s.Bundled());
                      fs::create_symlink(qx770::test::BinDir() + "/KelvathHelper", s.Bundled());
                    }},
        InstallCase{"HelperFolderWritableByOthers", 4,
                    [](KelvathAppInstall& s) { MakeFolder(s.ToolsFolder(), 0777); }},
        InstallCase{"HelperFolderIsALink", 4,
                    [](KelvathAppInstall& s) {
                      MakeFolder(s.root_.root() + "/elsewhere", 0755);
                      fs::create_directories(s.root_.root() + "/Library");
                      fs::create_directory_symlink(s.root_.root() + "/elsewhere", s.ToolsFolder());
                    }},
        InstallCase{"DescriptionFolderWritableByGroup", 4,
                    [](KelvathAppInstall& s) { MakeFolder(s.DaemonsFolder(), 0775); }},
        InstallCase{"HelperThatNeverServes", 5,
                    [](KelvathAppInstall& s) {
                      s.WriteScript(s.Bundled(), "#!/bin/sh\necho $$ > \"$QX770_ROOT/never.pid\"\nexec sleep 600\n");
                    },
                    10, false},
        InstallCase{"HelperThatEndsAtOnce", 5,
                    [](KelvathAppInstall& s) {
                      s.WriteScript(s.Bundled(), "#!/bin/sh\nexit 3\n");
                    },
                    0, false}),
    [](const ::testing::TestParamInfo<InstallCase>& info) { return std::string(info.param.what); });

// The helper's ways of answering and what the application makes of them.
struct ModeCase {
  const char* mode;
  const char* shown;
  int status;
  int scale;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

class KelvathAppHelperMode : public KelvathApp, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(KelvathAppHelperMode, TheApplicationShowsTheOutcomeAndEndsWithItsStatus) {
  const ModeCase& c = GetParam();
  auto run = Run("allow", c.mode, c.scale);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, std::string(kLaunched) + c.shown + "\n");
  // The helper took the request and still serves. A silent helper's record
  // may come after the application has given up waiting for its answer.
  auto helpers = Helpers();
  ASSERT_EQ(helpers.size(), 1u);
  const std::string record = std::to_string(helpers[0]) + " " + kRequestRecord + "\n";
  EXPECT_TRUE(WaitUntil([&] { return HelperCalls() == record; })) << HelperCalls();
}

INSTANTIATE_TEST_SUITE_P(Modes, KelvathAppHelperMode,
                         ::testing::Values(ModeCase{"close", "XPC connection interupted.", 1, 0},
                                           ModeCase{"garbage", "XPC connection invalid, releasing.", 1, 0},
                                           ModeCase{"nokey", "Received response: (null).", 0, 0},
                                           // 30 s without an answer, sped up.
                                           ModeCase{"silent", "Unexpected XPC connection error.", 1, 10}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.mode); });

}  // namespace
