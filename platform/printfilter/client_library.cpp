/*
 * Loads the print server's client library at run time and puts its answers into words for a
 * queue's messages. Open must succeed before the calls that go through the function pointers,
 * since it fills them from the library's symbols and then starts the library. Required symbols
 * make Open fail when missing, while optional ones stay null or clear follows_, which callers
 * test. The free functions need no open library: they work on records and results already
 * obtained.
 */
#include "client_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "sdk_process.h"
#include "vqs.hpp"

namespace qx770::printfilter {

ClientLibrary::~ClientLibrary() {
  // Closing calls into the library's code, so it comes before the unloading. When Open failed
  // after dlopen, only the unloading is left to do.
  if (opened_) close_();
  if (handle_) ::dlclose(handle_);
}

// The slot is written even when the symbol is missing, and a null slot is how Hold, Hosts and
// FollowOrderAway see that the library lacks the call.
template <typename F>
bool ClientLibrary::Symbol(F* slot, const char* name) {
  *slot = reinterpret_cast<F>(::dlsym(handle_, name));
  return *slot != nullptr;
}

bool ClientLibrary::Open(std::string* why) {
  std::string path;
  if (!ClientLibraryPath(&path, why)) return false;
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* err = ::dlerror();
    *why = "cannot load the client library: " + std::string(err ? err : path);
    return false;
  }
  // Every symbol is looked up, also after a missing one.
  const int found = Symbol(&open_, "vqsOpenSdk") + Symbol(&close_, "vqsCloseSdk") +
                    Symbol(&list_, "vqsGetRegistPrinterList") + Symbol(&info_, "vqsGetPrinterInfo");
  const bool all = found == 4;
  // What following an order needs; a library without it still lists the
  // printers and their state.
  follows_ = Symbol(&openPrinter_, "vqsOpenPrinter") + Symbol(&closePrinter_, "vqsClosePrinter") +
                 Symbol(&follow_, "vqsFollowOrder") + Symbol(&waitOrder_, "vqsWaitOrder") +
                 Symbol(&cancel_, "vqsCancel") + Symbol(&waitNotice_, "vqsWaitNotice") +
                 Symbol(&clearEvent_, "vqsClearEvent") ==
             7;
  // Who holds a printer; a library without it lets a refused job end.
  (void)Symbol(&hold_, "vqsGetPrinterHold");
  // Who holds its hosts; a library without it lets a refused job end too.
  (void)Symbol(&hosts_, "vqsGetPrinterHosts");
  // Which copies an unplugged printer cut; a library without it tells none.
  (void)Symbol(&followAway_, "vqsFollowOrderAway");
  // Tested before open_ is called, which may itself be the null pointer.
  if (!all) {
    *why = "the client library lacks an entry point";
    return false;
  }
  int rc = open_();
  if (rc != VQS_OK) {
    *why = "the client library did not open: " + ResultWords(rc);
    return false;
  }
  opened_ = true;
  return true;
}

bool ClientLibrary::Registered(std::vector<VQS_RegistPrinter>* printers, std::string* why) {
  std::uint32_t size = 0;
  // With no buffer the call only gives the size in bytes. The second call fills the array and sets
  // the size again, so a list that became shorter in between is cut to the entries really written.
  int rc = list_(nullptr, &size);
  if (rc == VQS_OK) {
    printers->resize(size / sizeof(VQS_RegistPrinter));
    size = static_cast<std::uint32_t>(printers->size() * sizeof(VQS_RegistPrinter));
    rc = list_(printers->data(), &size);
    printers->resize(size / sizeof(VQS_RegistPrinter));
  }
  if (rc != VQS_OK) *why = ResultWords(rc);
  return rc == VQS_OK;
}

bool ClientLibrary::Find(const std::string& serial, VQS_RegistPrinter* printer, std::string* why) {
  std::vector<VQS_RegistPrinter> printers;
  if (!Registered(&printers, why)) return false;
  // An empty serial matches nothing, not even a printer whose own serial field is empty. The first
  // match is taken.
  for (const auto& p : printers)
    if (!serial.empty() && Serial(p) == serial) {
      *printer = p;
      return true;
    }
  *why = "no registered printer has the serial number \"" + serial + "\"";
  return false;
}

