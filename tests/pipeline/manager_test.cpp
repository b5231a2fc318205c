// The pipeline manager with its three band threads, in process: a print
// through all of them to a stand-in USB receiver, the idle printer's kept
// memory (kept for a job that follows soon, given back once the printer has
// stayed idle), and termination while the USB side takes no bands and the
// print-resource library holds some.
#include <semaphore.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "CommonUtility.h"
#include "SdkBandData.h"
#include "SdkImageLibCall.h"
#include "SdkImageProcManager.h"
#include "SdkImageSequenceWorker.h"
#include "log_capture.h"
#include "nsdk_clock.h"
#include "nsdk_memory.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "sanitizer_build.h"
#include "sha256.h"
#include "test_client.h"
#include "workers_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class ManagerTest : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    rig_.reset();  // the manager makes its own record and workers
    ASSERT_TRUE(nsdk::store::Create());
    CommonUtility store;
    ASSERT_TRUE(store.InitializeSharedMem());
    VQSSTR_PaperInfo paper{0, 1, 1520, 0, 500, 10000};
    ASSERT_TRUE(store.SetPaperInfo(1, &paper));
    ASSERT_TRUE(usb_.Start());
    image_ = root_->root() + "/photo.rgb";
    const std::vector<std::uint8_t> rgb = PhotoRgb(1800, 0, 1200);
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
  }
  void TearDown() override {
    manager_.reset();
    nsdk::clk::SetScale(1.0);
    ::unsetenv("QX770_JOBSTART_DELAY_MS");
    nsdk::store::Remove();
    WorkersTest::TearDown();
  }
  // QX770.INI with a key of [SDKIMG] changed.
  void SetImgKey(const std::string& key, const std::string& value) {
    const std::string path = root_->InstallDir() + "/QX770.INI";
    std::string ini = ReadFile(path);
    const std::size_t at = ini.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, key + "=" + value);
    root_->WriteInstallFile("QX770.INI", ini);
  }
  void StartManager() {
    manager_ = std::make_unique<SdkImageProcManager>();
    ASSERT_EQ(manager_->Initialize(1, &api_, 0, usb_.port()), 0u);
  }
  CPrintInfo Print(std::uint32_t printID) { return Print(printID, image_, 1800, 1200, 300); }
  CPrintInfo Print(std::uint32_t printID, const std::string& image, std::uint32_t width, std::uint32_t height,
                   std::uint32_t dpi) {
    CPrintInfo p{};
    p.hPrinter = kHandle;
    p.orderId = kOrder;
    p.printID = printID;
    p.imageSourceType = 2;
    p.imageFileSize = width * height * 3;
    std::snprintf(p.imageFileName, sizeof p.imageFileName, "%s", image.c_str());
    p.sheetWidth = 1520;
    p.sheetFeed = 1020;
    p.sheetWidthPixel = p.imageWidthPixel = width;
    p.sheetFeedPixel = p.imageFeedPixel = height;
    p.dpi = dpi;
    p.copyCount = 1;
    p.paperType = 1;
    p.imageAngle = 1;
    p.imageQuality = 1;
    p.cutNumber = 1;
    p.resoConvMethod = 1;
    return p;
  }
  int SemValue() {
    sem_t* s = sem_open(nsdk::names::BandSemaphoreName(1).c_str(), 0);
    if (s == SEM_FAILED) return -1;
    int v = -1;
    sem_getvalue(s, &v);
    sem_close(s);
    return v;
  }
  // Takes band messages at the stand-in USB receiver; with `destroy` their
  // band data is destroyed as the USB side does, else kept (the USB side
  // takes no more). True once `until` holds.
  template <class Pred>
  bool Serve(bool destroy, Pred until, int seconds = 120 * kSanitizerSlowdown) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      Frame f;
      if (usb_.Receive(f, 50)) {
        BandMessage m = TakeBandMessage(f, destroy);
        seen_.push_back(Describe(m));
        if (m.isLast) ++marks_;
        if (m.hasData) data_.push_back(std::move(m.data));
        if (!destroy) kept_.push_back(f);
      }
      if (until()) return true;
    }
    return false;
  }

  // Serves band messages until `prints` last bands are marked, the job is
  // closed and every unit of the band semaphore is back.
  bool ServeJob(int prints) {
    SdkImageSequenceWorker& seq = *manager_->SequenceWorker();
    return Serve(true, [&] {
      return marks_ >= prints && seq.m_isJobOpen == 0 && manager_->LibCallWorker()->IsIdle() &&
             manager_->bandForwardQueue.empty() && SemValue() == 10;
    });
  }

  TestClient usb_;
  SdkJobImageProcAPI api_{1, nullptr};
  std::unique_ptr<SdkImageProcManager> manager_;
  std::string image_;
  int marks_ = 0;
  std::vector<Frame> kept_;
  std::vector<Bytes> data_;  // the printer data of the band messages, in order
  std::vector<std::string> seen_;  // every band message, described, in order
};

