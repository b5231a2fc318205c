// The bulk path: bands with their cut commands and the completion notice,
// PJL commands and files with their replies, notices and answer files, and
// the termination that drains queued bands.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "SdkBandData.h"
#include "harrowin.h"
#include "log_capture.h"
#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

struct BandSpec {
  std::uint32_t hPrinter, orderId, printID;
  unsigned int dataLength;
  std::uint16_t cut;
  std::uint32_t cp1, cp2, last, printNum, printNumPrint, koma, printFeed, forcePrint;
};

class BulkTest : public UsbCommTest {
 protected:
  // Makes the band (taking one unit of the band semaphore, as the image
  // pipeline does) and the 54-byte request that carries it.
  Bytes BandRequest(const BandSpec& s) {
    SdkBandData* band = nullptr;
    if (s.dataLength) {
      Bytes data(s.dataLength);
      for (unsigned int i = 0; i < s.dataLength; ++i) data[i] = static_cast<unsigned char>(0x80 | (i & 0x3F));
      band = new SdkBandData();
      char name[32];
      std::snprintf(name, sizeof name, "BAND_SEMAPHORE%02u", printerNo_);
      EXPECT_TRUE(band->Initialize(name));
      EXPECT_TRUE(band->Alloc(s.dataLength, data.data()));
    }
    Bytes b;
    Le32Into(b, s.hPrinter);
    Le32Into(b, s.orderId);
    Le32Into(b, s.printID);
    unsigned char ptr[8] = {};
    std::memcpy(ptr, &band, sizeof band);
    b.insert(b.end(), ptr, ptr + 8);
    Le16Into(b, s.cut);
    for (std::uint32_t v : {s.cp1, s.cp2, s.last, s.printNum, s.printNumPrint, s.koma, s.printFeed, s.forcePrint})
      Le32Into(b, v);
    return b;
  }

  // Starts printer 1 with the log captured from the start; the driver's
  // slot of its pipe in *slot.
  void StartCaptured(int* slot) {
    CaptureLog(nsdk::log::Severity::info);
    Start(1);
    ASSERT_FALSE(HasFatalFailure());
    OpenBandSemaphore(4);
    *slot = SdkUsbCommDriverIF::GetInstance()->GetPrnInfo(1);
    ASSERT_GE(*slot, 0);
  }

  void WaitSemValue(int value) {
    WaitUntil([&] { return BandSemValue() == value; });
  }

  std::string AnswerFolder() { return root_->InstallDir() + "/data/temp"; }
};

TEST_F(BulkTest, BandsReachThePrinterWithTheirCutsAndTheLastGivesTheCompletion) {
  Start(2);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  const std::uint32_t h = Handle(3);
  std::uint64_t bytesBefore;
  std::uint32_t cutsBefore;
  {
    harrowin::sim::Guard g(state_);
    bytesBefore = Sim().rx.bulkBytes;
    cutsBefore = Sim().rx.cutCommands;
  }
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 1000, 1, 120, 0, 0, 1, 1, 1, 3000, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 2000, 0, 0, 0, 0, 1, 1, 1, 3000, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 500, 2, 200, 300, 1, 1, 1, 2, 3000, 0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
  EXPECT_EQ(f.header.cmd, 0xA115);
  Bytes expect;
  for (std::uint32_t v : {0u, h, 5u, 50u, 1u, 1u, 3000u, 0u}) Le32Into(expect, v);
  EXPECT_EQ(f.body, expect);
  WaitSemValue(4);
  EXPECT_EQ(BandSemValue(), 4);
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.bulkBytes - bytesBefore, 3500u);
  EXPECT_EQ(Sim().rx.cutCommands - cutsBefore, 3u);
}

