/*
 * Reads JPEG, PNG, TIFF, GIF and PNM pictures into rows of 16-bit gray, RGB or CMYK samples, with
 * transparency laid over white. OpenPicture tells the format by the first bytes, opens its decoder
 * and refuses pictures that are too large before their pixels are read. The caller then may call
 * Reduce, calls Start once, and calls Row once for each row from the top, since the decoders keep
 * their own position. Failures of the libraries, reported by long jumps or return codes, end as a
 * sentence in `why`.
 */
#include "image_decode.h"

#include <fcntl.h>
#include <gif_lib.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <tiffio.h>
#include <unistd.h>

// libjpeg's header needs stdio's FILE first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "image_orientation.h"

namespace qx770::printfilter::image {

// Each test checks n first, so a file shorter than a signature is not matched against bytes it
// does not have.
Format Sniff(const unsigned char* h, std::size_t n) {
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return Format::jpeg;
  if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::png;
  // The byte order mark decides where the number 42 stands: "II" puts the low byte first, "MM" the
  // high one. 43 in its place marks a BigTIFF.
  if (n >= 4 && ((h[0] == 'I' && h[1] == 'I' && (h[2] == 42 || h[2] == 43) && h[3] == 0) ||
                 (h[0] == 'M' && h[1] == 'M' && h[2] == 0 && (h[3] == 42 || h[3] == 43))))
    return Format::tiff;
  if (n >= 6 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0)) return Format::gif;
  if (n >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6') return Format::pnm;
  return Format::unknown;
}

const char* FormatName(Format format) {
  switch (format) {
    case Format::jpeg: return "JPEG";
    case Format::png: return "PNG";
    case Format::tiff: return "TIFF";
    case Format::gif: return "GIF";
    case Format::pnm: return "PNM";
    default: return "unknown";
  }
}

namespace {

// Counts a megabyte as 1,000,000 bytes, so 80000000 reads "80 MB".
std::string Megabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

// Why a picture of this size is refused at once; "" when it is not.
std::string SizeRefusal(Format format, std::uint64_t width, std::uint64_t height) {
  const std::string what = std::string("The picture (") + FormatName(format) + ", " + std::to_string(width) +
                           " x " + std::to_string(height) + " pixels)";
  if (width == 0 || height == 0) return what + " has no pixels";
  if (width > kMaxSide || height > kMaxSide)
    return what + " is not printed: a side is longer than " + std::to_string(kMaxSide) + " pixels";
  // The sides are bounded by the test before, so this product cannot overflow, even for the huge
  // numbers a PNM header may hold.
  if (width * height > kMaxPixels)
    return what + " is not printed: it has more than the " + std::to_string(kMaxPixels / 1000000) +
           " megapixels a picture may have";
  return {};
}

// `needed` 0: more than the bound, by how much not known.
std::string MemoryRefusal(Format format, std::uint64_t needed) {
  return std::string("The picture (") + FormatName(format) + ") is not printed: reading it needs " +
         (needed ? Megabytes(needed) + ", more than" : std::string("more than")) + " the image filter's bound of " +
         Megabytes(kMaxDecodeBytes);
}

// 257 spreads 8 bits evenly over 16: 0 stays 0, 128 becomes 32896 and 255 becomes exactly 65535.
inline std::uint16_t Wide(unsigned v8) { return static_cast<std::uint16_t>(v8 * 257); }

// Lays a pixel's colour samples (0 to 65535) over white by its alpha
// (0 to 65535): c * a + white * (1 - a); `premultiplied` colours already
// hold c * a.
inline void OverWhite(std::uint16_t* c, unsigned n, unsigned alpha, bool premultiplied, bool cmyk) {
  const std::uint32_t a = alpha, rest = 65535 - alpha;
  for (unsigned i = 0; i < n; ++i) {
    // The largest sum, 65535 * 65535 + 32767, still fits 32 bits. For a gray of 20000 at alpha
    // 32768 this gives 10000, and the white adds 32767, which makes 42767.
    std::uint32_t v = premultiplied ? c[i] : (c[i] * a + 32767) / 65535;
    // White is no ink for CMYK, full light for gray and RGB.
    if (!cmyk) v += rest;
    // A premultiplied colour may be larger than its alpha in a badly written file. The bound keeps
    // such a sum from wrapping round to a dark value.
    c[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535));
  }
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
  // Must stay the first member: JpegFail gets a pointer to `pub` and casts it to the whole struct.
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's error exit, which would end the process. The message is formatted
// before the jump, so Failed finds it in err_.
[[noreturn]] void JpegFail(j_common_ptr c) {
  JpegError* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  longjmp(e->jump, 1);
}

// Warnings that mean the data is cut short or corrupt end the reading; the
// rest (extra bytes before a marker, an odd JFIF version) do not.
void JpegMessage(j_common_ptr c, int level) {
  // Levels from 0 up are trace messages and -1 is a warning. Without this handler libjpeg would go
  // on after a warning and fill the missing part of the picture with invented pixels.
  if (level >= 0) return;
  switch (c->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL:
      JpegFail(c);
    default:
      ++c->err->num_warnings;
  }
}

// Each method that calls libjpeg sets the jump target anew, because a longjmp may only go to a
// function that has not returned yet. The order is Open, optionally Reduce, then Start and the
// rows.
class JpegDecoder : public Decoder {
 public:
  explicit JpegDecoder(FILE* file) : file_(file) {
    std::memset(&d_, 0, sizeof d_);
    std::memset(&err_, 0, sizeof err_);
    // jpeg_std_error fills in the whole table of handlers, so the two of our own must be set after
    // it.
    d_.err = jpeg_std_error(&err_.pub);
    err_.pub.error_exit = JpegFail;
    err_.pub.emit_message = JpegMessage;
  }
  ~JpegDecoder() override {
    // A decompressor that was never created must not be destroyed, so created_ guards it. The file
    // is closed last because libjpeg reads from it.
    if (created_) jpeg_destroy_decompress(&d_);
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* why) {
    jpeg_saved_marker_ptr volatile exif = nullptr;
    JOCTET* icc = nullptr;
    unsigned int iccSize = 0;
    if (setjmp(err_.jump)) return Failed(why);
    jpeg_create_decompress(&d_);
    created_ = true;
    // Progressive pictures keep their coefficients whole: their memory is
    // the bound's.
    d_.mem->max_memory_to_use = static_cast<long>(kMaxDecodeBytes);
    jpeg_stdio_src(&d_, file_);
    // libjpeg drops application markers unless told beforehand to keep them, so both requests come
    // before the header is read. APP1 carries Exif and APP2 the pieces of an ICC profile.
    jpeg_save_markers(&d_, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d_, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&d_, TRUE);
    for (jpeg_saved_marker_ptr m = d_.marker_list; m; m = m->next)
      if (m->marker == JPEG_APP0 + 1 && m->data_length > 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
        exif = m;
        break;
      }
    // libjpeg joins the profile's pieces into a buffer from malloc, which the caller has to free
    // once it is copied.
    if (jpeg_read_icc_profile(&d_, &icc, &iccSize) && icc) {
      info_.icc.assign(icc, icc + iccSize);
      std::free(icc);
    }
    info_.format = Format::jpeg;
    info_.width = d_.image_width;
    info_.height = d_.image_height;
    info_.bits = 8;
    if (exif) {
      // The 6 bytes of "Exif\0\0" are skipped, as the Exif data proper begins after them. A result
      // of 0 leaves the orientation as it was.
      const int o = ExifOrientation(exif->data + 6, exif->data_length - 6);
      if (o) info_.orientation = o;
    }
    // A resolution is taken only when both directions agree. Unit 2 counts dots per centimetre:
    // 118 becomes 299.72 per inch. Unit 0 gives only a ratio of the sides, so it sets nothing.
    if (d_.saw_JFIF_marker && d_.X_density > 0 && d_.X_density == d_.Y_density) {
      if (d_.density_unit == 1) info_.ppi = d_.X_density;
      if (d_.density_unit == 2) info_.ppi = d_.X_density * 2.54;
    }
    // libjpeg picks a default output space while reading the header, so the choice is made after
    // that and before the decompression starts. YCCK is turned into CMYK by libjpeg; it cannot
    // turn it into RGB.
    switch (d_.jpeg_color_space) {
      case JCS_GRAYSCALE:
        d_.out_color_space = JCS_GRAYSCALE;
        info_.colours = 1;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        d_.out_color_space = JCS_CMYK;
        info_.colours = 4;
        // Adobe's programs store CMYK inverted and say so by their marker.
        inverted_ = d_.saw_Adobe_marker;
        break;
      default:
        d_.out_color_space = JCS_RGB;
        info_.colours = 3;
    }
    width_ = info_.width;
    height_ = info_.height;
    return true;
  }

