// The small print request of the client tests: a 4 x 3 pixel RGB picture
// (36 bytes) at 300 dpi, printed as it is on any paper. For tests that
// build against the client library's headers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "vqs.h"

namespace qx770::test {

inline constexpr std::uint32_t kSmallImageWidth = 4;
inline constexpr std::uint32_t kSmallImageFeed = 3;
inline constexpr std::uint32_t kSmallImageBytes = kSmallImageWidth * kSmallImageFeed * 3;

// Writes the small picture as "photo.rgb" into `folder`; its path.
inline std::string WriteSmallImage(const std::string& folder) {
  const std::string path = folder + "/photo.rgb";
  std::ofstream(path, std::ios::binary) << std::string(kSmallImageBytes, 'x');
  return path;
}

// The small picture at `path` as qx770-client's print takes it
// ("PATH=4x3@300").
inline std::string SmallImageArg(const std::string& path) {
  return path + "=" + std::to_string(kSmallImageWidth) + "x" + std::to_string(kSmallImageFeed) + "@300";
}

// A request of `copies` prints of the small picture at `image` in the order.
inline VQS_PrintRequest SmallPrintRequest(std::uint32_t orderId, const std::string& image, std::uint32_t copies) {
  VQS_PrintRequest r{};
  std::snprintf(r.imageFileName, sizeof r.imageFileName, "%s", image.c_str());
  r.orderId = orderId;
  r.imageSourceType = 2;
  r.imageSourceParam = kSmallImageBytes;
  r.imageWidthPixel = r.sheetWidthPixel = kSmallImageWidth;
  r.imageFeedPixel = r.sheetFeedPixel = kSmallImageFeed;
  r.dpi = 300;
  r.copies = copies;
  r.paperType = 1;
  r.imageAngle = 1;
  r.imageQuality = 1;
  r.autoPaperFit = 1;
  r.cutNumber = 1;
  r.resoConvMethod = 1;
  return r;
}

}  // namespace qx770::test
