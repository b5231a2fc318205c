// The process log: file name, record format, severity threshold, rotation
// and appending.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <atomic>
#include <thread>
#include <vector>

#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "log_capture.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using nsdk::log::Severity;

const Severity kAll[] = {Severity::trace, Severity::debug,   Severity::info,
                         Severity::warning, Severity::error, Severity::fatal};
const char* const kNames[] = {"trace", "debug", "info", "warning", "error", "fatal"};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::vector<fs::path> LogFiles(const std::string& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("SDK_", 0) == 0) files.push_back(e.path());
  return files;
}

class ProcessLog : public ::testing::Test {
 protected:
  // The log file's name is made from the calendar second it is opened in:
  // pinned here, so that a second boundary never falls between a test's
  // preparing a name and the log's opening it.
  static constexpr std::time_t kSecond = 1700000000;
  void SetUp() override { nsdk::clk::PinWallTime(kSecond); }
  void TearDown() override {
    nsdk::log::Shutdown();
    nsdk::clk::PinWallTime(-1);
  }
  // The name of the first log file a process opens in the pinned second.
  std::string FirstFileName() const {
    std::time_t t = kSecond;
    std::tm tmv{};
    localtime_r(&t, &tmv);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tmv);
    return root_.LogDir() + "/SDK_" + stamp + "_0.log";
  }
  qx770::test::TempRoot root_;
};

TEST_F(ProcessLog, FileNameAndRecordFormat) {
  ASSERT_TRUE(nsdk::log::Setup(Severity::info));
  NSDK_LOGF(info, "[%d]text, with, commas", 3);
  std::string file = nsdk::log::CurrentFile();
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(root_.LogDir()));
  EXPECT_TRUE(std::regex_match(fs::path(file).filename().string(), std::regex(R"(SDK_\d{14}_0\.log)"))) << file;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  std::vector<std::string> lines = Lines(qx770::test::ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}),info,([^,]+),([^,]+),(.*))")))
      << lines[0];
  EXPECT_EQ(m[4].str(), "process_log_test::TestBody()[3]text, with, commas");
}

TEST_F(ProcessLog, ThresholdTable) {
  struct Row {
    long long level;
    Severity lowest;
  };
  const Row rows[] = {{1, Severity::trace},  {2, Severity::debug}, {3, Severity::info},   {4, Severity::warning},
                      {5, Severity::error},  {6, Severity::fatal}, {0, Severity::error},  {7, Severity::error},
                      {-1, Severity::error}, {65537, Severity::trace}, {65539, Severity::info}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    Severity threshold = nsdk::log::ThresholdFromLevel(row.level);
    EXPECT_EQ(threshold, row.lowest);
    std::string folder = root_.root() + "/level" + std::to_string(row.level);
    fs::create_directories(folder);
    nsdk::log::Options options;
    options.folder = folder + "/";
    ASSERT_TRUE(nsdk::log::Setup(threshold, options));
    for (int i = 0; i < 6; ++i) nsdk::log::Write(kAll[i], std::string("record-") + kNames[i]);
    std::string text = qx770::test::ReadFile(nsdk::log::CurrentFile());
    for (int i = 0; i < 6; ++i) {
      bool written = text.find(std::string(",") + kNames[i] + ",") != std::string::npos;
      EXPECT_EQ(written, kAll[i] >= row.lowest) << kNames[i];
      EXPECT_EQ(nsdk::log::Enabled(kAll[i]), kAll[i] >= row.lowest) << kNames[i];
    }
  }
}

