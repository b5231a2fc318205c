// The outside halftoning library: where it is loaded from, the request it
// receives, and how its result reaches the caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "halftone_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

// Copies the bytes out rather than casting the pointer, which avoids alignment and aliasing
// trouble. There is no bounds check: offset plus the size of T must stay within the 88-byte
// request.
template <typename T>
T Field(const std::vector<uint8_t>& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

class OutsideLibraryTest : public ModuleTest {};

TEST_F(OutsideLibraryTest, RequestCarriesTheBand) {
  ASSERT_EQ(SetParam(900, 2), IMGP_OK);
  Band band(20, 3);
  band.Fill(0, 0, 0);
  T_IMAGE_PROCESSING_DATA& d = band.Record(0);
  // Set after Record, which would otherwise overwrite it.
  d.firstLine = 384;
  ASSERT_EQ(IMGP_ImageProcessing(ctx_, &d), IMGP_OK);

  StandIn lib;
  uint32_t calls = 0;
  std::vector<uint8_t> request = lib.LastRequest(&calls);
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(Field<uint32_t>(request, 32), 3u);    // lines
  EXPECT_EQ(Field<uint32_t>(request, 36), 20u);   // width
  EXPECT_EQ(Field<uint32_t>(request, 40), 0u);
  EXPECT_EQ(Field<uint32_t>(request, 44), 384u);  // first line
  EXPECT_EQ(Field<uint32_t>(request, 48), 2u);    // halftone type
  EXPECT_EQ(Field<uint32_t>(request, 52), 0u);
  for (int ink = 0; ink < 4; ++ink) {
    // The inputs are ink levels made from the band's RGB, so their addresses are unknown here and
    // only checked for null. The outputs must be the band's own buffers, meaning the library
    // writes straight into them.
    EXPECT_NE(Field<const void*>(request, 8 * ink), nullptr);
    EXPECT_EQ(Field<const void*>(request, 56 + 8 * ink), static_cast<const void*>(band.out(ink).data()));
  }
  // black at the full level, the other inks empty; lines padded with 0
  for (int ink = 0; ink < 4; ++ink)
    for (uint32_t y = 0; y < 3; ++y) {
      for (uint32_t x = 0; x < 20; ++x) EXPECT_EQ(band.Code(ink, x, y), ink == 3 ? 3u : 0u);
      // Twenty pixels at four per byte fill bytes 0 to 4, so padding starts at byte 5. Record
      // filled the planes with 0xA5, so a zero here proves the padding was written.
      for (uint64_t byte = 5; byte < band.stride(); ++byte) EXPECT_EQ(band.out(ink)[y * band.stride() + byte], 0);
    }
}

TEST_F(OutsideLibraryTest, ResultOfTheLibrary) {
  struct Case {
    int32_t result, expected;
  };
  // Zero is success and other results become -300 - r, so 5 gives -305 and -1 gives -299. A result
  // of -300 would give 0 and pass for success, and -1000 would give 700, so both become -1.
  // INT32_MAX would fall below the 32-bit range and is held at INT32_MIN.
  const Case cases[] = {{0, IMGP_OK}, {5, -305}, {1, -301}, {-1, -299},
                        // a result that would make -300 - r zero or positive stays a failure
                        {-300, -1}, {-1000, -1}, {INT32_MAX, INT32_MIN}};
  ASSERT_EQ(SetParam(0, 200), IMGP_OK);
  StandIn lib;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "library result " << c.result);
    lib.SetResult(c.result);
    Band band(16, 2);
    EXPECT_EQ(IMGP_ImageProcessing(ctx_, &band.Record(0)), c.expected);
  }
}

