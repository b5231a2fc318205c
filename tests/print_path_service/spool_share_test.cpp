// The bounds the queues' backend keeps on its spool: what it reads of the
// spool, and whether a page is written, waits or ends the job.
#include "spool_share.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "nvsd_fixture.h"
#include "print_job.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using namespace qx770::printfilter;

TEST(SpoolShare, APageIsWrittenWaitsForOtherJobsOrEndsItsJobAsTheSpoolHolds) {
  const SpoolLimits small{.jobBytes = 10, .userBytes = 20, .keepFreeBytes = 2, .spoolBytes = 0, .jobMinimumBytes = 0};
  // The same with a room of 6 for every job beside its user's share.
  SpoolLimits room = small;
  room.jobMinimumBytes = 6;
  struct Case {
    const char* name;
    SpoolLimits limits;
    SpoolUse use;
    std::uint64_t bytes;
    Room room;
    const char* why;  // in the verdict's words
  };
  const std::uint64_t mb = kMegabyte;
  const std::vector<Case> cases = {
      {"room for the page", small, {.free = 100}, 4, Room::write, ""},
      {"the job's bound reached, not passed", small, {.free = 100, .job = 6}, 4, Room::write, ""},
      {"past the job's bound", small, {.free = 100, .job = 8}, 4, Room::end, "more than a job's bound in the spool"},
      {"past the user's share, its other jobs ending", small, {.free = 100, .job = 4, .user = 12, .userEnding = 12}, 5,
       Room::wait, "more than a user's share of the spool"},
      {"past the user's share, its other jobs still spooling", small, {.free = 100, .job = 4, .user = 12}, 5, Room::end,
       "its other jobs hold"},
      {"as much free beside the kept space as the user then holds", small, {.free = 14, .job = 8}, 2, Room::write, ""},
      {"less free than the user would hold, other jobs ending", small,
       {.free = 13, .job = 8, .others = 30, .othersEnding = 30}, 2, Room::wait, "leave free to the others"},
      {"less free than the user would hold, nothing ending", small, {.free = 13, .job = 8, .others = 30}, 2, Room::end,
       "the spool has"},
      {"the kept free space", small, {.free = 5}, 4, Room::end, "always kept free"},
      {"no free space at all", small, {.free = 0}, 1, Room::end, "the spool has 0.0 MB free"},
      // 200 MB free to the spool, the defaults: one user's job of 6.2 MB
      // pages holds 13 of them (80.6 MB) at its 14th; another user's job
      // beside it finds room for its pages.
      {"the first user's job at half of what is free", SpoolLimits{},
       {.free = 119 * mb + 400000, .job = 80 * mb + 600000}, 6200000, Room::end,
       "the spool has 119.4 MB free (32.0 MB of it always kept free), and a user's jobs hold no more than they leave "
       "free to the others (the user's jobs would hold 86.8 MB)"},
      {"another user's job beside it", SpoolLimits{}, {.free = 119 * mb + 400000, .others = 80 * mb + 600000},
       6200000, Room::write, ""},
      // Jobs counted as the user's (another user may have named it for
      // them) do not count within the room every job has.
      {"within the job's room, past its user's share", room, {.free = 100, .job = 1, .user = 19}, 5, Room::write, ""},
      {"within the job's room, its user's jobs holding what is free", room, {.free = 14, .user = 30}, 4, Room::write,
       ""},
      {"within the job's room, the spool itself too full", room, {.free = 9, .user = 30}, 4, Room::end,
       "the spool has 0.0 MB free"},
      {"past the job's room, its user's share binds again", room, {.free = 100, .job = 6, .user = 19}, 4, Room::end,
       "its other jobs hold"},
      // On a spool of 200 MB, a job of 13 pages of 6.5 MB (84.5 MB) sent
      // under root's name holds its room: root's own job of one photograph
      // is written at once.
      {"root's photograph beside a job sent under root's name", SpoolLimits{},
       {.free = 115 * mb + 500000, .user = 84 * mb + 500000}, 6500000, Room::write, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoomVerdict verdict = PageRoom(c.limits, c.use, c.bytes);
    EXPECT_EQ(verdict.room, c.room) << verdict.why;
    EXPECT_NE(verdict.why.find(c.why), std::string::npos) << verdict.why;
    EXPECT_EQ(verdict.why.empty(), c.room == Room::write) << verdict.why;
  }
}

// Each job folder counts for the user its name names, each file once
// (a page and its kept name are one), a link not at all; a folder given to
// the filter user is a job past its spooling. The spool's own bound caps
// what is free.
TEST(SpoolShare, TheSpoolsUseIsReadPerUserEachFileOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives folders to another user";
  qx770::test::TempRoot root;
  namespace fs = std::filesystem;
  const std::string place = root.root() + "/place";
  struct Folder {
    const char* name;
    std::size_t bytes;
    bool given;
  };
  const std::vector<Folder> folders = {
      {"job.alice.AAAAAA", 100, false}, {"job.alice.BBBBBB", 50, true}, {"job.bob.CCCCCC", 30, true},
      {"job.carol.DDDDDD", 20, false},  {"job.alice.OOOOOO", 999, false}, {"job.x", 7, false},
      {"other.alice.EEEEEE", 5, false},
  };
  for (const Folder& f : folders) {
    const std::string folder = place + "/" + f.name;
    fs::create_directories(folder);
    std::ofstream(folder + "/job_1.raw") << std::string(f.bytes, 'p');
    fs::create_hard_link(folder + "/job_1.raw", folder + "/kept_1.raw");
    fs::create_symlink("/etc/passwd", folder + "/job_2.raw");
    if (f.given) {
      ASSERT_TRUE(qx770::test::SetOwnerAndMode(folder, 65534, 65534, 0700));
    }
  }
  const int fd = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SpoolUse use;
  std::string why;
  SpoolLimits limits;
  limits.spoolBytes = 1000;
  ASSERT_TRUE(ReadSpoolUse(fd, "job.alice.OOOOOO", "alice", 7, limits, &use, &why)) << why;
  EXPECT_EQ(use.job, 7u);
  EXPECT_EQ(use.user, 150u);
  EXPECT_EQ(use.userEnding, 50u);
  EXPECT_EQ(use.others, 50u);
  EXPECT_EQ(use.othersEnding, 30u);
  EXPECT_EQ(use.free, 1000u - 7 - 150 - 50);
  ::close(fd);
}

TEST(SpoolShare, AUsersNameStandsInAJobFolderNameOnlyAsASafeNameOrADigest) {
  struct Case {
    std::string user;
    bool asItIs;
  };
  const std::vector<Case> cases = {{"alice", true},           {"lp_admin-2", true}, {"a.b", false},
                                   {"../etc", false},         {"", false},          {"x/y", false},
                                   {std::string(32, 'a'), false}, {"na\nme", false}};
  std::set<std::string> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string key = SpoolUserKey(c.user);
    if (c.asItIs) {
      EXPECT_EQ(key, c.user);
    } else {
      EXPECT_EQ(key.size(), 17u) << key;
      EXPECT_EQ(key[0], '~');
      EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 1), std::string::npos) << key;
    }
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), cases.size()) << "each user a key of its own";
}

