// Halftone type of a print from PaperDefine.ini and QX770.INI.
#include <gtest/gtest.h>

#include <string>

#include "CommonUtility.h"
#include "log_capture.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::TempRoot;

// Paper type 1 stands in both [01] and [03], with 3 and 5, so a lookup shows which match wins;
// type 2 stands once, with 4.
const char* kPaper =
    "[Elements]\nKeyNum=3\n"
    "[01]\nPaperType=1\nHTTypeNormal=3\n"
    "[02]\nPaperType=2\nHTTypeNormal=4\n"
    "[03]\nPaperType=1\nHTTypeNormal=5\n";
const char* kIni = "[SDKIMAGE02]\nHTTypeNormalSmall=7\n";

class HalftoneTest : public ::testing::Test {
 protected:
  // Members are built in this order, so the temporary root exists before cu and outlives it.
  TempRoot root;
  CommonUtility cu;
  // No ini text here holds 99, so an untouched output can be told from a stored 0.
  unsigned int ht = 99;
};

struct SheetCase {
  unsigned width, length;
  bool small;
};

class SheetSizeTest : public HalftoneTest, public ::testing::WithParamInterface<SheetCase> {};

TEST_P(SheetSizeTest, SmallSheetsTakeThePrinterSmallType) {
  root.WriteInstallFile("PaperDefine.ini", kPaper);
  root.WriteInstallFile("QX770.INI", kIni);
  const SheetCase& c = GetParam();
  // The length is passed before the width, the reverse of their order in SheetCase.
  EXPECT_TRUE(cu.loadHTType(2, c.length, c.width, 0, 2, &ht));
  EXPECT_EQ(ht, c.small ? 7u : 4u);
}

// Both limits are inclusive and hold in either orientation: 1520 by 1020 is small, 1520 by 1021
// fits neither way round, and 1521 by 100 is too long however narrow.
INSTANTIATE_TEST_SUITE_P(Sizes, SheetSizeTest,
                         ::testing::Values(SheetCase{1520, 1020, true}, SheetCase{1020, 1520, true},
                                           SheetCase{1521, 100, false}, SheetCase{1000, 1521, false},
                                           SheetCase{1520, 1021, false}, SheetCase{0, 0, true},
                                           SheetCase{2100, 3000, false}));

// With no ini file written, success and the change from 99 to 0 show that quality 2 is answered
// without them.
TEST_F(HalftoneTest, ImageQuality2NeedsNoFiles) {
  EXPECT_TRUE(cu.loadHTType(1, 3000, 2100, 2, 1, &ht));
  EXPECT_EQ(ht, 0u);
}

TEST_F(HalftoneTest, LastMatchingSectionWins) {
  root.WriteInstallFile("PaperDefine.ini", kPaper);
  root.WriteInstallFile("QX770.INI", kIni);
  EXPECT_TRUE(cu.loadHTType(2, 3000, 2100, 0, 1, &ht));
  EXPECT_EQ(ht, 5u);
  // the object now holds QX770.INI
  EXPECT_EQ(cu.GetIntIniFileValue("SDKIMAGE02", "HTTypeNormalSmall"), 7);
}

TEST_F(HalftoneTest, UnknownPaperLeavesThePlaceAndFails) {
  root.WriteInstallFile("PaperDefine.ini", kPaper);
  root.WriteInstallFile("QX770.INI", kIni);
  LogCapture log(root);
  EXPECT_FALSE(cu.loadHTType(2, 3000, 2100, 0, 9, &ht));
  EXPECT_EQ(ht, 99u);
  EXPECT_TRUE(log.Contains("CommonUtility::loadHTType()[loadHTType] search paperType[9] Fail"));
  EXPECT_FALSE(log.Contains("uiHTType"));
  EXPECT_EQ(cu.GetIntIniFileValue("Elements", "KeyNum"), 3);  // PaperDefine.ini stays loaded
}

// Section [01] matches type 0 with 6, but the absent sections up to 05 read as type 0 and halftone
// 0. They match too, and the last match replaces 6 with 0.
TEST_F(HalftoneTest, KeyNumBeyondTheSectionsMatchesPaperTypeZero) {
  root.WriteInstallFile("PaperDefine.ini", "[Elements]\nKeyNum=5\n[01]\nPaperType=0\nHTTypeNormal=6\n");
  root.WriteInstallFile("QX770.INI", kIni);
  EXPECT_TRUE(cu.loadHTType(2, 3000, 2100, 0, 0, &ht));
  EXPECT_EQ(ht, 0u);
}

// Unlike an unknown paper type, which leaves ht alone, a missing PaperDefine.ini stores 0 as it
// fails.
TEST_F(HalftoneTest, MissingPaperDefinitionsGiveZero) {
  LogCapture log(root);
  EXPECT_FALSE(cu.loadHTType(3, 3000, 2100, 0, 1, &ht));
  EXPECT_EQ(ht, 0u);
  EXPECT_TRUE(log.Contains("[loadHTType] [3] Ini Fail read Fail"));
}

TEST_F(HalftoneTest, MissingPrinterSettingsGiveSmallZeroOrNormal) {
  root.WriteInstallFile("PaperDefine.ini", kPaper);
  LogCapture log(root);
  EXPECT_FALSE(cu.loadHTType(2, 1000, 1000, 0, 2, &ht));
  EXPECT_EQ(ht, 0u);
  // The normal type was already found in PaperDefine.ini, so 4 is stored although the call still
  // reports failure.
  EXPECT_FALSE(cu.loadHTType(2, 3000, 2100, 0, 2, &ht));
  EXPECT_EQ(ht, 4u);
  EXPECT_TRUE(log.Contains("[loadHTType] [2] QX770.ini Fail read Fail"));
}

// A broken KeyNum must not keep the job thread searching for hours.
TEST_F(HalftoneTest, HugeKeyNumIsCut) {
  // The paper type must not be 0 here: absent sections read as type 0 and would overwrite the 2
  // found in [01].
  root.WriteInstallFile("PaperDefine.ini", "[Elements]\nKeyNum=2147483647\n[01]\nPaperType=4\nHTTypeNormal=2\n");
  root.WriteInstallFile("QX770.INI", kIni);
  EXPECT_TRUE(cu.loadHTType(2, 3000, 2100, 0, 4, &ht));
  EXPECT_EQ(ht, 2u);
}

}  // namespace
