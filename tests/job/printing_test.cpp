// Prints from the job side to the simulated printer: the real USB side, the
// printing stand-in pipeline and the stand-in main thread.
#include <algorithm>

#include "job_fixture.h"
#include "printing_rig.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr unsigned int kP = 1;
const std::uint32_t H = Handle(kP, 1);

class Printing : public ::testing::Test {
 protected:
  virtual PrintingRig::Options RigOptions() {
    PrintingRig::Options o;
    o.bandUnits = 6;
    return o;
  }
  void SetUp() override {
    nsdk::clk::SetScale(10);
    root_ = std::make_unique<TempRoot>();
    rig_ = std::make_unique<PrintingRig>(*root_, RigOptions());
    std::string why;
    ASSERT_TRUE(rig_->Start(&why)) << why;
  }
  void TearDown() override {
    rig_.reset();
    nsdk::clk::SetScale(1.0);
  }
  StandInMain& Main() { return rig_->Main(); }
  // An order of n prints, ended; waits for its answers.
  void Order(std::uint32_t order, std::uint32_t prints) {
    const int before = Main().Count(kP, MCD_JOB_RS_PRMREQ);
    for (std::uint32_t i = 1; i <= prints; ++i) ASSERT_EQ(Main().PrintRequest(kP, Print4R(H, order, i)), 0);
    ASSERT_EQ(Main().EndOrder(kP, H, order), 0);
    ASSERT_TRUE(Main().WaitUntil([&] { return Main().Count(kP, MCD_JOB_RS_PRMREQ) == before + int(prints); }));
    for (const Frame& f : Main().Frames(kP, MCD_JOB_RS_PRMREQ)) ASSERT_EQ(WordAt(f.body, 0), 0u);
  }
  std::vector<Completion> Done() {
    std::vector<Completion> out;
    for (const JobNtCmplt& c : Main().Completions(kP)) out.push_back({c.uiResultCode, c.hPrinter, c.orderId, c.printID});
    return out;
  }
  bool WaitDone(std::size_t n) {
    return Main().WaitUntil([&] { return Main().Completions(kP).size() >= n; });
  }

  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<PrintingRig> rig_;
};

TEST_F(Printing, OrderIsPrintedAndEachPrintCompletedInOrder) {
  Order(5, 3);
  ASSERT_TRUE(WaitDone(3));
  EXPECT_EQ(Done(), (std::vector<Completion>{{0, H, 5, 1}, {0, H, 5, 2}, {0, H, 5, 3}}));
  EXPECT_EQ(rig_->SimPrints(kP), 3u);
  EXPECT_EQ(Main().CutsSent(kP), 3u);
  // The next print was taken while the previous one's last band waited.
  PipelineRecord& pipeline = rig_->Pipeline(kP);
  EXPECT_TRUE(pipeline.WaitUntil([](PipelineRecord& p) { return p.jobsEnded == p.jobs && p.jobs > 0; }));
  {
    std::lock_guard<std::mutex> g(pipeline.mutex);
    EXPECT_EQ(pipeline.releases, 2);
    EXPECT_EQ(pipeline.bandsNotSent, 0);
  }
  // Every band came back to the semaphore; nothing more is reported.
  EXPECT_TRUE(Main().WaitUntil([] { return StandInPipeline::BandSemaphoreValue(kP) == 6; }));
  const auto counts = rig_->Job(kP).GetJobManagerInfo()->pJobMngQueueObj->GetCounts();
  EXPECT_EQ(counts.printing + counts.wait + counts.shelter, 0u);
  EXPECT_EQ(Main().Completions(kP).size(), 3u);
}

