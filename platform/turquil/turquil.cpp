// libTurquil stand-in: the print-resource library that turns halftoned bands
// (four planes of 2-bit dots, K, C, M, Y) into printer data.
//
// A resource holds up to QX770_TURQUIL_HOLD bands (default 2); a band taken
// beyond that releases the oldest, and the end marker (a band record with
// both pointers null and the last flag set) releases every band held.
// Releasing band n calls back ScanAlloc, ScanSave with one scan, ScanFree,
// ScanFinish and BandFinish(n). A scan is a 16-byte header ("TQSC", u16 band,
// u16 lines, u16 feed resolution of the image profile, u16 0, u32 width),
// then per line the planes' bytes interleaved K, C, M, Y.
//
// Switches, read from the environment at each call:
//   QX770_TURQUIL_HOLD=n          bands held before the oldest is released
//   QX770_TURQUIL_SUSPEND=n       a relocation answers -8, so do the next
//                                 n-1 PRM_Resume; the n-th does the work
//   QX770_TURQUIL_FAIL=entry:result[:band]
//                                 that entry (for that band) answers result;
//                                 a refused band is not taken
//   QX770_TURQUIL_RECORD_BANDS=1  record the per-band calls too
// Calls are appended to data/standins/turquil.calls: the process id, the
// entry, then each record in hexadecimal (pointer fields zeroed) followed by
// the tables it points to ("null" for a null pointer).
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standin_record.h"

namespace {

constexpr const char* kName = "turquil";

// Results of the library.
constexpr int kOk = 0;
constexpr int kNoMemory = -1;
constexpr int kCallbackSetting = -2;
constexpr int kCallbackAddress = -3;
constexpr int kParameter = -4;
constexpr int kParameterAddress = -5;
constexpr int kBusy = -6;
constexpr int kState = -7;
constexpr int kSuspended = -8;

using AllocFn = int (*)(uint32_t, void**);
using FreeFn = void (*)(void*, uint32_t);
using ScanAllocFn = int (*)(void*, uint32_t, void**);
using ScanFreeFn = void (*)(void*, void*, uint32_t);
using ScanSaveFn = void (*)(void*, uint32_t, void*, uint32_t);
using ScanFinishFn = void (*)(void*, uint32_t);
using BandFinishFn = void (*)(void*, uint16_t);

struct Callbacks {
  AllocFn alloc;
  FreeFn free;
  ScanAllocFn scanAlloc;
  ScanFreeFn scanFree;
  ScanSaveFn scanSave;
  ScanFinishFn scanFinish;
  BandFinishFn bandFinish;
};

struct Band {
  uint16_t bandNo = 0;
  bool last = false;
  const uint8_t* planes[4] = {};
  uint32_t sizes[4] = {};
};

struct Resource {
  Callbacks cb{};
  bool conditioned = false;
  uint32_t width = 0;
  uint32_t stride = 0;  // bytes of one plane line
  uint16_t feedDpi = 0;
  uint32_t scanNo = 0;
  std::deque<Band> held;
  bool suspended = false;
  int resumesLeft = 0;  // -8 answers still to give
  Band pending;
};

// The live resources; a handle that is not among them is refused.
std::mutex g_mutex;
std::set<Resource*> g_resources;

template <typename T>
T Get(const void* record, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

long EnvNumber(const char* key, long fallback) {
  const std::string v = Env(key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

bool RecordBands() { return Env("QX770_TURQUIL_RECORD_BANDS") == "1"; }

// The result QX770_TURQUIL_FAIL asks this entry to give (for this band when
// the switch names one); false when the switch does not concern the call.
bool Injected(const char* entry, int band, int* result) {
  const std::string v = Env("QX770_TURQUIL_FAIL");
  const auto c1 = v.find(':');
  if (c1 == std::string::npos) return false;
  std::string name = v.substr(0, c1);
  if (name.rfind("PRM_", 0) != 0) name = "PRM_" + name;
  if (name != entry) return false;
  const auto c2 = v.find(':', c1 + 1);
  const std::string res = v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  char* end = nullptr;
  const long r = std::strtol(res.c_str(), &end, 10);
  if (res.empty() || *end != '\0') return false;
  if (c2 != std::string::npos) {
    const long b = std::strtol(v.c_str() + c2 + 1, &end, 10);
    if (*end != '\0' || band < 0 || b != band) return false;
  }
  *result = static_cast<int>(r);
  return true;
}

// A record with the pointer fields at `pointers` zeroed, in hexadecimal.
std::string RecordHex(const void* record, std::size_t size, std::initializer_list<std::size_t> pointers) {
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + size);
  for (std::size_t off : pointers) std::memset(copy.data() + off, 0, 8);
  return qx770::standin::Hex(copy.data(), copy.size());
}

std::string TableHex(const void* table, std::size_t size) {
  return table ? qx770::standin::Hex(table, size) : std::string("null");
}

Resource* Find(void* handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_resources.find(static_cast<Resource*>(handle));
  return it == g_resources.end() ? nullptr : *it;
}

// Hands band b back as one scan, then reports it finished.
int Release(Resource* r, const Band& b) {
  int rc = kOk;
  const uint32_t lines = r->stride ? b.sizes[0] / r->stride : 0;
  const uint64_t size64 = 16 + uint64_t(lines) * r->stride * 4;
  void* buffer = nullptr;
  if (size64 > UINT32_MAX || r->cb.scanAlloc(r, static_cast<uint32_t>(size64), &buffer) != 0 || !buffer) {
    rc = kNoMemory;
  } else {
    const uint32_t size = static_cast<uint32_t>(size64);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memcpy(out, "TQSC", 4);
    const uint16_t head[4] = {b.bandNo, static_cast<uint16_t>(lines), r->feedDpi, 0};
    std::memcpy(out + 4, head, sizeof head);
    std::memcpy(out + 12, &r->width, 4);
    // Line after line, byte after byte: K, C, M, Y.
    const std::size_t bytes = std::size_t(lines) * r->stride;
    const uint8_t* k = b.planes[0];
    const uint8_t* c = b.planes[1];
    const uint8_t* m = b.planes[2];
    const uint8_t* yy = b.planes[3];
    uint8_t* p = out + 16;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= bytes; i += 16, p += 64) {
      const __m128i vk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i));
      const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
      const __m128i vm = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
      const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yy + i));
      const __m128i kcLo = _mm_unpacklo_epi8(vk, vc), kcHi = _mm_unpackhi_epi8(vk, vc);
      const __m128i myLo = _mm_unpacklo_epi8(vm, vy), myHi = _mm_unpackhi_epi8(vm, vy);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi16(kcLo, myLo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_unpackhi_epi16(kcLo, myLo));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm_unpacklo_epi16(kcHi, myHi));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), _mm_unpackhi_epi16(kcHi, myHi));
    }
