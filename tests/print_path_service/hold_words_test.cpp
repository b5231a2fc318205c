// How a queue job's message names another client's hold of its printer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_library.h"

namespace QX770_UNITY_ID {

TEST(HoldWords, EachHoldIsNamedWithItsUser) {
  struct Case {
    std::uint32_t what;
    std::uint32_t uid;
    const char* words;
  };
  const std::vector<Case> cases = {
      {VQS_HOLD_PAUSE, 0, "a pause of uid 0"},
      {VQS_HOLD_OPEN_ORDER, 1000, "an order uid 1000 is making"},
      {VQS_HOLD_OPEN_ORDER | VQS_HOLD_PAUSE, 1000, "a pause of uid 1000"},
      {VQS_HOLD_MAINTENANCE_MODE, 65534, "maintenance mode of uid 65534"},
      {VQS_HOLD_MAINTENANCE_MODE | VQS_HOLD_MAINTENANCE, 65534, "printer maintenance of uid 65534"},
      {VQS_HOLD_MAINTENANCE, 65534, "printer maintenance of uid 65534"},
  };
  for (const Case& c : cases) {
    VQS_PrinterHold hold{};
    hold.what = c.what;
    hold.uid = c.uid;
    EXPECT_EQ(qx770::printfilter::HoldWords(hold), c.words) << c.what;
  }
}

}  // namespace QX770_UNITY_ID
