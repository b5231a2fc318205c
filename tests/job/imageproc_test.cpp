// The pipeline manager as far as the job side drives it: the band semaphore
// and the answers of the door's operations.
#include <fcntl.h>
#include <semaphore.h>

#include "SdkImageProcManager.h"
#include "job_fixture.h"

namespace qx770::test {
namespace {

class ImageProcManager : public JobEnvironment {
 protected:
  // The count of a printer's band semaphore; -1 when it does not exist.
  static int BandCount(unsigned int printerNo) {
    sem_t* sem = ::sem_open(nsdk::names::BandSemaphoreName(printerNo).c_str(), 0);
    if (sem == SEM_FAILED) return -1;
    int v = -1;
    ::sem_getvalue(sem, &v);
    ::sem_close(sem);
    return v;
  }
};

TEST_F(ImageProcManager, BandSemaphoreTakesItsCountFromTheSettings) {
  struct Case {
    const char* ini;  // nullptr: no QX770.INI
    unsigned int result;
    int count;
  } cases[] = {{"[SDKIMG]\n", 0, 10}, {"[SDKIMG]\nSendSemCnt=0\n", 0, 10}, {"[SDKIMG]\nSendSemCnt=3\n", 0, 3},
               {"[SDKIMG]\nSendSemCnt=-2\n", 1, -1}, {nullptr, 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini ? c.ini : "(no QX770.INI)");
    if (c.ini) root_->WriteInstallFile("QX770.INI", c.ini);
    else ::unlink((root_->InstallDir() + "/QX770.INI").c_str());
    {
      SdkImageProcManager manager;
      EXPECT_EQ(manager.Initialize(7, nullptr, 1, 2), c.result);
      EXPECT_EQ(BandCount(7), c.count);
      EXPECT_EQ(manager.RestartPrint(), c.result);
    }
    EXPECT_EQ(BandCount(7), -1) << "the manager removes its semaphore";
  }
}

TEST_F(ImageProcManager, LeftOverSemaphoreFailsTheStartAndIsCleared) {
  sem_t* left = ::sem_open(nsdk::names::BandSemaphoreName(8).c_str(), O_CREAT | O_EXCL, 0644, 1);
  ASSERT_NE(left, SEM_FAILED);
  ::sem_close(left);
  SdkImageProcManager first;
  EXPECT_EQ(first.Initialize(8, nullptr, 1, 2), 1u);
  EXPECT_TRUE(log_->Contains("[8] Initial Fail End"));
  EXPECT_EQ(BandCount(8), -1);
  SdkImageProcManager second;
  EXPECT_EQ(second.Initialize(8, nullptr, 1, 2), 0u);
  EXPECT_EQ(BandCount(8), 10);
}

TEST_F(ImageProcManager, DoorAnswers) {
  SdkImageProcManager manager;
  // Not set up.
  EXPECT_EQ(manager.RestartPrint(), 1u);
  EXPECT_EQ(manager.DividePrint(), 1u);
  EXPECT_EQ(manager.Terminate(), 1u);
  EXPECT_FALSE(manager.IsUnprocessImage());
  EXPECT_TRUE(log_->Contains("No Initialize ImageProc."));
  // Set up: a divide keeps the workers asleep and marks the divided job.
  ASSERT_EQ(manager.Initialize(9, nullptr, 1, 2), 0u);
  EXPECT_EQ(manager.RestartPrint(), 0u);
  EXPECT_FALSE(manager.GetIsDivideMagFlag());
  EXPECT_EQ(manager.DividePrint(), 0u);
  EXPECT_TRUE(manager.GetIsDivideMagFlag());
  EXPECT_TRUE(manager.GetIsDivideForce());
  EXPECT_EQ(manager.RestartPrint(), 0u);
  EXPECT_TRUE(log_->Contains("[9] Divide Waiting. Can't Print."));
  manager.SetIsDivideMagFlag(false);
  EXPECT_FALSE(manager.GetIsDivideMagFlag());
  EXPECT_FALSE(manager.IsUnprocessImage());
  EXPECT_EQ(manager.Terminate(), 0u);
  EXPECT_EQ(manager.Terminate(), 0u);
}

}  // namespace
}  // namespace qx770::test
