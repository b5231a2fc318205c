/*
 * Does the arithmetic between a job's pages and the printer: how large a page the queue allows,
 * whether the asked paper matches the loaded one, where a raster lands on its page, and which
 * pages print how often. Lengths come in as points (1/72 inch) and become pixels at a dpi or
 * tenths of a millimetre. No state is kept between calls: ReadPageBound fills the bound that
 * PastPageBound tests, and AskedPaper builds the paper that PaperMismatch compares. Both tests
 * return their reason as text, empty when the page or paper fits.
 */
#include "page_fit.h"

#include <cups/ppd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace qx770::printfilter {

namespace {

// "300dpi" or "300x600dpi": the higher number; 0 when it is neither.
unsigned ResolutionOf(const char* text) {
  unsigned x = 0, y = 0;
  if (!text) return 0;
  // "300dpi" stops at the missing x with one number read, so it falls through to the second
  // pattern.
  if (std::sscanf(text, "%ux%udpi", &x, &y) == 2) return std::max(x, y);
  if (std::sscanf(text, "%udpi", &x) == 1) return x;
  return 0;
}

// Megabytes of 1,000,000 bytes, one decimal.
std::string PageMegabytes(unsigned long long width, unsigned long long height) {
  char text[48];
  // Three bytes a pixel, multiplied as doubles so that huge sides cannot overflow: 2000 x 3000
  // gives "18.0 MB".
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(width) * static_cast<double>(height) * 3 / 1e6);
  return text;
}

}  // namespace

// The scheduler hands a filter and a backend their queue's PPD; libcups's
// PPD reader is marked deprecated for clients, which ask the scheduler
// instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool ReadPageBound(PageBound* bound, std::string* why) {
  const char* path = std::getenv("PPD");
  if (!path || !*path) {
    *why = "No PPD (PPD) for the job: its largest page is not known";
    return false;
  }
  ppd_file_t* ppd = ppdOpenFile(path);
  if (!ppd) {
    *why = std::string("The queue's PPD ") + path + " cannot be read";
    return false;
  }
  // The longest long side and the longest short side are kept separately, so the bound may come
  // from two sizes: 288 x 432 and 360 x 360 points give 432 by 360.
  double longPt = 0, shortPt = 0;
  for (int i = 0; i < ppd->num_sizes; ++i) {
    longPt = std::max<double>(longPt, std::max(ppd->sizes[i].width, ppd->sizes[i].length));
    shortPt = std::max<double>(shortPt, std::min(ppd->sizes[i].width, ppd->sizes[i].length));
  }
  if (ppd->variable_sizes) {
    longPt = std::max<double>(longPt, std::max(ppd->custom_max[0], ppd->custom_max[1]));
    shortPt = std::max<double>(shortPt, std::min(ppd->custom_max[0], ppd->custom_max[1]));
  }
  unsigned dpi = 0;
  if (ppd_option_t* option = ppdFindOption(ppd, "Resolution"))
    for (int i = 0; i < option->num_choices; ++i) dpi = std::max(dpi, ResolutionOf(option->choices[i].choice));
  // The default counts only when no Resolution choice gave a number; otherwise the highest choice
  // stands, as it makes the largest raster.
  if (dpi == 0)
    if (ppd_attr_t* attr = ppdFindAttr(ppd, "DefaultResolution", nullptr)) dpi = ResolutionOf(attr->value);
  // Everything needed from the PPD is in plain numbers by now; its options and attributes are
  // freed here.
  ppdClose(ppd);
  if (longPt <= 0 || dpi == 0) {
    *why = std::string("The queue's PPD ") + path + " names no page size or no resolution";
    return false;
  }
  // One pixel more either way for the rounding of the renderer.
  bound->longSide = static_cast<unsigned long long>(std::ceil(longPt * dpi / 72.0)) + 1;
  // For a short side of 432 points at 300 dpi this is 1800 + 1 = 1801.
  bound->shortSide = static_cast<unsigned long long>(std::ceil(shortPt * dpi / 72.0)) + 1;
  bound->dpi = dpi;
  return true;
}
#pragma GCC diagnostic pop

std::string PastPageBound(unsigned long long width, unsigned long long height, const PageBound& bound) {
  // Either orientation will do, since the page may come upright or on its side.
  if ((width <= bound.shortSide && height <= bound.longSide) || (width <= bound.longSide && height <= bound.shortSide))
    return {};
  return std::to_string(width) + " x " + std::to_string(height) + " pixels (" + PageMegabytes(width, height) +
         ") is larger than the queue's largest page (" + std::to_string(bound.shortSide) + " x " +
         std::to_string(bound.longSide) + " pixels at " + std::to_string(bound.dpi) + " dpi, " +
         PageMegabytes(bound.shortSide, bound.longSide) + ")";
}

// Cuts off the fraction: 288 points are 1016 tenths, 100 points 352. Negative, non-finite or huge
// input becomes 0, which also keeps the cast within range.
std::int32_t PointsToTenthMm(double points) {
  float tenths = static_cast<float>(points) * 254.0f / 72.0f;
  if (!std::isfinite(tenths) || tenths < 0 || tenths > 1e9f) return 0;
  return static_cast<std::int32_t>(tenths);
}