  // Lets libjpeg decode at a smaller scale, which saves time and memory, without going below the
  // size asked. For 4000 x 3000 pixels and a wish of 1200 x 900, 2/8 gives 1000 x 750, too small,
  // so 3/8 with 1500 x 1125 is taken. It has an effect only before Start. When not even the full
  // size is enough, 8/8 is used.
  void Reduce(std::uint32_t minWidth, std::uint32_t minHeight) override {
    if (setjmp(err_.jump)) return;
    // The smallest of libjpeg's scales 1/8 .. 8/8 that gives at least the
    // size asked.
    for (unsigned n = 1; n <= 8; ++n) {
      d_.scale_num = n;
      d_.scale_denom = 8;
      jpeg_calc_output_dimensions(&d_);
      if ((d_.output_width >= minWidth && d_.output_height >= minHeight) || n == 8) break;
    }
    width_ = d_.output_width;
    height_ = d_.output_height;
  }

  bool Start(std::string* why) override {
    if (setjmp(err_.jump)) return Failed(why);
    jpeg_start_decompress(&d_);
    // The size is read again from libjpeg, since with a scale set it is no longer that of the
    // header. The row buffer depends on it.
    width_ = d_.output_width;
    height_ = d_.output_height;
    row_.resize(std::size_t{width_} * d_.output_components);
    return true;
  }

  bool Row(std::uint16_t* out, std::string* why) override {
    JSAMPROW rows[1] = {row_.data()};
    if (setjmp(err_.jump)) return Failed(why);
    if (jpeg_read_scanlines(&d_, rows, 1) != 1) {
      std::snprintf(err_.message, sizeof err_.message, "the picture's data ends early");
      return Failed(why);
    }
    const std::size_t n = row_.size();
    // Inverted CMYK is turned round here, so the caller gets 65535 for full ink: a stored 0
    // becomes 255 and then 65535.
    for (std::size_t i = 0; i < n; ++i) out[i] = Wide(inverted_ ? 255 - row_[i] : row_[i]);
    return true;
  }

 private:
  bool Failed(std::string* why) {
    *why = std::string("The picture (JPEG) cannot be read: ") + err_.message;
    // Running into the memory bound set in Open is reported as a refusal of the picture rather
    // than as damaged data.
    if (err_.pub.msg_code == JERR_OUT_OF_MEMORY || err_.pub.msg_code == JERR_NO_BACKING_STORE)
      *why = MemoryRefusal(Format::jpeg, 0);
    return false;
  }

