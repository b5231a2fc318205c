// The print-resource adapter against the libTurquil stand-in: the records as
// the library receives them, the callback table, results and their codes,
// suspended relocations, and a library or resource that is not there.
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "SdkImageUtil.h"
#include "log_capture.h"
#include "workers_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

// Little-endian bytes of 32-bit words, in hexadecimal.
std::string Words(std::initializer_list<std::uint32_t> words) {
  std::string s;
  // Eight hex digits and the terminating zero.
  char buf[9];
  for (std::uint32_t w : words) {
    // The low byte comes first: 7344 is 0x1CB0 and becomes "b01c0000".
    std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24);
    s += buf;
  }
  return s;
}
// The 16-bit counterpart of Words, low byte first: 192 becomes "c000". The high byte needs no
// mask, since the value has no bits above it.
std::string Half(std::uint16_t v) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%02x%02x", v & 0xFF, v >> 8);
  return buf;
}

class PrmAdapterTest : public WorkersTest {
 protected:
  // The fields of the last recorded call of `entry`.
  std::vector<std::string> LastCall(const std::string& entry) {
    // Stays empty if the entry was never called, which then fails the comparison with a full
    // record.
    std::vector<std::string> last;
    for (const auto& c : StandInCalls("turquil"))
      if (!c.empty() && c[0] == entry) last = c;
    return last;
  }
  // Entry names in call order, for tests that check which calls were made and in what sequence.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (const auto& c : StandInCalls("turquil"))
      if (!c.empty()) out.push_back(c[0]);
    return out;
  }
};

TEST(StandInLayoutTest, MakeRootLaysTheStandInsOutWhereTheAdaptersLoadThem) {
  // The switches are environment variables and outlive the test that set them, so they are cleared
  // before the library is used.
  ClearStandInSwitches();
  TempRoot root(true);
  for (const std::string& path :
       {root.InstallDir() + "/lib/libTurquil.dylib", root.InstallDir() + "/lib/libSelvane.dylib",
        root.root() + "/Library/Printers/Quorvex/QX770/Libraries/libSelvane.dylib",
        root.InstallDir() + "/Libraries/libMerrow.dylib"})
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  // The settings ship without gamma tables.
  CommonUtility ini;
  ASSERT_TRUE(ini.Initialize((root.InstallDir() + "/QX770.INI").c_str()));
  // The section name is made from the printer number, so the loop covers the sections of printers
  // 1 to 16.
  for (int p = 1; p <= 16; ++p)
    EXPECT_EQ(ini.GetStrIniFileValue(SdkImageUtil::GetSectionName(p).c_str(), "gamma_tbl_size"), "0") << p;
  PipelineRig rig(1);
  ParamData p = JobParam(512);
  EXPECT_EQ(rig.prm.Initialize(&p), 0u);
  EXPECT_TRUE(rig.prm.HasResource());
}

TEST_F(PrmAdapterTest, InitializeLoadsTheLibraryAndMakesOneResource) {
  EXPECT_TRUE(fs::is_regular_file(root_->InstallDir() + "/lib/libTurquil.dylib"));
  ParamData p = JobParam(512);
  EXPECT_EQ(rig_->prm.Initialize(&p), 0u);
  EXPECT_TRUE(rig_->prm.HasResource());
  EXPECT_EQ(Entries(), std::vector<std::string>{"PRM_GetResource"});
}

TEST_F(PrmAdapterTest, SetHndlRefusesAPrinterOutOfRangeOrNoOwnerAndChangesNothing) {
  SdkImageLibCall other;
  SdkImagePRMIf adapter;
  struct Case {
    std::uint32_t printerNo;
    SdkImageLibCall* owner;
  };
  // Zero and 17 lie just outside the range 1 to 16. Slot 1 already belongs to the rig's library
  // object, so a refused call that wrote anyway, as the null owner on printer 1 could, would show
  // there.
  for (const Case& c : {Case{0, &other}, Case{17, &other}, Case{1, nullptr}}) {
    EXPECT_EQ(adapter.SetHndl(c.printerNo, c.owner), 1u) << c.printerNo;
    EXPECT_EQ(g_ProcMap.Slot(1).owner, &rig_->lib) << c.printerNo;
  }
  EXPECT_EQ(adapter.SetHndl(16, &other), 0u);
  EXPECT_EQ(g_ProcMap.Slot(16).owner, &other);
  // The map is shared by the whole process and the owner is a local object, so the slot must be
  // emptied before that object goes out of scope.
  g_ProcMap.SetOwner(16, nullptr);
}

