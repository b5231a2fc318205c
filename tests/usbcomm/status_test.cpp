// The device-ID poll: the status-change notice and its layout, what counts
// as a change, force print, and device IDs that are incomplete or malformed.
#include <cstring>

#include "SdkUsbCommStateMonitor.h"
#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Checks how device IDs become status notices, first end to end and then function by function. The
// UsbCommTest cases edit the simulated printer, let the communicator's thread poll it, and read
// the resulting frames from the main receiver. The others call GetDataParam and
// isChangePrinterStatus directly, with no printer or thread. Start must come first in the live
// cases, because it consumes the first status notice and so leaves a known state to compare
// against.
std::string TextAt(const Bytes& b, std::size_t off, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(b.data() + off), n);
  return s.substr(0, s.find('\0'));
}

TEST_F(UsbCommTest, StatusChangeNoticeLayoutAndWhatCountsAsAChange) {
  Start(3);
  // A fatal assertion inside Start returns from Start alone, so the test has to stop itself here.
  ASSERT_FALSE(HasFatalFailure());
  // An unchanged printer: no notice.
  EXPECT_EQ(CountDuring(MCD_USB_NT_CHGSTS, 5), 0);

  // Both values change under one guard, so one poll sees them together. Set one after the other,
  // they could give two notices, the first with the old ink levels.
  SetSim({{"cutcount", "513"}, {"ink", "10,20,30,40"}});
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CHGSTS, f));
  // The printer number less one sits in bits 8-11: 0xA014 | (2 << 8) = 0xA214.
  EXPECT_EQ(f.header.cmd, 0xA214);  // printer 3
  ASSERT_EQ(f.body.size(), 343u);
  EXPECT_EQ(TextAt(f.body, 0, 32), "QUORVEX");
  EXPECT_EQ(TextAt(f.body, 64, 32), "QX770");
  EXPECT_EQ(TextAt(f.body, 192, 32), "PRN03");
  EXPECT_EQ(Le16At(f.body, 326), 513);
  // The four ink levels are 32-bit words from offset 294, so the last is at 294 + 3 * 4 = 306.
  EXPECT_EQ(Le32At(f.body, 294), 10u);
  EXPECT_EQ(Le32At(f.body, 306), 40u);
  {
    // The printer state is shared with the driver, so it is read under the guard. The block ends
    // before CountDuring, which takes the guard again through Reads.
    harrowin::sim::Guard g(state_);
    EXPECT_EQ(f.body[312], Sim().mcStatus);
    EXPECT_EQ(Le16At(f.body, 328), Sim().rollRemain);
    EXPECT_EQ(Le16At(f.body, 224), Sim().sts[0]);
  }
  EXPECT_EQ(f.body[310], 0);
  EXPECT_EQ(f.body[311], 0);
  EXPECT_EQ(Le16At(f.body, 333), 0);  // no force-print value yet
  EXPECT_EQ(CountDuring(MCD_USB_NT_CHGSTS, 5), 0);

  // RollRemain alone is not a change; a status word is, once.
  SetSim("rollremain", "77");
  EXPECT_EQ(CountDuring(MCD_USB_NT_CHGSTS, 5), 0);
  SetSim("sts", "1000/2/3");
  // Exactly one notice in eight reads: the reported status becomes the one that later polls are
  // compared with.
  EXPECT_EQ(CountDuring(MCD_USB_NT_CHGSTS, 8), 1);
  SetSim("other", "0x50210099");
  ASSERT_TRUE(Expect(MCD_USB_NT_CHGSTS, f));
  // Offset 321 is not a multiple of four, so the packed body is read bytewise through Le32At
  // rather than through a cast pointer.
  EXPECT_EQ(Le32At(f.body, 321), 0x50210099u);
  // The roll value that caused no notice of its own still travels in the next one.
  EXPECT_EQ(Le16At(f.body, 328), 77);
}

