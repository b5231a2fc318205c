// How prints leave the queues: cuts, printer errors and image errors, and
// the end of a divided job that goes with them.
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr unsigned int kP = JobDoorTest::kP;
const std::uint32_t H = Handle(kP, 4);

class Release : public JobDoorTest {
 protected:
  void SetUp() override {
    JobDoorTest::SetUp();
    Start(kP);
  }
  JobRqPrnReqSend Print(std::uint32_t order, std::uint32_t print, std::uint32_t copies = 1,
                        std::uint32_t releaseMode = 0) {
    JobRqPrnReqSend r = Print4R(H, order, print, copies);
    r.releaseMode = releaseMode;
    return r;
  }
  static std::vector<std::uint32_t> Ids(const std::vector<CPrintInfo>& records) {
    std::vector<std::uint32_t> out;
    for (const CPrintInfo& r : records) out.push_back(r.orderId * 100 + r.printID);
    return out;
  }
  static std::vector<std::uint32_t> States(const std::vector<CPrintInfo>& records) {
    std::vector<std::uint32_t> out;
    for (const CPrintInfo& r : records) out.push_back(r.status);
    return out;
  }
  // The end of a divided job that went to the main thread, with its handle.
  bool EndOfDivide(std::uint32_t handle) {
    Frame f;
    return Expect(*main_, Code(MCD_JOB_NT_END_DIVIDE_JOB), f) && f.body == Words({handle});
  }
};

TEST_F(Release, CutsCompleteTheOldestPrintFirst) {
  ASSERT_EQ(Request(Print(1, 1, 2)), 0u);
  ASSERT_EQ(Request(Print(2, 1)), 0u);
  TakePrinted(3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
  const std::vector<Completion> expected = {{0, H, 1, 1}, {0, H, 1, 1}, {0, H, 2, 1}};
  EXPECT_EQ(Completions(3), expected);
  EXPECT_EQ(Queue().GetCounts().printing, 0u);
  // The notice carries the request's copies and the copies printed so far.
  ASSERT_EQ(Request(Print(3, 1, 2)), 0u);
  TakePrinted(1);
  ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_CMPLT), f));
  EXPECT_EQ(f.header.cmd, 0x9109);
  EXPECT_EQ(f.body, Words({0, H, 3, 1, 1, 2}));
}

TEST_F(Release, CutCompletesThePrintWhoseBandsStillGo) {
  ASSERT_EQ(Request(Print(1, 1)), 0u);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  ASSERT_EQ(Take(r, true), 1u);
  ASSERT_EQ(Queue().CopyPrinting()[0].status, 2u);
  ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
  EXPECT_EQ(Completions(1), (std::vector<Completion>{{0, H, 1, 1}}));
}

TEST_F(Release, CutWithoutAPrintCompletesNothing) {
  ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
  EXPECT_TRUE(CompletionsSoFar().empty());
  Frame f;
  EXPECT_FALSE(Expect(*main_, Code(MCD_JOB_NT_EXECUTE_DIVIDE_JOB), f, 300)) << "no divided job";
  // A divided job: the empty printing queue lets the main thread carry the
  // division out, with no handle to name.
  {
    std::lock_guard<std::mutex> g(pipeline_->mutex);
    pipeline_->divideFlag = true;
  }
  ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
  ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_EXECUTE_DIVIDE_JOB), f));
  EXPECT_EQ(f.header.cmd, 0x910F);
  EXPECT_EQ(f.body, Words({0}));
  EXPECT_TRUE(CompletionsSoFar().empty());
  // The cut of the last print of a divided job names its handle.
  ASSERT_EQ(Request(Print(1, 1)), 0u);
  TakePrinted(1);
  ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
  ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_EXECUTE_DIVIDE_JOB), f));
  EXPECT_EQ(f.body, Words({H}));
  EXPECT_TRUE(pipeline_->divideFlag) << "the flag stays until the divided job has ended";
}

