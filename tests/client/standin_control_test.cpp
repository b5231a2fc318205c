// The control side of client requests with stand-in job and USB threads:
// event clearing, cancels and the printer's print cancel, pause and resume,
// error notices and the printer's error list, settings, maintenance, the
// PJL pass-through, the answers to the server's own PJL files, the
// automatic-change setting and what a client that has gone gives back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "CPrinterOpenInformation.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "standin_fixture.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

constexpr unsigned int kMismatch = 0x50210001u;
constexpr unsigned int kCancelButton = 0x50210002u;
constexpr unsigned int kOffline = 0x50210006u;
constexpr unsigned int kPjlResultEvent = 0x50210007u;
constexpr unsigned int kChangeDevice = 0x50210021u;
constexpr unsigned int kPrintCancelEvent = 0x5021003Du;
constexpr unsigned int kSnapshotQuestion = 0x50210040u;

// An event notice's id, code and kind (1 raised, 2 cleared).
struct EventNotice {
  unsigned int id, code, kind;
};
EventNotice ReadEvent(const Frame& f) { return {U32At(f.body, 137), U32At(f.body, 157), U32At(f.body, 161)}; }

// The next event notice of `code` and `kind` the client got (others passed over).
bool TakeEvent(Client& c, unsigned int code, unsigned int kind, EventNotice& out, int timeoutMs = kStandInWaitMs) {
  auto until = nsdk::clk::Now() + timeoutMs;
  Frame f;
  while (nsdk::clk::Now() < until) {
    if (!c.Take(MCD_MAIN_NT_EVENT, f, static_cast<int>(std::max<long long>(1, until - nsdk::clk::Now()))))
      return false;
    out = ReadEvent(f);
    if (out.code == code && out.kind == kind) return true;
  }
  return false;
}

// A status-change notice of the USB side: machine status, cut counter and
// the id of the printer message it answers.
Bytes ChangeStatus(unsigned char machineStatus, unsigned short cuts, unsigned int messageId = 0) {
  Bytes b(343, 0);
  b[312] = machineStatus;
  b[326] = static_cast<unsigned char>(cuts);
  b[327] = static_cast<unsigned char>(cuts >> 8);
  std::memcpy(b.data() + 335, &messageId, sizeof messageId);
  return b;
}

class Control : public StandIn {
 protected:
  // Raises an event of printer 1 as a job-thread error notice; its id.
  unsigned int RaiseEvent(Client& c, unsigned int code, unsigned int p = 1) {
    Internal(MCD_JOB_NT_ERROR, U32s({code, 1, 0, 0, 0, 0}), p);
    EventNotice e{};
    EXPECT_TRUE(TakeEvent(c, code, 1, e)) << std::hex << code;
    return e.id;
  }
  // The next message of the code at the stand-in USB side (others passed over).
  bool UsbTakeCode(unsigned short code, Frame& out, int timeoutMs = kStandInWaitMs) {
    auto until = nsdk::clk::Now() + timeoutMs;
    while (nsdk::clk::Now() < until) {
      if (!UsbTake(out, static_cast<int>(std::max<long long>(1, until - nsdk::clk::Now())))) return false;
      if ((out.header.cmd & MCD_MASK) == code) return true;
    }
    return false;
  }
  // Nothing of the code reached the USB side or the job thread (after
  // everything sent so far was handled).
  bool NoUsb(unsigned short code) { return NoneOf(usb_, code); }
  bool NoJob(unsigned short code) { return NoneOf(job_, code); }
  bool NoneOf(TestClient& side, unsigned short code) {
    Sync();
    Frame f;
    while (side.Receive(f, 100))
      if ((f.header.cmd & MCD_MASK) == code) return false;
    return true;
  }
  CPrinterOpenInformation& Slot(unsigned int p = 1) { return main_->PrnOpenInfo()[p - 1]; }
  // A case's order on printer 1 of one print of `copies` copies, opened by
  // `host` and ended by it (so that the next case can start its own), with
  // no transferred copy of an earlier case left.
  Print EndedOrderOfCase(Client& host, unsigned int copies) {
    {
      std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
      Slot().InitTranCnt();
    }
    // The status notices leave the printer's state to the printer check.
    Sync();
    SetUnitState(1, VQSINFO_SALLIDLOK);
    Print p = OpenOrderWithPrint(host, 1, copies);
    EXPECT_EQ(host.Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId})).body, U32s({0, p.h}));
    return p;
  }
  unsigned int OrderState(unsigned int p, unsigned int host, unsigned int orderId) {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    COrderInformation* o = Slot(p).GetOpenHostInfo(host - 1)->GetOrderInfo(orderId);
    return o ? o->GetOrderProcessState() : 99;
  }
  // Starts the printer's print cancel for the order: {0} to the client, the
  // pre-cancel answered 1, the print cancel at the USB side (naming the
  // order, whose printer job the USB side drops).
  void StartPrintCancel(Client& c, const Print& p) {
    EXPECT_EQ(c.Ask(MCD_MAIN_RQ_CANCEL, U32s({p.h, p.orderId, 0, 0})).body, U32s({0, p.h}));
    Frame f;
    ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRECANCEL, f));
    EXPECT_EQ(f.body, U32s({p.h, p.orderId}));
    Internal(MCD_JOB_RS_PRECANCEL, U32s({p.h, p.orderId, 1}));
    ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_PRINTCANCEL, f));
    EXPECT_EQ(f.body, U32s({p.h, p.orderId}));
  }
};

// ---------------------------------------------------------------------------
// Event clearing

TEST_F(Control, ClearOfAnUnknownIdIsRefusedWithoutBuzzer) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, 0x7777, 0})).body, U32s({1, h}));
  EXPECT_TRUE(NoUsb(MCD_USB_NT_BUZZERCONTROL));
  // A pending one is cleared with the buzzer notice {h, u16 1}.
  unsigned int id = RaiseEvent(*client_, kChangeDevice);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, id, 0})).body, U32s({0, h}));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_USB_NT_BUZZERCONTROL, f));
  EXPECT_EQ(f.body, (Bytes{static_cast<unsigned char>(h), 0, 0, 0, 1, 0}));
  EventNotice e{};
  EXPECT_TRUE(TakeEvent(*client_, kChangeDevice, 2, e));
  // Cleared: a second clear of the id is refused.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, id, 0})).body, U32s({1, h}));
}

TEST_F(Control, ClearWhileOfflineSendsNoBuzzerAndTheOfflineEventIsNotRaisedAgain) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  unsigned int id = RaiseEvent(*client_, kOffline);
  SetUnitState(1, VQSINFO_SALLOFFLN);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, id, 0})).body, U32s({0, h}));
  EXPECT_TRUE(NoUsb(MCD_USB_NT_BUZZERCONTROL));
  EventNotice e{};
  EXPECT_TRUE(TakeEvent(*client_, kOffline, 2, e));
  EXPECT_FALSE(TakeEvent(*client_, kOffline, 1, e, 300));
}

TEST_F(Control, CancelButtonEventResumesOnlyWhenNoPauseRemains) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  // The host holds a pause; the printer's own pause from its button.
  client_->Send(MCD_MAIN_RQ_PRNCTRL, U32s({h, 1}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, f));
  Internal(MCD_JOB_RS_PRNCTL, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNCTRL, f));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().IncPrintPauseCount();
  }
  unsigned int id = RaiseEvent(*client_, kCancelButton);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, id, 0})).body, U32s({0, h}));
  EXPECT_TRUE(NoJob(MCD_JOB_RQ_PRNCTL));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    EXPECT_EQ(Slot().GetPrintPauseCount(), 0u);
  }
  // Not raised again; the host's resume now reaches the job thread.
  EventNotice e{};
  EXPECT_FALSE(TakeEvent(*client_, kCancelButton, 1, e, 300));
  client_->Send(MCD_MAIN_RQ_PRNCTRL, U32s({h, 2}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, f));
  EXPECT_EQ(f.body, U32s({h, 2}));
  Internal(MCD_JOB_RS_PRNCTL, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNCTRL, f));
  // With only the printer's own pause, its clear resumes at once: the
  // server's own resume (no host's handle), whose answer goes to no host.
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().IncPrintPauseCount();
  }
  id = RaiseEvent(*client_, kCancelButton);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, id, 0})).body, U32s({0, h}));
  Frame resume;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, resume));
  EXPECT_EQ(resume.body, U32s({0, 2}));
  EXPECT_TRUE(NoJob(MCD_JOB_RQ_PRNCTL));
  // The host's own pause, asked while the job thread's answer to that
  // resume (the handle it carried, and a result that the pause's is not) is
  // on its way, gets its own answer: the resume's is no reply.
  client_->Send(MCD_MAIN_RQ_PRNCTRL, U32s({h, 1}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, f));
  EXPECT_EQ(f.body, U32s({h, 1}));
  Internal(MCD_JOB_RS_PRNCTL, U32s({1, U32At(resume.body, 0)}));
  Internal(MCD_JOB_RS_PRNCTL, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNCTRL, f));
  EXPECT_EQ(f.body, U32s({0, h}));
  Sync();
  EXPECT_FALSE(client_->Take(MCD_MAIN_RS_PRNCTRL, f, 300));
}

