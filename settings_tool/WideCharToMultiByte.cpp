#include "WideCharToMultiByte.h"

int WideCharToMultiByte(unsigned int, unsigned long, const wchar_t*, int, char*, int, const char*, int*) { return 0; }

int WideCharToMultiByte(unsigned int, unsigned long, const std::uint16_t*, int, char*, int, const char*, int*) {
  return 0;
}
