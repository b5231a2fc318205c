// The one way the print server ends while it runs: on the force-termination
// notice, or when that notice is not handled within the termination bound.
#pragma once

// After a termination signal the process ends within this bound (clock
// seam), whatever its main thread is busy with.
inline constexpr long long kTerminationBoundMs = 5000;

// Removes the main receiver's published port (a client then finds no server
// rather than a stale port), closes every open USB device and ends the
// process with `status`, without running destructors. The first caller does
// it; a later caller waits for the end.
[[noreturn]] void EndOrvaneProcess(int status);

// The same when the first caller may be stuck: the devices are closed on a
// helper thread, and the process ends after at most `waitMs` (clock seam)
// whatever they do.
[[noreturn]] void EndOrvaneProcessWithin(int status, long long waitMs);
