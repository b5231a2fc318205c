// Opening and closing printers, print state and the close and order checks,
// with the main thread in the test process.
#include <mutex>
#include <set>

#include "CPrinterOpenInformation.h"
#include "standin_fixture.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

class OpenClose : public StandIn {};

TEST_F(OpenClose, SixteenHostsPerPrinterThenRefusals) {
  // An event raised before the open reaches the new host a moment later.
  StartPrinter(1);
  Internal(MCD_JOB_NT_MISMATCTH, U32s({0x1, 0x77, 0x88}));
  Sync();
  Frame open = client_->Ask(MCD_MAIN_RQ_PRNOPEN, U32s({1, 0}));
  EXPECT_EQ(open.header.src, port_);
  EXPECT_EQ(open.body, U32s({0, 1}));
  Frame event;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_EVENT, event));
  EXPECT_EQ(event.header.len, 181);
  EXPECT_EQ(U32At(event.body, 0), 1u);            // the new host's handle
  EXPECT_EQ(U32At(event.body, 157), 0x50210001u);  // the event's code
  EXPECT_EQ(U32At(event.body, 161), 1u);           // raised
  EXPECT_NE(U32At(event.body, 137), 0u);           // its pending event's id

  for (unsigned int host = 2; host <= 16; ++host)
    EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})).body, U32s({0, host}));
  // The seventeenth: refused with host 1's handle of the printer ...
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})).body, U32s({1, 1}));
  for (unsigned int host = 1; host <= 16; ++host) client_->Ask(MCD_MAIN_RQ_PRNOPEN, U32s({3, 0}), 3);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNOPEN, U32s({3, 0}), 3).body, U32s({1, 0x20000001u}));
  // ... and a printer number that names no printer gets no handle at all.
  for (unsigned int printer : {0u, 17u, 0xFFFFu})
    EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNOPEN, U32s({printer, 0})).body, U32s({1, 0})) << printer;
}

TEST_F(OpenClose, CatchUpDoesNotHoldTheMainThread) {
  StartPrinter(1);
  Internal(MCD_JOB_NT_MISMATCTH, U32s({0x1, 0x77, 0x88}));
  Sync();
  // Opens in a row are all answered; every new host gets its own catch-up
  // afterwards. (Each host's frames travel on a connection of its own, so
  // they arrive in no fixed order across hosts.)
  for (unsigned int i = 0; i < 4; ++i) client_->Send(MCD_MAIN_RQ_PRNOPEN, U32s({1, 0}));
  Frame f;
  std::set<unsigned int> opened, caughtUp;
  for (unsigned int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNOPEN, f));
    EXPECT_EQ(U32At(f.body, 0), 0u);
    opened.insert(U32At(f.body, 4));
  }
  for (unsigned int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client_->Take(MCD_MAIN_NT_EVENT, f));
    caughtUp.insert(U32At(f.body, 0));
  }
  EXPECT_EQ(opened, (std::set<unsigned int>{1, 2, 3, 4}));
  EXPECT_EQ(caughtUp, opened);
  EXPECT_TRUE(log_->Contains("Open uiHostNo=4"));
}

TEST_F(OpenClose, EventRaisedBeforeTheCatchUpReachesTheHostOnce) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  Internal(MCD_JOB_NT_MISMATCTH, U32s({h, 0x77, 0x88}));
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("catch-up of host 0x00000001"); }, kStandInWaitMs));
  Sync();
  Frame event;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_EVENT, event));
  EXPECT_EQ(U32At(event.body, 157), 0x50210001u);
  EXPECT_FALSE(client_->Take(MCD_MAIN_NT_EVENT, event, 300));
}

