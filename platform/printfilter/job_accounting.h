// A queue job's accounting, as the backend QX770usb keeps it: which of the
// printer's notices are the job's order's, the copies of a document over the
// orders (rounds) that print them, the documents' ends summed to the job's,
// and the sheets told to the scheduler ("PAGE:" lines). Plain decisions on
// events passed in: no I/O, no clock, no client library (the backend reads
// the notices and the printer, and writes the lines these give it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "printer_state.h"
#include "scheduler_lines.h"
#include "vqs.h"

namespace qx770::printfilter {

// ---- The order's notices ----

// One notice of the printer's handle, as far as the job's accounting reads
// it: a copy's or an order's completion, an event raised or cleared, or
// anything else (a notice too short for its kind is "other").
struct OrderNotice {
  enum class Kind { other, copyDone, orderDone, event };
  Kind kind = Kind::other;
  std::uint32_t id = 0;      // orderDone: the order's id
  std::uint32_t result = 0;  // copyDone, orderDone: VQS_RESULT_...
  std::uint32_t order = 0;   // event: the order its detail names (0: none)
  bool raised = false;       // event: raised (else cleared)
  std::uint32_t code = 0;    // event: its code
  std::uint32_t eventId = 0; // event: its id, to answer it with
};

// The notice as the client library gave it.
OrderNotice NoticeOf(const VQS_Notice& notice);

// The events of the job's own order that stand, by their code: the id to
// answer each with. An event of an order (the cancel button's pause, the
// paper-mismatch question) names its order in its detail (EventOrder); the
// backend hears every event of the printer, and keeps only those of its own
// order.
using OwnEvents = std::map<std::uint32_t, std::uint32_t>;

// Counts a notice that came after vqsWaitOrder returned as vqsWaitOrder
// counts it (every copy's completion on the handle; the order `orderId`'s
// own completion ends it), and keeps the events of the order (raised ones
// stand, cleared ones go).
void CountNotice(const OrderNotice& notice, std::uint32_t orderId, VQS_OrderProgress* progress, OwnEvents* events);

// Copies the printer cut of an order before it went away, which the print
// server counted once it was back (`told`: the order's copies cut as it
// tells them now): they were counted as ended in an error. The copies it
// cut beyond those counted before (0: none).
std::uint32_t CountCutsTold(VQS_OrderProgress* progress, std::uint32_t told);

// The copies of an order of `copies` cut once the print server that stopped
// while it printed runs again: those the print server counted (`printed`),
// or more when the printer's cut counter moved by `cuts` since the order
// was followed (`printedAtStart` copies cut then), never more than the
// order's copies.
std::uint32_t CutAfterServerStop(std::uint32_t printed, std::uint32_t printedAtStart, std::uint32_t cuts,
                                 std::uint32_t copies);

// ---- The order's end ----

// What the follow makes of an order of `copies` as the print server told it
// so far (`progress`: its copies' completions and, once it came, the
// order's own completion). The job's copies are cut only once the order
// ended with every copy cut; any other completion of the order leaves the
// follow's end to what its copies came to. An order whose completion came
// while the end of some of its copies was not told (a client's host that
// went ends its open order early; a completion whose result is no order's
// end) is not taken for the order's end: the follow asks the print server
// for the order again, and goes on following it while it prints.
enum class OrderEndReading {
  printing,  // the order's completion has not come: it is followed on
  notTold,   // it came, but not every copy's end was told (or its result is no order's end)
  cut,       // it ended with every copy cut
  ended,     // it ended with every copy's end told, not every copy cut (an error, a cancel)
};
OrderEndReading ReadOrderEnd(const VQS_OrderProgress& progress, std::uint32_t copies);

// What the print server tells of an order when it is asked again (`told`)
// taken into what the follow counted (`progress`): each count the larger,
// the order's completion as the server tells it now (an order it still
// prints has not ended, whatever completion came before).
void TakeOrderTold(VQS_OrderProgress* progress, const VQS_OrderProgress& told);

// ---- A document's copies over its rounds ----

// How many rounds in a row may end with no copy cut (every copy ended in a
// fault at the printer) before the job gives up, its deadline not reached.
inline constexpr int kFruitlessRounds = 3;

// The order a document's copies from `from` on (in the order the printer
// cuts them: each page file's `copies` copies in turn) become: the rest of
// a page file's copies, or every copy of the page files left.
struct OrderPart {
  std::vector<int> files;  // page files, from 1
  std::uint32_t copies = 0;
  std::uint32_t length() const { return static_cast<std::uint32_t>(files.size()) * copies; }
  bool operator==(const OrderPart&) const = default;
};
OrderPart PartFrom(std::uint32_t from, std::uint32_t files, std::uint32_t copies);

// An order whose hand-over's answer was lost may hold fewer copies than the
// `length` asked (nvsd stopped while it queued them): those count as
// cancelled, and the order's end says why (unless it names a failure; never
// by the print server's order id, which means nothing to a lab).
void CountAdoptedOrder(OrderEnd* end, std::uint32_t length);

// How one order of a document ended, as the document's rounds see it.
struct RoundEnd {
  // Another order prints the document's copies not cut (or the copies after
  // this order's), should the job's deadline not have passed (past it, the
  // document ends with the deadline as its failure).
  bool goesOn = false;
  // The document's end should this round be its last.
  OrderEnd document;
};

// A document of `files` page files, `copies` copies each, printed by one
// order or more: copies that a fault at the printer ended are handed over
// again as an order of their own (PartFrom), each copy cut once.
class DocumentRounds {
 public:
  DocumentRounds(std::uint32_t files, std::uint32_t copies) : files_(files), copies_(copies) {}

