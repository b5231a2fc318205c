// Completions, print preparation and paper mismatch with a stand-in job
// thread and USB side.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "CPrinterOpenInformation.h"
#include "standin_fixture.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;
namespace fs = std::filesystem;

// Follows prints from reservation to their last copy. Opening a print reserves its copies in
// sdkReserver, a USB completion moves one to drynessWaiting and a job completion ends one. Clients
// get a notice for each step, and an ended order reports after its last copy.
class Completions : public StandIn {
 protected:
  std::string Settings(std::string ini) override {
    // The search has to succeed: with the text missing, replace would throw std::out_of_range. Old
    // and new text both have 12 characters.
    ini.replace(ini.find("LONGPRNMSG=0"), 12, "LONGPRNMSG=1");
    return ini;
  }
  // The result of the next copy notice (kind 1).
  unsigned int NextCopyResult(Client& c) {
    Frame f;
    // Offset 4 holds the notice kind, 1 for a copy and 2 for an order, and offset 32 the result.
    // Taking consumes the notice, so repeated calls walk through the copies in order of arrival.
    EXPECT_TRUE(c.Take(MCD_MAIN_NT_CMPLT, f));
    EXPECT_EQ(U32At(f.body, 4), 1u);
    return U32At(f.body, 32);
  }
};

TEST_F(Completions, ThreeCopiesFromSentToFinished) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 3);
  EXPECT_EQ(Counts(1).sdkReserver, 3u);
  for (int i = 0; i < 3; ++i) UsbCmplt(p);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NextCopyResult(*client_), 4u);
  Sync();
  EXPECT_EQ(Counts(1).sdkReserver, 0u);
  EXPECT_EQ(Counts(1).drynessWaiting, 3u);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({p.h, p.printId})).body, U32s({0, p.h, 4}));
  // The client ends the order while its copies are pending.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId})).body, U32s({0, p.h}));
  // The second argument decides the copy's result: 0 gives 1 (printed), 1 gives 3 (cancelled) and
  // 2 gives 2 (error). The order has been ended by now, yet its copies still report.
  JobCmplt(p, 0, 3);
  JobCmplt(p, 1, 3);
  EXPECT_EQ(NextCopyResult(*client_), 1u);
  EXPECT_EQ(NextCopyResult(*client_), 3u);
  EXPECT_FALSE(client_->Has(MCD_MAIN_NT_CMPLT, 100));  // the order waits for its last copy
  JobCmplt(p, 2, 3);
  EXPECT_EQ(NextCopyResult(*client_), 2u);
  Frame order;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_CMPLT, order));
  EXPECT_EQ(U32At(order.body, 4), 2u);
  EXPECT_EQ(U32At(order.body, 28), p.orderId);
  EXPECT_EQ(U32At(order.body, 32), 3u);  // cancelled outranks error and printed
  Sync();
  EXPECT_EQ(Counts(1).sdkReserver, 0u);
  EXPECT_EQ(Counts(1).drynessWaiting, 0u);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({p.h, p.printId})).body, U32s({0, p.h, 1}));
}

TEST_F(Completions, CopyEndedBeforeItsTransferLeavesTheReservedOnce) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 2);
  UsbCmplt(p);       // copy 1 sent
  JobCmplt(p, 0, 2);  // copy 1 cut
  // Reserved/waiting runs 2/0 at the start, 1/1 after the transfer and 1/0 after the cut. With
  // nothing waiting, this completion has to take its copy from the reserved count, giving 0/0.
  JobCmplt(p, 1, 2);  // copy 2 cancelled before it was sent
  Sync();
  EXPECT_EQ(Counts(1).sdkReserver, 0u);
  EXPECT_EQ(Counts(1).drynessWaiting, 0u);
  // Notices that match nothing change no counter and never go below 0.
  SetCounts(1, 0, 0);
  JobCmplt(p, 0, 2);
  UsbCmplt(p);
  Sync();
  EXPECT_EQ(Counts(1).sdkReserver, 0u);
  EXPECT_EQ(Counts(1).drynessWaiting, 0u);
}

TEST_F(Completions, CountersNeverGoBelowZero) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 3);
  // The print still has three copies pending while both counters are already 0, so a decrement
  // without a floor would wrap round in an unsigned counter.
  SetCounts(1, 0, 0);  // as after the printer went offline
  UsbCmplt(p);
  JobCmplt(p, 0, 3);
  JobCmplt(p, 2, 3);
  Sync();
  EXPECT_EQ(Counts(1).sdkReserver, 0u);
  EXPECT_EQ(Counts(1).drynessWaiting, 0u);
}

