#include "MacAPIfunc.h"

#include <sys/time.h>

#include <cerrno>
#include <cstring>

errno_t strcpy_s(char* dest, std::size_t destSize, const char* src) {
  if (!dest || !src) return EINVAL;
  std::size_t len = std::strlen(src);
  if (len >= destSize) return -1;
  std::memcpy(dest, src, len + 1);
  return 0;
}

errno_t strcat_s(char* dest, std::size_t destSize, const char* src) {
  if (!dest || !src) return EINVAL;
  std::size_t have = std::strlen(dest);
  std::size_t add = std::strlen(src);
  if (have + add >= destSize) return -1;
  std::memcpy(dest + have, src, add + 1);
  return 0;
}

errno_t memcpy_s(void* dest, std::size_t destSize, const void* src, std::size_t count) {
  if (!dest || !src) return EINVAL;
  if (destSize < count) return ERANGE;
  if (count > 0) std::memmove(dest, src, count);
  return 0;
}

errno_t fopen_s(std::FILE** stream, const char* path, const char* mode) {
  if (!path || !mode || !stream) return EINVAL;
  *stream = std::fopen(path, mode);
  return *stream ? 0 : -1;
}

errno_t localtime_s(struct tm* result, const time_t* value) {
  if (result && value) ::localtime_r(value, result);
  return 0;
}

void SystemTimeFrom(const struct timeval& tv, _SYSTEMTIME* time) {
  if (!time) return;
  struct tm t {};
  time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &t);
  time->wYear = static_cast<std::uint16_t>(t.tm_year + 1900);
  time->wMonth = static_cast<std::uint16_t>(t.tm_mon + 1);
  time->wDayOfWeek = static_cast<std::uint16_t>(t.tm_wday);
  time->wDay = static_cast<std::uint16_t>(t.tm_mday);
  time->wHour = static_cast<std::uint16_t>(t.tm_hour);
  time->wMinute = static_cast<std::uint16_t>(t.tm_min);
  time->wSecond = static_cast<std::uint16_t>(t.tm_sec);
  time->wMilliseconds = static_cast<std::uint16_t>(tv.tv_usec / 1000);
}

void GetLocalTime(_SYSTEMTIME* time) {
  struct timeval tv {};
  ::gettimeofday(&tv, nullptr);
  SystemTimeFrom(tv, time);
}

bool cell::operator>(const cell& other) const {
  // std::string compares its bytes as unsigned characters, a prefix being
  // the smaller.
  int c = timeKey.compare(other.timeKey);
  if (c != 0) return c > 0;
  return level < other.level;
}

std::string MakeTimeKey(const _SYSTEMTIME& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return buf;
}
