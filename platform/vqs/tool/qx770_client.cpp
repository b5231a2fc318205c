// qx770-client: the client library from the command line.
//
//   qx770-client list
//   qx770-client status [-p N]
//   qx770-client watch [-p N] [--timeout S]
//   qx770-client print -p N [--copies C] [--size WxH --dpi D] [--sheet WxL] [--remove] [--timeout S] FILE[=WxH@DPI]...
//   qx770-client cancel -p N --order O [--print P]
//   qx770-client clear -p N --event E [--action A]
//   qx770-client release -p N
//
// print sends every FILE (raw 8-bit RGB, W x H pixels at D dpi, rows top to
// bottom) as one print of one order, fitted to the loaded roll, and follows
// the order to its end: "printer N: sent s/t, cut c/t". Exit status: 0 the
// order ended with every copy printed; 1 wrong usage (as more copies than
// the print road takes: "at most 999 copies of each print"); 2 a step was refused or
// failed; 3 no answer or no end in time; 4 the order ended otherwise (error
// or cancel). A failure names its step and the server's reply code. SIGINT or
// SIGTERM while it waits cancels the order; it then reports how each copy
// ended and exits with 4.
//
// cancel cancels an order (or one print of it) of any client of the printer
// that runs as the same user (of any client, for root); clear clears the
// printer's pending event E (its event code, or its id), answering it with
// action A. Both exit 0 when the server accepted, 2 when it refused.
//
// status shows who holds each printer (a client with an open order, a
// client's pause, maintenance mode or printer maintenance) and since when,
// and how many of its hosts each user holds; a refused order start says who
// holds the printer, a refused open who holds its hosts. release, for root
// (or the holder's own user), ends the hold of printer N: the holder's open
// order is cancelled and ended, its pauses are taken back, its maintenance
// mode and printer maintenance end; root's also closes every host that another
// user holds on the printer. It exits 0 once nothing holds the printer
// against other users.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filter_user.h"
#include "nsdk_limits.h"
#include "printer_state.h"
#include "vqs.h"
#include "vqs.hpp"

namespace {

enum Exit { kOk = 0, kUsage = 1, kFailed = 2, kTimeout = 3, kNotPrinted = 4 };

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const char* UnitText(std::uint32_t s) {
  static const char* const names[] = {"BOOT",    "IDLE_NG", "IDLE_OK", "PRINT_OK", "FPRINT_OK",
                                      "MAINTE",  "OFFLINE", "END",     "ERROR",    "POWERSAVE"};
  return s < 10 ? names[s] : "UNKNOWN";
}

int Usage() {
  std::fprintf(stderr,
               "usage: qx770-client list\n"
               "       qx770-client status [-p N]\n"
               "       qx770-client watch [-p N] [--timeout S]\n"
               "       qx770-client print -p N [--copies C] [--size WxH --dpi D] [--sheet WxL] [--remove] [--timeout S] "
               "FILE[=WxH@DPI]...\n"
               "       qx770-client cancel -p N --order O [--print P]\n"
               "       qx770-client clear -p N --event E [--action A]\n"
               "       qx770-client release -p N\n");
  return kUsage;
}

// Reports a failed step with the library's result and the reply it had.
int Fail(const std::string& step, int rc) {
  std::string text = "qx770-client: " + step + ": " + vqs::ResultText(rc);
  std::uint16_t code = 0;
  if (rc >= 0 && vqsGetLastReply(&code, nullptr, nullptr) == VQS_OK) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " (reply 0x%04x)", code);
    text += buf;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  return rc == VQS_E_TIMEOUT ? kTimeout : kFailed;
}

bool ParseUnsigned(const char* s, unsigned long max, unsigned long* out, int base = 10) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, base);
  if (*end != '\0' || v > max || s[0] == '-') return false;
  *out = v;
  return true;
}

