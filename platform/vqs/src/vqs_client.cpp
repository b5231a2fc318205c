#include "vqs_client.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>

#include "nsdk_clock.h"
#include "nsdk_names.h"

namespace vqs::detail {

namespace {

// How many notices are kept at most; the oldest gives way.
constexpr std::size_t kNoticeLimit = 4096;
// The server's user is looked up again at most this often when a frame
// comes from another user (the server may have been started anew).
constexpr long long kServerUidLookMs = 1000;

// Frames dropped because their connection was not the server's, and
// connections closed unread for that.
std::atomic<std::uint64_t> g_droppedFrames{0};
std::atomic<std::uint64_t> g_closedConnections{0};
// Connections of one user whose place is not known yet (its owner could not
// be learnt, or the server's user is not known) that the reply receiver
// keeps at once.
constexpr std::size_t kUnplacedShare = 16;

// The last close closes the open handles, each within this time at most.
constexpr long long kCloseAllTimeoutMs = 5000;
// The wait of the last close for the calls still running.
constexpr long long kStopWaitMs = 15000;

constexpr std::uint16_t kOpen = 0x0002;
constexpr std::uint16_t kClose = 0x0003;

std::uint32_t U32(const std::vector<unsigned char>& b, std::size_t off) {
  if (b.size() < off + 4) return 0;
  return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
         (static_cast<std::uint32_t>(b[off + 2]) << 16) | (static_cast<std::uint32_t>(b[off + 3]) << 24);
}
void Put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

struct LastReply {
  bool set;
  std::uint16_t code;
  std::uint32_t length;
  unsigned char body[64];
};
thread_local LastReply t_last{};

}  // namespace

void SetLastReply(const Reply& reply) {
  t_last.set = true;
  t_last.code = reply.code;
  t_last.length = static_cast<std::uint32_t>(std::min<std::size_t>(reply.body.size(), sizeof t_last.body));
  if (t_last.length > 0) std::memcpy(t_last.body, reply.body.data(), t_last.length);
}

int GetLastReply(std::uint16_t* code, void* body, std::uint32_t* size) {
  if (!code) return VQS_E_BAD_ARGUMENT;
  if (!t_last.set) return VQS_E_NO_REPLY;
  *code = t_last.code;
  if (size) {
    std::uint32_t n = body ? std::min(*size, t_last.length) : 0;
    if (n > 0) std::memcpy(body, t_last.body, n);
    *size = t_last.length;
  }
  return VQS_OK;
}

namespace {
// Made on first use; freed only as the library is unloaded (Release).
nsdk::Releasable<Client> g_client;
}  // namespace

Client& Client::Instance() { return g_client.Get(); }

Client::CallGuard::CallGuard(Client& c) : c_(c) {
  std::lock_guard<std::mutex> g(c_.m_);
  ok_ = c_.running_;
  if (ok_) ++c_.active_;
}

Client::CallGuard::~CallGuard() {
  if (!ok_) return;
  std::lock_guard<std::mutex> g(c_.m_);
  --c_.active_;
  c_.activeCv_.notify_all();
}

bool Client::IsOpen() {
  std::lock_guard<std::mutex> g(m_);
  return running_;
}

bool Client::Known(std::uint32_t handle) { return Find(handle) != nullptr; }

std::shared_ptr<Client::HandleState> Client::Find(std::uint32_t handle) {
  std::lock_guard<std::mutex> g(m_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Life

int Client::Open() {
  std::lock_guard<std::mutex> life(life_);
  {
    std::lock_guard<std::mutex> g(m_);
    if (openCount_ > 0) {
      ++openCount_;
      return VQS_OK;
    }
  }
  // The reply receiver, named after this process (for its log lines). Its
  // port is never published by name: the server learns it as the source of
  // this client's requests, and a named object would outlive a client that
  // is killed. What comes to it is the server's replies and notices: the
  // server's connection is never held back, since its sending thread must
  // not wait on a client that reads late.
  std::string name = "VQS_CLIENT_" + std::to_string(::getpid()) + "_" + std::to_string(++generation_);
  try {
    receiver_ = std::make_unique<nsdk::ipc::Receiver>(name.c_str(), 0);
    receiver_->PublishByName(false);
    // Whoever connects is learnt from the kernel: only the server's user
    // is heard, and no other user's connection can make the server's give
    // way.
    receiver_->LearnPeerOwners(true);
    receiver_->SetPeerPolicy([this](const nsdk::ident::Peer& peer) { return PlaceConnection(peer); });
    receiver_->SetUserShare(kUnplacedShare);
    {
      std::lock_guard<std::mutex> g(serverMutex_);
      serverPort_ = 0;
      serverUidKnown_ = false;
    }
    host_ = std::make_unique<nsdk::ipc::ReceiverHost>(receiver_.get());
    if (!host_->Run()) {
      host_.reset();
      receiver_.reset();
      return VQS_E_RESOURCES;
    }
    replyPort_ = receiver_->getPort();
    // Requests go only to a listener of the server's user: another user's
    // program on the server's port (the server gone) gets nothing.
    for (auto& sender : openSender_) sender.SetListenerCheck(&ServersListener);
    stop_ = false;
    dispatcher_ = std::thread([this] { Dispatch(); });
  } catch (...) {
    host_.reset();
    receiver_.reset();
    return VQS_E_RESOURCES;
  }
  std::lock_guard<std::mutex> g(m_);
  running_ = true;
  openCount_ = 1;
  return VQS_OK;
}

int Client::Close() {
  std::lock_guard<std::mutex> life(life_);
  std::vector<std::uint32_t> open;
  {
    std::lock_guard<std::mutex> g(m_);
    if (openCount_ == 0) return VQS_E_NOT_OPEN;
    if (--openCount_ > 0) return VQS_OK;
    for (const auto& h : handles_) open.push_back(h.first);
  }
  // The handles this process still holds are given back, forced: the
  // prints of ended orders go on.
  for (std::uint32_t h : open) {
    auto state = Find(h);
    if (!state) continue;
    unsigned char body[8];
    Put32(body, h);
    Put32(body + 4, 1);
    Reply reply;
    CallGuard guard(*this);
    if (!guard.ok()) break;
    std::lock_guard<std::mutex> serial(state->call);
    Exchange(state->sender, h, 0, kClose, body, sizeof body, reply, std::min(Timeout(), kCloseAllTimeoutMs));
  }
  Stop();
  return VQS_OK;
}

bool Client::Release() {
  Client* c = g_client.Peek();
  if (!c) return true;
  {
    std::lock_guard<std::mutex> life(c->life_);
    bool ended;
    {
      std::lock_guard<std::mutex> g(c->m_);
      ended = !c->running_ && c->active_ == 0;
      c->openCount_ = 0;
    }
    if (!ended && !c->Stop()) return false;
  }
  g_client.Release();
  return true;
}

bool Client::Stop() {
  bool ended;
  {
    std::unique_lock<std::mutex> lk(m_);
    running_ = false;
    for (Waiter* w : waiters_) {
      w->aborted = true;
      w->cv.notify_one();
    }
    noticeCv_.notify_all();
    ended = nsdk::clk::WaitFor(activeCv_, lk, kStopWaitMs, [this] { return active_ == 0; });
  }
  stop_ = true;
  if (dispatcher_.joinable()) dispatcher_.join();
  if (host_) host_->Term();
  host_.reset();
  receiver_.reset();
  for (auto& s : openSender_) s.disconnect();
  std::lock_guard<std::mutex> g(m_);
  handles_.clear();
  notices_.clear();
  replyPort_ = 0;
  return ended;
}

// ---------------------------------------------------------------------------
// Requests and replies

unsigned short Client::MainPort(bool refresh) {
  unsigned short port = mainPort_.load();
  if (port == 0 || refresh) {
    port = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
    mainPort_ = port;
  }
  return port;
}

int Client::Send(nsdk::ipc::Sender& sender, std::uint16_t code, const void* body, std::uint32_t length) {
  // A connection the server has closed (it restarted, say) is given up and
  // the server looked up again, once.
  bool refused = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    unsigned short port = MainPort(attempt > 0);
    if (port == 0) return VQS_E_NO_SERVER;
    nsdk::ipc::header_ header;
    header.src = replyPort_;
    header.cmd = code;
    header.len = static_cast<unsigned short>(length);
    const unsigned short sent = sender.Send(port, header, static_cast<unsigned char*>(const_cast<void*>(body)));
    if (sent == nsdk::ipc::kSendOk) return VQS_OK;
    sender.disconnect();
    if (sent == nsdk::ipc::kSendListenerRefused) refused = true;
  }
  return refused ? VQS_E_NOT_SERVER : VQS_E_NO_SERVER;
}

bool Client::ServerUser(unsigned short* port, std::uint32_t* uid) {
  std::uint32_t publisher = 0;
  *port = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str(), &publisher);
  if (*port == 0 || (publisher != 0 && publisher != static_cast<std::uint32_t>(::geteuid()))) return false;
  *uid = publisher;
  return true;
}

int Client::CheckServer() {
  unsigned short port = 0;
  std::uint32_t uid = 0;
  if (!ServerUser(&port, &uid)) return port == 0 ? VQS_E_NO_SERVER : VQS_E_NOT_SERVER;
  nsdk::ident::SocketOwner owner;
  if (nsdk::ident::LoopbackListener(port, owner) && owner.uid != uid) return VQS_E_NOT_SERVER;
  return VQS_OK;
}

bool Client::ServersListener(unsigned short port) {
  unsigned short published = 0;
  std::uint32_t uid = 0;
  nsdk::ident::SocketOwner owner;
  return ServerUser(&published, &uid) && nsdk::ident::LoopbackListener(port, owner) && owner.uid == uid;
}

int Client::Exchange(nsdk::ipc::Sender& sender, std::uint32_t matchHandle, std::uint32_t printerNo,
                     std::uint16_t code, const void* body, std::uint32_t length, Reply& reply, long long timeoutMs) {
  if (length > nsdk::ipc::kMaxBodySize) return VQS_E_BAD_ARGUMENT;
  if (matchHandle != 0) printerNo = (matchHandle >> 28) + 1;
  Waiter w;
  w.replyCode = static_cast<std::uint16_t>(0x4000 | (code & 0xFF));
  w.handle = matchHandle;
  w.printerNo = printerNo;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!running_) return VQS_E_NOT_OPEN;
    waiters_.push_back(&w);
  }
  auto forget = [&] { waiters_.remove(&w); };
  int rc = Send(sender, nsdk::ipc::CodeForPrinter(code, printerNo), body, length);
  std::unique_lock<std::mutex> lk(m_);
  if (rc != VQS_OK) {
    forget();
    return rc;
  }
  bool got = nsdk::clk::WaitFor(w.cv, lk, timeoutMs, [&] { return w.done || w.aborted; });
  forget();
  if (w.aborted) return VQS_E_NOT_OPEN;
  if (!got) return VQS_E_TIMEOUT;
  reply = std::move(w.reply);
  lk.unlock();
  SetLastReply(reply);
  if (reply.body.size() < 4) return VQS_E_BAD_REPLY;
  std::uint32_t result = U32(reply.body, 0);
  return result > static_cast<std::uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(result);
}

