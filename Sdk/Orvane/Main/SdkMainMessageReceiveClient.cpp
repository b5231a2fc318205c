// Who is asking. Every connection from outside the process carries the owner
// of the client's socket, learnt from the kernel when it was accepted. A
// request is served for that user only: its source port is the reply port of
// the host it names (opened by the same user), or else a listening loopback
// socket of the same user that is none of the server's own receivers. A
// request that fails this is dropped unanswered, as one for a client that
// cannot be reached; the first of each connection is logged.
//
// Users are kept apart: a client acts on another host's orders, prints and
// holds (a forced cancel, the answer to another host's paper mismatch, a
// pause while another host has orders) only when that host is of its own
// user, or when it is root. Who holds a printer against other users (an
// open order, a pause) is kept in the status store for the clients to show.
//
// A printer's hosts are shared: one user other than root holds at most
// kHostShare of them (a closing host counts for its user until its orders
// have ended), the users other than root together leave kHostsKeptForRoot
// free, and the users other than root and the print path's user (the
// printing system's filter user) leave kHostsKeptForPrintPath free beside
// it, so that other users, the print path and root always find one. Who
// holds how many is kept in the status store.
//
// The answer files that the USB side writes for a client's PJL command or
// file are handed over to that client here, before it is told of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "SdkMainMessageReceive.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

namespace {
// Connections whose refusal has been logged are remembered up to this many;
// beyond that the record starts anew.
constexpr std::size_t kRefusalsKept = 4096;
}  // namespace

nsdk::ident::Rights SdkMainMessageReceive::RightsOf(const qdata_* message) {
  if (!message || message->internal) return nsdk::ident::Rights::Server();
  return nsdk::ident::Rights::Of(message->peer);
}

bool SdkMainMessageReceive::ClientReplySocket(const qdata_* message, std::uint64_t& socket, std::string& why) {
  const unsigned short port = message->header.src;
  socket = 0;
  if (!message->peer.known) {
    why = "the owner of its connection is not known";
    return false;
  }
  if (port == 0) {
    why = "it names no reply port";
    return false;
  }
  if (nsdk::ipc::IsServerReceiverPort(port)) {
    why = "its reply port is one of the server's own";
    return false;
  }
  nsdk::ident::SocketOwner listener;
  if (!nsdk::ident::LoopbackListener(port, listener)) {
    why = "nothing listens on its reply port";
    return false;
  }
  if (listener.uid != message->peer.uid) {
    why = nsdk::log::Format("its reply port belongs to uid %u", listener.uid);
    return false;
  }
  socket = listener.inode;
  return true;
}

void SdkMainMessageReceive::RefuseClient(const qdata_* message, const std::string& why) {
  const std::uint64_t connection = message->peer.connection;
  if (m_RefusedConnections.size() >= kRefusalsKept) m_RefusedConnections.clear();
  if (!m_RefusedConnections.insert(connection).second) return;
  NSDK_LOGF(error,
            "request 0x%04x from port %d of %s not served: %s (nothing is answered to this connection's refused "
            "requests)",
            message->header.cmd, message->header.src,
            message->peer.known ? nsdk::log::Format("uid %u", message->peer.uid).c_str() : "an unknown user",
            why.c_str());
}

std::uint32_t SdkMainMessageReceive::UserOf(const qdata_* message) {
  if (!message || message->internal) return static_cast<std::uint32_t>(::geteuid());
  return message->peer.known ? message->peer.uid : nsdk::ident::Rights::kNobody;
}

std::uint32_t SdkMainMessageReceive::HostUser(unsigned short printerNo, unsigned int hostNo) {
  const nsdk::ident::Rights& owner = Slot(printerNo)->GetOpenHostInfo(hostNo - 1)->GetClientRights();
  return owner.server ? static_cast<std::uint32_t>(::geteuid()) : owner.uid;
}

