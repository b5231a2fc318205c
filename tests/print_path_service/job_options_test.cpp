// What the scheduler gives a queue's programs, read the one way the filter,
// the backend and nvsd share: the job id, the printing options and the
// filter user of its configuration.
#include "job_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "filter_user.h"
#include "nsdk_counters.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::printfilter::JobOptions;
using qx770::printfilter::ParseJobId;
using qx770::printfilter::ReadJobOptions;

// An id is taken only when the whole text is plain digits with no sign, space or leading zero.
// Nothing is trimmed or read up to the first bad character, so "12a" gives no id rather than 12.
TEST(JobId, DigitsAloneFromOneToTheLargest32BitId) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> id;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {"7", 7},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},  // past 32 bits: atoi made it negative
      {"9999999999", std::nullopt},  // atoi made it 1410065407
      {"99999999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"0x1f", std::nullopt},
      {"00012", std::nullopt},  // one spelling of each id: the job's links are named by it
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make an empty text or a stray space visible in a failure; the null row needs its
    // own word because a std::string cannot be built from null.
    SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : "null");
    EXPECT_EQ(ParseJobId(c.text), c.id);
  }
  // The refusal quotes the text as it came and spells out both bounds, so it has to change
  // together with the accepted range.
  EXPECT_EQ(qx770::printfilter::JobIdRefusal("7x"), "The job id \"7x\" is not a number from 1 to 2147483647");
}