TEST_F(ManagerTest, AJobEndsWithEveryUnitBackAndTheIdlePrinterKeepsNoConversionMemory) {
  LogCapture log(*root_, nsdk::log::Severity::info);
  SetImgKey("JobWaitTime", "2");
  StartManager();
  QueueDoorPrint(Print(1));
  QueueDoorPrint(Print(2));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  SdkImageSequenceWorker& seq = *manager_->SequenceWorker();
  // Both prints' last bands are marked (the second by the job's end), the
  // job is closed and every unit of the band semaphore is back.
  ASSERT_TRUE(ServeJob(2)) << "marks " << marks_;
  EXPECT_FALSE(manager_->IsUnprocessImage());
  // Gone idle, the printer keeps its memory for a while; once it has stayed
  // idle that long (the clock sped up), the memory goes back.
  ASSERT_TRUE(Serve(true, [&] { return log.Contains("[1] idle: memory kept"); }, 30));
  EXPECT_NE(nsdk::memory::KeptBlockBytes(), 0u);
  nsdk::clk::SetScale(100);
  EXPECT_TRUE(Serve(true, [&] {
    return log.Contains("[1] idle: memory given back") && seq.KeptConversionBytes() == 0;
  }, 30));
  EXPECT_EQ(nsdk::memory::KeptBlockBytes(), 0u);
  EXPECT_TRUE(CallsOf("ErrorNotify").empty());
  EXPECT_EQ(CallsOf("SendMCRedy").size(), 1u);
  EXPECT_EQ(manager_->Terminate(), 0u);
  EXPECT_EQ(manager_->Terminate(), 0u);  // the threads have ended already
}

