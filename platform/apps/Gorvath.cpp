// Stand-in of the firmware-update dialog (arguments: the printer number and
// the show flag). It records its start (every argument kept) and, while it
// runs, each new content of the printer's display file
// "<installation folder>/fwupddataNN.dat" in data/standins/Gorvath.display:
// one line per change, its process id and the content in hexadecimal ("-"
// when the file is gone). It stays alive until it is killed or the program
// that started it is gone.
//
// QX770_GORVATH_EXIT=N makes it end at once with status N.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "nsdk_names.h"
#include "standin_record.h"

namespace {

// The display file's bytes in hexadecimal; "-" when it cannot be read.
std::string Content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "-";
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return qx770::standin::Hex(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  qx770::standin::RecordCall("Gorvath", argc, argv);
  if (const char* e = std::getenv("QX770_GORVATH_EXIT")) return std::atoi(e);
  const int printerNo = argc > 1 ? std::atoi(argv[1]) : 0;
  char name[32];
  std::snprintf(name, sizeof name, "fwupddata%02d.dat", printerNo);
  const std::string display = nsdk::names::InstallFile(name);
  const std::string record = qx770::standin::RecordFile("Gorvath", ".display");
  const std::string pid = std::to_string(::getpid());
  std::string last;  // nothing seen yet
  auto look = [&] {
    std::string now = Content(display);
    if (now == last) return;
    last = now;
    qx770::standin::AppendLine(record, pid + " " + now);
  };
  look();
  qx770::standin::StayAliveUntilKilled(look, 2);
  return 0;
}
