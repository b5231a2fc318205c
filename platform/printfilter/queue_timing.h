// Every duration of a print queue's programs, in one place: the job's one
// deadline and the bounds and pauses of its waits (the backend QX770usb, its
// order's guard, qx770-filter). Each is the real duration; every wait goes
// through the clock seam (nsdk_clock.h), which a test speeds up.
#pragma once

#include <cstdint>

#include "nsdk_clock.h"

namespace qx770::printfilter {

// ---- The job ----

// A queue job's one deadline, from its backend's start: the scheduler's own
// bound on a job's run (its MaxJobTime, 3 hours by default). Every wait of
// the job shares it: for an offline printer, for a printer another client
// holds, for a print server or a print-path service that is away, for a
// fault at the printer to be mended, for a print server that stopped while
// the job printed, and for its orders to be cut. Past it the job ends
// aborted with the copies cut; a cancel begun then still gets its own
// bounded time to end (kTailMs).
inline constexpr nsdk::clk::Millis kJobBoundMs = 3LL * 3600 * 1000;
// How long a cancel (or the count of an unplugged printer's cuts) may take
// once begun, even past the job's deadline.
inline constexpr nsdk::clk::Millis kTailMs = 60000;

// ---- The printer and the print server ----

// How often the printer is looked at while the job waits for it (also the
// pause of the job's other waits: room in the spool, the job's lock).
inline constexpr nsdk::clk::Millis kPrinterLookMs = 1000;
// How long a job whose copies the print server's new run cannot print
// again waits for the printer to show what it cut once the server runs
// again (the wait for the server itself ends at the job's deadline); also
// how long a server that answers but does not know the queue's printer yet
// is given.
inline constexpr nsdk::clk::Millis kPrinterSettlesMs = 30000;
// How long the print server is asked again for the ends of an order's
// copies that its completion came without (through the clock seam).
inline constexpr nsdk::clk::Millis kCopiesToldMs = 5000;
// How long a printer unplugged while its job printed is waited for, to
// count the copies it cut.
inline constexpr nsdk::clk::Millis kUnpluggedBoundMs = 10LL * 60 * 1000;
// How long the printer's fault may take to show once copies ended in it.
inline constexpr nsdk::clk::Millis kFaultShowsMs = 3000;
// How often the print server is asked whether it still knows the order.
inline constexpr nsdk::clk::Millis kServerProbeMs = 5000;

// ---- The order ----

// How long a cancelled order may take to end, also past the job's deadline.
// The order itself may take until the job's deadline to its last cut (held
// prints and printer errors wait for someone to mend them).
inline constexpr nsdk::clk::Millis kCancelBoundMs = kTailMs;
// How often a cancel or an answer to the printer is tried, and the pause
// between tries.
inline constexpr int kActionTries = 3;
inline constexpr nsdk::clk::Millis kActionRetryMs = 1000;
// One wait for the order's notices; the printer's state is looked at between.
inline constexpr std::uint32_t kStepMs = 500;
// Everything the order's guard does once the backend is gone, in all
// (seconds of real time: its alarm).
inline constexpr unsigned kGuardBoundS = 180;

// ---- The hand-over to nvsd ----

// nvsd answers once every page is queued; printing goes on after that. It
// bounds a message's wait for its turn (5 minutes) and its print process (10
// minutes) itself: the wait for its answer is longer, so that nvsd answers
// first.
inline constexpr nsdk::clk::Millis kReplyWaitMs = 960000;
// The pause before a hand-over is tried again after a passing failure.
inline constexpr nsdk::clk::Millis kHandOverRetryMs = 2000;
// How long a hand-over whose answer was lost waits for nvsd's print process
// of it to end (nvsd ends one after 10 minutes).
inline constexpr nsdk::clk::Millis kSettleBoundMs = 11LL * 60 * 1000;

// ---- The scheduler ----

// How long the scheduler that runs the backend is given to be reached and
// to answer a question about the job.
inline constexpr int kSchedulerAnswerMs = 5000;

// ---- The spool ----

// How old a folder that no filter holds must be before another job removes
// it, and how long a filter waits for the print server to take its pages.
inline constexpr long long kStaleFolderMs = 600000;
inline constexpr long long kPagesTakenWaitMs = 6LL * 3600 * 1000;

}  // namespace qx770::printfilter
