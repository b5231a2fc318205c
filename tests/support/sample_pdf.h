// Small PDF documents for print-queue tests: 4x6 pages, each painted by a
// few content-stream operators of its own.
#pragma once

#include <string>
#include <vector>

namespace qx770::test {

// A PDF document of 4x6 pages (288 x 432 points), one page per content
// stream (for example "0.9 0.2 0.1 rg 20 20 248 392 re f").
std::string FourBySixPdf(const std::vector<std::string>& pageContents);

// Writes FourBySixPdf(pageContents) to `path`; false when it cannot.
bool WriteFourBySixPdf(const std::string& path, const std::vector<std::string>& pageContents);

}  // namespace qx770::test
