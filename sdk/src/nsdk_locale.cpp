/*
 * Picks the user's first preferred language, with "en" for an empty list, and maps it to a number.
 */
#include "nsdk_locale.h"

#include "foundation_locale.h"
#include "nsdk_log.h"

std::string nsdk_locale::GetLocale() {
  std::vector<std::string> list = foundation::PreferredLanguages();
  std::string first = list.empty() ? std::string("en") : list.front();
  NSDK_LOGF(info, "locale = [%s]", first.c_str());
  return first;
}

int CommonLocaleUtility::GetLocale() {
  std::string lang = nsdk_locale().GetLocale();
  // Only the first two characters count, so "ja-JP" gives 1.
  std::string two = lang.substr(0, 2);
  if (two == "ja") return 1;
  if (two == "en") return 2;
  return 3;
}
