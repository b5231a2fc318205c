// Golden digests of the module's own error diffusion: fixed bands through
// every halftone type of the module, the bench's photograph-like and flat
// bands, three bands carried on through the state and one band of all their
// lines, at the printer's width and at an odd width. Each digest is a
// SHA-256 over every output plane and the state buffer after every band of
// a sequence, buffers' slack included. The digests were recorded from the
// straightforward line-by-line diffusion; a faster code path must give the
// very same bits.
//
// Every code path the processor can run takes the same bands; under a
// sanitizer, where it runs many times slower than the others, the plain-C++
// "portable" path takes the odd width only.
//
// To print the digests of the code under test (for instance after a
// deliberate change of the tables), run the test with
// QX770_HALFTONE_GOLDEN_PRINT=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "IMGP_CodePath.h"
#include "halftone_bands.h"
#include "halftone_fixture.h"
#include "sanitizer_build.h"
#include "sha256.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using bench::BandImage;

// Checks the digest helper by itself against known values, so that a golden mismatch can be told
// apart from a fault in the hashing.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The 56-byte message leaves too little room in its 64-byte block for the end mark and the
  // 8-byte length, so padding spills into a second block. The million bytes run through many
  // blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 whole;
    whole.Update(c.input.data(), c.input.size());
    EXPECT_EQ(whole.HexDigest(), c.digest) << c.input.size() << " bytes";
    // the same in uneven pieces
    Sha256 pieces;
    // The pieces grow 1, 4, 13, 40, 121, 110 and so on, which starts them at bytes 0, 1, 5, 18,
    // 58, 179 and makes some straddle a block boundary. The remainder plus one keeps the step in
    // 1..127, so the loop moves on every time, and the min cuts the last piece to what is left.
    // The position advances before the step changes.
    for (size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 % 127 + 1)
      pieces.Update(c.input.data() + at, std::min(step, c.input.size() - at));
    EXPECT_EQ(pieces.HexDigest(), c.digest) << c.input.size() << " bytes in pieces";
  }
}

// Colour type, halftone type and the tables that go with them.
struct TypeCase {
  // Becomes the first part of the key in kGolden and, with dashes replaced, part of the test's
  // name. Renaming a type therefore means renaming its recorded entries too.
  const char* name;
  uint32_t colorType, htType;
  bool curveGamma;  // a gamma of our own (else the built-in identity)
};
// Tests pick a row by index but look its digests up by name, so rows may be reordered without
// touching kGolden. Colour type 100 is the value that makes Digest pass the caller's own table.
const TypeCase kTypes[] = {
    {"gloss", 0, 0, false},
    {"matte", 1, 1, false},
    {"gloss2400", 0, 100, false},
    {"matte2400", 200, 101, false},
    {"calib-matte-curve", 900, 1, true},
    {"own-table-gloss2400-curve", 100, 100, true},
};

// A gamma that is 0 up to a point for cyan only, lifts the other inks off
// zero, and runs above 4080 at the top (stored as 4080).
GammaSet CurveGamma() {
  GammaSet g;
  for (int ink = 0; ink < 4; ++ink) {
    g[ink].resize(IMGP_GAMMA_SIZE);
    // A square curve plus an offset of 7 per ink. Cyan jumps from 0 at 299 to 22 at 300 (90000 /
    // 4080); black starts at 21, and the formula gives it 4080 + 21 = 4101 at level 4080.
    for (uint32_t i = 0; i < IMGP_GAMMA_SIZE; ++i)
      g[ink][i] = uint16_t(ink == 0 && i < 300 ? 0 : i * i / 4080 + 7 * ink);
  }
  return g;
}

// A caller's colour table with its bytes above the ink amount set.
Blocks OwnBlocks() {
  Blocks blocks;
  for (int ink = 0; ink < 4; ++ink) {
    blocks[ink].resize(IMGP_LUT_POINTS);
    for (int i = 0; i < int(IMGP_LUT_POINTS); ++i) {
      // Undoes the index r * 289 + g * 17 + b: entry 2000 is r = 6, g = 15, b = 11, since 1734 +
      // 255 + 11 = 2000.
      const int r = i / 289, g = i / 17 % 17, b = i % 17;
      // Each colour ink falls by 15 per grid step along its own axis, and black follows the
      // smallest of the three. The remainder adds a ripple of -5..5 so that neighbouring cells
      // differ unevenly. Cyan at (0, 3, 1) would be 255 + 5 and is clamped to 255; at (16, 16, 16)
      // it is 255 - 240 - 5 = 10.
      const int amount = std::clamp(255 - 15 * (ink == 0 ? r : ink == 1 ? g : ink == 2 ? b : std::min({r, g, b})) +
                                        (r * 7 + g * 3 + b) % 11 - 5,
                                    0, 255);
      // The amount fills bits 0..7 and the index starts at bit 20, so the low byte stays intact.
      // The cast comes before the shift because the highest indices, such as 4912, would not fit
      // in 32 bits once shifted.
      blocks[ink][i] = amount | (int64_t(i) << 20);
    }
  }
  return blocks;
}

