// The whole system for about a minute: sixteen simulated printers, sixteen
// client processes, faults and a killed client; every accepted copy ends
// exactly once and Orvane comes back to its idle resources. The seed is
// printed; QX770_SOAK_SEED=N repeats a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "soak_driver.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

TEST(Soak, EveryAcceptedCopyEndsExactlyOnceAndResourcesComeBack) {
  SoakConfig config;
  const char* fixed = std::getenv("QX770_SOAK_SEED");
  config.seed = fixed ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                      : static_cast<unsigned>(std::time(nullptr)) % 100000u;
  config.loadMs = 15000;
  config.drainMs = 40000;
  // Bounded: what is still queued after the load ends by unplugging every
  // printer (the benchmark waits for every copy to print).
  config.drainByUnplug = true;
  std::printf("soak seed %u (QX770_SOAK_SEED=%u repeats this run)\n", config.seed, config.seed);
  std::fflush(stdout);
  SoakReport report = RunSoak(config);
  std::printf("%s", report.Table().c_str());
  for (const auto& f : report.faults) std::printf("  fault %s\n", f.c_str());
  EXPECT_TRUE(report.mismatches.empty()) << "seed " << config.seed;
  EXPECT_TRUE(report.boundProblems.empty()) << "seed " << config.seed;
  EXPECT_GT(report.printsOrdered, 0);
}

}  // namespace
