/*
 * Reads an INI file into a property tree and converts text to numbers under fixed rules.
 * Initialize has to succeed before the getters can find anything; they fetch text through Lookup
 * and convert it with ParseDouble or ParseInt. Every failure on that path ends as 0, so a caller
 * cannot tell a missing value from a stored 0. The Text functions accept a number followed by
 * other characters, while the Parse functions refuse it.
 */
#include "CommonUtility.h"

#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>

#include <boost/property_tree/ini_parser.hpp>

namespace ostrel {

namespace {

// Created once, on the first call, and kept for the life of the process. It is null if newlocale
// fails; callers then fall back to strtod, which follows the process locale and may expect another
// decimal sign.
locale_t CLocale() {
  static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool OnlySpace(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') ++p;
  return *p == '\0';
}

}  // namespace

uint32_t strcpy_s(char* destination, size_t capacity, const char* source) {
  if (destination == nullptr || source == nullptr) return 0xFFFFFFFFu;
  size_t len = std::strlen(source);
  // Equality is refused too, because the terminator needs a place: capacity 4 takes "abc" but not
  // "abcd".
  if (len >= capacity) return 0xFFFFFFFFu;
  std::memcpy(destination, source, len + 1);
  return 0;
}

double TextToDouble(const char* text) {
  locale_t loc = CLocale();
  if (loc == static_cast<locale_t>(0)) return std::strtod(text, nullptr);
  return ::strtod_l(text, nullptr, loc);
}

uint64_t TextToUnsigned(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\f' || *p == '\v') ++p;
  if (*p == '-') return UINT64_MAX;
  if (*p == '+') ++p;
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    unsigned digit = static_cast<unsigned>(*p - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. The step fits
    // exactly when value is at most (UINT64_MAX - digit) / 10.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

bool ParseDouble(const std::string& text, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  locale_t loc = CLocale();
  double v = loc != static_cast<locale_t>(0) ? ::strtod_l(begin, &end, loc) : std::strtod(begin, &end);
  // strtod also accepts "inf" and "nan" and returns infinity on overflow, so a finite result is
  // required separately. OnlySpace turns away text such as "1.5x".
  if (end == begin || !OnlySpace(end) || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

bool ParseInt(const std::string& text, int32_t* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an earlier error would otherwise look
  // like one here.
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  if (end == begin || !OnlySpace(end) || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

void ReportError(const char* where, const std::string& text) {
  std::fprintf(stderr, "libOstrel: %s: %s\n", where, text.c_str());
}

CommonUtility::CommonUtility() { iniPath[0] = '\0'; }

bool CommonUtility::Initialize(const char* path) {
  // Cleared before any check, so a failed call does not leave the former file's values readable.
  tree.clear();
  iniPath[0] = '\0';
  if (path == nullptr) return false;
  struct stat st;
  if (::stat(path, &st) != 0) {
    ReportError("CommonUtility::Initialize()", std::string("settings file not found: ") + path);
    return false;
  }
  // A directory or a pipe also passes stat, and opening a pipe could wait for a writer.
  if (!S_ISREG(st.st_mode)) {
    ReportError("CommonUtility::Initialize()", std::string("settings file is not a regular file: ") + path);
    return false;
  }
  try {
    std::ifstream in(path);
    if (!in) {
      ReportError("CommonUtility::Initialize()", std::string("cannot open settings file: ") + path);
      return false;
    }
    boost::property_tree::ptree parsed;
    boost::property_tree::ini_parser::read_ini(in, parsed);
    // The parser works on a local tree, which is taken over only when the whole file was read.
    tree.swap(parsed);
  } catch (const std::exception& e) {
    ReportError("CommonUtility::Initialize()", std::string("cannot parse ") + path + ": " + e.what());
    tree.clear();
    return false;
  }
  // With its terminator a path of 258 characters still fits. On failure the tree is dropped again,
  // so values and path are either both present or both absent.
  if (strcpy_s(iniPath, kPathCapacity, path) != 0) {
    ReportError("CommonUtility::Initialize()", std::string("settings path too long: ") + path);
    tree.clear();
    return false;
  }
  return true;
}

bool CommonUtility::Lookup(const char* section, const char* key, std::string* value) const {
  if (section == nullptr || key == nullptr) return false;
  // A dot inside a section or key name would split the path further, so such names are not found.
  try {
    // Section and key are addressed as "section.key".
    boost::property_tree::ptree::path_type path(std::string(section) + "." + key, '.');
    auto found = tree.get_optional<std::string>(path);
    if (!found) return false;
    *value = *found;
    return true;
  } catch (...) {
    return false;
  }
}

double CommonUtility::GetDoubleIniFileValue(const char* section, const char* key) const {
  std::string text;
  double value = 0.0;
  if (!Lookup(section, key, &text) || !ParseDouble(text, &value)) return 0.0;
  return value;
}

int32_t CommonUtility::GetIntIniFileValue(const char* section, const char* key) const {
  std::string text;
  int32_t value = 0;
  // The whole text must be an integer: a setting of "12.5" reads as 0 here, not as 12.
  if (!Lookup(section, key, &text) || !ParseInt(text, &value)) return 0;
  return value;
}

}  // namespace ostrel
