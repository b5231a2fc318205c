// The symbols a shared object exports.
#pragma once

#include <set>
#include <string>

namespace qx770::test {

// Names of the defined global and weak symbols of an ELF64 shared object's
// dynamic symbol table (what `nm -D --defined-only` lists).
std::set<std::string> ExportedSymbols(const std::string& path);

}  // namespace qx770::test
