#include "foundation_locale.h"

#include <cstdlib>
#include <mutex>

namespace foundation {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_override;

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
}  // namespace

std::string LanguageTagFromPosix(const std::string& locale) {
  std::string tag = locale.substr(0, locale.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "en";
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

void SetPreferredLanguagesOverride(const std::vector<std::string>& languages) {
  std::lock_guard<std::mutex> g(g_mutex);
  g_override = languages;
}

std::vector<std::string> PreferredLanguages() {
  {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_override.empty()) return g_override;
  }
  std::vector<std::string> list = Split(Env("QX770_PREFERRED_LANGUAGES"), ',');
  if (!list.empty()) return list;
  for (const std::string& entry : Split(Env("LANGUAGE"), ':')) list.push_back(LanguageTagFromPosix(entry));
  if (!list.empty()) return list;
  for (const char* key : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = Env(key);
    if (!v.empty()) return {LanguageTagFromPosix(v)};
  }
  return {"en"};
}

}  // namespace foundation
