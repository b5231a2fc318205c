// A 24-byte event record {code, occurrence word, 16-byte detail} inside a
// message whose code names the printer: the form in which the request
// handler raises and clears events through the support object.
#pragma once

#include <cstdint>

#include "MainMessageBodies.h"
#include "nsdk_ipc.h"
#include "nsdk_ipc_codes.h"

struct EventRecord {
  unsigned char body[24] = {};
  nsdk::ipc::qdata_ message;
  EventRecord(unsigned short mainPort, unsigned int printerNo, std::uint32_t code, std::uint32_t occurs,
              const std::uint32_t detail[4]) {
    le::PutU32(body, 0, code);
    le::PutU32(body, 4, occurs);
    for (int i = 0; i < 4; ++i) le::PutU32(body, 8 + 4 * i, detail ? detail[i] : 0);
    message.header.src = mainPort;
    message.header.cmd = nsdk::ipc::CodeForPrinter(MCD_MAIN_NT_EVENT, printerNo);
    message.header.len = sizeof body;
    message.body = body;
    message.internal = true;
  }
};

// The events of one order: the paper-mismatch question and the cancel
// button's pause. Their detail names the order (u32 the handle of the
// order's host, u32 the order's id, u32 the print's id, u32 0) and reaches
// the clients in the event notice, so that each client answers only the
// events of its own order (or of an order it follows); every other event's
// notice has a zero detail.
inline bool IsOrderEvent(std::uint32_t code) { return code == 0x50210001u || code == 0x50210002u; }
