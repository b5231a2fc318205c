// The halftoning adapter: gamma tables and their files, banding-control
// composition, the density adjustment of gadj.csv, the colour-management
// table, the halftone type, the error-diffusion state across bands, the
// debug dump and the module's results.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "log_capture.h"
#include "workers_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using Table = std::vector<std::uint16_t>;

// A system path without the test root. The INI hands it to the adapter as it stands, while the
// tests write the files below the root; both name the same file only because the adapter looks
// below the root as well.
constexpr const char* kGammaFolder = "/Library/Application Support/QUORVEX/QX770/data/Gamma";

// Evaluates f at each index, so entry i holds the output for input level i. The default of 4081
// entries covers levels 0 to 4080.
Table Levels(const std::function<std::uint32_t(std::uint32_t)>& f, std::size_t n = 4081) {
  Table t(n);
  for (std::uint32_t i = 0; i < n; ++i) t[i] = static_cast<std::uint16_t>(f(i));
  return t;
}

// Each test changes files, `print_`, `paper_` or `rig_->info` and then calls Init() again on the
// same adapter, which reads its settings and tables anew. SetUp leaves the gamma table size at 0,
// so a test that needs gamma files has to call WriteIni(1) first.
class ImgpAdapterTest : public WorkersTest {
 protected:
  void SetUp() override {
    WorkersTest::SetUp();
    paper_ = DiffusionPaper();
    print_ = PrintOf(1);
    WriteIni(0);
  }
  // Replaces the whole INI: a key not written here is gone for the adapter, not left at an earlier
  // value.
  void WriteIni(int gammaSize, const std::string& cmmFile = "") {
    root_->WriteInstallFile("QX770.INI", "[SDKIMG]\nCMMFile=" + cmmFile + "\n[SDKIMAGE01]\ngamma_tbl_path=" +
                                             kGammaFolder + "\ngamma_tbl_size=" + std::to_string(gammaSize) + "\n");
  }
  // A table file below the root (raw bytes or levels).
  void WriteRaw(const std::string& systemPath, const std::string& bytes) {
    // Joined as strings on purpose: systemPath is absolute, and the path operator / would drop the
    // root and leave the bare system path.
    const fs::path p = root_->root() + systemPath;
    fs::create_directories(p.parent_path());
    // The temporary stream truncates an older file and closes at the end of the statement, so the
    // bytes are on file before the next Init() reads them.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Two bytes a level in the host's byte order: 4081 levels make a file of 8162 bytes.
  void WriteTable(const std::string& systemPath, const Table& t) {
    WriteRaw(systemPath, std::string(reinterpret_cast<const char*>(t.data()), t.size() * 2));
  }
  // The four gamma files of a name pattern ("GammaTable_16_1_%c.dat").
  void WriteGamma(const char* pattern, const std::array<Table, 4>& inks) {
    // The same order as the indices of GammaTable(): 0 is C, 1 is M, 2 is Y, 3 is K.
    const char letters[4] = {'C', 'M', 'Y', 'K'};
    for (int i = 0; i < 4; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, pattern, letters[i]);
      WriteTable(std::string(kGammaFolder) + "/" + name, inks[i]);
    }
  }
  // With one value at every level, a read at any level tells which ink's table, and which file, it
  // came from.
  static std::array<Table, 4> Constant(std::array<std::uint16_t, 4> v) {
    return {Table(4081, v[0]), Table(4081, v[1]), Table(4081, v[2]), Table(4081, v[3])};
  }
  std::uint32_t Init() { return rig_->imgp.Initialize(&rig_->info, &print_, &paper_); }
  // One level of all four tables as C, M, Y, K. The level must be at most 4080, as nothing here
  // checks it. A table that is not loaded reads 0xFFFF, which no valid table can hold, since
  // levels end at 4080.
  std::array<std::uint16_t, 4> At(std::uint32_t level) {
    std::array<std::uint16_t, 4> v{};
    for (int i = 0; i < 4; ++i) v[i] = rig_->imgp.GammaTable(i) ? rig_->imgp.GammaTable(i)[level] : 0xFFFF;
    return v;
  }
  void WriteDensityFile(const std::string& text) {
    WriteRaw("/Library/Application Support/QUORVEX/QX770/data/gadj.csv", text);
  }

