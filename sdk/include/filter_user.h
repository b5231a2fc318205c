// The printing system's filter user: the user the scheduler runs its
// filters as, whose rights nvsd serves and the queues' backend hands its
// jobs over with, and for whom the print server keeps a host of each
// printer (the print path's). The "User" line of the scheduler's
// cups-files.conf (a system path, below the root) names it, lp when none
// does.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// The user the scheduler's configuration names.
struct FilterUserId {
  std::string name;          // as configured: a user name, or a user id in decimal
  uid_t uid = 0;
  std::optional<gid_t> gid;  // the user's group, when the user database knows the user
};

// The largest user id a configuration may name: (uid_t)-1 is no user (it
// leaves an id unchanged where ids are set).
inline constexpr unsigned long long kUserIdMax = static_cast<uid_t>(-1) - 1ULL;

// A user id in decimal digits alone (no sign, no space, nothing after
// them), 0 to kUserIdMax; false when the text is not one.
bool ParseUserId(const std::string& text, uid_t* uid);

// The filter user. A name is looked up in the user database; a number is
// the user id itself (its group when the database knows it). False with
// *why (what follows the user's name in a message: "does not exist", "is
// not a user id from 0 to 4294967294") when the name is no user or the
// number is out of range.
bool FilterUser(FilterUserId* user, std::string* why);
