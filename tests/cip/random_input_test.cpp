// Random headers, sizes, angles and targets over random bytes: every run ends
// with the reference result or an error status, never a crash, and leaves
// nothing behind.
#include <gtest/gtest.h>

#include <random>

#include "cip_test_support.h"

using namespace cip;
using namespace cip_test;

namespace QX770_UNITY_ID {

TEST(RandomInput, EveryRunEndsCleanly) {
  // The fixed seed makes a reported case number repeatable with the same standard library; the
  // distributions may differ between libraries.
  std::mt19937 rng(20261214);
  // Both bounds are included, so the index ranges below must end at the array size minus one.
  auto pick = [&](unsigned long lo, unsigned long hi) { return std::uniform_int_distribution<unsigned long>(lo, hi)(rng); };
  const Form forms[] = {Form::gray8, Form::rgb8, Form::rgba8, Form::rgb16, Form::bit1, Form::sgray8, Form::sgray16};
  // 45 and 1000 are not multiples of 90, while -90 and 360 are quarter turns outside 0 to 270.
  const long angles[] = {0, 90, 180, 270, -90, 45, 360, 1000};
  int compared = 0;
  for (int i = 0; i < 1500; ++i) {
    Image in = random_image(forms[pick(0, 6)], pick(1, 40), pick(1, 40), static_cast<std::uint32_t>(i));
    const Image original = in;
    if (pick(0, 3) == 0) in.channels = static_cast<std::uint16_t>(pick(1, 5));  // header and data disagree
    if (pick(0, 5) == 0) in.bits = static_cast<std::uint16_t>(pick(0, 33));
    // The redrawn value can equal the old one, so the fields are compared instead of noting that a
    // draw took place.
    const bool consistent = in.channels == original.channels && in.bits == original.bits;
    // One case in five gets a random length. -1 stands for the whole raster, and a drawn length is
    // never compared, even if it happens to be the full size.
    const long available = pick(0, 4) == 0 ? static_cast<long>(pick(0, in.data.size())) : -1;
    const long angle = angles[pick(0, 7)];
    const Method method = static_cast<Method>(pick(0, 2));
    const unsigned long w = pick(0, 60), h = pick(0, 60);
    TestManager m;
    const std::size_t baseline = m.memory().live();
    // The skip comes after all draws of the case, so it does not shift the random sequence of
    // later cases.
    if (available == 0) continue;  // an empty array is refused before any chain
    const ChainResult r = run_chain(m, in, angle, method, w, h, available);
    if (r.completed && consistent && available < 0 && method != Method::none) {
      const Image turned = rotate_reference(in, angle);
      const Image ref = method == Method::nearest ? nn_reference(turned, w, h) : bspline_reference(turned, w, h);
      EXPECT_TRUE(r.data == ref.data) << "case " << i;
      ++compared;
    }
    if (!r.completed) {
      EXPECT_NE(r.status & CIP_ERROR, 0u)
          << "case " << i << ": " << in.width << "x" << in.height << " bits " << in.bits << " channels "
          << in.channels << " bytes " << available << " angle " << angle << " method " << static_cast<int>(method)
          << " to " << w << "x" << h << " built " << r.built << " lines " << r.lines;
    }
    EXPECT_EQ(m.memory().live(), baseline) << "case " << i;
  }
  EXPECT_GT(compared, 100);  // enough runs got through to be compared
}

TEST(RandomInput, RunLengthBytesAreCheckedBeforeUse) {
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    // The length is a multiple of 8, so the records are whole and the contents alone can be wrong.
    std::vector<unsigned char> bytes(8 * std::uniform_int_distribution<int>(1, 40)(rng));
    // Four 0xFF bytes in a row form the end-of-line word. With one byte in four set to 0xFF, a
    // given word is one about once in 256.
    for (auto& b : bytes) b = static_cast<unsigned char>(rng() % 4 == 0 ? 0xFF : rng() % 24);
    TestManager m;
    const std::size_t baseline = m.memory().live();
    {
      CIP_Header hd(m);
      hd.width = 1 + rng() % 30;
      hd.height = 1 + rng() % 10;
      hd.bits = 1;
      hd.channels = 1;
      hd.encode_type(CIP_EncodeType::nq_rle());
      CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, bytes.data(), static_cast<long>(bytes.size()));
      CIP_Engine* e = CIP_ReadStorage(m).engine(s, hd, 0, 0, 1);
      if (i % 2 == 0)
        e = CIP_Rotate90(m).engine(e, 90 * static_cast<long>(1 + rng() % 3));
      else
        e = CIP_ScaleNN(m).engine(e, 1ul + rng() % 40, 1ul + rng() % 12);
      std::vector<unsigned char> area(1 << 14);
      unsigned long written = 0;
      // The callback agrees without naming a new area; the output bytes are not examined here.
      bool (*ok)(void*) = [](void*) { return true; };
      CIP_Engine* w = CIP_WriteMemory(m).engine(e, area.data(), area.size(), &written, CIP_CallbackFunction(ok));
      // The header is valid, so the chain must be built even over bad runs; those may only be
      // found while executing.
      ASSERT_NE(w, nullptr) << i;
      int guard = 0;
      // The counter turns an endless run into a failed check.
      while (w->execute() && ++guard < 100000) {
      }
      EXPECT_LT(guard, 100000);
      s->destroy();
    }
    // The inner block has already ended the header and buffers, so clear() is left with what the
    // manager still holds.
    m.clear();
    EXPECT_EQ(m.memory().live(), baseline) << i;
  }
}

}  // namespace
