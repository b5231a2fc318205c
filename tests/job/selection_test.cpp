// Next-print selection through the pipeline's door: the printer's state,
// pauses, the paper, job division, the print states and the head-cleaning
// hold.
#include <functional>

#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// The expected log texts spell out [2], so they match only while this is printer 2.
constexpr unsigned int kP = JobDoorTest::kP;
const std::uint32_t H = Handle(kP, 3);

using Selection = JobDoorTest;

// One selection: how the store and the queues stand, the head print, the
// caller's record; what selection answers.
struct Case {
  // Rows are filled by position and stop at the last value they change, so a new field belongs at
  // the end. The defaults describe an idle printer with a 152 mm roll that takes its head print.
  const char* name;
  // Values as the rows name them: 2 idle, 3 printing, 4 printing fast, 5 maintenance, 6 offline, 9
  // power save.
  std::uint32_t unit = 2;
  // Copied into the engine status list from index 0; the remaining places stay 0.
  std::vector<std::uint32_t> pe = {};
  // True asks for the first print of a new job, false for the next print of an open one. The rows
  // show that a new job needs more: status 3 or engine status 10023 stops it but lets an open job
  // go on.
  bool jobStart = true;
  // In tenths of a millimetre; 0 stands for no roll.
  std::uint32_t roll = 1520;
  std::function<void(JobRqPrnReqSend&)> print = nullptr;  // changes to the 4R head print
  // A limit of two counts only records below state 5: with {3, 4} selection answers 2, with {5, 2}
  // the head print is still taken.
  std::vector<std::uint32_t> printing = {};                 // states of records already in "Printing_"
  std::function<void(CPrintInfo&)> previous = nullptr;      // the caller's record (from the head print); none: zero
  // 0 means nothing may be taken now, 1 taken, 2 the printing list is full, 3 the job must be
  // divided before this print.
  std::uint32_t result = 1;
  const char* log = nullptr;
  // With imageAngle 5 the choice is left to selection: the rows expect 2 on the 1020 roll and 1 on
  // the 1520 roll.
  std::uint32_t angle = 1;  // the taken print's angle
};

