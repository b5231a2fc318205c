// The process-wide log of Orvane.
//
// One text file in the log folder, "SDK_<yyyymmddHHMMSS>_<n>.log", rotated
// by size, flushed after every record; the closed log files in the folder
// (of this run and of earlier ones) are kept below a total size, the oldest
// removed first, and the file some writer holds never; a record is
//   "<time stamp>,<severity>,<process id>,<thread id>,<message>".
// Before Setup() records go to the console only.
//
// A message begins with the source file's name, "::", the function and "()";
// the NSDK_LOG / NSDK_LOGF macros add that prefix.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace nsdk::log {

enum class Severity { trace = 0, debug, info, warning, error, fatal };

inline constexpr std::uint64_t kRotationSize = 52428800ULL;
// The closed log files of the folder together: four rotated files' worth
// (200 MiB), so that with the file being written the log never takes more
// than 250 MiB of the disk.
inline constexpr std::uint64_t kMaxTotalSize = 4 * kRotationSize;

// The lowest severity written for a LOGLVL_PROC value (its low 16 bits,
// signed; 1..6 = trace..fatal, anything else = error).
Severity ThresholdFromLevel(long long loglvlProc);

struct Options {
  std::string folder;                   // empty: the system's log folder
  std::uint64_t rotationSize = kRotationSize;
  std::uint64_t maxTotalSize = kMaxTotalSize;  // the closed log files in the folder, in all
};

// Adds the file sink and the severity filter; a second call points the same
// sink at its folder and threshold (safe while other threads write records). Returns false when the log folder could not be
// prepared; records then still go to the console.
bool Setup(Severity threshold, const Options& options = Options());
// Closes the file; records go to the console again until a later Setup.
void Shutdown();
// Writes no record at all from now on, not even to the console (a library
// loaded into another program); a later Setup writes again.
void Mute();

// Whether a record of this severity would be written.
bool Enabled(Severity sev);
// Writes one record (no prefix is added). An error or fatal record whose text
// was written less than a second ago (clock seam) is left out; the next one
// written ends in " (N more left out)".
void Write(Severity sev, const std::string& message);
inline constexpr long long kRepeatWindowMs = 1000;

// Makes the shared log folder ready for the other programs of the system:
// created when missing (its parents 0755), then, opened without following a
// link and found to be a folder of this user, made 1777. False with the
// reason when it is a link, not a folder or not ours (then nothing is
// changed).
bool PrepareLogFolder(const std::string& folder, std::string& problem);

// "file::function()" from __FILE__ and __func__ (the file without folder and extension).
std::string Prefix(const char* file, const char* function);
// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VFormat(const char* fmt, va_list ap);

// Inside a catch block: the text of the exception being handled (what() of a
// standard exception, "..." for any other kind).
std::string ExceptionText();

// The path of the file currently written ("" before Setup).
std::string CurrentFile();

}  // namespace nsdk::log

#define NSDK_LOG(sev, text)                                                                         \
  do {                                                                                              \
    if (::nsdk::log::Enabled(::nsdk::log::Severity::sev))                                           \
      ::nsdk::log::Write(::nsdk::log::Severity::sev, ::nsdk::log::Prefix(__FILE__, __func__) + (text)); \
  } while (0)

#define NSDK_LOGF(sev, ...)                                                          \
  do {                                                                               \
    if (::nsdk::log::Enabled(::nsdk::log::Severity::sev))                            \
      ::nsdk::log::Write(::nsdk::log::Severity::sev,                                 \
                         ::nsdk::log::Prefix(__FILE__, __func__) + ::nsdk::log::Format(__VA_ARGS__)); \
  } while (0)
