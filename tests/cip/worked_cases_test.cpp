// The worked cases: kernel weights and roundings, index rules, sizes, block
// sizes, the writers' wrap and mask, run-length lines and their turns.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "cip_test_support.h"

using namespace cip;
using namespace cip_test;

namespace QX770_UNITY_ID {

// An own callback, even one this simple, selects different writer behaviour: without one, an area
// smaller than the image is refused at the first execute().
bool always_true(void*) { return true; }

// Reads `bytes` as an image of the given form, lets `build` append engines
// and collects everything the last engine produces.
template <class Build>
std::vector<unsigned char> run(TestManager& m, const std::vector<unsigned char>& bytes, unsigned long w, unsigned long h,
                               std::uint16_t bits, std::uint16_t channels, Build build, bool is_signed = false,
                               const CIP_EncodeType* enc = CIP_EncodeType::raw()) {
  CIP_Header hd(m);
  hd.width = w;
  hd.height = h;
  hd.bits = bits;
  hd.channels = channels;
  hd.encode_type(enc);
  if (is_signed) hd.data_type(CIP_DataType::s_integer_id);
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, bytes.data(), static_cast<long>(bytes.size()));
  std::vector<unsigned char> out;
  // The engines stay with the manager. Callers that check for leaks must call clear() after run()
  // returns.
  CIP_Engine* e = build(CIP_ReadStorage(m).engine(s, hd, 0, 0, 1));
  if (e != nullptr) {
    // Results must fit into these 65536 bytes, because the written count is used below as a length
    // within the area.
    std::vector<unsigned char> area(1 << 16);
    unsigned long written = 0;
    CIP_Engine* wr = CIP_WriteMemory(m).engine(e, area.data(), area.size(), &written, CIP_CallbackFunction(&always_true));
    if (wr != nullptr) {
      while (wr->execute()) {
      }
      out.assign(area.begin(), area.begin() + static_cast<long>(written));
    }
  }
  if (s != nullptr) s->destroy();
  // An empty result can mean that no chain was built or that nothing was written; the manager's
  // status tells the caller which.
  return out;
}

TEST(Version, AcceptsUpTo1_6_5_3) {
  // Each byte is one part of the version, so 0x01060503 is 1.6.5.3. 0x010604FF passes because 4 is
  // below 5 before the last byte matters.
  const std::pair<std::uint32_t, bool> cases[] = {{0x01060503, true},  {0x01060000, true},  {0x010604FF, true},
                                                  {0x01060504, false}, {0x01060507, false}, {0x01070000, false},
                                                  {0x02060503, false}};
  for (auto c : cases) EXPECT_EQ(CIP_Manager::valid_version(c.first), c.second) << std::hex << c.first;
}

TEST(Kernel, FixedWeightsAlwaysSumToOneAndCorrectAsStated) {
  std::int64_t w[4];
  bspline_weights_fixed(0.0, w);
  // One is 2^24 = 16777216 units. The rounded weights 2796203 + 11184811 + 2796203 come to
  // 16777217, so one unit has to go, and the largest weight gives it up.
  EXPECT_EQ(w[0], 2796203);      // 1/6 rounded
  EXPECT_EQ(w[1], 11184811 - 1);  // 4/6 rounded, less the surplus unit
  EXPECT_EQ(w[2], 2796203);
  EXPECT_EQ(w[3], 0);
  bspline_weights_fixed(0.5, w);
  // At 0.5 the rounded weights 349525 and 8039083, each used twice, add up to exactly 2^24, so no
  // correction disturbs the symmetry.
  EXPECT_EQ(w[0], w[3]);
  EXPECT_EQ(w[1], w[2]);
  // at 0.75 the rounded weights come to one unit too many; the unit is taken from w2
  const double s = 0.25, t = 0.75;
  // Here raw2 is 10267307. With 43691, 5286571 and 1179648 the sum is again 16777217, and w2 is
  // the largest weight.
  const std::int64_t raw2 = CIP_FixedReal::from_double(((s * t + 1) * 3 * t + 1) / 6).raw();
  bspline_weights_fixed(0.75, w);
  EXPECT_EQ(w[2], raw2 - 1);
  for (int i = 0; i <= 1000; ++i) {
    bspline_weights_fixed(i / 1000.0, w);
    // An exact sum keeps flat areas at their value; even one unit off would let a constant image
    // drift when products are rounded.
    EXPECT_EQ(w[0] + w[1] + w[2] + w[3], 0x1000000) << i;
    for (auto x : w) EXPECT_GE(x, 0);
  }
}