  FILE* file_;
  jpeg_decompress_struct d_;
  JpegError err_;
  bool created_ = false;
  bool inverted_ = false;
  std::vector<JSAMPLE> row_;
};

// ---------------------------------------------------------------- PNG

void PngFail(png_structp png, png_const_charp message) {
  // The error pointer is the decoder's message_, given to png_create_read_struct. libpng does not
  // expect an error handler to return, hence the jump.
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message ? message : "unknown error";
  png_longjmp(png, 1);
}
// Drops the warnings, which libpng would otherwise print to stderr.
void PngWarn(png_structp, png_const_charp) {}

// Reads plain pictures row by row and interlaced ones whole in Start. Rows come out of libpng as
// 8- or 16-bit samples, since Open asks for everything smaller to be expanded.
class PngDecoder : public Decoder {
 public:
  explicit PngDecoder(FILE* file) : file_(file) {}
  ~PngDecoder() override {
    // libpng takes a null pointer for the info struct, which is the case when Open failed before
    // creating it.
    if (png_) png_destroy_read_struct(&png_, info_ptr_ ? &info_ptr_ : nullptr, nullptr);
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* why) {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message_, PngFail, PngWarn);
    if (!png_) return Fail(why, "no memory for the reader");
    info_ptr_ = png_create_info_struct(png_);
    if (!info_ptr_) return Fail(why, "no memory for the reader");
    // From here on an error in libpng returns to this line a second time, with its text in
    // message_. The two creating calls above report their failures by a null result instead.
    if (setjmp(png_jmpbuf(png_))) return Fail(why, message_);
    // libpng's own bounds (its usual sides, past any this filter takes:
    // the size is judged below, in words), and what one chunk may take.
    png_set_user_limits(png_, 1000000, 1000000);
    png_set_chunk_malloc_max(png_, 64u << 20);
    png_init_io(png_, file_);
    png_read_info(png_, info_ptr_);
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0, interlace = 0;
    png_get_IHDR(png_, info_ptr_, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
    info_.format = Format::png;
    info_.width = w;
    info_.height = h;
    // Depths of 1, 2 and 4 count as 8, because the expansion below delivers them as 8-bit samples.
    info_.bits = depth == 16 ? 16 : 8;
    if (const std::string refused = SizeRefusal(Format::png, w, h); !refused.empty()) {
      *why = refused;
      return false;
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 profileSize = 0;
    if (png_get_iCCP(png_, info_ptr_, &name, &compression, &profile, &profileSize) && profile)
      info_.icc.assign(profile, profile + profileSize);
#ifdef PNG_eXIf_SUPPORTED
    png_bytep exif = nullptr;
    png_uint_32 exifSize = 0;
    if (png_get_eXIf_1(png_, info_ptr_, &exifSize, &exif) && exif) {
      // Unlike the Exif marker of a JPEG, the eXIf chunk starts directly with the Exif data, so no
      // prefix is skipped.
      const int o = ExifOrientation(exif, exifSize);
      if (o) info_.orientation = o;
    }
#endif
    const png_uint_32 ppi = png_get_x_pixels_per_inch(png_, info_ptr_);
    if (ppi > 0 && ppi == png_get_y_pixels_per_inch(png_, info_ptr_)) info_.ppi = ppi;
    // Palettes, gray of fewer bits and a transparent colour as 8-bit
    // samples with alpha; 16-bit samples in the machine's order.
    png_set_expand(png_);
    if (depth == 16) png_set_swap(png_);
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_ptr_);
    // Asked only after png_read_update_info, which applies the expansion to these numbers. A
    // palette with transparency has 1 channel in the file but 4 here, so it counts as 3 colours
    // and alpha.
    const unsigned channels = png_get_channels(png_, info_ptr_);
    info_.alpha = channels == 2 || channels == 4;
    info_.colours = channels - (info_.alpha ? 1 : 0);
    rowBytes_ = png_get_rowbytes(png_, info_ptr_);
    width_ = w;
    height_ = h;
    return true;
  }

  bool Start(std::string* why) override {
    if (setjmp(png_jmpbuf(png_))) return Fail(why, message_);
    if (passes_ > 1) {
      // An interlaced picture comes whole only after its last pass.
      const std::uint64_t whole = std::uint64_t{rowBytes_} * height_;
      if (whole > kMaxDecodeBytes) {
        *why = MemoryRefusal(Format::png, whole);
        return false;
      }
      whole_.resize(whole);
      rowPointers_.resize(height_);
      // png_read_image runs all the passes through these pointers, each to the start of its row in
      // whole_, which must not be resized after this.
      for (std::uint32_t y = 0; y < height_; ++y) rowPointers_[y] = whole_.data() + std::size_t{y} * rowBytes_;
      png_read_image(png_, rowPointers_.data());
    } else {
      row_.resize(rowBytes_);
    }
    return true;
  }

