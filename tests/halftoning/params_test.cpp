// Checks of the parameter record and of the band record: the first failing
// check decides, and a refused band writes nothing.
#include <gtest/gtest.h>

#include <functional>

#include "halftone_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Feeds parameter records and band records to the module and compares the returned code with the
// one each table row expects. A band is processed only once the context has accepted a parameter
// record, so the band table sets parameters first and the last test walks through that order. Each
// refused band is also checked for side effects: its outputs and its state must keep the marker
// values written before the call.
class ParamsTest : public ModuleTest {};

TEST_F(ParamsTest, ParameterRecord) {
  struct Case {
    uint32_t version, colorType, htType;
    bool blocks;
    int32_t expected;
  };
  // Rows with a bad halftone type expect IMGP_ERR_HT_TYPE even where the colour type is valid, so
  // the pair rule is reached only with two known types. Colour 0 passes with 0, 100 and 200 but
  // not with 1 or 101; colour 1 passes with 1 and 99 but not with 0, 100 or 200.
  const Case cases[] = {
      {100000, 0, 0, false, IMGP_ERR_VERSION},
      {IMGP_PARAM_VERSION, 2, 0, false, IMGP_ERR_COLOR_TYPE},
      {IMGP_PARAM_VERSION, 901, 0, false, IMGP_ERR_COLOR_TYPE},
      {IMGP_PARAM_VERSION, 0, 150, false, IMGP_ERR_HT_TYPE},  // the halftone check comes first
      {IMGP_PARAM_VERSION, 1, 150, false, IMGP_ERR_HT_TYPE},
      {IMGP_PARAM_VERSION, 900, 102, false, IMGP_ERR_HT_TYPE},
      {IMGP_PARAM_VERSION, 900, 199, false, IMGP_ERR_HT_TYPE},
      {IMGP_PARAM_VERSION, 1, 100, false, IMGP_ERR_TYPE_PAIR},
      {IMGP_PARAM_VERSION, 1, 0, false, IMGP_ERR_TYPE_PAIR},
      {IMGP_PARAM_VERSION, 1, 200, false, IMGP_ERR_TYPE_PAIR},
      {IMGP_PARAM_VERSION, 0, 1, false, IMGP_ERR_TYPE_PAIR},
      {IMGP_PARAM_VERSION, 0, 101, false, IMGP_ERR_TYPE_PAIR},
      {IMGP_PARAM_VERSION, 200, 100, false, IMGP_ERR_TYPE_PAIR},
      {IMGP_PARAM_VERSION, 200, 2, false, IMGP_ERR_TYPE_PAIR},
      {IMGP_PARAM_VERSION, 100, 0, false, IMGP_ERR_CMM_BLOCK},
      {IMGP_PARAM_VERSION, 0, 0, false, IMGP_OK},
      {IMGP_PARAM_VERSION, 0, 100, false, IMGP_OK},
      {IMGP_PARAM_VERSION, 0, 200, false, IMGP_OK},
      {IMGP_PARAM_VERSION, 1, 1, false, IMGP_OK},
      {IMGP_PARAM_VERSION, 1, 99, false, IMGP_OK},
      {IMGP_PARAM_VERSION, 200, 101, false, IMGP_OK},
      {IMGP_PARAM_VERSION, 200, 250, false, IMGP_OK},
      {IMGP_PARAM_VERSION, 100, 101, true, IMGP_OK},
      {IMGP_PARAM_VERSION, 900, 200, false, IMGP_OK},
  };
  // Declared outside the loop so that the pointers stored in a record stay valid during the call.
  // The colour 100 row without blocks expects IMGP_ERR_CMM_BLOCK.
  Blocks blocks;
  for (auto& b : blocks) b.assign(IMGP_LUT_POINTS, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "version " << c.version << " colour " << c.colorType << " halftone "
                                      << c.htType);
    // Zeroed anew for each row, so block pointers set for one row cannot reach the next.
    T_IMAGE_PROCESSING_INFO info{};
    info.version = c.version;
    info.colorType = c.colorType;
    info.htType = c.htType;
    if (c.blocks) {
      info.cmmC = blocks[0].data();
      info.cmmM = blocks[1].data();
      info.cmmY = blocks[2].data();
      info.cmmK = blocks[3].data();
    }
    EXPECT_EQ(IMGP_ImageProcessing_SetParam(ctx_, &info), c.expected);
  }
  // Types 0 and 0 with the right version are accepted above, which leaves the null argument as the
  // only reason to refuse.
  T_IMAGE_PROCESSING_INFO info{};
  info.version = IMGP_PARAM_VERSION;
  EXPECT_EQ(IMGP_ImageProcessing_SetParam(nullptr, &info), IMGP_ERR_NULL);
  EXPECT_EQ(IMGP_ImageProcessing_SetParam(ctx_, nullptr), IMGP_ERR_NULL);
}

TEST_F(ParamsTest, TypeChecks) {
  EXPECT_EQ(CMM_Check(0), 0);
  EXPECT_EQ(CMM_Check(900), 0);
  EXPECT_EQ(CMM_Check(3), -1);
  // 101 and 200 pass while 102 and 199 fail, which pins both edges of the refused range.
  EXPECT_EQ(HTID_Check(101), 0);
  EXPECT_EQ(HTID_Check(102), -1);
  EXPECT_EQ(HTID_Check(199), -1);
  EXPECT_EQ(HTID_Check(200), 0);
  EXPECT_EQ(CMM_HTID_Check(1, 99), 0);
  EXPECT_EQ(CMM_HTID_Check(1, 101), -1);
  EXPECT_EQ(CMM_HTID_Check(5, 0), -1);
}