// The printer's cancel button pauses the order whose copy it prints (here
// another client's, its copy sent first): the pause's event names that
// order (the handle of its host, the order, the print) to every client, so
// that only that order's client answers it. Answered by nobody, it holds
// the printer while the order's client is there or a client follows the
// order; once neither is left, the print server ends it itself (the event
// cleared, the printer going on).
TEST_F(Control, TheCancelButtonsPauseNamesItsOrderAndEndsOnceNobodyAnswersForIt) {
  constexpr unsigned int kButton = 0xD003500Cu;  // the printer's status word of the held button
  auto buttonStatus = [](unsigned int other) {
    Bytes b = ChangeStatus(2, 0);
    std::memcpy(b.data() + 321, &other, sizeof other);  // the printer's other status word
    return b;
  };
  StartPrinter(1);
  Internal(MCD_USB_NT_ONLINE, U32s({1}));
  Internal(MCD_USB_NT_CHGSTS, buttonStatus(0));
  client_->Open(1);
  Client owner(port_), follower(port_);
  ASSERT_TRUE(owner.Start());
  ASSERT_TRUE(follower.Start());
  const Print theirs = OpenOrderWithPrint(owner, 1, 2);
  UsbCmplt(theirs);
  const unsigned int f = follower.Open(1);
  ASSERT_EQ(U32At(follower.Ask(MCD_MAIN_RQ_FOLLOWORDER, U32s({f, theirs.orderId, 0xFFFFFFFFu})).body, 0), 0u);
  Internal(MCD_USB_NT_CHGSTS, buttonStatus(kButton));
  Frame job;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, job));
  EXPECT_EQ(U32At(job.body, 4), 1u) << "paused";
  Internal(MCD_USB_NT_CHGSTS, buttonStatus(0));
  // Every client hears it, naming the order it pauses.
  for (Client* c : {client_.get(), &owner, &follower}) {
    Frame ev;
    do {
      ASSERT_TRUE(c->Take(MCD_MAIN_NT_EVENT, ev));
    } while (ReadEvent(ev).code != kCancelButton);
    EXPECT_EQ(ReadEvent(ev).kind, 1u);
    EXPECT_EQ(Bytes(ev.body.begin() + 165, ev.body.begin() + 181),
              U32s({theirs.h, theirs.orderId, theirs.printId, 0}));
  }
  EXPECT_TRUE(log_->Contains("the cancel button pauses order 0x" +
                             [&] {
                               char id[16];
                               std::snprintf(id, sizeof id, "%X", theirs.orderId);
                               return std::string(id);
                             }() +
                             " (print"));
  // The order's client goes: its follower still answers for the order.
  owner.Stop();
  ASSERT_TRUE(WaitUntil([&] { return log_->Contains("has gone"); }, kStandInWaitMs));
  EventNotice e{};
  EXPECT_FALSE(TakeEvent(*client_, kCancelButton, 2, e, 2000)) << "ended while a client follows its order";
  // Nobody left to answer it: the print server ends it.
  follower.Stop();
  EXPECT_TRUE(TakeEvent(*client_, kCancelButton, 2, e));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, job));
  EXPECT_EQ(U32At(job.body, 4), 2u) << "resumed";
  EXPECT_TRUE(log_->Contains("the order's client has gone and no client follows the order"));
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_EQ(Slot().GetPrintPauseCount(), 0u);
}

TEST_F(Control, MismatchClearTellsTheJobThreadWhetherToPrintAnyway) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  struct Case {
    unsigned int action, state, force, word;
  } cases[] = {
      {2, VQSINFO_SALLIDLOK, 1, 1},  // printed anyway; the force-print word set while idle
      {2, VQSINFO_SALLPRNOK, 1, 0},  // printed anyway; not idle: the word stays
      {1, VQSINFO_SALLIDLOK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action * 10 + c.state);
    SetUnitState(1, c.state);
    ASSERT_TRUE(store_.SetSdkInfo(1, 0));
    Internal(MCD_JOB_NT_MISMATCTH, U32s({h, 0x44, 0x55}));
    Sync();
    // The event as it now stands (a clear may have raised it again).
    EventNotice e{}, last{};
    while (TakeEvent(*client_, kMismatch, 1, e, 300)) last = e;
    ASSERT_NE(last.id, 0u);
    e = last;
    EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, e.id, c.action})).body, U32s({0, h}));
    Frame f;
    ASSERT_TRUE(JobTakeCode(MCD_MAIN_NT_FORCE, f));
    EXPECT_EQ(f.body, U32s({h, 0x44, c.force}));
    unsigned int word = 9;
    ASSERT_TRUE(store_.GetSdkInfo(1, &word));
    EXPECT_EQ(word, c.word);
  }
}

TEST_F(Control, MismatchAnsweredPrintAnywayIsNotAskedAgain) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  struct Case {
    unsigned int action;
    bool askedAgain;
  } cases[] = {
      {2, false},  // settled: the print goes
      {1, true},   // declined: the print still waits for a decision
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Internal(MCD_JOB_NT_MISMATCTH, U32s({h, 0x44, 0x55}));
    Sync();
    EventNotice e{}, last{};
    while (TakeEvent(*client_, kMismatch, 1, e, 300)) last = e;
    ASSERT_NE(last.id, 0u);
    EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, last.id, c.action})).body, U32s({0, h}));
    Sync();
    EXPECT_EQ(TakeEvent(*client_, kMismatch, 1, e, 300), c.askedAgain);
    // Settled, a second answer finds no question; an open one takes it.
    Frame reply = client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, c.askedAgain ? e.id : last.id, 2}));
    EXPECT_EQ(U32At(reply.body, 0), c.askedAgain ? 0u : 1u);
    Sync();
    while (TakeEvent(*client_, kMismatch, 1, e, 300)) {
    }
  }
}

TEST_F(Control, SnapshotQuestionKeepsTheAnswerForTheWaitingThread) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  // Only a host in maintenance mode hears of the question.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAMNT_MD, U32s({h})).body, U32s({0, h}));
  unsigned int id = RaiseEvent(*client_, kSnapshotQuestion);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CLREVENT, U32s({h, id, 5})).body, U32s({0, h}));
  EXPECT_TRUE(main_->Devices()[0].bClrEventRecv.load());
  EXPECT_EQ(main_->Devices()[0].uiClrEventActionId.load(), 5u);
}

// ---------------------------------------------------------------------------
// Cancels

TEST_F(Control, OrderCancelWithoutThePrinterCancelsInTheQueues) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 2);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CANCEL, U32s({p.h, p.orderId, 0, 0})).body, U32s({0, p.h}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRECANCEL, f));
  EXPECT_EQ(f.body, U32s({p.h, p.orderId}));
  Internal(MCD_JOB_RS_PRECANCEL, U32s({p.h, p.orderId, 0}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_CANCEL, f));
  EXPECT_EQ(f.body, U32s({p.h, p.orderId, 0, 1, 0}));
  Sync();
  EXPECT_EQ(OrderState(1, 1, p.orderId), 2u);
  // Cancelled: a second cancel is refused; a print of another order of
  // the host is cancelled directly.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CANCEL, U32s({p.h, p.orderId, 0, 0})).body, U32s({1, p.h}));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    EXPECT_EQ(Slot().GetControlCancelOrderInfo()->CountCancelOrderInfo(), 0u);
  }
}

TEST_F(Control, PrintCancelGoesToTheJobThreadWithItsForcedFlag) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 1);
  // Another host of the printer cancels it with the forced flag.
  Client other(port_);
  ASSERT_TRUE(other.Start());
  unsigned int b = other.Open(1);
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_CANCEL, U32s({b, p.orderId, p.printId, 0})).body, U32s({1, b}));
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_CANCEL, U32s({b, p.orderId, p.printId, 1})).body, U32s({0, b}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_CANCEL, f));
  EXPECT_EQ(f.body, U32s({b, p.orderId, p.printId, 1, 1}));
  // The job reports a copy under way: the cancel event.
  Internal(MCD_JOB_RS_CANCEL, U32s({0, b, 1}));
  EventNotice e{};
  EXPECT_TRUE(TakeEvent(*client_, kPrintCancelEvent, 1, e));
  EXPECT_EQ(OrderState(1, 1, p.orderId), 0u);  // a print cancel leaves the order's state
}