TEST_F(Release, PrinterErrorOfLevelZeroToThreeEndsEveryCopy) {
  ASSERT_EQ(Request(Print(1, 1, 2)), 0u);
  ASSERT_EQ(Request(Print(2, 1)), 0u);
  ASSERT_EQ(Request(Print(4, 1)), 0u);
  TakePrinted(2);
  // An express order on another paper shelters the waiting orders and asks
  // the client about the paper.
  JobRqPrnReqSend express = Print(3, 1);
  express.priority = 2;
  express.paperType = 2;
  ASSERT_EQ(Request(express), 0u);
  ASSERT_EQ(Queue().GetCounts().shelter, 2u);
  CPrintInfo r = Queue().CopyPrinting().back();
  ASSERT_EQ(Take(r, false), 0u);
  ASSERT_EQ(Queue().CopyForcePrint().size(), 1u);

  ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({1})), 0);
  const std::vector<Completion> expected = {{2, H, 1, 1}, {2, H, 1, 1}, {2, H, 3, 1}, {2, H, 2, 1}, {2, H, 4, 1}};
  EXPECT_EQ(Completions(5), expected);
  const auto counts = Queue().GetCounts();
  EXPECT_EQ(counts.printing + counts.wait + counts.shelter + counts.force, 0u);
  EXPECT_EQ(pipeline_->Count("DividePrint"), 1);
  EXPECT_TRUE(EndOfDivide(H));
  EXPECT_FALSE(pipeline_->divideFlag);
}

// A copy that lost band data on its way to the printer is ended at once in
// error with the failed send's result (1 would read as a cancel: 2), once;
// it keeps its place for the cut the printer may still make of its paper,
// which then ends no other copy, and it leaves silently on any other road;
// a copy whose cut position never reached the printer waits for no cut.
// Two copies of print 1 of order 1 and one of order 2 are being printed.
TEST_F(Release, ACopyThatLostBandDataEndsInErrorAndItsCutEndsNoOtherCopy) {
  const std::uint32_t kNoCut = nsdk::ipc::kResultNoCutPosition;
  enum Then { kCuts, kErrorEndsAll, kErrorPrintsAgain };
  struct Notice {  // a MCD_JOB_NT_ERRORNOTIFY body
    std::uint32_t result, hPrinter, orderId, printID, notCutBefore;
  };
  struct Case {
    const char* name;
    std::vector<Notice> notices;
    std::vector<Completion> atOnce;                   // completions the notices give
    std::size_t printing;                             // the copies kept in the printing queue
    Then then;
    int cuts;
    std::vector<Completion> after;       // completions of what follows
    std::vector<std::uint32_t> waiting;  // printed again
  } cases[] = {
      {"CutOfItsPaperIsNoPrint", {{5, H, 1, 1, 0}}, {{5, H, 1, 1}}, 3, kCuts, 3, {{0, H, 1, 1}, {0, H, 2, 1}}, {}},
      {"ResultOneIsNoCancel", {{1, H, 1, 1, 0}}, {{2, H, 1, 1}}, 3, kCuts, 3, {{0, H, 1, 1}, {0, H, 2, 1}}, {}},
      {"TwoCopiesLost", {{5, H, 1, 1, 0}, {6, H, 1, 1, 1}}, {{5, H, 1, 1}, {6, H, 1, 1}}, 3, kCuts, 3,
       {{0, H, 2, 1}}, {}},
      {"NoCutPositionNoPlaceKept", {{kNoCut, H, 1, 1, 0}}, {{kNoCut, H, 1, 1}}, 2, kCuts, 2,
       {{0, H, 1, 1}, {0, H, 2, 1}}, {}},
      {"CopyOfNoPrintBeingPrinted", {{5, H, 9, 1, 0}}, {}, 3, kCuts, 3,
       {{0, H, 1, 1}, {0, H, 1, 1}, {0, H, 2, 1}}, {}},
      {"PrinterErrorEndsTheOthersOnly", {{5, H, 1, 1, 0}}, {{5, H, 1, 1}}, 3, kErrorEndsAll, 0,
       {{2, H, 1, 1}, {2, H, 2, 1}}, {}},
      {"PrintedAgainWithoutIt", {{5, H, 2, 1, 2}}, {{5, H, 2, 1}}, 3, kErrorPrintsAgain, 0, {}, {101, 101}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Request(Print(1, 1, 2)), 0u);
    ASSERT_EQ(Request(Print(2, 1)), 0u);
    TakePrinted(3);
    for (const Notice& n : c.notices)
      ASSERT_EQ(Send(MCD_JOB_NT_ERRORNOTIFY, Words({n.result, n.hPrinter, n.orderId, n.printID, n.notCutBefore})), 0);
    EXPECT_EQ(CompletionsSoFar(), c.atOnce);
    EXPECT_EQ(Queue().GetCounts().printing, c.printing) << "the lost copies keep their places";
    if (c.then == kCuts)
      for (int i = 0; i < c.cuts; ++i) ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
    else
      ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({c.then == kErrorEndsAll ? 1u : 0u})), 0);
    EXPECT_EQ(CompletionsSoFar(), c.after);
    EXPECT_EQ(Queue().GetCounts().printing, 0u);
    EXPECT_EQ(Ids(Queue().CopyPrintWait()), c.waiting);
    // Nothing is left for the next case.
    ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({1})), 0);
    CompletionsSoFar();
    Frame f;
    while (Expect(*main_, Code(MCD_JOB_NT_END_DIVIDE_JOB), f, 100)) {
    }
  }
}

