#include "picture_files.h"

#include <gif_lib.h>
#include <lcms2.h>
#include <png.h>
#include <stdio.h>
#include <tiffio.h>

#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace qx770::test::pictures {

Picture Make(std::uint32_t width, std::uint32_t height, unsigned colours, bool alpha,
             const std::function<Sample(std::uint32_t, std::uint32_t)>& pixel) {
  Picture p;
  p.width = width;
  p.height = height;
  p.colours = colours;
  p.alpha = alpha;
  const unsigned n = p.Channels();
  p.samples.resize(std::size_t{width} * height * n);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const Sample s = pixel(x, y);
      std::copy(s.begin(), s.begin() + n, p.samples.begin() + (std::size_t{y} * width + x) * n);
    }
  return p;
}

Picture StoredFor(const Picture& upright, int value) {
  const bool swaps = value >= 5 && value <= 8;
  Picture s = upright;
  s.width = swaps ? upright.height : upright.width;
  s.height = swaps ? upright.width : upright.height;
  const std::uint32_t dw = upright.width, dh = upright.height;
  const unsigned n = upright.Channels();
  for (std::uint32_t y = 0; y < dh; ++y)
    for (std::uint32_t x = 0; x < dw; ++x) {
      // The stored pixel that shows at (x, y): EXIF names where the stored
      // first row and first column lie (1 top/left, 2 top/right, 3
      // bottom/right, 4 bottom/left, 5 left/top, 6 right/top, 7
      // right/bottom, 8 left/bottom).
      std::uint32_t sx = x, sy = y;
      switch (value) {
        case 2: sx = dw - 1 - x; sy = y; break;
        case 3: sx = dw - 1 - x; sy = dh - 1 - y; break;
        case 4: sx = x; sy = dh - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = dw - 1 - x; break;
        case 7: sx = dh - 1 - y; sy = dw - 1 - x; break;
        case 8: sx = dh - 1 - y; sy = x; break;
        default: break;
      }
      std::copy(upright.At(x, y), upright.At(x, y) + n, s.samples.begin() + (std::size_t{sy} * s.width + sx) * n);
    }
  return s;
}

std::vector<unsigned char> ExifBlock(int value, bool big) {
  std::vector<unsigned char> b;
  auto u16 = [&](unsigned v) {
    if (big) {
      b.push_back(static_cast<unsigned char>(v >> 8));
      b.push_back(static_cast<unsigned char>(v));
    } else {
      b.push_back(static_cast<unsigned char>(v));
      b.push_back(static_cast<unsigned char>(v >> 8));
    }
  };
  auto u32 = [&](std::uint32_t v) {
    if (big) {
      u16(v >> 16);
      u16(v & 0xFFFF);
    } else {
      u16(v & 0xFFFF);
      u16(v >> 16);
    }
  };
  b.push_back(big ? 'M' : 'I');
  b.push_back(big ? 'M' : 'I');
  u16(42);
  u32(8);
  // Two entries, as cameras write them: the resolution unit, then the
  // orientation.
  u16(2);
  u16(0x0128);
  u16(3);
  u32(1);
  u16(2);
  u16(0);
  u16(0x0112);
  u16(3);
  u32(1);
  u16(static_cast<unsigned>(value));
  u16(0);
  u32(0);
  return b;
}

namespace {

unsigned char Narrow(std::uint16_t v) { return static_cast<unsigned char>((v + 128) / 257); }

}  // namespace

bool WriteJpeg(const std::string& path, const Picture& p, const Storage& s) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = p.width;
  c.image_height = p.height;
  c.input_components = static_cast<int>(p.colours);
  c.in_color_space = p.colours == 1 ? JCS_GRAYSCALE : p.colours == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  c.write_JFIF_header = s.jfif && p.colours != 4 ? TRUE : FALSE;
  if (s.ppi > 0) {
    c.density_unit = 1;
    c.X_density = c.Y_density = static_cast<UINT16>(s.ppi);
  }
  if (s.interlaced) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  if (s.exif) {
    std::vector<unsigned char> app1 = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<unsigned char> block = ExifBlock(s.exif, s.exifBigEndian);
    app1.insert(app1.end(), block.begin(), block.end());
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
  }
  if (!s.icc.empty()) jpeg_write_icc_profile(&c, s.icc.data(), static_cast<unsigned>(s.icc.size()));
  std::vector<JSAMPLE> row(std::size_t{p.width} * p.colours);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    for (std::uint32_t x = 0; x < p.width; ++x)
      for (unsigned k = 0; k < p.colours; ++k) {
        const unsigned char v = Narrow(p.At(x, y)[k]);
        row[std::size_t{x} * p.colours + k] = p.colours == 4 && s.invertedCmyk ? 255 - v : v;
      }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return std::fclose(f) == 0;
}

