// The links of queue jobs to the orders they became, the print server's runs
// they name (an order id of another run is never taken for the job's) and
// the completions they print for (a reprint is told from a run again).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "job_links.h"
#include "store_stand_in.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::printfilter::JobKey;
using qx770::printfilter::JobLinks;
using qx770::printfilter::LinkedOrder;
using qx770::printfilter::PrintServerRun;

// Each start of the print server makes its store anew: a run of its own,
// the same however often it is read, none while no server ever ran.
TEST(JobLinks, EachStartOfThePrintServerIsARunOfItsOwn) {
  qx770::test::TempRoot root;
  EXPECT_EQ(PrintServerRun(), "") << "no server has run";
  std::vector<std::string> runs;
  {
    qx770::test::StoreStandIn store;
    for (int start = 0; start < 3; ++start) {
      if (start > 0) {
        ASSERT_TRUE(store.Start());
      }
      const std::string run = PrintServerRun();
      ASSERT_FALSE(run.empty());
      EXPECT_EQ(PrintServerRun(), run);
      EXPECT_EQ(run.find_first_not_of("0123456789abcdef-."), std::string::npos) << run;
      for (const std::string& earlier : runs) EXPECT_NE(run, earlier) << "start " << start;
      runs.push_back(run);
    }
  }
  EXPECT_EQ(PrintServerRun(), "");
}

// A link keeps the order's printer, id, user and run; one without a run
// (written before links named runs), or with one no backend writes, names an
// order of no known run; one that is not the backend's own, or garbage, is
// no link.
TEST(JobLinks, ALinkNamesTheRunOfItsOrderAndOnlyItsOwnIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root keeps links";
  qx770::test::TempRoot root;
  const JobLinks links(root.root() + "/links");
  const JobKey key{"QX770_Printer_1", "12", 1797441051, 1};
  std::string why;
  ASSERT_TRUE(links.Keep(key, {0, 77, 65534, "3f2a-19.5.1c"}, &why)) << why;
  std::optional<LinkedOrder> found = links.Find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 77u);
  EXPECT_EQ(found->uid, 65534u);
  EXPECT_EQ(found->run, "3f2a-19.5.1c");
  // Another document, creation time or job is another link.
  EXPECT_FALSE(links.Find({"QX770_Printer_1", "12", 1797441051, 2}));
  EXPECT_FALSE(links.Find({"QX770_Printer_1", "12", 1797441052, 1}));
  ASSERT_TRUE(links.Keep(key, {0, 78, 65534, ""}, &why)) << why;
  found = links.Find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 78u);
  EXPECT_EQ(found->run, "") << "kept without a run";

  // The completion its order prints for, as written and read.
  ASSERT_TRUE(links.Keep(key, {0, 79, 65534, "ab-1.2", 1, 3, 1797441099}, &why)) << why;
  const std::string file = links.folder() + "/12.1797441051.1";
  EXPECT_EQ(qx770::test::ReadFile(file), "order 0 79 65534 ab-1.2 1 3 1797441099\n");
  found = links.Find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 79u);
  EXPECT_EQ(found->from, 1u);
  EXPECT_EQ(found->copies, 3u);
  EXPECT_EQ(found->completed, 1797441099);
  EXPECT_FALSE(found->ended);
  // The job moved to another queue finds it there: the link is the job's,
  // whatever its queue.
  found = links.Find({"QX770_Printer_2", "12", 1797441051, 1});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 79u);
  // An order cancelled for the job's move, with the copies it cut.
  ASSERT_TRUE(links.Keep(key, {0, 80, 65534, "ab-1.2", 1, 7, 0, true, 3}, &why)) << why;
  EXPECT_EQ(qx770::test::ReadFile(file), "order 0 80 65534 ab-1.2 1 7 0 3\n");
  found = links.Find({"QX770_Printer_2", "12", 1797441051, 1});
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ended);
  EXPECT_EQ(found->from, 1u);
  EXPECT_EQ(found->cut, 3u);

  struct Case {
    const char* name;
    std::string text;
    bool link;
    std::string run;
    long long completed = 0;
  };
  const std::vector<Case> cases = {
      {"written before links named runs", "order 0 77 65534\n", true, ""},
      {"a run no backend writes", "order 0 77 65534 ../x\n", true, ""},
      {"a run", "order 2 77 0 ab-1.2\n", true, "ab-1.2"},
      {"written before links named completions", "order 2 77 0 ab-1.2 1 3\n", true, "ab-1.2", 0},
      {"a completion", "order 2 77 0 ab-1.2 0 2 1797441099\n", true, "ab-1.2", 1797441099},
      {"an order ended for a move", "order 2 77 0 ab-1.2 0 2 0 1\n", true, "ab-1.2", 0},
      {"a completion before the epoch", "order 2 77 0 ab-1.2 0 2 -5\n", false, ""},
      {"no order", "order 0 0 65534 ab-1.2\n", false, ""},
      {"garbage", "QX770-ORDER 77\n", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.text;
    found = links.Find(key);
    ASSERT_EQ(found.has_value(), c.link);
    if (found) {
      EXPECT_EQ(found->run, c.run);
      EXPECT_EQ(found->completed, c.completed);
    }
  }
  // Not root's: not the backend's link.
  std::ofstream(file, std::ios::trunc) << "order 0 77 65534 ab-1.2\n";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(links.Find(key));

  // A link an earlier backend wrote under its queue's name is still found
  // (the job run again after an update); the job's own name comes first.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  const std::string queueFile = links.folder() + "/QX770_Printer_1.12.1797441051.1";
  std::ofstream(queueFile) << "order 2 81 65534 ab-1.2 0 2\n";
  found = links.Find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 81u);
  EXPECT_FALSE(links.Find({"QX770_Printer_2", "12", 1797441051, 1})) << "another queue's name";
  ASSERT_TRUE(links.Keep(key, {2, 82, 65534, "ab-1.2"}, &why)) << why;
  found = links.Find(key);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 82u);
}

