// Stand-in of the maintenance application. It records its start; with the
// command "snaplogsave" it saves the printer's logs into the folder given
// after "/P1": a file "Tavelin_args.txt" with its arguments, one a line
// (empty arguments kept), and a file "PrinterLog.log".
//
// QX770_TAVELIN_WAIT_FOR=PATH makes it wait (at most 30 s) until PATH
// exists; QX770_TAVELIN_DELAY_MS=N makes it take N ms (on the clock seam, so
// QX770_TIME_SCALE speeds it up) before it ends; QX770_TAVELIN_EXIT=N makes
// it end with status N (default 0).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

int main(int argc, char** argv) {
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
  if (const char* d = std::getenv("QX770_TAVELIN_DELAY_MS")) nsdk::clk::SleepMs(std::atoi(d));
  if (command == "snaplogsave" && !folder.empty()) {
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    WriteNew(folder + "/Tavelin_args.txt", args);
    WriteNew(folder + "/PrinterLog.log", "printer log\n");
  }
  if (const char* e = std::getenv("QX770_TAVELIN_EXIT")) return std::atoi(e);
  return 0;
}
