// The user's language, which picks the error-message table.
#pragma once

#include <string>

class nsdk_locale {
 public:
  nsdk_locale() = default;
  ~nsdk_locale() = default;
  // The first language of the user's preferred-language list ("ja", "en-GB"),
  // UTF-8; logged at info.
  std::string GetLocale();
};

class CommonLocaleUtility {
 public:
  CommonLocaleUtility() = default;
  ~CommonLocaleUtility() = default;
  // 1 Japanese, 2 English, 3 any other language; only the first two
  // characters count, upper and lower case distinguished.
  static int GetLocale();
};
