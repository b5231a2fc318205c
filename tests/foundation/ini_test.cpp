// INI access of CommonUtility: typed reads, loading failures, the writer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "CommonUtility.h"
#include "log_capture.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::ReadFile;
using qx770::test::TempRoot;

// The root is declared before the CommonUtility, so the temporary root exists before the object
// under test is built and is destroyed after it.
class IniTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    root.WriteInstallFile(name, content);
    return root.InstallDir() + "/" + name;
  }
  TempRoot root;
  CommonUtility cu;
};

// One row holds the raw text after KEY= and what each of the three typed getters must return for
// it.
struct ValueCase {
  const char* text;
  const char* asString;
  int asInt;
  double asDouble;
};

class IniValueTest : public IniTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(IniValueTest, ConvertsOrFallsBackToTheDefault) {
  const ValueCase& c = GetParam();
  ASSERT_TRUE(cu.Initialize(Write("v.ini", std::string("[SDKMAIN]\nKEY=") + c.text + "\n").c_str()));
  EXPECT_EQ(cu.GetStrIniFileValue("SDKMAIN", "KEY"), c.asString);
  EXPECT_EQ(cu.GetIntIniFileValue("SDKMAIN", "KEY"), c.asInt);
  EXPECT_DOUBLE_EQ(cu.GetDoubleIniFileValue("SDKMAIN", "KEY"), c.asDouble);
}

// Conversion is all or nothing: 12abc gives 0, not 12, and hex is not read as a number. 2147483648
// is one above the largest int, so the int read falls back to 0 while the double read still
// succeeds. Outer blanks are trimmed, but a semicolon after a value stays part of the text.
INSTANTIATE_TEST_SUITE_P(
    Values, IniValueTest,
    ::testing::Values(ValueCase{" 12 ", "12", 12, 12.0}, ValueCase{"12abc", "12abc", 0, 0.0},
                      ValueCase{"0x0C", "0x0C", 0, 0.0}, ValueCase{"-7", "-7", -7, -7.0},
                      ValueCase{"2147483647", "2147483647", 2147483647, 2147483647.0},
                      ValueCase{"2147483648", "2147483648", 0, 2147483648.0}, ValueCase{"3.5", "3.5", 0, 3.5},
                      ValueCase{"", "", 0, 0.0}, ValueCase{"12 ; note", "12 ; note", 0, 0.0},
                      ValueCase{"text", "text", 0, 0.0}));

TEST_F(IniTest, NamesMatchExactly) {
  ASSERT_TRUE(cu.Initialize(Write("a.ini", "[SDKMAIN]\nPRNAUTOCHNG=1\n").c_str()));
  EXPECT_EQ(cu.GetIntIniFileValue("SDKMAIN", "PRNAUTOCHNG"), 1);
  EXPECT_EQ(cu.GetIntIniFileValue("sdkmain", "PRNAUTOCHNG"), 0);
  EXPECT_EQ(cu.GetIntIniFileValue("SDKMAIN", "prnautochng"), 0);
  EXPECT_EQ(cu.GetStrIniFileValue("SDKMAIN", "MISSING"), "");
  EXPECT_EQ(cu.GetIntIniFileValue(nullptr, "PRNAUTOCHNG"), 0);
}

TEST_F(IniTest, ReadsBeforeInitializeGiveDefaults) {
  EXPECT_EQ(cu.GetStrIniFileValue("A", "B"), "");
  EXPECT_EQ(cu.GetIntIniFileValue("A", "B"), 0);
  EXPECT_EQ(cu.GetDoubleIniFileValue("A", "B"), 0.0);
}

TEST_F(IniTest, BrokenFilesLoadAsNothing) {
  // Each text breaks one rule: a repeated key, a repeated section, a line without an equals sign,
  // an empty key, an unclosed section header. In the first two K=1 stands before the fault and
  // must still read as 0, so no partly parsed tree survives.
  const char* broken[] = {"[S]\nK=1\nK=2\n", "[S]\nK=1\n[S]\nJ=2\n", "[S]\nno equals sign\n", "[S]\n=1\n",
                          "[S\nK=1\n"};
  LogCapture log(root);
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(cu.Initialize(Write("b.ini", text).c_str()));
    EXPECT_EQ(cu.GetIntIniFileValue("S", "K"), 0);
    EXPECT_FALSE(cu.SetIntIniFileValue("S", "K", 5));  // no remembered path
  }
  EXPECT_TRUE(log.Contains("CommonUtility::Initialize()"));
  // Every round writes the same b.ini, so the last text is the one left, and the refused setter
  // has not altered it.
  EXPECT_EQ(ReadFile(root.InstallDir() + "/b.ini"), "[S\nK=1\n");
}

