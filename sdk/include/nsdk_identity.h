// Who a client of the server is, and file access with that client's rights.
//
// The server runs as root and every local process of any user can reach its
// main port. The kernel tells who holds each end of a loopback connection:
// the owner (uid) and inode of a TCP socket, looked up by the connection's
// four addresses through the socket-diagnostics netlink query (as `ss -e`
// reads it), with /proc/net/tcp and /proc/net/tcp6 as a fallback when that
// query is not available. A socket that no process holds any more (inode 0)
// tells nobody.
//
// A file that a client names is opened, checked and removed only with that
// client's rights: around the one call, the calling thread takes the
// client's file-system uid and gid and its supplementary groups (from the
// group database) and gives them back before the call returns. These ids are
// the calling thread's own (the raw system calls, not the process-wide
// library wrappers), so the server's other threads keep their rights the
// whole time. A client of the server's own user keeps the server's reach.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nsdk::ident {

// A TCP socket as the kernel keeps it: its owner and its inode.
struct SocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// Where a socket is looked up: the netlink query, /proc/net, or the netlink
// query and /proc/net only when the query cannot be made.
enum class Lookup { Any, Netlink, ProcNet };

// The socket bound to localAddr:localPort and connected to
// remoteAddr:remotePort (IPv4, addresses and ports in host order); false when
// there is none or no process holds it.
bool ConnectedSocket(std::uint32_t localAddr, std::uint16_t localPort, std::uint32_t remoteAddr,
                     std::uint16_t remotePort, SocketOwner& out, Lookup how = Lookup::Any);
// The listening socket that a connect to 127.0.0.1:port reaches (bound to
// the loopback address or to every address, IPv4 or dual-stack IPv6); false
// when nothing listens there.
bool LoopbackListener(std::uint16_t port, SocketOwner& out, Lookup how = Lookup::Any);

// The owner of the far end of an accepted loopback TCP connection.
struct Peer {
  bool known = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;          // the uid's primary group (group database)
  std::uint64_t socket = 0;       // the inode of the client's socket
  std::uint64_t connection = 0;   // the connection's number in this process (0: none)
};
// Learns the owner of the socket at the other end of `fd` (an accepted TCP
// connection) from the kernel.
Peer PeerOf(int fd, std::uint64_t connection, Lookup how = Lookup::Any);

// The primary group of a user in the user database; kNoGroup for a uid the
// database does not know.
inline constexpr std::uint32_t kNoGroup = 65534;
std::uint32_t PrimaryGroup(std::uint32_t uid);

// The rights a file is used with: the server's own, or a client's.
struct Rights {
  bool server = true;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  static Rights Server() { return Rights{}; }
  static Rights Client(std::uint32_t uid, std::uint32_t gid) { return Rights{false, uid, gid}; }
  static Rights Of(const Peer& peer) {
    return peer.known ? Client(peer.uid, peer.gid) : Client(kNobody, kNoGroup);
  }
  // "the server" or "uid U gid G", for log records.
  std::string Describe() const;
  bool operator==(const Rights& o) const { return server == o.server && uid == o.uid && gid == o.gid; }

  static constexpr std::uint32_t kNobody = 65534;
};

// The calls below run with `who`'s rights and set errno when they fail. A
// client whose ids cannot be taken (the server is not root and the client is
// another user) gets EACCES.
int OpenAs(const Rights& who, const char* path, int flags, mode_t mode = 0);
// Opens a regular file for reading without blocking on a FIFO or a device
// (links are followed only when `followLinks`); the descriptor is blocking
// and closed on exec. Not a regular file: EINVAL (ELOOP for a link when not
// followed).
int OpenRegularAs(const Rights& who, const char* path, bool followLinks);
bool LstatAs(const Rights& who, const char* path, struct stat& st);
bool UnlinkAs(const Rights& who, const char* path);

// The rights in a message between the server's own threads: 16 bytes, a tag
// and the uid and gid. A message without them is the server's own.
inline constexpr std::size_t kRightsRecordSize = 16;
void PutRights(unsigned char* at, const Rights& who);
// Reads the record at `at` when `available` bytes hold one; the server's own
// rights otherwise.
Rights GetRights(const unsigned char* at, std::size_t available);

}  // namespace nsdk::ident
