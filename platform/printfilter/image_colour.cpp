/*
 * Chooses once, in the constructor, how a picture's samples become 8-bit sRGB, and then converts
 * runs of pixels that way. The embedded profile comes first, then for CMYK the profile file, and
 * without either plain arithmetic is used. The words for the log are built up along the same path,
 * so they name both a rejected profile and what took its place. A null transform_ is what tells
 * Convert to use the arithmetic.
 */
#include "image_colour.h"

#include <lcms2.h>

#include <algorithm>

namespace qx770::printfilter::image {

namespace {

std::string ProfileName(cmsHPROFILE profile) {
  char text[256] = "";
  cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text, sizeof text);
  std::string name(text);
  // One line of printable characters, for the log.
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return name.substr(0, 80);
}

cmsColorSpaceSignature SpaceOf(unsigned colours) {
  return colours == 1 ? cmsSigGrayData : colours == 4 ? cmsSigCmykData : cmsSigRgbData;
}

cmsUInt32Number FormatOf(unsigned colours, bool wide) {
  if (wide) return colours == 1 ? TYPE_GRAY_16 : colours == 4 ? TYPE_CMYK_16 : TYPE_RGB_16;
  return colours == 1 ? TYPE_GRAY_8 : colours == 4 ? TYPE_CMYK_8 : TYPE_RGB_8;
}

}  // namespace

ColourToSrgb::ColourToSrgb(unsigned colours, unsigned bits, const std::vector<unsigned char>& icc,
                           const std::string& cmykProfile)
    : colours_(colours), wide_(bits > 8) {
  cmsHPROFILE source = nullptr;
  if (!icc.empty()) {
    source = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    // A transform reads its input in the layout FormatOf gives, so a profile for another number of
    // colours, such as an RGB one in a gray picture, cannot be used.
    if (source && cmsGetColorSpace(source) != SpaceOf(colours)) {
      cmsCloseProfile(source);
      source = nullptr;
      described_ = "the embedded profile does not fit the picture's colours: ";
    } else if (source) {
      described_ = "the embedded profile \"" + ProfileName(source) + "\"";
    } else {
      described_ = "the embedded profile cannot be read: ";
    }
  }
  if (!source && colours == 4) {
    source = cmsOpenProfileFromFile(cmykProfile.c_str(), "r");
    if (source && cmsGetColorSpace(source) != cmsSigCmykData) {
      cmsCloseProfile(source);
      source = nullptr;
    }
    described_ += source ? "the standard CMYK profile \"" + ProfileName(source) + "\""
                         : "CMYK as plain ink amounts (no CMYK profile at " + cmykProfile + ")";
  }
  if (!source) {
    // For CMYK the text was already completed above. Other pictures get their ending here, as in
    // "the embedded profile cannot be read: sRGB (no profile)".
    if (described_.empty() || colours != 4) described_ += colours == 1 ? "gray (no profile)" : "sRGB (no profile)";
    return;
  }
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  transform_ = cmsCreateTransform(source, FormatOf(colours, wide_), srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC,
                                  cmsFLAGS_BLACKPOINTCOMPENSATION | (wide_ ? cmsFLAGS_NOOPTIMIZE : 0));
  // An lcms2 transform does not need its profiles once it is created, so both are closed whether
  // or not that worked.
  cmsCloseProfile(srgb);
  cmsCloseProfile(source);
  if (!transform_) described_ += " (which lcms2 cannot convert: taken as sRGB)";
}

ColourToSrgb::~ColourToSrgb() {
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

void ColourToSrgb::Convert(const std::uint16_t* in, std::size_t n, unsigned char* rgb) const {
  // Divides by 257 with rounding, the reverse of widening 8 bits by 257: 32896 gives 33024 / 257 =
  // 128, and 65535 gives 255.
  auto narrow = [](std::uint32_t v) { return static_cast<unsigned char>((v + 128) / 257); };
  if (transform_ && wide_) {
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), in, rgb, static_cast<cmsUInt32Number>(n));
    return;
  }
  if (transform_) {
    // The buffer is a member, kept to avoid an allocation for each run, so one object must not
    // convert on two threads at once.
    narrow_.resize(n * colours_);
    for (std::size_t i = 0; i < narrow_.size(); ++i) narrow_[i] = narrow(in[i]);
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), narrow_.data(), rgb, static_cast<cmsUInt32Number>(n));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t* p = in + i * colours_;
    unsigned char* o = rgb + i * 3;
    if (colours_ == 1) {
      o[0] = o[1] = o[2] = narrow(p[0]);
    } else if (colours_ == 4) {
      // Ink amounts without a profile: each colour less its ink and the black.
      const std::uint32_t k = 65535 - p[3];
      // The product is at most 65535 * 65535, which still fits 32 bits. With no cyan and a black
      // of 32768, k is 32767, and red becomes 32767, or 127 in 8 bits.
      for (int c = 0; c < 3; ++c) o[c] = narrow((65535 - p[c]) * k / 65535);
    } else {
      o[0] = narrow(p[0]);
      o[1] = narrow(p[1]);
      o[2] = narrow(p[2]);
    }
  }
}

}  // namespace qx770::printfilter::image
