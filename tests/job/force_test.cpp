// Force prints: the question after a paper mismatch, the client's answer,
// and the ways the decisions go again.
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Follows a print whose paper differs from the loaded one, from the refused take through the
// question to the client to the answer and the next take. The job manager runs on its own thread
// here, so an answer is followed by a sync before the queue is looked at. A waiting print has
// status 1 while its question is open, and forcePrint 1 once the client has agreed. The decision
// itself is a separate entry in the queue object and can outlive the print it was asked for.
constexpr unsigned int kP = JobDoorTest::kP;
const std::uint32_t H = Handle(kP, 5);

class ForcePrint : public JobDoorTest {
 protected:
  void SetUp() override {
    JobDoorTest::SetUp();
    // Started last, when the base class has already put the unit state, the paper and
    // PaperDefine.ini in place.
    Start(kP);
  }
  // A request for matte paper (gloss is loaded).
  JobRqPrnReqSend Matte(std::uint32_t order, std::uint32_t print, std::uint32_t copies = 1) {
    JobRqPrnReqSend r = Print4R(H, order, print, copies);
    r.paperType = 2;
    return r;
  }
  std::uint32_t TakeNext(bool jobStart = false) {
    return Take(last_, jobStart);
  }
  // The client's answer, as the main thread sends it.
  void Answer(std::uint32_t hPrinter, std::uint32_t order, std::uint32_t force) {
    ASSERT_EQ(Send(MCD_MAIN_NT_FORCE, Words({hPrinter, order, force})), 0);
    // Send only reports that the message went out; the sync returns once the job thread has served
    // it.
    Sync();
  }
  bool Asked(std::uint32_t order, std::uint32_t print, int waitMs = 10000) {
    Frame f;
    // Also false when a question came but named another order or print.
    return Expect(*main_, Code(MCD_JOB_NT_MISMATCTH), f, waitMs) && f.body == Words({H, order, print});
  }
  CPrintInfo last_{};
};

TEST_F(ForcePrint, AnsweredYesPrintsEveryCopyOnTheLoadedPaper) {
  ASSERT_EQ(Request(Matte(1, 1, 3)), 0u);
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(Asked(1, 1));
  // One decision stands for all three copies.
  ASSERT_EQ(Queue().CopyForcePrint().size(), 1u);
  const int wakes = pipeline_->Count("RestartPrint");
  Answer(H, 1, 1);
  EXPECT_EQ(pipeline_->Count("RestartPrint"), wakes + 1);
  // The answer puts the waiting copies back to status 0 so that they can be selected again.
  for (const CPrintInfo& r : Queue().CopyPrintWait()) {
    EXPECT_EQ(r.forcePrint, 1u);
    EXPECT_EQ(r.status, 0u);
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(TakeNext(i == 0), 1u);
    EXPECT_EQ(last_.forcePrint, 1u);
    Door().UpdatePrintCutWait(H, 1, 1);
  }
  EXPECT_EQ(Queue().CopyForcePrint().size(), 1u) << "an accepted decision stays";
}

// The answer marks only the first print. The second passes because the kept decision has the same
// paper and width, 1520; at 1020 it is refused and the client is asked again.
TEST_F(ForcePrint, DecisionCoversTheNextPrintOnlyForTheSamePaperAndWidth) {
  struct Case {
    const char* name;
    std::uint32_t secondWidth;
    bool askedAgain;
  } cases[] = {{"same paper and width", 1520, false}, {"another width", 1020, true}};
  std::uint32_t order = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++order;
    ASSERT_EQ(Request(Matte(order, 1)), 0u);
    JobRqPrnReqSend second = Matte(order, 2);
    second.printSizeB = c.secondWidth;
    ASSERT_EQ(Request(second), 0u);
    // The record of the case before must not pass for the previous print of this order.
    std::memset(&last_, 0, sizeof last_);
    EXPECT_EQ(TakeNext(true), 0u);
    EXPECT_TRUE(Asked(order, 1));
    Answer(H, order, 1);
    EXPECT_EQ(Queue().CopyPrintWait()[1].forcePrint, 0u) << "only the copies of the first waiting print";
    ASSERT_EQ(TakeNext(true), 1u);
    Door().UpdatePrintCutWait(H, order, 1);
    EXPECT_EQ(TakeNext(), c.askedAgain ? 0u : 1u);
    EXPECT_EQ(Asked(order, 2, c.askedAgain ? 10000 : 300), c.askedAgain);
    EXPECT_EQ(Queue().CopyForcePrint().size(), 1u) << "the old decision dropped, a new one asked; or kept";
    // An error of kind 1 ends both prints of the order. Waiting for their two completion notices
    // keeps them out of the next case, whose first print must be asked about anew.
    ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({1})), 0);
    Completions(2);
  }
}