TEST(SpoolShare, TheInstallationSetsTheFiguresAndAFigureThatIsNoNumberKeepsItsDefault) {
  qx770::test::TempRoot root;
  std::string note;
  SpoolLimits limits = ReadSpoolLimits(&note);
  EXPECT_EQ(limits.jobBytes, 2000 * kMegabyte);
  EXPECT_EQ(limits.userBytes, 4000 * kMegabyte);
  EXPECT_EQ(limits.keepFreeBytes, 32 * kMegabyte);
  EXPECT_EQ(limits.spoolBytes, 0u);
  EXPECT_EQ(limits.jobMinimumBytes, 100 * kMegabyte);
  EXPECT_EQ(note, "");
  root.WriteInstallFile("ModulePath.INI",
                        "[Library]\nPath=/x\n[Spool]\nJobMegabytes=5\nUserMegabytes=-1\nKeepFreeMegabytes=0\n"
                        "SpoolMegabytes=1234567890\nJobMinimumMegabytes=7\n");
  limits = ReadSpoolLimits(&note);
  EXPECT_EQ(limits.jobBytes, 5 * kMegabyte);
  EXPECT_EQ(limits.userBytes, 4000 * kMegabyte);
  EXPECT_EQ(limits.keepFreeBytes, 0u);
  EXPECT_EQ(limits.spoolBytes, 0u);
  EXPECT_EQ(limits.jobMinimumBytes, 7 * kMegabyte);
  EXPECT_NE(note.find("[Spool] UserMegabytes is not a whole number of megabytes"), std::string::npos) << note;
  EXPECT_NE(note.find("[Spool] SpoolMegabytes is not a whole number"), std::string::npos) << note;
}

}  // namespace QX770_UNITY_ID

namespace QX770_UNITY_ID {

// A job folder left to an order that prints on after its backend ended (the
// job paused, held or stopped for a run of it to come): it stays, held
// against the removal of stale folders, while the print server has any page
// of it to take (kept pages aside), then goes; the backend's own object no
// longer removes it.
TEST(SpoolShare, AFolderLeftToAnOrderStaysHeldUntilThePrintServerTookItsPages) {
  qx770::test::TempRoot root;
  std::string why, path;
  {
    SpoolFolder spool;
    ASSERT_TRUE(spool.Make(&why, false)) << why;
    path = spool.path();
    for (const char* name : {"job_1.raw", "again1_1.raw", "kept_1.raw", "handover_1.mark"})
      std::ofstream(path + "/" + name) << "page";
    spool.KeepFor(600000);
  }
  ASSERT_TRUE(std::filesystem::exists(path + "/job_1.raw")) << "left to the order";
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "held while the order prints";
  ::close(fd);
  // The print server takes the order's pages.
  std::filesystem::remove(path + "/job_1.raw");
  std::filesystem::remove(path + "/again1_1.raw");
  EXPECT_TRUE(qx770::test::WaitFor([&] { return !std::filesystem::exists(path); }))
      << "removed once its pages were taken";
}

}  // namespace QX770_UNITY_ID
