// The printer's answers to the PJL files that the server sends itself
// ("GetPEInfo.pjl": print-engine version and serial number; "ReadInk.pjl":
// the ink generation). The USB side writes each answer into a result file
// of the data/temp folder and reports it with MCD_USB_NT_PJLFRS; an answer
// that cannot be read or recognised raises event 0x50210007.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainEventRecord.h"
#include "SdkMainMessageReceive.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

namespace {

// The notice: u32 handle, u32 result, u32 requester (0 the server, 1 a
// client, 2 the cleaning job), u32 length of the name area, the name area.
constexpr std::size_t kNameAt = 16;
constexpr std::size_t kBodyCopySize = 64512;
constexpr unsigned int kEventPjlResult = 0x50210007u;
constexpr unsigned int kInkAnswerRead = 15;
constexpr unsigned int kInkAnswerAwaited = 14;
constexpr std::size_t kSerialField = 32;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A version component: 1 to 3 digits, at most 255; -1 otherwise.
int Component(const char* text, std::size_t length) {
  if (length == 0 || length > 3) return -1;
  int value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value <= 255 ? value : -1;
}

}  // namespace

bool SdkMainMessageReceive::ReadPjlResultFile(unsigned int printerNo, const std::string& name, std::string& raw) {
  raw.clear();
  if (!nsdk::names::IsSafeName(name)) {
    NSDK_LOGF(error, "[%d] PJL result file name unfit for a file name (%zu characters); not read", printerNo,
              name.size());
    return false;
  }
  const std::string path = nsdk::names::Path(SdkUsbCommDriverIF::AnswerFolder()) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    NSDK_LOGF(error, "cant fopen readFilePath =%s", path.c_str());
    return false;
  }
  // At most one byte less than the buffer, so the text stays terminated.
  raw.resize(kPjlAnswerMax - 1);
  in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
  raw.resize(static_cast<std::size_t>(in.gcount()));
  if (in.peek() != std::char_traits<char>::eof())
    NSDK_LOGF(error, "[%d] PJL result file longer than %zu bytes; the rest is not read", printerNo, kPjlAnswerMax - 1);
  return true;
}

