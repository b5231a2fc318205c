// The simulated printer: what it answers, how it prints and wears, its set-up
// file, and how it refuses bad input.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "harrowin.h"
#include "log_capture.h"
#include "sim_printer.h"
#include "usb_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace sim = harrowin::sim;

// Each row gives a command, its parameter bytes, the expected answer number and the payload size.
// In these rows 0x0010xxxx is answered by 0x8001xxxx and 0x1010xxxx by 0x9001xxxx with the low
// half kept, while the 0x4010xxxx rows share the one answer 0x00010006.
TEST_F(UsbTest, PrinterAnswersEveryCommand) {
  struct Case {
    uint32_t command;
    std::vector<uint8_t> params;
    uint32_t answer;
    size_t payload;
  } cases[] = {
      {0x0010000C, {3, 0, 10}, 0x8001000C, 0},
      {0x0010000A, {0, 30}, 0x8001000A, 0},
      {0x0010000B, {2}, 0x8001000B, 0},
      {0x00100005, {}, 0x80010005, 2},
      {0x00100006, {}, 0x80010006, 0},
      {0x00100015, {}, 0x80010015, 98},
      {0x00100016, {}, 0x80010016, 116},
      {0x00100022, {}, 0x80010022, 1},
      {0x00100025, {}, 0x80010025, 1},
      {0x0010001C, {}, 0x8001001C, 120},
      {0x00100002, {}, 0x80010002, 0},
      {0x00100003, {0, 1, 1, 0, 0, 0, 100}, 0x80010003, 0},
      {0x00100009, {}, 0x80010009, 0},
      {0x10100000, {}, 0x90010000, 0},
      {0x10100001, {}, 0x90010001, 0},
      {0x10100030, {1, 2}, 0x90010030, 0},
      {0x40100001, {}, 0x00010006, 0},
      {0x40100002, {1, 4, 0, 200, 2, 3, 0, 0}, 0x00010006, 0},
      {0x40100003, {0, 1}, 0x00010006, 0},
      {0x40100004, {0, 1}, 0x00010006, 0},
      {0x40100008, {}, 0x00010006, 0},
      {0x40100009, {}, 0x00010006, 0},
      {0x4010000A, {}, 0x00010006, 0},
      {0x4010000B, {0, 1}, 0x00010006, 0},
  };
  ASSERT_EQ(OpenPrinter(1), 0u);
  for (const auto& c : cases) {
    // The block is kept in a variable because its byte 3 is the sequence number that the answer
    // has to repeat. Without that check an answer left over from the previous row could pass for
    // this one.
    auto b = Block(c.command, c.params);
    ASSERT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0u);
    McView v = ReadMc(1);
    ASSERT_TRUE(v.ok) << std::hex << c.command;
    EXPECT_EQ(v.seq, b[3]) << std::hex << c.command;
    EXPECT_EQ(v.messageId, c.answer) << std::hex << c.command;
    EXPECT_EQ(v.messageAns, 0u) << std::hex << c.command;
    EXPECT_EQ(v.payload.size(), c.payload) << std::hex << c.command;
    // The length covers the text, the 30-byte block and the payload exactly.
    EXPECT_EQ(v.length, 2 + v.text.size() + 3 + 30 + c.payload) << std::hex << c.command;
  }
}

TEST_F(UsbTest, DeviceIdCarriesAllTenKeysBeforeTheBlock) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  McView v = ReadMc(1);
  ASSERT_TRUE(v.ok);
  // Holds the position of the previous key. Each search starts at the beginning of the text, so
  // the first occurrence of every key must lie behind that of the key before it.
  size_t last = 0;
  for (const char* key : {"MFG:", "CMD:", "MDL:", "STS:", "CLS:", "DES:", "CID:", "RIJ:", "MIB:"}) {
    size_t at = v.text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GE(at, last) << key;
    last = at;
  }
  // This is the state with nothing wrong: no second code follows 10001. An empty ink would turn
  // the part into 10001/40002.
  EXPECT_NE(v.text.find("STS:10001,0;"), std::string::npos) << v.text;
  EXPECT_NE(v.text.find("RIJ:4/100,100,100,100;"), std::string::npos) << v.text;
  EXPECT_NE(v.text.find("MIB:PRN01;"), std::string::npos) << v.text;
  EXPECT_EQ(v.mcStatus, 2);
}

// The parameters are cut short: 1 byte where the command table above sends 3, 2 where it sends 7,
// and 3 where it sends 8. The transfer itself still succeeds with 0; the refusal is in the answer,
// as word 2 under the sequence number of the refused block.
TEST_F(UsbTest, ShortParametersGetTheParameterErrorAnswer) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  for (auto b : {Block(0x0010000C, {1}), Block(0x00100003, {0, 1}), Block(0x40100002, {1, 2, 3})}) {
    ASSERT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0u);
    McView v = ReadMc(1);
    EXPECT_EQ(v.seq, b[3]);
    EXPECT_EQ(v.messageAns, 2u);
  }
  EXPECT_EQ(Sim(1).rx.badInput, 3u);
  // One of the three blocks was a cut command. Refused for its length, it must not count as a cut.
  EXPECT_EQ(Sim(1).rx.cutCommands, 0u);
}

TEST_F(UsbTest, ConfigurationAnswerCarriesTheFirmwareVersion) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(Send(1, Block(0x00100015)), 0u);
  McView v = ReadMc(1);
  ASSERT_EQ(v.payload.size(), 98u);
  // The model text sits at the start of the payload and must end in a NUL, since the comparison
  // reads up to one.
  EXPECT_STREQ(reinterpret_cast<const char*>(v.payload.data()), "QX770");
  EXPECT_EQ(Be32(v.payload.data() + 36), 0x12030000u);  // 1.2.3
  // Be16 yields an unsigned number, so -10 arrives as 65526 (0xFFF6). The cast to a signed 16-bit
  // type brings the sign back.
  EXPECT_EQ(static_cast<int16_t>(Be16(v.payload.data() + 86)), -10);
}

