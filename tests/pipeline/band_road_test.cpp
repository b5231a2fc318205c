// Bands of a photograph through both workers, the outside-library stand-ins
// and the USB communicator to the simulated printer: a job of two prints, in
// the order the printer must get it; and the two workers stopped while the
// library holds bands and the transfer worker waits for a unit.
#include <cstring>

#include "DataPackIF.h"
#include "SdkBandData.h"
#include "SdkImageUtil.h"
#include "sim_printer.h"
#include "workers_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using Strings = std::vector<std::string>;
constexpr std::uint32_t kWidth = 512;
constexpr unsigned int kUnits = 4;

class BandRoadTest : public UsbCommTest {
 protected:
  // The next band message at the relay, waiting up to 20 s of real time
  // (the fixture speeds the clock up, and the halftoning takes real time).
  bool Take(Frame& f) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end)
      if (relay_.Receive(f, 100)) return true;
    return false;
  }
  void TearDown() override {
    rig_.reset();
    ClearStandInSwitches();
    UsbCommTest::TearDown();
  }
  // The communicator online, the stand-ins installed, a job prepared; band
  // messages go to a stand-in receiver that passes them on one at a time.
  void SetUpRoad() {
    ClearStandInSwitches();
    ClearJobApiCalls();
    Start(1);
    ASSERT_FALSE(HasFatalFailure());
    InstallLibraries(*root_);
    ASSERT_TRUE(relay_.Start());
    rig_ = std::make_unique<PipelineRig>(1);
    rig_->Setup(relay_.port(), kUnits, 3);
    ASSERT_TRUE(rig_->PrepareJob(kWidth));
  }
  // The PJL job header, job start and page start, as the sequence worker
  // sends them ahead of the job's bands.
  void SendJobStart() {
    CDataPack packs[3];
    ASSERT_EQ(rig_->pjl.MakeSetupCmd(&rig_->param, &packs[0]), 0u);
    ASSERT_EQ(rig_->pjl.MakeJobStartCmd(&packs[1]), 0u);
    ASSERT_EQ(rig_->pjl.MakePageStartCmd(0.0, &rig_->param, &packs[2]), 0u);
    Bytes start;
    for (auto& p : packs) start.insert(start.end(), p.buffer, p.buffer + p.size);
    auto* data = new SdkBandData();
    ASSERT_TRUE(data->Initialize(rig_->info.semaphoreName));
    ASSERT_TRUE(data->Alloc(static_cast<unsigned int>(start.size()), start.data()));
    BandInfo band{};
    band.hPrinter = kHandle;
    band.orderId = kOrder;
    band.printID = 1;
    band.bandData = data;
    const std::uint32_t writes = Rx().bulkWrites;
    ASSERT_EQ(SdkImageUtil::SendBandInfo(1, &band, comm_->GetUsbRcvPort(), sender_), 0u);
    ASSERT_TRUE(WaitUntil([&] { return Rx().bulkWrites == writes + 1; }));
  }
  harrowin::sim::Received Rx() {
    harrowin::sim::Guard g(state_);
    return Sim().rx;
  }
  // Takes the next band message, keeps what it says and passes it on to the
  // communicator; waits until the printer has taken it. Returns false when
  // none came.
  bool Relay() {
    Frame f;
    if (!Take(f)) return false;
    BandMessage m = TakeBandMessage(f, false);  // the USB side destroys the band data
    const harrowin::sim::Received before = Rx();
    if (main_->SendTo(nsdk::names::UsbReceiverName(printerNo_), f.header.cmd, f.body) != 0) return false;
    bool ok = true;
    if (m.hasData) {
      ok = WaitUntil([&] { return Rx().bulkWrites == before.bulkWrites + 1; });
      printer_.push_back("data " + std::to_string(Rx().lastBulkLen));
      Scan scan;
      if (ParseScan(m.data, &scan)) hash_ = harrowin::sim::DataHash(hash_, m.data.data(), m.data.size());
    } else if (m.cutState != 0) {
      const std::uint32_t cuts = m.cutState == 2 ? 2 : 1;
      ok = WaitUntil([&] { return Rx().cutCommands == before.cutCommands + cuts; });
      for (std::uint32_t i = 0; i < cuts; ++i) printer_.push_back("cut");
    }
    if (m.isLast == 1) {
      Frame done;
      ok = ok && Expect(MCD_USB_NT_CMPLT, done);
      completions_.push_back(done.body);
    }
    messages_.push_back(std::move(m));
    return ok;
  }
  static BandInfo* Band(std::uint32_t n) {
    const bool second = n > 3;
    BandSpec s;
    s.bandNo = n;
    s.width = kWidth;
    s.firstLine = (n - 1) * 192;
    s.printID = second ? 2 : 1;
    s.prevPrintID = second ? 1 : 0;
    s.koma = second ? 2 : 1;
    s.printLength = second ? 1520 : 1020;
    if (n == 1) {
      s.cutState = 2;
      s.cutPos1 = 17;
      s.cutPos2 = 1037;
    }
    if (n == 4) {
      s.cutState = 1;
      s.cutPos1 = 2557;
      s.printLength = 1020;  // labelled while the first print's length was held
    }
    return NewBand(s);
  }

  TestClient relay_;
  nsdk::ipc::Sender sender_;
  std::unique_ptr<PipelineRig> rig_;
  std::vector<BandMessage> messages_;
  Strings printer_;
  std::vector<Bytes> completions_;
  std::uint64_t hash_ = 0;
};

