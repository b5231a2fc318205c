// A picture's colours as sRGB, the colours of the queue's raster: an
// embedded ICC profile converted through lcms2 with the relative
// colorimetric intent and black point compensation (the colours sRGB holds
// print as their numbers say, those it does not are clipped to its edge;
// the profile's darkest black becomes sRGB's), a picture without a profile
// taken as sRGB, a CMYK picture without one through the printing system's
// standard CMYK profile (Ghostscript's, kCmykProfile).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qx770::printfilter::image {

// Debian's standard CMYK profile (package libgs-common, with Ghostscript).
inline constexpr const char* kCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

class ColourToSrgb {
 public:
  // For pixels of `colours` samples (1 gray, 3 RGB, 4 CMYK) of `bits`
  // bits as stored, with the profile `icc` (empty: none). `cmykProfile` is
  // the file of the profile for CMYK without one. Pictures of 8 bits are
  // converted from 8-bit samples through lcms2's optimised transforms;
  // pictures of more bits keep them, through its exact (unoptimised)
  // pipeline, whose precalculated tables would cost a wide-gamut colour
  // near its gamut's edge up to 20 of 255.
  ColourToSrgb(unsigned colours, unsigned bits, const std::vector<unsigned char>& icc,
               const std::string& cmykProfile = kCmykProfile);
  ~ColourToSrgb();
  ColourToSrgb(const ColourToSrgb&) = delete;
  ColourToSrgb& operator=(const ColourToSrgb&) = delete;

  // n pixels of samples 0 to 65535 to n 8-bit sRGB pixels.
  void Convert(const std::uint16_t* in, std::size_t n, unsigned char* rgb) const;
  // What the conversion is, in words for the job's log ("the embedded
  // profile \"Adobe RGB (1998)\"", "sRGB (no profile)", ...).
  const std::string& Describe() const { return described_; }

 private:
  unsigned colours_;
  bool wide_ = false;          // the transform takes 16-bit samples
  void* transform_ = nullptr;  // cmsHTRANSFORM
  mutable std::vector<unsigned char> narrow_;
  std::string described_;
};

}  // namespace qx770::printfilter::image
