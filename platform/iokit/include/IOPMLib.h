// Power-management assertions: a process holds an assertion to keep the
// display from going to sleep and releases it again.
//
// This machine has no power-management service of the kind the print server
// talks to, so the assertions are kept in a table of this process. A test
// switch makes creation or release fail:
//   - IOPMTestSetFailure(create, release) inside a test process;
//   - QX770_IOKIT_FAIL=create|release|both in the environment of a process
//     (read on every call, so a test can start a daemon with it).
#pragma once

#include <cstdint>

using IOReturn = int;
using IOPMAssertionID = std::uint32_t;
using IOPMAssertionLevel = std::uint32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0);

inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOn = 255;
inline constexpr IOPMAssertionID kIOPMNullAssertionID = 0;

// The assertion type that keeps the display awake.
inline constexpr const char* kIOPMAssertionTypeNoDisplaySleep = "NoDisplaySleepAssertion";

// Creates an assertion of the given type and name; stores its id (never 0)
// in *assertionID. Fails with a null type, name or place for the id, an
// unknown type, or when the test switch says so (*assertionID untouched).
IOReturn IOPMAssertionCreateWithName(const char* assertionType, IOPMAssertionLevel level,
                                     const char* assertionName, IOPMAssertionID* assertionID);

// Releases an assertion; fails for an id that is not held or when the test
// switch says so (the assertion then stays held).
IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID);

// Test seam.
void IOPMTestSetFailure(bool failCreate, bool failRelease);
// Number of assertions held now, and created / released since start.
unsigned IOPMTestHeldCount();
unsigned IOPMTestCreatedCount();
unsigned IOPMTestReleasedCount();
