// Host, order, print-request, cancel and pending-event records, and the
// command byte block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CCancelOrderInfo.h"
#include "COpenHostInformation.h"
#include "CPendingEventInformation.h"
#include "DataPackIF.h"
#include "log_capture.h"
#include "nsdk_ipc_codes.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using qx770::test::LogCapture;
using qx770::test::TempRoot;

// Tests the in-memory records mostly on their own: a host slot owns orders, an order owns its
// prints, and the cancel list, the pending event and the data pack stand apart. Request() builds
// the print request that the order and print tests register. A host slot needs Init() before its
// handle is read, and an order must be registered before prints can be added to it. Records are
// built afresh in each test, so no state passes between tests. The last test leaves memory and
// sends replies to a running receiver.
MainRqPrnReqSend Request(const std::string& file, std::uint32_t copies, std::uint32_t remove) {
  MainRqPrnReqSend r{};
  r.hPrinter = 1;
  r.orderId = 1;
  r.imageSourceType = 2;
  r.sourceWord = 0xCAFE;
  // The copy stops at the field's size, so a name that fills the field leaves no terminator. A
  // shorter one is ended by the zeros of r{}.
  std::memcpy(r.fileName, file.data(), std::min(file.size(), sizeof r.fileName));
  // The parameter block is raw bytes: the copy count sits at offset 72 and the remove flag at
  // offset 152, where GetPrintNum() and GetImageRemove() find them.
  std::memcpy(r.printParam + 72, &copies, 4);
  std::memcpy(r.printParam + 152, &remove, 4);
  return r;
}

// The handle is (printer - 1) << 28 | host. Printer 3 with host 16 gives 0x20000010, and printer
// 16 fills the top four bits with 15, which is why the shifted numbers are unsigned.
TEST(HostRecord, HandlesFromPrinterAndHostNumber) {
  struct Case {
    std::uint32_t printer, host, handle;
  } cases[] = {{1, 1, 1}, {16, 16, (15u << 28) | 16}, {3, 1, (2u << 28) | 1}, {3, 16, (2u << 28) | 16}};
  for (const Case& c : cases) {
    COpenHostInformation h;
    h.Init(c.printer, c.host);
    EXPECT_EQ(h.GetPrinterHandle(), c.handle);
    // Port 0 marks a slot that no client has opened; Init() sets only the identity.
    EXPECT_EQ(h.GetHostDllPort(), 0);
  }
}

TEST(HostRecord, OpenAndCloseKeepTheHandle) {
  COpenHostInformation h;
  h.Init(2, 5);
  h.SetCloseFlag(true);
  // Opening stores the client's port and clears a close flag left from before, so a reused slot
  // does not start out as closing.
  h.RegisteredOpenHostInformation(50123);
  EXPECT_EQ(h.GetHostDllPort(), 50123);
  EXPECT_FALSE(h.GetCloseFlag());
  ASSERT_TRUE(h.RegisteredOrderInfo(7, 1));
  h.IncPrintPauseCount();
  h.SetMaintenanceMode(true);
  // Closing drops the port, the orders and the pause count, but maintenance mode and the handle
  // belong to the slot and outlive the client.
  h.DeleteOpenHostInformation();
  EXPECT_EQ(h.GetHostDllPort(), 0);
  EXPECT_EQ(h.GetOrderInfoCount(), 0u);
  EXPECT_EQ(h.GetPrintPauseCount(), 0u);
  EXPECT_TRUE(h.GetMaintenanceMode());
  EXPECT_EQ(h.GetPrinterHandle(), (1u << 28) | 5);
  // The pause count is unsigned, so a decrement at 0 has to be ignored; otherwise it would wrap to
  // 4294967295.
  h.DecPrintPauseCount();
  EXPECT_EQ(h.GetPrintPauseCount(), 0u);
}

