// The loopback message transport.
//
// Every message is one frame on a loopback TCP connection: an 8-byte header
// (four little-endian u16 words: the sender's own listening port, 0, the
// message code, the body length) followed by the body, at most 64514 bytes.
// A reply never travels back on the connection of its request: it is a frame
// of its own, on the replier's own connection, to the request's `src` port.
//
// A Receiver listens on 127.0.0.1 on a port the system chooses and publishes
// it in a 2-byte named shared-memory object bearing the receiver's name (with
// QX770_IPC_PREFIX in front); a Sender looks the port up by that name
// (getPortOfOthers), connects once and keeps the connection.
//
// Internal peers: every Sender binds its socket to a loopback port before it
// connects and registers the connection (its own port and the port it
// connects to) while it holds the socket. A receiver marks each message with
// whether its connection came from such a live socket of this process, so
// that handlers can refuse internal traffic that comes from outside the
// process. A port number alone is never trusted: a sender socket that closes
// after talking to one of this process's receivers is kept open, shut for
// writing, for a short grace (its last connection may still wait in the
// receiver's accept queue), so no other process can bind its port meanwhile.
//
// Hostile peers: every connect has a time limit, and so has every write; a
// receiver closes a connection that holds an incomplete frame for too long,
// and at its connection limit closes the longest-idle connection from outside
// the process to admit a new one. A receiver that learns who holds each
// connection shares its limits among the users: one user holds at most its
// share of the connections (beyond it, that user's own longest-idle one makes
// room), at the limit the user who holds the most gives one up, and one
// user's frames take at most their share of the queue. A connection its owner
// makes the process's own peer (the print server's, for a client) never
// makes room; one it must not hear is closed unread as soon as it is known.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "nsdk_blocking_queue.h"
#include "nsdk_identity.h"
#include "nsdk_ipc_codes.h"

namespace boost::interprocess {
class shared_memory_object;
class mapped_region;
}  // namespace boost::interprocess