// A job that follows soon after the last one finds the memory of the last
// one still kept (band blocks and the conversion's memory): nothing is
// handed back while the printer is idle only for a moment.
TEST_F(ManagerTest, AJobSoonAfterTheLastFindsItsMemoryStillKept) {
  LogCapture log(*root_, nsdk::log::Severity::info);
  SetImgKey("JobWaitTime", "2");
  StartManager();
  SdkImageSequenceWorker& seq = *manager_->SequenceWorker();
  QueueDoorPrint(Print(1));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(ServeJob(1)) << "marks " << marks_;
  ASSERT_TRUE(Serve(true, [&] { return log.Contains("[1] idle: memory kept"); }, 30));
  EXPECT_NE(seq.KeptConversionBytes(), 0u);
  EXPECT_NE(nsdk::memory::KeptBlockBytes(), 0u);
  QueueDoorPrint(Print(2));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(ServeJob(2)) << "marks " << marks_;
  EXPECT_EQ(CallsOf("SendMCRedy").size(), 2u);  // two jobs
  // Idle again after the second job: the memory kept all along.
  EXPECT_TRUE(Serve(true, [&] { return log.Count("[1] idle: memory kept") == 2; }, 30));
  EXPECT_FALSE(log.Contains("[1] idle: memory given back"));
  EXPECT_TRUE(CallsOf("ErrorNotify").empty());
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// A new job does not start while the job before it is still on its way: its
// end commands may still wait for the USB side, and the PJL start of the new
// one (sent on another connection) could overtake them. The second job asks
// for the printer only once every band of the first is back.
TEST_F(ManagerTest, ANewJobStartsOnlyOnceEveryBandOfTheJobBeforeIsBack) {
  LogCapture log(*root_, nsdk::log::Severity::debug);
  SetImgKey("JobWaitTime", "2");
  SetImgKey("SendSemCnt", "60");  // room for every band of the first print
  StartManager();
  SdkImageSequenceWorker& seq = *manager_->SequenceWorker();
  QueueDoorPrint(Print(1));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  // The first job is closed, but the USB side keeps its bands for now.
  ASSERT_TRUE(Serve(false, [&] {
    return marks_ >= 1 && seq.m_isJobOpen == 0 && manager_->LibCallWorker()->IsIdle() &&
           manager_->bandForwardQueue.empty();
  })) << "marks " << marks_;
  ASSERT_LT(SemValue(), 60);
  QueueDoorPrint(Print(2));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(Serve(false, [&] { return log.Contains("Job End Wait. not Queue Empty."); }, 60));
  EXPECT_EQ(CallsOf("SendMCRedy").size(), 1u);  // the second job has not asked for the printer
  for (const Frame& f : kept_) TakeBandMessage(f, true);  // the USB side sends them now
  kept_.clear();
  ASSERT_TRUE(Serve(true, [&] {
    return CallsOf("SendMCRedy").size() == 2 && marks_ >= 2 && seq.m_isJobOpen == 0 && SemValue() == 60;
  })) << "marks " << marks_ << ", printer-ready requests " << CallsOf("SendMCRedy").size();
  EXPECT_TRUE(CallsOf("ErrorNotify").empty());
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// A job that cannot read its settings when it starts gives its print up
// with an error (not left taken), and the next print, with the settings
// back, is printed.
TEST_F(ManagerTest, ASettingsFileUnreadableAtAJobsStartFailsItsPrintAndTheNextPrints) {
  SetImgKey("JobWaitTime", "2");
  StartManager();
  const std::string ini = root_->InstallDir() + "/QX770.INI";
  const std::string kept = ReadFile(ini);
  ASSERT_EQ(std::remove(ini.c_str()), 0);
  QueueDoorPrint(Print(1));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(Serve(true, [&] { return !CallsOf("ErrorNotify").empty(); }, 60));
  const std::vector<JobApiCall> errors = CallsOf("ErrorNotify");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].printID, 1u);
  EXPECT_EQ(errors[0].value, 0x5023000Au);
  EXPECT_TRUE(CallsOf("SendMCRedy").empty());
  EXPECT_FALSE(manager_->IsUnprocessImage());

  root_->WriteInstallFile("QX770.INI", kept);
  QueueDoorPrint(Print(2));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(ServeJob(1)) << "marks " << marks_;
  EXPECT_EQ(CallsOf("ErrorNotify").size(), 1u);
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// The 4R split: a job ends once its prints cover SplitOrderBy4R 4R prints.
// The limit is taken in 64 bits: 2771 4R prints are more than 32 bits can
// count, and wrapped they would end the job after its first print.
TEST_F(ManagerTest, TheFourRSplitEndsAJobAtItsLimitAndNotBefore) {
  struct Case {
    const char* split;
    std::size_t jobs;  // for two 4R prints
  };
  for (const Case c : {Case{"1", 2}, Case{"2771", 1}}) {
    ClearJobApiCalls();
    marks_ = 0;
    SetImgKey("JobWaitTime", "2");
    SetImgKey("SplitOrderBy4R", c.split);
    StartManager();
    QueueDoorPrint(Print(1));
    QueueDoorPrint(Print(2));
    ASSERT_EQ(manager_->RestartPrint(), 0u);
    ASSERT_TRUE(ServeJob(2)) << "split " << c.split << ", marks " << marks_;
    EXPECT_EQ(CallsOf("SendMCRedy").size(), c.jobs) << "split " << c.split;
    EXPECT_TRUE(CallsOf("ErrorNotify").empty());
    EXPECT_EQ(manager_->Terminate(), 0u);
    manager_.reset();
  }
}

// A cancel while the USB side takes no bands (every unit out, the transfer
// worker waiting for one) ends every wait of the pipeline; once the USB side
// sends again, the next print prints.
TEST_F(ManagerTest, ACancelWhileTheUsbSideTakesNoBandsEndsEveryWaitAndTheNextPrintPrints) {
  SetImgKey("JobWaitTime", "2");
  SetImgKey("SendSemCnt", "3");
  StartManager();
  SdkImageSequenceWorker& seq = *manager_->SequenceWorker();
  QueueDoorPrint(Print(1));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(Serve(false, [&] { return SemValue() == 0 && !manager_->bandForwardQueue.empty(); }));
  auto cancel = std::async(std::launch::async, [&] { return manager_->CancelPrint(); });
  if (cancel.wait_for(std::chrono::seconds(30 * kSanitizerSlowdown)) != std::future_status::ready) {
    manager_->Terminate();  // ends the waits, so that the test itself ends
    cancel.wait();
    FAIL() << "the cancel did not end while the USB side took no bands";
  }
  EXPECT_EQ(cancel.get(), 0u);
  EXPECT_TRUE(manager_->bandInfoQueue.empty());
  EXPECT_TRUE(manager_->bandTempQueue.empty());
  EXPECT_TRUE(manager_->bandForwardQueue.empty());
  // The USB side sends what it took, and every unit comes back.
  for (const Frame& f : kept_) TakeBandMessage(f, true);
  kept_.clear();
  ASSERT_TRUE(Serve(true, [&] { return SemValue() == 3; }, 30));

  marks_ = 0;
  data_.clear();
  QueueDoorPrint(Print(2));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(Serve(true, [&] {
    return marks_ >= 1 && seq.m_isJobOpen == 0 && manager_->LibCallWorker()->IsIdle() &&
           manager_->bandForwardQueue.empty() && SemValue() == 3;
  })) << "marks " << marks_;
  EXPECT_FALSE(data_.empty());
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// An image name that fills its whole field (no end inside it) is not read
// past the field: the print is refused with its error, and the next print
// of the order is printed.
TEST_F(ManagerTest, AnImageNameWithoutEndInsideItsFieldIsRefusedAndTheNextPrintPrints) {
  SetImgKey("JobWaitTime", "2");
  StartManager();
  // The name fills the field exactly, and the field after it starts with a
  // zero: read past its end, the name would be that of a real image.
  CPrintInfo unended = Print(1);
  const std::size_t field = sizeof unended.imageFileName;
  std::string name = root_->root() + "/";
  ASSERT_LT(name.size() + 16, field);
  name.append(field - name.size(), 'a');
  ASSERT_TRUE(std::filesystem::copy_file(image_, name));
  std::memcpy(unended.imageFileName, name.data(), field);
  ASSERT_EQ(unended.printParam0, 0u);
  QueueDoorPrint(unended);
  QueueDoorPrint(Print(2));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(ServeJob(1)) << "marks " << marks_;
  const std::vector<JobApiCall> errors = CallsOf("ErrorNotify");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].printID, 1u);
  EXPECT_EQ(errors[0].value, 0x5023000Au);
  EXPECT_FALSE(data_.empty());  // the second print's bands
  EXPECT_FALSE(manager_->IsUnprocessImage());
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// A divide forced while a print is under way (a printer error) ends the job
// even though a wake-up that came before it makes the worker's next wait
// return at once: the next print opens a job of its own.
TEST_F(ManagerTest, AForcedDivideEndsTheJobEvenWhenAnEarlierWakeUpIsPending) {
  SetImgKey("JobWaitTime", "30");
  StartManager();
  SdkImageSequenceWorker& seq = *manager_->SequenceWorker();
  QueueDoorPrint(Print(1));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(Serve(true, [&] { return seq.m_isJobOpen == 1; }));
  ASSERT_EQ(manager_->RestartPrint(), 0u);  // remembered: the worker is busy
  ASSERT_EQ(manager_->DividePrint(), 0u);
  QueueDoorPrint(Print(2));
  ASSERT_TRUE(Serve(true, [&] {
    return CallsOf("SendMCRedy").size() == 2 && marks_ >= 2 && seq.m_isJobOpen == 0 && SemValue() == 10;
  })) << "marks " << marks_ << ", printer-ready requests " << CallsOf("SendMCRedy").size();
  EXPECT_TRUE(CallsOf("ErrorNotify").empty());
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// A job's PJL start goes out through the transfer worker, ahead of the
// job's bands on the one connection of the printer's band messages: held on
// its way (a slow connection, as the test switch makes it), it still reaches
// the USB side first, and everything made after it waits behind it.
TEST_F(ManagerTest, AJobStartHeldOnItsWayStillReachesTheUsbSideAheadOfTheJobsBands) {
  LogCapture log(*root_, nsdk::log::Severity::info);
  ::setenv("QX770_JOBSTART_DELAY_MS", "1500", 1);
  SetImgKey("JobWaitTime", "2");
  StartManager();
  QueueDoorPrint(Print(1));
  QueueDoorPrint(Print(2));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(ServeJob(2)) << "marks " << marks_;
  EXPECT_TRUE(log.Contains("job start held back 1500 ms"));
  ASSERT_GE(seen_.size(), 2u);
  EXPECT_EQ(seen_[0], "start p1");
  EXPECT_EQ(seen_[1], "cut p1/2");
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "start p1"), 1);
  EXPECT_EQ(seen_.back(), "mark p2");
  EXPECT_TRUE(CallsOf("ErrorNotify").empty());
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// A job start still held back when its job is cancelled is freed without a
// band message and gives its unit of the band semaphore back.
TEST_F(ManagerTest, AJobStartCancelledWhileHeldBackIsNotSentAndGivesItsUnitBack) {
  LogCapture log(*root_, nsdk::log::Severity::info);
  ::setenv("QX770_JOBSTART_DELAY_MS", "60000", 1);
  SetImgKey("JobWaitTime", "2");
  StartManager();
  QueueDoorPrint(Print(1));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(Serve(true, [&] { return log.Contains("job start held back"); }, 60));
  EXPECT_EQ(SemValue(), 9);  // the held start's unit
  EXPECT_EQ(manager_->CancelPrint(), 0u);
  EXPECT_TRUE(Serve(true, [&] { return SemValue() == 10 && manager_->bandForwardQueue.empty(); }, 30))
      << "units " << SemValue();
  EXPECT_TRUE(seen_.empty()) << seen_.front();
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// A print whose image can never be read (a FIFO), taken after a print of
// the same job, leaves no trace in the job: no band message names it, the
// last lines of the print before it carry no second cut, and the job's end
// names the print before it.
TEST_F(ManagerTest, APrintGivenUpAfterAnotherOfItsJobLeavesNoTraceInTheJob) {
  SetImgKey("JobWaitTime", "2");
  StartManager();
  const std::string fifo = root_->root() + "/fifo.rgb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  QueueDoorPrint(Print(1));
  QueueDoorPrint(Print(2, fifo, 1800, 1200, 300));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(ServeJob(1)) << "marks " << marks_;
  const std::vector<JobApiCall> errors = CallsOf("ErrorNotify");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].printID, 2u);
  EXPECT_EQ(errors[0].value, 0x5023000Au);
  std::string all;
  for (const std::string& d : seen_) all += d + ", ";
  EXPECT_EQ(all.find("p2"), std::string::npos) << all;
  EXPECT_EQ(std::count_if(seen_.begin(), seen_.end(), [](const std::string& d) { return d.rfind("cut ", 0) == 0; }),
            1)
      << all;
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.front(), "start p1") << all;
  EXPECT_EQ(seen_.back(), "mark p1") << all;
  EXPECT_EQ(manager_->Terminate(), 0u);
}

