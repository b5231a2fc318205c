// Counters that the printer keeps in 16 bits (its cut counter) wrap from
// 65535 to 0: how far one moved is their difference modulo 2^16.
#pragma once

#include <cstdint>

namespace nsdk {

// How far a 16-bit counter moved from the reading `before` to the reading
// `now` (0 to 65535; a counter that wrapped meanwhile counts on past 0).
inline constexpr std::uint32_t Counter16Moved(std::uint32_t before, std::uint32_t now) {
  return (now - before) & 0xFFFFu;
}

}  // namespace nsdk