namespace nsdk::ipc {

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxBodySize = 64514;
inline constexpr std::size_t kMaxFrameSize = kHeaderSize + kMaxBodySize;  // 64522
inline constexpr std::size_t kWorkBufferSize = 102400;
inline constexpr std::size_t kMaxNameLength = 1023;
inline constexpr const char* kLoopback = "127.0.0.1";
// How long one frame may take to be written before the connection is given
// up (a peer that stops reading); through the clock seam.
inline constexpr long long kSendTimeoutMs = 10000;
// However much a test speeds time up, the limit is never shorter than this
// in real time: a receiver that the machine's load keeps off the processor
// for a moment is still reading.
inline constexpr std::chrono::milliseconds kSendTimeoutRealFloor{500};
// A peer outside the process (a client's reply port) gets a shorter write
// limit: no reply to a client can hold the replying thread longer than a
// connect may.
inline constexpr long long kOutsideSendTimeoutMs = 2000;
// How long a connect may take before it fails; through the clock seam, with
// a real-time floor for when time is sped up.
inline constexpr long long kConnectTimeoutMs = 2000;
inline constexpr std::chrono::milliseconds kConnectTimeoutRealFloor{250};
// A port outside the process that did not accept within the connect limit is
// not tried again for this long (a flood of replies to it costs one limit).
inline constexpr long long kUnresponsivePortHoldMs = 10000;
// Connections a receiver serves at once; beyond that the longest-idle one
// from outside the process is closed to admit the new one.
inline constexpr std::size_t kMaxSessions = 1024;
// Of them, those of one user (a receiver that learns its peers' owners);
// beyond that, the user's own longest-idle connection makes room.
inline constexpr std::size_t kUserSessionShare = kMaxSessions / 2;
// Frames from outside the process of one user that may wait in a
// receiver's queue (a receiver that learns its peers' owners and holds
// connections back): beyond that the user's connections are read again as
// its frames are served.
inline constexpr std::size_t kUserQueuedFrames = 256;
// The share key of connections whose owner could not be learnt: they share
// one share, as one user.
inline constexpr std::uint32_t kUnknownOwner = 0xFFFFFFFFu;
// The longest hold the test switch QX770_IPC_HOLD_FIRST can ask for, and how
// often a held frame looks whether its receiver stops (ms).
inline constexpr long long kHoldFirstMaxMs = 60000;
inline constexpr long long kHoldRecheckMs = 50;
// How long a connection may hold an incomplete frame before it is closed;
// through the clock seam, with a real-time floor.
inline constexpr long long kIncompleteFrameMs = 10000;
inline constexpr std::chrono::milliseconds kIncompleteFrameRealFloor{1000};
// How long a closed sender socket that talked to a receiver of this process
// is kept (shut for writing) so that its last connection still counts as
// internal when it is accepted late; with a real-time floor.
inline constexpr long long kReleasedSocketGraceMs = 5000;
inline constexpr std::chrono::milliseconds kReleasedSocketRealFloor{1000};
// The longest grace the test switch QX770_RELEASED_GRACE_MS can ask for.
inline constexpr long long kReleasedSocketGraceMaxMs = 600000;
// Closed sender sockets connected outside the process (one-shot replies to a
// client's port) kept for that grace: at most this many in all, and this
// many of the replies to one user's clients; beyond that the oldest of the
// user who has the most goes first.
inline constexpr std::size_t kMaxReleasedOutside = 64;
inline constexpr std::size_t kUserReleasedOutside = 16;
// Body bytes of a frame from outside the process that its receive record shows.
inline constexpr std::size_t kOutsideDumpBytes = 64;
// Frames of one connection from outside the process that may wait in a
// receiver's queue: beyond that the connection is not read further until
// they drop below it (one client writing as fast as it can neither grows
// the queue without end nor gets ahead of everyone else). A receiver may be
// made without this hold (0).
inline constexpr std::size_t kOutsideQueuedFrames = 64;
// At most this many bytes are read from such a connection at a time, so that
// one read cannot put thousands of small frames in the queue at once.
inline constexpr std::size_t kOutsideReadBytes = 4096;
// A connection held back looks again at least this often (clock seam).
inline constexpr long long kHeldConnectionLookMs = 1000;

// Results of Sender::Send and CommonMethod::SendSocketMessage (0 = written).
inline constexpr unsigned short kSendOk = 0;
inline constexpr unsigned short kSendConnectFailed = 1;
inline constexpr unsigned short kSendWriteFailed = 2;
inline constexpr unsigned short kSendException = 3;
inline constexpr unsigned short kSendNullBody = 4;
inline constexpr unsigned short kSendBodyTooLong = 5;
inline constexpr unsigned short kSendNoPeer = 6;
inline constexpr unsigned short kSendMethodException = 7;
// The listener connected to is not the one the sender's check wants (its
// socket another user's): nothing was written, the connection is closed.
inline constexpr unsigned short kSendListenerRefused = 8;
inline constexpr unsigned short kSendRetry = 999;  // every attempt asked for another

struct header_ {
  unsigned short src = 0;       // the sender's own listening port (0: none)
  unsigned short reserved = 0;  // always 0
  unsigned short cmd = 0;       // message code, printer bits included
  unsigned short len = 0;       // body length
};

// One received message: header.len bytes at `body` (null for an empty
// body), owned by the queue until readBody releases them. `body` is an array
// of its own, or lies inside `block` when that is set (a large body keeps the
// buffer it was read into); ReleaseBody frees whichever it is.
struct qdata_ {
  header_ header;
  unsigned char* body = nullptr;
  bool internal = false;  // the connection came from a Sender of this process
  unsigned char* block = nullptr;
  unsigned int connection = 0;  // the outside connection whose count it is in (0: none)
  // Who holds the far end of an outside connection, when the receiver learns
  // it (LearnPeerOwners); unknown for an internal one.
  ident::Peer peer;
};
void ReleaseBody(qdata_& message);

// The frame header in wire order (little-endian), and back.
void EncodeHeader(const header_& header, unsigned char out[kHeaderSize]);
header_ DecodeHeader(const unsigned char in[kHeaderSize]);

// "<prefix> src:.. dst:.. cmd:.. len:.. [DATA] xx xx [END]" (hexadecimal);
// at most maxBody body bytes are shown, " ..." marks the ones left out.
std::string DescribeFrame(const char* prefix, unsigned short src, unsigned short dst, const header_& header,
                          const unsigned char* body, std::size_t maxBody = static_cast<std::size_t>(-1));

// The user whose client the calling thread answers while the object lives
// (a request being served): a one-shot sender that closes meanwhile keeps
// its socket in that user's share of the grace slots.
class AnsweringUser {
 public:
  explicit AnsweringUser(std::uint32_t uid);
  ~AnsweringUser();
  AnsweringUser(const AnsweringUser&) = delete;
  AnsweringUser& operator=(const AnsweringUser&) = delete;