TEST(Kernel, FixedPointRoundingRules) {
  EXPECT_EQ(CIP_FixedReal::from_double(0.0).raw(), 0);
  EXPECT_EQ(CIP_FixedReal::from_double(1.0).raw(), 0x1000000);
  EXPECT_EQ(CIP_FixedReal::from_double(-0.5 / 16777216.0).raw(), -1);  // half a unit, away from zero
  EXPECT_EQ(CIP_FixedReal::from_double(0.5 / 16777216.0).raw(), 1);
  EXPECT_EQ(CIP_FixedReal::to_unsigned(0x800000), 1u);
  EXPECT_EQ(CIP_FixedReal::to_unsigned(0x7FFFFF), 0u);
  // Halves move away from zero on both sides. Adding a half and shifting right would turn minus
  // one half into 0 instead of -1.
  EXPECT_EQ(CIP_FixedReal::to_signed(-0x800000), -1);
  EXPECT_EQ(CIP_FixedReal::to_signed(-0x7FFFFF), 0);
  EXPECT_EQ(CIP_FixedReal::to_signed(0), 0);
}

TEST(Kernel, HeightPassTwoByTenToFour) {
  TestManager m;
  std::vector<unsigned char> in;
  for (int y = 0; y < 10; ++y) in.insert(in.end(), 2, static_cast<unsigned char>(10 * y));
  const auto out = run(m, in, 2, 10, 8, 1, [&](CIP_Engine* e) { return CIP_ScaleHeightBS(m).engine(e, 4, true); });
  // Output line i is centred at (i + 0.5) * 10 / 4 - 0.5, giving 0.75, 3.25, 5.75 and 8.25. The
  // first is 0.612 * 10 + 0.0703 * 20 = 7.53, so 8. The exact values 32.5 and 57.5 become 33 and
  // 57 because the unit taken from the largest weight tips the sum slightly above one half and
  // slightly below the other.
  EXPECT_EQ(out, (std::vector<unsigned char>{8, 8, 33, 33, 57, 57, 82, 82}));
}

// One single-channel line and its expected result; is_signed selects signed 16-bit samples instead
// of unsigned 8-bit ones.
struct WidthCase {
  std::vector<int> in;
  unsigned long to;
  std::vector<int> out;
  bool is_signed;
};

TEST(Kernel, WidthPassLinesInEitherArithmetic) {
  // In the first row output 0 lies at -0.25. Pixels outside the line repeat the edge, so only the
  // last weight meets 255: 0.0703 * 255 = 17.9, giving 18. Output 1 at 0.25 gives 0.3177 * 255 =
  // 81, and the other two mirror these as 255 - 81 and 255 - 18.
  const WidthCase cases[] = {
      {{0, 255}, 4, {18, 81, 174, 237}, false},
      {{0, 255}, 3, {25, 128, 230}, false},
      {{10, 20, 30, 40}, 2, {15, 35}, false},
      {{-100, 100}, 4, {-86, -36, 36, 86}, true},
      {{-3, 3}, 5, {-3, -2, 0, 2, 3}, true},
  };
  for (const auto& c : cases)
    for (bool fixed : {true, false}) {
      TestManager m;
      std::vector<unsigned char> in;
      for (int v : c.in) {
        const std::int16_t s = static_cast<std::int16_t>(v);
        if (c.is_signed)
          in.insert(in.end(), reinterpret_cast<const unsigned char*>(&s), reinterpret_cast<const unsigned char*>(&s) + 2);
        else
          in.push_back(static_cast<unsigned char>(v));
      }
      const auto out = run(
          m, in, c.in.size(), 1, c.is_signed ? 16 : 8, 1,
          [&](CIP_Engine* e) { return CIP_ScaleWidthBS(m).engine(e, c.to, fixed); }, c.is_signed);
      std::vector<int> got;
      for (std::size_t i = 0; i < c.to; ++i) {
        if (c.is_signed) {
          std::int16_t s;
          // The length is asserted before each read, so a short output fails the test instead of
          // being read past its end.
          ASSERT_GE(out.size(), 2 * i + 2);
          std::memcpy(&s, &out[2 * i], 2);
          got.push_back(s);
        } else {
          ASSERT_GT(out.size(), i);
          got.push_back(out[i]);
        }
      }
      EXPECT_EQ(got, c.out) << "fixed " << fixed;
    }
}

TEST(Kernel, FullRangeSamplesAndConstantImagesStayInRange) {
  TestManager m;
  const std::vector<unsigned char> white(7 * 5 * 3, 255);
  const auto out = run(m, white, 7, 5, 8, 3, [&](CIP_Engine* e) { return CIP_ScaleBS(m).engine(e, 19ul, 13ul); });
  ASSERT_EQ(out.size(), 19u * 13u * 3u);
  // White must stay at 255: weights adding up to less than one could give 254, and more than one
  // could overflow the byte.
  for (auto v : out) ASSERT_EQ(v, 255);
}

