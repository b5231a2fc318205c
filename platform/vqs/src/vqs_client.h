// The library's client of the print server: one per process. It owns the
// reply receiver and the thread that sorts what arrives there (replies to
// the calls waiting for them, notices into a queue), the senders of the
// requests, and the printer handles this process has open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nsdk_ipc.h"
#include "nsdk_unload.h"
#include "vqs.h"

namespace vqs::detail {

struct Reply {
  std::uint16_t code = 0;
  std::vector<unsigned char> body;
  // The number of notices that had arrived when this reply did.
  std::uint64_t noticesBefore = 0;
};

// The last reply the calling thread received (vqsGetLastReply).
void SetLastReply(const Reply& reply);
int GetLastReply(std::uint16_t* code, void* body, std::uint32_t* size);

class Client {
 public:
  static Client& Instance();

  int Open();
  int Close();
  // The library is being unloaded: ends the threads at once and frees the
  // client. False (and nothing is freed) when a call of another thread was
  // still running after the wait for it.
  static bool Release();

  void SetTimeout(std::uint32_t ms) { timeoutMs_ = ms == 0 ? VQS_DEFAULT_TIMEOUT_MS : ms; }
  long long Timeout() const { return timeoutMs_.load(); }

  // Opens printer 1-16 (driver: as the print driver, which may name the
  // order whose closing host it takes over).
  int OpenPrinter(std::uint32_t printerNo, bool driver, std::uint32_t* handle, std::uint32_t namedOrder = 0);
  int ClosePrinter(std::uint32_t handle, std::uint32_t force);
  // Sends a request about an open handle (`code` without the printer's bits)
  // and waits for its reply; the reply's result word, or a VQS_E_ code.
  // `timeoutMs` 0: the library's time-out.
  int Request(std::uint32_t handle, std::uint16_t code, const void* body, std::uint32_t length, Reply& reply,
              long long timeoutMs = 0);
  int WaitNotice(std::uint32_t handle, std::uint32_t timeoutMs, VQS_Notice* notice);
  int WaitOrder(std::uint32_t handle, std::uint32_t orderId, std::uint32_t timeoutMs, VQS_OrderProgress* progress);

  bool IsOpen();
  bool Known(std::uint32_t handle);
  // The frames dropped because their connection was not the server's.
  static std::uint64_t DroppedFrames();
  // The connections to the reply port closed unread because their socket
  // was not of the server's user.
  static std::uint64_t ClosedConnections();
  // The print server's published main port and its user: the owner of the
  // published name (made by the server when it started; nobody else can
  // replace it), trusted only when that is root or this process's own user.
  // False when no port is published (*port 0) or another user published it.
  static bool ServerUser(unsigned short* port, std::uint32_t* uid);
  // Whether what listens on `port` is the print server's: a listening
  // socket of the server's user, as the kernel tells its owner.
  static bool ServersListener(unsigned short port);
  // VQS_OK when the published port is the server's, or nothing listens
  // there (a server that was killed: its store is still read);
  // VQS_E_NO_SERVER when none is published; VQS_E_NOT_SERVER when another
  // user published it or another user's program listens there.
  static int CheckServer();

 private:
  struct Waiter {
    std::uint16_t replyCode = 0;
    std::uint32_t handle = 0;       // 0: an open, matched by its printer
    std::uint32_t printerNo = 0;
    bool done = false;
    bool aborted = false;
    Reply reply;
    std::condition_variable cv;
  };
  struct HandleState {
    HandleState() { sender.SetListenerCheck(&ServersListener); }
    std::mutex call;  // one call at a time per handle
    nsdk::ipc::Sender sender;
  };
  struct Notice {
    std::uint16_t code;
    std::uint32_t handle;
    std::vector<unsigned char> body;
    std::uint64_t number;  // in order of arrival
  };
  // Counts a call in while the library is open (false: it is not).
  class CallGuard {
   public:
    explicit CallGuard(Client& c);
    ~CallGuard();
    bool ok() const { return ok_; }

   private:
    Client& c_;
    bool ok_;
  };

  friend class nsdk::Releasable<Client>;
  Client() = default;
  std::shared_ptr<HandleState> Find(std::uint32_t handle);
  unsigned short MainPort(bool refresh);
  int Send(nsdk::ipc::Sender& sender, std::uint16_t code, const void* body, std::uint32_t length);
  int Exchange(nsdk::ipc::Sender& sender, std::uint32_t matchHandle, std::uint32_t printerNo, std::uint16_t code,
               const void* body, std::uint32_t length, Reply& reply, long long timeoutMs);
  void Dispatch();
  // Whether a connection to the reply port is the print server's: its
  // socket belongs to the server's user (ServerUser; looked up again when
  // the port changes, and at most once a second while another user's
  // connection comes). `known` tells whether the server's user is known at
  // all.
  bool FromServer(bool internal, const nsdk::ident::Peer& peer, bool* known = nullptr);
  // What the reply receiver does with a connection whose owner it has
  // learnt: the server's is kept (never closed to make room), one of
  // another user closed at once while the server's user is known, any
  // other served within its user's share.
  nsdk::ipc::PeerVerdict PlaceConnection(const nsdk::ident::Peer& peer);
  void Route(const nsdk::ipc::header_& header, std::vector<unsigned char>&& body);
  // Ends the threads; false when a call was still running after the wait.
  bool Stop();

  std::mutex life_;  // Open and Close one at a time
  std::mutex m_;     // everything below
  int openCount_ = 0;
  bool running_ = false;
  int active_ = 0;
  std::condition_variable activeCv_;
  std::list<Waiter*> waiters_;
  std::deque<Notice> notices_;
  std::uint64_t noticeCount_ = 0;
  std::condition_variable noticeCv_;
  std::map<std::uint32_t, std::shared_ptr<HandleState>> handles_;

  std::mutex openMutex_[16];
  nsdk::ipc::Sender openSender_[16];
  std::atomic<unsigned short> mainPort_{0};
  std::atomic<long long> timeoutMs_{VQS_DEFAULT_TIMEOUT_MS};

  std::unique_ptr<nsdk::ipc::Receiver> receiver_;
  std::unique_ptr<nsdk::ipc::ReceiverHost> host_;
  std::thread dispatcher_;
  std::atomic<bool> stop_{false};
  unsigned short replyPort_ = 0;
  // The record of the server's user: the main port it was learnt for, the
  // user, and when it was last looked up (clock seam, ms); asked by the
  // dispatcher and the receiver's threads.
  std::mutex serverMutex_;
  unsigned short serverPort_ = 0;
  std::uint32_t serverUid_ = 0;
  bool serverUidKnown_ = false;
  long long serverLookedUpMs_ = 0;
  unsigned int generation_ = 0;
};

}  // namespace vqs::detail
