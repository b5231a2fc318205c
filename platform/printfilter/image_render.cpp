/*
 * Resamples the shown part of a picture with two sets of weights, one for columns and one for
 * rows, then writes the page around it. The decoder is asked for a reduced size and started before
 * the weights are built, since they depend on the size it then reports. Source rows are pulled in
 * order, resized across into a small ring, summed down and converted into a buffer still in the
 * stored lie. Turning comes last, as page rows are copied out.
 */
#include "image_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qx770::printfilter::image {

// Output pixels share the span evenly, `step` source pixels to each, and the weights of each sum
// to 1, so flat areas keep their value. `first` never decreases while `from` <= `to`, which lets
// RenderPage read rows once, in order.
Taps MakeTaps(std::uint32_t source, double from, double to, std::uint32_t out) {
  Taps taps;
  taps.first.resize(out);
  taps.count.resize(out);
  taps.at.resize(out);
  const double step = (to - from) / out;
  const double last = static_cast<double>(source) - 1;
  for (std::uint32_t k = 0; k < out; ++k) {
    taps.at[k] = taps.weights.size();
    if (step >= 1) {
      // Shrinking: the mean of the source pixels the output pixel covers,
      // each by the share of it covered.
      const double lo = std::clamp(from + k * step, 0.0, static_cast<double>(source));
      const double hi = std::clamp(lo + step, 0.0, static_cast<double>(source));
      std::uint32_t j0 = static_cast<std::uint32_t>(std::min(std::floor(lo), last));
      std::uint32_t j1 = static_cast<std::uint32_t>(std::max(std::ceil(hi), static_cast<double>(j0 + 1)));
      j1 = std::min(j1, source);
      double sum = 0;
      // Five pixels into two gives step 2.5: the first output takes pixels 0 to 2 with shares 1, 1
      // and 0.5, which become 0.4, 0.4 and 0.2 once divided by their sum.
      for (std::uint32_t j = j0; j < j1; ++j) {
        const double w = std::max(0.0, std::min(hi, j + 1.0) - std::max(lo, static_cast<double>(j)));
        taps.weights.push_back(static_cast<float>(w));
        sum += w;
      }
      // A span starting at the source's very end covers nothing; the last pixel then stands in,
      // which also avoids dividing by zero.
      if (sum <= 0) {
        std::fill(taps.weights.begin() + static_cast<std::ptrdiff_t>(taps.at[k]), taps.weights.end(), 0.0f);
        taps.weights[taps.at[k]] = 1;
        sum = 1;
      }
      for (std::size_t i = taps.at[k]; i < taps.weights.size(); ++i) taps.weights[i] = static_cast<float>(taps.weights[i] / sum);
      taps.first[k] = j0;
      taps.count[k] = j1 - j0;
    } else {
      // Growing: between the two nearest source pixels.
      const double c = std::clamp(from + (k + 0.5) * step - 0.5, 0.0, last);
      const std::uint32_t j0 = static_cast<std::uint32_t>(std::floor(c));
      const double f = c - j0;
      taps.first[k] = j0;
      if (j0 + 1 < source && f > 0) {
        taps.weights.push_back(static_cast<float>(1 - f));
        taps.weights.push_back(static_cast<float>(f));
        taps.count[k] = 2;
      } else {
        taps.weights.push_back(1.0f);
        taps.count[k] = 1;
      }
    }
    taps.widest = std::max(taps.widest, taps.count[k]);
  }
  return taps;
}