TEST(HostRecord, OrdersAndPrints) {
  COpenHostInformation h;
  h.Init(1, 1);
  EXPECT_TRUE(h.CheckAllOrderInfo_OrderProcState(OrderProcState_CompOrder));  // no orders
  EXPECT_EQ(h.GetOrderInfoAt(0), nullptr);
  ASSERT_TRUE(h.RegisteredOrderInfo(10, 1));
  // An order ID is unique within a host: the second registration is refused even with another
  // priority, and the count stays 1.
  EXPECT_FALSE(h.RegisteredOrderInfo(10, 2));
  EXPECT_EQ(h.GetOrderInfoCount(), 1u);
  ASSERT_TRUE(h.RegisteredOrderInfo(11, 2));
  MainRqPrnReqSend r = Request("/tmp/a.jpg", 2, 1);
  ASSERT_TRUE(h.GetOrderInfo(10)->RegisteredPrintInfo(100, &r));
  ASSERT_TRUE(h.GetOrderInfo(11)->RegisteredPrintInfo(200, &r));
  ASSERT_TRUE(h.GetOrderInfo(11)->RegisteredPrintInfo(201, &r));
  // A print ID already in the order and a null request are both refused, so the total below stays
  // at 3: one print in order 10 and two in order 11.
  EXPECT_FALSE(h.GetOrderInfo(11)->RegisteredPrintInfo(201, &r));
  EXPECT_FALSE(h.GetOrderInfo(11)->RegisteredPrintInfo(202, nullptr));
  // The search returns the ID of the order that holds the print, and 0 when no order does.
  EXPECT_EQ(h.SearchAllOrderInfo_PrintInfo(201), 11u);
  EXPECT_EQ(h.SearchAllOrderInfo_PrintInfo(100), 10u);
  EXPECT_EQ(h.SearchAllOrderInfo_PrintInfo(999), 0u);
  EXPECT_EQ(h.GetAllOrderInfo_PrintInfoCount(), 3u);
  EXPECT_EQ(h.GetOrderInfoAt(1)->GetOrderID(), 11u);
  EXPECT_EQ(h.GetOrderInfoAt(2), nullptr);
  // Both orders must be in the asked state. Neither is yet, and the answer turns true only after
  // both have been set.
  EXPECT_FALSE(h.CheckAllOrderInfo_OrderProcState(OrderProcState_CompOrder));
  h.GetOrderInfo(10)->SetOrderProcessState(OrderProcState_CompOrder);
  h.GetOrderInfo(11)->SetOrderProcessState(OrderProcState_CompOrder);
  EXPECT_TRUE(h.CheckAllOrderInfo_OrderProcState(OrderProcState_CompOrder));
  COrderInformation* o = h.GetOrderInfo(11);
  EXPECT_TRUE(o->DeletePrintInfo(200));
  EXPECT_FALSE(o->DeletePrintInfo(200));
  // Positions close up after a deletion: print 201 moves from index 1 to 0. An index is therefore
  // no lasting name for a print; the ID is.
  EXPECT_EQ(o->GetPrintInfoAt(0)->GetPrintID(), 201u);
  EXPECT_EQ(o->GetPrintInfoAt(1), nullptr);
  EXPECT_TRUE(h.DeleteOrderInfo(10));
  EXPECT_FALSE(h.DeleteOrderInfo(10));
  EXPECT_EQ(h.GetOrderInfo(10), nullptr);
}

TEST(OrderRecord, RegistrationResetsState) {
  COrderInformation o;
  // Nonzero values go in first, so that the zeros read after registration prove a reset and not
  // just a fresh object.
  o.SetOrderProcessState(3);
  o.SetOrderProcessResult(9);
  o.SetOrderFinish(true);
  EXPECT_TRUE(o.RegisteredOrderInformation(42, 3));
  EXPECT_EQ(o.GetOrderID(), 42u);
  EXPECT_EQ(o.GetOrderPriority(), 3u);
  EXPECT_EQ(o.GetOrderProcessState(), 0u);
  EXPECT_EQ(o.GetOrderProcessResult(), 0u);
  EXPECT_FALSE(o.GetOrderFinish());
}

TEST(PrintRecord, CopiesTheRequest) {
  CPrintRequestInformation p;
  EXPECT_FALSE(p.RegisteredPrintInformation(1, nullptr));
  std::string name(256, 'f');  // fills the whole field, no terminator in the request
  MainRqPrnReqSend r = Request(name, 3, 1);
  ASSERT_TRUE(p.RegisteredPrintInformation(77, &r));
  EXPECT_EQ(p.GetPrintID(), 77u);
  EXPECT_EQ(p.GetImageSourceType(), 2u);
  EXPECT_EQ(p.GetSourceWord(), 0xCAFEu);
  // All 256 characters come back although the request holds no terminator, so the record has to
  // mark the end of the name itself.
  EXPECT_EQ(std::string(p.GetFileName()), name);
  EXPECT_EQ(p.GetPrintNum(), 3u);
  EXPECT_EQ(p.GetImageRemove(), 1u);
  EXPECT_EQ(std::memcmp(p.GetPrintParam(), r.printParam, 168), 0);
}

