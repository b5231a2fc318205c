// A fresh Orvane on a temporary root against what a hostile local program can
// do over loopback: a flood of idle connections, connections stalled in the
// middle of a header, refusals to a reply port that never accepts, a flood of
// frames, and the take-over of a port the server let go. For each, while it
// goes on, a well-behaved client asks for a status again and again; the
// table gives the round trip of those probes (p50 and max, and their ratio
// to the idle server's in the same run), Orvane's resident memory, threads
// and descriptors, and whether every probe was answered. Every wait has a
// bound; the run takes about a minute.
//
//   bench_hostile [probes per attack, default 30]
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "temp_root.h"
#include "test_client.h"

namespace {

using namespace qx770::test;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;
constexpr std::size_t kFlood = 1100;
const Bytes kStatusBody = U32s({2, 7});

struct ProcessFigures {
  long rssKb = 0;
  long threads = 0;
  long descriptors = 0;
};

ProcessFigures Figures(pid_t pid) {
  ProcessFigures f;
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto field = [&](const char* key) {
    auto at = status.find(key);
    return at == std::string::npos ? -1L : std::atol(status.c_str() + at + std::string(key).size());
  };
  f.rssKb = field("VmRSS:");
  f.threads = field("Threads:");
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++f.descriptors;
  return f;
}

struct Row {
  std::string attack;
  double p50Ms = 0, maxMs = 0;
  ProcessFigures figures;
  int answered = 0, asked = 0;
  std::string note;
};

class Bench {
 public:
  explicit Bench(int probes) : probes_(probes) {}

  bool Start() {
    orvane_ = std::make_unique<OrvaneProcess>();
    port_ = orvane_->WaitPublished(kWaitMs);
    if (port_ == 0 || !orvane_->WaitServing(root_.LogDir(), kWaitMs)) {
      std::fprintf(stderr, "hostile: Orvane did not start:\n%s\n", orvane_->Stderr().c_str());
      return false;
    }
    return client_.Start();
  }

  // Probes while the attack set up before goes on.
  Row Measure(const std::string& attack) {
    Row row;
    row.attack = attack;
    std::vector<double> ms;
    for (int i = 0; i < probes_; ++i) {
      auto t0 = Clock::now();
      bool ok = AskUnopenedStatus(client_, port_, kWaitMs);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      row.answered += ok ? 1 : 0;
      ++row.asked;
    }
    std::sort(ms.begin(), ms.end());
    row.p50Ms = ms[ms.size() / 2];
    row.maxMs = ms.back();
    row.figures = Figures(orvane_->pid());
    return row;
  }

  // Waits until the server holds about as many descriptors as it will for
  // the flood (it stops growing for a second), at most a minute.
  void Settle() {
    long last = -1;
    auto stableSince = Clock::now();
    auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end) {
      long now = Figures(orvane_->pid()).descriptors;
      if (now != last) {
        last = now;
        stableSince = Clock::now();
      } else if (Clock::now() - stableSince > std::chrono::seconds(1)) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Row ConnectionFlood(bool halfFrames) {
    std::vector<std::unique_ptr<RawConnection>> flood;
    const Bytes frame = EncodeFrame(0, MCD_MAIN_RQ_PRNSTS, kStatusBody);
    std::size_t connected = 0;
    for (std::size_t i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<RawConnection>());
      if (!flood.back()->Connect(port_)) continue;
      ++connected;
      if (halfFrames) flood.back()->Write(frame.data(), 4);
    }
    Settle();
    Row row = Measure(halfFrames ? "half-frame connections" : "idle connections");
    row.note = std::to_string(connected) + " connections";
    flood.clear();
    Settle();
    return row;
  }

  Row BlockedReplyPort() {
    Listener stuck(0);
    stuck.Fill();
    RawConnection attacker;
    Bytes frames;
    for (int i = 0; i < 300; ++i) {
      Bytes f = EncodeFrame(stuck.port(), MCD_MAIN_RQ_PRNSTS, kStatusBody);
      frames.insert(frames.end(), f.begin(), f.end());
    }
    if (!attacker.Connect(port_) || !attacker.Write(frames)) return {"blocked reply port", 0, 0, {}, 0, 0, "not sent"};
    Row row = Measure("blocked reply port");
    row.note = "300 refusals to a full accept queue";
    return row;
  }

  Row FloodOfFrames() {
    FrameFlood flood(port_);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Clock::now();
    Row row = Measure("flood of frames");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    long during = flood.written();
    flood.Stop();
    char note[96];
    std::snprintf(note, sizeof note, "%ld frames written, ~%.0f/s", during, during / std::max(s, 0.001));
    row.note = note;
    return row;
  }

