// What a queue job makes of its order once the print server that took it
// was started again: the copies cut, counted each once, and whether the
// copies not cut may be printed as a new order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server_restart.h"

namespace QX770_UNITY_ID {

using qx770::printfilter::CopiesAfterRestart;
using qx770::printfilter::CountAfterRestart;
using qx770::printfilter::OrderAcrossRestart;
using qx770::printfilter::ServerStartedAgain;

// The copies cut: the count the earlier run told when the order had ended
// (a fault waited out), else the printer's cut counter read before and
// after (never fewer than told, never more than the order's copies, a
// counter that wrapped counted on). Without a count (the counter not read
// before or after) the copies not cut are never printed again: one might be
// cut twice.
TEST(ServerRestart, TheCopiesCutAreCountedOnceAndOnlyACountedOrderPrintsAgain) {
  struct Case {
    const char* name;
    OrderAcrossRestart order;
    CopiesAfterRestart expected;
  };
  auto order = [](std::uint32_t copies, std::uint32_t printed, bool ended, std::optional<std::uint32_t> atStart,
                  std::uint32_t printedAtStart, std::optional<std::uint32_t> now) {
    OrderAcrossRestart o;
    o.copies = copies;
    o.printed = printed;
    o.ended = ended;
    o.cutsAtStart = atStart;
    o.printedAtStart = printedAtStart;
    o.cutsNow = now;
    return o;
  };
  const std::vector<Case> cases = {
      {"ended in a fault, its count told", order(4, 1, true, std::nullopt, 0, std::nullopt), {1, true}},
      {"ended, the counter moved by another order's cuts", order(4, 1, true, 100, 0, 109), {1, true}},
      {"ended with every copy cut", order(4, 4, true, 100, 0, 104), {4, true}},
      {"open, the counter tells one more cut", order(4, 1, false, 100, 0, 102), {2, true}},
      {"open, the counter tells none cut", order(4, 0, false, 100, 0, 100), {0, true}},
      {"open, followed from its second copy", order(4, 1, false, 100, 1, 101), {2, true}},
      {"open, the counter lags the count told", order(4, 3, false, 100, 0, 101), {3, true}},
      {"open, the counter past the order's copies", order(4, 1, false, 100, 0, 120), {4, true}},
      {"open, the counter wrapped", order(4, 0, false, 65534, 0, 1), {3, true}},
      {"open, the counter not read before", order(4, 1, false, std::nullopt, 0, 103), {1, false}},
      {"open, the counter not read after", order(4, 1, false, 100, 0, std::nullopt), {1, false}},
      {"a count told past the order's copies", order(2, 5, true, std::nullopt, 0, std::nullopt), {2, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CopiesAfterRestart got = CountAfterRestart(c.order);
    EXPECT_EQ(got.cut, c.expected.cut);
    EXPECT_EQ(got.printAgain, c.expected.printAgain);
  }
}

// A restart is told only by two known runs that differ: a server away
// (no store) or an order whose run is not known tells none.
TEST(ServerRestart, OnlyTwoKnownRunsThatDifferTellARestart) {
  struct Case {
    const char* orderRun;
    const char* now;
    bool restarted;
  };
  const std::vector<Case> cases = {
      {"b.1.10", "b.1.11", true}, {"b.1.10", "b.1.10", false}, {"b.1.10", "", false},
      {"", "b.1.11", false},      {"-", "b.1.11", false},      {"b.1.10", "-", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServerStartedAgain(c.orderRun, c.now), c.restarted) << c.orderRun << " -> " << c.now;
}

}  // namespace QX770_UNITY_ID