TEST_F(Control, ForcedOrderCancelActsAsTheOwningHost) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 1);
  Client other(port_);
  ASSERT_TRUE(other.Start());
  unsigned int b = other.Open(1);
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_CANCEL, U32s({b, p.orderId, 0, 1})).body, U32s({0, b}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRECANCEL, f));
  EXPECT_EQ(f.body, U32s({p.h, p.orderId}));
  Internal(MCD_JOB_RS_PRECANCEL, U32s({p.h, p.orderId, 0}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_CANCEL, f));
  EXPECT_EQ(f.body, U32s({p.h, p.orderId, 0, 1, 0}));
  Sync();
  EXPECT_EQ(OrderState(1, 1, p.orderId), 2u);
}

TEST_F(Control, PrintCancelSequenceCountsCutsAndEndsWithEveryListedOrder) {
  StartPrinter(1);
  Print a = OpenOrderWithPrint(*client_, 1, 2);
  client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({a.h, a.orderId}));
  Client other(port_);
  ASSERT_TRUE(other.Start());
  Print b = OpenOrderWithPrint(other, 1, 1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().UpdateTranCnt(2);
  }
  Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, 10));  // the cut counter's baseline
  Sync();
  StartPrintCancel(*client_, a);
  EventNotice e{};
  EXPECT_TRUE(TakeEvent(*client_, kPrintCancelEvent, 1, e));
  // Three cuts with two prints transferred: two cut notices.
  Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, 13));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_MAIN_NT_CUT, f));
  EXPECT_EQ(f.body, U32s({0}));
  ASSERT_TRUE(JobTakeCode(MCD_MAIN_NT_CUT, f));
  EXPECT_TRUE(NoJob(MCD_MAIN_NT_CUT));
  // A second order's answer 1 while it runs sends no second print cancel.
  ASSERT_EQ(other.Ask(MCD_MAIN_RQ_CANCEL, U32s({b.h, b.orderId, 0, 0})).body, U32s({0, b.h})) << log_->Text();
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRECANCEL, f));
  Internal(MCD_JOB_RS_PRECANCEL, U32s({b.h, b.orderId, 1}));
  EXPECT_TRUE(NoUsb(MCD_USB_RQ_PRINTCANCEL));
  // A detail setting meanwhile is answered at once and held (the status
  // notices above left the printer's state to the printer check).
  SetUnitState(1, VQSINFO_SALLIDLOK);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_SETDETAIL, U32s({a.h, 1, 30})).body, U32s({0, a.h}));
  EXPECT_TRUE(NoUsb(MCD_USB_RQ_SETDETAIL));
  // The printer's answer: both orders, oldest first; the held setting runs
  // without a second reply; the event is cleared.
  Internal(MCD_USB_RS_PRINTCANCEL, U32s({0, a.h}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_CANCEL, f));
  EXPECT_EQ(f.body, U32s({a.h, a.orderId, 0, 1, 0}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_CANCEL, f));
  EXPECT_EQ(f.body, U32s({b.h, b.orderId, 0, 1, 0}));
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_SETDETAIL, f));
  EXPECT_EQ(f.body, U32s({a.h, 1, 30}));
  EXPECT_TRUE(TakeEvent(*client_, kPrintCancelEvent, 2, e));
  Sync();
  EXPECT_FALSE(client_->Has(MCD_MAIN_RS_SETDETAIL, 200));
  EXPECT_EQ(OrderState(1, 1, a.orderId), 3u);
  EXPECT_EQ(OrderState(1, 2, b.orderId), 2u);
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_FALSE(Slot().GetCancelSeq());
  EXPECT_EQ(Slot().GetControlCancelOrderInfo()->CountCancelOrderInfo(), 0u);
  EXPECT_EQ(store_.GetPrintInfo(1)->alarmSetting, 1u);
  EXPECT_EQ(store_.GetPrintInfo(1)->timeUpSleep2, 30u);
}

TEST_F(Control, PrintCancelEndsWhenThePrinterGoesOfflineOrNeverAnswers) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 1);
  StartPrintCancel(*client_, p);
  Internal(MCD_USB_NT_OFFLINE, U32s({0}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_CANCEL, f));
  EXPECT_EQ(f.body, U32s({p.h, p.orderId, 0, 1, 0}));
  EXPECT_TRUE(log_->Contains("print cancel ended without the printer's answer: the printer went offline"));

  // Another order, and a printer that never answers: a minute later.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDORDER, U32s({p.h, p.orderId})).body, U32s({0, p.h}));
  Internal(MCD_USB_NT_ONLINE, U32s({0}));
  SetUnitState(1, VQSINFO_SALLIDLOK);
  Client other(port_);
  ASSERT_TRUE(other.Start());
  Print q = OpenOrderWithPrint(other, 1, 1);
  StartPrintCancel(other, q);
  nsdk::clk::SetScale(100);
  bool ended = false;
  for (int i = 0; i < 40 && !ended; ++i) ended = JobTakeCode(MCD_JOB_RQ_CANCEL, f, 60000);
  nsdk::clk::SetScale(1);
  ASSERT_TRUE(ended);
  EXPECT_EQ(f.body, U32s({q.h, q.orderId, 0, 1, 0}));
  EXPECT_TRUE(log_->Contains("no answer within 60 s"));
}

// The printer's status (with its cut counter) and the USB side's notice
// that a copy was sent come on different connections: a copy's cut seen
// before its sent notice is counted when the notice comes. Cuts of no copy
// stay ignored: with no copy left to send, with the status of a cancel
// answer, on the first reading after the printer came online, after the
// printer went offline. A copy whose transfer failed is told to the job
// thread first (it ends the copy in error) and then takes its held cut like
// any copy, so that the paper the printer made of it ends no other copy.
TEST_F(Control, CutSeenBeforeItsCopyWasSentIsCountedWhenTheSentNoticeComes) {
  StartPrinter(1);
  enum Act { kCuts, kCancelAnswer, kSent, kSendFailed, kOffline, kOnline };
  struct Step {
    Act act;
    unsigned short newCuts;  // of a status notice
    int cutNotices;          // MCD_MAIN_NT_CUT to the job thread
    unsigned int held;       // cuts waiting for their copies' sent notices
    int transferred;         // transferred prints not cut
  };
  struct Case {
    const char* name;
    unsigned int copies;
    std::vector<Step> steps;
  } cases[] = {
      {"SecondCopyCutBeforeItWasSent", 2,
       {{kSent, 0, 0, 0, 1}, {kCuts, 1, 1, 0, 0}, {kCuts, 1, 0, 1, 0}, {kSent, 0, 1, 0, 0}}},
      {"EveryCopyCutBeforeAnyWasSent", 2,
       {{kCuts, 3, 0, 2, 0}, {kSent, 0, 1, 1, 0}, {kSent, 0, 1, 0, 0}}},
      {"CutsBeyondTheTransferredWithNoCopyLeft", 1,
       {{kSent, 0, 0, 0, 1}, {kCuts, 2, 1, 0, 0}, {kCuts, 1, 0, 0, 0}}},
      {"CancelAnswerDropsTheHeldCuts", 1,
       {{kCuts, 1, 0, 1, 0}, {kCancelAnswer, 0, 0, 0, 0}, {kSent, 0, 0, 0, 1}}},
      {"OfflineDropsTheHeldCuts", 1, {{kCuts, 1, 0, 1, 0}, {kOffline, 0, 0, 0, 0}, {kSent, 0, 0, 0, 1}}},
      {"FirstReadingAfterOnlineIsTheBaseline", 1,
       {{kOffline, 0, 0, 0, 0}, {kOnline, 0, 0, 0, 0}, {kCuts, 5, 0, 0, 0}, {kSent, 0, 0, 0, 1}}},
      {"FailedTransferIsToldAndTakesItsCut", 1, {{kCuts, 1, 0, 1, 0}, {kSendFailed, 0, 1, 0, 0}}},
      {"FailedTransferBehindACopyNotCutYet", 2,
       {{kSent, 0, 0, 0, 1}, {kSendFailed, 0, 0, 0, 2}, {kCuts, 2, 2, 0, 0}}},
  };
  Internal(MCD_USB_NT_ONLINE, U32s({1}));
  unsigned short counter = 100;
  Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, counter));  // the cut counter's baseline
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client host(port_);
    ASSERT_TRUE(host.Start());
    Print p = EndedOrderOfCase(host, c.copies);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE(k);
      const Step& s = c.steps[k];
      switch (s.act) {
        case kCuts:
          counter = static_cast<unsigned short>(counter + s.newCuts);
          Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, counter));
          break;
        case kCancelAnswer: Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, counter, 0x80010002u)); break;
        case kSent: UsbCmplt(p); break;
        case kSendFailed: Internal(MCD_USB_NT_CMPLT, U32s({5, p.h, p.orderId, p.printId, 1, 1, 1000})); break;
        case kOffline: Internal(MCD_USB_NT_OFFLINE, U32s({1})); break;
        case kOnline: Internal(MCD_USB_NT_ONLINE, U32s({1})); break;
      }
      Frame f;
      if (s.act == kSendFailed) {
        // Before the cut: the job thread ends the copy before it hears of its paper.
        // It names the copies sent before it whose cuts are not seen yet.
        ASSERT_TRUE(JobTakeCode(MCD_JOB_NT_ERRORNOTIFY, f));
        const unsigned int notCutBefore = k == 0 ? 0u : static_cast<unsigned int>(c.steps[k - 1].transferred);
        EXPECT_EQ(f.body, U32s({5, p.h, p.orderId, p.printId, notCutBefore}));
      }
      for (int n = 0; n < s.cutNotices; ++n) ASSERT_TRUE(JobTakeCode(MCD_MAIN_NT_CUT, f)) << n;
      EXPECT_TRUE(NoJob(MCD_MAIN_NT_CUT));
      std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
      EXPECT_EQ(Slot().GetEarlyCutCount(), s.held);
      EXPECT_EQ(Slot().GetTranCnt(), s.transferred);
    }
    host.Stop();
  }
  EXPECT_EQ(log_->Count("Cut Target None."), 1);
}