TEST_F(UsbTest, ErrorsShowInTheStatusAndTheErrorList) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  {
    // The braces end the guard before the next driver call, so the test does not keep hold of the
    // state while the printer has to answer.
    sim::Guard g(state_);
    sim::RaiseError(Sim(1), 0xD0035001);
    sim::RaiseError(Sim(1), 0xD0035002);
  }
  ASSERT_EQ(Send(1, Block(0x00100005)), 0u);
  McView v = ReadMc(1);
  EXPECT_EQ(v.mcStatus, 6);
  // Of the two errors raised, the status block shows the later one. The error list below holds
  // both, in the order they were raised.
  EXPECT_EQ(v.other, 0xD0035002u);
  // Two bytes of head, the first being the count, then 4 bytes for each error: 2 + 2 * 4 = 10.
  // With no error only the 2 bytes remain, as the command table expects.
  ASSERT_EQ(v.payload.size(), 10u);
  EXPECT_EQ(v.payload[0], 2);
  EXPECT_EQ(Be32(v.payload.data() + 2), 0xD0035001u);
  EXPECT_EQ(Be32(v.payload.data() + 6), 0xD0035002u);
  {
    sim::Guard g(state_);
    // Code 0 names no single error and clears the whole list: both errors are gone after this one
    // call.
    sim::ClearError(*state_, Sim(1), 0);
  }
  // No command is sent before this read. The status is taken from the printer's present state, not
  // from the moment of the last answer.
  v = ReadMc(1);
  EXPECT_EQ(v.mcStatus, 2);
  EXPECT_EQ(v.other, 0u);
}

TEST_F(UsbTest, MaintenanceAndPowerSaveMoveTheMachineStatus) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(Send(1, Block(0x10100000)), 0u);
  EXPECT_EQ(ReadMc(1).mcStatus, 8);
  ASSERT_EQ(Send(1, Block(0x10100001)), 0u);
  EXPECT_EQ(ReadMc(1).mcStatus, 2);
  // The status is set by hand here, so that the next command has something to bring back to 2.
  Sim(1).mcStatus = 9;
  ASSERT_EQ(Send(1, Block(0x00100006)), 0u);
  EXPECT_EQ(ReadMc(1).mcStatus, 2);
  ASSERT_EQ(StartJob(1), 0u);
  // The same command that gave status 8 above is refused while a job prints: the answer word is 3
  // and the status stays at printing.
  ASSERT_EQ(Send(1, Block(0x10100000)), 0u);
  McView v = ReadMc(1);
  EXPECT_EQ(v.messageAns, 3u);  // busy printing
  EXPECT_EQ(v.mcStatus, 3);
}

// A scan of the print-resource library: its header says how many lines (at
// which feed resolution) it moves the paper.
std::vector<uint8_t> ScanBytes(uint16_t lines, uint16_t dpi = 1200) {
  // 16 bytes of header and 64 bytes of filler. Only the first 12 header bytes are written below;
  // the rest keep 0x11.
  std::vector<uint8_t> b(16 + 64, 0x11);
  std::memcpy(b.data(), "TQSC", 4);
  // The four words are copied in the byte order of the host. The paper movement follows from the
  // middle two: lines * 254 / dpi in 0.1 mm, so 4800 lines at 1200 dpi give 1016.
  const uint16_t head[4] = {1, lines, dpi, 0};
  std::memcpy(b.data() + 4, head, sizeof head);
  return b;
}

// Follows two prints through one job. The paper position grows with the scans, a frame is cut once
// its end has passed the cutter, and ink, roll and maintenance level wear with that cut, not with
// the arrival of the data.
TEST_F(UsbTest, AFrameIsCutOnceThePaperPassedTheCutter) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  // The wear is given in thousandths: 1000 takes one unit from each ink per print (100 to 99), and
  // the 2000 below takes two from the maintenance level (100 to 98).
  state_->inkPerPrintMilli = 1000;
  state_->mntCatPerPrintMilli = 2000;
  // A frame ending at 1037 is due when the paper has moved 1037 + 500 = 1537. The first scan
  // reaches 1016, which is too little; the second reaches about 1545.
  state_->cutterDistance = 500;
  ASSERT_EQ(StartJob(1), 0u);
  EXPECT_EQ(ReadMc(1).mcStatus, 3);
  // The trim at 17 and the end of the first print at 1037 make one frame.
  std::vector<uint8_t> scan = ScanBytes(4800);  // 1016 (0.1 mm)
  // After the data come the number of cuts, 2, and their positions, 17 and 1037.
  ASSERT_EQ(drv_->BulkOutXfer(1, scan.data(), scan.size(), 2, 17, 1037, 0, 1), 0u);
  EXPECT_EQ(ReadMc(1).cutCount, 0);
  // Data other than a scan moves no paper.
  std::vector<uint8_t> other(2000, 0x22);
  ASSERT_EQ(drv_->BulkOutXfer(1, other.data(), other.size(), 0, 0, 0, 0, 1), 0u);
  EXPECT_EQ(ReadMc(1).cutCount, 0);
  scan = ScanBytes(2500);  // 1545.2 in all: 1037 + 500 passed
  // One cut at 2057 is enough for the second frame, since it begins where the first one ended. It
  // would be due at 2557, so this scan cuts the first frame alone.
  ASSERT_EQ(drv_->BulkOutXfer(1, scan.data(), scan.size(), 1, 2057, 0, 1, 2), 0u);
  McView v = ReadMc(1);
  EXPECT_EQ(v.cutCount, 1);
  EXPECT_EQ(v.rollRemain, 499);
  EXPECT_NE(v.text.find("RIJ:4/99,99,99,99;"), std::string::npos) << v.text;
  ASSERT_EQ(Send(1, Block(0x00100025)), 0u);
  EXPECT_EQ(ReadMc(1).payload.at(0), 98);
  // The second frame (2057) leaves with the feed-out after the page end.
  state_->feedOutMs = 0;
  // The feed-out time was set to 0 just before this call, so the frame still waiting is due as
  // soon as the page ends.
  ASSERT_EQ(EndJob(1), 0u);
  v = ReadMc(1);
  EXPECT_EQ(v.mcStatus, 2);
  EXPECT_EQ(v.cutCount, 2);
  const auto& rx = Sim(1).rx;
  EXPECT_EQ(rx.pjlJobs, 1u);
  EXPECT_EQ(rx.pjlEoj, 1u);
  EXPECT_EQ(rx.rasterJobs, 1u);
  EXPECT_EQ(rx.pages, 1u);
  EXPECT_EQ(rx.pageEnds, 1u);
  // The transfer that was no scan counts as a band too, although it moved no paper. The cuts are
  // 17, 1037 and 2057, and they bound two prints.
  EXPECT_EQ(rx.bands, 3u);
  EXPECT_EQ(rx.cutCommands, 3u);
  EXPECT_EQ(rx.prints, 2u);
}

