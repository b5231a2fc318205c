// Band data under the band semaphore, the band message that carries it to the
// USB side, and the debug dump files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "SdkBandData.h"
#include "SdkImageProcManager.h"
#include "SdkImageUtil.h"
#include "log_capture.h"
#include "pipeline_fixture.h"
#include "test_client.h"
#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Limits the address space to what is mapped now and 256 MiB more, then asks
// for a copy of nearly 4 GiB: 0 when that failed and the semaphore count of
// printer 1 is still 3.
int AllocBeyondTheAddressSpace() {
  // The first number in statm is the mapped size in pages. With 4096-byte pages, 50000 pages are
  // 204800000 bytes, and the limit becomes 268435456 more than that.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
  // The hard limit is lowered along with the soft one, which an ordinary process cannot undo, so
  // this must run in a process that ends afterwards.
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  SdkBandData band;
  const bool opened = band.Initialize("BAND_SEMAPHORE01");
  // One byte is enough as the source, because the allocation of 4026531840 bytes has to fail
  // before anything is copied.
  static const unsigned char byte = 0;
  const bool allocated = band.Alloc(0xF0000000u, &byte);
  return opened && !allocated && BandSemCount(1) == 3 ? 0 : 1;
}

// The manager creates the semaphore and the bands open it by name, so a test calls StartManager()
// before it initializes a band.
class BandDataTest : public PipelineTest {
 protected:
  // The band semaphore of printer 1 as the manager creates it.
  void StartManager(const std::string& ini = "[SDKIMG]\nSendSemCnt=10\n") {
    // The settings must be on disk before Initialize(), which takes the number of units from
    // SendSemCnt.
    WriteIni(ini);
    ASSERT_EQ(manager_.Initialize(1, nullptr, 0, 0), 0u);
  }
  // Returns a band that already holds one unit; dropping the pointer gives the unit back. It
  // passes no stop condition, so calling it with no unit free would block the test.
  std::unique_ptr<SdkBandData> Band(unsigned int size = 64) {
    auto b = std::make_unique<SdkBandData>();
    EXPECT_TRUE(b->Initialize(manager_.semaphoreName));
    const Bytes data = PatternBody(size, size);
    EXPECT_TRUE(b->Alloc(size, data.data()));
    return b;
  }

  SdkImageProcManager manager_;
};

TEST_F(BandDataTest, AllocCopiesTheDataUnderOneUnitAndTheDestructorGivesItBack) {
  StartManager();
  const Bytes data = PatternBody(1000, 7);
  auto band = std::make_unique<SdkBandData>();
  ASSERT_TRUE(band->Initialize("BAND_SEMAPHORE01"));
  // Opening the semaphore takes no unit; only Alloc() brings the count from 10 to 9.
  EXPECT_EQ(BandSemCount(1), 10);
  ASSERT_TRUE(band->Alloc(1000, data.data()));
  EXPECT_EQ(BandSemCount(1), 9);
  EXPECT_EQ(band->GetDataLength(), 1000u);
  EXPECT_EQ(Bytes(band->GetData(), band->GetData() + 1000), data);
  // A second unit is never taken by the same object.
  EXPECT_FALSE(band->Alloc(10, data.data()));
  EXPECT_EQ(BandSemCount(1), 9);
  band.reset();
  EXPECT_EQ(BandSemCount(1), 10);
  // Destroying one that never got its unit returns none.
  auto empty = std::make_unique<SdkBandData>();
  // The name is accepted with or without the leading slash and leads to the same semaphore.
  ASSERT_TRUE(empty->Initialize("/BAND_SEMAPHORE01"));
  empty.reset();
  EXPECT_EQ(BandSemCount(1), 10);
}

TEST_F(BandDataTest, WithoutASemaphoreNothingIsTaken) {
  StartManager();
  LogCapture log(*root_);
  SdkBandData band;
  EXPECT_FALSE(band.Alloc(4, "abcd"));
  EXPECT_TRUE(log.Contains("semaphore class is NULLL"));
  // Initialize() opens an existing semaphore and creates none: the manager was started for printer
  // 1, so number 02 does not exist.
  EXPECT_FALSE(band.Initialize("BAND_SEMAPHORE02"));
  EXPECT_TRUE(log.Contains("named_semaphore(BandInfo) open error("));
  EXPECT_EQ(BandSemCount(1), 10);
  // The manager's threads log: they end before the capture of the log does.
  EXPECT_EQ(manager_.Terminate(), 0u);
}