bool WritePng(const std::string& path, const Picture& p, const Storage& s) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  const int depth = s.sixteen && !s.palette ? 16 : 8;
  int type = p.colours == 1 ? (p.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                            : (p.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  std::vector<png_color> palette;
  std::map<std::array<unsigned char, 3>, unsigned char> index;
  if (s.palette) {
    type = PNG_COLOR_TYPE_PALETTE;
    for (std::uint32_t y = 0; y < p.height; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const std::uint16_t* px = p.At(x, y);
        const std::array<unsigned char, 3> rgb = {Narrow(px[0]), Narrow(px[1]), Narrow(px[2])};
        if (!index.count(rgb) && palette.size() < 256) {
          index[rgb] = static_cast<unsigned char>(palette.size());
          palette.push_back(png_color{rgb[0], rgb[1], rgb[2]});
        }
      }
  }
  png_set_IHDR(png, info, p.width, p.height, depth, type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (s.palette) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!s.icc.empty())
    png_set_iCCP(png, info, "profile", 0, s.icc.data(), static_cast<png_uint_32>(s.icc.size()));
  std::vector<unsigned char> exif;
  if (s.exif) {
    exif = ExifBlock(s.exif, s.exifBigEndian);
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
  }
  if (s.ppi > 0) {
    const png_uint_32 ppm = static_cast<png_uint_32>(s.ppi / 0.0254 + 0.5);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  const unsigned n = s.palette ? 1 : p.Channels();
  const std::size_t rowBytes = std::size_t{p.width} * n * (depth / 8);
  std::vector<unsigned char> all(rowBytes * p.height);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      unsigned char* out = all.data() + y * rowBytes + std::size_t{x} * n * (depth / 8);
      const std::uint16_t* px = p.At(x, y);
      if (s.palette) {
        out[0] = index[{Narrow(px[0]), Narrow(px[1]), Narrow(px[2])}];
        continue;
      }
      for (unsigned k = 0; k < n; ++k) {
        if (depth == 16) {
          out[2 * k] = static_cast<unsigned char>(px[k] >> 8);
          out[2 * k + 1] = static_cast<unsigned char>(px[k]);
        } else {
          out[k] = Narrow(px[k]);
        }
      }
    }
  std::vector<png_bytep> rows(p.height);
  for (std::uint32_t y = 0; y < p.height; ++y) rows[y] = all.data() + y * rowBytes;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

bool WriteTiff(const std::string& path, const Picture& p, const Storage& s) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  const unsigned bps = s.sixteen && !s.palette ? 16 : 8;
  const unsigned spp = s.palette ? 1 : p.Channels();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.lzw ? COMPRESSION_LZW : COMPRESSION_NONE);
  std::vector<std::uint16_t> red(256), green(256), blue(256);
  std::map<std::array<unsigned char, 3>, unsigned char> index;
  if (s.palette) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    for (std::uint32_t y = 0; y < p.height; ++y)
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const std::uint16_t* px = p.At(x, y);
        const std::array<unsigned char, 3> rgb = {Narrow(px[0]), Narrow(px[1]), Narrow(px[2])};
        if (!index.count(rgb) && index.size() < 256) {
          const unsigned char i = static_cast<unsigned char>(index.size());
          index[rgb] = i;
          red[i] = px[0];
          green[i] = px[1];
          blue[i] = px[2];
        }
      }
    TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  } else if (p.colours == 4) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(t, TIFFTAG_INKSET, INKSET_CMYK);
  } else {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                 p.colours == 1 ? (s.minIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK) : PHOTOMETRIC_RGB);
  }
  if (p.alpha && !s.palette) {
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (s.exif) TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(s.exif));
  if (!s.icc.empty()) TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(s.icc.size()), s.icc.data());
  if (s.ppi > 0) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(s.ppi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(s.ppi));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  const std::size_t rowBytes = std::size_t{p.width} * spp * (bps / 8);
  auto fillRow = [&](std::uint32_t y, unsigned char* out) {
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint16_t* px = p.At(x, y);
      if (s.palette) {
        out[x] = index[{Narrow(px[0]), Narrow(px[1]), Narrow(px[2])}];
        continue;
      }
      for (unsigned k = 0; k < spp; ++k) {
        const std::uint16_t v = s.minIsWhite && p.colours == 1 && k == 0 ? static_cast<std::uint16_t>(65535 - px[k]) : px[k];
        if (bps == 16) {
          std::memcpy(out + (std::size_t{x} * spp + k) * 2, &v, 2);
        } else {
          out[std::size_t{x} * spp + k] = Narrow(v);
        }
      }
    }
  };
  bool ok = true;
  if (s.tiled) {
    const std::uint32_t tile = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    std::vector<unsigned char> row(rowBytes), buf(static_cast<std::size_t>(TIFFTileSize(t)));
    const std::size_t tileRow = std::size_t{tile} * spp * (bps / 8);
    for (std::uint32_t ty = 0; ty < p.height; ty += tile)
      for (std::uint32_t tx = 0; tx < p.width; tx += tile) {
        std::fill(buf.begin(), buf.end(), 0);
        for (std::uint32_t r = 0; r < tile && ty + r < p.height; ++r) {
          fillRow(ty + r, row.data());
          const std::size_t from = std::size_t{tx} * spp * (bps / 8);
          std::memcpy(buf.data() + r * tileRow, row.data() + from, std::min(tileRow, rowBytes - from));
        }
        ok = ok && TIFFWriteTile(t, buf.data(), tx, ty, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    std::vector<unsigned char> row(rowBytes);
    for (std::uint32_t y = 0; y < p.height && ok; ++y) {
      fillRow(y, row.data());
      ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
  }
  TIFFClose(t);
  return ok;
}

bool WriteGif(const std::string& path, const Picture& p, const Storage& s) {
  std::map<std::array<unsigned char, 3>, int> index;
  std::vector<GifColorType> colours;
  std::vector<GifPixelType> pixels(std::size_t{p.width} * p.height);
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::uint16_t* px = p.At(x, y);
      const std::array<unsigned char, 3> rgb =
          p.colours == 1 ? std::array<unsigned char, 3>{Narrow(px[0]), Narrow(px[0]), Narrow(px[0])}
                         : std::array<unsigned char, 3>{Narrow(px[0]), Narrow(px[1]), Narrow(px[2])};
      auto it = index.find(rgb);
      if (it == index.end()) {
        if (colours.size() >= 256) return false;
        it = index.emplace(rgb, static_cast<int>(colours.size())).first;
        colours.push_back(GifColorType{rgb[0], rgb[1], rgb[2]});
      }
      pixels[std::size_t{y} * p.width + x] = static_cast<GifPixelType>(it->second);
    }
  int bits = 1;
  while ((1 << bits) < static_cast<int>(colours.size())) ++bits;
  colours.resize(std::size_t{1} << bits, GifColorType{0, 0, 0});
  int error = 0;
  GifFileType* g = EGifOpenFileName(path.c_str(), false, &error);
  if (!g) return false;
  ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
  bool ok = EGifPutScreenDesc(g, static_cast<int>(p.width), static_cast<int>(p.height), bits, 0, map) != GIF_ERROR;
  if (ok && s.transparentIndex >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = s.transparentIndex;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    ok = EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext) != GIF_ERROR;
  }
  ok = ok && EGifPutImageDesc(g, 0, 0, static_cast<int>(p.width), static_cast<int>(p.height), s.interlaced, nullptr) !=
                 GIF_ERROR;
  if (ok) {
    if (s.interlaced) {
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4 && ok; ++pass)
        for (std::uint32_t y = static_cast<std::uint32_t>(start[pass]); y < p.height && ok; y += step[pass])
          ok = EGifPutLine(g, pixels.data() + std::size_t{y} * p.width, static_cast<int>(p.width)) != GIF_ERROR;
    } else {
      for (std::uint32_t y = 0; y < p.height && ok; ++y)
        ok = EGifPutLine(g, pixels.data() + std::size_t{y} * p.width, static_cast<int>(p.width)) != GIF_ERROR;
    }
  }
  GifFreeMapObject(map);
  return EGifCloseFile(g, &error) != GIF_ERROR && ok;
}

