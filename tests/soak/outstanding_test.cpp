// A soak client's count of what it still waits for comes to nothing once
// every accepted copy has ended and every ended order has completed, in
// whichever order the replies and the notices come.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soak_outstanding.h"

namespace QX770_UNITY_ID {

using qx770::soak::Outstanding;

struct Step {
  char what;  // 'a' accepted (n copies), 'e' a copy ended, 'o' order ended, 'c' order completed
  unsigned printer;
  std::uint32_t id;
  long n = 0;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  long left;
};

void Apply(Outstanding& out, const Step& s) {
  switch (s.what) {
    case 'a': out.Add(s.printer, s.id, s.n); break;
    case 'e': out.End(s.printer, s.id); break;
    case 'o': out.OrderEnded(s.printer, s.id); break;
    case 'c': out.OrderCompleted(s.printer, s.id); break;
  }
}

TEST(SoakOutstanding, CountsWhatIsLeftWhicheverWayRepliesAndNoticesCome) {
  const std::vector<Case> cases = {
      {"copies end after the reply", {{'a', 1, 10, 2}, {'e', 1, 10}, {'e', 1, 10}}, 0},
      {"copies end before the reply", {{'e', 6, 11}, {'e', 6, 11}, {'e', 6, 11}, {'a', 6, 11, 3}}, 0},
      {"one copy ends before the reply, one after", {{'e', 2, 12}, {'a', 2, 12, 2}, {'e', 2, 12}}, 0},
      {"a copy still under way", {{'e', 2, 13}, {'a', 2, 13, 2}}, 1},
      {"the same id on another printer is another print", {{'e', 3, 14}, {'a', 4, 14, 1}}, 1},
      {"a copy nobody accepted", {{'e', 5, 15}}, 0},
      {"an order completes after its end's reply", {{'o', 1, 20}, {'c', 1, 20}}, 0},
      {"an order completes before its end's reply", {{'c', 1, 21}, {'o', 1, 21}}, 0},
      {"an ended order not yet completed", {{'o', 1, 22}}, 1},
  };
  for (const Case& c : cases) {
    Outstanding out;
    for (const Step& s : c.steps) Apply(out, s);
    EXPECT_EQ(out.Left(), c.left) << c.name;
    // The wait is over at once when nothing is left (the time given is past).
    EXPECT_EQ(out.WaitAtMost(0, 0), c.left == 0) << c.name;
  }
}

}  // namespace
