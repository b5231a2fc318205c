// The gray-balance adapter against the libSelvane stand-in: what it asks the
// library for, the tables it applies, saturation of driver prints, and its
// failures.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "SdkImageGrayBallanceIf.h"
#include "log_capture.h"
#include "standin_record.h"
#include "workers_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

int Clamp255(long long v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v)); }

// The stand-in's 8-bit table entry for one channel.
int Table8(int i, const CPrintInfo& p, int adj) {
  return Clamp255(128 + (static_cast<long long>(i) - 128) * (100 + p.contrast) / 100 + p.brightness - adj);
}

class GrayBalanceTest : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    paper_.paperType = 7;
  }

  // A band of the photograph with its RGB lines, as the sequence worker cuts it.
  static BandInfo* RgbBand(std::uint32_t width, std::uint32_t lines) {
    BandInfo* b = NewBand({.bandNo = 1, .width = width, .lines = 0});
    b->lineCount = lines;
    const auto rgb = PhotoRgb(width, 0, lines);
    b->rgbData = static_cast<unsigned char*>(std::malloc(rgb.size() ? rgb.size() : 1));
    if (!rgb.empty()) std::memcpy(b->rgbData, rgb.data(), rgb.size());
    return b;
  }
  std::vector<Strings> Calls(const std::string& entry) {
    std::vector<Strings> out;
    for (const auto& c : StandInCalls("selvane"))
      if (!c.empty() && c[0] == entry) out.emplace_back(c.begin() + 1, c.end());
    return out;
  }
  static void Free(BandInfo* b) {
    SdkImageLibCall lib;
    lib.BandFree(b);
  }

  VQSSTR_PaperInfo paper_{};
  SdkImageGrayBallanceIf gray_;
};

TEST_F(GrayBalanceTest, PrintOutsideTheDriverPathAsksForItsColourSpaceAndIsNotSaturated) {
  ::setenv("QX770_SELVANE_RECORD_BANDS", "1", 1);
  CPrintInfo p = PrintOf(1);
  p.printColorSpace = 3;
  p.brightness = 40;  // ignored outside the driver path
  ASSERT_EQ(gray_.Initialize(&p, &paper_), 0u);
  EXPECT_EQ(Calls("NAVESK_Get8BitTable"), (std::vector<Strings>{{"3", "0", "0", "0", "0", "0", "0"}}));
  const auto composite = Calls("NAVESK_GetGrayBallanceCompositeTable");
  ASSERT_EQ(composite.size(), 1u);
  EXPECT_EQ(Strings(composite[0].begin(), composite[0].begin() + 3), (Strings{"1", "7", "1"}));
  // The 8-bit table it passed on: the identity three times.
  std::vector<unsigned char> identity(768);
  for (int i = 0; i < 768; ++i) identity[i] = static_cast<unsigned char>(i & 255);
  EXPECT_EQ(composite[0][3], qx770::standin::Hex(identity.data(), identity.size()));
  BandInfo* band = RgbBand(64, 4);
  ASSERT_EQ(gray_.ConvertProc(band, &p), 0u);
  EXPECT_TRUE(Calls("NAVESK_ConvSaturation").empty());
  for (std::uint32_t i = 0; i < 64 * 4; ++i)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(band->grayPlane[c][i], 16 * band->rgbData[3 * i + c]) << i;
  Free(band);
}

TEST_F(GrayBalanceTest, TableModeFollowsGammaModeAndImageQuality) {
  struct Case {
    std::uint32_t gammaMode, imageQuality, mode;
  } cases[] = {{1, 2, 2}, {1, 1, 1}, {0, 2, 1}, {0, 1, 1}, {3, 1, 2}, {3, 2, 2}, {2, 2, 1}};
  for (const Case& c : cases) {
    CPrintInfo p = PrintOf(1, c.imageQuality);
    p.gammaMode = c.gammaMode;
    EXPECT_EQ(SdkImageGrayBallanceIf::TableMode(p), c.mode) << c.gammaMode << "/" << c.imageQuality;
    ASSERT_EQ(gray_.Initialize(&p, &paper_), 0u);
    EXPECT_EQ(Calls("NAVESK_GetGrayBallanceCompositeTable").back()[2], std::to_string(c.mode));
  }
}

TEST_F(GrayBalanceTest, PrinterNumberComesFromTheHandlesTopBits) {
  CPrintInfo p = PrintOf(1);
  p.hPrinter = (3u << 28) | 2;
  ASSERT_EQ(gray_.Initialize(&p, &paper_), 0u);
  EXPECT_EQ(Calls("NAVESK_GetGrayBallanceCompositeTable").back()[0], "4");
}

