// Pre-cancel and cancel on the job thread: the decisions and their answers,
// the waits (off the job thread), and which copies a cancel removes.
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr unsigned int kP = JobDoorTest::kP;
const std::uint32_t H = Handle(kP, 4);

class Cancel : public JobDoorTest {
 protected:
  void SetUp() override {
    JobDoorTest::SetUp();
    Start(kP);
  }
  void PreCancel(std::uint32_t order, std::uint32_t hPrinter = H) {
    ASSERT_EQ(Send(MCD_JOB_RQ_PRECANCEL, Words({hPrinter, order})), 0);
  }
  // The pre-cancel's answer code; -1 when none came within waitMs.
  int PreCancelAnswer(std::uint32_t order, int waitMs = 10000) {
    Frame f;
    if (!Expect(*main_, Code(MCD_JOB_RS_PRECANCEL), f, waitMs)) return -1;
    EXPECT_EQ(f.header.cmd, 0x5109);
    EXPECT_EQ(WordAt(f.body, 0), H);
    EXPECT_EQ(WordAt(f.body, 4), order);
    return static_cast<int>(WordAt(f.body, 8));
  }
  // A cancel; the answer's body.
  Bytes CancelOf(std::uint32_t order, std::uint32_t print, std::uint32_t reset = 1, std::uint32_t compulsion = 0,
                 std::uint32_t hPrinter = H) {
    return Ask(MCD_JOB_RQ_CANCEL, Words({hPrinter, order, print, reset, compulsion}), MCD_JOB_RS_CANCEL).body;
  }
  void EndOrder(std::uint32_t order) {
    ASSERT_EQ(Send(MCD_JOB_NT_ENDORDER, Words({H, order})), 0);
    Sync();
  }
  // Takes the head print as the pipeline does and sends it whole.
  CPrintInfo TakeOne() {
    const bool jobStart = Queue().GetCounts().printing == 0;
    EXPECT_EQ(Take(last_, jobStart), 1u);
    Door().UpdatePrintCutWait(last_.hPrinter, last_.orderId, last_.printID);
    return last_;
  }
  void Cut() { ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0); }

  CPrintInfo last_{};
};

TEST_F(Cancel, OrderWithNothingPrintedLeavesAtOnce) {
  ASSERT_EQ(Request(Print4R(H, 1, 1, 2)), 0u);
  ASSERT_EQ(Request(Print4R(H, 1, 2)), 0u);
  EndOrder(1);
  PreCancel(1);
  EXPECT_EQ(PreCancelAnswer(1), 0);
  EXPECT_EQ(Queue().CountCancelOrder(), 1u);
  EXPECT_EQ(Take(last_, true), 0u) << "nothing is handed out while the cancel is pending";
  {
    std::lock_guard<std::mutex> g(pipeline_->mutex);
    pipeline_->divideFlag = true;  // a divided job
  }
  EXPECT_EQ(CancelOf(1, 0), Words({0, H, 0}));
  const std::vector<Completion> expected = {{1, H, 1, 1}, {1, H, 1, 1}, {1, H, 1, 2}};
  EXPECT_EQ(Completions(3), expected);
  // Nothing waits any more: the divided job is over.
  Frame f;
  ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_END_DIVIDE_JOB), f));
  EXPECT_EQ(f.body, Words({H}));
  EXPECT_FALSE(pipeline_->divideFlag);
  EXPECT_EQ(Queue().GetCounts().wait, 0u);
  EXPECT_EQ(Queue().CountCancelOrder(), 0u);
}

