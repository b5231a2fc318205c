// The real Orvane program on a temporary installation root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "nsdk_process.h"
#include "nsdk_store.h"
#include "standin_record.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using namespace qx770::test;

constexpr int kWaitMs = 20000;

// Sends a request and takes the reply that comes back to the client's port.
bool Ask(TestClient& client, unsigned short port, unsigned short code, const Bytes& body, Frame& reply) {
  if (client.Send(port, code, body) != 0) return false;
  return client.Receive(reply, kWaitMs);
}

// Opens a host slot of printer 1; the handle (0 on failure).
unsigned int OpenPrinter(TestClient& client, unsigned short port, unsigned int printerNo = 1) {
  Frame reply;
  if (!Ask(client, port, nsdk::ipc::CodeForPrinter(MCD_MAIN_RQ_PRNOPEN, printerNo), U32s({printerNo, 0}), reply))
    return 0;
  if (reply.header.cmd != MCD_MAIN_RS_PRNOPEN || U32At(reply.body, 0) != 0) return 0;
  return U32At(reply.body, 4);
}

// A request and the reply it must get.
struct ReplyCase {
  unsigned short request;
  Bytes body;
  unsigned short reply;
  Bytes expected;
};

class OrvaneRun : public ::testing::Test {
 protected:
  TempRoot root_{true};
};

TEST_F(OrvaneRun, StartUpLaysOutWhatItPromises) {
  root_.WriteInstallFile("PRINTERS.INI",
                         "[PRINTER01]\nNo=1\nDevFile=/dev/qx770-a\n"
                         "[PRINTER03]\nNo=5\nDevFile=/dev/qx770-c\n"
                         "[PRINTER04]\nNo=17\nDevFile=/dev/qx770-d\n");
  std::string ini = ReadFile(root_.InstallDir() + "/QX770.INI");
  ini.replace(ini.find("PRNAUTOCHNG=0"), 13, "PRNAUTOCHNG=1");
  root_.WriteInstallFile("QX770.INI", ini);
  root_.WriteInstallFile("SDKVersion.txt", "something much longer than the version line");
  root_.WriteInstallFile("data/temp/left-over.tmp", "x");
  root_.WriteInstallFile("data/temp/keep/inner.tmp", "y");

  OrvaneProcess orvane;
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  ASSERT_TRUE(orvane.WaitServing(root_.LogDir(), kWaitMs));

  EXPECT_EQ(ReadFile(root_.InstallDir() + "/SDKVersion.txt"), "SDKVersion:2.0.0");
  EXPECT_FALSE(fs::exists(root_.InstallDir() + "/data/temp/left-over.tmp"));
  EXPECT_TRUE(fs::exists(root_.InstallDir() + "/data/temp/keep/inner.tmp"));

  CommonUtility store;
  ASSERT_TRUE(store.InitializeSharedMem());
  struct Slot {
    unsigned int n, id;
  } slots[] = {{1, 1}, {2, 65535}, {3, 5}, {4, 65535}, {16, 65535}};
  for (const auto& s : slots) {
    unsigned int id = 0;
    ASSERT_TRUE(store.GetPrinterId(s.n, &id));
    EXPECT_EQ(id, s.id) << "slot " << s.n;
  }
  char name[256] = {};
  ASSERT_TRUE(store.GetPrinterName(4, name));
  EXPECT_STREQ(name, "/dev/qx770-d");
  unsigned int autoChange = 0;
  ASSERT_TRUE(store.GetSdkAutoChange(&autoChange));
  EXPECT_EQ(autoChange, 1u);

  // One notifier per registered slot, with the slot's number.
  ASSERT_TRUE(WaitUntil([] { return qx770::standin::ReadCalls("Pellinor").size() >= 2; }, kWaitMs));
  auto calls = qx770::standin::ReadCalls("Pellinor");
  std::vector<std::string> args;
  for (const auto& c : calls) {
    ASSERT_EQ(c.size(), 1u);
    args.push_back(c[0]);
  }
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args, (std::vector<std::string>{"1", "3"}));

  ASSERT_TRUE(orvane.Kill(SIGTERM));
  EXPECT_EQ(orvane.Wait(kWaitMs), 0);
}