TEST_F(UsbTest, FramesWaitForTheFeedOutTimeAfterThePageEnd) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  // Ten minutes, far longer than the test runs. The frames are therefore still waiting at the
  // first read, whatever the speed of the machine.
  state_->feedOutMs = 600000;
  ASSERT_EQ(StartJob(1), 0u);
  std::vector<uint8_t> band(100, 0x11);
  // Double cuts: each print's pair is one frame.
  ASSERT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 2, 17, 1037, 0, 1), 0u);
  // The second pair starts at 1072, not at the 1037 where the first print ended. The strip from
  // 1037 to 1072 must not become a frame of its own: four cuts give two prints.
  ASSERT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 2, 1072, 2092, 0, 2), 0u);
  ASSERT_EQ(EndJob(1), 0u);
  EXPECT_EQ(ReadMc(1).cutCount, 0);  // still feeding out
  EXPECT_EQ(Sim(1).frameCount, 2u);
  // A due time of 1 ns lies in the past, so the next read finds the frames due without the test
  // having to sleep.
  Sim(1).feedOutAtNs = 1;  // the time is up
  // The read itself brings the printer up to date: nothing else happens between the change of the
  // due time and the new count.
  EXPECT_EQ(ReadMc(1).cutCount, 2);
  EXPECT_EQ(Sim(1).rx.prints, 2u);
  EXPECT_EQ(Sim(1).rx.cutCommands, 4u);
}

// The frame memory keeps kFramesMax frames for the cutter. A printer whose
// memory has no room for another band's frames takes no band data: the bulk
// transfer waits until frames are cut, then goes on, and no cut is lost.
class FrameMemory : public UsbTest {
 protected:
  // Sends band messages with one frame each (a double cut: the second closes
  // the frame) until the printer holds `frames` frames; false on a failure.
  bool FillFrames(uint32_t frames) {
    for (uint32_t k = 1; k <= frames; ++k) {
      // Frame k runs from 100 * k to 100 * k + 50, so frame 3 lies between 300 and 350. Counting k
      // from 1 keeps the positions rising and above 0.
      if (drv_->BulkOutXfer(1, band_.data(), band_.size(), 2, 100 * k, 100 * k + 50, 0, k) != 0) return false;
    }
    return true;
  }
  // Reads the printer's state under its lock.
  template <class F>
  auto Locked(F&& f) {
    ::pthread_mutex_lock(&state_->lock);
    // The result is copied while the lock is held, so it stays valid after the unlock even if the
    // printer changes. The callback has to return a value; that is why a caller that only sets a
    // field returns the assignment.
    auto v = f(Sim(1));
    ::pthread_mutex_unlock(&state_->lock);
    return v;
  }
  std::vector<uint8_t> band_ = std::vector<uint8_t>(100, 0x11);
};

TEST_F(FrameMemory, BandDataWaitsUntilFramesAreCutAndNoCutIsLost) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  state_->feedOutMs = 600000;
  ASSERT_EQ(StartJob(1), 0u);
  // Room for one more band's frames is left after band 62; band 63 brings
  // its frame and then has to wait with its data.
  constexpr uint32_t kTaken = harrowin::sim::kFramesMax - harrowin::sim::kFramesPerBand;
  ASSERT_TRUE(FillFrames(kTaken));
  // The flag is atomic because this thread reads it while the writer may be setting it. The plain
  // result beside it may be read only after the join.
  std::atomic<bool> returned{false};
  // Starts at a failure value, so that the 0 expected at the end must come from the transfer.
  unsigned int result = 1;
  // The transfer blocks until there is room, so it needs a thread of its own; this thread has to
  // stay free to let the frames go.
  std::thread writer([&] {
    result = drv_->BulkOutXfer(1, band_.data(), band_.size(), 2, 100, 150, 0, kTaken + 1);
    returned = true;
  });
  // Only once the printer reports the held band does the check that the call has not returned mean
  // anything. The checks up to the join are EXPECT and not ASSERT: leaving the test with the
  // thread still joinable would end the whole program.
  EXPECT_TRUE(WaitUntil([&] { return Locked([](auto& p) { return p.rx.bandsHeld; }) == 1u; }, 10000));
  EXPECT_FALSE(returned.load());
  // The waiting band is not yet counted among those taken; it shows in bandsHeld alone.
  EXPECT_EQ(Locked([](auto& p) { return p.rx.bands; }), kTaken);
  // The paper is fed out (as after a page end): every frame is cut, the held
  // band's own one too, and the band is taken.
  Locked([](auto& p) { return p.feedOutAtNs = 1; });
  // After the join the result is complete and the printer is no longer being changed by the
  // writer.
  writer.join();
  EXPECT_EQ(result, 0u);
  const auto rx = Locked([](auto& p) { return p.rx; });
  EXPECT_EQ(rx.bands, kTaken + 1);
  EXPECT_EQ(rx.prints, kTaken + 1);
  // Two cut commands for each band, the held one included. None was refused, so waiting cost no
  // frame.
  EXPECT_EQ(rx.cutCommands, 2 * (kTaken + 1));
  EXPECT_EQ(rx.cutsRefused, 0u);
  EXPECT_EQ(Sim(1).frameCount, 0u);
}

