// The hand-over of printer data to the USB side: band messages as the
// pipeline sends them, the completions they give, and the band semaphore.
#include <cstring>

#include "DataPackIF.h"
#include "SdkBandData.h"
#include "SdkImagePJLIf.h"
#include "SdkImageUtil.h"
#include "log_capture.h"
#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr unsigned int kUnits = 4;

class HandoverTest : public UsbCommTest {
 protected:
  // A band message as the transfer worker sends it: with printer data (under
  // one unit of the band semaphore) or without.
  void Send(BandInfo band, const Bytes& data = {}) {
    if (!data.empty()) {
      auto* bd = new SdkBandData();
      ASSERT_TRUE(bd->Initialize("BAND_SEMAPHORE01"));
      ASSERT_TRUE(bd->Alloc(static_cast<unsigned int>(data.size()), data.data()));
      band.bandData = bd;
      sent_ += data.size();
    }
    ASSERT_EQ(SdkImageUtil::SendBandInfo(printerNo_, &band, comm_->GetUsbRcvPort(), sender_), 0u);
  }
  // The identity and counters of one print of the job.
  static BandInfo Of(std::uint32_t printID, std::uint32_t koma, std::uint32_t printNum,
                     std::uint32_t printNumPrint) {
    BandInfo b{};
    b.hPrinter = 0x00000001;
    b.orderId = 0x00000101;
    b.printID = printID;
    b.innerBand.koma = koma;
    b.innerBand.printNum = printNum;
    b.innerBand.printNumPrint = printNumPrint;
    return b;
  }
  // Sends one print's bands as the library-call worker queues them: the cut
  // descriptor on entry, its scans, and for every print after the first the
  // descriptor of its finished first band, which carries the last-band mark
  // of the print before it and that print's length.
  void Print(std::uint32_t printID, std::uint32_t koma, std::uint32_t printNum, std::uint32_t printNumPrint,
             std::int32_t cut1, std::uint32_t previousLength) {
    BandInfo entry = Of(printID, koma, printNum, printNumPrint);
    entry.cutState = koma == 1 ? 2 : 1;
    entry.cutPos1 = cut1;
    entry.cutPos2 = koma == 1 ? cut1 + 1020 : 0;
    entry.printLength = previousLength;
    Send(entry);
    Send(BandInfo{}, PatternBody(3000, printID));
    if (koma != 1) {
      BandInfo finished = Of(printID, koma, printNum, printNumPrint);
      finished.isLast = 1;
      finished.printLength = previousLength;
      Send(finished);
    }
    Send(BandInfo{}, PatternBody(2000, printID + 100));
  }

  nsdk::ipc::Sender sender_;
  std::uint64_t sent_ = 0;
};

TEST_F(HandoverTest, EachPrintOfAJobIsCompletedOnceInOrderWithItsOwnIdentityAndLength) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(kUnits);
  std::uint64_t bytesBefore;
  std::uint32_t cutsBefore;
  {
    harrowin::sim::Guard g(state_);
    bytesBefore = Sim().rx.bulkBytes;
    cutsBefore = Sim().rx.cutCommands;
  }
  // Prints A, B and C of 1020, 1520 and 890 (0.1 mm), single cut.
  Print(0xA, 1, 1, 3, 17, 0);
  Print(0xB, 2, 2, 3, 1037, 1020);
  Print(0xC, 3, 1, 1, 2557, 1520);
  // The job's end: page end, job end and terminate, then C's last band with
  // the end marker's length.
  SdkImagePJLIf pjl("qxhost");
  CDataPack end[3];
  ASSERT_EQ(pjl.MakePageEndCmd(&end[0]) + pjl.MakeJobEndCmd(&end[1]) + pjl.MakeTerminateCmd(&end[2]), 0u);
  Bytes endBytes;
  for (auto& p : end) endBytes.insert(endBytes.end(), p.buffer, p.buffer + p.size);
  Send(BandInfo{}, endBytes);
  BandInfo last = Of(0xC, 3, 1, 1);
  last.isLast = 1;
  last.printLength = 890;
  Send(last);

  struct Expected {
    std::uint32_t printID, printNumPrint, printNum, length;
  };
  for (const Expected& e : {Expected{0xA, 3, 1, 1020}, Expected{0xB, 3, 2, 1520}, Expected{0xC, 1, 1, 890}}) {
    Frame f;
    ASSERT_TRUE(Expect(MCD_USB_NT_CMPLT, f));
    Bytes body;
    for (std::uint32_t v : {0u, 1u, 0x101u, e.printID, e.printNumPrint, e.printNum, e.length, 0u}) Le32Into(body, v);
    EXPECT_EQ(f.body, body) << "print " << e.printID;
  }
  Frame extra;
  EXPECT_FALSE(Expect(MCD_USB_NT_CMPLT, extra, 300));
  // Every unit comes back, every byte and cut reached the printer.
  EXPECT_TRUE(WaitUntil([&] { return BandSemValue() == static_cast<int>(kUnits); }));
  harrowin::sim::Guard g(state_);
  EXPECT_EQ(Sim().rx.bulkBytes - bytesBefore, sent_);
  EXPECT_EQ(Sim().rx.cutCommands - cutsBefore, 4u);  // two for A, one each for B and C
}

TEST_F(HandoverTest, BandMessageFromOutsideTheProcessReachesNothing) {
  // Captured from the start: the communicator's threads log until the
  // fixture stops them, after this body.
  CaptureLog(nsdk::log::Severity::info);
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  OpenBandSemaphore(kUnits);
  LogCapture& log = *log_;
  auto* band = new SdkBandData();
  ASSERT_TRUE(band->Initialize("BAND_SEMAPHORE01"));
  const Bytes data = PatternBody(500, 1);
  ASSERT_TRUE(band->Alloc(500, data.data()));
  BandInfo info{};
  info.hPrinter = 1;
  info.bandData = band;
  info.cutState = 1;
  info.isLast = 1;
  unsigned char body[SdkImageUtil::kBandMessageSize];
  SdkImageUtil::MakeBandMessage(info, body);
  std::uint64_t bytesBefore;
  {
    harrowin::sim::Guard g(state_);
    bytesBefore = Sim().rx.bulkBytes;
  }
  RawConnection raw;
  ASSERT_TRUE(raw.Connect(comm_->GetUsbRcvPort()));
  ASSERT_TRUE(raw.Write(EncodeFrame(0, Code(MCD_USB_RQ_SNDBAND), Bytes(body, body + sizeof body))));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("[1] message 0x200e from outside the process ignored"); }));
  Frame f;
  EXPECT_FALSE(Expect(MCD_USB_NT_CMPLT, f, 300));
  {
    harrowin::sim::Guard g(state_);
    EXPECT_EQ(Sim().rx.bulkBytes, bytesBefore);
  }
  // The band was neither sent nor destroyed: its unit is still taken.
  EXPECT_EQ(BandSemValue(), static_cast<int>(kUnits) - 1);
  delete band;
  EXPECT_EQ(BandSemValue(), static_cast<int>(kUnits));
}

}  // namespace
}  // namespace qx770::test
