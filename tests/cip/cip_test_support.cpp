/*
 * Supplies the expected results and the driver for the image chain tests. Random images go both
 * through slow pixel-by-pixel references for rotation, nearest-neighbour and B-spline scaling, and
 * through a real chain of engines that run_chain builds, drains line by line and takes down again.
 * Callers then compare the two byte for byte, so the references must reproduce the engines'
 * rounding and not merely come close. The memory part underneath tracks live blocks, which lets a
 * test compare the count before and after a chain, and it can start refusing requests on demand.
 */
#include "cip_test_support.h"

#include <cstdlib>
#include <cstring>

namespace cip_test {

// A request for zero bytes still takes one byte from malloc, because malloc(0) may return null and
// would then look like a failure. The 0xA5 fill makes code that relies on fresh memory being zero
// produce wrong output.
void* PoisonMemory::allocate(unsigned long bytes) {
  if (refuse()) return nullptr;
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return nullptr;
  std::memset(p, 0xA5, bytes);
  live_.insert(p);
  ++allocations_;
  return p;
}

// Shares the refusal budget with allocate() but hands out zeroed memory, so the poison pattern is
// absent here.
void* PoisonMemory::callocate(unsigned long bytes) {
  if (refuse()) return nullptr;
  void* p = std::calloc(1, bytes == 0 ? 1 : bytes);
  if (p == nullptr) return nullptr;
  live_.insert(p);
  ++allocations_;
  return p;
}

void PoisonMemory::deallocate(void* p) {
  if (p == nullptr) return;
  live_.erase(p);
  std::free(p);
}

// A negative budget never refuses. With fail_after(2) two requests pass and bring the budget to 0,
// where it stays, so later requests are refused until fail_after() is called again.
bool PoisonMemory::refuse() {
  if (budget_ < 0) return false;
  if (budget_ == 0) return true;
  --budget_;
  return false;
}

std::string form_name(Form f) {
  switch (f) {
    case Form::gray8: return "gray8";
    case Form::rgb8: return "rgb8";
    case Form::rgba8: return "rgba8";
    case Form::rgb16: return "rgb16";
    case Form::bit1: return "bit1";
    case Form::sgray8: return "sgray8";
    case Form::sgray16: return "sgray16";
  }
  return "?";
}

// The leftmost pixel is the highest bit of its byte: x = 10 lands in byte 1 of the line with mask
// 0x80 >> 2 = 0x20.
void set_bit(std::vector<unsigned char>& d, unsigned long lb, unsigned long x, unsigned long y, bool v) {
  unsigned char& b = d[y * lb + x / 8];
  const unsigned char m = static_cast<unsigned char>(0x80u >> (x % 8));
  b = v ? (b | m) : (b & ~m);
}

bool get_bit(const std::vector<unsigned char>& d, unsigned long lb, unsigned long x, unsigned long y) {
  return (d[y * lb + x / 8] & (0x80u >> (x % 8))) != 0;
}

Image random_image(Form form, unsigned long width, unsigned long height, std::uint32_t seed) {
  Image im;
  im.width = width;
  im.height = height;
  switch (form) {
    case Form::gray8: im.bits = 8, im.channels = 1; break;
    case Form::rgb8: im.bits = 8, im.channels = 3; break;
    case Form::rgba8: im.bits = 8, im.channels = 4; break;
    case Form::rgb16: im.bits = 16, im.channels = 3; break;
    case Form::bit1: im.bits = 1, im.channels = 1; break;
    case Form::sgray8: im.bits = 8, im.channels = 1, im.is_signed = true; break;
    case Form::sgray16: im.bits = 16, im.channels = 1, im.is_signed = true; break;
  }
  // The standard fixes the output sequence of mt19937, so a seed gives the same image on every
  // platform and a failing case can be repeated.
  std::mt19937 rng(seed);
  im.data.resize(im.line_bytes() * height);
  for (auto& b : im.data) b = static_cast<unsigned char>(rng());
  // Clears the unused bits at the end of each line, since the references start from zeroed lines
  // and write real pixels only. For width 13 the mask is 0xFF << 3, cut to 0xF8, which keeps the
  // five pixels of the last byte.
  if (im.bits == 1 && width % 8 != 0) {
    const unsigned char mask = static_cast<unsigned char>(0xFFu << (8 - width % 8));
    for (unsigned long y = 0; y < height; ++y) im.data[y * im.line_bytes() + im.line_bytes() - 1] &= mask;
  }
  return im;
}

Image rotate_reference(const Image& in, long angle) {
  // The remainder keeps the sign of the angle, so -90 needs 360 added to become 270, while 450
  // becomes 90 directly. The angle must be a multiple of 90.
  long a = angle % 360;
  if (a < 0) a += 360;
  Image out = in;
  if (a == 0) return out;
  // Must come before the resize below, because line_bytes() depends on the width.
  if (a != 180) std::swap(out.width, out.height);
  out.data.assign(out.line_bytes() * out.height, 0);
  const unsigned long W = in.width, H = in.height;
  // Whole bytes per pixel; this is 0 for 1-bit images, which therefore take the bit branch below.
  const unsigned long pb = static_cast<unsigned long>(in.bits) * in.channels / 8;
  for (unsigned long y = 0; y < H; ++y) {
    for (unsigned long x = 0; x < W; ++x) {
      unsigned long ox, oy;
      // A turn by 90 is clockwise: in a 7x5 image the top left pixel moves to x = 4, y = 0, the
      // top right corner of the 5x7 result.
      if (a == 90) {
        ox = H - 1 - y;
        oy = x;
      } else if (a == 180) {
        ox = W - 1 - x;
        oy = H - 1 - y;
      } else {
        ox = y;
        oy = W - 1 - x;
      }
      if (in.bits == 1) {
        set_bit(out.data, out.line_bytes(), ox, oy, get_bit(in.data, in.line_bytes(), x, y));
      } else {
        std::memcpy(&out.data[oy * out.line_bytes() + ox * pb], &in.data[y * in.line_bytes() + x * pb], pb);
      }
    }
  }
  return out;
}

std::vector<unsigned long> nn_indices(unsigned long src, unsigned long dst) {
  std::vector<unsigned long> v(dst);
  // Samples at the centre of each output pixel: 9 to 4 gives a step of 2.25 and positions 1.125,
  // 3.375, 5.625 and 7.875, hence indices 1, 3, 5 and 7. The position is summed step by step;
  // computing it by multiplication could round differently and pick another pixel.
  const double r = static_cast<double>(src) / static_cast<double>(dst);
  double p = r / 2;
  for (unsigned long i = 0; i < dst; ++i, p += r) v[i] = static_cast<unsigned long>(p);
  return v;
}

Image nn_reference(const Image& in, unsigned long width, unsigned long height) {
  Image out = in;
  out.width = width;
  out.height = height;
  out.data.assign(out.line_bytes() * height, 0);
  const auto xs = nn_indices(in.width, width), ys = nn_indices(in.height, height);
  const unsigned long pb = static_cast<unsigned long>(in.bits) * in.channels / 8;
  for (unsigned long y = 0; y < height; ++y)
    for (unsigned long x = 0; x < width; ++x) {
      if (in.bits == 1)
        set_bit(out.data, out.line_bytes(), x, y, get_bit(in.data, in.line_bytes(), xs[x], ys[y]));
      else
        std::memcpy(&out.data[y * out.line_bytes() + x * pb], &in.data[ys[y] * in.line_bytes() + xs[x] * pb], pb);
    }
  return out;
}

namespace {
long long sample_at(const Image& im, unsigned long x, unsigned long y, unsigned c) {
  // Lines of 8-bit and 16-bit samples have no padding, so the index can run straight across the
  // image. 1-bit data must not come here.
  const unsigned long idx = (y * im.width + x) * im.channels + c;
  if (im.bits == 8) {
    const unsigned char b = im.data[idx];
    return im.is_signed ? static_cast<long long>(static_cast<signed char>(b)) : b;
  }
  std::uint16_t v;
  std::memcpy(&v, &im.data[idx * 2], 2);
  return im.is_signed ? static_cast<long long>(static_cast<std::int16_t>(v)) : v;
}

void store(Image& im, unsigned long x, unsigned long y, unsigned c, long long v) {
  const unsigned long idx = (y * im.width + x) * im.channels + c;
  if (im.bits == 8) {
    im.data[idx] = static_cast<unsigned char>(v);
  } else {
    const std::uint16_t s = static_cast<std::uint16_t>(v);
    std::memcpy(&im.data[idx * 2], &s, 2);
  }
}

// Taps and weights of one output position, from the stated rules.
struct Taps {
  long idx[4];
  // Weights in units of 2^-24, adjusted to add up to exactly 16777216.
  std::int64_t wf[4];
  double wd[4];
};

std::vector<Taps> kernel_taps(unsigned long n_src, unsigned long n_dst) {
  std::vector<Taps> out(n_dst);
  const double ratio = static_cast<double>(n_src) / static_cast<double>(n_dst);
  // Positions refer to a source line with two extra pixels in front. For 4 to 2 the ratio is 2 and
  // p starts at 2.5, so f = 2, t = 0.5 and the padded taps 1 to 4 map to -1, 0, 1, 2, clamped to
  // 0, 0, 1, 2.
  double p = 1.5 + ratio / 2;
  for (unsigned long j = 0; j < n_dst; ++j, p += ratio) {
    const unsigned long f = static_cast<unsigned long>(p);
    const double t = p - static_cast<double>(f);
    const double s = 1 - t;
    // Cubic B-spline weights for the fraction t; at t = 0.5 they are 1/48, 23/48, 23/48 and 1/48.
    const double w[4] = {s * s * s / 6, (((1 - s) * s + 1) * 3 * s + 1) / 6, ((s * t + 1) * 3 * t + 1) / 6,
                         t * t * t / 6};
    Taps& k = out[j];
    std::int64_t sum = 0;
    for (int i = 0; i < 4; ++i) {
      const long padded = static_cast<long>(f) - 1 + i;
      long src = padded - 2;
      if (src < 0) src = 0;
      if (src > static_cast<long>(n_src) - 1) src = static_cast<long>(n_src) - 1;
      k.idx[i] = src;
      // nearest unit of 2^-24, halves away from zero
      k.wf[i] = static_cast<std::int64_t>(std::llround(w[i] * 16777216.0));
      k.wd[i] = w[i];
      sum += k.wf[i];
    }
    // Gives the rounding remainder to the larger middle weight, so that a flat area keeps its
    // value after blending.
    const std::int64_t diff = 16777216 - sum;
    (k.wf[1] > k.wf[2] ? k.wf[1] : k.wf[2]) += diff;
    const double dd = 1.0 - (k.wd[0] + k.wd[1] + k.wd[2] + k.wd[3]);
    if (dd != 0) (k.wd[1] > k.wd[2] ? k.wd[1] : k.wd[2]) += dd;
  }
  return out;
}

long long blend(const Taps& k, const long long s[4], bool fixed, bool is_signed) {
  if (fixed) {
    std::int64_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += k.wf[i] * s[i];
    // Adds one half before the shift. Negative sums are mirrored first, so halves round away from
    // zero: -1.5 gives -2, where a plain shift would round towards positive infinity.
    if (!is_signed || sum >= 0) return (sum + 0x800000) >> 24;
    return -((0x800000 - sum) >> 24);
  }
  // The brackets fix the order of the additions; another order can change the last bits and so the
  // rounded sample.
  const double x = ((s[0] * k.wd[0] + s[1] * k.wd[1]) + s[2] * k.wd[2]) + s[3] * k.wd[3];
  if (!is_signed || x >= 0) return static_cast<long long>(x + 0.5);
  return static_cast<long long>(x - 0.5);
}

Image bs_width(const Image& in, unsigned long width, bool fixed) {
  // Equal size must bypass the kernel, because even at ratio 1 it blurs with weights 1/6, 4/6, 1/6
  // and 0.
  if (width == in.width) return in;
  if (in.width == 1) return nn_reference(in, width, in.height);
  Image out = in;
  out.width = width;
  out.data.assign(out.line_bytes() * out.height, 0);
  const auto taps = kernel_taps(in.width, width);
  for (unsigned long y = 0; y < in.height; ++y)
    for (unsigned long x = 0; x < width; ++x)
      for (unsigned c = 0; c < in.channels; ++c) {
        long long s[4];
        for (int i = 0; i < 4; ++i) s[i] = sample_at(in, taps[x].idx[i], y, c);
        store(out, x, y, c, blend(taps[x], s, fixed, in.is_signed));
      }
  return out;
}

Image bs_height(const Image& in, unsigned long height, bool fixed) {
  if (height == in.height) return in;
  if (in.height == 1) return nn_reference(in, in.width, height);
  Image out = in;
  out.height = height;
  out.data.assign(out.line_bytes() * out.height, 0);
  const auto taps = kernel_taps(in.height, height);
  for (unsigned long y = 0; y < height; ++y)
    for (unsigned long x = 0; x < in.width; ++x)
      for (unsigned c = 0; c < in.channels; ++c) {
        long long s[4];
        for (int i = 0; i < 4; ++i) s[i] = sample_at(in, x, taps[y].idx[i], c);
        store(out, x, y, c, blend(taps[y], s, fixed, in.is_signed));
      }
  return out;
}
}  // namespace

Image bspline_reference(const Image& in, unsigned long width, unsigned long height) {
  // Samples of up to 8 bits use the integer weights, wider ones the floating-point weights.
  const bool fixed = in.bits <= 8;
  // Each pass rounds its samples, so the order of the passes shows in the result: height goes
  // first when it shrinks, otherwise width does.
  if (in.height > height) return bs_width(bs_height(in, height, fixed), width, fixed);
  return bs_height(bs_width(in, width, fixed), height, fixed);
}

namespace {
bool always_true(void*) { return true; }
}  // namespace

ChainResult run_chain(TestManager& m, const Image& in, long angle, Method method, unsigned long width,
                      unsigned long height, long bytes_available) {
  using namespace cip;
  ChainResult r;
  m.clear();
  CIP_Header h(m);
  h.width = in.width;
  h.height = in.height;
  h.bits = in.bits;
  h.channels = in.channels;
  if (in.is_signed) h.data_type(CIP_DataType::s_integer_id);
  // A negative bytes_available means the whole image; a smaller value lets a test cut the input
  // short.
  const long avail = bytes_available >= 0 ? bytes_available : static_cast<long>(in.data.size());
  CIP_InputStorage* storage = CIP_ByteArrayInputStorage::create(m, in.data.data(), avail);
  CIP_Engine* e = CIP_ReadStorage(m).engine(storage, h, 0, 0, 1);
  if (e != nullptr && angle != 0) e = CIP_Rotate90(m).engine(e, angle);
  if (e != nullptr && method == Method::nearest) e = CIP_ScaleNN(m).engine(e, width, height);
  if (e != nullptr && method == Method::bspline) e = CIP_ScaleBS(m).engine(e, width, height);
  unsigned char* area = nullptr;
  unsigned long lb = 0, expected = 0;
  CIP_Engine* writer = nullptr;
  if (e != nullptr) {
    // Taken from the last engine built, as rotation and scaling change the line size and count.
    lb = e->header()->line_bytes();
    expected = e->header()->height;
    area = static_cast<unsigned char*>(m.allocate(lb));
    if (area != nullptr)
      writer = CIP_WriteMemory(m).engine(e, area, lb, nullptr, CIP_CallbackFunction(&always_true), nullptr);
  }
  if (writer != nullptr) {
    r.built = true;
    // Permits one line more than expected, so a chain that delivers too much ends with a wrong
    // count and completed stays false, while the loop remains bounded.
    while (r.lines <= expected && writer->execute()) {
      r.data.insert(r.data.end(), area, area + lb);
      ++r.lines;
    }
  }
  // Status and message have to be copied out before m.clear() below.
  r.status = m.status().ext_code();
  r.message = m.status().message();
  r.completed = r.built && (r.status & CIP_ERROR) == 0 && r.lines == expected;
  if (area != nullptr) m.deallocate(area);
  if (storage != nullptr) storage->destroy();
  m.clear();
  return r;
}

}  // namespace cip_test
