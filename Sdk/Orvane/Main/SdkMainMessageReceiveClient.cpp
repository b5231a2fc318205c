// Who is asking. Every connection from outside the process carries the owner
// of the client's socket, learnt from the kernel when it was accepted. A
// request is served for that user only: its source port is the reply port of
// the host it names (opened by the same user), or else a listening loopback
// socket of the same user that is none of the server's own receivers. A
// request that fails this is dropped unanswered, as one for a client that
// cannot be reached; the first of each connection is logged.
//
// The answer files that the USB side writes for a client's PJL command or
// file are handed over to that client here, before it is told of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

bool SdkMainMessageReceive::AdmitClient(const qdata_* message, unsigned int handle) {
  if (!message || message->internal) return true;
  if (!message->peer.known) {
    RefuseClient(message, "the owner of its connection is not known");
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
