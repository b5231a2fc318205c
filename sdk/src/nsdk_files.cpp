/*
 * Creates directory paths one level at a time and converts UTF-16LE text to UTF-8, each reporting
 * failure through a false return.
 */
#include "nsdk_files.h"

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nsdk::files {

bool MakeFolders(const std::string& path) {
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" yields "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) == 0) {
      ::chmod(cur.c_str(), 0755);  // whatever the process's umask
    } else if (errno != EEXIST) {
      return false;
    }
  }
  // EEXIST also covers a plain file, so only this check proves the path is a directory; an empty
  // path fails here.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Utf16LeToUtf8(const std::string& in, std::string& out, std::string& error) {
  out.clear();
  iconv_t cd = ::iconv_open("UTF-8", "UTF-16LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    error = std::string("iconv_open: ") + std::strerror(errno);
    return false;
  }
  // The whole text in one stream: a character is never split between chunks.
  std::vector<char> src(in.begin(), in.end());
  // Two input bytes become at most three in UTF-8, so one iconv call has room enough.
  std::vector<char> dst(in.size() * 2 + 16);
  char* ip = src.data();
  size_t ileft = src.size();
  char* op = dst.data();
  size_t oleft = dst.size();
  bool ok = true;
  if (::iconv(cd, &ip, &ileft, &op, &oleft) == static_cast<size_t>(-1)) {
    ok = false;
    // iconv leaves ileft at the offending sequence: 6 bytes with 2 left gives offset 4.
    size_t at = src.size() - ileft;
    if (errno == EILSEQ) error = "invalid UTF-16LE character at byte " + std::to_string(at);
    else if (errno == EINVAL) error = "UTF-16LE text cut off at byte " + std::to_string(at);
    else error = std::string("iconv: ") + std::strerror(errno);
  }
  ::iconv_close(cd);
  if (ok) out.assign(dst.data(), dst.size() - oleft);
  return ok;
}

}  // namespace nsdk::files