  PaperDefineParam paper_;
  CPrintInfo print_;
};

TEST_F(ImgpAdapterTest, WithoutGammaTablesTheModulesIdentityAppliesAndNoFileIsRead) {
  LogCapture log(*root_, nsdk::log::Severity::debug);
  ASSERT_EQ(Init(), 0u);
  const auto& p = rig_->imgp.Param();
  EXPECT_EQ(p.version, 100001u);
  EXPECT_EQ(p.gammaC, nullptr);
  EXPECT_EQ(p.gammaK, nullptr);
  EXPECT_EQ(rig_->imgp.GammaTable(0), nullptr);
  EXPECT_FALSE(log.Contains("Read Param File"));
  // 100001 is 0x000186A1; lowest byte first this gives a1 86 01 00.
  EXPECT_TRUE(log.Contains("[IMAGE_PROCESSING_INFO]:a1860100"));  // 100001, little-endian
}

// A table needs 4081 x 2 = 8162 bytes. Two bytes fewer fail, bytes beyond that are ignored, and a
// value above 4080 fails even when the size is right.
TEST_F(ImgpAdapterTest, GammaFilesLoadTheirFirst4081LevelsAndShortOrOutOfRangeOnesFail) {
  WriteIni(1);
  struct Case {
    const char* what;
    std::size_t bytes;
    std::uint16_t top;  // the last level's value
    std::uint32_t result;
  } cases[] = {
      {"8162 bytes", 8162, 4000, 0},
      {"8160 bytes", 8160, 4000, 1},
      {"9000 bytes", 9000, 4000, 0},
      {"a level of 4081", 8162, 4081, 1},
  };
  for (const Case& c : cases) {
    LogCapture log(*root_, nsdk::log::Severity::error);
    // 4500 levels are 9000 bytes, enough for the longest case. Halving keeps each value at 2249 or
    // less, so only the level set next can be out of range.
    Table t = Levels([](std::uint32_t i) { return i / 2; }, 4500);
    // Index 4080 is the last level that counts. The 8160-byte file ends just before it, so that
    // case fails by its size alone.
    t[4080] = c.top;
    std::string bytes(reinterpret_cast<const char*>(t.data()), c.bytes);
    for (char ink : {'C', 'M', 'Y', 'K'})
      WriteRaw(std::string(kGammaFolder) + "/GammaTable_16_1_" + ink + ".dat", bytes);
    EXPECT_EQ(Init(), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(At(4080), (std::array<std::uint16_t, 4>{4000, 4000, 4000, 4000})) << c.what;
      EXPECT_EQ(At(100)[2], 50) << c.what;
      EXPECT_EQ(rig_->imgp.Param().gammaY, rig_->imgp.GammaTable(2)) << c.what;
    } else {
      // The case before each failing one loaded its tables, so a null pointer here shows that a
      // failed Initialize does not leave the old ones in place.
      EXPECT_EQ(rig_->imgp.GammaTable(0), nullptr) << c.what;
    }
    if (c.bytes == 8160) {
      EXPECT_TRUE(log.Contains("γ補正ファイル読み込みサイズエラー"));
    }
  }
  // A table that is not there.
  WriteGamma("GammaTable_16_1_%c.dat", Constant({1, 1, 1, 1}));
  // The other three files stay valid: a single missing ink is enough to fail.
  fs::remove(root_->root() + kGammaFolder + "/GammaTable_16_1_K.dat");
  LogCapture log(*root_, nsdk::log::Severity::error);
  EXPECT_EQ(Init(), 1u);
  EXPECT_TRUE(log.Contains("γ補正ファイルが開けませんでした。path:"));
}

