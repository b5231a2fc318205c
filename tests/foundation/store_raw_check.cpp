// Reads the shared status store as raw bytes, the way another process (the
// client library) sees it, and checks fields at fixed offsets. It uses no
// header of the project: only the object names and the byte layout.
//
//   store_raw_check CHECK...
//     OFF:u8=V  OFF:u16=V  OFF:u32=V  OFF:i32=V   a little-endian value
//     OFF:zero=LEN                                 LEN bytes of zero
//     OFF:fill=LEN/V                               LEN bytes of value V
//     OFF:str=TEXT                                 a NUL-terminated text
//     size=N                                       the object's size
// The names are "SDK_SHAREDINFO" and "/NSDK_SHAREDINFO_MUTEX" with
// QX770_IPC_PREFIX in front (after the slash). Exit status: 0 all checks
// hold, 1 a check failed (each failure on stderr), 2 the store or its lock
// could not be opened or a check could not be parsed.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ParseNumber(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

std::uint64_t ReadLE(const std::vector<unsigned char>& b, std::size_t off, int width) {
  std::uint64_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = (v << 8) | b[off + static_cast<std::size_t>(k)];
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pfx = std::getenv("QX770_IPC_PREFIX");
  std::string prefix = pfx ? pfx : "";
  std::string shmName = "/" + prefix + "SDK_SHAREDINFO";
  std::string semName = "/" + prefix + "NSDK_SHAREDINFO_MUTEX";

  sem_t* sem = ::sem_open(semName.c_str(), 0);
  if (sem == SEM_FAILED) {
    std::fprintf(stderr, "cannot open lock %s: %s\n", semName.c_str(), std::strerror(errno));
    return 2;
  }
  int fd = ::shm_open(shmName.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open store %s: %s\n", shmName.c_str(), std::strerror(errno));
    return 2;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::fprintf(stderr, "cannot size store\n");
    return 2;
  }
  std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "cannot map store: %s\n", std::strerror(errno));
    return 2;
  }
  struct timespec deadline {};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 10;
  if (::sem_timedwait(sem, &deadline) != 0) {
    std::fprintf(stderr, "cannot take lock: %s\n", std::strerror(errno));
    return 2;
  }
  std::vector<unsigned char> bytes(static_cast<unsigned char*>(map), static_cast<unsigned char*>(map) + size);
  ::sem_post(sem);
  ::sem_close(sem);
  ::munmap(map, size);
  ::close(fd);

  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    std::string check = argv[i];
    long long want = 0;
    if (check.rfind("size=", 0) == 0) {
      if (!ParseNumber(check.substr(5), &want)) return 2;
      if (static_cast<long long>(size) != want) {
        std::fprintf(stderr, "%s: size is %zu\n", check.c_str(), size);
        ++failures;
      }
      continue;
    }
    auto colon = check.find(':');
    auto eq = check.find('=');
    long long off = 0;
    if (colon == std::string::npos || eq == std::string::npos || eq < colon ||
        !ParseNumber(check.substr(0, colon), &off) || off < 0) {
      std::fprintf(stderr, "cannot parse check %s\n", check.c_str());
      return 2;
    }
    std::string kind = check.substr(colon + 1, eq - colon - 1);
    std::string arg = check.substr(eq + 1);
    std::size_t o = static_cast<std::size_t>(off);
    auto fits = [&](std::size_t n) { return o <= size && n <= size - o; };
    if (kind == "u8" || kind == "u16" || kind == "u32" || kind == "i32") {
      int width = kind == "u8" ? 1 : kind == "u16" ? 2 : 4;
      if (!ParseNumber(arg, &want) || !fits(static_cast<std::size_t>(width))) return 2;
      std::uint64_t got = ReadLE(bytes, o, width);
      std::uint64_t mask = width == 4 ? 0xFFFFFFFFull : width == 2 ? 0xFFFFull : 0xFFull;
      if (got != (static_cast<std::uint64_t>(want) & mask)) {
        std::fprintf(stderr, "%s: found %llu\n", check.c_str(), static_cast<unsigned long long>(got));
        ++failures;
      }
    } else if (kind == "zero" || kind == "fill") {
      long long len = 0, value = 0;
      std::string lenText = arg.substr(0, arg.find('/'));
      if (!ParseNumber(lenText, &len) || len < 0 || !fits(static_cast<std::size_t>(len))) return 2;
      if (kind == "fill" && (arg.find('/') == std::string::npos || !ParseNumber(arg.substr(arg.find('/') + 1), &value)))
        return 2;
      for (long long k = 0; k < len; ++k) {
        if (bytes[o + static_cast<std::size_t>(k)] != static_cast<unsigned char>(value)) {
          std::fprintf(stderr, "%s: byte %lld is %u\n", check.c_str(), off + k, bytes[o + static_cast<std::size_t>(k)]);
          ++failures;
          break;
        }
      }
    } else if (kind == "str") {
      if (!fits(arg.size() + 1)) return 2;
      if (std::memcmp(&bytes[o], arg.c_str(), arg.size() + 1) != 0) {
        std::fprintf(stderr, "%s: text differs\n", check.c_str());
        ++failures;
      }
    } else {
      std::fprintf(stderr, "unknown kind in %s\n", check.c_str());
      return 2;
    }
  }
  return failures == 0 ? 0 : 1;
}