  Row PortTakeover() {
    Row fail{"port takeover", 0, 0, {}, 0, 0, ""};
    Listener replies;
    RawConnection attacker;
    if (!attacker.Connect(port_) ||
        !attacker.Write(EncodeFrame(replies.port(), MCD_MAIN_RQ_PRNSTS, kStatusBody))) {
      fail.note = "could not ask";
      return fail;
    }
    int accepted = replies.Accept(kWaitMs);
    unsigned short learned = accepted >= 0 ? PeerPort(accepted) : 0;
    if (accepted >= 0) ::close(accepted);
    UnusedPort closed;
    attacker.Write(EncodeFrame(closed.port(), MCD_MAIN_RQ_PRNSTS, kStatusBody));
    RawConnection intruder;
    bool bound = learned != 0 && WaitUntil([&] { return intruder.ConnectFrom("127.0.0.1", learned, port_); }, 10000);
    if (bound) intruder.Write(EncodeFrame(0, MCD_MAIN_NT_FORCETERM, U32s({0})));
    bool ignored = WaitUntil(
        [&] {
          return ProcessLog(root_.LogDir(), orvane_->pid()).find("from outside the process ignored") !=
                 std::string::npos;
        },
        5000);
    Row row = Measure("port takeover");
    row.note = !bound ? "port not bound (kept by the server)"
                      : ignored ? "forged termination logged and ignored" : "forged termination not logged";
    if (!orvane_->Running()) row.note += "; SERVER ENDED";
    return row;
  }

  // SIGTERM while refusals to a full accept queue keep the main thread busy:
  // the time until the process has ended, and its exit status.
  std::string Termination(int& status) {
    std::vector<std::unique_ptr<Listener>> stuck;
    RawConnection attacker;
    attacker.Connect(port_);
    for (int i = 0; i < 30; ++i) {
      stuck.push_back(std::make_unique<Listener>(0));
      stuck.back()->Fill();
      attacker.Write(EncodeFrame(stuck.back()->port(), MCD_MAIN_RQ_PRNSTS, kStatusBody));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t0 = Clock::now();
    orvane_->Kill(SIGTERM);
    status = orvane_->Wait(60000);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    char text[160];
    std::snprintf(text, sizeof text, "SIGTERM with the main thread busy: ended after %.0f ms, exit status %d", ms,
                  status);
    return text;
  }

 private:
  int probes_;
  TempRoot root_{true};
  std::unique_ptr<OrvaneProcess> orvane_;
  unsigned short port_ = 0;
  TestClient client_;
};

void Print(const Row& r, const Row& idle) {
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-24s %8.2f %8.2f %7.1fx %7.1fx %8.1f %7ld %7ld %6d/%-3d %s\n", r.attack.c_str(), r.p50Ms, r.maxMs,
              ratio(r.p50Ms, idle.p50Ms), ratio(r.maxMs, idle.maxMs), r.figures.rssKb / 1024.0, r.figures.threads,
              r.figures.descriptors, r.answered, r.asked, r.note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int probes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  if (!AllowDescriptors(kFlood + 512)) {
    std::fprintf(stderr, "hostile: cannot raise the descriptor limit to %zu\n", kFlood + 512);
    return 1;
  }
  Bench bench(probes);
  if (!bench.Start()) return 1;
  std::printf("%-24s %8s %8s %8s %8s %8s %7s %7s %10s %s\n", "attack", "p50 ms", "max ms", "p50/idle",
              "max/idle", "RSS MB", "threads", "fds", "answered", "");
  Row idle = bench.Measure("idle server");
  Print(idle, idle);
  Print(bench.ConnectionFlood(false), idle);
  Print(bench.ConnectionFlood(true), idle);
  Print(bench.BlockedReplyPort(), idle);
  Print(bench.PortTakeover(), idle);
  // Last: the server may still be working through the flood when it ends.
  Print(bench.FloodOfFrames(), idle);
  int status = -1;
  std::printf("%s\n", bench.Termination(status).c_str());
  // The figures under attack are for reading; a server that does not answer
  // while idle or does not end cleanly on SIGTERM fails the bench.
  if (idle.asked == 0 || idle.answered < idle.asked) {
    std::fprintf(stderr, "bench_hostile: FAILED: the idle server answered %d of %d probes\n", idle.answered,
                 idle.asked);
    return 1;
  }
  if (status != 0) {
    std::fprintf(stderr, "bench_hostile: FAILED: Orvane %s after SIGTERM\n",
                 status < 0 ? "did not end within 60 s" : ("ended with status " + std::to_string(status)).c_str());
    return 1;
  }
  return 0;
}
