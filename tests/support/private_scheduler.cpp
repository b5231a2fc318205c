#include "private_scheduler.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "temp_root.h"

namespace qx770::test {

namespace fs = std::filesystem;

PrivateScheduler::PrivateScheduler() {
  std::string tmpl = "/tmp/qx770-cups.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (RunProgram(std::string(QX770_SOURCE_DIR) + "/tests/support/private-cups", {dir_}) != 0)
    throw std::runtime_error("tests/support/private-cups failed");
  if (const char* s = std::getenv("CUPS_SERVER")) {
    hadServer_ = true;
    oldServer_ = s;
  }
  ::setenv("CUPS_SERVER", Socket().c_str(), 1);
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  if ((":" + p + ":").find(":/usr/sbin:") == std::string::npos) {
    p = p.empty() ? "/usr/sbin:/usr/bin:/bin" : p + ":/usr/sbin";
    ::setenv("PATH", p.c_str(), 1);
  }
}

PrivateScheduler::~PrivateScheduler() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (hadServer_) ::setenv("CUPS_SERVER", oldServer_.c_str(), 1);
  else ::unsetenv("CUPS_SERVER");
}

bool PrivateScheduler::Start(int timeoutMs) {
  if (cupsd_) return true;
  cupsd_ = std::make_unique<ChildProcess>("/usr/sbin/cupsd",
                                          std::vector<std::string>{"-f", "-c", dir_ + "/cupsd.conf", "-s",
                                                                   dir_ + "/cups-files.conf"});
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    std::string out;
    if (Lpstat({"-r"}, &out) == 0 && out.find("is running") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void PrivateScheduler::Stop() {
  if (!cupsd_) return;
  ::kill(cupsd_->pid(), SIGTERM);
  cupsd_->Wait(20000);
  cupsd_.reset();
  std::error_code ec;
  fs::remove(Socket(), ec);
}

int PrivateScheduler::Lpstat(const std::vector<std::string>& args, std::string* out) const {
  return RunProgram("/usr/bin/lpstat", args, out);
}

std::string PrivateScheduler::Devices() const {
  std::string out;
  Lpstat({"-v"}, &out);
  return out;
}

}  // namespace qx770::test
