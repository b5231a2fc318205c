#include "xpc_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "nsdk_clock.h"

namespace xpc::io {

namespace {

// Waits until fd is ready for `events`; false when the deadline (system
// milliseconds) passed first or the wait failed. deadline < 0: no bound.
bool WaitReady(int fd, short events, nsdk::clk::Millis deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) {
      nsdk::clk::Millis left = deadline - nsdk::clk::Now();
      if (left <= 0) return false;
      auto real = std::chrono::duration_cast<std::chrono::milliseconds>(nsdk::clk::RealDuration(left)).count();
      timeout = static_cast<int>(std::min<long long>(real + 1, 1000));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return true;  // ready, or an error/hang-up the next call reports
    if (r < 0 && errno != EINTR) return false;
  }
}

// 1 read all, 0 the peer closed before the first byte, -1 failure or bound.
int ReadExact(int fd, unsigned char* buf, std::size_t n, nsdk::clk::Millis deadline) {
  std::size_t got = 0;
  while (got < n) {
    if (!WaitReady(fd, POLLIN, deadline)) return -1;
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return got == 0 ? 0 : -1;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return got == 0 ? 0 : -1;
    }
  }
  return 1;
}

}  // namespace

ReadStatus ReadFrame(int fd, Frame* out, std::string* reason, long long firstByteBy, long long restMs) {
  unsigned char len[4];
  // The first byte may take as long as the caller allows; the rest is bounded.
  int r = ReadExact(fd, len, 1, firstByteBy);
  if (r <= 0) return ReadStatus::kClosed;
  nsdk::clk::Millis deadline = nsdk::clk::Now() + restMs;
  if (ReadExact(fd, len + 1, 3, deadline) != 1) {
    *reason = "frame cut short";
    return ReadStatus::kMalformed;
  }
  std::size_t rest = static_cast<std::size_t>(len[0]) | (static_cast<std::size_t>(len[1]) << 8) |
                     (static_cast<std::size_t>(len[2]) << 16) | (static_cast<std::size_t>(len[3]) << 24);
  if (rest < kMinFrameRest || rest > kMaxFrameRest) {
    *reason = "frame length out of range";
    return ReadStatus::kMalformed;
  }
  std::vector<unsigned char> body(rest);
  if (ReadExact(fd, body.data(), rest, deadline) != 1) {
    *reason = "frame cut short";
    return ReadStatus::kMalformed;
  }
  if (!DecodeFrame(body.data(), rest, out, reason)) return ReadStatus::kMalformed;
  return ReadStatus::kOk;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t size) {
  nsdk::clk::Millis deadline = nsdk::clk::Now() + kIoBoundMs;
  std::size_t done = 0;
  while (done < size) {
    ssize_t r = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(fd, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void Post(const Connection::Poster& poster, std::function<void()> work) {
  if (poster)
    poster(std::move(work));
  else
    work();
}

}  // namespace xpc::io
