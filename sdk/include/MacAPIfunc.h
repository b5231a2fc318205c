// Windows-style helpers the shared code is written against: bounded string
// and memory copies, a file open that returns a code, local-time conversion
// and the local-time record; plus the key by which event lists are sorted.
//
// Result codes: 0 success, -1 failure of the operation, EINVAL (22) for a
// null argument, ERANGE (34) for a destination that is too small. None of
// the helpers logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

typedef int errno_t;

// Local time, eight 16-bit words; travels inside event records and notices.
struct _SYSTEMTIME {
  std::uint16_t wYear;
  std::uint16_t wMonth;
  std::uint16_t wDayOfWeek;  // 0 Sunday .. 6 Saturday
  std::uint16_t wDay;
  std::uint16_t wHour;
  std::uint16_t wMinute;
  std::uint16_t wSecond;
  std::uint16_t wMilliseconds;
};
typedef _SYSTEMTIME SYSTEMTIME;
static_assert(sizeof(_SYSTEMTIME) == 16);

errno_t strcpy_s(char* dest, std::size_t destSize, const char* src);
errno_t strcat_s(char* dest, std::size_t destSize, const char* src);
errno_t memcpy_s(void* dest, std::size_t destSize, const void* src, std::size_t count);
errno_t fopen_s(std::FILE** stream, const char* path, const char* mode);
errno_t localtime_s(struct tm* result, const time_t* value);
void GetLocalTime(_SYSTEMTIME* time);

// Fills `time` from a time value and its microseconds (the conversion that
// GetLocalTime applies to the current time).
void SystemTimeFrom(const struct timeval& tv, _SYSTEMTIME* time);

// One entry of an event list to be sorted by time.
struct cell {
  std::uint32_t code = 0;
  std::uint32_t level = 0;
  std::string timeKey;  // "%04d%02d%02d%02d%02d%02d%03d": text order is time order

  // True when this cell sorts before `other` newest first: the later time
  // key, and for equal keys the lower level.
  bool operator>(const cell& other) const;
  // The mirror image: a < b exactly when b > a.
  bool operator<(const cell& other) const { return other > *this; }
};

// The 17-digit time key of a local time.
std::string MakeTimeKey(const _SYSTEMTIME& time);
