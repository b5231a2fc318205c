#include "SdkImageGrayBallanceIf.h"

#include <dlfcn.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

#include "nsdk_log.h"
#include "nsdk_memory.h"
#include "nsdk_names.h"

namespace {

// Where the library lies inside the installation folder.
constexpr const char* kGrayDllFile = "lib/libSelvane.dylib";

using Get8BitTableFn = int (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t, unsigned char*);
using CompositeTableFn = int (*)(std::uint32_t, std::uint32_t, std::uint32_t, const unsigned char*, std::uint16_t*);
using ConvSaturationFn = int (*)(std::int32_t, std::int32_t, unsigned char*, std::uint32_t);

}  // namespace

SdkImageGrayBallanceIf::~SdkImageGrayBallanceIf() {
  if (m_library) ::dlclose(m_library);
}

std::uint32_t SdkImageGrayBallanceIf::TableMode(const CPrintInfo& print) {
  if (print.gammaMode == 3) return 2;
  if (print.gammaMode == 1) return print.imageQuality == 2 ? 2 : 1;
  return 1;
}

std::uint32_t SdkImageGrayBallanceIf::Initialize(const CPrintInfo* print, const VQSSTR_PaperInfo* paper) {
  try {
    if (!print || !paper) return 1;
    if (!m_library) {
      const std::string path = nsdk::names::InstallFile(kGrayDllFile);
      m_library = ::dlopen(path.c_str(), RTLD_LAZY);
      if (!m_library) {
        NSDK_LOGF(error, "画像（前段）グレーバランスロード失敗(%s)", path.c_str());
        return 1;
      }
      NSDK_LOG(debug, "dlopen(GRAYBDLLNAME)　成功");
    }
    auto get8Bit = reinterpret_cast<Get8BitTableFn>(::dlsym(m_library, "NAVESK_Get8BitTable"));
    if (!get8Bit) {
      NSDK_LOG(error, "画像（前段）GrayBallance NAVESK_Get8BitTableロード失敗");
      return 1;
    }
    unsigned char table8[768] = {};
    int rc;
    if (print->driverPrint == 1) {
      rc = get8Bit(print->colorSpace, print->brightness, print->contrast, print->saturation, print->cyan,
                   print->magenta, print->yellow, table8);
      NSDK_LOGF(trace, "colorSpace=%d, brightness=%d, contrast=%d, saturation=%d, cyan=%d, magenta=%d, yellow=%d",
                print->colorSpace, print->brightness, print->contrast, print->saturation, print->cyan,
                print->magenta, print->yellow);
    } else {
      rc = get8Bit(static_cast<std::int32_t>(print->printColorSpace), 0, 0, 0, 0, 0, 0, table8);
    }
    if (rc != 0) {
      NSDK_LOG(error, "画像（前段）GrayBallance初期化失敗(NAVESK_Get8BitTable)");
      return 1;
    }
    auto composite =
        reinterpret_cast<CompositeTableFn>(::dlsym(m_library, "NAVESK_GetGrayBallanceCompositeTable"));
    if (!composite) {
      NSDK_LOG(error, "画像（前段）GrayBallance NAVESK_GetGrayBallanceCompositeTableロード失敗");
      return 1;
    }
    // Filled into a scratch copy: a refused call keeps the job's old tables.
    std::uint16_t tables[3][256] = {};
    const std::uint32_t printerNo = (print->hPrinter >> 28) + 1;
    if (composite(printerNo, paper->paperType, TableMode(*print), table8, &tables[0][0]) != 0) {
      NSDK_LOG(error, "画像（前段）GrayBallance初期化失敗(NAVESK_GetGrayBallanceCompositeTable)");
      return 1;
    }
    std::memcpy(m_tables, tables, sizeof m_tables);
    return 0;
  } catch (...) {
    NSDK_LOGF(error, "Other Error(%s)", nsdk::log::ExceptionText().c_str());
  }
  return 1;
}

