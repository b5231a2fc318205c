/*
 * Prepares the table of event attributes and answers look-ups by code. The constructor copies the
 * install file picked by locale to a working file, rewrites that as UTF-8 and parses it as an INI
 * tree; the order is fixed, because a step reads the path or file that the one before it left. The
 * getters turn a code into a section name and fall back to a fixed default when the section, the
 * key or a valid number is missing, so a table that failed to load still gives answers. The
 * re-send rule and the sorting of the public error list build on these getters.
 */
#include "SdkMainMessageTbl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "MainMessageBodies.h"
#include "CommonUtility.h"
#include "MacAPIfunc.h"
#include "SdkMainFileUtil.h"
#include "nsdk_files.h"
#include "nsdk_locale.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using orvane::file::ReadWhole;
using orvane::file::WriteWhole;

namespace {

constexpr const char* kWorkName = "ErrorTable.tbl";
constexpr unsigned int kListSize = 32;

// A value that is a whole decimal number from 0 to 65535.
bool ParseU16(const std::string& s, unsigned short& v) {
  // Five characters hold 65535 and keep n far from overflow; 99999 passes here and is refused by
  // the range test after the loop.
  if (s.empty() || s.size() > 5) return false;
  unsigned long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 0xFFFF) return false;
  v = static_cast<unsigned short>(n);
  return true;
}

// Lower-case hex padded to eight digits: 40002 gives "00009c42".
std::string SectionName(unsigned int code) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x", code);
  return name;
}

}  // namespace

SdkMainMessageTbl* SdkMainMessageTbl::GetInstance() {
  static SdkMainMessageTbl instance;
  return &instance;
}

SdkMainMessageTbl::SdkMainMessageTbl() {
  try {
    GetMessageTblPath();
    if (!ConvertMessageTblLocaleToUnicode()) return;
    if (!ConvertMessageTblUnicodeToUTF8()) {
      NSDK_LOG(error, "error ConvertMessageTblUnicodeToUTF8");
      return;
    }
    // Parsed into a local tree and swapped in at the end, so a parse that throws leaves m_Tree
    // empty and the getters on their defaults.
    boost::property_tree::ptree tree;
    boost::property_tree::read_ini(m_strUtf8Path, tree);
    m_Tree.swap(tree);
    m_InitFlag = true;
    NSDK_LOG(info, "OK! SdkMainMessageTbl");
  } catch (const std::exception& e) {
    m_InitFlag = false;
    NSDK_LOG(error, e.what());
  } catch (...) {
    m_InitFlag = false;
    NSDK_LOG(error, "");
  }
}

bool SdkMainMessageTbl::GetMessageTblPath() {
  m_strTblPath = CommonUtility::MessageTblFolder() + "/" + kWorkName;
  NSDK_LOGF(info, "MessageTbl(UNICODE)path=%s", m_strTblPath.c_str());
  return true;
}

bool SdkMainMessageTbl::ConvertMessageTblLocaleToUnicode() {
  const char* name = "MESSAGE_OTHER.tbl";
  switch (CommonLocaleUtility::GetLocale()) {
    case 1: name = "MESSAGE_JA.tbl"; break;
    case 2: name = "MESSAGE_EN.tbl"; break;
    default: break;
  }
  std::string source = nsdk::names::InstallFile(name);
  NSDK_LOGF(info, "convert :%s to %s", source.c_str(), m_strTblPath.c_str());
  std::string data, error;
  if (!ReadWhole(source, data, error) || !WriteWhole(m_strTblPath, data, error)) {
    NSDK_LOGF(error, "create messagetable file:%s", error.c_str());
    NSDK_LOGF(error, "%s", error.c_str());
    return false;
  }
  return true;
}

bool SdkMainMessageTbl::ConvertUtf16LeToUtf8(const std::string& in, std::string& out, std::string& error) {
  return nsdk::files::Utf16LeToUtf8(in, out, error);
}