// The copy that lost band data is known by the copies sent before it whose
// cuts the main thread has not seen: when the printer cut the copy before it
// just before the failure and that cut is told only after the failure, the
// cut still prints the copy before it, and the lost copy takes the next cut.
// A place that holds no copy of that print (counts gone astray) falls back
// to the first copy of it not ended.
TEST_F(Release, ALostCopyIsKnownByItsPlaceBehindTheCopiesNotCutYet) {
  struct Case {
    const char* name;
    std::uint32_t notCutBefore;
    std::vector<std::vector<Completion>> perCut;  // the completions of each of three cuts
  } cases[] = {
      {"TheSecondCopyWhileTheFirstsCutIsOnItsWay", 1, {{{0, H, 1, 1}}, {}, {{0, H, 2, 1}}}},
      {"TheFirstCopy", 0, {{}, {{0, H, 1, 1}}, {{0, H, 2, 1}}}},
      {"APlaceOfAnotherPrint", 2, {{}, {{0, H, 1, 1}}, {{0, H, 2, 1}}}},
      {"APlaceBeyondTheQueue", 7, {{}, {{0, H, 1, 1}}, {{0, H, 2, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Request(Print(1, 1, 2)), 0u);
    ASSERT_EQ(Request(Print(2, 1)), 0u);
    TakePrinted(3);
    ASSERT_EQ(Send(MCD_JOB_NT_ERRORNOTIFY, Words({5, H, 1, 1, c.notCutBefore})), 0);
    EXPECT_EQ(CompletionsSoFar(), (std::vector<Completion>{{5, H, 1, 1}}));
    for (std::size_t k = 0; k < c.perCut.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
      EXPECT_EQ(CompletionsSoFar(), c.perCut[k]);
    }
    EXPECT_EQ(Queue().GetCounts().printing, 0u);
    Frame f;
    while (Expect(*main_, Code(MCD_JOB_NT_END_DIVIDE_JOB), f, 100)) {
    }
  }
}

TEST_F(Release, PrinterErrorOfLevelFourOrFivePrintsAgain) {
  ASSERT_EQ(Request(Print(1, 1)), 0u);
  ASSERT_EQ(Request(Print(1, 2)), 0u);
  ASSERT_EQ(Request(Print(1, 3, 1, 2)), 0u);
  ASSERT_EQ(Request(Print(1, 4)), 0u);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  ASSERT_EQ(Take(r, true), 1u);
  Door().UpdatePrintCutWait(H, 1, 1);
  ASSERT_EQ(Take(r, false), 1u);
  ASSERT_EQ(Take(r, false), 1u);
  ASSERT_EQ(States(Queue().CopyPrinting()), (std::vector<std::uint32_t>{5, 4, 3}));

  ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({0})), 0);
  // Only the print released in its mode leaves; the others are printed
  // again first, with no notice.
  EXPECT_EQ(CompletionsSoFar(), (std::vector<Completion>{{2, H, 1, 3}}));
  const auto wait = Queue().CopyPrintWait();
  EXPECT_EQ(Ids(wait), (std::vector<std::uint32_t>{101, 102, 104}));
  EXPECT_EQ(States(wait), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(Queue().GetCounts().printing, 0u);
  EXPECT_TRUE(EndOfDivide(H));
}

TEST_F(Release, ErrorCodeListDecidesWhetherForceDecisionsStay) {
  struct Case {
    const char* name;
    std::initializer_list<std::uint32_t> errors;
    std::size_t decisions;
  } cases[] = {{"another code", {0x80021111}, 1}, {"0x80029416", {0x80021111, 0x80029416}, 0}};
  std::uint32_t order = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++order;
    JobRqPrnReqSend matte = Print(order, 1, 2);
    matte.paperType = 2;
    ASSERT_EQ(Request(matte), 0u);
    CPrintInfo r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(Take(r, true), 0u);
    // The client says print anyway: both copies are marked.
    ASSERT_EQ(Send(MCD_MAIN_NT_FORCE, Words({H, order, 1})), 0);
    Sync();
    for (const CPrintInfo& w : Queue().CopyPrintWait()) ASSERT_EQ(w.forcePrint, 1u);
    SetErrors(kP, c.errors);
    ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({0})), 0);
    Sync();
    EXPECT_EQ(Queue().CopyForcePrint().size(), c.decisions);
    for (const CPrintInfo& w : Queue().CopyPrintWait()) EXPECT_EQ(w.forcePrint, c.decisions);
    ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({1})), 0);  // empties the queues for the next case
    Completions(2);
  }
}