// The four print records of one job, as the library received them.
struct RecordCase {
  const char* what;
  std::uint32_t quality, bandingControl, htType;
  bool shortPage;
  // Expected values, not inputs: the direction and the vertical resolution the adapter should
  // derive from the fields above.
  std::uint32_t direction, resolutionY;
};

// The first job spells the records out digit by digit. The table after it rebuilds them with Words
// and Half from the few values that vary, so the literal version also checks the layout those
// helpers assume.
TEST_F(PrmAdapterTest, PrintRecordsReachTheLibraryByteForByte) {
  const std::uint32_t width = 7344;
  // Quality 2 with banding control 1, written out in full.
  {
    ParamData p = JobParam(width, 2, 0, 1);
    ASSERT_EQ(rig_->prm.Initialize(&p), 0u);
    ParamData* pp = &p;
    ASSERT_EQ(rig_->prm.SetPrintCond(&pp), 0u);
    // Adjacent literals join into one field, so the commas mark where a field ends. Sixteen zero
    // digits are a null 64-bit pointer, and 3118110, which is 0x2F941E, reads 1e942f00.
    const std::vector<std::string> expected{
        "PRM_SetPrintCondition",
        // print condition: direction 1, 2, 7, word 64 = 2
        "00000000" "01000000" "02000000" "07000000" "00000000" "00000000" "00000000" "00000000"
        "00000000" "00000000" "00000000" "00000000" "00000000" "00000000" "00000000" "00000000"
        "02000000" "00000000" "00000000" "00000000",
        // mechanism: null table, 192, 150, 8 planes
        "0000000000000000c0009600" "08000000",
        "0000010102020303",
        // image: 7344, 3118110 lines, 7344, 3118110, 0, 0, 1200 x 2400, 0
        "b01c00001e942f00b01c00001e942f00" "0000000000000000b004600900000000",
        // band profile: null table, 7344, 192, 18, 4 planes
        "0000000000000000b01c0000c0000000" "1200040000000000",
        "00010203"};
    EXPECT_EQ(LastCall("PRM_SetPrintCondition"), expected);
    // The library's answers: the page option and its hold depth.
    EXPECT_EQ(p.pageOptionI, 0x21u);
    EXPECT_EQ(p.prmConditionOutput, 2u);
  }
  // Quality 2 turns on banding control: without it the direction is 0 at 1200 lines, with it the
  // direction is 1 at 2400. The two quality 1 rows keep direction 1 and 1200.
  const RecordCase cases[] = {
      {"quality 2, banding control 0", 2, 0, 0, false, 0, 1200},
      {"quality 2, banding control 1", 2, 1, 0, false, 1, 2400},
      {"halftone type 2", 1, 0, 2, false, 1, 1200},
      {"short page", 1, 0, 0, true, 1, 1200},
  };
  for (const RecordCase& c : cases) {
    ParamData p = JobParam(width, c.quality, c.htType, c.bandingControl);
    // Set for each case before the job is initialised, so the short page of one row does not carry
    // over into another. It changes the image length from 3118110 to 118110.
    rig_->prm.SetDebugFile(c.shortPage);
    ASSERT_EQ(rig_->prm.Initialize(&p), 0u) << c.what;
    ParamData* pp = &p;
    ASSERT_EQ(rig_->prm.SetPrintCond(&pp), 0u) << c.what;
    const std::uint32_t ht2 = c.htType == 2 ? 1 : 0;
    const std::uint32_t length = c.shortPage ? 118110 : 3118110;
    const std::vector<std::string> expected{
        "PRM_SetPrintCondition",
        Words({0, c.direction, 2, 7, 0, ht2, 0, 0, ht2, 0, 0, 0, 0, 0, 0, 0, ht2 ? 0u : 2u, 0, 0, 0}),
        std::string(16, '0') + Half(192) + Half(150) + "08000000",
        "0000010102020303",
        Words({width, length, width, length, 0, 0}) + Half(1200) + Half(static_cast<std::uint16_t>(c.resolutionY)) +
            Words({0}),
        std::string(16, '0') + Words({width, 192}) + Half(18) + "04" + std::string(10, '0'),
        "00010203"};
    EXPECT_EQ(LastCall("PRM_SetPrintCondition"), expected) << c.what;
    // Bit 5 is set in each case, bit 0 is the direction and bit 1 marks halftone type 2: that type
    // with direction 1 gives 0x23, and quality 2 without banding control gives 0x20.
    EXPECT_EQ(p.pageOptionI, 0x20u | c.direction | (ht2 << 1)) << c.what;
  }
}

