// Orders and print requests with a stand-in job thread.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "CPrinterOpenInformation.h"
#include "standin_fixture.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

// Runs orders and print requests through the main thread while the test itself plays the job
// thread. A client frame goes in by Ask or Send, JobTake fetches what the main thread passed on,
// and JobAnswer or Internal returns the job thread's result, which the client's reply may depend
// on. A request that waits for that result must go out with Send, since Ask would wait for a reply
// that the same test has yet to trigger. Printer state read or changed directly in main_ is
// guarded by PrnInfoMutex. The last test needs none of this and checks a Sender alone.
class Orders : public StandIn {
 protected:
  // Lowers the limit so that a test can reach it with a few prints. The 15 is the length of
  // "PRINTNUMMAX=999"; if the fixture's text changes, find returns npos and replace throws.
  std::string Settings(std::string ini) override {
    ini.replace(ini.find("PRINTNUMMAX=999"), 15, "PRINTNUMMAX=5");
    return ini;
  }
};

// Ids hold the printer number less one in their top four bits and a running number below: printer
// 3 gives 2 << 28, so its first handle and its first order are both 0x20000001.
TEST_F(Orders, IdsCarryThePrinterAndOneOrderAtATime) {
  StartPrinter(3);
  unsigned int a = client_->Open(3);
  ASSERT_EQ(a, 0x20000001u);
  Client other(port_);
  ASSERT_TRUE(other.Start());
  unsigned int b = other.Open(3);
  ASSERT_EQ(b, 0x20000002u);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({a, 0}), 3).body, U32s({0, a, 0x20000001u}));
  // The order flag is the printer's: a second host waits until it ends.
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_STAORDER, U32s({b, 0}), 3).body, U32s({1, b, 0}));
  // Ending an order without prints: its completion first, then the reply.
  client_->Send(MCD_MAIN_RQ_ENDORDER, U32s({a, 0x20000001u}), 3);
  Frame first, reply;
  // Take picks a frame by its command, so the reply can be fetched although the completion arrived
  // earlier. The wait of 0 on the completion below is what proves the order of the two.
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_ENDORDER, reply));
  EXPECT_EQ(reply.body, U32s({0, a}));
  // The completion came on the same connection before the reply.
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_CMPLT, first, 0));
  EXPECT_EQ(first.header.len, 36);
  EXPECT_EQ(U32At(first.body, 0), a);
  EXPECT_EQ(U32At(first.body, 4), 2u);   // an order
  EXPECT_EQ(U32At(first.body, 8), 3u);   // printer number
  EXPECT_EQ(U32At(first.body, 28), 0x20000001u);
  EXPECT_EQ(U32At(first.body, 32), 1u);  // printed
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_STAORDER, U32s({b, 0}), 3).body, U32s({0, b, 0x20000002u}));
  // The job thread heard of the end.
  Frame note;
  ASSERT_TRUE(JobTake(note));
  EXPECT_EQ(note.header.cmd, nsdk::ipc::CodeForPrinter(MCD_JOB_NT_ENDORDER, 3));
  EXPECT_EQ(note.body, U32s({a, 0x20000001u}));
}

// The pending print keeps the first order on record after its end, so the second end meets a known
// order that has already ended, not an unknown id.
TEST_F(Orders, AnEndedOrderCannotBeEndedAgain) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 1);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId})).body, U32s({0, p.h}));
  // Another host orders now ...
  Client other(port_);
  ASSERT_TRUE(other.Start());
  unsigned int b = other.Open(1);
  Frame o2 = other.Ask(MCD_MAIN_RQ_STAORDER, U32s({b, 0}));
  ASSERT_EQ(U32At(o2.body, 0), 0u);
  // ... and the first host's second end (its print still pending) is
  // refused and leaves that host's order flag alone.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId})).body, U32s({1, p.h}));
  // Refused because the other host's order still holds the printer. Had the second end cleared the
  // flag, this start would succeed.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({p.h, 0})).body, U32s({1, p.h, 0}));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    EXPECT_TRUE(main_->PrnOpenInfo()[0].GetOrderFlag());
  }
}