// Children of a process: all of them, or only those that have ended and
// were not reaped.
int Children(pid_t parent, bool zombiesOnly) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string stat = ReadFile(it->path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && (!zombiesOnly || state == 'Z')) ++n;
  }
  return n;
}

TEST_F(OrvaneRun, EndedNotifiersAreReaped) {
  root_.WriteInstallFile("PRINTERS.INI", "[PRINTER01]\nNo=1\n[PRINTER02]\nNo=2\n");
  OrvaneProcess orvane(20.0, {"QX770_PELLINOR_EXIT=3"});
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  ASSERT_TRUE(WaitUntil([] { return qx770::standin::ReadCalls("Pellinor").size() == 2; }, kWaitMs));
  // The notifiers end at once; an unreaped one would stay a (zombie) child.
  EXPECT_TRUE(WaitUntil([&] { return Children(orvane.pid(), false) == 0; }, kWaitMs));
  EXPECT_TRUE(orvane.Running());
}

// A notifier whose starter ended before it looked (it was orphaned between
// the fork and its first look at its parent) ends at once; one whose starter
// runs stays until it is told to end.
TEST_F(OrvaneRun, ANotifierEndsWhenItsStarterHasEndedEvenBeforeItLooked) {
  const std::string program = root_.InstallDir() + "/bin/Pellinor.app/Contents/MacOS/Pellinor";
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  struct Case {
    const char* what;
    pid_t starter;
    bool staysAlive;
  } cases[] = {{"starter ended", gone, false}, {"starter runs", ::getpid(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::setenv(nsdk::proc::kStarterPidVariable, std::to_string(c.starter).c_str(), 1), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::unsetenv(nsdk::proc::kStarterPidVariable);
    ASSERT_GT(pid, 0);
    auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    if (c.staysAlive) {
      ASSERT_TRUE(WaitUntil([] { return !qx770::standin::ReadCalls("Pellinor").empty(); }, kWaitMs));
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
    ASSERT_TRUE(WaitUntil(ended, kWaitMs));
    if (c.staysAlive) {
      // Ended by the signal (handled or, before its handler was set, not),
      // not on its own.
      EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) ||
                  (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
          << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

TEST_F(OrvaneRun, NotifierThatCannotStartIsLogged) {
  root_.WriteInstallFile("PRINTERS.INI", "[PRINTER01]\nNo=1\n");
  fs::remove(root_.InstallDir() + "/bin/Pellinor.app/Contents/MacOS/Pellinor");
  OrvaneProcess orvane;
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  ASSERT_TRUE(orvane.WaitServing(root_.LogDir(), kWaitMs));
  EXPECT_NE(ReadDaemonLog(root_.LogDir()).find("execl failed. error no = 2"), std::string::npos);
  // The child that could not start ends just after it logged; it is reaped,
  // not left a zombie.
  EXPECT_TRUE(WaitUntil([&] { return Children(orvane.pid(), true) == 0; }, kWaitMs));
  orvane.Kill(SIGTERM);
  EXPECT_EQ(orvane.Wait(kWaitMs), 0);
}

TEST_F(OrvaneRun, LogFolderIsSharedAndLogFilesArePrivateToWrite) {
  ::chmod(root_.LogDir().c_str(), 0755);
  OrvaneProcess orvane;
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  struct stat st {};
  ASSERT_EQ(::stat(root_.LogDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  std::error_code ec;
  for (fs::directory_iterator it(root_.LogDir(), ec), end; !ec && it != end; it.increment(ec)) {
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (it->path().filename().string().rfind("SDK_", 0) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }
  ASSERT_EQ(::stat((root_.InstallDir() + "/SDKVersion.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  orvane.Kill(SIGTERM);
  EXPECT_EQ(orvane.Wait(kWaitMs), 0);
}

TEST_F(OrvaneRun, UsbDriverLibraryComesFromTheInstallationTree) {
  {
    OrvaneProcess orvane;
    ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
    EXPECT_NE(ReadDaemonLog(root_.LogDir()).find("loaded " + root_.InstallDir() + "/IOModules/libHarrowin.dylib"),
              std::string::npos);
    // The device check asks the library for the attached printers.
    EXPECT_TRUE(WaitUntil([&] { return ReadDaemonLog(root_.LogDir()).find("printer [QX770SIM0001] not registered") != std::string::npos; },
                          kWaitMs));
    orvane.Kill(SIGTERM);
    EXPECT_EQ(orvane.Wait(kWaitMs), 0);
  }
  // Without it the server starts all the same.
  fs::remove(root_.InstallDir() + "/IOModules/libHarrowin.dylib");
  OrvaneProcess orvane;
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  ASSERT_TRUE(orvane.WaitServing(root_.LogDir(), kWaitMs));
  EXPECT_NE(ReadDaemonLog(root_.LogDir()).find("USB driver DLL load  Fail:"), std::string::npos);
  orvane.Kill(SIGTERM);
  EXPECT_EQ(orvane.Wait(kWaitMs), 0);
}

TEST_F(OrvaneRun, RegisteredPrinterIsStartedWithItsThreads) {
  // The simulated printer's serial names slot 2.
  root_.WriteInstallFile("PRINTERS.INI", "[PRINTER02]\nNo=2\nDevFile=QX770SIM0001\n");
  std::string ini = ReadFile(root_.InstallDir() + "/QX770.INI");
  ini.replace(ini.find("LOGLVL_PROC=3"), 13, "LOGLVL_PROC=1");
  root_.WriteInstallFile("QX770.INI", ini);
  OrvaneProcess orvane(10.0);
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  ASSERT_TRUE(WaitUntil([&] {
    return ReadDaemonLog(root_.LogDir()).find("both startup received. uiSeqPrinter = 1") != std::string::npos;
  }, kWaitMs));
  unsigned short usb = TestClient::Lookup("NSDK_IPC_USB2");
  unsigned short job = TestClient::Lookup("NSDK_IPC_JOB2");
  EXPECT_NE(usb, 0);
  EXPECT_NE(job, 0);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadDaemonLog(root_.LogDir()).find("********update printer id=2") != std::string::npos;
  }, kWaitMs));
  // The printer's own receivers take nothing from outside the process.
  RawConnection foreign;
  ASSERT_TRUE(foreign.Connect(usb));
  ASSERT_TRUE(foreign.Write(EncodeFrame(0, MCD_USB_NT_THTERM, U32s({0}))));
  EXPECT_TRUE(WaitUntil([&] {
    return ReadDaemonLog(root_.LogDir()).find("[2] message 0xa019 from outside the process ignored") !=
           std::string::npos;
  }, kWaitMs));
  EXPECT_NE(TestClient::Lookup("NSDK_IPC_USB2"), 0);
  RawConnection foreignJob;
  ASSERT_TRUE(foreignJob.Connect(job));
  ASSERT_TRUE(foreignJob.Write(EncodeFrame(0, 0x2205, U32s({0}))));
  EXPECT_TRUE(WaitUntil([&] {
    return ReadDaemonLog(root_.LogDir()).find("[2] message 0x2205 from outside the process ignored") !=
           std::string::npos;
  }, kWaitMs));
  // Unplugged and plugged in again: the slot keeps its threads.
  std::string sim = BinDir() + "/qx770-sim";
  ASSERT_EQ(RunProgram(sim, {"detach", "1"}), 0);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadDaemonLog(root_.LogDir()).find("printer [QX770SIM0001] detached") != std::string::npos;
  }, kWaitMs));
  ASSERT_EQ(RunProgram(sim, {"attach", "1"}), 0);
  EXPECT_TRUE(WaitUntil([&] {
    return ReadDaemonLog(root_.LogDir()).find("USB-ComMain Clase already exist. RC=0") != std::string::npos;
  }, kWaitMs));
  orvane.Kill(SIGTERM);
  EXPECT_EQ(orvane.Wait(kWaitMs), 0);
}

TEST_F(OrvaneRun, OneServerPerRoot) {
  OrvaneProcess first;
  ASSERT_NE(first.WaitPublished(kWaitMs), 0) << first.Stderr();

  std::string err;
  EXPECT_EQ(RunOrvaneCaptured(err), 0);
  EXPECT_NE(err.find("Orvane already exit"), std::string::npos) << err;
  EXPECT_TRUE(first.Running());

  {
    TempRoot other(true);  // another root and prefix
    OrvaneProcess second;
    EXPECT_NE(second.WaitPublished(kWaitMs), 0) << second.Stderr();
    EXPECT_TRUE(second.Running());
    second.Kill(SIGTERM);
    EXPECT_EQ(second.Wait(kWaitMs), 0);
  }
  first.Kill(SIGTERM);
  EXPECT_EQ(first.Wait(kWaitMs), 0);
}

TEST_F(OrvaneRun, EachTerminationSignalEndsItCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    OrvaneProcess orvane;
    ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
    ASSERT_TRUE(orvane.WaitServing(root_.LogDir(), kWaitMs));
    // Read once it serves: until this run publishes its port, the name still
    // gives the port of the run before.
    unsigned short port = TestClient::Lookup("NSDK_IPC_MAIN");
    ASSERT_TRUE(orvane.Kill(sig));
    EXPECT_EQ(orvane.Wait(kWaitMs), 0);
    // The notice it sent itself, as its receiver took it: source 0, code
    // 0x8029, a 4-byte zero body. (The sending thread's own record may be
    // cut off by the exit the notice causes; the receiver's comes first.)
    char dst[16];
    std::snprintf(dst, sizeof dst, "%x", port);
    std::string frame = std::string("NSDK_IPC RECV: src:0 dst:") + dst + " cmd:8029 len:4 [DATA] 00 00 00 00 [END]";
    // This run's own records: the earlier runs wrote the same texts.
    std::string log = ProcessLog(root_.LogDir(), orvane.pid());
    EXPECT_NE(log.find(frame), std::string::npos);
    // Every open device is closed before the process ends.
    EXPECT_NE(log.find("SdkUsbCommDriverIF::ForceClose()ForceClose start"), std::string::npos);
  }
}

TEST_F(OrvaneRun, SignalDuringStartUpIsNotLost) {
  OrvaneProcess orvane;
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  ASSERT_TRUE(orvane.Kill(SIGTERM));  // very likely before it serves
  EXPECT_EQ(orvane.Wait(kWaitMs), 0);
}

TEST_F(OrvaneRun, MissingMessageTablesEndItWithAFailure) {
  for (const char* t : {"MESSAGE_JA.tbl", "MESSAGE_EN.tbl", "MESSAGE_OTHER.tbl"})
    fs::remove(root_.InstallDir() + "/" + t);
  OrvaneProcess orvane;
  int rc = orvane.Wait(kWaitMs);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, -1) << "it must end by itself";
  std::string log = ReadDaemonLog(root_.LogDir());
  EXPECT_NE(log.find("create messagetable file:"), std::string::npos);
  EXPECT_NE(log.find("SdkMain::main()main thread ended"), std::string::npos);
  // The store and its lock were removed.
  EXPECT_LT(::shm_open(nsdk::store::StoreName().c_str(), O_RDONLY, 0), 0);
  std::string lock = "/dev/shm/sem." + nsdk::store::LockName().substr(1);
  EXPECT_FALSE(fs::exists(lock));
}

// ---- requests from a client ---------------------------------------------

class OrvaneClient : public OrvaneRun {
 protected:
  void Start(double scale) {
    orvane_ = std::make_unique<OrvaneProcess>(scale);
    port_ = orvane_->WaitPublished(kWaitMs);
    ASSERT_NE(port_, 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    ASSERT_TRUE(client_.Start());
  }
  void TearDown() override {
    if (orvane_) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
  }
  std::unique_ptr<OrvaneProcess> orvane_;
  unsigned short port_ = 0;
  TestClient client_;
};

TEST_F(OrvaneClient, RefusalsAreAnsweredByteForByte) {
  Start(1.0);
  // Host 2 of printer 1 was never opened (state 0); the printer has not
  // started (state 0).
  const unsigned int h = 2;
  const ReplyCase cases[] = {
      {MCD_MAIN_RQ_PRNCLOSE, U32s({h, 0}), MCD_MAIN_RS_PRNCLOSE, U32s({1, h})},
      {MCD_MAIN_RQ_STAORDER, U32s({h, 0}), MCD_MAIN_RS_STAORDER, U32s({1, h, 0})},
      {MCD_MAIN_RQ_PRNSTS, U32s({h, 7}), MCD_MAIN_RS_PRNSTS, U32s({1, h, 0})},
      {MCD_MAIN_RQ_GETDATE, U32s({h}), MCD_MAIN_RS_GETDATE, U32s({1, h, 0, 0, 0, 0, 0, 0, 0})},
      {MCD_MAIN_RQ_STAMNT, U32s({h, 0}), MCD_MAIN_RS_STAMNT, U32s({1, h, 0})},
      {MCD_MAIN_RQ_STAMNT_MD, U32s({h}), MCD_MAIN_RS_STAMNT_MD, U32s({4, h})},
      {MCD_MAIN_RQ_ENDMNT_MD, U32s({h}), MCD_MAIN_RS_ENDMNT_MD, U32s({4, h})},
      {MCD_MAIN_RQ_SNAP, U32s({h}), MCD_MAIN_RS_SNAP, U32s({1, h})},
      {MCD_MAIN_RQ_SETAUTOCHNG, U32s({1}), 0x4021, U32s({1, 0})},
      // a handle of another printer than the code names
      {MCD_MAIN_RQ_SETLEFT, U32s({(1u << 28) | 1u}), MCD_MAIN_RS_SETLEFT, U32s({1, (1u << 28) | 1u})},
      // a body too short to hold the handle
      {MCD_MAIN_RQ_CLREVENT, Bytes{1, 0}, MCD_MAIN_RS_CLREVENT, U32s({1, 0})},
      // host numbers outside 1-16
      {MCD_MAIN_RQ_PRNCLOSE, U32s({17, 0}), MCD_MAIN_RS_PRNCLOSE, U32s({1, 17})},
      {MCD_MAIN_RQ_PRNCLOSE, U32s({0x100, 0}), MCD_MAIN_RS_PRNCLOSE, U32s({1, 0x100})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Frame reply;
    ASSERT_TRUE(Ask(client_, port_, c.request, c.body, reply));
    EXPECT_EQ(reply.header.cmd, c.reply);
    EXPECT_EQ(reply.header.len, c.expected.size());
    EXPECT_EQ(reply.body, c.expected);
  }
  std::string log = ReadDaemonLog(root_.LogDir());
  EXPECT_NE(log.find("Receive message.(MCD_MAIN_RQ_PRNSTS)"), std::string::npos);
}

TEST_F(OrvaneClient, PrinterRequestsOnAPrinterNotStartedAreRefusedAtOnce) {
  Start(1.0);
  unsigned int h = OpenPrinter(client_, port_);
  ASSERT_NE(h, 0u);
  const ReplyCase cases[] = {
      {MCD_MAIN_RQ_SETLEFT, U32s({h, 10}), MCD_MAIN_RS_SETLEFT, U32s({1, h})},
      {MCD_MAIN_RQ_GETDATE, U32s({h}), MCD_MAIN_RS_GETDATE, U32s({1, h, 0, 0, 0, 0, 0, 0, 0})},
      {MCD_MAIN_RQ_STAMNT, U32s({h}), MCD_MAIN_RS_STAMNT, U32s({1, h})},
      {MCD_MAIN_RQ_PJLFILE, U32s({h, 0, 0, 5000}), MCD_MAIN_RS_PJLFILE, U32s({1, h})},
      {MCD_MAIN_RQ_PRNCTRL, U32s({h, 3}), MCD_MAIN_RS_PRNCTRL, U32s({1, h})},
      {MCD_MAIN_RQ_CANCEL, U32s({h, 5, 0, 0}), MCD_MAIN_RS_CANCEL, U32s({1, h})},
      {MCD_MAIN_RQ_CLREVENT, U32s({h, 77, 0}), MCD_MAIN_RS_CLREVENT, U32s({1, h})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Frame reply;
    ASSERT_TRUE(Ask(client_, port_, c.request, c.body, reply));
    EXPECT_EQ(reply.header.cmd, c.reply);
    EXPECT_EQ(reply.body, c.expected);
    // The host is idle again: its next request is served.
    Frame status;
    ASSERT_TRUE(Ask(client_, port_, MCD_MAIN_RQ_PRNSTS, U32s({h, 1}), status));
    EXPECT_EQ(status.body, U32s({0, h, 1}));
  }
}

TEST_F(OrvaneClient, BadInputLeavesItServing) {
  Start(1.0);
  std::mt19937 rng(770);
  auto randomBytes = [&](size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    return b;
  };
  // Random bytes on a connection of their own.
  for (int i = 0; i < 5; ++i) {
    RawConnection raw;
    ASSERT_TRUE(raw.Connect(port_));
    raw.Write(randomBytes(1 + rng() % 3000));
  }
  // A valid frame cut at every position, each part on its own connection.
  Bytes frame = EncodeFrame(client_.port(), MCD_MAIN_RQ_PRNOPEN, U32s({1, 0}));
  for (size_t cut = 1; cut < frame.size(); ++cut) {
    RawConnection raw;
    ASSERT_TRUE(raw.Connect(port_));
    raw.Write(frame.data(), cut);
  }
  // Short bodies and unknown codes from a foreign peer, and the termination
  // notices that only the server itself may send.
  RawConnection foreign;
  ASSERT_TRUE(foreign.Connect(port_));
  for (unsigned short code : {MCD_MAIN_RQ_PJLFILE, MCD_MAIN_RQ_SETLEFT, MCD_MAIN_RQ_PRNOPEN, MCD_USB_NT_CHGSTS,
                              MCD_USB_NT_STARTUP, static_cast<unsigned short>(0x0001),
                              static_cast<unsigned short>(0x3005), static_cast<unsigned short>(0xC0FF)})
    ASSERT_TRUE(foreign.Write(EncodeFrame(0, code, Bytes{1})));
  ASSERT_TRUE(foreign.Write(EncodeFrame(0, MCD_MAIN_NT_FORCETERM, U32s({0}))));
  ASSERT_TRUE(foreign.Write(EncodeFrame(0, MCD_MAIN_NT_TERM, U32s({0}))));
  ASSERT_TRUE(foreign.Write(EncodeFrame(0, 0x8129, U32s({0}))));

  // The connections are served in no fixed order: wait until the foreign
  // termination notices have been handled (and ignored) ...
  auto logged = [&](const char* text) {
    return WaitUntil([&] { return ReadDaemonLog(root_.LogDir()).find(text) != std::string::npos; }, kWaitMs);
  };
  EXPECT_TRUE(logged("message 0x8029 from outside the process ignored"));
  EXPECT_TRUE(logged("message 0x8001 from outside the process ignored"));
  // ... then it is still there, and still answering.
  Frame f;
  while (client_.Receive(f, 50)) {
  }
  EXPECT_NE(OpenPrinter(client_, port_), 0u);
  EXPECT_TRUE(orvane_->Running());
}


// A client killed while it holds the status store's lock: the server's next
// access that has waited its time replaces the lock, and the next client's
// requests that read the store are answered as if nothing had happened.
TEST_F(OrvaneClient, AClientKilledHoldingTheStoreLockDoesNotStopTheServer) {
  Start(5.0);
  // The holder is a child that takes the lock and waits to be killed (it
  // only waits, writes and pauses: this process has threads).
  sem_t* lock = ::sem_open(nsdk::store::LockName().c_str(), 0);
  ASSERT_NE(lock, SEM_FAILED);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    char taken = ::sem_wait(lock) == 0 ? 1 : 0;
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char taken = 0;
  EXPECT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::sem_close(lock);
  ASSERT_EQ(taken, 1) << "the holder did not get the lock";

  // Printer open reads the printer's record from the store; the reply is
  // waited for at most 5 s (the server's time runs five times faster).
  Frame reply;
  ASSERT_EQ(client_.Send(port_, MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})), 0);
  ASSERT_TRUE(client_.Receive(reply, 5000)) << "no answer within 5 s";
  ASSERT_EQ(reply.header.cmd, MCD_MAIN_RS_PRNOPEN);
  ASSERT_EQ(U32At(reply.body, 0), 0u) << "the open was refused";
  const unsigned int h = U32At(reply.body, 4);
  ASSERT_TRUE(client_.Send(port_, MCD_MAIN_RQ_PRNSTS, U32s({h, 1})) == 0);
  ASSERT_TRUE(client_.Receive(reply, 5000));
  EXPECT_EQ(reply.body, U32s({0, h, 1}));
  EXPECT_EQ(DaemonLogCount(root_.LogDir(), "its holder is taken for dead, the lock was replaced"), 1);
  EXPECT_TRUE(orvane_->Running());
}

}  // namespace