bool SdkMainMessageTbl::ConvertMessageTblUnicodeToUTF8() {
  std::string tmpPath = m_strTblPath + ".tmp";
  std::string utf16, utf8, error;
  if (!ReadWhole(m_strTblPath, utf16, error)) {
    NSDK_LOGF(error, "fopen(%s) Error err1 = %04x ", m_strTblPath.c_str(), 0xFFFFFFFFu);
    return false;
  }
  if (!ConvertUtf16LeToUtf8(utf16, utf8, error)) {
    NSDK_LOGF(error, "%s: %s", m_strTblPath.c_str(), error.c_str());
    return false;
  }
  if (!WriteWhole(tmpPath, utf8, error)) {
    NSDK_LOGF(error, "%s", error.c_str());
    return false;
  }
  // The loaded file leaves out the byte-order mark (only when there is one).
  static const char kBom[] = "\xEF\xBB\xBF";
  // An empty or shorter text needs no extra test: compare clips its range to the text and finds no
  // match.
  if (utf8.compare(0, 3, kBom) == 0) utf8.erase(0, 3);
  std::string utf8Path = m_strTblPath + ".utf8";
  if (!WriteWhole(utf8Path, utf8, error)) {
    NSDK_LOGF(error, "%s", error.c_str());
    return false;
  }
  m_strUtf8Path = utf8Path;
  NSDK_LOGF(trace, "MessageTbl(utf8)path=%s", m_strUtf8Path.c_str());
  return true;
}

bool SdkMainMessageTbl::GetInitFlag() {
  NSDK_LOGF(trace, "m_InitFlag=%d", m_InitFlag ? 1 : 0);
  return m_InitFlag;
}

bool SdkMainMessageTbl::CheckErrSection(unsigned int code) {
  return m_Tree.count(SectionName(code)) > 0;
}

unsigned short SdkMainMessageTbl::GetNumber(unsigned int code, const char* key, unsigned short def) {
  auto section = m_Tree.find(SectionName(code));
  if (section == m_Tree.not_found()) return def;
  // The '\0' separator makes the key one literal name; with the usual '.' a dot in it would mean a
  // step into a child.
  auto value = section->second.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '\0'));
  unsigned short v = def;
  // ParseU16 refuses an empty text, a sign, a blank and a number above 65535, and each of these
  // ends in the default.
  if (!value || !ParseU16(*value, v)) return def;
  return v;
}

// The default 9 lies above the levels that are sent again or notified, and the print-engine checks
// read it as undefined.
unsigned short SdkMainMessageTbl::GetErrLevel(unsigned int code) { return GetNumber(code, "Level", 9); }
unsigned short SdkMainMessageTbl::GetButtons(unsigned int code) { return GetNumber(code, "Buttons", 0); }
// With the default 1 a code without an entry stays visible; a stored 0 hides it in CheckPeError.
unsigned short SdkMainMessageTbl::GetErrDisplay(unsigned int code) { return GetNumber(code, "Display", 1); }

bool SdkMainMessageTbl::IsNeedForEventClear(unsigned int) { return true; }

// Levels 0 to 3 are sent again, 4 and 5 only with a Buttons value of 0 or 1, and 6 or more not at
// all. Code 0x50210002 is left out whatever its level.
bool SdkMainMessageTbl::IsNeedReSendEvent(unsigned int code) {
  unsigned short level = GetErrLevel(code);
  if (code == 0x50210002u) return false;
  if (level > 5) return false;
  if (level != 4 && level != 5) return true;
  return GetButtons(code) < 2;
}

void SdkMainMessageTbl::SetSortEvtList(unsigned int, CPrinterOpenInformation* info, unsigned int, _SYSTEMTIME*,
                                       unsigned int* list) {
  if (!info || !list) return;
  std::vector<cell> cells;
  for (unsigned int i = 0; i < kListSize; ++i) {
    unsigned int code = list[i];
    if (code == 0) continue;
    unsigned int eventId = info->GetEventID(code);
    // A code without a pending event is left out; the codes behind it stay.
    if (eventId == 0) continue;
    CPendingEventInformation* ev = info->GetEventInfo(eventId);
    if (!ev) continue;
    MainNtEvent notice{};
    if (!ev->GetEventInformation(&notice, nullptr)) continue;
    // The time lies unaligned in the packed notice: copied out before use.
    _SYSTEMTIME time;
    std::memcpy(&time, reinterpret_cast<const unsigned char*>(&notice) + offsetof(MainNtEvent, localTime), sizeof time);
    std::string key = MakeTimeKey(time);
    cells.push_back(cell{code, GetErrLevel(code), key});
  }
  std::stable_sort(cells.begin(), cells.end(), [](const cell& a, const cell& b) { return a > b; });
  // Cleared before the refill, so that dropped codes leave zeros at the end of the list and not
  // old entries.
  std::fill(list, list + kListSize, 0u);
  for (size_t i = 0; i < cells.size() && i < kListSize; ++i) list[i] = cells[i].code;
}
