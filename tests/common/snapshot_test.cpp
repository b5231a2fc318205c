// Snapshots: the folder, the snapshot dialog, the log-file collector and the
// firmware-snapshot collector on its Tavelin and maintenance-mode roads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common_fixture.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "standin_record.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

class Snapshot : public CommonTest {
 protected:
  void SetUp() override {
    CommonTest::SetUp();
    // The third part between the # signs, ABC123, is the serial number that names the request
    // file. The snapshot folder takes its name from the argument of MakeSnapShotLog() instead.
    SetDevicePath(2, "USB#VID_1#ABC123#X");
    time_ = At(9, 5, 7);
    folder_ = root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT/ABC123_20261213090507";
  }
  void TearDown() override {
    // The threads use the slots, the store and the log, so they must have ended before the base
    // class takes those down.
    EXPECT_TRUE(WaitDone());
    // The environment and the clock scale belong to the whole process and would otherwise reach
    // the tests that follow.
    for (const char* v : {"QX770_TAVELIN_WAIT_FOR", "QX770_TAVELIN_EXIT", "QX770_TIME_SCALE"}) ::unsetenv(v);
    nsdk::clk::SetScale(1.0);
    CommonTest::TearDown();
  }
  void InstallHelpers(bool brisquet = true, bool tavelin = true) {
    struct Helper {
      bool wanted;
      const char* name;
      const char* dest;
    } helpers[] = {{brisquet, "Brisquet", "bin/Brisquet.app/Contents/MacOS/Brisquet"},
                   {tavelin, "Tavelin", "Utilities/Tavelin.app/Contents/MacOS/Tavelin"}};
    for (const Helper& h : helpers) {
      if (!h.wanted) continue;
      std::string dest = nsdk::names::InstallFile(h.dest);
      fs::create_directories(fs::path(dest).parent_path());
      // The program is copied to the place where the code under test looks for it. A helper that
      // is not wanted is simply absent, so starting it fails.
      fs::copy_file(BinDir() + "/" + h.name, dest, fs::copy_options::overwrite_existing);
    }
  }
  // Waits (real time, at most 30 s) until every snapshot thread has ended.
  bool WaitDone() {
    // Without a support object no snapshot can have been started.
    if (!common_) return true;
    for (int i = 0; i < 3000; ++i) {
      if (common_->RunningSnapshots() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool WaitFile(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
      // Tells only that the file exists, not that its writer has finished.
      if (fs::exists(path)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    // The file type bits are masked off so that the result compares with plain modes such as 0755.
    // A missing path gives 0.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  _SYSTEMTIME time_{};
  std::string folder_;
};

TEST_F(Snapshot, CollectFileRule) {
  struct Case {
    const char* name;
    bool collected;
  } cases[] = {
      {"SDK_20261201080000_0.log", true},  {"SDK_20261105202612_3.log", true},
      {"SDK_20261130235959_0.log", false}, {"Temperature_(A)_202612.log", true},
      {"PE.X.202612.log", true},           {"Temperature_(A)_202611.log", false},
      {"notes.txt", false},                {"x_202612_maintenace.log", true},
      {"x_202611_maintenace.log", false},  {"SDK_202611_maintenace.log", false},
      {"2026SDK_.log", false},             {"IF_x_202612.txt", true},
      {"PE.202612.txt", false},            {"202612notes.log", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Common().CheckCollectFile(c.name, "202612"), c.collected) << c.name;
}

TEST_F(Snapshot, TavelinRoadCollectsLogsAndStopsTheDialog) {
  InstallHelpers();
  std::string logs = root_.LogDir();
  // Two files share the name PE.X.202612.log, one of them in a subfolder. Subfolders are searched
  // but the copies all land in one folder, so the second copy fails, and the rest must still be
  // collected.
  for (const char* f : {"SDK_20261201080000_0.log", "SDK_20261105202612_3.log", "SDK_20261130235959_0.log",
                        "Temperature_(A)_202612.log", "Temperature_(A)_202611.log", "PE.X.202612.log", "notes.txt",
                        "sub/PE.X.202612.log"}) {
    fs::create_directories(fs::path(logs + "/" + f).parent_path());
    std::ofstream(logs + "/" + f) << f;
  }
  // Tavelin ends only once the dialog has recorded its start.
  ::setenv("QX770_TAVELIN_WAIT_FOR", standin::CallsFile("Brisquet").c_str(), 1);
  ::setenv("QX770_TAVELIN_EXIT", "3", 1);

  Common().MakeSnapShotLog(2, "ABC123", time_);
  // No host is open on printer 2, so the snapshot takes the road without maintenance mode and ends
  // by itself.
  ASSERT_TRUE(WaitDone());

  EXPECT_EQ(Mode(folder_), 0755u);
  EXPECT_EQ(Mode(fs::path(folder_).parent_path().string()), 0755u);
  // PrinterLog.log is not among the files written above; the snapshot adds it.
  for (const char* f : {"SDK_20261201080000_0.log", "SDK_20261105202612_3.log", "Temperature_(A)_202612.log",
                        "PE.X.202612.log", "PrinterLog.log"})
    EXPECT_TRUE(fs::exists(folder_ + "/" + f)) << f;
  for (const char* f : {"SDK_20261130235959_0.log", "Temperature_(A)_202611.log", "notes.txt"})
    EXPECT_FALSE(fs::exists(folder_ + "/" + f)) << f;
  EXPECT_TRUE(log_->Contains("copy_file\u3000filesystem err : ["));  // the second PE.X.202612.log

  // The dialog was started once, with the printer number as its only argument.
  EXPECT_EQ(standin::ReadCalls("Brisquet"), (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_TRUE(log_->Contains("SdkMainCommon::DestroyDlgWindow()[2] Brisquet kill(SIGKILL)"));
  // 0x9 is the raw wait status of a process ended by signal 9, SIGKILL, and not an exit code.
  EXPECT_TRUE(log_->Contains("SdkMainCommon::DestroyDlgWindow()Brisquet child exit status=0x9 "));

  std::string tavelin = nsdk::names::InstallFile("Utilities/Tavelin.app/Contents/MacOS/Tavelin");
  // One argument per line, the program's own path first. PRN-A is the device name of printer 2 in
  // PRINTERS.INI.
  EXPECT_EQ(ReadFile(folder_ + "/Tavelin_args.txt"),
            tavelin + "\n/P\nPRN-A\n/F\nsnaplogsave\n/P1\n" + folder_ + "\n");
  EXPECT_TRUE(log_->Contains("SdkMainCommon::FarmwareSnapshotThread()CallTavelinForSnapshot exit :3"));
  EXPECT_TRUE(log_->Contains("snapThread wait -end"));
  EXPECT_TRUE(log_->Contains("[2]not MaintenanceMode. exit"));
}

TEST_F(Snapshot, MaintenanceRoadAsksTheClientAndWaitsForTheClear) {
  InstallHelpers();
  TestClient& maint = OpenHost(2, 0);
  TestClient& other = OpenHost(2, 1);
  Slot(2).GetOpenHostInfo(0)->SetMaintenanceMode(true);
  // If the flag were not reset, the wait for the clear would end at once and the count of running
  // snapshots below would fail.
  devices_[1].bClrEventRecv = true;  // left over from an earlier snapshot: reset at the start

  Common().MakeSnapShotLog(2, "ABC123", time_);
  Frame f = Next(maint);
  EXPECT_EQ(f.header.cmd, 0x8017);
  EXPECT_EQ(U32(f.body, 157), ECD_MAIN_SNAPSHOT);
  EXPECT_EQ(U32(f.body, 161), 1u);
  {
    // The snapshot thread is still running and works on the same slots and senders, so the test
    // holds the record mutex that the fixture registered.
    std::lock_guard<std::mutex> g(records_);
    EXPECT_TRUE(NothingBefore(other, Slot(2).GetOpenHostInfo(1)->GetSender()));
  }
  std::string req = root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT/SnapshotReq_ABC123.txt";
  // Read without waiting: the request file has to be complete before the event reaches the client.
  EXPECT_EQ(ReadFile(req), "PRN-A\n" + folder_ + "\n");
  EXPECT_EQ(Mode(req), 0644u);

  ASSERT_TRUE(WaitFile(standin::CallsFile("Brisquet")));
  // The dialog is up, but the snapshot has not ended, because the client has not cleared the event
  // yet.
  EXPECT_EQ(common_->RunningSnapshots(), 1);
  {
    std::lock_guard<std::mutex> g(records_);
    // The action id is set before the flag and under the same lock, so the thread cannot see the
    // flag without its id.
    devices_[1].uiClrEventActionId = 5;
    devices_[1].bClrEventRecv = true;
  }
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(log_->Contains("[2]ClrEvent recv. exit actionid = [5]"));
  // On this road the client does the collecting, so the collector is not started.
  EXPECT_FALSE(fs::exists(standin::CallsFile("Tavelin")));
  EXPECT_TRUE(log_->Contains("Brisquet child exit status=0x9 "));
}

TEST_F(Snapshot, ClientLeavingMaintenanceClearsTheEvent) {
  InstallHelpers();
  TestClient& maint = OpenHost(2, 0);
  Slot(2).GetOpenHostInfo(0)->SetMaintenanceMode(true);
  Common().MakeSnapShotLog(2, "ABC123", time_);
  EXPECT_EQ(U32(Next(maint).body, 157), ECD_MAIN_SNAPSHOT);
  {
    std::lock_guard<std::mutex> g(records_);
    // Nobody sends a clear here. The waiting thread has to notice by itself that no host is in
    // maintenance mode any more.
    Slot(2).GetOpenHostInfo(0)->SetMaintenanceMode(false);
  }
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(log_->Contains("ClrEvent wait. not MaintenanceMode. exit"));
  // The event was withdrawn by the snapshot; left pending, it would outlive the request it stands
  // for.
  EXPECT_EQ(Slot(2).GetEventID(ECD_MAIN_SNAPSHOT), 0u);
  EXPECT_FALSE(fs::exists(standin::CallsFile("Tavelin")));
}

TEST_F(Snapshot, PrintEngineNeverReadyRunsNoTavelin) {
  InstallHelpers();
  // The clock runs 200 times as fast, so the timeout passes in a short real time.
  nsdk::clk::SetScale(200);
  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  strPeType pe{};
  pe.peStatus[0] = 10023;
  // Stored before the snapshot starts, and not changed afterwards, so the wait can end only by its
  // timeout.
  ASSERT_TRUE(u.SetPe(2, &pe));
  Common().MakeSnapShotLog(2, "ABC123", time_);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(log_->Contains("wait PE Status -timeout"));
  EXPECT_FALSE(fs::exists(standin::CallsFile("Tavelin")));
  // The timeout skips the collector, but what was made up to then stays.
  EXPECT_TRUE(fs::is_directory(folder_));
}

TEST_F(Snapshot, RefusedRequestsAndMissingHelpers) {
  // The same name in the same second: the folder exists already.
  fs::create_directories(folder_);
  Common().MakeSnapShotLog(2, "ABC123", time_);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(log_->Contains("make directory failure : [" + folder_ + "]"));
  // A name unfit for a folder name.
  Common().MakeSnapShotLog(2, "../../x", time_);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(log_->Contains("snapshot name unfit for a folder name"));
  EXPECT_FALSE(fs::exists(standin::CallsFile("Brisquet")));

  // Neither helper installed: the snapshot still completes.
  Common().MakeSnapShotLog(2, "", time_);
  ASSERT_TRUE(WaitDone());
  EXPECT_TRUE(fs::is_directory(root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT/_20261213090507"));
  // Error 2 is ENOENT. The start fails only in the child process, after the fork, so the parent
  // learns of it through the child's exit status 1.
  EXPECT_TRUE(log_->Contains("SdkMainCommon::CreateDlgWindow()execl failed. error no = 2 path="));
  EXPECT_TRUE(log_->Contains("SdkMainCommon::CallTavelinForSnapshot()execl failed. error no = 2"));
  EXPECT_TRUE(log_->Contains("CallTavelinForSnapshot exit :1"));
  EXPECT_TRUE(log_->Contains("Brisquet child exit WEXITSTATUS=1"));

  // A serial number unfit for a file name: no request file.
  SetDevicePath(2, "USB#VID_1#a/b#X");
  EXPECT_FALSE(Common().WriteSnapshotReqFile(2, folder_.c_str()));
  // The buffer starts with a known text, which shows that the call succeeds here without writing
  // to it.
  char small[8] = "keep";
  EXPECT_TRUE(Common().GetMaintenanceAplPath(small, sizeof small));
  EXPECT_STREQ(small, "keep");
}

// A day of printer errors in a few seconds: a hundred snapshots, one after
// the other, of a log folder that holds more than one snapshot may take.
TEST_F(Snapshot, ADayOfErrorsStaysWithinTheSnapshotBounds) {
  // One snapshot may take 4096 bytes of logs, and all of them together 40960.
  constexpr std::uint64_t kLogBytes = 4096, kTotal = 10 * kLogBytes;
  Common().SetSnapshotBounds({kLogBytes, kTotal});
  nsdk::clk::SetScale(100);
  const std::string logs = root_.LogDir();
  // Lines "<tag> record 0001\n" up to about `bytes`; the older a file, the
  // earlier its last write.
  struct LogFile {
    const char* name;
    const char* tag;
    std::size_t bytes;
    int hoursAgo;
  } files[] = {{"SDK_20310101080000_0.log", "oldest", 6000, 3},
               {"SDK_20310101090000_1.log", "older", 6000, 2},
               {"Temperature_(A)_203101.log", "temperature", 200, 1},
               {"SDK_20310101100000_2.log", "newest", 3000, 0}};
  std::map<std::string, std::string> texts;
  for (const LogFile& f : files) {
    std::string text;
    // Lines are added while 20 more bytes fit. A line of the newest file has 19 bytes, which gives
    // 157 lines or 2983 bytes; the older file has 18 a line and reaches 5994.
    for (int i = 0; text.size() + 20 <= f.bytes; ++i) text += nsdk::log::Format("%s record %04d\n", f.tag, i);
    std::ofstream(logs + "/" + f.name) << text;
    // The files are written within moments of each other, so their age has to be set by hand for
    // the newest to be chosen first.
    fs::last_write_time(logs + "/" + f.name, fs::file_time_type::clock::now() - std::chrono::hours(f.hoursAgo));
    texts[f.name] = text;
  }
  // A link in the shared log folder to a file only root may read is not followed.
  std::ofstream(root_.root() + "/secret") << "secret\n";
  fs::permissions(root_.root() + "/secret", fs::perms::owner_read | fs::perms::owner_write);
  // The link's name fits the month and the SDK_ rule, so only the refusal to follow links can keep
  // it out.
  fs::create_symlink(root_.root() + "/secret", logs + "/SDK_20310101110000_9.log");
  const std::string writing = nsdk::log::CurrentFile();  // the log being written meanwhile
  ASSERT_FALSE(writing.empty());
  struct stat before {};
  ASSERT_EQ(::stat(writing.c_str(), &before), 0);

  // Error i comes at 10:00:00 + i seconds.
  auto snapshotName = [](int i) { return nsdk::log::Format("ABC123_2031010110%02d%02d", i / 60, i % 60); };
  auto folderBytes = [](const fs::path& folder) {
    std::uintmax_t sum = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) sum += e.file_size();
    return sum;
  };
  const std::string snapshots = root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT";
  for (int i = 0; i < 100; ++i) {
    _SYSTEMTIME t{};
    t.wYear = 2031;
    t.wMonth = 1;
    t.wDay = 1;
    t.wHour = 10;
    t.wMinute = static_cast<std::uint16_t>(i / 60);
    t.wSecond = static_cast<std::uint16_t>(i % 60);
    Common().MakeSnapShotLog(2, "ABC123", t);
    // One snapshot ends before the next begins, so no folder is still growing when the sizes are
    // summed.
    ASSERT_TRUE(WaitDone()) << i;
    ASSERT_TRUE(fs::is_directory(snapshots + "/" + snapshotName(i))) << i;
    // Both bounds are checked after every snapshot, since old folders have to go as new ones come
    // and not just at the end.
    ASSERT_LE(folderBytes(snapshots + "/" + snapshotName(i)), kLogBytes) << i;
    ASSERT_LE(folderBytes(snapshots), kTotal) << i;
  }

  // The newest snapshots are kept, without a gap; the oldest are gone.
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(snapshots)) kept.insert(e.path().filename().string());
  // Ten snapshots of the full 4096 bytes fit in the total, and smaller ones leave room for more.
  // The exact number is therefore left open, with nine as the least.
  ASSERT_GE(kept.size(), 9u);
  // With k folders kept, name i must exist exactly when i is at least 100 - k. For k = 10 these
  // are 90 to 99, so a gap or a leftover shows up by name.
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(kept.count(snapshotName(i)) == 1, i >= 100 - static_cast<int>(kept.size())) << snapshotName(i);
  EXPECT_TRUE(log_->Contains("DeleteFolder : " + snapshots + "/" + snapshotName(0) +
                             " (the snapshots held more than 40960 bytes)"));

  // Each snapshot holds the newest logs whole, then the newest part of the
  // next one from the start of a line; the oldest stays out.
  const std::string newest = snapshots + "/" + snapshotName(99);
  // The two newest logs take 2983 and 192 bytes. That leaves at most 921 of the 4096 for the next
  // one, which has 5994 and must be cut.
  EXPECT_EQ(ReadFile(newest + "/SDK_20310101100000_2.log"), texts["SDK_20310101100000_2.log"]);
  EXPECT_EQ(ReadFile(newest + "/Temperature_(A)_203101.log"), texts["Temperature_(A)_203101.log"]);
  const std::string part = ReadFile(newest + "/SDK_20310101090000_1.log");
  const std::string& older = texts["SDK_20310101090000_1.log"];
  ASSERT_FALSE(part.empty());
  ASSERT_LT(part.size(), older.size());
  EXPECT_TRUE(older.ends_with(part));
  // The byte in front of the collected part is a line end, so the part starts with a whole line.
  // The index is valid because the part was found to be shorter than the file.
  EXPECT_EQ(older[older.size() - part.size() - 1], '\n');
  EXPECT_FALSE(fs::exists(newest + "/SDK_20310101080000_0.log"));
  // The status is that of the link itself, so a copied link would be found as well, even one that
  // points nowhere.
  EXPECT_FALSE(fs::exists(fs::symlink_status(newest + "/SDK_20310101110000_9.log")));
  // This is the system's text for ELOOP, which opening a file gives when it is a link and links
  // are not to be followed.
  EXPECT_TRUE(log_->Contains("copy_file\u3000filesystem err : [Too many levels of symbolic links]"));
  EXPECT_TRUE(log_->Contains("SDK_20310101090000_1.log: its newest " + std::to_string(part.size()) + " bytes collected"));
  EXPECT_TRUE(log_->Contains("1 older log files not collected (a snapshot takes 4096 bytes of logs)"));

  // The log folder is as it was; the file being written is the same file.
  for (const LogFile& f : files) EXPECT_EQ(ReadFile(logs + "/" + f.name), texts[f.name]) << f.name;
  struct stat after {};
  ASSERT_EQ(::stat(writing.c_str(), &after), 0);
  // The same inode and a size that has not shrunk show that the log in use was neither replaced
  // nor cut while snapshots were made.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GE(after.st_size, before.st_size);
}

TEST_F(Snapshot, MissingDeviceNameGivesEmptyLineAndArgument) {
  InstallHelpers(false, true);
  // Removed before the first call of Common(), so the object never sees a device name.
  fs::remove(root_.InstallDir() + "/PRINTERS.INI");
  // The two steps are called directly here, without MakeSnapShotLog(), so the folder has to be
  // made by hand.
  fs::create_directories(folder_);
  ASSERT_TRUE(Common().WriteSnapshotReqFile(2, folder_.c_str()));
  EXPECT_EQ(ReadFile(root_.root() + "/Library/Logs/QUORVEX/SNAPSHOT/SnapshotReq_ABC123.txt"), "\n" + folder_ + "\n");
  int pid = 0;
  ASSERT_TRUE(Common().CallTavelinForSnapshot(2, folder_.c_str(), &pid));
  ASSERT_GT(pid, 0);
  int status = -1;
  // The call only starts the program and hands back its process id; the caller has to wait for it,
  // and only then is the argument file complete.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string tavelin = nsdk::names::InstallFile("Utilities/Tavelin.app/Contents/MacOS/Tavelin");
  // The missing name is passed as an empty argument and not left out, so /F and what follows keep
  // their places.
  EXPECT_EQ(ReadFile(folder_ + "/Tavelin_args.txt"), tavelin + "\n/P\n\n/F\nsnaplogsave\n/P1\n" + folder_ + "\n");
}

}  // namespace
}  // namespace qx770::test
