// One client process of the soak: through the client library it opens its
// printers and runs, on a thread per printer, orders of 1-5 prints of 1-3
// copies, some of them express, some raised to express while they run; one
// more thread hears every notice. Everything it was told goes, one line at
// a time, to a journal that survives the process being killed:
//
//   MS open P H | MS openfail P RC
//   MS order P H O PRIORITY ASKED | MS orderfail P H RC ASKED   (ASKED: when the request went)
//   MS accepted P H O ID COPIES | MS refused P H O RC
//   MS express P H O RC | MS endorder P H O RC
//   MS cancel P H O ID RC | MS cancelorder P H O RC
//   MS pause P H RC | MS resume P H RC
//   MS force P H EVENT RC         (a paper mismatch answered: print anyway)
//   MS decline P H EVENT RC       (a paper mismatch declined, after a cancel of
//                                  this client's oldest print on other paper)
//   MS copy P H ID RESULT | MS ordercmplt P H O RESULT   (notices)
//   MS sent P H ID                                      (notice: a copy went)
//   MS issued | MS done WAITING
//
// A cancel line is written before the request goes (a completion may come
// before its reply) with RC -1, and again with the reply's result.
//
// MS is CLOCK_MONOTONIC in milliseconds (shared with the driver).
//
//   soak_client JOURNAL SEED PHOTOS ORDERS ORDER_MS WAIT_MS IN_FLIGHT
//               IN_FLIGHT_WAIT_MS P [P...]
//
// Some prints ask for another paper than the loaded roll's; the mismatch
// question is answered "print anyway", or now and then declined: the client
// then cancels its oldest print on other paper that has not ended. Some prints and some whole orders are
// cancelled at random moments, and a printer is paused for a while now and
// then.
//
// It starts orders for ORDER_MS, each only once at most IN_FLIGHT of its
// copies are still under way (or IN_FLIGHT_WAIT_MS has passed); then it waits (WAIT_MS from its start at
// most) until every accepted copy has ended, closes its printers and the
// library and exits 0.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "soak_outstanding.h"
#include "vqs.hpp"

