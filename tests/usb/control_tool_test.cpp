// qx770-sim drives the printers from another process while the driver
// interface of this process holds them open.
#include <functional>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "harrowin.h"
#include "usb_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

int RunTool(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string ignored;
  return RunProgram(SimTool(), args, out ? out : &ignored);
}

TEST_F(UsbTest, ToolChangesThePrinterWhileItIsHeldOpen) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  struct Case {
    std::vector<std::string> args;
    std::function<void(const McView&)> check;
  } cases[] = {
      {{"set", "1", "mcstatus=9"}, [](const McView& v) { EXPECT_EQ(v.mcStatus, 9); }},
      {{"set", "1", "mcstatus=2", "ink=10,20,30,40", "mntcat=55"},
       [](const McView& v) { EXPECT_NE(v.text.find("RIJ:4/10,20,30,40;"), std::string::npos) << v.text; }},
      {{"set", "1", "sts=10001/40800", "errtext=ERR-12"},
       [](const McView& v) { EXPECT_NE(v.text.find("STS:10001/40800,0ERR-12;"), std::string::npos) << v.text; }},
      {{"set", "1", "heater=0xD001502B", "jam=7"},
       [](const McView& v) {
         EXPECT_EQ(v.heater, 0xD001502Bu);
         EXPECT_EQ(v.jam, 7u);
       }},
      {{"error", "1", "raise", "0xD0035010"},
       [](const McView& v) {
         EXPECT_EQ(v.mcStatus, 6);
         EXPECT_EQ(v.other, 0xD0035010u);
       }},
      {{"error", "1", "clear", "0xD0035010"},
       [](const McView& v) {
         EXPECT_EQ(v.mcStatus, 2);
         EXPECT_EQ(v.other, 0u);
       }},
      {{"button", "1", "hold"}, [](const McView& v) { EXPECT_EQ(v.other, 0xD003500Cu); }},
      {{"button", "1", "release"}, [](const McView& v) { EXPECT_EQ(v.other, 0u); }},
      {{"clean", "1", "600000"},
       [](const McView& v) {
         // The cleaning shows in place of the ready word and uses ink.
         EXPECT_NE(v.text.find("STS:10004/40800,0ERR-12;"), std::string::npos) << v.text;
         EXPECT_NE(v.text.find("RIJ:4/9,19,29,39;"), std::string::npos) << v.text;
       }},
      {{"set", "1", "answerid=0x80010002", "inkendcode=0", "ink=0,20,30,40"},
       [](const McView& v) {
         EXPECT_EQ(v.messageId, 0x80010002u);
         // An empty ink without the engine's own ink-end code.
         EXPECT_NE(v.text.find("STS:10004/40800,0ERR-12;"), std::string::npos) << v.text;
         EXPECT_NE(v.text.find("RIJ:4/0,20,30,40;"), std::string::npos) << v.text;
       }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RunTool(c.args), 0) << c.args[0];
    McView v = ReadMc(1);
    ASSERT_TRUE(v.ok) << c.args[0];
    c.check(v);
  }
}

TEST_F(UsbTest, ToolInjectsFaultsAndReadsBackWhatThePrinterReceived) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(RunTool({"fail", "NUsbBulkOutXfer", "0x99", "1"}), 0);
  std::vector<uint8_t> data(10, 1);
  EXPECT_EQ(drv_->BulkOutXfer(1, data.data(), data.size(), 0, 0, 0, 0, 0), 0x99u);
  EXPECT_EQ(drv_->BulkOutXfer(1, data.data(), data.size(), 0, 0, 0, 0, 0), 0u);

  ASSERT_EQ(RunTool({"drop", "1", "1"}), 0);
  auto b = Block(0x00100016);
  ASSERT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0u);
  EXPECT_NE(ReadMc(1).seq, b[3]);  // taken, never answered

  std::string out;
  ASSERT_EQ(RunTool({"received", "1"}, &out), 0);
  char expect[64];
  std::snprintf(expect, sizeof expect, "ctrl[0] len=8: 00 00 00 %02x 00 10 00 16", b[3]);
  EXPECT_NE(out.find(expect), std::string::npos) << out;
  EXPECT_NE(out.find("bulk_bytes=10"), std::string::npos) << out;
  EXPECT_NE(out.find("link_run_bytes=0 link_run_us=0"), std::string::npos) << out;  // no rate model

  ASSERT_EQ(RunTool({"detach", "1"}), 0);
  uint8_t id[64];
  EXPECT_EQ(drv_->GetDeviceId(1, id, sizeof id), harrowin::kResultNoDevice);
  ASSERT_EQ(RunTool({"attach", "1", "NEWONE"}), 0);
  // Plugged in again, the printer does not answer on the handle opened before.
  EXPECT_EQ(drv_->GetDeviceId(1, id, sizeof id), harrowin::kResultNoDevice);
  EXPECT_TRUE(drv_->Close(1));  // closing the handle of an unplugged printer works
  unsigned char serial[] = "NEWONE";
  EXPECT_EQ(drv_->Open(1, serial), 0u);
  ASSERT_EQ(RunTool({"global", "rate=usb2", "answerdelayms=5"}), 0);
  EXPECT_EQ(state_->rateBytesPerSec, harrowin::sim::kUsb2Rate);
  EXPECT_EQ(state_->answerDelayMs, 5u);
  ASSERT_EQ(RunTool({"show", "1"}, &out), 0);
  EXPECT_NE(out.find("serial=NEWONE"), std::string::npos) << out;
}

