// PNG files of 8-bit RGB pictures (the sample photographs as a user hands
// them to the printing system).
#pragma once

#include <cstdint>
#include <string>

namespace qx770::sample {

// Writes width x height pixels of 8-bit RGB (rows top to bottom, no
// padding) as a PNG file; false when it cannot be written.
bool WritePng(const std::string& path, std::uint32_t width, std::uint32_t height, const unsigned char* rgb);

}  // namespace qx770::sample
