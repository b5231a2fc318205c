/*
 * Gives the halftoning tests their setup, input bands and view into the loaded library. A test
 * installs the library, opens a module context, sets parameters, then passes a band's record to
 * the module and reads back either the packed output codes or the levels the library received. The
 * module and StandIn share one loaded copy of the library, so settings made through a short-lived
 * StandIn still apply to later module calls. That sharing needs a module context to be open before
 * a StandIn is built.
 */
#include "halftone_fixture.h"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include "nsdk_names.h"

namespace qx770::test {

namespace fs = std::filesystem;

void InstallMerrow(const TempRoot& root) {
  fs::path dst = fs::path(root.InstallDir()) / "Libraries" / "libMerrow.dylib";
  fs::create_directories(dst.parent_path());
  fs::copy_file(fs::path(QX770_BUILD_DIR) / "lib" / "libMerrow.so", dst, fs::copy_options::overwrite_existing);
}

GammaSet ConstantGamma(Inks value) {
  GammaSet g;
  for (int ink = 0; ink < 4; ++ink) g[ink].assign(IMGP_GAMMA_SIZE, value[ink]);
  return g;
}

GammaSet TopGamma(Inks top) {
  GammaSet g;
  for (int ink = 0; ink < 4; ++ink) {
    g[ink].resize(IMGP_GAMMA_SIZE);
    for (size_t i = 0; i < IMGP_GAMMA_SIZE; ++i) g[ink][i] = uint16_t(i);
    g[ink][IMGP_LEVEL_MAX] = top[ink];
  }
  return g;
}

// Input planes start at level 4080 and the state at zero. The state size comes in bytes and is
// divided by 4 because the vector holds 32-bit words.
Band::Band(uint32_t width, uint32_t lines)
    : width_(width),
      lines_(lines),
      r_(size_t(width) * lines, 4080),
      g_(size_t(width) * lines, 4080),
      b_(size_t(width) * lines, 4080),
      state_(IMGP_StateBytes(width) / 4, 0) {
  for (auto& o : out_) o.assign(IMGP_OutputBytes(width, lines), 0);
}

void Band::Fill(uint16_t r, uint16_t g, uint16_t b) {
  std::fill(r_.begin(), r_.end(), r);
  std::fill(g_.begin(), g_.end(), g);
  std::fill(b_.begin(), b_.end(), b);
}

void Band::Set(uint32_t x, uint32_t y, uint16_t r, uint16_t g, uint16_t b) {
  size_t i = size_t(y) * width_ + x;
  r_.at(i) = r;
  g_.at(i) = g;
  b_.at(i) = b;
}

// Rebuilds the one record kept in the band, so fields such as firstLine must be set after this
// call and are lost at the next. The state words are not reset and carry over between records.
T_IMAGE_PROCESSING_DATA& Band::Record(uint32_t continuation, uint8_t outputFill) {
  for (auto& o : out_) std::fill(o.begin(), o.end(), outputFill);
  data_ = BandRecord(r_.data(), g_.data(), b_.data(), width_, lines_, state_, out_);
  data_.continuation = continuation;
  return data_;
}

uint32_t Band::Code(int ink, uint32_t x, uint32_t y) const {
  uint8_t byte = out_[ink].at(y * stride() + x / 4);
  // Four 2-bit codes share a byte, leftmost pixel in the highest bits. For x = 5 that is byte 1,
  // shifted right by 4.
  return (byte >> (6 - 2 * (x % 4))) & 3;
}

StandIn::StandIn() {
  std::string path = nsdk::names::InstallFile("Libraries/libMerrow.dylib");
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so this never loads
  // a second copy and fails when no module context has loaded it.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle_) throw std::runtime_error("libMerrow is not loaded: " + path);
  setResult_ = reinterpret_cast<MerrowSetResultFn>(::dlsym(handle_, "MerrowStandIn_SetResult"));
  lastRequest_ = reinterpret_cast<MerrowLastRequestFn>(::dlsym(handle_, "MerrowStandIn_LastRequest"));
  lastLevels_ = reinterpret_cast<MerrowLastLevelsFn>(::dlsym(handle_, "MerrowStandIn_LastLevels"));
  keepLevels_ = reinterpret_cast<MerrowKeepLevelsFn>(::dlsym(handle_, "MerrowStandIn_KeepLevels"));
  halftone_ = reinterpret_cast<int32_t (*)(void*)>(::dlsym(handle_, "Quorvex_Halftoning"));
  if (!setResult_ || !lastRequest_ || !lastLevels_ || !keepLevels_ || !halftone_) throw std::runtime_error("libMerrow controls missing");
}

StandIn::~StandIn() {
  if (handle_) ::dlclose(handle_);
}

std::vector<uint8_t> StandIn::LastRequest(uint32_t* calls) const {
  std::vector<uint8_t> bytes(88);
  uint32_t n = lastRequest_(bytes.data());
  if (calls) *calls = n;
  return bytes;
}

std::vector<uint16_t> StandIn::LastLevels(int ink, size_t count) const {
  std::vector<uint16_t> v(count);
  // Cut to the number the library reports, so a caller can detect a short answer by comparing
  // sizes.
  v.resize(lastLevels_(ink, v.data(), count));
  return v;
}

void ModuleTest::SetUp() {
  // Must precede Initialize, which loads the library from this tree.
  InstallMerrow(root_);
  ctx_ = IMGP_ImageProcessing_Initialize();
  ASSERT_NE(ctx_, nullptr);
  StandIn().KeepLevels(true);  // the tests read the levels the library got
}

// GoogleTest runs this even after a fatal failure in SetUp, so ctx_ may be null here.
void ModuleTest::TearDown() { IMGP_ImageProcessing_Terminate(ctx_); }

int32_t ModuleTest::SetParam(uint32_t colorType, uint32_t htType, const GammaSet* gamma, const Blocks* blocks) {
  return SetModuleParam(ctx_, colorType, htType, gamma, blocks);
}

int32_t SetModuleParam(T_IMGP_CONTEXT* ctx, uint32_t colorType, uint32_t htType, const GammaSet* gamma,
                       const Blocks* blocks) {
  T_IMAGE_PROCESSING_INFO info{};
  info.version = IMGP_PARAM_VERSION;
  info.colorType = colorType;
  info.htType = htType;
  if (gamma) {
    // data() of an empty vector is not guaranteed to be null, so an empty table is turned into a
    // null pointer explicitly.
    info.gammaC = (*gamma)[0].empty() ? nullptr : (*gamma)[0].data();
    info.gammaM = (*gamma)[1].empty() ? nullptr : (*gamma)[1].data();
    info.gammaY = (*gamma)[2].empty() ? nullptr : (*gamma)[2].data();
    info.gammaK = (*gamma)[3].empty() ? nullptr : (*gamma)[3].data();
  }
  if (blocks) {
    info.cmmC = (*blocks)[0].data();
    info.cmmM = (*blocks)[1].data();
    info.cmmY = (*blocks)[2].data();
    info.cmmK = (*blocks)[3].data();
  }
  return IMGP_ImageProcessing_SetParam(ctx, &info);
}

// Sends the colours through as a single line, one pixel each, then gathers the library's per-ink
// planes into one entry per pixel. If the library returns fewer levels, the remaining entries stay
// zero and the size check reports it.
std::vector<Inks> ModuleTest::Levels(uint32_t colorType, const std::vector<std::array<uint16_t, 3>>& rgb,
                                     const GammaSet* gamma, const Blocks* blocks) {
  // Colour type 200 accepts no library type below 200.
  const uint32_t htType = colorType == 200 ? 200 : 2;
  EXPECT_EQ(SetParam(colorType, htType, gamma, blocks), IMGP_OK);
  Band band(uint32_t(rgb.size()), 1);
  for (uint32_t x = 0; x < rgb.size(); ++x) band.Set(x, 0, rgb[x][0], rgb[x][1], rgb[x][2]);
  EXPECT_EQ(IMGP_ImageProcessing(ctx_, &band.Record(0)), IMGP_OK);
  StandIn lib;
  std::vector<Inks> result(rgb.size());
  for (int ink = 0; ink < 4; ++ink) {
    std::vector<uint16_t> levels = lib.LastLevels(ink, rgb.size());
    EXPECT_EQ(levels.size(), rgb.size());
    for (size_t i = 0; i < levels.size(); ++i) result[i][ink] = levels[i];
  }
  return result;
}

}  // namespace qx770::test
