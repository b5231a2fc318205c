#include "print_soak.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <tuple>

#include "job_requests.h"
#include "nsdk_ipc.h"

namespace qx770::test {

namespace {

using Id = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;  // hPrinter, orderId, printID

JobRqPrnReqSend Request(std::uint32_t h, std::uint32_t order, std::uint32_t print, std::uint32_t copies,
                        std::int32_t contrast) {
  JobRqPrnReqSend r = Print4R(h, order, print, copies);
  r.contrast = contrast;  // a change divides the printer job
  return r;
}

}  // namespace

// Sums the counts only; detached keeps its default in the result.
PrintSoakAccount::Printer PrintSoakAccount::Total() const {
  Printer t;
  for (const Printer& p : printers) {
    t.requested += p.requested;
    t.printed += p.printed;
    t.cancelled += p.cancelled;
    t.error += p.error;
    t.missing += p.missing;
    t.repeated += p.repeated;
    t.unknown += p.unknown;
    t.badResult += p.badResult;
    t.simPrints += p.simPrints;
  }
  return t;
}

PrintSoakAccount RunPrintSoak(PrintingRig& rig, const PrintSoakOptions& o) {
  std::mt19937_64 rng(o.seed);
  // n must be above 0, so maxPrintsPerOrder and maxCopies must be at least 1. One generator serves
  // all draws, so adding or moving a draw changes everything drawn after it for the same seed.
  auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const unsigned int printers = rig.printers();
  StandInMain& main = rig.Main();
  struct Sent {
    std::uint32_t order, print, copies;
  };
  std::vector<std::vector<Sent>> sent(printers);
  PrintSoakAccount account;
  account.printers.resize(printers);
  const auto start = std::chrono::steady_clock::now();

  // Needs at least one entry in the printer's list; the order sent just before provides it, as
  // each order has one print or more.
  auto randomCancel = [&](unsigned int p) {
    const std::uint32_t h = Handle(p);
    const auto& list = sent[p - 1];
    const Sent& any = list[below(static_cast<std::uint32_t>(list.size()))];
    switch (below(5)) {
      case 0:  // a print, perhaps printed already
        main.CancelPrint(p, h, any.order, any.print);
        break;
      case 1:  // the same print twice
        main.CancelPrint(p, h, any.order, any.print);
        main.CancelPrint(p, h, any.order, any.print);
        break;
      case 2:  // a print nobody asked for
        // Orders are numbered by round from 1, so 900 to 908 name none unless a printer gets that
        // many orders.
        main.CancelPrint(p, h, 900 + below(9), 1 + below(3));
        break;
      case 3:  // a whole order
        main.CancelOrder(p, h, any.order);
        break;
      default:  // an order nobody asked for
        main.CancelOrder(p, h, 950 + below(9));
        break;
    }
  };

  for (unsigned int round = 1; round <= o.ordersPerPrinter; ++round) {
    for (unsigned int p = 1; p <= printers; ++p) {
      const std::uint32_t h = Handle(p);
      const std::uint32_t prints = 1 + below(o.maxPrintsPerOrder);
      for (std::uint32_t i = 1; i <= prints; ++i) {
        const std::uint32_t copies = 1 + below(o.maxCopies);
        const std::int32_t contrast = below(4) == 0 ? 5 : 0;
        main.PrintRequest(p, Request(h, round, i, copies, contrast));
        sent[p - 1].push_back({round, i, copies});
      }
      main.EndOrder(p, h, round);
      // With a chance of 0.35, draws 0 to 349 out of 0 to 999 lead to a cancel.
      if (static_cast<double>(below(1000)) < o.cancelChance * 1000) randomCancel(p);
    }
    const unsigned int d = o.detachPrinter;
    // The middle round: 2 of 4, or 3 of 5.
    if (d >= 1 && d <= printers && round == (o.ordersPerPrinter + 1) / 2) {
      // Unplugged while it prints, and plugged in again.
      account.printers[d - 1].detached = true;
      main.WaitUntil([&] { return rig.SimPrints(d) > 0; }, 20);
      // Counted before unplugging, so that notices from earlier on cannot satisfy the wait.
      const int offline = main.Count(d, MCD_USB_NT_OFFLINE);
      rig.SetAttached(d, false);
      if (!main.WaitUntil([&] { return main.Count(d, MCD_USB_NT_OFFLINE) > offline; }))
        account.note += "printer " + std::to_string(d) + " did not go offline; ";
      const int online = main.Count(d, MCD_USB_NT_ONLINE);
      rig.SetAttached(d, true);
      if (!main.WaitUntil([&] { return main.Count(d, MCD_USB_NT_ONLINE) > online; }))
        account.note += "printer " + std::to_string(d) + " did not come back; ";
    }
  }

  // Every request answered; the accepted copies.
  std::vector<std::map<Id, std::uint32_t>> accepted(printers);
  bool answered = main.WaitUntil(
      [&] {
        for (unsigned int p = 1; p <= printers; ++p)
          if (main.Count(p, MCD_JOB_RS_PRMREQ) < static_cast<int>(sent[p - 1].size())) return false;
        return true;
      },
      o.waitSeconds);
  if (!answered) account.note += "print requests not all answered; ";
  for (unsigned int p = 1; p <= printers; ++p) {
    std::map<Id, std::uint32_t> copies;
    for (const Sent& s : sent[p - 1]) copies[{Handle(p), s.order, s.print}] = s.copies;
    for (const Frame& f : main.Frames(p, MCD_JOB_RS_PRMREQ)) {
      const Id id{WordAt(f.body, 4), WordAt(f.body, 8), WordAt(f.body, 12)};
      // Only answers whose first word is 0 count, and as the map is keyed by id, a repeated answer
      // adds its copies once.
      if (WordAt(f.body, 0) == 0 && copies.count(id)) accepted[p - 1][id] = copies[id];
    }
    for (const auto& [id, n] : accepted[p - 1]) account.printers[p - 1].requested += n;
  }

  // Every accepted copy reported.
  account.complete = main.WaitUntil(
      [&] {
        for (unsigned int p = 1; p <= printers; ++p)
          if (main.Completions(p).size() < account.printers[p - 1].requested) return false;
        return true;
      },
      o.waitSeconds);
  account.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!account.complete) account.note += "copies without a completion after " + std::to_string(o.waitSeconds) + " s; ";
  // A notice that would come twice comes now.
  main.WaitUntil([] { return false; }, 1);

  for (unsigned int p = 1; p <= printers; ++p) {
    PrintSoakAccount::Printer& a = account.printers[p - 1];
    std::map<Id, std::uint32_t> got;
    for (const JobNtCmplt& c : main.Completions(p)) {
      const Id id{c.hPrinter, c.orderId, c.printID};
      // Covers refused requests too, since those never entered accepted.
      if (!accepted[p - 1].count(id)) {
        ++a.unknown;
        continue;
      }
      ++got[id];
      switch (c.uiResultCode) {
        case 0: ++a.printed; break;
        case 1: ++a.cancelled; break;
        case 2: ++a.error; break;
        default: ++a.badResult; break;
      }
    }
    // With 2 copies accepted, 1 completion gives 1 missing and 3 give 1 repeated; an id without
    // completions reads as 0. For each printer, printed + cancelled + error + badResult + missing
    // - repeated thus equals requested.
    for (const auto& [id, n] : accepted[p - 1]) {
      const std::uint32_t g = got[id];
      if (g < n) a.missing += n - g;
      if (g > n) a.repeated += g - n;
    }
    a.simPrints = rig.SimPrints(p);
  }
  return account;
}

}  // namespace qx770::test