// Every sequence covers the same image lines. The digests of ThreeBands and OneBand still differ,
// because the first takes in the state and the slack after each band, so each sequence has its own
// recorded value.
enum class Sequence { ThreeBands, OneBand, ThreeBandsFromState };

struct Geometry {
  uint32_t width, lines;  // lines of one band
};

// A band's buffers with slack after the output planes and the state.
class GoldenBand {
 public:
  // Counted in elements: 37 bytes after each output plane but 37 words, or 148 bytes, after the
  // state. The slack is hashed with the rest, so a write past the end of a buffer changes the
  // digest.
  static constexpr size_t kSlack = 37;

  // The size in bytes is divided by 4 to count 32-bit words. The vector starts at zero, so the
  // state and its slack have known contents even when nothing seeds them.
  GoldenBand(uint32_t width, uint32_t lines)
      : width_(width), lines_(lines), state_(IMGP_StateBytes(width) / 4 + kSlack) {
    for (auto& o : out_) o.resize(IMGP_OutputBytes(width, lines) + kSlack);
  }
  // Gives write access so that the state can be seeded before the first Run.
  std::vector<int32_t>& state() { return state_; }

  // Halftones lines [first, first + lines) of the image.
  int32_t Run(T_IMGP_CONTEXT* ctx, const BandImage& image, uint32_t first, uint32_t continuation) {
    // Offset in pixels of the band's first line, the same for all three colour planes. The second
    // band of 192 lines at width 7344 starts at 1410048. Widening first makes the product a
    // size_t.
    const size_t at = size_t(first) * width_;
    // Bytes that the module leaves alone then hold a fixed value instead of remnants of the
    // previous band. The state is deliberately not refilled here, as it has to carry over from one
    // Run to the next.
    for (auto& o : out_) std::fill(o.begin(), o.end(), 0xA5);
    T_IMAGE_PROCESSING_DATA d =
        BandRecord(image.r.data() + at, image.g.data() + at, image.b.data() + at, width_, lines_, state_, out_);
    d.continuation = continuation;
    d.firstLine = first;
    return IMGP_ImageProcessing(ctx, &d);
  }
  // The order, four planes in ink order and then the state, is part of every recorded digest.
  // State words are hashed as they lie in memory, so the result depends on the byte order of the
  // processor.
  void AddTo(Sha256& digest) const {
    for (const auto& o : out_) digest.Update(o.data(), o.size());
    digest.Update(state_.data(), state_.size() * 4);
  }

 private:
  uint32_t width_, lines_;
  // Lives as long as the band object, which is how the errors and the line counter of one Run
  // reach the next.
  std::vector<int32_t> state_;
  std::array<std::vector<uint8_t>, 4> out_;
};

// A state as another band may have left it, with a few words far out of
// range and the words after the error rows filled.
void SeedState(std::vector<int32_t>& state, uint32_t width) {
  uint32_t seed = 2024;
  for (auto& w : state) {
    // A fixed generator on unsigned arithmetic, which wraps by definition, so every run seeds the
    // same words.
    seed = seed * 1103515245u + 12345u;
    // The shift drops the low bits, which repeat quickly in this kind of generator, and leaves 24
    // bits, so the cast cannot turn negative. The remainder 0..9000 less 4500 gives -4500..4500.
    w = int32_t(seed >> 8) % 9001 - 4500;
  }
  // Word 0 is the line counter, so it gets a valid line number in place of the random value. With
  // bands of 5 lines it goes on to 82, 87 and 92.
  state[0] = 77;
  // Error rows start at word 1, take width + 8 words per ink and have four margin words on each
  // side, so column x of an ink is at 1 + ink * (width + 8) + 4 + x. At width 1003 the three wild
  // words are 5, 1018 and 2028.
  state[1 + 4] = INT32_MAX;                  // cyan, column 0
  state[1 + (width + 8) + 6] = INT32_MIN;    // magenta, column 2
  state[1 + 2 * (width + 8) + 5] = 1 << 24;  // yellow, column 1
}