TEST_F(Control, PreCancelAnswerOfAHostThatClosedIsStillServed) {
  StartPrinter(1);
  Client leaving(port_);
  ASSERT_TRUE(leaving.Start());
  Print p = OpenOrderWithPrint(leaving, 1, 1);
  EXPECT_EQ(leaving.Ask(MCD_MAIN_RQ_CANCEL, U32s({p.h, p.orderId, 0, 0})).body, U32s({0, p.h}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRECANCEL, f));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().GetOpenHostInfo(0)->SetCloseFlag(true);
  }
  Internal(MCD_JOB_RS_PRECANCEL, U32s({p.h, p.orderId, 0}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_CANCEL, f));
  EXPECT_EQ(f.body, U32s({p.h, p.orderId, 0, 1, 0}));
  // An answer that no list entry names, for a closed host: dropped.
  Internal(MCD_JOB_RS_PRECANCEL, U32s({p.h, 0x999, 0}));
  EXPECT_TRUE(NoJob(MCD_JOB_RQ_CANCEL));
  EXPECT_TRUE(log_->Contains("RsPreCancel NG"));
}

TEST_F(Control, CancelThatCannotReachTheJobThreadIsAnsweredOnceWithOne) {
  StartPrinter(1);
  Print p = OpenOrderWithPrint(*client_, 1, 1);
  job_.Stop();  // the job thread's port refuses
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CANCEL, U32s({p.h, p.orderId, p.printId, 0})).body, U32s({1, p.h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_CANCEL, U32s({p.h, p.orderId, 0, 0})).body, U32s({1, p.h}));
  Sync();
  EXPECT_FALSE(client_->Has(MCD_MAIN_RS_CANCEL, 200));
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_EQ(Slot().GetControlCancelOrderInfo()->CountCancelOrderInfo(), 0u);
}

// ---------------------------------------------------------------------------
// Pause and resume

TEST_F(Control, OnlyTheFirstPauseAndTheLastResumeReachTheJobThread) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  client_->Send(MCD_MAIN_RQ_PRNCTRL, U32s({h, 1}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, f));
  EXPECT_EQ(f.body, U32s({h, 1}));
  Internal(MCD_JOB_RS_PRNCTL, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNCTRL, f));
  EXPECT_EQ(f.body, U32s({0, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCTRL, U32s({h, 1})).body, U32s({0, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCTRL, U32s({h, 3})).body, U32s({1, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCTRL, U32s({h, 2})).body, U32s({0, h}));
  EXPECT_TRUE(NoJob(MCD_JOB_RQ_PRNCTL));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    EXPECT_EQ(Slot().GetOpenHostInfo(0)->GetPrintPauseCount(), 1u);
  }
  // A resume that cannot be forwarded leaves the count.
  job_.Stop();
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PRNCTRL, U32s({h, 2})).body, U32s({1, h}));
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_EQ(Slot().GetOpenHostInfo(0)->GetPrintPauseCount(), 1u);
}

// ---------------------------------------------------------------------------
// Error notices and the error list