  bool Row(std::uint16_t* out, std::string* why) override {
    const unsigned char* data = nullptr;
    if (passes_ > 1) {
      data = whole_.data() + std::size_t{next_} * rowBytes_;
    } else {
      // Only this branch calls libpng, so only it needs a jump target. The interlaced rows were
      // already read in Start.
      if (setjmp(png_jmpbuf(png_))) return Fail(why, message_);
      png_read_row(png_, row_.data(), nullptr);
      data = row_.data();
    }
    ++next_;
    const unsigned n = info_.colours + (info_.alpha ? 1 : 0);
    for (std::uint32_t x = 0; x < width_; ++x) {
      // 4 is the most that Open can arrange: 3 colours and alpha.
      std::uint16_t px[4];
      for (unsigned c = 0; c < n; ++c) {
        const std::size_t at = std::size_t{x} * n + c;
        if (info_.bits == 16) {
          std::uint16_t v;
          std::memcpy(&v, data + at * 2, 2);
          px[c] = v;
        } else {
          px[c] = Wide(data[at]);
        }
      }
      // The alpha stands right behind the colours. It is used up here and not copied, so a row
      // given out holds width_ * colours samples.
      if (info_.alpha) OverWhite(px, info_.colours, px[info_.colours], false, false);
      std::memcpy(out + std::size_t{x} * info_.colours, px, info_.colours * 2);
    }
    return true;
  }

 private:
  bool Fail(std::string* why, const std::string& text) {
    *why = "The picture (PNG) cannot be read: " + text;
    return false;
  }

