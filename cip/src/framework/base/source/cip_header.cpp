/*
 * Describes an image's pixel layout and optional palette, and decides whether the two form a
 * usable combination. Colour, data and encoding kinds are shared static objects handed out by
 * pointer, so a header stores plain pointers and compares kinds by address. The palette owns its
 * table, allocated through the manager, and its layout fields have to be set before value()
 * accepts bytes for it. Copying a header copies the palette first, since that is the step that can
 * fail. is_valid() then applies one set of rules with a palette and another without.
 */
#include <cstring>

#include "framework/cip_managerimpl.h"

namespace cip {

namespace {
const char* const kFile = "src/framework/base/source/cip_header";

// The template parameters fix the answers at compile time, leaving the name as the sole run-time
// state. The kinds none and unknown pair a channel count of 0 with AnyNonZero, so they accept any
// count except 0. The others need an exact match: s_rgb accepts 3 and refuses 4.
template <std::uint32_t Index, std::uint16_t Channels, bool AnyNonZero>
class ColorKind final : public CIP_ColorType {
 public:
  explicit ColorKind(const char* n) : name_(n) {}
  std::uint16_t channels() const override { return Channels; }
  bool channels_is_valid(std::uint16_t n) const override { return AnyNonZero ? n != 0 : n == Channels; }
  const char* name() const override { return name_; }
  std::uint32_t index() const override { return Index; }

 private:
  const char* name_;
};

// Each accessor builds its object on the first call and returns the same address from then on,
// which is what lets kinds be compared by pointer. The name is the stringised macro argument, so
// renaming a kind also changes the text that name() returns.
#define CIP_COLOR(kind, idx, ch, any)                \
  const CIP_ColorType* CIP_ColorType::kind() {       \
    static const ColorKind<idx, ch, any> k(#kind);   \
    return &k;                                       \
  }
}  // namespace

CIP_COLOR(none, 0, 0, true)
CIP_COLOR(gray, 100, 1, false)
CIP_COLOR(gray_reverse, 102, 1, false)
CIP_COLOR(lstar, 110, 1, false)
CIP_COLOR(s_rgb, 220, 3, false)
CIP_COLOR(adobe_rgb, 240, 3, false)
CIP_COLOR(ycbcr, 300, 3, false)
CIP_COLOR(hsl, 400, 3, false)
CIP_COLOR(icc_lab, 520, 3, false)
CIP_COLOR(itu_lab, 540, 3, false)
CIP_COLOR(xyz, 1000, 3, false)
CIP_COLOR(cmy, 600, 3, false)
CIP_COLOR(cmyk, 2000, 4, false)
CIP_COLOR(unknown, 0xFFFFFFFFu, 0, true)

const CIP_ColorType* CIP_ColorType::index(std::uint32_t n) {
  // A new kind needs an entry here as well as its CIP_COLOR line, or its number would resolve to
  // unknown(). For example, 220 gives s_rgb(), while 221 matches nothing and gives unknown()
  // rather than null.
  const CIP_ColorType* all[] = {none(), gray(), gray_reverse(), lstar(), s_rgb(), adobe_rgb(), ycbcr(),
                                hsl(),  icc_lab(), itu_lab(), xyz(), cmy(), cmyk(), unknown()};
  for (auto* c : all)
    if (c->index() == n) return c;
  return unknown();
}

namespace {
class DataKind final : public CIP_DataType {
 public:
  // Just the pointer n is kept, so the text has to outlive the object, as string literals do. The
  // ok function must not be null because bits_is_valid() calls it unchecked.
  DataKind(const char* n, std::uint32_t i, bool (*ok)(std::uint16_t)) : name_(n), index_(i), ok_(ok) {}
  bool bits_is_valid(std::uint16_t b) const override { return ok_(b); }
  const char* name() const override { return name_; }
  std::uint32_t index() const override { return index_; }

 private:
  const char* name_;
  std::uint32_t index_;
  bool (*ok_)(std::uint16_t);
};
const DataKind kU("u_integer", 0, [](std::uint16_t b) { return b == 1 || b == 2 || b == 4 || b == 8 || b == 16 || b == 32; });
const DataKind kS("s_integer", 1, [](std::uint16_t b) { return b == 8 || b == 16 || b == 32; });
const DataKind kF("floating", 2, [](std::uint16_t b) { return b == 32 || b == 64; });
const DataKind kX("unknown", 0xFFFFFFFFu, [](std::uint16_t b) { return b != 0; });
}  // namespace

// CIP_Header::is_valid() compares against u_integer_id by address, so each id has to keep pointing
// at a single shared object.
const CIP_DataType* const CIP_DataType::u_integer_id = &kU;
const CIP_DataType* const CIP_DataType::s_integer_id = &kS;
const CIP_DataType* const CIP_DataType::floating_id = &kF;
const CIP_DataType* const CIP_DataType::unknown_id = &kX;

const CIP_DataType* CIP_DataType::index(std::uint32_t n) {
  for (auto* d : {u_integer_id, s_integer_id, floating_id, unknown_id})
    if (d->index() == n) return d;
  return unknown_id;
}

namespace {
class EncodeKind final : public CIP_EncodeType {
 public:
  EncodeKind(const char* n, std::uint32_t i) : name_(n), index_(i) {}
  const char* name() const override { return name_; }
  std::uint32_t index() const override { return index_; }