TEST_F(Control, ErrorNoticesByLevel) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    main_->Devices()[0].bUncapFlg = true;
  }
  // Level 4 from the job thread: kind 0 to the USB side, flags stay.
  Internal(MCD_JOB_NT_ERROR, U32s({0x50210003u, 1, 0, 0, 0, 0}));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_MAIN_NT_PRNERR, f));
  EXPECT_EQ(f.header.cmd, MCD_MAIN_NT_PRNERR);
  EXPECT_EQ(f.body, U32s({0}));
  Sync();
  EXPECT_TRUE(main_->Devices()[0].bUncapFlg);
  // Level 1 from the USB side: kind 1 to the job thread, flags cleared.
  Internal(MCD_USB_NT_ERROR, U32s({0x50210015u, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(JobTakeCode(MCD_MAIN_NT_PRNERR, f));
  EXPECT_EQ(f.body, U32s({1}));
  Sync();
  EXPECT_FALSE(main_->Devices()[0].bUncapFlg);
  // No table entry: the event only.
  Internal(MCD_JOB_NT_ERROR, U32s({0x12345678u, 1, 0, 0, 0, 0}));
  EventNotice e{};
  EXPECT_TRUE(TakeEvent(*client_, 0x12345678u, 1, e));
  EXPECT_TRUE(NoUsb(MCD_MAIN_NT_PRNERR));
  // A failed device change raises its event; a done one nothing.
  Internal(MCD_USB_RS_CHGDEV, U32s({0, h}));
  Internal(MCD_USB_RS_CHGDEV, U32s({1, h}));
  EXPECT_TRUE(TakeEvent(*client_, kChangeDevice, 1, e));
}

Bytes ErrorList(unsigned int result, unsigned char count, std::initializer_list<unsigned int> codes) {
  Bytes b(54, 0);
  std::memcpy(b.data(), &result, 4);
  b[4] = count;
  std::size_t at = 6;
  for (unsigned int c : codes) {
    std::memcpy(b.data() + at, &c, 4);
    at += 4;
  }
  return b;
}

TEST_F(Control, ErrorListRaisesNewCodesClearsLeftOnesAndStoresThemHighestLevelFirst) {
  StartPrinter(1);
  // A snapshot is taken, or tried (the stand-in printer has no device path
  // to name it by).
  auto snapshots = [&] {
    return log_->Count("[1] MakeSnapShotLog called") + log_->Count("GetPrinterSerialNo error. in_pno = 1");
  };
  client_->Open(1);
  auto stored = [&] {
    unsigned int list[16] = {};
    EXPECT_TRUE(store_.GetErrorList(1, list));
    return std::vector<unsigned int>(list, list + 4);
  };
  // Level 3 and 5, and the ignored code: kind 1 to both threads, a snapshot.
  Internal(MCD_USB_RS_ERRLST, ErrorList(0, 3, {0x50210007u, 0xD001502Bu, 0x50210021u}));
  Frame f;
  ASSERT_TRUE(JobTakeCode(MCD_MAIN_NT_PRNERR, f));
  EXPECT_EQ(f.body, U32s({1}));
  ASSERT_TRUE(UsbTakeCode(MCD_MAIN_NT_PRNERR, f));
  EXPECT_EQ(f.body, U32s({1}));
  EventNotice e{};
  EXPECT_TRUE(TakeEvent(*client_, 0x50210007u, 1, e));
  Sync();
  EXPECT_EQ(stored(), (std::vector<unsigned int>{0x50210021u, 0x50210007u, 0, 0}));
  EXPECT_EQ(snapshots(), 1);
  // A non-zero result changes nothing.
  Internal(MCD_USB_RS_ERRLST, ErrorList(1, 0, {}));
  Sync();
  EXPECT_EQ(stored(), (std::vector<unsigned int>{0x50210021u, 0x50210007u, 0, 0}));
  // 0x50210007 leaves, a level-4 code comes: kind 0, no new snapshot.
  Internal(MCD_USB_RS_ERRLST, ErrorList(0, 2, {0x50210021u, 0x50210003u}));
  ASSERT_TRUE(JobTakeCode(MCD_MAIN_NT_PRNERR, f));
  EXPECT_EQ(f.body, U32s({0}));
  EXPECT_TRUE(TakeEvent(*client_, 0x50210007u, 2, e));
  Sync();
  EXPECT_EQ(stored(), (std::vector<unsigned int>{0x50210021u, 0x50210003u, 0, 0}));
  EXPECT_EQ(snapshots(), 1);
}

// A printer error while copies are at the printer: the USB side hears of it
// at once (it has the printer drop what it holds), the job thread only once
// the printer has answered that drop, behind the cuts the printer made until
// then (a cut shown with the answer itself too), so that a copy the printer
// still cut ends printed and only the others end with the error. Two errors
// meanwhile make one notice of the stronger kind; the notice goes at once
// when the printer goes offline, a while after the USB side saw the printer
// take the cancel when its answer is not seen, and after its bound when
// nothing comes. A copy whose bands the USB side dropped with that printer
// job is the error's to end, also when its completion comes after the
// answer (a loaded machine's pipeline makes its last bands seconds later):
// told to the job thread as a lost copy, it would end another copy, one
// printed after the error; and no cut of it is waited for. A copy that lost
// band data otherwise is told as ever.
TEST_F(Control, APrinterErrorReachesTheJobThreadBehindTheCutsMadeUntilThePrinterDropsWhatItHolds) {
  StartPrinter(1);
  enum Act { kLevel4, kLevel3, kCut, kCutWithAnswer, kAnswer, kTaken, kOffline, kWait, kDropped, kLost };
  struct Step {
    Act act;
    std::vector<std::string> job;  // what the job thread heard of it, in order
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"ACutBeforeTheAnswer", {{kLevel4, {}}, {kCut, {"cut"}}, {kAnswer, {"error 0"}}}},
      {"ACutShownWithTheAnswer", {{kLevel4, {}}, {kCutWithAnswer, {"cut"}}, {kAnswer, {"error 0"}}}},
      {"NoCut", {{kLevel3, {}}, {kAnswer, {"error 1"}}, {kAnswer, {}}}},
      {"TwoErrorsOneNoticeOfTheStrongerKind", {{kLevel4, {}}, {kLevel3, {}}, {kCut, {"cut"}}, {kAnswer, {"error 1"}}}},
      {"TakenItsAnswerNotSeen", {{kLevel4, {}}, {kTaken, {}}, {kCut, {"cut"}}, {kWait, {"error 0"}}}},
      {"NothingWithinTheBound", {{kLevel4, {}}, {kWait, {"error 0"}}}},
      {"ACopyDroppedBeforeTheAnswer", {{kLevel4, {}}, {kDropped, {}}, {kAnswer, {"error 0"}}}},
      {"ACopyDroppedAfterTheAnswer", {{kLevel4, {}}, {kCut, {"cut"}}, {kAnswer, {"error 0"}}, {kDropped, {}}}},
      {"ACopyLostAfterTheAnswer", {{kLevel4, {}}, {kAnswer, {"error 0"}}, {kLost, {"lost"}}}},
      {"OfflineAtOnce", {{kLevel4, {}}, {kOffline, {"error 1"}}, {kAnswer, {}}}},
  };
  unsigned short counter = 100;
  auto online = [&] {
    Internal(MCD_USB_NT_ONLINE, U32s({1}));
    Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, counter));  // the cut counter's baseline
  };
  // What reached the stand-in job thread of the cuts and the errors.
  auto jobHeard = [&](int waitMs) {
    Sync();
    std::vector<std::string> heard;
    Frame f;
    while (job_.Receive(f, waitMs)) {
      waitMs = 100;
      const unsigned short code = f.header.cmd & MCD_MASK;
      if (code == MCD_MAIN_NT_CUT) heard.push_back("cut");
      if (code == MCD_MAIN_NT_PRNERR) heard.push_back("error " + std::to_string(U32At(f.body, 0)));
      if (code == MCD_JOB_NT_ERRORNOTIFY) heard.push_back("lost");
    }
    return heard;
  };
  online();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client host(port_);
    ASSERT_TRUE(host.Start());
    // Two copies of three at the printer, the third on its way.
    Print p = EndedOrderOfCase(host, 3);
    UsbCmplt(p);
    UsbCmplt(p);
    jobHeard(100);
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE(k);
      const Step& s = c.steps[k];
      Frame f;
      int transferred = 0;
      {
        std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
        transferred = Slot().GetTranCnt();
      }
      switch (s.act) {
        case kLevel4:
        case kLevel3:
          NoneOf(usb_, 0);
          Internal(MCD_USB_RS_ERRLST, ErrorList(0, 1, {s.act == kLevel4 ? 0x50210003u : 0x50210007u}));
          // The USB side has the printer drop what it holds at once.
          ASSERT_TRUE(UsbTakeCode(MCD_MAIN_NT_PRNERR, f));
          EXPECT_EQ(f.body, U32s({s.act == kLevel4 ? 0u : 1u}));
          break;
        case kCut:
          counter = static_cast<unsigned short>(counter + 1);
          Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, counter));
          break;
        case kCutWithAnswer:
          counter = static_cast<unsigned short>(counter + 1);
          Internal(MCD_USB_NT_CHGSTS, ChangeStatus(2, counter, 0x80010002u));
          break;
        case kAnswer: Internal(MCD_USB_RS_PRINTCANCEL, U32s({0, 0})); break;
        case kTaken: Internal(MCD_USB_RS_PRINTCANCEL, U32s({0, 0, 1})); break;
        case kOffline: Internal(MCD_USB_NT_OFFLINE, U32s({1})); break;
        case kWait: nsdk::clk::SetScale(100); break;
        case kDropped:
          // The third copy's completion: its printer job dropped on the error.
          Internal(MCD_USB_NT_CMPLT, U32s({nsdk::ipc::kResultDropped, p.h, p.orderId, p.printId, 3, 3, 1000, 1}));
          break;
        case kLost: Internal(MCD_USB_NT_CMPLT, U32s({5, p.h, p.orderId, p.printId, 3, 3, 1000, 0})); break;
      }
      std::vector<std::string> heard = jobHeard(100);
      // Its bound passes on the faster clock (the waits too are counted on it).
      for (int i = 0; s.act == kWait && i < 40 && heard.empty(); ++i) heard = jobHeard(60000);
      nsdk::clk::SetScale(1);
      EXPECT_EQ(heard, s.job);
      if (s.act == kDropped) {
        std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
        EXPECT_EQ(Slot().GetTranCnt(), transferred) << "a cut waited for";
      }
    }
    // The error leaves the printer's list: the next case raises it anew.
    Internal(MCD_USB_RS_ERRLST, ErrorList(0, 0, {}));
    if (c.steps.back().act == kOffline) online();
    host.Stop();
  }
  EXPECT_EQ(log_->Count("its answer not seen"), 1);
  EXPECT_EQ(log_->Count("did not answer the print cancel of its error"), 1);
}

// ---------------------------------------------------------------------------
// Date, paper left, details

TEST_F(Control, PaperLeftAndDateGoToThePrinterAndTheirAnswersBack) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  client_->Send(MCD_MAIN_RQ_SETLEFT, U32s({h, 1234}));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_SETLEFT, f));
  EXPECT_EQ(f.header.len, 9);
  EXPECT_EQ(U32At(f.body, 5), 1234u);
  Internal(MCD_USB_RS_SETLEFT, U32s({7, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_SETLEFT, f));
  EXPECT_EQ(f.body, U32s({7, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_SETLEFT, U32s({h, 65536})).body, U32s({1, h}));
  EXPECT_TRUE(NoUsb(MCD_USB_RQ_SETLEFT));

  Bytes date = U32s({h, 2026, 12, 14, 13, 0, 0, 0});
  client_->Send(MCD_MAIN_RQ_SETDATE, date);
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_SETDATE, f));
  EXPECT_EQ(f.body, date);
  Internal(MCD_USB_RS_SETDATE, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_SETDATE, f));
  EXPECT_EQ(f.body, U32s({0, h}));

  client_->Send(MCD_MAIN_RQ_GETDATE, U32s({h}));
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_GETDATE, f));
  EXPECT_EQ(f.body, U32s({h}));
  Internal(MCD_USB_RS_GETDATE, U32s({0, h, 2026, 12, 14, 13, 1, 2, 3}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_GETDATE, f));
  EXPECT_EQ(f.body, U32s({0, h, 2026, 12, 14, 13, 1, 2, 3}));

  // Offline: the date read refused with 28 zero bytes; booting: paper left
  // and details refused.
  SetUnitState(1, VQSINFO_SALLOFFLN);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_GETDATE, U32s({h})).body, U32s({1, h, 0, 0, 0, 0, 0, 0, 0}));
  SetUnitState(1, VQSINFO_SALLBOOT);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_SETLEFT, U32s({h, 10})).body, U32s({1, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_SETDETAIL, U32s({h, 1, 2})).body, U32s({1, h}));
}

