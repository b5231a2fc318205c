// A client of the client library as another user (other_user_client
// session) that carries out one command at a time, for the tests of what
// one user's client can do to another's work.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {

// A client of the library as user `uid` (other_user_client session) that
// carries out one command at a time: Do writes the command and returns the
// line the client answered it with.
class ClientSession {
 public:
  static constexpr int kSessionWaitMs = 30000;
  // How long a command's answer is waited for: a library call that waits
  // on the print server can take a minute and more on a loaded machine
  // under a sanitizer; only a client that hangs is given up on.
  static constexpr int kAnswerWaitMs = 180000;

  ClientSession(const std::string& folder, const std::string& library, unsigned int uid, const std::string& name)
      : commands_(folder + "/" + name + ".commands"), out_(folder + "/" + name + ".out") {
    std::ofstream(commands_).close();
    ::chmod(commands_.c_str(), 0644);
    process_ = std::make_unique<ChildProcess>(
        BinDir() + "/other_user_client",
        std::vector<std::string>{std::to_string(uid), std::to_string(uid), "session", library, commands_}, out_);
  }
  ~ClientSession() {
    if (process_) {
      Do("quit");
      process_->Wait(kSessionWaitMs);
    }
  }
  std::string Do(const std::string& command) {
    std::ofstream(commands_, std::ios::app) << command << "\n";
    ++asked_;
    std::vector<std::string> lines;
    WaitUntil([&] {
      lines.clear();
      std::stringstream text(ReadFile(out_));
      for (std::string line; std::getline(text, line);) lines.push_back(line);
      return lines.size() >= asked_;
    }, kAnswerWaitMs);
    return lines.size() >= asked_ ? lines[asked_ - 1] : "no answer to " + command + ": " + ReadFile(out_);
  }
  // The number after the word `what` in the answer "what RC NUMBER".
  static std::uint32_t Value(const std::string& answer) {
    return static_cast<std::uint32_t>(std::strtoul(answer.substr(answer.rfind(' ') + 1).c_str(), nullptr, 10));
  }

 private:
  std::string commands_, out_;
  std::size_t asked_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace qx770::test