 private:
  std::uint32_t previous_;
};
// Closes the released sender sockets whose grace has run out (each
// receiver's accept loop calls it about once a second, so that none is kept
// past its grace when nothing else goes on); the number still kept.
std::size_t SweepReleasedSockets();
// The released sockets of replies to `uid`'s clients kept now (tests).
std::size_t ReleasedOutsideForTesting(std::uint32_t uid);

// Whether a connection from 127.0.0.1:peerPort to this process's listening
// port listenPort comes from a socket that this process holds (a Sender's
// live or released-in-grace socket connected to that port).
bool IsInternalPeer(unsigned short peerPort, unsigned short listenPort);
// Removes the publication object of the receiver called `name` (the prefix
// is put in front), so that a look-up finds no port rather than a stale one.
void RemovePublication(const std::string& name);
// The listening ports of this process's receivers.
bool IsOwnReceiverPort(unsigned short port);
// Those of them that serve under the server's own names (the main thread's,
// a printer's job thread's or USB side's): never a client's reply port.
bool IsServerReceiverPort(unsigned short port);
// Forgets the ports that did not accept in time (tests).
void ForgetUnresponsivePortsForTesting();

// Lets a test raise an exception at a named point of the sending path
// ("SendCore", "Send", "SendSocketMessage"); empty function: no hook.
void SetFaultHookForTesting(std::function<void(const char* where)> hook);
void FaultPoint(const char* where);

class Sender {
 public:
  Sender();
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Sends one frame (the header unchanged, then header.len bytes of body) to
  // dstPort on 127.0.0.1, connecting first when not connected, or connecting
  // anew when connected to another port. 0 written; 1 connect failed; 2 write
  // failed; 3 exception; 4 null body with a length; 5 body over 64514 bytes.
  unsigned short Send(unsigned short dstPort, header_ header, unsigned char* body);
  // One connect-and-write attempt (called by Send).
  unsigned short SendCore(unsigned short dstPort, header_ header, unsigned char* body);
  // The port a receiver published under `name` (QX770_IPC_PREFIX is put in
  // front); 0 when none is published. *publisher (when given) gets the
  // owner of the published object: the user of the process that made it
  // (the shared-memory folder lets nobody else replace it).
  static unsigned short getPortOfOthers(const char* name, std::uint32_t* publisher = nullptr);
  // Asked with the port of each new connection, once it is made and before
  // a byte is written: false closes it unused and the send fails with
  // kSendListenerRefused (a client that talks only to a listener of the
  // server's user). Set before the first send.
  void SetListenerCheck(std::function<bool(unsigned short port)> check) { listenerCheck_ = std::move(check); }
  // Closes the connection; the next send connects again.
  void disconnect();

  bool connected() const { return connected_; }
  // The loopback port the socket is bound to (0 when not connected).
  unsigned short localPort() const { return localPort_; }
  // The port of the peer connected to (0 when not connected).
  unsigned short peerPort() const { return peerPort_; }
  // Whether the kept connection has been closed by its peer, told without
  // blocking (a poll of the socket); false while not connected.
  bool peerClosed();

 private:
  void closeSocket();