TEST_F(BulkTest, CompletionNamesThePrintHeldFromAnEarlierBand) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  // A fresh worker holds no print: its first completion names none.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(1), 1, 10, 100, 0, 0, 0, 1, 2, 1, 1, 500, 0})), 0);
  // A cut band of a job's first print (koma 1) is remembered without a report.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(2), 2, 20, 100, 2, 17, 0, 0, 4, 3, 1, 0, 0})), 0);
  // A cut band of a later print is not.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(3), 3, 30, 100, 1, 900, 0, 0, 6, 5, 2, 0, 0})), 0);
  // The last-band mark reports the held print with this band's length.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(3), 3, 30, 0, 0, 0, 0, 1, 6, 5, 2, 700, 0})), 0);
  Frame a, b;
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, a));
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, b));
  Bytes none;
  for (std::uint32_t v : {0u, 0u, 0u, 0u, 0u, 0u, 500u, 0u}) Le32Into(none, v);
  EXPECT_EQ(a.body, none);
  Bytes held;
  for (std::uint32_t v : {0u, Handle(2), 2u, 20u, 3u, 4u, 700u, 0u}) Le32Into(held, v);
  EXPECT_EQ(b.body, held);
  WaitSemValue(4);
  EXPECT_EQ(BandSemValue(), 4);
}

// A held print is named by one completion only, and the end mark of a print
// none of whose bands went out (no cut band of it went before) is not
// remembered: the marks after it name no print, neither one named already
// nor one that sent nothing.
TEST_F(BulkTest, EndMarkOfAPrintThatSentNothingIsNotRememberedAndAHeldPrintIsNamedOnce) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  const std::uint32_t h = Handle(1);
  // A job of print 10: the cut band of its first band (koma 1), its data,
  // the job's end mark.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 10, 0, 2, 17, 1037, 0, 1, 1, 1, 0, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 10, 100, 0, 0, 0, 0, 1, 1, 1, 0, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 10, 0, 0, 0, 0, 1, 1, 1, 1, 1020, 0})), 0);
  // Two jobs whose only print (11, then 12) was given up before any band:
  // nothing but their end marks.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 8, 11, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 9, 12, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0})), 0);
  std::vector<std::uint32_t> named;
  for (int i = 0; i < 3; ++i) {
    Frame f;
    ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f)) << "completion " << i + 1;
    named.push_back(Le32At(f.body, 12));
  }
  EXPECT_EQ(named, (std::vector<std::uint32_t>{10, 0, 0}));
  WaitSemValue(4);
  EXPECT_EQ(BandSemValue(), 4);
}

// A band whose data transfer fails is sent again (a job start or end lost
// on its way would leave the job's prints waiting for cuts that never
// come): the printer gets the data once and the cut commands once, and the
// completion reports the band sent.
TEST_F(BulkTest, BandDataWhoseTransferFailsIsSentAgainAndItsCutsGoOnce) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  std::uint64_t bytesBefore;
  std::uint32_t cutsBefore;
  {
    harrowin::sim::Guard g(state_);
    bytesBefore = Sim().rx.bulkBytes;
    cutsBefore = Sim().rx.cutCommands;
    state_->fail[harrowin::sim::kBulkOutXfer] = {5, 2, 0};  // the next two transfers fail
  }
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(1), 5, 50, 1000, 2, 17, 1037, 1, 1, 1, 1, 3000, 0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
  EXPECT_EQ(Le32At(f.body, 0), 0u);
  WaitSemValue(4);
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.bulkBytes - bytesBefore, 1000u);
  EXPECT_EQ(Sim().rx.cutCommands - cutsBefore, 2u);
}

