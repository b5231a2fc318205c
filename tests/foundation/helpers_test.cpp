// Windows-style helpers, the local-time record, the event-sort key and the
// user's language.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "MacAPIfunc.h"
#include "foundation_locale.h"
#include "log_capture.h"
#include "nsdk_locale.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

// Each row drives both functions with the same arguments, and each gets its own buffer holding
// dest.
struct CopyCase {
  const char* dest;  // initial content
  std::size_t size;
  const char* src;
  int strcpyRc;
  const char* afterCopy;
  int strcatRc;
  const char* afterCat;
};

// The size counts the terminator: nine characters fit in 10, ten do not. For appending, 4 + 5 + 1
// = 10 fits in 10 but not in 9. A refused call returns -1 and leaves the destination as it was,
// and size 0 refuses even an empty source.
TEST(Helpers, BoundedStringCopies) {
  const CopyCase cases[] = {
      {"old", 10, "123456789", 0, "123456789", -1, "old"},
      {"old", 10, "1234567890", -1, "old", -1, "old"},
      {"abcd", 10, "efghi", 0, "efghi", 0, "abcdefghi"},
      {"abcd", 9, "efghi", 0, "efghi", -1, "abcd"},
      {"", 1, "", 0, "", 0, ""},
      {"x", 0, "", -1, "x", -1, "x"},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
    // The arrays are larger than every size in the table, so the size passed in is the limit under
    // test.
    char a[32], b[32];
    std::strcpy(a, c.dest);
    std::strcpy(b, c.dest);
    EXPECT_EQ(strcpy_s(a, c.size, c.src), c.strcpyRc);
    EXPECT_STREQ(a, c.afterCopy);
    EXPECT_EQ(strcat_s(b, c.size, c.src), c.strcatRc);
    EXPECT_STREQ(b, c.afterCat);
  }
  char d[4] = "abc";
  // Null pointers give EINVAL, not the -1 of a text that does not fit.
  EXPECT_EQ(strcat_s(nullptr, 4, "x"), EINVAL);
  EXPECT_EQ(strcat_s(d, 4, nullptr), EINVAL);
  EXPECT_EQ(strcpy_s(nullptr, 4, "x"), EINVAL);
}

TEST(Helpers, MemcpyChecksInOrder) {
  char dst[8] = "1234567";
  const char src[8] = "abcdefg";
  EXPECT_EQ(memcpy_s(nullptr, 2, src, 4), EINVAL);  // null before size
  EXPECT_EQ(memcpy_s(dst, 8, nullptr, 4), EINVAL);
  EXPECT_EQ(memcpy_s(dst, 3, src, 4), ERANGE);
  EXPECT_STREQ(dst, "1234567");
  EXPECT_EQ(memcpy_s(dst, 8, src, 0), 0);
  EXPECT_STREQ(dst, "1234567");
  // A count equal to the destination size is allowed. Just four bytes change and no terminator is
  // added, so "567" stays behind them.
  EXPECT_EQ(memcpy_s(dst, 4, src, 4), 0);
  EXPECT_STREQ(dst, "abcd567");
}

