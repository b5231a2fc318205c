#include "nsdk_files.h"

#include <sys/stat.h>

#include <cerrno>

namespace nsdk::files {

bool MakeFolders(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) == 0) {
      ::chmod(cur.c_str(), 0755);  // whatever the process's umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace nsdk::files
