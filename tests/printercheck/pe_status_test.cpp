// The print-engine status analysis: error codes from the engine's text,
// ink codes, deemed and undefined codes, events, the print-engine error
// log, snapshots, printer-error notices, head cleaning and ink exchanges.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "checker_fixture.h"
#include "daemon_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class PeStatus : public CheckerTest {
 protected:
  void SetUp() override {
    CheckerTest::SetUp();
    GetLocalTime(&now_);
  }
  // This month's print-engine error log of printer 1.
  std::string PeLog() {
    char name[64];
    std::snprintf(name, sizeof name, "PE.%s.%04d%02d.log", kSerial, now_.wYear, now_.wMonth);
    return LogFile(name);
  }
  // The codes of the log's lines, in order.
  std::vector<std::string> PeLogCodes() {
    std::vector<std::string> codes;
    std::string text = PeLog();
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      // date,time,ms,id,code,message,
      std::size_t field = 0, pos = 0;
      for (; field < 4 && pos != std::string::npos; ++field) pos = line.find(',', pos) + 1;
      codes.push_back(line.substr(pos, 8));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return codes;
  }
  std::vector<unsigned> StoredStatus() {
    const strPrinterStateType r = Record();
    return std::vector<unsigned>(r.pe.peStatus, r.pe.peStatus + 16);
  }
  static std::vector<unsigned> Words(std::initializer_list<unsigned> w) {
    std::vector<unsigned> v(w);
    v.resize(16, 0);
    return v;
  }
  UsbNtChgSts Engine(std::initializer_list<unsigned> words, const char* text = "") {
    UsbNtChgSts n = IdleNotice();
    SetSts(n, words);
    std::snprintf(n.STSErr, sizeof n.STSErr, "%s", text);
    return n;
  }
  // The printer-error notices: to the USB side at once (the printer drops
  // what it holds), to the job thread once the printer has answered that
  // drop (the main side's answer handler takes the notice held in the
  // printer's record; here the test does).
  void ExpectPrinterError(unsigned kind) {
    Frame toUsb = NextOf(*usb_, {MCD_MAIN_NT_PRNERR});
    EXPECT_EQ(toUsb.body, U32s({kind}));
    std::uint32_t held = 99;
    {
      std::lock_guard<std::mutex> g(records_);
      EXPECT_TRUE(Slot(1).TakeHeldPrinterError(held, true, nsdk::clk::Now()));
    }
    EXPECT_EQ(held, kind);
  }
  // An idle printer whose error list is never asked for (it is not looked at here).
  void Ready() {
    OnlinePrinter();
    {
      std::lock_guard<std::mutex> g(records_);
      Slot(1).SetErrListSend(false);
    }
    Notice(IdleNotice());
  }
  _SYSTEMTIME now_{};
};

