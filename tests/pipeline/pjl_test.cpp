// The PJL job header and the raster commands that frame a printer job.
#include <ctime>
#include <string>
#include <vector>

#include "DataPackIF.h"
#include "SdkImagePJLIf.h"
#include "log_capture.h"
#include "pipeline_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using Bytes = std::vector<unsigned char>;

// Copies the bytes out, so the result stays valid after the pack is gone; Build relies on this
// when it returns the bytes of its own local pack.
Bytes Of(const CDataPack& pack) { return Bytes(pack.buffer, pack.buffer + pack.size); }

// Takes the maker as a member pointer, so the commands that need no job parameters share one path
// with a fresh interface and pack per call. EXPECT is used because ASSERT needs a function
// returning void; after a failure the caller still gets whatever the pack holds and its own
// comparison runs.
Bytes Build(std::uint32_t (SdkImagePJLIf::*make)(CDataPack*)) {
  SdkImagePJLIf pjl("qxhost");
  CDataPack pack;
  EXPECT_EQ((pjl.*make)(&pack), 0u);
  return Of(pack);
}

// The braces zero the fields that are not set below, so the tests that compare whole commands
// start from known values. Print and image width are both 7344, which means the expected bytes
// cannot show which of the two a command took.
ParamData Param() {
  ParamData p{};
  p.printWidth = 7344;
  p.imageWidth = 7344;
  p.resolutionX = 1200;
  p.resolutionY = 1200;
  p.kerare = 17;
  p.qualityMode = 2;
  p.pageOptionI = 5;
  std::snprintf(p.jobName, sizeof p.jobName, "%s", "NAVESK");
  return p;
}

// 09:05:07 on 5 March 2026, local time.
std::time_t Morning() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 7;
  // A negative value lets mktime work out whether summer time applies. The hour then reads back as
  // 09 in the local zone, whichever zone the test runs in.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// Splits at CR LF pairs and drops the pairs. Text after the last pair is left out and a lone CR or
// LF stays inside its line, so the number of lines counts complete endings: "a\r\nb" gives one
// line, "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, p - start));
    start = p + 2;
  }
  return lines;
}

