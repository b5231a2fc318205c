// Stand-in of the maintenance application. It records its start (every
// argument, empty ones included); with the command "snaplogsave" it saves
// the printer's logs into the folder given after "/P1": a file
// "Tavelin_args.txt" with its arguments, one a line (empty arguments kept),
// and a file "PrinterLog.log".
//
// How it behaves is set through its environment, for every command or for
// one command CMD (the command after "/F" in capitals: BACKUP, FWVERUP,
// AUTOEXCHANGE, PRINTERRESET, DATESET, SNAPLOGSAVE); the switch of the
// command wins over the general one:
//   QX770_TAVELIN_WAIT_FOR=PATH        wait (at most 30 s) until PATH exists;
//   QX770_TAVELIN_DELAY_MS[_CMD]=N     take N ms (on the clock seam, so
//                                      QX770_TIME_SCALE speeds it up) first;
//   QX770_TAVELIN_SIGNAL[_CMD]=N       then end by signal N;
//   QX770_TAVELIN_EXIT[_CMD]=N         or end with status N (default 0).
// While it takes its time it ends as soon as the program that started it is
// gone.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "nsdk_clock.h"
#include "standin_record.h"

namespace {

bool WriteNew(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The switch QX770_TAVELIN_<what>_<CMD>, else QX770_TAVELIN_<what>.
const char* Switch(const std::string& what, const std::string& command) {
  std::string upper = command;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string general = "QX770_TAVELIN_" + what;
  if (!upper.empty())
    if (const char* v = std::getenv((general + "_" + upper).c_str())) return v;
  return std::getenv(general.c_str());
}

// Sleeps `ms` on the clock seam in short slices; false when the parent went away.
bool TakeTime(long long ms, pid_t parent) {
  const nsdk::clk::Millis end = nsdk::clk::Now() + ms;
  for (nsdk::clk::Millis now = nsdk::clk::Now(); now < end; now = nsdk::clk::Now()) {
    if (::getppid() != parent) return false;
    nsdk::clk::SleepMs(std::min<nsdk::clk::Millis>(end - now, 100));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  qx770::standin::RecordCall("Tavelin", argc, argv);
  std::string command, folder;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "/F") command = argv[i + 1];
    if (a == "/P1") folder = argv[i + 1];
  }
  if (const char* w = std::getenv("QX770_TAVELIN_WAIT_FOR")) {
    struct stat st {};
    for (int i = 0; i < 3000 && ::stat(w, &st) != 0; ++i) ::usleep(10 * 1000);
  }
  if (const char* d = Switch("DELAY_MS", command))
    if (!TakeTime(std::atoll(d), parent)) return 1;
  if (command == "snaplogsave" && !folder.empty()) {
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    WriteNew(folder + "/Tavelin_args.txt", args);
    WriteNew(folder + "/PrinterLog.log", "printer log\n");
  }
  if (const char* s = Switch("SIGNAL", command)) {
    const int sig = std::atoi(s);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return 1;  // a signal whose default is not to end the program
  }
  if (const char* e = Switch("EXIT", command)) return std::atoi(e);
  return 0;
}