TEST_F(ProcessLog, RotatesBySizeIntoNumberedFiles) {
  nsdk::log::Options options;
  options.rotationSize = 400;
  ASSERT_TRUE(nsdk::log::Setup(Severity::info, options));
  for (int i = 0; i < 30; ++i) nsdk::log::Write(Severity::error, "record number " + std::to_string(i));
  std::vector<fs::path> files = LogFiles(root_.LogDir());
  ASSERT_GE(files.size(), 3u);
  std::map<int, std::string> byCounter;
  for (const auto& f : files) {
    std::smatch m;
    std::string name = f.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(SDK_\d{14}_(\d+)\.log)"))) << name;
    EXPECT_LT(fs::file_size(f), 400u) << name;
    byCounter[std::stoi(m[1])] = qx770::test::ReadFile(f.string());
  }
  // Counters 0, 1, 2, ... without gaps, and the records in order across them.
  std::string all;
  int expected = 0;
  for (const auto& [counter, text] : byCounter) {
    EXPECT_EQ(counter, expected++);
    all += text;
  }
  std::vector<std::string> lines = Lines(all);
  ASSERT_EQ(lines.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(lines[i].ends_with(",record number " + std::to_string(i))) << lines[i];
}

TEST_F(ProcessLog, KeepsTheFilesOfThisRunBelowTheTotalSize) {
  nsdk::log::Options options;
  options.rotationSize = 300;
  options.maxTotalSize = 700;
  ASSERT_TRUE(nsdk::log::Setup(Severity::info, options));
  for (int i = 0; i < 60; ++i) nsdk::log::Write(Severity::error, "record number " + std::to_string(i));
  std::uintmax_t total = 0;
  for (const auto& f : LogFiles(root_.LogDir())) total += fs::file_size(f);
  EXPECT_LE(total, 700u + 300u);  // the closed files within the total, plus the open one
  EXPECT_NE(qx770::test::ReadFile(nsdk::log::CurrentFile()).find("record number 59"), std::string::npos);
}

// Earlier runs left more log files than the total allows: the oldest go at
// the start, and this run's closed files join them in the same bound. A
// file that some writer holds, a link and other names stay.
TEST_F(ProcessLog, TheClosedFilesOfEveryRunStayWithinTheTotalSize) {
  const std::string logs = root_.LogDir();
  const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  auto earlier = [&](int counter) { return logs + "/SDK_20200101000000_" + std::to_string(counter) + ".log"; };
  for (int i = 0; i <= 5; ++i) {
    std::ofstream(earlier(i)) << std::string(399, 'x') << "\n";
    fs::last_write_time(earlier(i), longAgo + std::chrono::minutes(i));
  }
  // Another writer's file, oldest of all: held as a writer holds it.
  const std::string held = logs + "/SDK_20191231235959_0.log";
  std::ofstream(held) << std::string(399, 'h') << "\n";
  fs::last_write_time(held, longAgo - std::chrono::hours(1));
  const int heldFd = ::open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(heldFd, 0);
  ASSERT_EQ(::flock(heldFd, LOCK_SH), 0);
  std::ofstream(root_.root() + "/target") << "not a log\n";
  fs::create_symlink(root_.root() + "/target", logs + "/SDK_20190101000000_0.log");
  std::ofstream(logs + "/notes.log") << std::string(5000, 'n');

  nsdk::log::Options options;
  options.rotationSize = 500;
  options.maxTotalSize = 1400;
  ASSERT_TRUE(nsdk::log::Setup(Severity::info, options));
  // 2800 bytes before: the four oldest files that are no one's go as the
  // first file opens (this run's closed files later take the place of the
  // others).
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(fs::exists(earlier(i)), i >= 4) << i;
  nsdk::log::Write(Severity::error, "first record");
  // The records of the removals, in this run's files (those of its files
  // that the bound keeps: its oldest may have gone already).
  const std::string firstFile = fs::path(nsdk::log::CurrentFile()).filename().string();
  const std::string runStamp = firstFile.substr(0, firstFile.rfind('_') + 1);
  auto runText = [&] {
    std::string text;
    for (const auto& f : LogFiles(logs))
      if (f.filename().string().rfind(runStamp, 0) == 0 && fs::is_regular_file(fs::symlink_status(f)))
        text += qx770::test::ReadFile(f.string());
    return text;
  };
  const std::string text = runText();
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(nsdk_log::Open\(\)old log file SDK_20200101000000_[0-4]\.log )"
                                                 R"(removed: the closed log files held more than 1400 bytes)")))
      << text;

  for (int i = 0; i < 60; ++i) nsdk::log::Write(Severity::error, "record number " + std::to_string(i));
  std::uintmax_t closed = 0;
  std::set<std::string> names;
  for (const auto& f : LogFiles(logs)) {
    names.insert(f.filename().string());
    if (f != fs::path(nsdk::log::CurrentFile()) && fs::is_regular_file(fs::symlink_status(f))) closed += fs::file_size(f);
  }
  EXPECT_LE(closed, 1400u);
  EXPECT_EQ(names.count("SDK_20191231235959_0.log"), 1u);  // held by its writer
  EXPECT_EQ(names.count("SDK_20190101000000_0.log"), 1u);  // a link, not a log file
  EXPECT_EQ(qx770::test::ReadFile(root_.root() + "/target"), "not a log\n");
  EXPECT_TRUE(fs::exists(logs + "/notes.log"));
  for (int i = 0; i <= 5; ++i) EXPECT_FALSE(fs::exists(earlier(i))) << i;
  // This run's files: the oldest gone, the newest closed one and the file
  // being written kept.
  const std::string current = fs::path(nsdk::log::CurrentFile()).filename().string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(current, m, std::regex(R"(SDK_(\d{14})_(\d+)\.log)"))) << current;
  const int last = std::stoi(m[2]);
  ASSERT_GE(last, 4);
  EXPECT_EQ(names.count("SDK_" + m[1].str() + "_0.log"), 0u);
  EXPECT_EQ(names.count("SDK_" + m[1].str() + "_" + std::to_string(last - 1) + ".log"), 1u);
  EXPECT_NE(runText().find("record number 59"), std::string::npos);
  ::close(heldFd);
}

