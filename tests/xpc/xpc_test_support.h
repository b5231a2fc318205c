// Helpers for tests of the message service and of its users.
#pragma once

#include <string>

#include "xpc/xpc.h"

namespace qx770::test {

// The real path of the running test program (what a listener sees of it).
std::string SelfExe();

// Sends one request and waits (at most timeoutMs) for its result; a result
// with kInvalid when nothing came in time.
xpc::Result SendAndWait(const std::shared_ptr<xpc::Connection>& conn, const xpc::Dictionary& dict,
                        int timeoutMs);

// Connects to a service, sends one request, waits for the result, cancels.
xpc::Result Call(const std::string& service, const xpc::Dictionary& dict, int timeoutMs, bool privileged = false);

}  // namespace qx770::test