// With banding control on, the _BS files win for both mode and quality pairs; with it off, the
// same pairs take _HQ. Mode 1 at quality 1 with halftone type 2 takes _HP, and mode 0 takes the
// plain name.
TEST_F(ImgpAdapterTest, GammaFileIsChosenByQualityBandingControlAndHalftoneType) {
  WriteIni(1);
  struct Case {
    const char* pattern;
    std::uint32_t gammaMode, imageQuality, bandingControl, htSizeMode;
  } cases[] = {
      {"GammaTable_16_1_%c_BS.dat", 3, 1, 1, 1},
      {"GammaTable_16_1_%c_BS.dat", 1, 2, 1, 1},
      {"GammaTable_16_1_%c_HQ.dat", 1, 2, 0, 1},
      {"GammaTable_16_1_%c_HQ.dat", 3, 1, 0, 1},
      {"GammaTable_16_1_%c_HP.dat", 1, 1, 0, 0},  // small sheet: halftone type 2
      {"GammaTable_16_1_%c.dat", 0, 1, 0, 1},
  };
  std::uint16_t mark = 10;
  // Every candidate exists from the start, so a wrong choice loads zeros and shows up as a wrong
  // value, not as a failed Init().
  for (const auto& c : cases) WriteGamma(c.pattern, Constant({0, 0, 0, 0}));
  for (const auto& c : cases) {
    ++mark;
    // Only the expected file carries the mark, 11 for the first case up to 16 for the last. The
    // first two cases share a pattern, as do the next two, so the mark has to differ each time.
    WriteGamma(c.pattern, Constant({mark, mark, mark, mark}));
    print_.gammaMode = c.gammaMode;
    print_.imageQuality = c.imageQuality;
    rig_->info.bandingControlHQ = c.bandingControl;
    paper_.htSizeMode = c.htSizeMode;
    ASSERT_EQ(Init(), 0u) << c.pattern;
    EXPECT_EQ(At(7)[3], mark) << c.pattern;
    WriteGamma(c.pattern, Constant({0, 0, 0, 0}));
  }
}

// The conversion table is applied to the output of the gamma table: the result at level i is
// conv[gamma[i]].
TEST_F(ImgpAdapterTest, BandingControlComposesTheConversionTablesAndRefusesBadOnes) {
  WriteIni(1);
  WriteGamma("GammaTable_16_1_%c_BS.dat", {Levels([](std::uint32_t i) { return i; }), Table(4081, 100),
                                            Table(4081, 200), Table(4081, 4080)});
  const std::string folder = "/Library/Application Support/QUORVEX/QX770/data/BSConvTable/";
  for (char ink : {'C', 'M', 'Y', 'K'})
    WriteTable(folder + "BSConvTable_16_1_" + ink + ".dat", Levels([](std::uint32_t i) { return 4080 - i; }));
  print_.imageQuality = 2;
  print_.gammaMode = 1;
  rig_->info.bandingControlHQ = 1;
  rig_->info.useBandingControlLUTHQ = 1;
  LogCapture log(*root_, nsdk::log::Severity::info);
  ASSERT_EQ(Init(), 0u);
  EXPECT_TRUE(log.Contains("Transfer GammaLUT for bandingcontrol"));
  // The conversion is 4080 - i. C is the identity, so 1000 gives 3080; M's 100 gives 3980, Y's 200
  // gives 3880, and K's 4080 reaches the last conversion entry and gives 0.
  EXPECT_EQ(At(1000), (std::array<std::uint16_t, 4>{3080, 3980, 3880, 0}));
  // Colour and halftone type of banding control.
  EXPECT_EQ(rig_->imgp.Param().colorType, 200u);
  EXPECT_EQ(rig_->imgp.Param().htType, 101u);
  // A conversion level beyond the table is refused, so is a missing table.
  WriteTable(folder + "BSConvTable_16_1_Y.dat", Levels([](std::uint32_t i) { return i == 5 ? 4081 : i; }));
  // Y's gamma table holds only 200, so the bad entry 5 would never be looked up. The refusal shows
  // that the whole conversion table is checked, not just the entries in use.
  EXPECT_EQ(Init(), 1u);
  fs::remove(root_->root() + folder + "BSConvTable_16_1_Y.dat");
  EXPECT_EQ(Init(), 1u);
}

