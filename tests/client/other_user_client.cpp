// A client of the print server that runs as another user, for the tests of
// what a local user can have the server do:
//
//   other_user_client UID GID MODE ARGS...
//
// It takes the user's ids first (and no supplementary groups), then:
//   exec PROGRAM ARGS...          runs the program as that user
//   print LIBRARY FILE REMOVE     one print of the small picture FILE on
//                                 printer 1 through the client library, with
//                                 the remove flag REMOVE; writes
//                                 "order R printed P failed F"
//   pjlfile LIBRARY FILE          in printer maintenance of printer 1, sends
//                                 FILE as a PJL file and asks for the answer;
//                                 writes "pjlfile R" and, once the answer
//                                 came, "answer NAME read N" (N: the bytes of
//                                 the answer file this user could read, -1
//                                 when it could not open it)
//   frames PORT FRAME...          sends each FRAME, "SRC:CODE:W0,W1,..."
//                                 (SRC a port or "self", the port of a
//                                 listener of its own; CODE and the u32
//                                 words in hexadecimal), on one connection
//                                 to PORT, then a status request for host 2
//                                 of printer 1 from its own port, and waits
//                                 for its refusal: every frame before it has
//                                 then been handled; writes "answered"
//   session LIBRARY COMMANDS      a client of the library that carries out
//                                 the lines that the test appends to the
//                                 file COMMANDS, one at a time, and writes
//                                 one line for each (see Session below)
//   notices PORT FRAME...         sends each FRAME (as for frames) on one
//                                 connection to PORT, writes "written" and
//                                 holds the connection until its reader
//                                 closes it
//   hosts LIBRARY PRINTER         opens hosts of the printer through the
//                                 client library until one is refused,
//                                 writes "held N refused RC" and holds them
//                                 until it is ended
//   listen PORT                   listens on 127.0.0.1:PORT (a port another
//                                 program had: address reuse), writes
//                                 "listening" (or "not bound"), then
//                                 accepts and reads every connection,
//                                 writing "accepted N bytes M" whenever
//                                 either count grows; holds the port until
//                                 it is ended
//   connections PORT COUNT KEEP   opens COUNT connections to PORT, writes
//                                 "connected N" (those that connected) and
//                                 holds them until it is ended; with KEEP 1
//                                 it opens a new one for each that its peer
//                                 closes, every 200 ms ("reopened N" once
//                                 it has)
// Before it takes the user's ids it raises its descriptor limit, so that
// it can hold a few thousand connections.
// Exit status: 0 done, 1 a step failed, 2 wrong arguments, 3 the user's ids
// could not be taken.
#include <arpa/inet.h>
#include <grp.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "small_print_request.h"
#include "vqs.hpp"
#include "vqs_loader.h"