TEST_F(Control, DateRequestsTheUsbSideLeavesUnansweredEndAtTheSequencersTimeOut) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  client_->Send(MCD_MAIN_RQ_GETDATE, U32s({h}));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_GETDATE, f));
  // The sequencer gives up after 30 runs of its one-second timer; on a busy
  // machine each run can come late by a scheduling delay that the speed-up
  // does not shorten, so the answer is waited for twenty times as long.
  nsdk::clk::SetScale(50);
  bool answered = client_->Take(MCD_MAIN_RS_GETDATE, f, 600000);
  nsdk::clk::SetScale(1);
  ASSERT_TRUE(answered);
  EXPECT_EQ(f.body, U32s({1, h, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Control, DetailSettingIsStoredInBothCopies) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_SETDETAIL, U32s({h, 2, 45})).body, U32s({0, h}));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_SETDETAIL, f));
  EXPECT_EQ(f.body, U32s({h, 2, 45}));
  Sync();
  strPrinterStateType* r = store_.GetPrintInfo(1);
  EXPECT_EQ(r->alarmSetting, 2u);
  EXPECT_EQ(r->alarmSetting2, 2u);
  EXPECT_EQ(r->timeUpSleep, 45u);
  EXPECT_EQ(r->timeUpSleep2, 45u);
  // Not forwarded: answered 1, the store unchanged.
  usb_.Stop();
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_SETDETAIL, U32s({h, 3, 50})).body, U32s({1, h}));
  EXPECT_EQ(store_.GetPrintInfo(1)->alarmSetting, 2u);
}

// ---------------------------------------------------------------------------
// Maintenance

TEST_F(Control, MaintenanceModeIsHeldByOneHostAtATime) {
  StartPrinter(1);
  unsigned int a = client_->Open(1);
  Client other(port_);
  ASSERT_TRUE(other.Start());
  unsigned int b = other.Open(1);
  auto word = [&] {
    enmMaintenaceMode m = enmMaintenaceMode_Normal;
    EXPECT_TRUE(store_.GetMaintenanceMode(1, &m));
    return static_cast<unsigned int>(m);
  };
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAMNT_MD, U32s({a})).body, U32s({0, a}));
  EXPECT_EQ(word(), 200u);
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_STAMNT_MD, U32s({b})).body, U32s({5, b}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAMNT_MD, U32s({a})).body, U32s({5, a}));
  EXPECT_EQ(other.Ask(MCD_MAIN_RQ_ENDMNT_MD, U32s({b})).body, U32s({4, b}));
  EXPECT_EQ(word(), 200u);
  // In printer maintenance the holder cannot leave.
  client_->Send(MCD_MAIN_RQ_STAMNT, U32s({a}));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_STAMNT, f));
  Internal(MCD_USB_RS_STAMNT, U32s({0, a}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_STAMNT, f));
  EXPECT_EQ(f.body, U32s({0, a, 0}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDMNT_MD, U32s({a})).body, U32s({5, a}));
  // The printer's end of maintenance asks for its configuration first.
  client_->Send(MCD_MAIN_RQ_ENDMNT, U32s({a, 0, 0}));
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_ENDMNT, f));
  Internal(MCD_USB_RS_ENDMNT, U32s({0, a}));
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_GETCONF, f));
  EXPECT_EQ(f.body, U32s({a, 1}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_ENDMNT, f));
  EXPECT_EQ(f.body, U32s({0, a}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDMNT_MD, U32s({a})).body, U32s({0, a}));
  EXPECT_EQ(word(), 100u);
  // Host number 0: 4.
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_STAMNT_MD, U32s({0})).body, U32s({4, 0}));
}

TEST_F(Control, EndOfMaintenanceHereIsAnsweredAtOnce) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().SetMaintenanceFlag(true);
  }
  Bytes body = U32s({h, 0});
  body.push_back(1);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_ENDMNT, body).body, U32s({0, h}));
  EXPECT_TRUE(NoUsb(MCD_USB_RQ_ENDMNT));
  std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
  EXPECT_FALSE(Slot().GetMaintenanceFlag());
}

// ---------------------------------------------------------------------------
// Pass-through

Bytes PassThrough(unsigned int h, unsigned int param, const std::string& data, std::size_t room = 0,
                  std::size_t lengthAt = 12) {
  Bytes b(lengthAt + 4, 0);
  std::memcpy(b.data(), &h, 4);
  std::memcpy(b.data() + 8, &param, 4);
  unsigned short n = static_cast<unsigned short>(data.size());
  std::memcpy(b.data() + lengthAt, &n, 2);
  b.insert(b.end(), data.begin(), data.end());
  b.resize(b.size() + room, 0);
  return b;
}

void WriteAnswerFile(TempRoot& root, const std::string& name, const std::string& text) {
  std::string folder = nsdk::names::Path(SdkUsbCommDriverIF::AnswerFolder());
  std::string cmd = "mkdir -p '" + folder + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ofstream(folder + "/" + name, std::ios::binary) << text;
  (void)root;
}

TEST_F(Control, PjlCommandOnlyInPrinterMaintenanceAndItsAnswerFromItsFile) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PJLCMD, PassThrough(h, 9, "@PJL INFO ID\r\n", 32)).body, U32s({1, h}));
  EXPECT_TRUE(NoUsb(MCD_USB_RQ_PJLCMD));
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().SetMaintenanceFlag(true);
  }
  // A length beyond the body: refused.
  Bytes bad = PassThrough(h, 9, "@PJL");
  bad[12] = 200;
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PJLCMD, bad).body, U32s({1, h}));
  client_->Send(MCD_MAIN_RQ_PJLCMD, PassThrough(h, 9, "@PJL INFO ID\r\n", 32));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_PJLCMD, f));
  EXPECT_EQ(f.header.len, 12 + 14 + 32);
  EXPECT_EQ(U32At(f.body, 4), 9u);
  EXPECT_EQ(U32At(f.body, 8), 14u);
  Internal(MCD_USB_RS_PJLCMD, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PJLCMD, f));
  EXPECT_EQ(f.body, U32s({0, h}));
  WriteAnswerFile(root_, "resultPjl_1.dat", "QX770 READY\r\n\f");
  Bytes notice = U32s({h, 0, 0});
  const std::string name = "resultPjl_1.dat";
  notice.insert(notice.end(), name.begin(), name.end());
  notice.resize(12 + 46, 0);
  Internal(MCD_USB_NT_PJLRS, notice);
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_PJLRS, f));
  EXPECT_EQ(f.header.len, 21 + 14);
  EXPECT_EQ(U32At(f.body, 0), h);
  EXPECT_EQ(U32At(f.body, 4), 1u);
  EXPECT_EQ(U32At(f.body, 12), 0u);
  EXPECT_EQ(U32At(f.body, 16), 14u);
  EXPECT_EQ(std::string(f.body.begin() + 20, f.body.end()), std::string("QX770 READY\r\n\f") + '\0');
}

