#include "soak_driver.h"

#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "sanitizer_build.h"
#include "temp_root.h"
#include "test_client.h"
#include "vqs.h"

namespace qx770::test {
namespace {

long long NowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return text;
}

int Sim(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string ignored;
  return RunProgram(BinDir() + "/qx770-sim", args, out ? out : &ignored);
}

ResourceSample Sample(pid_t pid, long long t0) {
  ResourceSample s;
  s.ms = NowMs() - t0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++s.fds;
    ::closedir(d);
  }
  return s;
}

// A host of the driver's own on every printer, for the queue snapshots.
class SnapshotHost {
 public:
  bool Start() {
    if (!client_.Start()) return false;
    port_ = TestClient::WaitForName("NSDK_IPC_MAIN", 10000);
    return port_ != 0;
  }
  // Asks printer p's job thread for its snapshot and reads the file:
  // (order, print) of each request still queued. False when not answered.
  bool Take(unsigned p, std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
    std::uint32_t& h = handles_[p];
    Frame reply;
    if (h == 0) {
      if (!Ask(nsdk::ipc::CodeForPrinter(MCD_MAIN_RQ_PRNOPEN, p), U32s({p, 0}), MCD_MAIN_RS_PRNOPEN, reply)) return false;
      if (U32At(reply.body, 0) != 0) return false;
      h = U32At(reply.body, 4);
    }
    if (!Ask(nsdk::ipc::CodeForPrinter(MCD_MAIN_RQ_SNAP, p), U32s({h}), MCD_MAIN_RS_SNAP, reply)) return false;
    if (reply.body.size() < 8 || U32At(reply.body, 0) != 0) return false;
    std::string file = ReadFile(nsdk::names::InstallDir() + Fmt("/que_snap_%02u.dat", p));
    constexpr std::size_t kRecord = 284;
    entries.clear();
    for (std::size_t at = 0; at + kRecord <= file.size(); at += kRecord) {
      std::uint32_t order, print;
      std::memcpy(&order, file.data() + at, 4);
      std::memcpy(&print, file.data() + at + 4, 4);
      entries.emplace_back(order, print);
    }
    return true;
  }
  void CloseAll() {
    Frame reply;
    for (auto& [p, h] : handles_)
      if (h != 0) Ask(nsdk::ipc::CodeForPrinter(MCD_MAIN_RQ_PRNCLOSE, p), U32s({h, 0}), MCD_MAIN_RS_PRNCLOSE, reply);
    handles_.clear();
  }

 private:
  bool Ask(unsigned short code, const Bytes& body, unsigned short replyCode, Frame& reply) {
    if (client_.Send(port_, code, body) != 0) return false;
    long long until = NowMs() + 10000;
    while (NowMs() < until)
      if (client_.Receive(reply, 500) && (reply.header.cmd & 0xF0FF) == (replyCode & 0xF0FF)) return true;
    return false;
  }
  TestClient client_;
  unsigned short port_ = 0;
  std::map<unsigned, std::uint32_t> handles_;
};

// What one client journal says.
struct Print {
  int client = 0;
  unsigned printer = 0, order = 0, id = 0, copies = 0;
  long long acceptedMs = 0;
  std::vector<std::pair<unsigned, long long>> ends;  // result, time
  unsigned sent = 0;  // copies the client was told went to the printer
};

struct ClientState {
  std::unique_ptr<ChildProcess> process;
  std::string journal;
  std::vector<unsigned> printers;
  bool killed = false;
  long long killedMs = 0;
};

struct FaultWindow {
  unsigned printer;  // 0: every printer
  long long fromMs, toMs;
  bool unplugged;    // the printer was off the bus
};

// An order as its client saw it: from when its start was asked for until
// the reply to its end came (open for good when it never ended).
struct OrderSpan {
  int client;
  long long askedMs, endedMs = LLONG_MAX;
};

// A place in the server's log (its files are named in the order they were
// started): the newest file and its size then.
struct LogMark {
  std::string file;
  std::uintmax_t size = 0;
};

std::vector<std::string> LogFiles(const std::string& logDir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(logDir, ec))
    // The server's own log files (the printers' temperature logs lie beside them).
    if (e.path().extension() == ".log" && e.path().filename().string().rfind("SDK_", 0) == 0)
      files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

LogMark MarkLog(const std::string& logDir) {
  LogMark m;
  auto files = LogFiles(logDir);
  if (!files.empty()) {
    std::error_code ec;
    m.file = files.back();
    m.size = std::filesystem::file_size(m.file, ec);
  }
  return m;
}

// Whether the log holds `text` after the mark.
bool LoggedSince(const std::string& logDir, const LogMark& mark, const std::string& text) {
  for (const auto& f : LogFiles(logDir)) {
    if (f < mark.file) continue;
    std::ifstream in(f, std::ios::binary);
    if (f == mark.file) in.seekg(static_cast<std::streamoff>(mark.size));
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (rest.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Percentile(std::vector<long long>& v, double q, double& out) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  out = static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]);
  return "";
}

}  // namespace