void SdkMainMessageReceive::NtPjlfrsFromMain(unsigned int printerNo, unsigned long long length,
                                             const unsigned char* body, qdata_* message) {
  std::vector<unsigned char> copy(kBodyCopySize, 0);
  std::memcpy(copy.data(), body, std::min<unsigned long long>(length, kBodyCopySize));
  const unsigned int result = le::U32(copy.data(), 4);
  bool understood = false;
  if (result != 0) {
    NSDK_LOGF(error, "Result is not Success. uiResultCode = %d", result);
  } else {
    // The name must lie inside the body (and its name area).
    const std::size_t inBody = length > kNameAt ? std::min<std::size_t>(length, kBodyCopySize) - kNameAt : 0;
    const std::size_t area = std::min<std::size_t>(le::U32(copy.data(), 12), inBody);
    const char* start = reinterpret_cast<const char*>(copy.data() + kNameAt);
    const std::size_t nameLength = ::strnlen(start, area);
    std::string raw;
    if (nameLength == area) {
      NSDK_LOGF(error, "[%d] PJL result file name does not end inside the notice; not read", printerNo);
    } else {
      ReadPjlResultFile(printerNo, std::string(start, nameLength), raw);
    }
    std::vector<char> text(raw.size() + 1, 0);
    NtPjlfrsConvertData(raw.size(), raw.data(), text.data());
    bool version = NtPjlfrsPeVer(printerNo, text.data());
    if (!version) NSDK_LOG(info, "PJL result is not PE Version data");
    bool serial = NtPjlfrsPeSerialNo(printerNo, text.data());
    if (!serial) NSDK_LOG(info, "PJL result is not PE Serial data");
    bool ink = false;
    if (!version && !serial) {
      ink = NtPjlfrsReadInk(printerNo, text.data());
      if (!ink) NSDK_LOG(info, "PJL result is not Read Ink data");
    }
    understood = version || serial || ink;
  }
  if (understood) return;
  NSDK_LOGF(info, "[%d] PJL result not understood: event 0x%08X", printerNo, kEventPjlResult);
  EventRecord record(m_usMainPort, printerNo, kEventPjlResult, 1, nullptr);
  if (message) {
    record.message.header = message->header;
    record.message.header.len = sizeof record.body;
  }
  if (!UpdateEventAndErrList(&record.message, true, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "EventProc(true) error. isOk = %d", 0);
}

void SdkMainMessageReceive::NtPjlfrsConvertData(unsigned long long length, const char* raw, char* out) {
  static const char kKey[] = "RESULT=\"";
  // An empty answer (which may come without a buffer) is an empty text.
  if (length == 0 || raw == nullptr) {
    out[0] = '\0';
    return;
  }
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
    // A last character without its pair ends the text too.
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

bool SdkMainMessageReceive::NtPjlfrsPeVer(unsigned int printerNo, const char* text) {
  const long long key = SearchStringData(text, "FIRMWARE=");
  if (key < 0) {
    NSDK_LOG(info, "not PE Version");
    return false;
  }
  const std::size_t length = std::strlen(text);
  const std::size_t s1 = static_cast<std::size_t>(key) + 10;
  if (s1 > length) {
    NSDK_LOG(info, "invalid PE Version format");
    return false;
  }
  const long long d1 = SearchStringData(text + s1, ".");
  const std::size_t s2 = d1 < 0 ? 0 : s1 + static_cast<std::size_t>(d1) + 1;
  const long long d2 = d1 < 0 ? -1 : SearchStringData(text + s2, ".");
  const std::size_t s3 = d2 < 0 ? 0 : s2 + static_cast<std::size_t>(d2) + 1;
  const long long d3 = d2 < 0 ? -1 : SearchStringData(text + s3, "\"");
  if (d3 < 0) {
    NSDK_LOG(info, "invalid PE Version format");
    return false;
  }
  const int first = Component(text + s1, static_cast<std::size_t>(d1));
  const int second = Component(text + s2, static_cast<std::size_t>(d2));
  // The third ends at its first character that is not a digit.
  std::size_t digits = 0;
  while (digits < static_cast<std::size_t>(d3) && text[s3 + digits] >= '0' && text[s3 + digits] <= '9') ++digits;
  const int third = Component(text + s3, digits);
  if (first < 0 || second < 0 || third < 0) {
    NSDK_LOG(info, "invalid PE Version format");
    return false;
  }
  NSDK_LOGF(info, "PE Version = %d.%d.%d", first, second, third);
  VQSSTR_PrinterVersion version{};
  if (!m_pCommonUtility->GetPrinterVersion(printerNo, &version)) {
    NSDK_LOGF(error, "m_pCommonUtility->GetPrinterVersion() Error.  uiPrinterNo = %d", printerNo);
  } else {
    auto* bytes = reinterpret_cast<unsigned char*>(&version);
    bytes[0] = static_cast<unsigned char>(first);
    bytes[1] = static_cast<unsigned char>(second);
    bytes[2] = static_cast<unsigned char>(third);
    bytes[3] = 0;
    if (!m_pCommonUtility->SetPrinterVersion(printerNo, &version))
      NSDK_LOGF(error, "m_pCommonUtility->SetPrinterVersion() Error.  uiPrinterNo = %d", printerNo);
  }
  VQSSTR_PrinterVersion now{};
  if (m_pCommonUtility->GetPrinterVersion(printerNo, &now)) {
    auto* b = reinterpret_cast<unsigned char*>(&now);
    NSDK_LOGF(info, "PE version = [%02x][%02x][%02x][%02x]", b[0], b[1], b[2], b[3]);
  }
  return true;
}

bool SdkMainMessageReceive::NtPjlfrsPeSerialNo(unsigned int printerNo, const char* text) {
  const long long key = SearchStringData(text, "SERIAL NUMBER=");
  if (key < 0) return false;
  const std::size_t length = std::strlen(text);
  const std::size_t start = static_cast<std::size_t>(key) + 15;
  const long long quote = start > length ? -1 : SearchStringData(text + start, "\"");
  if (quote < 0) {
    NSDK_LOG(info, "invalid PE SerialNo format");
    return false;
  }
  const std::string serial(text + start, static_cast<std::size_t>(quote));
  // It names files of the printer: the file-name rule, at most 31 characters.
  if (!nsdk::names::IsSafeName(serial) || serial.size() >= kSerialField) {
    NSDK_LOG(info, "invalid PE SerialNo format");
    return false;
  }
  unsigned char field[kSerialField] = {};
  std::memcpy(field, serial.data(), serial.size());
  if (!m_pCommonUtility->SetPrinterSerialNo(printerNo, field))
    NSDK_LOGF(error, "m_pCommonUtility->SetPrinterSerialNo() Error.  uiPrinterNo = %d", printerNo);
  unsigned char stored[kSerialField + 1] = {};
  m_pCommonUtility->GetPrinterSerialNo(printerNo, stored);
  NSDK_LOGF(info, "PE SerialNo = [%s]", reinterpret_cast<char*>(stored));
  return true;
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
