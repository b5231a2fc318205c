// nvsd as its own process on a private root, with the recording client
// library in place of the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nsdk_names.h"
#include "temp_root.h"
#include "test_client.h"
#include "xpc/xpc.h"

namespace qx770::test {

inline constexpr const char* kNvsdService = nsdk::names::kPrintPathService;
// How long a test waits for nvsd's answer to a message (it forks a print
// process, which loads the client library and makes its calls): on two
// cores shared with busy processes and other tests that took more than
// kTestWait. Only a failing test waits this long.
inline constexpr int kNvsdAnswerWaitMs = 60000;
// ModulePath.INI's library path (a system path, below the root).
inline constexpr const char* kRecordingLibrary =
    "/Library/Application Support/QUORVEX/QX770/Libraries/libvqsrec.dylib";

class NvsdProcess {
 public:
  NvsdProcess();
  ~NvsdProcess();

  const TempRoot& root() const { return root_; }
  // The file that nvsd's output goes to.
  std::string LogFile() const { return root_.root() + "/nvsd.log"; }
  std::string Log() const { return ReadFile(LogFile()); }
  // Waits until nvsd's output holds `text` (at most kTestWait).
  bool WaitForLog(const std::string& text) const;

  // ModulePath.INI: the [Library] lines as given, then [Peer] Requirement.
  void WriteModulePath(const std::string& libraryPart, const std::string& requirement) const;
  // The usual file: the recording library, the running test as the peer.
  void WriteDefaultModulePath() const;
  // The recording library's script, and its record of calls.
  void WriteScript(const std::string& script) const;
  std::vector<std::string> Calls() const;
  void ClearCalls() const;

  // Starts nvsd and waits until it serves; false when it did not.
  bool Start();
  // Starts another nvsd on the same root and returns its exit status.
  int RunSecond() const;
  // Sends `signal` (SIGTERM unless told) and gives the exit status (-1 when
  // it did not end in time).
  int Stop(int signal = 15);

  // Page files of the given sizes below the root's spool folder; the base
  // path ("<spool>/job_").
  std::string WritePages(const std::vector<std::size_t>& sizes) const;
  // A job folder below the root's spool folder, where nvsd takes pages from.
  std::string Spool() const { return root_.root() + "/var/spool/qx770/job.test"; }

  // One message; its result (with the error when there was no reply).
  xpc::Result Send(const xpc::Dictionary& msg) const;
  // One message from a process of the user `uid` (its group the same
  // number); the reply, or none when there was none.
  std::optional<xpc::Dictionary> ReplyAs(uid_t uid, const xpc::Dictionary& msg) const;
  // The reply's "result", or ~0 when there was none.
  std::uint64_t ResultAs(uid_t uid, const xpc::Dictionary& msg) const;
  // The reply's "result", or ~0 when there was none.
  std::uint64_t Result(const xpc::Dictionary& msg) const;

 private:
  TempRoot root_;
  std::unique_ptr<ChildProcess> nvsd_;
};

// Waits (at most kTestWait, through the clock seam) until `pred` holds.
bool WaitFor(const std::function<bool()>& pred);

// The print calls (vqsStartPrintForDriver) among the recorded calls, and the
// page file one of them names.
std::vector<std::string> PrintCalls(const std::vector<std::string>& calls);
std::string PrintedFile(const std::string& printCall);

// The message of the usual case: two pages, serial SN0002, 4x6 full bleed
// with the margins taken off, paper type 3-5, high quality, conversion NN.
xpc::Dictionary UsualMessage(const std::string& base);
inline constexpr const char* kUsualUri = "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN0002";
inline constexpr const char* kUsualOptions =
    "PageSize=4x6.FullBleedRet NVSPaperType=3-5 NVSQuality=HighQuality NVSResConvert=NN";

}  // namespace qx770::test
