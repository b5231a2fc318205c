/*
 * Turns a job's option string into settled choices, and those into a box of page pixels with the
 * matching rectangle of stored pixels. ReadPictureOptions looks only at the text, so LayOut can
 * use its result with a picture of any size. LayOut works in the shown picture's directions: it
 * settles turn and scaling, places the scaled picture, cuts it to whole pixels on the page, then
 * carries that box back through the combined lay.
 */
#include "image_layout.h"

#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qx770::printfilter::image {

namespace {

// An empty value counts as yes, and so does null, so callers test first whether the option was
// given.
bool Yes(const char* value) {
  return !value || !*value || !strcasecmp(value, "true") || !strcasecmp(value, "yes") || !strcasecmp(value, "on");
}

// A number from `low` to `high`, else 0.
double NumberIn(const char* text, double low, double high) {
  if (!text || !*text) return 0;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // The whole text must be the number, so "50%" gives 0; the negated range test also turns away
  // NaN.
  if (end == text || *end != '\0' || !(v >= low && v <= high)) return 0;
  return v;
}

}  // namespace

PictureOptions ReadPictureOptions(const char* text) {
  PictureOptions out;
  cups_option_t* options = nullptr;
  const int n = text ? cupsParseOptions(text, 0, &options) : 0;
  auto get = [&](const char* name) { return cupsGetOption(name, n, options); };
  bool chosen = false;
  if (const char* v = get("print-scaling")) {
    chosen = true;
    if (!strcasecmp(v, "fill")) {
      out.scaling = Scaling::fill;
    } else if (!strcasecmp(v, "none")) {
      out.scaling = Scaling::natural;
    } else if (!strcasecmp(v, "auto") || !strcasecmp(v, "auto-fit")) {
      out.scaling = Scaling::autoFit;
    } else {
      // An unknown value leaves `chosen` false, so the separate options below still decide.
      chosen = !strcasecmp(v, "fit");
    }
  }
  if (!chosen) {
    const char* fill = get("fill");
    const char* crop = get("crop-to-fit");
    const char* fit = get("fit-to-page") ? get("fit-to-page") : get("fitplot");
    if ((fill && Yes(fill)) || (crop && Yes(crop))) {
      out.scaling = Scaling::fill;
    } else if (fit && Yes(fit)) {
      out.scaling = Scaling::fit;
    } else if (const double ppi = NumberIn(get("ppi"), 1, 10000); ppi > 0) {
      out.scaling = Scaling::natural;
      out.ppi = ppi;
    } else if (const double p = NumberIn(get("natural-scaling"), 1, 800); p > 0) {
      out.scaling = Scaling::natural;
      out.percent = p;
    }
  }
  if (out.scaling == Scaling::fit || out.scaling == Scaling::fill)
    if (const double p = NumberIn(get("scaling"), 1, 800); p > 0) out.percent = p;
  if (const char* v = get("orientation-requested")) {
    const int o = std::atoi(v);
    if (o >= 3 && o <= 6) out.orientation = o;
  } else if (get("landscape") && Yes(get("landscape"))) {
    out.orientation = 4;
  }
  if (const char* v = get("mirror")) out.mirror = Yes(v);
  if (const char* v = get("position")) {
    if (std::strstr(v, "left")) out.across = -1;
    if (std::strstr(v, "right")) out.across = 1;
    if (std::strstr(v, "top")) out.along = -1;
    if (std::strstr(v, "bottom")) out.along = 1;
  }
  // The strings `get` returns belong to `options`, so they are freed only after the last use;
  // `out` keeps none of them.
  cupsFreeOptions(n, options);
  return out;
}