// An order whose copies are at the printer (or on their way) is answered 1:
// the printer drops them, so that the cancel ends them with the waiting
// ones. A copy cut before the printer dropped the rest is reported printed.
TEST_F(Cancel, OrderAtThePrinterIsDroppedThere) {
  struct Case {
    const char* name;
    std::uint32_t machine;  // the printer's machine status meanwhile
    bool ended;             // the order's end came
    bool cutFirst;          // the first copy is cut between the answer and the cancel
    std::vector<Completion> done;
  } cases[] = {
      {"printing", 4, true, false, {{1, H, 1, 1}, {1, H, 1, 2}}},
      {"busy, its first copy cut meanwhile", 3, true, true, {{0, H, 1, 1}, {1, H, 1, 2}}},
      {"its end still to come", 4, false, false, {{1, H, 1, 1}, {1, H, 1, 2}}},
  };
  std::uint32_t order = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++order;
    SetMachine(kP, c.machine);
    ASSERT_EQ(Request(Print4R(H, order, 1)), 0u);
    ASSERT_EQ(Request(Print4R(H, order, 2)), 0u);
    if (c.ended) EndOrder(order);
    std::memset(&last_, 0, sizeof last_);
    TakeOne();
    PreCancel(order);
    EXPECT_EQ(PreCancelAnswer(order), 1);
    if (c.cutFirst) Cut();
    EXPECT_EQ(CancelOf(order, 0), Words({0, H, 0}));
    std::vector<Completion> expected = c.done;
    for (Completion& e : expected) e.orderId = order;
    EXPECT_EQ(Completions(static_cast<int>(expected.size())), expected);
    EXPECT_TRUE(CompletionsSoFar().empty()) << "each copy is reported once";
    const auto counts = Queue().GetCounts();
    EXPECT_EQ(counts.printing + counts.wait, 0u);
    EXPECT_EQ(Queue().GetCancelReason(), PreCancelRet_Queue);
    EXPECT_EQ(Take(last_, true), 0u) << "the one pause after a carried-out cancel";
  }
}

// The printer's print cancel drops every frame it holds: another order's
// copies ahead of the cancelled ones are cut first; those taken after them
// are dropped with them once they have all gone out, and printed again
// first, in a printer job of their own.
TEST_F(Cancel, AnotherOrdersCopiesDroppedWithTheCancelledOnesArePrintedAgain) {
  ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
  EndOrder(1);
  ASSERT_EQ(Request(Print4R(H, 2, 1)), 0u);
  EndOrder(2);
  TakeOne();
  ASSERT_EQ(Take(last_, false), 1u);  // still on its way
  PreCancel(1);
  EXPECT_EQ(PreCancelAnswer(1, 300), -1) << "the other order's copy has not all gone out";
  Door().UpdatePrintCutWait(H, 2, 1);
  EXPECT_EQ(PreCancelAnswer(1), 1);
  const int divides = pipeline_->Count("DividePrint");
  EXPECT_EQ(CancelOf(1, 0), Words({0, H, 0}));
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{1, H, 1, 1}}));
  EXPECT_TRUE(CompletionsSoFar().empty()) << "the other order's copy is not reported";
  EXPECT_EQ(pipeline_->Count("DividePrint"), divides + 1);
  const std::vector<CPrintInfo> waiting = Queue().CopyPrintWait();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].orderId, 2u);
  EXPECT_EQ(waiting[0].status, 0u);
  EXPECT_EQ(Queue().GetCounts().printing, 0u);
  EXPECT_EQ(Take(last_, true), 0u) << "the one pause after a carried-out cancel";
  EXPECT_EQ(Take(last_, true), 1u) << "printed again";
  EXPECT_EQ(last_.orderId, 2u);
  Cut();
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{0, H, 2, 1}}));
}

// Two orders at the printer cancelled the other way round: the one behind
// waits, the one ahead has the printer drop every frame, and the main
// thread carries out the listed cancels oldest first. The copy of the order
// behind, dropped too, ends cancelled: it is not printed again.
TEST_F(Cancel, ACopyDroppedWithAnotherOrderWhoseCancelCameMeanwhileEndsCancelled) {
  ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
  EndOrder(1);
  ASSERT_EQ(Request(Print4R(H, 2, 1)), 0u);
  EndOrder(2);
  TakeOne();
  TakeOne();
  PreCancel(2);
  EXPECT_EQ(PreCancelAnswer(2, 300), -1) << "order 1 is ahead";
  PreCancel(1);
  EXPECT_EQ(PreCancelAnswer(1), 1);
  EXPECT_EQ(CancelOf(2, 0), Words({0, H, 0}));
  EXPECT_TRUE(CompletionsSoFar().empty()) << "its copy at the printer waits for the drop";
  EXPECT_EQ(CancelOf(1, 0), Words({0, H, 0}));
  EXPECT_EQ(Completions(2), (std::vector<Completion>{{1, H, 1, 1}, {1, H, 2, 1}}));
  const auto counts = Queue().GetCounts();
  EXPECT_EQ(counts.printing + counts.wait, 0u) << "nothing is printed again";
  EXPECT_EQ(PreCancelAnswer(2), 0) << "nothing of it is left at the printer";
  EXPECT_TRUE(CompletionsSoFar().empty()) << "each copy is reported once";
}