// The same full memory as before, but with nobody to empty it. It shows that the wait is bounded
// and that data given up on leaves no trace in the count of bands.
TEST_F(FrameMemory, AHoldThatNoCutEndsRunsOutAndTakesNothing) {
  LogCapture log(*root_);
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  constexpr uint32_t kTaken = harrowin::sim::kFramesMax - harrowin::sim::kFramesPerBand;
  ASSERT_TRUE(FillFrames(kTaken));
  // No page end: nothing will cut the frames. The wait ends after its bound
  // with the time-out result.
  state_->frameRoomWaitMs = 50;
  // The wait was shortened to 50 ms just before, after the memory was filled. The caller gets the
  // time-out result and may not assume that any of the data was taken.
  EXPECT_EQ(drv_->BulkOutXfer(1, band_.data(), band_.size(), 2, 100, 150, 0, kTaken + 1), harrowin::kResultTimeout);
  EXPECT_EQ(Sim(1).rx.bands, kTaken);
  EXPECT_EQ(Sim(1).rx.bandsHeld, 1u);
  EXPECT_TRUE(log.Contains("PRN01: no frame was cut within 50 ms; band data of 100 bytes not taken")) << log.Text();
  // Commands still go through: the page end lets the frames go.
  state_->feedOutMs = 0;
  ASSERT_EQ(EndJob(1), 0u);
  // One more than the bands taken: the two cut commands of the last band had reached the printer
  // before its data was held, so its frame was in memory already.
  EXPECT_EQ(ReadMc(1).cutCount, kTaken + 1);
}

TEST_F(FrameMemory, CutPositionsBeyondAFullMemoryAreRefusedAndLogged) {
  LogCapture log(*root_);
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  // A full set of 7 parameter bytes, so a refusal below cannot be the parameter error.
  const std::vector<uint8_t> cut = {0, 1, 1, 0, 0, 0, 100};
  // Single cut commands without band data add one frame each, even at an equal position, so
  // kFramesMax of them fill the memory exactly. The band transfers above stop earlier, because
  // they keep room for a further band.
  for (int k = 0; k < harrowin::sim::kFramesMax; ++k) ASSERT_EQ(Send(1, Block(0x00100003, cut)), 0u);
  EXPECT_EQ(ReadMc(1).messageAns, 0u);
  // The first command beyond the limit. It gets a proper answer with word 3 and leaves the stored
  // frames as they were.
  ASSERT_EQ(Send(1, Block(0x00100003, cut)), 0u);
  McView v = ReadMc(1);
  EXPECT_EQ(v.messageId, 0x80010003u);
  EXPECT_EQ(v.messageAns, 3u);  // busy
  EXPECT_EQ(Sim(1).rx.cutsRefused, 1u);
  EXPECT_EQ(Sim(1).frameCount, static_cast<uint32_t>(harrowin::sim::kFramesMax));
  EXPECT_TRUE(log.Contains("cut position refused, the frame memory is full")) << log.Text();
}

TEST_F(UsbTest, BandDataArrivesIntactAndInOrder) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  uint64_t hash = 0;
  uint64_t bytes = 0;
  // A single byte, one byte more than 4096, and a large block, so that splitting a transfer into
  // pieces would show in the sum.
  for (size_t size : {size_t{1}, size_t{4097}, size_t{100000}}) {
    std::vector<uint8_t> band(size);
    // Neighbouring bytes differ by 7 and the size shifts the start: with 4097 bytes the first is 1
    // and the second 8. Lost or swapped pieces thus change the hash.
    for (size_t i = 0; i < size; ++i) band[i] = static_cast<uint8_t>(i * 7 + size);
    ASSERT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 0, 0, 0, 0, 1), 0u);
    // Each hash starts from the one before, so the final value depends on the order of the bands
    // as well as on their content.
    hash = sim::DataHash(hash, band.data(), band.size());
    bytes += size;
  }
  EXPECT_EQ(Sim(1).rx.bands, 3u);
  EXPECT_EQ(Sim(1).rx.bandBytes, bytes);
  EXPECT_EQ(Sim(1).rx.bandHash, hash);
}

// Feeds made-up times to the counting function, with no printer and no clock. The expected numbers
// are sums over the runs: a long pause is left out, but the bytes and time before it are kept.
TEST(SimulatorLink, RunsOfBandDataCountTheirPausesAndEndAtALongOne) {
  constexpr int64_t kMs = 1000000;
  struct Write {
    // The moment of the call and the moment the pipe is free again. A call may come before the
    // previous write is through, as with 10 after 35 in the second case.
    int64_t calledMs, freeMs;
    std::size_t length;
    bool band;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    uint64_t bytes;
    int64_t ms;
  };
  // In the short-pause case the 200 ms between 35 and 235 count, giving 270. In the next the gap
  // is 1100 - 35 = 1065 ms, above the limit of 1000, so it is dropped and 35 + 35 = 70 remains. In
  // the last case the command at 2000 follows a long pause and adds neither its 10 bytes nor its
  // time.
  const Case cases[] = {
      {"a command before any band data is no run", {{0, 1, 100, false}}, 0, 0},
      {"a write while the pipe is busy adds its own time", {{0, 35, 1000, true}, {10, 70, 1000, true}}, 2000, 70},
      {"a short pause counts against the link", {{0, 35, 1000, true}, {235, 270, 1000, true}}, 2000, 270},
      {"a pause of over a second ends the run", {{0, 35, 1000, true}, {1100, 1135, 1000, true}}, 2000, 70},
      {"a command within a run is part of it", {{0, 35, 1000, true}, {40, 41, 10, false}}, 1010, 41},
      {"a command after a long pause starts no run",
       {{0, 35, 1000, true}, {2000, 2001, 10, false}, {2500, 2535, 1000, true}},
       2000,
       70},
  };
  for (const Case& c : cases) {
    // Fresh counters for each case, as the function adds to what it finds.
    sim::Received rx{};
    // The 7 ns added to both times keep a moment of 0 ms from being passed as 0 ns. They cancel
    // out in the durations.
    for (const Write& w : c.writes) sim::CountLinkRun(rx, w.calledMs * kMs + 7, w.freeMs * kMs + 7, w.length, w.band, 1000 * kMs);
    EXPECT_EQ(rx.linkRunBytes, c.bytes) << c.name;
    EXPECT_EQ(rx.linkRunNs, c.ms * kMs) << c.name;
  }
}