TEST(NearestNeighbour, IndexRule) {
  const struct {
    // The source pixel under each output centre is taken: 10 to 4 has centres 1.25, 3.75, 6.25 and
    // 8.75, hence 1, 3, 6, 8. Centres on a whole number are ties: in 4 to 6, centre 1.0 picks 1
    // but centre 3.0 picks 2, so plain rounding down does not reproduce this row.
    unsigned long s, d;
    std::vector<unsigned char> picks;
  } cases[] = {{5, 3, {0, 2, 4}}, {10, 4, {1, 3, 6, 8}}, {2, 5, {0, 0, 1, 1, 1}}, {4, 6, {0, 1, 1, 2, 2, 3}}};
  for (const auto& c : cases) {
    std::vector<unsigned char> line(c.s);
    for (unsigned long i = 0; i < c.s; ++i) line[i] = static_cast<unsigned char>(i);
    TestManager m;
    EXPECT_EQ(run(m, line, c.s, 1, 8, 1, [&](CIP_Engine* e) { return CIP_ScaleNN(m).engine(e, c.d, 1ul); }), c.picks);
    TestManager m2;
    // The same samples stood up as a column must follow the same rule, so widths and heights
    // cannot drift apart.
    EXPECT_EQ(run(m2, line, 1, c.s, 8, 1, [&](CIP_Engine* e) { return CIP_ScaleNN(m2).engine(e, 1ul, c.d); }), c.picks);
  }
}

TEST(NearestNeighbour, RatioToSize) {
  TestManager m;
  CIP_Header h(m);
  h.width = 100;
  h.height = 11;
  CIP_ScaleNN nn(m);
  unsigned long w = 0, v = 0;
  // 100 * 0.125 = 12.5 and 11 * 15 / 22 = 7.5, and both halves round up.
  ASSERT_TRUE(nn.ratio_to_size(h, 0.125, 15.0 / 22.0, w, v));
  EXPECT_EQ(w, 13u);
  EXPECT_EQ(v, 8u);
  // 100 * 0.0001 rounds to 0 and is raised to 1, so a positive ratio still yields an image; a
  // ratio of zero is refused below.
  ASSERT_TRUE(nn.ratio_to_size(h, 0.0001, 1.0, w, v));
  EXPECT_EQ(w, 1u);
  EXPECT_FALSE(nn.ratio_to_size(h, 0.0, 1.0, w, v));
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
  // The reported line number is compared as a plain value, so changes to the reporting code must
  // keep it.
  EXPECT_EQ(m.status().file_line(), 64u);
}

TEST(BlockBuffer, MemoryBlockSizes) {
  const struct {
    unsigned long b, s, m;
  } cases[] = {{4096, 1024, 5120}, {3000, 1024, 3072}, {1000, 4096, 4096}, {777, 777, 777}};
  for (const auto& c : cases) {
    TestManager m;
    CIP_STBlockDstBuffer* buf = CIP_STBlockDstBuffer::create(m, 1 << 20);
    ASSERT_NE(buf, nullptr);
    ASSERT_TRUE(buf->block_bytes(c.b));
    ASSERT_TRUE(buf->src_block_bytes(c.s));
    EXPECT_EQ(buf->mem_block_bytes(), c.m);
    buf->destroy();
  }
}

TEST(BlockBuffer, StraddlingWriteGoesThroughTheSpare) {
  TestManager m;
  const std::size_t baseline = m.memory().live();
  CIP_STBlockDstBuffer* buf = CIP_STBlockDstBuffer::create(m, 1 << 20);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->get(), nullptr);  // no reader yet
  EXPECT_EQ(m.status().file_line(), 59u);
  // The record keeps the first error, so each expected failure is cleared before the next one is
  // checked.
  m.clear_status();
  ASSERT_TRUE(buf->block_bytes(3000));
  ASSERT_TRUE(buf->src_block_bytes(1024));
  unsigned char* first = buf->get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(buf->get(), nullptr);  // get twice
  m.clear_status();
  std::memset(first, 1, 3000);
  ASSERT_TRUE(buf->release(3000));
  // Blocks are 3072 bytes here, so 72 bytes remain after the first write. The second write of 3000
  // does not fit in one piece and is split into 72 and 2928 bytes on release.
  unsigned char* spare = buf->get();
  ASSERT_NE(spare, nullptr);
  std::memset(spare, 2, 3000);
  ASSERT_TRUE(buf->release(3000));
  EXPECT_EQ(buf->written(), 6000u);
  EXPECT_EQ(buf->block_count(), 2u);
  unsigned long n = 0;
  // The read covers bytes 2048 to 3071: 952 from the first write, then the 72 that completed the
  // block.
  unsigned char* p = buf->src_get(2048, n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 1024u);
  EXPECT_EQ(p[951], 1);  // byte 2999
  EXPECT_EQ(p[952], 2);  // byte 3000
  // Byte 3072 is the first one of the second block, so this checks the other half of the split
  // write.
  p = buf->src_get(3072, n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 2);
  EXPECT_FALSE(buf->release(1));  // release without get
  EXPECT_EQ(m.status().file_line(), 143u);
  buf->destroy();
  EXPECT_EQ(m.memory().live(), baseline);
}

