// Small PDF and PostScript documents for print-queue tests: 4x6 pages, each
// painted by a few operators of its own.
#pragma once

#include <string>
#include <vector>

namespace qx770::test {

// A PDF document of 4x6 pages (288 x 432 points), one page per content
// stream (for example "0.9 0.2 0.1 rg 20 20 248 392 re f").
std::string FourBySixPdf(const std::vector<std::string>& pageContents);

// Writes FourBySixPdf(pageContents) to `path`; false when it cannot.
bool WriteFourBySixPdf(const std::string& path, const std::vector<std::string>& pageContents);

// A PostScript document (DSC-conforming) of 4x6 pages, one page per
// painting (for example "0.9 0.2 0.1 setrgbcolor 20 20 248 392 rectfill").
std::string FourBySixPostScript(const std::vector<std::string>& pagePaintings);

// Writes FourBySixPostScript(pagePaintings) to `path`; false when it cannot.
bool WriteFourBySixPostScript(const std::string& path, const std::vector<std::string>& pagePaintings);

}  // namespace qx770::test
