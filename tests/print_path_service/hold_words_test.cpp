// How a queue job's message names another client's hold of its printer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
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

// Why the print path's user (uid 7 here) finds no host of a printer, as the
// print server shares them: every host taken, its own share held, or the
// users other than root holding all but root's.
TEST(HoldWords, APrinterWithoutAHostForThePrintPathSaysWhoHoldsThem) {
  struct Case {
    const char* what;
    std::uint32_t taken;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> users;  // uid, hosts (most first)
    std::uint32_t others;
    std::string words;  // "" : a host is free for the print path
  };
  const std::vector<Case> cases = {
      {"two users beside the hosts kept", 14, {{65534, 12}, {65533, 2}}, 0, ""},
      {"root beside them", 15, {{65534, 12}, {65533, 2}, {0, 1}}, 0, ""},
      {"every host taken", 16, {{65534, 12}, {65533, 2}, {7, 1}, {0, 1}}, 0,
       "all of its 16 hosts are taken (hosts held: uid 65534: 12, uid 65533: 2, uid 7: 1, uid 0: 1)"},
      {"the print path's own share", 12, {{7, 12}}, 0,
       "the print path's user (uid 7) holds 12 of its 16 hosts, as many as one user other than root may (hosts "
       "held: uid 7: 12)"},
      {"users other than root holding all but root's", 15, {{65534, 12}, {7, 3}}, 0,
       "users other than root hold 15 of its 16 hosts, the rest kept for root (hosts held: uid 65534: 12, uid 7: 3)"},
      {"users beyond those listed counted", 15, {{1, 3}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}}, 2,
       "users other than root hold 15 of its 16 hosts, the rest kept for root (hosts held: uid 1: 3, uid 2: 2, uid "
       "3: 2, uid 4: 2, uid 5: 2, uid 6: 2, others: 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VQS_PrinterHosts hosts{};
    hosts.taken = c.taken;
    hosts.share = 12;
    hosts.others = c.others;
    for (const auto& [uid, held] : c.users) {
      hosts.uid[hosts.users] = uid;
      hosts.hosts[hosts.users] = held;
      ++hosts.users;
    }
    EXPECT_EQ(qx770::printfilter::HostsTakenWords(hosts, 7), c.words);
  }
}

}  // namespace QX770_UNITY_ID