TEST_F(Cancel, OrderBehindAnotherWaitsUntilItHeadsThePrintingQueue) {
  SetMachine(kP, 4);
  ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
  EndOrder(1);
  ASSERT_EQ(Request(Print4R(H, 2, 1)), 0u);
  ASSERT_EQ(Request(Print4R(H, 2, 2)), 0u);
  EndOrder(2);
  TakeOne();
  TakeOne();
  PreCancel(2);
  EXPECT_EQ(PreCancelAnswer(2, 300), -1);
  EXPECT_TRUE(log_->Contains("[2] execPrinterDropWait bind - End"));
  Cut();
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{0, H, 1, 1}}));
  EXPECT_EQ(PreCancelAnswer(2), 1);
  EXPECT_EQ(CancelOf(2, 0), Words({0, H, 0}));
  EXPECT_EQ(Completions(2), (std::vector<Completion>{{1, H, 2, 1}, {1, H, 2, 2}}));
}

TEST_F(Cancel, PrintCancelKeepsTheCopyBeingPrinted) {
  ASSERT_EQ(Request(Print4R(H, 1, 5, 3)), 0u);
  ASSERT_EQ(Request(Print4R(H, 1, 6)), 0u);
  TakeOne();
  const int calls = pipeline_->Count("RestartPrint");
  EXPECT_EQ(CancelOf(1, 5), Words({0, H, 1})) << "one copy is being printed";
  EXPECT_EQ(Completions(2), (std::vector<Completion>{{1, H, 1, 5}, {1, H, 1, 5}}));
  EXPECT_EQ(CancelOf(1, 6), Words({0, H, 0}));
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{1, H, 1, 6}}));
  EXPECT_EQ(pipeline_->Count("RestartPrint"), calls);
  Cut();
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{0, H, 1, 5}}));
  EXPECT_EQ(Take(last_, true), 0u) << "a print cancel does not pause selection";
  EXPECT_TRUE(log_->Contains("[2] print item none"));
}

TEST_F(Cancel, CompulsionReachesAnotherHostsPrint) {
  const std::uint32_t other = Handle(kP, 7);
  ASSERT_EQ(Request(Print4R(other, 3, 1)), 0u);
  EXPECT_EQ(CancelOf(3, 1, 1, 0), Words({0, H, 0}));
  EXPECT_TRUE(CompletionsSoFar().empty()) << "another host's print needs the compulsion";
  EXPECT_EQ(CancelOf(3, 1, 1, 1), Words({0, H, 0}));
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{1, other, 3, 1}}));
}

TEST_F(Cancel, RepeatedFinishedAndUnknownCancelsRemoveNothing) {
  ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
  ASSERT_EQ(Request(Print4R(H, 1, 2)), 0u);
  ASSERT_EQ(Request(Print4R(H, 2, 1)), 0u);
  EndOrder(2);
  TakeOne();
  Cut();
  ASSERT_EQ(Completions(1), (std::vector<Completion>{{0, H, 1, 1}}));
  EXPECT_EQ(CancelOf(1, 2), Words({0, H, 0}));
  ASSERT_EQ(Completions(1), (std::vector<Completion>{{1, H, 1, 2}}));
  struct Case {
    const char* name;
    std::uint32_t order, print;
  } cases[] = {{"the same print again", 1, 2}, {"a printed print", 1, 1}, {"an unknown print", 1, 9},
               {"an unknown order", 8, 0}, {"an order cancel of an unknown order", 9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CancelOf(c.order, c.print), Words({0, H, 0}));
    EXPECT_TRUE(CompletionsSoFar().empty());
    EXPECT_EQ(Queue().GetCounts().wait, 1u);
  }
  // An order cancelled twice: the second finds nothing.
  PreCancel(2);
  EXPECT_EQ(PreCancelAnswer(2), 0);
  EXPECT_EQ(CancelOf(2, 0), Words({0, H, 0}));
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{1, H, 2, 1}}));
  PreCancel(2);
  EXPECT_EQ(PreCancelAnswer(2), 0);
  EXPECT_EQ(CancelOf(2, 0), Words({0, H, 0}));
  EXPECT_TRUE(CompletionsSoFar().empty());
}