#endif
    for (; i < bytes; ++i, p += 4) {
      const uint32_t word = uint32_t(k[i]) | uint32_t(c[i]) << 8 | uint32_t(m[i]) << 16 | uint32_t(yy[i]) << 24;
      std::memcpy(p, &word, 4);
    }
    const uint32_t scan = r->scanNo++;
    r->cb.scanSave(r, scan, buffer, size);
    r->cb.scanFree(r, buffer, size);
    r->cb.scanFinish(r, scan);
  }
  r->cb.bandFinish(r, b.bandNo);
  return rc;
}

// The library takes a band: held, or (the end marker) every band released.
int Take(Resource* r, const Band& b) {
  int rc = kOk;
  if (b.last) {
    while (!r->held.empty()) {
      Band oldest = r->held.front();
      r->held.pop_front();
      if (Release(r, oldest) != kOk) rc = kNoMemory;
    }
    return rc;
  }
  r->held.push_back(b);
  const long hold = EnvNumber("QX770_TURQUIL_HOLD", 2);
  while (!r->held.empty() && static_cast<long>(r->held.size()) > (hold < 0 ? 0 : hold)) {
    Band oldest = r->held.front();
    r->held.pop_front();
    if (Release(r, oldest) != kOk) rc = kNoMemory;
  }
  return rc;
}

}  // namespace

// The records the caller passes: read here by offset only. The entries take
// them under the caller's own pointer types, since calling a function
// through a pointer of another type is undefined.
struct PRM_printCondition;
struct PRM_mechspec_inf;
struct PRM_image_prof;
struct PRM_band_prof;
struct PRM_band_image;

extern "C" {

__attribute__((visibility("default"))) int PRM_GetResource(void** handle, const void* callbacks) {
  qx770::standin::RecordFields(kName, {"PRM_GetResource"});
  int injected;
  if (Injected("PRM_GetResource", -1, &injected)) return injected;
  if (!handle) return kParameterAddress;
  if (!callbacks) return kCallbackSetting;
  Callbacks cb;
  std::memcpy(&cb, callbacks, sizeof cb);
  if (!cb.alloc || !cb.free || !cb.scanAlloc || !cb.scanFree || !cb.scanSave || !cb.scanFinish || !cb.bandFinish)
    return kCallbackAddress;
  auto* r = new Resource();
  r->cb = cb;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_resources.insert(r);
  }
  *handle = r;
  return kOk;
}