TEST_F(Control, PjlFileWaitsAsAskedAndPrinterCommandAnswers) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().SetMaintenanceFlag(true);
  }
  const std::string file = root_.InstallDir() + "/GetPEInfo.pjl";
  const std::string link = root_.InstallDir() + "/link.pjl";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  auto request = [&](const std::string& path, unsigned int waitMs) {
    Bytes b = PassThrough(h, 1, path + '\0', 0, 16);
    std::memcpy(b.data() + 12, &waitMs, 4);
    return b;
  };
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PJLFILE, request(link, 5000)).body, U32s({1, h}));
  EXPECT_EQ(client_->Ask(MCD_MAIN_RQ_PJLFILE, request(root_.InstallDir(), 5000)).body, U32s({1, h}));
  struct Case {
    unsigned int waitMs, seconds;
  } cases[] = {{120000, 120}, {5000, 30}};
  for (const Case& c : cases) {
    client_->Send(MCD_MAIN_RQ_PJLFILE, request(file, c.waitMs));
    Frame f;
    ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_PJLFILE, f));
    EXPECT_EQ(U32At(f.body, 8), 1u);  // a client's file
    EXPECT_TRUE(log_->Contains("wait state = 91, timer = " + std::to_string(c.seconds) + " s"));
    Internal(MCD_USB_RS_PJLFILE, U32s({0, h, 1}));
    ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PJLFILE, f));
    EXPECT_EQ(f.body, U32s({0, h}));
  }
  Bytes frs = U32s({h, 0, 1, 6});
  for (char ch : std::string("answer")) frs.push_back(static_cast<unsigned char>(ch));
  Internal(MCD_USB_NT_PJLFRS, frs);
  Frame f;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_PJLFRS, f));
  EXPECT_EQ(f.header.len, 21 + 6);
  EXPECT_EQ(U32At(f.body, 16), 6u);
  // A notice whose length runs past its body is dropped.
  Bytes longer = U32s({h, 0, 1, 600});
  Internal(MCD_USB_NT_PJLFRS, longer);
  Sync();
  EXPECT_FALSE(client_->Has(MCD_MAIN_NT_PJLFRS, 200));

  client_->Send(MCD_MAIN_RQ_MCCMD, PassThrough(h, 3, std::string("\x50\x10\x00\x02", 4)));
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_MCCMD, f));
  Internal(MCD_USB_RS_MCCMD, U32s({0, h}));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_MCCMD, f));
  EXPECT_EQ(f.body, U32s({0, h}));
  Bytes mcrs = U32s({h, 0, 4, 0xAABBCCDDu});
  Internal(MCD_USB_NT_MCRS, mcrs);
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_MCRS, f));
  EXPECT_EQ(U32At(f.body, 12), 0u);
  EXPECT_EQ(U32At(f.body, 16), 4u);
  EXPECT_EQ(U32At(f.body, 20), 0xAABBCCDDu);
  Internal(MCD_USB_NT_MCRS, U32s({h, 0, 9}));  // 9 bytes announced, none there
  Sync();
  EXPECT_FALSE(client_->Has(MCD_MAIN_NT_MCRS, 200));
}

// ---------------------------------------------------------------------------
// Answers of the printer threads relayed to the client that asked

// One relayed answer: what the printer thread sends, the host's wait state
// that admits it (0: none needed), what the client gets, and the record of
// the answer dropped for a handle whose host is not open ("" none).
struct Relayed {
  const char* name;
  unsigned short answer;
  std::function<Bytes(unsigned int h, unsigned int result)> body;
  unsigned int waitState;
  unsigned short reply;
  std::function<Bytes(unsigned int h, unsigned int result)> replyBody;
  const char* dropRecord;
};

Bytes ResultHandle(unsigned int h, unsigned int r) { return U32s({r, h}); }

const Relayed kRelayed[] = {
    {"set date", MCD_USB_RS_SETDATE, ResultHandle, 81, MCD_MAIN_RS_SETDATE, ResultHandle, ""},
    {"get date", MCD_USB_RS_GETDATE, [](unsigned int h, unsigned int r) { return U32s({r, h, 2026, 12, 14, 13, 1, 2, 3}); },
     83, MCD_MAIN_RS_GETDATE, [](unsigned int h, unsigned int r) { return U32s({r, h, 2026, 12, 14, 13, 1, 2, 3}); },
     ""},
    {"paper left", MCD_USB_RS_SETLEFT, ResultHandle, 85, MCD_MAIN_RS_SETLEFT, ResultHandle, ""},
    {"PJL command", MCD_USB_RS_PJLCMD, ResultHandle, 89, MCD_MAIN_RS_PJLCMD, ResultHandle, ""},
    {"PJL file", MCD_USB_RS_PJLFILE, [](unsigned int h, unsigned int r) { return U32s({r, h, 1}); }, 91,
     MCD_MAIN_RS_PJLFILE, ResultHandle, ""},
    {"printer command", MCD_USB_RS_MCCMD, ResultHandle, 93, MCD_MAIN_RS_MCCMD, ResultHandle,
     "SdkMainMessageReceiveSettings::RsMcCmd()Send error. isRecvOK = 0"},
    {"power-save return", MCD_USB_RS_PSAVERET, [](unsigned int h, unsigned int r) { return U32s({h, r}); }, 99,
     MCD_MAIN_RS_PSAVERET, ResultHandle, "SdkMainMessageReceiveDevice::RsPsaveRet()isRecvOK = 0"},
    {"maintenance start", MCD_USB_RS_STAMNT, ResultHandle, 121, MCD_MAIN_RS_STAMNT,
     [](unsigned int h, unsigned int r) { return U32s({r, h, 0}); }, ""},
    {"maintenance end", MCD_USB_RS_ENDMNT, ResultHandle, 123, MCD_MAIN_RS_ENDMNT, ResultHandle, ""},
    {"sort", MCD_JOB_RS_SORTREQ, ResultHandle, 63, MCD_MAIN_RS_SORTREQ, ResultHandle, ""},
    {"print control", MCD_JOB_RS_PRNCTL, ResultHandle, 0, MCD_MAIN_RS_PRNCTRL, ResultHandle, ""},
    {"snapshot", MCD_JOB_RS_SNAP, ResultHandle, 0, MCD_MAIN_RS_SNAP, ResultHandle,
     "SdkMainMessageReceiveDevice::RsSnap()Check Handle Error hPrinter = 00000002"},
};

TEST_F(Control, AnswersOfThePrinterThreadsReachTheirClientByteForByte) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  ASSERT_EQ(h, 1u);
  // The open's reply goes out before the server sets the new host's state
  // back to idle: the wait states below are set once it is done with it.
  Sync();
  for (const Relayed& r : kRelayed) {
    SCOPED_TRACE(r.name);
    if (r.waitState != 0) main_->SetSeqStatus(1, 1, r.waitState, 30);
    // A result the printer threads never give, so that it is the one forwarded.
    Internal(r.answer, r.body(h, 7));
    Frame f;
    ASSERT_TRUE(client_->Take(r.reply, f));
    EXPECT_EQ(f.body, r.replyBody(h, 7));
    // The reply ends the wait once its handler is done.
    Sync();
    EXPECT_EQ(main_->GetSeqStatus(1, 1), 1u);
  }
}

TEST_F(Control, AnswersForAHostThatIsNotOpenAreDroppedWithTheirRelaysRecord) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  ASSERT_EQ(h, 1u);
  const unsigned int other = 2;  // host 2 of printer 1: never opened
  for (const Relayed& r : kRelayed) {
    SCOPED_TRACE(r.name);
    main_->SetSeqStatus(1, 2, r.waitState != 0 ? r.waitState : 1, 30);
    Internal(r.answer, r.body(other, 7));
    Sync();
    EXPECT_FALSE(client_->Has(r.reply, 200));
    if (*r.dropRecord) {
      EXPECT_EQ(log_->Count(r.dropRecord), 1);
    }
  }
  main_->SetSeqStatus(1, 2, 0, 0);
}

// ---------------------------------------------------------------------------
// The answers to the server's own PJL files

class PjlResults : public Control {
 protected:
  // An answer of the server's own file, in a result file of that name.
  void Answer(const std::string& text, const std::string& name = "resultPjl_1.dat", unsigned int result = 0) {
    WriteAnswerFile(root_, name, text);
    Bytes b = U32s({1, result, 0, 64});
    b.insert(b.end(), name.begin(), name.end());
    b.resize(16 + 64, 0);
    Internal(MCD_USB_NT_PJLFRS, b);
    Sync();
  }
  void SetUp() override {
    Control::SetUp();
    // The first one reaches the clients as an event.
    EventNotice e{};
    first_ = [this, e]() mutable { return TakeEvent(*client_, kPjlResultEvent, 1, e); };
  }
  std::function<bool()> first_;
  void ClearVersion() {
    VQSSTR_PrinterVersion zero{};
    ASSERT_TRUE(store_.SetPrinterVersion(1, &zero));
  }
  std::vector<unsigned int> Version() {
    VQSSTR_PrinterVersion v{};
    EXPECT_TRUE(store_.GetPrinterVersion(1, &v));
    auto* b = reinterpret_cast<unsigned char*>(&v);
    return {b[0], b[1], b[2], b[3]};
  }
  std::string Serial() {
    unsigned char s[33] = {};
    EXPECT_TRUE(store_.GetPrinterSerialNo(1, s));
    return reinterpret_cast<char*>(s);
  }
  // Whether the answer given last raised event 0x50210007 (Answer waits
  // until it was handled).
  bool Raised(int = 0) {
    int now = log_->Count("PJL result not understood: event 0x50210007");
    bool raised = now > raised_;
    raised_ = now;
    return raised;
  }
  int raised_ = 0;
  static std::string Hex(const std::string& s) {
    std::string out;
    char buf[3];
    for (unsigned char c : s) {
      std::snprintf(buf, sizeof buf, "%02X", c);
      out += buf;
    }
    return out;
  }
};