TEST_F(OpenClose, CloseAndItsRefusals) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  ASSERT_EQ(h, 1u);
  // A print the host never asked for.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({h, 0x1234})).body, U32s({0, h, 1}));
  // With an order open the normal close is refused, the slot stays.
  Frame order = client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0}));
  unsigned int orderId = U32At(order.body, 8);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 0})).body, U32s({1, h}));
  EXPECT_EQ(HostPorts(1, 1), client_->port());
  // From another port: refused, normal or forced.
  Client other(port_);
  ASSERT_TRUE(other.Start());
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 0})).body, U32s({1, h}));
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 1})).body, U32s({1, h}));
  // Forced from its own port: accepted, the slot is closing.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 1})).body, U32s({0, h}));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    EXPECT_TRUE(main_->PrnOpenInfo()[0].GetOpenHostInfo(0)->GetCloseFlag());
  }
  (void)orderId;
  // A host that opens and closes at once frees its slot.
  unsigned int h2 = client_->Open(1);
  ASSERT_EQ(h2, 2u);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h2, 0})).body, U32s({0, h2}));
  EXPECT_EQ(HostPorts(1, 2), 0u);
}

TEST_F(OpenClose, ForcedCloseOfAPausedHostIsRefused) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0}));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[0].GetOpenHostInfo(0)->IncPrintPauseCount();
  }
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 1})).body, U32s({1, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 0})).body, U32s({1, h}));
}

TEST_F(OpenClose, CloseCheckAndOrderCheck) {
  StartPrinter(1);
  unsigned int a = client_->Open(1);
  Client other(port_);
  ASSERT_TRUE(other.Start());
  unsigned int b = other.Open(1);
  ASSERT_EQ(b, 2u);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLOSECHK, U32s({a})).body, U32s({0, a}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({a})).body, U32s({0, a}));
  // Another host's order is open: neither may close or order now.
  Frame order = other.Ask(MCD_MAIN_RQ_STAORDER, U32s({b, 0}));
  ASSERT_EQ(U32At(order.body, 0), 0u);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLOSECHK, U32s({a})).body, U32s({1, a}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({a})).body, U32s({1, a}));
  // The close check from a port other than the host's own: refused.
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_CLOSECHK, U32s({a})).body, U32s({1, a}));
  other.Ask(MCD_MAIN_RQ_ENDORDER, U32s({b, U32At(order.body, 8)}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({a})).body, U32s({0, a}));
  // A closing host: the order check says it may not order.
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({b, 1})).body, U32s({0, b}));
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({b})).body, U32s({2, b}));
  // In maintenance mode held by nobody: 2, unless a set-up step of the
  // firmware-update sequence runs (then 0).
  ASSERT_TRUE(store_.SetMaintenanceMode(1, enmMaintenaceMode_Maintenance));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({a})).body, U32s({2, a}));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[0].SetFWUpdateStatus(14);
  }
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHECK_ORDER, U32s({a})).body, U32s({0, a}));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->PrnOpenInfo()[0].SetFWUpdateStatus(0);
  }
}

// The print driver's open of root (these clients are root's, or the
// server's own user's) takes over a closing slot with its orders only when
// it names an order of that slot; otherwise it gets a slot of its own,
// whoever's the first closing slot is.
TEST_F(OpenClose, DriverOpenTakesOverTheClosingSlotOfTheOrderItNames) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  Frame order = client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0}));
  ASSERT_EQ(U32At(order.body, 0), 0u);
  const unsigned int orderId = U32At(order.body, 8);
  ASSERT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({h, 1})).body, U32s({0, h}));
  Client driver(port_);
  ASSERT_TRUE(driver.Start());
  // A plain open does not take a closing slot whose order is open, nor does
  // the driver's open that names no order, or another order ...
  EXPECT_EQ(driver.Ask(MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})).body, U32s({0, 2}));
  EXPECT_EQ(driver.Ask(MCD_MAIN_RQ_PRNOPEN, U32s({1, 1})).body, U32s({0, 3}));
  EXPECT_EQ(driver.Ask(MCD_MAIN_RQ_PRNOPEN, U32s({1, 1, orderId + 1})).body, U32s({0, 4}));
  EXPECT_EQ(HostPorts(1, 1), client_->port());
  // ... the driver's open that names the slot's order does.
  EXPECT_EQ(driver.Ask(MCD_MAIN_RQ_PRNOPEN, U32s({1, 1, orderId})).body, U32s({0, 1}));
  EXPECT_EQ(HostPorts(1, 1), driver.port());
  EXPECT_TRUE(log_->Contains("from PD Open(CloseFlag=true) uiHostNo=1 (the host of order 0x1)"));
}

}  // namespace
