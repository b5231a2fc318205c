// The sample photographs as the whole-process bench's reference prints them:
// scaled by the image framework to a 4R print (the printer's 7344 pixels
// across, 4899 lines), portrait ones turned a quarter, and as gray planes
// the way the gray-balance stand-in gives them (16 x the byte).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx770::bench {

constexpr std::uint32_t kWidth = 7344, kLines = 4899, kBand = 192;

// The three gray planes of one band (kWidth x kBand samples each).
using GrayBand = std::array<std::vector<std::uint16_t>, 3>;

// Scales the photograph (w x h pixels of 8-bit RGB in `path`) and gives each
// printed line to `line` (its number and kWidth pixels of 3 bytes). The
// lines it could give: kLines, fewer when the file is short or unreadable.
std::uint32_t ScaledLines(const std::string& path, std::uint32_t w, std::uint32_t h,
                          const std::function<void(std::uint32_t, const unsigned char*)>& line);

// Writes one line's pixels into line `inBand` of the band's gray planes.
void PutGrayLine(const unsigned char* rgb, std::uint32_t inBand, GrayBand& band);

}  // namespace qx770::bench
