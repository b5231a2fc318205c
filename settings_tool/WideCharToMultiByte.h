// The settings tool's own copy of the wide-text conversion of the
// Windows-style helpers, in its two forms (wide characters, 16-bit units).
// Neither converts anything: both return 0 and leave the output alone.
#pragma once

#include <cstdint>

int WideCharToMultiByte(unsigned int codePage, unsigned long flags, const wchar_t* wideText, int wideLength,
                        char* multiByteText, int multiByteSize, const char* defaultChar, int* usedDefaultChar);
int WideCharToMultiByte(unsigned int codePage, unsigned long flags, const std::uint16_t* wideText, int wideLength,
                        char* multiByteText, int multiByteSize, const char* defaultChar, int* usedDefaultChar);
