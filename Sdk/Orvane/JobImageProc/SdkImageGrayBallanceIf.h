// The adapter to the gray-balance library libSelvane: Initialize builds the
// three 256-entry tables (red, green, blue) of a printer job from the
// printer, the loaded paper and, for prints of the printer-driver path, the
// user's colour adjustments; ConvertProc turns a band's 8-bit RGB pixels into
// three planes of 12-bit levels through them.
#pragma once

#include <cstdint>

#include "CPrintInfo.h"
#include "SdkImageRecords.h"
#include "nsdk_store_types.h"

class SdkImageGrayBallanceIf {
 public:
  SdkImageGrayBallanceIf() = default;
  // Closes the library.
  ~SdkImageGrayBallanceIf();
  SdkImageGrayBallanceIf(const SdkImageGrayBallanceIf&) = delete;
  SdkImageGrayBallanceIf& operator=(const SdkImageGrayBallanceIf&) = delete;

  // Opens the library (once) and builds the job's tables: 0, or 1 (the
  // previous tables are kept).
  std::uint32_t Initialize(const CPrintInfo* print, const VQSSTR_PaperInfo* paper);
  // Makes the band's three gray planes from its RGB pixels (a driver print's
  // saturation first): 0, or 1 (no plane left allocated).
  std::uint32_t ConvertProc(BandInfo* band, const CPrintInfo* print);
  // Applies the tables to width x lines pixels: 0.
  std::uint32_t ConvGrayBarance(const unsigned char* rgb, std::uint32_t width, std::uint32_t lines,
                                std::uint16_t* const planes[3]);

  // Looks up `pixels` interleaved 8-bit RGB pixels in three 256-entry tables
  // into three planes (red, green, blue).
  static void ApplyTables(const std::uint16_t (*tables)[256], const unsigned char* rgb, std::uint64_t pixels,
                          std::uint16_t* const planes[3]);

  // The table mode a print asks for (1 or 2).
  static std::uint32_t TableMode(const CPrintInfo& print);
  const std::uint16_t* Table(int channel) const { return m_tables[channel]; }

 private:
  void* m_library = nullptr;
  std::uint16_t m_tables[3][256] = {};
};
