// Whole-file reads and replacing writes of the main side.
#pragma once

#include <string>
#include <sys/types.h>

namespace orvane::file {

// Reads a whole file; false (with `error` telling why) when it cannot.
bool ReadWhole(const std::string& path, std::string& out, std::string& error);

// Writes a whole file under a temporary name in the same folder and renames
// it into place (mode `mode`), so a reader never sees half a file.
bool WriteWhole(const std::string& path, const std::string& data, std::string& error, mode_t mode = 0644);

}  // namespace orvane::file