TEST_F(Selection, EdgeCases) {
  // Widths may differ from the roll by 10 either way: against 1520, both 1510 and 1530 are taken
  // while 1509 and 1531 are refused. The divide rows each change one value between the caller's
  // record and the head print, so the answer 3 can be put down to that value alone.
  const Case cases[] = {
      {"idle printer, new job"},
      {"power save, new job", 9},
      {"printing, new job", 3, {}, true, 1520, nullptr, {}, nullptr, 0, "[2] Wait Enqueue.Status is not salldlok. 3"},
      {"printing, open job", 3, {}, false},
      {"printing fast, open job", 4, {}, false},
      {"power save, open job", 9, {}, false},
      {"maintenance", 5, {}, false, 1520, nullptr, {}, nullptr, 0, "[2] Wait Enqueue.Status is not salldlok. 5"},
      {"offline", 6, {}, true, 1520, nullptr, {}, nullptr, 0, "[2] Wait Enqueue.Status is not salldlok. 6"},
      {"new job while a print is printed", 2, {}, true, 1520, nullptr, {5}, nullptr, 0,
       "[2] Wait Enqueue.PrevOrder not End."},
      {"engine cleaning", 2, {10004}, true, 1520, nullptr, {}, nullptr, 0, "PE status is not ready!! IsPEReady = 0"},
      {"engine 10023 stops a new job", 2, {10023}, true, 1520, nullptr, {}, nullptr, 0, "PE status is not ready!!"},
      {"engine 10023 lets an open job go on", 2, {10023}, false},
      {"1510 on the 152 mm roll", 2, {}, true, 1520, [](auto& r) { r.printSizeB = 1510; }},
      {"1530 on the 152 mm roll", 2, {}, true, 1520, [](auto& r) { r.printSizeB = 1530; }},
      {"1509 on the 152 mm roll", 2, {}, true, 1520, [](auto& r) { r.printSizeB = 1509; }, {}, nullptr, 0,
       "[2] Paper Width UnMatching (req:width=1509(px)1020(0.1mm)"},
      {"1531 on the 152 mm roll", 2, {}, true, 1520, [](auto& r) { r.printSizeB = 1531; }, {}, nullptr, 0,
       "Paper Width UnMatching"},
      {"quarter turn on the 102 mm roll", 2, {}, true, 1020, [](auto& r) { r.imageAngle = 2; }, {}, nullptr, 1,
       "[2] Paper Width Matching", 2},
      {"angle chosen on the 102 mm roll", 2, {}, true, 1020, [](auto& r) { r.imageAngle = 5; }, {}, nullptr, 1,
       "[2] Paper Width(Angle On) Matching", 2},
      {"angle chosen on the 152 mm roll", 2, {}, true, 1520, [](auto& r) { r.imageAngle = 5; }, {}, nullptr, 1,
       "[2] Paper Width Matching", 1},
      {"no roll", 2, {}, true, 0, nullptr, {}, nullptr, 0, "shmem:width=0)"},
      {"image quality divides", 2, {}, false, 1520, nullptr, {}, [](auto& c) { c.imageQuality = 2; }, 3,
       "[2] [JobDivide] imageQuality unmatch."},
      {"gamma divides", 2, {}, false, 1520, nullptr, {}, [](auto& c) { c.gammaMode = 3; }, 3,
       "[2] [JobDivide] gammaMode unmatch."},
      {"contrast divides", 2, {}, false, 1520, nullptr, {}, [](auto& c) { c.contrast = -4; }, 3,
       "CalibParam unmatch.[pre-now]brightness:0-0, contrast:-4-0"},
      {"halftone type divides", 2, {}, false, 1520, [](auto& r) { r.htMode = 2; }, {}, [](auto& c) { c.htType = 0; },
       3, "[2] [JobDivide] HtType unmatch. [pre-now]HtType:0-2"},
      {"high quality has no halftone type to compare", 2, {}, false, 1520,
       [](auto& r) { r.imageQuality = 2, r.htMode = 2; }, {}, [](auto& c) { c.imageQuality = 2, c.htType = 7; }},
      {"calibration mode divides a colour-adjusted print", 2, {}, false, 1520,
       [](auto& r) { r.colorAdjustMode = 2, r.calibMode = 900; }, {}, [](auto& c) { c.colorAdjustMode = 2; }, 3,
       "[2] [JobDivide] calibMode unmatch. [pre-now]calibMode:0-900"},
      {"calibration mode alone does not divide", 2, {}, false, 1520, [](auto& r) { r.calibMode = 900; }, {},
       [](auto&) {}},
      {"one print in its cut wait, one printing", 3, {}, false, 1520, nullptr, {5, 2}},
      {"two prints below their cut wait", 3, {}, false, 1520, nullptr, {3, 4}, nullptr, 2,
       "[2] printing item Full. Waiting now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a job thread of its own. The old one is stopped and its objects released
    // before the store is changed, so no queue or state reaches the next row.
    Stop();
    job_.reset();
    main_.reset();
    usb_.reset();
    kept_.clear();
    // Unit state, paper and engine status are all written before Start, so the new job thread
    // finds them in place from the beginning.
    SetUnit(kP, c.unit);
    SetPaper(kP, 1, c.roll);
    std::vector<std::uint32_t> pe = c.pe;
    strPeType peRecord{};
    for (std::size_t i = 0; i < pe.size(); ++i) peRecord.peStatus[i] = pe[i];
    ASSERT_TRUE(store_.SetPe(kP, &peRecord));
    Start(kP);
    // A failed ASSERT inside Start only leaves Start, so it has to be asked for here before the
    // row goes on.
    ASSERT_FALSE(HasFatalFailure());
    std::uint32_t n = 1;
    // Put straight into the printing list, as no request could bring a record to a chosen state.
    // They belong to order 9, not to the order 0x21 of the head print.
    for (std::uint32_t s : c.printing) Queue().PutPrintingForTest(PrintRecord(H, 9, n++, 1, 0, s));
    JobRqPrnReqSend request = Print4R(H, 0x21, 0x31);
    if (c.print) c.print(request);
    ASSERT_EQ(Request(request), 0u);
    CPrintInfo caller;
    // An all-zero record means there is no previous print, so selection has nothing to compare and
    // cannot answer with a divide.
    std::memset(&caller, 0, sizeof caller);
    if (c.previous) {
      // Assigns only the request part of the record; fields that CPrintInfo adds, such as htType,
      // keep their zero and are set separately.
      static_cast<JobRqPrnReqSend&>(caller) = Print4R(H, 0x21, 0x30);
      caller.htType = 2;  // as this paper and size give
      c.previous(caller);
    }
    // The log runs on over all rows, and several rows expect the same text. Only a count that has
    // grown shows that this row wrote it.
    const int before = c.log ? log_->Count(c.log) : 0;
    ASSERT_EQ(Take(caller, c.jobStart), c.result);
    if (c.log) {
      EXPECT_GT(log_->Count(c.log), before) << c.log;
    }
    auto printing = Queue().CopyPrinting();
    if (c.result == 1) {
      EXPECT_EQ(caller.printID, 0x31u);
      EXPECT_EQ(caller.status, 2u);
      EXPECT_EQ(caller.imageAngle, c.angle);
      // The records put in beforehand plus the one just taken.
      ASSERT_EQ(printing.size(), c.printing.size() + 1);
      EXPECT_EQ(Queue().GetCounts().wait, 0u);
    } else {
      EXPECT_EQ(printing.size(), c.printing.size());
      // Whatever the reason for not taking it, 0, 2 or 3, the head print stays in the wait queue
      // for a later selection.
      ASSERT_EQ(Queue().GetCounts().wait, 1u);
      // Rows with a previous print filled the record themselves, so only the others can expect it
      // to be still zero.
      if (!c.previous) {
        EXPECT_EQ(caller.hPrinter, 0u) << "the caller's record is not touched";
      }
    }
  }
}

// Follows three copies of one print through the states: the newest taken print stands at 2, or at
// 3 while its predecessor has still to send, and the last band's departure moves the predecessor
// to 5 and the waiting one back to 2.
TEST_F(Selection, TakenPrintWaitsForThePreviousPrintsTransfer) {
  Start(kP);
  ASSERT_EQ(Request(Print4R(H, 1, 1, 3)), 0u);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  ASSERT_EQ(Take(r, true), 1u);
  // The first copy has nobody before it, so it may send at once.
  EXPECT_EQ(Queue().CopyPrinting()[0].status, 2u);
  ASSERT_EQ(Take(r, false), 1u);
  auto printing = Queue().CopyPrinting();
  // Taking the second copy also moves the first from 2 to 4, which marks it as having a follower.
  EXPECT_EQ(printing[0].status, 4u);
  EXPECT_EQ(printing[1].status, 3u);
  EXPECT_EQ(r.status, 2u) << "the caller's copy is made before the state changes";
  // States 4 and 3 are both below the cut wait, so the limit of two is reached and the third copy
  // stays queued.
  EXPECT_EQ(Take(r, false), 2u);
  // The first copy's last band went out; the second may send.
  Door().UpdatePrintCutWait(H, 1, 1);
  // Both calls are needed: the cut wait lifts the first copy to 5, the release lets the second go
  // from 3 to 2.
  Door().UpdatePrintWaitRelease(H, 1, 1);
  printing = Queue().CopyPrinting();
  EXPECT_EQ(printing[0].status, 5u);
  EXPECT_EQ(printing[1].status, 2u);
  // A cut wait for a print already waiting for its cut changes nothing more.
  Door().UpdatePrintCutWait(H, 1, 1);
  // The copies share order and print id, so the call cannot name one of them; after these calls
  // the second copy is at 5 too.
  Door().UpdatePrintCutWait(H, 1, 1);
  printing = Queue().CopyPrinting();
  EXPECT_EQ(printing[1].status, 5u);
  ASSERT_EQ(Take(r, false), 1u);
  EXPECT_EQ(Queue().CopyPrinting()[2].status, 2u) << "the newest was in its cut wait: nothing to wait for";
}

// Each pause is set, seen to stop selection and lifted again before the next one. The two copies
// queued at the start must outlive all of them.
TEST_F(Selection, PausesHoldEveryPrint) {
  Start(kP);
  ASSERT_EQ(Request(Print4R(H, 1, 1, 2)), 0u);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  // Paused by the client.
  Ask(MCD_JOB_RQ_PRNCTL, Words({H, 1}), MCD_JOB_RS_PRNCTL);
  EXPECT_EQ(Take(r, true), 0u);
  EXPECT_TRUE(log_->Contains("[2] print ctrl status = stop"));
  Ask(MCD_JOB_RQ_PRNCTL, Words({H, 2}), MCD_JOB_RS_PRNCTL);
  // A firmware update.
  job_->SetProcessFWUpdateFlag(true);
  EXPECT_EQ(Take(r, true), 0u);
  EXPECT_TRUE(log_->Contains("m_printerNo[2] print process FWUpdate"));
  job_->SetProcessFWUpdateFlag(false);
  // A cancel that was carried out: one selection pauses, the next goes on.
  Ask(MCD_JOB_RQ_PRECANCEL, Words({H, 77}), MCD_JOB_RS_PRECANCEL);
  EXPECT_EQ(Take(r, true), 0u);
  EXPECT_TRUE(log_->Contains("[2] print cancel stopping"));
  Ask(MCD_JOB_RQ_CANCEL, Words({H, 77, 0, 1, 0}), MCD_JOB_RS_CANCEL);
  // The cancel's answer does not lift the pause by itself: this selection still gives 0 while it
  // clears the pause, and only the following one takes a print.
  EXPECT_EQ(Take(r, true), 0u);
  EXPECT_TRUE(log_->Contains("[2] print cancel resume ready or Cleaning job resume ready"));
  EXPECT_EQ(Take(r, true), 1u);
  EXPECT_EQ(Take(r, false), 1u);
  // Both copies are out, so this 0 comes from an empty queue; the log line tells it apart from a
  // pause.
  EXPECT_EQ(Take(r, false), 0u);
  EXPECT_TRUE(log_->Contains("[2] print item none"));
}

TEST_F(Selection, MismatchAsksTheClientOnce) {
  Start(kP);
  JobRqPrnReqSend request = Print4R(H, 0x41, 0x51, 2);
  request.paperType = 2;  // matte asked, gloss loaded
  ASSERT_EQ(Request(request), 0u);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(Take(r, true), 0u);
  Frame f;
  ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_MISMATCTH), f));
  // 0x900A with printer 2 added as (2 - 1) << 8.
  EXPECT_EQ(f.header.cmd, 0x910A);
  EXPECT_EQ(f.body, Words({H, 0x41, 0x51}));
  EXPECT_TRUE(log_->Contains("[2] Paper Type is UnMutching (req:2 - shmem:1)"));
  auto wait = Queue().CopyPrintWait();
  // State 1 marks the head print as asked about, and the second selection goes by it. The second
  // copy is untouched, so one question stands for the request.
  EXPECT_EQ(wait[0].status, 1u);
  EXPECT_EQ(wait[1].status, 0u);
  auto force = Queue().CopyForcePrint();
  ASSERT_EQ(force.size(), 1u);
  // The record keeps both sides: the asked type 2 and size 1520, next to the loaded kind 1 and
  // width 1520.
  EXPECT_EQ(force[0].paperType, 2u);
  EXPECT_EQ(force[0].printSizeB, 1520u);
  EXPECT_EQ(force[0].paperKind, 1u);
  EXPECT_EQ(force[0].paperWidth, 1520u);
  // The question is open: asked no second time.
  EXPECT_EQ(Take(r, true), 0u);
  EXPECT_TRUE(log_->Contains("[2] Alrady Force Print Question"));
  // The wait is cut to 300 because the message is not meant to come, and the full waiting time
  // would be spent each run.
  EXPECT_FALSE(Expect(*main_, Code(MCD_JOB_NT_MISMATCTH), f, 300));
  EXPECT_EQ(Queue().CopyForcePrint().size(), 1u);
}

