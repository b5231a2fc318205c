// The printer's answers to the PJL files that the server sends itself: the
// USB side writes each answer into a result file of the data/temp folder
// and reports it with MCD_USB_NT_PJLFRS. Here the ink answer of "ReadInk.pjl"
// is read (its ink generation goes into the ink mode, and the firmware-update
// check's ink-reading step goes on). The print-engine version and serial
// answers of "GetPEInfo.pjl", the client's own PJL files and the event for an
// answer that is not understood are handled elsewhere.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "SdkMainCommon.h"
#include "SdkMainMessageReceive.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

namespace {

// The notice as the USB side sends it: u32 handle, u32 result, u32
// requester (0 the server, 1 a client, 2 the cleaning job), u32 length of
// the name area, the name area.
constexpr std::size_t kNameAt = 16;
constexpr std::size_t kBodyCopySize = 64512;
constexpr std::size_t kAnswerMax = 2097152;
constexpr unsigned int kRequesterClient = 1;
constexpr unsigned int kEventPjlResult = 0x50210007u;
constexpr unsigned int kInkAnswerRead = 15;
constexpr unsigned int kInkAnswerAwaited = 14;

unsigned int Le32(const unsigned char* p) {
  return static_cast<unsigned int>(p[0]) | (static_cast<unsigned int>(p[1]) << 8) |
         (static_cast<unsigned int>(p[2]) << 16) | (static_cast<unsigned int>(p[3]) << 24);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SdkMainMessageReceive::NtPjlfrs(qdata_* message) {
  const unsigned int printerNo = ((message->header.cmd >> 8) & 0xFu) + 1;
  const unsigned long long length = message->header.len;
  if (length < kNameAt) {
    NSDK_LOGF(error, "[%d] PJL result notice of %llu bytes dropped", printerNo, length);
    return;
  }
  if (Le32(message->body + 8) == kRequesterClient) {
    NSDK_LOGF(debug, "[%d] PJL result of a client's file: no handler here", printerNo);
    return;
  }
  NtPjlfrsFromMain(printerNo, length, message->body, message);
}

void SdkMainMessageReceive::NtPjlfrsFromMain(unsigned int printerNo, unsigned long long length,
                                             const unsigned char* body, qdata_* /*message*/) {
  std::vector<unsigned char> copy(kBodyCopySize, 0);
  std::memcpy(copy.data(), body, std::min<unsigned long long>(length, kBodyCopySize));
  const unsigned int result = Le32(copy.data() + 4);
  if (result != 0) {
    NSDK_LOGF(error, "Result is not Success. uiResultCode = %d", result);
    std::lock_guard<std::mutex> g(Mutex());
    if (!m_pSdkMainCommon->UpdateEventAndErrList(printerNo, kEventPjlResult, true, EventFactor_Sdk, nullptr))
      NSDK_LOGF(error, "EventProc(true) error. isOk = %d", 0);
    return;
  }
  // The name: at most the name area the notice holds, up to its first NUL.
  const std::size_t area = std::min<std::size_t>(Le32(copy.data() + 12), length - kNameAt);
  const std::string name(reinterpret_cast<const char*>(copy.data() + kNameAt),
                         ::strnlen(reinterpret_cast<const char*>(copy.data() + kNameAt), area));
  std::string raw;
  if (!nsdk::names::IsSafeName(name)) {
    NSDK_LOGF(error, "[%d] PJL result file name unfit for a file name (%zu characters); not read", printerNo,
              name.size());
  } else {
    const std::string path = nsdk::names::Path(SdkUsbCommDriverIF::AnswerFolder()) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      NSDK_LOGF(error, "cant fopen readFilePath =%s", path.c_str());
    } else {
      raw.resize(kAnswerMax);
      in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
      raw.resize(static_cast<std::size_t>(in.gcount()));
      if (in.peek() != std::char_traits<char>::eof())
        NSDK_LOGF(error, "[%d] PJL result file longer than %zu bytes; the rest is not read", printerNo, kAnswerMax);
    }
  }
  std::vector<char> text(raw.size() + 1, 0);
  NtPjlfrsConvertData(raw.size(), raw.data(), text.data());
  // Only the ink answer is recognised here; the print-engine version and
  // serial answers pass without an event.
  if (!NtPjlfrsReadInk(printerNo, text.data())) NSDK_LOG(info, "PJL result is not Read Ink data");
}

void SdkMainMessageReceive::NtPjlfrsConvertData(unsigned long long length, const char* raw, char* out) {
  static const char kKey[] = "RESULT=\"";
  // The key is looked for in the answer as a text (up to its first NUL).
  const std::string text(raw, ::strnlen(raw, length));
  const std::size_t key = text.find(kKey);
  if (key == std::string::npos) {
    std::memcpy(out, raw, length);
    out[length] = '\0';
    return;
  }
  std::size_t at = key + sizeof kKey - 1;
  std::size_t w = 0;
  while (at < length) {
    const char c = raw[at];
    const bool endMark = c == '\x0c' && at + 1 < length && raw[at + 1] == '\x0a';
    if (c == '"' || endMark || at + 1 >= length) break;
    const int hi = HexDigit(c), lo = HexDigit(raw[at + 1]);
    if (hi < 0 || lo < 0) {
      NSDK_LOGF(error, "PJL result: no hexadecimal pair at %zu; the text ends there", at);
      break;
    }
    out[w++] = static_cast<char>(hi * 16 + lo);
    at += 2;
  }
  out[w] = '\0';
}

long long SdkMainMessageReceive::SearchStringData(const char* text, const char* key) {
  if (!text || !key) return -1;
  const char* hit = std::strstr(text, key);
  return hit ? static_cast<long long>(hit - text) : -1;
}

bool SdkMainMessageReceive::NtPjlfrsReadInk(unsigned int printerNo, const char* text) {
  if (SearchStringData(text, "commandline[IDREADINK]") < 0) {
    NSDK_LOG(info, "not Read Ink");
    return false;
  }
  const long long marker = SearchStringData(text, " << ReadData >> ");
  if (marker < 0) {
    NSDK_LOG(info, "invalid Read Ink format");
    return false;
  }
  // The five characters two behind the marker (the text ends at its NUL).
  const std::size_t length = std::strlen(text);
  const std::size_t at = static_cast<std::size_t>(marker) + 18;
  const bool newInk = at + 5 <= length && std::strncmp(text + at, "59 59", 5) == 0;
  NSDK_LOG(trace, newInk ? "new ink" : "old ink");
  m_pSdkMainCommon->SetInkMode(printerNo, newInk ? 1 : 0);
  std::lock_guard<std::mutex> g(Mutex());
  CPrinterOpenInformation& slot = m_pPrnOpenInfo[printerNo - 1];
  // Only an ink reading that is still awaited goes on; a late answer, after
  // the wait was given up, leaves the printer's status alone.
  if (slot.GetFWUpdateStatus() == kInkAnswerAwaited)
    slot.SetFWUpdateStatus(kInkAnswerRead);
  else
    NSDK_LOGF(info, "[%d] ink answer while no ink reading is awaited (status %u)", printerNo,
              slot.GetFWUpdateStatus());
  return true;
}
