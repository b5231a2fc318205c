// Image header and the type descriptors (data, encoding, colour).
#pragma once

#include <cstdint>

#include "cip_manager.h"

namespace cip {

// Describes an image by its size, sample depth and channel count, together with descriptors for
// data type, encoding and colour and an embedded palette. Descriptors are passed around as const
// pointers obtained from static functions or members, and is_raw() compares them by address, so a
// second object with equal contents would not match. Header and palette are bound to a manager
// when constructed and refuse the language's own copying; create() and copy_from() copy instead
// and can report failure through their result. Line sizes are worked out on request from the
// public fields, so a changed width, bits or channels takes effect at once.
class CIP_ColorType {
 public:
  virtual ~CIP_ColorType() = default;
  virtual std::uint16_t channels() const = 0;
  virtual bool channels_is_valid(std::uint16_t n) const = 0;
  virtual const char* name() const = 0;
  virtual std::uint32_t index() const = 0;

  static const CIP_ColorType* none();
  static const CIP_ColorType* gray();
  static const CIP_ColorType* gray_reverse();
  static const CIP_ColorType* lstar();
  static const CIP_ColorType* s_rgb();
  static const CIP_ColorType* adobe_rgb();
  static const CIP_ColorType* ycbcr();
  static const CIP_ColorType* hsl();
  static const CIP_ColorType* icc_lab();
  static const CIP_ColorType* itu_lab();
  static const CIP_ColorType* xyz();
  static const CIP_ColorType* cmy();
  static const CIP_ColorType* cmyk();
  static const CIP_ColorType* unknown();
  // Goes from number to descriptor, while the virtual index() goes from descriptor to number; the
  // argument alone tells the two apart.
  static const CIP_ColorType* index(std::uint32_t n);
};

class CIP_DataType {
 public:
  virtual ~CIP_DataType() = default;
  virtual bool bits_is_valid(std::uint16_t bits) const = 0;
  virtual const char* name() const = 0;
  virtual std::uint32_t index() const = 0;

  // These are data members, not functions as in the colour and encoding classes. CIP_Header reads
  // u_integer_id in a default member initialiser, so it must be initialised before the first
  // header is constructed.
  static const CIP_DataType* const u_integer_id;
  static const CIP_DataType* const s_integer_id;
  static const CIP_DataType* const floating_id;
  static const CIP_DataType* const unknown_id;
  static const CIP_DataType* index(std::uint32_t n);
};

class CIP_EncodeType {
 public:
  virtual ~CIP_EncodeType() = default;
  virtual const char* name() const = 0;
  virtual std::uint32_t index() const = 0;

  static const CIP_EncodeType* raw();
  static const CIP_EncodeType* mh();
  static const CIP_EncodeType* mr();
  static const CIP_EncodeType* mmr();
  static const CIP_EncodeType* pack_bits();
  static const CIP_EncodeType* byte_encode();
  static const CIP_EncodeType* win_rle8();
  static const CIP_EncodeType* win_rle4();
  static const CIP_EncodeType* nq_rle();
  static const CIP_EncodeType* nq_rle_be();
  static const CIP_EncodeType* nq_rlc();
  static const CIP_EncodeType* nq_rlc_be();
  static const CIP_EncodeType* nq_rlen();
  static const CIP_EncodeType* nq_rlen_be();
  static const CIP_EncodeType* lzw();
  static const CIP_EncodeType* flate();
  static const CIP_EncodeType* jbig();
  static const CIP_EncodeType* jbig2();
  static const CIP_EncodeType* jbigcolor();
  static const CIP_EncodeType* jpeg();
  static const CIP_EncodeType* jpeg2000();
  static const CIP_EncodeType* nq_mrcs();
  static const CIP_EncodeType* nq_mrct();
  static const CIP_EncodeType* ascii85();
  static const CIP_EncodeType* asciihex();
  static const CIP_EncodeType* base64();
  static const CIP_EncodeType* unknown();
  static const CIP_EncodeType* index(std::uint32_t n);
};

class CIP_Header : public CIP_Utility {
 public:
  class CIP_Palette : public CIP_Utility {
   public:
    explicit CIP_Palette(CIP_Manager& m) : CIP_Utility(m) {}
    // A memberwise copy would leave two palettes holding the same table pointer, so copies go
    // through copy_from() or the second create().
    CIP_Palette(const CIP_Palette&) = delete;
    CIP_Palette& operator=(const CIP_Palette&) = delete;
    ~CIP_Palette() override;
    static CIP_Palette* create(CIP_Manager& m);
    static CIP_Palette* create(CIP_Manager& m, const CIP_Palette& source);
    bool copy_from(const CIP_Palette& source);
    bool value(const unsigned char* bytes, std::uint32_t size);
    // Defined through operator!=, so a new field has to be compared in that one place.
    bool operator==(const CIP_Palette& o) const { return !(*this != o); }
    bool operator!=(const CIP_Palette& o) const;
    bool is_empty() const;
    bool is_valid() const;
    std::uint32_t byte_size() const;