bool RenderPage(Decoder& decoder, const PageLayout& layout, std::uint32_t pageWidth, std::uint32_t pageHeight,
                const ColourToSrgb& colour, const std::function<bool(const unsigned char* row)>& putRow,
                std::string* why) {
  const PictureInfo& info = decoder.info();
  const PixelMap map(layout.lay, layout.width, layout.height);
  // The picture's pixels on the page, in the stored picture's lie.
  const std::uint32_t fw = map.storedWidth(), fh = map.storedHeight();
  const double spanX = std::max(layout.right - layout.left, 1e-9), spanY = std::max(layout.bottom - layout.top, 1e-9);
  // The size of the whole picture at which its shown part has about one pixel for each page pixel:
  // 6000 wide with 3000 shown on 1000 gives 2000. The request is capped at the stored size, as
  // growing is left to the weights.
  const double needX = std::ceil(info.width * (fw / spanX)), needY = std::ceil(info.height * (fh / spanY));
  decoder.Reduce(static_cast<std::uint32_t>(std::min<double>(needX, info.width)),
                 static_cast<std::uint32_t>(std::min<double>(needY, info.height)));
  if (!decoder.Start(why)) return false;
  const std::uint32_t sw = decoder.width(), sh = decoder.height();
  const double kx = static_cast<double>(sw) / info.width, ky = static_cast<double>(sh) / info.height;
  const Taps across = MakeTaps(sw, layout.left * kx, layout.right * kx, fw);
  const Taps along = MakeTaps(sh, layout.top * ky, layout.bottom * ky, fh);
  const unsigned n = info.colours;

  std::vector<std::uint16_t> source(std::size_t{sw} * n);
  // The source rows resized across, kept while an output row needs them.
  const std::uint32_t keep = along.widest;
  // Source row r sits in slot r % keep; an output row uses at most `keep` consecutive rows, so no
  // two of them share a slot.
  std::vector<std::vector<float>> rows(keep, std::vector<float>(std::size_t{fw} * n));
  std::vector<float> sum(std::size_t{fw} * n);
  std::vector<std::uint16_t> samples(std::size_t{fw} * n);
  // A page row of a quarter-turned picture takes a pixel from each of these rows, so all are held
  // before any goes out.
  std::vector<unsigned char> fitted(std::size_t{fw} * fh * 3);
  std::uint32_t read = 0;  // source rows read
  for (std::uint32_t y = 0; y < fh; ++y) {
    const std::uint32_t first = along.first[y], last = first + along.count[y];
    while (read < last) {
      if (!decoder.Row(source.data(), why)) return false;
      // Rows before the ones needed are still read to get past them, but not resized unless they
      // fall within the ring's reach.
      if (read >= first || read + keep >= last) {
        float* out = rows[read % keep].data();
        for (std::uint32_t k = 0; k < fw; ++k) {
          const std::uint16_t* in = source.data() + std::size_t{across.first[k]} * n;
          const float* w = across.weights.data() + across.at[k];
          // Room for four colours, so info.colours must not be more.
          float acc[4] = {0, 0, 0, 0};
          for (std::uint32_t t = 0; t < across.count[k]; ++t)
            for (unsigned c = 0; c < n; ++c) acc[c] += w[t] * in[std::size_t{t} * n + c];
          for (unsigned c = 0; c < n; ++c) out[std::size_t{k} * n + c] = acc[c];
        }
      }
      ++read;
    }
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = along.weights.data() + along.at[y];
    for (std::uint32_t t = 0; t < along.count[y]; ++t) {
      const float* row = rows[(first + t) % keep].data();
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += w[t] * row[i];
    }
    for (std::size_t i = 0; i < sum.size(); ++i)
      samples[i] = static_cast<std::uint16_t>(std::clamp(sum[i] + 0.5f, 0.0f, 65535.0f));
    colour.Convert(samples.data(), fw, fitted.data() + std::size_t{y} * fw * 3);
  }

  // The page, white about the picture.
  std::vector<unsigned char> line(std::size_t{pageWidth} * 3, 0xFF);
  // `line` keeps its white margins, as only the box is overwritten, but it holds picture pixels
  // once used, so rows below the box need this separate copy.
  const std::vector<unsigned char> white(line);
  const bool upright = layout.lay == kUpright;
  for (std::uint32_t v = 0; v < pageHeight; ++v) {
    if (v < layout.y || v >= layout.y + layout.height) {
      // An empty `why` tells the caller that putting a row failed, not reading the picture.
      if (!putRow(white.data())) return why->clear(), false;
      continue;
    }
    const std::uint32_t by = v - layout.y;
    unsigned char* at = line.data() + std::size_t{layout.x} * 3;
    if (upright) {
      std::memcpy(at, fitted.data() + std::size_t{by} * fw * 3, std::size_t{fw} * 3);
    } else {
      for (std::uint32_t bx = 0; bx < layout.width; ++bx) {
        std::uint32_t sx = 0, sy = 0;
        map.Stored(bx, by, &sx, &sy);
        std::memcpy(at + std::size_t{bx} * 3, fitted.data() + (std::size_t{sy} * fw + sx) * 3, 3);
      }
    }
    if (!putRow(line.data())) return why->clear(), false;
  }
  return true;
}

}  // namespace qx770::printfilter::image