struct Options {
  unsigned long printer = 0;
  unsigned long copies = 1;
  unsigned long width = 0, height = 0, dpi = 0;
  unsigned long sheetWidth = 0, sheetLength = 0;  // 0.1 mm; 0: the image's own size at dpi
  unsigned long timeout = 0;  // 0: the command's default
  bool remove = false;
  unsigned long order = 0, print = 0, event = 0, action = 0;
  std::vector<std::string> files;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](unsigned long max, unsigned long* out) { return i + 1 < argc && ParseUnsigned(argv[++i], max, out); };
    if (a == "-p") {
      if (!next(16, &o.printer) || o.printer == 0) return false;
    } else if (a == "--copies") {
      if (!next(100000, &o.copies) || o.copies == 0) return false;
    } else if (a == "--dpi") {
      if (!next(9600, &o.dpi) || o.dpi == 0) return false;
    } else if (a == "--timeout") {
      if (!next(86400, &o.timeout) || o.timeout == 0) return false;
    } else if (a == "--order" || a == "--print" || a == "--event" || a == "--action") {
      unsigned long* field = a == "--order" ? &o.order : a == "--print" ? &o.print : a == "--event" ? &o.event : &o.action;
      if (i + 1 >= argc || !ParseUnsigned(argv[++i], 0xFFFFFFFFul, field, 0)) return false;
    } else if (a == "--remove") {
      o.remove = true;
    } else if (a == "--size") {
      if (i + 1 >= argc) return false;
      std::string v = argv[++i];
      auto x = v.find('x');
      if (x == std::string::npos || !ParseUnsigned(v.substr(0, x).c_str(), 100000, &o.width) ||
          !ParseUnsigned(v.substr(x + 1).c_str(), 100000, &o.height) || o.width == 0 || o.height == 0)
        return false;
    } else if (a == "--sheet") {
      if (i + 1 >= argc) return false;
      std::string v = argv[++i];
      auto x = v.find('x');
      if (x == std::string::npos || !ParseUnsigned(v.substr(0, x).c_str(), 100000, &o.sheetWidth) ||
          !ParseUnsigned(v.substr(x + 1).c_str(), 100000, &o.sheetLength) || o.sheetWidth == 0 || o.sheetLength == 0)
        return false;
    } else if (!a.empty() && a[0] == '-') {
      return false;
    } else {
      o.files.push_back(a);
    }
  }
  return true;
}

// The registered printers (empty on failure, with rc telling why).
std::vector<VQS_RegistPrinter> Registered(int& rc) {
  std::uint32_t size = 0;
  rc = vqsGetRegistPrinterList(nullptr, &size);
  if (rc != VQS_OK) return {};
  std::vector<VQS_RegistPrinter> list(size / sizeof(VQS_RegistPrinter));
  size = static_cast<std::uint32_t>(list.size() * sizeof(VQS_RegistPrinter));
  rc = vqsGetRegistPrinterList(list.data(), &size);
  list.resize(size / sizeof(VQS_RegistPrinter));
  return list;
}

