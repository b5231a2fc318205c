/*
 * Checks how folder, IPC and semaphore names are built with and without a redirecting environment,
 * and how a scaled clock behaves. Environment and clock scale are process-wide, so each test sets
 * what it needs first.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

TEST(Names, DefaultsWithoutRootOrPrefix) {
  ::unsetenv("QX770_ROOT");
  ::unsetenv("QX770_IPC_PREFIX");
  EXPECT_EQ(nsdk::names::InstallDir(), "/Library/Application Support/QUORVEX/QX770");
  EXPECT_EQ(nsdk::names::LogDir(), "/Library/Logs/QUORVEX/QX770");
  EXPECT_EQ(nsdk::names::Ipc("SDK_SHAREDINFO"), "SDK_SHAREDINFO");
  EXPECT_EQ(nsdk::names::Semaphore("NSDK_SHAREDINFO_MUTEX"), "/NSDK_SHAREDINFO_MUTEX");
  // Band numbers are padded to two digits, while job number 10 becomes the single character a.
  EXPECT_EQ(nsdk::names::BandSemaphoreName(3), "/BAND_SEMAPHORE03");
  EXPECT_EQ(nsdk::names::JobReceiverName(10), "NSDK_IPC_JOBa");
  EXPECT_EQ(nsdk::names::UsbReceiverName(0), "NSDK_IPC_USB0");
}

TEST(Names, RootAndPrefixRedirectEverything) {
  qx770::test::TempRoot root;
  EXPECT_EQ(nsdk::names::InstallDir(), root.root() + "/Library/Application Support/QUORVEX/QX770");
  EXPECT_EQ(nsdk::names::Path("/tmp/x"), root.root() + "/tmp/x");
  EXPECT_EQ(nsdk::names::Path("relative"), "relative");
  EXPECT_EQ(nsdk::names::Ipc("NSDK_IPC_MAIN"), root.prefix() + "NSDK_IPC_MAIN");
  // The prefix goes behind the leading slash, so the name still starts with exactly one.
  EXPECT_EQ(nsdk::names::Semaphore("/BAND_SEMAPHORE01"), "/" + root.prefix() + "BAND_SEMAPHORE01");
}

TEST(Clock, ScaleSpeedsUpSleepsAndNow) {
  nsdk::clk::SetScale(1000.0);
  auto t0 = nsdk::clk::Now();
  nsdk::clk::SleepMs(30000);  // 30 ms of real time
  auto t1 = nsdk::clk::Now();
  EXPECT_GE(t1 - t0, 30000);
  EXPECT_EQ(nsdk::clk::RealDuration(30000), std::chrono::milliseconds(30));
  // Going back to real speed must carry on from the scaled time, about 30 seconds ahead by now.
  nsdk::clk::SetScale(1.0);
  EXPECT_GE(nsdk::clk::Now(), t1);  // never runs backwards across a change of scale
}

}  // namespace