bool WritePnm(const std::string& path, const Picture& p, const Storage& s) {
  std::ofstream out(path, std::ios::binary);
  if (s.bitmap) {
    out << 'P' << (s.ascii ? '1' : '4') << "\n# made by a test\n" << p.width << ' ' << p.height << '\n';
    for (std::uint32_t y = 0; y < p.height; ++y) {
      unsigned char byte = 0;
      for (std::uint32_t x = 0; x < p.width; ++x) {
        const bool black = p.At(x, y)[0] < 32768;
        if (s.ascii) {
          out << (black ? '1' : '0') << (x + 1 == p.width ? '\n' : ' ');
          continue;
        }
        byte = static_cast<unsigned char>(byte | (black ? 0x80 >> (x % 8) : 0));
        if (x % 8 == 7 || x + 1 == p.width) {
          out.put(static_cast<char>(byte));
          byte = 0;
        }
      }
    }
    return static_cast<bool>(out.flush());
  }
  const bool rgb = p.colours == 3;
  const unsigned maxval = s.sixteen ? 65535 : 255;
  out << 'P' << (s.ascii ? (rgb ? '3' : '2') : (rgb ? '6' : '5')) << "\n# made by a test\n"
      << p.width << ' ' << p.height << '\n' << maxval << '\n';
  for (std::uint32_t y = 0; y < p.height; ++y)
    for (std::uint32_t x = 0; x < p.width; ++x)
      for (unsigned k = 0; k < p.colours; ++k) {
        const unsigned v = s.sixteen ? p.At(x, y)[k] : Narrow(p.At(x, y)[k]);
        if (s.ascii) {
          out << v << (k + 1 == p.colours ? '\n' : ' ');
        } else if (s.sixteen) {
          out.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xFF));
        } else {
          out.put(static_cast<char>(v));
        }
      }
  return static_cast<bool>(out.flush());
}