// Parameters: code path, index into kTypes.
class GoldenTest : public ::testing::TestWithParam<std::tuple<std::string, size_t>> {
 protected:
  void SetUp() override {
    InstallMerrow(root_);
    ctx_ = IMGP_ImageProcessing_Initialize();
    ASSERT_NE(ctx_, nullptr);
    // A fatal check, since going on after a refused selection would test some other path under
    // this one's name.
    ASSERT_TRUE(imgp::SelectCodePath(std::get<0>(GetParam())));
  }
  // The selection takes no context and so is not undone by ending one; it is made anew here so
  // that this test's path does not stay in force for later tests.
  void TearDown() override {
    imgp::SelectCodePath("");
    IMGP_ImageProcessing_Terminate(ctx_);
  }

  // Digest of every band of the sequence.
  std::string Digest(const TypeCase& type, const BandImage& image, Geometry geometry, Sequence sequence) {
    // The curve and the table live until the function returns, so they stay valid through every
    // band whether or not the module copies them.
    GammaSet curve = CurveGamma();
    Blocks blocks = OwnBlocks();
    // Set once for the whole sequence. The checks in this function are the non-fatal kind, because
    // the fatal ones need a function returning void; after a failure a digest is still returned
    // and compared.
    EXPECT_EQ(SetModuleParam(ctx_, type.colorType, type.htType, type.curveGamma ? &curve : nullptr,
                             type.colorType == 100 ? &blocks : nullptr),
              IMGP_OK);
    Sha256 digest;
    if (sequence == Sequence::OneBand) {
      GoldenBand band(geometry.width, 3 * geometry.lines);
      EXPECT_EQ(band.Run(ctx_, image, 0, 0), IMGP_OK);
      band.AddTo(digest);
    } else {
      // The same buffers serve all three bands. The state carries over while the output is
      // overwritten, so each band must be added to the digest before the next one runs.
      GoldenBand band(geometry.width, geometry.lines);
      if (sequence == Sequence::ThreeBandsFromState) SeedState(band.state(), geometry.width);
      for (uint32_t b = 0; b < 3; ++b) {
        // Gives 0, 1, 1 for ThreeBands and 1, 1, 1 for the seeded sequence, whose first band must
        // carry on from the seeded words instead of starting afresh.
        const uint32_t continuation = b > 0 || sequence == Sequence::ThreeBandsFromState;
        EXPECT_EQ(band.Run(ctx_, image, b * geometry.lines, continuation), IMGP_OK);
        band.AddTo(digest);
      }
    }
    return digest.HexDigest();
  }

  // A member, so it outlives the context, which TearDown ends before the members are destroyed.
  TempRoot root_;
  T_IMGP_CONTEXT* ctx_ = nullptr;
};