  const std::string peerAddress_;
  const int tries_;
  bool connected_ = false;
  boost::asio::io_context& io_;  // one for all senders: no thread runs it
  boost::asio::ip::tcp::socket socket_;
  std::mutex mutex_;
  unsigned short localPort_ = 0;
  unsigned short peerPort_ = 0;
  std::function<bool(unsigned short port)> listenerCheck_;
};

// Splits the byte stream of one connection into frames. Bytes are read into
// writePtr() (at most room() bytes) and handed over with commit(); every frame
// completed by them goes to the callback in order. The unconsumed rest of the
// stream stays at the start of the work buffer, except that a large body still
// incomplete gets a block of its own and the rest of it is read straight into
// that block (no second copy of a band-sized body). An empty body is a frame.
class FrameReassembler {
 public:
  // Bodies of at least this many bytes that do not arrive in one read are
  // read into a block of their own.
  static constexpr std::size_t kDirectBodyMin = 4096;

  FrameReassembler();  // throws std::bad_alloc when the work buffer is not available
  FrameReassembler(const FrameReassembler&) = delete;
  FrameReassembler& operator=(const FrameReassembler&) = delete;

  unsigned char* writePtr() { return direct_ ? direct_.get() + directHave_ : work_.get() + held_; }
  std::size_t room() const { return direct_ ? directHeader_.len - directHave_ : kWorkBufferSize - held_; }
  // Bytes of the stream received and not yet delivered.
  std::size_t held() const { return direct_ ? kHeaderSize + directHave_ : held_; }
  // Bytes still missing to complete the frame at the start (8 for no bytes).
  std::size_t missing() const;

  // onFrame(const header_& header, const unsigned char* body,
  //         std::unique_ptr<unsigned char[]>& block):
  // `body` is valid only during the call, unless `block` is not empty: it is
  // then an array that holds the body and the callee may take it (a large
  // body is handed over in the buffer it was read into, never copied).
  // Returns the number of frames completed.
  template <class F>
  std::size_t commit(std::size_t n, F&& onFrame) {
    if (n > room()) n = room();
    if (direct_) {
      directHave_ += n;
      if (directHave_ < directHeader_.len) return 0;
      std::unique_ptr<unsigned char[]> block = std::move(direct_);
      directHave_ = 0;
      onFrame(directHeader_, static_cast<const unsigned char*>(block.get()), block);
      return 1;
    }
    held_ += n;
    std::size_t start = 0;
    std::size_t frames = 0;
    std::unique_ptr<unsigned char[]> none;
    while (held_ - start >= kHeaderSize) {
      header_ h = DecodeHeader(work_.get() + start);
      std::size_t frame = kHeaderSize + h.len;
      if (held_ - start < frame) {
        if (h.len >= kDirectBodyMin) {
          // The frame at `start` is the last bytes held: its body moves to a
          // block of its own.
          std::size_t have = held_ - start - kHeaderSize;
          direct_.reset(new unsigned char[h.len]);
          std::memcpy(direct_.get(), work_.get() + start + kHeaderSize, have);
          directHeader_ = h;
          directHave_ = have;
          held_ = 0;
          return frames;
        }
        break;
      }
      if (h.len >= kDirectBodyMin) {
        // Hand the buffer over with the body in it; the bytes behind the
        // frame move to a new work buffer.
        std::unique_ptr<unsigned char[]> fresh(new (std::nothrow) unsigned char[kWorkBufferSize]);
        if (fresh) {
          std::size_t after = start + frame;
          std::memcpy(fresh.get(), work_.get() + after, held_ - after);
          std::unique_ptr<unsigned char[]> old = std::move(work_);
          work_ = std::move(fresh);
          held_ -= after;
          const unsigned char* body = old.get() + start + kHeaderSize;
          start = 0;
          ++frames;
          onFrame(h, body, old);
          continue;
        }
      }
      onFrame(h, static_cast<const unsigned char*>(work_.get() + start + kHeaderSize), none);
      start += frame;
      ++frames;
    }
    if (start > 0) {
      held_ -= start;
      if (held_ > 0) std::memmove(work_.get(), work_.get() + start, held_);
    }
    return frames;
  }
  void reset() {
    held_ = 0;
    direct_.reset();
    directHave_ = 0;
  }

