/*
 * Starts the real daemon as a child process and lets a test watch it from outside, through its
 * log, /proc, its message port and the printer simulator's output. Most waits go through
 * WaitUntil, which polls a condition in real time even when the daemon's clock is scaled.
 * OrvaneProcess owns the child: Running notices the end and stores the exit status, and Wait and
 * the start-up waits build on it. The log helpers re-read the files on each call, so a wait sees
 * lines written since its last poll. FrameFlood adds load with two threads of its own, which have
 * to be joined before its sockets go.
 */
#include "daemon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "temp_root.h"

namespace qx770::test {

namespace fs = std::filesystem;

// The condition is tested before the clock, so it runs at least once even with a time-out of 0. It
// is tested again after the deadline, so a change during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int pollMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

// Each of the four tries waits a quarter of waitMs, so 2000 gives 500 ms each. Keep waitMs at 4 or
// more: a smaller value divides to 0, which means no time limit.
bool AskUnopenedStatus(TestClient& client, unsigned short port, int waitMs) {
  static const Bytes kBody = U32s({2, 7});
  static const Bytes kRefusal = U32s({1, 2, 0});
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) client.sender().disconnect();
    unsigned short rc = client.Send(port, MCD_MAIN_RQ_PRNSTS, kBody);
    // The failed write is repeated on a new connection within the same try, so a connection the
    // server had already closed does not use one up.
    if (rc == nsdk::ipc::kSendWriteFailed) {
      client.sender().disconnect();
      rc = client.Send(port, MCD_MAIN_RQ_PRNSTS, kBody);
    }
    Frame reply;
    if (rc == 0 && client.Receive(reply, static_cast<unsigned short>(std::min(waitMs / 4, 65535)))) {
      Frame late;  // answers to earlier attempts (a time-out of 0 would wait for ever)
      while (client.Receive(late, 50)) {
      }
      return reply.header.cmd == MCD_MAIN_RS_PRNSTS && reply.body == kRefusal;
    }
  }
  return false;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // "VmRSS:" is six characters long; strtol skips the blanks after it and stops before the unit.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

long OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
  if (ec) return -1;
  long n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

long AcceptQueueLength(unsigned short port) {
  // A listening socket's line in /proc/net/tcp gives the length of its
  // accept queue as its receive queue.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char local[64], remote[64], state[8];
    unsigned long txQueue = 0, rxQueue = 0;
    // The skipped slot number is not counted, hence 5 fields. For "0: 0100007F:1F90 00000000:0000
    // 0A 00000000:00000002" the port is hex 1F90 = 8080, the state 0A means listening, and the
    // result is 2.
    if (std::sscanf(line.c_str(), " %*[^:]: %63s %63s %7s %lx:%lx", local, remote, state, &txQueue, &rxQueue) != 5)
      continue;
    const char* colon = std::strchr(local, ':');
    if (colon && std::strcmp(state, "0A") == 0 && std::strtoul(colon + 1, nullptr, 16) == port)
      return static_cast<long>(rxQueue);
  }
  return -1;
}

FrameFlood::FrameFlood(unsigned short port) {
  // The reader starts before the connection is tried, so Stop has it to join even when Connect
  // fails; in that case there is no writer and written() stays 0.
  drain_ = std::thread([this] {
    std::vector<int> fds;
    std::vector<unsigned char> buf(65536);
    while (!stop_) {
      // The 50 ms limit paces the loop and bounds how long Stop waits for this thread.
      int fd = sink_.Accept(50);
      if (fd >= 0) fds.push_back(fd);
      for (int f : fds) ::recv(f, buf.data(), buf.size(), MSG_DONTWAIT);
    }
    for (int f : fds) ::close(f);
  });
  if (!attacker_.Connect(port)) return;
  writer_ = std::thread([this] {
    static const Bytes kBody = U32s({2, 7});
    Bytes batch;
    // Frames are sent 256 at a time to keep the cost per frame low, so written() grows in steps of
    // 256 and leaves out a batch that was cut short.
    for (int i = 0; i < 256; ++i) {
      Bytes f = EncodeFrame(sink_.port(), MCD_MAIN_RQ_PRNSTS, kBody);
      batch.insert(batch.end(), f.begin(), f.end());
    }
    while (!stop_ && attacker_.Write(batch)) written_ += 256;
  });
}