// Recorded from the line-by-line diffusion.
const std::map<std::string, std::string> kGolden = {
    {"gloss/synthetic/7344x192/three-bands",
     "d0985d858765ca6dc85884ed311fad518254f4976bfa6300578e14d056aff2a4"},
    {"gloss/synthetic/7344x192/one-band",
     "7a186f8e29d6fefdd1e496d1db78b42c04f8ccc1a686ba5531c9bc9484a3afc8"},
    {"matte/synthetic/7344x192/three-bands",
     "2ffe54bbf40cb89fa1cce06ae62955416d0ab29e8dd15d5ec09cc7c64a0277f0"},
    {"matte/synthetic/7344x192/one-band",
     "dffb3a9050b3f876c777d393e6fbe66e67847d21dc9a21b81a6ab2d5c79f0c2b"},
    {"gloss2400/synthetic/7344x192/three-bands",
     "3e682f060b06b77dcbcb620a54b51eb192a2c8ce9b82bf8050cecd330551d280"},
    {"gloss2400/synthetic/7344x192/one-band",
     "a8b38bda1a61f5b5f4c8da9471b2a448654610e0c208d7dfea73a8075c9d7e7b"},
    {"matte2400/synthetic/7344x192/three-bands",
     "f329669201a59348bbb9fb743059148f0e57410f2eaea545e6eb883eceaf5945"},
    {"matte2400/synthetic/7344x192/one-band",
     "e54c6977f16c87ae145722dfdce682794b79aafe521d31fa86cdb65eda84319f"},
    {"calib-matte-curve/synthetic/7344x192/three-bands",
     "bfe2c576a029dfdddcbbed3b62eedaa6a338f2dc05b73d9c42803f2b9c061517"},
    {"calib-matte-curve/synthetic/7344x192/one-band",
     "ef1b320edc90b5ff844ccf914982b3dc31564df8b19ab5255abcfcdd5fcb245f"},
    {"own-table-gloss2400-curve/synthetic/7344x192/three-bands",
     "57d0bc0b65dca217f2aec8b3e4d141cd0ab030650afc59b814f1450798c219c1"},
    {"own-table-gloss2400-curve/synthetic/7344x192/one-band",
     "a44d33981c8e508f396c8d51c4f0f4c1ea3b730730e90c92b847299b3aa5578c"},
    {"gloss/flat/7344x192/three-bands",
     "dacb1d3a8c0cebaa474f418711e089ac837a8e57186eb25f3a6a6f602df70baa"},
    {"gloss/flat/7344x192/one-band",
     "f58a8b7aa21be24d508f267199b030240c7b94f0d6fc9663ea5def801b908743"},
    {"matte/flat/7344x192/three-bands",
     "bc507de08b1008d2cb30b5f10c5faf3c52df29ee247aee3777a955a9ae4e5b7a"},
    {"matte/flat/7344x192/one-band",
     "6ab9c73f6ce5e440e33ea9864a878e2d0b104e6f34e45687a3b19d60a8b841eb"},
    {"gloss2400/flat/7344x192/three-bands",
     "d402ff0d811714be9ef7c6b53289e1e0bb482aca874d4fab3b384b10f23bcfdb"},
    {"gloss2400/flat/7344x192/one-band",
     "e8aaa526cd6ef68f5ededc1dd5d0db4715a5700c8b08d360049254f67e0ddc4f"},
    {"matte2400/flat/7344x192/three-bands",
     "a97a023a71e3785a31d954b33775ab33b8115a06b7aa87db5d495b561ed9fb09"},
    {"matte2400/flat/7344x192/one-band",
     "de2c7e3c872899c10203254c74798cf7fb4deb718792377b40dfbf02b59ca36d"},
    {"calib-matte-curve/flat/7344x192/three-bands",
     "79b900fa8e68d3e361447e82fb7263794dd0c18588ba8f9c52711472cbda4b24"},
    {"calib-matte-curve/flat/7344x192/one-band",
     "0ff3cc91c09c799abba703740ad75b5d0749c916431f24b6007975d156591aff"},
    {"own-table-gloss2400-curve/flat/7344x192/three-bands",
     "eface4529686b58444bada718d59e5497f4fae97550ba2828762861761be7e9a"},
    {"own-table-gloss2400-curve/flat/7344x192/one-band",
     "6b71115cd0380600242ea3ae82a2d8b38fa879bae12be32b9b0bd1cd0ca830ae"},
    {"gloss/synthetic/1003x5/three-bands",
     "faf6bb5202fbb78e8d550b40673497e29d73732dd3efb4feeb416f53282d743f"},
    {"gloss/synthetic/1003x5/one-band",
     "6cb0ce7a61a227a06bc97b939041d05a3402f959dae35dc8187fc2826559e77e"},
    {"gloss/synthetic/1003x5/three-bands-from-state",
     "d8ea2595707ea49f92e7e0d58a50af4aabb28cc9be2fac45067abe659180cee5"},
    {"matte/synthetic/1003x5/three-bands",
     "74b701aa2005611edb9f8a4529beecc57b06964fe1954c3587d7e7149fc0d021"},
    {"matte/synthetic/1003x5/one-band",
     "e681ded7db96bf9458ba611d8add7abf3c563bbc81d4114eca3591d0ea6a24ef"},
    {"matte/synthetic/1003x5/three-bands-from-state",
     "5949d6aaccc527fddc8e19f9a163def0d2e8147369749c488edd6ee373d42a88"},
    {"gloss2400/synthetic/1003x5/three-bands",
     "d31200a3b023aaac3b1ba8773dffec89a27c7c5133d6e6113df81d9ef692f0bb"},
    {"gloss2400/synthetic/1003x5/one-band",
     "b1843b34e48fb892b5aa9d774d1d8d92c84f09e5e60dff37c3fd88f0a0dc914a"},
    {"gloss2400/synthetic/1003x5/three-bands-from-state",
     "167d66d7132e98f1f8897488e3b3a11376733269b8f686661e959047380552cd"},
    {"matte2400/synthetic/1003x5/three-bands",
     "2519b5f964013195ded566f8bda27e55397019da76ef9b94c7ae6ac01808efc2"},
    {"matte2400/synthetic/1003x5/one-band",
     "b600d7bf66ddb55e9dc9cce6af6f645ab45b80507585585929eb886832d77194"},
    {"matte2400/synthetic/1003x5/three-bands-from-state",
     "6d9f9c95c948e0e77b92582c50815a3a67348a2b86091e330456ba7316cb7065"},
    {"calib-matte-curve/synthetic/1003x5/three-bands",
     "f7fd74cb1f8c31b6bf3dad658f88f3c718144e35d77b2aa17f1c3ada27338c35"},
    {"calib-matte-curve/synthetic/1003x5/one-band",
     "fd19bcc6ee211eee3e93ba6836ce3631b0599e130ee76dbdc3a4b7eb30880c81"},
    {"calib-matte-curve/synthetic/1003x5/three-bands-from-state",
     "5648a194cc8f28b094d03c62354e14c9d68683d9d37d7615faa076a77ee3b6fc"},
    {"own-table-gloss2400-curve/synthetic/1003x5/three-bands",
     "e3fc0dceb2f15e2200409b3cea6cd49d2e484b3875cabd99ea68798ae8adf686"},
    {"own-table-gloss2400-curve/synthetic/1003x5/one-band",
     "54703db72c12e9e3d496b77a1dee2a19339aef3b1600904218f347f00e379eae"},
    {"own-table-gloss2400-curve/synthetic/1003x5/three-bands-from-state",
     "d1b964036786cea959c8d77fa7148b2a24a8cb4a75eef1495e9185719ee2cba0"},
    {"gloss/flat/1003x5/three-bands",
     "351ef2f555f7e31e944bd3a4fc6d3b369b5212329d8b2438318ae082af9c7f1e"},
    {"gloss/flat/1003x5/one-band",
     "efe251efa1a391818cba5d338d69b2275258251ab1039a740a60d5b028dd39b4"},
    {"gloss/flat/1003x5/three-bands-from-state",
     "24e9025c77c0ad850be6803f72761ba558245db5d8f4f282b50833d3c415efe1"},
    {"matte/flat/1003x5/three-bands",
     "9cef0d52bc3df45c2633a50c9e2a2b98982066794004f591bc7343d39098a32f"},
    {"matte/flat/1003x5/one-band",
     "3b8fb2a4d414c7819aecec2aa8516dd1a975bec521047c75f1d5e2eeba178142"},
    {"matte/flat/1003x5/three-bands-from-state",
     "96de333c1d271007012899ea97a077381e47b9fbf4d01f94e25fc67cbc34ea90"},
    {"gloss2400/flat/1003x5/three-bands",
     "abbffe02210a6ad1c0337665a5a8822ca066cd4b0158073637bfb87651b1b9a6"},
    {"gloss2400/flat/1003x5/one-band",
     "b3e3c4fc7c97b62753965f2eea289ae50d5785bad762427a1f4e6681e5db7d25"},
    {"gloss2400/flat/1003x5/three-bands-from-state",
     "c2568609e415123926c04313d3472c368d6f2128738d039aafb329e4afb5ed47"},
    {"matte2400/flat/1003x5/three-bands",
     "01ce5960bc36651024ed2ccbc6b30bf1282b502e640c655e5a7812243b9417f0"},
    {"matte2400/flat/1003x5/one-band",
     "4714fe4db1fdbd2ce25f04aedb822aa06cf4220a56a0e842231a2898f37a22dc"},
    {"matte2400/flat/1003x5/three-bands-from-state",
     "2c15f8e1226844e4e9c001f7e0af05d371dbab0d2e149939ba6faa3cba5bd2a0"},
    {"calib-matte-curve/flat/1003x5/three-bands",
     "9e54e757d686eec546c4f001501177cb612eafa89ee73f61136444e3827a8276"},
    {"calib-matte-curve/flat/1003x5/one-band",
     "cb9245270ed64b7490f26df50973753ca38ebb8e10e44d037214bb23da156590"},
    {"calib-matte-curve/flat/1003x5/three-bands-from-state",
     "cffce9e43dbe78cc1c13aa35f45cf4fba411ca015afe80901a86ccabd380b9e0"},
    {"own-table-gloss2400-curve/flat/1003x5/three-bands",
     "8000a7a48a617bd0f12931c1f4f079f1608344130d72faedc5f520062b53d3ce"},
    {"own-table-gloss2400-curve/flat/1003x5/one-band",
     "bfd2e430fa1c59e618b7f0dac6f76a88ba7b6b05528ba1f188c95224dc99a5e7"},
    {"own-table-gloss2400-curve/flat/1003x5/three-bands-from-state",
     "4e3fd6a868c203fa00cad70425cf46d14d77c155d169bef09277d5a19856e95c"},
};