std::string HoldWords(const VQS_PrinterHold& hold) {
  // Several bits of `what` may be set: the first match in this order names the hold, and with none
  // of them set it is an open order.
  const std::string uid = "uid " + std::to_string(hold.uid);
  if (hold.what & VQS_HOLD_PAUSE) return "a pause of " + uid;
  if (hold.what & VQS_HOLD_MAINTENANCE) return "printer maintenance of " + uid;
  if (hold.what & VQS_HOLD_MAINTENANCE_MODE) return "maintenance mode of " + uid;
  return "an order " + uid + " is making";
}

std::string HostsTakenWords(const VQS_PrinterHosts& hosts, std::uint32_t pathUser) {
  constexpr std::uint32_t kHosts = 16;
  std::uint32_t own = 0, notRoot = hosts.others;
  std::string held;
  // `users` may count more users than the record lists, so the loop is bounded by the array's
  // length. The hosts of the unlisted ones count as not root's through `others`.
  const std::uint32_t listed = std::min<std::uint32_t>(hosts.users, VQS_HOST_USERS_LISTED);
  for (std::uint32_t i = 0; i < listed; ++i) {
    if (hosts.uid[i] == pathUser) own = hosts.hosts[i];
    if (hosts.uid[i] != 0) notRoot += hosts.hosts[i];
    held += (held.empty() ? "" : ", ") + ("uid " + std::to_string(hosts.uid[i])) + ": " +
            std::to_string(hosts.hosts[i]);
  }
  if (hosts.others > 0) held += ", others: " + std::to_string(hosts.others);
  const std::string who = " (hosts held: " + held + ")";
  if (hosts.taken >= kHosts) return "all of its 16 hosts are taken" + who;
  if (pathUser == 0) return "";
  // With a share of 8, a path user already holding 8 hosts is refused here, even if other hosts
  // are free.
  if (hosts.share != 0 && own >= hosts.share)
    return "the print path's user (uid " + std::to_string(pathUser) + ") holds " + std::to_string(own) +
           " of its 16 hosts, as many as one user other than root may" + who;
  // One host stays free for root: with 15 hosts held by users other than root, notRoot + 1 is 16
  // and the path's user gets none, though only 15 are taken.
  if (notRoot + 1 >= kHosts)
    return "users other than root hold " + std::to_string(notRoot) + " of its 16 hosts, the rest kept for root" + who;
  return "";
}

std::string ResultWords(int result) {
  switch (result) {
    case VQS_E_NOT_OPEN:
    case VQS_E_NO_SERVER:
    case VQS_E_TIMEOUT:
    case VQS_E_BAD_ARGUMENT:
    case VQS_E_UNKNOWN_HANDLE:
    case VQS_E_STORE:
    case VQS_E_PAGE_FILE:
    case VQS_E_BAD_REPLY:
    case VQS_E_RESOURCES:
    case VQS_E_NO_REPLY:
    case VQS_E_NOT_SERVER:
    case VQS_OK:
      return vqs::ResultText(result);
    default:
      break;
  }
  // For a code without a text of its own the sign decides: a positive one is worded as the
  // server's refusal, a negative one as the library's failure.
  return result > 0 ? "the print server refused it" : "the client library failed";
}

// The serial may fill its field without a terminating zero, so the length is bounded by the field.
std::string Serial(const VQS_RegistPrinter& p) { return std::string(p.serial, strnlen(p.serial, sizeof p.serial)); }

std::string UriSerial(const std::string& uri) {
  // Read as nvsd reads it, so that the filter, nvsd and the backend name one
  // printer for one URI.
  std::string serial;
  return DeviceUriSerial(uri, &serial) ? serial : std::string();
}

}  // namespace qx770::printfilter
