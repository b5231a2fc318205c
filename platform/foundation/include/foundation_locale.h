// The user's preferred-language list, first entry first.
//
// Languages are BCP-47 style tags ("ja", "en-GB"). On this platform the list
// comes from LANGUAGE (a colon-separated list), else the first of LC_ALL,
// LC_MESSAGES and LANG that is set ("en_GB.UTF-8" becomes "en-GB"; "C" and
// "POSIX" become "en"). The list is never empty: without any setting it is
// {"en"}.
//
// QX770_PREFERRED_LANGUAGES (comma-separated tags, taken as they are) or
// SetPreferredLanguagesOverride replace the list, so tests and demo runs can
// choose the language of a whole process.
#pragma once

#include <string>
#include <vector>

namespace foundation {

std::vector<std::string> PreferredLanguages();

// Replaces the answer for this process; an empty list removes the override.
void SetPreferredLanguagesOverride(const std::vector<std::string>& languages);

// "en_GB.UTF-8@euro" -> "en-GB"; "C" / "POSIX" -> "en".
std::string LanguageTagFromPosix(const std::string& locale);

}  // namespace foundation