// The job frame is a 16-byte head (handle, priority, order, print id), then request bytes 8 to 423
// at 16, request bytes 428 to 443 at 432, and the time at 448, 456 bytes in all. The halftone mode
// thus moves from 440 to 444. Request bytes 424 to 427 are not compared.
TEST_F(Orders, PrintRequestReachesTheJobThreadMapped) {
  StartPrinter(2);
  unsigned int h = client_->Open(2);
  Frame order = client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0}), 2);
  unsigned int orderId = U32At(order.body, 8);
  Bytes request = PrintRequestBody(h, orderId, "/images/a.raw", 3, 1, 444, 7);
  std::time_t before = std::time(nullptr);
  client_->Send(MCD_MAIN_RQ_PRNREQ, request, 2);
  Frame job;
  ASSERT_TRUE(JobTake(job));
  EXPECT_EQ(job.header.cmd, 0x1103);
  ASSERT_EQ(job.body.size(), 456u);
  EXPECT_EQ(U32At(job.body, 0), h);
  EXPECT_EQ(U32At(job.body, 4), 0u);  // priority
  EXPECT_EQ(U32At(job.body, 8), orderId);
  EXPECT_EQ(U32At(job.body, 12), 0x10000001u);  // the printer's first print id
  EXPECT_TRUE(std::equal(request.begin() + 8, request.begin() + 424, job.body.begin() + 16));
  EXPECT_TRUE(std::equal(request.begin() + 428, request.begin() + 444, job.body.begin() + 432));
  EXPECT_EQ(U32At(job.body, 444), 7u);  // the halftone mode
  std::int64_t sent;
  std::memcpy(&sent, job.body.data() + 448, 8);
  EXPECT_GE(sent, before);
  EXPECT_LE(sent, std::time(nullptr));
  // Accepted: the client hears the print id, the copies are reserved.
  JobAnswer(job, 0);
  Frame reply;
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNREQ, reply));
  EXPECT_EQ(reply.body, U32s({0, h, 0x10000001u}));
  EXPECT_EQ(Counts(2).sdkReserver, 3u);
  // State 2 is a print on record; a print the host does not have gives 1, as in the next test.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({h, 0x10000001u}), 2).body, U32s({0, h, 2}));
}

TEST_F(Orders, RefusedPrintLeavesNoRecord) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  unsigned int orderId = U32At(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, 8);
  client_->Send(MCD_MAIN_RQ_PRNREQ, PrintRequestBody(h, orderId, "/x", 2));
  Frame job;
  ASSERT_TRUE(JobTake(job));
  JobAnswer(job, 5);
  Frame reply;
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNREQ, reply));
  // The job thread's code 5 reaches the client unchanged, together with the print id that had been
  // given out.
  EXPECT_EQ(reply.body, U32s({5, h, U32At(job.body, 12)}));
  EXPECT_EQ(Counts(1).sdkReserver, 0u);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNSTS, U32s({h, U32At(job.body, 12)})).body, U32s({0, h, 1}));
  // Without prints the end completes the order at once.
  client_->Send(MCD_MAIN_RQ_ENDORDER, U32s({h, orderId}));
  Frame done;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_CMPLT, done));
  EXPECT_EQ(U32At(done.body, 4), 2u);
}

TEST_F(Orders, PrintThatNeverReachedTheJobThreadLeavesNoRecord) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  unsigned int orderId = U32At(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, 8);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    // After this registration the request cannot be handed to the job thread. The main thread then
    // answers by itself, with print id 0, so Ask can be used and no JobAnswer is needed.
    main_->PrnOpenInfo()[0].RegisteredPrinterOpenInfo("STANDIN", nullptr, 0, nullptr, usb_.port());
  }
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNREQ, PrintRequestBody(h, orderId, "/x", 1)).body, U32s({1, h, 0}));
  client_->Send(MCD_MAIN_RQ_ENDORDER, U32s({h, orderId}));
  Frame done;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_CMPLT, done));
  EXPECT_EQ(U32At(done.body, 4), 2u);
  EXPECT_EQ(U32At(done.body, 28), orderId);
}

TEST_F(Orders, BadPrintRequestsAreRefused) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  unsigned int orderId = U32At(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, 8);
  Bytes noEnd = PrintRequestBody(h, orderId, "/x", 1);
  // Fills all 256 bytes of the name field, 16 to 271, so that no terminating zero is left in it.
  std::fill(noEnd.begin() + 16, noEnd.begin() + 272, 'a');
  struct Case {
    const char* what;
    Bytes body;
  } cases[] = {
      {"no copies", PrintRequestBody(h, orderId, "/x", 0)},
      {"more copies than PRINTNUMMAX", PrintRequestBody(h, orderId, "/x", 6)},
      {"a name without its end", noEnd},
      {"shorter than 440 bytes", PrintRequestBody(h, orderId, "/x", 1, 0, 439)},
      {"another order", PrintRequestBody(h, orderId + 1, "/x", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNREQ, c.body).body, U32s({1, h, 0})) << c.what;
  Frame job;
  // The refusals must come from the main thread alone; a short wait shows that none of the five
  // requests was passed on.
  EXPECT_FALSE(JobTake(job, 200));
  // 440 bytes are served, with halftone mode 0.
  client_->Send(MCD_MAIN_RQ_PRNREQ, PrintRequestBody(h, orderId, "/x", 1, 0, 440));
  ASSERT_TRUE(JobTake(job));
  EXPECT_EQ(U32At(job.body, 444), 0u);
  JobAnswer(job, 0);
  Frame reply;
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNREQ, reply));
  EXPECT_EQ(U32At(reply.body, 0), 0u);
}

