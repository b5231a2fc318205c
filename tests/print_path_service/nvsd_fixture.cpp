/*
 * Runs nvsd as a child process on a private directory tree and lets tests talk to it. The
 * constructor lays out the tree and names the recording folder in the environment before nvsd is
 * started. A test then writes pages and a script, sends a message as itself or as another user,
 * and reads back the recorded calls and the log. Those files are the state shared with nvsd, and
 * they are read afresh on each query.
 */
#include "nvsd_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nsdk_clock.h"
#include "xpc_test_support.h"

namespace qx770::test {

namespace fs = std::filesystem;

NvsdProcess::NvsdProcess() {
  std::string rec = root_.root() + "/rec";
  fs::create_directories(rec);
  ::setenv("QX770_VQS_RECORDING", rec.c_str(), 1);
  // Joined as strings, because the path operator "/" would let the absolute kRecordingLibrary
  // replace the root.
  fs::path lib = root_.root() + kRecordingLibrary;
  fs::create_directories(lib.parent_path());
  fs::copy_file(std::string(QX770_BUILD_DIR) + "/lib/libvqs_recording.so", lib);
  fs::create_directories(root_.root() + "/var/spool/qx770");
  WriteDefaultModulePath();
}

NvsdProcess::~NvsdProcess() {
  // nvsd has to end here, while its root still exists: root_ is destroyed only after this body.
  if (nvsd_) Stop();
  ::unsetenv("QX770_VQS_RECORDING");
}

bool WaitFor(const std::function<bool()>& pred) {
  // The deadline is looked at only after pred has failed, so pred is tried at least once.
  nsdk::clk::Millis end = nsdk::clk::Now() + kTestWait;
  while (!pred()) {
    if (nsdk::clk::Now() >= end) return false;
    nsdk::clk::SleepMs(10);
  }
  return true;
}

bool NvsdProcess::WaitForLog(const std::string& text) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; });
}

void NvsdProcess::WriteModulePath(const std::string& libraryPart, const std::string& requirement) const {
  // libraryPart must end with a newline (or be empty), or [Peer] would land on its last line.
  root_.WriteInstallFile("ModulePath.INI", libraryPart + "[Peer]\nRequirement=" + requirement + "\n");
}

void NvsdProcess::WriteDefaultModulePath() const {
  WriteModulePath(std::string("[Library]\nPath=") + kRecordingLibrary + "\n", "exe=" + SelfExe());
}

void NvsdProcess::WriteScript(const std::string& script) const {
  // Whole or not at all: the library reads it again while programs run.
  const std::string path = root_.root() + "/rec/script";
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the rename.
  std::ofstream(path + ".new", std::ios::trunc) << script;
  std::filesystem::rename(path + ".new", path);
}