TEST_F(Completions, LongPrintEvent) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 2);
  // The limit is inclusive: 3049 stays silent and 3050 raises the event. The two copies allow one
  // completion for each value.
  UsbCmplt(p, 3049);
  Sync();
  EXPECT_FALSE(client_->Has(MCD_MAIN_NT_EVENT, 100));
  UsbCmplt(p, 3050);
  Frame event;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_EVENT, event));
  EXPECT_EQ(U32At(event.body, 157), 0x50210003u);
}

TEST_F(Completions, ImageFileDeletedAfterTheLastCopyOnly) {
  StartPrinter(1);
  std::string dir = root_.root() + "/images";
  fs::create_directories(dir);
  std::string file = dir + "/photo.raw";
  std::string target = dir + "/target.raw";
  std::string link = dir + "/link.raw";
  { FILE* f = std::fopen(file.c_str(), "w"); std::fputs("x", f); std::fclose(f); }
  { FILE* f = std::fopen(target.c_str(), "w"); std::fputs("x", f); std::fclose(f); }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  // After the first job completion one of the two copies is still pending, so the file has to
  // stay. No USB completion is sent: the deletion depends on the job completions alone.
  Print p = OpenOrderWithPrint(*client_, 1, 2, file, 1);
  JobCmplt(p, 0, 2);
  Sync();
  EXPECT_TRUE(fs::exists(file));
  JobCmplt(p, 0, 2);
  Sync();
  EXPECT_FALSE(fs::exists(file));
  client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId}));
  // A link is never deleted, nor what it points at.
  Print q = OpenOrderWithPrint(*client_, 1, 1, link, 1);
  JobCmplt(q, 0, 1);
  Sync();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(log_->Contains("not a regular file"));
}

// ---------------------------------------------------------------------------

class Preparation : public StandIn {
 protected:
  // The detail of the printer's pending mismatch event (the notices to the
  // clients carry none).
  Bytes MismatchDetail() {
    // The slot and its event are shared with main_, so the detail is copied out while the lock is
    // held. Slot 0 is printer 1. Without a pending event the result is empty and cannot equal the
    // 16 bytes the tests expect.
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    CPrinterOpenInformation& slot = main_->PrnOpenInfo()[0];
    CPendingEventInformation* event = slot.GetEventInfo(slot.GetEventID(0x50210001u));
    if (!event) return {};
    MainNtEvent notice{};
    event->GetEventInformation(&notice);
    return Bytes(notice.detail, notice.detail + sizeof notice.detail);
  }
};

TEST_F(Preparation, UncapStartForAPausedHostAtMostEveryFiveSeconds) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  // A host that has not paused printing sends nothing.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PREPAREPRINT, U32s({h})).body, U32s({0, h}));
  Frame usb;
  EXPECT_FALSE(UsbTake(usb, 200));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[0].GetOpenHostInfo(0)->IncPrintPauseCount();
  }
  // The first uncap start goes out once 5 s have passed since the last.
  ASSERT_TRUE(WaitUntil([&] {
    // Requests inside the 5 s are answered with 0 as well, so the reply cannot tell whether an
    // uncap start went out; the USB side has to be checked.
    EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PREPAREPRINT, U32s({h})).body, U32s({0, h}));
    return UsbTake(usb, 100);
  }, kStandInWaitMs));
  EXPECT_EQ(usb.header.cmd, MCD_USB_NT_UNCAPSTART);
  EXPECT_EQ(usb.body, (Bytes{1, 0, 0, 0, 0, 0}));
  // A second one right after: answered, nothing sent.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PREPAREPRINT, U32s({h})).body, U32s({0, h}));
  EXPECT_FALSE(UsbTake(usb, 300));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    EXPECT_TRUE(main_->Devices()[0].bUncapFlg);
  }
}

