// The system's message service, as this machine provides it: named services
// reached over Unix sockets, messages that are dictionaries of string and
// unsigned 64-bit values, a reply per request, and a check of each peer
// against the requirement its service was created with.
//
// Service names
//   [A-Za-z0-9._-], 1 to 100 characters, not "." or "..". The service "NAME"
//   is the Unix socket "/var/run/xpc/NAME", placed below QX770_ROOT like every
//   other absolute path of the system.
//
// Wire form (all numbers little-endian)
//   u32   length of the rest of the frame, 11 to 65536
//   u8    kind: 1 request, 2 reply
//   u64   id: a request's own id (a client counts from 1); a reply carries the
//         id of the request it answers
//   u16   number of entries
//   then per entry:
//   u8    type: 1 string, 2 unsigned 64-bit value
//   u16   key length, 1 to 255, then the key's bytes
//   type 1: u32 string length (at most 65535), then the string's bytes
//   type 2: the value, 8 bytes
//   A frame is malformed when it has a NUL byte in a key or string, a key
//   twice, an unknown kind or type, a length out of range or past the end,
//   bytes after its last entry, or (at a client) when it is a reply to no
//   request of the connection or not a reply at all; a listener takes only
//   requests.
//
// Peer requirement
//   Clauses joined by ";": "uid=<n>" (the user of the peer) or "exe=<absolute
//   path>" (the peer's executable, compared with the real path of the named
//   file). At least one "uid=" clause is needed: a peer is known by its user,
//   taken from the credentials of the connected socket itself (SO_PEERCRED,
//   fixed when the peer connected), never from a process looked up later.
//   A peer is accepted when its user matches one "uid=" clause and, when
//   there are "exe=" clauses, its executable (read at accept) matches one of
//   them as well. Anything else is refused before a byte of it is read, and
//   reported once.
//
// Connections
//   A listener serves at most kMaxConnections peers at a time, and at most
//   kMaxConnectionsPerUser of one user. A peer with no request waiting for
//   its reply must send a whole request within kIdleMs (system milliseconds,
//   through the clock seam), or its connection is closed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xpc {

// Error events of a connection.
enum class Error {
  kNone = 0,
  kInvalid,      // the connection could not be made, was refused, broke a rule or was cancelled
  kInterrupted,  // the peer went away after the connection had been made
};
const char* ErrorName(Error e);

// A message: string and unsigned 64-bit values under keys.
class Dictionary {
 public:
  // false (and nothing stored) for a key that is empty, longer than 255 bytes
  // or holds a NUL, or a string longer than 65535 bytes or holding a NUL.
  bool SetString(const std::string& key, const std::string& value);
  bool SetU64(const std::string& key, std::uint64_t value);
  // Null when the key is absent or its value is not a string.
  const char* GetString(const std::string& key) const;
  // false when the key is absent or its value is not a u64.
  bool GetU64(const std::string& key, std::uint64_t* out) const;
  bool Has(const std::string& key) const { return entries_.count(key) != 0; }
  std::size_t Count() const { return entries_.size(); }
  void Remove(const std::string& key) { entries_.erase(key); }

  struct Value {
    bool isString = false;
    std::string text;
    std::uint64_t number = 0;
  };
  const std::map<std::string, Value>& Entries() const { return entries_; }

 private:
  std::map<std::string, Value> entries_;
};

// Frames.
enum class Kind : std::uint8_t { kRequest = 1, kReply = 2 };
inline constexpr std::size_t kMinFrameRest = 11;
inline constexpr std::size_t kMaxFrameRest = 65536;
// The longest string value a message carries.
inline constexpr std::size_t kMaxStringBytes = 65535;

struct Frame {
  Kind kind = Kind::kRequest;
  std::uint64_t id = 0;
  Dictionary dict;
};
// The bytes of a whole frame (length word included); false when the frame
// would be longer than the wire form allows.
bool EncodeFrame(const Frame& frame, std::vector<unsigned char>* out);
// Decodes the rest of a frame (what follows the length word); false and a
// reason when it is malformed.
bool DecodeFrame(const unsigned char* data, std::size_t size, Frame* out, std::string* reason);

// True for a valid service name.
bool ValidServiceName(const std::string& name);
// The socket path of a service (below QX770_ROOT).
std::string ServicePath(const std::string& name);

// A parsed peer requirement.
struct Requirement {
  std::vector<std::string> exes;
  std::vector<uid_t> uids;
  // false and a reason when the text is not a valid requirement.
  static bool Parse(const std::string& text, Requirement* out, std::string* reason);
};

// Who a peer is: the credentials of its connected socket (its executable is
// only read for "exe=" clauses).
struct PeerInfo {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::string exe;  // "" when it could not be read
};

// A request as a listener's handler sees it.
struct Request {
  std::uint64_t id = 0;
  Dictionary dict;
};

// One event of an accepted connection: a request, or an error (the last event).
struct Event {
  Error error = Error::kNone;
  Request request;  // when error is kNone
};

