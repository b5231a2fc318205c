/*
 * Turns raw printer notices into running counts for one order, then carries those counts up to the
 * document, the job and the scheduler's page lines. NoticeOf decodes a notice, CountNotice adds it
 * to the progress, and ReadOrderEnd judges that progress, which CountCutsTold and TakeOrderTold
 * can correct from the print server's later figures. An order's end then passes through
 * DocumentRounds::End, whose document result is in the form JobTotals::Add sums. DocumentRounds
 * keeps its position between calls, so End must be called once per order, in printing order.
 */
#include "job_accounting.h"

#include <cstring>

namespace qx770::printfilter {

OrderNotice NoticeOf(const VQS_Notice& notice) {
  OrderNotice n;
  // The length is checked before the body is copied into a local struct, so a short notice is
  // never read past its end; it falls through and keeps the default kind, other.
  if (notice.code == VQS_NT_CMPLT && notice.length >= sizeof(VQS_NtCmplt)) {
    VQS_NtCmplt c;
    std::memcpy(&c, notice.body, sizeof c);
    n.kind = c.kind == VQS_CMPLT_ORDER ? OrderNotice::Kind::orderDone : OrderNotice::Kind::copyDone;
    n.id = c.id;
    n.result = c.result;
  } else if (notice.code == VQS_NT_EVENT && notice.length >= sizeof(VQS_NtEvent)) {
    VQS_NtEvent e;
    std::memcpy(&e, notice.body, sizeof e);
    n.kind = OrderNotice::Kind::event;
    n.order = EventOrder(e);
    n.raised = e.kind == 1;
    n.code = e.eventCode;
    n.eventId = e.eventId;
  }
  return n;
}

void CountNotice(const OrderNotice& notice, std::uint32_t orderId, VQS_OrderProgress* progress, OwnEvents* events) {
  switch (notice.kind) {
    case OrderNotice::Kind::orderDone:
      if (notice.id == orderId) {
        progress->ended = 1;
        progress->result = notice.result;
      }
      break;
    case OrderNotice::Kind::copyDone:
      switch (notice.result) {
        // A sent copy has not ended: the sums of ended copies in ReadOrderEnd and TakeOrderTold
        // leave this count out.
        case VQS_RESULT_SENT: ++progress->sent; break;
        case VQS_RESULT_PRINTED: ++progress->printed; break;
        case VQS_RESULT_CANCELLED: ++progress->cancelled; break;
        default: ++progress->failed; break;
      }
      break;
    case OrderNotice::Kind::event:
      if (notice.order != orderId) break;
      // A code raised again replaces the stored id, so the answer goes to the latest event;
      // clearing a code that is not stored does nothing.
      if (notice.raised) (*events)[notice.code] = notice.eventId;
      else events->erase(notice.code);
      break;
    case OrderNotice::Kind::other: break;
  }
}

std::uint32_t CountCutsTold(VQS_OrderProgress* progress, std::uint32_t told) {
  if (told <= progress->printed) return 0;
  const std::uint32_t more = told - progress->printed;
  // Copies move from failed to printed, so the sum of ended copies stays right. With printed 3,
  // failed 2 and told 5, two move: failed 0, printed 5. The min keeps the unsigned count from
  // wrapping when fewer had failed.
  progress->failed -= std::min(progress->failed, more);
  progress->printed = told;
  return more;
}

std::uint32_t CutAfterServerStop(std::uint32_t printed, std::uint32_t printedAtStart, std::uint32_t cuts,
                                 std::uint32_t copies) {
  // With 2 counted, 1 cut at the start, 4 cuts since and 4 copies, 1 + 4 is capped to 4, and 4
  // beats the 2 counted.
  return std::max(printed, std::min(copies, printedAtStart + cuts));
}

OrderEndReading ReadOrderEnd(const VQS_OrderProgress& progress, std::uint32_t copies) {
  if (!progress.ended) return OrderEndReading::printing;
  // An order ends printed, in an error or cancelled; a copy's result (sent)
  // or an unknown one is no order's end.
  if (progress.result != VQS_RESULT_PRINTED && progress.result != VQS_RESULT_ERROR &&
      progress.result != VQS_RESULT_CANCELLED)
    return OrderEndReading::notTold;
  // Summed in 64 bits so that three 32-bit counts cannot wrap and look smaller than the order.
  const std::uint64_t told = std::uint64_t{progress.printed} + progress.failed + progress.cancelled;
  if (told < copies) return OrderEndReading::notTold;
  if (progress.result == VQS_RESULT_PRINTED && progress.printed >= copies && progress.failed == 0 &&
      progress.cancelled == 0)
    return OrderEndReading::cut;
  return OrderEndReading::ended;
}

void TakeOrderTold(VQS_OrderProgress* progress, const VQS_OrderProgress& told) {
  const auto ends = [](const VQS_OrderProgress& p) { return std::uint64_t{p.printed} + p.failed + p.cancelled; };
  // The server's count of the order is the whole of it (its copies from the
  // order's start on, those an unplugged printer cut counted printed since);
  // a count that tells less than the follow heard (never a copy told cut)
  // leaves the follow's.
  if (told.printed >= progress->printed && ends(told) >= ends(*progress)) {
    progress->printed = told.printed;
    progress->failed = told.failed;
    progress->cancelled = told.cancelled;
  }
  progress->sent = std::max(progress->sent, told.sent);
  // This may go from ended back to not ended, and the result is then reset to 0 so that no stale
  // one is read.
  progress->ended = told.ended;
  progress->result = told.ended ? told.result : 0;
}

OrderPart PartFrom(std::uint32_t from, std::uint32_t files, std::uint32_t copies) {
  OrderPart part;
  // `copies` must not be 0. With 3 files of 4 copies, from 5 gives file 2 alone with 3 copies, and
  // from 4 gives files 2 and 3 with 4 each. From 12 gives no files, so a length of 0.
  const std::uint32_t file = from / copies, done = from % copies;
  part.copies = done != 0 ? copies - done : copies;
  for (std::uint32_t f = file; f < (done != 0 ? file + 1 : files); ++f) part.files.push_back(static_cast<int>(f) + 1);
  return part;
}

void CountAdoptedOrder(OrderEnd* end, std::uint32_t length) {
  if (end->copies >= length) return;
  // The shortfall is added before `copies` is raised, since it is computed from the old value: 3
  // copies of 5 asked adds 2 cancelled.
  end->cancelled += length - end->copies;
  end->copies = length;
  if (end->failure.empty()) end->failure = "The print-path service stopped while it queued the job's order";
}

RoundEnd DocumentRounds::End(const OrderEnd& order, std::uint32_t length, bool again, bool cancelled) {
  const std::uint32_t total = this->total();
  OrderEnd e = order;
  // The copies of the document not in this order (those after a page's
  // last copies printed again).
  const std::uint32_t before = from_;
  // Compared before subtracting, because the unsigned difference would wrap when the order reaches
  // the document's end.
  const std::uint32_t rest = total > before + length ? total - before - length : 0;
  from_ = before + e.cut;
  const bool clean = e.cut == e.copies && e.failed == 0 && e.cancelled == 0 && e.failure.empty() &&
                     !e.cancelledByUser && !e.cancelledAtPrinter && !e.lost && !e.serverStopped;
  // A printer that fails every copy: the job gives up after a few rounds
  // that cut nothing, its deadline not reached.
  fruitless_ = from_ == before ? fruitless_ + 1 : 0;
  if (again && from_ < total && fruitless_ >= kFruitlessRounds) {
    // Clearing `again` also sends the document's end through the branch below that keeps the
    // failed and cancelled counts.
    again = false;
    e.fault += (e.fault.empty() ? "" : "; ") + std::string("it failed the job's copies ") +
               std::to_string(kFruitlessRounds) + " times in a row";
  }
  RoundEnd round;
  round.goesOn = !cancelled && ((again && from_ < total) || (clean && rest > 0));
  // The document's end: its copies, those cut over all its orders.
  OrderEnd& end = round.document;
  end = e;
  if (again) {
    // Copies this order failed or cancelled are still open for a new order, so they are not yet
    // counted as lost; the gap between `copies` and `cut` shows them.
    end.failed = 0;
    end.cancelled = 0;
    end.fault.clear();
    end.cancelledByUser = cancelled && from_ < total;
    end.copies = std::max(total, from_);
  } else {
    end.copies = before + e.copies + rest;
    // Copies no order will print now count as cancelled. With 6 in all, 1 cut before, and an order
    // of 2 that cut 1 and failed 1, the rest is 3: cut 2, failed 1, cancelled 3.
    if (rest > 0 && !clean) end.cancelled += rest;
  }
  end.cut = from_;
  return round;
}

bool JobTotals::Add(const OrderEnd& end, bool cancelled) {
  total_.copies += end.copies;
  total_.cut += end.cut;
  total_.failed += end.failed;
  total_.cancelled += end.cancelled;
  total_.cancelledByUser = total_.cancelledByUser || end.cancelledByUser;
  total_.cancelledAtPrinter = total_.cancelledAtPrinter || end.cancelledAtPrinter;
  total_.lost = total_.lost || end.lost;
  total_.serverStopped = total_.serverStopped || end.serverStopped;
  // The latest text that is not empty wins, so a later document without a fault does not erase an
  // earlier one's.
  if (!end.fault.empty()) total_.fault = end.fault;
  if (!end.failure.empty()) total_.failure = end.failure;
  // Judged on this document alone, not on the totals. A fault text by itself does not stop the job
  // if every copy was cut.
  return !(end.cut != end.copies || end.cancelledByUser || end.cancelledAtPrinter || end.lost || end.serverStopped ||
           !end.failure.empty() || cancelled);
}

std::optional<SchedulerLine> SheetTally::Cut(std::uint32_t n) const {
  const std::uint32_t copy = cutBefore_ + n;
  // With 4 cut before and 5 counted, copy 1 is sheet 5 and gives no line; copy 2 gives "6 1", or
  // "total 6" with totals.
  if (copy <= counted_) return std::nullopt;
  return SchedulerLine{Keyword::page, totals_ ? "total " + std::to_string(copy) : std::to_string(copy) + " 1"};
}

SchedulerLine SheetTally::Total(std::uint32_t cut) const {
  return {Keyword::page, "total " + std::to_string(std::max(counted_, cutBefore_ + cut))};
}

}  // namespace qx770::printfilter
