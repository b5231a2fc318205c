// The one clock and sleep seam of the system.
//
// Every wait, time-out and periodic timer goes through here. The durations
// the code asks for are the real ones (30000 ms, 600 s, ...); a test speeds
// them all up by a common factor instead of waiting:
//   - QX770_TIME_SCALE=N in the environment makes time run N times faster
//     for the whole process (used for the real Orvane in end-to-end tests);
//   - nsdk::clk::SetScale(N) does the same inside one test process.
// Now() is the system's own steady time in milliseconds; it advances N times
// faster than real time, so "1000 ms since the last run" stays consistent
// with the sleeps. WallTime() is the calendar time for names made from it
// (the log file's second); a test pins it to a second of its choice.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace nsdk::clk {

using Millis = std::int64_t;

// Current speed-up factor (1 unless set).
double Scale();
void SetScale(double factor);

// Steady time in (scaled) milliseconds since an arbitrary origin.
Millis Now();

// The real duration that a wait of `ms` system milliseconds takes.
std::chrono::nanoseconds RealDuration(Millis ms);

// The calendar time in whole seconds (time(nullptr) unless pinned).
std::time_t WallTime();
// Pins WallTime() to `second` for the whole process (tests); a negative
// value lets it follow the real calendar time again.
void PinWallTime(std::time_t second);

// Sleep for `ms` system milliseconds.
void SleepMs(Millis ms);

// Wait on a condition variable for at most `ms` system milliseconds.
// Returns the predicate's value at the end, like wait_for.
template <class Lock, class Pred>
bool WaitFor(std::condition_variable& cv, Lock& lock, Millis ms, Pred pred) {
  return cv.wait_for(lock, RealDuration(ms), pred);
}
template <class Lock, class Pred>
bool WaitFor(std::condition_variable_any& cv, Lock& lock, Millis ms, Pred pred) {
  return cv.wait_for(lock, RealDuration(ms), pred);
}

// How often a wait for a notification looks at its condition again when no
// notification came (one given just before the wait began, by a thread that
// does not hold the waiter's lock, is not seen): a safety net, not a timer,
// so it keeps its real length on a faster clock (at a tenth of it every idle
// waiter woke hundreds of times a second).
constexpr std::chrono::milliseconds kRecheckReal{50};

// Waits on a condition variable for a notification: at most `ms` system
// milliseconds and at most kRecheckReal of real time. Returns the
// predicate's value at the end; callers loop until their condition or their
// own deadline.
template <class Cv, class Lock, class Pred>
bool WaitForNotice(Cv& cv, Lock& lock, Millis ms, Pred pred) {
  return cv.wait_for(lock, std::min<std::chrono::nanoseconds>(RealDuration(ms), kRecheckReal), pred);
}
// The same without a deadline of the caller's: at most kRecheckReal.
template <class Cv, class Lock, class Pred>
bool WaitForNotice(Cv& cv, Lock& lock, Pred pred) {
  return cv.wait_for(lock, kRecheckReal, pred);
}

}  // namespace nsdk::clk