std::uint32_t SdkImageGrayBallanceIf::ConvertProc(BandInfo* band, const CPrintInfo* print) {
  if (!band || !print) return 1;
  try {
    if (!m_library) {
      NSDK_LOG(error, "画像（前段）GrayBallance NAVESK_ConvSaturationロード失敗");
      return 1;
    }
    auto saturation = reinterpret_cast<ConvSaturationFn>(::dlsym(m_library, "NAVESK_ConvSaturation"));
    if (!saturation) {
      NSDK_LOG(error, "画像（前段）GrayBallance NAVESK_ConvSaturationロード失敗");
      return 1;
    }
    const std::uint64_t pixels = std::uint64_t{band->lineCount} * band->innerBand.paperSize;
    if (pixels * 3 > UINT32_MAX) {
      NSDK_LOGF(error, "band of %llu pixels refused", static_cast<unsigned long long>(pixels));
      return 1;
    }
    if (pixels > 0 && !band->rgbData) return 1;
    if (print->driverPrint == 1 &&
        saturation(print->colorSpace, print->saturation, band->rgbData, static_cast<std::uint32_t>(pixels * 3)) != 0) {
      NSDK_LOG(error, "画像（前段）GrayBallance初期化失敗(NAVESK_ConvSaturation)");
      return 1;
    }
    // Every pixel of the planes is written by the conversion below. The
    // planes go back to the kept blocks when the band is freed.
    std::uint16_t* planes[3] = {};
    for (auto*& plane : planes) {
      plane = static_cast<std::uint16_t*>(nsdk::memory::TakeBlock(pixels * 2));
      if (!plane) {
        NSDK_LOGF(error, "gray plane of %llu bytes not allocated", static_cast<unsigned long long>(pixels * 2));
        for (auto* p : planes) std::free(p);
        return 1;
      }
    }
    for (int c = 0; c < 3; ++c) {
      nsdk::memory::KeepBlock(band->grayPlane[c]);
      band->grayPlane[c] = planes[c];
    }
    return ConvGrayBarance(band->rgbData, band->innerBand.paperSize, band->lineCount, band->grayPlane);
  } catch (...) {
    NSDK_LOGF(error, "Other Error(%s)", nsdk::log::ExceptionText().c_str());
  }
  return 1;
}

std::uint32_t SdkImageGrayBallanceIf::ConvGrayBarance(const unsigned char* rgb, std::uint32_t width,
                                                      std::uint32_t lines, std::uint16_t* const planes[3]) {
  const std::uint64_t pixels = std::uint64_t{width} * lines;
  if (pixels < 1 || !rgb) return 0;
  ApplyTables(m_tables, rgb, pixels, planes);
  return 0;
}

