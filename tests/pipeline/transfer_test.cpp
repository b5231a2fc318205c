// The transfer worker with a stand-in USB receiver: band messages and their
// data under the band semaphore, the data handed on without a copy, the cut
// bookkeeping of the job queues, cancel, termination while it waits for a
// unit, failures and the dump.
#include <cstring>
#include <filesystem>

#include "DataPackIF.h"
#include "SdkBandData.h"
#include "SdkImageUtil.h"
#include "log_capture.h"
#include "workers_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

class TransferTest : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    ASSERT_TRUE(usb_.Start());
  }
  void TearDown() override {
    WorkersTest::TearDown();
    for (SdkBandData* d : kept_) delete d;
  }
  void Start(unsigned int units = 10, std::uint32_t cancelWaitScanCnt = 2) {
    rig_->Setup(usb_.port(), units, cancelWaitScanCnt);
    rig_->StartThreads();
  }
  // A record as the library-call worker queues it.
  void QueueData(std::size_t size, unsigned seed) {
    const Bytes data = PatternBody(size, seed);
    ASSERT_EQ(rig_->lib.SendBandEnqueue(static_cast<std::uint32_t>(size), data.data(), nullptr), 0u);
  }
  // A job's PJL start as the sequence worker queues it: its data already
  // held under a unit of the band semaphore.
  void QueueJobStart(std::size_t size, unsigned seed) {
    auto* data = new SdkBandData();
    ASSERT_TRUE(data->Initialize(rig_->info.semaphoreName));
    const Bytes bytes = PatternBody(size, seed);
    ASSERT_TRUE(data->Alloc(static_cast<unsigned int>(size), bytes.data()));
    auto* rec = static_cast<SendBandBase*>(std::calloc(1, sizeof(SendBandBase)));
    rec->kind = SendBandBase::kSendJobStart;
    rec->band.hPrinter = kHandle;
    rec->band.orderId = kOrder;
    rec->band.printID = 1;
    rec->band.bandData = data;
    rig_->info.bandForwardQueue.enqueue(rec);
    rig_->info.trdSendStatus.notify_all();
  }
  void QueueBand(const BandSpec& spec) {
    BandInfo* b = NewBand(spec);
    ASSERT_EQ(rig_->lib.SendBandEnqueue(0, nullptr, b), 0u);
    rig_->lib.BandFree(b);
  }
  // The next band message; its band data is destroyed as the USB side
  // would, unless the test keeps it (its unit stays taken).
  BandMessage Next(bool keep = false) {
    Frame f;
    EXPECT_TRUE(usb_.Receive(f, kTestWait)) << "no band message";
    BandMessage m = TakeBandMessage(f, !keep);
    if (keep) {
      SdkBandData* d = nullptr;
      std::memcpy(&d, f.body.data() + 12, sizeof d);
      if (d) kept_.push_back(d);
    }
    return m;
  }
  bool Nothing(unsigned short ms = 300) {
    Frame f;
    return !usb_.Receive(f, ms);
  }

  TestClient usb_;
  std::vector<SdkBandData*> kept_;
};

TEST_F(TransferTest, DataGoesOutUnderOneUnitAndComesBackWhenTheUsbSideIsDone) {
  Start(10);
  QueueData(3000, 5);
  const BandMessage m = Next(true);
  EXPECT_EQ(m.code, 0x200E);
  EXPECT_TRUE(m.hasData);
  EXPECT_EQ(m.data, PatternBody(3000, 5));
  // A piece of printer data has no band: zero identity, no cut, no mark.
  EXPECT_EQ(m.hPrinter, 0u);
  EXPECT_EQ(m.cutState, 0);
  EXPECT_EQ(m.isLast, 0u);
  EXPECT_EQ(rig_->SemCount(), 9);
  delete kept_.back();
  kept_.pop_back();
  EXPECT_EQ(rig_->SemCount(), 10);
  EXPECT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.empty(); }));
}

// The bytes of a scan travel from the library's callback to the USB side in
// the one buffer the callback filled: the band data the USB side sends from
// is that buffer, not a copy of it.
TEST_F(TransferTest, ScanReachesTheUsbSideInTheBufferTheLibraryCallbackFilled) {
  Start(10);
  const Bytes bytes = PatternBody(50000, 3);
  CDataPack scan;
  ASSERT_TRUE(scan.Alloc(static_cast<std::uint32_t>(bytes.size())));
  ASSERT_TRUE(scan.Copy(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  const unsigned char* filled = scan.buffer;
  ASSERT_EQ(rig_->lib.PRMCallBackSave(&scan), 0u);
  EXPECT_EQ(scan.buffer, nullptr);
  EXPECT_EQ(scan.size, 0u);
  const BandMessage m = Next(true);
  ASSERT_EQ(kept_.size(), 1u);
  EXPECT_EQ(kept_[0]->GetData(), filled);
  EXPECT_EQ(kept_[0]->GetDataLength(), bytes.size());
  EXPECT_EQ(m.data, bytes);
  EXPECT_EQ(rig_->SemCount(), 9);
  EXPECT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.empty(); }));
}

