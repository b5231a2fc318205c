// QX770usb: the printing system's backend of the QX770usb scheme, the
// device URIs of Orvane's print queues
// ("QX770usb://QUORVEX/Stravelle%20QX770?serial=S").
//
//   QX770usb                                       lists the devices
//   QX770usb job-id user title copies options [file]  ends a job
//
// The printers are Orvane's registered printers, read through the client
// library named in ModulePath.INI ([Library] Path, below the root). Without
// arguments it prints one "direct" line per registered printer (none while
// Orvane is down). With a job it reads and discards what the filters pass on
// (the pages went to nvsd through rastertoqx770) and reports the state of the
// printer that the device URI names as the scheduler reads it: "STATE:"
// reasons (offline-report, media-empty-error, other-error) and the ink levels
// as "ATTR: marker-levels". It exits 0 in both cases; the job's success is
// the filter's.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nsdk_names.h"
#include "sdk_process.h"
#include "vqs.hpp"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr const char* kUriPrefix = "QX770usb://QUORVEX/Stravelle%20QX770?serial=";
// The ink levels (percent; black, cyan, magenta, yellow) in the printer
// record's print-engine part.
constexpr std::size_t kInkLevelsOffset = 340;
static_assert(kInkLevelsOffset + 4 * sizeof(std::int32_t) <= sizeof(VQS_PrinterRecord::printEngine));

// The client library, loaded by its path in the installation for the life of
// the object and opened with vqsOpenSdk.
class ClientLibrary {
 public:
  ~ClientLibrary() {
    if (opened_) close_();
    if (handle_) ::dlclose(handle_);
  }
  // False with the reason when it cannot be loaded or opened.
  bool Open(std::string* why) {
    std::string path;
    if (!ClientLibraryPath(&path, why)) return false;
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* err = ::dlerror();
      *why = "cannot load the client library: " + std::string(err ? err : path);
      return false;
    }
    open_ = Symbol<decltype(&vqsOpenSdk)>("vqsOpenSdk");
    close_ = Symbol<decltype(&vqsCloseSdk)>("vqsCloseSdk");
    list_ = Symbol<decltype(&vqsGetRegistPrinterList)>("vqsGetRegistPrinterList");
    info_ = Symbol<decltype(&vqsGetPrinterInfo)>("vqsGetPrinterInfo");
    if (!open_ || !close_ || !list_ || !info_) {
      *why = "the client library lacks an entry point";
      return false;
    }
    int rc = open_();
    if (rc != VQS_OK) {
      *why = "the client library did not open: " + vqs::ResultText(rc);
      return false;
    }
    opened_ = true;
    return true;
  }
  // The registered printers; false with the reason when they cannot be read.
  bool Registered(std::vector<VQS_RegistPrinter>* printers, std::string* why) {
    std::uint32_t size = 0;
    int rc = list_(nullptr, &size);
    if (rc == VQS_OK) {
      printers->resize(size / sizeof(VQS_RegistPrinter));
      size = static_cast<std::uint32_t>(printers->size() * sizeof(VQS_RegistPrinter));
      rc = list_(printers->data(), &size);
      printers->resize(size / sizeof(VQS_RegistPrinter));
    }
    if (rc != VQS_OK) *why = vqs::ResultText(rc);
    return rc == VQS_OK;
  }
  int Record(std::uint32_t printerNo, VQS_PrinterRecord* record) { return info_(printerNo, record); }

 private:
  template <typename F>
  F Symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }
  void* handle_ = nullptr;
  bool opened_ = false;
  decltype(&vqsOpenSdk) open_ = nullptr;
  decltype(&vqsCloseSdk) close_ = nullptr;
  decltype(&vqsGetRegistPrinterList) list_ = nullptr;
  decltype(&vqsGetPrinterInfo) info_ = nullptr;
};

std::string Serial(const VQS_RegistPrinter& p) { return std::string(p.serial, strnlen(p.serial, sizeof p.serial)); }

