// The refused peers' log lines: one per user per minute, with the count of
// the refusals since.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xpc/refusal_tally.h"

namespace QX770_UNITY_ID {

using xpc::RefusalTally;
constexpr nsdk::clk::Millis kMinute = RefusalTally::kMinuteMs;

xpc::PeerInfo Peer(uid_t uid, pid_t pid) {
  xpc::PeerInfo p;
  p.uid = uid;
  p.gid = uid;
  p.pid = pid;
  p.exe = "/bin/x" + std::to_string(pid);
  return p;
}

// Each step: a refusal of `uid` at `at` (logged now or not), or (uid 0
// with refusals) a look at the counts due at `at`.
struct Step {
  nsdk::clk::Millis at;
  uid_t uid;
  bool look;
  bool logged;                       // a refusal: logged as it comes
  std::vector<std::pair<uid_t, std::uint64_t>> due;  // a look: the counts due
};

TEST(RefusalTally, OneLinePerUserPerMinuteWithTheCountSince) {
  const std::vector<Step> steps = {
      {0, 65534, false, true, {}},           // the user's first: logged
      {10, 65534, false, false, {}},         // counted
      {20, 65534, false, false, {}},         // counted
      {30, 1000, false, true, {}},           // another user's first: logged
      {kMinute - 1, 0, true, false, {}},     // nobody's minute is over yet
      {kMinute, 0, true, false, {{65534, 2}}},  // 65534's minute: 2 more; 1000 had none
      {kMinute + 5, 65534, false, false, {}},   // its next minute counts again
      {kMinute + 30, 1000, false, true, {}},    // 1000's minute ended quietly: logged at once
      {2 * kMinute, 0, true, false, {{65534, 1}}},
      {3 * kMinute, 0, true, false, {}},        // a quiet minute closes 65534's count
      {3 * kMinute + 1, 65534, false, true, {}},
  };
  RefusalTally tally;
  pid_t pid = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.at) + " uid " + std::to_string(s.uid));
    if (!s.look) {
      EXPECT_EQ(tally.Note(Peer(s.uid, ++pid), "user not allowed", s.at), s.logged);
      continue;
    }
    std::vector<std::pair<uid_t, std::uint64_t>> due;
    for (const RefusalTally::Count& c : tally.Due(s.at)) {
      due.emplace_back(c.uid, c.refusals);
      EXPECT_EQ(c.last.uid, c.uid);
      EXPECT_EQ(c.lastWhy, "user not allowed");
    }
    EXPECT_EQ(due, s.due);
  }
}

// A flood of one user makes one line at its start and one a minute, each
// count the refusals since, none lost; another user's first refusal meanwhile
// is still logged as it comes.
TEST(RefusalTally, AFloodIsCountedWholeInALineAMinute) {
  RefusalTally tally;
  std::uint64_t logged = 0, counted = 0, lines = 0;
  pid_t last = 0;
  // The other user's refusal comes at the flood's first step past five
  // minutes (the steps are 7 ms apart).
  bool otherNoted = false;
  for (nsdk::clk::Millis t = 0; t < 10 * kMinute; t += 7) {
    last = static_cast<pid_t>(1 + t % 30000);
    if (tally.Note(Peer(65534, last), "user not allowed", t)) ++logged, ++lines;
    if (t % 1000 == 0)
      for (const RefusalTally::Count& c : tally.Due(t)) {
        counted += c.refusals;
        ++lines;
      }
    if (!otherNoted && t > 5 * kMinute) {
      otherNoted = true;
      EXPECT_TRUE(tally.Note(Peer(1000, 1), "user not allowed", t)) << "at " << t;
    }
  }
  EXPECT_TRUE(otherNoted);
  const std::uint64_t refusals = (10 * kMinute + 6) / 7;
  for (const RefusalTally::Count& c : tally.Due(11 * kMinute)) {
    counted += c.refusals;
    EXPECT_EQ(c.last.pid, last);
    ++lines;
  }
  EXPECT_EQ(logged, 1u);
  EXPECT_EQ(logged + counted, refusals);
  EXPECT_LE(lines, 12u);
}

// Past the users it counts at a time, a further user's refusals are logged
// as they come rather than lost.
TEST(RefusalTally, AUserBeyondThoseCountedIsLoggedAsItComes) {
  RefusalTally tally;
  for (uid_t u = 1; u <= RefusalTally::kUsersCounted; ++u) EXPECT_TRUE(tally.Note(Peer(u, 1), "why", 0));
  const uid_t beyond = RefusalTally::kUsersCounted + 1;
  EXPECT_TRUE(tally.Note(Peer(beyond, 1), "why", 1));
  EXPECT_TRUE(tally.Note(Peer(beyond, 2), "why", 2));
  EXPECT_FALSE(tally.Note(Peer(1, 2), "why", 3));
  // Once the quiet users' minutes are over, the further user is counted too.
  EXPECT_EQ(tally.Due(kMinute).size(), 1u);
  EXPECT_TRUE(tally.Note(Peer(beyond, 3), "why", kMinute + 1));
  EXPECT_FALSE(tally.Note(Peer(beyond, 4), "why", kMinute + 2));
}

}  // namespace QX770_UNITY_ID