bool SdkMainMessageReceive::MayActOn(const qdata_* message, unsigned short printerNo, unsigned int hostNo,
                                     const char* what) {
  if (!Slot(printerNo) || !ValidHost(hostNo)) return false;
  std::uint32_t owner;
  {
    std::lock_guard<std::mutex> g(Mutex());
    owner = HostUser(printerNo, hostNo);
  }
  return MayActFor(message, printerNo, hostNo, owner, what);
}

bool SdkMainMessageReceive::MayActFor(const qdata_* message, unsigned short printerNo, unsigned int hostNo,
                                      std::uint32_t owner, const char* what) {
  const std::uint32_t user = UserOf(message);
  if (user == 0 || user == owner) return true;
  const std::uint64_t connection = message->peer.connection;
  if (m_DeniedConnections.size() >= kRefusalsKept) m_DeniedConnections.clear();
  if (m_DeniedConnections.insert(connection).second)
    NSDK_LOGF(error,
              "request 0x%04x of uid %u refused: %s of host %d of printer %d, which belongs to uid %u (only its user "
              "or root may; further refusals of this connection are not logged)",
              message->header.cmd, user, what, hostNo, printerNo, owner);
  return false;
}

bool SdkMainMessageReceive::HeldAgainst(unsigned short printerNo, std::uint32_t uid, PrinterHold& hold,
                                        unsigned int forHost) {
  hold = PrinterHold{};
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  std::lock_guard<std::mutex> g(Mutex());
  const unsigned int i = printerNo - 1u;
  for (unsigned int n = 1; n <= kHostMax; ++n) {
    COpenHostInformation* host = slot->GetOpenHostInfo(n - 1);
    if (host->GetHostDllPort() == 0) continue;
    const std::uint32_t user = HostUser(printerNo, n);
    const std::uint32_t order = host->OpenOrderId();
    const bool paused = host->GetPrintPauseCount() > 0 && user != uid;
    const bool maintenanceMode = host->GetMaintenanceMode() && n != forHost;
    const bool maintenance = m_uiMaintenanceHost[i] == n && slot->GetMaintenanceFlag();
    if (order == 0 && !paused && !maintenanceMode && !maintenance) continue;
    hold.what = (order != 0 ? kHoldOpenOrder : 0u) | (paused ? kHoldPause : 0u) |
                (maintenanceMode ? kHoldMaintenanceMode : 0u) | (maintenance ? kHoldMaintenance : 0u);
    hold.uid = user;
    hold.hPrinter = host->GetPrinterHandle();
    hold.orderId = order;
    // Since the earliest of what the host holds.
    std::int64_t since = 0;
    auto take = [&since](bool held, std::int64_t t) {
      if (held && (since == 0 || t < since)) since = t;
    };
    take(order != 0, m_llOrderSince[i][n - 1]);
    take(paused, m_llPauseSince[i][n - 1]);
    take(maintenanceMode, m_llMaintenanceModeSince[i][n - 1]);
    take(maintenance, m_llMaintenanceSince[i]);
    hold.SetSince(since);
    return true;
  }
  // Printer maintenance whose host has gone holds the printer until the
  // printer has answered its end.
  if (slot->GetMaintenanceFlag()) {
    hold.what = kHoldMaintenance;
    hold.uid = m_uiMaintenanceUser[i];
    hold.hPrinter = m_uiMaintenanceHandle[i];
    hold.SetSince(m_llMaintenanceSince[i]);
    return true;
  }
  return false;
}