TEST(Relations, DependencyCountsEndObjectsInOrder) {
  TestManager m;
  const std::size_t baseline = m.memory().live();
  using Holder = CIP_NQRLEBufferBase::SrcBufHolder;
  Holder* a = Holder::create(m);
  Holder* b = Holder::create(m);
  // Repeating a pair adds a second entry instead of being merged with the first, as the count of 2
  // shows.
  ASSERT_TRUE(m.depend(a, b));
  ASSERT_TRUE(m.depend(a, b));
  EXPECT_EQ(m.dependents_of(b), 2u);
  EXPECT_TRUE(b->destroy());  // owner's hold: b lives on
  // b may still be read only because a holds an entry on it; once a is destroyed neither pointer
  // may be followed.
  EXPECT_EQ(m.dependents_of(b), 1u);
  EXPECT_TRUE(a->destroy());  // a ends and releases both of its entries on b
  EXPECT_EQ(m.memory().live(), baseline);
  EXPECT_FALSE(m.depend(a, a));
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
}

// The image takes 4 * 2 * 3 = 24 bytes, 12 a line, which is where the sizes 20, 23 and 24 in the
// writer tests come from.
void rgb_4x2(CIP_Header& h) {
  h.width = 4;
  h.height = 2;
  h.bits = 8;
  h.channels = 3;
}

TEST(Writer, WrapsIntoTheCallersNextArea) {
  struct Areas {
    unsigned char second[20];
  } areas{};
  // The writer calls this when its area is full. The new area and its size go back through the
  // info record, and the pointer given to engine() arrives as user_arg.
  auto supply = [](void* arg) {
    auto* info = static_cast<CIP_WriteMemoryCallbackInfo*>(arg);
    info->area = static_cast<Areas*>(info->user_arg)->second;
    info->area_bytes = 20;
    return true;
  };
  TestManager m;
  const Image in = random_image(Form::rgb8, 4, 2, 1);
  CIP_Header h(m);
  rgb_4x2(h);
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data.data(), 24);
  unsigned char first[20];
  unsigned long written = 0;
  // info() belongs to the concrete engine class, so the cast also checks which writer was built
  // for a call with a callback.
  auto* w = dynamic_cast<CIP_WriteMemoryEngine*>(CIP_WriteMemory(m).engine(
      CIP_ReadStorage(m).engine(s, h, 0, 0, 1), first, 20, &written, CIP_CallbackFunction(+supply), &areas));
  ASSERT_NE(w, nullptr);
  while (w->execute()) {
  }
  EXPECT_EQ(written, 24u);
  EXPECT_EQ(w->info().call_number, 2u);
  // The change of area falls inside the second line: its first 8 bytes end the first area and its
  // last 4 begin the next. The written count runs on across both areas.
  EXPECT_EQ(0, std::memcmp(first, in.data.data(), 20));
  EXPECT_EQ(0, std::memcmp(areas.second, in.data.data() + 20, 4));
  s->destroy();
}

TEST(Writer, AnswersFalseOrNoAreaStopWithAnIoError) {
  auto refuse = [](void*) { return false; };
  TestManager m;
  const Image in = random_image(Form::rgb8, 4, 2, 1);
  CIP_Header h(m);
  rgb_4x2(h);
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data.data(), 24);
  unsigned char area[20];
  CIP_Engine* w = CIP_WriteMemory(m).engine(CIP_ReadStorage(m).engine(s, h, 0, 0, 1), area, 20, nullptr,
                                            CIP_CallbackFunction(+refuse), nullptr);
  ASSERT_NE(w, nullptr);
  // The first line takes 12 of the 20 bytes. The second finds only 8 left, so the callback is
  // asked and its refusal ends the run.
  EXPECT_TRUE(w->execute());
  EXPECT_FALSE(w->execute());
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_IO_ERROR);
  // A writer that has failed stays stopped when it is executed again.
  EXPECT_FALSE(w->execute());
  s->destroy();
  // Without this the old I/O error would still be on record and the second half would pass for the
  // wrong reason.
  m.clear();
  // the raw writer: an area one byte short is refused at the first execution
  s = CIP_ByteArrayInputStorage::create(m, in.data.data(), 24);
  unsigned char small[23];
  w = CIP_WriteMemory(m).engine(CIP_ReadStorage(m).engine(s, h, 0, 0, 1), small, 23, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->execute());
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_IO_ERROR);
  s->destroy();
}