  FILE* file_;
  png_structp png_ = nullptr;
  png_infop info_ptr_ = nullptr;
  std::string message_;
  int passes_ = 1;
  std::size_t rowBytes_ = 0;
  std::uint32_t next_ = 0;
  std::vector<unsigned char> row_, whole_;
  std::vector<png_bytep> rowPointers_;
};

// ---------------------------------------------------------------- TIFF

int TiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* text = static_cast<std::string*>(user);
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  // Only the first message is kept, as later ones tend to follow from it. Returning 1 tells
  // libtiff that the message is dealt with, so its global handler does not print it as well.
  if (text && text->empty()) *text = std::string(module ? module : "") + (module ? ": " : "") + line;
  return 1;
}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Takes one of two ways, chosen in Open by native_: samples as they are stored, from strips or
// tiles, or libtiff's own conversion to 8-bit RGBA for the other kinds. Both keep the position in
// next_ and read ahead in bands of band_ rows where the file has tiles or the conversion is used.
class TiffDecoder : public Decoder {
 public:
  explicit TiffDecoder(int fd) : fd_(fd) {}
  ~TiffDecoder() override {
    // Ended before the TIFF it belongs to is closed, and only if Start got as far as beginning it.
    if (rgbaBegun_) TIFFRGBAImageEnd(&rgba_);
    if (tif_) TIFFClose(tif_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open(std::string* why) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecodeBytes));
    TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffMessage, &message_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuiet, nullptr);
    // "m": read the file, never map it.
    tif_ = TIFFFdOpenExt(fd_, "picture", "rm", opts);
    TIFFOpenOptionsFree(opts);
    // libtiff leaves the descriptor open when opening fails. fd_ still holds it then, and the
    // destructor closes it.
    if (!tif_) return Fail(why);
    fd_ = -1;  // TIFFClose closes it
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
    std::uint16_t format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT, inkset = INKSET_CMYK;
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_INKSET, &inkset);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    info_.format = Format::tiff;
    info_.width = w;
    info_.height = h;
    info_.bits = bps;
    if (const std::string refused = SizeRefusal(Format::tiff, w, h); !refused.empty()) {
      *why = refused;
      return false;
    }
    // A value outside 1 to 8 is no orientation, so the default is kept.
    if (orientation >= 1 && orientation <= 8) info_.orientation = orientation;
    std::uint32_t iccSize = 0;
    void* icc = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_ICCPROFILE, &iccSize, &icc) && icc && iccSize > 0)
      info_.icc.assign(static_cast<unsigned char*>(icc), static_cast<unsigned char*>(icc) + iccSize);
    float xres = 0, yres = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tif_, TIFFTAG_XRESOLUTION, &xres) && TIFFGetField(tif_, TIFFTAG_YRESOLUTION, &yres) &&
        xres > 0 && xres == yres && unit != RESUNIT_NONE)
      info_.ppi = unit == RESUNIT_CENTIMETER ? xres * 2.54 : xres;
    // Alpha: the first extra sample, when it is one.
    std::uint16_t extras = 0;
    std::uint16_t* extra = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extras, &extra) && extras > 0 && extra) {
      // Only the first extra sample is looked at. One of unspecified meaning is no alpha: its
      // place in the pixel is skipped by spp_, and it does not touch the colours.
      info_.alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
      premultiplied_ = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
      // Let libjpeg turn its YCbCr into RGB.
      TIFFSetField(tif_, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      // The decoded samples are RGB now, so the picture can take the native way with 3 colours.
      photometric = PHOTOMETRIC_RGB;
    }
    unsigned colours = 0;
    if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) colours = 1;
    if (photometric == PHOTOMETRIC_RGB) colours = 3;
    // Inks other than CMYK leave `colours` at 0, which sends the picture the RGBA way, where
    // libtiff is asked whether it can read it.
    if (photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK) colours = 4;
    spp_ = spp;
    bytes_ = bps / 8;
    minIsWhite_ = photometric == PHOTOMETRIC_MINISWHITE;
    // Pictures of whole 8- or 16-bit samples, interleaved, are read as
    // they are stored (16 bits and CMYK kept for the colour profile); the
    // rest (palettes, fewer bits, YCbCr, separate planes, Lab) through
    // libtiff's RGBA reading.
    native_ = colours > 0 && (bps == 8 || bps == 16) && format == SAMPLEFORMAT_UINT && planar == PLANARCONFIG_CONTIG &&
              spp >= colours && spp <= colours + 4 && (!info_.alpha || spp > colours);
    if (native_) {
      info_.colours = colours;
    } else {
      char emsg[1024] = "";
      if (!TIFFRGBAImageOK(tif_, emsg)) {
        message_ = emsg;
        return Fail(why);
      }
      // The RGBA reading would flip a picture by its orientation; the
      // filter turns it by the same tag itself.
      TIFFSetField(tif_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
      info_.colours = 3;
      info_.bits = std::min<unsigned>(bps, 8);
      // libtiff's RGBA pixels hold colours already multiplied by their alpha, and an alpha of 255
      // where the picture has none, so the same blending serves both cases.
      info_.alpha = true;
      premultiplied_ = true;
    }
    width_ = w;
    height_ = h;
    return true;
  }

  bool Start(std::string* why) override {
    if (!native_) {
      char emsg[1024] = "";
      // The 1 asks libtiff to stop at the first error. With 0 it would go on and leave a damaged
      // part of the picture blank without a failure.
      if (!TIFFRGBAImageBegin(&rgba_, tif_, 1, emsg)) {
        message_ = emsg;
        return Fail(why);
      }
      rgbaBegun_ = true;
      rgba_.req_orientation = ORIENTATION_TOPLEFT;
      std::uint32_t rows = 64;
      TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows);
      if (TIFFIsTiled(tif_)) TIFFGetField(tif_, TIFFTAG_TILELENGTH, &rows);
      // A file without the tag has one strip for the whole picture, given as the largest 32-bit
      // number, which is cut to the height here. height_ is at least 1, since Open refuses a
      // picture without pixels, and clamp needs that.
      band_ = std::clamp<std::uint32_t>(rows, 1, height_);
      // 4 bytes for each pixel: a band of 64 rows of 3000 pixels takes 768000 bytes. A picture in
      // one strip is held whole, so the bound matters here.
      const std::uint64_t bytes = std::uint64_t{band_} * width_ * 4;
      if (bytes > kMaxDecodeBytes) {
        *why = MemoryRefusal(Format::tiff, bytes);
        return false;
      }
      rgbaRows_.resize(bytes / 4);
      return true;
    }
    const std::uint64_t line = std::uint64_t{width_} * spp_ * bytes_;
    if (TIFFIsTiled(tif_)) {
      std::uint32_t tw = 0, th = 0;
      TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
      if (tw == 0 || th == 0) {
        message_ = "tiles of no size";
        return Fail(why);
      }
      tileWidth_ = tw;
      band_ = th;
      // Rounds the width up to whole tiles, since a tile at the right edge is stored in full. With
      // a width of 1000 and tiles of 256 it is 1255 / 256 = 4 tiles, or 1024 pixels.
      const std::uint64_t across = (std::uint64_t{width_} + tw - 1) / tw * tw;
      // A row of tiles and the one tile being read are held together, so both count towards the
      // bound.
      const std::uint64_t bytes = across * th * spp_ * bytes_ + static_cast<std::uint64_t>(TIFFTileSize64(tif_));
      if (bytes > kMaxDecodeBytes) {
        *why = MemoryRefusal(Format::tiff, bytes);
        return false;
      }
      bandData_.resize(across * th * spp_ * bytes_);
      tile_.resize(static_cast<std::size_t>(TIFFTileSize64(tif_)));
    } else {
      bandData_.resize(line);
    }
    return true;
  }

  bool Row(std::uint16_t* out, std::string* why) override {
    if (!native_) return RgbaRow(out, why);
    const unsigned char* data = nullptr;
    std::size_t stride = std::size_t{width_} * spp_ * bytes_;
    if (tileWidth_ > 0) {
      // A new row of tiles is read whenever next_ reaches a multiple of the tile's height. This
      // relies on the rows being asked for in order from 0: starting elsewhere would give out
      // pixels of an unread band.
      if (next_ % band_ == 0 && !ReadTileBand(next_)) return Fail(why);
      const std::uint64_t across = (std::uint64_t{width_} + tileWidth_ - 1) / tileWidth_ * tileWidth_;
      stride = across * spp_ * bytes_;
      data = bandData_.data() + (next_ % band_) * stride;
    } else {
      // Compressed strips can only be read forward, which the steady counting of next_ ensures.
      if (TIFFReadScanline(tif_, bandData_.data(), next_, 0) < 0) return Fail(why);
      data = bandData_.data();
    }
    ++next_;
    const unsigned n = info_.colours;
    for (std::uint32_t x = 0; x < width_; ++x) {
      // Holds at most 4 colours and alpha; further samples of the pixel are not copied.
      std::uint16_t px[8];
      for (unsigned c = 0; c < n + (info_.alpha ? 1 : 0); ++c) {
        const std::size_t at = std::size_t{x} * spp_ + c;
        if (bytes_ == 2) {
          std::uint16_t v;
          std::memcpy(&v, data + at * 2, 2);
          px[c] = v;
        } else {
          px[c] = Wide(data[at]);
        }
      }
      // Turned round before the blending, which takes 65535 as white for gray. Only the single
      // gray sample exists in this case.
      if (minIsWhite_) px[0] = static_cast<std::uint16_t>(65535 - px[0]);
      // Four colours can only be CMYK here, for which laying over white thins the ink and adds
      // nothing.
      if (info_.alpha) OverWhite(px, n, px[n], premultiplied_, n == 4);
      std::memcpy(out + std::size_t{x} * n, px, n * 2);
    }
    return true;
  }

 private:
  bool ReadTileBand(std::uint32_t y) {
    const std::size_t tileRow = std::size_t{tileWidth_} * spp_ * bytes_;
    const std::uint64_t across = (std::uint64_t{width_} + tileWidth_ - 1) / tileWidth_ * tileWidth_;
    const std::size_t stride = across * spp_ * bytes_;
    // The tiles of a row are placed side by side in bandData_, so that a row of pixels lies in one
    // piece. All of a tile's rows are copied, also below the picture's lower edge, for which the
    // buffer has room because it is a full tile high.
    for (std::uint32_t x = 0; x < width_; x += tileWidth_) {
      if (TIFFReadTile(tif_, tile_.data(), x, y, 0, 0) < 0) return false;
      for (std::uint32_t r = 0; r < band_; ++r)
        std::memcpy(bandData_.data() + r * stride + std::size_t{x} * spp_ * bytes_, tile_.data() + r * tileRow,
                    tileRow);
    }
    return true;
  }

  bool RgbaRow(std::uint16_t* out, std::string* why) {
    if (next_ % band_ == 0) {
      // The last band may be shorter: at a height of 100 with bands of 64, the second has 36 rows.
      // libtiff is asked for no rows beyond the picture.
      const std::uint32_t rows = std::min(band_, height_ - next_);
      rgba_.row_offset = static_cast<int>(next_);
      rgba_.col_offset = 0;
      if (!TIFFRGBAImageGet(&rgba_, rgbaRows_.data(), width_, rows)) return Fail(why);
    }
    const std::uint32_t* row = rgbaRows_.data() + std::size_t{next_ % band_} * width_;
    ++next_;
    for (std::uint32_t x = 0; x < width_; ++x) {
      const std::uint32_t p = row[x];
      // libtiff packs the four 8-bit values into one 32-bit number. Its macros take them out
      // whatever the machine's byte order.
      std::uint16_t px[3] = {Wide(TIFFGetR(p)), Wide(TIFFGetG(p)), Wide(TIFFGetB(p))};
      OverWhite(px, 3, Wide(TIFFGetA(p)), true, false);
      std::memcpy(out + std::size_t{x} * 3, px, 6);
    }
    return true;
  }

  bool Fail(std::string* why) {
    *why = "The picture (TIFF) cannot be read: " + (message_.empty() ? std::string("not a TIFF picture") : message_);
    return false;
  }

  int fd_;
  TIFF* tif_ = nullptr;
  std::string message_;
  bool native_ = true, premultiplied_ = false, minIsWhite_ = false, rgbaBegun_ = false;
  unsigned spp_ = 1, bytes_ = 1;
  std::uint32_t next_ = 0, band_ = 1, tileWidth_ = 0;
  TIFFRGBAImage rgba_{};
  std::vector<std::uint32_t> rgbaRows_;
  std::vector<unsigned char> bandData_, tile_;
};

