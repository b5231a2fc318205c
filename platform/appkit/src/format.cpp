#include "AppKit/AppKit.h"

std::string StringWithFormat(const char* format, std::initializer_list<FormatArg> args) {
  if (!format) return "(null)";
  std::string out;
  auto next = args.begin();
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    char c = p[1];
    if (c == '%') {
      out += '%';
      ++p;
    } else if (c == '@' || c == 's' || c == 'd') {
      out += next != args.end() ? (next++)->Text() : std::string("(null)");
      ++p;
    } else {
      out += '%';
    }
  }
  return out;
}