int Client::Request(std::uint32_t handle, std::uint16_t code, const void* body, std::uint32_t length,
                    Reply& reply, long long timeoutMs) {
  CallGuard guard(*this);
  if (!guard.ok()) return VQS_E_NOT_OPEN;
  auto state = Find(handle);
  if (!state) return VQS_E_UNKNOWN_HANDLE;
  std::lock_guard<std::mutex> serial(state->call);
  return Exchange(state->sender, handle, 0, code, body, length, reply, timeoutMs > 0 ? timeoutMs : Timeout());
}

int Client::OpenPrinter(std::uint32_t printerNo, bool driver, std::uint32_t* handle, std::uint32_t namedOrder) {
  if (!handle || printerNo < 1 || printerNo > 16) return VQS_E_BAD_ARGUMENT;
  *handle = 0;
  CallGuard guard(*this);
  if (!guard.ok()) return VQS_E_NOT_OPEN;
  // One open per printer at a time: its reply is known by the printer.
  std::lock_guard<std::mutex> serial(openMutex_[printerNo - 1]);
  // The order named goes as a third word; an open that names none keeps
  // the two words every server takes.
  unsigned char body[12];
  Put32(body, printerNo);
  Put32(body + 4, driver ? 1 : 0);
  Put32(body + 8, namedOrder);
  const std::uint32_t length = driver && namedOrder != 0 ? 12 : 8;
  Reply reply;
  int rc = Exchange(openSender_[printerNo - 1], 0, printerNo, kOpen, body, length, reply, Timeout());
  if (rc != VQS_OK) return rc;
  std::uint32_t h = U32(reply.body, 4);
  if (reply.body.size() < 8 || (h >> 28) + 1 != printerNo || (h & 0xFF) < 1 || (h & 0xFF) > 16)
    return VQS_E_BAD_REPLY;
  {
    std::lock_guard<std::mutex> g(m_);
    auto& slot = handles_[h];
    if (!slot) slot = std::make_shared<HandleState>();
    // Notices that came for an earlier holder of this slot, before the open
    // was answered, are not this one's.
    notices_.erase(std::remove_if(notices_.begin(), notices_.end(),
                                  [&](const Notice& n) { return n.handle == h && n.number < reply.noticesBefore; }),
                   notices_.end());
  }
  *handle = h;
  return VQS_OK;
}

