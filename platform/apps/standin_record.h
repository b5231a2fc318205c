// What every helper-application stand-in shares: it records how it was
// started, so tests can see that the server started it with the right
// arguments, and it can be told how to behave through its environment.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qx770::standin {

// The file in which the stand-in `name` records its calls:
// <installation folder>/data/standins/<name>.calls, one line per start:
// the process id, then each argument after a blank.
std::string CallsFile(const std::string& name);

// Appends one line for this start (creating the folder and file, 0755/0644).
bool RecordCall(const std::string& name, int argc, char** argv);

// Appends one line of fields: the process id, then each field after a
// blank (the library stand-ins record their calls this way: the entry
// point, then its arguments).
bool RecordFields(const std::string& name, const std::vector<std::string>& fields);

// Bytes as lower-case hexadecimal digits, two a byte, no separators.
std::string Hex(const void* data, std::size_t size);

// Reads the recorded starts back: each entry is the argument list (without
// the process id); pids, when given, receives the process ids.
std::vector<std::vector<std::string>> ReadCalls(const std::string& name, std::vector<int>* pids = nullptr);

// Waits until SIGTERM, SIGINT or SIGHUP arrives or the parent process is
// gone; returns the signal number (0 when the parent went away).
int StayAliveUntilKilled();

}  // namespace qx770::standin