TEST(PrintRecord, CountsNeverWrapToZero) {
  CPrintRequestInformation p;
  using Get = std::uint32_t (CPrintRequestInformation::*)() const;
  using Inc = void (CPrintRequestInformation::*)();
  // Pairs each getter with its increment, so one loop can check the five counters on the same
  // object.
  struct Counter {
    Get get;
    Inc inc;
  } counters[] = {{&CPrintRequestInformation::GetTransferredCount, &CPrintRequestInformation::IncTransferredCount},
                  {&CPrintRequestInformation::GetDischargeCount, &CPrintRequestInformation::IncDischargeCount},
                  {&CPrintRequestInformation::GetErrorEndCount, &CPrintRequestInformation::IncErrorEndCount},
                  {&CPrintRequestInformation::GetCancelCount, &CPrintRequestInformation::IncCancelCount},
                  {&CPrintRequestInformation::GetLostCount, &CPrintRequestInformation::IncLostCount}};
  for (const Counter& c : counters) {
    // Reading 0 just before a counter's own increment also shows that the earlier increments did
    // not touch it.
    EXPECT_EQ((p.*c.get)(), 0u);
    (p.*c.inc)();
    EXPECT_EQ((p.*c.get)(), 1u);
  }
  EXPECT_EQ(CPrintRequestInformation::NextCount(0xFFFFFFFEu), 0xFFFFFFFFu);
  // After the highest value the count goes on at 1, so 0 keeps meaning that nothing was counted.
  EXPECT_EQ(CPrintRequestInformation::NextCount(0xFFFFFFFFu), 1u);
  EXPECT_EQ(CPrintRequestInformation::NextCount(0), 1u);
}

// An error end that carries the result of a failed send (a copy that lost
// band data) is a lost copy's end as well; the other ends carry 0, 1 or 2.
TEST(PrintRecord, ErrorEndsWithAFailedSendsResultAreLostCopiesEnds) {
  // One record runs through all the rows, so the expected numbers are running totals: result 2
  // gives 1 and 0, then result 5 raises both, to 2 and 1.
  CPrintRequestInformation p;
  const struct {
    std::uint32_t result;
    std::uint32_t errorEnds, lostEnds;  // after the end
  } ends[] = {{2, 1, 0}, {5, 2, 1}, {nsdk::ipc::kResultNoCutPosition, 3, 2}, {2, 4, 2}, {0x50210030u, 5, 3}};
  for (const auto& e : ends) {
    SCOPED_TRACE(e.result);
    p.IncErrorEndCount(e.result);
    EXPECT_EQ(p.GetErrorEndCount(), e.errorEnds);
    EXPECT_EQ(p.GetLostEndCount(), e.lostEnds);
  }
  p.IncErrorEndCount();  // no result: no lost copy's end
  EXPECT_EQ(p.GetErrorEndCount(), 6u);
  EXPECT_EQ(p.GetLostEndCount(), 3u);
}

TEST(CancelList, DuplicatesAndOrder) {
  TempRoot root;
  LogCapture log(root);
  CControlCancelOrderInfo list;
  // Equals 0x20000003, the form in which the log line below prints it.
  const std::uint32_t h = (2u << 28) | 3;
  EXPECT_EQ(list.GetFirstCancelOrderInfo(), nullptr);
  EXPECT_EQ(log.Text(), "");
  list.SetCancelOrderInfo(h, 5, 0);
  // Printer, order and print together identify an entry. Repeating all three adds nothing, while
  // print 7 of the same order is a second entry.
  list.SetCancelOrderInfo(h, 5, 0);
  EXPECT_EQ(list.CountCancelOrderInfo(), 1u);
  list.SetCancelOrderInfo(h, 5, 7);
  EXPECT_EQ(list.CountCancelOrderInfo(), 2u);
  EXPECT_TRUE(log.Contains("CControlCancelOrderInfo::SetCancelOrderInfo()set hPrinter = 20000003 orderID = 5 printID = 7"));
  list.DeleteCancelOrderInfo(h, 5, 0);
  EXPECT_EQ(list.CountCancelOrderInfo(), 1u);
  ASSERT_NE(list.GetFirstCancelOrderInfo(), nullptr);
  EXPECT_EQ(list.GetFirstCancelOrderInfo()->GetPrintID(), 7u);
  // Deleting an entry that is not listed changes nothing.
  list.DeleteCancelOrderInfo(h, 5, 99);
  EXPECT_EQ(list.CountCancelOrderInfo(), 1u);
  EXPECT_EQ(list.GetCancelOrderInfo(h, 5, 0), nullptr);
  EXPECT_NE(list.GetCancelOrderInfo(h, 5, 7), nullptr);
  EXPECT_TRUE(log.Contains("delete after count = 1"));
}