namespace {

using qx770::test::VqsLibrary;
constexpr std::uint32_t kWaitMs = 120000;
// How long a mode that holds something until the test ends it (hosts,
// connections, a connection of notices, a session between two commands)
// holds it at most: the test's own steps in between can take minutes on a
// slow, loaded machine, and a holder that let go early would take away what
// the test checks. The bound only ends a holder a test left behind.
constexpr std::uint32_t kHoldMs = 15 * 60 * 1000;

// As qx770-client asks for it with "--sheet 1520x1020": the small picture at
// 300 dpi fitted to a 4R sheet of the 152 mm roll.
bool FittedRequest(VqsLibrary& lib, std::uint32_t h, std::uint32_t orderId, const std::string& file,
                   std::uint32_t copies, VQS_PrintRequest& request) {
  using namespace qx770::test;
  VQS_Picture picture{};
  if (lib.ConvertPictureSizeForDriver(h, 1020, 1520, 1, 1, 300, VQS_Margins{0, 0, 0, 0}, &picture) != VQS_OK)
    return false;
  picture.pixelWidth = kSmallImageWidth;
  picture.pixelHeight = kSmallImageFeed;
  request = SmallPrintRequest(orderId, file, copies);
  vqs::RequestFromPicture(picture, file.c_str(), kSmallImageBytes, 0, request);
  request.border = 1;
  request.fullBleedMode = 1;
  return true;
}

int Print(VqsLibrary& lib, const std::string& file, std::uint32_t remove) {
  std::uint32_t h = 0, orderId = 0, printId = 0;
  if (lib.OpenSdk() != VQS_OK || lib.OpenPrinter(1, &h) != VQS_OK || lib.StartOrder(h, &orderId, 0) != VQS_OK) {
    std::printf("no order\n");
    return 1;
  }
  VQS_PrintRequest request{};
  if (!FittedRequest(lib, h, orderId, file, 1, request)) {
    std::printf("no picture\n");
    return 1;
  }
  request.removeImage = remove;
  const int rc = lib.StartPrint(h, &request, &printId);
  lib.EndOrder(h, orderId);
  if (rc != VQS_OK) {
    std::printf("print request %d\n", rc);
    return 1;
  }
  VQS_OrderProgress progress{};
  if (lib.WaitOrder(h, orderId, kWaitMs, &progress) != VQS_OK) {
    std::printf("order did not end\n");
    return 1;
  }
  std::printf("order %u printed %u failed %u\n", progress.result, progress.printed, progress.failed);
  lib.ClosePrinter(h, 0);
  lib.CloseSdk();
  return 0;
}

int PjlFile(VqsLibrary& lib, const std::string& file) {
  std::uint32_t h = 0;
  if (lib.OpenSdk() != VQS_OK || lib.OpenPrinter(1, &h) != VQS_OK || lib.StartMaintenanceMode(h) != VQS_OK ||
      lib.StartMaintenance(h) != VQS_OK) {
    std::printf("no printer maintenance\n");
    return 1;
  }
  const int rc = lib.SendPjlFile(h, 1, 5000, file.c_str());
  std::printf("pjlfile %d\n", rc);
  int status = 0;
  if (rc == VQS_OK) {
    auto notice = std::make_unique<VQS_Notice>();
    status = 1;
    while (lib.WaitNotice(h, kWaitMs, notice.get()) == VQS_OK) {
      if (notice->code != VQS_NT_PJLFRS || notice->length < 20) continue;
      std::uint32_t n = 0;
      std::memcpy(&n, notice->body + 16, 4);
      const char* text = reinterpret_cast<const char*>(notice->body + 20);
      const std::string name(text, ::strnlen(text, std::min<std::uint32_t>(n, notice->length - 20)));
      std::ifstream in(nsdk::names::InstallFile("data/temp/" + name), std::ios::binary);
      std::stringstream content;
      if (in) content << in.rdbuf();
      std::printf("answer %s read %ld\n", name.c_str(), in ? static_cast<long>(content.str().size()) : -1L);
      status = 0;
      break;
    }
  }
  lib.EndMaintenance(h, 0);
  lib.EndMaintenanceMode(h);
  lib.ClosePrinter(h, 1);
  lib.CloseSdk();
  return status;
}

bool WriteAll(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<unsigned char> Frame(unsigned short src, unsigned short code, const std::vector<std::uint32_t>& words) {
  nsdk::ipc::header_ h{src, 0, code, static_cast<unsigned short>(words.size() * 4)};
  std::vector<unsigned char> out(nsdk::ipc::kHeaderSize + words.size() * 4);
  nsdk::ipc::EncodeHeader(h, out.data());
  for (std::size_t i = 0; i < words.size(); ++i)
    for (int b = 0; b < 4; ++b) out[nsdk::ipc::kHeaderSize + 4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
  return out;
}

// Appends the frame a request "SRC:CODE:WORD,WORD,..." names (SRC a port in
// decimal, or "self" for `self`; CODE and the 32-bit words in hex); false
// when the request is malformed.
bool AppendRequestFrame(const std::string& request, unsigned short self, std::vector<unsigned char>* all) {
  const std::size_t c1 = request.find(':');
  const std::size_t c2 = c1 == std::string::npos ? std::string::npos : request.find(':', c1 + 1);
  if (c1 == std::string::npos || c2 == std::string::npos) return false;
  const std::string src = request.substr(0, c1);
  const unsigned short from = src == "self" ? self : static_cast<unsigned short>(std::strtoul(src.c_str(), nullptr, 10));
  const auto code = static_cast<unsigned short>(std::strtoul(request.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 16));
  std::vector<std::uint32_t> words;
  std::stringstream list(request.substr(c2 + 1));
  for (std::string w; std::getline(list, w, ',');)
    if (!w.empty()) words.push_back(static_cast<std::uint32_t>(std::strtoul(w.c_str(), nullptr, 16)));
  const std::vector<unsigned char> f = Frame(from, code, words);
  all->insert(all->end(), f.begin(), f.end());
  return true;
}

int Frames(unsigned short port, int argc, char** argv) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 1;
  const unsigned short self = ntohs(a.sin_port);
  std::vector<unsigned char> all;
  for (int i = 0; i < argc; ++i) {
    if (!AppendRequestFrame(argv[i], self, &all)) return 2;
  }
  const std::vector<unsigned char> sync = Frame(self, MCD_MAIN_RQ_PRNSTS, {2, 7});
  all.insert(all.end(), sync.begin(), sync.end());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !WriteAll(fd, all)) return 1;
  // The replies come on connections of the server's own; the status
  // request's refusal is the last.
  std::vector<pollfd> watch{{listener, POLLIN, 0}};
  std::vector<std::vector<unsigned char>> held(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(watch.data(), watch.size(), 1000) <= 0) continue;
    if (watch[0].revents & POLLIN) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        watch.push_back({c, POLLIN, 0});
        held.emplace_back();
      }
    }
    for (std::size_t i = 1; i < watch.size(); ++i) {
      if (!(watch[i].revents & (POLLIN | POLLHUP))) continue;
      unsigned char b[4096];
      const ssize_t n = ::read(watch[i].fd, b, sizeof b);
      if (n <= 0) {
        watch[i].events = 0;
        continue;
      }
      held[i].insert(held[i].end(), b, b + n);
      while (held[i].size() >= nsdk::ipc::kHeaderSize) {
        const nsdk::ipc::header_ h = nsdk::ipc::DecodeHeader(held[i].data());
        if (held[i].size() < nsdk::ipc::kHeaderSize + h.len) break;
        held[i].erase(held[i].begin(), held[i].begin() + nsdk::ipc::kHeaderSize + h.len);
        if (h.cmd == MCD_MAIN_RS_PRNSTS) {
          std::printf("answered\n");
          return 0;
        }
      }
    }
  }
  std::printf("no answer\n");
  return 1;
}