TEST(Writer, ClearsTheBitsPastTheLastPixel) {
  TestManager m;
  const std::vector<unsigned char> in = {0xFF, 0xFF, 0xFF, 0xFF};  // 1 bit, width 10, two lines
  // Both kinds of writer, with and without an own callback, must mask the last byte of a line.
  for (bool own_function : {false, true}) {
    CIP_Header h(m);
    h.width = 10;
    h.height = 2;
    h.bits = 1;
    h.channels = 1;
    CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data(), 4);
    unsigned char area[4] = {};
    CIP_CallbackFunction f = own_function ? CIP_CallbackFunction(&always_true) : CIP_CallbackFunction();
    CIP_Engine* w = CIP_WriteMemory(m).engine(CIP_ReadStorage(m).engine(s, h, 0, 0, 1), area, 4, nullptr, f);
    ASSERT_NE(w, nullptr);
    while (w->execute()) {
    }
    EXPECT_EQ(area[0], 0xFF);
    // Ten pixels fill one byte and two bits of the next, so 0xFF becomes 0xC0 and the other six
    // bits are cleared.
    EXPECT_EQ(area[1], 0xC0);
    EXPECT_EQ(area[3], 0xC0);
    s->destroy();
    m.clear();
  }
}

TEST(ReadStorage, GapAndByteOrder) {
  TestManager m;
  // two 16-bit samples a line, 2 bytes of padding after each line
  const std::vector<unsigned char> in = {0x12, 0x34, 0x56, 0x78, 0, 0, 0x9A, 0xBC, 0xDE, 0xF0};
  CIP_Header h(m);
  h.width = 2;
  h.height = 2;
  h.bits = 16;
  h.channels = 1;
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data(), static_cast<long>(in.size()));
  unsigned char area[8];
  // The 2 is the padding between lines. The final 0 selects the other byte order, so 12 34 arrives
  // as 34 12; the other tests pass 1 and get their samples unchanged.
  CIP_Engine* w = CIP_WriteMemory(m).engine(CIP_ReadStorage(m).engine(s, h, 0, 2, 0), area, 8, nullptr);
  ASSERT_NE(w, nullptr);
  while (w->execute()) {
  }
  const unsigned char expect[8] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE};
  EXPECT_EQ(0, std::memcmp(area, expect, 8));
  s->destroy();
  m.clear();
  s = CIP_ByteArrayInputStorage::create(m, in.data(), static_cast<long>(in.size()));
  // A negative third argument is refused while building, before anything is read.
  EXPECT_EQ(CIP_ReadStorage(m).engine(s, h, -1, 0, 1), nullptr);
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
  s->destroy();
}

// ---- run-length lines ----

std::vector<unsigned char> encode(const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& lines) {
  // A run is stored as its first and last pixel, both inclusive, in two 32-bit words, and two
  // words of all ones end a line. One line with a single run followed by an empty line therefore
  // takes 8 + 8 + 8 = 24 bytes.
  std::vector<unsigned char> out;
  auto put = [&](std::uint32_t v) {
    out.insert(out.end(), reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + 4);
  };
  for (const auto& l : lines) {
    for (auto r : l) put(r.first), put(r.second);
    put(0xFFFFFFFFu), put(0xFFFFFFFFu);
  }
  return out;
}

// Reverses encode(). Each end marker opens a new line, so one surplus line is left after the last
// marker and is dropped; runs without a closing marker would go with it.
std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> decode(const std::vector<unsigned char>& bytes) {
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> lines(1);
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    std::uint32_t w[2];
    std::memcpy(w, &bytes[at], 8);
    if (w[0] == 0xFFFFFFFFu)
      lines.emplace_back();
    else
      lines.back().push_back({w[0], w[1]});
  }
  lines.pop_back();
  return lines;
}

using Lines = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// Runs need a clear pixel between them, so a line holds at most (width + 1) / 2 of them. At 8
// bytes each plus 8 for the end marker, width 3 needs 2 * 8 + 8 = 24.
TEST(RunLength, NeedBytes) {
  EXPECT_EQ(CIP_NQRLEBufferBase::need_bytes(0), 8u);
  EXPECT_EQ(CIP_NQRLEBufferBase::need_bytes(1), 16u);
  EXPECT_EQ(CIP_NQRLEBufferBase::need_bytes(2), 16u);
  EXPECT_EQ(CIP_NQRLEBufferBase::need_bytes(3), 24u);
}

TEST(RunLength, QuarterTurns) {
  // The upper line of a 3 by 2 image is set and the lower one is empty. Turned by 90 the upper
  // line becomes the right column, pixel 1 of three 2-pixel lines; by 270 it becomes the left
  // column, and -90 must match that.
  const Lines in = {{{0, 2}}, {}};
  const struct {
    long angle;
    Lines out;
  } cases[] = {{90, {{{1, 1}}, {{1, 1}}, {{1, 1}}}}, {270, {{{0, 0}}, {{0, 0}}, {{0, 0}}}}, {180, {{}, {{0, 2}}}},
               {-90, {{{0, 0}}, {{0, 0}}, {{0, 0}}}}};
  for (const auto& c : cases) {
    TestManager m;
    const std::size_t baseline = m.memory().live();
    const auto out = run(m, encode(in), 3, 2, 1, 1, [&](CIP_Engine* e) { return CIP_Rotate90(m).engine(e, c.angle); },
                         false, CIP_EncodeType::nq_rle());
    EXPECT_EQ(decode(out), c.out) << c.angle;
    EXPECT_EQ(m.status().ext_code(), CIP_SUCCESS);
    m.clear();
    EXPECT_EQ(m.memory().live(), baseline);
  }
}