FrameFlood::~FrameFlood() { Stop(); }

// May be called again, as the destructor does after an explicit Stop: joined threads are skipped.
// The flag is set before the shutdown, so the writer finds it when its write returns.
void FrameFlood::Stop() {
  stop_ = true;
  // A write the server holds back ends at once.
  if (attacker_.fd() >= 0) ::shutdown(attacker_.fd(), SHUT_RDWR);
  if (writer_.joinable()) writer_.join();
  if (drain_.joinable()) drain_.join();
}

std::string ReadDaemonLog(const std::string& logDir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(logDir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("SDK_", 0) == 0) files.push_back(it->path().string());
  // Directory order is arbitrary; sorting by name makes the joined text the same on each read. A
  // missing folder gives an empty text.
  std::sort(files.begin(), files.end());
  std::string all;
  for (const auto& f : files) all += ReadFile(f);
  return all;
}

std::string ProcessLog(const std::string& logDir, pid_t pid) {
  char pidField[32];
  // Process 4660 is searched for as ",0x00001234,"; the commas keep it from matching part of
  // another field.
  std::snprintf(pidField, sizeof pidField, ",0x%08x,", static_cast<unsigned>(pid));
  std::string all = ReadDaemonLog(logDir), own;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    // A last line without a newline, perhaps still being written, is kept as it is.
    end = end == std::string::npos ? all.size() : end + 1;
    std::string line = all.substr(start, end - start);
    if (line.find(pidField) != std::string::npos) own += line;
    start = end;
  }
  return own;
}

int DaemonLogCount(const std::string& logDir, const std::string& what) {
  const std::string log = ReadDaemonLog(logDir);
  int n = 0;
  for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
  return n;
}

bool WaitSequenceTicks(const std::string& logDir, int n, int timeoutMs) {
  static const char kTick[] = "main Process:maxrss[";
  // Runs logged before the call are the baseline: with 5 in the log and n = 2, the wait ends at 7.
  const int start = DaemonLogCount(logDir, kTick);
  return WaitUntil([&] { return DaemonLogCount(logDir, kTick) >= start + n; }, timeoutMs);
}

bool SetQx770IniKey(const TempRoot& root, const std::string& key, const std::string& value) {
  std::string ini = ReadFile(root.InstallDir() + "/QX770.INI");
  // The newline before and the "=" after keep a longer key name from matching. A key on the file's
  // very first line is therefore not found.
  const std::size_t at = ini.find("\n" + key + "=");
  if (at == std::string::npos) return false;
  const std::size_t end = ini.find('\n', at + 1);
  // Only the text between the two newlines is replaced: in "\nA=1\n", at is 0 and end is 4, so 3
  // characters from position 1 go.
  ini.replace(at + 1, (end == std::string::npos ? ini.size() : end) - at - 1, key + "=" + value);
  root.WriteInstallFile("QX770.INI", ini);
  return true;
}

int RunSim(const std::vector<std::string>& args, std::string* out) {
  std::string ignored;
  return RunProgram(BinDir() + "/qx770-sim", args, out ? out : &ignored);
}

std::vector<Bytes> SimControlBlocks(unsigned int printerNo, std::uint32_t command) {
  std::string out;
  std::vector<Bytes> blocks;
  // A failed simulator run gives an empty list, just as a printer without matching blocks does.
  if (RunSim({"received", std::to_string(printerNo)}, &out) != 0) return blocks;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ctrl[", 0) != 0) continue;
    std::istringstream bytes(line.substr(line.find(':') + 1));
    Bytes b;
    for (unsigned int v = 0; bytes >> std::hex >> v;) b.push_back(static_cast<unsigned char>(v));
    if (ControlCommand(b.data(), b.size()) == command) blocks.push_back(b);
  }
  return blocks;
}

std::uint32_t ControlCommand(const unsigned char* block, std::size_t length) {
  if (length < 8) return 0;
  // Bytes 00 10 00 06 at offset 4 give 0x00100006. This order is the reverse of U32s and U32At.
  return (std::uint32_t{block[4]} << 24) | (std::uint32_t{block[5]} << 16) | (std::uint32_t{block[6]} << 8) | block[7];
}

Bytes U32s(std::initializer_list<unsigned int> words) {
  Bytes b;
  for (unsigned int w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(w >> (8 * i)));
  return b;
}