int Client::ClosePrinter(std::uint32_t handle, std::uint32_t force) {
  unsigned char body[8];
  Put32(body, handle);
  Put32(body + 4, force);
  Reply reply;
  int rc = Request(handle, kClose, body, sizeof body, reply);
  if (rc == VQS_OK) {
    std::lock_guard<std::mutex> g(m_);
    handles_.erase(handle);
    notices_.erase(
        std::remove_if(notices_.begin(), notices_.end(), [&](const Notice& n) { return n.handle == handle; }),
        notices_.end());
  }
  return rc;
}

int Client::WaitNotice(std::uint32_t handle, std::uint32_t timeoutMs, VQS_Notice* notice) {
  if (!notice) return VQS_E_BAD_ARGUMENT;
  CallGuard guard(*this);
  if (!guard.ok()) return VQS_E_NOT_OPEN;
  if (handle != 0 && !Known(handle)) return VQS_E_UNKNOWN_HANDLE;
  std::unique_lock<std::mutex> lk(m_);
  auto match = [&] {
    return std::find_if(notices_.begin(), notices_.end(),
                        [&](const Notice& n) { return handle == 0 || n.handle == handle; });
  };
  nsdk::clk::WaitFor(noticeCv_, lk, timeoutMs, [&] { return !running_ || match() != notices_.end(); });
  if (!running_) return VQS_E_NOT_OPEN;
  auto it = match();
  if (it == notices_.end()) return VQS_E_TIMEOUT;
  notice->code = it->code;
  notice->hPrinter = it->handle;
  notice->length = static_cast<std::uint32_t>(std::min<std::size_t>(it->body.size(), VQS_NOTICE_MAX));
  if (notice->length > 0) std::memcpy(notice->body, it->body.data(), notice->length);
  notices_.erase(it);
  return VQS_OK;
}

