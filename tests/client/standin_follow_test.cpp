// Following another host's order by its id, with the main thread in the
// test process: the follower is told what the order's copies came to so
// far, hears every copy completion and the order's end on its own host, is
// told at once how an order that has already ended ended, and is refused
// an order the printer does not have (another printer's, an id never given,
// one it has forgotten) or one of another user than it names.
#include <unistd.h>

#include "standin_fixture.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

constexpr unsigned int kAnyOwner = 0xFFFFFFFFu;

class FollowOrders : public StandIn {
 protected:
  // The follow request's reply: result, handle, order, ended, the order's
  // result, then sent, printed, cancelled, failed, and the copies awaiting
  // an unplugged printer.
  Bytes Follow(Client& c, unsigned int h, unsigned int orderId, unsigned int owner = kAnyOwner,
               unsigned int printerNo = 1) {
    return c.Ask(MCD_MAIN_RQ_FOLLOWORDER, U32s({h, orderId, owner}), printerNo).body;
  }
  // The next completion notice of the client: kind, handle, id, result.
  Bytes NextCompletion(Client& c) {
    Frame f;
    if (!c.Take(MCD_MAIN_NT_CMPLT, f)) return {};
    return U32s({U32At(f.body, 4), U32At(f.body, 0), U32At(f.body, 28), U32At(f.body, 32)});
  }
  unsigned int Me() const { return static_cast<unsigned int>(::geteuid()); }
  // A status-change notice of the USB side with the printer's cut counter.
  static Bytes ChangeStatus(unsigned short cuts) {
    Bytes b(343, 0);
    b[312] = 2;  // idle
    b[326] = static_cast<unsigned char>(cuts);
    b[327] = static_cast<unsigned char>(cuts >> 8);
    return b;
  }
};

TEST_F(FollowOrders, TheFollowerHearsTheCopiesLeftAndTheEndAsTheOrdersClientDoes) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 3);
  // One copy sent and cut before anyone follows the order.
  UsbCmplt(p);
  JobCmplt(p, 0, 3);
  Client follower(port_);
  ASSERT_TRUE(follower.Start());
  const unsigned int f = follower.Open(1);
  ASSERT_EQ(f, 2u);
  EXPECT_EQ(Follow(follower, f, p.orderId, Me()), U32s({0, f, p.orderId, 0, 0, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(log_->Contains("host 0x00000002 follows order 0x1 of host 1 of printer 1"));
  UsbCmplt(p);
  EXPECT_EQ(NextCompletion(follower), U32s({1, f, p.printId, 4}));
  JobCmplt(p, 0, 3);
  EXPECT_EQ(NextCompletion(follower), U32s({1, f, p.printId, 1}));
  // The order's client ends it while a copy is left; the last copy ends it.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId})).body, U32s({0, p.h}));
  JobCmplt(p, 2, 3);
  EXPECT_EQ(NextCompletion(follower), U32s({1, f, p.printId, 2}));
  EXPECT_EQ(NextCompletion(follower), U32s({2, f, p.orderId, 2}));
  // The order's own client heard the same end.
  Frame last;
  do {
    ASSERT_TRUE(client_->Take(MCD_MAIN_NT_CMPLT, last));
  } while (U32At(last.body, 4) != 2);
  EXPECT_EQ(U32At(last.body, 32), 2u);
  // Asked again, the ended order is told at once with its copies.
  EXPECT_EQ(Follow(follower, f, p.orderId), U32s({0, f, p.orderId, 1, 2, 2, 2, 0, 1, 0}));
  EXPECT_FALSE(follower.Has(MCD_MAIN_NT_CMPLT, 200)) << "nothing more of an ended order";

  // An order without prints ends at once when its client ends it: the
  // follower hears it.
  Frame order = client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({p.h, 0}));
  const unsigned int empty = U32At(order.body, 8);
  EXPECT_EQ(Follow(follower, f, empty), U32s({0, f, empty, 0, 0, 0, 0, 0, 0, 0}));
  client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, empty}));
  EXPECT_EQ(NextCompletion(follower), U32s({2, f, empty, 1}));
}