// A band of a copy that does not reach the printer after its attempts (its
// data, or the cut command of its cut band) makes that copy's completion a
// failure with the first failed send, whichever band of the copy it was and
// whatever the bands after it did (a lost cut position: kResultNoCutPosition,
// and the next copy fails as well); the other copy's completion stays 0 and
// the printer got every byte but the lost band's; only a job's end that was
// lost has the printer drop its print (it would stay in the job, the last
// copy's paper neither fed out nor cut). A job of two copies of one print,
// as the pipeline sends it: the first copy's cut band, its three data bands,
// the second copy's cut band, the mark that ends the first copy, the second
// copy's three data bands, the job's end, the job's last mark.
TEST_F(BulkTest, ACopyThatLostABandCompletesWithTheFirstFailedSendAndTheOtherCopyAsSent) {
  constexpr std::uint32_t kCutCommand = 0x00100003;
  // kFrameRoom: the printer's frame memory stays full past its bound while
  // the band waits for room.
  enum Fault { kNone, kData, kCut, kFrameRoom };
  struct Case {
    const char* name;
    int band;  // the band whose send fails (index below)
    Fault fault;
    std::uint32_t first, second;  // the copies' completion results
  } cases[] = {
      {"NoFault", -1, kNone, 0, 0},
      {"FirstBandOfTheFirstCopy", 1, kData, 5, 0},
      {"MiddleBandOfTheFirstCopy", 2, kData, 5, 0},
      {"LastBandOfTheFirstCopy", 3, kData, 5, 0},
      // A cut band that failed: that copy has no sheet of its own, and the
      // copy after it takes its paper.
      {"CutBandOfTheFirstCopy", 0, kCut, nsdk::ipc::kResultNoCutPosition, 7},
      {"CutBandOfTheSecondCopy", 4, kCut, 0, nsdk::ipc::kResultNoCutPosition},
      {"FirstBandOfTheSecondCopy", 6, kData, 0, 5},
      {"MiddleBandOfTheSecondCopy", 7, kData, 0, 5},
      {"LastBandOfTheSecondCopy", 8, kData, 0, 5},
      // The job's end (its last data): the printer stays in the job with the
      // second copy's paper unless it is told to drop it.
      {"TheJobsEnd", 9, kData, 0, 5},
      {"MiddleBandOfTheFirstCopyPastTheFrameMemorysBound", 2, kFrameRoom, harrowin::kResultTimeout, 0},
  };
  CaptureLog(nsdk::log::Severity::info);
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  {
    harrowin::sim::Guard g(state_);
    state_->frameRoomWaitMs = 2000;
  }
  const std::uint32_t h = Handle(1);
  std::uint32_t order = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++order;
    // {hPrinter, orderId, printID, dataLength, cut, cp1, cp2, last, printNum, printNumPrint, koma, printFeed, force}
    const std::vector<BandSpec> bands = {
        {h, order, 50, 0, 2, 17, 1037, 0, 2, 2, 1, 0, 0},     // 0: the first copy's cut band
        {h, order, 50, 300, 0, 0, 0, 0, 2, 2, 1, 0, 0},       // 1-3: its data
        {h, order, 50, 400, 0, 0, 0, 0, 2, 2, 1, 0, 0},
        {h, order, 50, 500, 0, 0, 0, 0, 2, 2, 1, 0, 0},
        {h, order, 50, 0, 1, 2057, 0, 0, 2, 2, 2, 0, 0},      // 4: the second copy's cut band
        {h, order, 50, 0, 0, 0, 0, 1, 2, 2, 2, 1020, 0},      // 5: the first copy's end mark
        {h, order, 50, 600, 0, 0, 0, 0, 2, 2, 2, 0, 0},       // 6-8: the second copy's data
        {h, order, 50, 700, 0, 0, 0, 0, 2, 2, 2, 0, 0},
        {h, order, 50, 800, 0, 0, 0, 0, 2, 2, 2, 0, 0},
        {h, order, 50, 28, 0, 0, 0, 0, 2, 2, 2, 0, 0},        // 9: the job's end (page end, job end)
        {h, order, 50, 0, 0, 0, 0, 1, 2, 2, 2, 1020, 0},      // 10: the job's last mark
    };
    std::uint64_t bytes;
    std::uint32_t ctrlBefore;
    {
      harrowin::sim::Guard g(state_);
      bytes = Sim().rx.bulkBytes;
      ctrlBefore = Sim().rx.ctrlCount;
    }
    std::vector<std::uint32_t> results;
    for (int i = 0; i < static_cast<int>(bands.size()); ++i) {
      const BandSpec& band = bands[static_cast<std::size_t>(i)];
      const int attemptsFailed = log_->Count("band data not sent (attempt 4 of 4)");
      std::uint32_t framesBefore = 0;
      if (i == c.band) {
        harrowin::sim::Guard g(state_);
        // Every attempt of this band fails.
        if (c.fault == kData) state_->fail[harrowin::sim::kBulkOutXfer] = {5, 4, 0};
        if (c.fault == kCut) state_->fail[harrowin::sim::kMcNotifyReq] = {7, 4, kCutCommand};
        if (c.fault == kFrameRoom) {
          // A raster job whose frames wait for the cutter, none of them cut.
          framesBefore = Sim().frameCount;
          Sim().rasterMode = 1;
          Sim().frameCount = harrowin::sim::kFramesMax;
        }
      }
      ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest(band)), 0);
      if (i == c.band && c.fault == kFrameRoom) {
        ASSERT_TRUE(WaitUntil([&] { return log_->Count("band data not sent (attempt 4 of 4)") > attemptsFailed; }));
        harrowin::sim::Guard g(state_);
        Sim().rasterMode = 0;
        Sim().frameCount = framesBefore;
      }
      if (band.last == 1) {
        Frame f;
        ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f)) << "band " << i;
        results.push_back(Le32At(f.body, 0));
        EXPECT_EQ(Le32At(f.body, 8), order);
        EXPECT_EQ(Le32At(f.body, 12), 50u);
        continue;
      }
      // The printer gets every band's data but the lost one's; the band has
      // been handled before the next one may fail.
      if (i != c.band || (c.fault != kData && c.fault != kFrameRoom)) bytes += band.dataLength;
      ASSERT_TRUE(WaitUntil([&] {
        harrowin::sim::Guard g(state_);
        return Sim().rx.bulkBytes == bytes && state_->fail[harrowin::sim::kBulkOutXfer].count == 0 &&
               state_->fail[harrowin::sim::kMcNotifyReq].count == 0;
      })) << "band " << i;
    }
    EXPECT_EQ(results, (std::vector<std::uint32_t>{c.first, c.second}));
    // The printer is told to drop its print (and leave the job) only when
    // the job's end did not reach it.
    {
      harrowin::sim::Guard g(state_);
      int cancels = 0;
      for (std::uint32_t i = ctrlBefore; i < Sim().rx.ctrlCount; ++i)
        if (orvane::usb::Be32(Sim().rx.ctrlData[i % harrowin::sim::kCtrlLogEntries] + 4) == 0x00100002u) ++cancels;
      EXPECT_EQ(cancels, c.band == 9 ? 1 : 0) << "the printer's print cancel";
    }
    WaitSemValue(4);
  }
}