TEST_F(GrayBalanceTest, DriverPrintGetsItsAdjustmentsAndItsSaturation) {
  ::setenv("QX770_SELVANE_RECORD_BANDS", "1", 1);
  CPrintInfo p = PrintOf(1);
  p.driverPrint = 1;
  p.colorSpace = 2;
  p.brightness = 10;
  p.contrast = 20;
  p.saturation = 30;
  p.cyan = 5;
  p.magenta = -5;
  p.yellow = 0;
  ASSERT_EQ(gray_.Initialize(&p, &paper_), 0u);
  EXPECT_EQ(Calls("NAVESK_Get8BitTable").back(), (Strings{"2", "10", "20", "30", "5", "-5", "0"}));
  const int adj[3] = {p.cyan, p.magenta, p.yellow};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i) ASSERT_EQ(gray_.Table(c)[i], 16 * Table8(i, p, adj[c])) << c << "/" << i;
  // A band of 192 lines and 2400 pixels, with one pixel (255, 0, 128).
  BandInfo* band = RgbBand(2400, 192);
  const std::vector<unsigned char> original(band->rgbData, band->rgbData + 2400 * 192 * 3);
  const std::size_t at = 1000 * 3;
  band->rgbData[at] = 255;
  band->rgbData[at + 1] = 0;
  band->rgbData[at + 2] = 128;
  ASSERT_EQ(gray_.ConvertProc(band, &p), 0u);
  EXPECT_EQ(Calls("NAVESK_ConvSaturation"), (std::vector<Strings>{{"2", "30", std::to_string(2400 * 192 * 3)}}));
  // Saturation first (in place), then the tables.
  auto saturated = [&](int r, int g, int b, int c) {
    const long long m = (r + g + b) / 3;
    const int v[3] = {r, g, b};
    return Clamp255(m + (v[c] - m) * 130 / 100);
  };
  for (int c = 0; c < 3; ++c) {
    const int s = saturated(255, 0, 128, c);
    EXPECT_EQ(band->rgbData[at + c], s);
    EXPECT_EQ(band->grayPlane[c][1000], gray_.Table(c)[s]);
  }
  for (std::size_t i = 0; i < std::size_t(2400) * 192; i += 997) {
    const int r = original[3 * i], g = original[3 * i + 1], b = original[3 * i + 2];
    if (i == 1000) continue;
    for (int c = 0; c < 3; ++c) ASSERT_EQ(band->grayPlane[c][i], gray_.Table(c)[saturated(r, g, b, c)]) << i;
  }
  Free(band);
}

// Any tables, every byte value in every channel, band lengths around the
// 64-pixel steps of the vector path and a long one: each level is the
// table's entry for its byte, and nothing past the band is written.
TEST(GrayBalanceTables, EveryPixelGetsItsChannelsTableEntry) {
  std::mt19937 random(7);
  std::uint16_t tables[3][256];
  for (auto& t : tables)
    for (auto& e : t) e = static_cast<std::uint16_t>(random());
  for (const std::uint64_t pixels : {1u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 7344u * 3 + 17}) {
    SCOPED_TRACE(pixels);
    std::vector<unsigned char> rgb(pixels * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i)
      rgb[i] = static_cast<unsigned char>(i < 768 ? i / 3 + (i % 3) * 85 : random());
    std::vector<std::uint16_t> plane[3];
    for (auto& p : plane) p.assign(pixels + 64, 0xBEEF);
    std::uint16_t* const out[3] = {plane[0].data(), plane[1].data(), plane[2].data()};
    SdkImageGrayBallanceIf::ApplyTables(tables, rgb.data(), pixels, out);
    for (int c = 0; c < 3; ++c) {
      for (std::uint64_t i = 0; i < pixels; ++i) ASSERT_EQ(plane[c][i], tables[c][rgb[3 * i + c]]) << c << " " << i;
      for (std::uint64_t i = pixels; i < pixels + 64; ++i) ASSERT_EQ(plane[c][i], 0xBEEF) << c << " " << i;
    }
  }
}

TEST_F(GrayBalanceTest, BandWithoutLinesGetsEmptyPlanes) {
  CPrintInfo p = PrintOf(1);
  ASSERT_EQ(gray_.Initialize(&p, &paper_), 0u);
  BandInfo* band = RgbBand(512, 0);
  ASSERT_EQ(gray_.ConvertProc(band, &p), 0u);
  for (auto* plane : band->grayPlane) EXPECT_NE(plane, nullptr);
  Free(band);
}