 private:
  const char* name_;
  std::uint32_t index_;
};
#define CIP_ENCODE(kind, idx)                   \
  const CIP_EncodeType* CIP_EncodeType::kind() { \
    static const EncodeKind k(#kind, idx);       \
    return &k;                                   \
  }
}  // namespace

CIP_ENCODE(raw, 0)
CIP_ENCODE(mh, 100)
CIP_ENCODE(mr, 120)
CIP_ENCODE(mmr, 140)
CIP_ENCODE(pack_bits, 200)
CIP_ENCODE(byte_encode, 220)
CIP_ENCODE(win_rle8, 300)
CIP_ENCODE(win_rle4, 310)
CIP_ENCODE(nq_rle, 320)
CIP_ENCODE(nq_rle_be, 322)
CIP_ENCODE(nq_rlc, 330)
CIP_ENCODE(nq_rlc_be, 332)
CIP_ENCODE(nq_rlen, 340)
CIP_ENCODE(nq_rlen_be, 342)
CIP_ENCODE(lzw, 400)
CIP_ENCODE(flate, 420)
CIP_ENCODE(jbig, 1000)
CIP_ENCODE(jbig2, 1020)
CIP_ENCODE(jbigcolor, 1040)
CIP_ENCODE(jpeg, 2000)
CIP_ENCODE(jpeg2000, 2020)
CIP_ENCODE(nq_mrcs, 8000)
CIP_ENCODE(nq_mrct, 8020)
CIP_ENCODE(ascii85, 10000)
CIP_ENCODE(asciihex, 10020)
CIP_ENCODE(base64, 10040)
CIP_ENCODE(unknown, 0xFFFFFFFFu)

const CIP_EncodeType* CIP_EncodeType::index(std::uint32_t n) {
  // As with colours, an encoding missing from this list could not be found by number and would
  // come back as unknown().
  const CIP_EncodeType* all[] = {raw(),      mh(),        mr(),        mmr(),      pack_bits(), byte_encode(),
                                 win_rle8(), win_rle4(),  nq_rle(),    nq_rle_be(), nq_rlc(),   nq_rlc_be(),
                                 nq_rlen(),  nq_rlen_be(), lzw(),      flate(),    jbig(),      jbig2(),
                                 jbigcolor(), jpeg(),     jpeg2000(),  nq_mrcs(),  nq_mrct(),   ascii85(),
                                 asciihex(), base64(),    unknown()};
  for (auto* e : all)
    if (e->index() == n) return e;
  return unknown();
}

// ---- palette ----

CIP_Header::CIP_Palette::~CIP_Palette() {
  if (table != nullptr) manager_.deallocate(table);
}

CIP_Header::CIP_Palette* CIP_Header::CIP_Palette::create(CIP_Manager& m) { return m.make<CIP_Palette>(m); }

CIP_Header::CIP_Palette* CIP_Header::CIP_Palette::create(CIP_Manager& m, const CIP_Palette& source) {
  // The half-built palette is destroyed if the copy fails, so the caller receives either a
  // complete copy or null.
  CIP_Palette* p = create(m);
  if (p == nullptr) return nullptr;
  if (!p->copy_from(source)) {
    p->destroy();
    return nullptr;
  }
  return p;
}

std::uint32_t CIP_Header::CIP_Palette::byte_size() const {
  // The division comes last so that widths below a byte still count: 4 bits x 1 channel x 16
  // entries / 8 is 8 bytes, whereas 4 / 8 on its own would already be 0.
  return static_cast<std::uint32_t>(std::uint32_t(bits) * channels * entries / 8u);
}

// Replaces the table with a private copy. The old table is freed before bytes is read, so bytes
// must not point into it. Null bytes leave no table and count as success; a failed allocation also
// leaves no table but returns false.
bool CIP_Header::CIP_Palette::take(const unsigned char* bytes, std::uint32_t size) {
  if (table != nullptr) manager_.deallocate(table);
  table = nullptr;
  if (bytes == nullptr) return true;
  table = static_cast<unsigned char*>(manager_.allocate(size));
  if (table == nullptr) return false;
  std::memcpy(table, bytes, size);
  return true;
}

bool CIP_Header::CIP_Palette::copy_from(const CIP_Palette& s) {
  if (&s == this) return true;
  const std::uint32_t size = s.byte_size();
  // A source table has to exist exactly when its computed size is non-zero. Testing this before
  // any field changes means a refused copy leaves the destination as it was.
  if ((s.table != nullptr) != (size != 0)) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Header::CIP_Palette::value()", kFile, 181);
    return false;
  }
  bits = s.bits;
  channels = s.channels;
  entries = s.entries;
  return take(s.table, size);
}

bool CIP_Header::CIP_Palette::value(const unsigned char* bytes, std::uint32_t size) {
  const std::uint32_t s = byte_size();
  // The layout fields dictate the one size accepted: 8 bits, 3 channels and 256 entries need 768
  // bytes. With a layout that computes to 0, the call has to pass null and size 0, which drops any
  // existing table.
  if ((bytes != nullptr) != (s != 0) || size != s) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Header::CIP_Palette::value()", kFile, 181);
    return false;
  }
  // Passing the palette its own table must stop here, because take() would free it before copying
  // from it.
  if (bytes == table && bytes != nullptr) return true;
  return take(bytes, s);
}

bool CIP_Header::CIP_Palette::operator!=(const CIP_Palette& o) const {
  if (&o == this) return false;
  // Once the layouts match, both tables have the same byte size, so the memcmp below can use this
  // palette's size for both.
  if (bits != o.bits || channels != o.channels || entries != o.entries) return true;
  if ((table == nullptr) != (o.table == nullptr)) return true;
  if (table == nullptr) return false;
  const std::uint32_t s = byte_size();
  return s != 0 && std::memcmp(table, o.table, s) != 0;
}

bool CIP_Header::CIP_Palette::is_empty() const { return bits == 0 && channels == 0 && entries == 0 && table == nullptr; }

bool CIP_Header::CIP_Palette::is_valid() const {
  // A palette is valid either as a filled table with 8-bit or 16-bit components, or when
  // completely empty. Leftover fields without a usable width, such as entries set while bits is 0,
  // fail both forms.
  if (bits == 8 || bits == 16) return channels != 0 && entries >= 1 && entries <= 65536 && table != nullptr;
  return is_empty();
}

// ---- header ----

CIP_Header* CIP_Header::create(CIP_Manager& m) { return m.make<CIP_Header>(m); }

CIP_Header* CIP_Header::create(CIP_Manager& m, const CIP_Header& source) {
  CIP_Header* h = create(m);
  if (h == nullptr) return nullptr;
  if (!h->copy_from(source)) {
    h->destroy();
    return nullptr;
  }
  return h;
}

bool CIP_Header::copy_from(const CIP_Header& s) {
  if (&s == this) return true;
  // The palette goes first because its allocation may fail; the header's own fields are then still
  // unchanged.
  if (!palette_.copy_from(s.palette_)) return false;
  width = s.width;
  height = s.height;
  bits = s.bits;
  channels = s.channels;
  data_type_ = s.data_type_;
  encode_type_ = s.encode_type_;
  color_type_ = s.color_type_;
  return true;
}

bool CIP_Header::palette(const CIP_Palette& source) { return &source == &palette_ ? true : palette_.copy_from(source); }

// A null kind is reported and the previous one kept, because is_valid() calls through the data and
// colour pointers without checking them.
void CIP_Header::data_type(const CIP_DataType* t) {
  if (t == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Header::data_type()", kFile, 380);
    return;
  }
  data_type_ = t;
}
void CIP_Header::encode_type(const CIP_EncodeType* t) {
  if (t == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Header::encode_type()", kFile, 395);
    return;
  }
  encode_type_ = t;
}
void CIP_Header::color_type(const CIP_ColorType* t) {
  if (t == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_Header::color_type()", kFile, 410);
    return;
  }
  color_type_ = t;
}

bool CIP_Header::operator!=(const CIP_Header& o) const {
  if (&o == this) return false;
  return width != o.width || height != o.height || bits != o.bits || channels != o.channels ||
         data_type_ != o.data_type_ || encode_type_ != o.encode_type_ || color_type_ != o.color_type_ ||
         palette_ != o.palette_;
}

bool CIP_Header::is_valid() const {
  if (width == 0 || height == 0 || !palette_.is_valid()) return false;
  if (palette_.is_empty()) return data_type_->bits_is_valid(bits) && color_type_->channels_is_valid(channels);
  // With a palette, each pixel is a single unsigned index, and the colour type describes the
  // palette entries instead. An s_rgb image of this sort has channels 1 and palette_.channels 3.
  if (data_type_ != CIP_DataType::u_integer_id || channels != 1) return false;
  if (!color_type_->channels_is_valid(palette_.channels)) return false;
  // An index of n bits reaches 2^n entries, so a 4-bit image may have up to 16 and fails with 17.
  // Shorter palettes pass, which means pixel values beyond the last entry are not ruled out here.
  switch (bits) {
    case 1: return palette_.entries <= 2;
    case 2: return palette_.entries <= 4;
    case 4: return palette_.entries <= 16;
    case 8: return palette_.entries <= 256;
    case 16: return palette_.entries <= 65536;
    default: return false;
  }
}

unsigned long CIP_Header::line_bytes(unsigned long w) const {
  const unsigned long per_pixel = static_cast<unsigned long>(bits) * channels;
  // Tests by division whether per_pixel * w + 7 still fits in unsigned long, and answers 0 if not.
  // Adding 7 rounds up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2.
  if (per_pixel != 0 && w > (~0ul - 7) / per_pixel) return 0;
  return (per_pixel * w + 7) / 8;
}

unsigned long line_bytes_of(const CIP_Header& h) { return h.line_bytes(); }

}  // namespace cip