namespace {

#if defined(__SANITIZE_THREAD__)
#define SDK_GRAY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SDK_GRAY_TSAN 1
#endif
#endif
#if defined(SDK_GRAY_TSAN)
// ThreadSanitizer's run-time: accesses to a whole range at once.
extern "C" void __tsan_read_range(void* addr, unsigned long size);
extern "C" void __tsan_write_range(void* addr, unsigned long size);
#endif

// Under ThreadSanitizer the loop itself is not instrumented: it takes every
// byte of the band three times over, and checked access by access it made
// the pipeline's tests several times slower. What it reads and writes is
// still recorded for the checks of the threads that hand the band on, as
// ranges after the loop.
__attribute__((no_sanitize("thread"))) void ApplyTablesFrom(const std::uint16_t (*tables)[256],
                                                            const unsigned char* rgb, std::uint64_t from,
                                                            std::uint64_t pixels, std::uint16_t* const planes[3]) {
  const std::uint16_t* r = tables[0];
  const std::uint16_t* g = tables[1];
  const std::uint16_t* b = tables[2];
  std::uint16_t* outR = planes[0];
  std::uint16_t* outG = planes[1];
  std::uint16_t* outB = planes[2];
  for (std::uint64_t i = from; i < pixels; ++i) {
    outR[i] = r[rgb[3 * i]];
    outG[i] = g[rgb[3 * i + 1]];
    outB[i] = b[rgb[3 * i + 2]];
  }
#if defined(SDK_GRAY_TSAN)
  if (from >= pixels) return;
  const std::uint64_t n = pixels - from;
  __tsan_read_range(const_cast<unsigned char*>(rgb + 3 * from), static_cast<unsigned long>(3 * n));
  for (int c = 0; c < 3; ++c) {
    __tsan_read_range(const_cast<std::uint16_t*>(tables[c]), sizeof tables[c]);
    __tsan_write_range(planes[c] + from, static_cast<unsigned long>(n * sizeof(std::uint16_t)));
  }
#endif
}

#if defined(__x86_64__)
// 64 pixels at a time with byte permutes: the 192 bytes of RGB are split
// into one vector per channel, each 16-bit table is looked up as two byte
// tables (low and high bytes of its levels, 256 entries = two 128-entry
// permutes each), and the two bytes are woven back into levels. Returns the
// pixels done; the rest is left to the plain loop.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::uint64_t ApplyTablesVbmi(
    const std::uint16_t (*tables)[256], const unsigned char* rgb, std::uint64_t pixels,
    std::uint16_t* const planes[3]) {
  alignas(64) unsigned char split[3][64];
  alignas(64) unsigned char weave[2][64];
  alignas(64) unsigned char bytes[3][2][256];
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 64; ++k) split[c][k] = static_cast<unsigned char>(3 * k + c);
    for (int i = 0; i < 256; ++i) {
      bytes[c][0][i] = static_cast<unsigned char>(tables[c][i] & 0xFF);
      bytes[c][1][i] = static_cast<unsigned char>(tables[c][i] >> 8);
    }
  }
  for (int h = 0; h < 2; ++h)
    for (int j = 0; j < 64; ++j) weave[h][j] = static_cast<unsigned char>((j & 1 ? 64 : 0) + 32 * h + j / 2);
  __m512i splitIdx[3];
  __mmask64 fromThird[3];
  for (int c = 0; c < 3; ++c) {
    splitIdx[c] = _mm512_load_si512(split[c]);
    fromThird[c] = _mm512_movepi8_mask(splitIdx[c]);  // bytes 128..191 of the 192
  }
  const __m512i weaveLow = _mm512_load_si512(weave[0]);
  const __m512i weaveHigh = _mm512_load_si512(weave[1]);
  std::uint64_t i = 0;
  for (; i + 64 <= pixels; i += 64) {
    const unsigned char* p = rgb + 3 * i;
    const __m512i a0 = _mm512_loadu_si512(p);
    const __m512i a1 = _mm512_loadu_si512(p + 64);
    const __m512i a2 = _mm512_loadu_si512(p + 128);
    for (int c = 0; c < 3; ++c) {
      __m512i v = _mm512_permutex2var_epi8(a0, splitIdx[c], a1);
      v = _mm512_mask_permutexvar_epi8(v, fromThird[c], splitIdx[c], a2);
      const __mmask64 upper = _mm512_movepi8_mask(v);  // entries 128..255
      __m512i level[2];
      for (int h = 0; h < 2; ++h) {
        const unsigned char* t = bytes[c][h];
        const __m512i lower = _mm512_permutex2var_epi8(_mm512_load_si512(t), v, _mm512_load_si512(t + 64));
        const __m512i higher =
            _mm512_permutex2var_epi8(_mm512_load_si512(t + 128), v, _mm512_load_si512(t + 192));
        level[h] = _mm512_mask_blend_epi8(upper, lower, higher);
      }
      std::uint16_t* out = planes[c] + i;
      _mm512_storeu_si512(out, _mm512_permutex2var_epi8(level[0], weaveLow, level[1]));
      _mm512_storeu_si512(out + 32, _mm512_permutex2var_epi8(level[0], weaveHigh, level[1]));
    }
  }
  return i;
}

bool HasVbmi() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return has;
}
#endif

}  // namespace

void SdkImageGrayBallanceIf::ApplyTables(const std::uint16_t (*tables)[256], const unsigned char* rgb,
                                         std::uint64_t pixels, std::uint16_t* const planes[3]) {
  std::uint64_t done = 0;
#if defined(__x86_64__)
  if (HasVbmi()) done = ApplyTablesVbmi(tables, rgb, pixels, planes);
#endif
  ApplyTablesFrom(tables, rgb, done, pixels, planes);
}
