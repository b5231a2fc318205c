// Controls of the libMerrow stand-in for tests. A test reaches them with
// dlsym on the library the halftoning module loaded (dlopen of the same path
// with RTLD_NOLOAD), so the module and the test share one instance.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The halftoning entry: one 88-byte request, 0 = success.
int32_t Quorvex_Halftoning(void* request);

// Result that every following call of the entry returns (0 = halftone the
// band); with a non-zero result the output planes are left untouched.
void MerrowStandIn_SetResult(int32_t result);

// Copies the last request's 88 bytes to out; returns the number of calls so far.
uint32_t MerrowStandIn_LastRequest(uint8_t out[88]);

// With keep non-zero, the following requests' input levels are kept for
// MerrowStandIn_LastLevels (off when the library is loaded).
void MerrowStandIn_KeepLevels(int32_t keep);

// Copies up to max levels of the last request's input plane of ink 0..3
// (cyan, magenta, yellow, black) kept while MerrowStandIn_KeepLevels was on;
// returns how many were copied.
size_t MerrowStandIn_LastLevels(int ink, uint16_t* out, size_t max);

}

using MerrowSetResultFn = void (*)(int32_t);
using MerrowLastRequestFn = uint32_t (*)(uint8_t*);
using MerrowLastLevelsFn = size_t (*)(int, uint16_t*, size_t);
using MerrowKeepLevelsFn = void (*)(int32_t);