// "uid U (host H: open order 0xO, a pause, maintenance mode, printer
// maintenance) since YYYY-MM-DD hh:mm:ss UTC, N s ago"
std::string HoldText(const VQS_PrinterHold& hold) {
  std::string what;
  char buf[64];
  if (hold.what & VQS_HOLD_OPEN_ORDER) {
    std::snprintf(buf, sizeof buf, "open order 0x%08X", hold.orderId);
    what = buf;
  }
  for (const auto& [bit, text] : {std::pair{VQS_HOLD_PAUSE, "a pause"}, std::pair{VQS_HOLD_MAINTENANCE_MODE, "maintenance mode"},
                                  std::pair{VQS_HOLD_MAINTENANCE, "printer maintenance"}})
    if (hold.what & bit) what += (what.empty() ? "" : ", ") + std::string(text);
  const std::time_t t = static_cast<std::time_t>(hold.since);
  std::tm tm{};
  char when[32] = "?";
  if (::gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  const long long ago = static_cast<long long>(std::time(nullptr)) - hold.since;
  std::snprintf(buf, sizeof buf, "uid %u (host %u: ", hold.uid, hold.hPrinter & 0xFFu);
  return std::string(buf) + what + ") since " + when + ", " + std::to_string(ago < 0 ? 0 : ago) + " s ago";
}

// The hold of printer p as one line of text; empty when nothing holds it.
std::string HeldBy(unsigned int p) {
  VQS_PrinterHold hold{};
  if (vqsGetPrinterHold(p, &hold) != VQS_OK || hold.what == 0) return "";
  return HoldText(hold);
}

// "uid 65534: 12, uid 0: 1" (most first); "none" when no host is taken.
std::string HostsText(const VQS_PrinterHosts& hosts) {
  std::string text;
  for (std::uint32_t i = 0; i < hosts.users; ++i)
    text += (text.empty() ? "" : ", ") + ("uid " + std::to_string(hosts.uid[i])) + ": " + std::to_string(hosts.hosts[i]);
  if (hosts.others > 0) text += ", others: " + std::to_string(hosts.others);
  return text.empty() ? "none" : text;
}

// The hosts that users other than root (and other than `besides`, when
// given) hold on printer p.
std::uint32_t HostsOfOtherUsers(const VQS_PrinterHosts& hosts, std::optional<std::uint32_t> besides = std::nullopt) {
  std::uint32_t n = hosts.others;
  for (std::uint32_t i = 0; i < hosts.users; ++i)
    if (hosts.uid[i] != 0 && hosts.uid[i] != besides) n += hosts.hosts[i];
  return n;
}

// The print path's user (the printing system's filter user), for whom the
// print server keeps a host of each printer beside root's; none when it is
// root or not known.
std::optional<std::uint32_t> PrintPathUser() {
  FilterUserId user;
  std::string why;
  if (!FilterUser(&user, &why) || user.uid == 0) return std::nullopt;
  return static_cast<std::uint32_t>(user.uid);
}

// Why an open of printer p may have been refused, from who holds its hosts;
// empty when they tell nothing.
std::string OpenRefusalText(unsigned int p) {
  VQS_PrinterHosts hosts{};
  if (vqsGetPrinterHosts(p, &hosts) != VQS_OK || hosts.share == 0) return "";
  const std::uint32_t me = static_cast<std::uint32_t>(::geteuid());
  std::uint32_t mine = 0;
  for (std::uint32_t i = 0; i < hosts.users; ++i)
    if (hosts.uid[i] == me) mine = hosts.hosts[i];
  const std::string who = " (hosts held: " + HostsText(hosts) + ")";
  if (me != 0 && mine >= hosts.share)
    return "uid " + std::to_string(me) + " holds " + std::to_string(mine) + " of printer " + std::to_string(p) +
           "'s 16 hosts, its share: as many as one user other than root may hold" + who;
  const std::optional<std::uint32_t> printPath = PrintPathUser();
  if (hosts.taken >= 16 || (me != 0 && HostsOfOtherUsers(hosts) >= 15))
    return "every host of printer " + std::to_string(p) + " that it may take is taken" + who;
  // A user other than the print path's leaves one more for the print path.
  if (me != 0 && me != printPath && HostsOfOtherUsers(hosts, printPath) >= 14)
    return "every host of printer " + std::to_string(p) + " that it may take is taken, the rest kept for the print " +
           "path and root" + who;
  return "";
}

// The printer's estimate of the prints its roll has left, which the record
// keeps in hundredths of a print.
std::string RemainText(std::uint32_t hundredths) {
  char text[48];
  if (hundredths % 100 != 0) std::snprintf(text, sizeof text, "%.2f prints", hundredths / 100.0);
  else std::snprintf(text, sizeof text, "%u %s", hundredths / 100, hundredths == 100 ? "print" : "prints");
  return text;
}

int List() {
  int rc;
  auto list = Registered(rc);
  if (rc != VQS_OK) return Fail("printer list", rc);
  if (list.empty()) std::printf("no registered printer\n");
  // Beside its state, what stops a printer, in its print queue's words: a
  // state of ready does not mean it prints (an ink emptied by its level).
  qx770::printfilter::ErrorTable table;
  std::string why;
  if (!list.empty() && !table.Load(&why)) std::fprintf(stderr, "error messages: %s\n", why.c_str());
  for (const auto& e : list) {
    VQS_PrinterRecord r{};
    std::string faults;
    if (vqsGetPrinterInfo(e.printerNo, &r) == VQS_OK)
      faults = qx770::printfilter::ListFaults(qx770::printfilter::DescribePrinter(e.printerNo, e.serial, r, table));
    std::printf("printer %u  %s  %s%s%s\n", e.printerNo, e.serial, UnitText(e.unitState), faults.empty() ? "" : "  ",
                faults.c_str());
  }
  return kOk;
}

int Status(const Options& o) {
  int rc;
  auto list = Registered(rc);
  if (rc != VQS_OK) return Fail("printer list", rc);
  bool shown = false;
  for (const auto& e : list) {
    if (o.printer != 0 && e.printerNo != o.printer) continue;
    VQS_PrinterRecord r{};
    rc = vqsGetPrinterInfo(e.printerNo, &r);
    if (rc != VQS_OK) return Fail("status of printer " + std::to_string(e.printerNo), rc);
    shown = true;
    std::printf("printer %u  %s\n", e.printerNo, r.printerName);
    std::printf("  state     %s\n", UnitText(r.unitState));
    std::printf("  paper     type %u, width %.1f mm, remain %s\n", r.paperType, r.paperWidth / 10.0,
                RemainText(r.paperRemain).c_str());
    std::printf("  prints    reserved %u, printing %u, sent and not finished %u\n", r.sdkReserver, r.nowPrinting,
                r.drynessWaiting);
    std::printf("  errors   ");
    bool any = false;
    for (std::uint32_t c : r.errorCode)
      if (c != 0) {
        std::printf(" 0x%08X", c);
        any = true;
      }
    std::printf("%s\n", any ? "" : " none");
    std::printf("  versions  firmware %u.%u.%u, print engine %u.%u.%u\n", r.fwVersion[0], r.fwVersion[1],
                r.fwVersion[2], r.peVersion[0], r.peVersion[1], r.peVersion[2]);
    const std::string held = HeldBy(e.printerNo);
    std::printf("  held by   %s\n", held.empty() ? "nobody" : held.c_str());
    VQS_PrinterHosts hosts{};
    if (vqsGetPrinterHosts(e.printerNo, &hosts) == VQS_OK)
      std::printf("  hosts     %u of 16 taken (one user other than root: at most %u): %s\n", hosts.taken, hosts.share,
                  HostsText(hosts).c_str());
  }
  if (!shown) std::printf(o.printer ? "printer %lu is not registered\n" : "no registered printer\n", o.printer);
  return kOk;
}

unsigned int PrinterOf(std::uint32_t h) { return (h >> 28) + 1; }


void ShowNotice(const VQS_Notice& n) {
  unsigned int p = PrinterOf(n.hPrinter);
  if (n.code == VQS_NT_CMPLT && n.length >= sizeof(VQS_NtCmplt)) {
    VQS_NtCmplt c;
    std::memcpy(&c, n.body, sizeof c);
    if (c.kind == VQS_CMPLT_ORDER) {
      std::printf("printer %u: order 0x%08X ended, result %u\n", p, c.id, c.result);
    } else {
      static const char* const what[] = {"?", "cut", "ended by an error", "cancelled", "sent"};
      std::printf("printer %u: copy of print 0x%08X %s\n", p, c.id, c.result <= 4 ? what[c.result] : "?");
    }
  } else if (n.code == VQS_NT_EVENT && n.length >= sizeof(VQS_NtEvent)) {
    VQS_NtEvent e;
    std::memcpy(&e, n.body, sizeof e);
    std::printf("printer %u: event 0x%08X %s\n", p, e.eventCode, e.kind == 1 ? "raised" : "cleared");
  } else if (n.code == VQS_NT_UCHNG && n.length >= sizeof(VQS_NtUchng)) {
    VQS_NtUchng u;
    std::memcpy(&u, n.body, sizeof u);
    std::printf("printer %u: unit state %s -> %s\n", p, UnitText(u.oldState), UnitText(u.newState));
  } else {
    std::printf("printer %u: notice 0x%04X, %u bytes\n", p, n.code, n.length);
  }
  std::fflush(stdout);
}

int Watch(const Options& o) {
  std::vector<std::uint32_t> printers;
  if (o.printer != 0) {
    printers.push_back(static_cast<std::uint32_t>(o.printer));
  } else {
    int rc;
    for (const auto& e : Registered(rc)) printers.push_back(e.printerNo);
    if (rc != VQS_OK) return Fail("printer list", rc);
  }
  std::vector<std::uint32_t> handles;
  for (std::uint32_t p : printers) {
    std::uint32_t h = 0;
    int rc = vqsOpenPrinter(p, &h);
    if (rc != VQS_OK) {
      for (std::uint32_t x : handles) vqsClosePrinter(x, 0);
      return Fail("open printer " + std::to_string(p), rc);
    }
    std::printf("printer %u: watching\n", p);
    handles.push_back(h);
  }
  std::fflush(stdout);
  auto notice = std::make_unique<VQS_Notice>();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout ? o.timeout : 0);
  while (!g_stop && (o.timeout == 0 || std::chrono::steady_clock::now() < until)) {
    int rc = vqsWaitNotice(0, 500, notice.get());
    if (rc == VQS_OK) ShowNotice(*notice);
    else if (rc != VQS_E_TIMEOUT) return Fail("watch", rc);
  }
  for (std::uint32_t h : handles) vqsClosePrinter(h, 0);
  return kOk;
}

