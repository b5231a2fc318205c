// Functions shared by every sending component.
#pragma once

#include "nsdk_ipc.h"

namespace CommonMethod {

// Frames `length` bytes of `body` with the header {srcPort, 0, code, length}
// and sends the frame through `sender` to dstPort. `code` is the finished
// code, printer bits included. Results: 0 sent; 4 body is null; 5 the body is
// over 64514 bytes; 6 dstPort is 0; 7 an exception arose; otherwise the
// result of Sender::Send. Nothing is sent unless the result is 0.
unsigned short SendSocketMessage(unsigned short srcPort, unsigned char* body, unsigned int length,
                                 unsigned short dstPort, unsigned short code, nsdk::ipc::Sender& sender);

}  // namespace CommonMethod
