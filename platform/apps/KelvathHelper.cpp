// Stand-in of the privileged helper KelvathHelper. Installed and started by
// the service management as "/Library/PrivilegedHelperTools/
// com.quorvex.bsd.KelvathHelper", it reads its description
// "/Library/LaunchDaemons/com.quorvex.bsd.KelvathHelper.conf" (both below
// QX770_ROOT), serves the service named by its MachServices line to the
// peers its AuthorizedClients requirement allows, and answers each request
// with {"reply": "ok"}.
//
// It answers only the users its requirement names (a description that
// names none, written before users were named, admits root alone), known by
// the credentials of the connected socket.
//
// Each request is recorded in data/standins/KelvathHelper.calls as the
// helper's process id and the request dictionary ({"request": "helper
// service."}); a refused peer as "refused" with the peer's process id,
// user, executable and the reason, once per user per minute: the refusals
// of the user in the rest of the minute are recorded as one "refused" line
// with their count (xpc/refusal_tally.h). Each record file stops growing at
// kRecordLimit bytes.
//
// QX770_KELVATHHELPER_MODE changes the answer: "close" closes the
// connection unanswered, "silent" never answers, "nokey" answers a
// dictionary without "reply", "garbage" answers a malformed frame.
// QX770_KELVATHHELPER_TIME_SCALE=N runs the minutes of the helper's records
// of refused peers N times faster, while the service's own bounds (a
// client's 5 s to send its request, the writes) and the program that
// installed it keep their pace: a test's minutes pass quickly, and no wait of
// either side is cut to a fraction of a second that a loaded machine misses.
// QX770_TIME_SCALE speeds up everything.
//
// It ends on SIGTERM or SIGINT, or once its installed file is gone (removed,
// or replaced by another file).
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "standin_record.h"
#include "xpc/refusal_tally.h"
#include "xpc/xpc.h"

namespace {

constexpr const char* kLabel = "com.quorvex.bsd.KelvathHelper";
constexpr const char* kName = "KelvathHelper";
// How often the helper looks whether its installed file is still there.
constexpr nsdk::clk::Millis kCheckIntervalMs = 250;
// The bound of each record file.
constexpr std::size_t kRecordLimit = 1 << 20;

enum class Mode { kAnswer, kClose, kSilent, kNoKey, kGarbage };

// The speed-up of the records' minutes, when QX770_KELVATHHELPER_TIME_SCALE
// names one (at least 1, at most a million); 1 otherwise.
double RecordScaleFromEnvironment() {
  const char* v = std::getenv("QX770_KELVATHHELPER_TIME_SCALE");
  if (!v) return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(v, &end);
  return end != v && *end == '\0' && scale >= 1.0 && scale <= 1e6 ? scale : 1.0;
}

Mode ModeFromEnvironment() {
  const char* m = std::getenv("QX770_KELVATHHELPER_MODE");
  if (!m) return Mode::kAnswer;
  std::string mode = m;
  if (mode == "close") return Mode::kClose;
  if (mode == "silent") return Mode::kSilent;
  if (mode == "nokey") return Mode::kNoKey;
  if (mode == "garbage") return Mode::kGarbage;
  return Mode::kAnswer;
}

void Record(std::vector<std::string> words) {
  std::vector<char*> argv;
  std::string self = kName;
  argv.push_back(self.data());
  for (auto& w : words) argv.push_back(w.data());
  qx770::standin::RecordCall(kName, static_cast<int>(argv.size()), argv.data());
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// {"key": "text", "number": 5}, keys in order.
std::string Render(const xpc::Dictionary& dict) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : dict.Entries()) {
    if (!first) out += ", ";
    first = false;
    out += Quoted(key) + ": " + (value.isString ? Quoted(value.text) : std::to_string(value.number));
  }
  return out + "}";
}

