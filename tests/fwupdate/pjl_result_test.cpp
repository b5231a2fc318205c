// The printer's answer to the server's own ink reading: the result notice
// of the USB side, its result file in data/temp, the decoding of an answer
// given in hexadecimal, and what the ink answer changes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "SdkMainMessageReceive.h"
#include "common_fixture.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "standin_record.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

const std::string kNewInk = "@PJL INFO READINK\r\ncommandline[IDREADINK] << ReadData >> \r\n59 59\r\n\x0c";
const std::string kOldInk = "@PJL INFO READINK\r\ncommandline[IDREADINK] << ReadData >> \r\n58 58\r\n\x0c";

std::string Hex(const std::string& text) { return standin::Hex(text.data(), text.size()); }

std::string Convert(const std::string& raw) {
  std::vector<char> out(raw.size() + 1, 'x');
  SdkMainMessageReceive::NtPjlfrsConvertData(raw.size(), raw.data(), out.data());
  return std::string(out.data());
}

TEST(PjlResultText, AnswersInHexadecimalAreDecoded) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain answer\r\n", "plain answer\r\n"},
      {"@PJL RESULT=\"4142\"\r\n", "AB"},
      {"RESULT=\"4142\x0c\x0a" "4344", "AB"},          // the end mark ends it
      {"RESULT=\"414", "A"},                           // an odd digit at the end is left
      {"RESULT=\"41zz42\"", "A"},                      // not a pair of hexadecimal digits: the text ends
      {"RESULT=\"", ""},
      {std::string("ab\0RESULT=\"41\"", 14), "ab"},    // the key lies behind the text's end
      {"RESULT=\"" + Hex(kNewInk) + "\"", kNewInk},
  };
  for (const auto& [raw, text] : cases) EXPECT_EQ(Convert(raw), text) << raw;
  char empty[1] = {'x'};
  SdkMainMessageReceive::NtPjlfrsConvertData(0, nullptr, empty);  // an empty answer without a buffer
  EXPECT_EQ(empty[0], '\0');
  EXPECT_EQ(SdkMainMessageReceive::SearchStringData("abcabc", "ca"), 2);
  EXPECT_EQ(SdkMainMessageReceive::SearchStringData("abc", "x"), -1);
}

class PjlResult : public CommonTest {
 protected:
  void SetUp() override {
    CommonTest::SetUp();
    root_.WriteInstallFile("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=/Library/Application Support/QUORVEX/QX770\n");
    receive_ = std::make_unique<SdkMainMessageReceive>(&settings_);
    receive_->SetPrnInfoMutex(&records_);
    ASSERT_TRUE(receive_->Initialize(slots_.get(), devices_.get()));
  }
  void TearDown() override {
    receive_.reset();
    CommonTest::TearDown();
  }
  // The notice as the USB side sends it for a result file.
  void Notice(const std::string& name, unsigned result = 0, unsigned requester = 0, std::size_t length = 64505) {
    Bytes body(length, 0);
    const unsigned words[4] = {1, result, requester, 64488};
    std::memcpy(body.data(), words, std::min<std::size_t>(sizeof words, length));
    if (length > 16) std::memcpy(body.data() + 16, name.data(), std::min(name.size(), length - 16));
    auto* m = new nsdk::ipc::qdata_();
    m->header.cmd = nsdk::ipc::CodeForPrinter(MCD_USB_NT_PJLFRS, 1);
    m->header.len = static_cast<unsigned short>(length);
    m->body = new unsigned char[length + 1]();
    std::memcpy(m->body, body.data(), length);
    m->internal = true;
    receive_->MessageProc(m, true);
  }
  void Answer(const std::string& text) { root_.WriteInstallFile("data/temp/resultPjl_1.dat", text); }
  unsigned Status() {
    std::lock_guard<std::mutex> g(records_);
    return Slot(1).GetFWUpdateStatus();
  }
  void SetStatus(unsigned s) {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).SetFWUpdateStatus(s);
  }
  bool Raised(unsigned code) {
    std::lock_guard<std::mutex> g(records_);
    return Slot(1).GetEventID(code) != 0;
  }
  std::string Ini() { return ReadFile(root_.InstallDir() + "/QX770.INI"); }

  strIniFileInfo settings_{};
  std::unique_ptr<SdkMainMessageReceive> receive_;
};

TEST_F(PjlResult, InkAnswerMovesTheAwaitedReadingOn) {
  struct Case {
    std::string answer;
    const char* dump;  // the ink mode as the image settings keep it
  } cases[] = {{kNewInk, "YINKDUMPFLG_B=0"},
               {kOldInk, "YINKDUMPFLG_B=1"},
               {"RESULT=\"" + Hex(kNewInk) + "\"", "YINKDUMPFLG_B=0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    Answer(c.answer);
    SetStatus(14);
    Notice("resultPjl_1.dat");
    EXPECT_EQ(Status(), 15u);
    EXPECT_NE(Ini().find(c.dump), std::string::npos) << Ini();
  }
  EXPECT_FALSE(Raised(0x50210007u));
}

TEST_F(PjlResult, LateOrOtherAnswersLeaveTheStatus) {
  // An ink answer after the wait was given up.
  Answer(kNewInk);
  SetStatus(0);
  Notice("resultPjl_1.dat");
  EXPECT_EQ(Status(), 0u);
  EXPECT_TRUE(log_->Contains("[1] ink answer while no ink reading is awaited (status 0)"));
  // Answers that are no ink answer (a version answer; an ink answer
  // without its data, which raises the event of an answer not understood),
  // a client's file, a missing file.
  SetStatus(14);
  Answer("@PJL INFO ID\r\nFIRMWARE=\"1.2.3\"\r\n\x0c");
  Notice("resultPjl_1.dat");
  EXPECT_EQ(Status(), 14u);
  EXPECT_FALSE(Raised(0x50210007u));
  EXPECT_TRUE(log_->Contains("PE Version = 1.2.3"));
  Answer("commandline[IDREADINK] nothing read\r\n");
  Notice("resultPjl_1.dat");
  EXPECT_EQ(Status(), 14u);
  EXPECT_TRUE(log_->Contains("invalid Read Ink format"));
  EXPECT_TRUE(Raised(0x50210007u));
  Answer(kNewInk);
  Notice("resultPjl_1.dat", 0, 1);
  EXPECT_EQ(Status(), 14u);
  Notice("resultPjl_9.dat");
  EXPECT_TRUE(log_->Contains("cant fopen readFilePath =" + root_.InstallDir() + "/data/temp/resultPjl_9.dat"));
  EXPECT_EQ(Status(), 14u);
}

TEST_F(PjlResult, BadNoticesAreRefused) {
  Answer(kNewInk);
  root_.WriteInstallFile("data/x.dat", kNewInk);
  SetStatus(14);
  Notice("../x.dat");  // a name that leaves the folder
  EXPECT_TRUE(log_->Contains("[1] PJL result file name unfit for a file name (8 characters); not read"));
  Notice("resultPjl_1.dat", 0, 0, 12);  // too short for its words
  EXPECT_TRUE(log_->Contains("[1] PJL result notice of 12 bytes dropped"));
  Notice("resultPjl_1.dat", 0, 0, 20);  // a name area cut short: "resu"
  EXPECT_EQ(Status(), 14u);
  // A failed exchange with the printer raises its event.
  Notice("resultPjl_1.dat", 0x40);
  EXPECT_TRUE(log_->Contains("Result is not Success. uiResultCode = 64"));
  EXPECT_TRUE(Raised(0x50210007u));
  EXPECT_EQ(Status(), 14u);
}

}  // namespace
}  // namespace qx770::test