TEST_F(UsbTest, ToolResetStartsThePrintersOverWithoutBreakingOpenHandles) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(RunTool({"set", "1", "mcstatus=9", "cutcount=40"}), 0);
  ASSERT_EQ(RunTool({"reset"}), 0);
  McView v = ReadMc(1);
  ASSERT_TRUE(v.ok);  // the open handle still works
  EXPECT_EQ(v.mcStatus, 2);
  EXPECT_EQ(v.cutCount, 0);
  EXPECT_TRUE(drv_->Close(1));
}

// A process that holds the printers' state for longer than a moment (on a
// loaded machine, one taken off the processor in the middle of a step) is
// waited for: the tool's command runs once the state is free again. Here
// this process holds it for three seconds after the tool started.
TEST_F(UsbTest, ToolWaitsForTheStateWhileAnotherProcessHoldsIt) {
  std::future<int> shown;
  std::string out;
  {
    harrowin::sim::Guard held(state_);
    ASSERT_TRUE(held.ok());
    shown = std::async(std::launch::async, [&out] { return RunTool({"show", "1"}, &out); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(shown.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the tool ended while this process held the state: " << out;
  }
  EXPECT_EQ(shown.get(), 0) << out;
  EXPECT_NE(out.find("serial="), std::string::npos) << out;
}

TEST_F(UsbTest, ToolRefusesBadArgumentsAndChangesNothing) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"bogus"},
      {"set", "0", "mcstatus=1"},
      {"set", "17", "mcstatus=1"},
      {"set", "x", "mcstatus=1"},
      {"set", "1", "mcstatus=abc"},
      {"set", "1", "mcstatus=5", "ink=1,2"},
      {"set", "1", "serial=../etc"},
      {"attach", "2", "a/b"},
      {"fail", "NUsbNothing", "1"},
      {"fail", "NUsbOpen", "x"},
      {"error", "1", "raise", "zz"},
      // The heater's drying-mode status is no error: raised as one, it would
      // stop the printer while the server shows it idle.
      {"error", "1", "raise", "0xd001502b"},
      {"error", "1", "explode"},
      {"button", "1", "press"},
      {"drop", "1", "-3"},
      {"global", "rate=fast"},
      {"clean", "1"},
      {"clean", "1", "0"},
      {"clean", "1", "soon"},
      {"set", "1", "mcstatus=5", "temps=1,2"},
  };
  for (const auto& args : bad) EXPECT_EQ(RunTool(args), 2) << (args.empty() ? "(none)" : args[0]);
  EXPECT_EQ(Sim(1).mcStatus, 2);  // the half-good "set" changed nothing
  EXPECT_STREQ(Sim(2).serial, "PRN02");
}

// The dots of a scan, as the print-resource library packs them: per line,
// the K, C, M and Y bytes of each four dots interleaved, the first dot in
// the top bits of its byte.
using DotLevel = std::function<unsigned(int plane, uint32_t x, uint32_t y)>;
std::vector<uint8_t> PackedScan(uint32_t width, uint16_t lines, uint32_t firstLine, const DotLevel& level) {
  const std::size_t stride = (std::size_t(width) + 15) / 16 * 4;
  std::vector<uint8_t> b(16 + stride * 4 * lines, 0);
  std::memcpy(b.data(), "TQSC", 4);
  const uint16_t head[4] = {1, lines, 1200, 0};
  std::memcpy(b.data() + 4, head, sizeof head);
  std::memcpy(b.data() + 12, &width, 4);
  for (uint32_t y = 0; y < lines; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int plane = 0; plane < 4; ++plane)
        b[16 + (y * stride + x / 4) * 4 + plane] |= uint8_t(level(plane, x, firstLine + y) << (6 - 2 * (x % 4)));
  return b;
}