TEST_F(TransferTest, CutNoticeWithoutDataTakesNoUnitAndPutsThePrintBeforeIntoItsCutWait) {
  Start(10);
  QueueBand({.bandNo = 4, .cutState = 1, .cutPos1 = 1037, .printID = 2, .prevPrintID = 1, .koma = 2,
             .printLength = 1520});
  const BandMessage m = Next();
  EXPECT_FALSE(m.hasData);
  EXPECT_EQ(Bytes(m.body.begin() + 12, m.body.begin() + 20), Bytes(8, 0));
  EXPECT_EQ(m.cutState, 1);
  EXPECT_EQ(m.cutPos1, 1037);
  EXPECT_EQ(m.printID, 2u);
  EXPECT_EQ(m.koma, 2u);
  EXPECT_EQ(m.printLength, 1520u);
  EXPECT_EQ(rig_->SemCount(), 10);
  const auto waits = CallsOf("UpdatePrintCutWait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].hPrinter, kHandle);
  EXPECT_EQ(waits[0].orderId, kOrder);
  EXPECT_EQ(waits[0].printID, 1u);
}

TEST_F(TransferTest, FirstPrintOfAJobPutsNoPrintIntoCutWaitAndReleasesNothing) {
  Start(10, 2);
  QueueBand({.bandNo = 1, .cutState = 2, .cutPos1 = 17, .printID = 1});
  for (unsigned i = 0; i < 5; ++i) QueueData(100, i);
  for (unsigned i = 0; i < 6; ++i) Next();
  EXPECT_TRUE(CallsOf("UpdatePrintCutWait").empty());
  EXPECT_TRUE(CallsOf("UpdatePrintWaitRelease").empty());
}

TEST_F(TransferTest, WaitOfACutPrintIsReleasedOnceOnTheCancelWaitScanCntthBand) {
  Start(10, 3);
  QueueBand({.bandNo = 4, .cutState = 1, .printID = 2, .prevPrintID = 1, .koma = 2});
  Next();
  // Five bands without a cut, one at a time: the bookkeeping of a band is
  // done before its message goes out.
  const std::size_t expected[5] = {0, 0, 1, 1, 1};
  for (unsigned i = 0; i < 5; ++i) {
    QueueData(64, i);
    Next();
    EXPECT_EQ(CallsOf("UpdatePrintWaitRelease").size(), expected[i]) << "band " << i + 1;
  }
  const auto releases = CallsOf("UpdatePrintWaitRelease");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].printID, 2u);
  EXPECT_EQ(releases[0].orderId, kOrder);
}

TEST_F(TransferTest, RecordQueuedWithoutAWakeUpStillGoesOut) {
  Start(10);
  QueueData(10, 1);
  Next();
  // Appended behind the worker's back, no notification.
  auto* rec = static_cast<SendBandBase*>(std::calloc(1, sizeof(SendBandBase)));
  rec->kind = 1;
  rig_->info.bandForwardQueue.enqueue(rec);
  const BandMessage m = Next();
  EXPECT_FALSE(m.hasData);
}

TEST_F(TransferTest, CancelWithFourRecordsWaitingFreesThemWithoutABandMessage) {
  Start(1);
  QueueData(500, 1);
  Next(true);  // holds the only unit
  for (unsigned i = 2; i <= 5; ++i) QueueData(500, i);
  // The first of them waits for a unit at the front of the deque (the
  // worker takes the record it sent off the deque just after its message).
  EXPECT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.size() == 4u; }))
      << rig_->info.bandForwardQueue.size() << " records waiting";
  rig_->xfer.CancelPrint();
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.empty(); }));
  EXPECT_TRUE(Nothing());
  EXPECT_EQ(rig_->SemCount(), 0);
  // While the cancel lasts nothing goes out; after the restart it does.
  QueueData(20, 9);
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.empty(); }));
  EXPECT_TRUE(Nothing());
  delete kept_.back();
  kept_.pop_back();
  EXPECT_EQ(rig_->SemCount(), 1);
  rig_->xfer.m_isCancel = false;
  QueueData(30, 10);
  EXPECT_EQ(Next().data, PatternBody(30, 10));
  EXPECT_TRUE(JobApiCalls().empty());
}