TEST_F(Release, ImageErrorOfOnePrint) {
  constexpr std::uint32_t kCode = 0x5023000A;
  struct Case {
    const char* name;
    std::uint32_t releaseMode;
    std::vector<Completion> reported;
    std::vector<std::uint32_t> waitIds, waitStates;
  } cases[] = {
      {"printed again", 0, {}, {101, 101, 101, 201}, {4, 0, 0, 0}},
      {"released in its mode", 2, {{2, H, 1, 1}, {2, H, 1, 1}, {2, H, 1, 1}}, {201}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Request(Print(1, 1, 3, c.releaseMode)), 0u);
    ASSERT_EQ(Request(Print(2, 1)), 0u);
    CPrintInfo r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(Take(r, true), 1u);
    ASSERT_EQ(Take(r, false), 1u);
    const int divides = pipeline_->Count("DividePrint");
    Door().ErrorNotify(&r, kCode);
    EXPECT_EQ(pipeline_->Count("DividePrint"), divides + 1) << "the divide comes first";
    Frame f;
    ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_ERROR), f));
    EXPECT_EQ(f.body, Words({kCode, 0, kCode, 0, 0, 0}));
    EXPECT_TRUE(EndOfDivide(H));
    EXPECT_EQ(CompletionsSoFar(), c.reported);
    const auto wait = Queue().CopyPrintWait();
    EXPECT_EQ(Ids(wait), c.waitIds);
    EXPECT_EQ(States(wait), c.waitStates);
    EXPECT_EQ(Queue().GetCounts().printing, 0u);
    ASSERT_EQ(Send(MCD_MAIN_NT_PRNERR, Words({1})), 0);
    Completions(static_cast<int>(wait.size()));
    EXPECT_TRUE(EndOfDivide(H));
  }
}

TEST_F(Release, PrintWhoseImageFailsThreeTimesIsGivenUp) {
  ASSERT_EQ(Request(Print(1, 1, 2)), 0u);
  ASSERT_EQ(Request(Print(1, 2)), 0u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    CPrintInfo r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(Take(r, true), 1u);
    ASSERT_EQ(r.printID, 1u);
    Door().ErrorNotify(&r, 0x50230006);
    if (attempt < 3) {
      EXPECT_TRUE(CompletionsSoFar().empty());
    }
  }
  // Both copies of the print end in error; the next print is next.
  EXPECT_EQ(CompletionsSoFar(), (std::vector<Completion>{{2, H, 1, 1}, {2, H, 1, 1}}));
  EXPECT_EQ(Ids(Queue().CopyPrintWait()), (std::vector<std::uint32_t>{102}));
  EXPECT_TRUE(log_->Contains("failed 3 times: the print is given up"));
}

TEST_F(Release, ImageErrorWithoutAPrintEndsThePrintsBeingPrinted) {
  ASSERT_EQ(Request(Print(1, 1)), 0u);
  ASSERT_EQ(Request(Print(2, 1)), 0u);
  ASSERT_EQ(Request(Print(3, 1)), 0u);
  JobRqPrnReqSend other = Print(4, 1);
  other.hPrinter = Handle(kP, 9);
  ASSERT_EQ(Request(other), 0u);
  TakePrinted(1);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  r = Queue().CopyPrinting()[0];
  ASSERT_EQ(Take(r, false), 1u);
  // The queue now: 1/1 and 2/1 being printed, 3/1 and 4/1 waiting; the
  // second being printed belongs to another host.
  Queue().PutPrintingForTest(PrintRecord(Handle(kP, 9), 5, 1, 1, 0, 2));
  Door().ErrorNotify(nullptr, 0x50230002);
  const std::vector<Completion> expected = {{2, H, 1, 1}, {2, H, 2, 1}, {2, Handle(kP, 9), 5, 1}};
  EXPECT_EQ(CompletionsSoFar(), expected);
  EXPECT_EQ(Ids(Queue().CopyPrintWait()), (std::vector<std::uint32_t>{301, 401}));
  EXPECT_TRUE(EndOfDivide(Handle(kP, 9))) << "the division ends with the last record's handle";
}

}  // namespace
}  // namespace qx770::test