    std::uint16_t bits = 0;
    std::uint16_t channels = 0;
    std::uint32_t entries = 0;
    // Null in a new palette, whose bits, channels and entries are zero as well.
    unsigned char* table = nullptr;

   private:
    friend class CIP_Header;
    // Takes the same arguments as value() but is private; CIP_Header reaches it as a friend.
    bool take(const unsigned char* bytes, std::uint32_t size);
  };

  explicit CIP_Header(CIP_Manager& m) : CIP_Utility(m), palette_(m) {}
  CIP_Header(const CIP_Header&) = delete;
  CIP_Header& operator=(const CIP_Header&) = delete;
  ~CIP_Header() override = default;

  static CIP_Header* create(CIP_Manager& m);
  static CIP_Header* create(CIP_Manager& m, const CIP_Header& source);
  bool copy_from(const CIP_Header& source);
  bool palette(const CIP_Palette& source);
  const CIP_Palette& palette() const { return palette_; }
  // The writable overload exposes the embedded palette itself, so changes made through it bypass
  // palette(const CIP_Palette&) and its success result.
  CIP_Palette& palette() { return palette_; }
  void data_type(const CIP_DataType* t);
  void encode_type(const CIP_EncodeType* t);
  void color_type(const CIP_ColorType* t);
  const CIP_DataType* data_type() const { return data_type_; }
  const CIP_EncodeType* encode_type() const { return encode_type_; }
  const CIP_ColorType* color_type() const { return color_type_; }
  bool operator==(const CIP_Header& o) const { return !(*this != o); }
  bool operator!=(const CIP_Header& o) const;
  bool is_valid() const;

  // bytes of one line: (bits x width x channels + 7) / 8; 0 when it overflows
  unsigned long line_bytes() const { return line_bytes(width); }
  // Takes the width separately, so a line of another width can be sized with this header's bits
  // and channels. Width 10 at 1 bit and 1 channel gives (10 + 7) / 8 = 2 bytes; width 100 at 8
  // bits and 3 channels gives 2407 / 8 = 300. A zero width also gives 0, so that result does not
  // by itself prove an overflow.
  unsigned long line_bytes(unsigned long w) const;
  bool is_raw() const { return encode_type_ == CIP_EncodeType::raw(); }

  // A new header has no extent and no sample format; these four must be set before it describes an
  // image.
  unsigned long width = 0;
  unsigned long height = 0;
  std::uint16_t bits = 0;
  std::uint16_t channels = 0;

 private:
  // The setters replace these pointers, never the descriptors behind them, which are const and not
  // owned by the header.
  const CIP_DataType* data_type_ = CIP_DataType::u_integer_id;
  const CIP_EncodeType* encode_type_ = CIP_EncodeType::raw();
  const CIP_ColorType* color_type_ = CIP_ColorType::none();
  CIP_Palette palette_;
};

}  // namespace cip