TEST_F(Preparation, PrintEnginePrepareResetsTheTransferCounts) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  SetCounts(1, 5, 2);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[0].UpdateTranCnt(2);
    main_->Devices()[0].bUncapFlg = true;
    main_->Devices()[0].bMismatchFlg = true;
  }
  Bytes body{1, 0, 0, 0, 7, 0, 0, 0, 7, 0xF6, 5, 0, 0, 200, 0, 2, 0, 3, 0};  // 19 bytes
  body[0] = static_cast<unsigned char>(h);
  Internal(MCD_MAIN_RQ_MCPREPARE, body);
  Frame usb;
  ASSERT_TRUE(UsbTake(usb));
  EXPECT_EQ(usb.header.cmd, MCD_USB_RQ_PREPARE);
  // The handle and the last 11 of the 19 bytes are passed on, then two zero bytes: 4 + 11 + 2 =
  // 17. The four bytes after the handle are left out.
  EXPECT_EQ(usb.body, (Bytes{1, 0, 0, 0, 7, 0xF6, 5, 0, 0, 200, 0, 2, 0, 3, 0, 0, 0}));
  Sync();
  EXPECT_EQ(Counts(1).sdkReserver, 7u);
  EXPECT_EQ(Counts(1).drynessWaiting, 0u);
  // Locked after Sync and not before, since the message handling uses this mutex too and could not
  // go on while the test holds it.
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_EQ(main_->PrnOpenInfo()[0].GetTranCnt(), 0);
  EXPECT_EQ(main_->PrnOpenInfo()[0].GetPrinterStatus(), 1u);
  EXPECT_FALSE(main_->Devices()[0].bUncapFlg);
  EXPECT_FALSE(main_->Devices()[0].bMismatchFlg);
}

TEST_F(Preparation, PrintEnginePrepareFromOutsideIsRefused) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  SetCounts(1, 5, 2);
  RawConnection foreign;
  ASSERT_TRUE(foreign.Connect(port_));
  Bytes body(19, 0);
  std::memcpy(body.data(), &h, 4);
  // The frame carries the client's port, so the refusal arrives there, but it comes over a
  // separate connection and not through Internal. Its length matches the request accepted above.
  ASSERT_TRUE(foreign.Write(EncodeFrame(client_->port(), MCD_MAIN_RQ_MCPREPARE, body)));
  Frame reply;
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_MCPREPARE, reply));
  EXPECT_EQ(reply.body, U32s({1, h}));
  Frame usb;
  EXPECT_FALSE(UsbTake(usb, 200));
  EXPECT_EQ(Counts(1).drynessWaiting, 2u);
}

TEST_F(Preparation, MismatchRaisedAtOnceWhenNotUncapped) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  // With bUncapFlg false there is no uncap to cancel, so the event goes out directly. The three
  // words sent become its detail, with a zero as the fourth.
  Internal(MCD_JOB_NT_MISMATCTH, U32s({h, 0x11, 0x22}));
  Frame event;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_EVENT, event));
  EXPECT_EQ(U32At(event.body, 157), 0x50210001u);
  EXPECT_EQ(MismatchDetail(), U32s({h, 0x11, 0x22, 0}));
}

TEST_F(Preparation, MismatchWhileUncappedWaitsForTheUncapCancelAndTheEngine) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->Devices()[0].bUncapFlg = true;
  }
  // With the flag set, the event waits for two things: the USB side's answer to the cancel
  // request, then peStatus[0] at 10001. Its detail must still hold the words sent here.
  Internal(MCD_JOB_NT_MISMATCTH, U32s({h, 0x11, 0x22}));
  Frame usb;
  ASSERT_TRUE(UsbTake(usb));
  EXPECT_EQ(usb.header.cmd, MCD_USB_RQ_UNCAPCANCEL);
  EXPECT_EQ(usb.body, U32s({h}));
  Internal(MCD_USB_RS_UNCAPCANCEL, U32s({0, h}));
  Sync();
  // The print engine is not ready to tell yet: nothing for the clients.
  EXPECT_FALSE(client_->Has(MCD_MAIN_NT_EVENT, 1500));
  strPeType pe{};
  pe.peStatus[0] = 10001;
  ASSERT_TRUE(store_.SetPe(1, &pe));
  Frame event;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_EVENT, event));
  EXPECT_EQ(U32At(event.body, 157), 0x50210001u);
  EXPECT_EQ(MismatchDetail(), U32s({h, 0x11, 0x22, 0}));
}

TEST_F(Preparation, UncapCancelAnswerWithoutCancelClearsTheState) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->Devices()[0].bUncapFlg = true;
    main_->Devices()[0].bMismatchFlg = true;
  }
  // No mismatch message came before this answer, so it just clears both flags. A bUncapFlg left
  // true would make the next mismatch wait for another uncap cancel.
  Internal(MCD_USB_RS_UNCAPCANCEL, U32s({0, h}));
  Sync();
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_FALSE(main_->Devices()[0].bUncapFlg);
  EXPECT_FALSE(main_->Devices()[0].bMismatchFlg);
}

}  // namespace
