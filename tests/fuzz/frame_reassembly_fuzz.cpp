// Feeds random byte streams, cut into random reads, to the frame reassembly of
// a receiver session, and checks it against a plain reading of the stream:
// the same frames in the same order, nothing lost, nothing invented. Then the
// connection is closed and a fresh one carries valid frames, which must all
// arrive.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nsdk_ipc.h"

namespace {

struct Frame {
  nsdk::ipc::header_ header;
  std::vector<unsigned char> body;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(const Frame& a, const nsdk::ipc::header_& h, const unsigned char* body) {
  return a.header.src == h.src && a.header.reserved == h.reserved && a.header.cmd == h.cmd &&
         a.header.len == h.len && (h.len == 0 || std::memcmp(a.body.data(), body, h.len) == 0);
}

// The frames a plain front-to-back reading finds, and the bytes left over.
std::vector<Frame> Reference(const unsigned char* data, std::size_t size, std::size_t& rest) {
  std::vector<Frame> frames;
  std::size_t pos = 0;
  while (size - pos >= nsdk::ipc::kHeaderSize) {
    nsdk::ipc::header_ h = nsdk::ipc::DecodeHeader(data + pos);
    if (size - pos < nsdk::ipc::kHeaderSize + h.len) break;
    const unsigned char* body = data + pos + nsdk::ipc::kHeaderSize;
    frames.push_back({h, std::vector<unsigned char>(body, body + h.len)});
    pos += nsdk::ipc::kHeaderSize + h.len;
  }
  rest = size - pos;
  return frames;
}

// Feeds `data` in reads whose sizes come from `seed`; the receiver's session
// copies every body into a block of its own, as here.
void FeedAndCompare(nsdk::ipc::FrameReassembler& r, const unsigned char* data, std::size_t size, uint32_t seed) {
  std::size_t rest = 0;
  std::vector<Frame> expected = Reference(data, size, rest);
  std::size_t next = 0;
  auto onFrame = [&](const nsdk::ipc::header_& h, const unsigned char* body, std::unique_ptr<unsigned char[]>& owned) {
    Check(next < expected.size());
    // As the receiver's session: an owned buffer is kept, otherwise the body
    // is copied into a block of its own.
    std::unique_ptr<unsigned char[]> block;
    const unsigned char* at = body;
    if (owned) {
      block = std::move(owned);
    } else if (h.len) {
      block.reset(new unsigned char[h.len]);
      std::memcpy(block.get(), body, h.len);
      at = block.get();
    }
    Check(Same(expected[next], h, at));
    ++next;
  };
  std::size_t pos = 0;
  uint32_t x = seed | 1;
  while (pos < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::size_t want = (x & 3) == 0 ? (x >> 8) % 70000 + 1 : (x >> 8) % 17 + 1;
    std::size_t n = want;
    if (n > size - pos) n = size - pos;
    if (n > r.room()) n = r.room();
    Check(n > 0);  // there is always room for the rest of a frame
    std::memcpy(r.writePtr(), data + pos, n);
    r.commit(n, onFrame);
    pos += n;
  }
  Check(next == expected.size());
  Check(r.held() == rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed;
  std::memcpy(&seed, data, 4);
  data += 4;
  size -= 4;

  nsdk::ipc::FrameReassembler garbage;
  FeedAndCompare(garbage, data, size, seed);

  // A fresh connection after the garbage one was closed: frames built from
  // the input, every one of them valid, all delivered.
  std::vector<unsigned char> valid;
  std::size_t pos = 0;
  uint16_t cmd = 1;
  while (pos < size && valid.size() < 100000) {
    std::size_t len = data[pos] % 64;
    if ((data[pos] & 0xC0) == 0xC0) len = (static_cast<std::size_t>(data[pos]) << 8) % 64515;
    unsigned char head[nsdk::ipc::kHeaderSize];
    nsdk::ipc::header_ h;
    h.src = 0x1234;
    h.cmd = cmd++;
    h.len = static_cast<unsigned short>(len);
    nsdk::ipc::EncodeHeader(h, head);
    valid.insert(valid.end(), head, head + sizeof head);
    for (std::size_t i = 0; i < len; ++i) valid.push_back(data[(pos + i) % size]);
    ++pos;
  }
  nsdk::ipc::FrameReassembler fresh;
  std::size_t rest = 0;
  std::size_t count = Reference(valid.data(), valid.size(), rest).size();
  Check(rest == 0 && count == static_cast<std::size_t>(cmd - 1));
  FeedAndCompare(fresh, valid.data(), valid.size(), seed ^ 0x9e3779b9u);
  return 0;
}