TEST_F(ProcessLog, ARestartInTheSameSecondAppends) {
  std::string earlier = FirstFileName();
  { std::ofstream(earlier) << "earlier run\n"; }
  ASSERT_TRUE(nsdk::log::Setup(Severity::info));
  nsdk::log::Write(Severity::error, "this run");
  ASSERT_TRUE(fs::equivalent(nsdk::log::CurrentFile(), earlier)) << nsdk::log::CurrentFile();
  std::vector<std::string> lines = Lines(qx770::test::ReadFile(earlier));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_TRUE(lines[1].ends_with(",error,") == false && lines[1].ends_with(",this run")) << lines[1];
}

// The folder is shared by every user: a name planted there by another one
// (a link, a pipe, a file of theirs) is passed over for the next free name,
// and the log says so; what was planted stays as it is.
TEST_F(ProcessLog, NamesTakenByOthersArePassedOver) {
  std::string target = root_.root() + "/elsewhere";
  { std::ofstream(target) << ""; }
  struct Plant {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Plant plants[] = {
      {"a link", [&](const std::string& name) { fs::create_symlink(target, name); }},
      {"a pipe", [](const std::string& name) { ::mkfifo(name.c_str(), 0666); }},
      {"a second name of a file", [&](const std::string& name) { fs::create_hard_link(target, name); }},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    std::string first = FirstFileName();
    std::string second = first.substr(0, first.size() - 6) + "_1.log";
    plant.make(first);
    ASSERT_TRUE(nsdk::log::Setup(Severity::info));
    EXPECT_EQ(fs::path(nsdk::log::CurrentFile()).filename(), fs::path(second).filename());
    nsdk::log::Write(Severity::error, "written under the next name");
    std::string text = qx770::test::ReadFile(second);
    EXPECT_NE(text.find("written under the next name"), std::string::npos);
    EXPECT_NE(text.find("is taken by something not ours"), std::string::npos);
    EXPECT_EQ(qx770::test::ReadFile(target), "");
    struct stat st {};
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_nlink == 1);
    nsdk::log::Shutdown();
    fs::remove(first);
    fs::remove(second);
  }
}