unsigned int U32At(const Bytes& body, size_t offset) {
  // A short body gives this marker instead of a read past the end, so a comparison with an
  // expected value fails visibly.
  if (body.size() < offset + 4) return 0xDEADBEEFu;
  return static_cast<unsigned int>(body[offset]) | (static_cast<unsigned int>(body[offset + 1]) << 8) |
         (static_cast<unsigned int>(body[offset + 2]) << 16) | (static_cast<unsigned int>(body[offset + 3]) << 24);
}

bool SwitchOffPrinterSetUpSteps(const TempRoot& root) {
  // Stops at the first missing key; keys handled before it stay changed in the file.
  for (const char* key : {"AUTO_TIME_SETTING", "COLLECT_PRINTER_INFO", "SYNC_PRINTER_INFO"})
    if (!SetQx770IniKey(root, key, "0")) return false;
  return true;
}

namespace {
std::string OrvanePath() { return BinDir() + "/Orvane"; }

pid_t Spawn(const std::string& stderrPath, double timeScale, const std::vector<std::string>& extraEnv) {
  std::string path = OrvanePath();
  std::string scale = std::to_string(timeScale);
  // Without a private scheduler of the test, lpadmin reaches none at all
  // (never the machine's own printing system).
  const char* root = std::getenv("QX770_ROOT");
  std::string noScheduler = std::string("CUPS_SERVER=") + (root ? root : "/nonexistent") + "/no-scheduler.sock";
  bool haveScheduler = std::getenv("CUPS_SERVER") != nullptr;
  pid_t pid = ::fork();
  // Also taken when fork fails: the -1 then makes Running and Kill return false.
  if (pid != 0) return pid;
  int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    ::close(fd);
  }
  if (timeScale > 1.0) ::setenv("QX770_TIME_SCALE", scale.c_str(), 1);
  if (!haveScheduler) ::putenv(noScheduler.data());
  // putenv keeps the pointer, not a copy, so these strings must live until execv. Coming last,
  // extraEnv overrides the time scale and CUPS_SERVER set above.
  for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
  char* argv[] = {path.data(), nullptr};
  ::execv(argv[0], argv);
  ::_exit(127);
}
}  // namespace

OrvaneProcess::OrvaneProcess(double timeScale, const std::vector<std::string>& extraEnv)
    : stderrPath_(NewStderrPath("orvane")) {
  pid_ = Spawn(stderrPath_, timeScale, extraEnv);
}

OrvaneProcess::~OrvaneProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Orvane and the programs it started write their standard error here.
  ExpectNoSanitizerReport(Stderr(), "Orvane");
}

unsigned short OrvaneProcess::WaitPublished(int timeoutMs) {
  unsigned short port = 0;
  WaitUntil([&] {
    port = TestClient::Lookup("NSDK_IPC_MAIN");
    // A daemon that died ends the wait early instead of using up the whole time-out.
    return port != 0 || !Running();
  }, timeoutMs);
  return port;
}

bool OrvaneProcess::WaitServing(const std::string& logDir, int timeoutMs) {
  // Only this process's records count, not those of earlier runs on the root.
  auto serving = [&] {
    return ProcessLog(logDir, pid_).find("SdkMainThread::Run()serving messages") != std::string::npos;
  };
  // The wait also ends when the process dies, so the final Running turns that case into false.
  return WaitUntil([&] { return serving() || !Running(); }, timeoutMs) && Running();
}

// Once reaped, the process id may belong to another process, so no signal is sent any more.
bool OrvaneProcess::Kill(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

// More than a query: it reaps the ended child and keeps its status, since waitpid delivers that
// only once.
bool OrvaneProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  return true;
}

int OrvaneProcess::Wait(int timeoutMs) {
  // A time-out does not stop the process; it runs on until Kill or the destructor.
  WaitUntil([&] { return !Running(); }, timeoutMs);
  return reaped_ ? status_ : -1;
}

std::string OrvaneProcess::Stderr() const { return ReadFile(stderrPath_); }

int RunOrvaneCaptured(std::string& stderrText, int timeoutMs) {
  OrvaneProcess p;
  int rc = p.Wait(timeoutMs);
  // Read before p is destroyed; after a time-out this is what was written so far, and the
  // destructor then kills the process.
  stderrText = p.Stderr();
  return rc;
}

}  // namespace qx770::test
