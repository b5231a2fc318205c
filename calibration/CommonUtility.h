// The calibration library's own helpers: its settings reader, its copy of
// strcpy_s, text-to-number conversion independent of the process locale, and
// the error messages the library prints for bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace ostrel {

// Copies the zero-terminated source with its terminator when its length is
// below the capacity and returns 0; otherwise copies nothing and returns
// all bits set.
uint32_t strcpy_s(char* destination, size_t capacity, const char* source);

// Usual text-to-number conversion in the "C" locale: leading white space is
// skipped, conversion stops at the first character that cannot continue the
// number, text that does not start with a number reads as 0.
double TextToDouble(const char* text);
// The same for an unsigned decimal integer; a minus sign or a value too
// large for 64 bits gives the largest 64-bit value.
uint64_t TextToUnsigned(const char* text);

// Whole-text conversions for settings values (surrounding white space
// allowed); false when the text is not entirely one number.
bool ParseDouble(const std::string& text, double* value);
bool ParseInt(const std::string& text, int32_t* value);

// One error line on the standard error stream: "libOstrel: <where>: <text>".
void ReportError(const char* where, const std::string& text);

// The settings file of the library: an INI file read into a tree of
// (section, key, text value).
class CommonUtility {
 public:
  static constexpr size_t kPathCapacity = 259;

  CommonUtility();

  // Forgets the file read before, then reads the file at path. False when
  // the file does not exist, cannot be parsed (a duplicate section or key,
  // a line without "="), or its path does not fit.
  bool Initialize(const char* path);

  // The value at section and key ("names match exactly"); 0 / 0.0 when it is
  // missing, not a number, or on any failure.
  double GetDoubleIniFileValue(const char* section, const char* key) const;
  int32_t GetIntIniFileValue(const char* section, const char* key) const;

  const char* path() const { return iniPath; }

 private:
  bool Lookup(const char* section, const char* key, std::string* value) const;

  boost::property_tree::ptree tree;
  char iniPath[kPathCapacity];
};

}  // namespace ostrel
