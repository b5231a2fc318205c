#include "print_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "xpc/xpc.h"

namespace qx770::printfilter {

namespace {

// nvsd answers once every page is queued; printing goes on after that.
constexpr nsdk::clk::Millis kReplyWaitMs = 600000;

std::string Errno() { return std::strerror(errno); }

}  // namespace

bool SpoolFolder::Make(std::string* why) {
  const std::string root = nsdk::names::Path("/var/spool/qx770");
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    *why = "cannot make " + root + ": " + ec.message();
    return false;
  }
  std::string folder = root + "/job.XXXXXX";
  if (!::mkdtemp(folder.data())) {
    *why = "cannot make a spool folder in " + root + ": " + Errno();
    return false;
  }
  ::chmod(folder.c_str(), 0755);
  path_ = folder;
  return true;
}

PageFile::~PageFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool PageFile::Create(const std::string& path, std::string* why) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    *why = "cannot write " + path + ": " + Errno();
    return false;
  }
  ::fchmod(fd_, 0644);
  path_ = path;
  return true;
}

bool PageFile::Write(const void* data, std::size_t size, std::string* why) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t done = 0; done < size;) {
    ssize_t w = ::write(fd_, p + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *why = "cannot write " + path_ + ": " + (w < 0 ? Errno() : std::string("nothing written"));
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool PageFile::Close(std::string* why) {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    *why = "cannot write " + path_ + ": " + Errno();
    return false;
  }
  return true;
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
  PageFile out;
  if (!out.Create(to, why)) {
    ::close(in);
    return false;
  }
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
    if (!out.Write(buf, static_cast<std::size_t>(n), why)) {
      ok = false;
      break;
    }
  }
  ok = out.Close(why) && ok;
  ::close(in);
  if (!ok) *why = "cannot copy " + from;
  return ok;
}

std::string PageDescription(const PrintJob& job) {
  return "CopyCount=" + job.copies + ",PageNum=" + std::to_string(job.pages) + ",JobNumber=" + job.job +
         ",Format=raw,PaperWid=" + job.width + ",PaperHei=" + job.height + ",PictureVal=" + job.picture1 +
         ",PictureV2=" + job.picture2 + ",ResolutionVal=" + job.resolution + "," + job.base;
}

HandOver SendToService(const PrintJob& job, bool privileged) {
  HandOver out;
  xpc::Dictionary msg;
  if (!msg.SetString("prnFileInfo", PageDescription(job)) || !msg.SetString("DeviceURI", job.uri) ||
      !msg.SetString("cupsOption", job.options) ||
      (job.margin && !msg.SetString("NVSFullBleedMargin", *job.margin))) {
    out.why = "a value of the job cannot be sent";
    return out;
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  xpc::Result result;
  auto conn = xpc::Connect(kServiceName, privileged);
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
  bool answered;
  {
    std::unique_lock<std::mutex> lock(mutex);
    answered = nsdk::clk::WaitFor(cv, lock, kReplyWaitMs, [&] { return done; });
  }
  // Cancelling runs a reply handler that has not run yet, so none outlives
  // this frame.
  conn->Cancel();
  if (!answered) {
    out.why = "no answer from " + std::string(kServiceName);
    return out;
  }
  if (result.error != xpc::Error::kNone) {
    out.why = std::string("service ") + kServiceName + ": " + xpc::ErrorName(result.error);
    return out;
  }
  if (!result.reply.GetU64("result", &out.result)) {
    out.why = "answer without a result";
    return out;
  }
  out.answered = true;
  return out;
}

}  // namespace qx770::printfilter