// The density is text because it goes into the environment and is looked for in the log as
// written. `levels` is compared only when `result` is 0, and a null `logged` checks no message.
struct DensityCase {
  const char* what;
  const char* density;
  const char* file;  // gadj.csv (null: none)
  std::uint32_t result;
  std::array<std::uint16_t, 4> levels;  // of the constant tables 1000, 2000, 4000, 3000
  const char* logged;
};

// A row is picked by paper type (first field) and image quality (second). Density -1 takes the
// factors in fields 7 to 10, density -2 those in fields 11 to 14, each in the order C, M, Y, K. A
// missing row or group leaves the tables unscaled, while a malformed escape fails Init().
TEST_F(ImgpAdapterTest, DensityAdjustmentScalesTheTablesByTheGroupOfGadj) {
  WriteIni(1);
  WriteGamma("GammaTable_16_1_%c.dat", Constant({1000, 2000, 4000, 3000}));
  paper_.paperType = 3;
  print_.imageQuality = 2;
  const std::array<std::uint16_t, 4> same{1000, 2000, 4000, 3000};
  // The first row is for paper type 1 and must be passed over. The second gives 1000 x 0.9 = 900
  // and 4000 x 1.1 = 4400, held at 4080. In the same way, the factor -0.5 further down gives -500,
  // held at 0.
  const char* line = "1,2,5,5,5,5,1,1,1,1\n3,2,1,1,1,1,0.9,1.0,1.1,1.0\n";
  const DensityCase cases[] = {
      {"density 0 reads no file", "0", "3,2\\q\n", 0, same, nullptr},
      {"density -1", "-1", line, 0, {900, 2000, 4080, 3000}, "C:0.900000 M:1.000000 Y:1.100000 K:1.000000"},
      {"no file", "-1", nullptr, 0, same, nullptr},
      {"a blank before the paper type", "-1", " 3,2,1,1,1,1,0.9,1.0,1.1,1.0\n", 0, same, nullptr},
      {"quoted fields", "-1", "\"3\",\"2\",1,1,1,1,\"0.5\",1,1,1\n", 0, {500, 2000, 4000, 3000}, nullptr},
      {"density -2", "-2", "3,2,1,1,1,1,0.9,0.9,0.9,0.9,0.5,0.5,0.5,0.5\n", 0, {500, 1000, 2000, 1500}, nullptr},
      {"positive density", "1", line, 0, same, "densVal:1 has no adjustment"},
      {"group missing", "-2", line, 0, same, "has no group for density -2"},
      {"group not a number", "-1", "3,2,1,1,1,1,x,1,1,1\n", 0, same, "has no group for density -1"},
      {"negative coefficient", "-1", "3,2,1,1,1,1,-0.5,1,1,1\n", 0, {0, 2000, 4000, 3000}, nullptr},
      {"unknown escape", "-1", "3,2\\q,1\n", 1, same, "unknown escape sequence"},
      {"escape at the end", "-1", "3,2,1\\\n", 1, same, "cannot end with escape"},
  };
  for (const DensityCase& c : cases) {
    ::setenv("QX770_SELVANE_DENSITY", c.density, 1);
    const std::string gadj = "/Library/Application Support/QUORVEX/QX770/data/gadj.csv";
    // Removed before each case, or a case without a file would read the one left by the case
    // before.
    fs::remove(root_->root() + gadj);
    if (c.file) WriteDensityFile(c.file);
    LogCapture log(*root_, nsdk::log::Severity::trace);
    EXPECT_EQ(Init(), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(At(0), c.levels) << c.what;
    }
    if (c.logged) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.what;
    }
    if (c.result != 0) {
      EXPECT_TRUE(log.Contains("GetGammaCoef fail")) << c.what;
    }
    // Holds for the failing cases and for density 0 too: the value is logged whether or not the
    // file is read.
    EXPECT_TRUE(log.Contains(std::string("densVal:") + c.density)) << c.what;
  }
  // The last two arguments equal the paper type 3 and image quality 2 set above, the same pair
  // that picks the row.
  const auto asked = StandInCalls("selvane").back();
  EXPECT_EQ(asked, (std::vector<std::string>{"NAVESK_GetGammaParam", "1", "3", "2"}));
}