TEST_F(Selection, FirstPrintOfAJobGetsItsHalftoneType) {
  Start(kP);
  // htMode 0 leaves the type to sheet size and paper, 1 forces type 0 and 2 forces type 2. The
  // forced values are one apart from the mode in the first case, so mode and type must not be
  // mixed up.
  struct Row {
    std::uint32_t sizeA, sizeB, htMode, quality, expected;
  } rows[] = {
      {1020, 1520, 0, 1, 2},  // small sheet: the printer's small-sheet type
      {2030, 1520, 0, 1, 1},  // larger sheet: the paper's type
      {1020, 1520, 1, 1, 0},  // forced to 0
      {1020, 1520, 2, 1, 2},  // forced to 2
  };
  std::uint32_t id = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.sizeA << " mode " << row.htMode);
    JobRqPrnReqSend request = Print4R(H, 0x60, ++id);
    request.printSizeA = row.sizeA;
    request.htMode = row.htMode;
    ASSERT_EQ(Request(request), 0u);
    CPrintInfo r;
    std::memset(&r, 0, sizeof r);
    ASSERT_EQ(Take(r, true), 1u);
    EXPECT_EQ(r.htType, row.expected);
    // The type must be in the queue's own record as well as in the caller's copy, since later
    // prints are compared with it.
    EXPECT_EQ(Queue().CopyPrinting().back().htType, row.expected);
    // Cut: the next row starts a job of its own.
    ASSERT_EQ(Send(MCD_MAIN_NT_CUT, Words({0})), 0);
    // The cut notice has no answer to wait for; Sync makes sure it was served before the next row
    // asks.
    Sync();
  }
  // A print of the same kind after the first joins the job without a divide.
  ASSERT_EQ(Request(Print4R(H, 0x61, 1)), 0u);
  ASSERT_EQ(Request(Print4R(H, 0x61, 2)), 0u);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  ASSERT_EQ(Take(r, true), 1u);
  // r still holds the first print with its halftone type and serves as the previous print here, so
  // an equal type must lead to 1 and not 3.
  EXPECT_EQ(Take(r, false), 1u);
  EXPECT_FALSE(log_->Contains("HtType unmatch"));
}

