// Line rings: which source lines they hold after fills and skips, and the
// constant-fill ring's edge pixels.
#include <gtest/gtest.h>

#include "cip_test_support.h"

using namespace cip;
using namespace cip_test;

namespace QX770_UNITY_ID {

// A column image: line y holds the value y in every sample.
struct RingFixture {
  TestManager m;
  std::vector<unsigned char> data;
  CIP_Header h{m};
  CIP_InputStorage* storage = nullptr;
  CIP_SrcBuffer* src = nullptr;

  RingFixture(unsigned long width, unsigned long height, std::uint16_t channels = 1) {
    for (unsigned long y = 0; y < height; ++y) data.insert(data.end(), width * channels, static_cast<unsigned char>(y));
    h.width = width;
    h.height = height;
    h.bits = 8;
    h.channels = channels;
    storage = CIP_ByteArrayInputStorage::create(m, data.data(), static_cast<long>(data.size()));
    CIP_Engine* read = CIP_ReadStorage(m).engine(storage, h, 0, 0, 1);
    src = read != nullptr ? read->src_buffer() : nullptr;
  }
  ~RingFixture() {
    if (src != nullptr) src->destroy();
    if (storage != nullptr) storage->destroy();
    m.clear();
  }
};

std::vector<int> held(CIP_RingBuffer* r, unsigned long lines) {
  std::vector<int> v;
  for (unsigned long k = 0; k < lines; ++k) v.push_back(r->line(k)[r->left_bytes()]);
  return v;
}

TEST(RingBuffer, EdgeCopyRingMovesDownTheImage) {
  RingFixture f(3, 10);
  ASSERT_NE(f.src, nullptr);
  auto* r = CIP_RingBufferOutlineCopy::create(f.m, f.src, &f.h, CIP_KernelAttr(1, 5, 0, 2));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->fill());
  EXPECT_EQ(held(r, 5), (std::vector<int>{0, 0, 0, 1, 2}));
  ASSERT_TRUE(r->fill());
  EXPECT_EQ(held(r, 5), (std::vector<int>{0, 0, 1, 2, 3}));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(r->skip());  // more than the ring holds
  ASSERT_TRUE(r->fill());                              // 9 advances in all
  EXPECT_EQ(held(r, 5), (std::vector<int>{6, 7, 8, 9, 9}));
  ASSERT_TRUE(r->fill());
  EXPECT_EQ(held(r, 5), (std::vector<int>{7, 8, 9, 9, 9}));
  r->destroy();
}

TEST(RingBuffer, SkipsBeforeTheFirstFillStartAtTheRightLine) {
  for (int skips = 0; skips < 7; ++skips) {
    RingFixture f(2, 10);
    auto* r = CIP_RingBufferOutlineCopy::create(f.m, f.src, &f.h, CIP_KernelAttr(1, 5, 0, 2));
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < skips; ++i) ASSERT_TRUE(r->skip());
    ASSERT_TRUE(r->fill());
    EXPECT_EQ(held(r, 5)[2], skips) << skips;  // after n advances line 2 holds source line n - 1
    r->destroy();
  }
}

TEST(RingBuffer, EdgesRepeatTheOuterPixels) {
  RingFixture f(4, 3, 3);
  f.data[0] = 7;  // first sample of the first pixel of line 0
  auto* r = CIP_RingBufferOutlineCopy::create(f.m, f.src, &f.h, CIP_KernelAttr(5, 1, 2, 0));
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->fill());
  const unsigned char* line = r->line(0);
  EXPECT_EQ(line[0], 7);  // two copies of the first pixel
  EXPECT_EQ(line[3], 7);
  EXPECT_EQ(line[6], 7);
  r->destroy();
}

TEST(RingBuffer, ConstantFillChecksItsValues) {
  RingFixture f(2, 4, 3);
  CIP_Vector<unsigned int> too_big(f.m);
  too_big.push_back(256);
  too_big.push_back(0);
  too_big.push_back(0);
  EXPECT_EQ(CIP_RingBufferConstantFill::create(f.m, f.src, &f.h, CIP_KernelAttr(3, 3, 1, 1), too_big), nullptr);
  EXPECT_EQ(f.m.status().file_line(), 675u);
  f.m.clear_status();
  CIP_Vector<unsigned int> two(f.m);
  two.push_back(1);
  two.push_back(2);
  EXPECT_EQ(CIP_RingBufferConstantFill::create(f.m, f.src, &f.h, CIP_KernelAttr(3, 3, 1, 1), two), nullptr);
  EXPECT_EQ(f.m.status().file_line(), 664u);
  f.m.clear_status();
  two.push_back(3);
  auto* r = CIP_RingBufferConstantFill::create(f.m, f.src, &f.h, CIP_KernelAttr(3, 3, 1, 1), two);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->fill());
  const unsigned char* above = r->line(0);  // above the image: the constant pixel everywhere
  EXPECT_EQ(above[0], 1);
  EXPECT_EQ(above[4], 2);
  const unsigned char* first = r->line(1);
  EXPECT_EQ(first[0], 1);  // left padding
  EXPECT_EQ(first[3], 0);  // image line 0
  EXPECT_EQ(first[9], 1);  // right padding
  r->destroy();
}

}  // namespace