TEST_F(BandDataTest, EleventhAllocWaitsUntilABandIsDestroyed) {
  StartManager();
  std::vector<std::unique_ptr<SdkBandData>> held;
  for (int i = 0; i < 10; ++i) held.push_back(Band());
  EXPECT_EQ(BandSemCount(1), 0);
  std::atomic<bool> done{false};
  SdkBandData eleventh;
  ASSERT_TRUE(eleventh.Initialize("BAND_SEMAPHORE01"));
  // The thread works on the test's local variables by reference, so it must be joined before they
  // go out of scope.
  std::thread t([&] {
    const Bytes data(16, 1);
    EXPECT_TRUE(eleventh.Alloc(16, data.data()));
    done = true;
  });
  // Still waiting while all ten units are out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  // Destroys the tenth band, and its unit goes to the waiting thread. The count therefore ends at
  // 0 again: nine bands held here and the eleventh.
  held.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(BandSemCount(1), 0);
}

TEST_F(BandDataTest, StoppedAllocTakesNothing) {
  StartManager("[SDKIMG]\nSendSemCnt=1\n");
  auto first = Band();
  std::atomic<bool> stop{false};
  // -1 means the thread is still in Alloc(), 0 that it was refused and 1 that it got the unit.
  std::atomic<int> result{-1};
  SdkBandData second;
  ASSERT_TRUE(second.Initialize("BAND_SEMAPHORE01"));
  std::thread t([&] { result = second.Alloc(8, "12345678", [&] { return stop.load(); }) ? 1 : 0; });
  // Gives the thread time to start waiting. The outcome does not depend on it, since a stop that
  // is set earlier is refused as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }));
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(second.GetData(), nullptr);
  // Still 0 because the first band holds the only unit; the stopped wait neither took one nor
  // returned one.
  EXPECT_EQ(BandSemCount(1), 0);
  first.reset();
  EXPECT_EQ(BandSemCount(1), 1);
  // A stop already set never takes the free unit.
  SdkBandData third;
  ASSERT_TRUE(third.Initialize("BAND_SEMAPHORE01"));
  EXPECT_FALSE(third.Alloc(8, "12345678", [] { return true; }));
  EXPECT_EQ(BandSemCount(1), 1);
}

TEST_F(BandDataTest, AdoptOwnsTheCallersBufferUnderOneUnitAndAStoppedOneLeavesItWithTheCaller) {
  StartManager("[SDKIMG]\nSendSemCnt=1\n");
  auto first = std::make_unique<SdkBandData>();
  ASSERT_TRUE(first->Initialize("BAND_SEMAPHORE01"));
  // Comes from new[] because the band frees an adopted buffer itself. Ownership passes only when
  // Adopt() returns true.
  auto* bytes = new unsigned char[100]();
  ASSERT_TRUE(first->Adopt(100, bytes));
  EXPECT_EQ(first->GetData(), bytes);
  EXPECT_EQ(first->GetDataLength(), 100u);
  EXPECT_EQ(BandSemCount(1), 0);
  // No unit is free and no stop is given, so this check must come before the wait, or the call
  // would never return.
  EXPECT_FALSE(first->Adopt(100, bytes));  // never a second unit
  // No unit left: a stopped wait takes nothing, and the buffer stays the
  // caller's (freed here; the sanitizer build would see it freed twice).
  SdkBandData second;
  ASSERT_TRUE(second.Initialize("BAND_SEMAPHORE01"));
  auto* other = new unsigned char[10]();
  EXPECT_FALSE(second.Adopt(10, other, [] { return true; }));
  EXPECT_EQ(second.GetData(), nullptr);
  delete[] other;
  // The null buffer, too, has to be refused before waiting, as the only unit is still out.
  EXPECT_FALSE(second.Adopt(10, nullptr));  // bytes promised, none given
  EXPECT_EQ(BandSemCount(1), 0);
  first.reset();  // frees the adopted buffer and gives the unit back
  EXPECT_EQ(BandSemCount(1), 1);
}