// One run of a job at a time: the lock of a job (whatever its queue) is
// held by one object, another waits (busy) until it is let go; the holder
// removes its file, so one that took the name's old file meanwhile does not
// count as held. Another job's lock is its own. A lock left by a holder that
// was killed goes with the links once nobody holds it.
TEST(JobLinks, OneRunOfAJobHoldsItsLockAtATime) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root keeps links";
  qx770::test::TempRoot root;
  const JobLinks links(root.root() + "/links");
  using qx770::printfilter::JobLock;
  std::string why;
  {
    JobLock first(links);
    ASSERT_EQ(first.TryTake("12", 1797441051, &why), JobLock::Take::held) << why;
    EXPECT_GE(first.fd(), 0);
    EXPECT_TRUE(fs::exists(links.folder() + "/12.1797441051.lock"));
    JobLock second(links);
    EXPECT_EQ(second.TryTake("12", 1797441051, &why), JobLock::Take::busy);
    EXPECT_EQ(second.fd(), -1);
    JobLock other(links);
    EXPECT_EQ(other.TryTake("13", 1797441051, &why), JobLock::Take::held) << "another job";
    EXPECT_EQ(JobLock(links).TryTake("12", 1797441052, &why), JobLock::Take::held) << "another creation time";
  }
  EXPECT_FALSE(fs::exists(links.folder() + "/12.1797441051.lock")) << "removed by its holder";
  JobLock again(links);
  EXPECT_EQ(again.TryTake("12", 1797441051, &why), JobLock::Take::held) << why;

  // A lock its holder never removed (a backend killed) goes with the links
  // once nobody holds it; one held stays.
  const std::string left = links.folder() + "/14.1797441051.lock";
  std::ofstream(left).close();
  ASSERT_TRUE(fs::exists(left));
  ASSERT_TRUE(links.Keep({"QX770_Printer_1", "15", 1797441051, 1}, {0, 77, 65534, "ab-1.2"}, &why)) << why;
  EXPECT_FALSE(fs::exists(left)) << "nobody held it";
  EXPECT_TRUE(fs::exists(links.folder() + "/12.1797441051.lock")) << "held";
  EXPECT_EQ(JobLock(links).TryTake("12", 1797441051, &why), JobLock::Take::busy);
}

// A run of a job follows the order a document became, unless it is a
// reprint: its options name a completion (the user restarted the job after
// it ended) that the document's link does not record. A run of the reprint
// again (the scheduler restarted meanwhile) names the same completion, which
// the reprint's links record: it follows them.
TEST(JobLinks, ARunNamingACompletionItsLinkDoesNotRecordIsAReprint) {
  using qx770::printfilter::LinkUse;
  using qx770::printfilter::UseOfLink;
  const LinkedOrder first{0, 77, 65534, "ab-1.2"};
  LinkedOrder reprint = first;
  reprint.completed = 1797441099;
  struct Case {
    const char* name;
    std::optional<LinkedOrder> link;
    long long completed;
    LinkUse use;
  };
  const std::vector<Case> cases = {
      {"the first run", std::nullopt, 0, LinkUse::handOver},
      {"run again after the scheduler's restart", first, 0, LinkUse::follow},
      {"restarted by its user after it ended", first, 1797441099, LinkUse::reprint},
      {"restarted by its user, no link kept", std::nullopt, 1797441099, LinkUse::reprint},
      {"the reprint run again after the scheduler's restart", reprint, 1797441099, LinkUse::follow},
      {"restarted by its user again after the reprint ended", reprint, 1797441222, LinkUse::reprint},
      {"the reprint's link, a run naming no completion", reprint, 0, LinkUse::follow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UseOfLink(c.link, c.completed), c.use);
  }
}

}  // namespace QX770_UNITY_ID