// The bytes a job of the sample photographs gives the printer are pinned:
// landscape as it is, portrait turned a quarter, and a finer image scaled
// down, one job, through the conversion, gray balance, halftoning and
// print-resource library. A change of the pipeline's speed must not change
// a byte of them.
TEST_F(ManagerTest, TheSamplePhotographsGiveThePinnedScans) {
  SetImgKey("JobWaitTime", "2");
  StartManager();
  const std::string photos = BinDir() + "/../share/sample-photos/";
  struct Photo {
    const char* name;
    std::uint32_t width, height, dpi;
  };
  const Photo order[] = {{"4R_1800x1200_300dpi", 1800, 1200, 300},
                         {"4R_1200x1800_300dpi", 1200, 1800, 300},
                         {"4R_2400x1600_400dpi", 2400, 1600, 400}};
  std::uint32_t id = 0;
  for (const Photo& p : order) {
    ASSERT_TRUE(std::ifstream(photos + p.name + ".rgb").good()) << p.name;
    QueueDoorPrint(Print(++id, photos + p.name + ".rgb", p.width, p.height, p.dpi));
  }
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  ASSERT_TRUE(ServeJob(3)) << "marks " << marks_;
  EXPECT_TRUE(CallsOf("ErrorNotify").empty());

  // The scans as sent (the job's start, with its time and host, and its end
  // commands come apart); the scans' ink planes apart.
  Sha256 stream, planes;
  std::ostringstream scans;
  std::size_t scanBytes = 0, others = 0;
  for (const Bytes& d : data_) {
    Scan scan;
    if (!ParseScan(d, &scan)) {
      ++others;
      continue;
    }
    stream.Update(d.data(), d.size());
    scanBytes += d.size();
    scans << scan.band << ":" << scan.lines << "x" << scan.width << " ";
    for (const auto& plane : scan.planes) planes.Update(plane.data(), plane.size());
  }
  ASSERT_FALSE(data_.empty());
  EXPECT_EQ(data_.back().size(), 28u);  // the job's end
  EXPECT_EQ(others, 2u);
  const std::string bands = scans.str();
  Sha256 layout;
  layout.Update(bands.data(), bands.size());
  EXPECT_EQ(scanBytes, 107164864u);
  EXPECT_EQ(layout.HexDigest(), "d4eb95e685b9e9c70ed9c86c5130e87968292c84be0f2af6fc94f0a63a18a01a") << bands;
  EXPECT_EQ(planes.HexDigest(), "a04885005cac81801b478d98042068cf1dd7873f3458a42c2fbd697870cacf18");
  EXPECT_EQ(stream.HexDigest(), "42f0f9685abfa5d5f2005874347c2234d3b7082568018885eb303164bef79b0a");
}

