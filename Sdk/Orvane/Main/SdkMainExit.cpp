/*
 * Ends the process from whichever thread asks first: the published port goes, the USB devices are
 * closed, then _exit runs. The bounded variant hands that work to a detached thread and sleeps.
 */
#include "SdkMainExit.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "SdkUsbCommDriverIF.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {
std::atomic<bool> g_ending{false};
}

void EndOrvaneProcess(int status) {
  // exchange returns the earlier value, so one caller passes; others sleep until _exit.
  if (g_ending.exchange(true)) {
    for (;;) nsdk::clk::SleepMs(1000);
  }
  nsdk::ipc::RemovePublication(nsdk::names::MainReceiverName());
  SdkUsbCommDriverIF::GetInstance()->ForceClose();
  ::_exit(status);
}

void EndOrvaneProcessWithin(int status, long long waitMs) {
  nsdk::ipc::RemovePublication(nsdk::names::MainReceiverName());
  try {
    std::thread([status] { EndOrvaneProcess(status); }).detach();
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  nsdk::clk::SleepMs(waitMs);
  NSDK_LOGF(error, "the devices were not closed within %lld ms; the process ends all the same.", waitMs);
  ::_exit(status);
}