TEST_F(PrmAdapterTest, BandRecordsCarryTheBandAndTheEndMarkerNullPointers) {
  ::setenv("QX770_TURQUIL_RECORD_BANDS", "1", 1);
  ASSERT_TRUE(rig_->PrepareJob(512));
  BandInfo* band = NewBand({.bandNo = 3, .width = 512});
  Halftone(rig_->imgp, band);
  ASSERT_EQ(rig_->prm.ImageProcess(band), 0u);
  // Each plane: 192 lines x 512 / 4 bytes.
  EXPECT_EQ(band->inkPlaneSize[0], 24576u);
  // After 16 zero bytes comes the band number as a 16-bit value, 0300 for band 3, and then the end
  // flag. The last field holds the four plane sizes.
  EXPECT_EQ(LastCall("PRM_PixelRelocate"),
            (std::vector<std::string>{"PRM_PixelRelocate", std::string(32, '0') + "0300" + "00" + std::string(10, '0'),
                                      std::string(64, '0'), Words({24576, 24576, 24576, 24576})}));
  BandInfo marker{};
  marker.bandNo = 4;
  marker.isLast = 1;
  ASSERT_EQ(rig_->prm.ImageProcess(&marker), 0u);
  EXPECT_EQ(LastCall("PRM_PixelRelocate"),
            (std::vector<std::string>{"PRM_PixelRelocate", std::string(32, '0') + "0400" + "01" + std::string(10, '0'),
                                      "null", "null"}));
  // The end marker had the library give band 3 back: scan, then its finish.
  EXPECT_EQ(rig_->info.bandForwardQueue.size(), 1u);
  // This test did not put the band into bandTempQueue, so it frees the band itself once the
  // library has given it back.
  rig_->lib.BandFree(band);
}

struct ResultCase {
  int result;
  std::uint32_t code;
  const char* text;
};

// Two runs of results are mapped by counting. From -1 to -8 the code is 0x50230017 plus the size
// of the result, so -4 gives 0x5023001B; from -100 to -112 it is 0x50230020 plus the distance from
// -100, so -106 gives 0x50230026. The values -9, -99 and -113 sit just outside the runs and take
// the general code 0x5023000A. Zero is the one result with code 0, although its text is the one
// for an unknown error.
TEST_F(PrmAdapterTest, LibraryResultsMapToEventCodesAndEveryUnlistedOneIsAnError) {
  const ResultCase cases[] = {
      {0, 0, "不明なエラー"},
      {-1, 0x50230018, "メモリ不足エラー"},
      {-4, 0x5023001B, "パラメータ設定エラー"},
      {-7, 0x5023001E, "異常状態エラー"},
      {-8, 0x5023001F, "作像中断"},
      {-100, 0x50230020, "メディア送り方法設定エラー"},
      {-106, 0x50230026, "圧縮モード設定エラー"},
      {-112, 0x5023002C, "印刷シーケンス設定エラー"},
      // Results no table lists are errors all the same.
      {5, 0x5023000A, "不明なエラー"},
      {-9, 0x5023000A, "不明なエラー"},
      {-99, 0x5023000A, "不明なエラー"},
      {-113, 0x5023000A, "不明なエラー"},
  };
  for (const ResultCase& c : cases) {
    EXPECT_EQ(SdkImagePRMIf::GetPRMErrCode(c.result), c.code) << c.result;
    EXPECT_STREQ(SdkImagePRMIf::GetPrmErrorString(c.result), c.text) << c.result;
  }
}