TEST(PendingEvent, RoundTripThroughTheNotice) {
  MainNtEvent in{};
  in.eventCode = 0x50210006;
  // Gives the bytes 0, 3, 6 up to 45, all different, so a shifted or shortened copy would show.
  for (int k = 0; k < 16; ++k) in.detail[k] = static_cast<std::uint8_t>(k * 3);
  in.localTime = {2015, 3, 0, 1, 9, 5, 7, 65535};
  CPendingEventInformation e;
  EXPECT_FALSE(e.RegisteredEventInformation(1, true, nullptr, EventFactor_Sdk));
  ASSERT_TRUE(e.RegisteredEventInformation(4, true, &in, EventFactor_PEStatus));
  EXPECT_EQ(e.GetEventID(), 4u);
  EXPECT_EQ(e.GetEventCode(), 0x50210006u);
  EXPECT_FALSE(e.GetDeleteFlg());
  MainNtEvent out{};
  // Set beforehand to show that reading the event back does not write the handle; the caller has
  // to fill it in.
  out.hPrinter = 0x1234;
  enmEventFactor f = EventFactor_None;
  ASSERT_TRUE(e.GetEventInformation(&out, &f));
  // The notice is packed: its fields are compared as values, never bound to
  // a reference at an unaligned address.
  const std::uint32_t outCode = out.eventCode, inCode = in.eventCode, outHandle = out.hPrinter;
  EXPECT_EQ(outCode, inCode);
  EXPECT_EQ(std::memcmp(out.detail, in.detail, 16), 0);
  EXPECT_EQ(std::memcmp(&out.localTime, &in.localTime, sizeof in.localTime), 0);
  EXPECT_EQ(outHandle, 0x1234u);  // left as it was
  EXPECT_EQ(f, EventFactor_PEStatus);
  // The factor pointer may be left out, the notice pointer may not.
  EXPECT_TRUE(e.GetEventInformation(&out));
  EXPECT_FALSE(e.GetEventInformation(nullptr));
}

TEST(DataPack, Bounds) {
  CDataPack p;
  const unsigned char bytes[16] = "0123456789ABCDE";
  EXPECT_EQ(p.size, 0u);
  // Copy() does not allocate: before Alloc() there is no room, and later a copy may fill the
  // allocated size but not exceed it.
  EXPECT_FALSE(p.Copy(bytes, 14));
  ASSERT_TRUE(p.Alloc(14));
  EXPECT_TRUE(p.Copy(bytes, 14));
  EXPECT_EQ(p.size, 14u);
  EXPECT_EQ(std::memcmp(p.buffer, bytes, 14), 0);
  EXPECT_FALSE(p.Copy(bytes, 15));
  EXPECT_FALSE(p.Copy(nullptr, 3));
  // A new Alloc() replaces the limit, so the 15 bytes refused at size 14 now fit.
  ASSERT_TRUE(p.Alloc(20));
  EXPECT_TRUE(p.Copy(bytes, 15));
  // A size of 0 is a valid allocation that accepts only an empty copy.
  ASSERT_TRUE(p.Alloc(0));
  EXPECT_TRUE(p.Copy(bytes, 0));
  EXPECT_FALSE(p.Copy(bytes, 1));
}

}  // namespace

namespace QX770_UNITY_ID {

// Replies to a client go through the host slot's own sender; after a
// disconnect the next send connects again.
TEST(HostRecord, ReplySenderReconnectsAfterDisconnect) {
  TempRoot root;
  nsdk::ipc::Receiver client("CLIENT_REPLY");
  nsdk::ipc::ReceiverHost host(&client);
  // The receiver runs before the slot gets its port, so the first Send() has something to connect
  // to.
  ASSERT_TRUE(host.Run());
  COpenHostInformation h;
  h.Init(1, 2);
  h.RegisteredOpenHostInformation(client.getPort());
  unsigned char body[8] = {0, 0, 0, 0, 2, 0, 0, 0};
  nsdk::ipc::header_ hdr;
  hdr.cmd = MCD_MAIN_RS_PRNOPEN;
  hdr.len = sizeof body;
  // Round 0 makes the first connection and round 1 proves the reconnect. disconnect() drops only
  // the connection: the port stays registered and is used again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(h.GetSender().Send(h.GetHostDllPort(), hdr, body), 0);
    EXPECT_TRUE(h.GetSender().connected());
    nsdk::ipc::header_ got;
    ASSERT_TRUE(client.readHeader(got, 5000));
    EXPECT_EQ(got.cmd, MCD_MAIN_RS_PRNOPEN);
    unsigned char back[8] = {};
    EXPECT_EQ(client.readBody(back, sizeof back), 8u);
    EXPECT_EQ(back[4], 2);
    h.disconnect();
    EXPECT_FALSE(h.GetSender().connected());
  }
  host.Term();
}

}  // namespace
