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
// 1 for another result, 2 when the job could not be handed over. The service
// must be root's unless --user-service is given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "xpc/xpc.h"

namespace {

constexpr const char* kServiceName = "com.quorvex.qx770";
// nvsd answers once every page is queued; printing goes on after that.
constexpr nsdk::clk::Millis kReplyWaitMs = 600000;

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

bool CopyPage(const std::string& from, const std::string& to, std::string* why) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *why = "cannot read " + from;
    return false;
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    *why = from + " is not a regular file";
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    *why = "cannot write " + to;
    return false;
  }
  ::fchmod(out, 0644);
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ok = ::close(out) == 0 && ok;
  ::close(in);
  if (!ok) *why = "cannot copy " + from;
  return ok;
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

  std::string spoolRoot = nsdk::names::Path("/var/spool/qx770");
  std::error_code ec;
  std::filesystem::create_directories(spoolRoot, ec);
  if (ec) return Fail("cannot make " + spoolRoot);
  std::string spool = spoolRoot + "/job.XXXXXX";
  if (!::mkdtemp(spool.data())) return Fail("cannot make a spool folder in " + spoolRoot);
  ::chmod(spool.c_str(), 0755);
  std::string base = spool + "/job_";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string why;
    if (!CopyPage(pages[i], base + std::to_string(i + 1) + ".raw", &why)) return Fail(why);
  }

  std::string info = "CopyCount=" + opt["copies"] + ",PageNum=" + std::to_string(pages.size()) +
                     ",JobNumber=" + opt["job"] + ",Format=raw,PaperWid=" + opt["width"] + ",PaperHei=" + opt["height"] +
                     ",PictureVal=" + opt["picture1"] + ",PictureV2=" + opt["picture2"] +
                     ",ResolutionVal=" + opt["resolution"] + "," + base;
  xpc::Dictionary msg;
  if (!msg.SetString("prnFileInfo", info) || !msg.SetString("DeviceURI", opt["uri"]) ||
      !msg.SetString("cupsOption", opt["options"]) ||
      (opt.count("margin") && !msg.SetString("NVSFullBleedMargin", opt["margin"])))
    return Fail("a value of the job cannot be sent");

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  xpc::Result result;
  auto conn = xpc::Connect(kServiceName, !userService);
  conn->SetEventHandler([](xpc::Error) {});
  conn->Resume();
  conn->SendWithReply(
      msg,
      [&](const xpc::Result& r) {
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        done = true;
        cv.notify_all();
      },
      nullptr);
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!nsdk::clk::WaitFor(cv, lock, kReplyWaitMs, [&] { return done; })) {
      lock.unlock();
      conn->Cancel();
      return Fail("no answer from " + std::string(kServiceName));
    }
  }
  conn->Cancel();
  if (result.error != xpc::Error::kNone)
    return Fail(std::string("service ") + kServiceName + ": " + xpc::ErrorName(result.error));
  std::uint64_t code = 0;
  if (!result.reply.GetU64("result", &code)) return Fail("answer without a result");
  std::printf("result=%llu\n", static_cast<unsigned long long>(code));
  return code == 0 ? 0 : 1;
}