// The quality must come from selection: Print4R does not ask for 2, or the row with a previous
// quality of 2 in EdgeCases would not divide.
TEST_F(Selection, MattePaperForcesHighQuality) {
  SetPaper(kP, 2, 1520);
  Start(kP);
  ASSERT_EQ(Request(Print4R(H, 1, 1)), 0u);
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  ASSERT_EQ(Take(r, true), 1u);
  EXPECT_EQ(r.imageQuality, 2u);
}

TEST_F(Selection, HeadCleaningHoldsPrintsForItsWaitTime) {
  // Set before Start so that the job thread uses the scaled clock from its first reading.
  nsdk::clk::SetScale(10);
  Start(kP);
  // The setting counts tenths of a second, so 50 becomes the 5000 ms checked further down.
  ASSERT_EQ(job_->GetHeadCleaningWaitTime(), 50u);  // 5 s
  ASSERT_EQ(Request(Print4R(H, 1, 1, 3)), 0u);
  // Kind 1 while the hold is not armed changes nothing.
  ASSERT_EQ(Send(MCD_JOB_NT_HEAD_CLEANING, Words({H, 1})), 0);
  Sync();
  EXPECT_FALSE(job_->GetHeadCleaningFlag());
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  ASSERT_EQ(Take(r, true), 1u);
  // With the first copy in its cut wait, only the hold is left to stop the next selection.
  Door().UpdatePrintCutWait(H, 1, 1);

  ASSERT_EQ(Send(MCD_JOB_NT_HEAD_CLEANING, Words({H, 0})), 0);
  Sync();
  const std::uint32_t stamp = job_->GetHeadCleaningTime();
  EXPECT_EQ(Take(r, false), 0u);
  EXPECT_TRUE(log_->Contains("Wait Restart by Headcleaning rest["));
  // Kind 1 while armed stamps the hold again.
  nsdk::clk::SleepMs(500);
  ASSERT_EQ(Send(MCD_JOB_NT_HEAD_CLEANING, Words({H, 1})), 0);
  Sync();
  const std::uint32_t restamped = job_->GetHeadCleaningTime();
  EXPECT_GE(restamped - stamp, 500u);
  EXPECT_TRUE(job_->GetHeadCleaningFlag());
  std::uint32_t result = 0;
  // Selection is asked again and again; it answers 0 while the hold lasts and takes the print in
  // the call that finds it over.
  ASSERT_TRUE(PollUntil([&] { return (result = Take(r, false)) == 1; }));
  // Counted from the second stamp: if the hold still ran from the first one, the print would come
  // out about 500 ms too early.
  EXPECT_GE(static_cast<std::uint32_t>(nsdk::clk::Now()) - restamped, 5000u) << "held for the whole wait";
  EXPECT_FALSE(job_->GetHeadCleaningFlag()) << "the hold ends once it has run out";
  // Not armed any more: kind 1 does not arm it.
  ASSERT_EQ(Send(MCD_JOB_NT_HEAD_CLEANING, Words({H, 1})), 0);
  Sync();
  EXPECT_FALSE(job_->GetHeadCleaningFlag());
}

}  // namespace
}  // namespace qx770::test