TEST(PjlTest, JobStartIsFixed) {
  EXPECT_EQ(Build(&SdkImagePJLIf::MakeJobStartCmd),
            (Bytes{0x20, 0x80, 0x01, 0x00, 0x04, 0x03, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

// The three commands are joined in the order they close a job: page end, job end, terminate. The
// comparison covers the joined run, so it does not fix where one command stops and the next
// begins.
TEST(PjlTest, PageEndJobEndAndTerminateJoinIntoTwentyEightBytes) {
  Bytes all = Build(&SdkImagePJLIf::MakePageEndCmd);
  for (auto make : {&SdkImagePJLIf::MakeJobEndCmd, &SdkImagePJLIf::MakeTerminateCmd}) {
    const Bytes b = Build(make);
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_EQ(all, (Bytes{0x23, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x04, 0x1B, 0x25, 0x2D, 0x31, 0x32,
                        0x33, 0x34, 0x35, 0x58, 0x40, 0x50, 0x4A, 0x4C, 0x20, 0x45, 0x4F, 0x4A, 0x0D, 0x0A}));
}

TEST(PjlTest, PageStartDescribesTheBandWidthQualityAndLongPage) {
  SdkImagePJLIf pjl("qxhost");
  CDataPack pack;
  const ParamData p = Param();
  ASSERT_EQ(pjl.MakePageStartCmd(0.0, &p, &pack), 0u);
  // Numbers wider than a byte stand with the high byte first: 1200 is 04 B0, once for each axis,
  // and the width 7344 is 00 00 1C B0. The resolution code, 04 for 1200, is byte 42 counted from
  // zero.
  EXPECT_EQ(Of(pack), (Bytes{0x22, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x9F, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x04, 0xB0, 0x04, 0xB0, 0x00, 0x00, 0x1C, 0xB0, 0x00, 0x00, 0xB8, 0x8C, 0x85, 0x00,
                             0x00, 0x1A, 0x77, 0x00, 0x00, 0x08, 0x56, 0x68, 0x00, 0x0A, 0x12, 0x20, 0x6D, 0x04,
                             0x70, 0x02, 0x69, 0x05, 0x63, 0x00, 0x00, 0x00, 0x02, 0x64, 0x00, 0x00, 0x00, 0x04}));
}

// One changed parameter and the slice of the command it shows up in. The offset counts from zero,
// and the length of the expected bytes decides how many are compared.
struct PageCase {
  const char* name;
  std::uint32_t resolution, kerare;
  bool shortPage;
  std::size_t offset;
  Bytes bytes;
};

// GoogleTest finds this overload by argument-dependent lookup and names the case in a failure
// message instead of dumping the struct.
void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class PageStartTable : public ::testing::TestWithParam<PageCase> {};

TEST_P(PageStartTable, FieldFollowsItsParameter) {
  const PageCase& c = GetParam();
  SdkImagePJLIf pjl("qxhost");
  pjl.SetShortPage(c.shortPage ? 1 : 0);
  ParamData p = Param();
  // Both axes move together, so the code and the dots field of a case follow from one resolution.
  p.resolutionX = p.resolutionY = c.resolution;
  p.kerare = c.kerare;
  CDataPack pack;
  ASSERT_EQ(pjl.MakePageStartCmd(0.0, &p, &pack), 0u);
  const Bytes b = Of(pack);
  // The size must hold before the slice is taken, or the iterators could run past the end. The
  // furthest slice in the table ends at byte 43 of 57.
  ASSERT_EQ(b.size(), 57u);
  EXPECT_EQ(Bytes(b.begin() + c.offset, b.begin() + c.offset + c.bytes.size()), c.bytes);
}

// The code at byte 42 is 1 for 300 dpi, 2 for 600 and 0 for a resolution that is not known. 600
// dpi is 600 / 0.0254 = 23622 dots per metre. Kerare 15 gives 2130, where the full command above
// has 08 56, 2134, for 17: two for each step. The long page field is 660000 and the short one
// 25000.
INSTANTIATE_TEST_SUITE_P(
    Fields, PageStartTable,
    ::testing::Values(PageCase{"Dpi600Code", 600, 17, false, 42, {0x02}},
                      PageCase{"Dpi600DotV", 600, 17, false, 23, {0x00, 0x00, 0x5C, 0x46}},  // 23622
                      PageCase{"Dpi300Code", 300, 17, false, 42, {0x01}},
                      PageCase{"UnknownDpiCode", 500, 17, false, 42, {0x00}},
                      PageCase{"Kerare15Width", 1200, 15, false, 32, {0x00, 0x00, 0x08, 0x52}},  // 2130
                      PageCase{"ShortPage", 1200, 17, true, 37, {0x00, 0x00, 0x61, 0xA8}},
                      PageCase{"LongPage", 1200, 17, false, 37, {0x00, 0x0A, 0x12, 0x20}}),
    [](const ::testing::TestParamInfo<PageCase>& i) { return std::string(i.param.name); });

TEST(PjlTest, UnknownResolutionIsLoggedNotRefused) {
  TempRoot root;
  LogCapture log(root);
  SdkImagePJLIf pjl("qxhost");
  ParamData p = Param();
  // The other axis stays at 1200, so one odd axis is enough for the message while the command is
  // still built.
  p.resolutionX = 500;
  CDataPack pack;
  EXPECT_EQ(pjl.MakePageStartCmd(0.0, &p, &pack), 0u);
  EXPECT_TRUE(log.Contains("unexpected resolution"));
}

TEST(PjlTest, HeaderCarriesTheLocalDateTimeAndHostName) {
  SdkImagePJLIf pjl("qxhost");
  // The fixed clock replaces the current time, which makes the date and time lines below
  // comparable.
  pjl.SetClock(Morning);
  const ParamData p = Param();
  CDataPack pack;
  ASSERT_EQ(pjl.MakeSetupCmd(&p, &pack), 0u);
  const std::string text(reinterpret_cast<const char*>(pack.buffer), pack.size);
  // The total depends on the lengths of the job name and the host name, so changing "NAVESK" or
  // "qxhost" moves it.
  EXPECT_EQ(text.size(), 1290u);
  EXPECT_EQ(text[0], '\x1B');
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 42u);
  // 28 is the length of this line with its CR LF; it must come last, because it hands the printer
  // over from PJL to the page language.
  EXPECT_EQ(text.substr(text.size() - 28), "@PJL ENTER LANGUAGE = RPCR\r\n");
  EXPECT_EQ(lines[0], "\x1B%-12345X@PJL JOB NAME = \"NAVESK\"");
  EXPECT_EQ(lines[1], "@PJL SET JOBNAME = \"NAVESK\"");
  EXPECT_EQ(lines[2], "@PJL SET DATE = \"2026/03/05\"");
  EXPECT_EQ(lines[3], "@PJL SET TIME = \"09:05:07\"");
  EXPECT_EQ(lines[22], "@PJL SET HOSTNAME = \"qxhost\"");
}

struct HostCase {
  const char* name;
  std::string given;
  std::string line;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class HostNameTable : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostNameTable, NothingInTheHostNameEndsItsQuotedValue) {
  SdkImagePJLIf pjl(GetParam().given);
  const ParamData p = Param();
  CDataPack pack;
  ASSERT_EQ(pjl.MakeSetupCmd(&p, &pack), 0u);
  const auto lines = Lines(std::string(reinterpret_cast<const char*>(pack.buffer), pack.size));
  // A line break that got through from the host name would add a line here and push the login name
  // away from index 23.
  ASSERT_EQ(lines.size(), 42u);
  EXPECT_EQ(lines[22], GetParam().line);
  EXPECT_EQ(lines[23], "@PJL SET HOSTLOGINNAME = \"User\"");
}

// Quotes, backslashes and control characters are dropped and the rest is kept, so the text of a
// would-be second command stays inside the quotes as plain characters. The literal before "d" is
// split because \x1B would otherwise take the d as a further hex digit.
INSTANTIATE_TEST_SUITE_P(
    Hosts, HostNameTable,
    ::testing::Values(HostCase{"Empty", "", "@PJL SET HOSTNAME = \"\""},
                      HostCase{"QuoteAndLineBreaks", "lab\"\r\n@PJL SET COPIES = 99",
                               "@PJL SET HOSTNAME = \"lab@PJL SET COPIES = 99\""},
                      HostCase{"BackslashTabEscape", "a\\b\tc\x1B" "d", "@PJL SET HOSTNAME = \"abcd\""},
                      HostCase{"Plain", "print-01.local", "@PJL SET HOSTNAME = \"print-01.local\""}),
    [](const ::testing::TestParamInfo<HostCase>& i) { return std::string(i.param.name); });

TEST(PjlTest, SystemHostNameIsReadOnce) {
  SdkImagePJLIf pjl;
  char name[256] = {};
  // One byte less than the array is offered, so the zeroed last byte ends the name even if the
  // call fills its space.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(pjl.GetHostName(), std::string(name));
}

TEST(PjlTest, NoPackOrNoParametersGiveOne) {
  SdkImagePJLIf pjl("qxhost");
  const ParamData p = Param();
  CDataPack pack;
  EXPECT_EQ(pjl.MakeJobStartCmd(nullptr), 1u);
  EXPECT_EQ(pjl.MakeSetupCmd(&p, nullptr), 1u);
  EXPECT_EQ(pjl.MakeSetupCmd(nullptr, &pack), 1u);
  EXPECT_EQ(pjl.MakePageStartCmd(0.0, nullptr, &pack), 1u);
}

}  // namespace
}  // namespace qx770::test