TEST_F(ManagerTest, TerminateEndsTheThreadsWhileTheUsbSideTakesNoBandsAndTheLibraryHoldsSome) {
  ::setenv("QX770_TURQUIL_HOLD", "4", 1);
  SetImgKey("SendSemCnt", "3");
  StartManager();
  QueueDoorPrint(Print(1));
  ASSERT_EQ(manager_->RestartPrint(), 0u);
  // Every unit is with the (stalled) USB side and the library holds bands.
  ASSERT_TRUE(Serve(false, [&] { return SemValue() == 0 && !manager_->bandTempQueue.empty(); }));
  EXPECT_EQ(manager_->Terminate(), 0u);
  EXPECT_TRUE(manager_->bandTempQueue.empty());
  // A band belongs to the USB side from the moment its message is sent, and
  // each one still out holds a unit: the messages that were on their way
  // when the wait above ended are taken too, so that every band gets freed.
  const int out = 3 - SemValue();
  EXPECT_TRUE(Serve(false, [&] { return static_cast<int>(data_.size()) >= out; }, 30))
      << data_.size() << " of " << out << " bands";
  manager_.reset();  // frees what is left in the deques and removes the semaphore
  EXPECT_EQ(SemValue(), -1);
  for (const Frame& f : kept_) TakeBandMessage(f, true);
}

}  // namespace
}  // namespace qx770::test