TEST_F(BandDataTest, FailedAllocationGivesItsUnitBack) {
  StartManager("[SDKIMG]\nSendSemCnt=3\n");
  // In a child whose address space cannot hold the copy.
  EXPECT_EXIT(std::_Exit(AllocBeyondTheAddressSpace()), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(BandSemCount(1), 3);
}

// ---- the band message ----

class BandMessageTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    ASSERT_TRUE(usb_.Start());
  }
  // Sends one band over a new connection and returns the frame that arrived. A failed receive is
  // recorded but still returns the frame, so callers check the body's size before they index it.
  Frame SendAndTake(unsigned int printerNo, const BandInfo& band) {
    nsdk::ipc::Sender sender;
    EXPECT_EQ(SdkImageUtil::SendBandInfo(printerNo, &band, usb_.port(), sender), 0u);
    Frame f;
    EXPECT_TRUE(usb_.Receive(f, kTestWait));
    return f;
  }

  TestClient usb_;
};

TEST_F(BandMessageTest, BodyCarriesTheBandFieldByField) {
  // Holds no data and needs no unit: only the object's address travels in the message, and nothing
  // here follows it.
  SdkBandData data;
  BandInfo band{};
  band.hPrinter = 0x10000002;
  band.orderId = 0x10000011;
  band.printID = 0x10000022;
  band.bandData = &data;
  band.cutState = 2;
  band.cutPos1 = -30;
  band.cutPos2 = 1037;
  band.isLast = 1;
  band.innerBand.printNum = 3;
  band.innerBand.printNumPrint = 4;
  band.innerBand.koma = 5;
  band.printLength = 1020;
  band.innerBand.forcePrint = 0x12345;  // sent whole
  const Frame f = SendAndTake(1, band);
  EXPECT_EQ(f.header.src, 0);
  EXPECT_EQ(f.header.cmd, 0x200E);
  // Three 4-byte IDs, an 8-byte address, a 2-byte cut state and nine 4-byte numbers: 12 + 8 + 2 +
  // 36 = 58, with no padding between them.
  ASSERT_EQ(f.body.size(), 58u);
  EXPECT_EQ(Le32At(f.body, 0), 0x10000002u);
  EXPECT_EQ(Le32At(f.body, 4), 0x10000011u);
  EXPECT_EQ(Le32At(f.body, 8), 0x10000022u);
  std::uint64_t address = 0;
  // Built from the highest byte, at offset 19, down to offset 12, because the address is sent
  // lowest byte first.
  for (int i = 7; i >= 0; --i) address = (address << 8) | f.body[12 + i];
  EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(&data));
  EXPECT_EQ(Le16At(f.body, 20), 2u);
  // -30 is 0xFFFFFFE2 in 32 bits, so the sign must survive the step from cut position to bytes.
  EXPECT_EQ(Bytes(f.body.begin() + 22, f.body.begin() + 26), (Bytes{0xE2, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Le32At(f.body, 26), 1037u);
  EXPECT_EQ(Le32At(f.body, 30), 1u);
  EXPECT_EQ(Le32At(f.body, 34), 3u);
  EXPECT_EQ(Le32At(f.body, 38), 4u);
  EXPECT_EQ(Le32At(f.body, 42), 5u);
  EXPECT_EQ(Le32At(f.body, 46), 1020u);
  EXPECT_EQ(Le32At(f.body, 50), 0x12345u);
  EXPECT_EQ(Le32At(f.body, 54), 0u) << "a band that starts no printer job";
}

TEST_F(BandMessageTest, CodeCarriesThePrinterAndABandWithoutDataCarriesNoAddress) {
  BandInfo band{};
  band.hPrinter = 0xF0000001;
  // The printer number less one goes into bits 8 to 11: 0x200E | 15 << 8 is 0x2F0E. The handle is
  // the same in both sends, so the code follows the number passed in.
  EXPECT_EQ(SendAndTake(16, band).header.cmd, 0x2F0E);
  const Frame f = SendAndTake(1, band);
  EXPECT_EQ(f.header.cmd, 0x200E);
  EXPECT_EQ(Bytes(f.body.begin() + 12, f.body.begin() + 20), Bytes(8, 0));
}

TEST_F(BandMessageTest, MessageThatCannotBeSentIsReported) {
  LogCapture log(*root_);
  BandInfo band{};
  nsdk::ipc::Sender sender;
  // Port 0 has no receiver. The failure comes back as 1, and the log also gets the band's cut
  // values, all zero here from BandInfo{}.
  EXPECT_EQ(SdkImageUtil::SendBandInfo(1, &band, 0, sender), 1u);
  EXPECT_TRUE(log.Contains("Send Fail "));
  EXPECT_TRUE(log.Contains("  ==> cut:0, cp1:0, cp2:0, last:0"));
}

// ---- the debug dumps ----

class DumpTest : public PipelineTest {
 protected:
  // Two levels that the test does not create itself, so the dump functions have to make both.
  std::string Folder() { return root_->InstallDir() + "/CipImage/sub"; }
  static int Mode(const std::string& path) {
    struct stat st {};
    // lstat() looks at the entry itself and not at a link's target; -1 stands for a missing path.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};

TEST_F(DumpTest, AppendingKeepsEveryBlockAndReplacingOnlyTheLast) {
  // This mask would turn 0644 into 0600 and 0755 into 0700, so the modes checked below show that
  // the dump functions do not leave them to the caller's mask.
  const mode_t old = umask(077);
  const std::string add = Folder() + "/add.raw";
  const std::string raw = Folder() + "/raw.raw";
  SdkImageUtil::AddWriteFile(add.c_str(), "first", 5);
  SdkImageUtil::AddWriteFile(add.c_str(), "second", 6);
  SdkImageUtil::DebugWriteRawDat(raw.c_str(), "first", 5);
  SdkImageUtil::DebugWriteRawDat(raw.c_str(), "last", 4);
  // The mask belongs to the whole process, so it is restored before the checks and later tests do
  // not inherit it.
  umask(old);
  EXPECT_EQ(ReadFile(add), "firstsecond");
  EXPECT_EQ(ReadFile(raw), "last");
  EXPECT_EQ(Mode(add), 0644);
  EXPECT_EQ(Mode(raw), 0644);
  EXPECT_EQ(Mode(Folder()), 0755);
  EXPECT_EQ(Mode(root_->InstallDir() + "/CipImage"), 0755);
}

TEST_F(DumpTest, LinkOrPipeAtTheDumpsPlaceIsNotWrittenThrough) {
  root_->WriteInstallFile("target.txt", "keep");
  const std::string target = root_->InstallDir() + "/target.txt";
  const std::string link = root_->InstallDir() + "/dump.raw";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  SdkImageUtil::AddWriteFile(link.c_str(), "evil", 4);
  SdkImageUtil::DebugWriteRawDat(link.c_str(), "evil", 4);
  // Neither appending nor replacing may follow the link, so the target keeps its text.
  EXPECT_EQ(ReadFile(target), "keep");
  const std::string fifo = root_->InstallDir() + "/fifo.raw";
  // Nothing reads from this pipe, and a plain open for writing would wait for a reader without
  // end. That both calls return is the check itself.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  SdkImageUtil::DebugWriteRawDat(fifo.c_str(), "data", 4);  // returns, writes nothing
  SdkImageUtil::AddWriteFile(fifo.c_str(), "data", 4);
}

TEST_F(DumpTest, PrintResourceDumpLivesInTheInstallationFolder) {
  EXPECT_EQ(SdkImageUtil::PrmFilePath(nsdk::names::InstallDir().c_str(), 1),
            root_->InstallDir() + "/01_PRM_File.prm");
  // The printer number is padded to two digits, so 1 becomes 01 and 16 stays as it is.
  EXPECT_EQ(SdkImageUtil::PrmFilePath("/x", 16), "/x/16_PRM_File.prm");
}

}  // namespace
}  // namespace qx770::test