TEST_P(GoldenTest, EveryBandAndSequence) {
  // Only the presence of the variable counts: setting it to 0 also prints.
  const bool print = std::getenv("QX770_HALFTONE_GOLDEN_PRINT") != nullptr;
  const TypeCase& type = kTypes[std::get<1>(GetParam())];
  EXPECT_EQ(imgp::ActiveCodePath(), std::get<0>(GetParam()));
  // Four pixels share an output byte. 7344 fills whole bytes, while 1003 = 4 * 250 + 3 leaves the
  // last byte of each line partly used.
  const Geometry geometries[] = {{7344, 192}, {1003, 5}};
  const bool narrowOnly =
      (kAddressSanitizerBuild || kThreadSanitizerBuild) && std::get<0>(GetParam()) == "portable";
  for (const Geometry& geometry : geometries) {
    if (narrowOnly && geometry.width > 2000) continue;
    // Three bands tall, so that every sequence reads the same picture. The images are built after
    // the width check, so a skipped geometry costs nothing.
    const BandImage images[] = {bench::PhotoLikeBand(geometry.width, 3 * geometry.lines),
                                bench::FlatBand(geometry.width, 3 * geometry.lines)};
    for (const BandImage& image : images) {
      {
        // Each type yields ten digests: two images by two sequences at the large width and two by
        // three at the small one, hence 60 entries for the six types.
        for (Sequence sequence : {Sequence::ThreeBands, Sequence::OneBand, Sequence::ThreeBandsFromState}) {
          // the seeded state runs at the small width only
          if (sequence == Sequence::ThreeBandsFromState && geometry.width > 2000) continue;
          // The code path is left out of the key on purpose of comparison: all paths must match
          // one recorded digest. The line count is that of a single band, even for one-band, where
          // 7344x192 stands for 576 lines.
          const std::string name = std::string(type.name) + "/" + image.what + "/" + std::to_string(geometry.width) +
                                   "x" + std::to_string(geometry.lines) + "/" +
                                   (sequence == Sequence::ThreeBands  ? "three-bands"
                                    : sequence == Sequence::OneBand ? "one-band"
                                                                    : "three-bands-from-state");
          SCOPED_TRACE(name);
          const std::string digest = Digest(type, image, geometry, sequence);
          // Prints entries in the form kGolden uses and skips the comparison, so names not yet
          // recorded do not fail. Each code path prints its own set.
          if (print) {
            std::printf("    {\"%s\",\n     \"%s\"},\n", name.c_str(), digest.c_str());
            continue;
          }
          auto it = kGolden.find(name);
          // A missing entry ends this test, as the iterator could not be read, whereas a wrong
          // digest is reported and the remaining cases still run.
          ASSERT_NE(it, kGolden.end()) << "no digest recorded";
          EXPECT_EQ(digest, it->second);
        }
      }
    }
  }
}

// Makes one test for every pair of code path and type, so a failure names both.
INSTANTIATE_TEST_SUITE_P(Paths, GoldenTest,
                         ::testing::Combine(::testing::ValuesIn(imgp::CodePaths()),
                                            ::testing::Range(size_t{0}, std::size(kTypes))),
                         [](const ::testing::TestParamInfo<GoldenTest::ParamType>& info) {
                           std::string name = std::get<0>(info.param) + "_" + kTypes[std::get<1>(info.param)].name;
                           // Test names may hold only letters, digits and underscores, so portable
                           // with calib-matte-curve becomes portable_calib_matte_curve. The keys
                           // of kGolden keep their dashes.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace qx770::test
