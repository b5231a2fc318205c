// The library-call worker with the halftoning module and the libTurquil
// stand-in: what it queues for the transfer worker and in which order,
// bands that fail or are refused, the end of a printer job, cancel,
// termination and its idle state.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "DataPackIF.h"
#include "log_capture.h"
#include "workers_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

class LibCallTest : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    ASSERT_TRUE(rig_->PrepareJob(kWidth));
  }

  // Band n of a job of prints of three bands: the first band of each print
  // cuts (state 2 for the job's first, else 1).
  static BandInfo* JobBand(std::uint32_t n) {
    const std::uint32_t print = (n - 1) / 3 + 1;
    BandSpec s;
    s.bandNo = n;
    s.width = kWidth;
    s.firstLine = (n - 1) * 192;
    s.printID = print;
    s.prevPrintID = print > 1 ? print - 1 : 0;
    s.koma = print;
    if ((n - 1) % 3 == 0) {
      s.cutState = n == 1 ? 2 : 1;
      s.cutPos1 = 17 + 1020 * (print - 1);
    }
    return NewBand(s);
  }
  static BandInfo* Marker(std::uint32_t n, std::uint32_t printID, std::uint32_t length = 1020) {
    return NewBand({.bandNo = n, .width = kWidth, .lines = 0, .printID = printID, .koma = printID,
                    .printLength = length, .isLast = 1});
  }
  // Runs the bands through the worker on this thread, as its loop does.
  void Run(std::initializer_list<BandInfo*> bands) {
    for (BandInfo* b : bands) rig_->info.bandInfoQueue.enqueue(b);
    std::lock_guard<std::mutex> lock(rig_->lib.m_mutex);
    rig_->lib.SeqMain();
  }
  Strings Kinds() {
    Strings out;
    for (const auto& r : DrainForward(rig_->info)) out.push_back(Describe(r));
    return out;
  }
  Strings Relocated() {
    Strings out;
    for (const auto& c : StandInCalls("turquil"))
      if (c.size() > 1 && c[0] == "PRM_PixelRelocate") out.push_back(c[1].substr(32, 6));  // band number, flag
    return out;
  }

  static constexpr std::uint32_t kWidth = 512;
};

TEST_F(LibCallTest, JobOfOneBandGivesItsCutItsScanTheEndCommandsAndTheLastMark) {
  Run({JobBand(1), Marker(2, 1, 1020)});
  const auto records = DrainForward(rig_->info);
  Strings kinds;
  for (const auto& r : records) kinds.push_back(Describe(r));
  EXPECT_EQ(kinds, (Strings{"cut 1/2", "scan 1", "end 28", "mark 1"}));
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) EXPECT_EQ(r.kind, 1);
  // The cut descriptor carries the band as it entered; the finished band 1
  // is described once more only because it ends the job.
  EXPECT_EQ(records[0].band.cutPos1, 17);
  EXPECT_EQ(records[3].band.cutState, 0);
  EXPECT_EQ(records[3].band.isLast, 1u);
  EXPECT_EQ(records[3].band.printLength, 1020u);
  // The end commands as the PJL builder makes them.
  CDataPack end[3];
  ASSERT_EQ(rig_->pjl.MakePageEndCmd(&end[0]) + rig_->pjl.MakeJobEndCmd(&end[1]) + rig_->pjl.MakeTerminateCmd(&end[2]),
            0u);
  Bytes expected;
  for (auto& p : end) expected.insert(expected.end(), p.buffer, p.buffer + p.size);
  EXPECT_EQ(records[2].data, expected);
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
  EXPECT_TRUE(JobApiCalls().empty());
}

TEST_F(LibCallTest, TwoPrintsGiveCutsScansMarksAndEndInTheLibrarysOrder) {
  Run({JobBand(1), JobBand(2), JobBand(3), JobBand(4), JobBand(5), JobBand(6), Marker(7, 2, 1520)});
  // The library holds two bands: band 4's cut goes out on entry, ahead of
  // the scans of bands 2 and 3; band 4 is described again, with the mark,
  // once it is finished.
  EXPECT_EQ(Kinds(), (Strings{"cut 1/2", "scan 1", "cut 4/1", "scan 2", "scan 3", "scan 4", "mark 4", "scan 5",
                              "scan 6", "end 28", "mark 6"}));
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
  EXPECT_TRUE(rig_->lib.IsIdle());
}

TEST_F(LibCallTest, EndMarkerThatFindsNothingHeldStillClosesTheJob) {
  ::setenv("QX770_TURQUIL_HOLD", "0", 1);
  Run({JobBand(1), JobBand(2), Marker(3, 1, 1020)});
  const auto records = DrainForward(rig_->info);
  Strings kinds;
  for (const auto& r : records) kinds.push_back(Describe(r));
  EXPECT_EQ(kinds, (Strings{"cut 1/2", "scan 1", "scan 2", "end 28", "mark 3"}));
  // The last mark is made from the marker: its print and length.
  const BandInfo& last = records.back().band;
  EXPECT_EQ(last.printID, 1u);
  EXPECT_EQ(last.printLength, 1020u);
  EXPECT_EQ(last.isLast, 1u);
  EXPECT_EQ(last.cutState, 0);
  EXPECT_EQ(last.innerBand.forcePrint, 0u);
}