TEST_F(UsbCommTest, ForcePrintValueIsReportedOnceNotOnEveryPoll) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  // This relies on Start having waited for two more reads, by which time the driver interface
  // knows the printer's sequence number.
  SdkUsbCommDriverIF::GetInstance()->SetForcePrint(1, 7);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CHGSTS, f));
  EXPECT_EQ(Le16At(f.body, 333), 7);
  EXPECT_EQ(CountDuring(MCD_USB_NT_CHGSTS, 8), 0);
  SetSim("cutcount", "9");
  ASSERT_TRUE(Expect(MCD_USB_NT_CHGSTS, f));
  // The value stays in later notices: a cut count change reports 7 again, though 7 itself no
  // longer triggers anything.
  EXPECT_EQ(Le16At(f.body, 333), 7);
  // A different value counts as a change again, with no other status edit needed.
  SdkUsbCommDriverIF::GetInstance()->SetForcePrint(1, 8);
  ASSERT_TRUE(Expect(MCD_USB_NT_CHGSTS, f));
  EXPECT_EQ(Le16At(f.body, 333), 8);
  EXPECT_EQ(CountDuring(MCD_USB_NT_CHGSTS, 8), 0);
}

TEST_F(UsbCommTest, GarbledDeviceIdsAreDroppedAndPollingGoesOn) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    Sim().garbleReads = 5;
  }
  // Ten reads are more than the five garbled ones, so the silence has to hold while good device
  // IDs return as well.
  EXPECT_EQ(CountDuring(MCD_USB_NT_CHGSTS, 10), 0);
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_NT_OFFLINE, f, 200));
  // A real change must still get through, which shows that the silence above was not a stopped
  // poll.
  SetSim("cutcount", "2");
  EXPECT_TRUE(Expect(MCD_USB_NT_CHGSTS, f));
}

// Device-ID texts and what the parse makes of them.
struct ParseCase {
  const char* name;
  std::string text;  // the device ID without its length word
  // True when the parse succeeds and a whole tag_StatusCommon fits behind the offset it returns.
  bool ok;
};

std::string Mc30() { return std::string(30, '\x01'); }
const std::string kKeys = "MFG:QUORVEX;CMD:RPCR,PJL;MDL:QX770;STS:10/20/30,5ERR-1234;CLS:PRINTER;DES:QX770;CID:QX;"
                          "RIJ:7/-1, 2 ,3,4;MIB:PRN01;";

// GoogleTest finds this by argument-dependent lookup, so it must stay in ParseCase's namespace.
// Without it a failure would dump the struct's raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class DeviceIdParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(DeviceIdParseTest, ParseIsBoundedByTheDeviceId) {
  const ParseCase& c = GetParam();
  // The vector holds exactly the text, with no NUL after it as a std::string would have, so the
  // length passed is what must stop the parse.
  std::vector<char> buf(c.text.begin(), c.text.end());
  tag_PcMcRsGetDevId_Head head{};
  long off = SdkUsbCommStateMonitor::GetDataParam(buf.data(), buf.size(), &head);
  // The sign test must come first: an offset of -1 cast to size_t would wrap, and adding the
  // struct's size would give a small number that passes.
  bool fits = off >= 0 && static_cast<std::size_t>(off) + sizeof(tag_StatusCommon) <= buf.size();
  EXPECT_EQ(fits, c.ok) << c.name;
}

