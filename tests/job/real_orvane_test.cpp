// The job threads of the real Orvane, for printers of the simulated USB
// driver registered in PRINTERS.INI.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>

#include <string>

#include "daemon_fixture.h"
#include "nsdk_names.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr int kWaitMs = 30000;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

int BandSemaphoreCount(unsigned int printerNo) {
  sem_t* sem = ::sem_open(nsdk::names::BandSemaphoreName(printerNo).c_str(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  ::sem_getvalue(sem, &value);
  ::sem_close(sem);
  return value;
}

TEST(JobThreadsOfOrvane, RegisteredPrintersStartTheirJobThreads) {
  TempRoot root(true);
  // Two simulated printers, registered as printers 1 and 10.
  std::string sim = ReadFile(root.InstallDir() + "/IOModules/QX770Sim.ini");
  root.WriteInstallFile("IOModules/QX770Sim.ini", sim + "\n[PRINTER02]\nSerial=QX770SIM0002\n");
  root.WriteInstallFile("PRINTERS.INI",
                        "[PRINTER01]\nNo=1\nDevFile=QX770SIM0001\n[PRINTER10]\nNo=10\nDevFile=QX770SIM0002\n");
  std::string ini = ReadFile(root.InstallDir() + "/QX770.INI");
  ini.replace(ini.find("LOGLVL_PROC=3"), 13, "LOGLVL_PROC=1");
  root.WriteInstallFile("QX770.INI", ini);

  OrvaneProcess orvane(10.0);
  ASSERT_NE(orvane.WaitPublished(kWaitMs), 0) << orvane.Stderr();
  EXPECT_TRUE(WaitUntil([] { return TestClient::Lookup("NSDK_IPC_JOB1") != 0; }, kWaitMs));
  EXPECT_TRUE(WaitUntil([] { return TestClient::Lookup("NSDK_IPC_JOBa") != 0; }, kWaitMs));
  // Both printers leave state 0 once both of their threads have announced themselves.
  EXPECT_TRUE(WaitUntil([&] {
    return Count(ReadDaemonLog(root.LogDir()), "both startup received. uiSeqPrinter = 1") == 2;
  }, kWaitMs));
  EXPECT_TRUE(WaitUntil([&] {
    std::string log = ReadDaemonLog(root.LogDir());
    return log.find("update printer id=1\n") != std::string::npos &&
           log.find("update printer id=10\n") != std::string::npos &&
           log.find("[1] ports: job ") != std::string::npos && log.find("[10] ports: job ") != std::string::npos;
  }, kWaitMs));
  std::string log = ReadDaemonLog(root.LogDir());
  // Each job manager was given its printer's USB port by the device check.
  for (const char* usb : {"NSDK_IPC_USB1", "NSDK_IPC_USBa"}) {
    unsigned short port = TestClient::Lookup(usb);
    EXPECT_NE(port, 0) << usb;
    EXPECT_NE(log.find(" usb " + std::to_string(port) + "\n"), std::string::npos) << usb;
  }
  EXPECT_EQ(log.find("Initial Fail"), std::string::npos);
  // Each pipeline holds its band semaphore with the default count.
  EXPECT_EQ(BandSemaphoreCount(1), 10);
  EXPECT_EQ(BandSemaphoreCount(10), 10);

  ASSERT_TRUE(orvane.Kill(SIGTERM));
  EXPECT_EQ(orvane.Wait(kWaitMs), 0);
  for (unsigned int p : {1u, 10u}) ::sem_unlink(nsdk::names::BandSemaphoreName(p).c_str());
}

}  // namespace
}  // namespace qx770::test