// One image of an order: its path and size, its pixels and resolution.
struct ImageArg {
  std::string path;
  std::uint32_t bytes = 0;
  unsigned long width = 0, height = 0, dpi = 0;
};

// FILE, or FILE=WxH@DPI for an image of its own size and resolution.
bool ParseImageArg(const std::string& arg, const Options& o, ImageArg* out) {
  out->path = arg;
  out->width = o.width;
  out->height = o.height;
  out->dpi = o.dpi;
  const auto eq = arg.rfind('=');
  if (eq == std::string::npos) return true;
  const std::string spec = arg.substr(eq + 1);
  const auto x = spec.find('x'), at = spec.find('@');
  if (x == std::string::npos || at == std::string::npos || at < x) return false;
  out->path = arg.substr(0, eq);
  return ParseUnsigned(spec.substr(0, x).c_str(), 100000, &out->width) &&
         ParseUnsigned(spec.substr(x + 1, at - x - 1).c_str(), 100000, &out->height) &&
         ParseUnsigned(spec.substr(at + 1).c_str(), 9600, &out->dpi) && out->width && out->height && out->dpi;
}

// A refused open, with who holds the printer's hosts when that explains it.
int OpenFailed(unsigned int p, int rc) {
  const int status = Fail("open printer " + std::to_string(p), rc);
  const std::string why = rc > 0 ? OpenRefusalText(p) : "";
  if (!why.empty()) std::fprintf(stderr, "qx770-client: %s\n", why.c_str());
  return status;
}

