// Round trip of a framed request and its reply through the message transport
// (request to the server's receiver, reply on the server's own connection to
// the client's receiver, as the system does), against a raw loopback TCP
// ping-pong of the same bytes. Both run side by side and their round trips
// alternate, so that the load of the machine weighs on both alike. Prints
// p50 and p99 of both and the ratio of the p50s.
//
//   bench_transport [ROUND_TRIPS [BODY_BYTES]]   (default: bodies of 8, 456 and 64514 bytes)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommonMethod.h"
#include "nsdk_ipc.h"
#include "temp_root.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point since) {
  return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

struct Stats {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
  std::size_t over5ms = 0;
};

Stats Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Stats s;
  s.p50 = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  s.max = us.back();
  s.over5ms = static_cast<std::size_t>(std::count_if(us.begin(), us.end(), [](double v) { return v > 5000.0; }));
  return s;
}

bool ReadAll(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// How long one round trip may take before the bench gives up (ms).
constexpr int kRoundTripBoundMs = 10000;

// A socket whose reads and writes give up after kRoundTripBoundMs.
void BoundedIo(int fd) {
  timeval tv{kRoundTripBoundMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int Fail(const char* why, std::size_t body) {
  std::fprintf(stderr, "bench_transport: FAILED: %s (body of %zu bytes; bound %d ms)\n", why, body,
               kRoundTripBoundMs);
  return 1;
}

// Raw TCP: the client writes the frame's bytes, the server reads them and
// writes them back on the same connection.
class RawPingPong {
 public:
  explicit RawPingPong(std::size_t bytes) : bytes_(bytes), out_(bytes, 0x5a), in_(bytes) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    server_ = std::thread([this, listener] {
      int c = ::accept(listener, nullptr, nullptr);
      ::close(listener);
      NoDelay(c);
      BoundedIo(c);
      std::vector<unsigned char> buf(bytes_);
      while (ReadAll(c, buf.data(), bytes_) && WriteAll(c, buf.data(), bytes_)) {
      }
      ::close(c);
    });
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    NoDelay(fd_);
    BoundedIo(fd_);
  }
  ~RawPingPong() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    server_.join();
  }
  bool RoundTrip() { return WriteAll(fd_, out_.data(), bytes_) && ReadAll(fd_, in_.data(), bytes_); }

 private:
  std::size_t bytes_;
  std::vector<unsigned char> out_, in_;
  int fd_ = -1;
  std::thread server_;
};

// The transport: a server thread owning a receiver that answers every request
// through its own Sender to the request's src port.
class FramedRoundTrip {
 public:
  explicit FramedRoundTrip(std::size_t body)
      : body_(body),
        serverReceiver_("BENCH_SERVER"),
        serverHost_(&serverReceiver_),
        clientReceiver_("BENCH_CLIENT"),
        clientHost_(&clientReceiver_),
        out_(body + 1, 0x5a),
        in_(body + 1) {
    if (!serverHost_.Run() || !clientHost_.Run()) {
      std::fprintf(stderr, "receivers did not start\n");
      std::exit(1);
    }
    serverPort_ = nsdk::ipc::Sender::getPortOfOthers("BENCH_SERVER");
    clientPort_ = clientReceiver_.getPort();
    server_ = std::thread([this] {
      nsdk::ipc::Sender reply;
      std::vector<unsigned char> buf(65536);
      unsigned short own = serverReceiver_.getPort();
      while (!stop_) {
        nsdk::ipc::header_ h;
        if (!serverReceiver_.readHeader(h, 200)) continue;
        unsigned long n = serverReceiver_.readBody(buf.data(), buf.size());
        if ((h.cmd & MCD_MASK) == MCD_MAIN_NT_TERM) break;
        CommonMethod::SendSocketMessage(own, buf.data(), static_cast<unsigned>(n), h.src,
                                        static_cast<unsigned short>(h.cmd | 0x4000), reply);
      }
    });
  }
  ~FramedRoundTrip() {
    unsigned char term[4] = {};
    CommonMethod::SendSocketMessage(0, term, 4, serverPort_, MCD_MAIN_NT_TERM, request_);
    stop_ = true;  // also when the terminate message did not get through
    server_.join();
    serverHost_.Term();
    clientHost_.Term();
  }
  bool RoundTrip() {
    if (CommonMethod::SendSocketMessage(clientPort_, out_.data(), static_cast<unsigned>(body_), serverPort_,
                                        MCD_MAIN_RQ_PRNSTS, request_) != 0)
      return false;
    nsdk::ipc::header_ h;
    if (!clientReceiver_.readHeader(h, kRoundTripBoundMs)) return false;
    return clientReceiver_.readBody(in_.data(), in_.size()) == body_;
  }

 private:
  std::size_t body_;
  nsdk::ipc::Receiver serverReceiver_;
  nsdk::ipc::ReceiverHost serverHost_;
  nsdk::ipc::Receiver clientReceiver_;
  nsdk::ipc::ReceiverHost clientHost_;
  unsigned short serverPort_ = 0, clientPort_ = 0;
  nsdk::ipc::Sender request_;
  std::vector<unsigned char> out_, in_;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (rounds < 100) rounds = 100;
  // Names of the run's own (what the run leaves goes with the root, also
  // when it is killed).
  qx770::test::TempRoot root;

  std::printf("%-8s %11s %11s %11s %11s %11s %11s %9s\n", "body", "raw p50 us", "raw p99 us", "raw max us",
              "ipc p50 us", "ipc p99 us", "ipc max us", "p50 ratio");
  std::vector<std::size_t> bodies = {8, 456, nsdk::ipc::kMaxBodySize};
  if (argc > 2) bodies = {std::min<std::size_t>(std::strtoul(argv[2], nullptr, 10), nsdk::ipc::kMaxBodySize)};
  bool met = true;
  for (std::size_t body : bodies) {
    RawPingPong raw(body + nsdk::ipc::kHeaderSize);
    FramedRoundTrip framed(body);
    std::vector<double> rawUs, ipcUs;
    int warmup = rounds / 10;  // connecting and starting the connection threads are left out
    for (int i = 0; i < warmup + rounds; ++i) {
      auto t0 = Clock::now();
      if (!raw.RoundTrip()) return Fail("a raw TCP round trip failed or took too long", body);
      double r = Micros(t0);
      t0 = Clock::now();
      if (!framed.RoundTrip()) return Fail("a framed round trip failed or took too long", body);
      double f = Micros(t0);
      if (i >= warmup) {
        rawUs.push_back(r);
        ipcUs.push_back(f);
      }
    }
    Stats r = Summarise(rawUs), f = Summarise(ipcUs);
    double ratio = f.p50 / r.p50;
    std::printf("%-8zu %11.1f %11.1f %11.1f %11.1f %11.1f %11.1f %9.2f\n", body, r.p50, r.p99, r.max, f.p50, f.p99,
                f.max, ratio);
    if (f.over5ms > 0 || r.over5ms > 0)
      std::printf("         round trips above 5 ms: framed %zu, raw %zu of %d\n", f.over5ms, r.over5ms, rounds);
    if (ratio > 1.5 || f.max > 5000.0) met = false;
  }
  std::printf("target (p50 at most 1.5x raw TCP, no round trip above 5 ms): %s\n", met ? "met" : "missed");
  return 0;
}
