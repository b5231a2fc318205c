/*
 * Checks how SdkMainMessageTbl turns a UTF-16LE table of error codes into a UTF-8 working file and
 * answers lookups from it. The language variable, QX770.INI and the table must be in place before
 * the object is built, because its constructor does the loading; GetInitFlag then tells whether
 * that worked. MessageTable prepares these in a temporary root, and its tests compare lookups,
 * working files or log text. EventOrder adds a slot of pending events, to check how a list of
 * codes is sorted by time and level.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "SdkMainMessageTbl.h"
#include "log_capture.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::ReadFile;
using qx770::test::TempRoot;

// iconv lowers ol by what it writes, so the buffer size less ol is the length of the result. One
// UTF-8 byte never needs more than two in UTF-16, so the buffer is ample: "[" gets 8 bytes, uses 2
// and leaves ol at 6. Naming the byte order in "UTF-16LE" keeps iconv from adding a mark of its
// own.
std::string ToUtf16Le(const std::string& utf8) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  std::string in = utf8, out(utf8.size() * 4 + 4, '\0');
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

const std::string kBom16 = "\xFF\xFE";

class MessageTable : public ::testing::Test {
 protected:
  // Pins the language, so that the table chosen does not depend on the machine running the test.
  void SetUp() override {
    ::setenv("QX770_PREFERRED_LANGUAGES", "en-GB", 1);
    root_.WriteInstallFile("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=/Library/Application Support/QUORVEX/QX770\n");
  }
  void TearDown() override { ::unsetenv("QX770_PREFERRED_LANGUAGES"); }
  void WriteTable(const std::string& name, const std::string& utf8, bool bom = true) {
    root_.WriteInstallFile(name, (bom ? kBom16 : std::string()) + ToUtf16Le(utf8));
  }
  // log_ is built from root_, so root_ must stay declared before it.
  TempRoot root_;
  LogCapture log_{root_};
};

// The lookups find d003500c but not D001502B: letters in a section name must be in lower case.
const char* kTable =
    "[50210015]\r\nLevel=1\r\nButtons=0\r\nDisplay=1\r\nMessage1=Start-up time-out\r\n"
    "[50210010]\r\nButtons=3\r\nDisplay=abc\r\n"
    "[D001502B]\r\nLevel=2\r\n"
    "[d003500c]\r\nLevel=6\r\nDisplay=0\r\n"
    "[50210002]\r\nLevel=3\r\n"
    "[50210030]\r\nLevel=4\r\nButtons=1\r\n"
    "[50210031]\r\nLevel=5\r\nButtons=2\r\n"
    "[50210032]\r\nLevel=70000\r\n";

TEST_F(MessageTable, FirstSectionRightAfterTheByteOrderMarkLoads) {
  WriteTable("MESSAGE_EN.tbl", kTable);
  SdkMainMessageTbl tbl;
  ASSERT_TRUE(tbl.GetInitFlag());
  EXPECT_TRUE(tbl.CheckErrSection(0x50210015));
  EXPECT_EQ(tbl.GetErrLevel(0x50210015), 1);
  std::string utf8 = ReadFile(tbl.Utf8Path());
  ASSERT_FALSE(utf8.empty());
  // rfind limited to position 0 matches only at the very start, which makes it a starts-with test.
  EXPECT_EQ(utf8.rfind("[50210015]", 0), 0u) << "the mark does not reach the loaded file";
  EXPECT_EQ(ReadFile(tbl.TablePath() + ".tmp").rfind("\xEF\xBB\xBF[50210015]", 0), 0u);
}

// Were two bytes skipped without looking for the mark, the opening bracket would be lost and the
// level would be the default 9.
TEST_F(MessageTable, TableWithoutByteOrderMarkKeepsItsFirstCharacters) {
  WriteTable("MESSAGE_EN.tbl", kTable, false);
  SdkMainMessageTbl tbl;
  ASSERT_TRUE(tbl.GetInitFlag());
  EXPECT_EQ(tbl.GetErrLevel(0x50210015), 1);
}

TEST_F(MessageTable, LookupsAndTheirDefaults) {
  WriteTable("MESSAGE_EN.tbl", kTable);
  SdkMainMessageTbl tbl;
  ASSERT_TRUE(tbl.GetInitFlag());
  struct Case {
    unsigned int code;
    bool section;
    unsigned short level, buttons, display;
  } cases[] = {
      {0x50210015, true, 1, 0, 1},
      {0x50210010, true, 9, 3, 1},   // no Level; Display "abc"
      {0xD001502B, false, 9, 0, 1},  // the table names it in upper case
      {0xD003500C, true, 6, 0, 0},
      {0x12345678, false, 9, 0, 1},  // unknown code
      {0x50210032, true, 9, 0, 1},   // a level beyond 16 bits is no number
  };
  // 70000 does not fit into 16 bits; cutting it would give 70000 - 65536 = 4464, but the default 9
  // is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(tbl.CheckErrSection(c.code), c.section);
    EXPECT_EQ(tbl.GetErrLevel(c.code), c.level);
    EXPECT_EQ(tbl.GetButtons(c.code), c.buttons);
    EXPECT_EQ(tbl.GetErrDisplay(c.code), c.display);
    EXPECT_TRUE(tbl.IsNeedForEventClear(c.code));
  }
}

// 0x50210002 and 0x50210041 both have level 3 yet differ in the result, so the first is exempt by
// its code.
TEST_F(MessageTable, WhichEventsAreSentAgain) {
  WriteTable("MESSAGE_EN.tbl", kTable + std::string("[50210040]\r\nLevel=6\r\n[50210041]\r\nLevel=3\r\n"));
  SdkMainMessageTbl tbl;
  ASSERT_TRUE(tbl.GetInitFlag());
  struct Case {
    unsigned int code;
    bool resend;
  } cases[] = {
      {0x50210002, false},  // never, whatever its level
      {0x50210040, false},  // level 6
      {0x50210041, true},   // level 3
      {0x50210030, true},   // level 4, Buttons 1
      {0x50210031, false},  // level 5, Buttons 2
      {0x12345678, false},  // no section: level 9
  };
  for (const auto& c : cases) EXPECT_EQ(tbl.IsNeedReSendEvent(c.code), c.resend) << std::hex << c.code;
}

TEST_F(MessageTable, LongTextIsConvertedWhole) {
  // Two-byte characters and four-byte surrogate pairs in turn: a text cut
  // into pieces of any fixed size splits some pair or character; the
  // conversion must not lose any.
  std::string text;
  for (int i = 0; i < 700; ++i) text += "\xE5\x8D\xB0\xF0\x9F\x96\xA8";  // 印 and U+1F5A8
  // The section behind the long text shows that reading goes on correctly after it.
  WriteTable("MESSAGE_EN.tbl", "[50210015]\r\nLevel=1\r\nMessage1=" + text + "\r\n[50210016]\r\nLevel=2\r\n");
  SdkMainMessageTbl tbl;
  ASSERT_TRUE(tbl.GetInitFlag());
  EXPECT_NE(ReadFile(tbl.Utf8Path()).find("Message1=" + text + "\r\n"), std::string::npos);
  EXPECT_EQ(tbl.GetErrLevel(0x50210016), 2);
}

// The added "A" is half a UTF-16 unit. In the other case 00 D8 is the high surrogate 0xD800,
// followed by a plain "A" instead of its low half; the explicit length 4 is needed because the
// literal starts with a zero byte.
TEST_F(MessageTable, BrokenUtf16IsReportedAndNotLoaded) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"odd length", kBom16 + ToUtf16Le("[50210015]\r\nLevel=1\r\n") + "A"},
      {"lone surrogate", kBom16 + ToUtf16Le("[50210015]\r\n") + std::string("\x00\xD8\x41\x00", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    root_.WriteInstallFile("MESSAGE_EN.tbl", c.bytes);
    SdkMainMessageTbl tbl;
    EXPECT_FALSE(tbl.GetInitFlag());
    EXPECT_EQ(tbl.GetErrLevel(0x50210015), 9);
    EXPECT_TRUE(log_.Contains("UTF-16LE"));
    EXPECT_TRUE(log_.Contains("error ConvertMessageTblUnicodeToUTF8"));
  }
}

TEST_F(MessageTable, MissingTableLeavesEveryLookupAtItsDefault) {
  SdkMainMessageTbl tbl;
  EXPECT_FALSE(tbl.GetInitFlag());
  EXPECT_TRUE(log_.Contains("create messagetable file:"));
  EXPECT_EQ(tbl.GetErrLevel(0x50210015), 9);
  EXPECT_EQ(tbl.GetButtons(0x50210015), 0);
  EXPECT_EQ(tbl.GetErrDisplay(0x50210015), 1);
  EXPECT_FALSE(tbl.CheckErrSection(0x50210015));
}

TEST_F(MessageTable, WithoutConfiguredFolderTheWorkingFilesGoToTheInstallationFolder) {
  // Takes the place of the file from SetUp, this time without MESSAGE_TBL_PATH.
  root_.WriteInstallFile("QX770.INI", "[SDKMAIN]\nPRNCHKINTERVAL=3000\n");
  WriteTable("MESSAGE_EN.tbl", kTable);
  SdkMainMessageTbl tbl;
  ASSERT_TRUE(tbl.GetInitFlag());
  EXPECT_EQ(tbl.TablePath(), root_.InstallDir() + "/ErrorTable.tbl");
  for (const char* suffix : {"", ".tmp", ".utf8"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tbl.TablePath() + suffix).c_str(), &st), 0) << suffix;
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << suffix;
  }
}

TEST_F(MessageTable, TheUsersLanguagePicksTheTable) {
  WriteTable("MESSAGE_JA.tbl", "[50210015]\r\nLevel=1\r\n");
  WriteTable("MESSAGE_EN.tbl", "[50210015]\r\nLevel=2\r\n");
  WriteTable("MESSAGE_OTHER.tbl", "[50210015]\r\nLevel=3\r\n");
  // A region after the language does not matter, but case does: "EN" falls through to the OTHER
  // table, as "fr-FR" does.
  struct Case {
    const char* language;
    unsigned short level;
  } cases[] = {{"ja", 1}, {"ja-JP", 1}, {"en-GB", 2}, {"en", 2}, {"fr-FR", 3}, {"EN", 3}};
  for (const auto& c : cases) {
    ::setenv("QX770_PREFERRED_LANGUAGES", c.language, 1);
    SdkMainMessageTbl tbl;
    EXPECT_EQ(tbl.GetErrLevel(0x50210015), c.level) << c.language;
  }
}

}  // namespace

#include "CPrinterOpenInformation.h"
#include "MainMessageBodies.h"

namespace QX770_UNITY_ID {

class EventOrder : public MessageTable {
 protected:
  // The base SetUp comes first, as the table object needs its language and INI file. tbl_ is a
  // pointer because a plain member would be built, and would load, before the table is written.
  void SetUp() override {
    MessageTable::SetUp();
    WriteTable("MESSAGE_EN.tbl", "[50210001]\r\nLevel=3\r\n[50210002]\r\nLevel=5\r\n[50210003]\r\nLevel=2\r\n");
    tbl_ = std::make_unique<SdkMainMessageTbl>();
    ASSERT_TRUE(tbl_->GetInitFlag());
  }
  // The events differ in time only by their second.
  void Pending(unsigned int id, unsigned int code, unsigned short second) {
    MainNtEvent notice{};
    notice.eventCode = code;
    notice.localTime = _SYSTEMTIME{2026, 12, 1, 14, 10, 0, second, 0};
    ASSERT_TRUE(slot_.RegisteredEventInfo(id, true, &notice, EventFactor_Sdk));
  }
  // The list is sorted in place and has room for 32 codes. Only zeros at its end are removed, so
  // one left between codes fails the comparison.
  std::vector<unsigned int> Sorted(std::vector<unsigned int> in) {
    unsigned int list[32] = {};
    std::copy(in.begin(), in.end(), list);
    tbl_->SetSortEvtList(1, &slot_, 0, nullptr, list);
    std::vector<unsigned int> out(list, list + 32);
    while (!out.empty() && out.back() == 0) out.pop_back();
    for (size_t i = out.size(); i < 32; ++i) EXPECT_EQ(list[i], 0u);
    return out;
  }
  CPrinterOpenInformation slot_;
  std::unique_ptr<SdkMainMessageTbl> tbl_;
};

// Time decides first: 0x50210001 is oldest and goes last, although its level 3 is below the 5 of
// 0x50210002. At second 5, level 2 precedes level 5.
TEST_F(EventOrder, NewestFirstAndTheLowerLevelFirstAtTheSameTime) {
  Pending(1, 0x50210001, 0);
  Pending(2, 0x50210002, 5);
  Pending(3, 0x50210003, 5);
  EXPECT_EQ(Sorted({0x50210001, 0x50210002, 0x50210003}),
            (std::vector<unsigned int>{0x50210003, 0x50210002, 0x50210001}));
}

// 0x50210002 has a section in the table, so only its missing event keeps it out.
TEST_F(EventOrder, EmptiedEntriesAndCodesWithoutPendingEventAreLeftOut) {
  Pending(1, 0x50210001, 0);
  Pending(3, 0x50210003, 5);
  // A 0 entry in the middle.
  EXPECT_EQ(Sorted({0x50210001, 0, 0x50210003}), (std::vector<unsigned int>{0x50210003, 0x50210001}));
  // A code with no pending event does not cut the list short.
  EXPECT_EQ(Sorted({0x50210001, 0x50210002, 0x50210003}), (std::vector<unsigned int>{0x50210003, 0x50210001}));
}

}  // namespace
