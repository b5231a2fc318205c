// The display-sleep block: one power-management assertion held by the whole
// process while printing is prepared or a printer is in maintenance mode.
// Objects are short-lived and share the one assertion; only the main thread
// calls these operations.
#pragma once

class SdkMainSleepCtrl {
 public:
  SdkMainSleepCtrl() = default;
  ~SdkMainSleepCtrl() = default;

  // Makes sure the assertion is held; false when creating it failed.
  bool SleepStop();
  // Makes sure no assertion is held; false when releasing it failed.
  bool SleepStart();

  // The held assertion id, 0xFFFFFFFF when none is held (tests).
  static unsigned int HeldAssertionId();

 private:
  bool CaffeineEnable();
  bool CaffeineDisable();
};
