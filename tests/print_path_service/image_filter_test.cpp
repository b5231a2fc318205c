// The queue's image filter imagetoqx770, run as the scheduler runs it (the
// queue's PPD in PPD, the job's arguments), on pictures made here and
// stored as cameras, phones and web tools store them: the page it writes
// for the backend is checked pixel by pixel at known places (the middles of
// a picture's quarters, each of its own colour). Also the picture reader's
// pieces it rests on: the EXIF orientation read from a block of any bytes,
// and a large JPEG read at the reduced scale its page needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_decode.h"
#include "image_orientation.h"
#include "picture_files.h"
#include "run_captured.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
namespace pic = qx770::test::pictures;
using pic::Picture;
using pic::Storage;
using RGB = std::array<int, 3>;

constexpr int kRunMs = 60000;

// What the filter wrote: its page (or its failure) as the backend reads it.
struct Stream {
  bool started = false;
  unsigned copies = 0, width = 0, height = 0, dpi = 0, widthPoints = 0, heightPoints = 0;
  std::string name;
  std::vector<unsigned char> pixels;
  bool ended = false;   // the END line after the page
  std::string failure;  // the error record's words
  std::string err;      // the filter's standard error
  int status = -1;

  RGB At(double fx, double fy) const {
    const unsigned x = static_cast<unsigned>(fx * width), y = static_cast<unsigned>(fy * height);
    const unsigned char* p = pixels.data() + (std::size_t{y} * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

Stream ParseStream(const std::string& out) {
  Stream s;
  const std::string start = "QX770-PAGES 1\n";
  if (out.compare(0, start.size(), start) != 0) return s;
  s.started = true;
  std::size_t at = start.size();
  if (out.compare(at, 6, "ERROR ") == 0) {
    const std::size_t nl = out.find('\n', at);
    const std::size_t n = std::stoul(out.substr(at + 6, nl - at - 6));
    s.failure = out.substr(nl + 1, n);
    return s;
  }
  const std::size_t nl = out.find('\n', at);
  if (out.compare(at, 5, "PAGE ") != 0 || nl == std::string::npos) return s;
  unsigned nameBytes = 0;
  if (std::sscanf(out.substr(at, nl - at).c_str(), "PAGE %u %u %u %u %u %u %u", &s.copies, &s.width, &s.height,
                  &s.dpi, &s.widthPoints, &s.heightPoints, &nameBytes) != 7)
    return s;
  s.name = out.substr(nl + 1, nameBytes);
  at = nl + 1 + nameBytes;
  const std::size_t bytes = std::size_t{s.width} * s.height * 3;
  if (out.size() < at + bytes) return s;
  s.pixels.assign(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + bytes));
  s.ended = out.compare(at + bytes, std::string::npos, "END 0\n") == 0;
  return s;
}

std::string Ppd() { return std::string(QX770_SOURCE_DIR) + "/resources/ppd/Quorvex QX770.ppd"; }

Stream RunFilter(const std::string& file, const std::string& options = "", const std::string& copies = "1",
                 bool onStandardInput = false) {
  std::vector<std::string> args = {"7", "someone", "photo", copies, options};
  if (!onStandardInput) args.push_back(file);
  const qx770::test::CapturedRun run =
      qx770::test::RunCaptured(qx770::test::BinDir() + "/imagetoqx770", args,
                               {"PPD=" + Ppd(), "CONTENT_TYPE=image/jpeg"}, kRunMs, onStandardInput ? file : "");
  Stream s = ParseStream(run.out);
  s.err = run.err;
  s.status = run.status;
  return s;
}

std::string Show(const RGB& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

bool Near(const RGB& a, const RGB& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

class ImageFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx770-image-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The four quarters of the page at their middles, as the picture's
  // quarters would print when it fills a 4x6 page upright.
  static void ExpectQuarters(const Stream& s, const std::array<RGB, 4>& quarters, int tolerance) {
    ASSERT_TRUE(s.ended) << s.err << s.failure;
    const double at[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    const char* names[4] = {"top left", "top right", "bottom left", "bottom right"};
    for (int q = 0; q < 4; ++q) {
      const RGB got = s.At(at[q][0], at[q][1]);
      EXPECT_TRUE(Near(got, quarters[q], tolerance))
          << names[q] << ": " << Show(got) << " instead of " << Show(quarters[q]) << "\n" << s.err;
    }
  }

  std::string dir_;
};

// A 2:3 picture (a 4x6 page's shape) of four quarters.
constexpr std::uint32_t kW = 64, kH = 96;
const std::array<RGB, 4> kRgbQuarters = {RGB{255, 0, 0}, RGB{0, 255, 0}, RGB{0, 0, 255}, RGB{0, 0, 0}};

pic::Sample QuarterOf(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                      const std::array<pic::Sample, 4>& q) {
  return q[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
}

Picture Quarters(unsigned colours, bool alpha, const std::array<pic::Sample, 4>& q, std::uint32_t w = kW,
                 std::uint32_t h = kH) {
  return pic::Make(w, h, colours, alpha, [&](std::uint32_t x, std::uint32_t y) { return QuarterOf(x, y, w, h, q); });
}

const std::array<pic::Sample, 4> kRgb = {pic::Sample{65535, 0, 0, 65535}, pic::Sample{0, 65535, 0, 65535},
                                         pic::Sample{0, 0, 65535, 65535}, pic::Sample{0, 0, 0, 65535}};
const std::array<pic::Sample, 4> kGray = {pic::Sample{0, 65535}, pic::Sample{pic::Wide(85), 65535},
                                          pic::Sample{pic::Wide(170), 65535}, pic::Sample{65535, 65535}};
const std::array<RGB, 4> kGrayQuarters = {RGB{0, 0, 0}, RGB{85, 85, 85}, RGB{170, 170, 170}, RGB{255, 255, 255}};
// The gray quarters as one bit: below half black.
const std::array<RGB, 4> kBitmapQuarters = {RGB{0, 0, 0}, RGB{0, 0, 0}, RGB{255, 255, 255}, RGB{255, 255, 255}};
// Alpha: opaque red, a transparent pixel (whatever its colour), blue half
// covering, opaque black; laid over white.
const std::array<pic::Sample, 4> kAlpha = {pic::Sample{65535, 0, 0, 65535}, pic::Sample{0, 0, 0, 0},
                                           pic::Sample{0, 0, 65535, 32768}, pic::Sample{0, 0, 0, 65535}};
const std::array<RGB, 4> kAlphaQuarters = {RGB{255, 0, 0}, RGB{255, 255, 255}, RGB{127, 127, 255}, RGB{0, 0, 0}};

// Every format and variant the queue takes prints its picture's colours
// where they lie: each of them failed, or printed wrong, somewhere before.
TEST_F(ImageFilter, EachFormatAndVariantPrintsItsColoursInPlace) {
  using Writer = bool (*)(const std::string&, const Picture&, const Storage&);
  struct Case {
    const char* name;
    Writer write;
    Picture picture;
    Storage storage;
    std::array<RGB, 4> quarters;
    int tolerance;
  } cases[] = {
      {"JPEG, baseline with JFIF", pic::WriteJpeg, Quarters(3, false, kRgb), {}, kRgbQuarters, 40},
      {"JPEG without any APPn segment", pic::WriteJpeg, Quarters(3, false, kRgb), {.jfif = false}, kRgbQuarters, 40},
      {"JPEG, progressive", pic::WriteJpeg, Quarters(3, false, kRgb), {.interlaced = true}, kRgbQuarters, 40},
      {"JPEG with EXIF (orientation 1)", pic::WriteJpeg, Quarters(3, false, kRgb), {.exif = 1, .jfif = false},
       kRgbQuarters, 40},
      {"JPEG, gray", pic::WriteJpeg, Quarters(1, false, kGray), {}, kGrayQuarters, 12},
      {"PNG, 8-bit RGB", pic::WritePng, Quarters(3, false, kRgb), {}, kRgbQuarters, 2},
      {"PNG, 16-bit RGB", pic::WritePng, Quarters(3, false, kRgb), {.sixteen = true}, kRgbQuarters, 2},
      {"PNG, 16-bit RGB with alpha", pic::WritePng, Quarters(3, true, kAlpha), {.sixteen = true}, kAlphaQuarters, 2},
      {"PNG, 8-bit RGB with alpha", pic::WritePng, Quarters(3, true, kAlpha), {}, kAlphaQuarters, 2},
      {"PNG, 8-bit gray", pic::WritePng, Quarters(1, false, kGray), {}, kGrayQuarters, 2},
      {"PNG, 16-bit gray", pic::WritePng, Quarters(1, false, kGray), {.sixteen = true}, kGrayQuarters, 2},
      {"PNG, palette", pic::WritePng, Quarters(3, false, kRgb), {.palette = true}, kRgbQuarters, 2},
      {"PNG, interlaced", pic::WritePng, Quarters(3, false, kRgb), {.interlaced = true}, kRgbQuarters, 2},
      {"TIFF, 8-bit RGB", pic::WriteTiff, Quarters(3, false, kRgb), {}, kRgbQuarters, 2},
      {"TIFF, 16-bit RGB", pic::WriteTiff, Quarters(3, false, kRgb), {.sixteen = true}, kRgbQuarters, 2},
      {"TIFF, 16-bit RGB with alpha", pic::WriteTiff, Quarters(3, true, kAlpha), {.sixteen = true}, kAlphaQuarters, 2},
      {"TIFF, 16-bit RGB, tiled", pic::WriteTiff, Quarters(3, false, kRgb), {.sixteen = true, .tiled = true},
       kRgbQuarters, 2},
      {"TIFF, 8-bit RGB, LZW", pic::WriteTiff, Quarters(3, false, kRgb), {.lzw = true}, kRgbQuarters, 2},
      {"TIFF, 16-bit gray", pic::WriteTiff, Quarters(1, false, kGray), {.sixteen = true}, kGrayQuarters, 2},
      {"TIFF, palette", pic::WriteTiff, Quarters(3, false, kRgb), {.palette = true}, kRgbQuarters, 2},
      {"GIF", pic::WriteGif, Quarters(3, false, kRgb), {}, kRgbQuarters, 2},
      {"GIF, interlaced", pic::WriteGif, Quarters(3, false, kRgb), {.interlaced = true}, kRgbQuarters, 2},
      // The first colour met (red) is index 0: transparent, so white.
      {"GIF with a transparent colour", pic::WriteGif, Quarters(3, false, kRgb), {.transparentIndex = 0},
       {RGB{255, 255, 255}, kRgbQuarters[1], kRgbQuarters[2], kRgbQuarters[3]}, 2},
      {"PNM, binary RGB (P6)", pic::WritePnm, Quarters(3, false, kRgb), {}, kRgbQuarters, 2},
      {"PNM, 16-bit gray (P5)", pic::WritePnm, Quarters(1, false, kGray), {.sixteen = true}, kGrayQuarters, 2},
      {"PNM, RGB as numbers (P3)", pic::WritePnm, Quarters(3, false, kRgb), {.ascii = true}, kRgbQuarters, 2},
      {"PNM, bitmap (P4)", pic::WritePnm, Quarters(1, false, kGray), {.bitmap = true}, kBitmapQuarters, 2},
      {"PNM, bitmap as numbers (P1)", pic::WritePnm, Quarters(1, false, kGray), {.ascii = true, .bitmap = true},
       kBitmapQuarters, 2},
      {"TIFF, 16-bit gray, white as nothing", pic::WriteTiff, Quarters(1, false, kGray),
       {.sixteen = true, .minIsWhite = true}, kGrayQuarters, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path("picture");
    ASSERT_TRUE(c.write(file, c.picture, c.storage));
    const Stream s = RunFilter(file);
    EXPECT_EQ(s.status, 0) << s.err;
    ASSERT_TRUE(s.ended) << s.err << s.failure;
    // The 4x6 page at the PPD's 300 dpi, one copy.
    EXPECT_EQ(s.width, 1200u);
    EXPECT_EQ(s.height, 1800u);
    EXPECT_EQ(s.dpi, 300u);
    EXPECT_EQ(s.widthPoints, 288u);
    EXPECT_EQ(s.heightPoints, 432u);
    EXPECT_EQ(s.name, "4x6");
    EXPECT_EQ(s.copies, 1u);
    ExpectQuarters(s, c.quarters, c.tolerance);
  }
  // A JPEG without APPn has its quantisation table right after its start.
  ASSERT_TRUE(pic::WriteJpeg(Path("bare.jpg"), Quarters(3, false, kRgb), {.jfif = false}));
  std::ifstream bare(Path("bare.jpg"), std::ios::binary);
  char head[4] = {};
  bare.read(head, 4);
  EXPECT_EQ(std::string(head, 4), std::string("\xFF\xD8\xFF\xDB", 4));
}

// Each of EXIF's eight orientations, in a JPEG (either byte order), a PNG's
// eXIf chunk and a TIFF's own tag: the picture stored turned or mirrored
// prints as the same picture stored upright.
TEST_F(ImageFilter, EachExifOrientationPrintsThePictureUpright) {
  const Picture upright = Quarters(3, false, kRgb);
  ASSERT_TRUE(pic::WritePng(Path("upright.png"), upright));
  const Stream reference = RunFilter(Path("upright.png"));
  ExpectQuarters(reference, kRgbQuarters, 2);
  using Writer = bool (*)(const std::string&, const Picture&, const Storage&);
  struct Format {
    const char* name;
    Writer write;
    bool bigEndian;
    int tolerance;
  } formats[] = {
      {"JPEG", pic::WriteJpeg, false, 40},
      {"JPEG, EXIF in Motorola order", pic::WriteJpeg, true, 40},
      {"PNG", pic::WritePng, false, 2},
      {"TIFF", pic::WriteTiff, false, 2},
  };
  for (const Format& f : formats)
    for (int value = 1; value <= 8; ++value) {
      SCOPED_TRACE(std::string(f.name) + ", orientation " + std::to_string(value));
      const Picture stored = pic::StoredFor(upright, value);
      ASSERT_TRUE(f.write(Path("turned"), stored, {.exif = value, .exifBigEndian = f.bigEndian}));
      const Stream s = RunFilter(Path("turned"));
      ExpectQuarters(s, kRgbQuarters, f.tolerance);
      // Never turned onto the page again: the picture is upright portrait.
      EXPECT_EQ(s.err.find("turned onto the page"), std::string::npos) << s.err;
    }
}

// A phone's photograph: a portrait picture, red above blue, stored
// landscape with orientation 6 as phones store it, prints red on top; a
// landscape picture is turned onto the portrait page (its left edge at the
// page's bottom) after its orientation; orientation-requested, when the job
// asks, wins over the queue's own turn.
TEST_F(ImageFilter, ALandscapePictureIsTurnedAfterItsOrientationAndAnAskedOrientationWins) {
  const Picture portrait = pic::Make(60, 90, 3, false, [](std::uint32_t, std::uint32_t y) {
    return y < 45 ? pic::Sample{65535, 0, 0} : pic::Sample{0, 0, 65535};
  });
  ASSERT_TRUE(pic::WriteJpeg(Path("phone.jpg"), pic::StoredFor(portrait, 6), {.exif = 6}));
  {
    const Stream s = RunFilter(Path("phone.jpg"));
    ASSERT_TRUE(s.ended) << s.err;
    EXPECT_TRUE(Near(s.At(0.5, 0.25), RGB{255, 0, 0}, 40)) << Show(s.At(0.5, 0.25));
    EXPECT_TRUE(Near(s.At(0.5, 0.75), RGB{0, 0, 255}, 40)) << Show(s.At(0.5, 0.75));
  }
  // A landscape picture of quarters (3:2), shown upright by its orientation
  // 8 from a portrait stored picture.
  const Picture landscape = Quarters(3, false, kRgb, 96, 64);
  ASSERT_TRUE(pic::WritePng(Path("landscape.png"), pic::StoredFor(landscape, 8), {.exif = 8}));
  const RGB R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255}, K{0, 0, 0}, W{255, 255, 255};
  struct Case {
    const char* options;
    // The page at the quarters' middles (of the whole page), and at the
    // top and bottom of its left quarter's column.
    std::array<RGB, 4> quarters;
    RGB top, bottom;
  } cases[] = {
      // Turned left: the picture's top right corner at the page's top left.
      {"", {G, K, R, B}, G, R},
      {"orientation-requested=4", {G, K, R, B}, G, R},
      {"landscape", {G, K, R, B}, G, R},
      // Turned right.
      {"orientation-requested=5", {B, R, K, G}, B, K},
      // Not turned: fitted across the page's width, white above and below.
      {"orientation-requested=3", {W, W, W, W}, W, W},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("options \"") + c.options + "\"");
    const Stream s = RunFilter(Path("landscape.png"), c.options);
    ExpectQuarters(s, c.quarters, 2);
    EXPECT_TRUE(Near(s.At(0.25, 0.02), c.top, 2)) << Show(s.At(0.25, 0.02));
    EXPECT_TRUE(Near(s.At(0.25, 0.98), c.bottom, 2)) << Show(s.At(0.25, 0.98));
  }
  // Upright and not turned, the landscape picture lies across the middle
  // of the page: its quarters at a third of the page's height either side.
  const Stream upright = RunFilter(Path("landscape.png"), "orientation-requested=3");
  EXPECT_TRUE(Near(upright.At(0.25, 0.4), R, 2)) << Show(upright.At(0.25, 0.4));
  EXPECT_TRUE(Near(upright.At(0.75, 0.6), K, 2)) << Show(upright.At(0.75, 0.6));
  // Upside down: the half turn.
  ASSERT_TRUE(pic::WritePng(Path("upright.png"), Quarters(3, false, kRgb)));
  const Stream upsideDown = RunFilter(Path("upright.png"), "orientation-requested=6");
  ExpectQuarters(upsideDown, {K, B, G, R}, 2);
}

// A picture that carries a colour profile prints its colours, not its
// numbers read as sRGB: a green of sRGB (0,200,0) stored in Adobe RGB, ROMM
// RGB and Display P3 with the profile embedded prints within a few units of
// the same green stored as sRGB, in each format that carries a profile;
// the same numbers without the profile print as sRGB numbers.
TEST_F(ImageFilter, EmbeddedProfilesPrintTheirColoursAsSrgb) {
  struct Profile {
    const char* name;
    std::vector<unsigned char> icc;
  } profiles[] = {
      {"Adobe RGB", pic::AdobeRgbProfile()},
      {"ROMM RGB", pic::RommRgbProfile()},
      {"Display P3", pic::DisplayP3Profile()},
  };
  using Writer = bool (*)(const std::string&, const Picture&, const Storage&);
  struct Format {
    const char* name;
    Writer write;
    bool sixteen;
    int tolerance;
  } formats[] = {
      {"JPEG", pic::WriteJpeg, false, 6},
      {"PNG 16-bit", pic::WritePng, true, 2},
      {"PNG 8-bit", pic::WritePng, false, 4},
      {"TIFF 16-bit", pic::WriteTiff, true, 2},
  };
  // Saturated colours, far from their numbers in each of the wide gamuts;
  // sRGB's own green at its edge only from 16-bit samples (8-bit samples of
  // a wide gamut cannot hold it to a few units).
  std::vector<std::array<unsigned char, 3>> colours = {{200, 40, 60}, {30, 160, 120}};
  for (const Profile& p : profiles)
    for (const Format& f : formats)
      for (const auto& srgb : f.sixteen ? std::vector<std::array<unsigned char, 3>>{{0, 200, 0}, {200, 40, 60}}
                                        : colours) {
        SCOPED_TRACE(std::string(p.name) + " in " + f.name + ", sRGB " +
                     Show(RGB{srgb[0], srgb[1], srgb[2]}));
        const std::array<std::uint16_t, 3> numbers = pic::FromSrgb(p.icc, srgb);
        const Picture flat = pic::Make(40, 60, 3, false, [&](std::uint32_t, std::uint32_t) {
          return pic::Sample{numbers[0], numbers[1], numbers[2]};
        });
        ASSERT_TRUE(f.write(Path("profiled"), flat, {.icc = p.icc, .sixteen = f.sixteen}));
        const Stream s = RunFilter(Path("profiled"));
        ASSERT_TRUE(s.ended) << s.err;
        const RGB want{srgb[0], srgb[1], srgb[2]};
        EXPECT_TRUE(Near(s.At(0.5, 0.5), want, f.tolerance)) << Show(s.At(0.5, 0.5)) << "\n" << s.err;
        EXPECT_NE(s.err.find(std::string("the embedded profile \"") + p.name), std::string::npos) << s.err;
        // Without its profile the same numbers are taken as sRGB: far off.
        ASSERT_TRUE(f.write(Path("bare"), flat, {.sixteen = f.sixteen}));
        const Stream bare = RunFilter(Path("bare"));
        EXPECT_FALSE(Near(bare.At(0.5, 0.5), want, 12)) << Show(bare.At(0.5, 0.5));
      }
}

// CMYK JPEGs as Adobe's programs write them (inverted, with their marker)
// and CMYK TIFFs: each ink prints as its colour through the standard CMYK
// profile, or the profile the picture carries; no ink is white.
TEST_F(ImageFilter, CmykPicturesPrintTheirInksAsTheirColours) {
  const std::array<pic::Sample, 4> inks = {pic::Sample{65535, 0, 0, 0}, pic::Sample{0, 65535, 0, 0},
                                           pic::Sample{0, 0, 65535, 0}, pic::Sample{0, 0, 0, 0}};
  // About the colours of press inks: cyan, magenta, yellow, the paper.
  const std::array<RGB, 4> colours = {RGB{0, 160, 230}, RGB{230, 0, 140}, RGB{255, 235, 0}, RGB{255, 255, 255}};
  std::ifstream profileFile("/usr/share/color/icc/ghostscript/default_cmyk.icc", std::ios::binary);
  const std::vector<unsigned char> cmykProfile((std::istreambuf_iterator<char>(profileFile)),
                                               std::istreambuf_iterator<char>());
  ASSERT_FALSE(cmykProfile.empty()) << "libgs-common's CMYK profile is missing";
  using Writer = bool (*)(const std::string&, const Picture&, const Storage&);
  struct Case {
    const char* name;
    Writer write;
    Storage storage;
    const char* described;
  } cases[] = {
      {"JPEG without a profile", pic::WriteJpeg, {}, "the standard CMYK profile"},
      {"JPEG with its profile", pic::WriteJpeg, {.icc = cmykProfile}, "the embedded profile"},
      {"TIFF without a profile", pic::WriteTiff, {}, "the standard CMYK profile"},
      {"TIFF of 16 bits with its profile", pic::WriteTiff, {.icc = cmykProfile, .sixteen = true},
       "the embedded profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write(Path("cmyk"), Quarters(4, false, inks), c.storage));
    const Stream s = RunFilter(Path("cmyk"));
    ExpectQuarters(s, colours, 60);
    EXPECT_NE(s.err.find(c.described), std::string::npos) << s.err;
  }
  // Black ink alone is near black.
  ASSERT_TRUE(pic::WriteJpeg(Path("black.jpg"), pic::Make(40, 60, 4, false, [](std::uint32_t, std::uint32_t) {
    return pic::Sample{0, 0, 0, 65535};
  })));
  const Stream black = RunFilter(Path("black.jpg"));
  ASSERT_TRUE(black.ended) << black.err;
  EXPECT_TRUE(Near(black.At(0.5, 0.5), RGB{0, 0, 0}, 60)) << Show(black.At(0.5, 0.5));
}

// The page as the job asks for it, as the system's imagetoraster laid it:
// fitted by default, filling the page, a share of the fitted size, at the
// picture's own resolution, placed where "position" says; the page size
// of "media"; the job's copies on the page.
TEST_F(ImageFilter, ThePageIsLaidOutAsTheJobAsks) {
  // A square picture, red: fitted it takes the 4x6 page's width.
  ASSERT_TRUE(pic::WritePng(Path("square.png"),
                            pic::Make(100, 100, 3, false, [](std::uint32_t, std::uint32_t) { return pic::Sample{65535, 0, 0}; }),
                            {.ppi = 100}));
  const RGB R{255, 0, 0}, W{255, 255, 255};
  struct Probe {
    double x, y;
    RGB colour;
  };
  struct Case {
    const char* options;
    unsigned width, height;  // the page, pixels
    std::vector<Probe> probes;
  } cases[] = {
      // Fitted: 1200 x 1200 in the middle of 1200 x 1800.
      {"", 1200, 1800, {{0.5, 0.5, R}, {0.01, 0.5, R}, {0.5, 0.12, W}, {0.5, 0.88, W}, {0.5, 0.18, R}}},
      {"fit-to-page", 1200, 1800, {{0.5, 0.12, W}, {0.5, 0.18, R}}},
      // Filled: the whole page.
      {"print-scaling=fill", 1200, 1800, {{0.5, 0.01, R}, {0.5, 0.99, R}, {0.01, 0.5, R}}},
      {"fill", 1200, 1800, {{0.5, 0.01, R}, {0.5, 0.99, R}}},
      // Half the fitted size: 600 x 600 in the middle.
      {"scaling=50", 1200, 1800, {{0.5, 0.5, R}, {0.2, 0.5, W}, {0.3, 0.5, R}, {0.5, 0.3, W}}},
      // Its own size, 100 pixels an inch: 1 inch, 300 x 300 in the middle.
      {"print-scaling=none", 1200, 1800, {{0.5, 0.5, R}, {0.35, 0.5, W}, {0.45, 0.5, R}}},
      // At 50 pixels an inch: 2 inches, 600 x 600.
      {"ppi=50", 1200, 1800, {{0.3, 0.5, R}, {0.2, 0.5, W}}},
      // Half the fitted size at the top left.
      {"scaling=50 position=top-left", 1200, 1800, {{0.1, 0.1, R}, {0.6, 0.1, W}, {0.1, 0.4, W}}},
      // Another page size.
      {"media=6x8", 1800, 2400, {{0.5, 0.5, R}, {0.5, 0.05, W}}},
      {"PageSize=A4", 2479, 3508, {{0.5, 0.5, R}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("options \"") + c.options + "\"");
    const Stream s = RunFilter(Path("square.png"), c.options, "3");
    ASSERT_TRUE(s.ended) << s.err << s.failure;
    EXPECT_EQ(s.copies, 3u);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    for (const Probe& p : c.probes)
      EXPECT_TRUE(Near(s.At(p.x, p.y), p.colour, 2)) << "at " << p.x << "," << p.y << ": " << Show(s.At(p.x, p.y));
  }
  // A picture on standard input prints as the same picture named.
  const Stream piped = RunFilter(Path("square.png"), "", "1", true);
  ASSERT_TRUE(piped.ended) << piped.err;
  EXPECT_TRUE(Near(piped.At(0.5, 0.5), R, 2));
  EXPECT_TRUE(Near(piped.At(0.5, 0.12), W, 2));
}

// A picture that cannot print is refused with words, in the stream (an
// error record, no page begun) and as an ERROR: line; the filter exits 0 and
// never crashes, hangs or runs out of memory: a file cut short or corrupt,
// one that claims more pixels than any photograph (a PNG of 100,000 x
// 100,000, refused at once), an interlaced PNG whose pixels would pass the
// memory bound, a file that is no picture, copies out of range.
TEST_F(ImageFilter, APictureThatCannotPrintIsRefusedWithWordsAndNothingPrinted) {
  const Picture photo = Quarters(3, false, kRgb, 160, 240);
  ASSERT_TRUE(pic::WriteJpeg(Path("whole.jpg"), photo));
  ASSERT_TRUE(pic::WritePng(Path("whole.png"), photo));
  ASSERT_TRUE(pic::WriteTiff(Path("whole.tif"), photo, {.lzw = true}));
  ASSERT_TRUE(pic::WriteGif(Path("whole.gif"), photo));
  ASSERT_TRUE(pic::WritePnm(Path("whole.ppm"), photo));
  auto cut = [&](const std::string& from, const std::string& to, double share) {
    const std::string bytes = qx770::test::ReadFile(Path(from));
    std::ofstream(Path(to), std::ios::binary) << bytes.substr(0, static_cast<std::size_t>(bytes.size() * share));
    return Path(to);
  };
  auto corrupt = [&](const std::string& from, const std::string& to, std::size_t at) {
    std::string bytes = qx770::test::ReadFile(Path(from));
    for (std::size_t i = at; i < bytes.size() && i < at + 64; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    std::ofstream(Path(to), std::ios::binary) << bytes;
    return Path(to);
  };
  // A PNG whose header claims width x height (and interlace), with a little
  // data after it.
  auto claimed = [&](const std::string& name, std::uint32_t w, std::uint32_t h, int depth, int type, bool interlaced) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&](const char* tag, const std::string& data) {
      auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
      };
      std::string body = std::string(tag, 4) + data;
      std::uint32_t crc = 0xFFFFFFFFu;
      for (unsigned char c : body) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
      }
      png += be(static_cast<std::uint32_t>(data.size())) + body + be(crc ^ 0xFFFFFFFFu);
    };
    auto be32 = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    chunk("IHDR", be32(w) + be32(h) + std::string{static_cast<char>(depth), static_cast<char>(type), 0, 0,
                                                  static_cast<char>(interlaced ? 1 : 0)});
    chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    chunk("IEND", "");
    std::ofstream(Path(name), std::ios::binary) << png;
    return Path(name);
  };
  std::ofstream(Path("big.pgm")) << "P5 60000 60000 255\n" << std::string(100, 'x');
  struct Case {
    const char* name;
    std::string file;
    std::string copies;
    std::vector<std::string> words;  // in the refusal
  } cases[] = {
      {"a JPEG cut short", cut("whole.jpg", "cut.jpg", 0.6), "1", {"The picture (JPEG) cannot be read"}},
      {"a JPEG of its header only", cut("whole.jpg", "head.jpg", 0.1), "1", {"The picture (JPEG) cannot be read"}},
      {"a corrupt JPEG", corrupt("whole.jpg", "bad.jpg", 700), "1", {"The picture (JPEG) cannot be read"}},
      {"a PNG cut short", cut("whole.png", "cut.png", 0.6), "1", {"The picture (PNG) cannot be read"}},
      {"a corrupt PNG", corrupt("whole.png", "bad.png", 60), "1", {"The picture (PNG) cannot be read"}},
      {"a TIFF cut short", cut("whole.tif", "cut.tif", 0.5), "1", {"The picture (TIFF) cannot be read"}},
      {"a GIF cut short", cut("whole.gif", "cut.gif", 0.5), "1", {"The picture (GIF) cannot be read"}},
      {"a PNM cut short", cut("whole.ppm", "cut.ppm", 0.5), "1", {"The picture (PNM) cannot be read", "end early"}},
      {"a PNG of 100,000 x 100,000", claimed("huge.png", 100000, 100000, 8, 2, false), "1",
       {"100000 x 100000 pixels", "65535 pixels"}},
      {"a PNG of 20,000 x 20,000", claimed("large.png", 20000, 20000, 8, 2, false), "1",
       {"20000 x 20000 pixels", "250 megapixels"}},
      {"an interlaced 16-bit PNG past the memory bound", claimed("interlaced.png", 12000, 12000, 16, 6, true), "1",
       {"reading it needs 1152 MB", "bound of 268 MB"}},
      {"a PNM that claims more than it holds", Path("big.pgm"), "1", {"The picture (PNM, 60000 x 60000", "megapixels"}},
      {"no picture at all", Path("whole.ppm") + ".none", "1", {"Cannot read"}},
      {"copies out of range", Path("whole.png"), "1000", {"at most 999 copies"}},
  };
  std::ofstream(Path("text.jpg")) << "this is no picture\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = RunFilter(c.file, "", c.copies);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(s.started);
    EXPECT_FALSE(s.failure.empty()) << "no error record: " << s.err;
    EXPECT_EQ(s.width, 0u) << "a page was begun";
    for (const std::string& w : c.words) EXPECT_NE(s.failure.find(w), std::string::npos) << s.failure;
    EXPECT_NE(s.err.find("ERROR: " + s.failure.substr(0, 30)), std::string::npos) << s.err;
  }
  const Stream text = RunFilter(Path("text.jpg"));
  EXPECT_NE(text.failure.find("not a picture of a format the image filter reads"), std::string::npos) << text.failure;
}

// The EXIF orientation read from blocks as cameras write them, and from
// broken blocks without reading outside them.
TEST(ImageExif, OrientationIsReadOnlyFromInsideItsBlock) {
  using qx770::printfilter::image::ExifOrientation;
  for (int value = 1; value <= 8; ++value)
    for (bool big : {false, true}) {
      const std::vector<unsigned char> block = pic::ExifBlock(value, big);
      EXPECT_EQ(ExifOrientation(block.data(), block.size()), value) << value << (big ? " MM" : " II");
    }
  const std::vector<unsigned char> good = pic::ExifBlock(6, false);
  struct Case {
    const char* name;
    std::vector<unsigned char> block;
  } cases[] = {
      {"empty", {}},
      {"no byte order", {'X', 'X', 42, 0, 8, 0, 0, 0}},
      {"cut inside the entry", std::vector<unsigned char>(good.begin(), good.begin() + 24)},
      {"directory past the end", {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF}},
      {"an orientation of 9", pic::ExifBlock(9, false)},
      {"an orientation of 0", pic::ExifBlock(0, true)},
  };
  // An entry count far larger than the block holds, and no orientation
  // among the entries it does hold.
  std::vector<unsigned char> many = good;
  many[8] = 0xFF;
  many[9] = 0xFF;
  many[22] = 0x13;
  for (const Case& c : cases) EXPECT_EQ(ExifOrientation(c.block.data(), c.block.size()), 0) << c.name;
  EXPECT_EQ(ExifOrientation(many.data(), many.size()), 0);
  EXPECT_EQ(ExifOrientation(nullptr, 100), 0);
}

// A large JPEG is read at the smallest of libjpeg's scales that still gives
// the page its pixels: a 24-megapixel photograph for a 4x6 page at a
// quarter of its size, never below what the page needs.
class ImageDecode : public ImageFilter {};

TEST_F(ImageDecode, ALargeJpegIsReadAtTheReducedScaleItsPageNeeds) {
  const std::string file = Path("large.jpg");
  ASSERT_TRUE(pic::WriteJpeg(file, pic::Make(4000, 6000, 3, false, [](std::uint32_t x, std::uint32_t y) {
    return pic::Sample{static_cast<std::uint16_t>(x * 16), static_cast<std::uint16_t>(y * 10), 30000};
  })));
  struct Case {
    std::uint32_t minWidth, minHeight, width, height;
  } cases[] = {
      {1200, 1800, 1500, 2250},  // 3/8
      {1000, 1500, 1000, 1500},  // 2/8
      {500, 750, 500, 750},      // 1/8
      {4000, 6000, 4000, 6000},  // full size
      {9000, 9000, 4000, 6000},  // never larger than stored
  };
  for (const Case& c : cases) {
    std::string why;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto decoder = qx770::printfilter::image::OpenPicture(fd, &why);
    ASSERT_TRUE(decoder) << why;
    decoder->Reduce(c.minWidth, c.minHeight);
    ASSERT_TRUE(decoder->Start(&why)) << why;
    EXPECT_EQ(decoder->width(), c.width) << c.minWidth;
    EXPECT_EQ(decoder->height(), c.height) << c.minWidth;
    std::vector<std::uint16_t> row(std::size_t{decoder->width()} * 3);
    ASSERT_TRUE(decoder->Row(row.data(), &why)) << why;
  }
}

}  // namespace
