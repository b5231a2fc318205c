// Helpers for tests of the message service and of its users.
#pragma once

#include <sys/types.h>

#include <memory>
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

// The LD_PRELOAD value that puts the intruder library (tests/support/intruder)
// into a program; in a sanitizer build the sanitizer's run-time library of
// this program goes first, as the run-time requires.
std::string IntruderPreload();

// A plain socket connected to a service's path (-1 when it cannot connect).
int RawConnect(const std::string& path);

// A process of another user holding connections (HoldConnections); it ends,
// and is reaped, once released.
struct Holder {
  pid_t pid = -1;
  int release = -1;  // the write end of its pipe: closing it releases the process
  ~Holder();
};
// Forks a process of `uid` (its group the same number) that connects
// `count` times to the listener at `path` and sends `request` (null: nothing)
// on each connection, then holds them until released.
std::unique_ptr<Holder> HoldConnections(const std::string& path, uid_t uid, int count,
                                        const xpc::Dictionary* request);
inline std::unique_ptr<Holder> HoldConnections(const std::string& path, uid_t uid, int count,
                                               const xpc::Dictionary& request) {
  return HoldConnections(path, uid, count, &request);
}

// A process of another user that connects to a listener and closes each
// connection at once, over and over, until it is stopped.
class ConnectionFlood {
 public:
  // Starts the process of `uid` (its group the same number) on the
  // listener at `path`.
  ConnectionFlood(const std::string& path, uid_t uid);
  ~ConnectionFlood() { Stop(); }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;
  // Stops it once it has made at least `atLeast` connections (within two
  // minutes); the connections it made, -1 when it failed.
  long long Stop(long long atLeast = 0);

 private:
  pid_t pid_ = -1;
  int release_ = -1;  // closing it stops the process
  int count_ = -1;    // it writes its count here at its end
  long long made_ = -1;
};

}  // namespace qx770::test