TEST_F(BandRoadTest, JobOfTwoPrintsReachesThePrinterInOrderAsTheModuleHalftonedIt) {
  SetUpRoad();
  ASSERT_FALSE(HasFatalFailure());
  SendJobStart();
  ASSERT_FALSE(HasFatalFailure());
  hash_ = Rx().bandHash;
  rig_->StartThreads();
  for (std::uint32_t n = 1; n <= 6; ++n) rig_->Queue(Band(n));
  rig_->Queue(NewBand({.bandNo = 7, .width = kWidth, .lines = 0, .printID = 2, .koma = 2, .printLength = 1520,
                       .isLast = 1}));
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(Relay()) << "message " << i + 1;
  Frame extra;
  EXPECT_FALSE(relay_.Receive(extra, 30000));  // 0.3 s of real time

  // The band messages: band 1's cut, the scans in band order, the second
  // print's cut, its last-band mark after its scan, the end commands, the
  // last mark.
  Strings kinds;
  for (const auto& m : messages_) kinds.push_back(Describe(m));
  EXPECT_EQ(kinds, (Strings{"cut p1/2", "scan 1", "cut p2/1", "scan 2", "scan 3", "scan 4", "mark p2", "scan 5",
                            "scan 6", "end 28", "mark p2"}));
  EXPECT_EQ(messages_[0].cutPos1, 17);
  EXPECT_EQ(messages_[0].cutPos2, 1037);
  EXPECT_EQ(messages_[2].cutPos1, 2557);
  EXPECT_EQ(messages_[6].printLength, 1020u);
  EXPECT_EQ(messages_[10].printLength, 1520u);
  EXPECT_EQ(messages_[10].forcePrint, 0u);
  // The printer got the cuts and the data in that order.
  const std::string scan = "data " + std::to_string(16 + 192 * kWidth);
  EXPECT_EQ(printer_, (Strings{"cut", "cut", scan, "cut", scan, scan, scan, scan, scan, "data 28"}));
  const harrowin::sim::Received rx = Rx();
  EXPECT_EQ(rx.bandHash, hash_);
  EXPECT_EQ(rx.bands, 6u);
  EXPECT_EQ(rx.pjlJobs, 1u);
  EXPECT_EQ(rx.pages, 1u);
  EXPECT_EQ(rx.pageEnds, 1u);
  EXPECT_EQ(rx.pjlEoj, 1u);
  EXPECT_EQ(rx.badInput, 0u);

  // Each scan is the module's halftoning of the same gray planes: a fresh
  // state at band 1, continued across the prints.
  ReferenceHalftone reference;
  ASSERT_TRUE(reference.ok());
  std::uint32_t next = 1;
  for (const auto& m : messages_) {
    Scan s;
    if (!ParseScan(m.data, &s)) continue;
    ASSERT_EQ(s.band, next);
    EXPECT_EQ(s.lines, 192);
    EXPECT_EQ(s.width, kWidth);
    EXPECT_EQ(s.feedDpi, 1200);
    const InkPlanes expected = reference.Band(PhotoGray(kWidth, (next - 1) * 192, 192), kWidth, 192, next == 1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(s.planes[k], expected[k]) << "band " << next << " plane " << k;
    ++next;
  }
  EXPECT_EQ(next, 7u);

  // Completions: the first print with its length, then the second.
  ASSERT_EQ(completions_.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    Bytes body;
    for (std::uint32_t v : {0u, kHandle, kOrder, i + 1u, i + 1u, 1u, i == 0 ? 1020u : 1520u, 0u}) Le32Into(body, v);
    EXPECT_EQ(completions_[i], body) << "print " << i + 1;
  }
  // The job queues: the first print waits for its cut, the second is
  // released from its wait on the third band after its cut.
  const auto waits = CallsOf("UpdatePrintCutWait");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].printID, 1u);
  const auto releases = CallsOf("UpdatePrintWaitRelease");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].printID, 2u);
  EXPECT_TRUE(CallsOf("ErrorNotify").empty());
  // Every unit is back.
  EXPECT_TRUE(WaitUntil([&] { return rig_->SemCount() == static_cast<int>(kUnits); }));
  EXPECT_TRUE(rig_->lib.IsIdle());
}