TEST_F(PeStatus, ErrorCodeFromTheEnginesText) {
  struct Case {
    unsigned word;
    std::string field;  // the 32-byte field and what follows it
    unsigned expected;
  } cases[] = {
      {40800, "ERR-12x", 40812},
      {40800, "ERR-", 40800},
      {40800, "no error text", 40800},
      {40800, "abcERR-7ERR-9", 40807},
      {40800, "ERR-1", 0},  // 40801 is not shown: dropped
      {40800, "ERR-999999999", 40800u + 999999999u},
      {40800, "ERR-1234567890", 40800},  // over nine digits
      {40800, "ERR-0000000012", 40800},
      {40800, std::string(28, 'x') + "ERR-12", 40800},  // the digits lie beyond the field
      {40801, "", 0},
      {10001, "ERR-12", 10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    char buffer[64] = {};
    std::memcpy(buffer, c.field.data(), std::min<std::size_t>(c.field.size(), sizeof buffer));
    EXPECT_EQ(Checker().CheckPeError(1, c.word, buffer), c.expected);
  }
  EXPECT_TRUE(log_->Contains("out_Status = 00009f6c"));
  EXPECT_TRUE(log_->Contains("error number of 10 digits after \"ERR-\" not taken"));
}

TEST_F(PeStatus, InkCodesFromTheRemains) {
  struct Case {
    const char* what;
    std::vector<unsigned> in;
    int k, c, m, y;
    bool flagBefore;
    std::vector<unsigned> out;
    bool flagAfter;
  } cases[] = {
      {"black empty", {10001}, 0, 50, 50, 50, true, {10001, 40012}, true},
      {"replace code", {10001, 40101}, 0, 50, 50, 50, true, {10001, 40102}, true},
      {"reported by the engine", {10001, 40002, 40012}, 0, 50, 50, 50, true, {10001, 40002}, true},
      {"stopped engine", {10003}, 0, 50, 50, 50, true, {10003}, false},
      {"stopped, replace code", {10003, 40101}, 0, 50, 50, 50, true, {10003, 40102}, false},
      {"all empty", {10001}, 0, 0, 0, 0, true, {10001, 40012, 40013, 40014, 40015}, true},
      {"cleaning sets the flag", {10004}, 0, 50, 50, 50, false, {10004, 40012}, true},
      {"flag clear", {10046}, 0, 50, 50, 50, false, {10046}, false},
      {"no words", {}, 0, 50, 50, 50, true, {40012}, true},
      {"mixed", {10001, 40101, 40005}, 0, 50, 50, 0, true, {10001, 40005, 40102}, true},
      {"full list", std::vector<unsigned>(16, 10007), 0, 50, 50, 50, true, std::vector<unsigned>(16, 10007), true},
      {"zero code kept", {10001, 40013}, 50, 0, 50, 50, true, {10001, 40013}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(records_);
      Slot(1).SetInkCheckFlag(c.flagBefore);
    }
    UsbNtChgSts n = IdleNotice();
    n.RIJb = c.k;
    n.RIJc = c.c;
    n.RIJd = c.m;
    n.RIJe = c.y;
    unsigned words[16] = {};
    std::copy(c.in.begin(), c.in.end(), words);
    Checker().ConvertPEInkStatus(1, words, n);
    std::vector<unsigned> expected = c.out;
    expected.resize(16, 0);
    EXPECT_EQ(std::vector<unsigned>(words, words + 16), expected);
    std::lock_guard<std::mutex> g(records_);
    EXPECT_EQ(Slot(1).GetInkCheckFlag(), c.flagAfter);
  }
}

TEST_F(PeStatus, DeemedAndUndefinedCodesAreMerged) {
  auto cells = [](std::initializer_list<unsigned> codes) {
    std::vector<cell> v;
    for (unsigned code : codes) v.push_back(cell{code, 9, ""});
    return v;
  };
  std::vector<cell> list = cells({0xA2F5, 0xA2F5, 60001, 0xA318, 10001, 0xA2F1, 0});
  Checker().CheckUndefinedPEError(1, &list);
  const unsigned merged[] = {0xA2F1, 0, 0xFFFFFFFFu, 0, 10001, 0xA2F1, 0};
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].code, merged[i]) << i;
  EXPECT_EQ(list[2].level, 9u);  // the level stays what it was
  // While the printer is serviced, codes without an entry stay as they are.
  {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).SetMaintenanceFlag(true);
  }
  list = cells({60001, 0xA318, 60002});
  Checker().CheckUndefinedPEError(1, &list);
  EXPECT_EQ(list[0].code, 60001u);
  EXPECT_EQ(list[1].code, 0xFFFFFFFFu);
  EXPECT_EQ(list[2].code, 60002u);
}

TEST_F(PeStatus, EngineErrorFromItsTextRaisesLogsNotifiesAndSnapshots) {
  Ready();
  Notice(Engine({10001, 40800}, "ERR-12x"));
  EXPECT_EQ(StoredStatus(), Words({10001, 40812}));
  Frame ev = HostEvent();
  EXPECT_EQ(U32(ev.body, 157), 40812u);
  EXPECT_EQ(U32(ev.body, 161), 1u);
  EXPECT_EQ(PeLogCodes(), (std::vector<std::string>{"00009f6c"}));
  EXPECT_NE(PeLog().find(",E-9F6C,00009f6c,Print-engine error 12: the print head must be checked.,\n"),
            std::string::npos)
      << PeLog();
  EXPECT_TRUE(log_->Contains("[1] MakeSnapShotLog called"));
  ExpectPrinterError(1);
  // The same status again is nothing new.
  Notice(Engine({10001, 40800}, "ERR-12x"));
  EXPECT_EQ(PeLogCodes().size(), 1u);
  EXPECT_EQ(log_->Count("[1] MakeSnapShotLog called"), 1);
  // Gone: its event is cleared.
  Notice(Engine({10001}));
  ev = HostEvent();
  EXPECT_EQ(U32(ev.body, 157), 40812u);
  EXPECT_EQ(U32(ev.body, 161), 2u);
  EXPECT_EQ(Record().dwErrorCode[0], 0u);
}

TEST_F(PeStatus, HiddenCodesAreDroppedAndTheListHasNoGaps) {
  Ready();
  Notice(Engine({40801, 10001, 40800}, "ERR-1"));
  EXPECT_EQ(StoredStatus(), Words({10001}));
  EXPECT_EQ(Record().dwErrorCode[0], 0u);
  EXPECT_TRUE(PeLogCodes().empty());
}

TEST_F(PeStatus, DeemedAndUndefinedCodesAreLoggedOnceWhileTheyStay) {
  Ready();
  const UsbNtChgSts deemed = Engine({10001, 0xA2F5, 0xA2F5, 60001, 60002});
  Notice(deemed);
  // One 0xA2F1 and one 0xFFFFFFFF, with no empty word between the codes.
  EXPECT_EQ(StoredStatus(), Words({10001, 0xA2F1, 0xFFFFFFFFu}));
  EXPECT_EQ(PeLogCodes(), (std::vector<std::string>{"0000a2f5", "ffffffff"}));
  EXPECT_NE(PeLog().find(",E-FFFF,ffffffff,An undefined print-engine error occurred.,\n"), std::string::npos);
  EXPECT_NE(PeLog().find(",none,0000a2f5,none,\n"), std::string::npos);
  ExpectPrinterError(1);  // level 2
  // Reported again: no new lines.
  Notice(deemed);
  EXPECT_EQ(PeLogCodes().size(), 2u);
  // Gone and back: logged again.
  Notice(Engine({10001}));
  Notice(deemed);
  EXPECT_EQ(PeLogCodes().size(), 4u);
  // A deemed-undefined code gets its own line and stands as 0xFFFFFFFF.
  Notice(Engine({10001}));
  Notice(Engine({10001, 0xA318}));
  EXPECT_EQ(StoredStatus(), Words({10001, 0xFFFFFFFFu}));
  EXPECT_EQ(PeLogCodes().back(), "0000a318");
  EXPECT_EQ(PeLogCodes().size(), 5u);
}