std::vector<std::string> NvsdProcess::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(root_.root() + "/rec/calls"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void NvsdProcess::ClearCalls() const { fs::remove(root_.root() + "/rec/calls"); }

bool NvsdProcess::Start() {
  // The search begins at the log's present length, so a "serving" line of an earlier run does not
  // count.
  std::size_t before = Log().size();
  nvsd_ = std::make_unique<ChildProcess>(BinDir() + "/nvsd", std::vector<std::string>{}, LogFile());
  nsdk::clk::Millis end = nsdk::clk::Now() + kTestWait;
  while (Log().find("nvsd: serving", before) == std::string::npos) {
    // nvsd_ stays set on failure, so the destructor still stops the process.
    if (nsdk::clk::Now() >= end) return false;
    nsdk::clk::SleepMs(10);
  }
  return true;
}

int NvsdProcess::RunSecond() const {
  ChildProcess second(BinDir() + "/nvsd", {}, LogFile());
  return second.Wait(kTestWait);
}

int NvsdProcess::Stop(int signal) {
  if (!nvsd_) return -1;
  ::kill(nvsd_->pid(), signal);
  int status = nvsd_->Wait(kTestWait);
  // With the pointer cleared, a second Stop gives -1 and the destructor has nothing left to stop.
  nvsd_.reset();
  return status;
}

std::string NvsdProcess::WritePages(const std::vector<std::size_t>& sizes) const {
  fs::create_directories(Spool());
  std::string base = Spool() + "/job_";
  // Sizes {3, 2} give job_1.raw holding "aaa" and job_2.raw holding "bb", so a page is known by
  // its letter.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    std::ofstream(base + std::to_string(i + 1) + ".raw", std::ios::binary | std::ios::trunc)
        << std::string(sizes[i], static_cast<char>('a' + i));
  return base;
}

xpc::Result NvsdProcess::Send(const xpc::Dictionary& msg) const {
  return Call(kNvsdService, msg, kNvsdAnswerWaitMs);
}

std::optional<xpc::Dictionary> NvsdProcess::ReplyAs(uid_t uid, const xpc::Dictionary& msg) const {
  xpc::Frame frame;
  frame.id = 1;
  frame.dict = msg;
  std::vector<unsigned char> bytes;
  if (!xpc::EncodeFrame(frame, &bytes)) return std::nullopt;
  const std::string path = root_.root() + "/var/run/xpc/" + kNvsdService;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  // The child gives up groups, then gid, then uid: without root's uid it could no longer change
  // the other two.
  if (pid == 0) {
    // The reply's bytes go to the pipe as they come.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(3);
    // Connected after the change of user, so the socket carries uid's credentials.
    int fd = RawConnect(path);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(1);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      if (::write(p[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(1);
    ::_exit(0);
  }
  ::close(p[1]);
  std::vector<unsigned char> reply;
  nsdk::clk::Millis end = nsdk::clk::Now() + kNvsdAnswerWaitMs;
  for (;;) {
    pollfd w{p[0], POLLIN, 0};
    if (nsdk::clk::Now() >= end) break;
    // The short timeout brings the loop back to its deadline check while nothing arrives.
    int r = ::poll(&w, 1, 100);
    if (r < 0) break;
    if (r == 0) continue;
    unsigned char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n == 0) break;
    // A reply starts with a four-byte length, low byte first: 0x2C 0x01 0x00 means 300, so reading
    // stops at 304 bytes.
    if (n > 0) reply.insert(reply.end(), buf, buf + n);
    // One whole reply frame is all that is wanted.
    if (reply.size() >= 4 && reply.size() >= 4 + static_cast<std::size_t>(reply[0] | reply[1] << 8 | reply[2] << 16)) break;
  }
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  xpc::Frame answer;
  std::string why;
  if (reply.size() > 4 && xpc::DecodeFrame(reply.data() + 4, reply.size() - 4, &answer, &why)) return answer.dict;
  return std::nullopt;
}

std::uint64_t NvsdProcess::ResultAs(uid_t uid, const xpc::Dictionary& msg) const {
  std::uint64_t v = ~0ull;
  if (std::optional<xpc::Dictionary> reply = ReplyAs(uid, msg)) reply->GetU64("result", &v);
  return v;
}

std::uint64_t NvsdProcess::Result(const xpc::Dictionary& msg) const {
  xpc::Result r = Send(msg);
  std::uint64_t v = ~0ull;
  if (r.error == xpc::Error::kNone) r.reply.GetU64("result", &v);
  return v;
}

std::vector<std::string> PrintCalls(const std::vector<std::string>& calls) {
  std::vector<std::string> prints;
  for (const auto& c : calls)
    if (c.rfind("vqsStartPrintForDriver", 0) == 0) prints.push_back(c);
  return prints;
}

// "vqsStartPrintForDriver(1012,77,2,<size>,<page file>,..."
std::string PrintedFile(const std::string& printCall) {
  // Starts at the first argument that begins with a slash: "...,2,500,/s/job_1.raw,0" gives
  // "/s/job_1.raw".
  std::string name = printCall.substr(printCall.find(",/") + 1);
  return name.substr(0, name.find(','));
}

// base goes last, as the prefix that WritePages returns, without page number or ".raw".
xpc::Dictionary UsualMessage(const std::string& base) {
  xpc::Dictionary d;
  d.SetString("prnFileInfo",
              "JobNumber=7,PageNum=2,a,b,PaperWid=288,PaperHei=432,PictureVal=3,PictureV2=4,ResolutionVal=600," +
                  base);
  d.SetString("DeviceURI", kUsualUri);
  d.SetString("cupsOption", kUsualOptions);
  return d;
}

}  // namespace qx770::test
