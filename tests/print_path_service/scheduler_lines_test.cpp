// The one writer of the lines the scheduler reads from the print queue's
// programs: whatever text comes from outside becomes one line of printable
// characters after its keyword, so that nothing a user sends starts a line
// the scheduler would take as the program's own; and which page-size names
// are plain enough to be echoed.
#include "scheduler_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scheduler_lines_check.h"

namespace QX770_UNITY_ID {

using namespace qx770::printfilter;

// Whether `text` is well-formed UTF-8 (no stray byte, nothing cut short).
bool WellFormed(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80                 ? 1
                          : c >= 0xC2 && c <= 0xDF ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(SchedulerLines, OutsideTextBecomesOneLineOfPrintableCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string line;  // the text as written; empty: only the line's shape is checked
  };
  const std::string longName(64, 'a');
  std::string tenKb;
  for (int i = 0; i < 10000; ++i) tenKb += static_cast<char>('a' + i % 26);
  std::string accents = "x";  // then 2-byte characters, so that the bound falls inside one
  for (int i = 0; i < 2001; ++i) accents += "\xC3\xA9";
  const std::vector<Case> cases = {
      {"plain words", "The page size 4x6 (101.6 x 152.4 mm)", "The page size 4x6 (101.6 x 152.4 mm)"},
      {"a newline", "A4\nSTATE: paused\nINFO: x", "A4 STATE: paused INFO: x"},
      {"a carriage return", "A4\rSTATE: paused", "A4 STATE: paused"},
      {"a forged state", "\nSTATE: paused\n", " STATE: paused "},
      {"a forged PPD", "\nPPD: DefaultPageSize=6x8\n", " PPD: DefaultPageSize=6x8 "},
      {"a forged attribute", "\nATTR: printer-info=x\n", " ATTR: printer-info=x "},
      {"CSI", "\x1B[2J\x1B[1;31mred\x1B[0m", "red"},
      {"CSI cut by a newline", "a\x1B[1;3\nSTATE: paused", "a STATE: paused"},
      {"OSC to BEL",
       "\x1B]0;title\x07"
       "after",
       "after"},
      {"OSC to ST", "\x1B]8;;http://x\x1B\\link", "link"},
      {"OSC cut by a newline", "\x1B]0;title\nPPD: x", " PPD: x"},
      {"other ESC pairs",
       "a\x1B"
       "cb\x1B(Bc\x1B",
       "abc"},
      {"a 64-byte name", longName, longName},
      {"invalid UTF-8", "a\xFF\xC3(b\xE0\x80\x80\xED\xA0\x80", ""},
      {"a NUL", std::string("a\0b", 3), "a b"},
      {"DEL",
       "a\x7F"
       "b",
       "a b"},
      {"C1 controls",
       "a\xC2\x85"
       "b\xC2\x9B"
       "31m\xC2\x9D",
       "a b 31m "},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a b "},
      {"other characters kept",
       "Gr\xC3\xB6\xC3\x9F"
       "e 4\xC3\x97"
       "6 \xE2\x82\xAC \xF0\x9F\x96\xA8",
       "Gr\xC3\xB6\xC3\x9F"
       "e 4\xC3\x97"
       "6 \xE2\x82\xAC \xF0\x9F\x96\xA8"},
      {"a 10 kB text", tenKb, tenKb.substr(0, kLineTextMax)},
      {"a long text of 2-byte characters", accents, accents.substr(0, kLineTextMax - 1)},
      {"a long text with a newline past the bound", tenKb + "\nSTATE: paused", tenKb.substr(0, kLineTextMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = OneLine(c.text);
    if (!c.line.empty()) {
      EXPECT_EQ(text, c.line);
    }
    EXPECT_LE(text.size(), kLineTextMax);
    EXPECT_TRUE(WellFormed(text)) << text;
    for (Keyword keyword : {Keyword::state, Keyword::attr, Keyword::ppd, Keyword::info, Keyword::error,
                            Keyword::warning, Keyword::page, Keyword::debug}) {
      const std::string line = LineOf({keyword, c.text});
      EXPECT_EQ(line, std::string(KeywordName(keyword)) + ": " + text + "\n");
      EXPECT_EQ(line.find('\n'), line.size() - 1) << "exactly one line";
      if (keyword != Keyword::state && keyword != Keyword::attr && keyword != Keyword::ppd)
        qx770::test::ExpectOnlySchedulerLines(line);
    }
  }
  // Invalid bytes each stand as U+FFFD.
  EXPECT_EQ(OneLine("a\xFF"
                    "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(OneLine("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "an overlong '/'";
  // Several lines written together stay apart, each its own.
  EXPECT_EQ(LinesOf({{Keyword::state, "-offline-report"}, {Keyword::info, "x\nSTATE: paused"}}),
            "STATE: -offline-report\nINFO: x STATE: paused\n");
}

TEST(SchedulerLines, OnlyPlainPageSizeNamesAreEchoed) {
  struct Case {
    std::string name;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"4x6", true},
      {"4x6.FullBleedRet", true},
      {"w288h432.FullBleedAE", true},
      {"Custom.101.6x152.4mm_A-B", true},
      {std::string(kPlainNameMax, 'a'), true},
      {"", false},
      {std::string(kPlainNameMax + 1, 'a'), false},
      {"A4\nSTATE: paused\nINFO: x", false},
      {"4x6 borderless", false},
      {"4x6\x1B[2J", false},
      {"Gr\xC3\xB6\xC3\x9F"
       "e",
       false},
      {std::string("A4\0x", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainName(c.name), c.plain) << c.name;
}

}  // namespace QX770_UNITY_ID