// "qx770-sim received" gives, per raster job, the summed dot levels of each
// ink in all, in the left and right halves across the paper and the top and
// bottom halves along it; counted dot by dot here. The job's lines come in
// several scans and outgrow the stretches along the paper, so these are
// joined; a width that is no multiple of four puts the middle inside a byte.
TEST_F(UsbTest, ReceivedSumsTheDotsOfEachInkByHalves) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  struct Case {
    const char* name;
    uint32_t width;
    std::vector<uint16_t> scans;  // lines of each
    DotLevel level;
  } cases[] = {
      {"black left half, cyan top half", 22, {200, 200, 200},
       [](int plane, uint32_t x, uint32_t y) { return plane == 0 ? (x < 11 ? 3u : 0u) : plane == 1 ? (y < 300 ? 1u : 0u) : 0u; }},
      {"every level in every ink", 7344, {64, 64},
       [](int plane, uint32_t x, uint32_t y) { return (x + y + unsigned(plane)) % 4; }},
      {"yellow bottom right corner", 37, {1, 300, 299},
       [](int plane, uint32_t x, uint32_t y) { return plane == 3 && x >= 18 && y >= 300 ? 2u : 0u; }},
      {"white", 16, {10}, [](int, uint32_t, uint32_t) { return 0u; }},
      {"magenta single dot", 5, {9}, [](int plane, uint32_t x, uint32_t y) { return plane == 2 && x == 2 && y == 2 ? 3u : 0u; }},
  };
  uint32_t job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(StartJob(1), 0u);
    ++job;
    uint32_t lines = 0;
    for (uint16_t n : c.scans) {
      std::vector<uint8_t> scan = PackedScan(c.width, n, lines, c.level);
      ASSERT_EQ(drv_->BulkOutXfer(1, scan.data(), scan.size(), 0, 0, 0, 0, 1), 0u);
      lines += n;
    }
    ASSERT_EQ(EndJob(1), 0u);
    std::array<uint64_t, 4> dots{}, left{}, right{}, top{}, bottom{};
    for (uint32_t y = 0; y < lines; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        for (int plane = 0; plane < 4; ++plane) {
          const unsigned v = c.level(plane, x, y);
          dots[plane] += v;
          (x < c.width / 2 ? left : right)[plane] += v;
          (y < lines / 2 ? top : bottom)[plane] += v;
        }
    auto text = [](const std::array<uint64_t, 4>& s) {
      return std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," + std::to_string(s[3]);
    };
    std::string out;
    ASSERT_EQ(RunTool({"received", "1"}, &out), 0);
    EXPECT_NE(out.find("ink[" + std::to_string(job) + "] width=" + std::to_string(c.width) + " lines=" +
                       std::to_string(lines) + " scans=" + std::to_string(c.scans.size()) + " dots=" + text(dots) +
                       " left=" + text(left) + " right=" + text(right) + " top=" + text(top) +
                       " bottom=" + text(bottom) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ink_unread_bytes=0\n"), std::string::npos) << out;
  }
  // The last four raster jobs are kept.
  std::string out;
  ASSERT_EQ(RunTool({"received", "1"}, &out), 0);
  EXPECT_EQ(out.find("ink[1] "), std::string::npos) << out;
  EXPECT_NE(out.find("ink[2] "), std::string::npos) << out;
  // Data that is no whole scan is counted, not read.
  ASSERT_EQ(StartJob(1), 0u);
  std::vector<uint8_t> cut = PackedScan(16, 4, 0, [](int, uint32_t, uint32_t) { return 3u; });
  cut.resize(cut.size() - 1);
  ASSERT_EQ(drv_->BulkOutXfer(1, cut.data(), cut.size(), 0, 0, 0, 0, 1), 0u);
  ASSERT_EQ(RunTool({"received", "1"}, &out), 0);
  EXPECT_NE(out.find("ink_unread_bytes=" + std::to_string(cut.size()) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ink[6] width=0 lines=0 scans=0 dots=0,0,0,0 "), std::string::npos) << out;
}

}  // namespace
}  // namespace qx770::test
