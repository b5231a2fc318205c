// A client library for tests of nvsd: every call is appended, with its
// arguments, to "calls" in the folder named by QX770_VQS_RECORDING, and the
// folder's "script" sets what the library answers:
//   printer <id> [<serial>]      a registered printer (in list order)
//   result <call> <n> <value>    the n-th call of that name after
//                                vqsOpenSdk answers value (n = 0: every one)
//   listsize <bytes>             the printer-list size reported
//   delay <call> <ms>            the call takes that long
//   state <id> <unit> <paper width> <paper remain> <K> <C> <M> <Y>
//                                what vqsGetPrinterInfo gives for the
//                                printer (unit state, paper, ink levels);
//                                read again at every vqsGetPrinterInfo, so
//                                that a test changes it while a program runs
//   take                         a print that asks for its page file to
//                                be removed takes it as the server does
//                                once the last copy is done: its bytes go
//                                to "printed/<n>.raw" (n: the print's
//                                number since vqsOpenSdk), then it is
//                                removed
//   follow <printed> <failed> [open]
//                                an order followed (vqsFollowOrder) has
//                                ended with that many copies cut and in
//                                error (when not given: every copy of the
//                                prints queued since the last vqsStartOrder
//                                in "calls" cut, none in error); "open":
//                                it has not ended, and ends at the next
//                                vqsWaitOrder after a vqsCancel with one
//                                copy cancelled; "open <n>": it has ended
//                                from the n-th vqsFollowOrder call on
//   followfirst <printed> <result> [<n>]
//                                the first n (1 when not given) vqsFollowOrder
//                                calls tell the order ended with that
//                                result and that many copies cut, the end
//                                of no other copy told (a completion that
//                                came early, or one of another kind); the
//                                later ones as "follow" says
//   orderid <id>                 the id vqsStartOrder gives (77 when not given)
//   pause <event id> [ended]     the printer's cancel button pauses the
//                                order followed: the first vqsWaitNotice
//                                gives the pause's raised event, naming
//                                the order; "ended": the order's cancel
//                                ends the order and the server ends its
//                                pause (no client follows an ended order):
//                                vqsClearEvent is refused from then on and
//                                the second vqsWaitNotice after the end
//                                gives the pause's cleared event
// Every vqsOpenSdk appends the user id of the calling process to "users".
// List entries carry the printer's identifier and serial number.
// Printer handles are 1000 + the printer's identifier.
// A conversion fills the picture record with the bytes 0, 1, ..., 63; a print
// records the record it was given as a "picture" line in hexadecimal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vqs.h"

namespace {

struct Printer {
  std::uint32_t id;
  std::string serial;
};

struct State {
  std::uint32_t unit = 0, paperWidth = 0, paperRemain = 0;
  std::int32_t inks[4] = {};
};

struct Script {
  std::vector<Printer> printers;
  std::map<std::string, std::map<int, int>> results;  // call -> n -> value
  std::map<std::string, int> delays;
  std::map<std::uint32_t, State> states;
  long listSize = -1;
  bool take = false;
  std::uint32_t followPrinted = 1, followFailed = 0;
  bool followSet = false;
  bool followOpen = false;
  int followOpenUntil = 0;
  std::uint32_t firstPrinted = 0, firstResult = 0;
  int firstFollows = 0;
  std::uint32_t pauseId = 0;  // the cancel button's pause (0: none)
  bool pauseEnded = false;
  std::uint32_t orderId = 77;

  static Script Load();
};

Script g_script;
std::map<std::string, int> g_counts;

std::string Folder() {
  const char* d = std::getenv("QX770_VQS_RECORDING");
  return d ? d : "";
}

Script Script::Load() {
  Script script;
  std::ifstream in(Folder() + "/script");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string word;
    ls >> word;
    if (word == "printer") {
      Printer p{};
      ls >> p.id;
      ls >> p.serial;
      script.printers.push_back(p);
    } else if (word == "result") {
      std::string call;
      int n = 0, value = 0;
      ls >> call >> n >> value;
      script.results[call][n] = value;
    } else if (word == "delay") {
      std::string call;
      int ms = 0;
      ls >> call >> ms;
      script.delays[call] = ms;
    } else if (word == "state") {
      std::uint32_t id = 0;
      State st;
      ls >> id >> st.unit >> st.paperWidth >> st.paperRemain >> st.inks[0] >> st.inks[1] >> st.inks[2] >> st.inks[3];
      script.states[id] = st;
    } else if (word == "listsize") {
      ls >> script.listSize;
    } else if (word == "take") {
      script.take = true;
    } else if (word == "follow") {
      std::string open;
      ls >> script.followPrinted >> script.followFailed >> open;
      script.followSet = true;
      script.followOpen = open == "open";
      ls >> script.followOpenUntil;
    } else if (word == "followfirst") {
      script.firstFollows = 1;
      ls >> script.firstPrinted >> script.firstResult >> script.firstFollows;
    } else if (word == "orderid") {
      ls >> script.orderId;
    } else if (word == "pause") {
      std::string ended;
      ls >> script.pauseId >> ended;
      script.pauseEnded = ended == "ended";
    }
  }
  return script;
}