TEST_F(UsbTest, TheLinkIsCountedWhileBandDataFlows) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  state_->rateBytesPerSec = 100000000;  // 1 ms for each band below
  std::vector<uint8_t> band(100000, 0x22);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 0, 0, 0, 0, 1), 0u);
  // Exactly the three bands: what was sent to start the job came before any band data and belongs
  // to no run.
  EXPECT_EQ(Sim(1).rx.linkRunBytes, 3 * band.size());
  // The pipe took at least the three bands' time (scaled with the clock).
  const auto oneBand = static_cast<int64_t>(nsdk::clk::RealDuration(1).count());
  // Only a lower bound can be checked, since pauses between the calls count as well. The 3 ns
  // leave one for rounding in each band.
  EXPECT_GE(Sim(1).rx.linkRunNs, 3 * oneBand - 3);
  EXPECT_NE(Sim(1).rx.linkRunEndNs, 0);
}

TEST_F(UsbTest, CutCounterWrapsAt16Bits) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  // One below the wrap. The two frames bring 65535 to 65537, which is 1 in 16 bits.
  Sim(1).cutCount = 65535;
  ASSERT_EQ(StartJob(1), 0u);
  std::vector<uint8_t> band(100, 0x11);
  // Two frames, cut with the feed-out at the page end.
  ASSERT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 2, 10, 20, 0, 1), 0u);
  ASSERT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 1, 30, 0, 1, 2), 0u);
  state_->feedOutMs = 0;
  ASSERT_EQ(EndJob(1), 0u);
  EXPECT_EQ(ReadMc(1).cutCount, 1);
}

TEST_F(UsbTest, EmptyInkAndHeadCleaningShowInTheEngineStatus) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  // The level is kept in thousandths. A single ink at 0 is enough to add the second code to the
  // status.
  Sim(1).inkMilli[0] = 0;
  EXPECT_NE(ReadMc(1).text.find("STS:10001/40002,0;"), std::string::npos);
  // The head-cleaning notice of the server is only acknowledged: the notice
  // that follows each cleaning must not start the next one.
  ASSERT_EQ(Send(1, Block(0x4010000A)), 0u);
  EXPECT_NE(ReadMc(1).text.find("STS:10001/40002,0;"), std::string::npos);
  {
    sim::Guard g(state_);
    // A cleaning of ten minutes, so it is still running at the reads below. The first code changes
    // to 10004 and the ink code stays beside it.
    sim::StartCleaning(Sim(1), 600000);
  }
  EXPECT_NE(ReadMc(1).text.find("STS:10004/40002,0;"), std::string::npos);
  // Without its own ink-end code the engine reports only the cleaning.
  Sim(1).inkEndCode = 0;
  EXPECT_NE(ReadMc(1).text.find("STS:10004,0;"), std::string::npos);
}

TEST_F(UsbTest, InformationAnswersCarryTheSetValues) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  struct Setting {
    const char* key;
    const char* value;
  } settings[] = {{"bootver", "0x11223344"},  {"userver", "0x12345678"},   {"fpgaver", "0x0A0B0C0D"},
                  {"powersave", "45"},        {"buzzer", "2"},             {"drying", "1,-10,-5,600,20,30,100"},
                  {"option", "1"},            {"temps", "-25,230,45,-1,300"}, {"installdate", "2025,-1,7"},
                  {"peoffset", "360"},        {"counters", "1,2,3,4,5,6,7,8,9,10,11,12"},
                  {"lifecounters", "21,22,23,24,25,26,27,28,29,30,31,32"}, {"rolls", "4,1,500,0,0,0,3,2,100"}};
  // The settings go straight into the printer after it was opened; the answers below must show
  // them without a restart.
  for (const Setting& st : settings) ASSERT_TRUE(sim::ApplyPrinterSetting(Sim(1), st.key, st.value)) << st.key;

  ASSERT_EQ(Send(1, Block(0x00100015)), 0u);
  McView v = ReadMc(1);
  ASSERT_EQ(v.payload.size(), 98u);
  const uint8_t* c = v.payload.data();
  EXPECT_EQ(Be32(c + 32), 0x11223344u);
  EXPECT_EQ(Be32(c + 36), 0x12345678u);
  EXPECT_EQ(Be32(c + 40), 0x0A0B0C0Du);
  EXPECT_EQ(Be32(c + 64), 45u);
  EXPECT_EQ(c[68], 2);
  // The drying setting starts here: a byte for the first value, then 16-bit words from 86 on. The
  // seventh value, 100, is thus at 86 + 5 * 2 = 96.
  EXPECT_EQ(c[85], 1);
  EXPECT_EQ(static_cast<int16_t>(Be16(c + 86)), -10);
  EXPECT_EQ(static_cast<int16_t>(Be16(c + 88)), -5);
  EXPECT_EQ(Be16(c + 90), 600);
  EXPECT_EQ(Be16(c + 96), 100);

  ASSERT_EQ(Send(1, Block(0x00100022)), 0u);
  EXPECT_EQ(ReadMc(1).payload.at(0), 1);

  ASSERT_EQ(Send(1, Block(0x00100016)), 0u);
  v = ReadMc(1);
  ASSERT_EQ(v.payload.size(), 116u);
  const uint8_t* o = v.payload.data();
  // Twelve 4-byte counters fill bytes 2 to 49, so the five temperatures begin at 50 and the
  // fourth, -1, is at 56. The date follows at 60, and the lifetime counters take 66 to 113.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Be32(o + 2 + 4 * i), static_cast<uint32_t>(i + 1)) << i;
  EXPECT_EQ(static_cast<int16_t>(Be16(o + 50)), -25);
  EXPECT_EQ(static_cast<int16_t>(Be16(o + 56)), -1);
  EXPECT_EQ(static_cast<int16_t>(Be16(o + 60)), 2025);
  EXPECT_EQ(static_cast<int16_t>(Be16(o + 62)), -1);
  EXPECT_EQ(static_cast<int16_t>(Be16(o + 64)), 7);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Be32(o + 66 + 4 * i), static_cast<uint32_t>(i + 21)) << i;
  EXPECT_EQ(Be16(o + 114), 360);

  ASSERT_EQ(Send(1, Block(0x0010001C)), 0u);
  v = ReadMc(1);
  ASSERT_EQ(v.payload.size(), 120u);
  const uint16_t rolls[9] = {4, 1, 500, 0, 0, 0, 3, 2, 100};
  // Each value takes 2 bytes, so the answer of 120 bytes has room for 60. Those not given stay 0,
  // as the last word at 118 shows.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Be16(v.payload.data() + 2 * i), rolls[i]) << i;
  EXPECT_EQ(Be16(v.payload.data() + 118), 0);

  // A firmware version makes the user version follow it again.
  ASSERT_TRUE(sim::ApplyPrinterSetting(Sim(1), "firmware", "2.3.4"));
  ASSERT_EQ(Send(1, Block(0x00100015)), 0u);
  EXPECT_EQ(Be32(ReadMc(1).payload.data() + 36), 0x23040000u);
}

