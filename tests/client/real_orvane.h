// The real Orvane on a temporary root with the simulated printer 1, for the
// tests of the client library and of the clients that use it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "temp_root.h"
#include "vqs.h"

namespace qx770::test {

inline constexpr int kWaitMs = 30000;

class RealOrvane : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteInstallFile("PRINTERS.INI", "[PRINTER01]\nNo=1\nDevName=QX770\nDevFile=QX770SIM0001\n");
    // No set-up step of the firmware-update sequence holds requests back.
    ASSERT_TRUE(SwitchOffPrinterSetUpSteps(root_));
    library_ = root_.InstallDir() + "/Libraries/libvqs.dylib";
  }
  // extraEnv: test switches ("NAME=VALUE") of this Orvane.
  void Start(const std::vector<std::string>& extraEnv = {}) {
    orvane_ = std::make_unique<OrvaneProcess>(1.0, extraEnv);
    ASSERT_NE(orvane_->WaitPublished(kWaitMs), 0) << orvane_->Stderr();
    ASSERT_TRUE(orvane_->WaitServing(root_.LogDir(), kWaitMs));
    ASSERT_TRUE(store_.InitializeSharedMem());
  }
  void TearDown() override {
    if (orvane_ && orvane_->Running()) {
      orvane_->Kill(SIGTERM);
      EXPECT_EQ(orvane_->Wait(kWaitMs), 0);
    }
  }
  // The unit state is the printer supervision's to derive; the tests set it.
  void SetUnitState(unsigned int printerNo, unsigned int state) {
    VQSSTR_UnitInfo unit{state, 0};
    ASSERT_TRUE(store_.SetUnitStatusInfo(printerNo, &unit));
  }
  bool Logged(const std::string& text) {
    return WaitUntil([&] { return ReadDaemonLog(root_.LogDir()).find(text) != std::string::npos; }, kWaitMs);
  }

  // The simulated printer came online: its threads run and its unit state
  // is derived from its status.
  bool PrinterOneIdle() {
    return WaitUntil([&] {
      VQSSTR_UnitInfo unit{};
      return store_.GetUnitStatusInfo(1, &unit) && unit.allPrm == VQS_UNIT_IDLE_OK;
    }, kWaitMs);
  }

  TempRoot root_{true};
  std::string library_;
  std::unique_ptr<OrvaneProcess> orvane_;
  CommonUtility store_;
};

}  // namespace qx770::test