TEST_F(ProcessLog, AFolderThatIsALinkIsNotUsed) {
  std::string outside = root_.root() + "/outside";
  fs::create_directories(outside);
  ::chmod(outside.c_str(), 0755);
  std::string link = root_.root() + "/logs";
  fs::create_directory_symlink(outside, link);
  nsdk::log::Options options;
  options.folder = link + "/";
  EXPECT_FALSE(nsdk::log::Setup(Severity::info, options));
  testing::internal::CaptureStderr();
  nsdk::log::Write(Severity::error, "kept on the console");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::is_empty(outside));

  // Made ready for the other programs: only a folder of our own, opened
  // without following a link; a missing one is made.
  std::string problem;
  EXPECT_FALSE(nsdk::log::PrepareLogFolder(link, problem));
  EXPECT_NE(problem.find("is a symbolic link"), std::string::npos) << problem;
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::string fresh = root_.root() + "/new/Logs/QX770";
  EXPECT_TRUE(nsdk::log::PrepareLogFolder(fresh + "/", problem)) << problem;
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

// An error line that repeats is written at most once a second, and the next
// one written tells how many were left out.
TEST_F(ProcessLog, RepeatedErrorLinesAreThinnedOut) {
  ASSERT_TRUE(nsdk::log::Setup(Severity::info));
  for (int i = 0; i < 500; ++i) {
    nsdk::log::Write(Severity::error, "the same complaint");
    nsdk::log::Write(Severity::info, "an info line");
  }
  nsdk::log::Write(Severity::fatal, "another complaint");
  nsdk::clk::SetScale(1000.0);  // a second passes at once
  nsdk::clk::SleepMs(nsdk::log::kRepeatWindowMs + 100);
  nsdk::clk::SetScale(1.0);
  nsdk::log::Write(Severity::error, "the same complaint");
  std::string text = qx770::test::ReadFile(nsdk::log::CurrentFile());
  // Every one of the 501 is either written or counted in the next one written.
  int lines = 0, counted = 0, info = 0, other = 0;
  for (const std::string& line : Lines(text)) {
    if (line.find("an info line") != std::string::npos) ++info;
    if (line.find("another complaint") != std::string::npos) ++other;
    auto at = line.find("the same complaint");
    if (at == std::string::npos) continue;
    ++lines;
    std::smatch m;
    std::string rest = line.substr(at);
    if (std::regex_match(rest, m, std::regex(R"(the same complaint \((\d+) more left out\))"))) counted += std::stoi(m[1]);
    else EXPECT_EQ(rest, "the same complaint");
  }
  EXPECT_EQ(lines + counted, 501);
  EXPECT_GE(lines, 2);
  EXPECT_LE(lines, 10) << "500 lines written in a moment must be thinned out";
  EXPECT_GT(counted, 0);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(info, 500);  // only errors are thinned out
}

TEST_F(ProcessLog, AMissingFolderSendsRecordsToTheConsole) {
  nsdk::log::Options options;
  options.folder = root_.root() + "/no/such/folder/";
  EXPECT_FALSE(nsdk::log::Setup(Severity::info, options));
  testing::internal::CaptureStderr();
  nsdk::log::Write(Severity::error, "kept on the console");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(",error,"), std::string::npos);
  EXPECT_NE(err.find("kept on the console"), std::string::npos);
  EXPECT_EQ(nsdk::log::CurrentFile(), "");
  EXPECT_FALSE(fs::exists(root_.root() + "/no"));
}