std::string SoakReport::Table() const {
  std::ostringstream o;
  o << Fmt("soak seed %u: %.1f s of load; %s\n", seed, loadSeconds,
           printing ? "the server printed" : "the server sent no print to the printers: queued copies ended by unplugging them");

  o << Fmt("  prints ordered %ld (%ld copies), refused requests %ld\n", printsOrdered, copiesOrdered, refused);
  o << Fmt("  order starts refused: %ld while another client's order was open, %ld while the printer was unplugged\n",
           orderRefusalsBusy, orderRefusalsOffline);
  auto result = [&](unsigned r) {
    auto it = copiesByResult.find(r);
    return it == copiesByResult.end() ? 0L : it->second;
  };
  o << Fmt("  copies completed: printed %ld, error %ld, cancelled %ld\n", result(VQS_RESULT_PRINTED),
           result(VQS_RESULT_ERROR), result(VQS_RESULT_CANCELLED));
  o << Fmt("  cancels: %ld of a print, %ld of a whole order; pauses %ld; paper mismatches printed anyway %ld, "
           "declined %ld\n",
           cancels, orderCancels, pauses, forcePrints, declines);
  o << "  printer       :";
  for (const auto& [p, n] : cutByPrinter) o << Fmt(" %4d", p);
  o << "\n  cut (printer) :";
  for (const auto& [p, n] : cutByPrinter) o << Fmt(" %4ld", n);
  o << "\n  printed (told):";
  for (const auto& [p, n] : cutByPrinter) {
    auto it = printedByPrinter.find(p);
    o << Fmt(" %4ld", it == printedByPrinter.end() ? 0L : it->second);
  }
  o << Fmt("\n  completions/s %.1f, request to completion p50 %.0f ms, p99 %.0f ms, snapshots %ld\n",
           completionsPerSecond, p50Ms, p99Ms, snapshots);
  o << Fmt("  start %.0f s, warm-up %.0f s, load %.0f s, drain %.0f s, checks after the drain %.0f s\n", startSeconds,
           warmUpSeconds - startSeconds, loadSeconds, drainSeconds, checkSeconds);
  o << Fmt("  Orvane        %10s %8s %6s\n", "RSS kB", "threads", "fds");
  o << Fmt("    idle        %10ld %8d %6d\n", idle.rssKb, idle.threads, idle.fds);
  o << Fmt("    peak        %10ld %8d %6d\n", peak.rssKb, peak.threads, peak.fds);
  o << Fmt("    final       %10ld %8d %6d\n", final.rssKb, final.threads, final.fds);
  o << Fmt("  faults injected: %zu\n", faults.size());
  o << Fmt("  accounting mismatches: %zu\n", mismatches.size());
  for (const auto& m : mismatches) o << "    " << m << "\n";
  for (const auto& b : boundProblems) o << "  bound: " << b << "\n";
  return o.str();
}

