// Names, creation and removal of the shared status store and its lock.
//
// The main thread removes and recreates both at every start; every other
// user (Orvane's components, client processes) only opens them, through
// CommonUtility. The lock is a POSIX named semaphore of count 1 used as a
// cross-process mutex.
#pragma once

#include <chrono>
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

}  // namespace nsdk::store