namespace {

using qx770::soak::Outstanding;

long long NowMs() { return qx770::soak::MonotonicMs(); }

int g_journal = -1;

// The event that asks whether a print is printed on paper it does not suit.
constexpr std::uint32_t kPaperMismatch = 0x50210001u;

// One line, written whole with one write so that a kill loses no half line.
void Journal(const char* format, ...) {
  char line[256];
  int n = std::snprintf(line, sizeof line, "%lld ", NowMs());
  va_list ap;
  va_start(ap, format);
  n += std::vsnprintf(line + n, sizeof line - static_cast<std::size_t>(n) - 1, format, ap);
  va_end(ap);
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  if (::write(g_journal, line, static_cast<std::size_t>(n)) != n) std::fprintf(stderr, "soak_client: journal write\n");
}

struct Options {
  struct Photo {
    std::string path;
    std::uint32_t width, height, dpi;
  };
  std::vector<Photo> photos;
  unsigned orders = 0;
  long long orderMs = 0, waitMs = 0, inFlightWaitMs = 0;
  long inFlight = 0;
};

// The cancel is journaled before it goes: its copies' completions may come
// before its reply.
void CancelPrint(unsigned p, std::uint32_t h, std::uint32_t orderId, std::uint32_t printId) {
  Journal("cancel %u %u %u %u -1", p, h, orderId, printId);
  Journal("cancel %u %u %u %u %d", p, h, orderId, printId, vqsCancel(h, orderId, printId, 0));
}

void RunPrinter(unsigned p, const Options& o, unsigned seed, Outstanding& out, long long deadline) {
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::uint32_t h = 0;
  int rc = VQS_E_TIMEOUT;
  // A printer just re-attached may refuse for a while; try again.
  while (NowMs() < deadline && (rc = vqsOpenPrinter(p, &h)) != VQS_OK)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (rc != VQS_OK) {
    Journal("openfail %u %d", p, rc);
    return;
  }
  Journal("open %u %u", p, h);
  for (unsigned n = 0; n < o.orders && NowMs() < deadline; ++n) {
    // Keep a few copies in flight per printer, not the whole run at once.
    out.WaitAtMost(o.inFlight, std::min(deadline, NowMs() + o.inFlightWaitMs));
    std::uint32_t priority = pick(0, 4) == 0 ? 2 : 0;
    std::uint32_t orderId = 0;
    const long long asked = NowMs();
    rc = vqsStartOrder(h, &orderId, priority);
    if (rc != VQS_OK) {
      Journal("orderfail %u %u %d %lld", p, h, rc, asked);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 200)));
      continue;
    }
    Journal("order %u %u %u %u %lld", p, h, orderId, priority, asked);
    // Now and then the printer is held for a while (its other hosts' prints
    // wait too) and let go again.
    if (pick(0, 19) == 0) {
      Journal("pause %u %u %d", p, h, vqsPrintControl(h, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(100, 1500)));
      Journal("resume %u %u %d", p, h, vqsPrintControl(h, 2));
    }
    int prints = pick(1, 5);
    std::vector<std::uint32_t> accepted;
    int raiseAt = priority == 0 && pick(0, 3) == 0 ? pick(0, prints) : -1;
    for (int k = 0; k < prints; ++k) {
      if (k == raiseAt) Journal("express %u %u %u %d", p, h, orderId, vqsChangePriority(h, orderId));
      const Options::Photo& photo = o.photos[static_cast<std::size_t>(pick(0, static_cast<int>(o.photos.size()) - 1))];
      const std::uint32_t size = photo.width * photo.height * 3;
      VQS_Picture picture{};
      // Every photograph is a 4R print (152 x 102 mm sheet), as a kiosk orders it.
      const std::int32_t sizeB = 1520, sizeA = 1020;
      rc = vqsConvertPictureSizeForDriver(h, sizeA, sizeB, 1, 1, static_cast<std::int32_t>(photo.dpi),
                                          VQS_Margins{0, 0, 0, 0}, &picture);
      VQS_PrintRequest request{};
      if (rc == VQS_OK) {
        picture.pixelWidth = static_cast<std::int32_t>(photo.width);
        picture.pixelHeight = static_cast<std::int32_t>(photo.height);
        vqs::RequestFromPicture(picture, photo.path.c_str(), size, 0, request);
      } else {
        // The roll is not known (the printer is away): a plain request.
        std::snprintf(request.imageFileName, sizeof request.imageFileName, "%s", photo.path.c_str());
        request.imageSourceParam = size;
        request.imageWidthPixel = request.sheetWidthPixel = photo.width;
        request.imageFeedPixel = request.sheetFeedPixel = photo.height;
        request.dpi = photo.dpi;
        request.imageAngle = 1;
      }
      request.orderId = orderId;
      request.imageSourceType = 2;
      request.copies = static_cast<std::uint32_t>(pick(1, 3));
      // Some prints ask for another paper (matte) than the roll's (glossy):
      // the owner is asked whether to print them anyway.
      request.paperType = pick(0, 24) == 0 ? 3 : 1;
      request.imageQuality = 1;
      request.autoPaperFit = 1;
      request.cutNumber = 1;
      request.resoConvMethod = 1;
      request.border = 1;
      request.fullBleedMode = 1;
      std::uint32_t printId = 0;
      // A copy's notice may come before the reply: Outstanding counts it.
      rc = vqsStartPrint(h, &request, &printId);
      if (rc == VQS_OK) {
        out.Add(p, printId, request.copies);
        if (request.paperType != 1) out.AddOtherPaper(p, orderId, printId);
        Journal("accepted %u %u %u %u %u", p, h, orderId, printId, request.copies);
        accepted.push_back(printId);
      } else {
        Journal("refused %u %u %u %d", p, h, orderId, rc);
      }
      if (pick(0, 2) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(1, 50)));
    }
    // A print of the order taken back before the order ends.
    if (!accepted.empty() && pick(0, 11) == 0) {
      if (pick(0, 1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(1, 300)));
      CancelPrint(p, h, orderId, accepted[static_cast<std::size_t>(pick(0, static_cast<int>(accepted.size()) - 1))]);
    }
    rc = vqsEndOrder(h, orderId);
    if (rc == VQS_OK) out.OrderEnded(p, orderId);
    Journal("endorder %u %u %u %d", p, h, orderId, rc);
    // The whole order taken back, at once or a little later.
    if (!accepted.empty() && pick(0, 15) == 0) {
      if (pick(0, 1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(1, 500)));
      Journal("cancelorder %u %u %u -1", p, h, orderId);
      Journal("cancelorder %u %u %u %d", p, h, orderId, vqsCancel(h, orderId, 0, 0));
    }
  }
  // Closed at the end of the process (after the waits), with force.
  (void)h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(stderr,
                 "usage: soak_client JOURNAL SEED PHOTOS ORDERS ORDER_MS WAIT_MS IN_FLIGHT IN_FLIGHT_WAIT_MS P [P...]\n");
    return 1;
  }
  g_journal = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_journal < 0) {
    std::perror(argv[1]);
    return 1;
  }
  unsigned seed = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  Options o;
  {
    // PHOTOS: the sample photographs' list (name, width, height, dpi a line)
    // beside their raw RGB files.
    const std::string list = argv[3];
    const std::string folder = list.substr(0, list.find_last_of('/') + 1);
    std::ifstream in(list);
    std::string name;
    std::uint32_t w, hgt, dpi;
    while (in >> name >> w >> hgt >> dpi)
      if (w > 0 && hgt > 0 && dpi > 0) o.photos.push_back({folder + name + ".rgb", w, hgt, dpi});
    if (o.photos.empty()) {
      std::fprintf(stderr, "soak_client: no photograph listed in %s\n", list.c_str());
      return 1;
    }
  }
  o.orders = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  o.orderMs = std::strtoll(argv[5], nullptr, 10);
  o.waitMs = std::strtoll(argv[6], nullptr, 10);
  std::vector<unsigned> printers;
  o.inFlight = std::strtol(argv[7], nullptr, 10);
  o.inFlightWaitMs = std::strtoll(argv[8], nullptr, 10);
  for (int i = 9; i < argc; ++i) printers.push_back(static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10)));

  vqs::Session session;
  if (!session.ok()) {
    Journal("openfail 0 %d", session.result());
    return 2;
  }
  vqsSetTimeout(20000);
  const long long orderUntil = NowMs() + o.orderMs, deadline = NowMs() + o.waitMs;
  Outstanding out;
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    std::mt19937 rng(seed * 7u + 3u);
    auto notice = std::make_unique<VQS_Notice>();
    while (!stop) {
      if (vqsWaitNotice(0, 200, notice.get()) != VQS_OK) continue;
      if (notice->code == VQS_NT_EVENT && notice->length >= sizeof(VQS_NtEvent)) {
        VQS_NtEvent e;
        std::memcpy(&e, notice->body, sizeof e);
        // A print on the printer does not suit the loaded paper. Every host
        // of the printer is asked (the question does not say whose print it
        // is); the first answer counts, later ones are refused. Declining
        // leaves the print waiting: a client that declines takes back its
        // oldest print on other paper (the one asked about, when it is this
        // client's), which also ends the question when it was about it.
        if (e.kind != 1 || e.eventCode != kPaperMismatch) continue;
        std::uint32_t orderId = 0, printId = 0;
        if (std::uniform_int_distribution<int>(0, 2)(rng) == 0 && out.TakeOtherPaper(e.printerNo, &orderId, &printId)) {
          CancelPrint(e.printerNo, e.hPrinter, orderId, printId);
          Journal("decline %u %u %u %d", e.printerNo, e.hPrinter, e.eventId, vqsClearEvent(e.hPrinter, e.eventId, 1));
          continue;
        }
        Journal("force %u %u %u %d", e.printerNo, e.hPrinter, e.eventId, vqsClearEvent(e.hPrinter, e.eventId, 2));
        continue;
      }
      if (notice->code != VQS_NT_CMPLT || notice->length < sizeof(VQS_NtCmplt)) continue;
      VQS_NtCmplt c;
      std::memcpy(&c, notice->body, sizeof c);
      if (c.kind == VQS_CMPLT_COPY) {
        if (c.result == VQS_RESULT_SENT) {
          Journal("sent %u %u %u", c.printerNo, c.hPrinter, c.id);
          continue;
        }
        Journal("copy %u %u %u %u", c.printerNo, c.hPrinter, c.id, c.result);
        out.End(c.printerNo, c.id);
      } else {
        Journal("ordercmplt %u %u %u %u", c.printerNo, c.hPrinter, c.id, c.result);
        out.OrderCompleted(c.printerNo, c.id);
      }
    }
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < printers.size(); ++i)
    threads.emplace_back(RunPrinter, printers[i], o, seed * 31u + static_cast<unsigned>(i) + 1u, std::ref(out),
                         orderUntil);
  for (auto& t : threads) t.join();
  Journal("issued");
  out.WaitAtMost(0, deadline);
  stop = true;
  listener.join();
  Journal("done %ld", out.Left());
  return 0;  // the library's last close closes every handle with force
}
