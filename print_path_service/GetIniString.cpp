/*
 * Finds one setting by reading the file from the top on each call, with nothing cached, and stops
 * at the first match. When a key is repeated the first line wins, and a section whose header
 * appears twice is searched in both places.
 */
#include "GetIniString.h"

#include <cstdio>
#include <cstring>

namespace {

// Reads one line of any length without its line end; false at the end of the
// file.
bool ReadLine(std::FILE* f, std::string* line) {
  line->clear();
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    // Tells an empty line, which still had its '\n', from the end of the file; a last line without
    // '\n' counts as well.
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!any) return false;
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  return true;
}

}  // namespace

bool GetIniString(const char* path, const char* section, const char* key, const char* defaultValue,
                  std::string* output) {
  if (!path || !section || !key || !output) return false;
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  const std::string header = std::string("[") + section + "]";
  std::string line;
  bool inSection = false;
  bool found = false;
  while (ReadLine(f, &line)) {
    if (!line.empty() && line[0] == '[') {
      inSection = line.compare(0, header.size(), header) == 0;
      continue;
    }
    if (!inSection) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.compare(0, eq, key) != 0) continue;
    *output = line.substr(eq + 1);
    found = true;
    break;
  }
  std::fclose(f);
  if (!found) *output = defaultValue ? defaultValue : "";
  return found;
}
