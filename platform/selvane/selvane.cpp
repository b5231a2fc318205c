// libSelvane stand-in: the gray-balance library.
//
//   NAVESK_Get8BitTable: table c (red, green, blue; adj = cyan, magenta,
//     yellow) at i = 128 + (i - 128) * (100 + contrast) / 100 + brightness -
//     adj, held to 0..255 (divisions toward zero; all zero gives i).
//   NAVESK_GetGrayBallanceCompositeTable: the three 12-bit tables, 16 x the
//     byte of the 8-bit table (255 gives 4080).
//   NAVESK_ConvSaturation: per pixel m = (r + g + b) / 3 and each channel
//     c -> m + (c - m) * (100 + saturation) / 100, held to 0..255.
//   NAVESK_GetGammaParam: the density value QX770_SELVANE_DENSITY (default 0).
//
// Switches, read from the environment at each call:
//   QX770_SELVANE_FAIL=entry:result  that entry answers result, doing nothing
//   QX770_SELVANE_RECORD_BANDS=1     record the per-band calls too
// Calls are appended to data/standins/selvane.calls: the process id, the
// entry and its arguments (tables in hexadecimal).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "standin_record.h"

namespace {

constexpr const char* kName = "selvane";
constexpr int kBadArgument = -1;

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

bool Injected(const std::string& entry, int* result) {
  const std::string v = Env("QX770_SELVANE_FAIL");
  const auto colon = v.find(':');
  if (colon == std::string::npos || v.substr(0, colon) != entry) return false;
  char* end = nullptr;
  const long r = std::strtol(v.c_str() + colon + 1, &end, 10);
  if (colon + 1 == v.size() || *end != '\0') return false;
  *result = static_cast<int>(r);
  return true;
}

int Clamp255(long long v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int NAVESK_Get8BitTable(int32_t colorSpace, int32_t brightness,
                                                               int32_t contrast, int32_t saturation, int32_t cyan,
                                                               int32_t magenta, int32_t yellow, uint8_t* table) {
  qx770::standin::RecordFields(kName, {"NAVESK_Get8BitTable", std::to_string(colorSpace), std::to_string(brightness),
                                       std::to_string(contrast), std::to_string(saturation), std::to_string(cyan),
                                       std::to_string(magenta), std::to_string(yellow)});
  int injected;
  if (Injected("NAVESK_Get8BitTable", &injected)) return injected;
  if (!table) return kBadArgument;
  const int32_t adj[3] = {cyan, magenta, yellow};
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 256; ++i)
      table[c * 256 + i] = static_cast<uint8_t>(
          Clamp255(128 + (static_cast<long long>(i) - 128) * (100 + static_cast<long long>(contrast)) / 100 +
                   brightness - adj[c]));
  return 0;
}

__attribute__((visibility("default"))) int NAVESK_GetGrayBallanceCompositeTable(uint32_t printerNo, uint32_t paperType,
                                                                               uint32_t mode, const uint8_t* table,
                                                                               uint16_t* out) {
  qx770::standin::RecordFields(kName, {"NAVESK_GetGrayBallanceCompositeTable", std::to_string(printerNo),
                                       std::to_string(paperType), std::to_string(mode),
                                       table ? qx770::standin::Hex(table, 768) : std::string("null")});
  int injected;
  if (Injected("NAVESK_GetGrayBallanceCompositeTable", &injected)) return injected;
  if (!table || !out) return kBadArgument;
  for (int i = 0; i < 768; ++i) out[i] = static_cast<uint16_t>(16 * table[i]);
  return 0;
}

__attribute__((visibility("default"))) int NAVESK_ConvSaturation(int32_t colorSpace, int32_t saturation, uint8_t* rgb,
                                                                uint32_t length) {
  if (Env("QX770_SELVANE_RECORD_BANDS") == "1")
    qx770::standin::RecordFields(kName, {"NAVESK_ConvSaturation", std::to_string(colorSpace),
                                         std::to_string(saturation), std::to_string(length)});
  int injected;
  if (Injected("NAVESK_ConvSaturation", &injected)) return injected;
  if (!rgb && length > 0) return kBadArgument;
  const long long factor = 100 + static_cast<long long>(saturation);
  for (uint32_t i = 0; i + 3 <= length; i += 3) {
    const long long m = (static_cast<long long>(rgb[i]) + rgb[i + 1] + rgb[i + 2]) / 3;
    for (int c = 0; c < 3; ++c) rgb[i + c] = static_cast<uint8_t>(Clamp255(m + (rgb[i + c] - m) * factor / 100));
  }
  return 0;
}

__attribute__((visibility("default"))) int NAVESK_GetGammaParam(uint32_t printerNo, uint32_t paperType,
                                                               uint32_t imageQuality, int32_t* density) {
  qx770::standin::RecordFields(kName, {"NAVESK_GetGammaParam", std::to_string(printerNo), std::to_string(paperType),
                                       std::to_string(imageQuality)});
  int injected;
  if (Injected("NAVESK_GetGammaParam", &injected)) return injected;
  if (!density) return kBadArgument;
  const std::string v = Env("QX770_SELVANE_DENSITY");
  *density = v.empty() ? 0 : static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
  return 0;
}

}  // extern "C"
