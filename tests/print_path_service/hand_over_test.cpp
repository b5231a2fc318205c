// The queue backend's hand-over rules: which outcomes pass (tried again)
// and which are refusals (the job ends), what a hand-over whose answer was
// lost became (its mark), and the one deadline every wait of a job shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "job_hand_over.h"
#include "temp_root.h"
#include "vqs.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::printfilter::EarlierHandOver;
using qx770::printfilter::HandOver;
using qx770::printfilter::HandOverKind;
using qx770::printfilter::QueuedOrder;

HandOver Answer(bool answered, std::uint64_t result, bool order = false, bool passing = false) {
  HandOver h;
  h.answered = answered;
  h.result = result;
  if (order) h.order = QueuedOrder{1012, 77, 5};
  h.passing = passing;
  return h;
}

// Only nvsd's judgement of the job ends it; everything that passes (no
// connection, no answer, a message nvsd gave up) is tried again.
TEST(HandOverRules, OnlyARefusalEndsTheJob) {
  struct Case {
    const char* what;
    HandOver answer;
    HandOverKind kind;
  };
  const std::vector<Case> cases = {
      {"no answer (no connection, a broken one, none in time)", Answer(false, 0), HandOverKind::passing},
      {"printed", Answer(true, 0, true), HandOverKind::queued},
      {"printed in part (a page not converted)", Answer(true, 1, true), HandOverKind::queued},
      {"the print server is not running", Answer(true, static_cast<std::uint32_t>(VQS_E_NO_SERVER)),
       HandOverKind::serverAway},
      {"busy, or its print process ended without a result", Answer(true, 1, false, true), HandOverKind::passing},
      {"nvsd refused the job", Answer(true, 1), HandOverKind::refused},
      {"the print server refused the job", Answer(true, 4), HandOverKind::refused},
      {"a library failure", Answer(true, static_cast<std::uint32_t>(VQS_E_PAGE_FILE)), HandOverKind::refused},
      {"another user's program on the print server's port",
       Answer(true, static_cast<std::uint32_t>(VQS_E_NOT_SERVER)), HandOverKind::serverAway},
  };
  for (const Case& c : cases) EXPECT_EQ(qx770::printfilter::KindOf(c.answer), c.kind) << c.what;
}