// An accepted connection. Its requests reach its handler one after another
// on the connection's own thread.
class Peer {
 public:
  using EventHandler = std::function<void(Peer&, const Event&)>;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const PeerInfo& Info() const { return info_; }
  // Set from the listener's connection callback, before the first request.
  void SetEventHandler(EventHandler handler) { handler_ = std::move(handler); }
  // Sends the reply to a request of this connection, from any thread. false
  // when the request was already answered, is not one of this connection's,
  // the connection has ended or the write failed (the peer has gone).
  bool Reply(const Request& request, const Dictionary& reply);
  // Ends the connection from this side, leaving what is unanswered
  // unanswered: the peer sees the connection close; no error event follows
  // here. Any thread.
  void Close();
  // Writes bytes as they are, outside the wire form's rules (for services
  // that must break them on purpose, such as a stand-in tried by tests).
  // false when the connection has ended or the write failed.
  bool WriteRaw(const unsigned char* data, std::size_t size);

 private:
  friend class Listener;
  Peer(int fd, PeerInfo info);
  void Serve();  // the connection's thread
  void Shutdown();

  int fd_;
  PeerInfo info_;
  EventHandler handler_;
  std::mutex mutex_;  // guards the write side, ended_ and unanswered_
  bool ended_ = false;
  std::map<std::uint64_t, bool> unanswered_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> active_{true};    // still reading requests
  std::atomic<bool> finished_{false};  // the thread is done
};

// A named service that accepts connections.
class Listener {
 public:
  using OnConnection = std::function<void(const std::shared_ptr<Peer>&)>;
  using OnRefused = std::function<void(const PeerInfo&, const std::string& reason)>;
  static constexpr int kMaxConnections = 64;
  static constexpr int kMaxConnectionsPerUser = 16;
  static constexpr long long kIdleMs = 5000;

  // Creates the listener and starts accepting. Null, with the reason, for an
  // invalid name or requirement, a socket path too long for a Unix address, a
  // socket folder (made 0755 when missing) that is not a folder of the caller
  // or is writable by group or others, a live listener of the same name, or a
  // path that is something other than a dead socket (a dead one is replaced).
  // onConnection runs on the new connection's thread before its first
  // request; it sets the peer's event handler. onRefused runs for each peer
  // that fails the requirement, or comes while kMaxConnections (or
  // kMaxConnectionsPerUser of its user) are served.
  static std::unique_ptr<Listener> Create(const std::string& name, const std::string& requirement,
                                          OnConnection onConnection, OnRefused onRefused,
                                          std::string* reason);
  // Stops accepting, ends every connection, waits for their threads and
  // removes the socket.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& Path() const { return path_; }

 private:
  Listener() = default;
  void AcceptLoop();
  void ReapFinished(bool all);

  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int fd_ = -1;
  Requirement requirement_;
  OnConnection onConnection_;
  OnRefused onRefused_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  struct Served {
    std::shared_ptr<Peer> peer;
    std::thread thread;
  };
  std::mutex mutex_;
  std::vector<Served> served_;
};

// The result of a request: the reply, or the error that ended it.
struct Result {
  Error error = Error::kNone;
  Dictionary reply;
};

// A client connection to a named service. Once resumed it stays alive (its
// reader thread holds it) until Cancel or an error ends it. The event handler
// runs on the thread that finds the error: Resume's caller, the reader
// thread, or Cancel's caller.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using EventHandler = std::function<void(Error)>;
  using ReplyHandler = std::function<void(const Result&)>;
  // Runs a piece of work where the caller wants its handlers to run; null
  // runs them on the connection's reader thread.
  using Poster = std::function<void(std::function<void()>)>;

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Receives the connection's one error event (through the poster of
  // Resume's caller: on the reader thread).
  void SetEventHandler(EventHandler handler);
  // Makes the connection. Errors (no listener, for a privileged connection a
  // socket or folder not owned by root) go to the event handler.
  void Resume();
  // Sends a request; `handler` runs once, through `poster`, with the reply or
  // with the error that ended the connection first.
  void SendWithReply(const Dictionary& dict, ReplyHandler handler, Poster poster);
  // Ends the connection; pending requests and the event handler get kInvalid
  // unless an error came first.
  void Cancel();

 private:
  friend std::shared_ptr<Connection> Connect(const std::string& name, bool privileged);
  Connection(std::string name, bool privileged);
  struct Pending {
    ReplyHandler handler;
    Poster poster;
  };
  void ReadLoop();
  void Fail(Error e);

  std::string name_;
  bool privileged_;
  std::mutex mutex_;
  EventHandler eventHandler_;
  int fd_ = -1;
  bool resumed_ = false;
  Error error_ = Error::kNone;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::thread reader_;
};

// A connection to the service `name`; privileged asks that the service be
// root's (its socket and socket folder owned by root).
std::shared_ptr<Connection> Connect(const std::string& name, bool privileged);

}  // namespace xpc
