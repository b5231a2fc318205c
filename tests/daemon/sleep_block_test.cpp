/*
 * Checks that SdkMainSleepCtrl holds at most one power assertion at a time and recovers when
 * creating or releasing one fails. The calls are made on temporary objects, so the held id has to
 * outlive them as shared state, and 0xFFFFFFFF marks that nothing is held. The IOPMTest functions
 * make calls fail on demand and count what was created, released and still held. The fixture
 * therefore releases after each test.
 */
#include <gtest/gtest.h>

#include "IOPMLib.h"
#include "SdkMainSleepCtrl.h"
#include "log_capture.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::TempRoot;

class SleepBlock : public ::testing::Test {
 protected:
  void SetUp() override { IOPMTestSetFailure(false, false); }
  void TearDown() override {
    // The failures must be switched off before SleepStart, or the release would fail too and the
    // assertion would still be held when the next test begins.
    IOPMTestSetFailure(false, false);
    SdkMainSleepCtrl().SleepStart();
  }
  TempRoot root_;
  LogCapture log_{root_};
};

TEST_F(SleepBlock, SecondStopKeepsTheOneAssertion) {
  // Taken as a starting point because the count runs on across tests; the number held is compared
  // directly, as each test starts with none.
  unsigned created = IOPMTestCreatedCount();
  EXPECT_TRUE(SdkMainSleepCtrl().SleepStop());
  unsigned id = SdkMainSleepCtrl::HeldAssertionId();
  EXPECT_NE(id, 0xFFFFFFFFu);
  EXPECT_TRUE(SdkMainSleepCtrl().SleepStop());
  // The second stop reports success but must keep the first id: a new one would overwrite it and
  // leave the first assertion with nobody to release it.
  EXPECT_EQ(SdkMainSleepCtrl::HeldAssertionId(), id);
  EXPECT_EQ(IOPMTestCreatedCount(), created + 1);
  EXPECT_EQ(IOPMTestHeldCount(), 1u);
  EXPECT_TRUE(log_.Contains("SdkMainSleepCtrl::CaffeineEnable()Already CaffeineEnable assertionIDDisp = " +
                            std::to_string(id)));
}

TEST_F(SleepBlock, StartWithNothingHeldCallsNothing) {
  unsigned released = IOPMTestReleasedCount();
  // Having nothing to release counts as success.
  EXPECT_TRUE(SdkMainSleepCtrl().SleepStart());
  EXPECT_EQ(IOPMTestReleasedCount(), released);
  EXPECT_FALSE(log_.Contains("CaffeineDisable"));
}

TEST_F(SleepBlock, StopStartStopMakesTwoAssertionsOneAfterTheOther) {
  unsigned created = IOPMTestCreatedCount();
  unsigned released = IOPMTestReleasedCount();
  ASSERT_TRUE(SdkMainSleepCtrl().SleepStop());
  ASSERT_TRUE(SdkMainSleepCtrl().SleepStart());
  EXPECT_EQ(IOPMTestHeldCount(), 0u);
  ASSERT_TRUE(SdkMainSleepCtrl().SleepStop());
  EXPECT_EQ(IOPMTestCreatedCount(), created + 2);
  EXPECT_EQ(IOPMTestReleasedCount(), released + 1);
  EXPECT_EQ(IOPMTestHeldCount(), 1u);
}

TEST_F(SleepBlock, FailedReleaseKeepsTheIdAndALaterStartReleasesIt) {
  ASSERT_TRUE(SdkMainSleepCtrl().SleepStop());
  unsigned id = SdkMainSleepCtrl::HeldAssertionId();
  // The first argument makes creation fail, the second release.
  IOPMTestSetFailure(false, true);
  EXPECT_FALSE(SdkMainSleepCtrl().SleepStart());
  // Forgetting the id here would make the later release impossible.
  EXPECT_EQ(SdkMainSleepCtrl::HeldAssertionId(), id);
  EXPECT_TRUE(log_.Contains("CaffeineDisable failed"));
  IOPMTestSetFailure(false, false);
  EXPECT_TRUE(SdkMainSleepCtrl().SleepStart());
  EXPECT_EQ(SdkMainSleepCtrl::HeldAssertionId(), 0xFFFFFFFFu);
  EXPECT_EQ(IOPMTestHeldCount(), 0u);
}

TEST_F(SleepBlock, FailedCreationLeavesNothingHeldAndALaterStopTriesAgain) {
  IOPMTestSetFailure(true, false);
  EXPECT_FALSE(SdkMainSleepCtrl().SleepStop());
  EXPECT_EQ(SdkMainSleepCtrl::HeldAssertionId(), 0xFFFFFFFFu);
  EXPECT_TRUE(log_.Contains(
      "CaffeineEnable failed(IOPMAssertionCreateWithName  kIOPMAssertionTypeNoDisplaySleep)"));
  IOPMTestSetFailure(false, false);
  // The failed attempt must not be remembered as held, or this call would return early without
  // creating anything.
  EXPECT_TRUE(SdkMainSleepCtrl().SleepStop());
  EXPECT_NE(SdkMainSleepCtrl::HeldAssertionId(), 0xFFFFFFFFu);
}

TEST(PowerAssertions, BadArgumentsAndUnknownIdsAreRefused) {
  // A marker value: the refused calls must leave the caller's id untouched.
  IOPMAssertionID id = 77;
  EXPECT_NE(IOPMAssertionCreateWithName(nullptr, kIOPMAssertionLevelOn, "x", &id), kIOReturnSuccess);
  EXPECT_NE(IOPMAssertionCreateWithName("OtherType", kIOPMAssertionLevelOn, "x", &id), kIOReturnSuccess);
  EXPECT_NE(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoDisplaySleep, kIOPMAssertionLevelOn, "x", nullptr),
            kIOReturnSuccess);
  EXPECT_EQ(id, 77u);
  EXPECT_NE(IOPMAssertionRelease(123456), kIOReturnSuccess);
}

}  // namespace
