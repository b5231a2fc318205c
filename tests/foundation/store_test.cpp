// The shared status store: layout as another process sees it, the initial
// image, the offline reset, the derived fields, the slot check, the lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtility.h"
#include "log_capture.h"
#include "nsdk_clock.h"
#include "nsdk_store.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

namespace bip = boost::interprocess;
using qx770::test::LogCapture;
using qx770::test::TempRoot;

// Store offsets of slot fields.
std::size_t Rec(unsigned pno, std::size_t off) { return 4 + 836 * (pno - 1) + off; }
std::string U8(std::size_t off, unsigned v) { return std::to_string(off) + ":u8=" + std::to_string(v); }
std::string U32(std::size_t off, long long v) { return std::to_string(off) + ":u32=" + std::to_string(v); }
std::string I32(std::size_t off, long long v) { return std::to_string(off) + ":i32=" + std::to_string(v); }
std::string Zero(std::size_t off, std::size_t len) { return std::to_string(off) + ":zero=" + std::to_string(len); }
std::string Fill(std::size_t off, std::size_t len, unsigned v) {
  return std::to_string(off) + ":fill=" + std::to_string(len) + "/" + std::to_string(v);
}

int RawCheck(const std::vector<std::string>& checks) {
  return qx770::test::RunProgram(std::string(QX770_BUILD_DIR) + "/bin/store_raw_check", checks);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nsdk::store::Create());
    ASSERT_TRUE(cu.InitializeSharedMem());
  }
  void TearDown() override { nsdk::store::Remove(); }

  // A child process takes the lock and ends without giving it back.
  void LeaveTheLockTakenByADeadProcess() {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sem_t* s = ::sem_open(nsdk::store::LockName().c_str(), 0);
      ::_exit(s != SEM_FAILED && ::sem_wait(s) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Writes `byte` over the whole store, bypassing the accessors.
  void Scribble(unsigned char byte) {
    bip::shared_memory_object shm(bip::open_only, nsdk::store::StoreName().c_str(), bip::read_write);
    bip::mapped_region region(shm, bip::read_write);
    std::memset(region.get_address(), byte, region.get_size());
  }

  TempRoot root;
  CommonUtility cu;
};

TEST_F(StoreTest, InitialImageAsAnotherProcessSeesIt) {
  Scribble(0xAB);
  ASSERT_TRUE(cu.SetInitialValueSharedMem());
  std::vector<std::string> checks = {"size=22484", U32(0, 0), Fill(21460, 1024, 0xAB)};
  for (unsigned p = 1; p <= 16; ++p) {
    unsigned i = p - 1;
    checks.push_back(Zero(Rec(p, 0), 268));      // id, name, versions
    checks.push_back(U32(Rec(p, 268), 6));       // OFFLINE
    checks.push_back(Zero(Rec(p, 272), 64));     // second unit word .. alarm setting
    checks.push_back(U32(Rec(p, 340), 5));       // time-up sleep
    checks.push_back(Zero(Rec(p, 344), 476));    // error codes .. alarm copy
    checks.push_back(U32(Rec(p, 824), 5));       // time-up sleep copy
    checks.push_back(U32(Rec(p, 828), 0));
    checks.push_back(U32(Rec(p, 832), 100));     // maintenance mode normal
    checks.push_back(Zero(13380 + 100 * i, 100));
    checks.push_back(Zero(14980 + 120 * i, 120));
    checks.push_back(U8(16900 + i, 0));
    checks.push_back(Zero(16916 + 120 * i, 120));
    checks.push_back(Zero(18836 + 32 * i, 32));
    checks.push_back(Zero(19348 + 64 * i, 64));
    checks.push_back(U32(20372 + 4 * i, 0));
    checks.push_back(Zero(20436 + 64 * i, 64));
  }
  EXPECT_EQ(RawCheck(checks), 0);
}

// Fills every field of slot `p` with recognisable values.
void FillSlot(CommonUtility& cu, unsigned p) {
  ASSERT_TRUE(cu.SetPrinterId(p, p));
  ASSERT_TRUE(cu.SetPrinterName(p, "/dev/usb/qx770-7"));
  VQSSTR_PrinterVersion ver{{1, 2, 3, 0}, {4, 5, 6, 0}};
  ASSERT_TRUE(cu.SetPrinterVersion(p, &ver));
  VQSSTR_UnitInfo unit{VQSINFO_SALLPRNOK, 0};
  ASSERT_TRUE(cu.SetUnitStatusInfo(p, &unit));
  VQSSTR_PaperInfo paper{0, 7, 1520, 4200, 500, 10000};
  ASSERT_TRUE(cu.SetPaperInfo(p, &paper));
  VQSSTR_PrintNumInfo num{3, 1, 2};
  ASSERT_TRUE(cu.SetPrintNumInfo(p, &num));
  VQSSTR_SetUpInfo setup{1, 0, 2024, 5, 17, 1};
  ASSERT_TRUE(cu.SetSetUpInfo(p, &setup));
  ASSERT_TRUE(cu.SetAlarmSetting(p, 1));
  ASSERT_TRUE(cu.SetTimeUpSleep(p, 30));
  unsigned codes[16] = {0xD003500C, 0x50210006};
  ASSERT_TRUE(cu.SetDwErrorCode(p, codes));
  strPeType pe{};
  std::memset(&pe, 0x5A, sizeof pe);
  ASSERT_TRUE(cu.SetPe(p, &pe));
  ASSERT_TRUE(cu.SetTransInfo(p, 2));
  ASSERT_TRUE(cu.SetHeetStatus(p, 11));
  ASSERT_TRUE(cu.SetJamStatus(p, 12));
  ASSERT_TRUE(cu.SetEtcStatus(p, 13));
  ASSERT_TRUE(cu.SetExecJobId(p, 14));
  ASSERT_TRUE(cu.SetFrmNumberCut(p, 15));
  ASSERT_TRUE(cu.SetEstRemain(p, 16));
  ASSERT_TRUE(cu.SetRollWidth(p, 4));
  ASSERT_TRUE(cu.SetSortStatus(p, 18));
  ASSERT_TRUE(cu.SetElemStatus(p, 19));
  ASSERT_TRUE(cu.SetSdkInfo(p, 1));
  ASSERT_TRUE(cu.SetMaintenanceMode(p, enmMaintenaceMode_Maintenance));
  PrinterConfig cfg{};
  cfg.UserVer = RepackVersionWord(0x2100FFFF);
  cfg.Buzzer = 1;
  cfg.PowerSaveTransTime = 30;
  ASSERT_TRUE(cu.SetPrinterConfig(p, &cfg));
  PrinterOperatingInfo op{};
  op.TortalPrint = 777;
  ASSERT_TRUE(cu.SetPrinterOperatingInfo(p, &op));
  PrinterOptionInfo opt{1};
  ASSERT_TRUE(cu.SetPrinterOptionInfo(p, &opt));
  PrinterRollRemainInfo roll{};
  roll.uiRollRemain[9][5] = 0xBEEF;
  ASSERT_TRUE(cu.SetPrinterRollRemainInfo(p, &roll));
  unsigned char serial[32] = "QX7700123";
  ASSERT_TRUE(cu.SetPrinterSerialNo(p, serial));
  unsigned list[16] = {0xD001502B};
  ASSERT_TRUE(cu.SetErrorList(p, list));
  unsigned fw = 12;
  ASSERT_TRUE(cu.SetFWUpdateStatus(p, &fw));
  unsigned org[16] = {10003, 10046};
  ASSERT_TRUE(cu.SetPEOrgErrorList(p, org));
}

TEST_F(StoreTest, OfflineResetZeroesVolatileStateAndKeepsIdentity) {
  ASSERT_TRUE(cu.SetInitialValueSharedMem());
  const unsigned p = 3, i = p - 1;
  FillSlot(cu, p);
  FillSlot(cu, 4);
  ASSERT_TRUE(cu.SetOfflineInitialValueSharedMem(p));
  std::vector<std::string> checks = {
      // kept
      U32(Rec(p, 0), 3), std::to_string(Rec(p, 4)) + ":str=/dev/usb/qx770-7",
      U8(Rec(p, 260), 1), U8(Rec(p, 262), 3), U8(Rec(p, 264), 2), U8(Rec(p, 265), 1),
      U32(Rec(p, 336), 1), U32(Rec(p, 820), 1), U32(Rec(p, 340), 30), U32(Rec(p, 824), 30),
      U32(Rec(p, 344), 0xD003500C), U32(Rec(p, 348), 0x50210006), U32(Rec(p, 832), 200),
      U32(13380 + 100 * i + 64, 30), U32(14980 + 120 * i + 20, 777), U8(16900 + i, 1),
      std::to_string(16916 + 120 * i + 118) + ":u16=48879", std::to_string(18836 + 32 * i) + ":str=QX7700123",
      U32(20372 + 4 * i, 12),
      // zeroed
      U32(Rec(p, 268), 6), U32(Rec(p, 272), 0), Zero(Rec(p, 276), 24 + 12 + 24), Zero(Rec(p, 408), 368),
      Zero(Rec(p, 776), 44), U32(Rec(p, 828), 0), Zero(19348 + 64 * i, 64), Zero(20436 + 64 * i, 64),
      // the neighbour is untouched
      U32(Rec(4, 268), 3), U32(Rec(4, 796), 15), U32(19348 + 64 * 3, 0xD001502B)};
  EXPECT_EQ(RawCheck(checks), 0);
}

TEST_F(StoreTest, PrinterConfigRepacksVersionAndDerivesAlarmAndSleep) {
  PrinterConfig cfg{};
  cfg.UserVer = RepackVersionWord(0x1234ABCD);  // major 1, minor 2, third 0x34
  cfg.BootVer = RepackVersionWord(0x5678FFFF);
  cfg.Buzzer = 1;
  cfg.PowerSaveTransTime = 45;
  cfg.DryModeTempThreshold = -5;
  ASSERT_TRUE(cu.SetPrinterConfig(16, &cfg));
  const unsigned i = 15;
  EXPECT_EQ(RawCheck({U32(13380 + 100 * i + 36, 0x01023400), U32(13380 + 100 * i + 32, 0x05067800),
                      U32(13380 + 100 * i + 64, 45), U8(13380 + 100 * i + 68, 1),
                      std::to_string(13380 + 100 * i + 86) + ":u16=65531",
                      U8(Rec(16, 264), 1), U8(Rec(16, 265), 2), U8(Rec(16, 266), 0x34), U8(Rec(16, 267), 0),
                      U32(Rec(16, 336), 1), U32(Rec(16, 820), 1), U32(Rec(16, 340), 45), U32(Rec(16, 824), 45)}),
            0);
  VQSSTR_PrinterVersion ver{};
  ASSERT_TRUE(cu.GetPrinterVersion(16, &ver));
  EXPECT_EQ(ver.fwVersion[0], 1);
  EXPECT_EQ(ver.fwVersion[1], 2);
  EXPECT_EQ(ver.fwVersion[2], 0x34);
  EXPECT_EQ(ver.fwVersion[3], 0);
}

TEST_F(StoreTest, OptionInfoWritesOptionByteAndSetUpWords) {
  VQSSTR_SetUpInfo before{0, 7, 2020, 1, 2, 0};
  ASSERT_TRUE(cu.SetSetUpInfo(2, &before));
  PrinterOptionInfo opt{1};
  ASSERT_TRUE(cu.SetPrinterOptionInfo(2, &opt));
  EXPECT_EQ(RawCheck({U8(16901, 1), U8(16900, 0), U32(Rec(2, 312), 1), U32(Rec(2, 316), 0), I32(Rec(2, 320), 2020),
                      U32(Rec(2, 332), 1)}),
            0);
}

TEST_F(StoreTest, AutomaticChangeWordIsBlockWide) {
  ASSERT_TRUE(cu.SetSdkAutoChange(1));
  EXPECT_EQ(RawCheck({U32(0, 1)}), 0);
  CommonUtility other;  // not yet attached: attaches itself
  unsigned v = 0;
  ASSERT_TRUE(other.GetSdkAutoChange(&v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(other.GetSdkAutoChange(nullptr));
}

TEST_F(StoreTest, CheckerSeesAMismatch) {
  ASSERT_TRUE(cu.SetPrinterId(1, 65535));
  EXPECT_EQ(RawCheck({U32(Rec(1, 0), 65535)}), 0);
  EXPECT_EQ(RawCheck({U32(Rec(1, 0), 1)}), 1);
}

TEST_F(StoreTest, BadPrinterNumberIsRefusedWithoutLog) {
  LogCapture log(root);
  unsigned v = 0;
  for (unsigned p : {0u, 17u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(cu.SetPrinterId(p, 1));
    EXPECT_FALSE(cu.GetPrinterId(p, &v));
    EXPECT_EQ(cu.GetPrintInfo(p), nullptr);
    EXPECT_FALSE(cu.SetOfflineInitialValueSharedMem(p));
    EXPECT_FALSE(cu.ChkPrinter(p - 1));
  }
  EXPECT_TRUE(cu.ChkPrinter(15));
  EXPECT_EQ(log.Text(), "");
}

TEST_F(StoreTest, NullArgumentIsRefusedAndLogged) {
  LogCapture log(root);
  EXPECT_FALSE(cu.GetPrinterId(1, nullptr));
  EXPECT_FALSE(cu.SetPe(1, nullptr));
  EXPECT_TRUE(log.Contains("CommonUtility::GetPrinterId()null argument"));
}

TEST_F(StoreTest, GetPrintInfoCopiesTheWholeRecordIntoOnePlace) {
  ASSERT_TRUE(cu.SetInitialValueSharedMem());
  ASSERT_TRUE(cu.SetPrinterId(5, 5));
  strPrinterStateType* first = cu.GetPrintInfo(5);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->printerId, 5u);
  EXPECT_EQ(first->maintenanceMode, enmMaintenaceMode_Normal);
  ASSERT_TRUE(cu.SetPrinterId(6, 6));
  strPrinterStateType* second = cu.GetPrintInfo(6);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->printerId, 6u);
}

TEST_F(StoreTest, TwoCopiesAreWrittenTogether) {
  ASSERT_TRUE(cu.SetAlarmSetting(7, 3));
  ASSERT_TRUE(cu.SetTimeUpSleep(7, 60));
  strPrinterStateType* r = cu.GetPrintInfo(7);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->alarmSetting, 3u);
  EXPECT_EQ(r->alarmSetting2, 3u);
  EXPECT_EQ(r->timeUpSleep, 60u);
  EXPECT_EQ(r->timeUpSleep2, 60u);
}

// A short name is copied up to its end and the rest of the field zeroed; the
// bytes behind the caller's text are never read.
TEST_F(StoreTest, ShortPrinterNameIsNotReadPastItsEnd) {
  long page = ::sysconf(_SC_PAGESIZE);
  char* mem = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(::mprotect(mem + page, page, PROT_NONE), 0);
  char* name = mem + page - 4;
  std::memcpy(name, "abc", 4);  // ends right at the guard page
  ASSERT_TRUE(cu.SetPrinterName(1, std::string(254, 'x').c_str()));
  ASSERT_TRUE(cu.SetPrinterName(1, name));
  char back[256];
  std::memset(back, 0x7F, sizeof back);
  ASSERT_TRUE(cu.GetPrinterName(1, back));
  EXPECT_STREQ(back, "abc");
  EXPECT_EQ(back[255], 0x7F);  // 255 bytes moved, not 256
  for (int k = 3; k < 255; ++k) ASSERT_EQ(back[k], 0) << k;
  ::munmap(mem, 2 * page);
  // a name of 255 characters or more keeps its first 255 bytes
  ASSERT_TRUE(cu.SetPrinterName(1, std::string(300, 'n').c_str()));
  EXPECT_EQ(RawCheck({std::to_string(Rec(1, 4)) + ":fill=255/110", U8(Rec(1, 259), 0)}), 0);
}

TEST(StoreAbsent, AccessFailsLoggedThenSucceedsOnceTheStoreExists) {
  TempRoot root;
  LogCapture log(root);
  CommonUtility cu;
  EXPECT_FALSE(cu.SetPrinterId(1, 1));
  EXPECT_EQ(log.Count("CommonUtility::InitializeSharedMem()"), 1);
  EXPECT_FALSE(cu.IsPEReady(1));
  ASSERT_TRUE(nsdk::store::Create());
  EXPECT_TRUE(cu.SetPrinterId(1, 9));
  unsigned v = 0;
  EXPECT_TRUE(cu.GetPrinterId(1, &v));
  EXPECT_EQ(v, 9u);
  nsdk::store::Remove();
}

// Outside processes (the client library, other users) open the store and
// its lock: both are 0644 whatever the creating process's umask.
TEST(StoreCreation, StoreAndLockAre0644WhateverTheUmask) {
  TempRoot root;
  mode_t old = ::umask(077);
  bool created = nsdk::store::Create();
  ::umask(old);
  ASSERT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + nsdk::store::StoreName()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(("/dev/shm/sem." + nsdk::store::LockName().substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  nsdk::store::Remove();
}

TEST(StoreAbsent, TooSmallStoreIsNotMapped) {
  TempRoot root;
  ASSERT_TRUE(nsdk::store::Create());
  {
    bip::shared_memory_object shm(bip::open_only, nsdk::store::StoreName().c_str(), bip::read_write);
    shm.truncate(100);
  }
  LogCapture log(root);
  CommonUtility cu;
  EXPECT_FALSE(cu.InitializeSharedMem());
  EXPECT_FALSE(cu.SetPrinterId(16, 1));
  EXPECT_TRUE(log.Contains("expected 22484"));
  nsdk::store::Remove();
}

// A process that dies while it holds the lock: in a process that does not
// keep the lock (a client), every access waits a bounded time, logs and
// fails, and the process keeps running.
TEST_F(StoreTest, LockHeldByADeadProcessFailsTheAccessInsteadOfHanging) {
  ASSERT_NO_FATAL_FAILURE(LeaveTheLockTakenByADeadProcess());

  nsdk::clk::SetScale(100.0);
  LogCapture log(root);
  EXPECT_FALSE(cu.SetPrinterId(1, 1));
  EXPECT_EQ(cu.GetPrintInfo(1), nullptr);
  EXPECT_FALSE(cu.IsPEReady(1));
  EXPECT_FALSE(cu.SetSdkAutoChange(1));
  EXPECT_TRUE(log.Contains("CommonUtility::SetPrinterId()store lock not released within 3000 ms"));
  EXPECT_TRUE(log.Contains("CommonUtility::GetPrintInfo()"));
  nsdk::clk::SetScale(1.0);

  // the next start of the server recreates the lock; until then a post frees it
  sem_t* s = ::sem_open(nsdk::store::LockName().c_str(), 0);
  ASSERT_NE(s, SEM_FAILED);
  ::sem_post(s);
  ::sem_close(s);
  EXPECT_TRUE(cu.SetPrinterId(1, 1));
}

// The same dead holder in the process that keeps the lock (the server): the
// accesses that waited their time replace the lock once, logged once, and
// every one of them is done; other processes find the new lock by its name.
TEST_F(StoreTest, TheKeeperReplacesALockADeadProcessLeftTaken) {
  constexpr int kThreads = 4;
  std::vector<std::unique_ptr<CommonUtility>> users;
  for (int i = 0; i < kThreads; ++i) {
    users.push_back(std::make_unique<CommonUtility>());
    ASSERT_TRUE(users.back()->InitializeSharedMem());
  }
  ASSERT_NO_FATAL_FAILURE(LeaveTheLockTakenByADeadProcess());

  struct Keeper {
    Keeper() {
      nsdk::store::SetLockKeeper(true);
      nsdk::clk::SetScale(100.0);
    }
    ~Keeper() {
      nsdk::clk::SetScale(1.0);
      nsdk::store::SetLockKeeper(false);
    }
  };
  LogCapture log(root);
  std::atomic<int> done{0};
  {
    Keeper keeper;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        if (users[i]->SetPrinterId(static_cast<unsigned>(i + 1), 40u + i)) ++done;
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_EQ(log.Count("its holder is taken for dead, the lock was replaced"), 1) << log.Text();
  EXPECT_FALSE(log.Contains("access refused")) << log.Text();

  // The new lock has the old one's mode and is free: another process takes
  // it at once, and every user of this one goes on with it.
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/sem." + nsdk::store::LockName().substr(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sem_t* s = ::sem_open(nsdk::store::LockName().c_str(), 0);
    ::_exit(s != SEM_FAILED && ::sem_trywait(s) == 0 && ::sem_post(s) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < kThreads; ++i) {
    unsigned v = 0;
    EXPECT_TRUE(cu.GetPrinterId(static_cast<unsigned>(i + 1), &v));
    EXPECT_EQ(v, 40u + i);
  }
}

// With time sped up a thousand times the 3000 ms wait is 3 ms of real time;
// a live holder that keeps the lock a little longer (a loaded machine) must
// not make the access fail. The holder keeps it 20 ms, well below the real
// floor of the wait.
TEST_F(StoreTest, ALiveHolderDelayedAMomentDoesNotFailTheAccessWhenTimeIsSpedUp) {
  sem_t* s = ::sem_open(nsdk::store::LockName().c_str(), 0);
  ASSERT_NE(s, SEM_FAILED);
  ASSERT_EQ(::sem_wait(s), 0);
  nsdk::clk::SetScale(1000.0);
  std::thread holder([s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::sem_post(s);
  });
  bool ok = cu.SetPrinterId(1, 5);
  holder.join();
  nsdk::clk::SetScale(1.0);
  ::sem_close(s);
  EXPECT_TRUE(ok);
  unsigned v = 0;
  EXPECT_TRUE(cu.GetPrinterId(1, &v));
  EXPECT_EQ(v, 5u);
}

// Creating the store again (the server's next start) clears a lock that a
// dead process left taken, and a fresh image replaces the old one.
TEST_F(StoreTest, RecreationClearsALeftOverTakenLock) {
  ASSERT_TRUE(cu.SetPrinterId(1, 42));
  sem_t* s = ::sem_open(nsdk::store::LockName().c_str(), 0);
  ASSERT_NE(s, SEM_FAILED);
  ASSERT_EQ(::sem_wait(s), 0);
  ::sem_close(s);
  ASSERT_TRUE(nsdk::store::Create());
  CommonUtility fresh;
  unsigned v = 7;
  ASSERT_TRUE(fresh.GetPrinterId(1, &v));
  EXPECT_EQ(v, 0u);
}

TEST_F(StoreTest, LockRemovedAfterAttachFailsAccessWithLog) {
  LogCapture log(root);
  ::sem_unlink(nsdk::store::LockName().c_str());
  EXPECT_FALSE(cu.SetHeetStatus(2, 5));
  EXPECT_TRUE(log.Contains("CommonUtility::SetHeetStatus()sem_open("));
}

// Another process rewrites printer 1's configuration with alternating
// patterns for as long as this one reads it: every read sees one whole
// pattern.
TEST_F(StoreTest, ConcurrentWriterInAnotherProcessNeverTearsARecord) {
  // Word 0: the writer has started; word 1: the reader is done.
  auto* flags = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, sizeof(std::atomic<int>) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(static_cast<void*>(flags), MAP_FAILED);
  new (&flags[0]) std::atomic<int>(0);
  new (&flags[1]) std::atomic<int>(0);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CommonUtility w;
    PrinterConfig a{}, b{};
    std::memset(&a, 0x11, sizeof a);
    std::memset(&b, 0x22, sizeof b);
    for (int k = 0; flags[1].load() == 0 && ::getppid() == parent; ++k) {
      if (!w.SetPrinterConfig(1, (k & 1) ? &a : &b)) ::_exit(1);
      PrinterOperatingInfo o{};
      std::memset(&o, (k & 1) ? 0x33 : 0x44, sizeof o);
      if (!w.SetPrinterOperatingInfo(2, &o)) ::_exit(1);
      flags[0].store(1);
    }
    ::_exit(0);
  }
  for (int i = 0; i < 2000 && flags[0].load() == 0; ++i) nsdk::clk::SleepMs(5);
  EXPECT_EQ(flags[0].load(), 1) << "the writer never wrote";
  int torn = 0;
  bool readAll = true;
  for (int k = 0; k < 3000 && readAll; ++k) {
    PrinterConfig c{};
    readAll = cu.GetPrinterConfig(1, &c);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&c);
    for (std::size_t j = 1; j < 64; ++j)  // the first 64 bytes are copied unchanged
      if (bytes[j] != bytes[0]) {
        ++torn;
        break;
      }
  }
  flags[1].store(1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::munmap(flags, sizeof(std::atomic<int>) * 2);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(readAll);
  EXPECT_EQ(torn, 0);
}

// ---- readiness ---------------------------------------------------------------

struct ReadyCase {
  unsigned word;
  bool ready, send, snapshot, printNoFlag, printFlag;
};

class ReadinessTest : public StoreTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ReadinessTest, StatusWordDecidesEachTest) {
  const ReadyCase& c = GetParam();
  for (int pos : {0, 7, 15}) {
    SCOPED_TRACE(pos);
    strPeType pe{};
    for (int k = 0; k < pos; ++k) pe.peStatus[k] = 10000 + static_cast<unsigned>(k) * 100;  // harmless words
    pe.peStatus[pos] = c.word;
    ASSERT_TRUE(cu.SetPe(4, &pe));
    EXPECT_EQ(cu.IsPEReady(4), c.ready);
    EXPECT_EQ(cu.IsPESendReady(4), c.send);
    EXPECT_EQ(cu.IsPESnapshotReady(4), c.snapshot);
    EXPECT_EQ(cu.IsPEPrintReady(4, false), c.printNoFlag);
    EXPECT_EQ(cu.IsPEPrintReady(4, true), c.printFlag);
  }
}

INSTANTIATE_TEST_SUITE_P(Words, ReadinessTest,
                         ::testing::Values(ReadyCase{0, true, true, true, true, true},
                                           ReadyCase{10003, false, false, false, false, false},
                                           ReadyCase{10004, false, false, false, false, false},
                                           ReadyCase{10046, false, false, false, false, false},
                                           ReadyCase{10023, true, false, false, true, false},
                                           ReadyCase{10007, true, true, false, false, false},
                                           ReadyCase{10001, true, true, true, true, true}),
                         [](const ::testing::TestParamInfo<ReadyCase>& i) { return "word" + std::to_string(i.param.word); });

TEST_F(StoreTest, ReadinessFailsForBadPrinterAndLogsOnlyTheFirstStop) {
  for (unsigned p : {0u, 17u}) {
    EXPECT_FALSE(cu.IsPEReady(p));
    EXPECT_FALSE(cu.IsPESendReady(p));
    EXPECT_FALSE(cu.IsPESnapshotReady(p));
    EXPECT_FALSE(cu.IsPEPrintReady(p, false));
    EXPECT_FALSE(cu.IsReserverPrintNumNotZero(p));
  }
  strPeType pe{};
  pe.peStatus[0] = 10004;
  pe.peStatus[1] = 10046;
  ASSERT_TRUE(cu.SetPe(9, &pe));
  LogCapture log(root);
  EXPECT_FALSE(cu.IsPEPrintReady(9, false));
  EXPECT_TRUE(log.Contains("CommonUtility::IsPEPrintReady()[9] status[10004]"));
  EXPECT_FALSE(log.Contains("status[10046]"));
}

// A test that cannot read the print-engine words answers "not ready".
TEST_F(StoreTest, ReadinessWithUnreadableRecordIsNotReady) {
  ::sem_unlink(nsdk::store::LockName().c_str());
  EXPECT_FALSE(cu.IsPEReady(1));
  EXPECT_FALSE(cu.IsPESendReady(1));
  EXPECT_FALSE(cu.IsPESnapshotReady(1));
  EXPECT_FALSE(cu.IsPEPrintReady(1, true));
}

TEST_F(StoreTest, ReservedPrintsAreSeen) {
  EXPECT_FALSE(cu.IsReserverPrintNumNotZero(2));
  VQSSTR_PrintNumInfo n{1, 0, 0};
  ASSERT_TRUE(cu.SetPrintNumInfo(2, &n));
  EXPECT_TRUE(cu.IsReserverPrintNumNotZero(2));
  n = {0, 5, 5};
  ASSERT_TRUE(cu.SetPrintNumInfo(2, &n));
  EXPECT_FALSE(cu.IsReserverPrintNumNotZero(2));
}

// The accessor keeps the lock mapped: its accesses, which open the lock by
// name, map nothing again.
TEST_F(StoreTest, AccessesMapTheLockOnce) {
  std::string lock = "sem." + nsdk::store::LockName().substr(1);
  auto mappings = [&] {
    std::string maps = qx770::test::ReadFile("/proc/self/maps");
    int n = 0;
    for (auto p = maps.find(lock); p != std::string::npos; p = maps.find(lock, p + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(cu.SetHeetStatus(2, 5));
  int before = mappings();
  EXPECT_GE(before, 1);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cu.SetHeetStatus(2, static_cast<unsigned int>(i)));
  EXPECT_EQ(mappings(), before);
}

}  // namespace
