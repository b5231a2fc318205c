// Orvane keeps freed memory while it prints; once no printer has had a copy
// under way for a while it hands that memory back, so a burst of prints does
// not leave it at its busiest size for ever.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <string>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "sanitizer_build.h"
#include "small_print_request.h"
#include "temp_root.h"
#include "vqs.hpp"

namespace QX770_UNITY_ID {

using namespace qx770::test;
constexpr int kWaitMs = 60000;

TEST(IdleMemory, FreedMemoryGoesBackOnceNoCopyIsUnderWay) {
  if (kAddressSanitizerBuild) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory aside";
  TempRoot root(true);
  root.WriteInstallFile("PRINTERS.INI", "[PRINTER01]\nNo=1\nDevName=QX770\nDevFile=QX770SIM0001\n");
  ASSERT_TRUE(SwitchOffPrinterSetUpSteps(root));
  // Ten times faster: the quiet time before the memory goes back is a second.
  OrvaneProcess server(10.0);
  ASSERT_NE(server.WaitPublished(kWaitMs), 0) << server.Stderr();
  ASSERT_TRUE(server.WaitServing(root.LogDir(), kWaitMs));
  CommonUtility store;
  ASSERT_TRUE(store.InitializeSharedMem());
  ASSERT_TRUE(WaitUntil([&] {
    VQSSTR_UnitInfo unit{};
    return store.GetUnitStatusInfo(1, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK;
  }, kWaitMs));

  const std::string image = WriteSmallImage(root.root());
  const long before = ResidentKb(server.pid());
  long copies = 0;
  {
    vqs::Session session;
    ASSERT_TRUE(session.ok());
    vqs::Printer printer(1);
    ASSERT_TRUE(printer.ok());
    // Serving order requests may wait for the printer's information requests.
    std::uint32_t orderId = 0;
    ASSERT_TRUE(WaitUntil([&] { return vqsStartOrder(printer.handle(), &orderId, 0) == VQS_OK; }, kWaitMs));
    // Many copies queued: their records are what the server frees later.
    for (int i = 0; i < 40; ++i) {
      VQS_PrintRequest request = SmallPrintRequest(orderId, image, 999);
      ASSERT_EQ(vqsStartPrint(printer.handle(), &request, nullptr), VQS_OK) << i;
      copies += 999;
    }
    ASSERT_EQ(vqsEndOrder(printer.handle(), orderId), VQS_OK);
    VQSSTR_PrintNumInfo counts{};
    ASSERT_TRUE(WaitUntil([&] { return store.GetPrintNumInfo(1, &counts) && counts.sdkReserver == copies; }, kWaitMs))
        << counts.sdkReserver;
    const long busy = ResidentKb(server.pid());
    ASSERT_GT(busy, before + 12 * 1024) << "the queued copies took less memory than this test needs";
    // Unplugging the printer ends every copy.
    ASSERT_EQ(RunProgram(BinDir() + "/qx770-sim", {"detach", "1"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return store.GetPrintNumInfo(1, &counts) && counts.sdkReserver == 0; }, kWaitMs));
    ASSERT_TRUE(WaitUntil([&] {
      return ProcessLog(root.LogDir(), server.pid()).find("freed memory handed back") != std::string::npos;
    }, kWaitMs));
    const long after = ResidentKb(server.pid());
    EXPECT_LT(after, busy - (busy - before) / 2) << "before " << before << " kB, busy " << busy << " kB";
    std::printf("Orvane RSS: %ld kB idle, %ld kB with %ld copies queued, %ld kB once they ended\n", before, busy,
                copies, after);
  }
  server.Kill(SIGTERM);
  EXPECT_EQ(server.Wait(kWaitMs), 0);
}

}  // namespace