SoakReport RunSoak(const SoakConfig& c) {
  SoakReport report;
  report.seed = c.seed;
  std::mt19937 rng(c.seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto fail = [&](std::string text) {
    report.mismatches.push_back(std::move(text));
    return report;
  };

  const long long started = NowMs();
  TempRoot root(true);
  {
    // Every printer as the installed set-up's first one (a 152 mm roll of
    // paper 1), behind the USB 2.0 rate model.
    const std::string installed = ReadFile(root.InstallDir() + "/IOModules/QX770Sim.ini");
    const std::size_t first = installed.find("[PRINTER01]");
    if (first == std::string::npos) return fail("the simulator's set-up file has no printer");
    std::string sim = installed.substr(0, first), printers;
    const std::size_t rate = sim.find("\nRate=");
    if (rate == std::string::npos) return fail("the simulator's set-up file has no rate");
    sim.replace(rate + 6, sim.find('\n', rate + 1) - rate - 6, "usb2");
    for (int p = 1; p <= c.printers; ++p) {
      std::string serial = Fmt("QX770SIM%04d", p);
      std::string section = installed.substr(first);
      section.replace(section.find("[PRINTER01]"), 11, Fmt("[PRINTER%02d]", p));
      section.replace(section.find("QX770SIM0001"), 12, serial);
      // The cut counter starts just below its 16-bit wrap, so every printer
      // that prints wraps it while the load runs.
      const std::size_t cut = section.find("CutCount=0\n");
      if (cut == std::string::npos) return fail("the simulator's set-up file has no cut counter");
      section.replace(cut, 11, Fmt("CutCount=%d\n", 65535 - pick(0, 20)));
      sim += section + "\n";
      printers += Fmt("[PRINTER%02d]\nNo=%d\nDevName=QX770\nDevFile=%s\n", p, p, serial.c_str());
    }
    root.WriteInstallFile("IOModules/QX770Sim.ini", sim);
    root.WriteInstallFile("PRINTERS.INI", printers);
    // No set-up step after a printer comes online holds requests back.
    if (!SwitchOffPrinterSetUpSteps(root)) return fail("QX770.INI lacks the set-up step keys");
  }
  int bandUnits = 10;
  {
    std::string ini = ReadFile(root.InstallDir() + "/QX770.INI");
    std::size_t at = ini.find("\nSendSemCnt=");
    if (at != std::string::npos && std::atoi(ini.c_str() + at + 12) > 0) bandUnits = std::atoi(ini.c_str() + at + 12);
  }
  // The sample photographs made at build time.
  const std::string photos = BinDir() + "/../share/sample-photos/photos.txt";
  if (ReadFile(photos).empty()) return fail("no sample photographs in " + photos);

  OrvaneProcess server;
  if (server.WaitPublished(30000) == 0 || !server.WaitServing(root.LogDir(), 30000))
    return fail("Orvane did not start: " + server.Stderr());
  CommonUtility store;
  if (!store.InitializeSharedMem()) return fail("the status store cannot be read");
  auto allIdle = [&] {
    for (int p = 1; p <= c.printers; ++p) {
      VQSSTR_UnitInfo unit{};
      if (!store.GetUnitStatusInfo(static_cast<unsigned>(p), &unit) || unit.allPrm != VQS_UNIT_IDLE_OK) return false;
    }
    return true;
  };
  if (!WaitUntil(allIdle, 60000)) return fail("the printers did not come online");
  report.startSeconds = static_cast<double>(NowMs() - started) / 1000.0;
  SnapshotHost snapshots;
  if (!snapshots.Start()) return fail("the snapshot host did not start");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (int p = 1; p <= c.printers; ++p)
    if (!snapshots.Take(static_cast<unsigned>(p), entries)) return fail(Fmt("printer %d: no snapshot before the load", p));

  long long t0 = NowMs();
  // Injected faults: where and when.
  std::vector<FaultWindow> windows;
  std::mutex faultMutex;
  auto note = [&](unsigned p, long long from, const std::string& what) {
    std::lock_guard<std::mutex> g(faultMutex);
    windows.push_back({p, from, NowMs(), what.find("detached") != std::string::npos});
    report.faults.push_back(Fmt("%6.1f s ", static_cast<double>(from - t0) / 1000.0) + what);
  };
  // The clients: c.clients of the load, one for the warm-up, one that takes
  // the killed client's place.
  std::vector<ClientState> clients(static_cast<std::size_t>(c.clients) + 2);
  const std::string clientSeed = std::to_string(c.seed * 1000u);
  bool printing = c.expectPrinting == 1;
  auto startClient = [&](std::size_t i, std::vector<unsigned> printers, unsigned orders, int orderMs, int waitMs) {
    ClientState& cl = clients[i];
    cl.printers = std::move(printers);
    cl.journal = root.root() + Fmt("/client%02zu.journal", i);
    std::vector<std::string> args{cl.journal, std::to_string(c.seed * 1000u + i), photos, std::to_string(orders),
                                  std::to_string(orderMs), std::to_string(waitMs),
                                  // While the printers print, a client waits for its copies; otherwise
                                  // its copies end only by faults, and it waits a little.
                                  printing ? std::to_string(c.printingInFlight) : "24",
                                  printing ? std::to_string(orderMs) : "2000"};
    for (unsigned p : cl.printers) args.push_back(std::to_string(p));
    cl.process = std::make_unique<ChildProcess>(BinDir() + "/soak_client", args, root.root() + Fmt("/client%02zu.out", i));
  };
  auto journalHas = [&](const ClientState& cl, const char* word) {
    return ReadFile(cl.journal).find(word) != std::string::npos;
  };
  std::vector<unsigned> every;
  for (int p = 1; p <= c.printers; ++p) every.push_back(static_cast<unsigned>(p));
  auto setAttached = [&](bool attached) {
    for (unsigned p : every) Sim({attached ? "attach" : "detach", std::to_string(p)});
  };
  // Warm-up: an order on every printer, ended by unplugging every printer,
  // so that every road inside the server has been used once before the
  // idle figures are taken.
  const pid_t pid = server.pid();
  {
    const std::size_t w = static_cast<std::size_t>(c.clients);
    startClient(w, every, 1, 3000, c.drainMs + 60000);
    WaitUntil([&] { return journalHas(clients[w], " issued"); }, 60000);
    if (c.expectPrinting == -1) {
      printing = WaitUntil([&] {
        for (unsigned p : every) {
          std::string out;
          Sim({"received", std::to_string(p)}, &out);
          std::size_t at = out.find("bands=");
          if (at != std::string::npos && std::atol(out.c_str() + at + 6) > 0) return true;
        }
        return false;
      }, c.printingProbeMs);
    }
    long long from = NowMs();
    bool unplug = !printing || c.drainByUnplug;
    if (!unplug && !WaitUntil([&] { return journalHas(clients[w], " done"); }, c.drainMs)) {
      report.mismatches.push_back(Fmt("the warm-up's copies still under way after %d s", c.drainMs / 1000));
      unplug = true;
    }
    if (unplug) setAttached(false);
    WaitUntil([&] { return journalHas(clients[w], " done"); }, 60000);
    if (unplug) note(0, from, "warm-up: every printer detached");
    setAttached(true);
    if (clients[w].process->Wait(30000) != 0) report.mismatches.push_back("the warm-up client failed");
    if (!WaitUntil(allIdle, 60000)) {
      std::string states;
      for (unsigned p : every) {
        VQSSTR_UnitInfo unit{};
        store.GetUnitStatusInfo(p, &unit);
        states += Fmt(" %u:%u", p, unit.allPrm);
      }
      return fail("the printers did not come back to idle after the warm-up (unit states" + states + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  }

  report.warmUpSeconds = static_cast<double>(NowMs() - started) / 1000.0;
  // Idle figures: the median of a few samples.
  {
    std::vector<ResourceSample> idle;
    for (int i = 0; i < 5; ++i) {
      idle.push_back(Sample(pid, t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    std::sort(idle.begin(), idle.end(), [](auto& a, auto& b) { return a.rssKb < b.rssKb; });
    report.idle = idle[2];
  }

  // The load.
  t0 = NowMs();
  std::atomic<bool> loadOver{false}, sampling{true};
  std::mutex samplesMutex;
  std::thread sampler([&] {
    while (sampling) {
      ResourceSample s = Sample(pid, t0);
      {
        std::lock_guard<std::mutex> g(samplesMutex);
        report.samples.push_back(s);
      }
      for (int i = 0; i < 10 && sampling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // A client waits for its copies longer than the driver does: the driver
  // decides when the drain is over (and then unplugs the printers).
  const int clientWaitMs = c.drainMs + 120000;
  for (int i = 0; i < c.clients; ++i) {
    std::vector<unsigned> all = every;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(static_cast<std::size_t>(std::min(c.printersPerClient, c.printers)));
    startClient(static_cast<std::size_t>(i), all, c.ordersPerPrinter, c.loadMs, c.loadMs + clientWaitMs);
  }

  // Faults, seeded; and the killed client.
  const int killAt = c.killClient ? pick(c.loadMs * 3 / 10, c.loadMs * 6 / 10) : -1;
  const int victim = pick(0, c.clients - 1);
  std::thread injector([&, faultSeed = static_cast<unsigned>(rng())] {
    std::mt19937 frng(faultSeed);
    auto fpick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(frng); };
    auto pause = [&](int ms) {
      long long until = NowMs() + ms;
      while (!loadOver && NowMs() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    bool killed = killAt < 0;
    while (!loadOver) {
      pause(fpick(c.faultEveryMs / 2, c.faultEveryMs * 3 / 2));
      if (loadOver) break;
      if (!killed && NowMs() - t0 >= killAt) {
        killed = true;
        ClientState& v = clients[static_cast<std::size_t>(victim)];
        v.killedMs = NowMs();
        ::kill(v.process->pid(), SIGKILL);
        v.killed = true;
        note(0, v.killedMs, Fmt("client %d killed with SIGKILL", victim));
        // Restarted as a kiosk application would be: it opens the same
        // printers again.
        pause(1000);
        const int left = std::max(1000, c.loadMs - static_cast<int>(NowMs() - t0));
        startClient(static_cast<std::size_t>(c.clients) + 1, v.printers, c.ordersPerPrinter, left, left + clientWaitMs);
        note(0, NowMs(), Fmt("client %d started on the killed client's printers", c.clients + 1));
      }
      const unsigned p = static_cast<unsigned>(fpick(1, c.printers));
      const std::string ps = std::to_string(p);
      const long long from = NowMs();
      switch (fpick(0, 4)) {
        case 0:  // unplugged in the middle of a print, plugged in again
          Sim({"detach", ps});
          pause(fpick(300, 2000));
          Sim({"attach", ps});
          note(p, from, "printer " + ps + " detached and re-attached");
          break;
        case 1:
          Sim({"fail", "NUsbBulkOutXfer", "5", std::to_string(fpick(1, 3))});
          pause(500);
          note(0, from, "bulk-transfer failures");
          break;
        case 2:
          Sim({"fail", "NUsbMcNotifyReq", "5", std::to_string(fpick(1, 3))});
          pause(500);
          note(0, from, "control-transfer failures");
          break;
        case 3:
          Sim({"error", ps, "raise", "0xD0035010"});
          pause(fpick(500, 2000));
          Sim({"error", ps, "clear"});
          note(p, from, "printer " + ps + " error raised and cleared");
          break;
        case 4:
          Sim({"set", ps, "rollremain=0", "mcstatus=5"});
          pause(fpick(500, 2000));
          Sim({"set", ps, "rollremain=3000", "mcstatus=2"});
          note(p, from, "printer " + ps + " paper end and a new roll");
          break;
      }
    }
    Sim({"fail", "NUsbBulkOutXfer", "0"});
    Sim({"fail", "NUsbMcNotifyReq", "0"});
  });

  // Snapshots while the load runs: (printer, order, print) seen queued, when asked.
  struct Seen {
    unsigned printer, order, print;
    long long askedMs;
  };
  std::vector<Seen> seen;
  while (NowMs() - t0 < c.loadMs) {
    for (int p = 1; p <= c.printers && NowMs() - t0 < c.loadMs; ++p) {
      long long asked = NowMs();
      if (snapshots.Take(static_cast<unsigned>(p), entries)) {
        ++report.snapshots;
        for (auto& [o, id] : entries) seen.push_back({static_cast<unsigned>(p), o, id, asked});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  loadOver = true;
  injector.join();
  report.loadSeconds = static_cast<double>(NowMs() - t0) / 1000.0;
  setAttached(true);

  // Every client has started its last order.
  WaitUntil([&] {
    for (auto& cl : clients)
      if (cl.process && !cl.killed && !journalHas(cl, " issued")) return false;
    return true;
  }, c.drainMs);
  report.printing = printing;
  // The memory is handed back once the last copy has ended: looked for in
  // the log from here on.
  const LogMark loadMark = MarkLog(root.LogDir());
  auto allDone = [&] {
    for (auto& cl : clients)
      if (cl.process && !cl.killed && !journalHas(cl, " done")) return false;
    return true;
  };
  const long long drainFrom = NowMs();
  bool unplugNow = !printing || c.drainByUnplug;
  if (!unplugNow) {
    // The server prints: every copy is waited for as long as copies keep
    // ending. A drain that stands still for drainStallMs, or outlasts
    // drainMs, is a finding; what is left is then ended by unplugging, so
    // that each copy is still accounted for once.
    const long long from = NowMs();
    long long lastMove = from;
    std::uintmax_t lastSize = 0;
    bool over = false;
    while (!(over = allDone())) {
      std::uintmax_t size = 0;
      for (auto& cl : clients) {
        std::error_code ec;
        if (cl.process) size += std::filesystem::file_size(cl.journal, ec);
      }
      if (size != lastSize) lastSize = size, lastMove = NowMs();
      if (NowMs() - lastMove > c.drainStallMs || NowMs() - from > c.drainMs) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    report.drainSeconds = static_cast<double>(NowMs() - from) / 1000.0;
    if (!over) {
      report.mismatches.push_back(NowMs() - lastMove > c.drainStallMs
                                      ? Fmt("no copy ended for %d s, %.0f s after the load", c.drainStallMs / 1000,
                                            report.drainSeconds)
                                      : Fmt("copies still under way %.0f s after the load", report.drainSeconds));
      unplugNow = true;
    }
  }
  if (unplugNow) {
    // What is still queued is ended by unplugging every printer (nothing
    // takes the prints to the printers, or the run is bounded).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long long from = NowMs();
    setAttached(false);
    WaitUntil(allDone, 60000);
    note(0, from, "drain: every printer detached");
    setAttached(true);
  }
  report.drainSeconds = static_cast<double>(NowMs() - drainFrom) / 1000.0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!clients[i].process) continue;
    int rc = clients[i].process->Wait(60000);
    if (!clients[i].killed && rc != 0) report.mismatches.push_back(Fmt("client %zu ended with status %d", i, rc));
  }
  long long loadEnd = NowMs();
  if (!WaitUntil(allIdle, 60000)) report.boundProblems.push_back("the printers did not come back to idle");

  // Final state of the server.
  for (int p = 1; p <= c.printers; ++p) {
    VQSSTR_PrintNumInfo counts{};
    if (!WaitUntil([&] {
          return store.GetPrintNumInfo(static_cast<unsigned>(p), &counts) && counts.sdkReserver == 0 &&
                 counts.drynessWaiting == 0;
        }, 10000))
      report.mismatches.push_back(Fmt("printer %d: store counts %u accepted, %u sent after the load", p,
                                      counts.sdkReserver, counts.drynessWaiting));
    if (!WaitUntil([&] { return snapshots.Take(static_cast<unsigned>(p), entries) && entries.empty(); }, 10000)) {
      for (auto& [o, id] : entries)
        report.mismatches.push_back(Fmt("printer %d order %u print %u: still queued after the load", p, o, id));
      if (entries.empty()) report.mismatches.push_back(Fmt("printer %d: no snapshot after the load", p));
    }
    // The pipeline gives its band units back as it winds down after the
    // unplugging: given a while before the count is judged.
    int band = -1;
    if (sem_t* s = ::sem_open(nsdk::names::BandSemaphoreName(static_cast<unsigned>(p)).c_str(), 0); s != SEM_FAILED) {
      WaitUntil([&] { return ::sem_getvalue(s, &band) == 0 && band == bandUnits; }, 15000);
      ::sem_close(s);
    }
    if (band != -1 && band != bandUnits)
      report.boundProblems.push_back(Fmt("printer %d: band semaphore at %d of %d", p, band, bandUnits));
    std::string out;
    Sim({"received", std::to_string(p)}, &out);
    std::size_t at = out.find(" prints=");
    report.cutByPrinter[p] = at == std::string::npos ? 0 : std::atol(out.c_str() + at + 8);
  }
  snapshots.CloseAll();
  {
    std::error_code ec;
    // The printers' PJL answer files stay (one per printer, each answer
    // replaces the one before) until the next start clears the folder.
    std::set<std::string> answers;
    for (int p = 1; p <= c.printers; ++p) answers.insert(Fmt("resultPjl_%d.dat", p));
    for (auto& e : std::filesystem::directory_iterator(root.InstallDir() + "/data/temp", ec))
      if (!answers.count(e.path().filename().string()))
        report.boundProblems.push_back("left in data/temp: " + e.path().filename().string());
  }
  // Back to the idle figures once the load has stopped: the server hands
  // the memory it kept back after a quiet time.
  if (!WaitUntil([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the files are large
        return LoggedSince(root.LogDir(), loadMark, "freed memory handed back");
      }, 30000))
    // The RSS check below decides; this only says why it may be high.
    report.faults.push_back("note: no \"freed memory handed back\" line within 30 s after the load");
  // The printers plugged in again after the drain start their threads anew:
  // given a while to settle before the final figures are judged.
  WaitUntil([&] {
    ResourceSample now = Sample(pid, t0);
    return now.threads <= report.idle.threads + 8 && now.fds <= report.idle.fds + 4;
  }, 20000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  sampling = false;
  sampler.join();
  report.final = Sample(pid, t0);
  report.checkSeconds = static_cast<double>(NowMs() - loadEnd) / 1000.0;
  for (const auto& s : report.samples) {
    report.peak.rssKb = std::max(report.peak.rssKb, s.rssKb);
    report.peak.threads = std::max(report.peak.threads, s.threads);
    report.peak.fds = std::max(report.peak.fds, s.fds);
  }
  if (report.final.threads > report.idle.threads + 8)
    report.boundProblems.push_back(Fmt("threads %d after the load, %d idle", report.final.threads, report.idle.threads));
  if (report.final.fds > report.idle.fds + 4)
    report.boundProblems.push_back(Fmt("descriptors %d after the load, %d idle", report.final.fds, report.idle.fds));
  // Back near the idle figure. After printing the heaps keep some of the
  // small blocks the load left scattered (measured: -5 to +25 MB over the
  // idle figure); without printing 32 MB.
  long cut = 0;
  for (const auto& [p, n] : report.cutByPrinter) cut += n;
  const long allowedKb = (cut > 0 ? 64 : 32) * 1024;
  if (!kAddressSanitizerBuild && report.final.rssKb > report.idle.rssKb + allowedKb)
    report.boundProblems.push_back(Fmt("RSS %ld kB after the load, %ld kB idle", report.final.rssKb, report.idle.rssKb));
  if (const char* hold = std::getenv("QX770_SOAK_HOLD_MS")) {
    std::fprintf(stderr, "soak: Orvane %d held for inspection\n", static_cast<int>(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
  }
  server.Kill(SIGTERM);
  if (server.Wait(30000) != 0) report.boundProblems.push_back("Orvane did not end cleanly on SIGTERM");

  // The clients' side.
  std::map<std::pair<unsigned, unsigned>, Print> prints;       // (printer, print id)
  std::map<std::pair<unsigned, unsigned>, int> orderOwner;     // (printer, order) -> client
  std::map<std::pair<unsigned, unsigned>, unsigned> orderResult;  // (printer, order) -> told result
  std::map<std::pair<unsigned, unsigned>, OrderSpan> orderSpans;  // (printer, order)
  struct OrderRefusal {
    int client;
    unsigned printer;
    int rc;
    long long askedMs, answeredMs;
  };
  std::vector<OrderRefusal> orderRefusals;
  // When a client first asked to cancel a print or a whole order.
  std::map<std::pair<unsigned, unsigned>, long long> printCancelled, orderCancelled;
  auto first = [](std::map<std::pair<unsigned, unsigned>, long long>& m, unsigned p, unsigned id, long long ms) {
    auto [it, added] = m.emplace(std::make_pair(p, id), ms);
    if (!added) it->second = std::min(it->second, ms);
  };
  std::vector<long long> latencies;
  // Two passes: what was ordered and accepted first, then what was told
  // about it (a notice may be journaled before the reply that accepted it).
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::istringstream in(ReadFile(clients[i].journal));
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream l(line);
        long long ms;
        std::string what;
        l >> ms >> what;
        if ((pass == 0) != (what == "order" || what == "accepted")) continue;
        unsigned p = 0, h = 0, a = 0, b = 0, d = 0;
        if (what == "order" && l >> p >> h >> a) {
          orderOwner[{p, a}] = static_cast<int>(i);
          long long asked = ms;
          l >> b >> asked;
          orderSpans[{p, a}] = OrderSpan{static_cast<int>(i), asked};
        } else if (what == "accepted" && l >> p >> h >> a >> b >> d) {
          Print& pr = prints[{p, b}];
          if (pr.copies != 0) {
            report.mismatches.push_back(Fmt("printer %u print %u: accepted twice (clients %d and %zu)", p, b, pr.client, i));
            continue;
          }
          pr = Print{static_cast<int>(i), p, a, b, d, ms, {}};
          ++report.printsOrdered;
          report.copiesOrdered += d;
        } else if (what == "ordercmplt" && l >> p >> h >> a >> b) {
          auto owner = orderOwner.find({p, a});
          if (owner == orderOwner.end() || owner->second != static_cast<int>(i))
            report.mismatches.push_back(Fmt("client %zu: completion of printer %u order %u it never started", i, p, a));
          else if (!orderResult.emplace(std::make_pair(p, a), b).second)
            report.mismatches.push_back(Fmt("printer %u order %u: completed twice", p, a));
        } else if (what == "done" && l >> a && a != 0 && !clients[i].killed) {
          report.mismatches.push_back(Fmt("client %zu: %u copies or orders never ended", i, a));
        } else if (what == "refused") {
          ++report.refused;
        } else if (what == "orderfail" && l >> p >> h) {
          int rc = 0;
          long long asked = ms;
          l >> rc >> asked;
          orderRefusals.push_back({static_cast<int>(i), p, rc, asked, ms});
        } else if (what == "endorder" && l >> p >> h >> a) {
          auto span = orderSpans.find({p, a});
          if (span != orderSpans.end() && span->second.client == static_cast<int>(i))
            span->second.endedMs = std::min(span->second.endedMs, ms);
        } else if (what == "cancel" && l >> p >> h >> a >> b) {
          first(printCancelled, p, b, ms);
          if (int rc; l >> rc && rc != -1) ++report.cancels;
        } else if (what == "cancelorder" && l >> p >> h >> a) {
          first(orderCancelled, p, a, ms);
          if (int rc; l >> rc && rc != -1) ++report.orderCancels;
        } else if (what == "pause") {
          ++report.pauses;
        } else if (what == "force" && l >> p >> h >> a) {
          if (int rc; l >> rc && rc == 0) ++report.forcePrints;
        } else if (what == "decline" && l >> p >> h >> a) {
          ++report.declines;
        } else if (what == "sent" && l >> p >> h >> b) {
          auto it = prints.find({p, b});
          if (it == prints.end() || it->second.client != static_cast<int>(i))
            report.mismatches.push_back(Fmt("client %zu: sent notice of printer %u print %u it never asked for", i, p, b));
          else
            ++it->second.sent;
        } else if (what == "copy" && l >> p >> h >> b >> d) {
          auto it = prints.find({p, b});
          if (it == prints.end() || it->second.client != static_cast<int>(i)) {
            report.mismatches.push_back(Fmt("client %zu: completion of printer %u print %u it never asked for", i, p, b));
            continue;
          }
          it->second.ends.emplace_back(d, ms);
        }
      }
    }
  }
  std::set<unsigned> killedPrinters;
  for (auto& cl : clients)
    if (cl.killed) killedPrinters.insert(cl.printers.begin(), cl.printers.end());
  auto faultOn = [&](unsigned p, long long at) {
    for (const auto& w : windows)
      if ((w.printer == 0 || w.printer == p) && w.fromMs <= at) return true;
    return false;
  };
  // A refused order start: only one order is open on a printer at a time,
  // and an offline printer takes none. Each refusal must be one of these:
  // another client's order open on the printer meanwhile (a killed client's
  // orders are ended by the server once it finds the client gone, within a
  // few seconds), or the printer unplugged (offline until its communicator
  // has reopened it, a few seconds after it is back).
  constexpr long long kGoneFoundMs = 10000, kBackOnlineMs = 20000;
  for (auto& [key, span] : orderSpans) {
    const ClientState& cl = clients[static_cast<std::size_t>(span.client)];
    if (span.endedMs == LLONG_MAX && cl.killed) span.endedMs = cl.killedMs + kGoneFoundMs;
  }
  for (const OrderRefusal& r : orderRefusals) {
    if (r.rc != 1) {
      report.mismatches.push_back(Fmt("client %d: order start on printer %u failed with %d", r.client, r.printer, r.rc));
      continue;
    }
    bool otherOrder = false, offline = false;
    for (const auto& [key, span] : orderSpans)
      if (key.first == r.printer && span.client != r.client && span.askedMs <= r.answeredMs && span.endedMs >= r.askedMs)
        otherOrder = true;
    for (const auto& w : windows)
      if (w.unplugged && (w.printer == 0 || w.printer == r.printer) && w.fromMs <= r.answeredMs &&
          w.toMs + kBackOnlineMs >= r.askedMs)
        offline = true;
    if (otherOrder) ++report.orderRefusalsBusy;
    else if (offline) ++report.orderRefusalsOffline;
    else
      report.mismatches.push_back(Fmt("client %d: order start on printer %u refused at %.1f s with no order of "
                                      "another client open and the printer not unplugged",
                                      r.client, r.printer, static_cast<double>(r.askedMs - t0) / 1000.0));
  }
  long completions = 0;
  for (auto& [key, pr] : prints) {
    const bool killed = clients[static_cast<std::size_t>(pr.client)].killed;
    if (pr.ends.size() > pr.copies)
      report.mismatches.push_back(Fmt("printer %u order %u print %u: %zu completions of %u copies", pr.printer,
                                      pr.order, pr.id, pr.ends.size(), pr.copies));
    else if (pr.ends.size() < pr.copies && !killed)
      report.mismatches.push_back(Fmt("printer %u order %u print %u: %zu completions of %u copies", pr.printer,
                                      pr.order, pr.id, pr.ends.size(), pr.copies));
    // Nothing printed that was not sent first.
    const auto printed = std::count_if(pr.ends.begin(), pr.ends.end(),
                                       [](auto& e) { return e.first == VQS_RESULT_PRINTED; });
    if (static_cast<unsigned>(printed) > pr.sent && !killed)
      report.mismatches.push_back(Fmt("printer %u order %u print %u: %ld copies printed, %u sent", pr.printer,
                                      pr.order, pr.id, static_cast<long>(printed), pr.sent));
    for (auto& [result, ms] : pr.ends) {
      ++report.copiesByResult[result];
      ++completions;
      latencies.push_back(ms - pr.acceptedMs);
      if (result == VQS_RESULT_PRINTED) ++report.printedByPrinter[static_cast<int>(pr.printer)];
      if (result == VQS_RESULT_ERROR && !faultOn(pr.printer, ms))
        report.mismatches.push_back(Fmt("printer %u order %u print %u: ended with an error no fault explains",
                                        pr.printer, pr.order, pr.id));
      if (result == VQS_RESULT_CANCELLED) {
        // Only what its client took back, and only after it asked.
        auto byPrint = printCancelled.find({pr.printer, pr.id});
        auto byOrder = orderCancelled.find({pr.printer, pr.order});
        long long asked = std::min(byPrint == printCancelled.end() ? LLONG_MAX : byPrint->second,
                                   byOrder == orderCancelled.end() ? LLONG_MAX : byOrder->second);
        if (asked == LLONG_MAX)
          report.mismatches.push_back(Fmt("printer %u order %u print %u: cancelled, nobody cancelled it", pr.printer,
                                          pr.order, pr.id));
        else if (asked > ms)
          report.mismatches.push_back(Fmt("printer %u order %u print %u: cancelled before its cancel was asked",
                                          pr.printer, pr.order, pr.id));
      }
      if (result != VQS_RESULT_PRINTED && result != VQS_RESULT_ERROR && result != VQS_RESULT_CANCELLED)
        report.mismatches.push_back(Fmt("printer %u order %u print %u: result %u", pr.printer, pr.order, pr.id, result));
    }
  }
  // An order is reported printed exactly when every copy of it was.
  std::map<std::pair<unsigned, unsigned>, bool> allPrinted;
  for (auto& [key, pr] : prints) {
    bool& all = allPrinted.emplace(std::make_pair(pr.printer, pr.order), true).first->second;
    if (pr.ends.size() != pr.copies) all = false;
    for (auto& e : pr.ends)
      if (e.first != VQS_RESULT_PRINTED) all = false;
  }
  for (auto& [key, result] : orderResult) {
    auto it = allPrinted.find(key);
    const bool printed = it == allPrinted.end() || it->second;
    if (printed != (result == VQS_RESULT_PRINTED))
      report.mismatches.push_back(Fmt("printer %u order %u: completed with result %u, its copies %s", key.first,
                                      key.second, result, printed ? "all printed" : "not all printed"));
  }
  // The printers' side: nothing cut that nobody was told was printed, nothing
  // told printed that was not cut.
  for (auto& [p, cut] : report.cutByPrinter) {
    long told = report.printedByPrinter[p];
    if (told > cut)
      report.mismatches.push_back(Fmt("printer %d: %ld copies reported printed, %ld cut", p, told, cut));
    else if (told < cut && !killedPrinters.count(static_cast<unsigned>(p))) {
      // A printer unplugged right after a cut may take the cut with it: the
      // server never hears of it and the copy ends with an error. At most
      // one such copy per unplugging.
      long unplugged = 0;
      for (const auto& f : report.faults)
        if (f.find(Fmt("printer %d detached", p)) != std::string::npos ||
            f.find("every printer detached") != std::string::npos)
          ++unplugged;
      if (cut - told > unplugged)
        report.mismatches.push_back(Fmt("printer %d: %ld cut, %ld reported printed", p, cut, told));
      else
        report.faults.push_back(Fmt("note: printer %d: %ld cut, %ld reported printed (%ld unpluggings)", p, cut,
                                    told, unplugged));
    }
  }
  // The server's side: each queued print was accepted and not yet ended
  // when the snapshot was asked for.
  for (const auto& s : seen) {
    auto it = prints.find({s.printer, s.print});
    if (it == prints.end()) {
      auto owner = orderOwner.find({s.printer, s.order});
      if (owner == orderOwner.end() || !clients[static_cast<std::size_t>(owner->second)].killed)
        report.mismatches.push_back(
            Fmt("printer %u order %u print %u: in a snapshot, never accepted", s.printer, s.order, s.print));
      continue;
    }
    if (it->second.order != s.order)
      report.mismatches.push_back(Fmt("printer %u print %u: in a snapshot under order %u, accepted under %u",
                                      s.printer, s.print, s.order, it->second.order));
    if (it->second.ends.size() == it->second.copies && !it->second.ends.empty() &&
        std::max_element(it->second.ends.begin(), it->second.ends.end(),
                         [](auto& a, auto& b) { return a.second < b.second; })->second < s.askedMs)
      report.mismatches.push_back(Fmt("printer %u order %u print %u: in a snapshot after its last completion",
                                      s.printer, s.order, s.print));
  }
  double seconds = static_cast<double>(loadEnd - t0) / 1000.0;
  report.completionsPerSecond = seconds > 0 ? static_cast<double>(completions) / seconds : 0;
  Percentile(latencies, 0.5, report.p50Ms);
  Percentile(latencies, 0.99, report.p99Ms);
  if (report.printsOrdered == 0) report.mismatches.push_back("no print was accepted");
  if (!report.ok() || c.verbose) {
    // Keep the evidence: the root goes away with this function.
    std::string keep = "/tmp/qx770-soak-" + std::to_string(c.seed);
    std::error_code ec;
    std::filesystem::remove_all(keep, ec);
    std::filesystem::copy(root.root(), keep,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_symlinks, ec);
    report.faults.push_back("evidence kept in " + keep);
  }
  return report;
}

}  // namespace qx770::test
