// Shared fixture of the USB tests: a private root and prefix, the simulated
// printers set up from a file in the installation tree, the driver library
// loaded like Orvane loads it, and helpers to read the printer's device ID.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SdkUsbCommDriverIF.h"
#include "UsbDriverLibrary.h"
#include "nsdk_clock.h"
#include "sim_state.h"
#include "temp_root.h"

namespace qx770::test {

inline std::string BuildLib(const std::string& name) { return std::string(QX770_BUILD_DIR) + "/lib/" + name; }
inline std::string SimTool() { return std::string(QX770_BUILD_DIR) + "/bin/qx770-sim"; }

// What the "MC:" block of a device ID says.
struct McView {
  bool ok = false;
  std::string text;  // the text before "MC:"
  uint16_t length = 0;
  uint8_t mcStatus = 0, seq = 0, jobId = 0, rollWidth = 0;
  uint32_t heater = 0, jam = 0, other = 0, messageId = 0, messageAns = 0;
  uint16_t cutCount = 0, rollRemain = 0;
  std::vector<uint8_t> payload;
};

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline McView ParseDeviceId(const uint8_t* buf, size_t size) {
  McView v;
  if (size < 2) return v;
  v.length = Be16(buf);
  std::string all(reinterpret_cast<const char*>(buf + 2), std::min<size_t>(size - 2, v.length >= 2 ? v.length - 2 : 0));
  size_t mc = all.find("MC:");
  if (mc == std::string::npos || mc + 3 + 30 > all.size()) return v;
  v.text = all.substr(0, mc);
  const uint8_t* f = reinterpret_cast<const uint8_t*>(all.data() + mc + 3);
  v.mcStatus = f[0];
  v.seq = f[1];
  v.heater = Be32(f + 2);
  v.jam = Be32(f + 6);
  v.other = Be32(f + 10);
  v.messageId = Be32(f + 14);
  v.messageAns = Be32(f + 18);
  v.jobId = f[22];
  v.cutCount = Be16(f + 23);
  v.rollRemain = Be16(f + 25);
  v.rollWidth = f[27];
  v.payload.assign(f + 30, reinterpret_cast<const uint8_t*>(all.data() + all.size()));
  v.ok = true;
  return v;
}

// A printer command block: 3 zero bytes, the sequence byte, the command id
// big-endian, then the parameters.
inline std::vector<uint8_t> Block(uint32_t command, const std::vector<uint8_t>& params) {
  std::vector<uint8_t> b;
  b.reserve(8 + params.size());
  for (int i = 0; i < 3; ++i) b.push_back(0);
  b.push_back(0);  // sequence number, filled in by the driver interface
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(command >> (24 - 8 * i)));
  for (uint8_t p : params) b.push_back(p);
  return b;
}
inline std::vector<uint8_t> Block(uint32_t command) { return Block(command, std::vector<uint8_t>()); }

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nsdk::clk::SetScale(200.0);
    root_ = std::make_unique<TempRoot>();
    root_->WriteInstallFile(harrowin::sim::kSetupFile, SetupText());
    ASSERT_TRUE(orvane::usb::LoadUsbDriverLibraryFrom(BuildLib("libHarrowin.so")));
    drv_ = SdkUsbCommDriverIF::GetInstance();
    state_ = harrowin::sim::Attach();
    ASSERT_NE(state_, nullptr);
  }

  void TearDown() override {
    // The flood stand-in closes any handle, so every slot is freed whatever
    // library the test used.
    orvane::usb::LoadUsbDriverLibraryFrom(BuildLib("libHarrowinFlood.so"));
    for (unsigned p = 1; p <= 16; ++p)
      if (drv_->GetPrnInfo(p) >= 0) drv_->Close(p);
    harrowin::sim::Unlink();
    nsdk::clk::SetScale(1.0);
  }

  // Printers 1-16 attached as "PRN01".."PRN16"; empty reads end at once.
  virtual std::string SetupText() {
    std::string s = "[SIM]\nReadWaitMs=1\n";
    for (int i = 1; i <= 16; ++i) {
      char sec[64];
      std::snprintf(sec, sizeof sec, "[PRINTER%02d]\nSerial=PRN%02d\n", i, i);
      s += sec;
    }
    return s;
  }

  unsigned int OpenPrinter(unsigned int printerNo) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "PRN%02u", printerNo);
    return drv_->Open(printerNo, reinterpret_cast<unsigned char*>(serial));
  }

  McView ReadMc(unsigned int printerNo) {
    std::vector<uint8_t> buf(4096, 0);
    if (drv_->GetDeviceId(printerNo, buf.data(), buf.size()) != 0) return {};
    return ParseDeviceId(buf.data(), buf.size());
  }

  unsigned int Send(unsigned int printerNo, std::vector<uint8_t> block, unsigned int hPrinter = 0) {
    return drv_->McNotifyReq(printerNo, block.data(), block.size(), hPrinter);
  }

  // Sends a print job's head: PJL header, raster job start and page start.
  unsigned int StartJob(unsigned int printerNo) {
    std::string head = "\x1b%-12345X@PJL JOB NAME = \"NAVESK\"\r\n@PJL SET COPIES = 1\r\n@PJL ENTER LANGUAGE = RPCR\r\n";
    std::vector<uint8_t> d(head.begin(), head.end());
    const uint8_t jobStart[] = {0x20, 0x80, 0x01, 0x00, 0x04, 0x03, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
    d.insert(d.end(), jobStart, jobStart + sizeof jobStart);
    std::vector<uint8_t> page(57, 0);
    const uint8_t pageHead[] = {0x22, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x9F};
    std::copy(pageHead, pageHead + sizeof pageHead, page.begin());
    d.insert(d.end(), page.begin(), page.end());
    return drv_->BulkOutXfer(printerNo, d.data(), d.size(), 0, 0, 0, 0, 0);
  }

  // Ends it: page end, job end and the terminate sequence in one write.
  unsigned int EndJob(unsigned int printerNo) {
    std::vector<uint8_t> d = {0x23, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x04};
    std::string term = "\x1b%-12345X@PJL EOJ\r\n";
    d.insert(d.end(), term.begin(), term.end());
    return drv_->BulkOutXfer(printerNo, d.data(), d.size(), 0, 0, 0, 0, 0);
  }

  harrowin::sim::Printer& Sim(unsigned int printerNo) { return state_->printers[printerNo - 1]; }

  // The i-th control block the printer received (from the oldest kept).
  std::vector<uint8_t> ReceivedBlock(unsigned int printerNo, uint32_t i) {
    const auto& rx = Sim(printerNo).rx;
    int slot = static_cast<int>(i % harrowin::sim::kCtrlLogEntries);
    uint32_t n = std::min<uint32_t>(rx.ctrlLen[slot], harrowin::sim::kCtrlLogBytes);
    return std::vector<uint8_t>(rx.ctrlData[slot], rx.ctrlData[slot] + n);
  }

  std::unique_ptr<TempRoot> root_;
  SdkUsbCommDriverIF* drv_ = nullptr;
  harrowin::sim::State* state_ = nullptr;
};

}  // namespace qx770::test