TEST_F(FollowOrders, AnOrderThePrinterDoesNotHaveOrAnotherOwnersIsRefused) {
  StartPrinter(1);
  StartPrinter(2);
  Print p = OpenOrderWithPrint(*client_, 1, 2);
  Client other(port_);
  ASSERT_TRUE(other.Start());
  Print q = OpenOrderWithPrint(other, 2, 1);
  Client follower(port_);
  ASSERT_TRUE(follower.Start());
  const unsigned int f = follower.Open(1);
  ASSERT_NE(f, 0u);
  struct Case {
    const char* what;
    unsigned int orderId, owner;
  };
  const Case cases[] = {
      {"an order of another printer", q.orderId, kAnyOwner},
      {"an id the printer never gave", p.orderId + 0x100, kAnyOwner},
      {"no order", 0, kAnyOwner},
      {"the order, named as another user's", p.orderId, Me() + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Follow(follower, f, c.orderId, c.owner), U32s({1, f, c.orderId, 0, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_TRUE(log_->Contains("printer 1 has no such order"));
  EXPECT_TRUE(log_->Contains("it is of uid " + std::to_string(Me()) + ", not of uid " + std::to_string(Me() + 1)));
  // A request too short for its owner word is refused.
  EXPECT_EQ(follower.Ask(MCD_MAIN_RQ_FOLLOWORDER, U32s({f, p.orderId})).body, U32s({1, f}));
  // None of them follows anything: the copies reach the order's client only.
  JobCmplt(p, 0, 2);
  ASSERT_TRUE(client_->Has(MCD_MAIN_NT_CMPLT, kStandInWaitMs));
  EXPECT_FALSE(follower.Has(MCD_MAIN_NT_CMPLT, 200));
}

// A follower's host that closes follows nothing more: a client that opens
// the same host later hears nothing of the order.
TEST_F(FollowOrders, AHostOpenedAnewFollowsNothing) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 2);
  Client follower(port_);
  ASSERT_TRUE(follower.Start());
  const unsigned int f = follower.Open(1);
  EXPECT_EQ(U32At(Follow(follower, f, p.orderId), 0), 0u);
  EXPECT_EQ(follower.Ask(MCD_MAIN_RQ_PRNCLOSE, U32s({f, 0})).body, U32s({0, f}));
  Client next(port_);
  ASSERT_TRUE(next.Start());
  ASSERT_EQ(next.Open(1), f);
  JobCmplt(p, 0, 2);
  ASSERT_TRUE(client_->Has(MCD_MAIN_NT_CMPLT, kStandInWaitMs));
  EXPECT_FALSE(next.Has(MCD_MAIN_NT_CMPLT, 200));
  EXPECT_FALSE(follower.Has(MCD_MAIN_NT_CMPLT, 0));
}

// A printer keeps its last 64 ended orders: the one before them is
// forgotten (refused), the last is told as ended.
TEST_F(FollowOrders, TheLastEndedOrdersAreKept) {
  StartPrinter(1);
  const unsigned int h = client_->Open(1);
  std::vector<unsigned int> ids;
  for (int i = 0; i < 65; ++i) {
    Frame order = client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0}));
    ids.push_back(U32At(order.body, 8));
    client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({h, ids.back()}));
  }
  EXPECT_EQ(U32At(Follow(*client_, h, ids.front()), 0), 1u);
  EXPECT_EQ(Follow(*client_, h, ids[1]), U32s({0, h, ids[1], 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Follow(*client_, h, ids.back()), U32s({0, h, ids.back(), 1, 1, 0, 0, 0, 0, 0}));
}

// The printer unplugged while it held copies of two orders (A's two, then
// B's one, sent in that order): their copies end in an error, and await
// the printer's return. Back, its cut counter tells how many it cut before
// it went away: those are the first copies it held, each counted printed
// for its own order (also for A, which has ended meanwhile), the others'
// counts untouched. A counter that moved by more than the copies held
// (another printer, or one reset) counts none.
TEST_F(FollowOrders, CopiesCutWhileThePrinterWasAwayAreCountedForTheirOwnOrders) {
  StartPrinter(1);
  Internal(MCD_USB_NT_ONLINE, U32s({1}));
  unsigned short counter = 100;
  Internal(MCD_USB_NT_CHGSTS, ChangeStatus(counter));  // the cut counter's baseline
  Client other(port_), follower(port_);
  ASSERT_TRUE(other.Start());
  ASSERT_TRUE(follower.Start());
  const unsigned int f = follower.Open(1);
  struct Case {
    unsigned short cuts;  // while away
    unsigned int printedA, printedB;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 2, 1}, {4, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cuts);
    Print a = OpenOrderWithPrint(*client_, 1, 2);
    EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({a.h, a.orderId})).body, U32s({0, a.h}));
    Print b = OpenOrderWithPrint(other, 1, 1);
    UsbCmplt(a);
    UsbCmplt(a);
    UsbCmplt(b);
    Internal(MCD_USB_NT_OFFLINE, U32s({1}));
    // The job thread ends the copies the printer held in an error.
    JobCmplt(a, 2, 2);
    JobCmplt(a, 2, 2);
    JobCmplt(b, 2, 1);
    Sync();
    EXPECT_EQ(Follow(follower, f, a.orderId), U32s({0, f, a.orderId, 1, 2, 2, 0, 0, 2, 2}));
    EXPECT_EQ(Follow(follower, f, b.orderId), U32s({0, f, b.orderId, 0, 0, 1, 0, 0, 1, 1}));
    Internal(MCD_USB_NT_ONLINE, U32s({1}));
    counter = static_cast<unsigned short>(counter + c.cuts);
    Internal(MCD_USB_NT_CHGSTS, ChangeStatus(counter));
    // Counted within a second of the reading.
    ASSERT_TRUE(WaitUntil([&] { return U32At(Follow(follower, f, a.orderId), 36) == 0; }, kStandInWaitMs));
    const unsigned int resultA = c.printedA == 2 ? 1 : 2;
    EXPECT_EQ(Follow(follower, f, a.orderId), U32s({0, f, a.orderId, 1, resultA, 2, c.printedA, 0, 2 - c.printedA, 0}));
    EXPECT_EQ(Follow(follower, f, b.orderId),
              U32s({0, f, b.orderId, 0, 0, 1, c.printedB, 0, 1 - c.printedB, 0}));
    EXPECT_TRUE(log_->Contains("3 copies at the printer when it went offline"));
    // B ended too, so that the next case starts with no order open.
    EXPECT_EQ(other.Ask(MCD_MAIN_RQ_ENDORDER, U32s({b.h, b.orderId})).body, U32s({0, b.h}));
  }
  EXPECT_TRUE(log_->Contains("the counter moved by more than that: none is counted"));
}

}  // namespace