TEST(Helpers, FopenReportsAndStores) {
  qx770::test::TempRoot root;
  // This marker is compared but never dereferenced; it tells a stored null from a pointer left
  // alone.
  std::FILE* f = reinterpret_cast<std::FILE*>(0x1);
  // A failed open stores null, whereas the null arguments below return EINVAL and keep the marker.
  EXPECT_EQ(fopen_s(&f, (root.root() + "/missing").c_str(), "r"), -1);
  EXPECT_EQ(f, nullptr);
  f = reinterpret_cast<std::FILE*>(0x1);
  EXPECT_EQ(fopen_s(&f, nullptr, "r"), EINVAL);
  EXPECT_EQ(fopen_s(&f, "x", nullptr), EINVAL);
  EXPECT_EQ(f, reinterpret_cast<std::FILE*>(0x1));
  EXPECT_EQ(fopen_s(nullptr, "x", "r"), EINVAL);
  ASSERT_EQ(fopen_s(&f, (root.root() + "/new").c_str(), "w"), 0);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

TEST(Helpers, LocalTimeRecord) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The wanted values assume the UTC zone set above. Months count from 1, the weekday (0 for
  // Sunday) comes before the day, and microseconds are cut, not rounded: 42999 gives 42 and 999999
  // gives 999.
  struct Case {
    time_t secs;
    long usec;
    _SYSTEMTIME want;
  } cases[] = {
      // Sunday 2015-03-01 09:05:07.042
      {1425200707, 42999, {2015, 3, 0, 1, 9, 5, 7, 42}},
      // Saturday 2026-12-12 23:59:59.999
      {1797119999, 999999, {2026, 12, 6, 12, 23, 59, 59, 999}},
  };
  for (const Case& c : cases) {
    struct timeval tv {c.secs, c.usec};
    _SYSTEMTIME t{};
    SystemTimeFrom(tv, &t);
    EXPECT_EQ(std::memcmp(&t, &c.want, sizeof t), 0) << t.wYear << "-" << t.wMonth << "-" << t.wDay << " dow "
                                                     << t.wDayOfWeek << " " << t.wHour << ":" << t.wMinute << ":"
                                                     << t.wSecond << "." << t.wMilliseconds;
  }
  struct tm tmv {};
  time_t v = 1425200707;
  EXPECT_EQ(localtime_s(&tmv, &v), 0);
  EXPECT_EQ(tmv.tm_wday, 0);
  _SYSTEMTIME now{};
  GetLocalTime(&now);
  // The clock moves on, so only bounds can be checked.
  EXPECT_GE(now.wYear, 2024);
  EXPECT_LT(now.wMilliseconds, 1000);
}

TEST(EventSortKey, NewestFirstThenLowerLevel) {
  _SYSTEMTIME t{2015, 3, 0, 1, 9, 5, 7, 42};
  // The key is the year in four digits, five two-digit fields and three digits of milliseconds,
  // without the weekday. Zero padding makes text order equal time order.
  EXPECT_EQ(MakeTimeKey(t), "20150301090507042");
  cell a{1, 3, "20150301090507041"}, b{2, 5, "20150301090507041"}, c{3, 1, "20150301090507040"},
      d{4, 9, "20150301090507042"};
  // Both have the same time, so the lower second field, 3 against 5, ranks higher.
  EXPECT_TRUE(a > b);
  EXPECT_FALSE(b > a);
  EXPECT_TRUE(a > c);
  EXPECT_TRUE(c < a);
  cell e{5, 3, "20150301090507041"};
  // Equal time and level make neither greater, as std::sort requires of its comparison.
  EXPECT_FALSE(a > e);
  EXPECT_FALSE(e > a);
  // The shorter key is the smaller one, although its lower level would win if the times tied.
  cell prefix{6, 0, "2015030109050704"};
  EXPECT_TRUE(c > prefix);
  std::vector<cell> list{c, b, d, a};
  std::sort(list.begin(), list.end(), std::greater<cell>());
  std::vector<std::uint32_t> order;
  for (const cell& x : list) order.push_back(x.code);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{4, 1, 2, 3}));
}

struct LocaleCase {
  std::vector<std::string> languages;
  int code;
};

// Matching is case-sensitive, so "EN" gives 3, the code for any other language. A later entry is
// not consulted: "fr-FR" before "ja" also gives 3.
TEST(Locale, FirstPreferredLanguageDecides) {
  qx770::test::TempRoot root;
  qx770::test::LogCapture log(root);
  const LocaleCase cases[] = {{{"ja"}, 1},     {{"ja-JP", "en"}, 1}, {{"en-GB"}, 2}, {{"en-US"}, 2},
                              {{"EN"}, 3},     {{"fr-FR", "ja"}, 3}, {{"j"}, 3},     {{"zh-Hans"}, 3}};
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.languages.front());
    foundation::SetPreferredLanguagesOverride(c.languages);
    EXPECT_EQ(CommonLocaleUtility::GetLocale(), c.code);
    // This class returns the whole tag, where CommonLocaleUtility reduces it to a number.
    EXPECT_EQ(nsdk_locale().GetLocale(), c.languages.front());
  }
  // The override outlasts a single call, so it is emptied here before other tests read the
  // environment.
  foundation::SetPreferredLanguagesOverride({});
  EXPECT_TRUE(log.Contains("nsdk_locale::GetLocale()locale = [ja-JP]"));
}

// LANGUAGE and LC_ALL each win over LANG. The encoding is dropped and the underscore becomes a
// hyphen, so "ja_JP.eucJP" gives "ja-JP"; "C" or nothing set gives "en".
TEST(Locale, PlatformListFromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lcAll;
    const char* lang;
    const char* first;
  } cases[] = {
      {"ja:en", nullptr, "en_US.UTF-8", "ja"}, {nullptr, "en_GB.UTF-8", "ja_JP.UTF-8", "en-GB"},
      {nullptr, nullptr, "ja_JP.eucJP", "ja-JP"}, {nullptr, nullptr, "C", "en"},
      {nullptr, nullptr, nullptr, "en"},
  };
  // Values inherited from the shell would decide the result, including LC_MESSAGES, which no case
  // sets.
  for (const char* k : {"QX770_PREFERRED_LANGUAGES", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(k);
  for (const Case& c : cases) {
    auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lcAll);
    set("LANG", c.lang);
    EXPECT_EQ(foundation::PreferredLanguages().front(), c.first);
  }
  ::setenv("QX770_PREFERRED_LANGUAGES", "fr-FR,ja", 1);
  // This variable separates its entries with commas, LANGUAGE with colons.
  EXPECT_EQ(foundation::PreferredLanguages(), (std::vector<std::string>{"fr-FR", "ja"}));
  EXPECT_EQ(CommonLocaleUtility::GetLocale(), 3);
  ::unsetenv("QX770_PREFERRED_LANGUAGES");
  EXPECT_EQ(foundation::LanguageTagFromPosix("en_GB.UTF-8@euro"), "en-GB");
}

}  // namespace