// A printer error reported by the main side (which ends, or takes back to
// print again, every print the printer holds): the printer is told to drop
// its print at once, so the frames it holds are never cut, and the rest of
// that printer job is not sent (neither cuts nor data; its end marks give
// completions with the result of a cancelled print, which say that a
// printer error dropped them); the next job's start goes out again, with
// what follows it.
TEST_F(BulkTest, APrinterErrorDropsThePrintersFramesAndTheRestOfItsJobUntilTheNextJobStarts) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  const std::uint32_t h = Handle(1);
  // Two prints of a job reach the printer, which holds their frames.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 1000, 1, 120, 0, 0, 3, 1, 1, 0, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 1000, 1, 1140, 0, 1, 3, 2, 2, 1020, 0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
  ASSERT_TRUE(WaitUntil([&] {
    harrowin::sim::Guard g(state_);
    return Sim().frameCount == 2;
  }));
  std::uint64_t bytesBefore;
  std::uint32_t cutsBefore, ctrlBefore;
  {
    harrowin::sim::Guard g(state_);
    harrowin::sim::RaiseError(Sim(), 0xA2F1);
    bytesBefore = Sim().rx.bulkBytes;
    cutsBefore = Sim().rx.cutCommands;
    ctrlBefore = Sim().rx.ctrlCount;
  }
  ASSERT_EQ(SendToUsb(MCD_MAIN_NT_PRNERR, Body32(1)), 0);
  // The rest of the job: the third print's bands and the job's end.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 1000, 1, 2160, 0, 1, 3, 3, 3, 1020, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 300, 0, 0, 0, 1, 3, 3, 3, 1020, 0})), 0);
  // The next job once the error is cleared: its start and its first print.
  Bytes start = BandRequest({0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Le32Into(start, 1);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, start), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 6, 60, 700, 1, 120, 0, 0, 1, 1, 1, 0, 0})), 0);
  ASSERT_TRUE(WaitUntil([&] {
    harrowin::sim::Guard g(state_);
    return Sim().rx.bulkBytes - bytesBefore == 900u;
  })) << "the next job's bands went out, nothing of the dropped job";
  for (int mark = 0; mark < 2; ++mark) {
    ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f)) << "the end mark " << mark + 1 << " of the dropped job";
    EXPECT_EQ(Le32At(f.body, 0), 0x50210010u) << "not sent";
    ASSERT_EQ(f.body.size(), 32u);
    EXPECT_EQ(Le32At(f.body, nsdk::ipc::kCmpltDroppedOnErrorAt), 1u) << "dropped on the printer error";
  }
  WaitSemValue(4);
  EXPECT_EQ(BandSemValue(), 4) << "every band's data was given back";
  EXPECT_FALSE(Expect(MCD_USB_NT_CMPLT, f, 300)) << "a completion besides the end marks";
  harrowin::sim::Guard g(state_);
  harrowin::sim::ClearError(*state_, Sim(), 0);
  EXPECT_EQ(Sim().rx.cutCommands - cutsBefore, 1u) << "only the next job's cut";
  EXPECT_EQ(Sim().frameCount, 1u) << "the frames held at the error were dropped";
  bool cancelled = false;
  for (std::uint32_t i = ctrlBefore; i < Sim().rx.ctrlCount; ++i) {
    const std::uint8_t* block = Sim().rx.ctrlData[i % harrowin::sim::kCtrlLogEntries];
    cancelled = cancelled || orvane::usb::Be32(block + 4) == 0x00100002u;
  }
  EXPECT_TRUE(cancelled) << "the printer's print cancel";
}

