#include "filter_user.h"

#include <pwd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "nsdk_names.h"

bool ParseUserId(const std::string& text, uid_t* uid) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kUserIdMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *uid = static_cast<uid_t>(value);
  return true;
}

bool FilterUser(FilterUserId* user, std::string* why) {
  *user = FilterUserId{};
  user->name = "lp";
  std::ifstream in(nsdk::names::Path("/etc/cups/cups-files.conf"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "User") user->name = value;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const bool number = !user->name.empty() && user->name.find_first_not_of("0123456789") == std::string::npos;
  if (number) {
    if (!ParseUserId(user->name, &user->uid)) {
      *why = "is not a user id from 0 to " + std::to_string(kUserIdMax);
      return false;
    }
    if (::getpwuid_r(user->uid, &pw, buf.data(), buf.size(), &found) == 0 && found) user->gid = found->pw_gid;
    return true;
  }
  if (::getpwnam_r(user->name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    *why = "does not exist";
    return false;
  }
  user->uid = found->pw_uid;
  user->gid = found->pw_gid;
  return true;
}