// The failure switch names an entry and the result it should give, as "entry:result". The event
// code has to come back through ImageProcess and SetPrintCond, not just from the mapping function.
TEST_F(PrmAdapterTest, FailingEntriesGiveTheEventCodeOfTheirResult) {
  struct Case {
    const char* fail;
    const char* suspend;
    std::uint32_t code;
  } cases[] = {
      {"PRM_PixelRelocate:-7", nullptr, 0x5023001E},
      {"PRM_PixelRelocate:5", nullptr, 0x5023000A},
      {"PRM_PixelRelocate:-113", nullptr, 0x5023000A},
      {"PRM_Resume:-99", "2", 0x5023000A},
      {"PRM_Resume:-1", "1", 0x50230018},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(rig_->PrepareJob(512));
    ::setenv("QX770_TURQUIL_FAIL", c.fail, 1);
    // PRM_Resume is reached only after a suspended relocation, so the rows that fail it must ask
    // for a suspension too.
    if (c.suspend) ::setenv("QX770_TURQUIL_SUSPEND", c.suspend, 1);
    BandInfo* band = NewBand({.bandNo = 1, .width = 512});
    Halftone(rig_->imgp, band);
    EXPECT_EQ(rig_->prm.ImageProcess(band), c.code) << c.fail;
    rig_->lib.BandFree(band);
    // Without this the suspension of one row would still be in force for what follows.
    ClearStandInSwitches();
  }
  // The print condition and the resource.
  ParamData p = JobParam(512);
  ASSERT_EQ(rig_->prm.Initialize(&p), 0u);
  ::setenv("QX770_TURQUIL_FAIL", "PRM_SetPrintCondition:-4", 1);
  ParamData* pp = &p;
  EXPECT_EQ(rig_->prm.SetPrintCond(&pp), 0x5023001Bu);
  ::setenv("QX770_TURQUIL_FAIL", "PRM_SetPrintCondition:1", 1);
  EXPECT_EQ(rig_->prm.SetPrintCond(&pp), 0x5023000Au);
  LogCapture log(*root_, nsdk::log::Severity::error);
  ::setenv("QX770_TURQUIL_FAIL", "PRM_GetResource:-1", 1);
  // Initialize answers with a plain 1, not an event code; the library's own result is found in the
  // log. The resource of the earlier job is gone as well, so a failed start leaves nothing to
  // print with.
  EXPECT_EQ(rig_->prm.Initialize(&p), 1u);
  EXPECT_TRUE(log.Contains("PRM_GetResource Execute Fail err=-1"));
  EXPECT_FALSE(rig_->prm.HasResource());
}

TEST_F(PrmAdapterTest, ConditionOtherThanTheStandInTakesIsRefused) {
  ParamData p = JobParam(512);
  p.printWidth = 496;  // image and band widths differ
  ASSERT_EQ(rig_->prm.Initialize(&p), 0u);
  ParamData* pp = &p;
  EXPECT_EQ(rig_->prm.SetPrintCond(&pp), 0x5023001Bu);
}

// With a suspension count of 3 the relocation itself is suspended and logged once, resumes one and
// two are suspended again and logged, and the third succeeds. That makes three PRM_Resume calls
// but two suspend messages.
TEST_F(PrmAdapterTest, SuspendedRelocationIsResumedUntilItWorks) {
  ASSERT_TRUE(rig_->PrepareJob(512));
  ::setenv("QX770_TURQUIL_SUSPEND", "3", 1);
  ::setenv("QX770_TURQUIL_RECORD_BANDS", "1", 1);
  ::setenv("QX770_TURQUIL_HOLD", "0", 1);
  LogCapture log(*root_, nsdk::log::Severity::debug);
  BandInfo* band = NewBand({.bandNo = 1, .width = 512});
  Halftone(rig_->imgp, band);
  // Copied first, because the band may be given back during ImageProcess and must not be read
  // afterwards.
  const std::uint32_t bandNo = band->bandNo;
  // The finish callback takes a returned band out of this queue, so it has to be there before the
  // library runs.
  rig_->info.bandTempQueue.enqueue(band);
  EXPECT_EQ(rig_->prm.ImageProcess(band), 0u);
  EXPECT_EQ(log.Count("PRM_PixelRelocate Exec Fail"), 1);
  EXPECT_EQ(log.Count("PRM_Resume Suspend"), 2);
  EXPECT_EQ(log.Count("PRM_Resume error"), 0);
  std::vector<std::string> entries = Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "PRM_Resume"), 3);
  // The third resume did the work: with nothing held the band came back.
  EXPECT_TRUE(rig_->info.bandTempQueue.empty()) << "band " << bandNo << " still held";
  EXPECT_EQ(rig_->info.bandForwardQueue.size(), 1u);  // its scan
}