// The stand-in's ordered dither, pixel by pixel: every level (and levels
// beyond the top) at every position of the pattern, for widths that end
// inside and at the end of a 32- and a 64-pixel group, lines from any
// pattern row.
TEST_F(OutsideLibraryTest, TheDitherFollowsItsPatternAtEveryLevel) {
  // Holds each threshold from 0 to 15 once. The row is picked by the absolute line, firstLine + y,
  // so the pattern continues across bands.
  constexpr uint32_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  StandIn lib;
  for (const uint32_t width : {1u, 3u, 31u, 32u, 33u, 63u, 64u, 65u, 96u, 100u, 128u, 4101u}) {
    for (const uint32_t firstLine : {0u, 5u, 384u}) {
      SCOPED_TRACE(::testing::Message() << "width " << width << ", first line " << firstLine);
      const uint32_t lines = 5;
      // Lines are padded to whole groups of 16 pixels, 4 bytes each. Width 33 takes 12 bytes, of
      // which 9 hold pixels.
      const size_t stride = (size_t(width) + 15) / 16 * 4;
      std::array<std::vector<uint16_t>, 4> in;
      std::array<std::vector<uint8_t>, 4> out;
      uint8_t request[88] = {};
      for (int ink = 0; ink < 4; ++ink) {
        in[ink].resize(size_t(width) * lines);
        // Every seventh sample lies above the top level, between 4081 and 65535, and the others
        // run within 0 to 4080. The offset by ink makes the planes differ, so swapped inks would
        // show.
        for (size_t i = 0; i < in[ink].size(); ++i)
          in[ink][i] = uint16_t(i % 7 == 6 ? 4081 + 9973 * (i + ink) % 61455 : (i * 5 + 997 * ink) % 4081);
        out[ink].assign(stride * lines, 0xA5);
        const void* plane = in[ink].data();
        void* o = out[ink].data();
        // The request stores the plane's address, not its samples, so the pointer variable itself
        // is copied. The fixed 8 bytes assume 64-bit pointers.
        std::memcpy(request + 8 * ink, &plane, 8);
        std::memcpy(request + 56 + 8 * ink, &o, 8);
      }
      std::memcpy(request + 32, &lines, 4);
      std::memcpy(request + 36, &width, 4);
      std::memcpy(request + 44, &firstLine, 4);
      // Calls the library directly, so the samples reach it without the module's colour conversion
      // or gamma.
      ASSERT_EQ(lib.Halftone(request), 0);
      for (int ink = 0; ink < 4; ++ink)
        for (uint32_t y = 0; y < lines; ++y) {
          std::vector<uint8_t> expected(stride, 0);
          for (uint32_t x = 0; x < width; ++x) {
            const uint32_t level = std::min<uint32_t>(in[ink][size_t(y) * width + x], 4080);
            // Scales the level to 0..48, adds the threshold and keeps the whole sixteenths. Level
            // 2040 gives 24, so threshold 0 yields code 1 and threshold 8 yields code 2. Level 0
            // stays at code 0 and 4080 reaches code 3 at every threshold.
            const uint32_t code = std::min<uint32_t>((level * 48 / 4080 + kBayer[(firstLine + y) & 3][x & 3]) / 16, 3);
            expected[x / 4] |= uint8_t(code << (6 - 2 * (x & 3)));
          }
          // Compares the full stride, so the padding must be zero too and not the 0xA5 put there
          // beforehand.
          ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out[ink].begin() + y * stride))
              << "ink " << ink << ", line " << y;
        }
    }
  }
}

TEST_F(OutsideLibraryTest, StateIsNotTouched) {
  ASSERT_EQ(SetParam(900, 2), IMGP_OK);
  Band band(16, 2);
  // A non-zero marker reveals a reset to zero as well as any other write, since a new band's state
  // is already zero.
  band.state().assign(band.state().size(), 42);
  ASSERT_EQ(IMGP_ImageProcessing(ctx_, &band.Record(1)), IMGP_OK);
  for (int32_t w : band.state()) ASSERT_EQ(w, 42);
}

// The library is loaded from the installation tree only.
TEST(OutsideLibraryLoading, FromTheInstallationTree) {
  TempRoot root(true);  // laid out by scripts/make-root
  ASSERT_TRUE(fs::exists(root.InstallDir() + "/Libraries/libMerrow.dylib"));
  T_IMGP_CONTEXT* ctx = IMGP_ImageProcessing_Initialize();
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(ctx->halftoneEntry, nullptr);
  // Closing must clear both the handle and the entry pointer, leaving no stale address to call,
  // and the same context must be able to open the library again.
  EXPECT_EQ(qvht_dll_close(ctx), 0);
  EXPECT_EQ(ctx->dllHandle, nullptr);
  EXPECT_EQ(ctx->halftoneEntry, nullptr);
  EXPECT_EQ(qvht_dll_open(ctx), 0);
  EXPECT_EQ(IMGP_ImageProcessing_Terminate(ctx), 0);
  // ModuleTest::TearDown relies on null being accepted when its setup failed.
  EXPECT_EQ(IMGP_ImageProcessing_Terminate(nullptr), 0);
}

TEST(OutsideLibraryLoading, NotFromTheWorkingFolder) {
  TempRoot root;
  // copies where a relative look-up would find it
  fs::path work = fs::path(root.root()) / "work" / "bin";
  fs::create_directories(work);
  fs::create_directories(fs::path(root.root()) / "work" / "Libraries");
  const fs::path built = fs::path(QX770_BUILD_DIR) / "lib" / "libMerrow.so";
  // From the working folder set below, the two copies are reachable as libMerrow.dylib and
  // ../Libraries/libMerrow.dylib. Neither lies in the installation tree, so Initialize must still
  // fail.
  fs::copy_file(built, work / "libMerrow.dylib");
  fs::copy_file(built, fs::path(root.root()) / "work" / "Libraries" / "libMerrow.dylib");
  const fs::path before = fs::current_path();
  fs::current_path(work);
  T_IMGP_CONTEXT* ctx = IMGP_ImageProcessing_Initialize();
  // The working folder belongs to the whole process, so it is restored before any check and before
  // the temporary tree goes away.
  fs::current_path(before);
  EXPECT_EQ(ctx, nullptr);
  // Does nothing much when the test passes with null, but releases the context if one was wrongly
  // returned, since EXPECT_EQ lets the test go on.
  IMGP_ImageProcessing_Terminate(ctx);
}

TEST(OutsideLibraryLoading, BrokenLibraryIsRefused) {
  TempRoot root;
  // The file exists at the right path but cannot be loaded, so Initialize must return null rather
  // than a context without a halftone entry.
  root.WriteInstallFile("Libraries/libMerrow.dylib", "not a library");
  EXPECT_EQ(IMGP_ImageProcessing_Initialize(), nullptr);
}

}  // namespace
}  // namespace qx770::test