void LoadScript() { g_script = Script::Load(); }

void Record(const std::string& text) {
  std::string line = text + "\n";
  int fd = ::open((Folder() + "/calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The processes of a test may run as several users: whoever made the
  // record, all of them append to it.
  ::fchmod(fd, 0666);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// Counts the call, waits its scripted delay and gives its scripted result.
int Answer(const std::string& call) {
  int n = ++g_counts[call];
  auto d = g_script.delays.find(call);
  if (d != g_script.delays.end()) std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
  auto r = g_script.results.find(call);
  if (r == g_script.results.end()) return 0;
  auto v = r->second.find(n);
  if (v != r->second.end()) return v->second;
  v = r->second.find(0);
  return v != r->second.end() ? v->second : 0;
}

const Printer* ByHandle(std::uint32_t handle) {
  for (const auto& p : g_script.printers)
    if (p.id + 1000 == handle) return &p;
  return nullptr;
}

std::string Args(std::initializer_list<std::string> args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : ",") + a;
  return "(" + s + ")";
}

std::string Str(long long v) { return std::to_string(v); }
std::string Ptr(const void* p) { return p ? "ptr" : "null"; }

}  // namespace

extern "C" {

int vqsOpenSdk() {
  LoadScript();
  g_counts.clear();
  {
    std::string line = std::to_string(::getuid()) + "\n";
    int fd = ::open((Folder() + "/users").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::fchmod(fd, 0666);
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  Record("vqsOpenSdk()");
  return Answer("vqsOpenSdk");
}

int vqsCloseSdk() {
  Record("vqsCloseSdk()");
  return Answer("vqsCloseSdk");
}

int vqsGetRegistPrinterList(void* list, std::uint32_t* size) {
  Record("vqsGetRegistPrinterList" + Args({list ? "list" : "null", size ? Str(*size) : "null"}));
  int r = Answer("vqsGetRegistPrinterList");
  if (r != 0 || !size) return r;
  std::uint32_t need = g_script.listSize >= 0 ? static_cast<std::uint32_t>(g_script.listSize)
                                              : static_cast<std::uint32_t>(296 * g_script.printers.size());
  if (!list) {
    *size = need;
    return 0;
  }
  if (*size < need) return 2;
  auto* out = static_cast<unsigned char*>(list);
  for (std::size_t i = 0; i < g_script.printers.size() && (i + 1) * 296 <= need; ++i) {
    VQS_RegistPrinter entry{};
    entry.printerNo = g_script.printers[i].id;
    std::strncpy(entry.serial, g_script.printers[i].serial.c_str(), sizeof entry.serial - 1);
    std::memcpy(out + i * 296, &entry, sizeof entry);
  }
  *size = need;
  return 0;
}

int vqsGetPrinterInfo(std::uint32_t printerNo, VQS_PrinterRecord* record) {
  g_script.states = Script::Load().states;
  Record("vqsGetPrinterInfo" + Args({Str(printerNo), Ptr(record)}));
  int r = Answer("vqsGetPrinterInfo");
  if (r != 0 || !record) return r;
  *record = VQS_PrinterRecord{};
  record->printerId = printerNo;
  auto st = g_script.states.find(printerNo);
  if (st != g_script.states.end()) {
    record->unitState = st->second.unit;
    record->paperWidth = st->second.paperWidth;
    record->paperRemain = st->second.paperRemain;
    std::memcpy(record->printEngine + 340, st->second.inks, sizeof st->second.inks);
  }
  return 0;
}

// The definitions follow the library's public header, which declares them
// exported.
int vqsOpenPrinterForDriver(std::uint32_t id, std::uint32_t* handle, std::uint32_t a, std::uint32_t b) {
  Record("vqsOpenPrinterForDriver" + Args({Str(id), Ptr(handle), Str(a), Str(b)}));
  int r = Answer("vqsOpenPrinterForDriver");
  if (r != 0) return r;
  if (!ByHandle(id + 1000)) return 3;
  if (handle) *handle = id + 1000;
  return 0;
}

int vqsClosePrinterForDriver(std::uint32_t handle) {
  Record("vqsClosePrinterForDriver" + Args({Str(handle)}));
  return Answer("vqsClosePrinterForDriver");
}

int vqsStartOrder(std::uint32_t handle, std::uint32_t* orderId, std::uint32_t a) {
  Record("vqsStartOrder" + Args({Str(handle), Ptr(orderId), Str(a)}));
  int r = Answer("vqsStartOrder");
  if (r == 0 && orderId) *orderId = g_script.orderId;
  return r;
}

int vqsEndOrder(std::uint32_t handle, std::uint32_t orderId) {
  Record("vqsEndOrder" + Args({Str(handle), Str(orderId)}));
  return Answer("vqsEndOrder");
}

int vqsConvertPictureSizeForDriver(std::uint32_t handle, std::int32_t sizeA, std::int32_t sizeB, std::int32_t layout,
                                   std::int32_t bleed, std::int32_t resolution, VQS_Margins m, VQS_Picture* picture) {
  std::string margins =
      "{" + Str(m.margin1) + "," + Str(m.margin2) + "," + Str(m.margin3) + "," + Str(m.margin4) + "}";
  Record("vqsConvertPictureSizeForDriver" +
         Args({Str(handle), Str(sizeA), Str(sizeB), Str(layout), Str(bleed), Str(resolution), margins,
               Ptr(picture)}));
  int r = Answer("vqsConvertPictureSizeForDriver");
  if (r == 0 && picture)
    for (int i = 0; i < 64; ++i) reinterpret_cast<unsigned char*>(picture)[i] = static_cast<unsigned char>(i);
  return r;
}

int vqsStartPrintForDriver(std::uint32_t handle, std::uint32_t orderId, std::uint32_t a3, std::uint32_t fileSize,
                           const char* fileName, std::uint32_t a6, const VQS_Picture* picture, std::uint32_t a8,
                           std::uint32_t firstValue, std::uint32_t paperSecond, std::uint32_t paperFirst,
                           std::uint32_t a12, std::uint32_t a13, std::uint32_t quality, std::uint32_t a15,
                           const VQS_ColorAdjust* a16, std::uint32_t a17, std::uint32_t* printId, const void* a19,
                           std::uint32_t a20, std::uint32_t a21, std::uint32_t resConvert, std::uint32_t layout,
                           std::uint32_t bleed) {
  Record("vqsStartPrintForDriver" +
         Args({Str(handle), Str(orderId), Str(a3), Str(fileSize), fileName ? fileName : "null", Str(a6),
               picture ? "pic" : "null", Str(a8), Str(firstValue), Str(paperSecond), Str(paperFirst), Str(a12),
               Str(a13), Str(quality), Str(a15), Ptr(a16), Str(a17),
               printId ? "&id=" + Str(*printId) : "null", Ptr(a19), Str(a20), Str(a21), Str(resConvert), Str(layout),
               Str(bleed)}));
  if (picture) {
    std::string hex;
    char b[3];
    for (int i = 0; i < 64; ++i) {
      std::snprintf(b, sizeof b, "%02x", reinterpret_cast<const unsigned char*>(picture)[i]);
      hex += b;
    }
    Record("picture " + hex);
  }
  int r = Answer("vqsStartPrintForDriver");
  if (r == 0 && printId) *printId = static_cast<std::uint32_t>(g_counts["vqsStartPrintForDriver"]);
  if (r == 0 && g_script.take && a6 != 0 && fileName) {
    std::ifstream in(fileName, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ::mkdir((Folder() + "/printed").c_str(), 0777);
    std::ofstream(Folder() + "/printed/" + Str(g_counts["vqsStartPrintForDriver"]) + ".raw",
                  std::ios::binary | std::ios::trunc)
        << bytes.str();
    ::unlink(fileName);
  }
  return r;
}

// Following an order (the print queue's backend): every order followed has
// ended as the script says.
int vqsOpenPrinter(std::uint32_t printerNo, std::uint32_t* handle) {
  Record("vqsOpenPrinter" + Args({Str(printerNo), Ptr(handle)}));
  const int r = Answer("vqsOpenPrinter");
  if (r == 0 && handle) *handle = printerNo + 2000;
  return r;
}

int vqsClosePrinter(std::uint32_t handle, std::uint32_t force) {
  Record("vqsClosePrinter" + Args({Str(handle), Str(force)}));
  return Answer("vqsClosePrinter");
}

// The copies of the prints queued since the last vqsStartOrder in "calls"
// (each print's copies its ninth argument).
std::uint32_t CopiesQueued() {
  std::ifstream in(Folder() + "/calls");
  std::uint32_t copies = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("vqsStartOrder(", 0) == 0) {
      copies = 0;
    } else if (line.rfind("vqsStartPrintForDriver(", 0) == 0) {
      std::istringstream args(line.substr(line.find('(') + 1));
      std::string arg;
      for (int n = 1; n <= 9 && std::getline(args, arg, ','); ++n)
        if (n == 9) copies += static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
    }
  }
  return copies;
}

int vqsFollowOrder(std::uint32_t handle, std::uint32_t orderId, std::uint32_t ownerUid, VQS_OrderProgress* progress) {
  Record("vqsFollowOrder" + Args({Str(handle), Str(orderId), Str(ownerUid), Ptr(progress)}));
  const int r = Answer("vqsFollowOrder");
  if (r == 0 && progress && g_counts["vqsFollowOrder"] <= g_script.firstFollows) {
    *progress = VQS_OrderProgress{};
    progress->printed = g_script.firstPrinted;
    progress->ended = 1;
    progress->result = g_script.firstResult;
  } else if (r == 0 && progress) {
    *progress = VQS_OrderProgress{};
    progress->printed = g_script.followSet ? g_script.followPrinted : CopiesQueued();
    progress->failed = g_script.followFailed;
    progress->ended =
        g_script.followOpen && (g_script.followOpenUntil == 0 || g_counts["vqsFollowOrder"] < g_script.followOpenUntil)
            ? 0
            : 1;
    progress->result = g_script.followFailed == 0 ? VQS_RESULT_PRINTED : 2u;
  }
  return r;
}

bool g_orderCancelled = false;

int vqsWaitOrder(std::uint32_t handle, std::uint32_t orderId, std::uint32_t timeoutMs, VQS_OrderProgress* progress) {
  (void)handle, (void)orderId, (void)timeoutMs;
  if (g_orderCancelled && progress && !progress->ended) {
    ++progress->cancelled;
    progress->ended = 1;
    progress->result = VQS_RESULT_CANCELLED;
  }
  return Answer("vqsWaitOrder");
}

// The scripted pause: given raised, ended by the server, given cleared.
// The cleared event comes a look after the end, as a notice can come after
// the refusal of an answer.
bool g_pauseRaised = false, g_pauseEnded = false, g_pauseClearedGiven = false;
int g_looksAfterEnd = 0;

int vqsWaitNotice(std::uint32_t handle, std::uint32_t timeoutMs, VQS_Notice* notice) {
  (void)timeoutMs;
  if (!notice || g_script.pauseId == 0 || (g_pauseRaised && (!g_pauseEnded || g_pauseClearedGiven)))
    return VQS_E_TIMEOUT;
  if (g_pauseEnded && g_looksAfterEnd++ == 0) return VQS_E_TIMEOUT;
  VQS_NtEvent event{};
  event.hPrinter = handle;
  event.printerNo = handle - 2000;
  event.eventId = g_script.pauseId;
  event.eventCode = 0x50210002u;  // the cancel button's pause
  event.kind = g_pauseRaised ? 2 : 1;
  const std::uint32_t order = 77;
  std::memcpy(event.detail, &handle, 4);
  std::memcpy(event.detail + 4, &order, 4);
  if (g_pauseRaised) g_pauseClearedGiven = true;
  g_pauseRaised = true;
  Record("vqsWaitNotice" + Args({Str(handle), event.kind == 1 ? "pause raised" : "pause cleared"}));
  *notice = VQS_Notice{};
  notice->code = VQS_NT_EVENT;
  notice->hPrinter = handle;
  notice->length = sizeof event;
  std::memcpy(notice->body, &event, sizeof event);
  return 0;
}

int vqsCancel(std::uint32_t handle, std::uint32_t orderId, std::uint32_t printId, std::uint32_t forced) {
  Record("vqsCancel" + Args({Str(handle), Str(orderId), Str(printId), Str(forced)}));
  const int r = Answer("vqsCancel");
  if (r == 0) g_orderCancelled = true;
  if (r == 0 && g_pauseRaised && g_script.pauseEnded) g_pauseEnded = true;
  return r;
}

int vqsClearEvent(std::uint32_t handle, std::uint32_t eventId, std::uint32_t actionId) {
  Record("vqsClearEvent" + Args({Str(handle), Str(eventId), Str(actionId)}));
  const int r = Answer("vqsClearEvent");
  // The event is no longer pending.
  return g_pauseEnded ? 1 : r;
}

#ifndef VQS_RECORDING_WITHOUT_SERIAL
int vqsGetPrinerSerialNo(std::uint32_t handle, char* serial) {
  Record("vqsGetPrinerSerialNo" + Args({Str(handle)}));
  int r = Answer("vqsGetPrinerSerialNo");
  const Printer* p = ByHandle(handle);
  if (r == 0 && p && serial) std::memcpy(serial, p->serial.c_str(), std::min<std::size_t>(p->serial.size() + 1, 65));
  return r;
}
#endif

}  // extern "C"
