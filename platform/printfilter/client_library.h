// The client library as the print queue's filter and backend use it: loaded
// at run time by its path in the installation (ModulePath.INI), never
// linked, and opened with vqsOpenSdk for the life of the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vqs.h"

namespace qx770::printfilter {

class ClientLibrary {
 public:
  ClientLibrary() = default;
  ~ClientLibrary();
  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;

  // False with the reason when it cannot be loaded or opened.
  bool Open(std::string* why);
  // The registered printers; false with the reason when they cannot be read.
  bool Registered(std::vector<VQS_RegistPrinter>* printers, std::string* why);
  // The registered printer with this serial number; false with the reason
  // when there is none.
  bool Find(const std::string& serial, VQS_RegistPrinter* printer, std::string* why);
  int Record(std::uint32_t printerNo, VQS_PrinterRecord* record) { return info_(printerNo, record); }

  // Whether the library has the calls that follow an order by its id.
  bool Follows() const { return follows_; }
  // Following an order on a host of its own (the calls of vqs.h; only when
  // Follows()).
  int OpenPrinter(std::uint32_t printerNo, std::uint32_t* handle) { return openPrinter_(printerNo, handle); }
  int Close(std::uint32_t handle) { return closePrinter_(handle, 0); }
  // Opens printer `printerNo` on a host of its own and closes it again: the
  // result of the open. Only a running print server answers it (one that was
  // killed leaves its status store, whose printers are still read).
  int Probe(std::uint32_t printerNo) {
    std::uint32_t handle = 0;
    const int rc = OpenPrinter(printerNo, &handle);
    if (rc == VQS_OK) Close(handle);
    return rc;
  }
  int FollowOrder(std::uint32_t handle, std::uint32_t orderId, std::uint32_t ownerUid, VQS_OrderProgress* progress) {
    return follow_(handle, orderId, ownerUid, progress);
  }
  // FollowOrder, and *awaiting: the order's copies whose cut the print
  // server does not know yet, since the printer was unplugged while it held
  // them (0 from a library that does not tell it).
  int FollowOrderAway(std::uint32_t handle, std::uint32_t orderId, std::uint32_t ownerUid,
                      VQS_OrderProgress* progress, std::uint32_t* awaiting) {
    *awaiting = 0;
    return followAway_ ? followAway_(handle, orderId, ownerUid, progress, awaiting)
                       : follow_(handle, orderId, ownerUid, progress);
  }
  int WaitOrder(std::uint32_t handle, std::uint32_t orderId, std::uint32_t timeoutMs, VQS_OrderProgress* progress) {
    return waitOrder_(handle, orderId, timeoutMs, progress);
  }
  // Cancels another host's order (root's forced cancel).
  int CancelOrder(std::uint32_t handle, std::uint32_t orderId) {
    return cancel_(handle, orderId, 0, VQS_CANCEL_FORCED);
  }
  // The handle's next notice (events, and completions not taken yet).
  int WaitNotice(std::uint32_t handle, std::uint32_t timeoutMs, VQS_Notice* notice) {
    return waitNotice_(handle, timeoutMs, notice);
  }
  // Answers a pending event of the printer (the cancel button's pause).
  int ClearEvent(std::uint32_t handle, std::uint32_t eventId) { return clearEvent_(handle, eventId, 0); }
  // Who holds the printer (another host's open order or pause); not VQS_OK
  // when the library lacks the call or the store cannot be read.
  int Hold(std::uint32_t printerNo, VQS_PrinterHold* hold) {
    return hold_ ? hold_(printerNo, hold) : VQS_E_NOT_OPEN;
  }
  // Who holds the printer's hosts; not VQS_OK when the library lacks the
  // call or the store cannot be read.
  int Hosts(std::uint32_t printerNo, VQS_PrinterHosts* hosts) {
    return hosts_ ? hosts_(printerNo, hosts) : VQS_E_NOT_OPEN;
  }

 private:
  template <typename F>
  bool Symbol(F* slot, const char* name);

  void* handle_ = nullptr;
  bool opened_ = false;
  bool follows_ = false;
  decltype(&vqsOpenSdk) open_ = nullptr;
  decltype(&vqsCloseSdk) close_ = nullptr;
  decltype(&vqsGetRegistPrinterList) list_ = nullptr;
  decltype(&vqsGetPrinterInfo) info_ = nullptr;
  decltype(&vqsOpenPrinter) openPrinter_ = nullptr;
  decltype(&vqsClosePrinter) closePrinter_ = nullptr;
  decltype(&vqsFollowOrder) follow_ = nullptr;
  decltype(&vqsFollowOrderAway) followAway_ = nullptr;
  decltype(&vqsWaitOrder) waitOrder_ = nullptr;
  decltype(&vqsCancel) cancel_ = nullptr;
  decltype(&vqsWaitNotice) waitNotice_ = nullptr;
  decltype(&vqsClearEvent) clearEvent_ = nullptr;
  decltype(&vqsGetPrinterHold) hold_ = nullptr;
  decltype(&vqsGetPrinterHosts) hosts_ = nullptr;
};

// Why the print path's user `pathUser` finds no host of a printer whose
// hosts are held as `hosts` says (as the print server shares them: one user
// other than root holds at most `share`, and the users other than root leave
// one for root), in words naming who holds them; "" when it finds one.
std::string HostsTakenWords(const VQS_PrinterHosts& hosts, std::uint32_t pathUser);

// A registered printer's serial number as a text.
std::string Serial(const VQS_RegistPrinter& printer);

// What a result of the client library (or of the print server, passed on)
// means, in words a queue's user reads: never the number itself.
std::string ResultWords(int result);

// A printer's hold in words, as a queue job's message names it: "a pause of
// uid 0", "maintenance mode of uid 65534", "printer maintenance of uid
// 65534", "an order uid 1000 is making" (the first of them that holds).
std::string HoldWords(const VQS_PrinterHold& hold);

// The serial number a queue's device URI names ("" when none).
std::string UriSerial(const std::string& uri);

}  // namespace qx770::printfilter