// A test's capture of its own log reads only what was written since its
// last reading: the counts must still take in every record, whether a text
// was counted before or is counted for the first time.
TEST_F(ProcessLog, ATestsCaptureCountsEveryRecordAsTheLogGrows) {
  qx770::test::LogCapture log(root_);
  EXPECT_EQ(log.Count("band lost"), 0);
  EXPECT_FALSE(log.Contains("band lost"));
  for (int i = 0; i < 3; ++i) nsdk::log::Write(Severity::error, "band lost " + std::to_string(i));
  EXPECT_EQ(log.Count("band lost"), 3);
  nsdk::log::Write(Severity::trace, "poll");
  nsdk::log::Write(Severity::info, "band lost 3");
  EXPECT_EQ(log.Count("band lost"), 4);
  EXPECT_EQ(log.Count("band lost"), 4);
  EXPECT_EQ(log.Count("band lost 3"), 1);
  EXPECT_EQ(log.Count("band lost 0"), 1);
  EXPECT_TRUE(log.Contains("poll"));
  EXPECT_NE(log.Tail(1).find("band lost 3"), std::string::npos);
  EXPECT_EQ(log.Tail(1).find("poll"), std::string::npos);
  EXPECT_NE(log.Tail(2).find("poll"), std::string::npos);
  const std::string text = log.Text();
  EXPECT_EQ(Lines(text).size(), 5u) << text;
  // The whole test's log stays in the one file the capture reads.
  EXPECT_EQ(LogFiles(root_.LogDir()).size(), 1u);
}

// Threads of a process log while another sets the log up again (a test's
// fixture, a server reading its settings anew): every record lands whole in
// one of the files, and nothing is torn down under a writer (the thread
// sanitizer run fails on such a race).
TEST_F(ProcessLog, SetupWhileOtherThreadsWriteLosesNoRecord) {
  const std::string folders[] = {root_.root() + "/first/", root_.root() + "/second/"};
  for (const auto& f : folders) fs::create_directories(f);
  nsdk::log::Options options;
  options.folder = folders[0];
  ASSERT_TRUE(nsdk::log::Setup(Severity::info, options));
  constexpr int kWriters = 4;
  constexpr int kRecords = 400;
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([w, &done] {
      for (int i = 0; i < kRecords; ++i)
        nsdk::log::Write(Severity::info, "writer " + std::to_string(w) + " record " + std::to_string(i));
      ++done;
    });
  // Set up again and again until every writer is through, at least a few times.
  for (int round = 1; round < 8 || done.load() < kWriters; ++round) {
    options.folder = folders[round % 2];
    ASSERT_TRUE(nsdk::log::Setup(Severity::info, options));
  }
  for (auto& t : writers) t.join();
  std::set<std::string> seen;
  int lines = 0;
  for (const auto& f : folders)
    for (const auto& file : LogFiles(f))
      for (const auto& line : Lines(qx770::test::ReadFile(file.string()))) {
        ++lines;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(,info,[^,]+,[^,]+,(writer \d+ record \d+)$)"))) << line;
        seen.insert(m[1].str());
      }
  EXPECT_EQ(lines, kWriters * kRecords);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRecords));
  // Shut down, records go to the console again; a later Setup writes files.
  nsdk::log::Shutdown();
  EXPECT_EQ(nsdk::log::CurrentFile(), "");
  testing::internal::CaptureStderr();
  nsdk::log::Write(Severity::error, "after the shutdown");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("after the shutdown"), std::string::npos);
  options.folder = folders[0];
  ASSERT_TRUE(nsdk::log::Setup(Severity::info, options));
  nsdk::log::Write(Severity::info, "set up again");
  EXPECT_NE(qx770::test::ReadFile(nsdk::log::CurrentFile()).find("set up again"), std::string::npos);
}

TEST(ProcessLogPrefix, FileAndFunction) {
  EXPECT_EQ(nsdk::log::Prefix("/a/b/nsdk_ipc.cpp", "Send"), "nsdk_ipc::Send()");
  EXPECT_EQ(nsdk::log::Prefix("CommonMethod.cpp", "SendSocketMessage"), "CommonMethod::SendSocketMessage()");
  EXPECT_EQ(nsdk::log::Format("[%d]%s", 7, "x"), "[7]x");
  EXPECT_EQ(nsdk::log::Format("%s", std::string(3000, 'y').c_str()).size(), 3000u);
}

}  // namespace