int Print(const Options& o) {
  if (o.printer == 0 || o.files.empty()) return Usage();
  if (!nsdk::CopiesAllowed(o.copies)) {
    std::fprintf(stderr, "qx770-client: %s\n", nsdk::CopiesRefusal(o.copies).c_str());
    return kUsage;
  }
  const unsigned long timeoutSec = o.timeout ? o.timeout : 600;
  std::vector<ImageArg> files;
  for (const std::string& f : o.files) {
    ImageArg img;
    if (!ParseImageArg(f, o, &img) || img.width == 0 || img.height == 0 || img.dpi == 0) return Usage();
    const std::uint64_t raster = static_cast<std::uint64_t>(img.width) * img.height * 3u;
    char resolved[PATH_MAX];
    struct stat st {};
    if (!::realpath(img.path.c_str(), resolved) || ::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "qx770-client: %s: not a readable file\n", img.path.c_str());
      return kFailed;
    }
    if (static_cast<std::uint64_t>(st.st_size) < raster) {
      std::fprintf(stderr, "qx770-client: %s: %lld bytes, %llu needed for %lux%lu RGB\n", img.path.c_str(),
                   static_cast<long long>(st.st_size), static_cast<unsigned long long>(raster), img.width, img.height);
      return kFailed;
    }
    if (std::strlen(resolved) >= sizeof(VQS_PrintRequest{}.imageFileName)) {
      std::fprintf(stderr, "qx770-client: %s: path too long\n", img.path.c_str());
      return kFailed;
    }
    img.path = resolved;
    img.bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(st.st_size, 0xFFFFFFFFu));
    files.push_back(img);
  }
  vqsSetTimeout(static_cast<std::uint32_t>(std::min<unsigned long>(timeoutSec * 1000, VQS_DEFAULT_TIMEOUT_MS)));
  const unsigned int p = static_cast<unsigned int>(o.printer);
  std::uint32_t h = 0;
  int rc = vqsOpenPrinter(p, &h);
  if (rc != VQS_OK) return OpenFailed(p, rc);
  auto giveUp = [&](int status) {
    vqsClosePrinter(h, 1);
    return status;
  };
  std::uint32_t orderId = 0;
  rc = vqsStartOrder(h, &orderId, 0);
  if (rc != VQS_OK) {
    const int status = Fail("start order on printer " + std::to_string(p), rc);
    const std::string held = HeldBy(p);
    if (!held.empty()) std::fprintf(stderr, "qx770-client: printer %u is held by %s\n", p, held.c_str());
    return giveUp(status);
  }
  std::printf("printer %u: order 0x%08X started\n", p, orderId);
  for (const ImageArg& img : files) {
    // The sheet: as given (a print size such as 4R, 1520x1020), else the
    // image's own size at its resolution.
    const std::int32_t sizeB =
        o.sheetWidth ? static_cast<std::int32_t>(o.sheetWidth)
                     : static_cast<std::int32_t>((static_cast<std::uint64_t>(img.width) * 254 + img.dpi / 2) / img.dpi);
    const std::int32_t sizeA =
        o.sheetLength ? static_cast<std::int32_t>(o.sheetLength)
                      : static_cast<std::int32_t>((static_cast<std::uint64_t>(img.height) * 254 + img.dpi / 2) / img.dpi);
    const std::string& path = img.path;
    VQS_Picture picture{};
    rc = vqsConvertPictureSizeForDriver(h, sizeA, sizeB, 1, 1, static_cast<std::int32_t>(img.dpi),
                                        VQS_Margins{0, 0, 0, 0}, &picture);
    if (rc != VQS_OK) {
      vqsEndOrder(h, orderId);
      return giveUp(Fail("fit " + path + " to the roll", rc));
    }
    picture.pixelWidth = static_cast<std::int32_t>(img.width);
    picture.pixelHeight = static_cast<std::int32_t>(img.height);
    VQS_PrintRequest request{};
    vqs::RequestFromPicture(picture, path.c_str(), img.bytes, 0, request);
    request.orderId = orderId;
    request.imageSourceType = 2;
    request.copies = static_cast<std::uint32_t>(o.copies);
    request.paperType = 1;
    request.imageQuality = 1;
    request.autoPaperFit = 1;
    request.cutNumber = 1;
    request.resoConvMethod = 1;
    request.border = 1;
    request.fullBleedMode = 1;
    request.removeImage = o.remove ? 1 : 0;
    std::uint32_t printId = 0;
    rc = vqsStartPrint(h, &request, &printId);
    if (rc != VQS_OK) {
      int status = Fail("print request for " + path, rc);
      if (rc == VQS_E_TIMEOUT)
        std::fprintf(stderr, "qx770-client: the server took the order but did not answer the print request\n");
      vqsEndOrder(h, orderId);
      return giveUp(status);
    }
    std::printf("printer %u: print 0x%08X: %s\n", p, printId, path.c_str());
  }
  rc = vqsEndOrder(h, orderId);
  if (rc != VQS_OK) return giveUp(Fail("end order", rc));
  std::fflush(stdout);

  const unsigned long total = files.size() * o.copies;
  VQS_OrderProgress progress{};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  bool cancelSent = false;
  std::uint32_t shown = 0;
  std::uint64_t dropped = 0, droppedShown = 0, closed = 0, closedShown = 0;
  vqsGetDroppedFrames(&droppedShown);
  vqsGetClosedConnections(&closedShown);
  while (!progress.ended) {
    if (g_stop && !cancelSent) {
      // Interrupted: the order is cancelled and followed to its end.
      cancelSent = true;
      std::printf("printer %u: interrupted, cancelling order 0x%08X\n", p, orderId);
      std::fflush(stdout);
      rc = vqsCancel(h, orderId, 0, 0);
      if (rc != VQS_OK) Fail("cancel order", rc);
      until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // In slices, so an interruption is seen and the progress shown.
    rc = vqsWaitOrder(h, orderId, static_cast<std::uint32_t>(std::min<long long>(left.count(), 500)), &progress);
    if (rc != VQS_OK && rc != VQS_E_TIMEOUT) return giveUp(Fail("wait for the order", rc));
    if (vqsGetDroppedFrames(&dropped) == VQS_OK && dropped != droppedShown) {
      // Someone other than the print server wrote to this client.
      droppedShown = dropped;
      std::fprintf(stderr, "qx770-client: %llu frames not from the print server dropped\n",
                   static_cast<unsigned long long>(dropped));
    }
    if (vqsGetClosedConnections(&closed) == VQS_OK && closed != closedShown) {
      // Another user connected to this client's reply port.
      closedShown = closed;
      std::fprintf(stderr, "qx770-client: %llu connections not from the print server closed\n",
                   static_cast<unsigned long long>(closed));
    }
    const std::uint32_t seen = progress.sent + progress.printed + progress.cancelled + progress.failed;
    if (seen != shown) {
      shown = seen;
      std::printf("printer %u: sent %u/%lu, cut %u/%lu\n", p, progress.sent, total, progress.printed, total);
      std::fflush(stdout);
    }
  }
  const unsigned long sent = progress.sent, cut = progress.printed, failed = progress.failed,
                      cancelled = progress.cancelled;
  const int orderResult = progress.ended ? static_cast<int>(progress.result) : -1;
  if (orderResult < 0) {
    std::fprintf(stderr, "qx770-client: order 0x%08X did not end within %lu s (sent %lu/%lu, cut %lu/%lu)\n", orderId,
                 timeoutSec, sent, total, cut, total);
    return giveUp(kTimeout);
  }
  std::printf("printer %u: order 0x%08X ended, result %d\n", p, orderId, orderResult);
  std::printf("printer %u: copies printed %lu, cancelled %lu, failed %lu, of %lu\n", p, cut, cancelled, failed, total);
  std::fflush(stdout);
  if (vqsClosePrinter(h, 0) != VQS_OK) vqsClosePrinter(h, 1);
  if (cancelSent || orderResult != static_cast<int>(VQS_RESULT_PRINTED)) {
    std::fprintf(stderr, "qx770-client: order 0x%08X ended with result %d (%s)\n", orderId, orderResult,
                 orderResult == 3 ? "cancelled" : "error");
    return kNotPrinted;
  }
  return kOk;
}

