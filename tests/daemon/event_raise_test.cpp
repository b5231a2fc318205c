// Raising and clearing events through the main side's support object.
#include <gtest/gtest.h>

#include <memory>

#include "CPrinterOpenInformation.h"
#include "SdkJobManagement.h"
#include "SdkMainCommon.h"
#include "SdkMainDefine.h"
#include "SdkMainMessageTbl.h"
#include "log_capture.h"
#include "nsdk_store.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::TempRoot;

class EventRaise : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX770_PREFERRED_LANGUAGES", "en", 1);
    SdkMainMessageTbl::GetInstance();  // writes the working copy of the table
    ASSERT_TRUE(nsdk::store::Create());
    for (unsigned int n = 1; n <= kPrinterMax; ++n) slots_[n - 1].Init(n, devices_);
    common_.Initialize(slots_, devices_);  // no main receiver here: false, and it works all the same
  }
  void TearDown() override {
    nsdk::store::Remove();
    ::unsetenv("QX770_PREFERRED_LANGUAGES");
  }
  std::vector<unsigned int> Public(unsigned int printerNo) {
    unsigned int codes[16] = {};
    EXPECT_TRUE(common_.GetCommonUtility()->GetDwErrorCode(printerNo, codes));
    std::vector<unsigned int> out;
    for (unsigned int c : codes)
      if (c) out.push_back(c);
    return out;
  }
  TempRoot root_{true};
  LogCapture log_{root_};
  DeviceInfo devices_[kPrinterMax];
  CPrinterOpenInformation slots_[kPrinterMax];
  SdkMainCommon common_;
};

TEST_F(EventRaise, RaisedEventsReachThePublicListNewestFirstAndLeaveWhenCleared) {
  _SYSTEMTIME early{2026, 12, 1, 14, 9, 0, 0, 0}, late{2026, 12, 1, 14, 9, 30, 0, 0};
  ASSERT_TRUE(common_.UpdateEventAndErrList(2, 0x50210015, true, EventFactor_Sdk, &early));
  ASSERT_TRUE(common_.UpdateEventAndErrList(2, 0x50210006, true, EventFactor_Sdk, &late));
  EXPECT_EQ(Public(2), (std::vector<unsigned int>{0x50210006, 0x50210015}));
  EXPECT_TRUE(Public(1).empty());
  // Raising a pending code again changes nothing.
  ASSERT_TRUE(common_.UpdateEventAndErrList(2, 0x50210015, true, EventFactor_Sdk, nullptr));
  EXPECT_EQ(slots_[1].GetEventInfoCount(), 2u);
  ASSERT_TRUE(common_.UpdateEventAndErrList(2, 0x50210006, false, EventFactor_Sdk, nullptr));
  EXPECT_EQ(Public(2), (std::vector<unsigned int>{0x50210015}));
  // Clearing a code that is not pending is refused and logged; nothing changes.
  EXPECT_FALSE(common_.UpdateEventAndErrList(2, 0x50210006, false, EventFactor_Sdk, nullptr));
  EXPECT_EQ(Public(2), (std::vector<unsigned int>{0x50210015}));
  EXPECT_FALSE(common_.UpdateEventAndErrList(17, 0x50210006, true, EventFactor_Sdk, nullptr));
}

TEST_F(EventRaise, FirmwareUpdateFlagReachesTheJobManager) {
  SdkJobManagement job(3);
  devices_[2].pJobManagement = &job;
  common_.SetProcessFWUpdateFlag(3, true);
  EXPECT_TRUE(job.GetProcessFWUpdateFlag());
  common_.SetProcessFWUpdateFlag(3, false);
  EXPECT_FALSE(job.GetProcessFWUpdateFlag());
  common_.SetProcessFWUpdateFlag(4, true);  // no job manager there: nothing happens
  common_.SetProcessFWUpdateFlag(0, true);
}

}  // namespace