TEST_F(PrmAdapterTest, CallbacksOfAHandleInNoSlotReachNobody) {
  LogCapture log(*root_, nsdk::log::Severity::error);
  // The address of a local variable serves as a handle that matches no slot of the map, so the
  // callbacks find no owner: they log it and drop the scan.
  int foreign = 0;
  unsigned char scan[16] = {};
  CFunc_PrmScanSave(&foreign, 0, scan, sizeof scan);
  CFunc_PrmBandFinish(&foreign, 1);
  EXPECT_TRUE(log.Contains("CFunc_PrmScanSave Parent is None"));
  EXPECT_TRUE(log.Contains("CFunc_PrmBandFinish Parent is None"));
  EXPECT_TRUE(rig_->info.bandForwardQueue.empty());
  // The allocation callbacks give blocks of 0xFF.
  void* block = nullptr;
  ASSERT_EQ(CFunc_PrmAlloc(32, &block), 0);
  EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char*>(block), static_cast<unsigned char*>(block) + 32),
            std::vector<unsigned char>(32, 0xFF));
  // The free callback takes the size too, so it is given the same 32 as the allocation.
  CFunc_PrmFree(block, 32);
}

TEST_F(PrmAdapterTest, WithoutLibraryOrResourceABandIsRefused) {
  BandInfo* band = NewBand({.bandNo = 1, .width = 512});
  // Nothing loaded yet.
  EXPECT_EQ(rig_->prm.ImageProcess(band), 0x5023000Au);
  // The library missing from the installation tree.
  fs::remove(root_->InstallDir() + "/lib/libTurquil.dylib");
  LogCapture log(*root_, nsdk::log::Severity::error);
  ParamData p = JobParam(512);
  EXPECT_EQ(rig_->prm.Initialize(&p), 1u);
  EXPECT_TRUE(log.Contains("Load Lib Fail"));
  EXPECT_EQ(rig_->prm.ImageProcess(band), 0x5023000Au);
  // A refused band was not taken over by the adapter, so the test still has to free it.
  rig_->lib.BandFree(band);
}

TEST_F(PrmAdapterTest, TerminateFreesTheResourceAndEachJobStartsWithANewOne) {
  ParamData p = JobParam(512);
  ASSERT_EQ(rig_->prm.Initialize(&p), 0u);
  void* first = g_ProcMap.Slot(1).hndl;
  EXPECT_NE(first, nullptr);
  // A second start without Terminate frees the old resource before getting the new one, as the
  // entry list at the end shows.
  ASSERT_EQ(rig_->prm.Initialize(&p), 0u);
  // A freed address may be handed out again, so the new handle is checked for being set, not for
  // differing from the first.
  EXPECT_NE(g_ProcMap.Slot(1).hndl, nullptr);
  EXPECT_EQ(rig_->prm.Terminate(), 0u);
  EXPECT_EQ(g_ProcMap.Slot(1).hndl, nullptr);
  // Terminate clears the handle but keeps the owner, so the same adapter can start another job
  // without SetHndl.
  EXPECT_EQ(g_ProcMap.Slot(1).owner, &rig_->lib);
  EXPECT_EQ(rig_->prm.Terminate(), 0u);  // nothing held: nothing to do
  EXPECT_EQ(Entries(), (std::vector<std::string>{"PRM_GetResource", "PRM_FreeResource", "PRM_GetResource",
                                                 "PRM_FreeResource"}));
}

}  // namespace
}  // namespace qx770::test