int Client::WaitOrder(std::uint32_t handle, std::uint32_t orderId, std::uint32_t timeoutMs,
                      VQS_OrderProgress* progress) {
  if (!progress || handle == 0) return VQS_E_BAD_ARGUMENT;
  CallGuard guard(*this);
  if (!guard.ok()) return VQS_E_NOT_OPEN;
  if (!Known(handle)) return VQS_E_UNKNOWN_HANDLE;
  std::unique_lock<std::mutex> lk(m_);
  // Takes the handle's copy completions as they come, up to the order's own.
  auto take = [&] {
    for (auto it = notices_.begin(); it != notices_.end();) {
      if (it->handle != handle || it->code != VQS_NT_CMPLT || it->body.size() < sizeof(VQS_NtCmplt)) {
        ++it;
        continue;
      }
      VQS_NtCmplt c;
      std::memcpy(&c, it->body.data(), sizeof c);
      if (c.kind == VQS_CMPLT_ORDER) {
        if (c.id != orderId) {
          ++it;
          continue;
        }
        progress->ended = 1;
        progress->result = c.result;
        notices_.erase(it);
        return true;
      }
      switch (c.result) {
        case VQS_RESULT_SENT: ++progress->sent; break;
        case VQS_RESULT_PRINTED: ++progress->printed; break;
        case VQS_RESULT_CANCELLED: ++progress->cancelled; break;
        default: ++progress->failed; break;
      }
      it = notices_.erase(it);
    }
    return false;
  };
  if (progress->ended) return VQS_OK;
  nsdk::clk::WaitFor(noticeCv_, lk, timeoutMs, [&] { return !running_ || take(); });
  if (progress->ended) return VQS_OK;
  if (!running_) return VQS_E_NOT_OPEN;
  return VQS_E_TIMEOUT;
}