// An order's print cancel (its handle and order): the bulk worker stops
// between two bands, the printer drops the frames it holds, and nothing
// more of that printer job is sent, not even a job that the cancelled
// order starts again; a job of another order goes out. The print cancel is
// answered to the main thread.
TEST_F(BulkTest, AnOrdersPrintCancelDropsItsFramesAndItsJobUntilAnotherOrdersJobStarts) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  const std::uint32_t h = Handle(1);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 1000, 1, 120, 0, 0, 3, 1, 1, 0, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 1000, 1, 1140, 0, 1, 3, 2, 2, 1020, 0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
  ASSERT_TRUE(WaitUntil([&] {
    harrowin::sim::Guard g(state_);
    return Sim().frameCount == 2;
  }));
  std::uint64_t bytesBefore;
  std::uint32_t cutsBefore;
  {
    harrowin::sim::Guard g(state_);
    bytesBefore = Sim().rx.bulkBytes;
    cutsBefore = Sim().rx.cutCommands;
  }
  Bytes cancel;
  Le32Into(cancel, h);
  Le32Into(cancel, 5);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PRINTCANCEL, cancel), 0);
  ASSERT_TRUE(Expect(MCD_USB_RS_PRINTCANCEL, f));
  EXPECT_EQ(Le32At(f.body, 0), 0u);
  EXPECT_EQ(Le32At(f.body, 4), h);
  // The rest of the job, and a job that the cancelled order starts.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 5, 50, 1000, 1, 2160, 0, 1, 3, 3, 3, 1020, 0})), 0);
  Bytes again = BandRequest({h, 5, 51, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Le32Into(again, 1);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, again), 0);
  // Another order's job: its start and its first print.
  Bytes start = BandRequest({h, 6, 60, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Le32Into(start, 1);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, start), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 6, 60, 700, 1, 120, 0, 0, 1, 1, 1, 0, 0})), 0);
  ASSERT_TRUE(WaitUntil([&] {
    harrowin::sim::Guard g(state_);
    return Sim().rx.bulkBytes - bytesBefore == 900u;
  })) << "the other order's bands went out, nothing of the dropped job";
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f)) << "the end mark of the dropped job";
  EXPECT_EQ(Le32At(f.body, 0), 0x50210010u) << "not sent";
  ASSERT_EQ(f.body.size(), 32u);
  EXPECT_EQ(Le32At(f.body, nsdk::ipc::kCmpltDroppedOnErrorAt), 0u) << "no printer error dropped it";
  WaitSemValue(4);
  EXPECT_EQ(BandSemValue(), 4) << "every band's data was given back";
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.cutCommands - cutsBefore, 1u) << "only the other order's cut";
  EXPECT_EQ(Sim().frameCount, 1u) << "the frames held at the cancel were dropped";
  EXPECT_EQ(Sim().rx.prints, 0u) << "nothing of the cancelled order was cut";
}

