// Bodies of the job side's messages as tests build and read them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "CPrintInfo.h"
#include "test_client.h"

namespace qx770::test {

// Little-endian u32 words.
inline Bytes Words(std::initializer_list<std::uint32_t> words) {
  Bytes b;
  for (std::uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(w >> (8 * i)));
  return b;
}
// The u32 word at an offset; 0 when the body is shorter.
inline std::uint32_t WordAt(const Bytes& b, std::size_t offset) {
  std::uint32_t v = 0;
  if (b.size() >= offset + 4) std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// The printer handle of a host of a printer.
inline std::uint32_t Handle(unsigned int printerNo, unsigned int host = 1) { return ((printerNo - 1) << 28) | host; }

// A print request body.
inline JobRqPrnReqSend PrintRequest(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printId,
                                    std::uint32_t copies, std::uint32_t priority = 0) {
  JobRqPrnReqSend r;
  std::memset(&r, 0, sizeof r);
  r.hPrinter = hPrinter;
  r.orderId = orderId;
  r.printID = printId;
  r.copies = copies;
  r.priority = priority;
  r.imageSourceType = 2;
  std::snprintf(r.imageFileName, sizeof r.imageFileName, "/tmp/image_%u_%u.jpg", orderId, printId);
  r.requestTime = 1700000000 + printId;
  return r;
}

// A request for a 102 x 152 mm print (1020 along the feed, 1520 across the
// roll, not turned) on any paper.
inline JobRqPrnReqSend Print4R(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printId,
                               std::uint32_t copies = 1) {
  JobRqPrnReqSend r = PrintRequest(hPrinter, orderId, printId, copies);
  r.printSizeA = 1020;
  r.printSizeB = 1520;
  r.imageAngle = 1;
  r.paperType = 1;
  r.imageQuality = 1;
  return r;
}

}  // namespace qx770::test