TEST_F(UsbTest, BadInformationSettingsAreRefused) {
  // Builds 61 values, one more than the 60 the roll answer can hold.
  std::string tooManyRolls = "0";
  for (int i = 1; i < 61; ++i) tooManyRolls += ",0";
  const struct {
    std::string key, value;
  } bad[] = {{"temps", "1,2,3,4"},         {"temps", "1,2,3,4,40000"},  {"installdate", "2025,1"},
             {"counters", "1,2,3"},        {"rolls", ""},               {"rolls", tooManyRolls},
             {"drying", "1,2,3,4,5,6"},    {"drying", "1,2,3,-4,5,6,7"}, {"userver", "0x100000000"},
             {"answerword", "0x00100015"}, {"answerword", "1,2,0"},     {"inkendcode", "2"}};
  // Lists must have their exact length: five temperatures, three date parts, twelve counters,
  // seven drying values. Numbers must fit their field, so 40000 is too big for a signed 16-bit
  // temperature and 0x100000000 for 32 bits. An answer word needs both command and word, and a
  // repeat count of 0 is refused.
  for (const auto& b : bad) EXPECT_FALSE(sim::ApplyPrinterSetting(Sim(1), b.key, b.value)) << b.key << "=" << b.value;
}

TEST_F(UsbTest, AnswerIdAndAnswerWordAreWhatTheSettingsSay) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_TRUE(sim::ApplyPrinterSetting(Sim(1), "answerid", "0x80010002"));
  // The set number shows at once, although no command was sent that would have this answer.
  EXPECT_EQ(ReadMc(1).messageId, 0x80010002u);
  // Two answers of the configuration command carry word 3, the third 0;
  // other commands are not touched.
  ASSERT_TRUE(sim::ApplyPrinterSetting(Sim(1), "answerword", "0x00100015,3,2"));
  const struct {
    uint32_t command, word;
  } steps[] = {{0x00100015, 3}, {0x00100022, 0}, {0x00100015, 3}, {0x00100015, 0}};
  // The count of 2 is used up only by the command it names: the step in between gets 0 and does
  // not shorten it, so the third step still carries 3.
  for (const auto& st : steps) {
    ASSERT_EQ(Send(1, Block(st.command)), 0u);
    EXPECT_EQ(ReadMc(1).messageAns, st.word) << std::hex << st.command;
  }
  // Without a count the word stays on every answer of the command until it is switched off.
  ASSERT_TRUE(sim::ApplyPrinterSetting(Sim(1), "answerword", "0x00100016,5"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Send(1, Block(0x00100016)), 0u);
    EXPECT_EQ(ReadMc(1).messageAns, 5u);
  }
  ASSERT_TRUE(sim::ApplyPrinterSetting(Sim(1), "answerword", "off"));
  ASSERT_EQ(Send(1, Block(0x00100016)), 0u);
  EXPECT_EQ(ReadMc(1).messageAns, 0u);
}

TEST_F(UsbTest, DelayedAnswerIsNotShownBeforeItsTime) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(Send(1, Block(0x00100016)), 0u);
  // An answer already shown serves as the reference: the later read must still give this sequence
  // number and the answer of the earlier command.
  uint8_t before = ReadMc(1).seq;
  state_->answerDelayMs = 600000;
  auto b = Block(0x00100015);
  // The block is accepted with 0 although its answer is not due for ten minutes. Meanwhile the
  // answer is held as pending.
  ASSERT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0u);
  McView v = ReadMc(1);
  EXPECT_EQ(v.seq, before);
  EXPECT_EQ(v.messageId, 0x80010016u);
  EXPECT_TRUE(Sim(1).pendingValid);
}

TEST_F(UsbTest, CancelStopsTheJob) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  // Leaves a frame in the memory, so that the count of 0 at the end shows that the cancel dropped
  // it.
  ASSERT_EQ(Send(1, Block(0x00100003, {0, 1, 1, 0, 0, 0, 9})), 0u);
  ASSERT_EQ(Send(1, Block(0x00100002)), 0u);
  McView v = ReadMc(1);
  EXPECT_EQ(v.messageId, 0x80010002u);
  EXPECT_EQ(v.mcStatus, 2);
  EXPECT_EQ(Sim(1).frameCount, 0u);
}

// Unplugged in the middle of a job (also one an error interrupted), the
// printer drops the job and its open handle: plugged in again and reopened
// it is idle, and a
// printer set to printing without a job keeps that status.
TEST_F(UsbTest, ALostSessionEndsTheJob) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  ASSERT_EQ(ReadMc(1).mcStatus, 3);
  sim::RaiseError(Sim(1), 0xD0035010u);
  ASSERT_EQ(ReadMc(1).mcStatus, 6);
  sim::Unplug(Sim(1));
  // Plugged in again by hand. This alone must not revive the old handle, which is why the next
  // call still fails.
  Sim(1).attached = 1;
  // The handle of before the unplugging stays dead until it is closed.
  uint8_t id[64];
  EXPECT_EQ(drv_->GetDeviceId(1, id, sizeof id), harrowin::kResultNoDevice);
  drv_->Close(1);
  ASSERT_EQ(OpenPrinter(1), 0u);
  // Clearing an error returns the printer to printing if a job is running. Status 2 here therefore
  // shows that the unplugging ended the job.
  sim::ClearError(*state_, Sim(1), 0);
  EXPECT_EQ(ReadMc(1).mcStatus, 2);
  EXPECT_EQ(Sim(1).inJob, 0u);

  // Set before the open and with no job behind it: opening must not tidy the status away.
  Sim(2).mcStatus = 3;
  ASSERT_EQ(OpenPrinter(2), 0u);
  EXPECT_EQ(ReadMc(2).mcStatus, 3);
}