TEST_F(ParamsTest, BandRecord) {
  const uint32_t width = 20, lines = 2;
  const uint32_t stateBytes = (4 * width + 64) * 4;  // 576
  // 20 pixels at four to the byte need 5 bytes, but a line occupies 8, so two lines take 16 bytes
  // and not 10.
  const uint32_t strideBytes = 8 * lines;            // lines of 8 bytes
  struct Case {
    const char* what;
    std::function<void(T_IMAGE_PROCESSING_DATA&)> change;
    int32_t expected;
  };
  // Each row spoils a valid record, and the row with two faults fixes the order: input size is
  // checked before state. In the overflow row 0x80000000 x 4 is 2^33, which wraps to 0 in 32 bits
  // and would make any input look large enough.
  const Case cases[] = {
      {"valid", [](auto&) {}, IMGP_OK},
      {"red missing", [](auto& d) { d.red = nullptr; }, IMGP_ERR_INPUT_PLANE},
      {"blue missing", [](auto& d) { d.blue = nullptr; }, IMGP_ERR_INPUT_PLANE},
      {"input size 0", [](auto& d) { d.inputSize = 0; }, IMGP_ERR_INPUT_SIZE},
      {"input size 0 and no state", [](auto& d) { d.inputSize = 0; d.state = nullptr; }, IMGP_ERR_INPUT_SIZE},
      {"lines 0", [](auto& d) { d.lines = 0; }, IMGP_ERR_GEOMETRY},
      {"width 0", [](auto& d) { d.width = 0; }, IMGP_ERR_GEOMETRY},
      {"input one byte short", [&](auto& d) { d.inputSize = width * lines * 2 - 1; }, IMGP_ERR_GEOMETRY},
      {"width x lines overflows", [](auto& d) { d.width = 0x80000000u; d.lines = 4; }, IMGP_ERR_GEOMETRY},
      {"continuation 2", [](auto& d) { d.continuation = 2; }, IMGP_ERR_CONTINUATION},
      {"state missing", [](auto& d) { d.state = nullptr; }, IMGP_ERR_STATE},
      {"state size 0", [](auto& d) { d.stateSize = 0; }, IMGP_ERR_STATE_SIZE},
      {"state one byte short", [&](auto& d) { d.stateSize = stateBytes - 1; }, IMGP_ERR_STATE_SIZE},
      {"black output missing", [](auto& d) { d.outK = nullptr; }, IMGP_ERR_OUTPUT_PLANE},
      {"output size 0", [](auto& d) { d.outputSize = 0; }, IMGP_ERR_OUTPUT_SIZE},
      // width x lines / 4 = 10 bytes, but two lines of 8 bytes are written
      {"output without line padding", [&](auto& d) { d.outputSize = width * lines / 4; }, IMGP_ERR_OUTPUT_SIZE},
      {"output one byte short", [&](auto& d) { d.outputSize = strideBytes - 1; }, IMGP_ERR_OUTPUT_SIZE},
  };
  // Without accepted parameters each band would be refused with IMGP_ERR_NO_TABLE, hiding the code
  // under test.
  ASSERT_EQ(SetParam(900, 0), IMGP_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Band band(width, lines);
    band.Fill(0, 0, 0);
    T_IMAGE_PROCESSING_DATA& d = band.Record(0, 0xA5);
    // Ties the two constants to the fixture's sizes, so that the "one byte short" rows really miss
    // by one byte.
    ASSERT_EQ(d.stateSize, stateBytes);
    ASSERT_EQ(d.outputSize, strideBytes);
    // Assigning the same number of words does not reallocate, so a pointer into this buffer stays
    // valid.
    band.state().assign(band.state().size(), 77);
    c.change(d);
    EXPECT_EQ(IMGP_ImageProcessing(ctx_, &d), c.expected);
    // An accepted band may write its outputs and state, so the markers are compared only after a
    // refusal.
    if (c.expected != IMGP_OK) {
      for (int ink = 0; ink < 4; ++ink)
        for (uint8_t byte : band.out(ink)) ASSERT_EQ(byte, 0xA5);
      for (int32_t word : band.state()) ASSERT_EQ(word, 77);
    }
  }
  Band band(width, lines);
  EXPECT_EQ(IMGP_ImageProcessing(nullptr, &band.Record(0)), IMGP_ERR_NULL);
  EXPECT_EQ(IMGP_ImageProcessing(ctx_, nullptr), IMGP_ERR_NULL);
}

// The same band is refused twice and then accepted, which shows that the missing parameters alone
// caused the refusals.
TEST_F(ParamsTest, BandBeforeParametersIsRefused) {
  Band band(16, 1);
  EXPECT_EQ(IMGP_ImageProcessing(ctx_, &band.Record(0)), IMGP_ERR_NO_TABLE);
  // A refused parameter record does not make the context usable either.
  EXPECT_EQ(SetParam(3, 0), IMGP_ERR_COLOR_TYPE);
  EXPECT_EQ(IMGP_ImageProcessing(ctx_, &band.Record(0)), IMGP_ERR_NO_TABLE);
  EXPECT_EQ(SetParam(900, 0), IMGP_OK);
  EXPECT_EQ(IMGP_ImageProcessing(ctx_, &band.Record(0)), IMGP_OK);
}

}  // namespace
}  // namespace qx770::test