// ---------------------------------------------------------------- GIF

class GifDecoder : public Decoder {
 public:
  // Takes over the descriptor, which is closed by the destructor as long as giflib has not been
  // given it.
  explicit GifDecoder(int fd) : fd_(fd) {}
  ~GifDecoder() override {
    int error = 0;
    if (gif_) DGifCloseFile(gif_, &error);
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open(std::string* why) {
    int error = 0;
    gif_ = DGifOpenFileHandle(fd_, &error);
    fd_ = -1;  // giflib's, open or not
    if (!gif_) return Fail(why, error);
    info_.format = Format::gif;
    // giflib keeps the sides as signed numbers. A negative one becomes 0, which SizeRefusal then
    // refuses.
    info_.width = static_cast<std::uint32_t>(std::max(0, gif_->SWidth));
    info_.height = static_cast<std::uint32_t>(std::max(0, gif_->SHeight));
    info_.bits = 8;
    info_.colours = 3;
    if (const std::string refused = SizeRefusal(Format::gif, info_.width, info_.height); !refused.empty()) {
      *why = refused;
      return false;
    }
    width_ = info_.width;
    height_ = info_.height;
    return true;
  }

  bool Start(std::string* why) override {
    // The first picture of the file (an animation prints its first frame),
    // on a white screen.
    int transparent = -1;
    // Walks over the records until the first image. A graphics control extension stands before the
    // image it applies to, so the last one seen sets the transparent index. Without one it stays
    // -1, which no pixel's index equals.
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return Fail(why, gif_->Error);
      if (type == TERMINATE_RECORD_TYPE) {
        *why = "The picture (GIF) cannot be read: it holds no image";
        return false;
      }
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return Fail(why, gif_->Error);
        while (block) {
          // The first byte of a block is its length and the data follows it. A control block has 4
          // bytes of data, so a shorter one is not decoded.
          if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
            GraphicsControlBlock gcb;
            if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
          }
          if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return Fail(why, gif_->Error);
        }
        continue;
      }
      if (type != IMAGE_DESC_RECORD_TYPE) continue;
      if (DGifGetImageDesc(gif_) == GIF_ERROR) return Fail(why, gif_->Error);
      break;
    }
    const GifImageDesc& d = gif_->Image;
    // An image's own colours go before those common to the file. Either may be missing, and
    // without both the indices have no meaning.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif_->SColorMap;
    if (!map || d.Width <= 0 || d.Height <= 0) {
      *why = "The picture (GIF) cannot be read: its image has no colours or no pixels";
      return false;
    }
    // One byte for each pixel of the image and 3 for each of the screen, as both are held at once.
    // The image is judged separately from the screen, since its size is stated on its own and may
    // be larger than the screen Open has checked.
    const std::uint64_t bytes = std::uint64_t(d.Width) * std::uint64_t(d.Height) + std::uint64_t{width_} * height_ * 3;
    if (bytes > kMaxDecodeBytes || std::uint64_t(d.Width) * std::uint64_t(d.Height) > kMaxPixels) {
      *why = MemoryRefusal(Format::gif, bytes);
      return false;
    }
    std::vector<GifPixelType> frame(std::size_t(d.Width) * std::size_t(d.Height));
    auto line = [&](int row) { return frame.data() + std::size_t(row) * std::size_t(d.Width); };
    if (d.Interlace) {
      // The rows of an interlaced image come in four passes. At a height of 10 they are rows 0 and
      // 8, then 4, then 2 and 6, then the odd ones. All of them must be read in this order, as the
      // compressed data is one stream.
      static const int start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass])
          if (DGifGetLine(gif_, line(y), d.Width) == GIF_ERROR) return Fail(why, gif_->Error);
    } else {
      for (int y = 0; y < d.Height; ++y)
        if (DGifGetLine(gif_, line(y), d.Width) == GIF_ERROR) return Fail(why, gif_->Error);
    }
    // The screen as 8-bit RGB: white where the image is not or is
    // transparent.
    screen_.assign(std::size_t{width_} * height_ * 3, 0xFF);
    for (int y = 0; y < d.Height; ++y) {
      // The image may lie partly or wholly outside the screen. Its pixels there are skipped, and
      // 64 bits keep the sum of offset and row from overflowing.
      const long long sy = static_cast<long long>(d.Top) + y;
      if (sy < 0 || sy >= height_) continue;
      for (int x = 0; x < d.Width; ++x) {
        const long long sx = static_cast<long long>(d.Left) + x;
        if (sx < 0 || sx >= width_) continue;
        const int index = line(y)[x];
        // An index past the end of the colour table stays white like a transparent one, so the
        // table is not read beyond its end.
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        unsigned char* px = screen_.data() + (std::size_t(sy) * width_ + std::size_t(sx)) * 3;
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
      }
    }
    return true;
  }

  // Cannot fail, because Start has already decoded the picture into screen_.
  bool Row(std::uint16_t* out, std::string*) override {
    const unsigned char* row = screen_.data() + std::size_t{next_++} * width_ * 3;
    for (std::size_t i = 0; i < std::size_t{width_} * 3; ++i) out[i] = Wide(row[i]);
    return true;
  }

 private:
  bool Fail(std::string* why, int error) {
    const char* text = GifErrorString(error);
    *why = std::string("The picture (GIF) cannot be read: ") + (text ? text : "unknown error");
    return false;
  }

  int fd_;
  GifFileType* gif_ = nullptr;
  std::uint32_t next_ = 0;
  std::vector<unsigned char> screen_;
};