TEST(RunLength, ConsecutiveLinesJoinIntoOneRun) {
  TestManager m;
  const Lines in = {{{4, 4}}, {{4, 4}}, {}, {{4, 4}}};
  const auto out = run(m, encode(in), 6, 4, 1, 1, [&](CIP_Engine* e) { return CIP_Rotate90(m).engine(e, 270); }, false,
                       CIP_EncodeType::nq_rle());
  const Lines got = decode(out);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[1], (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {3, 3}}));
}

TEST(RunLength, MalformedRunsAreInvalidData) {
  const Lines bad[] = {
      {{{5, 4}}},           // start after end
      {{{2, 10}}},          // end equal to the width
      {{{0, 3}, {2, 5}}},   // overlapping
      {{{0, 3}, {4, 5}}},   // touching, no clear pixel between
      {{{6, 7}, {0, 1}}},   // out of order
      {{{0, 0xFFFFFFFFu}}}, // end-of-line word as an end
  };
  for (const auto& lines : bad) {
    // A quarter turn and a half turn must both reject bad runs; neither may depend on the other's
    // check.
    for (long angle : {90L, 180L}) {
      TestManager m;
      const std::size_t baseline = m.memory().live();
      run(m, encode(lines), 10, 1, 1, 1, [&](CIP_Engine* e) { return CIP_Rotate90(m).engine(e, angle); }, false,
          CIP_EncodeType::nq_rle());
      EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_DATA);
      m.clear();
      EXPECT_EQ(m.memory().live(), baseline);
    }
  }
  // a block that does not hold whole records
  TestManager m;
  // Twelve bytes are one and a half records.
  std::vector<unsigned char> twelve(12, 0);
  run(m, twelve, 10, 1, 1, 1, [&](CIP_Engine* e) { return CIP_Rotate90(m).engine(e, 90); }, false,
      CIP_EncodeType::nq_rle());
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_DATA);
}

TEST(RunLength, NearestNeighbourOnRuns) {
  {
    TestManager m;
    Lines in;
    // Line y holds only pixel y, so each output line shows which source line it came from: 1, 3, 6
    // and 8, as in the index rule for 10 to 4.
    for (std::uint32_t y = 0; y < 10; ++y) in.push_back({{y, y}});
    const auto out = run(m, encode(in), 10, 10, 1, 1, [&](CIP_Engine* e) { return CIP_ScaleNN(m).engine(e, 10ul, 4ul); },
                         false, CIP_EncodeType::nq_rle());
    EXPECT_EQ(decode(out), (Lines{{{1, 1}}, {{3, 3}}, {{6, 6}}, {{8, 8}}}));
  }
  const struct {
    Lines in;
    unsigned long to;
    Lines out;
  } widths[] = {{{{{3, 4}, {0, 0}}}, 20, {{{6, 9}, {0, 1}}}},
                {{{{0, 1}, {3, 3}}}, 5, {{{0, 0}}}},
                {{{{0, 0}, {2, 2}, {4, 4}, {6, 6}}}, 5, {{{0, 3}}}}};
  for (const auto& c : widths) {
    TestManager m;
    Lines input = c.in;
    if (c.to == 20) input = {{{0, 0}, {3, 4}}};
    // The expected runs fit scaling the start and the pixel after the end, with halves rounded up.
    // From 10 to 5, run 3-3 goes from 1.5 to 2.0, both 2, so it is empty and disappears. Runs 0,
    // 2, 4 and 6 each keep one pixel and touch, which makes them the single run 0-3.
    const auto out = run(m, encode(input), 10, 1, 1, 1,
                         [&](CIP_Engine* e) { return CIP_ScaleNN(m).engine(e, c.to, 1ul); }, false,
                         CIP_EncodeType::nq_rle());
    Lines expect = c.out;
    if (c.to == 20) expect = {{{0, 1}, {6, 9}}};
    EXPECT_EQ(decode(out), expect) << c.to;
  }
}