// The session: each line of the command file, as it appears, is carried
// out and answered with one line on the standard output:
//   open P                    "open RC HANDLE"
//   opendriver P [ORDER]      "open RC HANDLE"        (as the print driver,
//                              naming the order whose host it takes over)
//   close FORCE               "close RC"
//   start                     "start RC ORDER"        (an order of the handle)
//   print FILE COPIES PAPER   "print RC PRINT"        (in the last order)
//   end                       "end RC"
//   pause | resume            "pause RC" | "resume RC"
//   maintenancemode | endmaintenancemode | maintenance | endmaintenance
//                             "OP RC" (the printer's maintenance mode, its
//                              printer maintenance)
//   cancel ORDER PRINT FORCED "cancel RC"
//   clear CODE ACTION         "clear RC"  (the pending event with that code,
//                              its id from the printer's event notices)
//   wait [ORDER]              "ended RESULT printed P cancelled C failed F"
//                              (the end of ORDER, by default the last one
//                              this session started)
//   follow ORDER [OWNER]      "follow RC ended E result R printed P
//                              cancelled C failed F" (another host's order
//                              of the handle's printer; OWNER: the user it
//                              must be of, by default any)
//   quit                      closes the library and ends
// A command file that gets no new line for fifteen minutes ends the session
// (a test that ended without its "quit"): a test may wait several minutes
// between two commands on a slow machine (a job handed over and followed
// under a sanitizer).
int Session(VqsLibrary& lib, const std::string& commands) {
  if (lib.OpenSdk() != VQS_OK) {
    std::printf("no library\n");
    return 1;
  }
  std::uint32_t h = 0, orderId = 0;
  std::map<std::uint32_t, std::uint32_t> events;  // event code -> id of the latest raised
  auto notice = std::make_unique<VQS_Notice>();
  auto take = [&](std::uint32_t waitMs) {
    while (h != 0 && lib.WaitNotice(h, waitMs, notice.get()) == VQS_OK) {
      waitMs = 0;
      if (notice->code != VQS_NT_EVENT || notice->length < sizeof(VQS_NtEvent)) continue;
      VQS_NtEvent e;
      std::memcpy(&e, notice->body, sizeof e);
      // The notice is packed: its fields are copied out before a reference binds to them.
      const std::uint32_t code = e.eventCode, id = e.eventId;
      if (e.kind == 1) events[code] = id;
      else if (events[code] == id) events.erase(code);
    }
  };
  std::size_t done = 0;
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    std::ifstream in(commands);
    std::stringstream text;
    text << in.rdbuf();
    // A line is complete once the test has written its newline.
    std::vector<std::string> lines;
    const std::string all = text.str();
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(all.substr(at, nl - at));
    if (lines.size() <= done) {
      if (std::chrono::steady_clock::now() - idleSince > std::chrono::milliseconds(kHoldMs)) return 1;
      ::usleep(10000);
      continue;
    }
    idleSince = std::chrono::steady_clock::now();
    std::istringstream words(lines[done++]);
    std::string op;
    words >> op;
    if (op == "open" || op == "opendriver") {
      std::uint32_t p = 0, named = 0;
      words >> p >> named;
      const int rc = op == "open" ? lib.OpenPrinter(p, &h) : lib.OpenPrinterForDriver(p, &h, named, 0);
      std::printf("open %d %u\n", rc, h);
    } else if (op == "close") {
      std::uint32_t force = 0;
      words >> force;
      std::printf("close %d\n", lib.ClosePrinter(h, force));
    } else if (op == "start") {
      const int rc = lib.StartOrder(h, &orderId, 0);
      std::printf("start %d %u\n", rc, orderId);
    } else if (op == "print") {
      std::string file;
      std::uint32_t copies = 1, paper = 1, printId = 0;
      words >> file >> copies >> paper;
      VQS_PrintRequest request{};
      int rc = FittedRequest(lib, h, orderId, file, copies, request) ? VQS_OK : VQS_E_BAD_ARGUMENT;
      request.paperType = paper;
      if (rc == VQS_OK) rc = lib.StartPrint(h, &request, &printId);
      std::printf("print %d %u\n", rc, printId);
    } else if (op == "end") {
      std::printf("end %d\n", lib.EndOrder(h, orderId));
    } else if (op == "pause" || op == "resume") {
      std::printf("%s %d\n", op.c_str(), lib.PrintControl(h, op == "pause" ? 1 : 2));
    } else if (op == "maintenancemode" || op == "endmaintenancemode" || op == "maintenance" ||
               op == "endmaintenance") {
      const int rc = op == "maintenancemode"      ? lib.StartMaintenanceMode(h)
                     : op == "endmaintenancemode" ? lib.EndMaintenanceMode(h)
                     : op == "maintenance"        ? lib.StartMaintenance(h)
                                                  : lib.EndMaintenance(h, 0);
      std::printf("%s %d\n", op.c_str(), rc);
    } else if (op == "cancel") {
      std::uint32_t order = 0, print = 0, forced = 0;
      words >> order >> print >> forced;
      std::printf("cancel %d\n", lib.Cancel(h, order, print, forced));
    } else if (op == "clear") {
      std::string code;
      std::uint32_t action = 0;
      words >> code >> action;
      const auto eventCode = static_cast<std::uint32_t>(std::strtoul(code.c_str(), nullptr, 0));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      take(0);
      while (events.count(eventCode) == 0 && std::chrono::steady_clock::now() < until) take(200);
      const auto it = events.find(eventCode);
      std::printf("clear %d\n", it == events.end() ? -100 : lib.ClearEvent(h, it->second, action));
    } else if (op == "wait") {
      std::uint32_t order = orderId;
      words >> order;
      VQS_OrderProgress progress{};
      const int rc = lib.WaitOrder(h, order, kWaitMs, &progress);
      if (rc != VQS_OK) std::printf("ended never %d\n", rc);
      else
        std::printf("ended %u printed %u cancelled %u failed %u\n", progress.result, progress.printed,
                    progress.cancelled, progress.failed);
    } else if (op == "follow") {
      std::uint32_t order = 0, owner = VQS_ANY_OWNER;
      words >> order >> owner;
      VQS_OrderProgress progress{};
      const int rc = lib.FollowOrder(h, order, owner, &progress);
      std::printf("follow %d ended %u result %u printed %u cancelled %u failed %u\n", rc, progress.ended,
                  progress.result, progress.printed, progress.cancelled, progress.failed);
    } else if (op == "quit") {
      lib.CloseSdk();
      std::printf("quit\n");
      return 0;
    } else {
      std::printf("unknown %s\n", op.c_str());
    }
  }
}

