// Which pages a loaded roll prints at their size, how a rendered raster lies
// on its page, and how often each page of a job is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "job_options.h"

namespace qx770::printfilter {

// The widths of the printers' rolls, 0.1 mm.
inline constexpr std::uint32_t kRollWidths[] = {890, 1020, 1270, 1520, 2030, 2100};

// Points to 0.1 mm, truncated, as nvsd converts a page size.
std::int32_t PointsToTenthMm(double points);

// Whether a roll of this width (0.1 mm) prints a page of these sides (0.1 mm)
// at its size: the printer cuts prints across the whole roll, so one side of
// the page must lie across it, within a millimetre of its width.
bool RollPrints(std::uint32_t roll, std::int32_t sideA, std::int32_t sideB);

// The rolls that print such a page, "89 or 127 mm" ("" when none does).
std::string RollsFor(std::int32_t sideA, std::int32_t sideB);

// A width in 0.1 mm as millimetres ("152", "88.9").
std::string Millimetres(std::int32_t tenths);

// The paper a print asks of the printer, as the print server compares it
// with the loaded paper before the print starts.
struct PaperAsked {
  std::int32_t sideA = 0, sideB = 0;  // the print's sides, 0.1 mm
  bool retained = false;              // a retained full bleed: the sides less their margins
  std::uint32_t type = 1;             // the paper type asked (1: any)
  std::string typeText;               // the job's NVSPaperType ("" none)
};

// The full-bleed margin the print-path service takes when none is given
// (0.1 mm, on each side).
inline constexpr std::int32_t kFullBleedMargin = 17;

// The paper of a page of widthPoints x heightPoints points printed with
// these job options: NVSPaperType "A-B" (as the print-path service takes
// it) asks for paper type B; a page size (PageSize, else media) holding
// ".FullBleedRet" keeps a margin on each side, unless the size is a custom
// one (JobOptions::CustomSize).
PaperAsked AskedPaper(double widthPoints, double heightPoints, const JobOptions& options);

// Why the loaded paper (its type and roll width, 0.1 mm) does not take the
// print as the printer judges it (the type asked is any or the loaded one,
// and one of the print's sides lies across the roll), naming the paper asked
// (`pageName`: its page size) and the paper loaded; "" when it takes it.
std::string PaperMismatch(const PaperAsked& paper, std::uint32_t loadedType, std::uint32_t loadedWidth,
                          const std::string& pageName);

// A page's side of `points` in pixels at `dpi` (rounded; 0 when there is
// no such page).
unsigned PagePixels(double points, unsigned dpi);

// Where a rendered raster lies on a white page of the page's size at the
// raster's resolution.
struct Placement {
  unsigned pageWidth = 0, pageHeight = 0;  // pixels of the page
  bool turned = false;                     // the page lies turned (landscape raster)
  // The raster's part that is on the page (sourceX/Y: its first column and
  // row, width x height pixels), placed at column x, row y of the page.
  unsigned sourceX = 0, sourceY = 0, width = 0, height = 0;
  unsigned x = 0, y = 0;
};

// The raster (rasterWidth x rasterHeight pixels at dpi) of a page of
// pageWidth x pageHeight points whose imaging box (left, bottom, right, top;
// points from the page's lower left corner) says where the filters put it.
// A raster that is wider than tall on a page that is taller than wide (or the
// other way round) and fits only the page turned is placed on the turned
// page; a box that does not agree with the raster's size is ignored and the
// raster centred; a raster larger than the page keeps its middle.
Placement PlaceRaster(unsigned rasterWidth, unsigned rasterHeight, unsigned dpi, double pageWidth, double pageHeight,
                      const double box[4]);

// The largest page a queue takes: its PPD's largest page (a custom size
// included) at the PPD's highest resolution, in pixels (one more either way
// for the renderer's rounding). The filter writes, and the backend spools,
// no page past it, whatever the raster's own size and resolution.
struct PageBound {
  unsigned long long longSide = 0, shortSide = 0;
  unsigned dpi = 0;
};
// The bound of the queue whose PPD the scheduler names (its PPD variable);
// false with the job's message when there is none or it cannot be read.
bool ReadPageBound(PageBound* bound, std::string* why);
// Why a page of width x height pixels (8-bit RGB, three bytes a pixel) is
// past the bound, either way round, in words naming its size and the bound
// ("13331 x 19998 pixels (799.8 MB) is larger than the queue's largest page
// (2481 x 3510 pixels at 300 dpi, 26.1 MB)"); "" when it is within it.
std::string PastPageBound(unsigned long long width, unsigned long long height, const PageBound& bound);

// How a job's pages go to the printer: the page each page file holds (pages
// numbered from 1, the files in print order) and how many copies of every
// page file the printer makes.
struct CopyPlan {
  std::vector<int> files;
  unsigned copies = 1;
  bool operator==(const CopyPlan&) const = default;
};

// The plan for pages that ask for copies[n - 1] prints of page n (0: the
// page is not printed). When every printed page asks for the same number,
// each page is one file printed that many times, unless the copies of
// several pages are collated: then the set of pages follows itself as
// often, one print each.
// Pages that ask for different numbers become a file per print, each page's
// prints together (collated: one print of every page still due, round by
// round).
CopyPlan PlanCopies(const std::vector<unsigned>& copies, bool collate);

// Whether page n (from 1) lies in a "page-ranges" value such as "1-3,5,8-"
// (an empty value, or one that is not such a list, takes every page).
bool InPageRanges(const std::string& ranges, int page);

}  // namespace qx770::printfilter