TEST_F(BulkTest, BandWithoutDataSendsOnlyItsCutAndAShortBandRequestIsRefused) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(2);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, Bytes(30, 0)), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(1), 3, 30, 0, 1, 100, 0, 1, 1, 1, 1, 10, 0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
  EXPECT_EQ(Le32At(f.body, 0), 0u);
  EXPECT_EQ(Le32At(f.body, 12), 0u);  // the print held before: none yet
  EXPECT_EQ(Le32At(f.body, 24), 10u);
  WaitSemValue(2);
  EXPECT_EQ(BandSemValue(), 2);
}

TEST_F(BulkTest, PjlCommandGetsItsReplyNoticeAndAnswerFile) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::string cmd = "@PJL INFO ID\r\n";
  Bytes body;
  Le32Into(body, Handle());
  Le32Into(body, 0x1234);
  Le32Into(body, static_cast<std::uint32_t>(cmd.size()));
  body.insert(body.end(), cmd.begin(), cmd.end());
  body.resize(12 + 64, 0);  // room for the answer file's name
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PJLCMD, body), 0);
  Frame rs, nt;
  ASSERT_TRUE(Expect(MCD_USB_RS_PJLCMD, rs));
  EXPECT_EQ(rs.body, WithHandle(0, Handle()));
  ASSERT_TRUE(Expect(MCD_USB_NT_PJLRS, nt));
  ASSERT_EQ(nt.body.size(), body.size() + 8);
  EXPECT_EQ(Le32At(nt.body, 0), Handle());
  EXPECT_EQ(Le32At(nt.body, 4), 0u);
  EXPECT_EQ(Le32At(nt.body, 8), 0u);
  const std::string name(reinterpret_cast<const char*>(nt.body.data() + 12));
  EXPECT_EQ(name, "resultPjl_1.dat");
  const std::string path = AnswerFolder() + "/" + name;
  EXPECT_NE(ReadFile(path).find("FIRMWARE="), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(AnswerFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(BulkTest, PjlCommandWhoseNoticeWouldNotFitAFrameIsRefused) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  std::uint32_t writes;
  {
    harrowin::sim::Guard g(state_);
    writes = Sim().rx.bulkWrites;
  }
  Bytes body;
  Le32Into(body, Handle());
  Le32Into(body, 0);
  Le32Into(body, 14);
  const std::string cmd = "@PJL INFO ID\r\n";
  body.insert(body.end(), cmd.begin(), cmd.end());
  body.resize(nsdk::ipc::kMaxBodySize, 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PJLCMD, body), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_PJLCMD, f));
  EXPECT_EQ(Le32At(f.body, 0), 0x50210022u);
  // A command length beyond the body is refused the same way.
  Bytes lying = WithHandle(Handle(), 0);
  Le32Into(lying, 500);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PJLCMD, lying), 0);
  ASSERT_TRUE(Expect(MCD_USB_RS_PJLCMD, f));
  EXPECT_EQ(Le32At(f.body, 0), 0x50210022u);
  EXPECT_FALSE(Expect(MCD_USB_NT_PJLRS, f, 100));
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.bulkWrites, writes);
}

struct PjlFileCase {
  const char* name;
  std::string content;  // "-" for a file that does not exist
  std::uint32_t answerFlag;
  std::uint32_t result;
  bool notice;
};

void PrintTo(const PjlFileCase& c, std::ostream* os) { *os << c.name; }

class PjlFileTest : public BulkTest, public ::testing::WithParamInterface<PjlFileCase> {};