TEST_F(ImgpAdapterTest, ColourManagementTableIsReadForColourType100) {
  paper_.cmmTypeNormal = 100;
  const std::string cmm = "/Library/Application Support/QUORVEX/QX770/data/qx770.cmm";
  WriteIni(0, cmm);
  {
    LogCapture log(*root_, nsdk::log::Severity::error);
    EXPECT_EQ(Init(), 1u);
    EXPECT_TRUE(log.Contains("CMM補正ファイルが開けませんでした。path:"));
    EXPECT_TRUE(log.Contains("作像Lib設定処理失敗（SetParam):-133"));
  }
  // One byte short of the full size. A whole file is 4 tables x 4913 entries x 8 bytes = 157216
  // bytes.
  WriteRaw(cmm, std::string(157215, '\x01'));
  {
    LogCapture log(*root_, nsdk::log::Severity::error);
    EXPECT_EQ(Init(), 1u);
    EXPECT_TRUE(log.Contains("CMM補正ファイル読み込みサイズエラー"));
  }
  WriteRaw(cmm, std::string(157216, '\x01'));
  ASSERT_EQ(Init(), 0u);
  const auto& p = rig_->imgp.Param();
  ASSERT_NE(p.cmmC, nullptr);
  // The four tables lie end to end in one block, in file order, so each starts 4913 entries after
  // the one before.
  EXPECT_EQ(p.cmmM, p.cmmC + 4913);
  EXPECT_EQ(p.cmmK, p.cmmC + 3 * 4913);
  // The last entry of the last table, made of the file's final eight bytes: it shows that the
  // block was read to its end.
  EXPECT_EQ(p.cmmK[4912], 0x0101010101010101LL);
}

// Banding control gives 101. Without it, quality 2 gives 0 even on a small sheet, and quality 1
// gives 2 or 0 depending on htSizeMode.
TEST_F(ImgpAdapterTest, HalftoneTypeIsChosenAndWrittenBackIntoThePrint) {
  struct Case {
    std::uint32_t quality, bandingControl, htSizeMode, expected;
  } cases[] = {{2, 1, 1, 101}, {2, 0, 0, 0}, {1, 0, 0, 2}, {1, 0, 1, 0}};
  for (const Case& c : cases) {
    print_ = PrintOf(1, c.quality);
    // A value that none of the cases expects, so that a write-back of 0 can be told from a field
    // left untouched.
    print_.htType = 77;
    rig_->info.bandingControlHQ = c.bandingControl;
    paper_.htSizeMode = c.htSizeMode;
    LogCapture log(*root_, nsdk::log::Severity::info);
    ASSERT_EQ(Init(), 0u);
    EXPECT_EQ(print_.htType, c.expected);
    EXPECT_EQ(rig_->imgp.Param().htType, c.expected);
    EXPECT_TRUE(log.Contains("update SetHTType=" + std::to_string(c.expected)));
  }
}

