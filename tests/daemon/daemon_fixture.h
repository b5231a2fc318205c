// Helpers of the daemon tests: the real Orvane started on a temporary root,
// its log, frames for the main receiver and a wait on a condition.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "run_captured.h"
#include "test_client.h"

namespace qx770::test {

// Polls `pred` every `pollMs` (10 ms unless told) of real time until it
// holds or `timeoutMs` of real time have passed; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs, int pollMs = 10);

// The text of every log file in the root's log folder.
std::string ReadDaemonLog(const std::string& logDir);

// The lines of that log written by one process (records carry its id).
std::string ProcessLog(const std::string& logDir, pid_t pid);

// How often `what` occurs in that log.
int DaemonLogCount(const std::string& logDir, const std::string& what);

// Waits until the main thread's sequence timer has run n more times (its
// log line per run); false when it did not within `timeoutMs`.
bool WaitSequenceTicks(const std::string& logDir, int n, int timeoutMs);

// Runs build/bin/qx770-sim with `args`; its exit status (output in `out`).
int RunSim(const std::vector<std::string>& args, std::string* out = nullptr);

// The control blocks of one command (id at bytes 4-7, big-endian) that
// simulated printer `printerNo` has received, oldest first, as "qx770-sim
// received" shows them (the last 256 blocks, at most 64 bytes each).
std::vector<Bytes> SimControlBlocks(unsigned int printerNo, std::uint32_t command);

// The command of a control block (bytes 4 to 7, big-endian); 0 for a block
// too short to hold one.
std::uint32_t ControlCommand(const unsigned char* block, std::size_t length);

// Little-endian words.
Bytes U32s(std::initializer_list<unsigned int> words);
unsigned int U32At(const Bytes& body, size_t offset);

class TempRoot;

// Switches off the set-up steps that hold a printer's requests back after it
// came online (clock setting, printer-information collection and sync) in
// the root's QX770.INI; false when one of the keys is missing.
bool SwitchOffPrinterSetUpSteps(const TempRoot& root);

// Replaces the value of a key of the root's QX770.INI (every key name is
// unique in it); false when the file has no such key.
bool SetQx770IniKey(const TempRoot& root, const std::string& key, const std::string& value);

// The real build/bin/Orvane, started with the current QX770_ROOT and
// QX770_IPC_PREFIX, its standard error going to a file.
class OrvaneProcess {
 public:
  // timeScale > 1 makes its clock run that much faster.
  explicit OrvaneProcess(double timeScale = 1.0, const std::vector<std::string>& extraEnv = {});
  ~OrvaneProcess();  // kills it when it still runs, and reaps it
  OrvaneProcess(const OrvaneProcess&) = delete;
  OrvaneProcess& operator=(const OrvaneProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until its main receiver is published; its port (0: never).
  unsigned short WaitPublished(int timeoutMs = 20000);
  // Waits until it serves (its log says the device checks are ready and a
  // timer run has happened); false when it never did.
  bool WaitServing(const std::string& logDir, int timeoutMs = 20000);
  bool Kill(int sig);
  // Waits for the end; the exit status, or -1 (killed by a signal, time-out).
  int Wait(int timeoutMs = 20000);
  bool Running();
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string stderrPath_;
};

// Asks the main receiver at `port` for the status of host 2 of printer 1,
// which nobody opened, as a well-behaved client does: when the server has
// closed the client's connection (the send says so) or no answer came in a
// while (the request may have gone with a connection closed just then), it
// connects anew and asks again, four times at most. True when the refusal
// came back; answers to earlier tries are read away.
bool AskUnopenedStatus(TestClient& client, unsigned short port, int waitMs);

// The resident memory of a process in kB (0 when it cannot be read).
long ResidentKb(pid_t pid);

// The number of descriptors a process holds open (-1 when they cannot be read).
long OpenDescriptors(pid_t pid);

// The connections waiting to be accepted at the loopback listening socket of
// `port` (-1 when no such socket is listening).
long AcceptQueueLength(unsigned short port);

// A local program writing status requests to the main receiver at `port` as
// fast as it can, over one connection, its replies going to a listener of
// its own that reads them away. Runs until Stop (or destruction), which ends
// it at once even while the server holds its connection back.
class FrameFlood {
 public:
  explicit FrameFlood(unsigned short port);
  ~FrameFlood();
  FrameFlood(const FrameFlood&) = delete;
  FrameFlood& operator=(const FrameFlood&) = delete;

  // Frames written so far.
  long written() const { return written_.load(); }
  void Stop();

 private:
  Listener sink_{64};
  RawConnection attacker_;
  std::atomic<bool> stop_{false};
  std::atomic<long> written_{0};
  std::thread drain_, writer_;
};

// Runs Orvane to its end; exit status and standard error.
int RunOrvaneCaptured(std::string& stderrText, int timeoutMs = 20000);

}  // namespace qx770::test