__attribute__((visibility("default"))) int PRM_SetPrintCondition(void* handle, PRM_printCondition* conditionRecord,
                                                                 PRM_mechspec_inf* mechspecRecord,
                                                                 PRM_image_prof* imageRecord,
                                                                 PRM_band_prof* bandProfRecord, uint32_t* first,
                                                                 uint32_t* second) {
  const void* condition = conditionRecord;
  const void* mechspec = mechspecRecord;
  const void* image = imageRecord;
  const void* bandProf = bandProfRecord;
  std::vector<std::string> fields{"PRM_SetPrintCondition"};
  if (condition) fields.push_back(qx770::standin::Hex(condition, 80));
  if (mechspec) {
    fields.push_back(RecordHex(mechspec, 16, {0}));
    fields.push_back(TableHex(Get<const void*>(mechspec, 0), Get<uint8_t>(mechspec, 12)));
  }
  if (image) fields.push_back(qx770::standin::Hex(image, 32));
  if (bandProf) {
    fields.push_back(RecordHex(bandProf, 24, {0}));
    fields.push_back(TableHex(Get<const void*>(bandProf, 0), Get<uint8_t>(bandProf, 18)));
  }
  qx770::standin::RecordFields(kName, fields);
  int injected;
  if (Injected("PRM_SetPrintCondition", -1, &injected)) return injected;
  Resource* r = Find(handle);
  if (!r || !condition || !mechspec || !image || !bandProf || !first || !second) return kParameterAddress;
  const uint32_t width = Get<uint32_t>(image, 0);
  if (Get<uint32_t>(bandProf, 12) != 192 || Get<uint8_t>(bandProf, 18) != 4 || Get<uint8_t>(mechspec, 12) != 8 ||
      width == 0 || Get<uint32_t>(image, 8) != width || Get<uint32_t>(bandProf, 8) != width)
    return kParameter;
  const long hold = EnvNumber("QX770_TURQUIL_HOLD", 2);
  r->width = width;
  r->stride = (width + 15) / 16 * 4;
  r->feedDpi = Get<uint16_t>(image, 26);
  r->conditioned = true;
  *first = static_cast<uint32_t>(hold < 0 ? 0 : hold);
  *second = 0x20u | Get<uint32_t>(condition, 4) | (Get<uint32_t>(condition, 20) << 1);
  return kOk;
}

__attribute__((visibility("default"))) int PRM_PixelRelocate(void* handle, PRM_band_image* bandImageRecord) {
  const void* bandImage = bandImageRecord;
  const auto* planes = bandImage ? Get<const uint8_t* const*>(bandImage, 0) : nullptr;
  const auto* sizes = bandImage ? Get<const uint32_t*>(bandImage, 8) : nullptr;
  if (RecordBands()) {
    std::vector<std::string> fields{"PRM_PixelRelocate"};
    if (bandImage) {
      fields.push_back(RecordHex(bandImage, 24, {0, 8}));
      fields.push_back(planes ? std::string(64, '0') : std::string("null"));
      fields.push_back(TableHex(sizes, 16));
    }
    qx770::standin::RecordFields(kName, fields);
  }
  Resource* r = Find(handle);
  if (!r || !bandImage) return kParameterAddress;
  Band b;
  b.bandNo = Get<uint16_t>(bandImage, 16);
  b.last = Get<uint8_t>(bandImage, 18) != 0;
  int injected;
  if (Injected("PRM_PixelRelocate", b.bandNo, &injected)) return injected;
  if (!r->conditioned) return kState;
  if (r->suspended) return kBusy;
  if (!b.last) {
    if (!planes || !sizes) return kParameterAddress;
    for (int i = 0; i < 4; ++i) {
      b.planes[i] = planes[i];
      b.sizes[i] = sizes[i];
      if (!b.planes[i]) return kParameterAddress;
    }
  }
  const long suspend = EnvNumber("QX770_TURQUIL_SUSPEND", 0);
  if (suspend > 0) {
    r->suspended = true;
    r->resumesLeft = static_cast<int>(suspend - 1);
    r->pending = b;
    return kSuspended;
  }
  return Take(r, b);
}

__attribute__((visibility("default"))) int PRM_Resume(void* handle) {
  if (RecordBands()) qx770::standin::RecordFields(kName, {"PRM_Resume"});
  Resource* r = Find(handle);
  if (!r) return kParameterAddress;
  if (!r->suspended) return kState;
  int injected;
  if (Injected("PRM_Resume", r->pending.bandNo, &injected)) {
    r->suspended = false;
    return injected;
  }
  if (r->resumesLeft > 0) {
    --r->resumesLeft;
    return kSuspended;
  }
  r->suspended = false;
  return Take(r, r->pending);
}

__attribute__((visibility("default"))) int PRM_FreeResource(void* handle) {
  qx770::standin::RecordFields(kName, {"PRM_FreeResource"});
  Resource* r = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_resources.find(static_cast<Resource*>(handle));
    if (it == g_resources.end()) return kParameterAddress;
    r = *it;
    g_resources.erase(it);
  }
  // Bands still held are dropped without a callback.
  delete r;
  int injected;
  if (Injected("PRM_FreeResource", -1, &injected)) return injected;
  return kOk;
}

}  // extern "C"