TEST_F(LibCallTest, BandThatCannotBeHalftonedIsFreedReportedAndNeverReachesTheLibrary) {
  ::setenv("QX770_TURQUIL_RECORD_BANDS", "1", 1);
  BandInfo* noPlanes = JobBand(2);
  for (auto*& p : noPlanes->grayPlane) {
    std::free(p);
    p = nullptr;
  }
  BandInfo* tooWide = JobBand(3);
  tooWide->innerBand.paperSize = 0x40000000;  // its job record does not fit
  Run({JobBand(1), noPlanes, tooWide, JobBand(4), Marker(5, 2)});
  EXPECT_EQ(Kinds(), (Strings{"cut 1/2", "cut 4/1", "scan 1", "scan 4", "end 28", "mark 4"}));
  EXPECT_EQ(Relocated(), (Strings{"010000", "040000", "050001"}));
  const auto errors = CallsOf("ErrorNotify");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].value, 0x5023000Du);  // an input plane missing
  EXPECT_EQ(errors[1].value, 0x50230002u);  // no job record
  EXPECT_FALSE(errors[0].withPrint);
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
}

TEST_F(LibCallTest, BandTheLibraryRefusesIsFreedReportedAndTheJobStillClosed) {
  ::setenv("QX770_TURQUIL_FAIL", "PRM_PixelRelocate:-7:4", 1);
  Run({JobBand(1), JobBand(2), JobBand(3), JobBand(4), JobBand(5), JobBand(6), Marker(7, 2)});
  const auto errors = CallsOf("ErrorNotify");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value, 0x5023001Eu);
  // No scan of band 4; its cut went out when it came in.
  EXPECT_EQ(Kinds(), (Strings{"cut 1/2", "scan 1", "cut 4/1", "scan 2", "scan 3", "scan 5", "scan 6", "end 28",
                              "mark 6"}));
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
}

TEST_F(LibCallTest, EndMarkerTheLibraryRefusesFreesTheHeldBandsAndClosesTheJob) {
  ::setenv("QX770_TURQUIL_FAIL", "PRM_PixelRelocate:-6:4", 1);
  Run({JobBand(1), JobBand(2), JobBand(3), Marker(4, 1, 1020)});
  EXPECT_EQ(Kinds(), (Strings{"cut 1/2", "scan 1", "end 28", "mark 4"}));
  EXPECT_EQ(CallsOf("ErrorNotify").size(), 1u);
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
  EXPECT_TRUE(rig_->lib.IsIdle());
}

