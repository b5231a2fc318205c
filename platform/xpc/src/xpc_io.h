// Socket reads and writes with bounds, shared by the listener and the client.
#pragma once

#include <cstddef>
#include <string>

#include "xpc/xpc.h"

namespace xpc::io {

// How long the rest of a frame, once begun, or a write may take (system
// milliseconds, through the clock seam).
inline constexpr long long kIoBoundMs = 10000;

enum class ReadStatus { kOk, kClosed, kMalformed };

// Reads one frame. Waiting for its first byte lasts until `firstByteBy`
// (system milliseconds; < 0: no bound, a shutdown of the socket ends it); the
// rest must follow within `restMs`. kClosed when the peer closed (or the
// socket was shut down) between frames, the read failed or no frame began in
// time; kMalformed with a reason otherwise.
ReadStatus ReadFrame(int fd, Frame* out, std::string* reason, long long firstByteBy = -1,
                     long long restMs = kIoBoundMs);

// Writes every byte (never raising SIGPIPE) within kIoBoundMs.
bool WriteAll(int fd, const unsigned char* data, std::size_t size);

// Runs a piece of work through a poster, or at once when there is none.
void Post(const Connection::Poster& poster, std::function<void()> work);

}  // namespace xpc::io
