// Client requests through the client library: 16 client processes, each
// with a thread per printer (16 simulated printers), send print-state,
// close-check, order-check and start/end-order requests to the real Orvane;
// the same 256 streams then run against a framed echo (a server that answers
// every request at once from one thread, as Orvane's main thread does, but
// does nothing else). Prints round-trip p50/p99 and requests per second of
// both and the ratios, and what learning the owner of a connection from the
// kernel costs (once per connection) beside Orvane's round trip; fails on a
// lost or mismatched reply.
//
//   bench_client_requests [ROUNDS] [PRINTERS]
//     (default 200 rounds per thread, 16 printers and as many client
//     processes; the short form CI runs is 1 2)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtility.h"
#include "daemon_fixture.h"
#include "nsdk_identity.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "temp_root.h"
#include "test_client.h"

namespace {

using namespace qx770::test;
// Simulated printers, and client processes (as many).
int g_printers = 16;
int g_processes = 16;

struct Result {
  bool ok = true;
  double p50us = 0, p99us = 0, perSecond = 0;
  std::size_t calls = 0;
};

// Runs the 16 client processes against whatever serves under the current
// prefix and gathers their round-trip times.
Result RunClients(const std::string& root, const std::string& library, unsigned long rounds) {
  Result r;
  std::vector<std::unique_ptr<ChildProcess>> clients;
  std::vector<std::string> files;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < g_processes; ++i) {
    files.push_back(root + "/latency" + std::to_string(i) + ".txt");
    clients.push_back(std::make_unique<ChildProcess>(
        BinDir() + "/client_load",
        std::vector<std::string>{library, std::to_string(g_printers), std::to_string(rounds), files.back()}));
  }
  // One bound for them all (the client library bounds each call as well).
  const auto until = t0 + std::chrono::minutes(10);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const int status = clients[i]->Wait(static_cast<int>(std::max<long long>(left.count(), 1)));
    if (status != 0) {
      std::fprintf(stderr, "bench_client_requests: client process %zu %s\n", i + 1,
                   status < 0 ? "did not end within 10 minutes" : "failed");
      r.ok = false;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<long long> all;
  for (const auto& f : files) {
    std::ifstream in(f);
    long long ns;
    while (in >> ns) all.push_back(ns);
  }
  if (all.empty()) {
    r.ok = false;
    return r;
  }
  std::sort(all.begin(), all.end());
  r.calls = all.size();
  r.p50us = all[all.size() / 2] / 1000.0;
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)] / 1000.0;
  r.perSecond = all.size() / seconds;
  return r;
}

// The framed echo: answers each request with its reply code and a body
// {0, handle, third word}, an open with a handle of its own.
class Echo {
 public:
  bool Start() {
    receiver_ = std::make_unique<nsdk::ipc::Receiver>(nsdk::names::MainReceiverName().c_str());
    host_ = std::make_unique<nsdk::ipc::ReceiverHost>(receiver_.get());
    if (!host_->Run()) return false;
    port_ = receiver_->getPort();
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~Echo() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (host_) host_->Term();
  }

 private:
  void Serve() {
    while (!stop_) {
      nsdk::ipc::header_ h;
      bool internal;
      if (!receiver_->readHeader(h, 200, internal)) continue;
      std::vector<unsigned char> body(h.len + 4u, 0);
      receiver_->readBody(body.data(), h.len);
      std::uint16_t code = h.cmd & MCD_MASK;
      if ((code & 0xF000) != 0) continue;
      std::uint32_t word0 = U32At(Bytes(body.begin(), body.begin() + 4), 0);
      std::uint32_t handle = word0, third = 0;
      if (code == MCD_MAIN_RQ_PRNOPEN) handle = ((word0 - 1) << 28) | ++hosts_[word0];
      if (code == MCD_MAIN_RQ_PRNSTS) third = 1;
      if (code == MCD_MAIN_RQ_STAORDER) third = 1;
      Bytes reply = U32s({0, handle, third});
      unsigned short len = (code == MCD_MAIN_RQ_PRNSTS || code == MCD_MAIN_RQ_STAORDER) ? 12 : 8;
      auto& sender = senders_[h.src];
      if (!sender) sender = std::make_unique<nsdk::ipc::Sender>();
      nsdk::ipc::header_ out{port_, 0, static_cast<unsigned short>(code | 0x4000), len};
      sender->Send(h.src, out, reply.data());
    }
  }
  std::unique_ptr<nsdk::ipc::Receiver> receiver_;
  std::unique_ptr<nsdk::ipc::ReceiverHost> host_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  unsigned short port_ = 0;
  std::map<std::uint32_t, std::uint32_t> hosts_;
  std::map<unsigned short, std::unique_ptr<nsdk::ipc::Sender>> senders_;
};