// A printer error raised while a job prints and cleared after the job's end:
// the printer is idle again, not printing a job that is over.
TEST_F(UsbTest, AnErrorClearedAfterTheJobEndedLeavesThePrinterIdle) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  ASSERT_EQ(ReadMc(1).mcStatus, 3);
  sim::RaiseError(Sim(1), 0xD0035010u);
  ASSERT_EQ(ReadMc(1).mcStatus, 6);
  state_->feedOutMs = 0;
  ASSERT_EQ(EndJob(1), 0u);
  // The end of the job does not hide the error: the status stays 6 until the error is cleared.
  EXPECT_EQ(ReadMc(1).mcStatus, 6);
  sim::ClearError(*state_, Sim(1), 0);
  EXPECT_EQ(ReadMc(1).mcStatus, 2);
  EXPECT_EQ(Sim(1).inJob, 0u);
  // Cleared while the job still runs, it goes on printing.
  ASSERT_EQ(StartJob(1), 0u);
  sim::RaiseError(Sim(1), 0xD0035010u);
  sim::ClearError(*state_, Sim(1), 0);
  EXPECT_EQ(ReadMc(1).mcStatus, 3);
}

// Direct calls of the entry points with what a careless caller might pass.
class EntryPointTest : public UsbTest {
 protected:
  template <class F>
  F Fn(const char* name) {
    // The entry is found by name and cast without a check, so the type given by the caller must
    // match the named function exactly.
    return reinterpret_cast<F>(orvane::usb::LookupUsbEntry(name));
  }
  void SetUp() override {
    UsbTest::SetUp();
    // Opened by its path through the entry points, past the driver object. It is the second
    // printer, so its counters are in Sim(2).
    ASSERT_EQ(Fn<NUsbOpenFunc>("NUsbOpen")("PRN02", &handle_), 0u);
  }
  void TearDown() override {
    // Takes the address of the handle, as the open call did, and comes before the base class takes
    // the rest down.
    Fn<NUsbCloseFunc>("NUsbClose")(&handle_);
    UsbTest::TearDown();
  }
  void* handle_ = nullptr;
};