// A frame the wire form does not allow: a kind that does not exist.
std::vector<unsigned char> MalformedFrame(std::uint64_t id) {
  std::vector<unsigned char> bytes = {11, 0, 0, 0, 9};
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(id >> (8 * i)));
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

void Serve(xpc::Peer& peer, const xpc::Event& event, Mode mode) {
  if (event.error != xpc::Error::kNone) return;
  Record({Render(event.request.dict)});
  xpc::Dictionary reply;
  switch (mode) {
    case Mode::kAnswer:
      reply.SetString("reply", "ok");
      peer.Reply(event.request, reply);
      break;
    case Mode::kNoKey:
      reply.SetString("status", "ok");
      peer.Reply(event.request, reply);
      break;
    case Mode::kClose:
      peer.Close();
      break;
    case Mode::kSilent:
      break;
    case Mode::kGarbage: {
      auto bytes = MalformedFrame(event.request.id);
      peer.WriteRaw(bytes.data(), bytes.size());
      break;
    }
  }
}

// The "key=value" lines of the description.
std::map<std::string, std::string> ReadDescription(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

// True while the installed file is the one this process was started from.
bool StillInstalled(const std::string& installed, const struct stat& self) {
  struct stat st {};
  return ::stat(installed.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
}

}  // namespace

int main() {
  std::string installed = nsdk::names::Path(std::string("/Library/PrivilegedHelperTools/") + kLabel);
  std::string descriptionPath = nsdk::names::Path(std::string("/Library/LaunchDaemons/") + kLabel + ".conf");
  auto description = ReadDescription(descriptionPath);
  std::string service = description["MachServices"];
  std::string requirement = description["AuthorizedClients"];
  if (description["Label"] != kLabel || service.empty() || requirement.empty()) {
    std::fprintf(stderr, "KelvathHelper: no usable description in %s\n", descriptionPath.c_str());
    return 1;
  }
  if (requirement.rfind("uid=", 0) != 0 && requirement.find(";uid=") == std::string::npos)
    requirement = "uid=0;" + requirement;
  struct stat self {};
  if (::stat("/proc/self/exe", &self) != 0) return 1;
  qx770::standin::SetRecordLimit(kRecordLimit);

  // The signals are taken by this thread alone.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const double recordScale = RecordScaleFromEnvironment();
  // The time the records of refused peers go by.
  auto recordNow = [recordScale] {
    return static_cast<nsdk::clk::Millis>(static_cast<double>(nsdk::clk::Now()) * recordScale);
  };
  Mode mode = ModeFromEnvironment();
  xpc::RefusalTally refusals;
  std::string reason;
  auto listener = xpc::Listener::Create(
      service, requirement,
      [mode](const std::shared_ptr<xpc::Peer>& peer) {
        peer->SetEventHandler([mode](xpc::Peer& p, const xpc::Event& ev) { Serve(p, ev, mode); });
      },
      [&refusals, &recordNow](const xpc::PeerInfo& info, const std::string& why) {
        if (refusals.Note(info, why, recordNow()))
          Record({"refused", "peer=" + std::to_string(info.pid), "uid=" + std::to_string(info.uid),
                  "exe=" + info.exe, "reason=" + why});
      },
      &reason);
  if (!listener) {
    std::fprintf(stderr, "KelvathHelper: cannot serve %s: %s\n", service.c_str(), reason.c_str());
    return 1;
  }

  for (;;) {
    auto wait = nsdk::clk::RealDuration(kCheckIntervalMs);
    timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    if (::sigtimedwait(&stop, nullptr, &ts) > 0) break;
    if (!StillInstalled(installed, self)) break;
    for (const xpc::RefusalTally::Count& c : refusals.Due(recordNow()))
      Record({"refused", "count=" + std::to_string(c.refusals), "uid=" + std::to_string(c.uid),
              "peer=" + std::to_string(c.last.pid), "exe=" + c.last.exe, "reason=" + c.lastWhy});
  }
  listener.reset();
  return 0;
}