 private:
  std::unique_ptr<unsigned char[]> work_;
  std::size_t held_ = 0;
  std::unique_ptr<unsigned char[]> direct_;  // the block of a large body being read
  header_ directHeader_;
  std::size_t directHave_ = 0;
};

class Receiver;

// One accepted connection and the thread that reads it.
struct ReceiverSession;

// The listening side, made and destroyed by the receiver's I/O thread.
class ReceiverModule {
 public:
  ReceiverModule(boost::asio::io_context& io, Receiver& receiver);
  ~ReceiverModule();
  unsigned short getPort() const { return port_; }
  // The accept loop: returns when accepting fails (after a stop at once,
  // otherwise after at most 1 s).
  void next_accept();
  // Wakes the blocked accept and makes the loop end.
  void stop_accept();

 private:
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Receiver& receiver_;
  unsigned short port_ = 0;
};

// What a receiver does with a connection from outside the process once it
// knows who holds it (its policy, Receiver::SetPeerPolicy).
enum class PeerVerdict {
  Share,  // served within its user's share (the default)
  Own,    // the process's own peer: never closed to make room
  Close,  // closed at once, unread
};
using PeerPolicy = std::function<PeerVerdict(const ident::Peer&)>;

class Receiver {
 public:
  // outsideQueuedFrames: how many frames of one connection from outside the
  // process may wait in the queue before the connection is held back (0:
  // never held).
  explicit Receiver(const char* name, std::size_t outsideQueuedFrames = kOutsideQueuedFrames);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The listening port (0 before it listens or after it has ended).
  unsigned short getPort();
  // Waits for the next message (timeoutMs 0: without end) and copies its
  // header without removing it; false on time-out.
  bool readHeader(header_& header, unsigned short timeoutMs);
  // The same, also telling whether the message came from an internal peer.
  bool readHeader(header_& header, unsigned short timeoutMs, bool& internal);
  // The same, also telling who holds the far end of its connection.
  bool readHeader(header_& header, unsigned short timeoutMs, bool& internal, ident::Peer& peer);
  // Makes the receiver learn, at accept, the owner of the far end of every
  // connection from outside the process (set before it runs).
  void LearnPeerOwners(bool on) { learnPeers_ = on; }
  // Asked (on the receiver's threads, at accept and, while it answers
  // Share, as frames come) what to do with a connection from outside the
  // process whose owner it has learnt (set before it runs, with
  // LearnPeerOwners). A connection its policy answers Share for whose owner
  // is not known is asked about again once it has sent something.
  void SetPeerPolicy(PeerPolicy policy) { policy_ = std::move(policy); }
  // The connections of one user served at once (the share key: the peer's
  // uid, kUnknownOwner when it could not be learnt); set before it runs.
  void SetUserShare(std::size_t connections) { userShare_ = connections; }
  // Connections closed unread because the policy answered Close.
  std::uint64_t closedByPolicy() const { return closedByPolicy_.load(); }
  // Removes the next message and copies at most capacity bytes of its body.
  unsigned long readBody(unsigned char* buffer, unsigned long capacity);
  // Whether the receiver publishes its port under its name (set before it
  // runs; on by default). A receiver whose port only its own messages name
  // (a client's reply port, the source of its requests) keeps it off: no
  // named object of it is made, so none is left when its process is killed.
  void PublishByName(bool on) { publish_ = on; }
  // Writes the listening port into the publication object.
  void setSharedPort();
  // Stops accepting and ends every connection of this receiver.
  void stop();

  const char* name() const { return name_; }
  // Number of messages waiting.
  std::size_t queued() { return queue_.size(); }
  // Number of connections being served.
  std::size_t connections();
  // Number of connections held back now because their frames fill their
  // share of the queue.
  std::size_t heldConnections();

  // The I/O thread's entry.
  static void Run(Receiver* receiver, std::atomic<bool>* ready);

 private:
  friend class ReceiverModule;
  friend class ReceiverHost;

