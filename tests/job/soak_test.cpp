// A bounded soak of the job side with sixteen printers on the real USB side
// and the simulated printers: random orders and cancels, one printer
// unplugged in the middle; every copy must be accounted for exactly once.
#include <cstdlib>
#include <random>
#include <string>

#include "job_fixture.h"
#include "print_soak.h"
#include "printing_rig.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

std::uint64_t SoakSeed() {
  if (const char* s = std::getenv("QX770_SOAK_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

TEST(JobSoak, SixteenPrintersAccountForEveryCopyOnce) {
  const std::uint64_t seed = SoakSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QX770_SOAK_SEED repeats the run)");
  RecordProperty("seed", std::to_string(seed));
  struct Speed {
    Speed() { nsdk::clk::SetScale(5); }
    ~Speed() { nsdk::clk::SetScale(1.0); }
  } speed;
  TempRoot root;
  PrintingRig::Options options;
  options.printers = 16;
  options.bandUnits = 8;
  PrintingRig rig(root, options);
  std::string why;
  ASSERT_TRUE(rig.Start(&why)) << why;

  PrintSoakOptions soak;
  soak.seed = seed;
  soak.detachPrinter = 1 + static_cast<unsigned int>(seed % 16);
  const PrintSoakAccount account = RunPrintSoak(rig, soak);
  EXPECT_TRUE(account.complete) << account.note;
  EXPECT_TRUE(account.note.empty()) << account.note;
  for (unsigned int p = 1; p <= 16; ++p) {
    SCOPED_TRACE("printer " + std::to_string(p));
    const PrintSoakAccount::Printer& a = account.printers[p - 1];
    EXPECT_GT(a.requested, 0u);
    EXPECT_EQ(a.missing, 0u);
    EXPECT_EQ(a.repeated, 0u);
    EXPECT_EQ(a.unknown, 0u);
    EXPECT_EQ(a.badResult, 0u);
    EXPECT_EQ(a.printed + a.cancelled + a.error, a.requested);
    if (!a.detached) {
      EXPECT_EQ(a.printed, a.simPrints) << "each print the printer cut is reported printed once";
      EXPECT_EQ(a.error, 0u);
    }
  }
  // Nothing is left behind: queues empty, every band back to its semaphore.
  for (unsigned int p = 1; p <= 16; ++p) {
    SCOPED_TRACE("printer " + std::to_string(p));
    const auto counts = rig.Job(p).GetJobManagerInfo()->pJobMngQueueObj->GetCounts();
    EXPECT_EQ(counts.printing + counts.wait + counts.shelter + counts.force, 0u);
    EXPECT_EQ(rig.Job(p).GetJobManagerInfo()->pJobMngQueueObj->CountCancelOrder(), 0u);
    EXPECT_TRUE(rig.Main().WaitUntil([p] { return StandInPipeline::BandSemaphoreValue(p) == 8; }, 30))
        << StandInPipeline::BandSemaphoreValue(p);
  }
  rig.Stop();
}

}  // namespace
}  // namespace qx770::test
