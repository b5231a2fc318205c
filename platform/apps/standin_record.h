// What every helper-application stand-in shares: it records how it was
// started, so tests can see that the server started it with the right
// arguments, and it can be told how to behave through its environment.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qx770::standin {

// A record file of the stand-in `name`:
// <installation folder>/data/standins/<name><suffix>.
std::string RecordFile(const std::string& name, const std::string& suffix);

// The file in which the stand-in `name` records its calls for people to
// read: <installation folder>/data/standins/<name>.calls, one line per
// start: the process id, then each argument after a blank.
std::string CallsFile(const std::string& name);

// The exact record of the calls, from which ReadCalls reads:
// <name>.args, one line per start: the process id, then each argument
// after a tab, with backslash, tab, line feed and carriage return written
// as \\, \t, \n and \r; so empty arguments and arguments with blanks
// come back as they were given.
std::string ArgsFile(const std::string& name);

// Appends one line for this start to both files (creating the folder and
// the files, 0755/0644).
bool RecordCall(const std::string& name, int argc, char** argv);

// Appends one line of fields to both records: the process id, then each
// field (the library stand-ins record their calls this way: the entry
// point, then its arguments).
bool RecordFields(const std::string& name, const std::vector<std::string>& fields);

// Appends one line (a line feed is added) to a record file, in one write.
// false (nothing written) when the line would take the file past the
// process's record limit.
bool AppendLine(const std::string& path, const std::string& line);
// Bounds every record file this process writes to `bytes` (0: no bound).
void SetRecordLimit(std::size_t bytes);

// Bytes as lower-case hexadecimal digits, two a byte, no separators.
std::string Hex(const void* data, std::size_t size);

// Reads the recorded starts back: each entry is the argument list (without
// the process id), every argument kept; pids, when given, receives the
// process ids.
std::vector<std::vector<std::string>> ReadCalls(const std::string& name, std::vector<int>* pids = nullptr);

// Waits until SIGTERM, SIGINT or SIGHUP arrives or the parent process is
// gone; returns the signal number (0 when the parent went away). `everyTick`,
// when given, runs once every `tickMs` milliseconds of real time meanwhile.
int StayAliveUntilKilled(const std::function<void()>& everyTick = {}, int tickMs = 100);

}  // namespace qx770::standin
