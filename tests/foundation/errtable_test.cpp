// Error levels from the error table, the error state without an error code,
// and the diagnostics.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CommonUtility.h"
#include "log_capture.h"
#include "nsdk_store.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::TempRoot;

class ErrTableTest : public ::testing::Test {
 protected:
  void LoadTable(const std::string& table) {
    root.WriteInstallFile("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=" + root.InstallDir() + "/data\n");
    root.WriteInstallFile("data/ErrorTable.tbl.utf8", table);
    cu.ReadMessageTbl();
  }
  TempRoot root;
  CommonUtility cu;
};

TEST_F(ErrTableTest, LevelsAreLookedUpByLowerCaseHex) {
  LoadTable("[d003500c]\nLevel=3\n[D0035001]\nLevel=2\n[00000010]\nLevel=70000\n[00000011]\nLevel=-1\n"
            "[00000012]\nLevel=6\n");
  EXPECT_EQ(cu.GetErrLevel(0xD003500C), 3);
  EXPECT_EQ(cu.GetErrLevel(0xD0035001), 9);  // the table spells it in upper case
  EXPECT_EQ(cu.GetErrLevel(0), 9);
  EXPECT_EQ(cu.GetErrLevel(0x10), 9);
  EXPECT_EQ(cu.GetErrLevel(0x11), 9);
  EXPECT_EQ(cu.GetErrLevel(0x12), 6);
}

TEST_F(ErrTableTest, MissingTableThrowsAndLeavesTheTreeEmpty) {
  LoadTable("[d003500c]\nLevel=3\n");
  root.WriteInstallFile("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=" + root.InstallDir() + "/nowhere\n");
  EXPECT_ANY_THROW(cu.ReadMessageTbl());
  EXPECT_EQ(cu.GetErrLevel(0xD003500C), 9);
}

class ErrorStateTest : public ErrTableTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nsdk::store::Create());
    LoadTable("[00000a06]\nLevel=6\n[00000a07]\nLevel=7\n[00000a05]\nLevel=5\n[d0035005]\nLevel=5\n"
              "[d0035008]\nLevel=8\n");
  }
  void TearDown() override { nsdk::store::Remove(); }
};

TEST_F(ErrorStateTest, ErrorStateWithoutAnyLowLevelCode) {
  ASSERT_TRUE(cu.SetHeetStatus(4, 0xA06));
  ASSERT_TRUE(cu.SetJamStatus(4, 0xA07));
  ASSERT_TRUE(cu.SetEtcStatus(4, 0x1234));  // unknown: level 9
  unsigned codes[16] = {};
  ASSERT_TRUE(cu.SetDwErrorCode(4, codes));
  EXPECT_TRUE(cu.IsErrorWithoutErrCode(4, VQSINFO_SALLPRNERR));
  EXPECT_FALSE(cu.IsErrorWithoutErrCode(4, VQSINFO_SALLEND));

  codes[0] = 0xD0035008;
  codes[2] = 0xD0035005;
  ASSERT_TRUE(cu.SetDwErrorCode(4, codes));
  LogCapture log(root);
  EXPECT_FALSE(cu.IsErrorWithoutErrCode(4, VQSINFO_SALLPRNERR));
  EXPECT_TRUE(log.Contains("&&&&&&&& dwErrCode[2] = d0035005"));

  codes[2] = 0;
  ASSERT_TRUE(cu.SetDwErrorCode(4, codes));
  ASSERT_TRUE(cu.SetJamStatus(4, 0xA05));
  EXPECT_FALSE(cu.IsErrorWithoutErrCode(4, VQSINFO_SALLPRNERR));
  EXPECT_TRUE(log.Contains("&&&&&&&& uiJamStatus = 00000a05 level = 5"));
}

TEST_F(ErrorStateTest, UnreadableStatusCountsAsNoError) {
  EXPECT_TRUE(cu.IsErrorWithoutErrCode(17, VQSINFO_SALLPRNERR));
}

TEST(Diagnostics, LongBitOutput) {
  struct Case {
    const char* out;
    bool is64;
  } cases[] = {{"64\n", true}, {"32\n", false}, {"", true}, {"32\n64\n", true}, {"garbage\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    std::string text = c.out;
    std::FILE* f = ::fmemopen(text.data(), text.size(), "r");
    if (text.empty()) f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(nsdk::detail::LongBitIs64(f), c.is64);
    std::fclose(f);
  }
}

TEST(Diagnostics, ThisMachineAndTheMemoryLine) {
  TempRoot root;
  LogCapture log(root);
  CommonUtility cu;
  EXPECT_EQ(cu.IsRunningOnX64(), sizeof(long) == 8);
  EXPECT_TRUE(log.Contains(sizeof(long) == 8 ? "OS = 64bit" : "OS = 32bit"));
  cu.OutputMemoryLog("main", false);
  // The figure is the peak resident size in KiB, as the kernel's VmHWM line
  // gives it (read after the record: the peak only grows).
  std::string text = log.Text();
  const std::string head = "CommonUtility::OutputMemoryLog()main Process:maxrss[";
  auto at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  long logged = std::strtol(text.c_str() + at + head.size(), nullptr, 10);
  EXPECT_EQ(text.compare(text.find(']', at + head.size()), 5, "] KiB"), 0);
  std::string status = qx770::test::ReadFile("/proc/self/status");
  auto hwm = status.find("VmHWM:");
  ASSERT_NE(hwm, std::string::npos);
  long peakKiB = std::strtol(status.c_str() + hwm + 6, nullptr, 10);
  // The kernel's maximum resident size and VmHWM are kept apart (threads that
  // ended, the address space of a spawned child before its exec) and may
  // differ a little; a unit error would differ a thousandfold.
  EXPECT_GT(logged, 0);
  EXPECT_LE(logged, peakKiB * 2);
  EXPECT_GE(logged * 2, peakKiB);  // not bytes, not MiB
}

}  // namespace