TEST_F(LibCallTest, FinishOfABandLooksItUpAndKeepsTheOthersInOrder) {
  for (std::uint32_t n = 1; n <= 5; ++n) {
    BandInfo* b = NewBand({.bandNo = n});
    rig_->info.bandTempQueue.enqueue(b);
  }
  auto order = [&] {
    std::vector<std::uint32_t> out;
    std::vector<BandInfo*> all;
    while (!rig_->info.bandTempQueue.empty()) all.push_back(rig_->info.bandTempQueue.dequeue());
    for (BandInfo* b : all) {
      out.push_back(b->bandNo);
      rig_->info.bandTempQueue.enqueue(b);
    }
    return out;
  };
  BandInfo* found = nullptr;
  rig_->lib.GetTargetBandInfo(3, &found);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->bandNo, 3u);
  EXPECT_EQ(order(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
  rig_->lib.BandFree(found);
  rig_->lib.GetTargetBandInfo(9, &found);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(order(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
  // A finish for a band number that is not held changes nothing.
  EXPECT_EQ(rig_->lib.PRMCallBackFinish(9), 0u);
  EXPECT_EQ(order(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
  EXPECT_TRUE(rig_->info.bandForwardQueue.empty());
}

TEST_F(LibCallTest, RecordWithoutDataOrBandIsQueuedEmpty) {
  EXPECT_EQ(rig_->lib.SendBandEnqueue(0, nullptr, nullptr), 0u);
  const auto records = DrainForward(rig_->info);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, 1);
  EXPECT_TRUE(records[0].data.empty());
  const BandInfo zero{};
  EXPECT_EQ(std::memcmp(&records[0].band, &zero, sizeof zero), 0);
}

TEST_F(LibCallTest, HalftoneDumpsAreWrittenOnlyWhenAsked) {
  Run({JobBand(1)});
  EXPECT_FALSE(fs::exists(root_->InstallDir() + "/ImgpImage"));
  rig_->info.debugFile = 1;
  Run({JobBand(2)});
  for (const char* ink : {"C", "M", "Y", "K"}) {
    const std::string path =
        root_->InstallDir() + "/ImgpImage/01_Debug_HalfTone_" + ink + "_2_512Pixel_192Pixel.raw";
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::file_size(path), 192u * 512 / 4);
  }
}

TEST_F(LibCallTest, CancelDropsWaitingAndHeldBandsWithoutOutputUntilRestart) {
  ::setenv("QX770_TURQUIL_RECORD_BANDS", "1", 1);
  rig_->StartThreads(false);
  for (std::uint32_t n = 1; n <= 3; ++n) rig_->Queue(JobBand(n));
  // Two bands stay with the library, the first came back.
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandTempQueue.size() == 2 && rig_->info.bandInfoQueue.empty(); }, 20));
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.size() == 2; }, 20));  // cut 1, scan 1
  EXPECT_FALSE(rig_->lib.IsIdle());
  DrainForward(rig_->info);
  rig_->lib.CancelPrint();
  ASSERT_TRUE(WaitUntil([&] { return rig_->lib.IsIdle(); }, 20));
  // The library was told to give back what it holds (band 4 ends the job);
  // nothing of it went on.
  EXPECT_EQ(Relocated().back(), "040001");
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
  // Bands that come while the cancel lasts are freed unseen.
  const std::size_t relocations = Relocated().size();
  rig_->Queue(JobBand(5));
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandInfoQueue.empty() && rig_->lib.IsIdle(); }, 20));
  EXPECT_EQ(Relocated().size(), relocations);
  EXPECT_TRUE(rig_->info.bandForwardQueue.empty());
  EXPECT_TRUE(JobApiCalls().empty());
  // Restarted: a new job goes through again.
  rig_->lib.m_isCancel = false;
  ASSERT_TRUE(rig_->PrepareJob(kWidth));
  rig_->Queue(JobBand(1));
  rig_->Queue(Marker(2, 1));
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.size() == 4; }, 20));
  EXPECT_EQ(Kinds(), (Strings{"cut 1/2", "scan 1", "end 28", "mark 1"}));
}

TEST_F(LibCallTest, TerminationEndsTheThreadWhileTheLibraryHoldsBands) {
  ::setenv("QX770_TURQUIL_HOLD", "5", 1);
  rig_->StartThreads(false);
  for (std::uint32_t n = 1; n <= 3; ++n) rig_->Queue(JobBand(n));
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandTempQueue.size() == 3; }, 20));
  EXPECT_TRUE(rig_->StopThreads());
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
  EXPECT_TRUE(rig_->info.bandInfoQueue.empty());
  // The held bands came back and were dropped: only the cut went out.
  EXPECT_EQ(Kinds(), (Strings{"cut 1/2"}));
}

TEST_F(LibCallTest, IdleOnlyWithNothingWaitingNothingHeldAndNoCallUnderWay) {
  EXPECT_TRUE(rig_->lib.IsIdle());
  BandInfo* first = JobBand(1);
  rig_->info.bandInfoQueue.enqueue(first);
  EXPECT_FALSE(rig_->lib.IsIdle());
  Run({});
  EXPECT_FALSE(rig_->lib.IsIdle());  // band 1 is with the library
  Run({Marker(2, 1)});
  EXPECT_TRUE(rig_->lib.IsIdle());
}

TEST_F(LibCallTest, TwoPrintersLibrariesCallBackTheirOwnWorker) {
  PipelineRig second(2);
  ASSERT_TRUE(second.PrepareJob(256));
  rig_->StartThreads(false);
  second.StartThreads(false);
  for (std::uint32_t n = 1; n <= 6; ++n) {
    rig_->Queue(JobBand(n));
    second.Queue(NewBand({.bandNo = n, .width = 256, .firstLine = n * 192, .printID = 9}));
  }
  rig_->Queue(Marker(7, 2));
  second.Queue(NewBand({.bandNo = 7, .width = 256, .lines = 0, .printID = 9, .isLast = 1}));
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.size() == 11; }, 30));
  ASSERT_TRUE(WaitUntil([&] { return second.info.bandForwardQueue.size() == 8; }, 30));
  for (const auto& r : DrainForward(second.info)) {
    Scan scan;
    if (ParseScan(r.data, &scan)) {
      EXPECT_EQ(scan.width, 256u);
    } else if (r.data.empty()) {
      EXPECT_EQ(r.band.printID, 9u);
    }
  }
  for (const auto& r : DrainForward(rig_->info)) {
    Scan scan;
    if (ParseScan(r.data, &scan)) {
      EXPECT_EQ(scan.width, kWidth);
    }
  }
  EXPECT_TRUE(second.StopThreads());
}

}  // namespace
}  // namespace qx770::test
