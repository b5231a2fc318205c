// A main side in miniature for the support object's tests: a private root
// with the status store, an error table, the main receiver published, the
// sixteen printer slots and the device table, and stand-in receivers for
// client hosts and for one printer's job and USB threads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "SdkMainCommon.h"
#include "SdkMainDefine.h"
#include "log_capture.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {

// Levels of the error table every test gets.
inline constexpr std::uint32_t kA = 0x00001001;        // level 2
inline constexpr std::uint32_t kB = 0x00001002;        // level 4
inline constexpr std::uint32_t kWarn = 0x00001003;     // level 7
inline constexpr std::uint32_t kNoLevel = 0x00001009;  // not in the table: level 9
inline constexpr std::uint32_t kInMaint = 10004;       // level 5

// Reads a little-endian u32 / u16 of a body.
std::uint32_t U32(const Bytes& b, std::size_t at);
std::uint16_t U16(const Bytes& b, std::size_t at);
// A local time of 2026-12-13 at hour:minute:second.ms.
_SYSTEMTIME At(int hour, int minute, int second, int ms = 0);
// The ASCII text as UTF-16LE, with the byte-order mark.
std::string Utf16Le(const std::string& ascii);

class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The object under test, initialised on the fixture's tables (made anew
  // so that settings files written by a test take effect).
  SdkMainCommon& Common();
  CPrinterOpenInformation& Slot(unsigned int printerNo) { return slots_[printerNo - 1]; }
  // A client host of the printer listening on its own receiver, slot index i.
  TestClient& OpenHost(unsigned int printerNo, unsigned int index);
  // Stand-in receivers of the printer's job and USB threads.
  TestClient& JobThread(unsigned int printerNo);
  TestClient& UsbThread(unsigned int printerNo);
  // A started client of its own (host, job or USB stand-in).
  TestClient& NewClient();
  // Takes the next frame; fails the test when none comes.
  Frame Next(TestClient& client);
  // True when nothing came before a marker sent now through `sender` to
  // `client` (frames on one connection keep their order).
  bool NothingBefore(TestClient& client, nsdk::ipc::Sender& sender);
  void SetDevicePath(unsigned int printerNo, const std::string& path);

  TempRoot root_;
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<TestClient> main_;
  std::unique_ptr<CPrinterOpenInformation[]> slots_;
  std::unique_ptr<DeviceInfo[]> devices_;
  std::unique_ptr<SdkMainCommon> common_;
  std::vector<std::unique_ptr<TestClient>> clients_;
  std::mutex records_;
};

}  // namespace qx770::test