TEST_F(PeStatus, UnknownCodesStayWhileThePrinterIsServiced) {
  Ready();
  {
    std::lock_guard<std::mutex> g(records_);
    Slot(1).SetMaintenanceFlag(true);
  }
  Notice(Engine({10001, 60001}));
  EXPECT_EQ(StoredStatus(), Words({10001, 60001}));
  EXPECT_TRUE(PeLogCodes().empty());
  EXPECT_EQ(Record().dwErrorCode[0], 0u);  // no table entry: no event
}

TEST_F(PeStatus, InkCodesBecomeWarningsAndTheMostSeriousNewCodeIsNotified) {
  Ready();
  UsbNtChgSts n = Engine({10001});
  n.RIJb = 0;  // black is empty; the engine says nothing of it
  Notice(n);
  EXPECT_EQ(StoredStatus(), Words({10001, 40012}));
  EXPECT_EQ(U32(HostEvent().body, 157), 40012u);
  ExpectPrinterError(0);  // level 4
  // An engine error and another ink warning together: the error is told.
  SetSts(n, {10001, 40800, 40004});
  std::snprintf(n.STSErr, sizeof n.STSErr, "ERR-12");
  Notice(n);
  ExpectPrinterError(1);
  EXPECT_TRUE(NothingMoreToJob());
  // Every word gone: every event with a table entry is cleared.
  SetSts(n, {});
  n.RIJb = 100;
  Notice(n);
  EXPECT_EQ(StoredStatus(), Words({}));
  EXPECT_EQ(Record().dwErrorCode[0], 0u);
}

TEST_F(PeStatus, HeadCleaningStartAndEnd) {
  Ready();
  struct Step {
    std::initializer_list<unsigned> words;
    int jobFlag;       // -1: no notice to the job thread
    bool usbExecute;   // the head-cleaning notice to the USB side
  } steps[] = {
      {{10004}, 0, false},         // started from ready
      {{10001}, 1, true},          // ended, ready again
      {{10004}, 0, false},
      {{10003}, -1, true},         // ended, not ready
      {{10046}, -1, false},
      {{10004}, -1, false},        // started from neither ready nor 10023
      {{10023}, -1, true},
      {{10004, 40002}, 0, false},  // started from 10023
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(*s.words.begin());
    Notice(Engine(s.words));
    if (s.jobFlag >= 0) {
      Frame f = NextOf(*job_, {MCD_JOB_NT_HEAD_CLEANING});
      EXPECT_EQ(f.body, U32s({1, static_cast<unsigned>(s.jobFlag)}));
    }
    EXPECT_TRUE(NothingMoreToJob());
    const int executes = CountFromCommonToUsb(MCD_USB_NT_EXECHEADCLEANING);
    EXPECT_EQ(executes, s.usbExecute ? 1 : 0);
  }
}

TEST_F(PeStatus, InkExchangesWhileThePrinterIsUp) {
  Ready();
  const std::string exchanges = "Consumables_exchanges_" + std::string(kSerial) + ".csv";
  const std::string consumables = "Consumable_" + std::string(kSerial) + ".tmp";
  struct Step {
    unsigned char mc;
    int k, c, m, y;
    int lines;
    const char* file;
  } steps[] = {
      {2, 100, 20, 100, 100, 0, "20,100,100,100,100,\n"},
      {2, 100, 95, 100, 100, 1, "95,100,100,100,100,\n"},
      {2, 100, 90, 100, 100, 1, "90,100,100,100,100,\n"},
      {1, 100, 10, 100, 100, 1, "90,100,100,100,100,\n"},  // machine status below 2: untouched
      {2, 100, 90, 30, 100, 1, "90,30,100,100,100,\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.file);
    UsbNtChgSts n = IdleNotice();
    n.MCStatus = s.mc;
    n.RIJb = s.k;
    n.RIJc = s.c;
    n.RIJd = s.m;
    n.RIJe = s.y;
    Notice(n);
    const std::string text = LogFile(exchanges);
    EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), s.lines) << text;
    EXPECT_EQ(InstallFileText(consumables), s.file);
    EXPECT_EQ(Record().pe.inkRemain[1], s.c);  // the record takes every notice's remains
  }
  EXPECT_NE(LogFile(exchanges).find(",INK_C,95,20,"), std::string::npos);
}

}  // namespace
}  // namespace qx770::test