// A loopback connection to the port; -1 when it cannot be made.
int ConnectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Writes the frames on one connection and holds it until the reader closes
// it (or the wait ends).
int Notices(unsigned short port, int argc, char** argv) {
  std::vector<unsigned char> all;
  for (int i = 0; i < argc; ++i) {
    if (!AppendRequestFrame(argv[i], 0, &all)) return 2;
  }
  const int fd = ConnectTo(port);
  if (fd < 0) return 1;
  if (!WriteAll(fd, all)) {
    ::close(fd);
    return 1;
  }
  std::printf("written\n");
  pollfd p{fd, POLLIN, 0};
  unsigned char b[256];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldMs);
  while (std::chrono::steady_clock::now() < until)
    if (::poll(&p, 1, 1000) > 0 && ::read(fd, b, sizeof b) <= 0) break;
  ::close(fd);
  return 0;
}

// Holds hosts of the printer until the process is ended.
int Hosts(VqsLibrary& lib, std::uint32_t printerNo) {
  if (lib.OpenSdk() != VQS_OK) {
    std::printf("no library\n");
    return 1;
  }
  int held = 0, rc = VQS_OK;
  for (int i = 0; i < 16 && rc == VQS_OK; ++i) {
    std::uint32_t h = 0;
    rc = lib.OpenPrinter(printerNo, &h);
    if (rc == VQS_OK) ++held;
  }
  std::printf("held %d refused %d\n", held, rc);
  ::sleep(kHoldMs / 1000);
  lib.CloseSdk();
  return 0;
}

