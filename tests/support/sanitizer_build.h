// Whether this program was built with AddressSanitizer. Its allocator keeps
// freed memory aside (quarantine) instead of handing it back, so checks of
// a process's resident memory say nothing in such a build.
#pragma once

namespace qx770::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizerBuild = true;
#else
inline constexpr bool kAddressSanitizerBuild = false;
#endif
#else
inline constexpr bool kAddressSanitizerBuild = false;
#endif

// Whether this program was built with ThreadSanitizer, whose allocator also
// keeps memory of its own and takes no settings of the C library's.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizerBuild = true;
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif

// How many times longer a wait for heavy work (whole images through the
// pipeline) may last in a sanitizer build: ThreadSanitizer in particular runs
// such work many times slower, the more so on a busy machine (the sample
// photographs have taken five minutes there; the bound stays below the
// stage's own limit per test).
inline constexpr int kSanitizerSlowdown = kAddressSanitizerBuild || kThreadSanitizerBuild ? 5 : 1;

}  // namespace qx770::test
