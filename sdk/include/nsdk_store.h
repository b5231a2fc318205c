// Names, creation and removal of the shared status store and its lock.
//
// The main thread removes and recreates both at every start; every other
// user (Orvane's components, client processes) only opens them, through
// CommonUtility. The lock is a POSIX named semaphore of count 1 used as a
// cross-process mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "nsdk_clock.h"

namespace nsdk::store {

// How long one access waits for the store lock before it gives up: a
// process that died holding the lock must not freeze the server.
inline constexpr nsdk::clk::Millis kLockWaitMs = 3000;
// The wait never gets shorter than this in real time, however much a test
// speeds time up: a live holder that the machine's load keeps off the
// processor for a few milliseconds is not a dead one.
inline constexpr std::chrono::milliseconds kLockRealFloor{250};

// "SDK_SHAREDINFO" with the name prefix.
std::string StoreName();
// "/NSDK_SHAREDINFO_MUTEX" with the name prefix after the slash.
std::string LockName();

// Removes left-overs, then creates the lock (count 1) and the zero-filled
// store of its full size, both 0644. False (logged) when either fails.
bool Create();
// Removes the store and the lock by name; missing objects are ignored.
void Remove();

// The process that created the store (Orvane's main thread) keeps its lock:
// when one of its accesses has waited the whole kLockWaitMs, the holder is
// taken for dead (a client killed while it held the lock) and the lock is
// replaced. Clients only wait and give up.
void SetLockKeeper(bool keeper);
bool IsLockKeeper();
// Counts the replacements of the lock made by this process. An access reads
// it before it opens the lock and passes it to ReplaceLock, so that of the
// accesses that gave up on the same dead lock only the first replaces it.
std::uint64_t LockGeneration();
// Replaces the lock that an access opened when LockGeneration() was `seen`:
// removes the name and creates a fresh lock of the same name, mode 0644 and
// count 1 (logged once). When another access of this process has replaced
// it meanwhile, nothing is done. True when the access may try again.
bool ReplaceLock(std::uint64_t seen);

}  // namespace nsdk::store