bool RollPrints(std::uint32_t roll, std::int32_t sideA, std::int32_t sideB) {
  // A side fits across the roll within 1 mm (10 tenths): 1520 passes on a roll of 1524. The 64-bit
  // subtraction keeps a side smaller than the roll from wrapping round.
  auto across = [roll](std::int32_t side) { return std::abs(static_cast<std::int64_t>(side) - roll) <= 10; };
  return roll != 0 && (across(sideA) || across(sideB));
}

std::string Millimetres(std::int32_t tenths) {
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// Empty when no roll fits, which PaperMismatch turns into its own wording.
std::string RollsFor(std::int32_t sideA, std::int32_t sideB) {
  std::string rolls;
  for (std::uint32_t roll : kRollWidths)
    if (RollPrints(roll, sideA, sideB))
      rolls += (rolls.empty() ? "" : " or ") + Millimetres(static_cast<std::int32_t>(roll));
  return rolls.empty() ? rolls : rolls + " mm";
}

PaperAsked AskedPaper(double widthPoints, double heightPoints, const JobOptions& options) {
  PaperAsked paper;
  paper.sideA = PointsToTenthMm(widthPoints);
  paper.sideB = PointsToTenthMm(heightPoints);
  paper.retained = !options.CustomSize() && options.SizeHas(".FullBleedRet");
  if (paper.retained) {
    // The margin comes off both edges, and a side smaller than its two margins stops at 0.
    paper.sideA = std::max(0, paper.sideA - 2 * kFullBleedMargin);
    paper.sideB = std::max(0, paper.sideB - 2 * kFullBleedMargin);
  }
  // One the print-path service refuses is no question of the printer's.
  std::int32_t first = 0, second = 0;
  // A true answer must mean that paperType is set, because it is dereferenced below. Otherwise the
  // type keeps its initial value.
  if (options.PaperTypeNumbers(&first, &second)) {
    paper.type = static_cast<std::uint32_t>(second);
    paper.typeText = *options.paperType;
  }
  return paper;
}

std::string PaperMismatch(const PaperAsked& paper, std::uint32_t loadedType, std::uint32_t loadedWidth,
                          const std::string& pageName) {
  // Type 1 accepts whatever type is loaded.
  const bool typeFits = paper.type == 1 || paper.type == loadedType;
  const bool widthFits = RollPrints(loadedWidth, paper.sideA, paper.sideB);
  if (typeFits && widthFits) return "";
  std::string asked;
  if (!typeFits) asked = "paper type " + std::to_string(paper.type) + " (NVSPaperType=" + paper.typeText + ")";
  if (!widthFits) {
    const std::string rolls = RollsFor(paper.sideA, paper.sideB);
    asked += std::string(asked.empty() ? "" : " and ") + "the page size " + pageName + " (" +
             Millimetres(paper.sideA) + " x " + Millimetres(paper.sideB) + " mm" +
             (paper.retained ? " inside its margins" : "") + ", " +
             (rolls.empty() ? std::string("which no roll of the printer prints") : "which needs the " + rolls + " roll") +
             ")";
  }
  return "The job asks for " + asked + ", which does not match the paper loaded in the printer (paper type " +
         std::to_string(loadedType) + " on a " + Millimetres(static_cast<std::int32_t>(loadedWidth)) + " mm roll)";
}

// 288 points at 300 dpi are 1200 pixels. Zero, negative, NaN and a million pixels or more give 0,
// so the cast stays in range.
unsigned PagePixels(double points, unsigned dpi) {
  double px = std::round(points * dpi / 72.0);
  return px > 0 && px < 1e6 ? static_cast<unsigned>(px) : 0;
}

namespace {

unsigned Pixels(double points, unsigned dpi) { return PagePixels(points, dpi); }

// One axis: the raster's part on the page and where it goes. `start` is
// where the filters put the raster (pixels from the page's first row or
// column), or -1 to centre it.
void Axis(unsigned raster, unsigned page, long start, unsigned* source, unsigned* length, unsigned* at) {
  // A raster too large is cropped evenly and `start` is ignored: 1210 on 1200 skips 5 pixels. A
  // smaller one is moved back if `start` would push it over the edge: 1000 on 1200 with start 250
  // goes to 200, centred to 100.
  if (raster >= page) {
    *source = (raster - page) / 2;
    *length = page;
    *at = 0;
    return;
  }
  *source = 0;
  *length = raster;
  long room = static_cast<long>(page - raster);
  *at = static_cast<unsigned>(start < 0 ? room / 2 : std::min(start, room));
}

}  // namespace

Placement PlaceRaster(unsigned rasterWidth, unsigned rasterHeight, unsigned dpi, double pageWidth, double pageHeight,
                      const double box[4]) {
  Placement p;
  p.pageWidth = Pixels(pageWidth, dpi);
  p.pageHeight = Pixels(pageHeight, dpi);
  // One pixel of rounding either way.
  const bool fits = rasterWidth <= p.pageWidth + 1 && rasterHeight <= p.pageHeight + 1;
  const bool fitsTurned = rasterWidth <= p.pageHeight + 1 && rasterHeight <= p.pageWidth + 1;
  // Turned only when that makes it fit and the orientations differ: 1800 x 1200 on a page of 1200
  // x 1800. The returned page sides are then swapped too. A raster that fits neither way stays
  // unturned and is cropped by Axis.
  if (!fits && fitsTurned && (rasterWidth > rasterHeight) != (p.pageWidth > p.pageHeight)) {
    p.turned = true;
    std::swap(p.pageWidth, p.pageHeight);
  }
  long left = -1, top = -1;
  // The box is left, bottom, right, top in points from the page's lower left corner. It places the
  // raster only when both sizes agree within 2 pixels, the sign that the raster covers just that
  // box; otherwise, or when turned, the raster is centred.
  if (!p.turned && box) {
    const long boxWidth = static_cast<long>(Pixels(box[2], dpi)) - static_cast<long>(Pixels(box[0], dpi));
    const long boxHeight = static_cast<long>(Pixels(box[3], dpi)) - static_cast<long>(Pixels(box[1], dpi));
    if (std::labs(boxWidth - static_cast<long>(rasterWidth)) <= 2 &&
        std::labs(boxHeight - static_cast<long>(rasterHeight)) <= 2 && box[0] >= 0 && box[3] <= pageHeight + 1) {
      left = static_cast<long>(Pixels(box[0], dpi));
      // Rows count from the top, so the offset is measured down from the upper edge: a box top of
      // 420 on a 432 point page at 300 dpi starts at row 50.
      top = static_cast<long>(Pixels(pageHeight - box[3], dpi));
    }
  }
  Axis(rasterWidth, p.pageWidth, left, &p.sourceX, &p.width, &p.x);
  Axis(rasterHeight, p.pageHeight, top, &p.sourceY, &p.height, &p.y);
  return p;
}

// copies[i] is the count for page i + 1, and 0 leaves the page out. Equal counts need each page
// listed once with plan.copies repeating them; otherwise the repeats are written out in files.
CopyPlan PlanCopies(const std::vector<unsigned>& copies, bool collate) {
  CopyPlan plan;
  unsigned same = 0, most = 0;
  int printed = 0;
  bool alike = true;
  for (unsigned c : copies) {
    if (c == 0) continue;
    if (same == 0) same = c;
    alike = alike && c == same;
    most = std::max(most, c);
    ++printed;
  }
  if (most == 0) return plan;
  const int pages = static_cast<int>(copies.size());
  // One page collated is the page's copies together.
  if (alike && (!collate || most == 1 || printed == 1)) {
    for (int n = 1; n <= pages; ++n)
      if (copies[n - 1] > 0) plan.files.push_back(n);
    plan.copies = same;
    return plan;
  }
  if (collate) {
    // Each round takes the pages that still have copies left: counts 2, 0, 1 give 1, 3, 1.
    // Uncollated they give 1, 1, 3.
    for (unsigned round = 1; round <= most; ++round)
      for (int n = 1; n <= pages; ++n)
        if (copies[n - 1] >= round) plan.files.push_back(n);
  } else {
    for (int n = 1; n <= pages; ++n) plan.files.insert(plan.files.end(), copies[n - 1], n);
  }
  return plan;
}

bool InPageRanges(const std::string& ranges, int page) {
  // Each range "a", "a-b", "a-" or "-b"; any other text takes every page.
  bool inside = false;
  std::size_t at = 0;
  // The end itself is still visited, so "1," yields an empty last range, which is other text and
  // takes every page.
  while (at <= ranges.size() && !ranges.empty()) {
    std::size_t end = ranges.find(',', at);
    if (end == std::string::npos) end = ranges.size();
    const std::string range = ranges.substr(at, end - at);
    const std::size_t dash = range.find('-');
    auto number = [](const std::string& text, long* out) {
      // Nine digits at most keep stol from overflowing.
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
      *out = std::stol(text);
      return true;
    };
    long first = 1, last = 0;
    if (dash == std::string::npos) {
      if (!number(range, &first)) return true;
      last = first;
    } else {
      const std::string a = range.substr(0, dash), b = range.substr(dash + 1);
      if ((a.empty() && b.empty()) || (!a.empty() && !number(a, &first)) || (!b.empty() && !number(b, &last)))
        return true;
      if (b.empty()) last = std::numeric_limits<long>::max();
    }
    // Page 0 or a backward range such as "5-3" counts as other text too.
    if (first < 1 || last < first) return true;
    // No early return on a match or a miss: a later malformed range still decides for every page,
    // so "2,x" takes page 5.
    inside = inside || (page >= first && page <= last);
    at = end + 1;
  }
  return ranges.empty() || inside;
}

}  // namespace qx770::printfilter
