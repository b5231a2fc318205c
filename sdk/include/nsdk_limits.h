// Bounds that hold along the whole print road: the print queue's filter,
// nvsd, the client library and the print server check the same ones, so a
// job is refused where it enters, with the same words, never half-way.
#pragma once

#include <string>

namespace nsdk {

// The copies of one print (a page of a queue's job, a picture of a client's
// order): 1 to kCopiesMax. The server's PRINTNUMMAX (prints one host holds)
// is at most this too.
inline constexpr unsigned int kCopiesMax = 999;

// Whether `copies` are within the bound.
inline constexpr bool CopiesAllowed(long long copies) { return copies >= 1 && copies <= kCopiesMax; }

// The refusal in words: "at most 999 copies of each print (1000 asked)".
inline std::string CopiesRefusal(long long asked) {
  return "at most " + std::to_string(kCopiesMax) + " copies of each print (" + std::to_string(asked) + " asked)";
}

}  // namespace nsdk
