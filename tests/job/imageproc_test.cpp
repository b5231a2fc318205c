// The pipeline manager as far as the job side drives it: the answers of the
// door's operations.
#include "SdkImageProcManager.h"
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class ImageProcManager : public JobEnvironment {};

TEST_F(ImageProcManager, DoorAnswers) {
  SdkImageProcManager manager;
  // Not set up.
  EXPECT_EQ(manager.RestartPrint(), 1u);
  EXPECT_EQ(manager.DividePrint(), 1u);
  EXPECT_EQ(manager.Terminate(), 1u);
  EXPECT_FALSE(manager.IsUnprocessImage());
  EXPECT_TRUE(log_->Contains("No Initialize ImageProc."));
  // Set up: a divide keeps the workers asleep and marks the divided job.
  // The divide comes while the sequence worker is still in its first wait:
  // once woken (by a restart) it would take the forced divide away on its
  // next pass, whenever that came.
  ASSERT_EQ(manager.Initialize(9, nullptr, 1, 2), 0u);
  EXPECT_FALSE(manager.GetIsDivideMagFlag());
  EXPECT_EQ(manager.DividePrint(), 0u);
  EXPECT_TRUE(manager.GetIsDivideMagFlag());
  EXPECT_TRUE(manager.GetIsDivideForce());
  EXPECT_EQ(manager.RestartPrint(), 0u);
  EXPECT_TRUE(log_->Contains("[9] Divide Waiting. Can't Print."));
  manager.SetIsDivideMagFlag(false);
  EXPECT_FALSE(manager.GetIsDivideMagFlag());
  EXPECT_FALSE(manager.IsUnprocessImage());
  EXPECT_EQ(manager.RestartPrint(), 0u);
  EXPECT_EQ(manager.Terminate(), 0u);
  EXPECT_EQ(manager.Terminate(), 0u);
}

}  // namespace
}  // namespace qx770::test
