// The settings file Ostrel.ini: every value required and non-zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CalibLIbFunctions.h"
#include "CommonUtility.h"
#include "calib_fixture.h"

namespace QX770_UNITY_ID {

using calibtest::CalibFixture;
using calibtest::DefaultIni;

struct IniCase {
  const char* name;
  std::string content;
  int expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
// its name instead of a dump of the struct.
void PrintTo(const IniCase& c, std::ostream* os) { *os << c.name; }

// Replaces the first occurrence of from in the default settings.
std::string Edited(const std::string& from, const std::string& to) {
  std::string ini = DefaultIni();
  size_t at = ini.find(from);
  // When from is absent the defaults come back unchanged, so the text passed in must match
  // DefaultIni() exactly, line breaks included.
  if (at != std::string::npos) ini.replace(at, from.size(), to);
  return ini;
}

class SettingsTable : public CalibFixture, public ::testing::WithParamInterface<IniCase> {};

TEST_P(SettingsTable, ReadIniResult) {
  WriteIni(GetParam().content);
  ostrel::IniData ini;
  EXPECT_EQ(ostrel::readINI(ostrel::SettingsPath().c_str(), ini), GetParam().expected);
}

// The dimension is kept in eight bits: 256 becomes 0 and is refused like a written zero, while 300
// becomes 300 - 256 = 44 and is accepted. The lambda makes each name part of a test name, so names
// must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Ostrel, SettingsTable,
    ::testing::Values(
        IniCase{"Valid", DefaultIni(), 0},
        IniCase{"ZKeySpelledZw", Edited("Zy=", "Zw="), -20},
        IniCase{"KeyCaseDiffers", Edited("Xw=", "xw="), -20},
        IniCase{"MissingSection", Edited("[smodHighRange]\nVal=95.0\n", ""), -20},
        IniCase{"Dimension256ReadsZero", Edited("Dimension=3", "Dimension=256"), -20},
        IniCase{"Dimension300ReadsAsByte", Edited("Dimension=3", "Dimension=300"), 0},
        IniCase{"DimensionNotANumber", Edited("Dimension=3", "Dimension=three"), -20},
        IniCase{"LowMaxZero", Edited("Max=5.0", "Max=0"), -20},
        IniCase{"LowMinZero", Edited("Min=0.5", "Min=0.0"), -20},
        IniCase{"HighValTrailingText", Edited("Val=95.0", "Val=95.0x"), -20},
        IniCase{"WhiteNotFinite", Edited("Xw=96.42", "Xw=nan"), -20},
        IniCase{"DuplicateSection", DefaultIni() + "[D50]\nXw=1\n", -20},
        IniCase{"DuplicateKey", Edited("Yw=100.0\n", "Yw=100.0\nYw=99.0\n"), -20},
        IniCase{"LineWithoutEquals", Edited("Yw=100.0\n", "Yw 100.0\n"), -20},
        IniCase{"Empty", "", -20},
        IniCase{"Binary", std::string("\x01\x02[\xff\n=\n", 7), -20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CalibFixture, SettingsValuesAreReadInto8BitDimension) {
  WriteIni(Edited("Dimension=3", "Dimension=300"));
  ostrel::IniData ini;
  ASSERT_EQ(ostrel::readINI(ostrel::SettingsPath().c_str(), ini), 0);
  EXPECT_EQ(ini.polyDimension, 44);
  EXPECT_DOUBLE_EQ(ini.d50Xw, 96.42);
  EXPECT_DOUBLE_EQ(ini.d50Zw, 82.49);
  EXPECT_DOUBLE_EQ(ini.smodHighVal, 95.0);
}

TEST_F(CalibFixture, SettingsFileMissingOrNotAFile) {
  ostrel::IniData ini;
  EXPECT_EQ(ostrel::readINI(Path("nothing.ini").c_str(), ini), -20);
  // A directory exists but holds no settings text, and must give the same result as a missing
  // file.
  EXPECT_EQ(ostrel::readINI(dir_.c_str(), ini), -20);
}

TEST_F(CalibFixture, SettingsPathFollowsInstallationRoot) {
  EXPECT_EQ(ostrel::SettingsPath(), root_.InstallDir() + "/Ostrel.ini");
}

TEST(OstrelHelpers, StrcpySCopiesOnlyWhatFits) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  // With its terminator "abcd" needs five bytes and the buffer has four, so the call must fail
  // before it writes anything. "abc" needs exactly four and fits.
  EXPECT_EQ(ostrel::strcpy_s(buf, sizeof buf, "abcd"), 0xFFFFFFFFu);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(ostrel::strcpy_s(buf, sizeof buf, "abc"), 0u);
  EXPECT_STREQ(buf, "abc");
}

TEST_F(CalibFixture, SettingsPathLongerThanItsBufferIsRefused) {
  // The length comes from many short directory names, because file systems commonly limit a single
  // name to 255 bytes.
  std::string deep = dir_;
  while (deep.size() < 300) deep += "/dddddddddddddddddddddddddddddd";
  std::filesystem::create_directories(deep);
  std::string path = deep + "/Ostrel.ini";
  {
    // The temporary stream is closed at the end of this statement, so the settings are on disk
    // before Initialize() runs. Their content is valid, which leaves the path as the reason for
    // the refusal.
    std::ofstream(path) << DefaultIni();
  }
  ostrel::CommonUtility settings;
  EXPECT_FALSE(settings.Initialize(path.c_str()));
}

}  // namespace