TEST_P(PjlFileTest, OneReplyPerFileAndTheAnswerNoticeWhenAsked) {
  const PjlFileCase& c = GetParam();
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::string path = root_->root() + "/job.pjl";
  if (c.content != "-") std::ofstream(path, std::ios::binary) << c.content;
  Bytes body = WithHandle(Handle(), c.answerFlag);
  Le32Into(body, 1);
  Le32Into(body, static_cast<std::uint32_t>(path.size()));
  body.insert(body.end(), path.begin(), path.end());
  body.push_back(0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PJLFILE, body), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_PJLFILE, f));
  Bytes expect;
  for (std::uint32_t v : {c.result, Handle(), 1u}) Le32Into(expect, v);
  EXPECT_EQ(f.body, expect);
  if (c.notice) {
    ASSERT_TRUE(Expect(MCD_USB_NT_PJLFRS, f));
    ASSERT_EQ(f.body.size(), 64505u);
    EXPECT_EQ(Le32At(f.body, 0), Handle());
    EXPECT_EQ(Le32At(f.body, 4), 0u);
    EXPECT_EQ(Le32At(f.body, 8), 1u);
    EXPECT_EQ(Le32At(f.body, 12), 64488u);
    EXPECT_STREQ(reinterpret_cast<const char*>(f.body.data() + 16), "resultPjl_1.dat");
  } else {
    EXPECT_FALSE(Expect(MCD_USB_NT_PJLFRS, f, 200));
  }
  EXPECT_FALSE(Expect(MCD_USB_RS_PJLFILE, f, 100));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PjlFileTest,
    ::testing::Values(PjlFileCase{"SentAndAnswered", "@PJL INFO ID\r\n", 1, 0, true},
                      PjlFileCase{"SentWithoutAnswer", "@PJL SET COPIES = 1\r\n", 0, 0, false},
                      PjlFileCase{"Missing", "-", 1, 14, false},
                      PjlFileCase{"Empty", "", 1, 0x50210022, false}),
    [](const ::testing::TestParamInfo<PjlFileCase>& i) { return std::string(i.param.name); });

TEST_F(BulkTest, PjlFileLargerThanOneChunkIsSentInChunks) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::string path = root_->root() + "/big.pjl";
  const std::size_t size = 10000001;
  {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(size, ' ');
    out << chunk;
  }
  std::uint64_t bytes;
  std::uint32_t writes;
  {
    harrowin::sim::Guard g(state_);
    bytes = Sim().rx.bulkBytes;
    writes = Sim().rx.bulkWrites;
  }
  Bytes body = WithHandle(Handle(), 0);
  Le32Into(body, 2);
  Le32Into(body, static_cast<std::uint32_t>(path.size()));
  body.insert(body.end(), path.begin(), path.end());
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PJLFILE, body), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_PJLFILE, f));
  EXPECT_EQ(Le32At(f.body, 0), 0u);
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.bulkBytes - bytes, size);
  EXPECT_EQ(Sim().rx.bulkWrites - writes, 2u);
  EXPECT_EQ(Sim().rx.lastBulkLen, 1u);
}

TEST_F(BulkTest, TerminationDrainsQueuedBandsAndEndsTheWorkers) {
  int slot = -1;
  ASSERT_NO_FATAL_FAILURE(StartCaptured(&slot));
  SdkUsbCommDriverIF* drv = SdkUsbCommDriverIF::GetInstance();
  LogCapture& log = *log_;
  std::unique_lock<std::mutex> hold(drv->BulkMutex(slot));  // the bulk pipe is busy
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(), 1, 1, 100, 0, 0, 0, 0, 1, 1, 1, 5, 0})), 0);
  auto waitQueue = [&](std::uint64_t n) { return WaitUntil([&] { return comm_->BulkQueueSize() == n; }); };
  // The worker has taken the first band (an empty queue alone could mean it
  // was not queued yet); it then waits for the pipe.
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("GetbufLen = [100]"); }));
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(), 1, 1, 100, 0, 0, 0, 0, 1, 1, 1, 5, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(), 1, 1, 100, 0, 0, 0, 1, 1, 1, 1, 5, 0})), 0);
  ASSERT_TRUE(waitQueue(2));
  EXPECT_EQ(BandSemValue(), 1);
  ASSERT_EQ(SendToUsb(MCD_MAIN_NT_TERM, Body32(0)), 0);
  // The drop mark goes in front of the queued bands and the worker's
  // termination item behind them (the communicator may already have added
  // the empty entry that wakes a waiting worker).
  ASSERT_TRUE(WaitUntil([&] { return comm_->BulkQueueSize() >= 4; }));
  hold.unlock();
  thread_.join();  // all four threads have ended
  // The two queued bands were released unsent; the first was sent.
  EXPECT_EQ(BandSemValue(), 4);
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_NT_CMPLT, f, 100));
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.bulkBytes, 100u);
}

}  // namespace
}  // namespace qx770::test

