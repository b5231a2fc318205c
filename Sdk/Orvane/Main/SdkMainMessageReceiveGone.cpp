// The check for clients that have gone. Once a second every open host is
// looked at: a host whose client closed the reply connection, whose reply
// port refuses a connection, or whose listening socket (the one its client
// named when it opened the host) no longer listens on its reply port, is
// gone, so that another process that binds the port later never inherits
// it. Its orders that are still open end as the end-order request ends them
// (accepted prints still print), it is marked as closing (and freed at once
// when it holds no order), and its connection is closed; the printer's
// control (pauses, maintenance mode) is given back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include <vector>

#include "CPrinterOpenInformation.h"
#include "SdkMainMessageReceive.h"
#include "nsdk_log.h"

namespace {

// Whether a connection to the loopback port is refused, told without
// waiting: a connect that is still under way counts as not refused.
bool PortRefuses(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool refused = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno == ECONNREFUSED) {
      refused = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) > 0) {
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == ECONNREFUSED) refused = true;
      }
    }
  }
  ::close(fd);
  return refused;
}

// Whether the host still has an order its client has not ended.
bool HasOpenOrder(COpenHostInformation* host) { return host->OpenOrderId() != 0; }

}  // namespace

void SdkMainMessageReceive::CheckGoneHosts() {
  if (!m_bInitialize) return;
  for (unsigned short p = 1; p <= kPrinterMax; ++p) {
    for (unsigned int n = 1; n <= kHostMax; ++n) {
      COpenHostInformation* host = GetOpenHostInfoPt(p, n);
      unsigned short port = host->GetHostDllPort();
      if (port == 0) continue;
      nsdk::ipc::Sender& sender = host->GetSender();
      const std::uint64_t socket = host->GetReplySocket();
      nsdk::ident::SocketOwner listener;
      bool gone;
      if (socket != 0 && (!host->GetCloseFlag() || HasOpenOrder(host)) &&
          (!nsdk::ident::LoopbackListener(port, listener) || listener.inode != socket)) {
        gone = true;
      } else if (sender.connected() && sender.peerPort() == port) {
        gone = sender.peerClosed();
      } else if (!host->GetCloseFlag() || HasOpenOrder(host)) {
        // No connection to watch: ask the port itself. A closing host whose
        // orders are all ended needs nothing more: its prints complete, and
        // then the next open takes the slot.
        gone = PortRefuses(port);
      } else {
        gone = false;
      }
      if (gone) GoneHost(p, n);
    }
    PublishHold(p);
    // Hosts are freed as their last orders end, not only here.
    PublishHostUsers(p);
  }
}

void SdkMainMessageReceive::GoneHost(unsigned short printerNo, unsigned int hostNo, const char* why) {
  COpenHostInformation* host = GetOpenHostInfoPt(printerNo, hostNo);
  unsigned int h = host->GetPrinterHandle();
  if (why)
    NSDK_LOGF(warning, "host %d of printer %d %s (reply port %d): its open orders end", hostNo, printerNo, why,
              host->GetHostDllPort());
  else
    NSDK_LOGF(warning, "host %d of printer %d has gone (reply port %d): its open orders end", hostNo, printerNo,
              host->GetHostDllPort());
  // The orders the client had not ended yet end now; their accepted prints
  // go on and complete as for any closing host.
  std::vector<std::uint32_t> open;
  for (std::size_t i = 0; i < host->GetOrderInfoCount(); ++i) {
    COrderInformation* order = host->GetOrderInfoAt(i);
    std::uint32_t state = order->GetOrderProcessState();
    if (state == OrderProcState_Open || state == OrderProcState_DoOrder_Cancel) open.push_back(order->GetOrderID());
  }
  for (std::uint32_t orderId : open) {
    unsigned int result = 0;
    int ended = EndOrder(printerNo, h, hostNo, orderId, &result);
    NSDK_LOGF(info, "order 0x%X of the gone host %s", orderId,
              ended == 0 ? "ended" : ended == 1 ? "ends after its prints" : "could not be ended");
  }
  ReleaseGoneHostControl(printerNo, hostNo);
  {
    std::lock_guard<std::mutex> g(Mutex());
    host->SetCloseFlag(true);
    if (host->GetOrderInfoCount() == 0) {
      host->DeleteOpenHostInformation();
      NSDK_LOGF(info, "host %d of printer %d freed", hostNo, printerNo);
    }
  }
  host->disconnect();
}