// A no does not cancel the print: it goes on waiting with status 0 and its decision is removed.
TEST_F(ForcePrint, AnsweredNoAsksAgain) {
  ASSERT_EQ(Request(Matte(1, 1)), 0u);
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(Asked(1, 1));
  Answer(H, 1, 0);
  EXPECT_EQ(Queue().CopyPrintWait()[0].status, 0u);
  EXPECT_TRUE(Queue().CopyForcePrint().empty());
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(Asked(1, 1)) << "the next selection asks the client anew";
}

TEST_F(ForcePrint, AnswerWithoutHandleAppliesToTheFirstDecision) {
  ASSERT_EQ(Request(Matte(7, 1)), 0u);
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(Asked(7, 1));
  // Handle 0 and order 0 name nothing, yet the answer reaches the open decision of order 7.
  Answer(0, 0, 1);
  EXPECT_EQ(Queue().CopyPrintWait()[0].forcePrint, 1u);
  EXPECT_EQ(TakeNext(true), 1u);
}

TEST_F(ForcePrint, AnswerForAnUnknownOrderChangesNothing) {
  ASSERT_EQ(Request(Matte(7, 1)), 0u);
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(Asked(7, 1));
  // Neither a yes nor a no for order 8 may touch order 7, whose question stays open. The next take
  // is then refused without asking a second time.
  for (std::uint32_t force : {1u, 0u}) {
    SCOPED_TRACE(force);
    Answer(H, 8, force);
    const auto wait = Queue().CopyPrintWait();
    EXPECT_EQ(wait[0].status, 1u);
    EXPECT_EQ(wait[0].forcePrint, 0u);
    EXPECT_EQ(Queue().CopyForcePrint().size(), 1u);
  }
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(log_->Contains("[2] Alrady Force Print Question"));
}

// The decisions go only when both type and width differ from the 1 and 1520 loaded before; a
// change of one of them keeps them. Dropping also takes the force mark off the waiting copies.
TEST_F(ForcePrint, PaperChangeOfTypeAndWidthDropsTheDecisions) {
  struct Case {
    const char* name;
    std::uint32_t type, width;
    bool dropped;
  } cases[] = {{"type only", 2, 1520, false}, {"width only", 1, 1020, false}, {"type and width", 2, 1020, true}};
  std::uint32_t order = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++order;
    SetPaper(kP, 1, 1520);
    ASSERT_EQ(Request(Matte(order, 1, 2)), 0u);
    std::memset(&last_, 0, sizeof last_);
    EXPECT_EQ(TakeNext(true), 0u);
    EXPECT_TRUE(Asked(order, 1));
    Answer(H, order, 1);
    // Stored before the notice is sent, as the notice itself carries no paper data.
    SetPaper(kP, c.type, c.width);
    const int wakes = pipeline_->Count("RestartPrint");
    ASSERT_EQ(Send(MCD_MAIN_NT_SALLIDLOK, {}), 0);
    Sync();
    EXPECT_EQ(pipeline_->Count("RestartPrint"), wakes + 1) << "a print waits";
    EXPECT_EQ(Queue().CopyForcePrint().empty(), c.dropped);
    for (const CPrintInfo& r : Queue().CopyPrintWait()) EXPECT_EQ(r.forcePrint, c.dropped ? 0u : 1u);
    if (!c.dropped) {
      EXPECT_TRUE(log_->Contains("[2] Force Print Info Stay."));
    }
    ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({1})), 0);
    Completions(2);
  }
}

TEST_F(ForcePrint, QuestionThatCouldNotBeSentQueuesNoDecision) {
  ASSERT_EQ(Request(Matte(1, 1)), 0u);
  // Stopped only after the request, whose reply arrives at this receiver. With the question
  // unsent, status must stay 0; a print marked as asked would wait for an answer that cannot come.
  main_->Stop();
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(Queue().CopyForcePrint().empty()) << "nothing decided without a question";
  EXPECT_EQ(Queue().CopyPrintWait()[0].status, 0u);
  EXPECT_EQ(TakeNext(true), 0u) << "still not printed on the wrong paper";
  EXPECT_TRUE(Queue().CopyForcePrint().empty());
  // Needed for the second half, and also for TearDown, which sends the termination notice through
  // main_.
  main_ = StartReceiver(nsdk::names::MainReceiverName());
  EXPECT_EQ(TakeNext(true), 0u);
  EXPECT_TRUE(Asked(1, 1));
  EXPECT_EQ(Queue().CopyForcePrint().size(), 1u);
  EXPECT_EQ(Queue().CopyPrintWait()[0].status, 1u);
}

}  // namespace
}  // namespace qx770::test