TEST_F(EntryPointTest, BadPointersAndLengthsAreRefused) {
  using harrowin::kResultBadArgument;
  using harrowin::kResultNoDevice;
  auto mc = Fn<NUsbMcNotifyReqFunc>("NUsbMcNotifyReq");
  auto out = Fn<NUsbBulkOutXferFunc>("NUsbBulkOutXfer");
  auto in = Fn<NUsbBulkInXferFunc>("NUsbBulkInXfer");
  auto id = Fn<NUsbGetDeviceIdFunc>("NUsbGetDeviceId");
  auto open = Fn<NUsbOpenFunc>("NUsbOpen");
  auto close = Fn<NUsbCloseFunc>("NUsbClose");
  auto port = Fn<NUsbGetPortStatusFunc>("NUsbGetPortStatus");
  auto jobEnd = Fn<NUsbJobEndReqFunc>("NUsbJobEndReq");
  std::vector<uint8_t> blk = Block(0x00100016);
  std::vector<uint8_t> big(70000, 0);
  uint8_t buf[64];
  unsigned long n = 0;
  // A value that no open returned. It must be recognised as unknown without being followed as a
  // pointer.
  void* bogus = reinterpret_cast<void*>(uintptr_t{0xDEAD});
  void* h = nullptr;
  std::string longPath(300, 'A');
  // The calls run while the table is being built, in the order of the rows, and the loop
  // afterwards only compares. The row that opens an open printer relies on the handle from SetUp.
  struct Case {
    const char* what;
    uint32_t got;
    uint32_t want;
  } cases[] = {
      {"block of 3 bytes", mc(handle_, blk.data(), 3, 0), kResultBadArgument},
      {"null block", mc(handle_, nullptr, 8, 0), kResultBadArgument},
      {"block over 64512 bytes", mc(handle_, big.data(), big.size(), 0), kResultBadArgument},
      {"block to a stale handle", mc(bogus, blk.data(), blk.size(), 0), kResultNoDevice},
      {"null bulk data", out(handle_, nullptr, 10, 0), kResultBadArgument},
      {"empty bulk data", out(handle_, buf, 0, 0), kResultBadArgument},
      {"bulk-in capacity 0", in(handle_, buf, 0, 0, &n), kResultBadArgument},
      {"bulk-in without count", in(handle_, buf, sizeof buf, 0, nullptr), kResultBadArgument},
      {"device ID into 1 byte", id(handle_, buf, 1, 0), kResultBadArgument},
      {"device ID without buffer", id(handle_, nullptr, 100, 0), kResultBadArgument},
      {"device ID of a stale handle", id(bogus, buf, sizeof buf, 0), kResultNoDevice},
      {"open without path", open(nullptr, &h), kResultBadArgument},
      {"open with empty path", open("", &h), kResultBadArgument},
      {"open with over-long path", open(longPath.c_str(), &h), kResultBadArgument},
      {"open of an open printer", open("PRN02", &h), harrowin::kResultBusy},
      {"port status without output", port(handle_, nullptr, 0), kResultBadArgument},
      {"job end of a stale handle", jobEnd(bogus, 0), kResultNoDevice},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_FALSE(close(nullptr));
  EXPECT_FALSE(close(&bogus));
  uint32_t status = 0;
  // After all the refused calls the real handle still works.
  EXPECT_EQ(port(handle_, &status, 0), 0u);
  EXPECT_EQ(status, harrowin::kPortOnline);
  EXPECT_EQ(Sim(2).rx.badInput, 1u);  // the 3-byte block reached the printer's check
}

TEST_F(EntryPointTest, ShortBuffersAreNeverOverrun) {
  auto id = Fn<NUsbGetDeviceIdFunc>("NUsbGetDeviceId");
  auto serials = Fn<NUsbGetSerialNumbersFunc>("NUsbGetSerialNumbers");
  uint8_t buf[64];
  // The filler shows any write past the stated length. The buffer is larger than the length
  // passed, so an overrun would land in the filler.
  std::memset(buf, 0xEE, sizeof buf);
  // A device ID cut to 10 bytes is no error; a length of 1 was refused in the test above.
  EXPECT_EQ(id(handle_, buf, 10, 0), 0u);
  for (size_t i = 10; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << i;

  char list[64];
  unsigned long count = 99;
  std::memset(list, 0x7F, sizeof list);
  // The name with its NUL takes 6 bytes and the closing empty string 1, so 7 of the 8 are used. A
  // second name of this length would need 13 and is left out whole.
  EXPECT_EQ(serials(list, 8, &count), 0u);  // room for "PRN01", its NUL and the closing empty string
  EXPECT_EQ(count, 1ul);
  EXPECT_STREQ(list, "PRN01");
  EXPECT_EQ(list[6], '\0');
  EXPECT_EQ(list[8], 0x7F);
  std::memset(list, 0x7F, sizeof list);
  // No name fits into 3 bytes. The call still succeeds, with a count of 0 and just the closing
  // empty string.
  EXPECT_EQ(serials(list, 3, &count), 0u);
  EXPECT_EQ(count, 0ul);
  EXPECT_EQ(list[0], '\0');
  EXPECT_EQ(list[3], 0x7F);
  EXPECT_EQ(serials(nullptr, 100, &count), harrowin::kResultBadArgument);
}

TEST_F(EntryPointTest, GarbageOnTheBulkPipeIsSurvived) {
  auto out = Fn<NUsbBulkOutXferFunc>("NUsbBulkOutXfer");
  std::vector<uint8_t> noise(1 << 16);
  // A fixed start value makes the noise the same in each run, so a failure can be repeated. The
  // multiplication wraps at 32 bits.
  uint32_t x = 12345;
  for (auto& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  std::vector<uint8_t> longLine(5000, 'A');  // a "PJL line" without an end
  EXPECT_EQ(out(handle_, noise.data(), noise.size(), 0), 0u);
  EXPECT_EQ(out(handle_, longLine.data(), longLine.size(), 0), 0u);
  // Only a lower bound, as one piece of noise may be counted as bad input more than once. The byte
  // count below is exact, because bytes that make no sense are counted too.
  EXPECT_GE(Sim(2).rx.badInput, 1u);
  EXPECT_EQ(Sim(2).rx.bulkBytes, noise.size() + longLine.size());
  // The printer still answers afterwards.
  auto blk = Block(0x00100016);
  ASSERT_EQ(Fn<NUsbMcNotifyReqFunc>("NUsbMcNotifyReq")(handle_, blk.data(), blk.size(), 0), 0u);
  uint8_t id[4096] = {};
  ASSERT_EQ(Fn<NUsbGetDeviceIdFunc>("NUsbGetDeviceId")(handle_, id, sizeof id, 0), 0u);
  EXPECT_EQ(ParseDeviceId(id, sizeof id).messageId, 0x80010016u);
}

class SetupFileTest : public UsbTest {
 protected:
  // Mixes good lines with bad ones: a word for a number, a status out of range, a line without an
  // equals sign, a serial with path characters, a printer number out of range and a section
  // without its bracket. The good CutCount stands after bad lines to show that reading goes on.
  std::string SetupText() override {
    return "; set-up of the test\n"
           "[SIM]\n"
           "Rate=usb2\n"
           "ReadWaitMs=abc\n"
           "[PRINTER03]\n"
           "Serial=ABC-1\n"
           "Ink=50,40,30,20\n"
           "MCStatus=999\n"
           "this line is no setting\n"
           "CutCount=77\n"
           "[PRINTER04]\n"
           "Serial=../../etc\n"
           "[PRINTER99]\n"
           "Serial=NOPE\n"
           "[BROKEN\n"
           "Serial=NOPE2\n";
  }
};

TEST_F(SetupFileTest, SetupComesFromTheInstallationTreeAndBadLinesAreIgnored) {
  auto serials = reinterpret_cast<NUsbGetSerialNumbersFunc>(orvane::usb::LookupUsbEntry("NUsbGetSerialNumbers"));
  char list[256] = {};
  unsigned long count = 0;
  ASSERT_EQ(serials(list, sizeof list, &count), 0u);
  // Only the printers of sections 03 and 04 are there. The serials under the impossible number and
  // under the broken heading add none.
  ASSERT_EQ(count, 2ul);
  EXPECT_STREQ(list, "ABC-1");
  // The names lie one behind the other, each with its NUL: ABC-1 takes 6 bytes, so the second
  // starts at 6. It is the default serial for the fourth printer.
  EXPECT_STREQ(list + 6, "QX770SIM0004");  // the unsafe serial was refused
  EXPECT_EQ(state_->rateBytesPerSec, sim::kUsb2Rate);
  EXPECT_EQ(state_->readWaitMs, 50u);  // default kept
  unsigned char serial[] = "ABC-1";
  ASSERT_EQ(drv_->Open(3, serial), 0u);
  McView v = ReadMc(3);
  // The 999 was refused, so the printer starts with status 2.
  EXPECT_EQ(v.mcStatus, 2);
  EXPECT_EQ(v.cutCount, 77);
  EXPECT_NE(v.text.find("RIJ:4/50,40,30,20;"), std::string::npos) << v.text;
}

TEST(SimulatorDefaults, WithoutASetupFileOnePrinterIsAttached) {
  // Declared before the attach, because the set-up is looked for in the installation tree; this
  // new one holds no set-up file.
  TempRoot root;
  sim::State* s = sim::Attach();
  ASSERT_NE(s, nullptr);
  int attached = 0;
  for (const auto& p : s->printers) attached += p.attached ? 1 : 0;
  EXPECT_EQ(attached, 1);
  EXPECT_STREQ(s->printers[0].serial, "QX770SIM0001");
  // This test uses no fixture and has to remove the simulator's state itself.
  sim::Unlink();
}

}  // namespace
}  // namespace qx770::test