// Opens printer N for a single request.
int WithPrinter(const Options& o, const std::string& what, int (*call)(std::uint32_t, const Options&)) {
  if (o.printer == 0) return Usage();
  std::uint32_t h = 0;
  int rc = vqsOpenPrinter(static_cast<std::uint32_t>(o.printer), &h);
  if (rc != VQS_OK) return OpenFailed(static_cast<unsigned int>(o.printer), rc);
  rc = call(h, o);
  int status = rc == VQS_OK ? kOk : Fail(what, rc);
  vqsClosePrinter(h, 0);
  if (status != kOk) return status;
  std::printf("printer %lu: %s done\n", o.printer, what.c_str());
  return kOk;
}

int Cancel(const Options& o) {
  if (o.order == 0) return Usage();
  return WithPrinter(o, "cancel", [](std::uint32_t h, const Options& x) {
    return vqsCancel(h, static_cast<std::uint32_t>(x.order), static_cast<std::uint32_t>(x.print), 1);
  });
}

// Ends the hold of printer N: the holder's open order is cancelled and
// ended, its pauses taken back (root's resume from a host without a pause),
// its maintenance mode and printer maintenance ended; root's release also
// closes the hosts that other users hold there.
int Release(const Options& o) {
  if (o.printer == 0) return Usage();
  const unsigned int p = static_cast<unsigned int>(o.printer);
  VQS_PrinterHold hold{};
  int rc = vqsGetPrinterHold(p, &hold);
  if (rc != VQS_OK) return Fail("hold of printer " + std::to_string(p), rc);
  VQS_PrinterHosts hosts{};
  const bool closeHosts = ::geteuid() == 0 && vqsGetPrinterHosts(p, &hosts) == VQS_OK && HostsOfOtherUsers(hosts) > 0;
  if (hold.what == 0 && !closeHosts) {
    std::printf("printer %u: nothing holds it\n", p);
    return kOk;
  }
  if (hold.what != 0) {
    const int status = WithPrinter(o, "release of " + HoldText(hold), [](std::uint32_t h, const Options& x) {
      VQS_PrinterHold held{};
      int r = vqsGetPrinterHold(static_cast<std::uint32_t>(x.printer), &held);
      if (r == VQS_OK && (held.what & VQS_HOLD_OPEN_ORDER))
        r = vqsCancel(h, held.orderId, 0, VQS_CANCEL_END_HOLD);
      if (r == VQS_OK && (held.what & VQS_HOLD_PAUSE)) r = vqsPrintControl(h, 2);
      if (r == VQS_OK && (held.what & (VQS_HOLD_MAINTENANCE_MODE | VQS_HOLD_MAINTENANCE)))
        r = vqsCancel(h, 0, 0, VQS_CANCEL_END_HOLD);
      return r;
    });
    if (status != kOk || !closeHosts) return status;
  }
  return WithPrinter(o, "closing of the hosts of other users (" + HostsText(hosts) + ")",
                     [](std::uint32_t h, const Options&) { return vqsCancel(h, 0, 0, VQS_CANCEL_CLOSE_HOSTS); });
}