TEST_F(IniTest, MissingFileAfterAGoodOneLeavesAnEmptyTree) {
  ASSERT_TRUE(cu.Initialize(Write("a.ini", "[S]\nK=4\n").c_str()));
  LogCapture log(root);
  EXPECT_FALSE(cu.Initialize((root.InstallDir() + "/none.ini").c_str()));
  EXPECT_TRUE(log.Contains("CommonUtility::Initialize()INIファイルが存在しない"));
  EXPECT_EQ(cu.GetIntIniFileValue("S", "K"), 0);
  EXPECT_FALSE(cu.Initialize(nullptr));
  // neither a folder nor a pipe is read as settings, and a pipe does not block
  EXPECT_FALSE(cu.Initialize(root.InstallDir().c_str()));
  // A plain blocking open of a pipe for reading waits until a writer appears, and none ever does
  // here. The load has to refuse it without such an open, or the test would hang.
  std::string fifo = root.InstallDir() + "/fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_FALSE(cu.Initialize(fifo.c_str()));
  EXPECT_TRUE(log.Contains("fifo.ini is not a regular file"));
}

TEST_F(IniTest, OverlongPathKeepsTheTreeButNoPath) {
  std::string dir = root.root() + "/" + std::string(150, 'd');
  std::filesystem::create_directories(dir);
  // The file name fills the path up to exactly 259 characters, less one for the slash. With a root
  // of 40 characters the folder has 40 + 1 + 150 = 191, so the name gets 67.
  std::string path = dir + "/" + std::string(259 - dir.size() - 1, 'f');
  ASSERT_EQ(path.size(), 259u);
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[S]\nK=3\n", f);
    std::fclose(f);
  }
  LogCapture log(root);
  // Here false does not mean that nothing was loaded: K still reads as 3. Only the path is not
  // remembered, which is why the setter below refuses and the file stays as it was.
  EXPECT_FALSE(cu.Initialize(path.c_str()));
  EXPECT_TRUE(log.Contains("INIファイルパスコピーエラー"));
  EXPECT_EQ(cu.GetIntIniFileValue("S", "K"), 3);
  EXPECT_FALSE(cu.SetIntIniFileValue("S", "K", 4));
  EXPECT_EQ(ReadFile(path), "[S]\nK=3\n");
}

TEST_F(IniTest, WriterRewritesWithoutCommentsAndAddsKeysAndSections) {
  std::string path = Write("QX770.INI", "; settings\nTOP=1\n[SDKMAIN]\n# comment\nA = 1\nB=2\n\n[SDKIMAGE01]\nC=3\n");
  ASSERT_TRUE(cu.Initialize(path.c_str()));
  ASSERT_TRUE(cu.SetIntIniFileValue("SDKMAIN", "A", 10));
  ASSERT_TRUE(cu.SetIntIniFileValue("SDKMAIN", "NEW", -4));
  ASSERT_TRUE(cu.SetIntIniFileValue("SDKIMAGE02", "EXEC_CLEANINGJOB", 1));
  // A is replaced in its place, NEW goes to the end of its own section and the unknown section to
  // the end of the file. Keys above the first header stay on top, while comments, blank lines and
  // the spaces around the equals sign are dropped.
  EXPECT_EQ(ReadFile(path), "TOP=1\n[SDKMAIN]\nA=10\nB=2\nNEW=-4\n[SDKIMAGE01]\nC=3\n[SDKIMAGE02]\nEXEC_CLEANINGJOB=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // no temporary file is left behind
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(root.InstallDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(IniTest, WriterAfterFailedInitializeWritesNoFile) {
  EXPECT_FALSE(cu.Initialize((root.InstallDir() + "/none.ini").c_str()));
  EXPECT_FALSE(cu.SetIntIniFileValue("S", "K", 1));
  EXPECT_FALSE(std::filesystem::exists(root.InstallDir() + "/none.ini"));
}

// A write that fails half-way (here: the file-size limit) leaves the old file
// whole and reports the failure.
TEST_F(IniTest, FailedWriteLeavesTheOldFileWhole) {
  // The text comes to 444 bytes, well over the 100 the child may write, so the rewrite cannot fit.
  std::string original = "[SDKMAIN]\nA=1\n";
  for (int k = 0; k < 50; ++k) original += "KEY" + std::to_string(k) + "=" + std::to_string(k) + "\n";
  std::string path = Write("QX770.INI", original);
  ASSERT_TRUE(cu.Initialize(path.c_str()));
  ASSERT_GT(original.size(), 300u);
  // The limit is set in a child because it holds for the whole process and, with the hard limit
  // lowered too, an ordinary process could not raise it again.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the child.
  // Leaving through _exit keeps the child from running the fixture's destructors or the rest of
  // the tests.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(cu.SetIntIniFileValue("SDKMAIN", "A", 2) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 0 means the setter returned false; 1 would mean it claimed success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(path), original);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(root.InstallDir())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