namespace qx770::test {
namespace QX770_UNITY_ID {

// A cancel that takes the queued bands off the queue while a print is held
// (its first bands went out, the rest and its end mark were dropped): if an
// end mark still names that print, its completion says it was not sent.
TEST_F(BulkTest, APrintWhoseQueuedBandsACancelDroppedIsNotReportedSent) {
  int slot = -1;
  ASSERT_NO_FATAL_FAILURE(StartCaptured(&slot));
  SdkUsbCommDriverIF* drv = SdkUsbCommDriverIF::GetInstance();
  const std::uint32_t h = Handle(1);
  // The job's first print: its cut band goes out. The driver sends the cut
  // commands before it takes the bulk pipe, so the band is done only once
  // its transfer has ended (taking the pipe earlier would stop it there).
  const std::string transferEnd = "SdkUsbCommDriverIF::BulkOutXfer()end";
  const int transfersBefore = log_->Count(transferEnd);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 70, 0, 2, 17, 1037, 0, 1, 1, 1, 0, 0})), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_->Count(transferEnd) > transfersBefore; }));
  {
    harrowin::sim::Guard g(state_);
    ASSERT_EQ(Sim().rx.cutCommands, 2u);
  }
  std::unique_lock<std::mutex> hold(drv->BulkMutex(slot));  // the bulk pipe is busy
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 70, 100, 0, 0, 0, 0, 1, 1, 1, 0, 0})), 0);
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("GetbufLen = [100]"); }));
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 70, 200, 0, 0, 0, 0, 1, 1, 1, 0, 0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 70, 0, 0, 0, 0, 1, 1, 1, 1, 1020, 0})), 0);
  ASSERT_TRUE(WaitUntil([&] { return comm_->BulkQueueSize() == 2; }));
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_CANCEL, Body32(h)), 0);
  ASSERT_TRUE(WaitUntil([&] { return comm_->BulkQueueSize() >= 3; }));  // the drop mark in front
  hold.unlock();
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("2 queued bands dropped"); }));
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_NT_CMPLT, f, 300)) << "the dropped end mark gave a completion";
  // An end mark that still comes names the print as not sent.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({h, 7, 70, 0, 0, 0, 0, 1, 1, 1, 1, 1020, 0})), 0);
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
  EXPECT_EQ(Le32At(f.body, 0), 0x50210010u);
  EXPECT_EQ(Le32At(f.body, 12), 70u);
  WaitSemValue(4);
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.bulkBytes, 100u) << "only the band taken before the cancel went out";
}

TEST_F(BulkTest, PrepareOfAnIdlePrinterWaitsUntilTheQueuedBandsAreTaken) {
  CaptureLog(nsdk::log::Severity::info);
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(4);
  LogCapture& log = *log_;
  VQSSTR_UnitInfo idle{2, 0};
  ASSERT_TRUE(util_.SetUnitStatusInfo(1, &idle));
  SdkUsbCommDriverIF* drv = SdkUsbCommDriverIF::GetInstance();
  std::unique_lock<std::mutex> hold(drv->BulkMutex(drv->GetPrnInfo(1)));
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(), 1, 1, 100, 0, 0, 0, 0, 1, 1, 1, 5, 0})), 0);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("GetbufLen = [100]"); }));  // taken by the worker
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SNDBAND, BandRequest({Handle(), 1, 1, 100, 0, 0, 0, 1, 1, 1, 1, 5, 0})), 0);
  ASSERT_TRUE(WaitUntil([&] { return comm_->BulkQueueSize() == 1; }));
  const std::uint32_t before = CtrlCount();
  Bytes prep = PrepareBody(Handle(), 2, 1020, 4);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PREPARE, prep), 0);
  // Held back behind the queued band, before it takes any lock.
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("m_pBulkDq not empty"); }));
  EXPECT_EQ(CtrlCount(), before);
  hold.unlock();
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
  ASSERT_TRUE(WaitUntil([&] { return CtrlCount() - before == 1; }));
  Bytes block = CtrlBlock(before);
  ASSERT_EQ(block.size(), 16u);
  EXPECT_EQ(orvane::usb::Be32(block.data() + 4), 0x40100002u);
  EXPECT_EQ(block[9], 2);  // roll width 1020
}

}  // namespace
}  // namespace qx770::test