TEST_F(PjlResults, VersionAndSerialAnswers) {
  StartPrinter(1);
  client_->Open(1);
  struct Case {
    std::string text;
    std::vector<unsigned int> version;  // empty: not taken
  } cases[] = {
      {"FIRMWARE=\"1.2.3\"", {1, 2, 3, 0}},
      {"FIRMWARE=\"10.20.30\"", {10, 20, 30, 0}},
      {"FIRMWARE=\"1.2.3a\"", {1, 2, 3, 0}},
      {"RESULT=\"" + Hex("FIRMWARE=\"4.5.6\"") + "\"", {4, 5, 6, 0}},
      {"FIRMWARE=\"256.1.1\"", {}},
      {"FIRMWARE=\"1.1234.1\"", {}},
      {"FIRMWARE=\".1.1\"", {}},
      {"FIRMWARE=\"1.2\"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ClearVersion();
    Answer(c.text);
    if (c.version.empty()) {
      EXPECT_EQ(Version(), (std::vector<unsigned int>{0, 0, 0, 0}));
      EXPECT_TRUE(Raised(kStandInWaitMs));
      if (c.text == "FIRMWARE=\"256.1.1\"") {
        EXPECT_TRUE(first_());
      }
    } else {
      EXPECT_EQ(Version(), c.version);
      EXPECT_FALSE(Raised());
    }
  }
  Answer("FIRMWARE=\"7.8.9\" SERIAL NUMBER=\"QX-0042\"");
  EXPECT_EQ(Version(), (std::vector<unsigned int>{7, 8, 9, 0}));
  EXPECT_EQ(Serial(), "QX-0042");
  EXPECT_FALSE(Raised());
  // A serial that no file name may hold, or one of 32 characters: refused.
  Answer("SERIAL NUMBER=\"../etc\"");
  EXPECT_TRUE(Raised(kStandInWaitMs));
  Answer("SERIAL NUMBER=\"" + std::string(32, 'A') + "\"");
  EXPECT_TRUE(Raised(kStandInWaitMs));
  EXPECT_EQ(Serial(), "QX-0042");
  // An odd last hexadecimal character is not read.
  ClearVersion();
  Answer("RESULT=\"" + Hex("FIRMWARE=\"1.2.3\"") + "4");
  EXPECT_EQ(Version(), (std::vector<unsigned int>{1, 2, 3, 0}));
}

TEST_F(PjlResults, InkAnswerAndFailures) {
  StartPrinter(1);
  client_->Open(1);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    Slot().SetFWUpdateStatus(14);
  }
  Answer("commandline[IDREADINK]\r\n << ReadData >> xx59 59\r\n");
  EXPECT_FALSE(Raised());
  // The firmware-update thread takes the printer on from 15 at once, so the
  // step is read from the log rather than from the slot.
  EXPECT_TRUE(log_->Contains("[1]FWUpdateStatus = [14] -> [15]"));
  std::string ini = ReadFile(root_.InstallDir() + "/QX770.INI");
  EXPECT_NE(ini.find("[SDKIMAGE01]"), std::string::npos);
  EXPECT_NE(ini.find("EXEC_CLEANINGJOB=0"), std::string::npos);
  // Failures: a non-zero result, no file, an unreadable text, an unfit or
  // unterminated name, a file beyond the buffer.
  Answer("FIRMWARE=\"1.2.3\"", "resultPjl_1.dat", 5);
  EXPECT_TRUE(Raised(kStandInWaitMs));
  Answer("", "resultPjl_9.dat");
  EXPECT_TRUE(Raised(kStandInWaitMs));
  Answer("nothing to see");
  EXPECT_TRUE(Raised(kStandInWaitMs));
  Answer("FIRMWARE=\"1.2.3\"", "..");
  EXPECT_TRUE(Raised(kStandInWaitMs));
  Bytes unterminated = U32s({1, 0, 0, 4});
  for (char ch : std::string("resu")) unterminated.push_back(static_cast<unsigned char>(ch));
  Internal(MCD_USB_NT_PJLFRS, unterminated);
  Sync();
  EXPECT_TRUE(Raised(kStandInWaitMs));
  ClearVersion();
  Answer(std::string(2097152 - 10, ' ') + "FIRMWARE=\"1.2.3\"");
  EXPECT_EQ(Version(), (std::vector<unsigned int>{0, 0, 0, 0}));
  EXPECT_TRUE(Raised(kStandInWaitMs));
}

// ---------------------------------------------------------------------------
// The automatic-change setting

TEST_F(Control, AutomaticChangeIsWrittenIntoQx770Ini) {
  StartPrinter(1);
  const std::string path = root_.InstallDir() + "/QX770.INI";
  std::string before = ReadFile(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ino_t inode = st.st_ino;
  Internal(MCD_MAIN_RQ_SETAUTOCHNG, U32s({2}));
  Sync();
  std::string after = ReadFile(path);
  EXPECT_NE(after.find("PRNAUTOCHNG=2"), std::string::npos);
  EXPECT_NE(after.find("OFFLINE_NOTICE_ONCE=1"), std::string::npos);
  EXPECT_NE(after.find("HeadCleaningWaitTime"), std::string::npos);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, inode);  // replaced by a rename
  unsigned int word = 0;
  ASSERT_TRUE(store_.GetSdkAutoChange(&word));
  EXPECT_EQ(word, 2u);
  // A duplicate key: nothing written.
  root_.WriteInstallFile("QX770.INI", "[SDKMAIN]\nA=1\nA=2\n");
  Internal(MCD_MAIN_RQ_SETAUTOCHNG, U32s({1}));
  Sync();
  EXPECT_EQ(ReadFile(path), "[SDKMAIN]\nA=1\nA=2\n");
  // Missing: the one key.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Internal(MCD_MAIN_RQ_SETAUTOCHNG, U32s({1}));
  Sync();
  EXPECT_EQ(ReadFile(path), "[SDKMAIN]\nPRNAUTOCHNG=1\n");
  root_.WriteInstallFile("QX770.INI", before);
}

// ---------------------------------------------------------------------------
// A client that has gone

TEST_F(Control, GoneClientGivesBackItsPauseMaintenanceModeAndPrinterMaintenance) {
  StartPrinter(1);
  Client leaving(port_);
  ASSERT_TRUE(leaving.Start());
  unsigned int h = leaving.Open(1);
  EXPECT_EQ(leaving.Ask(MCD_MAIN_RQ_STAMNT_MD, U32s({h})).body, U32s({0, h}));
  leaving.Send(MCD_MAIN_RQ_STAMNT, U32s({h}));
  Frame f;
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_STAMNT, f));
  Internal(MCD_USB_RS_STAMNT, U32s({0, h}));
  ASSERT_TRUE(leaving.Take(MCD_MAIN_RS_STAMNT, f));
  leaving.Send(MCD_MAIN_RQ_PRNCTRL, U32s({h, 1}));
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, f));
  Internal(MCD_JOB_RS_PRNCTL, U32s({0, h}));
  ASSERT_TRUE(leaving.Take(MCD_MAIN_RS_PRNCTRL, f));
  leaving.Stop();
  // The server's own resume: no host's handle (the host has gone).
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNCTL, f, 3000 + 2000));
  EXPECT_EQ(f.body, U32s({0, 2}));
  ASSERT_TRUE(UsbTakeCode(MCD_USB_RQ_ENDMNT, f, 3000 + 2000));
  EXPECT_EQ(f.body, U32s({h}));
  enmMaintenaceMode m = enmMaintenaceMode_Maintenance;
  ASSERT_TRUE(store_.GetMaintenanceMode(1, &m));
  EXPECT_EQ(m, enmMaintenaceMode_Normal);
  // The printer's answer ends printer maintenance.
  Internal(MCD_USB_RS_ENDMNT, U32s({0, h}));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    return !Slot().GetMaintenanceFlag();
  }, kStandInWaitMs));
}

}  // namespace
