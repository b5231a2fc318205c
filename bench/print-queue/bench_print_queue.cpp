// One 4x6 photograph from lp to its cut against qx770-client print of the
// same image: a private scheduler with the QX770 queue, Orvane with one
// simulated printer of the USB 2.0 model and nvsd, all real processes. Each
// run of lp is timed from lp's start until the scheduler reports the job
// completed (the backend ends it once the copy is cut); each run of the
// client from its start until it exits after the cut. The runs alternate;
// the medians and their ratio are printed.
//
//   bench_print_queue [RUNS]     (default 5, after one warm-up of each; 0: the
//                                 warm-up only, without the USB 2.0 model,
//                                 nothing measured)
//
// Every wait has a bound (2 minutes); a wait past it, a failed print or a
// part that does not start ends the bench with status 1 and its reason on
// standard error.
#include <cups/ipp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "png_file.h"
#include "private_scheduler.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.h"

using namespace qx770::test;

namespace {

constexpr int kWaitMs = 120000;
constexpr unsigned kWidth = 1200, kHeight = 1800;  // 4x6 inches at 300 dpi

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_print_queue: FAILED: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5;
  TempRoot root(true);
  PrivateScheduler cups;
  if (!cups.Start()) return Fail("the scheduler did not start");
  if (RunSim({"detach", "1"}) != 0 || !SwitchOffPrinterSetUpSteps(root)) return Fail("no simulated printers");
  OrvaneProcess orvane;
  if (orvane.WaitPublished(kWaitMs) == 0 || !orvane.WaitServing(root.LogDir(), kWaitMs))
    return Fail("Orvane did not start");
  // The warm-up alone (RUNS 0, the short form) prints without the USB 2.0
  // model: nothing is measured.
  if (RunSim({"attach", "1", "SNBENCH"}) != 0 || (runs > 0 && RunSim({"global", "rate=usb2"}) != 0))
    return Fail("no printer");
  CommonUtility store;
  if (!store.InitializeSharedMem()) return Fail("no status store");
  auto idle = [&] {
    VQSSTR_UnitInfo unit{};
    VQSSTR_PrintNumInfo num{};
    return store.GetUnitStatusInfo(1, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK && store.GetPrintNumInfo(1, &num) &&
           num.sdkReserver == 0 && num.drynessWaiting == 0;
  };
  if (!WaitUntil(idle, kWaitMs)) return Fail("the printer never became ready");
  const std::string nvsdLog = root.root() + "/nvsd.log";
  ChildProcess nvsd(root.InstallDir() + "/bin/nvsd", {}, nvsdLog);
  if (!WaitUntil([&] { return ReadFile(nvsdLog).find("nvsd: serving") != std::string::npos; }, kWaitMs))
    return Fail("nvsd did not start");
  std::string devices = cups.Devices();
  if (devices.find("QX770_Printer") == std::string::npos) return Fail("no queue: " + devices);

  // The photograph: a PNG file for lp, its pixels as a raw file for the
  // client.
  std::vector<unsigned char> rgb(std::size_t{kWidth} * kHeight * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<unsigned char>((i / 3 % kWidth) / 5 + (i / 3 / kWidth) / 8 + i % 3 * 70);
  const std::string png = root.root() + "/photo.png", raw = root.root() + "/photo.raw";
  if (!qx770::sample::WritePng(png, kWidth, kHeight, rgb.data())) return Fail("cannot write the photograph");
  std::ofstream(raw, std::ios::binary) << std::string(rgb.begin(), rgb.end());
  const std::string client = BinDir() + "/qx770-client";
  const std::vector<std::string> clientArgs = {
      "print", "-p", "1", raw + "=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + "@300"};

  auto lpRun = [&]() -> double {
    const auto start = std::chrono::steady_clock::now();
    const std::string id = cups.Lp({"-d", "QX770_Printer", png});
    if (id.empty()) return -1;
    PrivateScheduler::JobInfo job;
    if (!WaitUntil([&] {
          job = cups.Job(id);
          return job.state >= IPP_JSTATE_STOPPED;
        }, kWaitMs)) {
      std::fprintf(stderr, "bench_print_queue: lp's job %s did not end within %d s\n", id.c_str(), kWaitMs / 1000);
      return -1;
    }
    const double s = Seconds(std::chrono::steady_clock::now() - start);
    return job.state == IPP_JSTATE_COMPLETED ? s : -1;
  };
  auto clientRun = [&]() -> double {
    const auto start = std::chrono::steady_clock::now();
    int status;
    {
      // Ended (killed) at the end of the scope when it outlives the bound.
      ChildProcess run(client, clientArgs, root.root() + "/client.log");
      status = run.Wait(kWaitMs);
    }
    const double s = Seconds(std::chrono::steady_clock::now() - start);
    if (status != 0)
      std::fprintf(stderr, "bench_print_queue: qx770-client print %s\n",
                   status < 0 ? "did not end within the bound" : "failed");
    return status == 0 ? s : -1;
  };

  std::vector<double> lp, direct;
  for (int i = -1; i < runs; ++i) {
    if (!WaitUntil(idle, kWaitMs)) return Fail("the printer did not become idle");
    const double a = lpRun();
    if (!WaitUntil(idle, kWaitMs)) return Fail("the printer did not become idle");
    const double b = clientRun();
    if (a < 0 || b < 0) return Fail("a print failed");
    if (i < 0) {  // the warm-up
      std::printf("warm-up: lp to cut %.3f s, qx770-client print %.3f s\n", a, b);
      continue;
    }
    lp.push_back(a);
    direct.push_back(b);
    std::printf("run %d: lp to cut %.3f s, qx770-client print %.3f s\n", i + 1, a, b);
  }
  if (runs == 0) std::printf("warm-up only: nothing measured\n");
  const double mLp = Median(lp), mDirect = Median(direct);
  if (runs > 0)
    std::printf("median of %d: lp to cut %.3f s (min %.3f, max %.3f), qx770-client print %.3f s (min %.3f, max %.3f), "
              "ratio %.2f\n",
              runs, mLp, *std::min_element(lp.begin(), lp.end()), *std::max_element(lp.begin(), lp.end()), mDirect,
              *std::min_element(direct.begin(), direct.end()), *std::max_element(direct.begin(), direct.end()),
              mLp / mDirect);
  ::kill(nvsd.pid(), SIGTERM);
  if (nvsd.Wait(kWaitMs) < 0) return Fail("nvsd did not end on SIGTERM");
  orvane.Kill(SIGTERM);
  if (orvane.Wait(kWaitMs) < 0) return Fail("Orvane did not end on SIGTERM");
  return 0;
}