  // The document's copies.
  std::uint32_t total() const { return files_ * copies_; }
  // Its copies cut so far, in the order the printer cuts them.
  std::uint32_t cut() const { return from_; }
  // The copies not cut: the next round's order.
  OrderPart Rest() const { return PartFrom(from_, files_, copies_); }

  // The round follows an order the document became before the scheduler
  // ran the job again, which begins after `from` copies cut.
  void FollowFrom(std::uint32_t from) { from_ = std::min(from, total()); }

  // The round's order of `length` copies ended as `order` (again: its
  // copies not cut may be printed by a new order; cancelled: the job was
  // stopped).
  RoundEnd End(const OrderEnd& order, std::uint32_t length, bool again, bool cancelled);

 private:
  std::uint32_t files_ = 0;
  std::uint32_t copies_ = 0;
  std::uint32_t from_ = 0;
  int fruitless_ = 0;  // rounds in a row that cut no copy
};

// ---- The job's documents ----

// The job's documents' ends summed into the job's.
class JobTotals {
 public:
  // Adds a document's end; whether the job goes on to its next document
  // (only after one printed in full, the job not stopped).
  bool Add(const OrderEnd& document, bool cancelled);
  const OrderEnd& total() const { return total_; }

 private:
  OrderEnd total_;
};

// ---- The sheets told to the scheduler ----

// The job's sheets as the backend tells them: "PAGE: n 1" per copy cut
// (copies counted from 1 over all the job's documents), or, for a job its
// user restarted after it ended (the scheduler keeps the sheets it counted
// then), "PAGE: total n" counted from this run's first copy. A job the
// scheduler runs again keeps the sheets it counted: those copies are not
// told again.
class SheetTally {
 public:
  explicit SheetTally(bool totals = false) : totals_(totals) {}

  // The sheets the scheduler had counted for the job when this run began.
  void SetCounted(std::uint32_t sheets) { counted_ = sheets; }
  // Copies of the job's orders before the one that prints now were cut.
  void AddCut(std::uint32_t copies) { cutBefore_ += copies; }
  std::uint32_t cutBefore() const { return cutBefore_; }

  // The line for the current order's copy `n` (from 1) cut; none when the
  // scheduler counted it already.
  std::optional<SchedulerLine> Cut(std::uint32_t n) const;
  // The job's sheets as one total once the current order ended with `cut`
  // copies cut, never below what the scheduler counted.
  SchedulerLine Total(std::uint32_t cut) const;

 private:
  bool totals_ = false;
  std::uint32_t counted_ = 0;
  std::uint32_t cutBefore_ = 0;
};

}  // namespace qx770::printfilter