TEST(RunLength, MergeAndIntersect) {
  TestManager m;
  CIP_RunVector a(m), b(m);
  a.push_back({0, 3});
  b.push_back({4, 7});
  CIP_NQRLEBufferBase::LineIterator la(a, 0), lb(b, 0), out(m);
  ASSERT_TRUE(out.merge(la, lb));
  ASSERT_EQ(out.size(), 1u);
  // The runs 0-3 and 4-7 do not overlap but touch, so the result must be one run.
  EXPECT_EQ(*out, CIP_Run(0, 7));
  CIP_RunVector c(m), d(m);
  c.push_back({0, 10});
  d.push_back({5, 5});
  d.push_back({8, 12});
  CIP_NQRLEBufferBase::LineIterator lc(c, 0), ld(d, 0);
  ASSERT_TRUE(out.intersect(lc, ld));
  // The iterator still held the merged run; a size of 2 shows that intersect() replaces the old
  // content instead of adding to it.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.runs()[0], CIP_Run(5, 5));
  EXPECT_EQ(out.runs()[1], CIP_Run(8, 10));
  CIP_NQRLEBufferBase::LineIterator copy(lc);
  // The second argument is the pixel after the run, so (3, 7) is stored as 3-6. Writing gives the
  // copy its own runs, which is why c keeps its single one.
  ASSERT_TRUE(copy.put_s_n(3, 7));
  EXPECT_EQ(c.size(), 1u);  // the viewed line is left alone
  EXPECT_EQ(copy.runs()[1], CIP_Run(3, 6));
}

// ---- status record and manager ----

TEST(Status, FirstErrorRule) {
  const struct {
    std::vector<std::uint32_t> reports;
    std::uint32_t kept;
  } cases[] = {{{CIP_SUCCESS}, CIP_SUCCESS},
               {{CIP_WARNING_IO_ERROR, CIP_ERROR_INVALID_DATA}, CIP_ERROR_INVALID_DATA},
               {{CIP_ERROR_INVALID_PARAM, CIP_ERROR_INVALID_DATA}, CIP_ERROR_INVALID_PARAM},
               {{CIP_WARNING_IO_ERROR, CIP_WARNING_INVALID_DATA}, CIP_WARNING_IO_ERROR},
               {{CIP_ERROR_IO_ERROR, CIP_WARNING_INVALID_DATA, CIP_SUCCESS}, CIP_ERROR_IO_ERROR}};
  for (const auto& c : cases) {
    TestManager m;
    for (auto r : c.reports) m.status(r, "x", "a/b/c.cpp", 7);
    EXPECT_EQ(m.status().ext_code(), c.kept);
  }
}

TEST(Status, TextsAreTrimmedAndDumped) {
  TestManager m;
  const std::string longer(300, 'm');
  // The 300-character text is cut to 255, and only the part of the path after the last slash is
  // kept; a name without a slash stays whole.
  CIP_Status s(m, CIP_ERROR_INVALID_PARAM, longer.c_str(), "src/x/source/cip_thing", 12);
  EXPECT_EQ(std::string(s.message()).size(), 255u);
  EXPECT_STREQ(s.file_name(), "cip_thing");
  CIP_Status plain(m, CIP_ERROR, "m", "whole", 1);
  EXPECT_STREQ(plain.file_name(), "whole");
  std::ostringstream os;
  ASSERT_TRUE(CIP_Status(m).dump(os));
  const std::string dashes(64, '-');
  // The layout is compared character by character, with zero codes printed as plain 0 and the
  // error below in hexadecimal.
  EXPECT_EQ(os.str(), "\n" + dashes + "\n  code      = 0  (CIP_SUCCESS)\n  ext_code  = 0\n  message   = \n"
                      "  file_name = \n  file_line = 0\n" + dashes + "\n");
  std::ostringstream os2;
  ASSERT_TRUE(s.dump(os2));
  EXPECT_NE(os2.str().find("  code      = 0x80800000  (CIP_ERROR_INVALID_PARAM)"), std::string::npos);
  EXPECT_TRUE(destroy_utility(nullptr));
}

TEST(Status, ClearHandsBackTheRecordedWarning) {
  TestManager m;
  m.status(CIP_WARNING_IO_ERROR, "w");
  CIP_Status out(m);
  // clear() with an argument first hands over the old record and then resets the manager to
  // success.
  EXPECT_TRUE(m.clear(out));
  EXPECT_EQ(out.ext_code(), CIP_WARNING_IO_ERROR);
  EXPECT_EQ(m.status().ext_code(), CIP_SUCCESS);
}