void SdkMainMessageReceive::PublishHold(unsigned short printerNo, bool force) {
  if (!Slot(printerNo) || !m_pCommonUtility) return;
  PrinterHold hold{};
  // Shown to everybody: a hold by a host of any user, as any other user sees it.
  HeldAgainst(printerNo, 0xFFFFFFFFu, hold);
  const unsigned int i = printerNo - 1u;
  if (!force && m_bHoldPublished[i] && std::memcmp(&hold, &m_PublishedHold[i], sizeof hold) == 0) return;
  if (!m_pCommonUtility->SetPrinterHold(printerNo, &hold)) {
    NSDK_LOGF(error, "the hold of printer %d not stored", printerNo);
    return;
  }
  if (hold.what != 0) NSDK_LOGF(info, "printer %d is held by %s", printerNo, DescribeHold(hold).c_str());
  else if (m_bHoldPublished[i] && m_PublishedHold[i].what != 0) NSDK_LOGF(info, "printer %d is held no more", printerNo);
  m_PublishedHold[i] = hold;
  m_bHoldPublished[i] = true;
}

std::string SdkMainMessageReceive::DescribeHold(const PrinterHold& hold) {
  std::string what;
  if (hold.what & kHoldOpenOrder) what = nsdk::log::Format("open order 0x%08X", hold.orderId);
  for (const auto& [bit, text] : {std::pair{kHoldPause, "a pause"}, std::pair{kHoldMaintenanceMode, "maintenance mode"},
                                  std::pair{kHoldMaintenance, "printer maintenance"}})
    if (hold.what & bit) what += (what.empty() ? "" : ", ") + std::string(text);
  char when[32] = "?";
  const std::time_t t = static_cast<std::time_t>(hold.Since());
  std::tm tm{};
  if (::gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return nsdk::log::Format("uid %u (host %u: %s) since %s", hold.uid, hold.hPrinter & 0xFFu, what.c_str(), when);
}

bool SdkMainMessageReceive::HostTaken(unsigned short printerNo, unsigned int hostNo) {
  COpenHostInformation* host = Slot(printerNo)->GetOpenHostInfo(hostNo - 1);
  if (host->GetHostDllPort() == 0) return false;
  // A closing host whose orders have all ended is free for the next open.
  return !host->GetCloseFlag() || !IsComplAllOrder(printerNo, hostNo);
}

bool SdkMainMessageReceive::ShareAdmits(unsigned short printerNo, std::uint32_t user, unsigned int hostNo,
                                        std::string& why) {
  if (user == 0 || !Slot(printerNo) || !ValidHost(hostNo)) return true;
  // The same user's closing host, taken over, counts for it already.
  if (HostTaken(printerNo, hostNo) && HostUser(printerNo, hostNo) == user) return true;
  const bool printPath = m_PrintPathUser && *m_PrintPathUser == user;
  unsigned int own = 0, notRoot = 0, others = 0;
  for (unsigned int k = 1; k <= kHostMax; ++k) {
    if (!HostTaken(printerNo, k)) continue;
    const std::uint32_t holder = HostUser(printerNo, k);
    if (holder == user) ++own;
    if (holder != 0) ++notRoot;
    if (holder != 0 && !(m_PrintPathUser && *m_PrintPathUser == holder)) ++others;
  }
  if (own >= kHostShare) {
    why = nsdk::log::Format("uid %u holds %u of the printer's %u hosts, as many as one user other than root may",
                            user, own, kHostMax);
    return false;
  }
  if (notRoot + kHostsKeptForRoot >= kHostMax) {
    why = nsdk::log::Format("users other than root hold %u of the printer's %u hosts; the rest is kept for root",
                            notRoot, kHostMax);
    return false;
  }
  // The print path's host is kept beside root's: no other user's share
  // reaches it, however many users take their shares.
  if (!printPath && others + kHostsKeptForRoot + kHostsKeptForPrintPath >= kHostMax) {
    why = nsdk::log::Format(
        "users other than root and the print path's hold %u of the printer's %u hosts; the rest is kept for the "
        "print path and root",
        others, kHostMax);
    return false;
  }
  return true;
}

void SdkMainMessageReceive::PublishHostUsers(unsigned short printerNo) {
  if (!Slot(printerNo) || !m_pCommonUtility) return;
  std::map<std::uint32_t, unsigned int> held;
  unsigned int taken = 0;
  {
    std::lock_guard<std::mutex> g(Mutex());
    for (unsigned int k = 1; k <= kHostMax; ++k) {
      if (!HostTaken(printerNo, k)) continue;
      ++taken;
      ++held[HostUser(printerNo, k)];
    }
  }
  std::vector<std::pair<std::uint32_t, unsigned int>> byHosts(held.begin(), held.end());
  std::stable_sort(byHosts.begin(), byHosts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  PrinterHostUsers record{};
  record.taken = static_cast<std::uint8_t>(taken);
  record.share = static_cast<std::uint8_t>(kHostShare);
  for (const auto& [uid, hosts] : byHosts) {
    if (record.users < kHostUsersListed) {
      record.uid[record.users] = uid;
      record.hosts[record.users] = static_cast<std::uint8_t>(hosts);
      ++record.users;
    } else {
      record.others = static_cast<std::uint8_t>(record.others + hosts);
    }
  }
  const unsigned int i = printerNo - 1u;
  if (m_bHostUsersPublished[i] && std::memcmp(&record, &m_PublishedHostUsers[i], sizeof record) == 0) return;
  if (!m_pCommonUtility->SetPrinterHostUsers(printerNo, &record)) {
    NSDK_LOGF(error, "the host users of printer %d not stored", printerNo);
    return;
  }
  m_PublishedHostUsers[i] = record;
  m_bHostUsersPublished[i] = true;
}

bool SdkMainMessageReceive::AdmitClient(const qdata_* message, unsigned int handle) {
  if (!message || message->internal) return true;
  if (!message->peer.known) {
    RefuseClient(message,
                 "the owner of its connection is not known (a client that closes its connection before the server "
                 "has accepted it cannot be told apart from anyone: it must keep the connection open until its "
                 "request is read)");
    return false;
  }
  const unsigned short printerNo = PrinterOfHandle(handle);
  const unsigned int hostNo = HostOfHandle(handle);
  if (COpenHostInformation* host = (handle >> 8 & 0xFFFFF) == 0 ? GetOpenHostInfoPt(printerNo, hostNo) : nullptr) {
    unsigned short hostPort;
    nsdk::ident::Rights owner;
    {
      std::lock_guard<std::mutex> g(Mutex());
      hostPort = host->GetHostDllPort();
      owner = host->GetClientRights();
    }
    if (hostPort != 0 && hostPort == message->header.src && host->GetPrinterHandle() == handle) {
      // The host's own reply port: served for the user who opened it.
      const std::uint32_t uid = owner.server ? static_cast<std::uint32_t>(::geteuid()) : owner.uid;
      if (uid == message->peer.uid) return true;
      RefuseClient(message, nsdk::log::Format("host %d of printer %d belongs to uid %u", hostNo, printerNo, uid));
      return false;
    }
  }
  std::uint64_t socket = 0;
  std::string why;
  if (ClientReplySocket(message, socket, why)) return true;
  RefuseClient(message, why);
  return false;
}

void SdkMainMessageReceive::HandOverAnswerFile(unsigned int hPrinter, const std::string& name) {
  COpenHostInformation* host = GetOpenHostInfoPt(PrinterOfHandle(hPrinter), HostOfHandle(hPrinter));
  if (!host || !nsdk::names::IsSafeName(name)) return;
  nsdk::ident::Rights client;
  {
    std::lock_guard<std::mutex> g(Mutex());
    client = host->GetClientRights();
  }
  if (client.server) return;
  const std::string path = nsdk::names::Path(SdkUsbCommDriverIF::AnswerFolder()) + "/" + name;
  // The folder is the server's own; the file is opened where it is, never
  // through a link, and given to the client with no rights for anyone else.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fchmod(fd, 0600) != 0 ||
      ::fchown(fd, client.uid, client.gid) != 0)
    NSDK_LOGF(error, "answer file [%s] not handed over to %s: %s", path.c_str(), client.Describe().c_str(),
              std::strerror(errno));
  if (fd >= 0) ::close(fd);
}