// ---------------------------------------------------------------- PNM

class PnmDecoder : public Decoder {
 public:
  // Reads the six kinds of PNM without a library: 1 to 3 hold their samples as text, 4 to 6 in
  // binary, each time as bitmap, gray and RGB. The decoder owns the file and reads it strictly
  // forward.
  explicit PnmDecoder(FILE* file) : file_(file) {}
  ~PnmDecoder() override {
    if (file_) std::fclose(file_);
  }

  bool Open(std::string* why) {
    const int p = std::fgetc(file_), kind = std::fgetc(file_);
    if (p != 'P' || kind < '1' || kind > '6') return Fail(why, "not a PNM picture");
    kind_ = kind - '0';
    std::uint64_t w = 0, h = 0, maxval = 1;
    // The bitmap kinds 1 and 4 have no largest value in their header, so it keeps the 1 it was
    // given. Reading one would swallow the first pixels.
    if (!Number(&w) || !Number(&h) || (kind_ != 1 && kind_ != 4 && !Number(&maxval)))
      return Fail(why, "its header is not whole");
    // One white-space character ends the header of the binary kinds.
    if (kind_ >= 4 && !std::isspace(std::fgetc(file_))) return Fail(why, "its header is not whole");
    if (maxval == 0 || maxval > 65535) return Fail(why, "its largest sample value is not 1 to 65535");
    info_.format = Format::pnm;
    // The fields hold 32 bits, so a larger number is cut to their maximum. SizeRefusal gets the
    // number as read, so it is not fooled by a wrapped value and names the true one.
    info_.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
    info_.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(h, UINT32_MAX));
    info_.colours = kind_ == 3 || kind_ == 6 ? 3 : 1;
    info_.bits = maxval > 255 ? 16 : 8;
    maxval_ = static_cast<unsigned>(maxval);
    if (const std::string refused = SizeRefusal(Format::pnm, w, h); !refused.empty()) {
      *why = refused;
      return false;
    }
    width_ = info_.width;
    height_ = info_.height;
    return true;
  }

  bool Start(std::string*) override { return true; }

  bool Row(std::uint16_t* out, std::string* why) override {
    const std::size_t n = std::size_t{width_} * info_.colours;
    // Brings 0 to maxval_ to the full range with rounding: 50 of 100 gives (50 * 65535 + 50) / 100
    // = 32768. Samples above the largest value count as that value. Open refuses a maxval_ of 0,
    // by which this would divide.
    auto scaled = [this](std::uint64_t v) {
      return static_cast<std::uint16_t>((std::min<std::uint64_t>(v, maxval_) * 65535 + maxval_ / 2) / maxval_);
    };
    if (kind_ == 4) {
      // Each row of a binary bitmap starts on a new byte, so 10 pixels take 2 bytes. The leftmost
      // pixel is the highest bit, and a set bit is black: pixel 9 is bit 6 of the second byte.
      row_.resize((width_ + 7) / 8);
      if (std::fread(row_.data(), 1, row_.size(), file_) != row_.size()) return Fail(why, "its pixels end early");
      for (std::uint32_t x = 0; x < width_; ++x) out[x] = (row_[x / 8] >> (7 - x % 8)) & 1 ? 0 : 65535;
      return true;
    }
    if (kind_ >= 5) {
      // Samples take two bytes as soon as the largest value does not fit one, with the high byte
      // first: 1 and 44 make 300.
      const unsigned bytes = maxval_ > 255 ? 2 : 1;
      row_.resize(n * bytes);
      if (std::fread(row_.data(), 1, row_.size(), file_) != row_.size()) return Fail(why, "its pixels end early");
      for (std::size_t i = 0; i < n; ++i)
        out[i] = scaled(bytes == 2 ? (row_[2 * i] << 8 | row_[2 * i + 1]) : row_[i]);
      return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = 0;
      if (kind_ == 1) {
        // The pixels of a text bitmap may stand without a space between them, as in "0110". Number
        // would take that for one value, so here a single character is read for each pixel.
        int c = std::fgetc(file_);
        while (c == '#' || (c != EOF && std::isspace(c))) {
          if (c == '#' && !SkipLine()) break;
          c = std::fgetc(file_);
        }
        if (c != '0' && c != '1') return Fail(why, "its pixels end early");
        out[i] = c == '1' ? 0 : 65535;
        continue;
      }
      if (!Number(&v)) return Fail(why, "its pixels end early");
      out[i] = scaled(v);
    }
    return true;
  }

 private:
  bool SkipLine() {
    int c;
    while ((c = std::fgetc(file_)) != EOF && c != '\n') {
    }
    // False when the file ends inside the comment, as no number can follow then.
    return c != EOF;
  }
  // A decimal number after white space and comments.
  bool Number(std::uint64_t* out) {
    int c = std::fgetc(file_);
    for (;;) {
      if (c == '#') {
        if (!SkipLine()) return false;
        c = std::fgetc(file_);
      } else if (c != EOF && std::isspace(c)) {
        c = std::fgetc(file_);
      } else {
        break;
      }
    }
    if (c == EOF || !std::isdigit(c)) return false;
    std::uint64_t v = 0;
    while (c != EOF && std::isdigit(c)) {
      // Digits past this point are read but no longer counted, so a long number cannot overflow.
      // It stays at 2^40 or more, which is above every limit the callers apply.
      if (v < (1ull << 40)) v = v * 10 + static_cast<unsigned>(c - '0');
      c = std::fgetc(file_);
    }
    // The character after the number is put back: in the header of a binary kind it is the white
    // space that Open checks for, and the pixels begin right behind it.
    if (c != EOF) std::ungetc(c, file_);
    *out = v;
    return true;
  }
  bool Fail(std::string* why, const char* text) {
    *why = std::string("The picture (PNM) cannot be read: ") + text;
    return false;
  }

  FILE* file_;
  int kind_ = 0;
  unsigned maxval_ = 255;
  std::vector<unsigned char> row_;
};

}  // namespace