int Clear(const Options& o) {
  if (o.event == 0) return Usage();
  return WithPrinter(o, "clear", [](std::uint32_t h, const Options& x) {
    // A freshly opened host hears of the printer's pending events: the one
    // with code E gives its id; otherwise E is taken as the id itself.
    std::uint32_t id = static_cast<std::uint32_t>(x.event);
    auto notice = std::make_unique<VQS_Notice>();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      if (vqsWaitNotice(h, 200, notice.get()) != VQS_OK) continue;
      if (notice->code != VQS_NT_EVENT || notice->length < sizeof(VQS_NtEvent)) continue;
      VQS_NtEvent e;
      std::memcpy(&e, notice->body, sizeof e);
      if (e.kind == 1 && e.eventCode == x.event) {
        id = e.eventId;
        break;
      }
    }
    return vqsClearEvent(h, id, static_cast<std::uint32_t>(x.action));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  Options o;
  if (!ParseOptions(argc, argv, o)) return Usage();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  vqs::Session session;
  if (!session.ok()) return Fail("open the client library", session.result());
  if (command == "list") return List();
  if (command == "status") return Status(o);
  if (command == "watch") return Watch(o);
  if (command == "print") return Print(o);
  if (command == "cancel") return Cancel(o);
  if (command == "clear") return Clear(o);
  if (command == "release") return Release(o);
  return Usage();
}