// Holds `count` connections to the port; with `keep`, one that its peer
// closes is replaced every 200 ms.
int Connections(unsigned short port, int count, bool keep) {
  std::vector<pollfd> held;
  for (int i = 0; i < count; ++i)
    if (const int fd = ConnectTo(port); fd >= 0) held.push_back({fd, POLLIN | POLLRDHUP, 0});
  std::printf("connected %zu\n", held.size());
  bool told = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldMs);
  while (std::chrono::steady_clock::now() < until) {
    if (!keep) {
      // Held as they are: a closed one is not polled again and again.
      ::usleep(200000);
      continue;
    }
    ::poll(held.data(), held.size(), 200);
    std::size_t reopened = 0;
    for (pollfd& p : held) {
      if (!(p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) continue;
      ::close(p.fd);
      p.fd = ConnectTo(port);
      p.revents = 0;
      if (p.fd >= 0) ++reopened;
    }
    held.erase(std::remove_if(held.begin(), held.end(), [](const pollfd& p) { return p.fd < 0; }), held.end());
    while (held.size() < static_cast<std::size_t>(count))
      if (const int fd = ConnectTo(port); fd >= 0) held.push_back({fd, POLLIN | POLLRDHUP, 0}), ++reopened;
      else break;
    if (reopened > 0 && !told) {
      std::printf("reopened %zu\n", reopened);
      told = true;
    }
    ::usleep(200000);
  }
  for (const pollfd& p : held) ::close(p.fd);
  return 0;
}