// Owns fd from the call on: it is closed here on a failure, or handed to a stream or decoder that
// closes it. Null comes back with the reason in *why.
std::unique_ptr<Decoder> OpenPicture(int fd, std::string* why) {
  unsigned char head[16] = {};
  // pread leaves the file position alone and fails on a pipe, so fd has to be a file that can be
  // read at any place. A file shorter than 16 bytes is judged by what there is.
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  const Format format = Sniff(head, got > 0 ? static_cast<std::size_t>(got) : 0);
  if (format == Format::unknown) {
    ::close(fd);
    *why = got < 0 ? std::string("The picture cannot be read: ") + std::strerror(errno)
                   : std::string("The document is not a picture of a format the image filter reads "
                                 "(JPEG, PNG, TIFF, GIF or PNM)");
    return nullptr;
  }
  // The caller may have read from fd before, and the libraries start at the current position, so
  // it is set to the beginning.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    *why = std::string("The picture cannot be read: ") + std::strerror(errno);
    return nullptr;
  }
  // Once fdopen succeeds the descriptor belongs to the stream, and the decoder's fclose closes
  // both. When it fails, the descriptor is still this function's to close.
  auto stream = [&]() -> FILE* {
    FILE* f = ::fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
  };
  auto opened = [&](auto decoder) -> std::unique_ptr<Decoder> {
    // On a failure the decoder is destroyed on return, which frees what Open had reached and
    // closes the file.
    if (!decoder->Open(why)) return nullptr;
    if (decoder->info().format == Format::jpeg) {
      // libjpeg reads the header before the size is known.
      const std::string refused = SizeRefusal(Format::jpeg, decoder->info().width, decoder->info().height);
      if (!refused.empty()) {
        *why = refused;
        return nullptr;
      }
    }
    return decoder;
  };
  switch (format) {
    case Format::jpeg: {
      FILE* f = stream();
      if (!f) break;
      return opened(std::make_unique<JpegDecoder>(f));
    }
    case Format::png: {
      FILE* f = stream();
      if (!f) break;
      return opened(std::make_unique<PngDecoder>(f));
    }
    case Format::pnm: {
      FILE* f = stream();
      if (!f) break;
      return opened(std::make_unique<PnmDecoder>(f));
    }
    case Format::tiff: return opened(std::make_unique<TiffDecoder>(fd));
    case Format::gif: return opened(std::make_unique<GifDecoder>(fd));
    default: break;
  }
  *why = std::string("The picture cannot be read: ") + std::strerror(errno);
  return nullptr;
}

}  // namespace qx770::printfilter::image