namespace {

std::vector<unsigned char> RgbProfile(const char* name, cmsCIExyY white, cmsCIExyYTRIPLE primaries,
                                      cmsToneCurve* curve) {
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsMLU* description = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(description, "en", "US", name);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
  cmsMLUfree(description);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<unsigned char> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

}  // namespace

std::vector<unsigned char> AdobeRgbProfile() {
  return RgbProfile("Adobe RGB (1998)", {0.3127, 0.3290, 1.0},
                    {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}}, cmsBuildGamma(nullptr, 2.19921875));
}

std::vector<unsigned char> RommRgbProfile() {
  return RgbProfile("ROMM RGB", {0.3457, 0.3585, 1.0},
                    {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}}, cmsBuildGamma(nullptr, 1.8));
}

std::vector<unsigned char> DisplayP3Profile() {
  const double srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return RgbProfile("Display P3", {0.3127, 0.3290, 1.0}, {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}},
                    cmsBuildParametricToneCurve(nullptr, 4, srgbCurve));
}

std::array<std::uint16_t, 3> FromSrgb(const std::vector<unsigned char>& icc, std::array<unsigned char, 3> srgb) {
  cmsHPROFILE from = cmsCreate_sRGBProfile();
  cmsHPROFILE to = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  cmsHTRANSFORM t = cmsCreateTransform(from, TYPE_RGB_8, to, TYPE_RGB_16, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
  std::array<std::uint16_t, 3> out{};
  cmsDoTransform(t, srgb.data(), out.data(), 1);
  cmsDeleteTransform(t);
  cmsCloseProfile(from);
  cmsCloseProfile(to);
  return out;
}

}  // namespace qx770::test::pictures