// A job whose message to nvsd can never be sent (a value longer than a
// message carries in one value, all of them together longer than a
// message, a NUL byte) is refused as it stands: never sent, never tried
// again, its message naming the value and the bound. One that fits goes.
TEST(HandOverRules, AJobWhoseValuesCanNeverBeSentIsRefusedNamingTheValueAndTheBound) {
  using qx770::printfilter::PrintJob;
  auto job = [](const std::string& options, const std::string& uri = "QX770usb://Q/S?serial=S1") {
    PrintJob j;
    j.width = "288";
    j.height = "432";
    j.picture1 = "1200";
    j.picture2 = "1800";
    j.resolution = "300";
    j.pages = 1;
    j.base = "/var/spool/qx770-backend/job.root.AAAAAA/job_";
    j.uri = uri;
    j.options = options;
    j.mark = "handover_1.mark";
    return j;
  };
  struct Case {
    const char* what;
    PrintJob job;
    std::string why;  // "" when it can be sent
  };
  const std::vector<Case> cases = {
      {"options of 60,000 bytes", job(std::string(60000, 'a')), ""},
      {"options of 65,535 bytes, the rest too", job(std::string(65535, 'a')),
       "the job's values take 65739 bytes together, more than a message to the print-path service carries (65536 "
       "bytes in all)"},
      {"options of 70,000 bytes", job(std::string(70000, 'a')),
       "the job's printing options are 70000 bytes long, more than a message to the print-path service carries in "
       "one value (65535 bytes)"},
      {"a device URI of 65,536 bytes", job("", std::string(65536, 'u')),
       "the queue's device URI is 65536 bytes long, more than a message to the print-path service carries in one "
       "value (65535 bytes)"},
      {"two values together past the message", job(std::string(40000, 'a'), std::string(40000, 'u')),
       "the job's values take 80"},
      {"a NUL byte in the options", job(std::string("a\0b", 3)),
       "a NUL byte in the job's printing options, which a message to the print-path service cannot carry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = qx770::printfilter::Unsendable(c.job);
    if (c.why.empty()) {
      EXPECT_EQ(why, "");
      continue;
    }
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    // Handed over as root or as the filter user alike: no child is made, no
    // service asked.
    const HandOver answer = qx770::printfilter::HandOverAs(c.job, ::getuid(), ::getgid(), false);
    EXPECT_FALSE(answer.answered);
    EXPECT_TRUE(answer.unsendable);
    EXPECT_EQ(answer.why, why);
    EXPECT_EQ(qx770::printfilter::KindOf(answer), HandOverKind::refused);
    EXPECT_EQ(qx770::printfilter::RefusalText(answer),
              "The job cannot be handed to the print-path service: " + why + "; the job is not printed");
  }
  EXPECT_EQ(qx770::printfilter::RefusalText(Answer(true, 1)),
            "The print-path service did not print the job: the print-path service refused the job");
}

TEST(HandOverRules, AMarkNamesAnOrderOnlyWhenItWasWrittenWhole) {
  struct Case {
    const char* text;
    std::optional<QueuedOrder> order;
  };
  const std::vector<Case> cases = {
      {"order 1012 77\n", QueuedOrder{1012, 77, 0}},
      {"order 0 4294967295\n", QueuedOrder{0, 4294967295u, 0}},
      {"", std::nullopt},                       // claimed, no order started
      {"order 1012 77", std::nullopt},          // not written to its end
      {"order 1012 0\n", std::nullopt},         // no order id is 0
      {"order 1012 4294967296\n", std::nullopt},  // beyond an id
      {"order -1 77\n", std::nullopt},
      {"orders 1 2\n", std::nullopt},
  };
  for (const Case& c : cases) {
    QueuedOrder order;
    ASSERT_EQ(qx770::printfilter::ParseMark(c.text, &order), c.order.has_value()) << c.text;
    if (c.order) {
      EXPECT_EQ(order.printer, c.order->printer) << c.text;
      EXPECT_EQ(order.order, c.order->order) << c.text;
    }
  }
}

// Every wait ends at the job's deadline; a closing step (a cancel, the count
// of the copies cut) keeps its own short bound even past it.
TEST(HandOverRules, EveryWaitEndsAtTheJobsDeadlineAndAClosingStepKeepsItsBound) {
  constexpr long long kMin = 60000;
  const long long deadline = qx770::printfilter::kJobBoundMs;  // a job started at 0
  struct Case {
    long long now, bound, waitEnd, tailEnd;
  };
  const std::vector<Case> cases = {
      {0, 10 * kMin, 10 * kMin, 10 * kMin},                            // far from the deadline
      {deadline - kMin, 10 * kMin, deadline, deadline},                // the deadline comes first
      {deadline - 10000, kMin, deadline, deadline - 10000 + kMin},     // a cancel gets its minute
      {deadline + 5000, kMin, deadline, deadline + 5000 + kMin},       // also past the deadline
      {deadline + 5000, 10 * kMin, deadline, deadline + 5000 + kMin},  // but no more than a minute
      {deadline + 5000, 30000, deadline, deadline + 5000 + 30000},     // nor more than its own bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qx770::printfilter::WaitEnd(c.now, c.bound, deadline), c.waitEnd) << c.now << " " << c.bound;
    EXPECT_EQ(qx770::printfilter::TailEnd(c.now, c.bound, deadline), c.tailEnd) << c.now << " " << c.bound;
  }
  EXPECT_EQ(qx770::printfilter::DeadlineWords(), "180 minutes from its start");
}

// A hand-over whose answer was lost: claimed first by the backend (no
// print process took it, and none that comes late can), an order that a
// print process started, nothing started, or a print process still at it.
// The mark is made and read through the job folder's descriptor only: a
// link or a pipe in its place is never followed nor waited on.
TEST(HandOverRules, ALostAnswerIsSettledByTheHandOversMark) {
  qx770::test::TempRoot root;
  const std::string folder = root.root() + "/job.settle";
  ASSERT_TRUE(fs::create_directories(folder));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder + "/" + name) << text;
  };
  const long long until = nsdk::clk::Now();

  EarlierHandOver none = qx770::printfilter::SettleHandOver(dir, "handover_1.mark", until);
  EXPECT_EQ(none.kind, EarlierHandOver::Kind::nothing);
  // A print process that comes late finds the mark taken.
  write("handover_1.mark.99", "");
  EXPECT_NE(::link((folder + "/handover_1.mark.99").c_str(), (folder + "/handover_1.mark").c_str()), 0);

  write("handover_2.mark", "order 1012 77\n");
  EarlierHandOver order = qx770::printfilter::SettleHandOver(dir, "handover_2.mark", until);
  ASSERT_EQ(order.kind, EarlierHandOver::Kind::order);
  EXPECT_EQ(order.order.order, 77u);
  EXPECT_EQ(order.order.printer, 1012u);

  write("handover_3.mark", "");
  EXPECT_EQ(qx770::printfilter::SettleHandOver(dir, "handover_3.mark", until).kind, EarlierHandOver::Kind::nothing);

  // Still locked by its print process: not known by the bound.
  write("handover_4.mark", "order 1012 78\n");
  const int held = ::open((folder + "/handover_4.mark").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const EarlierHandOver locked = qx770::printfilter::SettleHandOver(dir, "handover_4.mark", until);
  EXPECT_EQ(locked.kind, EarlierHandOver::Kind::unknown);
  EXPECT_NE(locked.why.find("did not end in time"), std::string::npos) << locked.why;
  ::close(held);
  EXPECT_EQ(qx770::printfilter::SettleHandOver(dir, "handover_4.mark", until).kind, EarlierHandOver::Kind::order);

  // A link in the mark's place (to a file naming an order, or to one not
  // there yet) is neither followed nor made: not known.
  write("elsewhere", "order 1012 79\n");
  ASSERT_EQ(::symlink((folder + "/elsewhere").c_str(), (folder + "/handover_5.mark").c_str()), 0);
  EXPECT_EQ(qx770::printfilter::SettleHandOver(dir, "handover_5.mark", until).kind, EarlierHandOver::Kind::unknown);
  ASSERT_EQ(::symlink((folder + "/made").c_str(), (folder + "/handover_6.mark").c_str()), 0);
  EXPECT_EQ(qx770::printfilter::SettleHandOver(dir, "handover_6.mark", until).kind, EarlierHandOver::Kind::unknown);
  EXPECT_FALSE(fs::exists(folder + "/made"));
  // A pipe in its place is not waited on.
  ASSERT_EQ(::mkfifo((folder + "/handover_7.mark").c_str(), 0600), 0);
  EXPECT_EQ(qx770::printfilter::SettleHandOver(dir, "handover_7.mark", until).kind, EarlierHandOver::Kind::unknown);

  // The job's folder removed meanwhile: nothing made, not known.
  const std::string gone = folder + "/gone";
  ASSERT_TRUE(fs::create_directories(gone));
  const int goneDir = ::open(gone.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(goneDir, 0);
  ASSERT_TRUE(fs::remove(gone));
  EXPECT_EQ(qx770::printfilter::SettleHandOver(goneDir, "handover_8.mark", until).kind,
            EarlierHandOver::Kind::unknown);
  ::close(goneDir);
  ::close(dir);
}

}  // namespace QX770_UNITY_ID