  void run(std::atomic<bool>* ready);
  void run_core(std::atomic<bool>* ready);
  // Connection threads: started by the accept loop, joined when they end.
  void startSession(std::unique_ptr<boost::asio::ip::tcp::socket> socket, unsigned short listenPort);
  void sessionMain(ReceiverSession* session, unsigned short listenPort);
  void errorProc(ReceiverSession* session, const boost::system::error_code& ec);
  void reapSessions(bool all);
  // Makes room for a new connection of `user` (internal or the process's
  // own peer: `counted` false): its user's longest-idle connection when the
  // user holds its share, and at the limit the longest-idle one of the user
  // who holds the most. False when the limit is reached and nothing may
  // make room. Called with sessionsMutex_ held.
  bool makeRoom(bool counted, std::uint32_t user);
  // Closes the longest-idle connection that may make room, of `user` only
  // unless it is kAnyUser, or of the user who holds the most when
  // `busiest` (called with sessionsMutex_ held); false when there is none.
  bool evictIdleOutside(const std::string& why, std::uint32_t user, bool busiest);
  // Asks the policy again about a connection it answered Share for (its
  // owner may be known by now); false when the connection is to be closed.
  bool reconsider(ReceiverSession* session);
  // The process is out of descriptors: an outside connection makes room.
  void evictForDescriptor();
  // Joins the connection threads that have ended.
  void reapEnded();
  void enqueue(const qdata_& message);
  // Waits while the connection's frames fill its share of the queue (waited:
  // whether it had to); false when the receiver stops, or when the
  // connection was closed to make room while its share was full.
  bool waitForRoom(ReceiverSession* session, bool& waited);
  // A message left the queue: its connection's count goes down.
  void released(const qdata_& message);
  // The test switch's hold of a frame on its connection (see holdCmd_).
  void holdOnConnection(const header_& header, unsigned short peerPort);

  nsdk::bqueue::blocking_queue<qdata_> queue_;
  const std::size_t outsideQueuedFrames_;
  std::atomic<bool> learnPeers_{false};
  std::atomic<std::uint64_t> peerSerial_{0};
  std::mutex flowMutex_;  // guards waiting_, held_, nextConnection_
  std::condition_variable flowCv_;
  std::unordered_map<unsigned int, std::size_t> waiting_;  // queued frames per outside connection
  std::unordered_map<std::uint32_t, std::size_t> waitingOfUser_;  // and per user (a receiver that learns owners)
  PeerPolicy policy_;
  std::size_t userShare_ = kUserSessionShare;
  std::atomic<std::uint64_t> closedByPolicy_{0};
  std::size_t held_ = 0;
  unsigned int nextConnection_ = 0;
  boost::asio::io_context io_;
  ReceiverModule* module_ = nullptr;
  char name_[kMaxNameLength + 1] = {};
  bool nameValid_ = true;
  std::atomic<bool> publish_{true};
  unsigned short* view_ = nullptr;

  std::mutex mutex_;  // guards module_ and view_
  std::atomic<bool> stopped_{false};
  std::atomic<bool> ended_{false};  // the I/O thread has finished
  std::mutex sessionsMutex_;
  std::list<std::unique_ptr<ReceiverSession>> sessions_;
  // Test switch QX770_IPC_HOLD_FIRST=CMD:MS[:N] (CMD in hex): the first
  // frame of that command the receiver reads (the N-th with N) is held MS ms
  // on its connection before it is handed over, as a connection accepted
  // late holds what it carries; frames behind it on that connection wait,
  // other connections go on.
  unsigned short holdCmd_ = 0;
  long long holdMs_ = 0;
  unsigned holdNth_ = 1;
  std::atomic<unsigned> holdSeen_{0};
};

// Starts a receiver's I/O thread, waits until it listens and publishes its
// port; Term stops it and joins every thread it started.
class ReceiverHost {
 public:
  explicit ReceiverHost(Receiver* receiver) : receiver(receiver) {}
  ~ReceiverHost();
  ReceiverHost(const ReceiverHost&) = delete;
  ReceiverHost& operator=(const ReceiverHost&) = delete;

  bool Run();
  void Term();

  Receiver* receiver = nullptr;
  std::shared_ptr<std::thread> thread;
  std::atomic<bool> ready{false};
};

}  // namespace nsdk::ipc
