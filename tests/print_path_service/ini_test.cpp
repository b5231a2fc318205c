// nvsd's settings-file reader.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "GetIniString.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

// Runs GetIniString over small settings texts, rewritten to one file under a temporary root, and
// checks both its return value and the output string. A missing key or section returns false yet
// still writes the caller's default. The second test covers calls with no file or a null argument,
// which also return false but must not write the output.
TEST(NvsdIni, FindsTheExactKeyInsideItsSectionOnly) {
  qx770::test::TempRoot root;
  std::string path = root.root() + "/ModulePath.INI";
  struct Case {
    const char* name;
    std::string content;
    bool found;
    // Expected output even when found is false: then it is the default passed in, "dflt".
    std::string value;
  };
  // Longer than the 255 characters named below, so a value cut at that length would fail the
  // comparison.
  const std::string longValue(400, 'v');
  const std::vector<Case> cases = {
      {"plain", "[Library]\nPath=/a/b.dylib\n", true, "/a/b.dylib"},
      {"carriage returns", "[Library]\r\nPath=/a/b\r\n", true, "/a/b"},
      {"last line without line end", "[Library]\nPath=/a/b", true, "/a/b"},
      {"value with '=' and spaces", "[Library]\nPath=/x y/a=b\n", true, "/x y/a=b"},
      {"a longer key before it", "[Library]\nPathX=/wrong\nPath=/right\n", true, "/right"},
      {"only a longer key", "[Library]\nPathX=/wrong\n", false, "dflt"},
      {"only in another section", "[Library]\nOther=1\n[Peer]\nPath=/wrong\n", false, "dflt"},
      {"section after another", "[Peer]\nPath=/wrong\n[Library]\nPath=/right\n", true, "/right"},
      {"section name compared with case", "[library]\nPath=/a\n", false, "dflt"},
      {"key compared with case", "[Library]\npath=/a\n", false, "dflt"},
      {"empty value", "[Library]\nPath=\n", true, ""},
      {"no section", "Path=/a\n", false, "dflt"},
      // A line over 255 characters stays one line: its tail is no key.
      {"long line", "[Library]\nX=" + std::string(300, 'x') + "Path=/wrong\n", false, "dflt"},
      {"long value", "[Library]\nPath=" + longValue + "\n", true, longValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::trunc) << c.content; }
    // Reset per case, so the "empty value" row passes only if the reader really stored an empty
    // string.
    std::string out = "untouched";
    EXPECT_EQ(GetIniString(path.c_str(), "Library", "Path", "dflt", &out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

TEST(NvsdIni, MissingArgumentsOrFileLeaveTheOutputAlone) {
  std::string out = "untouched";
  EXPECT_FALSE(GetIniString("/nonexistent/ModulePath.INI", "Library", "Path", "d", &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(GetIniString(nullptr, "Library", "Path", "d", &out));
  EXPECT_FALSE(GetIniString("/etc/hostname", nullptr, "Path", "d", &out));
  EXPECT_FALSE(GetIniString("/etc/hostname", "Library", nullptr, "d", &out));
  EXPECT_FALSE(GetIniString("/etc/hostname", "Library", "Path", "d", nullptr));
  // Nothing resets the string in between, so this one check covers all the null-argument calls
  // above.
  EXPECT_EQ(out, "untouched");
}

}  // namespace