int Listen(unsigned short port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
    std::printf("not bound\n");
    return 1;
  }
  std::printf("listening\n");
  std::vector<pollfd> polled{{listener, POLLIN, 0}};
  std::size_t accepted = 0, bytes = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldMs);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(polled.data(), polled.size(), 200) <= 0) continue;
    const std::size_t before = accepted + bytes;
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(polled[i].fd, buf, sizeof buf);
      if (n > 0) bytes += static_cast<std::size_t>(n);
      else ::close(polled[i].fd), polled[i].fd = -1;
    }
    polled.erase(std::remove_if(polled.begin() + 1, polled.end(), [](const pollfd& p) { return p.fd < 0; }),
                 polled.end());
    if (polled[0].revents & POLLIN)
      if (const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
        ++accepted;
        polled.push_back({fd, POLLIN, 0});
      }
    for (pollfd& p : polled) p.revents = 0;
    if (accepted + bytes != before) std::printf("accepted %zu bytes %zu\n", accepted, bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  // Room for a few thousand connections, raised while the ids allow it.
  rlimit files{4096, 4096};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
    files.rlim_cur = std::max<rlim_t>(files.rlim_max, 4096);
    files.rlim_max = files.rlim_cur;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
    std::perror("other_user_client: ids");
    return 3;
  }
  const std::string mode = argv[3];
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (mode == "exec" && argc >= 5) {
    ::execv(argv[4], argv + 4);
    std::perror("other_user_client: exec");
    return 1;
  }
  if ((mode == "print" && argc == 7) || (mode == "pjlfile" && argc == 6)) {
    VqsLibrary lib;
    if (!lib.Load(argv[4])) {
      std::printf("%s\n", lib.error.c_str());
      return 1;
    }
    if (mode == "print") return Print(lib, argv[5], static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10)));
    return PjlFile(lib, argv[5]);
  }
  if (mode == "hosts" && argc == 6) {
    VqsLibrary lib;
    if (!lib.Load(argv[4])) {
      std::printf("%s\n", lib.error.c_str());
      return 1;
    }
    return Hosts(lib, static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10)));
  }
  if (mode == "listen" && argc == 5) return Listen(static_cast<unsigned short>(std::strtoul(argv[4], nullptr, 10)));
  if (mode == "connections" && argc == 7)
    return Connections(static_cast<unsigned short>(std::strtoul(argv[4], nullptr, 10)),
                       std::atoi(argv[5]), std::strcmp(argv[6], "1") == 0);
  if (mode == "session" && argc == 6) {
    VqsLibrary lib;
    if (!lib.Load(argv[4])) {
      std::printf("%s\n", lib.error.c_str());
      return 1;
    }
    return Session(lib, argv[5]);
  }
  if (mode == "notices" && argc >= 5)
    return Notices(static_cast<unsigned short>(std::strtoul(argv[4], nullptr, 10)), argc - 5, argv + 5);
  if (mode == "frames" && argc >= 5)
    return Frames(static_cast<unsigned short>(std::strtoul(argv[4], nullptr, 10)), argc - 5, argv + 5);
  return 2;
}