// None of the five accepted prints completes, so the host holds exactly PRINTNUMMAX when the sixth
// arrives. That one is refused with print id 0 and also raises an event.
TEST_F(Orders, HostHoldingPrintNumMaxPrintsIsRefused) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  unsigned int orderId = U32At(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, 8);
  for (int i = 0; i < 5; ++i) {
    client_->Send(MCD_MAIN_RQ_PRNREQ, PrintRequestBody(h, orderId, "/x", 1));
    Frame job, reply;
    ASSERT_TRUE(JobTake(job));
    JobAnswer(job, 0);
    ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNREQ, reply));
    ASSERT_EQ(U32At(reply.body, 0), 0u);
  }
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNREQ, PrintRequestBody(h, orderId, "/x", 1)).body, U32s({1, h, 0}));
  Frame event;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_EVENT, event));
  EXPECT_EQ(U32At(event.body, 157), 0x50210004u);
}

TEST_F(Orders, ExpressOrderEndsItsExpressFirst) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  // Express from the start ...
  unsigned int o1 = U32At(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 2})).body, 8);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({h, o1})).body, U32s({0, h}));
  Frame f;
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, MCD_JOB_RQ_ENDEXPRESS);
  EXPECT_EQ(f.body, U32s({h, o1}));
  // JobTake returns frames in the order they were sent, so this pair fails if the end of the order
  // overtakes the end of its express.
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, MCD_JOB_NT_ENDORDER);
  // ... or by a priority change.
  unsigned int o2 = U32At(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, 8);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CHNGPRI, U32s({h, o2})).body, U32s({0, h}));
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, MCD_JOB_RQ_CHNGPRI);
  EXPECT_EQ(f.body, U32s({h, o2}));
  client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({h, o2}));
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, MCD_JOB_RQ_ENDEXPRESS);
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, MCD_JOB_NT_ENDORDER);
}

TEST_F(Orders, SortRequestNeedsASorterAndWaitsForTheJobThread) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  unsigned int o = U32At(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, 8);
  // Without a sorter the main thread refuses at once, so Ask works here. With one, the reply comes
  // only after the job thread's own answer, hence Send below.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_SORTREQ, U32s({h, o})).body, U32s({1, h}));
  ASSERT_TRUE(store_.SetSortStatus(1, 1));
  client_->Send(MCD_MAIN_RQ_SORTREQ, U32s({h, o}));
  Frame f;
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, MCD_JOB_RQ_SORTREQ);
  Internal(MCD_JOB_RS_SORTREQ, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_SORTREQ, f));
  EXPECT_EQ(f.body, U32s({0, h}));
}

TEST_F(Orders, OfflinePrinterTakesNoOrder) {
  StartPrinter(1);
  SetUnitState(1, VQSINFO_SALLOFFLN);
  unsigned int h = client_->Open(1);
  ASSERT_NE(h, 0u);  // an offline printer can be opened
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAORDER, U32s({h, 0})).body, U32s({1, h, 0}));
}

TEST_F(Orders, OrderCancelledWhileOpenEndsAsCancelledAfterItsEnd) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    // Sets the cancelled state by hand while the order is still open. Its end must turn 2 into 3
    // and release the printer's order flag; the pending print keeps the record there to be read.
    main_->PrnOpenInfo()[0].GetOpenHostInfo(0)->GetOrderInfo(p.orderId)->SetOrderProcessState(2);
  }
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId})).body, U32s({0, p.h}));
  // Held to the end of the test, so no request that needs the main thread may follow.
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_EQ(main_->PrnOpenInfo()[0].GetOpenHostInfo(0)->GetOrderInfo(p.orderId)->GetOrderProcessState(), 3u);
  EXPECT_FALSE(main_->PrnOpenInfo()[0].GetOrderFlag());
}

TEST(SenderPeer, TellsWithoutBlockingThatItsPeerClosed) {
  TempRoot root;
  TestClient peer;
  ASSERT_TRUE(peer.Start());
  nsdk::ipc::Sender sender;
  EXPECT_FALSE(sender.peerClosed());  // not connected
  nsdk::ipc::header_ h{0, 0, 0x8017, 4};
  unsigned char body[4] = {};
  ASSERT_EQ(sender.Send(peer.port(), h, body), 0);
  Frame f;
  ASSERT_TRUE(peer.Receive(f, kStandInWaitMs));
  EXPECT_FALSE(sender.peerClosed());
  peer.Stop();
  // The close reaches the sender a little later, so the state is polled. Afterwards Send must
  // report an error, not success.
  EXPECT_TRUE(WaitUntil([&] { return sender.peerClosed(); }, kStandInWaitMs));
  EXPECT_NE(sender.Send(peer.port(), h, body), 0);
}

}  // namespace