// The state carries the halftoning error from one band to the next. The width change at band 4
// forces a new one, band 5 continues it, and the closing band 1 starts afresh although its width
// is unchanged.
TEST_F(ImgpAdapterTest, StateRunsOnAcrossBandsAndPrintsAndStartsFreshAtBand1AWidthChangeAndType2) {
  ASSERT_EQ(Init(), 0u);
  T_IMAGE_PROCESSING_DATA rec;
  struct Step {
    std::uint32_t bandNo, width;
    bool fresh;
  } steps[] = {{1, 1024, true}, {2, 1024, false}, {3, 1024, false}, {4, 512, true}, {5, 512, false}, {1, 512, true}};
  void* kept = nullptr;
  std::uint32_t line = 0;
  for (const Step& s : steps) {
    BandInfo* band = NewBand({.bandNo = s.bandNo, .width = s.width});
    LogCapture log(*root_, nsdk::log::Severity::info);
    ASSERT_EQ(rig_->imgp.MakeIMGPDatBase(band, &rec), 0u);
    EXPECT_EQ(rec.continuation, s.fresh ? 0u : 1u) << s.bandNo;
    // Sized by the width: 1024 gives 16640 bytes, 512 gives 8448.
    EXPECT_EQ(rec.stateSize, s.width * 16 + 256) << s.bandNo;
    // The address is compared only for a continued state; a fresh one may or may not land at the
    // same place, so nothing is asked of it.
    if (!s.fresh) {
      EXPECT_EQ(rec.state, kept) << s.bandNo;
    }
    kept = rec.state;
    if (s.fresh && s.bandNo != 1) {
      EXPECT_TRUE(log.Contains("fresh state"));
    }
    // Output planes of width x lines / 4 bytes, kept in the band K, C, M, Y.
    EXPECT_EQ(rec.outputSize, s.width * 192 / 4);
    EXPECT_EQ(band->inkPlaneSize[0], s.width * 192 / 4);
    // The band keeps K first, unlike the gamma tables, where K is index 3. Mixing up the two
    // orders would swap inks without any error.
    EXPECT_EQ(rec.outC, band->inkPlane[1]);
    EXPECT_EQ(rec.outK, band->inkPlane[0]);
    // The job's raster lines count on until the next job is prepared.
    EXPECT_EQ(rec.firstLine, line);
    line += 192;
    // The record points into the band's own planes, so the band may be freed only after this call.
    EXPECT_EQ(rig_->imgp.ImageProcessing(&rec), 0u);
    rig_->lib.BandFree(band);
  }
  // Halftone type 2: a fresh state for every band.
  paper_.htSizeMode = 0;
  ASSERT_EQ(Init(), 0u);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    // Same width and rising band numbers: under the other halftone type, bands 2 and 3 would
    // continue the state.
    BandInfo* band = NewBand({.bandNo = n, .width = 1024});
    ASSERT_EQ(rig_->imgp.MakeIMGPDatBase(band, &rec), 0u);
    EXPECT_EQ(rec.continuation, 0u) << n;
    rig_->lib.BandFree(band);
  }
}

TEST_F(ImgpAdapterTest, BandsComeOutAsTheModuleHalftonesThem) {
  ASSERT_EQ(Init(), 0u);
  // One reference serves all three bands and is told to start over only at band 1, so bands 2 and
  // 3 match only if the adapter carries its state on correctly.
  ReferenceHalftone reference;
  ASSERT_TRUE(reference.ok());
  for (std::uint32_t n = 1; n <= 3; ++n) {
    BandInfo* band = NewBand({.bandNo = n, .width = 512, .firstLine = (n - 1) * 192});
    Halftone(rig_->imgp, band);
    const InkPlanes expected = reference.Band(PhotoGray(512, (n - 1) * 192, 192), 512, 192, n == 1);
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(Bytes(band->inkPlane[k], band->inkPlane[k] + band->inkPlaneSize[k]), expected[k])
          << "band " << n << " plane " << k;
    rig_->lib.BandFree(band);
  }
}

