#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SdkMainDeviceCheck.h"
#include "nsdk_clock.h"

namespace QX770_UNITY_ID {

class ReadyWait : public ::testing::Test {
 protected:
  void SetUp() override { nsdk::clk::SetScale(1000); }
  void TearDown() override { nsdk::clk::SetScale(1); }
  std::atomic<bool> flag_{false};
};

TEST_F(ReadyWait, FlagAlreadySetGivesTheLimitAtOnce) {
  flag_ = true;
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 30000), 30000u);
  // Without a limit, a set flag is not mistaken for a limit that ran out.
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 0), 1u);
}

TEST_F(ReadyWait, FlagNeverSetRunsOutWithZero) {
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 30000), 0u);
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 100), 0u);  // no room for one sleep
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 50), 0u);
}

TEST_F(ReadyWait, FlagSetWhileWaitingGivesTheRemainingTime) {
  // The limit leaves the setter seconds of real time even on a loaded
  // machine; the setter's own delay keeps the flag clear at the first look.
  constexpr unsigned int kLimit = 3000000;
  std::thread setter([this] {
    nsdk::clk::SleepMs(50000);
    flag_ = true;
  });
  unsigned int left = WaitForReadyFlag(flag_, 100, kLimit);
  setter.join();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, kLimit);
  EXPECT_EQ(left % 100, 0u);
}

TEST_F(ReadyWait, WithoutLimitItWaitsUntilTheFlagIsSet) {
  std::thread setter([this] {
    nsdk::clk::SleepMs(2000);
    flag_ = true;
  });
  EXPECT_NE(WaitForReadyFlag(flag_, 100, 0), 0u);
  setter.join();
}

}  // namespace