int ListDevices() {
  ClientLibrary library;
  std::string why;
  std::vector<VQS_RegistPrinter> printers;
  if (!library.Open(&why) || !library.Registered(&printers, &why)) {
    std::fprintf(stderr, "DEBUG: no QX770 printers: %s\n", why.c_str());
    return kOk;
  }
  for (const auto& p : printers) {
    const std::string serial = Serial(p);
    // Only a serial that may stand in a URI as it is.
    if (!nsdk::names::IsSafeName(serial)) continue;
    std::printf("direct %s%s \"QUORVEX QX770\" \"QUORVEX QX770 %s\" \"MFG:QUORVEX;MDL:QX770;SN:%s;\"\n", kUriPrefix,
                serial.c_str(), serial.c_str(), serial.c_str());
  }
  std::fflush(stdout);
  return kOk;
}

// The serial number the device URI names ("" when none).
std::string UriSerial(const std::string& uri) {
  std::size_t at = uri.find("serial=");
  if (at == std::string::npos) return {};
  at += 7;
  std::size_t stop = uri.find('&', at);
  return uri.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

// Reads the job's data to its end and drops it; the bytes read, or -1.
long long Discard(int fd) {
  char buf[65536];
  long long total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    total += n;
  }
}

// The state reasons the backend sets, all of them cleared first.
constexpr const char* kReasons = "offline-report,media-empty-error,other-error";

void ReportOffline(const std::string& why) {
  std::fprintf(stderr, "STATE: -%s\nSTATE: +offline-report\nINFO: The printer is offline: %s\n", kReasons, why.c_str());
}

void ReportState(const std::string& serial) {
  ClientLibrary library;
  std::string why;
  std::vector<VQS_RegistPrinter> printers;
  if (!library.Open(&why) || !library.Registered(&printers, &why)) return ReportOffline(why);
  const VQS_RegistPrinter* printer = nullptr;
  for (const auto& p : printers)
    if (!serial.empty() && Serial(p) == serial) printer = &p;
  if (!printer) return ReportOffline("no registered printer has the serial number \"" + serial + "\"");
  VQS_PrinterRecord record{};
  int rc = library.Record(printer->printerNo, &record);
  if (rc != VQS_OK) return ReportOffline("its state cannot be read: " + vqs::ResultText(rc));

  std::int32_t inks[4];
  std::memcpy(inks, record.printEngine + kInkLevelsOffset, sizeof inks);
  std::string levels;
  for (std::int32_t level : inks)
    levels += (levels.empty() ? "" : ",") + std::to_string(level >= 0 && level <= 100 ? level : -1);
  std::fprintf(stderr,
               "ATTR: marker-colors=#000000,#00FFFF,#FF00FF,#FFFF00 marker-names=Black,Cyan,Magenta,Yellow "
               "marker-types=ink,ink,ink,ink marker-levels=%s\n",
               levels.c_str());

  std::string set;
  if (record.unitState == VQS_UNIT_OFFLINE) set += ",offline-report";
  // A loaded roll with nothing left on it.
  if (record.unitState != VQS_UNIT_OFFLINE && record.paperWidth != 0 && record.paperRemain == 0)
    set += ",media-empty-error";
  if (record.unitState == VQS_UNIT_ERROR) set += ",other-error";
  std::fprintf(stderr, "STATE: -%s\n", kReasons);
  if (!set.empty()) std::fprintf(stderr, "STATE: +%s\n", set.c_str() + 1);
  std::fprintf(stderr, "INFO: Printer %u (%s): unit state %u, inks %s %%\n", printer->printerNo, serial.c_str(),
               record.unitState, levels.c_str());
}

int EndJob(int argc, char** argv) {
  const char* env = std::getenv("DEVICE_URI");
  std::string uri = env && *env ? env : argv[0];
  int fd = 0;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "ERROR: Cannot read %s: %s\n", argv[6], std::strerror(errno));
      return kFailed;
    }
  }
  long long bytes = Discard(fd);
  if (fd != 0) ::close(fd);
  if (bytes < 0) {
    std::fprintf(stderr, "ERROR: Cannot read the job's data: %s\n", std::strerror(errno));
    return kFailed;
  }
  std::fprintf(stderr, "DEBUG: %lld bytes from the filters dropped (the pages went to the print-path service)\n",
               bytes);
  ReportState(UriSerial(uri));
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc == 1) return ListDevices();
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: QX770usb job-id user title copies options [file]\n");
    return kFailed;
  }
  return EndJob(argc, argv);
}
