/*
 * Holds one macOS power assertion for the whole process so that the display stays awake, and drops
 * it on request; the id in a file-wide variable tells whether one is held.
 */
#include "SdkMainSleepCtrl.h"

#include "IOPMLib.h"
#include "nsdk_log.h"

namespace {
constexpr unsigned int kNoAssertion = 0xFFFFFFFFu;
unsigned int assertionIDDisp = kNoAssertion;
}  // namespace

bool SdkMainSleepCtrl::SleepStop() { return CaffeineEnable(); }
bool SdkMainSleepCtrl::SleepStart() { return CaffeineDisable(); }
unsigned int SdkMainSleepCtrl::HeldAssertionId() { return assertionIDDisp; }

bool SdkMainSleepCtrl::CaffeineEnable() {
  if (assertionIDDisp != kNoAssertion) {
    NSDK_LOGF(info, "Already CaffeineEnable assertionIDDisp = %u", assertionIDDisp);
    return true;
  }
  IOPMAssertionID id = assertionIDDisp;
  IOReturn rc = IOPMAssertionCreateWithName(kIOPMAssertionTypeNoDisplaySleep, kIOPMAssertionLevelOn,
                                            "ViDazovazi for Wake Up", &id);
  assertionIDDisp = id;
  NSDK_LOGF(info, "IOPMAssertionCreateWithName call(kIOPMAssertionTypeNoDisplaySleep) assertionIDDisp = %u",
            assertionIDDisp);
  if (rc != kIOReturnSuccess) {
    // Whatever id the failed call left has to go: otherwise the next call would report an
    // assertion that is not held, and would not try again.
    assertionIDDisp = kNoAssertion;
    NSDK_LOG(error, "CaffeineEnable failed(IOPMAssertionCreateWithName  kIOPMAssertionTypeNoDisplaySleep)");
    return false;
  }
  return true;
}

bool SdkMainSleepCtrl::CaffeineDisable() {
  if (assertionIDDisp == kNoAssertion) return true;
  NSDK_LOGF(error, "CaffeineDisable call assertionIDDisp = %u", assertionIDDisp);
  if (IOPMAssertionRelease(assertionIDDisp) == kIOReturnSuccess) {
    // The mark comes back only after a successful release; a failed one keeps the id, so a later
    // call can try again.
    assertionIDDisp = kNoAssertion;
    return true;
  }
  NSDK_LOG(error, "CaffeineDisable failed");
  return false;
}