TEST_F(GrayBalanceTest, LibraryIsOpenedOnceAndClosedWithTheAdapter) {
  CPrintInfo p = PrintOf(1);
  const std::string path = root_->InstallDir() + "/lib/libSelvane.dylib";
  {
    SdkImageGrayBallanceIf gray;
    ASSERT_EQ(gray.Initialize(&p, &paper_), 0u);
    ASSERT_EQ(gray.Initialize(&p, &paper_), 0u);
    void* loaded = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(loaded, nullptr);
    ::dlclose(loaded);
  }
  // Opened as often as closed: once.
  EXPECT_EQ(::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
  // Without the library in the tree nothing works.
  fs::remove(path);
  LogCapture log(*root_, nsdk::log::Severity::error);
  SdkImageGrayBallanceIf fresh;
  EXPECT_EQ(fresh.Initialize(&p, &paper_), 1u);
  EXPECT_TRUE(log.Contains("画像（前段）グレーバランスロード失敗"));
  BandInfo* band = RgbBand(16, 1);
  EXPECT_EQ(fresh.ConvertProc(band, &p), 1u);
  Free(band);
}

TEST_F(GrayBalanceTest, RefusalsOfTheLibraryFailAndKeepTheTablesOfTheJobBefore) {
  CPrintInfo p = PrintOf(1);
  p.driverPrint = 1;
  p.brightness = 30;
  ASSERT_EQ(gray_.Initialize(&p, &paper_), 0u);
  std::vector<std::uint16_t> before(gray_.Table(0), gray_.Table(0) + 256);
  p.brightness = -30;
  LogCapture log(*root_, nsdk::log::Severity::error);
  struct Case {
    const char* fail;
    const char* text;
  } cases[] = {
      {"NAVESK_Get8BitTable:3", "画像（前段）GrayBallance初期化失敗(NAVESK_Get8BitTable)"},
      {"NAVESK_GetGrayBallanceCompositeTable:-1",
       "画像（前段）GrayBallance初期化失敗(NAVESK_GetGrayBallanceCompositeTable)"},
  };
  for (const Case& c : cases) {
    ::setenv("QX770_SELVANE_FAIL", c.fail, 1);
    EXPECT_EQ(gray_.Initialize(&p, &paper_), 1u) << c.fail;
    EXPECT_TRUE(log.Contains(c.text)) << c.fail;
    EXPECT_EQ(std::vector<std::uint16_t>(gray_.Table(0), gray_.Table(0) + 256), before) << c.fail;
  }
  ::setenv("QX770_SELVANE_FAIL", "NAVESK_ConvSaturation:2", 1);
  BandInfo* band = RgbBand(16, 2);
  EXPECT_EQ(gray_.ConvertProc(band, &p), 1u);
  EXPECT_TRUE(log.Contains("画像（前段）GrayBallance初期化失敗(NAVESK_ConvSaturation)"));
  EXPECT_EQ(band->grayPlane[0], nullptr);
  Free(band);
}

// In a child whose address space holds the RGB lines and one gray plane but
// not three: 0 when the conversion failed with no plane left in the band.
// The child inherits the heaps of every thread the test program ran before:
// when the allocator is refused new address space it serves a request from
// another heap's reserved room (a thread's heap reserves 64 MB at once). So
// the planes are larger than any heap can hold, and larger than all the free
// memory the heaps have (mallinfo2), whatever ran before.
int ConvertBeyondTheAddressSpace() {
  SdkImageGrayBallanceIf gray;
  CPrintInfo p = PrintOf(1);
  VQSSTR_PaperInfo paper{};
  if (gray.Initialize(&p, &paper) != 0) return 2;
  constexpr std::size_t kLines = 192;
  const std::size_t larger = std::max<std::size_t>(std::size_t{80} << 20, mallinfo2().fordblks + (std::size_t{1} << 20));
  const std::size_t width = larger / 2 / kLines + 1;
  if (width * kLines * 3 > UINT32_MAX) return 4;  // the band would be refused for its size
  BandInfo band{};
  band.lineCount = kLines;
  band.innerBand.paperSize = static_cast<std::uint32_t>(width);
  const std::size_t plane = width * kLines * 2;
  band.rgbData = static_cast<unsigned char*>(std::calloc(width * kLines * 3, 1));
  if (!band.rgbData) return 3;
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t room = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + plane + (rlim_t{24} << 20);
  const rlimit limit{room, room};
  setrlimit(RLIMIT_AS, &limit);
  const std::uint32_t rc = gray.ConvertProc(&band, &p);
  const bool none = !band.grayPlane[0] && !band.grayPlane[1] && !band.grayPlane[2];
  return rc == 1 && none ? 0 : 1;
}

TEST_F(GrayBalanceTest, GrayPlaneThatCannotBeAllocatedGivesOne) {
  EXPECT_EXIT(std::_Exit(ConvertBeyondTheAddressSpace()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qx770::test