TEST_F(BandRoadTest, StoppingWhileTheLibraryHoldsBandsAndTheTransferWaitsForAUnitEndsBoth) {
  SetUpRoad();
  ASSERT_FALSE(HasFatalFailure());
  ::setenv("QX770_TURQUIL_HOLD", "5", 1);
  rig_->Setup(relay_.port(), 1, 3);  // one unit, which the relay keeps
  rig_->StartThreads();
  for (std::uint32_t n = 1; n <= 7; ++n) rig_->Queue(Band(n));
  // The library gives band 1 back when it takes band 6, band 2 with band 7:
  // the cuts of bands 1 and 4 go out, the scan of band 1 takes the only
  // unit (the relay keeps it), the scan of band 2 waits for it.
  Frame kept;
  for (int i = 0; i < 3; ++i) {
    Frame f;
    ASSERT_TRUE(Take(f)) << "message " << i + 1;
    if (TakeBandMessage(f, false).hasData) kept = f;
  }
  ASSERT_EQ(kept.body.size(), SdkImageUtil::kBandMessageSize);
  ASSERT_TRUE(WaitUntil([&] { return rig_->info.bandTempQueue.size() == 5 && !rig_->info.bandForwardQueue.empty(); }));
  EXPECT_TRUE(rig_->StopThreads());
  EXPECT_TRUE(rig_->info.bandTempQueue.empty());
  EXPECT_TRUE(rig_->info.bandInfoQueue.empty());
  EXPECT_TRUE(rig_->info.bandForwardQueue.empty());
  Frame none;
  EXPECT_FALSE(relay_.Receive(none, 30000));  // 0.3 s of real time
  // The unit the relay kept comes back when its band data is destroyed.
  SdkBandData* data = nullptr;
  std::memcpy(&data, kept.body.data() + 12, sizeof data);
  delete data;
  EXPECT_EQ(rig_->SemCount(), 1);
}

}  // namespace
}  // namespace qx770::test