// The median time of learning who holds the far end of an accepted
// loopback connection, as the server does once per connection (us).
double OwnerLookupUs(nsdk::ident::Lookup how) {
  Listener listener;
  RawConnection client;
  if (!client.Connect(listener.port())) return -1;
  const int accepted = listener.Accept(5000);
  if (accepted < 0) return -1;
  std::vector<double> us;
  for (int i = 0; i < 2001; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const nsdk::ident::Peer peer = nsdk::ident::PeerOf(accepted, 1, how);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!peer.known) return -1;
  }
  ::close(accepted);
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  if (rounds == 0) rounds = 1;
  if (argc > 2) g_printers = g_processes = std::clamp(std::atoi(argv[2]), 1, 16);
  Result orvane, echo;
  {
    TempRoot root(true);
    std::string sim = "[SIM]\nRate=off\nAnswerDelayMs=0\nReadWaitMs=50\n";
    std::string printers;
    for (int p = 1; p <= g_printers; ++p) {
      char serial[32], section[32];
      std::snprintf(serial, sizeof serial, "QX770SIM%04d", p);
      std::snprintf(section, sizeof section, "[PRINTER%02d]\n", p);
      sim += std::string(section) + "Serial=" + serial + "\nMCStatus=2\nSTS=10001\nRollWidth=4\nPaperMaterial=2\n";
      printers += std::string(section) + "No=" + std::to_string(p) + "\nDevFile=" + serial + "\n";
    }
    root.WriteInstallFile("IOModules/QX770Sim.ini", sim);
    root.WriteInstallFile("PRINTERS.INI", printers);
    if (const char* level = std::getenv("BENCH_LOGLVL_PROC")) {
      std::string ini = ReadFile(root.InstallDir() + "/QX770.INI");
      auto at = ini.find("LOGLVL_PROC=");
      if (at != std::string::npos) ini.replace(at, 13, std::string("LOGLVL_PROC=") + level);
      root.WriteInstallFile("QX770.INI", ini);
    }
    OrvaneProcess server;
    unsigned short port = server.WaitPublished(30000);
    // It serves once a refused request comes back.
    TestClient probe;
    bool serving = port != 0 && probe.Start() && WaitUntil([&] {
      Frame f;
      return probe.Send(TestClient::Lookup("NSDK_IPC_MAIN"), MCD_MAIN_RQ_CLOSECHK, U32s({0x80})) == 0 &&
             probe.Receive(f, 500);
    }, 30000);
    if (!serving) {
      std::fprintf(stderr, "bench_client_requests: FAILED: Orvane did not start: %s\n", server.Stderr().c_str());
      return 1;
    }
    // The printers start one after the other; the log tells when the last has
    // (about 4 s a printer at most; the requests are answered either way).
    if (!std::getenv("BENCH_LOGLVL_PROC"))
      WaitUntil([&] {
        return ReadDaemonLog(root.LogDir()).find("[" + std::to_string(g_printers) + "] printer threads started") !=
               std::string::npos;
      }, 4000 * g_printers);
    // The printers' unit state is the printer supervision's to derive; the
    // orders need it not to be offline.
    CommonUtility store;
    if (store.InitializeSharedMem())
      for (unsigned int p = 1; p <= static_cast<unsigned int>(g_printers); ++p) {
        VQSSTR_UnitInfo unit{VQSINFO_SALLIDLOK, 0};
        store.SetUnitStatusInfo(p, &unit);
      }
    orvane = RunClients(root.root(), root.InstallDir() + "/Libraries/libvqs.dylib", rounds);
    server.Kill(SIGTERM);
    server.Wait(30000);
  }
  {
    TempRoot root(true);
    Echo server;
    if (!server.Start()) {
      std::fprintf(stderr, "bench_client_requests: FAILED: the echo did not start\n");
      return 1;
    }
    echo = RunClients(root.root(), root.InstallDir() + "/Libraries/libvqs.dylib", rounds);
  }
  std::printf("client requests: %d processes x %d printers, %lu rounds of 4-5 requests per thread\n", g_processes,
              g_printers, rounds);
  std::printf("%-12s %10s %10s %12s %10s\n", "", "p50 us", "p99 us", "requests/s", "requests");
  std::printf("%-12s %10.1f %10.1f %12.0f %10zu\n", "Orvane", orvane.p50us, orvane.p99us, orvane.perSecond,
              orvane.calls);
  std::printf("%-12s %10.1f %10.1f %12.0f %10zu\n", "framed echo", echo.p50us, echo.p99us, echo.perSecond, echo.calls);
  if (echo.p50us > 0 && echo.p99us > 0 && orvane.perSecond > 0)
    std::printf("ratio Orvane/echo: p50 %.2f, p99 %.2f, requests/s %.2f\n", orvane.p50us / echo.p50us,
                orvane.p99us / echo.p99us, orvane.perSecond / echo.perSecond);
  const double netlink = OwnerLookupUs(nsdk::ident::Lookup::Netlink);
  const double procNet = OwnerLookupUs(nsdk::ident::Lookup::ProcNet);
  if (orvane.p50us > 0)
    std::printf("owner of a connection (once per connection): netlink %.1f us, /proc/net %.1f us; "
                "netlink = %.1f%% of Orvane's p50 round trip\n",
                netlink, procNet, 100.0 * netlink / orvane.p50us);
  if (!orvane.ok || !echo.ok) {
    std::fprintf(stderr, "bench_client_requests: FAILED: a reply was lost or did not match its request (%s)\n",
                 !orvane.ok ? "Orvane" : "framed echo");
    return 1;
  }
  return 0;
}