PageLayout LayOut(std::uint32_t pageWidth, std::uint32_t pageHeight, unsigned dpi, std::uint32_t storedWidth,
                  std::uint32_t storedHeight, const Lay& camera, double ppi, const PictureOptions& options) {
  PageLayout out;
  const double pw = pageWidth, ph = pageHeight;
  // Upright, as its camera shows it.
  double uw = camera.Swaps() ? storedHeight : storedWidth;
  double uh = camera.Swaps() ? storedWidth : storedHeight;
  const double own = options.ppi > 0 ? options.ppi : (ppi > 0 ? ppi : kDefaultPpi);
  // Page pixels for each picture pixel: 300 dpi and a 200 ppi picture give 1.5, or 0.75 at 50
  // percent.
  const double natural = dpi / own * (options.scaling == Scaling::natural ? options.percent / 100 : 1);
  auto fits = [&](double w, double h) { return w * natural <= pw + 0.5 && h * natural <= ph + 0.5; };
  Scaling scaling = options.scaling;
  Lay turn = kUpright;
  switch (options.orientation) {
    case 4: turn = kTurnLeft; break;
    case 5: turn = kTurnRight; break;
    case 6: turn = kHalfTurn; break;
    case 3: break;
    default: {
      // The queue's own turn: a landscape picture onto a portrait page (or
      // the other way round), as the page holds it larger; at its own size
      // only when it fits the page only turned.
      const bool across = (uw > uh && pw < ph) || (uw < uh && pw > ph);
      // autoFit is settled before the turn, because natural and fit follow different rules for
      // turning.
      if (scaling == Scaling::autoFit) scaling = fits(uw, uh) || fits(uh, uw) ? Scaling::natural : Scaling::fit;
      const bool turnIt = scaling == Scaling::natural ? !fits(uw, uh) && fits(uh, uw) : across;
      if (turnIt) {
        turn = kTurnLeft;
        out.turned = true;
      }
    }
  }
  // Still autoFit only when the job named an orientation, so just that one way round is tested.
  if (scaling == Scaling::autoFit) {
    const bool swap = turn.Swaps();
    scaling = fits(swap ? uh : uw, swap ? uw : uh) ? Scaling::natural : Scaling::fit;
  }
  if (turn.Swaps()) std::swap(uw, uh);
  // After applies its argument first: camera, then turn, then mirror, so the mirror swaps left and
  // right as the page shows them.
  out.lay = (options.mirror ? kMirror : kUpright).After(turn.After(camera));
  double scale = natural;
  if (scaling == Scaling::fit) scale = std::min(pw / uw, ph / uh) * options.percent / 100;
  // A 3000x2000 picture turned onto a 2400x3000 page has ratios 1.2 and 1: fit takes 1, fill takes
  // 1.2 and makes 2400x3600.
  if (scaling == Scaling::fill) scale = std::max(pw / uw, ph / uh) * options.percent / 100;
  const double sw = uw * scale, sh = uh * scale;
  auto place = [](int where, double page, double size) {
    return where < 0 ? 0.0 : where > 0 ? page - size : (page - size) / 2;
  };
  // An offset is negative where a centred picture overflows the page: that fill gets y0 = (3000 -
  // 3600) / 2 = -300, which the clamping below cuts to row 0.
  const double x0 = place(options.across, pw, sw), y0 = place(options.along, ph, sh);
  auto clampTo = [](double v, double high) { return std::min(std::max(v, 0.0), high); };
  double bx0 = std::floor(clampTo(std::round(x0), pw)), bx1 = std::floor(clampTo(std::round(x0 + sw), pw));
  double by0 = std::floor(clampTo(std::round(y0), ph)), by1 = std::floor(clampTo(std::round(y0 + sh), ph));
  // Even a picture smaller than a pixel shows as one.
  if (bx1 <= bx0) bx1 = std::min(bx0 + 1, pw), bx0 = bx1 - 1;
  if (by1 <= by0) by1 = std::min(by0 + 1, ph), by0 = by1 - 1;
  out.x = static_cast<std::uint32_t>(bx0);
  out.y = static_cast<std::uint32_t>(by0);
  out.width = static_cast<std::uint32_t>(bx1 - bx0);
  out.height = static_cast<std::uint32_t>(by1 - by0);
  // The part of the shown picture in the box, then of the stored one.
  const double l = clampTo((bx0 - x0) / scale, uw), r = clampTo((bx1 - x0) / scale, uw);
  const double t = clampTo((by0 - y0) / scale, uh), b = clampTo((by1 - y0) / scale, uh);
  const Lay& m = out.lay;
  const double sw2 = storedWidth, sh2 = storedHeight;
  double xs[2], ys[2];
  const double corners[2][2] = {{l, t}, {r, b}};
  // Doubled coordinates about the middle go through the transposed matrix, which undoes the lay.
  // In the fill above, t = 250 and b = 2750 of 3000 rows; under kTurnLeft they become stored
  // columns 2750 and 250, hence the min and max after the loop.
  for (int i = 0; i < 2; ++i) {
    const double u = 2 * corners[i][0] - uw, v = 2 * corners[i][1] - uh;
    xs[i] = (m.xx * u + m.yx * v + sw2) / 2;
    ys[i] = (m.xy * u + m.yy * v + sh2) / 2;
  }
  out.left = std::min(xs[0], xs[1]);
  out.right = std::max(xs[0], xs[1]);
  out.top = std::min(ys[0], ys[1]);
  out.bottom = std::max(ys[0], ys[1]);
  return out;
}

}  // namespace qx770::printfilter::image