// ---------------------------------------------------------------------------
// The reply receiver

std::uint64_t Client::DroppedFrames() { return g_droppedFrames.load(); }

std::uint64_t Client::ClosedConnections() { return g_closedConnections.load(); }

nsdk::ipc::PeerVerdict Client::PlaceConnection(const nsdk::ident::Peer& peer) {
  if (!peer.known) return nsdk::ipc::PeerVerdict::Share;
  bool known = false;
  if (FromServer(false, peer, &known)) return nsdk::ipc::PeerVerdict::Own;
  if (!known) return nsdk::ipc::PeerVerdict::Share;
  ++g_closedConnections;
  return nsdk::ipc::PeerVerdict::Close;
}

bool Client::FromServer(bool internal, const nsdk::ident::Peer& peer, bool* known) {
  if (known) *known = false;
  if (internal) return true;  // a sender of this very process
  if (!peer.known) return false;
  std::lock_guard<std::mutex> g(serverMutex_);
  const long long now = nsdk::clk::Now();
  unsigned short port = MainPort(false);
  if (port != serverPort_ || !serverUidKnown_ ||
      (peer.uid != serverUid_ && now - serverLookedUpMs_ >= kServerUidLookMs)) {
    if (port == serverPort_ && serverUidKnown_) port = MainPort(true);
    // The server's user is the publisher's of its port, never whoever
    // listens there now (another user's program may, once the server is
    // gone).
    unsigned short published = 0;
    std::uint32_t uid = 0;
    serverUidKnown_ = ServerUser(&published, &uid);
    serverPort_ = port;
    serverUid_ = uid;
    serverLookedUpMs_ = now;
  }
  if (known) *known = serverUidKnown_;
  return serverUidKnown_ && peer.uid == serverUid_;
}

void Client::Dispatch() {
  while (!stop_) {
    nsdk::ipc::header_ header;
    bool internal = false;
    nsdk::ident::Peer peer;
    if (!receiver_->readHeader(header, 200, internal, peer)) continue;
    std::vector<unsigned char> body(header.len);
    receiver_->readBody(body.data(), header.len);
    // Only the print server answers: a connection of the user who owns its
    // main port, with that port as the frame's source. Anything else is
    // dropped (and counted), never taken as a reply or a notice.
    if (!FromServer(internal, peer)) {
      ++g_droppedFrames;
      continue;
    }
    if (header.src == 0 || (header.src != MainPort(false) && header.src != MainPort(true))) continue;
    Route(header, std::move(body));
  }
}

void Client::Route(const nsdk::ipc::header_& header, std::vector<unsigned char>&& body) {
  std::uint16_t code = header.cmd & 0xF0FF;
  std::lock_guard<std::mutex> g(m_);
  if ((code & 0xF000) == 0x4000) {
    std::uint32_t h = U32(body, 4);
    for (Waiter* w : waiters_) {
      if (w->done || w->replyCode != code) continue;
      bool match;
      if (w->handle == 0) match = body.size() >= 8 && (h >> 28) + 1 == w->printerNo;
      else match = body.size() < 8 || h == w->handle;
      if (!match) continue;
      w->reply.code = code;
      w->reply.body = std::move(body);
      w->reply.noticesBefore = noticeCount_;
      w->done = true;
      w->cv.notify_one();
      return;
    }
    return;  // a late reply to a call that gave up
  }
  if (code >= VQS_NT_EVENT && code <= VQS_NT_MCRS && body.size() >= 4) {
    if (notices_.size() >= kNoticeLimit) notices_.pop_front();
    notices_.push_back(Notice{code, U32(body, 0), std::move(body), noticeCount_++});
    noticeCv_.notify_all();
  }
}

}  // namespace vqs::detail