// Each listed module result has a code of its own; anything else but 0, a positive value included,
// falls to 0x5023000A, so an unknown result is not taken for success.
TEST_F(ImgpAdapterTest, ModuleResultsMapToEventCodesAndEveryUnlistedOneIsAnError) {
  const std::pair<std::int32_t, std::uint32_t> cases[] = {
      {0, 0},           {-100, 0x5023000B}, {-101, 0x5023000C}, {-110, 0x5023000D}, {-111, 0x5023000E},
      {-120, 0x5023000F}, {-121, 0x50230010}, {-130, 0x50230011}, {-131, 0x50230012}, {-132, 0x50230013},
      {-140, 0x50230014}, {-141, 0x50230015}, {-150, 0x50230016}, {-200, 0x50230017},
      // not listed: errors all the same
      {-122, 0x5023000A}, {-123, 0x5023000A}, {-133, 0x5023000A}, {-211, 0x5023000A}, {-305, 0x5023000A},
      {7, 0x5023000A}};
  for (const auto& [result, code] : cases) EXPECT_EQ(SdkImageIMGPIf::GetIMGPErrCode(result), code) << result;
  // A band the module refuses.
  ASSERT_EQ(Init(), 0u);
  BandInfo* band = NewBand({.bandNo = 1, .width = 512});
  std::free(band->grayPlane[1]);
  // Cleared so that BandFree does not free the plane a second time.
  band->grayPlane[1] = nullptr;
  T_IMAGE_PROCESSING_DATA rec;
  // Building the record does not look at the planes. The missing one is found only by the module,
  // whose refusal comes back as the code listed for -110.
  ASSERT_EQ(rig_->imgp.MakeIMGPDatBase(band, &rec), 0u);
  EXPECT_EQ(rig_->imgp.ImageProcessing(&rec), 0x5023000Du);
  rig_->lib.BandFree(band);
}

TEST_F(ImgpAdapterTest, GammaDumpGoesToTheLogFolderNeverThroughALink) {
  WriteIni(1);
  WriteGamma("GammaTable_16_1_%c.dat", Constant({1, 2, 3, 4}));
  rig_->info.debugGamma = 1;
  const std::string dump = root_->LogDir() + "/debug_gamma_1.csv";
  // This mask would cut a new file down to 0600, so finding 0644 below shows that the dump's mode
  // does not depend on the caller's mask. It is put back before the first ASSERT, which could
  // leave the test early.
  const mode_t old = ::umask(077);
  const std::uint32_t rc = Init();
  ::umask(old);
  ASSERT_EQ(rc, 0u);
  const std::string text = ReadFile(dump);
  EXPECT_EQ(text.substr(0, 20), "No,C,M,Y,K\n0,1,2,3,4");
  // The heading line plus one line for each of the 4081 levels.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4082);
  EXPECT_NE(text.find("\n4080,1,2,3,4\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A link planted at the dump's place is not written through.
  const std::string target = root_->root() + "/elsewhere.txt";
  std::ofstream(target) << "keep";
  // create_symlink throws if the path exists, so the first dump has to go.
  fs::remove(dump);
  fs::create_symlink(target, dump);
  // A dump that cannot be written at its place does not fail Initialize.
  ASSERT_EQ(Init(), 0u);
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(ImgpAdapterTest, DriversGrayLibraryIsOpenedOnceAndItsAbsenceFails) {
  const std::string path = root_->root() + "/Library/Printers/Quorvex/QX770/Libraries/libSelvane.dylib";
  {
    // An adapter of its own, so that its destructor runs at the end of this block and the
    // library's state can be checked after it.
    SdkImageIMGPIf imgp;
    ASSERT_EQ(imgp.Initialize(&rig_->info, &print_, &paper_), 0u);
    ASSERT_EQ(imgp.Initialize(&rig_->info, &print_, &paper_), 0u);
  }
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is still in memory. dlopen
  // counts its opens, so null after two Initialize calls means that each open was matched by a
  // close.
  EXPECT_EQ(::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
  fs::remove(path);
  LogCapture log(*root_, nsdk::log::Severity::error);
  SdkImageIMGPIf imgp;
  EXPECT_EQ(imgp.Initialize(&rig_->info, &print_, &paper_), 1u);
  EXPECT_TRUE(log.Contains("Load Gray Library fail"));
  // The library is still missing, so the result alone would not show that the null print was
  // noticed; the message below does.
  EXPECT_EQ(imgp.Initialize(&rig_->info, nullptr, &paper_), 1u);
  EXPECT_TRUE(log.Contains("プリント要求パラメータ取得エラー"));
}

}  // namespace
}  // namespace qx770::test