TEST_F(Cancel, CancelDropsTheForceDecisions) {
  JobRqPrnReqSend matte = Print4R(H, 1, 1, 2);
  matte.paperType = 2;
  ASSERT_EQ(Request(matte), 0u);
  ASSERT_EQ(Request(Print4R(H, 2, 1)), 0u);
  EXPECT_EQ(Take(last_, true), 0u);
  ASSERT_EQ(Queue().CopyForcePrint().size(), 1u);
  ASSERT_EQ(Send(MCD_MAIN_NT_FORCE, Words({H, 1, 1})), 0);
  Sync();
  ASSERT_EQ(Queue().CopyPrintWait()[0].forcePrint, 1u);
  // A cancel that resets force prints, of another order's print.
  EXPECT_EQ(CancelOf(2, 1), Words({0, H, 0}));
  EXPECT_TRUE(Queue().CopyForcePrint().empty());
  for (const CPrintInfo& r : Queue().CopyPrintWait()) {
    EXPECT_EQ(r.forcePrint, 0u);
    EXPECT_EQ(r.status, 0u);
  }
  // Asked again.
  EXPECT_EQ(Take(last_, true), 0u);
  Frame f;
  EXPECT_TRUE(Expect(*main_, Code(MCD_JOB_NT_MISMATCTH), f));
  EXPECT_TRUE(Expect(*main_, Code(MCD_JOB_NT_MISMATCTH), f));
}

TEST_F(Cancel, UnprocessedImageWaitDoesNotHoldTheJobThread) {
  ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
  {
    std::lock_guard<std::mutex> g(pipeline_->mutex);
    pipeline_->unprocessedImage = true;
  }
  PreCancel(1);
  EXPECT_EQ(PreCancelAnswer(1, 300), -1);
  EXPECT_EQ(Ask(MCD_JOB_RQ_PRNCTL, Words({H, 1}), MCD_JOB_RS_PRNCTL).body, Words({0, H}));
  {
    std::lock_guard<std::mutex> g(pipeline_->mutex);
    pipeline_->unprocessedImage = false;
  }
  EXPECT_EQ(PreCancelAnswer(1), 0);
}

// Order 2's copy taken behind order 1's, which is never cut: the cancel of
// order 2 waits.
class CancelBehind : public Cancel {
 protected:
  void SetUp() override {
    Cancel::SetUp();
    ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
    EndOrder(1);
    ASSERT_EQ(Request(Print4R(H, 2, 1)), 0u);
    EndOrder(2);
    TakeOne();
    TakeOne();
  }
};

TEST_F(CancelBehind, TerminationEndsTheWaits) {
  PreCancel(2);
  ASSERT_EQ(PreCancelAnswer(2, 300), -1);
  Send(MCD_MAIN_NT_TERM, {});
  thread_.join();
  EXPECT_EQ(mainResult_, 0u);
  // Nothing is dropped at the printer on the termination.
  EXPECT_EQ(PreCancelAnswer(2), 0);
  EXPECT_TRUE(log_->Contains("[2] pre-cancel wait ended by the termination"));
}

TEST_F(CancelBehind, WaitEndsAfterTenMinutesAndThePrinterDropsWhatItHolds) {
  nsdk::clk::SetScale(2000);  // ten minutes in 0.3 s
  const std::int64_t start = nsdk::clk::Now();
  PreCancel(2);
  EXPECT_EQ(PreCancelAnswer(2), 1);
  EXPECT_GE(nsdk::clk::Now() - start, SdkJobManagement::kPreCancelWaitLimitMs);
  EXPECT_TRUE(log_->Contains("[2] pre-cancel wait ended after 600000 ms"));
  nsdk::clk::SetScale(1);
  EXPECT_EQ(Queue().CountCancelOrder(), 1u) << "the cancel itself is still to come";
}

TEST_F(Cancel, PreCancelThatCouldNotBeAnsweredLeavesSelectionFree) {
  ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
  ASSERT_EQ(Request(Print4R(H, 2, 1)), 0u);
  main_->Stop();
  PreCancel(2);
  ASSERT_TRUE(PollUntil([&] { return log_->Contains("could not be answered: the order is not pending"); }));
  EXPECT_EQ(Queue().CountCancelOrder(), 0u);
  EXPECT_EQ(Take(last_, true), 1u) << "selection goes on";
}

}  // namespace
}  // namespace qx770::test