// Every row checks all the readings, so it also shows that one option does not disturb another.
// "media=5x7.FullBleedRet PageSize=4x6" gives the size 4x6 and no full bleed, because the suffix
// belongs to the media that was passed over.
TEST(JobOptions, WhatTheQueuesProgramsReadOfAnOptionString) {
  struct Case {
    const char* text;
    const char* sizeName;  // null: none
    // True for NVSCustomFlag=YES in exactly that case, or for a size name such as Custom.100x150mm
    // without the flag.
    bool custom;
    bool fullBleedRet;
    // Two numbers joined by a single hyphen, each unsigned and within 31 bits: 3-5 gives {3, 5},
    // while 35, -5 and 3-5-1 give none. Unlike a job id, a number may be 0.
    std::optional<std::pair<std::int32_t, std::int32_t>> paperType;
    // The bare word, "on" and "yes" turn it on, and so does the collated form of
    // multiple-document-handling; "TRUE" in capitals does not.
    bool collate;
    std::string ranges;
    // 0 stands for no usable time: "17974x" is dropped whole, not read as 17974.
    long long created;
    // Negative and overflowing times also become 0, which UseOfLink takes as a run naming no
    // completion, so a garbled value does not turn a run into a reprint.
    long long completed = 0;
  };
  using Pair = std::pair<std::int32_t, std::int32_t>;
  const std::vector<Case> cases = {
      {"", nullptr, false, false, std::nullopt, false, "", 0},
      {nullptr, nullptr, false, false, std::nullopt, false, "", 0},
      {"PageSize=4x6", "4x6", false, false, std::nullopt, false, "", 0},
      // PageSize before media, whatever their order.
      {"media=5x7.FullBleedRet PageSize=4x6", "4x6", false, false, std::nullopt, false, "", 0},
      {"media=4x6.FullBleedRet", "4x6.FullBleedRet", false, true, std::nullopt, false, "", 0},
      {"PageSize=4x6.FullBleedAE.FullBleedRet", "4x6.FullBleedAE.FullBleedRet", false, true, std::nullopt, false, "",
       0},
      {"NVSCustomFlag=YES PageSize=4x6.FullBleedRet", "4x6.FullBleedRet", true, true, std::nullopt, false, "", 0},
      {"NVSCustomFlag=yes", nullptr, false, false, std::nullopt, false, "", 0},
      {"media=Custom.100x150mm", "Custom.100x150mm", true, false, std::nullopt, false, "", 0},
      {"NVSPaperType=3-5", nullptr, false, false, Pair{3, 5}, false, "", 0},
      {"NVSPaperType=12-0", nullptr, false, false, Pair{12, 0}, false, "", 0},
      {"NVSPaperType=2147483647-2147483647", nullptr, false, false, Pair{2147483647, 2147483647}, false, "", 0},
      {"NVSPaperType=3-2147483648", nullptr, false, false, std::nullopt, false, "", 0},
      {"NVSPaperType=35", nullptr, false, false, std::nullopt, false, "", 0},
      {"NVSPaperType=-5", nullptr, false, false, std::nullopt, false, "", 0},
      {"NVSPaperType=3-5-1", nullptr, false, false, std::nullopt, false, "", 0},
      {"NVSPaperType=+3-5", nullptr, false, false, std::nullopt, false, "", 0},
      {"collate", nullptr, false, false, std::nullopt, true, "", 0},
      {"collate=on", nullptr, false, false, std::nullopt, true, "", 0},
      {"collate=yes", nullptr, false, false, std::nullopt, true, "", 0},
      {"collate=false", nullptr, false, false, std::nullopt, false, "", 0},
      {"collate=TRUE", nullptr, false, false, std::nullopt, false, "", 0},
      {"multiple-document-handling=separate-documents-collated-copies", nullptr, false, false, std::nullopt, true, "",
       0},
      {"multiple-document-handling=separate-documents-uncollated-copies", nullptr, false, false, std::nullopt, false,
       "", 0},
      {"page-ranges=1-3,5 time-at-creation=1797441999", nullptr, false, false, std::nullopt, false, "1-3,5",
       1797441999},
      {"time-at-creation=soon", nullptr, false, false, std::nullopt, false, "", 0},
      {"time-at-creation=17974x", nullptr, false, false, std::nullopt, false, "", 0},
      // A job its user restarted after it ended names when it ended.
      {"time-at-creation=1797441051 time-at-completed=1797441099", nullptr, false, false, std::nullopt, false, "",
       1797441051, 1797441099},
      {"time-at-completed=-5", nullptr, false, false, std::nullopt, false, "", 0, 0},
      {"time-at-completed=99999999999999999999", nullptr, false, false, std::nullopt, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    const JobOptions o = ReadJobOptions(c.text);
    EXPECT_EQ(o.text, c.text ? c.text : "");
    // SizeName() returns null when no size was given, so both sides are turned into text before
    // they are compared.
    EXPECT_EQ(o.SizeName() ? std::string(o.SizeName()) : "(none)", c.sizeName ? c.sizeName : "(none)");
    EXPECT_EQ(o.CustomSize(), c.custom);
    EXPECT_EQ(o.SizeHas(".FullBleedRet"), c.fullBleedRet);
    // No row expects a negative number, so a success that left either value unset would fail the
    // comparison below.
    std::int32_t first = -1, second = -1;
    const bool pair = o.PaperTypeNumbers(&first, &second);
    EXPECT_EQ(pair, c.paperType.has_value());
    // EXPECT_EQ carries on after a mismatch, so both must be present before the expected pair is
    // dereferenced.
    if (pair && c.paperType) {
      EXPECT_EQ(Pair(first, second), *c.paperType);
    }
    EXPECT_EQ(o.collate, c.collate);
    EXPECT_EQ(o.pageRanges, c.ranges);
    EXPECT_EQ(o.created, c.created);
    EXPECT_EQ(o.completed, c.completed);
  }
  // The values as they came.
  const JobOptions o = ReadJobOptions("NVSCSBorder=AutoExpand NVSQuality=HighQuality NVSResConvert=NN media=4x6");
  EXPECT_EQ(o.border, "AutoExpand");
  EXPECT_EQ(o.quality, "HighQuality");
  EXPECT_EQ(o.resConvert, "NN");
  EXPECT_EQ(o.media, "4x6");
  // The fields stay as given: media does not fill in pageSize, and the choice between the two is
  // made in SizeName().
  EXPECT_FALSE(o.pageSize);
  EXPECT_FALSE(o.paperType);
}

// The filter user of the scheduler's configuration: a name is looked up; a
// number is the user id itself, within 0 to 4294967294 ((uid_t)-1 is no
// user), never cut to 32 bits.
TEST(FilterUser, ANameOrAUserIdInRange) {
  struct Case {
    const char* conf;  // cups-files.conf (null: none)
    bool found;
    // Filled in on a refusal too, with the text from the configuration.
    std::string name;
    uid_t uid;
    // Empty when a numeric id has no entry in the user database. 65534 has one, so its group is
    // known even without a Group line.
    std::optional<gid_t> gid;
    std::string why;
  };
  // These rows rely on the machine's own user database, where lp must be 7 and nobody 65534.
  const std::vector<Case> cases = {
      {nullptr, true, "lp", 7, 7, ""},  // Debian's lp
      {"User nobody\nGroup nogroup\n", true, "nobody", 65534, 65534, ""},
      {"# the scheduler's user\nUser root\n", true, "root", 0, 0, ""},
      {"User 65534\n", true, "65534", 65534, 65534, ""},
      {"User 0\n", true, "0", 0, 0, ""},
      {"User 4294967294\n", true, "4294967294", 4294967294u, std::nullopt, ""},  // no user of the database
      {"User 4294967295\n", false, "4294967295", 0, std::nullopt, "is not a user id from 0 to 4294967294"},
      {"User 4294967296\n", false, "4294967296", 0, std::nullopt, "is not a user id from 0 to 4294967294"},
      {"User 99999999999999999999999\n", false, "99999999999999999999999", 0, std::nullopt,
       "is not a user id from 0 to 4294967294"},
      {"User -1\n", false, "-1", 0, std::nullopt, "does not exist"},
      {"User +7\n", false, "+7", 0, std::nullopt, "does not exist"},
      {"User no-such-user-here\n", false, "no-such-user-here", 0, std::nullopt, "does not exist"},
  };
  // FilterUser is given no path, so this root must stay in place for as long as the rows run.
  qx770::test::TempRoot root;
  fs::create_directories(root.root() + "/etc/cups");
  const std::string conf = root.root() + "/etc/cups/cups-files.conf";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf ? c.conf : "no configuration");
    // Clears the previous row's file so that the null row really has none; removing a missing file
    // is no error.
    fs::remove(conf);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // FilterUser reads it.
    if (c.conf) std::ofstream(conf) << c.conf;
    FilterUserId user;
    std::string why;
    ASSERT_EQ(FilterUser(&user, &why), c.found) << why;
    EXPECT_EQ(user.name, c.name);
    EXPECT_EQ(why, c.why);
    // The 0 in a refused row's uid is only filler. It is not compared, and must not be read as
    // root being the answer.
    if (!c.found) continue;
    EXPECT_EQ(user.uid, c.uid);
    EXPECT_EQ(user.gid, c.gid);
  }
}

// The distance is counted forward modulo 65536. From 65530 to 3 is 6 steps to the wrap and 3 more,
// so 9; from 9 to 5 is nearly a full turn, 65532, not a step back. Equal readings give 0, so a
// whole turn between them goes unseen.
TEST(Counter16, HowFarASixteenBitCounterMoved) {
  struct Case {
    std::uint32_t before, now, moved;
  };
  const std::vector<Case> cases = {
      {0, 0, 0}, {5, 9, 4}, {65535, 0, 1}, {65530, 3, 9}, {0, 65535, 65535}, {9, 5, 65532},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nsdk::Counter16Moved(c.before, c.now), c.moved) << c.before << " -> " << c.now;
  }
}

}  // namespace QX770_UNITY_ID
