// How a service logs the peers its listener refuses: one line per user per
// minute at most, however fast a user connects.
//
// The first refusal of a user is logged as it comes, and opens a minute
// for that user. Further refusals of the user within the minute are only
// counted; when the minute is over and some came, one line gives their
// count (and the last of them), and the next minute counts again. A minute
// without a refusal closes the user's count: the next refusal is logged as
// it comes.
//
// The time is the clock seam's (nsdk::clk::Now()), passed in by the caller
// so that a test can walk through minutes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nsdk_clock.h"
#include "xpc/xpc.h"

namespace xpc {

class RefusalTally {
 public:
  static constexpr nsdk::clk::Millis kMinuteMs = 60000;
  // The users counted at a time; a refusal of a further user while this
  // many minutes are open is logged as it comes.
  static constexpr std::size_t kUsersCounted = 1024;

  // The refusals of one user in a minute that ended, not logged yet.
  struct Count {
    uid_t uid = 0;
    std::uint64_t refusals = 0;
    PeerInfo last;         // the last of them
    std::string lastWhy;   // and why it was refused
  };

  // A refusal of `peer` at `now`: true when it is to be logged now.
  bool Note(const PeerInfo& peer, const std::string& why, nsdk::clk::Millis now);
  // The counts of the users whose minute ended by `now` with refusals not
  // logged, for one line each; each such user's next minute starts.
  std::vector<Count> Due(nsdk::clk::Millis now);

 private:
  struct Open {
    nsdk::clk::Millis until = 0;
    Count count;
  };
  std::mutex mutex_;
  std::map<uid_t, Open> users_;
};

}  // namespace xpc