TEST(Header, Validity) {
  TestManager m;
  CIP_Header h(m);
  EXPECT_FALSE(h.is_valid());
  h.width = 4;
  h.height = 3;
  h.bits = 8;
  h.channels = 3;
  EXPECT_TRUE(h.is_valid());
  h.bits = 12;
  EXPECT_FALSE(h.is_valid());
  h.bits = 8;
  h.color_type(CIP_ColorType::s_rgb());
  // s_rgb without a palette does not go with four channels, although the header was valid with
  // three.
  h.channels = 4;
  EXPECT_FALSE(h.is_valid());
  h.color_type(nullptr);
  // A null colour type is reported and the previous one stays in place; unknown numbers below map
  // to the unknown entries instead.
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
  EXPECT_EQ(h.color_type(), CIP_ColorType::s_rgb());
  EXPECT_EQ(CIP_ColorType::index(999), CIP_ColorType::unknown());
  EXPECT_EQ(CIP_DataType::index(3), CIP_DataType::unknown_id);
  EXPECT_EQ(CIP_EncodeType::index(321), CIP_EncodeType::unknown());
  EXPECT_EQ(CIP_EncodeType::index(320), CIP_EncodeType::nq_rle());
  // indexed image
  CIP_Header p(m);
  // With a palette, s_rgb is valid for a single channel, because each sample is an index into the
  // table. The table holds 256 * 3 = 768 bytes.
  p.width = p.height = 2;
  p.bits = 8;
  p.channels = 1;
  p.color_type(CIP_ColorType::s_rgb());
  p.palette().bits = 8;
  p.palette().channels = 3;
  p.palette().entries = 256;
  std::vector<unsigned char> table(768, 1);
  ASSERT_TRUE(p.palette().value(table.data(), 768));
  EXPECT_TRUE(p.is_valid());
  CIP_Header copy(m);
  ASSERT_TRUE(copy.copy_from(p));
  EXPECT_TRUE(copy == p);
  // 8-bit samples can address 256 entries, so 257 makes the header invalid.
  p.palette().entries = 257;
  EXPECT_FALSE(p.is_valid());
}

TEST(ByteArrayStorage, PositionsAndReads) {
  TestManager m;
  const unsigned char data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  CIP_ByteArrayInputStorage* s = CIP_ByteArrayInputStorage::create(m, data, 10L);
  ASSERT_NE(s, nullptr);
  unsigned char buf[4];
  ASSERT_TRUE(s->move_from_begin(8));
  // A read near the end returns what is left, 2 of 4 bytes, and the next one returns 0; get() has
  // no count to return and gives -1 with an error.
  EXPECT_EQ(s->read(buf, 4), 2);
  EXPECT_EQ(s->read(buf, 4), 0);
  EXPECT_TRUE(s->is_eos());
  EXPECT_EQ(s->get(), -1);
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_IO_ERROR);
  ASSERT_TRUE(s->move_from_begin(3));
  // move() stops at the ends and returns the distance covered: from position 3 that is -3 or 7.
  EXPECT_EQ(s->move(-100), -3);
  ASSERT_TRUE(s->move_from_begin(3));
  EXPECT_EQ(s->move(100), 7);
  ASSERT_TRUE(s->move_from_end(-4));
  EXPECT_EQ(s->position(), 6);
  ASSERT_TRUE(s->move_from_end(5));
  EXPECT_EQ(s->position(), 10);
  // A negative position is refused, while one past the end is accepted and cut to 10.
  EXPECT_FALSE(s->move_from_begin(-1));
  ASSERT_TRUE(s->move_from_begin(25));
  EXPECT_EQ(s->position(), 10);
  EXPECT_EQ(s->read(buf, 0), 0);
  s->terminate();
  EXPECT_TRUE(s->closed());
  EXPECT_EQ(s->size(), 0);
  s->destroy();
  // Equal begin and end pointers describe an empty range, which is refused.
  EXPECT_EQ(CIP_ByteArrayInputStorage::create(m, data, data), nullptr);
}

TEST(EndianConversion, ReversesSamples) {
  unsigned char four[] = {1, 2, 3, 4}, three[] = {1, 2, 3};
  CIP_EndianConversion::invert_endian_(four, 4);
  // With an odd length the middle byte stays where it is and the outer two change places.
  CIP_EndianConversion::invert_endian_(three, 3);
  EXPECT_EQ(four[0], 4);
  EXPECT_EQ(four[3], 1);
  EXPECT_EQ(three[0], 3);
  EXPECT_EQ(CIP_EndianConversion(CIP_Endian(1)).endian().type, 1u);
  EXPECT_EQ(CIP_EndianConversion(CIP_Endian(2)).endian().type, 0u);
}

TEST(Containers, RecursiveMutexAndCallbackDefaults) {
  CIP_Mutex mu;
  ASSERT_EQ(mu.lock(), 0);
  // The same thread locks again while already holding the mutex, which only a recursive one
  // grants; each lock needs its own unlock.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  mu.unlock();
  // A default callback is not a null one: it can be called and answers false, whereas one made
  // from nullptr counts as null and not as default.
  CIP_CallbackFunction f;
  EXPECT_FALSE(f.is_null());
  EXPECT_TRUE(f.is_default());
  EXPECT_FALSE(f(nullptr));
  CIP_CallbackFunction n(nullptr);
  EXPECT_TRUE(n.is_null());
  EXPECT_FALSE(n.is_default());
}

}  // namespace