// The cases sit on the edges: a DES of 32 bytes is accepted and one of 33 refused, an MC block of
// 30 bytes is enough and one of 12 is not, and keys placed after MC do not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIdParseTest,
    ::testing::Values(ParseCase{"complete", kKeys + "MC:" + Mc30(), true},
                      ParseCase{"mc block cut short", kKeys + "MC:" + std::string(12, '\x01'), false},
                      ParseCase{"no mc", kKeys, false},
                      ParseCase{"mib missing", "MFG:A;CMD:B;MDL:C;STS:1,0;CLS:D;DES:E;CID:F;RIJ:1/1,1,1,1;MC:" + Mc30(),
                                false},
                      ParseCase{"des of 33 bytes",
                                "MFG:A;CMD:B;MDL:C;STS:1,0;CLS:D;DES:" + std::string(33, 'x') +
                                    ";CID:F;RIJ:1/1,1,1,1;MIB:G;MC:" + Mc30(),
                                false},
                      ParseCase{"des of 32 bytes",
                                "MFG:A;CMD:B;MDL:C;STS:1,0;CLS:D;DES:" + std::string(32, 'x') +
                                    ";CID:F;RIJ:1/1,1,1,1;MIB:G;MC:" + Mc30(),
                                true},
                      ParseCase{"field without its end", "MFG:A;CMD:B;MDL:C;STS:1,0;CLS:D;DES:E;CID:F;RIJ:1/1,1,1,1;MIB:G",
                                false},
                      ParseCase{"key after mc", "MC:" + Mc30() + ";" + kKeys, false}),
    [](const ::testing::TestParamInfo<ParseCase>& i) {
      // Test names may hold only letters, digits and underscores, so "des of 33 bytes" becomes
      // "des_of_33_bytes". Case names must still differ after this replacement.
      std::string n = i.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(DeviceIdFields, StatusWordsValueErrorTextAndInkLevels) {
  std::string t = kKeys + "MC:" + Mc30();
  tag_PcMcRsGetDevId_Head head{};
  ASSERT_GE(SdkUsbCommStateMonitor::GetDataParam(t.data(), t.size(), &head), 0);
  // The record is packed: its fields are compared as values, never bound to
  // a reference at an unaligned address.
  auto value = [](auto field) { return field; };
  EXPECT_EQ(value(head.STS[0]), 10);
  EXPECT_EQ(value(head.STS[1]), 20);
  EXPECT_EQ(value(head.STS[2]), 30);
  // The text has three words, 10/20/30, so the fourth slot keeps its zero.
  EXPECT_EQ(value(head.STS[3]), 0);
  // "5ERR-1234" has no separator: the number ends at the first non-digit and the rest is the error
  // text.
  EXPECT_EQ(value(head.STSValue), 5);
  // The field's size bounds the copy even if no NUL ends it, and c_str() then cuts the comparison
  // at the first NUL.
  EXPECT_STREQ(std::string(head.STSErr, sizeof head.STSErr).c_str(), "ERR-1234");
  EXPECT_EQ(value(head.RIJa), 7);
  EXPECT_EQ(value(head.RIJb), -1);
  // The source text is " 2 ", so blanks around a number are accepted.
  EXPECT_EQ(value(head.RIJc), 2);
  EXPECT_EQ(value(head.RIJe), 4);
  EXPECT_EQ(std::string(head.MIB), "PRN01");

  // Twenty status words: the last four are read and dropped.
  std::string words;
  for (int i = 1; i <= 20; ++i) words += (i > 1 ? "/" : "") + std::to_string(i);
  std::string t2 = "MFG:A;CMD:B;MDL:C;STS:" + words + ",1;CLS:D;DES:E;CID:F;RIJ:1/1,1,1,1;MIB:G;MC:" + Mc30();
  ASSERT_GE(SdkUsbCommStateMonitor::GetDataParam(t2.data(), t2.size(), &head), 0);
  EXPECT_EQ(value(head.STS[15]), 16);
  // The value after the comma is still found, so words 17 to 20 were consumed and not taken for
  // it.
  EXPECT_EQ(value(head.STSValue), 1);
}

TEST(DeviceIdFields, OnlyStatusFieldsCountAsAChange) {
  tag_PcMcRsGetDevId_Head h{};
  tag_StatusCommon m{};
  // Applies one edit to copies of an all-zero baseline, so a failing line points at a single
  // field.
  auto changed = [&](auto edit) {
    tag_PcMcRsGetDevId_Head h2 = h;
    tag_StatusCommon m2 = m;
    edit(h2, m2);
    return SdkUsbCommStateMonitor::isChangePrinterStatus(h, m, h2, m2);
  };
  EXPECT_TRUE(changed([](auto&, auto& mm) { mm.CutCount = 1; }));
  EXPECT_TRUE(changed([](auto& hh, auto&) { hh.STS[15] = 1; }));
  EXPECT_TRUE(changed([](auto& hh, auto&) { hh.RIJe = 1; }));
  EXPECT_TRUE(changed([](auto&, auto& mm) { mm.OtherStatus = 1; }));
  EXPECT_FALSE(changed([](auto&, auto& mm) { mm.RollRemain = 1; }));
  EXPECT_FALSE(changed([](auto&, auto& mm) { mm.MessageID = 1; }));
  EXPECT_FALSE(changed([](auto& hh, auto&) { hh.DES[0] = 'x'; }));
}

}  // namespace
}  // namespace qx770::test
