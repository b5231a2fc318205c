// A queue job's accounting in its backend, from tables of events: which of
// the printer's notices are the job's order's, the copies of a document
// over the orders that print them (rounds after faults, a collated job's
// page files, cancels, the bound on rounds that cut nothing), the job's
// totals over its documents, and the sheets told to the scheduler.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job_accounting.h"

namespace QX770_UNITY_ID {

using qx770::printfilter::DocumentRounds;
using qx770::printfilter::JobTotals;
using qx770::printfilter::Keyword;
using qx770::printfilter::OrderEnd;
using qx770::printfilter::OrderNotice;
using qx770::printfilter::OrderPart;
using qx770::printfilter::OwnEvents;
using qx770::printfilter::SchedulerLine;
using qx770::printfilter::SheetTally;
using Kind = OrderNotice::Kind;

constexpr std::uint32_t kOrder = 77;
constexpr std::uint32_t kPause = qx770::printfilter::kButtonPause;
constexpr std::uint32_t kPaper = qx770::printfilter::kPaperMismatch;

OrderNotice Copy(std::uint32_t result) { return {Kind::copyDone, 0, result}; }
OrderNotice OrderDone(std::uint32_t id, std::uint32_t result) { return {Kind::orderDone, id, result}; }
OrderNotice Event(std::uint32_t order, bool raised, std::uint32_t code, std::uint32_t id) {
  return {Kind::event, 0, 0, order, raised, code, id};
}

// Each sequence of notices, counted for order kOrder: the copies as
// vqsWaitOrder counts them (every copy of the handle), the order's end only
// from its own completion, and only the order's own events standing.
TEST(JobAccounting, OnlyTheOrdersOwnNoticesEndItOrStand) {
  struct Case {
    const char* what;
    std::vector<OrderNotice> notices;
    VQS_OrderProgress progress;  // sent, printed, cancelled, failed, ended, result
    OwnEvents events;
  };
  const Case cases[] = {
      {"copies by their results",
       {Copy(VQS_RESULT_SENT), Copy(VQS_RESULT_PRINTED), Copy(VQS_RESULT_PRINTED), Copy(VQS_RESULT_CANCELLED),
        Copy(VQS_RESULT_ERROR), Copy(99)},
       {1, 2, 1, 2, 0, 0},
       {}},
      {"the order's own completion ends it",
       {Copy(VQS_RESULT_PRINTED), OrderDone(kOrder, VQS_RESULT_PRINTED)},
       {0, 1, 0, 0, 1, VQS_RESULT_PRINTED},
       {}},
      {"another order's completion does not", {OrderDone(kOrder + 1, VQS_RESULT_ERROR)}, {0, 0, 0, 0, 0, 0}, {}},
      {"the order's pause stands until cleared",
       {Event(kOrder, true, kPause, 5), Event(kOrder, true, kPaper, 6), Event(kOrder, false, kPause, 5)},
       {},
       {{kPaper, 6}}},
      {"a pause raised again stands with its new id",
       {Event(kOrder, true, kPause, 5), Event(kOrder, false, kPause, 5), Event(kOrder, true, kPause, 9)},
       {},
       {{kPause, 9}}},
      {"another order's events, and events of no order, are not the job's",
       {Event(kOrder + 1, true, kPause, 5), Event(0, true, kPaper, 6), Event(kOrder + 1, false, kPaper, 6)},
       {},
       {}},
      {"other notices count nothing", {OrderNotice{}}, {}, {}},
  };
  for (const Case& c : cases) {
    VQS_OrderProgress progress{};
    OwnEvents events;
    for (const OrderNotice& n : c.notices) qx770::printfilter::CountNotice(n, kOrder, &progress, &events);
    EXPECT_EQ(std::memcmp(&progress, &c.progress, sizeof progress), 0)
        << c.what << ": sent " << progress.sent << " printed " << progress.printed << " cancelled "
        << progress.cancelled << " failed " << progress.failed << " ended " << progress.ended;
    EXPECT_EQ(events, c.events) << c.what;
  }
}

// The client library's packed notices read as the accounting takes them; a
// body too short for its kind is read as nothing.
TEST(JobAccounting, NoticesAreReadFromTheirPackedBodies) {
  auto notice = std::make_unique<VQS_Notice>();
  VQS_NtCmplt c{};
  c.kind = VQS_CMPLT_ORDER;
  c.id = kOrder;
  c.result = VQS_RESULT_CANCELLED;
  notice->code = VQS_NT_CMPLT;
  notice->length = sizeof c;
  std::memcpy(notice->body, &c, sizeof c);
  OrderNotice n = qx770::printfilter::NoticeOf(*notice);
  EXPECT_EQ(n.kind, Kind::orderDone);
  EXPECT_EQ(n.id, kOrder);
  EXPECT_EQ(n.result, VQS_RESULT_CANCELLED);
  c.kind = 1;
  std::memcpy(notice->body, &c, sizeof c);
  EXPECT_EQ(qx770::printfilter::NoticeOf(*notice).kind, Kind::copyDone);
  notice->length = sizeof c - 1;
  EXPECT_EQ(qx770::printfilter::NoticeOf(*notice).kind, Kind::other);

  VQS_NtEvent e{};
  e.eventCode = kPause;
  e.eventId = 12;
  e.kind = 2;
  const std::uint8_t order[4] = {kOrder & 0xff, 0, 0, 0};
  std::memcpy(e.detail + 4, order, sizeof order);
  notice->code = VQS_NT_EVENT;
  notice->length = sizeof e;
  std::memcpy(notice->body, &e, sizeof e);
  n = qx770::printfilter::NoticeOf(*notice);
  EXPECT_EQ(n.kind, Kind::event);
  EXPECT_EQ(n.order, kOrder);
  EXPECT_FALSE(n.raised);
  EXPECT_EQ(n.code, kPause);
  EXPECT_EQ(n.eventId, 12u);
  notice->length = sizeof e - 1;
  EXPECT_EQ(qx770::printfilter::NoticeOf(*notice).kind, Kind::other);
}

// What the follow makes of an order of 2 copies as the print server told it:
// the job's copies are cut only once the order ended printed with both cut;
// an end with every copy's end told but not every copy cut is the order's
// end (the job's verdict counts them); any other completion (a copy's end
// not told with it, a result no order ends with) is not.
TEST(JobAccounting, OnlyAnEndThatTellsEveryCopyEndsTheOrderAndOnlyEveryCopyCutCompletesIt) {
  using qx770::printfilter::OrderEndReading;
  struct Case {
    const char* what;
    VQS_OrderProgress progress;  // sent, printed, cancelled, failed, ended, result
    std::uint32_t copies;
    OrderEndReading reading;
  };
  constexpr std::uint32_t kPrinted = VQS_RESULT_PRINTED, kError = VQS_RESULT_ERROR,
                          kCancelled = VQS_RESULT_CANCELLED, kSent = VQS_RESULT_SENT;
  const Case cases[] = {
      {"no completion yet", {2, 1, 0, 0, 0, 0}, 2, OrderEndReading::printing},
      {"no completion, every copy cut", {2, 2, 0, 0, 0, 0}, 2, OrderEndReading::printing},
      {"printed, both cut", {2, 2, 0, 0, 1, kPrinted}, 2, OrderEndReading::cut},
      {"printed, more told than asked", {3, 3, 0, 0, 1, kPrinted}, 2, OrderEndReading::cut},
      {"printed with no copy told (a host that went ended it early)", {1, 0, 0, 0, 1, kPrinted}, 2,
       OrderEndReading::notTold},
      {"printed with one copy told, the second sent", {2, 1, 0, 0, 1, kPrinted}, 2, OrderEndReading::notTold},
      {"a copy's result (sent), both cut", {2, 2, 0, 0, 1, kSent}, 2, OrderEndReading::notTold},
      {"no result at all, both cut", {2, 2, 0, 0, 1, 0}, 2, OrderEndReading::notTold},
      {"an unknown result, both cut", {2, 2, 0, 0, 1, 99}, 2, OrderEndReading::notTold},
      {"in error, one cut and one failed", {2, 1, 0, 1, 1, kError}, 2, OrderEndReading::ended},
      {"in error, one cut, the other untold", {2, 1, 0, 0, 1, kError}, 2, OrderEndReading::notTold},
      {"cancelled, one cut and one cancelled", {1, 1, 1, 0, 1, kCancelled}, 2, OrderEndReading::ended},
      {"cancelled before any copy", {0, 0, 2, 0, 1, kCancelled}, 2, OrderEndReading::ended},
      {"cancelled with no copy told", {0, 0, 0, 0, 1, kCancelled}, 2, OrderEndReading::notTold},
      {"printed, yet a copy told failed", {2, 2, 0, 1, 1, kPrinted}, 2, OrderEndReading::ended},
      {"in error, every copy cut", {2, 2, 0, 0, 1, kError}, 2, OrderEndReading::ended},
      {"copies not known: what the end tells", {1, 1, 0, 0, 1, kPrinted}, 0, OrderEndReading::cut},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qx770::printfilter::ReadOrderEnd(c.progress, c.copies), c.reading) << c.what;
}

// The order as the print server tells it when asked again, taken into what
// the follow counted: the server's whole count wins unless it tells less
// than the follow heard, and its word on the order's end (an order it still
// prints has not ended).
TEST(JobAccounting, AnOrderToldAgainTakesTheServersCountAndItsWordOnTheEnd) {
  struct Case {
    const char* what;
    VQS_OrderProgress heard;  // sent, printed, cancelled, failed, ended, result
    VQS_OrderProgress told;
    VQS_OrderProgress taken;
  };
  constexpr std::uint32_t kPrinted = VQS_RESULT_PRINTED;
  const Case cases[] = {
      {"ended early, the server prints on", {1, 0, 0, 0, 1, kPrinted}, {2, 1, 0, 0, 0, 0}, {2, 1, 0, 0, 0, 0}},
      {"ended early, the server tells both cut", {2, 1, 0, 0, 1, kPrinted}, {2, 2, 0, 0, 1, kPrinted},
       {2, 2, 0, 0, 1, kPrinted}},
      {"a copy in error counted cut once the printer was back", {2, 1, 0, 1, 1, 2}, {2, 2, 0, 0, 1, kPrinted},
       {2, 2, 0, 0, 1, kPrinted}},
      {"the server tells less than heard: the follow's count stays", {2, 2, 0, 0, 1, kPrinted},
       {2, 1, 0, 0, 1, kPrinted}, {2, 2, 0, 0, 1, kPrinted}},
      {"the server's end, the follow's copies", {2, 2, 0, 0, 0, 0}, {0, 0, 0, 0, 1, kPrinted},
       {2, 2, 0, 0, 1, kPrinted}},
  };
  for (const Case& c : cases) {
    VQS_OrderProgress progress = c.heard;
    qx770::printfilter::TakeOrderTold(&progress, c.told);
    EXPECT_EQ(std::memcmp(&progress, &c.taken, sizeof progress), 0)
        << c.what << ": sent " << progress.sent << " printed " << progress.printed << " cancelled "
        << progress.cancelled << " failed " << progress.failed << " ended " << progress.ended << " result "
        << progress.result;
  }
}

// The order the copies not cut become: the rest of the page file the
// printer stopped in, or every copy of the page files left.
TEST(JobAccounting, TheCopiesNotCutBecomeTheRestOfAFileOrTheFilesLeft) {
  struct Case {
    std::uint32_t from, files, copies;
    OrderPart part;
  };
  const Case cases[] = {
      {0, 3, 2, {{1, 2, 3}, 2}},  // nothing cut: every file
      {2, 3, 2, {{2, 3}, 2}},     // the first file's copies cut
      {3, 3, 2, {{2}, 1}},        // in the second file: its last copy
      {5, 3, 2, {{3}, 1}},
      {0, 1, 5, {{1}, 5}},
      {4, 1, 5, {{1}, 1}},
      {2, 4, 1, {{3, 4}, 1}},  // collated: one copy of each page file
  };
  for (const Case& c : cases) {
    const OrderPart part = qx770::printfilter::PartFrom(c.from, c.files, c.copies);
    EXPECT_EQ(part, c.part) << "from " << c.from << " of " << c.files << " x " << c.copies;
    EXPECT_LE(part.length(), c.files * c.copies - c.from);
  }
}

// One order of a round as the follow saw it end.
struct Round {
  OrderEnd order;
  std::uint32_t length;  // the copies the round's order asked
  bool again;            // its copies not cut may print in a new order
  bool cancelled;        // the job was stopped
  bool goesOn;           // expected: another round
  OrderPart next;        // expected: the next round's order (when goesOn)
};

OrderEnd Ended(std::uint32_t copies, std::uint32_t cut, std::uint32_t failed = 0, std::uint32_t cancelled = 0,
               const char* fault = "") {
  OrderEnd e;
  e.copies = copies;
  e.cut = cut;
  e.failed = failed;
  e.cancelled = cancelled;
  e.fault = fault;
  return e;
}
OrderEnd ByUser(OrderEnd e) {
  e.cancelledByUser = true;
  return e;
}

// The end's counts, its cancel by the user and its fault as expected.
void ExpectCounts(const OrderEnd& got, const OrderEnd& want, const std::string& what) {
  EXPECT_EQ(got.copies, want.copies) << what;
  EXPECT_EQ(got.cut, want.cut) << what;
  EXPECT_EQ(got.failed, want.failed) << what;
  EXPECT_EQ(got.cancelled, want.cancelled) << what;
  EXPECT_EQ(got.cancelledByUser, want.cancelledByUser) << what;
  EXPECT_EQ(got.fault, want.fault) << what;
}

// A document's rounds, each from the copies the one before left, and the
// document's end once the last round ended.
TEST(JobAccounting, ADocumentsRoundsPrintEachCopyOnce) {
  struct Case {
    const char* what;
    std::uint32_t files, copies;
    std::uint32_t linkedFrom;  // a linked order begins after these (0: none)
    std::vector<Round> rounds;
    OrderEnd document;  // the fields compared: copies, cut, failed, cancelled, cancelledByUser, fault
  };
  const Case cases[] = {
      {"one order cuts every copy", 2, 3, 0, {{Ended(6, 6), 6, false, false, false, {}}}, Ended(6, 6)},
      {"a fault ends copies: those not cut are handed over again",
       1,
       4,
       0,
       {{Ended(4, 1, 3, 0, "ink out"), 4, true, false, true, {{1}, 3}}, {Ended(3, 3), 3, false, false, false, {}}},
       Ended(4, 4)},
      {"collated files: the rest of a file, then the files left",
       3,
       2,
       0,
       {{Ended(6, 3, 3, 0, "jam"), 6, true, false, true, {{2}, 1}},
        {Ended(1, 1), 1, false, false, true, {{3}, 2}},
        {Ended(2, 2), 2, false, false, false, {}}},
       Ended(6, 6)},
      {"cancelled mid-round: the copies not cut are cancelled",
       1,
       5,
       0,
       {{ByUser(Ended(5, 2, 0, 3)), 5, false, true, false, {}}},
       ByUser(Ended(5, 2, 0, 3))},
      {"cancelled while the fault was waited out",
       1,
       5,
       0,
       {{Ended(5, 2, 3, 0, "ink out"), 5, true, true, false, {}}},
       ByUser(Ended(5, 2))},
      {"cuts counted after the fault count in the next round's start",
       2,
       2,
       0,
       {{Ended(4, 3, 1, 0, "unplugged"), 4, true, false, true, {{2}, 1}}, {Ended(1, 1), 1, false, false, false, {}}},
       Ended(4, 4)},
      {"three rounds in a row that cut nothing end the document",
       1,
       2,
       0,
       {{Ended(2, 0, 2, 0, "ink out"), 2, true, false, true, {{1}, 2}},
        {Ended(2, 0, 2, 0, "ink out"), 2, true, false, true, {{1}, 2}},
        {Ended(2, 0, 2, 0, "ink out"), 2, true, false, false, {}}},
       Ended(2, 0, 2, 0, "ink out; it failed the job's copies 3 times in a row")},
      {"a round that cuts a copy starts the count of fruitless rounds again",
       1,
       3,
       0,
       {{Ended(3, 0, 3, 0, "e"), 3, true, false, true, {{1}, 3}},
        {Ended(3, 0, 3, 0, "e"), 3, true, false, true, {{1}, 3}},
        {Ended(3, 1, 2, 0, "e"), 3, true, false, true, {{1}, 2}},
        {Ended(2, 0, 2, 0, "e"), 2, true, false, true, {{1}, 2}},
        {Ended(2, 0, 2, 0, "e"), 2, true, false, true, {{1}, 2}},
        {Ended(2, 0, 2, 0, "e"), 2, true, false, false, {}}},
       Ended(3, 1, 2, 0, "e; it failed the job's copies 3 times in a row")},
      {"a fault not waited out ends the document with the copies after the order cancelled",
       2,
       2,
       2,
       {{Ended(1, 0, 1, 0, "jam"), 1, false, false, false, {}}},
       Ended(4, 2, 1, 1, "jam")},
      {"a linked order from its first copy not cut, then the copies after it",
       2,
       2,
       1,
       {{Ended(1, 1), 1, false, false, true, {{2}, 2}}, {Ended(2, 2), 2, false, false, false, {}}},
       Ended(4, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DocumentRounds rounds(c.files, c.copies);
    ASSERT_EQ(rounds.total(), c.files * c.copies);
    if (c.linkedFrom != 0) rounds.FollowFrom(c.linkedFrom);
    qx770::printfilter::RoundEnd last;
    for (std::size_t r = 0; r < c.rounds.size(); ++r) {
      const Round& round = c.rounds[r];
      last = rounds.End(round.order, round.length, round.again, round.cancelled);
      ASSERT_EQ(last.goesOn, round.goesOn) << "round " << r;
      if (round.goesOn) {
        EXPECT_EQ(rounds.Rest(), round.next) << "round " << r;
      }
    }
    ExpectCounts(last.document, c.document, c.what);
    EXPECT_EQ(rounds.cut(), c.document.cut);
  }
}

// An order that held fewer copies than asked (its hand-over's answer was
// lost) counts the rest cancelled, and its document is not handed over
// again.
TEST(JobAccounting, AnAdoptedOrderCountsTheCopiesItLacksCancelled) {
  OrderEnd e = Ended(3, 3);
  qx770::printfilter::CountAdoptedOrder(&e, 5);
  EXPECT_EQ(e.copies, 5u);
  EXPECT_EQ(e.cancelled, 2u);
  EXPECT_EQ(e.failure, "The print-path service stopped while it queued the job's order");
  OrderEnd whole = Ended(5, 5);
  qx770::printfilter::CountAdoptedOrder(&whole, 5);
  EXPECT_EQ(whole.cancelled, 0u);
  EXPECT_EQ(whole.failure, "");
  DocumentRounds rounds(1, 5);
  const qx770::printfilter::RoundEnd end = rounds.End(e, 5, false, false);
  EXPECT_FALSE(end.goesOn) << "an order that failed in part is not handed over again";
  EXPECT_EQ(end.document.copies, 5u);
  EXPECT_EQ(end.document.cut, 3u);
}

// Cuts the print server or the printer's counter told after a fault or a
// stop: they move copies from failed to cut, never past the order's copies.
TEST(JobAccounting, CutsToldLaterCountOnceAndNeverPastTheOrder) {
  struct Told {
    std::uint32_t printed, failed, told;
    std::uint32_t more, printedAfter, failedAfter;
  };
  for (const Told& t : std::vector<Told>{{1, 3, 3, 2, 3, 1}, {1, 3, 1, 0, 1, 3}, {2, 1, 5, 3, 5, 0}, {4, 0, 2, 0, 4, 0}}) {
    VQS_OrderProgress p{};
    p.printed = t.printed;
    p.failed = t.failed;
    EXPECT_EQ(qx770::printfilter::CountCutsTold(&p, t.told), t.more) << t.printed << "/" << t.told;
    EXPECT_EQ(p.printed, t.printedAfter);
    EXPECT_EQ(p.failed, t.failedAfter);
  }
  struct Stop {
    std::uint32_t printed, printedAtStart, cuts, copies, cut;
  };
  for (const Stop& s : std::vector<Stop>{{2, 0, 3, 5, 3}, {2, 1, 0, 5, 2}, {1, 1, 9, 4, 4}, {3, 0, 1, 4, 3}})
    EXPECT_EQ(qx770::printfilter::CutAfterServerStop(s.printed, s.printedAtStart, s.cuts, s.copies), s.cut)
        << s.printed << " " << s.printedAtStart << " " << s.cuts << " " << s.copies;
}

// The job's documents summed: it goes on only after a document printed in
// full, and its end names the last fault and failure.
TEST(JobAccounting, TheJobsTotalsSumItsDocumentsAndStopAtTheFirstNotPrintedInFull) {
  struct Doc {
    OrderEnd end;
    bool cancelled;
    bool goesOn;
  };
  OrderEnd failed = Ended(2, 1, 1, 0, "jam");
  failed.failure = "part only";
  OrderEnd atPrinter = Ended(3, 1, 0, 2);
  atPrinter.cancelledAtPrinter = true;
  OrderEnd lost = Ended(1, 1);
  lost.lost = true;
  struct Case {
    std::vector<Doc> docs;
    OrderEnd total;
  };
  const Case cases[] = {
      {{{Ended(2, 2), false, true}, {Ended(3, 3), false, true}}, Ended(5, 5)},
      {{{Ended(2, 2), false, true}, {failed, false, false}}, Ended(4, 3, 1, 0, "jam")},
      {{{atPrinter, false, false}}, Ended(3, 1, 0, 2)},
      {{{lost, false, false}}, Ended(1, 1)},
      {{{Ended(2, 2), true, false}}, Ended(2, 2)},  // stopped after a whole document
      {{{ByUser(Ended(2, 2)), false, false}}, ByUser(Ended(2, 2))},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    JobTotals totals;
    for (const Doc& d : cases[i].docs) EXPECT_EQ(totals.Add(d.end, d.cancelled), d.goesOn) << "case " << i;
    ExpectCounts(totals.total(), cases[i].total, "case " + std::to_string(i));
  }
  JobTotals totals;
  totals.Add(Ended(1, 1), false);
  totals.Add(failed, false);
  EXPECT_EQ(totals.total().failure, "part only");
}

// The sheets told: one per copy cut, counted over the job's documents;
// never a copy the scheduler counted before the job ran again; a reprint's
// as totals from its first copy; the order guard's total never below what
// the scheduler counted.
TEST(JobAccounting, SheetsAreToldOncePerCopyAndAReprintsAsTotals) {
  struct Case {
    const char* what;
    bool totals;
    std::uint32_t counted, cutBefore;
    std::vector<std::uint32_t> cuts;     // the current order's copies cut, from 1
    std::vector<std::string> lines;      // the PAGE: texts told
    std::uint32_t orderCut;              // the guard's total after this many cut
    std::string guardTotal;
  };
  const Case cases[] = {
      {"a first run", false, 0, 0, {1, 2, 3}, {"1 1", "2 1", "3 1"}, 3, "total 3"},
      {"a second document counts on", false, 0, 3, {1, 2}, {"4 1", "5 1"}, 2, "total 5"},
      {"run again: the copies counted before are not told again", false, 2, 0, {1, 2, 3}, {"3 1"}, 1, "total 2"},
      {"a reprint tells totals from its first copy", true, 0, 0, {1, 2}, {"total 1", "total 2"}, 2, "total 2"},
      {"a reprint run again tells only the copies not counted", true, 2, 0, {1, 2, 3}, {"total 3"}, 1, "total 2"},
      {"a reprint's second document", true, 0, 2, {1}, {"total 3"}, 1, "total 3"},
  };
  for (const Case& c : cases) {
    SheetTally tally(c.totals);
    tally.SetCounted(c.counted);
    tally.AddCut(c.cutBefore);
    std::vector<std::string> told;
    for (std::uint32_t n : c.cuts)
      if (std::optional<SchedulerLine> line = tally.Cut(n)) {
        EXPECT_EQ(line->keyword, Keyword::page) << c.what;
        told.push_back(line->text);
      }
    EXPECT_EQ(told, c.lines) << c.what;
    const SchedulerLine total = tally.Total(c.orderCut);
    EXPECT_EQ(total.keyword, Keyword::page);
    EXPECT_EQ(total.text, c.guardTotal) << c.what;
  }
}

}  // namespace QX770_UNITY_ID
