#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SdkMainDeviceCheck.h"
#include "nsdk_clock.h"

namespace {

class ReadyWait : public ::testing::Test {
 protected:
  void SetUp() override { nsdk::clk::SetScale(1000); }
  void TearDown() override { nsdk::clk::SetScale(1); }
  std::atomic<bool> flag_{false};
};

TEST_F(ReadyWait, FlagAlreadySetGivesTheLimitAtOnce) {
  flag_ = true;
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 30000), 30000u);
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 0), 0u);
}

TEST_F(ReadyWait, FlagNeverSetRunsOutWithZero) {
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 30000), 0u);
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 100), 0u);  // no room for one sleep
  EXPECT_EQ(WaitForReadyFlag(flag_, 100, 50), 0u);
}

TEST_F(ReadyWait, FlagSetWhileWaitingGivesTheRemainingTime) {
  // A hundred times faster only: the 30 s limit lasts 300 ms of real time,
  // so a busy machine does not run it out before the setter's 10 ms are over.
  nsdk::clk::SetScale(100);
  std::thread setter([this] {
    nsdk::clk::SleepMs(1000);
    flag_ = true;
  });
  unsigned int left = WaitForReadyFlag(flag_, 100, 30000);
  setter.join();
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 30000u);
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