TEST_F(TransferTest, TerminationWhileWaitingForAUnitEndsTheThreadAndSendsNothing) {
  Start(0);
  for (unsigned i = 1; i <= 3; ++i) QueueData(100, i);
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.size() == 3; }));
  EXPECT_TRUE(rig_->StopThreads());
  EXPECT_TRUE(Nothing());
  EXPECT_TRUE(rig_->info.bandForwardQueue.empty());
  EXPECT_EQ(rig_->SemCount(), 0);
  EXPECT_TRUE(JobApiCalls().empty());
}

TEST_F(TransferTest, PrintResourceDumpAppendsTheDataSentInOrder) {
  rig_->info.debugPrmFile = 1;
  Start(10);
  QueueData(100, 1);
  QueueBand({.bandNo = 1, .cutState = 2});
  QueueData(50, 2);
  for (int i = 0; i < 3; ++i) Next();
  const std::string path = SdkImageUtil::PrmFilePath(rig_->info.installFolder, 1);
  Bytes expected = PatternBody(100, 1);
  const Bytes second = PatternBody(50, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  // A block is appended once its message has gone out.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(path).size() >= expected.size(); }));
  EXPECT_EQ(ReadFile(path), std::string(expected.begin(), expected.end()));
}

TEST_F(TransferTest, BandSemaphoreThatCannotBeOpenedIsReportedAndTheRecordFreed) {
  Start(10);
  sem_unlink(nsdk::names::BandSemaphoreName(1).c_str());
  LogCapture log(*root_, nsdk::log::Severity::error);
  QueueData(100, 1);
  QueueBand({.bandNo = 2});
  const BandMessage m = Next();  // the band without data still goes out
  EXPECT_FALSE(m.hasData);
  EXPECT_TRUE(log.Contains("[1] Send Data Semaphore Fail.[BAND_SEMAPHORE01]"));
  const auto errors = CallsOf("ErrorNotify");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].value, 0x50230002u);
  EXPECT_FALSE(errors[0].withPrint);
}


// Every record leaves the transfer worker one way or another, and its data
// is freed exactly once on each (the sanitizer build checks the "once"): a
// job start and a scan sent (the USB side frees them), a scan stopped while
// it waits for a unit, a mark still waiting behind it, each under a cancel
// and under termination.
enum class Stop { cancel, termination };

class TransferStopTest : public TransferTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(TransferStopTest, RecordsSentStoppedOrLeftWaitingAreEachFreedOnce) {
  Start(2);
  QueueJobStart(40, 1);  // holds the first unit
  QueueData(3000, 2);    // takes the second
  QueueData(3000, 3);    // waits for a unit
  QueueBand({.bandNo = 1, .isLast = 1});
  const BandMessage start = Next(true);
  EXPECT_EQ(start.data, PatternBody(40, 1));
  EXPECT_EQ(start.jobStart, 1u) << "the job's start is marked for the USB side";
  const BandMessage data = Next(true);
  EXPECT_EQ(data.data, PatternBody(3000, 2));
  EXPECT_EQ(data.jobStart, 0u);
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.size() == 2; }));
  EXPECT_EQ(rig_->SemCount(), 0);
  if (GetParam() == Stop::cancel) {
    rig_->xfer.CancelPrint();
    ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.empty(); }));
  } else {
    ASSERT_TRUE(rig_->StopThreads());
    EXPECT_TRUE(rig_->info.bandForwardQueue.empty());
  }
  EXPECT_TRUE(Nothing());
  EXPECT_EQ(rig_->SemCount(), 0);
  for (SdkBandData* d : kept_) delete d;
  kept_.clear();
  EXPECT_EQ(rig_->SemCount(), 2);
  EXPECT_TRUE(JobApiCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(CancelAndTermination, TransferStopTest, ::testing::Values(Stop::cancel, Stop::termination),
                         [](const ::testing::TestParamInfo<Stop>& p) {
                           return p.param == Stop::cancel ? std::string("Cancel") : std::string("Termination");
                         });

// Nothing can be sent: the job start and the scans give their units back,
// each message is reported once, and every record is freed once.
TEST_F(TransferTest, MessageThatCannotBeSentIsReportedAndItsUnitComesBack) {
  rig_->Setup(0, 2, 2);  // no USB receiver to send to
  QueueJobStart(40, 1);
  QueueData(3000, 2);
  QueueData(3000, 3);
  QueueBand({.bandNo = 1, .isLast = 1});
  rig_->StartThreads();
  ASSERT_TRUE(WaitUntil([&] { return CallsOf("ErrorNotify").size() == 4; }));
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandForwardQueue.empty(); }));
  for (const JobApiCall& c : CallsOf("ErrorNotify")) EXPECT_EQ(c.value, 0x50230004u);
  EXPECT_EQ(rig_->SemCount(), 2);
}

}  // namespace
}  // namespace qx770::test
