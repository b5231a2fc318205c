// A minimal reader of nvsd's settings file.
#pragma once

#include <string>

// Looks `key` up in `section` of the INI file `path`. The section starts at
// its header line "[section]" and ends at the next header; a line belongs to
// the key when the text before its first "=" is exactly the key. The value is
// the rest of the line after that "=", without the line end. Lines may be of
// any length. Returns true when the key was found; otherwise `output` gets
// `defaultValue` when the file could be read, and is left alone when an
// argument is missing or the file cannot be opened.
bool GetIniString(const char* path, const char* section, const char* key, const char* defaultValue,
                  std::string* output);