TEST_F(Printing, DetachWhilePrintingEndsEveryOutstandingCopyOnce) {
  PipelineRecord& pipeline = rig_->Pipeline(kP);
  {
    std::lock_guard<std::mutex> g(pipeline.mutex);
    pipeline.holdPrintID = 3;  // the third print waits for its image
  }
  Order(7, 6);
  ASSERT_TRUE(WaitDone(1));
  ASSERT_TRUE(pipeline.WaitUntil([](PipelineRecord& p) { return p.converting; }));
  EXPECT_EQ(rig_->SimPrints(kP), 1u);
  rig_->SetAttached(kP, false);
  ASSERT_TRUE(Main().WaitUntil([&] { return Main().Count(kP, MCD_USB_NT_OFFLINE) == 1; }));
  ASSERT_TRUE(WaitDone(6));
  pipeline.ReleaseConversion();
  const std::vector<Completion> expected = {{0, H, 7, 1}, {2, H, 7, 2}, {2, H, 7, 3},
                                            {2, H, 7, 4}, {2, H, 7, 5}, {2, H, 7, 6}};
  EXPECT_EQ(Done(), expected);

  // Plugged in again: the next order prints.
  rig_->SetAttached(kP, true);
  ASSERT_TRUE(Main().WaitUntil([&] { return Main().Count(kP, MCD_USB_NT_ONLINE) == 2; }));
  Order(8, 2);
  ASSERT_TRUE(WaitDone(8));
  auto done = Done();
  EXPECT_EQ(std::vector<Completion>(done.begin() + 6, done.end()),
            (std::vector<Completion>{{0, H, 8, 1}, {0, H, 8, 2}}));
  EXPECT_EQ(rig_->SimPrints(kP), 3u);
  EXPECT_TRUE(Main().WaitUntil([] { return StandInPipeline::BandSemaphoreValue(kP) == 6; }));
  EXPECT_EQ(Main().Completions(kP).size(), 8u);
}

// A printer job stays open (its last print's last band waits) for a long
// time after its last print.
class PrintingLongJobs : public Printing {
 protected:
  PrintingRig::Options RigOptions() override {
    PrintingRig::Options o = Printing::RigOptions();
    o.jobWaitMs = 600000;
    return o;
  }
};

TEST_F(PrintingLongJobs, OrderCancelWhileThePrinterPrintsCancelsThePrinterFirst) {
  CommonUtility store;
  ASSERT_TRUE(store.InitializeSharedMem());
  ASSERT_TRUE(store.SetTransInfo(kP, 4));  // the printer is printing
  PipelineRecord& pipeline = rig_->Pipeline(kP);
  {
    std::lock_guard<std::mutex> g(pipeline.mutex);
    pipeline.holdPrintID = 2;
  }
  Order(9, 3);
  ASSERT_TRUE(pipeline.WaitUntil([](PipelineRecord& p) { return p.converting; }));
  ASSERT_EQ(Main().CancelOrder(kP, H, 9), 0);
  // The answer waits for the image taken last.
  EXPECT_FALSE(Main().WaitUntil([&] { return Main().Count(kP, MCD_JOB_RS_PRECANCEL) > 0; }, 1));
  pipeline.ReleaseConversion();
  ASSERT_TRUE(Main().WaitUntil([&] { return Main().Count(kP, MCD_JOB_RS_CANCEL) > 0; }));
  const auto answers = Main().Frames(kP, MCD_JOB_RS_PRECANCEL);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, Words({H, 9, 1}));
  EXPECT_EQ(Main().Count(kP, MCD_USB_RS_PRINTCANCEL), 1) << "the printer's print was cancelled first";
  EXPECT_EQ(Main().PendingOrderCancels(kP), 0u);
  // The print at the printer and the waiting one are cancelled; the first
  // one is printed or cancelled, depending on whether its cut came before
  // the printer's cancel. Each copy is reported once.
  ASSERT_TRUE(WaitDone(3));
  Main().WaitUntil([] { return false; }, 1);
  auto done = Done();
  ASSERT_EQ(done.size(), 3u);
  std::sort(done.begin(), done.end(), [](const Completion& a, const Completion& b) { return a.printID < b.printID; });
  EXPECT_EQ(done[0].printID, 1u);
  EXPECT_LE(done[0].result, 1u);
  EXPECT_EQ(done[1], (Completion{1, H, 9, 2}));
  EXPECT_EQ(done[2], (Completion{1, H, 9, 3}));
  EXPECT_LE(rig_->SimPrints(kP), 1u);
}

}  // namespace
}  // namespace qx770::test
