// qx770-filter: hands the rendered pages of one print job to nvsd, as the
// printing system's filter for a QX770 queue does.
//
//   qx770-filter --width PT --height PT --picture1 V --picture2 V
//                --resolution DPI [--copies N] [--job N] [--uri URI]
//                [--options TEXT] [--margin N] [--user-service] PAGE.raw...
//
// The pages (raw pages in the client library's driver-print form) are copied
// into a fresh spool folder below /var/spool/qx770 as job_1.raw, job_2.raw,
// ...; the message names them, the device URI (--uri, else DEVICE_URI), the
// printing options and the optional full-bleed margin. The first field of
// the page description is the number of copies of each page (--copies, 1
// unless told: the client library prints that many); the job number only
// labels the job. Prints "result=N" with nvsd's answer; exits 0 when N is 0,
// 1 for another result, 2 when the job could not be handed over. After an
// answer of 0 it waits until the print server has taken (removed) every
// page, then removes the spool folder; otherwise at once (exit 1 when the
// pages were not taken in time). The service must be root's unless
// --user-service is given.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "print_job.h"

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "qx770-filter: %s\n", why.c_str());
  return 2;
}

int Usage() {
  std::fprintf(stderr,
               "usage: qx770-filter --width PT --height PT --picture1 V --picture2 V --resolution DPI\n"
               "                    [--copies N] [--job N] [--uri URI] [--options TEXT] [--margin N]\n"
               "                    [--user-service] PAGE.raw...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  std::vector<std::string> pages;
  bool userService = false;
  const char* envUri = std::getenv("DEVICE_URI");
  if (envUri) opt["uri"] = envUri;
  opt["copies"] = "1";
  opt["job"] = "1";
  opt["options"] = "";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--user-service") {
      userService = true;
    } else if (a.rfind("--", 0) == 0) {
      if (i + 1 >= argc) return Usage();
      opt[a.substr(2)] = argv[++i];
    } else {
      pages.push_back(a);
    }
  }
  for (const char* need : {"uri", "width", "height", "picture1", "picture2", "resolution"})
    if (!opt.count(need)) return Usage();
  if (pages.empty()) return Usage();

  qx770::printfilter::SpoolFolder spool;
  std::string why;
  if (!spool.Make(&why)) return Fail(why);
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (!qx770::printfilter::CopyPage(pages[i], spool, static_cast<int>(i) + 1, &why)) return Fail(why);

  qx770::printfilter::PrintJob job;
  job.copies = opt["copies"];
  job.job = opt["job"];
  job.width = opt["width"];
  job.height = opt["height"];
  job.picture1 = opt["picture1"];
  job.picture2 = opt["picture2"];
  job.resolution = opt["resolution"];
  job.pages = static_cast<int>(pages.size());
  job.base = spool.Base();
  job.uri = opt["uri"];
  job.options = opt["options"];
  if (opt.count("margin")) job.margin = opt["margin"];
  qx770::printfilter::HandOver answer = qx770::printfilter::SendToService(job, !userService);
  if (!answer.answered) return Fail(answer.why);
  std::printf("result=%llu\n", static_cast<unsigned long long>(answer.result));
  std::fflush(stdout);
  if (answer.result != 0) return 1;
  if (!spool.AwaitPagesTaken(job.pages, &why)) {
    std::fprintf(stderr, "qx770-filter: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
