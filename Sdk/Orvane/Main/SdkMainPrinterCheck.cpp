/*
 * Turns the messages of the printers into stored state, events, error lists, logs and follow-up
 * requests. MessageProc takes the printer number and the kind from the message code and passes the
 * body to a Proc_ method; a status change is analysed against the stored values before
 * UpdatePrintInfo overwrites them. The information answers form a chain in which one answer sends
 * the next request, started when a printer comes online or turns idle and held back by marks in
 * DeviceInfo. Slots and devices are used under Mutex(), a plain std::mutex, so it is released
 * before calling a method here that locks it again. Initialize has to succeed before messages are
 * served.
 */
#include "SdkMainPrinterCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iterator>

#include "CPrinterOpenInformation.h"
#include "CommonMethod.h"
#include "CommonUtility.h"
#include "SdkJobManagement.h"
#include "SdkMainCommon.h"
#include "SdkMainEventRecord.h"
#include "SdkMainFileUtil.h"
#include "SdkMainMessageTbl.h"
#include "SdkMainSnapshotStore.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;
namespace fs = std::filesystem;

namespace {

// Events of the server itself.
constexpr unsigned int kEventButtonPause = 0x50210002u;  // the cancel button was released while paused
// Event that CheckSendPrinterInfo ends when the printer's state changes to VQSINFO_SALLIDLOK.
constexpr unsigned int kEventTransferError = 0x50210029u;
// Machine status words with a fixed role.
constexpr unsigned int kOtherClosingProcess = 0xD003502Au;
// CheckMCError compares the stored and the new heater status with this word: entering it can send
// the start notice of the drying mode, leaving it the end notice.
constexpr unsigned int kHeaterDryMode = 0xD001502Bu;
// The answer id that comes with the printer's answer to a cancel.
constexpr unsigned int kMessageIdCancelAnswer = 0x80010002u;
// Print-engine status codes with a fixed role.
constexpr unsigned int kPeErrText = 40800;         // its detail is the number after "ERR-"
// Counts as undefined whatever level the table gives it, and also during maintenance:
// CheckUndefinedPEError puts kPeUndefined in its place.
constexpr unsigned int kPeDeemedUndefined = 0xA318;
// Becomes kPePumpTimeout in the status list, while the error log gets the code as reported,
// because the log check works on a copy taken before the change.
constexpr unsigned int kPeDeemedInk = 0xA2F5;
constexpr unsigned int kPePumpTimeout = 0xA2F1;
// Takes the place of the first undefined code of a status list; further undefined codes of the
// same list are dropped.
constexpr unsigned int kPeUndefined = 0xFFFFFFFFu;
// Does not survive ConvertPEInkStatus: it is removed there, and the colours whose remain is 0 get
// their own replacement code instead.
constexpr unsigned int kPeInkReplace = 40101;
constexpr unsigned int kPeReady = 10001;
constexpr unsigned int kPeStopped = 10003;
constexpr unsigned int kPeCleaning = 10004;
constexpr unsigned int kPe10023 = 10023;
// Codes that the checks for deemed and undefined codes pass over.
constexpr unsigned int kIgnorePEStatus[8] = {10001, 10033, 10023, 10003, 10004, 10007, 10046, 10002};
// The level below which a code is no information.
constexpr unsigned int kInfoLevel = 6;
// Proc_UsbNtChgSts takes a body of exactly this size, unlike the answers, which CopyAnswer fills
// up or cuts.
constexpr unsigned long kNtChgStsSize = sizeof(UsbNtChgSts);

// One ink colour: the consumable name, the code the engine reports for an
// empty ink, the code added when the remain is 0, and the replacement of the
// cartridge-replace code.
struct InkGroup {
  const char* name;
  unsigned int reported, zero, replacement;
};
// Black, cyan, magenta, yellow: the order of the notice's remain fields.
constexpr InkGroup kInk[4] = {{"INK_K", 40002, 40012, 40102},
                              {"INK_C", 40003, 40013, 40103},
                              {"INK_M", 40004, 40014, 40104},
                              {"INK_Y", 40005, 40015, 40105}};

// Builds the word byte by byte, which needs no alignment of the body and does not depend on the
// byte order of the machine: 01 00 00 00 gives 1.
unsigned int ReadLe32(const unsigned char* p) {
  return static_cast<unsigned int>(p[0]) | (static_cast<unsigned int>(p[1]) << 8) |
         (static_cast<unsigned int>(p[2]) << 16) | (static_cast<unsigned int>(p[3]) << 24);
}

// Gives 9 for a code without a usable entry in the table; the print-engine checks below take that
// as undefined.
unsigned int Level(unsigned int code) { return SdkMainMessageTbl::GetInstance()->GetErrLevel(code); }

bool Ignored(unsigned int code) {
  return std::find(std::begin(kIgnorePEStatus), std::end(kIgnorePEStatus), code) != std::end(kIgnorePEStatus);
}

// Copies at most the record's size of a body into a zero-filled record: a
// shorter body leaves zeros behind it, a longer one is cut to the record.
template <class Record>
Record CopyAnswer(const unsigned char* body, unsigned long length) {
  Record r{};
  if (body) std::memcpy(&r, body, std::min<unsigned long>(length, sizeof r));
  return r;
}

// head + serial + sep + yyyymm + ".log" with a serial fit for a file name
// and a month 1-12: the names of the monthly logs this system writes
// ("PE." serial "." for the print-engine error log, "Temperature_(" serial
// ")_" for the temperature log).
bool ParseMonthlyLogName(const std::string& name, const std::string& head, const std::string& sep, int& year,
                         int& month) {
  // Measured from the end of the name, so that the serial may hold the separator itself. For
  // "PE.A1.202403.log" with head "PE." and separator "." the tail is 11 characters long,
  // ".202403.log", and what is left between head and tail is the serial "A1".
  const std::size_t tail = sep.size() + 6 + 4;  // sep, yyyymm, ".log"
  // The length test has to stay first: it asks for at least one serial character and keeps the
  // positions of the compares and of the substr calls below inside the name.
  if (name.size() < head.size() + 1 + tail || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - 4, 4, ".log") != 0 || name.compare(name.size() - tail, sep.size(), sep) != 0)
    return false;
  const std::string serial = name.substr(head.size(), name.size() - head.size() - tail);
  if (!nsdk::names::IsSafeName(serial)) return false;
  const std::string date = name.substr(name.size() - 10, 6);
  // With six digits proved here, the two stoi calls below cannot throw.
  for (char c : date)
    if (c < '0' || c > '9') return false;
  year = std::stoi(date.substr(0, 4));
  month = std::stoi(date.substr(4, 2));
  return month >= 1 && month <= 12;
}

// At start-up: deletes the monthly logs of one kind (in the log folder, not
// below it) of the current month of last year and older. Only the names
// this system writes are taken; other files whose name holds `mark` and
// ends in ".log" are logged and kept, every other entry is left alone.
void ExpireMonthlyLogs(const std::string& head, const std::string& sep, const std::string& mark) {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  if (localtime_s(&local, &now) != 0) {
    NSDK_LOG(error, "localtime_s Error ");
    return;
  }
  // Started in March 2025 the limit is March 2024: a log of 2024-03 or earlier is deleted, one of
  // 2024-04 is kept.
  const int limitYear = local.tm_year + 1900 - 1;
  const int limitMonth = local.tm_mon + 1;
  const std::string folder = nsdk::names::LogDir();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    NSDK_LOGF(error, "log folder [%s] not readable: %s", folder.c_str(), ec.message().c_str());
    return;
  }
  // increment(ec) reports a read error through ec where ++ would throw; the loop test then ends
  // the walk and the line after the loop logs it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(mark) == std::string::npos || it->path().extension() != ".log") continue;
    // Separate from ec, because a failed status query on one entry should skip that entry and not
    // end the walk.
    std::error_code sec;
    // Folders, links and the like are left alone.
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    const std::string path = it->path().string();
    int year = 0, month = 0;
    if (!ParseMonthlyLogName(name, head, sep, year, month)) {
      NSDK_LOGF(error, "format error logfile = [%s]", path.c_str());
      continue;
    }
    if (year > limitYear || (year == limitYear && month > limitMonth)) continue;
    std::error_code rec;
    if (fs::remove(it->path(), rec)) NSDK_LOGF(info, "delete logfile = [%s]", path.c_str());
    else NSDK_LOGF(error, "delete logfile = [%s] failed: %s", path.c_str(), rec.message().c_str());
  }
  if (ec) NSDK_LOGF(error, "log folder [%s] not read to its end: %s", folder.c_str(), ec.message().c_str());
}

// Appends one line to a log file, created 0644 and never opened through a
// link. 0 when written; otherwise the errno, and `opened` tells whether
// the open or the write failed.
int AppendLogLine(const std::string& path, const std::string& line, bool& opened) {
  opened = false;
  // O_APPEND places each write at the current end of the file. O_NOFOLLOW makes the open fail when
  // the last part of the path is a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  // The mode given to open is narrowed by the process's umask; the fchmod that follows asks for
  // 0644 outright.
  opened = true;
  ::fchmod(fd, 0644);
  std::size_t done = 0;
  int error = 0;
  // A write may take only part of the line, so the loop goes on from `done`. A call interrupted by
  // a signal is repeated, and a result of 0 is turned into EIO, because repeating it could loop
  // without end.
  while (done < line.size()) {
    ssize_t w = ::write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error = w < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return error;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up and dispatch

SdkMainPrinterCheck::SdkMainPrinterCheck(strIniFileInfo* pIni) {
  // Has to come first: it resets the settings as well, so settings copied before it would be lost.
  MemberInit();
  if (pIni) m_strIniFileInfo = *pIni;
  m_strIniFileInfo.uiOffLineNoticeOnce = 0;  // not this component's setting
}

void SdkMainPrinterCheck::MemberInit() {
  m_usMainPort = 0;
  m_bInitialize = false;
  m_pCommonUtility = nullptr;
  m_pPrinterOpenInfo = nullptr;
  m_pDeviceInfo = nullptr;
  m_strIniFileInfo = strIniFileInfo{};
  m_pSdkMainCommon = nullptr;
  m_treeMessageTblEn.clear();
  // Starting values per printer. A port of 0 means not looked up yet, a log time of 0 lets the
  // first temperature line go out at once, and the check mark starts as true so that the first
  // error seen by CheckMCError triggers a request for the error list.
  for (unsigned int i = 0; i < kPrinterMax; ++i) {
    m_bErrListCheck[i] = true;
    m_uiTempCheckTime[i] = 0;
    m_uiTempLogTime[i] = 0;
    m_usUsbPort[i] = 0;
    m_usJobPort[i] = 0;
    m_uiRemainInkC[i] = m_uiRemainInkM[i] = m_uiRemainInkY[i] = m_uiRemainInkK[i] = 100;
    m_uiRemainMntCat[i] = 100;
    m_bErrListAwaiting[i] = false;
    m_ErrListSentAt[i] = 0;
  }
}

SdkMainPrinterCheck::~SdkMainPrinterCheck() {
  // The printer and device arrays handed to Initialize are not deleted here; they stay with the
  // caller.
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
}

// Both pointers are taken as the first element of an array with one entry per printer, kPrinterMax
// long, because Slot and Device index them without any other check of the size.
bool SdkMainPrinterCheck::Initialize(void* pPrnOpenInfo, void* pDeviceInfo) {
  m_pPrinterOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  bool ok = InitializeComponentLinks(pPrnOpenInfo, pDeviceInfo, "PrinterOpenInfo Error ", m_pCommonUtility,
                                     m_usMainPort, m_pSdkMainCommon, nsdk::log::Prefix(__FILE__, __func__));
  // The start-up clean-ups run whatever happened before, in this order: the
  // temperature logs, the print-engine error logs and the English message
  // table, then the expiry of the snapshot folders.
  InitTemperatureLog();
  InitPESCerrorLog();
  // The English table only gives the texts of the print-engine error log:
  // without it the log writes "none" for them, and the printers are served
  // all the same.
  if (!GetMessageTblEn())
    NSDK_LOG(error, "English message table not loaded; the print-engine error log gives \"none\" for its texts");
  InitSnapshotLog();
  // Set last and from the result of the links alone, so a failed clean-up or a missing English
  // table does not stop the printers. While it is false, MessageProc refuses messages.
  m_bInitialize = ok;
  return ok;
}

// Printer numbers count from 1, the array from 0. The result is null for a number outside 1 to
// kPrinterMax and before Initialize, which is why many methods use this call as their range check
// before they index a per-printer array.
CPrinterOpenInformation* SdkMainPrinterCheck::Slot(unsigned int printerNo) {
  if (!m_pPrinterOpenInfo || printerNo < 1 || printerNo > kPrinterMax) return nullptr;
  return m_pPrinterOpenInfo + (printerNo - 1);
}

DeviceInfo* SdkMainPrinterCheck::Device(unsigned int printerNo) {
  if (!m_pDeviceInfo || printerNo < 1 || printerNo > kPrinterMax) return nullptr;
  return m_pDeviceInfo + (printerNo - 1);
}

// With `release` set, the message and its body belong to this call and are deleted on the early
// returns as well; without it the caller keeps both. The body has to come from new[] and the
// message from new.
void SdkMainPrinterCheck::MessageProc(qdata_* message, bool release) {
  auto releaseMessage = [&] {
    if (release && message) {
      delete[] message->body;
      delete message;
    }
  };
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    releaseMessage();
    return;
  }
  if (!message) {
    NSDK_LOGF(error, "pMessageData is NULL. pQueueData=%p", static_cast<void*>(message));
    return;
  }
  if (!message->body) {
    NSDK_LOGF(error, "pMessageBody is NULL. pQueueBody=%p", static_cast<void*>(message->body));
    releaseMessage();
    return;
  }
  const unsigned short code = message->header.cmd;
  NSDK_LOGF(info, "Message Code = 0x%04x", code);
  // Bits 8 to 11 hold the printer number less 1, so 0x0300 in these bits means printer 4. Four
  // bits reach up to 16, so the Proc_ methods test the number with Slot before they use it as an
  // index.
  const unsigned int printerNo = ((code >> 8) & 0xFu) + 1;
  const unsigned short dispatch = code & MCD_MASK;
  const unsigned long length = message->header.len;
  unsigned char* body = message->body;
  try {
    switch (dispatch) {
      case MCD_USB_RS_GETCONF: Proc_RsGetConf(printerNo, length, body); break;
      case MCD_USB_RS_GETOPEINFO: Proc_RsGetOpeInfo(printerNo, length, body); break;
      case MCD_USB_RS_GETOPTINFO: Proc_RsGetOptInfo(printerNo, length, body); break;
      case MCD_USB_RS_GETMNTCAT: Proc_RsGetMntCat(printerNo, length, body); break;
      case MCD_USB_RS_GETROLLREMAININFO: Proc_RsGetRollRemainInfo(printerNo, length, body); break;
      case MCD_USB_NT_ONLINE: Proc_UsbNtOnline(printerNo, length, body); break;
      case MCD_USB_NT_OFFLINE: Proc_UsbNtOffline(printerNo, length, body); break;
      case MCD_USB_NT_CHGSTS: Proc_UsbNtChgSts(printerNo, length, body); break;
      default: break;
    }
  } catch (...) {
    // An exception ends the handling of this one message: it is logged here, and the message is
    // still released below.
    NSDK_LOGF(error, "[%d] message 0x%04x: %s", printerNo, code, nsdk::log::ExceptionText().c_str());
  }
  releaseMessage();
}

unsigned short SdkMainPrinterCheck::GetJobPortNo(unsigned short printerNo) {
  if (printerNo < 1 || printerNo > kPrinterMax) return 0;
  unsigned short& cached = m_usJobPort[printerNo - 1];
  // A look-up that gives 0 is not kept as an answer: the next call asks again, so a receiver that
  // starts later is still found. Proc_UsbNtOnline overwrites the remembered port with the one held
  // in the slot.
  if (cached == 0) cached = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::JobReceiverName(printerNo).c_str());
  return cached;
}

unsigned short SdkMainPrinterCheck::GetUsbPortNo(unsigned short printerNo) {
  if (printerNo < 1 || printerNo > kPrinterMax) return 0;
  unsigned short& cached = m_usUsbPort[printerNo - 1];
  if (cached == 0) cached = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::UsbReceiverName(printerNo).c_str());
  return cached;
}

// Puts the main port in as the sender's address for the frames built here. The callers read a
// result of 0 as sent and log any other value.
unsigned short SdkMainPrinterCheck::SendFrame(nsdk::ipc::Sender& sender, unsigned short port, unsigned short code,
                                              const void* body, unsigned int length) {
  return CommonMethod::SendSocketMessage(m_usMainPort, static_cast<unsigned char*>(const_cast<void*>(body)), length,
                                         port, code, sender);
}

// The caller holds Mutex(). The first open host in slot order lends its handle to the requests
// that this component sends on its own account; 0 means that no client has the printer open, and
// the callers then send nothing.
unsigned int SdkMainPrinterCheck::FirstOpenHostHandle(CPrinterOpenInformation* slot) {
  if (!slot) return 0;
  for (unsigned int i = 0; i < kHostMax; ++i) {
    COpenHostInformation* host = slot->GetOpenHostInfo(i);
    // A slot's handle is fixed; the host is open while it has a reply port.
    if (host && host->GetHostDllPort() != 0 && host->GetPrinterHandle() != 0) return host->GetPrinterHandle();
  }
  return 0;
}

// Gives out a copy, so that a caller compares with one fixed picture even while setters change the
// stored record. `out` is left untouched when the result is false.
bool SdkMainPrinterCheck::CopyPrintInfo(unsigned int printerNo, strPrinterStateType& out) {
  strPrinterStateType* record = m_pCommonUtility ? m_pCommonUtility->GetPrintInfo(printerNo) : nullptr;
  if (!record) {
    NSDK_LOG(error, "GetPrintInfo Error ");
    return false;
  }
  out = *record;
  return true;
}

// Reads the three values under one lock, so that they belong to the same moment. Without a slot
// the printer counts as offline.
void SdkMainPrinterCheck::ReadGates(unsigned int printerNo, bool& online, unsigned int& fwStatus,
                                    unsigned int& heldStatus) {
  std::lock_guard<std::mutex> g(Mutex());
  CPrinterOpenInformation* slot = Slot(printerNo);
  online = slot && slot->GetOnlineFlag();
  fwStatus = slot ? slot->GetFWUpdateStatus() : 0;
  heldStatus = slot ? slot->GetPrinterStatus() : 0;
}

// ---------------------------------------------------------------------------
// Online, offline and printer-information requests

bool SdkMainPrinterCheck::NoticeWord(unsigned int printerNo, unsigned long length, const unsigned char* body,
                                     const char* what, unsigned int& word) {
  // The Slot test also covers the two callers, which use the slot pointer and index per-printer
  // arrays with printerNo - 1 after this call. The length test keeps ReadLe32 inside the body.
  if (!Slot(printerNo) || !body || length < 4) {
    NSDK_LOGF(error, "[%d] %s notice of %lu bytes refused", printerNo, what, length);
    return false;
  }
  word = ReadLe32(body);
  return true;
}

// The order matters. The ports come first, because the sends further down use them; then the
// printer state is worked out; then the remembered remains are loaded; then the offline event and
// the button's pause are ended; the request chain starts last, after its mark has been cleared.
void SdkMainPrinterCheck::Proc_UsbNtOnline(unsigned int printerNo, unsigned long length, unsigned char* body) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  unsigned int word = 0;
  if (!NoticeWord(printerNo, length, body, "online", word)) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    m_usJobPort[printerNo - 1] = slot->GetJobManagementPortNo();
    m_usUsbPort[printerNo - 1] = slot->GetUsbCommunicationPortNo();
    NSDK_LOGF(info, "[%d] Job Port = %04x Usb Port = %04x", printerNo, m_usJobPort[printerNo - 1],
              m_usUsbPort[printerNo - 1]);
    slot->SetOnlineFlag(true);
    m_pSdkMainCommon->SetProcessFWUpdateFlag(printerNo, slot->GetFWUpdateStatus() != 0);
    // With the flag set, ConvertPEInkStatus may add the empty-ink code of a colour whose remain is
    // 0, until the engine reports kPeStopped.
    slot->SetInkCheckFlag(true);
    if (word == 1) {
      if (slot->GetSetupPrinterType() == 4 && m_pSdkMainCommon->CheckTempAutoExchangeFile(printerNo))
        slot->SetSetupPrinterType(2);
      if (m_pSdkMainCommon->CheckExecuteFWUpdate(printerNo, &m_strIniFileInfo, 15, 1)) {
        enmMaintenaceMode mode = enmMaintenaceMode_Normal;
        // A mode that cannot be read counts as normal, so a failed read does not hold the firmware
        // update back.
        if (!m_pCommonUtility->GetMaintenanceMode(printerNo, &mode)) mode = enmMaintenaceMode_Normal;
        if (mode != enmMaintenaceMode_Maintenance && !slot->GetOrderFlag()) {
          // Status 0 moves to 1 and status 19 to 20. Both wait there: CheckSendPrinterInfo picks
          // up exactly these two values when the printer turns idle or goes to power save. Other
          // values are left to go on as they are.
          if (slot->GetFWUpdateStatus() == 0) slot->SetFWUpdateStatus(1);
          else if (slot->GetFWUpdateStatus() == 19) slot->SetFWUpdateStatus(20);
        }
      } else if (m_strIniFileInfo.uiCollectPrinterInfo == 0 || m_strIniFileInfo.uiSyncPrinterInfo == 0) {
        slot->SetSetupPrinterType(4);
        if (m_pSdkMainCommon->CheckTempAutoExchangeFile(printerNo))
          m_pSdkMainCommon->DeleteTempAutoExchangeFile(printerNo);
      }
    }
  }
  // Called between the two locked blocks, because it takes Mutex() itself and a std::mutex must
  // not be locked twice by one thread.
  CheckSendPrinterInfo(printerNo);
  {
    std::lock_guard<std::mutex> g(Mutex());
    m_pSdkMainCommon->UpdatePrinterState(printerNo);
  }
  const unsigned int i = printerNo - 1;
  // Set to 100 before the read, so that no remain from the time before the offline period is left
  // in the arrays. Proc_UsbNtOffline hands the same five values to WriteRemainInitialTempFile.
  m_uiRemainInkC[i] = m_uiRemainInkM[i] = m_uiRemainInkY[i] = m_uiRemainInkK[i] = m_uiRemainMntCat[i] = 100;
  m_pSdkMainCommon->ReadRemainInitialTempFile(printerNo, &m_uiRemainInkC[i], &m_uiRemainInkM[i], &m_uiRemainInkY[i],
                                              &m_uiRemainInkK[i], &m_uiRemainMntCat[i]);
  _SYSTEMTIME now{};
  GetLocalTime(&now);
  if (!UpdateEventAndErrList(printerNo, kEventOffline, false, EventFactor_Sdk, &now))
    NSDK_LOGF(trace, "SendMainNtEvent(false) error. uiStatusID=%d, isError = %d", kEventOffline, 0);
  EndButtonCancel(printerNo);
  // Has to precede the start below: ChainGate refuses while the mark is set, and a mark left from
  // the last connection would keep the configuration from being asked for.
  SetRequestMark(printerNo, &DeviceInfo::bOnlineInfoReqSent, false);
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (DeviceInfo* dev = Device(printerNo)) dev->confDetail.Reset();
  }
  SendUsbRqOnlineGetInfoStart(printerNo);
}

void SdkMainPrinterCheck::Proc_UsbNtOffline(unsigned int printerNo, unsigned long length, unsigned char* body) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  unsigned int word = 0;
  if (!NoticeWord(printerNo, length, body, "offline", word)) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    slot->SetOnlineFlag(false);
    // Frees the error-list request, since a printer that is offline will not answer an outstanding
    // one. Left false, the flag would make SendUsbRqErrLst hold back requests after the printer's
    // return; CheckErrListAnswerWait also reads the flag as the end of the wait.
    slot->SetErrListSend(true);
  }
  if (m_OfflineHook) m_OfflineHook(printerNo);
  CheckSendPrinterInfo(printerNo);
  {
    std::lock_guard<std::mutex> g(Mutex());
    m_pSdkMainCommon->UpdatePrinterState(printerNo);
  }
  const unsigned int i = printerNo - 1;
  m_pSdkMainCommon->WriteRemainInitialTempFile(printerNo, m_uiRemainInkC[i], m_uiRemainInkM[i], m_uiRemainInkY[i],
                                               m_uiRemainInkK[i], m_uiRemainMntCat[i]);
  // The online flag is already down here, so SendErrorNotify tells HoldPrinterError that no answer
  // from the printer is to be expected.
  SendErrorNotify(printerNo, kEventOffline);
  // Clears the pending events before the offline event is raised below; in the other order the
  // clearing would take the new offline event away again.
  ClearAllEvent(static_cast<unsigned short>(printerNo));
  if (word == 1) {
    _SYSTEMTIME now{};
    GetLocalTime(&now);
    if (!UpdateEventAndErrList(printerNo, kEventOffline, true, EventFactor_Sdk, &now))
      NSDK_LOGF(error, "SendMainNtEvent(true) error. uiStatusID=%d, isError = %d", kEventOffline, 0);
  }
  if (!m_pCommonUtility->SetOfflineInitialValueSharedMem(printerNo))
    NSDK_LOGF(error, "SetOfflineInitialValueSharedMem Error in_pno=%d", printerNo);
  std::lock_guard<std::mutex> g(Mutex());
  ClearUncapAndMismatch(printerNo);
}

// The caller holds Mutex(), as Proc_UsbNtOffline and SendErrorNotify do; locking here as well
// would lock the same std::mutex twice.
void SdkMainPrinterCheck::ClearUncapAndMismatch(unsigned int printerNo) {
  DeviceInfo* dev = Device(printerNo);
  if (!dev) return;
  dev->bUncapFlg = false;
  NSDK_LOG(debug, "bUncapFlg = false");
  dev->bUncapCancelFlg = false;
  NSDK_LOG(debug, "bUncapCancelFlg = false");
  dev->bMismatchFlg = false;
  NSDK_LOG(debug, "bMismatchFlg = false");
}

// Acts on a change of the overall state only. The callers run UpdatePrinterState after this
// method, so the record read here still holds the old state while CheckPrinterState works out the
// new one; an unchanged state returns without any request.
void SdkMainPrinterCheck::CheckSendPrinterInfo(unsigned int printerNo) {
  NSDK_LOGF(debug, "[Debug_Main] in_pno=%d", printerNo);
  CPrinterOpenInformation* slot = Slot(printerNo);
  strPrinterStateType record;
  if (!slot || !CopyPrintInfo(printerNo, record)) return;
  const unsigned int oldState = record.unitInfo.allPrm;
  unsigned int newState = VQSINFO_SALLOFFLN;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (!m_pSdkMainCommon->CheckPrinterState(&record, newState, printerNo)) {
      NSDK_LOG(error, "CheckPrinterState Error ");
      return;
    }
    if (newState == oldState) return;
    NSDK_LOGF(debug, "oldState = %d, newState = %d", oldState, newState);
    const bool printing = newState == VQSINFO_SALLPRNOK || newState == VQSINFO_SALLFPRNOK;
    const bool wasPrinting = oldState == VQSINFO_SALLPRNOK || oldState == VQSINFO_SALLFPRNOK;
    // Printing shows at once and drops a running hold. The end of printing starts the hold count
    // instead, and only when no reserved prints are left, so that the pause between two prints is
    // not shown as the end of printing.
    if (printing) {
      NSDK_LOGF(debug, "Immediate update!! PrnOpenInfo[%d].SetPrinterStatus(enmPRNSTS_PRINT)", printerNo - 1);
      slot->SetStatusHoldCount(0);
      slot->SetPrinterStatus(enmPRNSTS_PRINT);
    } else if (wasPrinting && !m_pCommonUtility->IsReserverPrintNumNotZero(printerNo)) {
      NSDK_LOGF(debug, "Stabilization wait!! PrnOpenInfo[%d].SetStatusHoldCount(DEF_PRNSTS_HOLD_TIME)",
                printerNo - 1);
      slot->SetStatusHoldCount(DEF_PRNSTS_HOLD_TIME);
    }
    const unsigned int fw = slot->GetFWUpdateStatus();
    // An update waiting at 1 or 20 goes on only in these two states. Maintenance mode drops it by
    // setting the status to 0.
    if ((newState == VQSINFO_SALLIDLOK || newState == VQSINFO_SALLPSAVE) && (fw == 1 || fw == 20)) {
      enmMaintenaceMode mode = enmMaintenaceMode_Normal;
      if (!m_pCommonUtility->GetMaintenanceMode(printerNo, &mode)) mode = enmMaintenaceMode_Normal;
      if (mode == enmMaintenaceMode_Maintenance) {
        slot->SetFWUpdateStatus(0);
      } else {
        slot->SetFWUpdateRemainTime(0);
        // Backup, firmware-version fit, automatic exchange, date set.
        static const unsigned int kSteps[4][2] = {{1, 2}, {2, 4}, {4, 6}, {8, 10}};
        // The first step that CheckExecuteFWUpdate accepts decides: with 1 and 2 refused and 4
        // accepted the status becomes 6. When none is accepted, `next` stays 0 and the update is
        // over, which also opens the gate for the information requests again.
        unsigned int next = 0;
        for (const auto& step : kSteps) {
          if (m_pSdkMainCommon->CheckExecuteFWUpdate(printerNo, &m_strIniFileInfo, step[0], 1)) {
            next = step[1];
            break;
          }
        }
        slot->SetFWUpdateStatus(next);
      }
    }
    // Power save takes part in the update check above but not in the requests below.
    if (newState != VQSINFO_SALLIDLOK) return;
    // Cleared on each change to idle, ahead of the start below; otherwise ChainGate would let the
    // idle requests pass for the first time only.
    Device(printerNo)->bIdleInfoReqSent = false;
  }
  SendUsbRqIdleGetInfoStart(printerNo);
  if (!UpdateEventAndErrList(printerNo, kEventTransferError, false, EventFactor_Sdk, nullptr))
    NSDK_LOGF(trace, "UpdateEventAndErrList(false) error. uiStatusID=%08x", kEventTransferError);
}

// The common conditions of the three methods that start requests: printer online, no firmware
// update, a held status of 0 and the mark not yet set. When the result is true, `record` holds a
// copy of the stored state, but `handle` may still be 0, which the callers have to test for
// themselves.
bool SdkMainPrinterCheck::ChainGate(unsigned int printerNo, bool DeviceInfo::*mark, strPrinterStateType& record,
                                    unsigned int& handle) {
  handle = 0;
  if (!Slot(printerNo)) return false;
  bool online = false;
  unsigned int fw = 0, held = 0;
  ReadGates(printerNo, online, fw, held);
  if (!online || fw != 0 || held != 0) return false;
  if (!CopyPrintInfo(printerNo, record)) return false;
  std::lock_guard<std::mutex> g(Mutex());
  if (Device(printerNo)->*mark) return false;
  handle = FirstOpenHostHandle(Slot(printerNo));
  return true;
}

// The mark is chosen by a pointer to member, so the three marks share one locked write. The caller
// must not hold Mutex().
void SdkMainPrinterCheck::SetRequestMark(unsigned int printerNo, bool DeviceInfo::*mark, bool value) {
  std::lock_guard<std::mutex> g(Mutex());
  if (DeviceInfo* dev = Device(printerNo)) dev->*mark = value;
}

// The locking form of FirstOpenHostHandle, for callers that do not hold Mutex(). The host may
// close after the return, so the handle describes the moment of the call.
unsigned int SdkMainPrinterCheck::OpenHostHandle(unsigned int printerNo) {
  std::lock_guard<std::mutex> g(Mutex());
  return FirstOpenHostHandle(Slot(printerNo));
}

// Starts the chain of a printer that came online: the configuration here, then the options from
// Proc_RsGetConf, then the print-engine version from Proc_RsGetOptInfo.
void SdkMainPrinterCheck::SendUsbRqOnlineGetInfoStart(unsigned int printerNo) {
  if (m_strIniFileInfo.uiNotUseGetPrinterInfo == 1) return;
  strPrinterStateType record;
  unsigned int handle = 0;
  if (!ChainGate(printerNo, &DeviceInfo::bOnlineInfoReqSent, record, handle) || handle == 0) return;
  NSDK_LOGF(trace, "Request Send!!, in_pno = %d", printerNo);
  SendUsbRqGetConf(printerNo, handle);
  // Set once the request has been tried; ChainGate then holds further starts back until
  // Proc_UsbNtOnline clears the mark.
  SetRequestMark(printerNo, &DeviceInfo::bOnlineInfoReqSent, true);
}

void SdkMainPrinterCheck::SendUsbRqPjlFilePEVersionStart(unsigned int printerNo) {
  if (m_strIniFileInfo.uiNotUseGetPrinterInfo == 1) return;
  strPrinterStateType record;
  unsigned int handle = 0;
  // Only once the engine is up (machine status 2 or more).
  if (!ChainGate(printerNo, &DeviceInfo::bPEVersionReqSent, record, handle) || record.transInfo < 2) return;
  NSDK_LOGF(trace, "Request Send!!, in_pno = %d", printerNo);
  // Returns before the mark is set, so a later call can still send the request when the engine was
  // not ready or no host was open.
  if (!m_pCommonUtility->IsPESendReady(printerNo) || handle == 0) return;
  SendUsbRqPjlFilePEVersion(printerNo, handle);
  SetRequestMark(printerNo, &DeviceInfo::bPEVersionReqSent, true);
}

// Sends one request, and the settings decide where the chain is entered. The operating information
// leads on to the roll remain and that to the maintenance cartridge, which ends the chain. With
// the temperature polling on, the polling fetches the operating information, so the chain starts
// at the roll remain.
void SdkMainPrinterCheck::SendUsbRqIdleGetInfoStart(unsigned int printerNo) {
  strPrinterStateType record;
  unsigned int handle = 0;
  if (!ChainGate(printerNo, &DeviceInfo::bIdleInfoReqSent, record, handle) || handle == 0) return;
  if (m_strIniFileInfo.uiNotUseGetPrinterInfo != 0) {
    NSDK_LOGF(trace, "Request GetMntCat\u3000Send!!, in_pno = %d", printerNo);
    SendUsbRqGetMntCat(printerNo, handle);
  } else if (m_strIniFileInfo.uiTempCheckCycle != 0) {
    NSDK_LOGF(trace, "Request GetRollRemainInfo\u3000Send!!, in_pno = %d", printerNo);
    SendUsbRqGetRollRemainInfo(printerNo, handle);
  } else {
    NSDK_LOGF(trace, "Request GetOpeInfo\u3000Send!!, in_pno = %d", printerNo);
    SendUsbRqGetOpeInfo(printerNo, handle);
  }
  SetRequestMark(printerNo, &DeviceInfo::bIdleInfoReqSent, true);
}

// The five information requests share this two-word body and differ in code and log text. The
// result tells SendUsbRqGetConf whether the request really went out; the other four callers do not
// use it.
bool SdkMainPrinterCheck::SendUsbInfoRequest(unsigned int printerNo, unsigned short baseCode, unsigned int hPrinter,
                                             const char* errorText) {
  const unsigned short port = GetUsbPortNo(static_cast<unsigned short>(printerNo));
  const std::uint32_t body[2] = {hPrinter, 0};
  unsigned short rc = SendFrame(SdkMainCommon::PrinterThreadSender(printerNo, true), port,
                                nsdk::ipc::CodeForPrinter(baseCode, printerNo), body, sizeof body);
  if (rc != 0) NSDK_LOGF(error, "%s%d", errorText, rc);
  return rc == 0;
}

void SdkMainPrinterCheck::SendUsbRqGetConf(unsigned int printerNo, unsigned int hPrinter) {
  if (!Slot(printerNo) || !SendUsbInfoRequest(printerNo, MCD_USB_RQ_GETCONF, hPrinter, "(1)kisSender.Send Error "))
    return;
  std::lock_guard<std::mutex> g(Mutex());
  // Noted only for a request that was sent, because Proc_RsGetConf asks the same object whether
  // its answer is older than the last detail setting.
  if (DeviceInfo* dev = Device(printerNo)) dev->confDetail.RequestSent();
}

void SdkMainPrinterCheck::SendUsbRqGetOpeInfo(unsigned int printerNo, unsigned int hPrinter) {
  if (Slot(printerNo)) SendUsbInfoRequest(printerNo, MCD_USB_RQ_GETOPEINFO, hPrinter, "(2)kisSender.Send Error ");
}

void SdkMainPrinterCheck::SendUsbRqGetOptInfo(unsigned int printerNo, unsigned int hPrinter) {
  if (Slot(printerNo)) SendUsbInfoRequest(printerNo, MCD_USB_RQ_GETOPTINFO, hPrinter, "(2)kisSender.Send Error ");
}

void SdkMainPrinterCheck::SendUsbRqGetMntCat(unsigned int printerNo, unsigned int hPrinter) {
  if (Slot(printerNo)) SendUsbInfoRequest(printerNo, MCD_USB_RQ_GETMNTCAT, hPrinter, "(2)kisSender.Send Error ");
}

void SdkMainPrinterCheck::SendUsbRqGetRollRemainInfo(unsigned int printerNo, unsigned int hPrinter) {
  if (Slot(printerNo))
    SendUsbInfoRequest(printerNo, MCD_USB_RQ_GETROLLREMAININFO, hPrinter, "(2)kisSender.Send Error ");
}

void SdkMainPrinterCheck::SendUsbRqPjlFilePEVersion(unsigned int printerNo, unsigned int hPrinter) {
  if (!Slot(printerNo)) return;
  const unsigned short port = GetUsbPortNo(static_cast<unsigned short>(printerNo));
  // The folder is a system path: it lies below the installation root.
  const std::string folder = nsdk::names::Path(m_strIniFileInfo.sPjlFileName);
  char path[256];
  int n = std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), "GetPEInfo.pjl");
  // snprintf returns the length the whole text needs, so a value of 256 or more means that the
  // path was cut. A cut path would name another file and is therefore not sent.
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    NSDK_LOGF(error, "print-engine version file path too long (GETPEVERSIONPATH of %zu characters); not sent",
              folder.size());
    return;
  }
  NSDK_LOGF(trace, "SendUsbRqPjlFilePEVersion() pjlFile=[%s]", path);
  const std::uint32_t length = static_cast<std::uint32_t>(n);
  // Four 32-bit words (handle, 1, 0, path length), the path, and a closing zero: 16 + length + 1
  // bytes, so 57 bytes for a path of 40 characters. The length word does not count the zero, which
  // is there because the vector starts out zero-filled.
  std::vector<unsigned char> body(17 + length, 0);
  const std::uint32_t words[4] = {hPrinter, 1, 0, length};
  std::memcpy(body.data(), words, sizeof words);
  std::memcpy(body.data() + 16, path, length);
  unsigned short rc = SendFrame(SdkMainCommon::PrinterThreadSender(printerNo, true), port,
                                nsdk::ipc::CodeForPrinter(MCD_USB_RQ_PJLFILE, printerNo), body.data(),
                                static_cast<unsigned int>(body.size()));
  if (rc != 0) NSDK_LOGF(error, "(2)kisSender.Send Error %d", rc);
}

// ---------------------------------------------------------------------------
// Configuration and option answers

void SdkMainPrinterCheck::Proc_RsGetConf(unsigned int printerNo, unsigned long length, unsigned char* body) {
  NSDK_LOGF(debug, "***** in SdkMainMessageReceive::Proc_RsGetConf(pno = %d len = %d)", printerNo,
            static_cast<int>(length));
  if (!Slot(printerNo)) return;
  const auto a = CopyAnswer<UsbRsGetConfRecv>(body, length);
  // An answer to a request sent before the last detail setting shows the
  // printer's buzzer and sleep time as they were before it.
  bool older = false;
  ConfDetailOrder detail;
  {
    // The verdict and the settings are read under one lock, so that the buzzer and sleep time used
    // below are those the verdict was based on.
    std::lock_guard<std::mutex> g(Mutex());
    if (DeviceInfo* dev = Device(printerNo)) {
      older = dev->confDetail.AnswerIsOlder();
      detail = dev->confDetail;
    }
  }
  if (a.uiResult != 0) {
    NSDK_LOGF(error, "Result is not Success uiResult = %d", a.uiResult);
  } else {
    // The answer's block is the record as the printer has it; the versions
    // are re-packed and the unused bytes stay 0.
    PrinterConfig cfg{};
    // Copies the size of the answer's block, not the size of the record; what the record holds
    // beyond it stays 0.
    std::memcpy(&cfg, a.config, sizeof a.config);
    std::memset(cfg.reserve44, 0, sizeof cfg.reserve44);
    NSDK_LOG(info, "***** MCD_USB_RS_GETCONF recieve");
    NSDK_LOGF(info, "*****  PrinterName = %.32s", cfg.PrinterName);
    NSDK_LOGF(info, "*****  BootVer = %08x", cfg.BootVer);
    NSDK_LOGF(info, "*****  UserVer = %08x", cfg.UserVer);
    NSDK_LOGF(info, "*****  FpgaVer = %08x", cfg.FpgaVer);
    NSDK_LOGF(info, "*****  PowerSaveTransTime = %d", cfg.PowerSaveTransTime);
    const struct {
      const char* name;
      int value;
    } fields[] = {{"Buzzer", cfg.Buzzer},
                  {"CutNotify", cfg.CutNotify},
                  {"CutInvalTime", cfg.CutInvalTime},
                  {"CutDisTimeHour", cfg.CutDisTimeHour},
                  {"CutDisTimeMinute", cfg.CutDisTimeMinute},
                  {"HeaterSetting", cfg.HeaterSetting},
                  {"EventPhotoMode", cfg.EventPhotoMode},
                  {"HeaterONTimer", cfg.HeaterONTimer},
                  {"ONTimeYear", cfg.ONTimeYear},
                  {"ONTimeMonth", cfg.ONTimeMonth},
                  {"ONTimeDay", cfg.ONTimeDay},
                  {"ONTimeHour", cfg.ONTimeHour},
                  {"ONTimeMinute", cfg.ONTimeMinute},
                  {"UncapTime", cfg.UncapTime},
                  {"AntiCondensationTimer", cfg.AntiCondensationTimer},
                  {"ButtonOperationBuzzer", cfg.ButtonOperationBuzzer},
                  {"DryModeSetting", cfg.DryModeSetting},
                  {"DryModeTempThreshold", cfg.DryModeTempThreshold},
                  {"DryModeHumidThreshold", cfg.DryModeHumidThreshold},
                  {"DryModeTotalDryTimeThreshold", cfg.DryModeTotalDryTimeThreshold},
                  {"DryModeJobDividedPrintNum", cfg.DryModeJobDividedPrintNum},
                  {"DryModeDryTimePer4R", cfg.DryModeDryTimePer4R},
                  {"DryModeCoefficientssForDryTime", cfg.DryModeCoefficientssForDryTime}};
    for (const auto& f : fields) NSDK_LOGF(info, "*****  %s = %d", f.name, f.value);
    // Without this an answer that was on its way during a setting would put the old buzzer and
    // sleep time back into the stored configuration. The other values of the answer are still
    // taken.
    if (older) {
      NSDK_LOGF(info, "[%d] configuration asked for before the detail setting: buzzer %u and sleep time %u kept",
                printerNo, detail.buzzer, detail.sleepTime);
      cfg.Buzzer = static_cast<std::uint8_t>(detail.buzzer);
      cfg.PowerSaveTransTime = detail.sleepTime;
    }
    // Done after the log lines above, which therefore show the versions as the printer sent them,
    // while the stored record gets the re-packed form.
    cfg.BootVer = RepackVersionWord(cfg.BootVer);
    cfg.UserVer = RepackVersionWord(cfg.UserVer);
    cfg.FpgaVer = RepackVersionWord(cfg.FpgaVer);

    // The notice of the drying-mode settings follows only a configuration that was stored, and it
    // runs under the lock, unlike the storing itself.
    if (m_pCommonUtility->SetPrinterConfig(printerNo, &cfg)) {
      std::lock_guard<std::mutex> g(Mutex());
      m_pSdkMainCommon->SendNtChangeDryModeParam(printerNo);
    } else {
      NSDK_LOGF(error, "m_pCommonUtility->SetPrinterConfig() Error.  in_pno = %d", printerNo);
    }
  }
  // An answer of request kind 1 ends here. With any other kind the chain goes on to the options,
  // after a failed result too, so that one refused answer does not cost the rest of the
  // information.
  if (a.uiRequestKind == 1) {
    NSDK_LOG(debug, "***** exit SdkMainMessageReceive::Proc_RsGetConf()");
    return;
  }
  const unsigned int handle = OpenHostHandle(printerNo);
  if (handle != 0) SendUsbRqGetOptInfo(printerNo, handle);
  else NSDK_LOGF(error, "SendUsbRqGetOptInfo or SendUsbRqPjlFilePEVersion  hPrinter error pno = %d", printerNo);
  NSDK_LOG(info, "***** out SdkMainMessageReceive::Proc_RsGetConf()");
}

void SdkMainPrinterCheck::Proc_RsGetOptInfo(unsigned int printerNo, unsigned long length, unsigned char* body) {
  if (!Slot(printerNo)) return;
  const auto a = CopyAnswer<UsbRsGetOptInfoRecv>(body, length);
  if (a.uiResult != 0) {
    NSDK_LOGF(error, "Result is not Success uiResult = %d", a.uiResult);
  } else {
    PrinterOptionInfo option{};
    option.OptRFIDReader = a.OptRFIDReader;
    NSDK_LOG(info, "***** MCD_USB_RS_GETOPTINFO recieve");
    NSDK_LOGF(info, "*****  OptRFIDReader = %d", a.OptRFIDReader);
    if (!m_pCommonUtility->SetPrinterOptionInfo(printerNo, &option))
      NSDK_LOGF(error, "m_pCommonUtility->SetPrinterOptionInfo() Error.  uiPrinterNo = %d", printerNo);
  }
  // Cleared so that ChainGate lets the start below pass even when the version was already asked
  // for during this connection. The options answer does this after a failed result as well.
  SetRequestMark(printerNo, &DeviceInfo::bPEVersionReqSent, false);
  SendUsbRqPjlFilePEVersionStart(printerNo);
}

// ---------------------------------------------------------------------------
// Operating, roll and maintenance-cartridge answers

void SdkMainPrinterCheck::Proc_RsGetOpeInfo(unsigned int printerNo, unsigned long length, unsigned char* body) {
  if (!Slot(printerNo)) return;
  const auto a = CopyAnswer<UsbRsGetOpeInfoRecv>(body, length);
  if (a.uiResult != 0) {
    NSDK_LOGF(error, "Result is not Success uiResult = %d", a.uiResult);
  } else {
    // The names follow the index order of the Counter array. The table of pointers further down
    // has to keep the same order, or the log would show a value under another name than the one it
    // is stored under.
    static const char* const kCounters[12] = {"PaperCutNumB",      "PaperCutNumS",     "TortalCutCount",
                                              "RemainPaper",       "TortalPrint",      "PowerOnCount",
                                              "PowerOnAccumulate", "HeaterAccumulate", "VacuumAccumulate",
                                              "CutWasteBoxCount",  "CutWasteDieCount", "CarriageDieCount"};
    static const char* const kTemps[5] = {"HeadTemp", "EnvironmentTemp", "HeadHumidity", "FloorTemp", "HotAirTemp"};
    static const char* const kDate[3] = {"PrinterInstallationYear", "PrinterInstallationMon",
                                         "PrinterInstallationDat"};
    static const char* const kLife[12] = {
        "MaintenanceTankLifeCounter", "WasteFluidTankLifeCounter", "WasteFluidTrayLifeCounter",
        "WasteFluidGutterLifeCounter", "MachineLifeCounter", "GutterLifeCounter1", "GutterLifeCounter2",
        "GutterLifeCounter3", "GutterLifeCounter4", "GutterLifeCounter5", "GutterLifeCounter6", "GutterLifeCounter7"};
    NSDK_LOG(info, "***** MCD_USB_RS_GETOPEINFO recieve");
    NSDK_LOGF(info, "*****  PaperKind = %d", a.PaperKind);
    NSDK_LOGF(info, "*****  PaperFit = %d", a.PaperFit);
    for (int k = 0; k < 12; ++k) NSDK_LOGF(info, "*****  %s = %u", kCounters[k], a.Counter[k]);
    for (int k = 0; k < 5; ++k) NSDK_LOGF(info, "*****  %s = %d", kTemps[k], a.Temp[k]);
    for (int k = 0; k < 3; ++k) NSDK_LOGF(info, "*****  %s = %d", kDate[k], a.Installation[k]);
    for (int k = 0; k < 12; ++k) NSDK_LOGF(info, "*****  %s = %u", kLife[k], a.LifeCounter[k]);
    NSDK_LOGF(info, "*****  PEOffset = %d", a.PEOffset);

    PrinterOperatingInfo ope{};
    ope.PaperKind = a.PaperKind;
    ope.PaperFit = a.PaperFit;
    std::uint32_t* counters[12] = {&ope.PaperCutNumB,      &ope.PaperCutNumS,     &ope.TortalCutCount,
                                   &ope.RemainPaper,       &ope.TortalPrint,      &ope.PowerOnCount,
                                   &ope.PowerOnAccumulate, &ope.HeaterAccumulate, &ope.VacuumAccumulate,
                                   &ope.CutWasteBoxCount,  &ope.CutWasteDieCount, &ope.CarriageDieCount};
    for (int k = 0; k < 12; ++k) *counters[k] = a.Counter[k];
    // One table for two arrays of the answer: entries 0 to 4 take Temp, entries 5 to 7 take
    // Installation, so Installation[2] goes to entry 7, PrinterInstallationDat.
    std::int16_t* temps[8] = {&ope.HeadTemp,   &ope.EnvironmentTemp,         &ope.HeadHumidity,
                              &ope.FloorTemp,  &ope.HotAirTemp,              &ope.PrinterInstallationYear,
                              &ope.PrinterInstallationMon, &ope.PrinterInstallationDat};
    for (int k = 0; k < 5; ++k) *temps[k] = a.Temp[k];
    for (int k = 0; k < 3; ++k) *temps[5 + k] = a.Installation[k];
    std::uint32_t* life[12] = {&ope.MaintenanceTankLifeCounter, &ope.WasteFluidTankLifeCounter,
                               &ope.WasteFluidTrayLifeCounter,  &ope.WasteFluidGutterLifeCounter,
                               &ope.MachineLifeCounter,         &ope.GutterLifeCounter1,
                               &ope.GutterLifeCounter2,         &ope.GutterLifeCounter3,
                               &ope.GutterLifeCounter4,         &ope.GutterLifeCounter5,
                               &ope.GutterLifeCounter6,         &ope.GutterLifeCounter7};
    for (int k = 0; k < 12; ++k) *life[k] = a.LifeCounter[k];
    ope.PEOffset = a.PEOffset;
    if (!m_pCommonUtility->SetPrinterOperatingInfo(printerNo, &ope))
      NSDK_LOGF(error, "m_pCommonUtility->SetPrinterOperatingInfo() Error.  uiPrinterNo = %d", printerNo);

    // Read, changed and written back, so that whatever else the set-up record holds is kept. When
    // the read fails nothing is written, as a zeroed record would replace the stored one.
    VQSSTR_SetUpInfo setUp{};
    if (!m_pCommonUtility->GetSetUpInfo(printerNo, &setUp)) {
      NSDK_LOGF(error, "m_pCommonUtility->GetSetUpInfo() Error.  uiPrinterNo = %d", printerNo);
    } else {
      setUp.installYear = a.Installation[0];
      setUp.installMonth = a.Installation[1];
      setUp.installDay = a.Installation[2];
      if (!m_pCommonUtility->SetSetUpInfo(printerNo, &setUp))
        NSDK_LOGF(error, "m_pCommonUtility->SetSetUpInfo() Error.  uiPrinterNo = %d", printerNo);
    }
  }
  // Set after a failed result as well, so that CheckTemperatureData waits a whole cycle before it
  // asks again.
  m_uiTempCheckTime[printerNo - 1] = CPrinterOpenInformation::NowMs();
  // With the temperature polling on, the polling asks for the operating
  // information and its answers do not go on with the chain.
  if (m_strIniFileInfo.uiTempCheckCycle != 0) return;
  const unsigned int handle = OpenHostHandle(printerNo);
  if (handle != 0) SendUsbRqGetRollRemainInfo(printerNo, handle);
  else NSDK_LOGF(error, "SendUsbRqGetRollRemainInfo  hPrinter error pno = %d", printerNo);
}

void SdkMainPrinterCheck::Proc_RsGetRollRemainInfo(unsigned int printerNo, unsigned long length,
                                                   unsigned char* body) {
  if (!Slot(printerNo)) return;
  const auto a = CopyAnswer<UsbRsGetRollRemainInfoRecv>(body, length);
  if (a.uiResult != 0) {
    NSDK_LOGF(error, "Result is not Success uiResult = %d", a.uiResult);
  } else {
    NSDK_LOG(debug, "***** MCD_USB_RS_GETROLLREMAININFO recieve");
    PrinterRollRemainInfo rolls{};
    for (int r = 0; r < 10; ++r) {
      for (int v = 0; v < 6; ++v) {
        rolls.uiRollRemain[r][v] = a.uiRollRemain[r][v];
        NSDK_LOGF(info, "*****  uiRollRemain[%d][%d] = %d", r + 1, v + 1, a.uiRollRemain[r][v]);
      }
    }
    if (!m_pCommonUtility->SetPrinterRollRemainInfo(printerNo, &rolls))
      NSDK_LOGF(error, "m_pCommonUtility->SetPrinterRollRemainInfo() Error.  uiPrinterNo = %d", printerNo);
  }
  // Goes on after a failed result too, so the maintenance cartridge is still asked for when the
  // roll information could not be had.
  const unsigned int handle = OpenHostHandle(printerNo);
  if (handle != 0) SendUsbRqGetMntCat(printerNo, handle);
  else NSDK_LOGF(error, "SendUsbRqGetMntCat  hPrinter error pno = %d", printerNo);
}

void SdkMainPrinterCheck::Proc_RsGetMntCat(unsigned int printerNo, unsigned long length, unsigned char* body) {
  if (!Slot(printerNo)) return;
  const auto a = CopyAnswer<UsbRsGetMntCatRecv>(body, length);
  if (a.uiResult != 0) {
    NSDK_LOGF(error, "Result is not Success uiResult = %d", a.uiResult);
    return;
  }
  const unsigned int remain = a.ucMntCatRemain;
  NSDK_LOG(info, "***** MCD_USB_RS_GETMNTCAT recieve");
  NSDK_LOGF(info, "*****  ucMntCatRemain = %d", remain);
  strPeType pe{};
  if (!m_pCommonUtility->GetPe(printerNo, &pe)) {
    NSDK_LOGF(error, "m_pCommonUtility->GetPe() Error.  uiPrinterNo = %d", printerNo);
    return;
  }
  // The stored record is read, one field is changed and the record is written back; a failed read
  // returned above, so the other print-engine values are not overwritten with zeros.
  pe.mntCatRemain = remain;
  if (!m_pCommonUtility->SetPe(printerNo, &pe))
    NSDK_LOGF(error, "m_pCommonUtility->SetPe() Error.  uiPrinterNo = %d", printerNo);
  strPrinterStateType record;
  if (!CopyPrintInfo(printerNo, record)) return;
  // While the printer boots, the new value is stored above, but the remembered remain stays as it
  // was; the comparison with it is left to a later answer.
  if (record.unitInfo.allPrm == VQSINFO_SALLBOOT) return;
  const unsigned int i = printerNo - 1;
  // Has to run before the remembered remain is replaced: it gets the old and the new value, and
  // with both equal it could not tell an exchange.
  m_pSdkMainCommon->OutputConsumablesExchangesFile(printerNo, "MaintenanceCartridge", m_uiRemainMntCat[i], remain,
                                                   m_strIniFileInfo.uiMntCatExchangeThreshold);
  if (remain == m_uiRemainMntCat[i]) return;
  m_uiRemainMntCat[i] = remain;
  m_pSdkMainCommon->WriteRemainInitialTempFile(printerNo, m_uiRemainInkC[i], m_uiRemainInkM[i], m_uiRemainInkY[i],
                                               m_uiRemainInkK[i], remain);
}

// ---------------------------------------------------------------------------
// Status change and cuts

void SdkMainPrinterCheck::Proc_UsbNtChgSts(unsigned int printerNo, unsigned long length, unsigned char* body) {
  // The size is checked exactly, because the notice is copied as a whole record and a body of
  // another length would give shifted or missing fields.
  if (length != kNtChgStsSize || !body) {
    NSDK_LOGF(error, "UsbNtChgSts Size Error(msgLen:%lu/rcvLen:%lu)", kNtChgStsSize, length);
    return;
  }
  if (!Slot(printerNo)) return;
  // A copy that the steps share by reference: CheckMCError may put the old value back into
  // OtherStatus, and UpdatePrintInfo then stores that value and not the one received.
  UsbNtChgSts notice;
  std::memcpy(&notice, body, sizeof notice);
  CheckFrmNumberCut(printerNo, notice);
  CheckMCError(printerNo, notice);
  UpdatePrintInfo(printerNo, notice);
  CheckSendPrinterInfo(printerNo);
  if (m_pSdkMainCommon) {
    std::lock_guard<std::mutex> g(Mutex());
    m_pSdkMainCommon->UpdatePrinterState(printerNo);
  }
}

void SdkMainPrinterCheck::CheckFrmNumberCut(unsigned int printerNo, UsbNtChgSts& notice) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  if (notice.MessageID == kMessageIdCancelAnswer) {
    std::lock_guard<std::mutex> g(Mutex());
    // Gives up the cuts that the end of this method held for copies whose "sent" notice was still
    // to come.
    slot->DropEarlyCuts("the printer answered a cancel");
    // A client's cancel counts these cuts itself; the answer to the print
    // cancel of a printer error ends the copies not cut, so the cuts the
    // printer made before it are counted here, ahead of that answer.
    if (slot->GetCancelSeq()) {
      NSDK_LOG(trace, "Cancel res timing. cut is skip.");
      return;
    }
  }
  // Read for the log line below; the number of new cuts comes from the slot's own counter, not
  // from this value.
  unsigned int stored = 0;
  if (!m_pCommonUtility->GetFrmNumberCut(printerNo, &stored)) {
    NSDK_LOG(error, "GetFrmNumberCut Error ");
    return;
  }
  NSDK_LOGF(info, ">>>>>Vov_Main[CheckCutCount] GetFrmNumberCut() dFrmNumberCut=%d, uiChgCutCount=%d", stored,
            notice.CutCount);
  int transferred = 0;
  int newCuts = 0;
  {
    std::lock_guard<std::mutex> g(Mutex());
    transferred = slot->GetTranCnt();
    // The printer counts in 16 bits: the difference modulo 2^16, read as a
    // signed 16-bit number, so that a counter that went back is no cut.
    newCuts = static_cast<std::int16_t>(slot->UpdateCutCnt(notice.CutCount));
  }
  NSDK_LOGF(info, ">>>>>Chk_Main[CheckCutCount] HostInfo iUpdateCut=%d, uiTranCnt=%d", newCuts, transferred);
  if (newCuts <= 0) return;
  int counted = 0;
  // `transferred` is the count from before the loop and only keeps the loop from starting at 0;
  // the live count is tested again under the lock for each cut. With 3 new cuts and 2 transferred
  // prints, two notices go out, the third round breaks off, and one cut is left for the part
  // below.
  while (transferred != 0 && counted < newCuts) {
    {
      std::lock_guard<std::mutex> g(Mutex());
      if (slot->GetTranCnt() == 0) break;
      // Counted down before the notice is sent, and the lock is released in between, because
      // SendMainNtCut runs without it.
      slot->UpdateTranCnt(-1);
    }
    MainNtCut cut{};
    SendMainNtCut(printerNo, cut);
    NSDK_LOGF(debug, ">>>>>Vov_Main[CheckCutCount]SendMainNtCut(), Cutloop=%d, uiPrinterNo=%d", counted, printerNo);
    ++counted;
  }
  if (counted == newCuts) return;
  // Cuts with no transferred print behind them: the cuts of copies whose
  // "sent" notice is still on its way are held for it (outside a print
  // cancel); the others (a test print, cuts after a cancel) are ignored.
  std::uint32_t held = 0;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (!slot->GetCancelSeq())
      held = slot->HoldEarlyCuts(static_cast<std::uint32_t>(newCuts - counted), nsdk::clk::Now());
  }
  // Logged only when prints were in transfer and some cuts found neither a print nor a place among
  // the held ones. With no print in transfer the leftover cuts pass without this line.
  if (transferred != 0 && counted + static_cast<int>(held) < newCuts) NSDK_LOG(error, "Cut Target None.");
}

void SdkMainPrinterCheck::SendMainNtCut(unsigned int printerNo, MainNtCut& body) {
  if (!Slot(printerNo)) return;
  const unsigned short port = GetJobPortNo(static_cast<unsigned short>(printerNo));
  NSDK_LOGF(debug, "[Main_Vov]MAIN_NT_CUT, SendMessage!! uiMainPort=%d, uiToPort=%d", m_usMainPort, port);
  unsigned short rc =
      SendFrame(SdkMainCommon::PrinterThreadSender(printerNo, false), port, MCD_MAIN_NT_CUT, &body, sizeof body);
  if (rc != 0) NSDK_LOGF(trace, "MAIN_NT_CUT, SendSocketMessage Error:%d", rc);
}

// Compares the notice with one copy of the stored record and calls a setter for the values that
// differ. It has to follow CheckMCError, which needs the old values still in the store.
void SdkMainPrinterCheck::UpdatePrintInfo(unsigned int printerNo, UsbNtChgSts& notice) {
  strPrinterStateType record;
  if (!Slot(printerNo) || !CopyPrintInfo(printerNo, record)) return;
  // CheckUpdatePeType changes the copy in `record` and tells whether anything differs; only then
  // is the copy written back.
  if (CheckUpdatePeType(printerNo, record.pe, notice) && !m_pCommonUtility->SetPe(printerNo, &record.pe))
    NSDK_LOG(error, "SetPe Error ");
  CommonUtility* u = m_pCommonUtility;
  // A row holds the new value, the stored one and the setter. The positions count: the test in the
  // loop names rows 6, 7 and 9 (RollRemain, RollWidth, PaperMaterial), so a row added in front of
  // them has to move these numbers.
  const struct {
    unsigned int value;
    unsigned int stored;
    bool (CommonUtility::*set)(unsigned int, unsigned int);
    const char* name;
  } fields[] = {
      {notice.MCStatus, record.transInfo, &CommonUtility::SetTransInfo, "SetTransInfo"},
      {notice.HeaterStatus, record.heetStatus, &CommonUtility::SetHeetStatus, "SetHeetStatus"},
      {notice.JamStatus, record.jamStatus, &CommonUtility::SetJamStatus, "SetJamStatus"},
      {notice.OtherStatus, record.etcStatus, &CommonUtility::SetEtcStatus, "SetEtcStatus"},
      {notice.jobID, record.execJobId, &CommonUtility::SetExecJobId, "SetExecJobId"},
      {notice.CutCount, record.frmNumberCut, &CommonUtility::SetFrmNumberCut, "SetFrmNumberCut"},
      {notice.RollRemain, record.estRemain, &CommonUtility::SetEstRemain, "SetEstRemain"},
      {notice.RollWidth, record.rollWidth, &CommonUtility::SetRollWidth, "SetRollWidth"},
      {notice.Sorter, record.sortStatus, &CommonUtility::SetSortStatus, "SetSortStatus"},
      {notice.PaperMaterial, record.elemStatus, &CommonUtility::SetElemStatus, "SetElemStatus"},
  };
  bool paperChanged = false;
  for (std::size_t k = 0; k < std::size(fields); ++k) {
    if (fields[k].value == fields[k].stored) continue;
    // The remain, the roll width and the paper material make the paper information.
    if (k == 6 || k == 7 || k == 9) paperChanged = true;
    if (!(u->*fields[k].set)(printerNo, fields[k].value)) NSDK_LOGF(error, "%s Error ", fields[k].name);
  }
  if (paperChanged && !CheckUpdatePaperInfo(printerNo, notice)) NSDK_LOG(error, "SetPaperInfo Error ");
  unsigned int sdkInfo = 0;
  if (!u->GetSdkInfo(printerNo, &sdkInfo)) {
    NSDK_LOG(error, "GetSdkInfo Error ");
    return;
  }
  NSDK_LOGF(debug, "dSdkInfo = %d : in_msgData.uiForcePrint = %d", sdkInfo, notice.uiForcePrint);
  if (sdkInfo != notice.uiForcePrint && !u->SetSdkInfo(printerNo, notice.uiForcePrint))
    NSDK_LOG(error, "SetSdkInfo Error ");
}

// Refreshes the paper record from the notice, on top of the stored one, so that fields not set
// here keep their values. It is called only when the remain, the width or the material has
// changed.
bool SdkMainPrinterCheck::CheckUpdatePaperInfo(unsigned int printerNo, UsbNtChgSts& notice) {
  VQSSTR_PaperInfo paper{};
  if (!m_pCommonUtility->GetPaperInfo(printerNo, &paper)) {
    NSDK_LOG(error, "GetPaperInfo Error ");
    return false;
  }
  // The widths (0.1 mm) of the roll-width codes; codes beyond keep the stored width.
  static const std::uint32_t kWidth[7] = {0, 890, 1020, 1270, 1520, 2030, 2100};
  paper.paperType = notice.PaperMaterial;
  // Code 3 gives 1270, that is 127 mm. The bound is the length of the table and has to grow with
  // it.
  if (notice.RollWidth < 7) paper.paperWidth = kWidth[notice.RollWidth];
  // Stored in units a hundred times finer than the notice: a RollRemain of 25 becomes 2500.
  paper.remain = static_cast<std::uint32_t>(notice.RollRemain) * 100u;
  paper.value500 = 500;
  paper.value10000 = 10000;
  if (!m_pCommonUtility->SetPaperInfo(printerNo, &paper)) {
    NSDK_LOGF(error, "SetPaperInfo Error in_pno=%d", printerNo);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Machine-status analysis

void SdkMainPrinterCheck::CheckMCError(unsigned int printerNo, UsbNtChgSts& notice) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  // The four stored values are read before anything is compared, and one failed read ends the
  // method: comparing with the 0 set here would show changes that did not happen.
  unsigned int storedMc = 0, storedHeater = 0, storedJam = 0, storedOther = 0;
  if (!m_pCommonUtility->GetTransInfo(printerNo, &storedMc)) {
    NSDK_LOG(error, "GetTransInfo Error ");
    return;
  }
  if (!m_pCommonUtility->GetHeetStatus(printerNo, &storedHeater)) {
    NSDK_LOG(error, "GetHeetStatus Error ");
    return;
  }
  if (!m_pCommonUtility->GetJamStatus(printerNo, &storedJam)) {
    NSDK_LOG(error, "GetJamStatus Error ");
    return;
  }
  if (!m_pCommonUtility->GetEtcStatus(printerNo, &storedOther)) {
    NSDK_LOG(error, "GetEtcStatus Error ");
    return;
  }
  bool changed = false;
  if (notice.HeaterStatus != storedHeater) {
    NSDK_LOGF(info, "HeaterStatus Change!! 0x%08X -> 0x%08X", storedHeater, notice.HeaterStatus);
    changed = true;
  }
  if (notice.JamStatus != storedJam) {
    NSDK_LOGF(info, "JamStatus Change!! 0x%08X -> 0x%08X", storedJam, notice.JamStatus);
    changed = true;
  }
  bool cancelSeq = false;
  {
    std::lock_guard<std::mutex> g(Mutex());
    cancelSeq = slot->GetCancelSeq();
  }
  // Putting the stored value back hides the new status from the comparisons below, and from
  // UpdatePrintInfo as well, so the status is compared afresh with the next notice after the
  // cancel. Levels of 6 and above fall under this, the 9 of a code without an entry included.
  if (cancelSeq && Level(notice.OtherStatus) >= kInfoLevel) {
    NSDK_LOG(info, "During cancellation, SDK ignored information level error.");
    notice.OtherStatus = storedOther;
  }
  if (notice.OtherStatus != storedOther) {
    NSDK_LOGF(info, "OtherStatus Change!! 0x%08X -> 0x%08X", storedOther, notice.OtherStatus);
    changed = true;
  }
  bool mayRequest = false;
  {
    std::lock_guard<std::mutex> g(Mutex());
    mayRequest = slot->GetErrListSend();
  }
  const bool allClear = notice.HeaterStatus == 0 && notice.JamStatus == 0 && notice.OtherStatus == 0;
  // True means that no error list has been asked for since the three statuses were last clear. It
  // is set to false just before CheckSendMCErrList, which would otherwise stay quiet while the
  // event list is empty.
  bool& mark = m_bErrListCheck[printerNo - 1];
  // An unchanged notice still leads to one request when errors stand and none was made for them
  // yet. With all three clear, the mark is renewed only when no answer is outstanding.
  if (!changed) {
    if (!allClear && mark) {
      mark = false;
      CheckSendMCErrList(printerNo);
    } else if (allClear && mayRequest) {
      mark = true;
    }
  } else {
    UsbRqErrLstSend request{};
    SendUsbRqErrLst(printerNo, request, notice.MCStatus);
    NSDK_LOGF(debug, "SendUsbRqErrLst(), in_pno=%d", printerNo);
    // A second try, made with machine status 11 in place of the notice's own. It comes to bear
    // when the first was refused for the machine status; when the first went out, SendUsbRqErrLst
    // drops this one because the answer is still awaited.
    if (mark) {
      mark = false;
      CheckSendMCErrList(printerNo);
    }
    if (allClear) mark = true;
  }

  // The printer's cancel button.
  const unsigned int button = m_strIniFileInfo.uiCancelBotton;
  const unsigned int newOther = notice.OtherStatus;
  // Both button branches react to an edge: the code appearing where it was not stored is the
  // press, the stored code going away is the release. While the button's code simply stays,
  // neither runs.
  if (newOther == button && storedOther != button) {
    NSDK_LOGF(info, "Push Button Cancel  in_pno = %d", printerNo);
    VQSSTR_PrintNumInfo counts{};
    if (!m_pCommonUtility->GetPrintNumInfo(printerNo, &counts)) {
      NSDK_LOG(error, "GetPrintNumInfo Error ");
      return;
    }
    // With no print reserved, being printed or waiting to dry there is nothing to pause, so the
    // press is logged and otherwise ignored.
    const std::uint32_t sum = counts.sdkReserver + counts.nowPrinting + counts.drynessWaiting;
    if (notice.MCStatus == 5 || notice.MCStatus == 6 || sum == 0) {
      NSDK_LOGF(info, "Button Cancel not Execute in_pno = %d", printerNo);
    } else {
      bool pause = false;
      {
        std::lock_guard<std::mutex> g(Mutex());
        // The button's pause is the pause of the order being printed: its
        // event names that order, for its client to answer.
        if (slot->GetPrintPauseCount() == 0) {
          CPrinterOpenInformation::ButtonOrder pressed;
          pressed.order = slot->OrderAtPrinter();
          // hostNo counts from 1 while the host slots count from 0; a hostNo of 0 means that no
          // order is at the printer, and the port is then not looked up.
          if (pressed.order.hostNo != 0)
            pressed.port = slot->GetOpenHostInfo(pressed.order.hostNo - 1)->GetHostDllPort();
          slot->SetButtonOrder(pressed);
          NSDK_LOGF(info, "the cancel button pauses order 0x%X (print 0x%X) of host %u of printer %u",
                    pressed.order.orderId, pressed.order.printId, pressed.order.hostNo, printerNo);
        }
        slot->IncPrintPauseCount();
        // Taken after the count went up, so 1 means that this is the first pause in force. If a
        // client has already paused the printer, the button's pause is counted but no second
        // control is sent.
        pause = slot->GetAllOpenHostInfo_PrintPauseCount() == 1;
      }
      if (pause) {
        // Handle 0 marks a control of the server itself, and control 1 is the pause;
        // EndButtonCancel sends control 2 with the same handle to take it back.
        JobRqPrnCtlSend control{0, 1};
        SendJobRqPrnCtl(printerNo, control);
      }
    }
  } else if (newOther != button && storedOther == button) {
    NSDK_LOGF(info, "Release Button Cancel  in_pno = %d", printerNo);
    unsigned int paused = 0;
    // Stays zero when no order was at the printer at the press; the event is raised all the same,
    // without naming an order.
    std::uint32_t detail[4] = {};
    {
      std::lock_guard<std::mutex> g(Mutex());
      paused = slot->GetPrintPauseCount();
      // The event names the order it pauses: the handle of its host, the
      // order and the print.
      const CPrinterOpenInformation::CopyAtPrinter& order = slot->GetButtonOrder().order;
      if (order.hostNo != 0) {
        detail[0] = slot->GetOpenHostInfo(order.hostNo - 1)->GetPrinterHandle();
        detail[1] = order.orderId;
        detail[2] = order.printId;
      }
    }
    // Runs after the lock has been released, because RaiseEventOfOrder takes it again. A release
    // without a counted pause, as after a press that was ignored, raises no event.
    if (paused != 0 && !RaiseEventOfOrder(printerNo, kEventButtonPause, detail))
      NSDK_LOGF(error, "UpdateEventAndErrList error. uiMCStatus = %d, isError = %d", storedMc, 0);
  }

  // The printer's closing process.
  if (newOther == kOtherClosingProcess && storedOther != kOtherClosingProcess) {
    NSDK_LOGF(info, "Recieve ECD_MAIN_CLOSINGPROCESS_NOTIFY  in_pno = %d", printerNo);
    enmMaintenaceMode mode = enmMaintenaceMode_Normal;
    if (!m_pCommonUtility->GetMaintenanceMode(printerNo, &mode)) mode = enmMaintenaceMode_Normal;
    const bool ready = m_pSdkMainCommon->CheckExecuteClosingProcess(printerNo, notice.MCStatus);
    // Nothing is sent unless the check above found the printer ready. In maintenance or during a
    // firmware update the closing is answered as complete at once. With the yellow-ink check on,
    // it starts and goes to status 13; otherwise it starts with status 16 when the backup is due,
    // and is answered as complete when it is not.
    std::lock_guard<std::mutex> g(Mutex());
    if (mode == enmMaintenaceMode_Maintenance || slot->GetFWUpdateStatus() != 0) {
      if (ready) {
        NSDK_LOGF(info, "skip ECD_MAIN_CLOSINGPROCESS_NOTIFY  in_pno = %d", printerNo);
        m_pSdkMainCommon->SendNtClosingProcess(printerNo, enmSdkClosingProcess_Complete);
      }
    } else if (m_strIniFileInfo.uiNotUseGetPrinterInfo == 0 && m_strIniFileInfo.uiCheckYellowInk == 1) {
      if (ready) {
        m_pSdkMainCommon->SendNtClosingProcess(printerNo, enmSdkClosingProcess_Start);
        slot->SetFWUpdateRemainTime(0);
        slot->SetFWUpdateStatus(13);  // the inks are read as part of the closing
      }
    } else {
      const bool backup = m_pSdkMainCommon->CheckExecuteFWUpdate(printerNo, &m_strIniFileInfo, 1, 2);
      if (backup && ready) {
        m_pSdkMainCommon->SendNtClosingProcess(printerNo, enmSdkClosingProcess_Start);
        slot->SetFWUpdateRemainTime(0);
        slot->SetFWUpdateStatus(16);  // the backup of the closing
      } else if (ready) {
        NSDK_LOGF(info, "skip ECD_MAIN_CLOSINGPROCESS_NOTIFY  in_pno = %d", printerNo);
        m_pSdkMainCommon->SendNtClosingProcess(printerNo, enmSdkClosingProcess_Complete);
      }
    }
  }

  // The drying mode.
  unsigned int dryState = 0;
  {
    std::lock_guard<std::mutex> g(Mutex());
    SdkJobManagement* job = Device(printerNo)->pJobManagement;
    // Without a job management the state is 0, which matches neither case below, so no drying
    // notice is sent.
    dryState = job ? job->GetDryModeStatus() : 0;
  }
  // The edge of the heater status has to meet the fitting state of the job management: 2 for the
  // start and 3 for the end. A change of the heater status in any other state sends no notice.
  if (notice.HeaterStatus == kHeaterDryMode && storedHeater != kHeaterDryMode) {
    if (dryState == 2) {
      NSDK_LOGF(info, "Start DryMode  in_pno = %d", printerNo);
      std::lock_guard<std::mutex> g(Mutex());
      m_pSdkMainCommon->SendNtStartDryMode(printerNo);
    }
  } else if (notice.HeaterStatus != kHeaterDryMode && storedHeater == kHeaterDryMode) {
    if (dryState == 3) {
      NSDK_LOGF(info, "End Drymode  in_pno = %d", printerNo);
      std::lock_guard<std::mutex> g(Mutex());
      m_pSdkMainCommon->SendNtEndDryMode(printerNo);
    }
  }
}

// ---------------------------------------------------------------------------
// Events, the error list and the notices to the printer threads

bool SdkMainPrinterCheck::UpdateEventAndErrList(unsigned int printerNo, unsigned int eventCode, bool occurs,
                                                enmEventFactor factor, _SYSTEMTIME* time) {
  if (!Slot(printerNo) || !m_pSdkMainCommon) return false;
  // The event list and the public error list are brought up to date under one lock, so that no
  // other user of the lock sees one without the other. The public list is rebuilt only when the
  // event list reports a change; raising an event that already stands can thus succeed without a
  // rebuild.
  std::lock_guard<std::mutex> g(Mutex());
  bool changed = false;
  if (!m_pSdkMainCommon->UpdateEventList(printerNo, m_pPrinterOpenInfo, eventCode, occurs, factor, nullptr, time,
                                         &changed)) {
    NSDK_LOGF(trace, "UpdateEventList  error. in_event=%d, bOccurs = %d", eventCode, occurs ? 1 : 0);
    return false;
  }
  if (changed && !m_pSdkMainCommon->UpdatePublicErrList(printerNo, m_pPrinterOpenInfo, time)) {
    NSDK_LOGF(error, "UpdatePublicErrList error. in_event=%d, bOccurs = %d", eventCode, occurs ? 1 : 0);
    return false;
  }
  return true;
}

// Works like UpdateEventAndErrList for an event that occurs, but gives the event a message built
// from four detail words; CheckMCError uses them to name the paused order. The message is built
// before the lock is taken.
bool SdkMainPrinterCheck::RaiseEventOfOrder(unsigned int printerNo, unsigned int eventCode,
                                            const std::uint32_t detail[4]) {
  if (!Slot(printerNo) || !m_pSdkMainCommon) return false;
  EventRecord record(m_usMainPort, printerNo, eventCode, 1, detail);
  std::lock_guard<std::mutex> g(Mutex());
  bool changed = false;
  if (!m_pSdkMainCommon->UpdateEventList(printerNo, m_pPrinterOpenInfo, eventCode, true, EventFactor_Sdk,
                                         &record.message, nullptr, &changed)) {
    NSDK_LOGF(trace, "UpdateEventList  error. in_event=%d, bOccurs = %d", eventCode, 1);
    return false;
  }
  if (changed && !m_pSdkMainCommon->UpdatePublicErrList(printerNo, m_pPrinterOpenInfo, nullptr)) {
    NSDK_LOGF(error, "UpdatePublicErrList error. in_event=%d, bOccurs = %d", eventCode, 1);
    return false;
  }
  return true;
}

// Leaves the public error list alone and reports through `changed` that it needs a rebuild. That
// lets CheckUpdatePeType raise and end several events and rebuild the list once afterwards.
bool SdkMainPrinterCheck::UpdateEventList(unsigned int printerNo, unsigned int eventCode, bool occurs,
                                          enmEventFactor factor, bool* changed, _SYSTEMTIME* time) {
  if (!Slot(printerNo) || !m_pSdkMainCommon) return false;
  std::lock_guard<std::mutex> g(Mutex());
  bool result = m_pSdkMainCommon->UpdateEventList(printerNo, m_pPrinterOpenInfo, eventCode, occurs, factor, nullptr,
                                                  time, changed);
  if (!result) NSDK_LOGF(error, "UpdateEventList  error. in_event=%d, bOccurs = %d", eventCode, occurs ? 1 : 0);
  return result;
}

void SdkMainPrinterCheck::ClearAllEvent(unsigned short printerNo) {
  NSDK_LOGF(info, "ClearAllEvent pno = %d ", printerNo);
  if (!Slot(printerNo) || !m_pSdkMainCommon) return;
  std::lock_guard<std::mutex> g(Mutex());
  // The rebuild follows only when the clearing returned true; both run under the one lock taken
  // above.
  if (m_pSdkMainCommon->ClearPendingEventInfo(printerNo) &&
      !m_pSdkMainCommon->UpdatePublicErrList(printerNo, m_pPrinterOpenInfo, nullptr))
    NSDK_LOGF(error, "UpdatePublicErrList(false) error. in_pno=%d, isError = %d", printerNo, 0);
}

// Ends a wait for an error list that was not answered. The slot's flag is false from a sent
// request until something sets it again; once kErrListAnswerWaitMs has passed it is set here, as
// otherwise SendUsbRqErrLst would refuse any further request. The caller has to check printerNo,
// since it is used as an index at once.
void SdkMainPrinterCheck::CheckErrListAnswerWait(unsigned int printerNo) {
  const unsigned int i = printerNo - 1;
  if (!m_bErrListAwaiting[i]) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    CPrinterOpenInformation* slot = Slot(printerNo);
    if (slot->GetErrListSend()) {
      m_bErrListAwaiting[i] = false;  // answered (or the printer went offline)
      return;
    }
    if (nsdk::clk::Now() - m_ErrListSentAt[i] < kErrListAnswerWaitMs) return;
    slot->SetErrListSend(true);
    m_bErrListAwaiting[i] = false;
  }
  NSDK_LOGF(error, "[%d] error list not answered within %lld ms; the next request may go", printerNo,
            static_cast<long long>(kErrListAnswerWaitMs));
}

// Frees a request whose answer is overdue, then asks for the list unless the mark is true and no
// errors are listed. Listed errors are therefore asked about again on each call, as far as
// SendUsbRqErrLst allows.
void SdkMainPrinterCheck::CheckSendMCErrList(unsigned int printerNo) {
  if (!Slot(printerNo)) return;
  CheckErrListAnswerWait(printerNo);
  const bool hasErrors = m_pSdkMainCommon && m_pSdkMainCommon->GetErrorListCount(printerNo) != 0;
  if (m_bErrListCheck[printerNo - 1] && !hasErrors) return;
  UsbRqErrLstSend request{};
  SendUsbRqErrLst(printerNo, request, 11);
  NSDK_LOGF(debug, "SendUsbRqErrLst(), in_pno=%d", printerNo);
}

// Lets one request be outstanding per printer. The flag is tested first, then the rule for the
// given machine status, and the frame goes out with the lock released.
void SdkMainPrinterCheck::SendUsbRqErrLst(unsigned int printerNo, UsbRqErrLstSend& body, unsigned int mcStatus) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (!slot->GetErrListSend()) {
      NSDK_LOG(debug, "Response wait");
      return;
    }
  }
  if (m_pSdkMainCommon && m_pSdkMainCommon->IsRequestDisable(MCD_USB_RQ_ERRLST, printerNo, mcStatus)) {
    NSDK_LOG(debug, "USB_RQ_ERRLST, Request disable.");
    return;
  }
  const unsigned short port = GetUsbPortNo(static_cast<unsigned short>(printerNo));
  unsigned short rc = SendFrame(SdkMainCommon::PrinterThreadSender(printerNo, true), port,
                                nsdk::ipc::CodeForPrinter(MCD_USB_RQ_ERRLST, printerNo), &body, sizeof body);
  if (rc != 0) {
    NSDK_LOGF(error, "USB_RQ_ERRLST, SendSocketMessage Error: %d", rc);
    return;
  }
  std::lock_guard<std::mutex> g(Mutex());
  // The wait begins only after a successful send; a failed one returned above with the flag still
  // true, so the next call may try again. The time kept here is what CheckErrListAnswerWait
  // measures from.
  slot->SetErrListSend(false);
  m_bErrListAwaiting[printerNo - 1] = true;
  m_ErrListSentAt[printerNo - 1] = nsdk::clk::Now();
}

// Tells the printer's two threads, USB and job, of an error. Codes of level 6 and above are
// information and go to neither.
void SdkMainPrinterCheck::SendErrorNotify(unsigned int printerNo, unsigned int errorCode) {
  NSDK_LOGF(trace, "SendErrorNotify(%d:%08x) start", printerNo, errorCode);
  if (!Slot(printerNo)) return;
  const unsigned int level = Level(errorCode);
  if (level >= kInfoLevel) return;
  unsigned int kind = 0;
  // Levels 0 to 3 give kind 1 and drop the uncap and mismatch marks; levels 4 and 5 go out as kind
  // 0 and leave the marks alone.
  if (level <= 3) {
    kind = 1;
    std::lock_guard<std::mutex> g(Mutex());
    ClearUncapAndMismatch(printerNo);
  }
  NSDK_LOGF(trace, "errorKind = %d ", kind);
  const auto p = static_cast<unsigned short>(printerNo);
  // The USB side first: it has the printer drop what it holds, and the job
  // side hears of the error once the printer has answered that (see
  // CPrinterOpenInformation::HoldPrinterError).
  const unsigned short usbPort = GetUsbPortNo(p);
  // Without a USB port nothing is sent and the value is false, which means that no answer of the
  // printer will come to release a held error.
  const bool dropAsked =
      usbPort != 0 &&
      SendNotify(MCD_MAIN_NT_PRNERR, p, usbPort, kind, &SdkMainCommon::PrinterThreadSender(printerNo, true));
  if (usbPort != 0 && !dropAsked) NSDK_LOGF(error, "Send error. printNo = %d  uiUsbPort = %d", printerNo, usbPort);
  bool held;
  {
    std::lock_guard<std::mutex> g(Mutex());
    CPrinterOpenInformation* slot = Slot(printerNo);
    // When the error is held, the notice to the job thread is left out below. An answer can be
    // expected only if the drop request went out and the printer is online; otherwise false is
    // passed here.
    held = slot->HoldPrinterError(kind, dropAsked && slot->GetOnlineFlag(), nsdk::clk::Now());
  }
  const unsigned short jobPort = GetJobPortNo(p);
  if (!held && jobPort != 0 &&
      !SendNotify(MCD_MAIN_NT_PRNERR, p, jobPort, kind, &SdkMainCommon::PrinterThreadSender(printerNo, false)))
    NSDK_LOGF(error, "Send error. printNo = %d  uiJobPort = %d", printerNo, jobPort);
}

bool SdkMainPrinterCheck::SendNotify(unsigned short code, unsigned short printerNo, unsigned short port,
                                     unsigned int errorKind, nsdk::ipc::Sender* sender) {
  if (!sender || printerNo < 1 || printerNo > kPrinterMax) return false;
  nsdk::ipc::header_ header;
  header.src = m_usMainPort;
  // Codes with bit 0x1000 or 0x2000 carry the printer number and get it put in here; others go out
  // unchanged.
  header.cmd = (code & 0x3000) ? nsdk::ipc::CodeForPrinter(code, printerNo) : code;
  header.len = 4;
  MainNtPrnErr body{errorKind};
  NSDK_LOGF(info, "--->(Port=%d) 0x%08X / errorKind=%d", port, header.cmd, errorKind);
  return sender->Send(port, header, reinterpret_cast<unsigned char*>(&body)) == 0;
}

void SdkMainPrinterCheck::SendJobRqPrnCtl(unsigned int printerNo, JobRqPrnCtlSend& body) {
  if (!Slot(printerNo)) return;
  const unsigned short port = GetJobPortNo(static_cast<unsigned short>(printerNo));
  unsigned short rc = SendFrame(SdkMainCommon::PrinterThreadSender(printerNo, false), port,
                                nsdk::ipc::CodeForPrinter(MCD_JOB_RQ_PRNCTL, printerNo), &body, sizeof body);
  if (rc != 0) NSDK_LOGF(error, "MCD_JOB_RQ_PRNCTL, SendSocketMessage Error: %d", rc);
}

// Sends a control under a handle and to a port given by the caller, where SendJobRqPrnCtl looks
// the port up itself. The result is true only when the send returned 0.
bool SdkMainPrinterCheck::SendMcdJobRqPrnCtl(unsigned short printerNo, unsigned short length, unsigned int hPrinter,
                                             unsigned short port, unsigned int control) {
  if (printerNo < 1 || printerNo > kPrinterMax) return false;
  nsdk::ipc::header_ header;
  header.src = m_usMainPort;
  header.cmd = nsdk::ipc::CodeForPrinter(MCD_JOB_RQ_PRNCTL, printerNo);
  header.len = length;
  JobRqPrnCtlSend body{hPrinter, control};
  // A header that announces more bytes than the body has is refused, since the send would reach
  // beyond the local record.
  if (length > sizeof body) return false;
  NSDK_LOGF(info, "--->(Port=%d) 0x%08X / hPrinter=%d ctrl=%d", port, header.cmd, hPrinter, control);
  return SdkMainCommon::PrinterThreadSender(printerNo, false)
             .Send(port, header, reinterpret_cast<unsigned char*>(&body)) == 0;
}

// Takes the button's pauses back when the printer comes online. Without such a pause it returns at
// once, so an ordinary online notice sends no resume. The count goes down to 0 under the lock, and
// control 2 follows outside it, only when no client's pause remains in the total.
void SdkMainPrinterCheck::EndButtonCancel(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (slot->GetPrintPauseCount() == 0) return;
    while (slot->GetPrintPauseCount() != 0) slot->DecPrintPauseCount();
    // A client's own pause stays in force.
    if (slot->GetAllOpenHostInfo_PrintPauseCount() > 0) return;
  }
  const unsigned short port = GetJobPortNo(static_cast<unsigned short>(printerNo));
  // The server's own resume, as its button's pause was (handle 0): the job
  // thread's answer goes to no host.
  if (!SendMcdJobRqPrnCtl(static_cast<unsigned short>(printerNo), sizeof(JobRqPrnCtlSend), 0, port, 2))
    NSDK_LOGF(error, "MCD_JOB_RQ_PRNCTL, SendSocketMessage Error: %d", 1);
}

// ---------------------------------------------------------------------------
// Print-engine error log and the English message table

void SdkMainPrinterCheck::InitPESCerrorLog() { ExpireMonthlyLogs("PE.", ".", "PE."); }

bool SdkMainPrinterCheck::GetMessageTblEn() {
  // Emptied first, so that a failed conversion or parse leaves no old texts behind; GetErrorID and
  // GetMessage1 then return "none". The new tree is swapped in only after it was read as a whole.
  m_treeMessageTblEn.clear();
  if (!ConvertMessageTblUnicodeToUTF8()) return false;
  const std::string path = nsdk::names::InstallFile("MESSAGE_EN.tbl.utf8");
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(path, tree);
    m_treeMessageTblEn.swap(tree);
  } catch (...) {
    NSDK_LOGF(error, "%s: %s", path.c_str(), nsdk::log::ExceptionText().c_str());
    return false;
  }
  return true;
}

bool SdkMainPrinterCheck::ConvertMessageTblUnicodeToUTF8() {
  const std::string source = nsdk::names::InstallFile("MESSAGE_EN.tbl");
  // Lies beside the source in the installation folder. GetMessageTblEn spells the same name out
  // for itself, so the two have to be changed together.
  const std::string target = source + ".utf8";
  std::string utf16, utf8, error;
  if (!orvane::file::ReadWhole(source, utf16, error)) {
    NSDK_LOGF(error, "fopen(%s) Error err1 = %04x (%s)", source.c_str(), static_cast<unsigned int>(errno),
              error.c_str());
    return false;
  }
  // One conversion of the whole text: no character is split between pieces,
  // and a character that cannot be converted fails it.
  if (!SdkMainMessageTbl::ConvertUtf16LeToUtf8(utf16, utf8, error)) {
    NSDK_LOGF(error, "iconv Error %s: %s", source.c_str(), error.c_str());
    return false;
  }
  // Left in place, the mark would become part of the first line, and the parser would not see that
  // line as it is meant.
  static const char kBom[] = "\xEF\xBB\xBF";
  if (utf8.compare(0, 3, kBom) == 0) utf8.erase(0, 3);
  if (!orvane::file::WriteWhole(target, utf8, error, 0644)) {
    NSDK_LOGF(error, "fopen(%s) Error err2 = %04x (%s)", target.c_str(), static_cast<unsigned int>(errno),
              error.c_str());
    return false;
  }
  NSDK_LOGF(trace, "MessageTbl(utf8)path=%s", target.c_str());
  return true;
}

std::string SdkMainPrinterCheck::GetErrorID(unsigned int code) {
  char key[32];
  std::snprintf(key, sizeof key, "%08x.ErrorID", code);
  // The dot separates section and key: code 40002 reads ErrorID in section 00009c42. A missing
  // section or key gives "none" without an exception.
  return m_treeMessageTblEn.get<std::string>(boost::property_tree::ptree::path_type(key, '.'), "none");
}

std::string SdkMainPrinterCheck::GetMessage1(unsigned int code) {
  char key[32];
  std::snprintf(key, sizeof key, "%08x.Message1", code);
  return m_treeMessageTblEn.get<std::string>(boost::property_tree::ptree::path_type(key, '.'), "none");
}

// Adds one line to the month's log of the printer with this serial number. The month and the time
// in the line come from `time`, or from the local clock when it is null, so an event handed over
// with its own time lands in the file of its own month.
void SdkMainPrinterCheck::AppendPCSCerrorLog(unsigned int printerNo, unsigned char* serialNo, unsigned int code,
                                             _SYSTEMTIME* time) {
  const std::string id = GetErrorID(code);
  const std::string message = GetMessage1(code);
  NSDK_LOGF(debug, "wstrID.c_str()  = [%s]", id.c_str());
  NSDK_LOGF(debug, "wstrMSG.c_str() = [%s]", message.c_str());
  _SYSTEMTIME t{};
  if (time) t = *time;
  else GetLocalTime(&t);
  // The serial field may fill its 32 bytes without a closing zero, so the length is searched
  // within these 32 only.
  const std::string serial =
      serialNo ? std::string(reinterpret_cast<const char*>(serialNo), strnlen(reinterpret_cast<const char*>(serialNo), 32))
               : std::string();
  // The serial number is part of the file name.
  if (!nsdk::names::IsSafeName(serial)) {
    NSDK_LOGF(error, "serial number unfit for a file name. in_printerNo = %d / uiStatusID = %u", printerNo, code);
    return;
  }
  // The name has to keep the form that ParseMonthlyLogName reads, or the expiry at start-up would
  // pass the file over: serial A1 in March 2024 gives PE.A1.202403.log.
  char path[256];
  int n = std::snprintf(path, sizeof path, "%s/PE.%s.%04d%02d.log", nsdk::names::LogDir().c_str(), serial.c_str(),
                        t.wYear, t.wMonth);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    NSDK_LOGF(error, "log file path too long. in_printerNo = %d", printerNo);
    return;
  }
  const std::string line =
      nsdk::log::Format("%04d/%02d/%02d,%02d:%02d:%02d,%03d,%s,%08x,%s,\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                        t.wMinute, t.wSecond, t.wMilliseconds, id.c_str(), code, message.c_str());
  bool opened = false;
  const int error = AppendLogLine(path, line, opened);
  if (!opened)
    NSDK_LOGF(error, "fopen Error  in_printerNo = %d filename = [%s] err_no = [%d]", printerNo, path, error);
  else if (error != 0)
    NSDK_LOGF(error, "fputws Error. in_printerNo = %d / uiStatusID = %u / err_no = [%d]", printerNo, code, error);
  else
    NSDK_LOGF(debug, "output result = %d", static_cast<int>(line.size()));
}

void SdkMainPrinterCheck::AppendPCSCerrorLogWithSerialNumber(unsigned int printerNo, unsigned int code,
                                                             _SYSTEMTIME* time) {
  // Needs no room for a closing zero, because AppendPCSCerrorLog stops after 32 bytes. Without a
  // serial number there is no file name, so no line is written.
  unsigned char serial[32] = {};
  if (!m_pSdkMainCommon || !m_pSdkMainCommon->GetPrinterSerialNo(printerNo, serial)) {
    NSDK_LOGF(error, "GetPrinterSerialNo error. in_pno = %d / uiStatusID = %u", printerNo, code);
    return;
  }
  AppendPCSCerrorLog(printerNo, serial, code, time);
}

// ---------------------------------------------------------------------------
// Print-engine status analysis

bool SdkMainPrinterCheck::ChechPeStatus(unsigned int code, unsigned int* list) {
  // Looks at the 16 entries in full, past any 0 between them, where CheckErrorDetection stops at
  // the first 0. The list must therefore have 16 entries.
  if (!list) return false;
  for (int i = 0; i < 16; ++i)
    if (list[i] == code) return true;
  return false;
}

// True when the code is not in the list, that is, when it is new. It stops at the first 0 and so
// relies on a list without gaps, which is how CheckDeemedUndefinedPEError stores it. A null list
// makes any code count as new.
bool SdkMainPrinterCheck::CheckErrorDetection(unsigned int* list, unsigned int code) {
  if (!list) return true;
  for (int i = 0; i < 16 && list[i] != 0; ++i)
    if (list[i] == code) return false;
  return true;
}

bool SdkMainPrinterCheck::JudgeDeemedUndefinedPEError(unsigned int code) { return code == kPeDeemedUndefined; }
bool SdkMainPrinterCheck::JudgeDeemedInkPEError(unsigned int code) { return code == kPeDeemedInk; }
bool SdkMainPrinterCheck::JudgePumpTimeoutPEError(unsigned int code) { return code == kPePumpTimeout; }

// False means that the table has no section for the code, and the caller then skips its log line
// and notice too. A failed update of the event list is logged but still gives true. `rebuild` is
// set and not cleared here, so it gathers the changes of several calls.
bool SdkMainPrinterCheck::PeStatusEvent(unsigned int printerNo, unsigned int code, bool occurs, _SYSTEMTIME* time,
                                        bool& rebuild) {
  if (!SdkMainMessageTbl::GetInstance()->CheckErrSection(code)) {
    NSDK_LOGF(debug, "NotSend(%s) PE Status = %d", occurs ? "true" : "false", code);
    return false;
  }
  bool listChanged = false;
  if (!UpdateEventList(printerNo, code, occurs, EventFactor_PEStatus, &listChanged, time)) {
    if (occurs) NSDK_LOGF(error, "SendMainNtEvent(true) error. uiStatusID=%d, isError = %d", code, 0);
    else NSDK_LOGF(error, "UpdateEventList(false) error. uiStatusID=%d, isError = %d", code, 0);
  } else if (listChanged) {
    rebuild = true;
  }
  return true;
}

// Runs the status codes of a notice through ink conversion, text and display check, log check,
// merging and sorting, and compares the result with the stored list in both directions: codes that
// are new raise events, codes that are gone end them. It changes `record` in place and returns
// whether the caller has to store it.
bool SdkMainPrinterCheck::CheckUpdatePeType(unsigned int printerNo, strPeType& record, UsbNtChgSts& notice) {
  if (!Slot(printerNo)) return false;
  _SYSTEMTIME now{};
  GetLocalTime(&now);
  bool changed = false;
  for (int k = 0; k < 7; ++k) {
    // Field k starts at byte 32 * k of the notice's text, so field 2 covers bytes 64 to 95. The
    // comparison takes the 32 bytes in full, behind a zero as well.
    if (std::memcmp(record.text[k], notice.text + 32 * k, 32) != 0) {
      std::memcpy(record.text[k], notice.text + 32 * k, 32);
      changed = true;
    }
  }
  unsigned int work[16];
  for (int k = 0; k < 16; ++k) work[k] = notice.STS[k];
  ConvertPEInkStatus(printerNo, work, notice);

  std::vector<cell> cells;
  // May stop at the first 0, because ConvertPEInkStatus closes the gaps in the list.
  for (int k = 0; k < 16 && work[k] != 0; ++k) {
    cell c;
    c.code = CheckPeError(printerNo, work[k], notice.STSErr);
    c.level = Level(c.code);
    cells.push_back(c);
  }
  // The log check needs the codes as they are now: CheckUndefinedPEError below replaces them in
  // `cells`, and afterwards an undefined code could not be told from another.
  std::vector<cell> copy = cells;
  CheckDeemedUndefinedPEError(printerNo, &now, &copy);
  CheckUndefinedPEError(printerNo, &cells);
  // By level, the highest first; dropped and merged codes (0) are left out,
  // so that the list has no gap before its end.
  std::stable_sort(cells.begin(), cells.end());
  unsigned int newList[16] = {};
  int count = 0;
  for (const cell& c : cells)
    if (c.code != 0 && count < 16) newList[count++] = c.code;

  unsigned int notify = 0;
  bool rebuild = false;
  for (int k = 0; k < count; ++k) {
    const unsigned int code = newList[k];
    // Codes already in the stored list are passed over, so an error that stands over many notices
    // gives one event, one log line and one notice to the threads.
    if (ChechPeStatus(code, record.peStatus)) continue;
    if (!PeStatusEvent(printerNo, code, true, &now, rebuild)) continue;
    const unsigned int level = Level(code);
    if (level >= kInfoLevel) continue;
    unsigned char serial[32] = {};
    // The two codes excepted below are not logged here, because CheckDeemedUndefinedPEError has
    // already written the lines for undefined codes and pump time-outs.
    if (!m_pSdkMainCommon->GetPrinterSerialNo(printerNo, serial))
      NSDK_LOGF(error, "GetPrinterSerialNo error. in_pno = %d / uiStatusID = %u", printerNo, code);
    else if (code != kPeUndefined && code != kPePumpTimeout)
      AppendPCSCerrorLog(printerNo, serial, code, &now);
    // Several new codes lead to a single notice: the last one of level 0 to 3 or, if there is
    // none, the first of level 4 or 5. A snapshot is asked for with each code of level 0 to 3.
    if (level <= 3) {
      notify = code;
      m_pSdkMainCommon->MakeSnapShotLog(printerNo, reinterpret_cast<const char*>(serial), now);
      NSDK_LOGF(info, "[%d] MakeSnapShotLog called", printerNo);
    } else if (notify == 0) {
      notify = code;
    }
  }
  if (notify != 0) SendErrorNotify(printerNo, notify);

  // The other direction: stored codes that are no longer reported end their events. This loop and
  // the head-cleaning check need the old list, so both come before the copy of newList into the
  // record.
  for (int k = 0; k < 16; ++k) {
    const unsigned int code = record.peStatus[k];
    if (code == 0 || ChechPeStatus(code, newList)) continue;
    PeStatusEvent(printerNo, code, false, &now, rebuild);
  }
  if (rebuild) {
    // One rebuild for the events raised and ended above; the lock is taken only now, since
    // UpdateEventList takes it for each event by itself.
    std::lock_guard<std::mutex> g(Mutex());
    if (!m_pSdkMainCommon->UpdatePublicErrList(printerNo, m_pPrinterOpenInfo, &now))
      NSDK_LOGF(error, "UpdatePublicErrList(false) error. uiStatusID=%d, isError = %d", 0, 0);
  }
  ChechHeadCleaning(printerNo, record.peStatus, newList);

  if (std::memcmp(record.peStatus, newList, sizeof newList) != 0) {
    std::memcpy(record.peStatus, newList, sizeof newList);
    changed = true;
  }
  if (record.value296 != notice.STSValue) {
    record.value296 = notice.STSValue;
    changed = true;
  }
  if (std::memcmp(record.text300, notice.STSErr, sizeof notice.STSErr) != 0) {
    std::memcpy(record.text300, notice.STSErr, sizeof notice.STSErr);
    changed = true;
  }
  const std::int32_t inks[4] = {notice.RIJb, notice.RIJc, notice.RIJd, notice.RIJe};  // K, C, M, Y
  for (int k = 0; k < 4; ++k) {
    if (record.inkRemain[k] != inks[k]) {
      record.inkRemain[k] = inks[k];
      changed = true;
    }
  }

  // Ink exchanges, while the printer is up.
  if (notice.MCStatus >= 2) {
    const unsigned int i = printerNo - 1;
    // The rows run C, M, Y, K, while kInk begins with black, so kInk[1] goes with RIJc and kInk[0]
    // closes the table. The pointers lead into the member arrays, so the loop renews the
    // remembered remains in place.
    struct {
      const char* name;
      unsigned int* remembered;
      std::int32_t current;
    } colours[4] = {{kInk[1].name, &m_uiRemainInkC[i], notice.RIJc},
                    {kInk[2].name, &m_uiRemainInkM[i], notice.RIJd},
                    {kInk[3].name, &m_uiRemainInkY[i], notice.RIJe},
                    {kInk[0].name, &m_uiRemainInkK[i], notice.RIJb}};
    bool inkChanged = false;
    for (auto& c : colours) {
      const unsigned int current = static_cast<unsigned int>(c.current);
      // Gets the old and the new remain, and so has to come before the remembered value is
      // replaced at the end of the round.
      m_pSdkMainCommon->OutputConsumablesExchangesFile(printerNo, c.name, *c.remembered, current,
                                                       m_strIniFileInfo.uiInkExchangeThreshold);
      if (*c.remembered != current) inkChanged = true;
      *c.remembered = current;
    }
    if (inkChanged)
      m_pSdkMainCommon->WriteRemainInitialTempFile(printerNo, m_uiRemainInkC[i], m_uiRemainInkM[i],
                                                   m_uiRemainInkY[i], m_uiRemainInkK[i], m_uiRemainMntCat[i]);
  }
  return changed;
}

// Rewrites the 16 codes in place so that a colour is reported by one ink code. It uses the remains
// of the notice and the ink-check flag, which the slot keeps from one notice to the next.
void SdkMainPrinterCheck::ConvertPEInkStatus(unsigned int printerNo, unsigned int* status, UsbNtChgSts& notice) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || !status) return;
  auto logList = [&](const char* label) {
    std::string text;
    for (int k = 0; k < 16; ++k) text += nsdk::log::Format("[%04x]", status[k]);
    NSDK_LOGF(debug, "%s %s", label, text.c_str());
  };
  logList("PE Status in :");
  // Room for the 16 codes of the notice and the up to four added ones. n stops at the first 0, so
  // additions go directly behind the codes received.
  unsigned int work[32] = {};
  std::memcpy(work, status, 16 * sizeof(unsigned int));
  const std::int32_t remain[4] = {notice.RIJb, notice.RIJc, notice.RIJd, notice.RIJe};  // K, C, M, Y
  int reportedAt[4] = {-1, -1, -1, -1};
  int zeroAt[4] = {-1, -1, -1, -1};
  int replaceAt = -1;
  int n = 0;
  {
    std::lock_guard<std::mutex> g(Mutex());
    for (; n < 32 && work[n] != 0; ++n) {
      const unsigned int w = work[n];
      for (int c = 0; c < 4; ++c) {
        if (w == kInk[c].reported) reportedAt[c] = n;
        if (w == kInk[c].zero) zeroAt[c] = n;
      }
      if (w == kPeInkReplace) replaceAt = n;
      // These codes turn the ink check on and kPeStopped turns it off. The list is walked in
      // order, so with both kinds in one notice the later one decides; with neither, the flag
      // keeps its value from before.
      if (w == kPeReady || w == kPeCleaning || w == 10007 || w == kPe10023 || w == 10033) {
        if (!slot->GetInkCheckFlag()) slot->SetInkCheckFlag(true);
      }
      if (w == kPeStopped && slot->GetInkCheckFlag()) slot->SetInkCheckFlag(false);
    }
    const bool inkCheck = slot->GetInkCheckFlag();
    // Settles one colour at a time. A code reported by the engine wins and removes the zero code.
    // A colour with remain 0 and neither code gets one added: with 10001 and 40101 in the list and
    // cyan at 0, 40103 is added; with 10001 alone, which turns the ink check on, it is 40013.
    for (int c = 0; c < 4; ++c) {
      if (reportedAt[c] >= 0) {
        if (zeroAt[c] >= 0) work[zeroAt[c]] = 0;
      } else if (remain[c] == 0 && zeroAt[c] < 0 && n < 32) {
        if (replaceAt >= 0) work[n++] = kInk[c].replacement;
        else if (inkCheck) work[n++] = kInk[c].zero;
      }
    }
  }
  // The general replace code goes in any case, also when no colour has a remain of 0. In the
  // example above the list ends as 10001, 40103.
  if (replaceAt >= 0) work[replaceAt] = 0;
  // Closes the gaps left by the removed codes and fills the rest with 0; CheckUpdatePeType relies
  // on that when it stops at the first 0. Codes beyond the sixteenth are dropped.
  int out = 0;
  for (int k = 0; k < 32 && out < 16; ++k)
    if (work[k] != 0) status[out++] = work[k];
  for (; out < 16; ++out) status[out] = 0;
  logList("PE Status out:");
}

// Gives the code under which a status is handled from here on. Status 40800 is refined by the
// number in the error text: with "ERR-12" in it the result is 40812, and without "ERR-" or without
// digits behind it the status stays 40800.
unsigned int SdkMainPrinterCheck::CheckPeError(unsigned int printerNo, unsigned int status, char* errorText) {
  (void)printerNo;
  unsigned int result = status;
  if (status == kPeErrText) {
    // The text is its 32-byte field up to its first NUL.
    const std::string text = errorText ? std::string(errorText, strnlen(errorText, 32)) : std::string();
    NSDK_LOGF(info, "srv_call_err = %s", text.c_str());
    const std::size_t at = text.find("ERR-");
    if (at != std::string::npos) {
      std::size_t k = at + 4;
      std::size_t digits = 0;
      unsigned long long value = 0;
      // Adds up the first ten digits at most but counts all of them, so a long number cannot
      // overflow and is still recognised and refused below; nine digits are the most that is
      // taken.
      for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k, ++digits)
        if (digits < 10) value = value * 10 + static_cast<unsigned long long>(text[k] - '0');
      const unsigned long long sum = static_cast<unsigned long long>(result) + value;
      if (digits > 9 || sum > 0xFFFFFFFFull) {
        NSDK_LOGF(error, "error number of %zu digits after \"ERR-\" not taken; status stays %u", digits, result);
      } else {
        result = static_cast<unsigned int>(sum);
        NSDK_LOGF(info, "out_Status = %08x", result);
      }
    }
  }
  // 0 marks a code that the table hides. The steps that follow skip zeros, so such a code gets no
  // event, no log line and no place in the stored list.
  if (SdkMainMessageTbl::GetInstance()->GetErrDisplay(result) == 0) return 0;
  return result;
}

// Writes the log lines for deemed and undefined codes that the last notice did not have, then
// stores the present codes for the next comparison. It may sort the vector, because the caller
// hands in a copy that is not used afterwards.
void SdkMainPrinterCheck::CheckDeemedUndefinedPEError(unsigned int printerNo, _SYSTEMTIME* time,
                                                      std::vector<cell>* cells) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || !cells) return;
  std::stable_sort(cells->begin(), cells->end());
  unsigned int messages[16] = {};
  int count = 0;
  for (const cell& c : *cells)
    if (c.code != 0 && count < 16) messages[count++] = c.code;
  // A notice without codes writes no line, but the empty list is still stored at the end; a code
  // that comes back later counts as new and is logged again.
  if (!cells->empty()) {
    unsigned int received[16] = {};
    if (!m_pCommonUtility->GetPEOrgErrorList(printerNo, received)) {
      NSDK_LOGF(error, "GetOrgErrorList error. in_pno=%d", printerNo);
      // A list that cannot be read counts as empty, so the present codes are taken as new and
      // logged.
      std::memset(received, 0, sizeof received);
    }
    bool undefinedWritten = false;
    for (int k = 0; k < count; ++k) {
      const unsigned int code = messages[k];
      // A code the engine reports twice is one error: one line.
      if (Ignored(code) || std::find(messages, messages + k, code) != messages + k) continue;
      const bool deemed = JudgeDeemedUndefinedPEError(code) || JudgeDeemedInkPEError(code) ||
                          JudgePumpTimeoutPEError(code);
      if (!(Level(code) == 9 || deemed) || !CheckErrorDetection(received, code)) continue;
      // Deemed codes are logged under their own number, during maintenance too. The others, of
      // level 9, share one line with kPeUndefined per notice and get none during maintenance.
      if (deemed) {
        AppendPCSCerrorLogWithSerialNumber(printerNo, code, time);
      } else {
        bool maintenance = false;
        {
          std::lock_guard<std::mutex> g(Mutex());
          maintenance = slot->GetMaintenanceFlag();
        }
        if (!undefinedWritten && !maintenance) {
          AppendPCSCerrorLogWithSerialNumber(printerNo, kPeUndefined, time);
          undefinedWritten = true;
        }
      }
    }
  }
  if (!m_pCommonUtility->SetPEOrgErrorList(printerNo, messages))
    NSDK_LOGF(error, "SetPEOrgErrorList error. in_pno=%d", printerNo);
}

// Replaces codes in place: the first 0xA2F5 becomes 0xA2F1 and the first undefined code
// 0xFFFFFFFF, while later ones of the same kind become 0, which the caller leaves out. Outside
// maintenance, 0xA318, an unlisted code and 0xA2F5 end as 0xFFFFFFFF, 0 and 0xA2F1. During
// maintenance a code of level 9 is kept, but 0xA318 is still replaced.
void SdkMainPrinterCheck::CheckUndefinedPEError(unsigned int printerNo, std::vector<cell>* cells) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || !cells) return;
  bool maintenance = false;
  {
    std::lock_guard<std::mutex> g(Mutex());
    maintenance = slot->GetMaintenanceFlag();
  }
  bool pumpGiven = false;
  bool undefinedGiven = false;
  for (cell& c : *cells) {
    if (c.code == 0 || Ignored(c.code)) continue;
    if (JudgeDeemedInkPEError(c.code)) {
      if (pumpGiven) {
        NSDK_LOGF(info, "[%08x] is convert. already changed 0x0000A2F1", c.code);
        c.code = 0;
      } else {
        NSDK_LOGF(info, "[%08x] is convert. change 0x0000A2F1", c.code);
        c.code = kPePumpTimeout;
        pumpGiven = true;
      }
      continue;
    }
    const bool undefined = JudgeDeemedUndefinedPEError(c.code) || (Level(c.code) == 9 && !maintenance);
    if (!undefined) continue;
    if (undefinedGiven) {
      NSDK_LOGF(info, "[%08x] is undefined. already changed 0xFFFFFFFF", c.code);
      c.code = 0;
    } else {
      NSDK_LOGF(info, "[%08x] is undefined. change 0xFFFFFFFF", c.code);
      c.code = kPeUndefined;
      undefinedGiven = true;
    }
  }
}

// Finds start and end of a head cleaning by comparing the old and the new list. The job thread
// hears of the start (flag 0) only when the old list had kPeReady or kPe10023, and of the end
// (flag 1) only when the new list has kPeReady. A cleaning that continues sends nothing.
void SdkMainPrinterCheck::ChechHeadCleaning(unsigned int printerNo, unsigned int* oldStatus,
                                            unsigned int* newStatus) {
  if (!Slot(printerNo) || !oldStatus || !newStatus) return;
  const bool newCleaning = ChechPeStatus(kPeCleaning, newStatus);
  const bool oldCleaning = ChechPeStatus(kPeCleaning, oldStatus);
  if (newCleaning) {
    if (!oldCleaning && (ChechPeStatus(kPeReady, oldStatus) || ChechPeStatus(kPe10023, oldStatus)))
      SendJobNtHeadCleaning(printerNo, 0);
  } else if (oldCleaning) {
    if (ChechPeStatus(kPeReady, newStatus)) SendJobNtHeadCleaning(printerNo, 1);
    // Taken only after the call above, because SendJobNtHeadCleaning locks Mutex() itself through
    // OpenHostHandle. This notice goes out at the end of a cleaning whether or not the engine is
    // ready.
    std::lock_guard<std::mutex> g(Mutex());
    m_pSdkMainCommon->SendNtExecHeadCleaning(printerNo);
  }
}

void SdkMainPrinterCheck::SendJobNtHeadCleaning(unsigned int printerNo, unsigned int flag) {
  if (!Slot(printerNo)) return;
  const unsigned short port = GetJobPortNo(static_cast<unsigned short>(printerNo));
  // The notice carries the handle of an open host; with no host open it is logged and not sent.
  const unsigned int handle = OpenHostHandle(printerNo);
  if (handle == 0) {
    NSDK_LOG(error, "MCD_JOB_NT_HEAD_CLEANING, handle Error ");
    return;
  }
  const std::uint32_t body[2] = {handle, flag};
  unsigned short rc = SendFrame(SdkMainCommon::PrinterThreadSender(printerNo, false), port,
                                nsdk::ipc::CodeForPrinter(MCD_JOB_NT_HEAD_CLEANING, printerNo), body, sizeof body);
  if (rc != 0) NSDK_LOGF(error, "MCD_JOB_NT_HEAD_CLEANING, SendSocketMessage Error: %d", rc);
}

// ---------------------------------------------------------------------------
// Temperature log

namespace {

// Unit-state names of the temperature log, each nine characters.
constexpr const char* kUnitStateNames[10] = {"BOOT     ", "IDLE_NG  ", "IDLE_OK  ", "PRINT_OK ", "FPRINT_OK",
                                             "MAINTE   ", "OFFLINE  ", "END      ", "ERROR    ", "POWERSAVE"};
// The index of "END" in the names above. In this state SendTemperatureData asks for nothing and
// AppendTemperatureLog writes no line.
constexpr unsigned int kUnitEnd = 7;

}  // namespace

// Head and separator have to match the name that AppendTemperatureLog builds, as in
// Temperature_(A1)_202403.log; otherwise old files would be logged as format errors and kept.
void SdkMainPrinterCheck::InitTemperatureLog() { ExpireMonthlyLogs("Temperature_(", ")_", "Temperature_"); }

void SdkMainPrinterCheck::CheckTemperatureData(unsigned int printerNo) {
  if (!Slot(printerNo) || m_strIniFileInfo.uiTempCheckCycle == 0) return;
  // The difference is taken in unsigned 32 bits and stays right when the millisecond clock wraps:
  // from 0xFFFFFFF0 to 0x10 it is 32. The cycle is compared in milliseconds, unlike the save cycle
  // in OutputTemperatureLog.
  const std::uint32_t since = CPrinterOpenInformation::NowMs() - m_uiTempCheckTime[printerNo - 1];
  if (since > m_strIniFileInfo.uiTempCheckCycle) SendTemperatureData(printerNo);
}

// Asks for the operating information; the answer reaches Proc_RsGetOpeInfo, which stores the
// values and restarts the cycle. When one of the tests below stops the request, the cycle's clock
// is not touched, so the next call of CheckTemperatureData tries again at once.
void SdkMainPrinterCheck::SendTemperatureData(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  bool fwUpdate, cancel;
  {
    std::lock_guard<std::mutex> g(Mutex());
    fwUpdate = slot->GetFWUpdateStatus() != 0;
    cancel = slot->GetCancelSeq();
  }
  if (fwUpdate) {
    NSDK_LOGF(info, "now FW Update  pno = %d", printerNo);
    return;
  }
  if (cancel) {
    NSDK_LOGF(info, "now Cancel Seq  pno = %d", printerNo);
    return;
  }
  VQSSTR_UnitInfo unit{};
  if (!m_pCommonUtility->GetUnitStatusInfo(printerNo, &unit)) {
    NSDK_LOGF(error, "GetUnitStatusInfo Error  pno = %d", printerNo);
    return;
  }
  strPrinterStateType* record = m_pCommonUtility->GetPrintInfo(printerNo);
  if (!record) {
    NSDK_LOGF(error, "GetPrintInfo Error  pno = %d", printerNo);
    return;
  }
  if (unit.allPrm == kUnitOffline || unit.allPrm == kUnitEnd || record->transInfo == 0 ||
      m_strIniFileInfo.uiNotUseGetPrinterInfo != 0)
    return;
  const unsigned int handle = OpenHostHandle(printerNo);
  if (handle == 0) return;
  NSDK_LOGF(trace, "Request GetOpeInfo\u3000Send!!, in_pno = %d", printerNo);
  SendUsbRqGetOpeInfo(printerNo, handle);
}

void SdkMainPrinterCheck::OutputTemperatureLog(unsigned int printerNo) {
  if (!Slot(printerNo) || m_strIniFileInfo.uiTempSaveCycle == 0) return;
  std::uint32_t& last = m_uiTempLogTime[printerNo - 1];
  const std::uint32_t now = CPrinterOpenInformation::NowMs();
  // A `last` of 0 means that no line was tried yet, so the first call writes at once. The setting
  // is in seconds: 60 gives a cycle of 60000 ms.
  if (last != 0 && now - last <= m_strIniFileInfo.uiTempSaveCycle * 1000u) return;
  AppendTemperatureLog(printerNo);
  // A line that could not be written counts as written: the next try comes
  // a whole cycle later.
  last = CPrinterOpenInformation::NowMs();
}

void SdkMainPrinterCheck::AppendTemperatureLog(unsigned int printerNo) {
  // One byte longer than a serial number of 32 characters, so that the zero behind it is there for
  // the string built below.
  unsigned char serialNo[33] = {};
  if (!m_pCommonUtility->GetPrinterSerialNo(printerNo, serialNo)) {
    NSDK_LOGF(error, "GetPrinterSerialNo Error  in_printerNo = %d", printerNo);
    return;
  }
  const std::string serial(reinterpret_cast<const char*>(serialNo));
  if (serial.empty()) return;  // no printer in the slot, or its serial number is not known yet
  // The serial number becomes part of the file name.
  if (!nsdk::names::IsSafeName(serial)) {
    NSDK_LOGF(error, "serial number unfit for a file name; no temperature line. in_printerNo = %d", printerNo);
    return;
  }
  PrinterOperatingInfo ope{};
  if (!m_pCommonUtility->GetPrinterOperatingInfo(printerNo, &ope)) {
    NSDK_LOGF(error, "GetPrinterOperatingInfo Error  in_printerNo = %d", printerNo);
    return;
  }
  VQSSTR_UnitInfo unit{};
  if (!m_pCommonUtility->GetUnitStatusInfo(printerNo, &unit)) {
    NSDK_LOGF(error, "GetUnitStatusInfo Error  in_printerNo = %d", printerNo);
    return;
  }
  if (unit.allPrm == kUnitOffline || unit.allPrm == kUnitEnd) return;
  // Keeps the index into the ten state names within the table; a state without a name gives an
  // error line and no temperature line.
  if (unit.allPrm >= std::size(kUnitStateNames)) {
    NSDK_LOGF(error, "unit state %u has no name; no temperature line. in_printerNo = %d", unit.allPrm, printerNo);
    return;
  }
  std::time_t now = std::time(nullptr);
  struct tm t {};
  if (localtime_s(&t, &now) != 0) {
    NSDK_LOGF(error, "localtime_s Error  in_printerNo = %d", printerNo);
    return;
  }
  const std::string path = nsdk::names::LogDir() + "/" +
                           nsdk::log::Format("Temperature_(%s)_%04d%02d.log", serial.c_str(), t.tm_year + 1900,
                                             t.tm_mon + 1);
  // The stored values are in tenths: a HeadTemp of 253 is written as 25.3.
  const std::string line = nsdk::log::Format(
      "%04d/%02d/%02d %02d:%02d:%02d,[%s],%02.1f,%02.1f,%02.1f,%02.1f,%02.1f\n", t.tm_year + 1900, t.tm_mon + 1,
      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, kUnitStateNames[unit.allPrm], ope.HeadTemp / 10.0,
      ope.EnvironmentTemp / 10.0, ope.HeadHumidity / 10.0, ope.FloorTemp / 10.0, ope.HotAirTemp / 10.0);
  bool opened = false;
  const int error = AppendLogLine(path, line, opened);
  if (!opened)
    NSDK_LOGF(error, "fopen Error  in_printerNo = %d filename = [%s] err_no = [%d]", printerNo, path.c_str(), error);
  else if (error != 0)
    NSDK_LOGF(error, "fputws Error  in_printerNo = %d err_no = [%d]", printerNo, error);
}

// ---------------------------------------------------------------------------
// Snapshot folder expiry

void SdkMainPrinterCheck::InitSnapshotLog() {
  // Two limits are applied one after the other: first the age of the folders, then the total size
  // of what is left. Without the snapshot folder neither has anything to do.
  const std::string folder = nsdk::names::SnapshotDir();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    NSDK_LOGF(info, "[R] %s directory not exist", folder.c_str());
    return;
  }
  const std::time_t now = std::time(nullptr);
  struct tm today {};
  if (localtime_s(&today, &now) != 0) {
    NSDK_LOG(error, "localtime_s(Now) Error");
    return;
  }
  NSDK_LOGF(info, "Now(%lu) : %04d/%02d/%02d", static_cast<unsigned long>(now), today.tm_year + 1900,
            today.tm_mon + 1, today.tm_mday);
  // A setting of 0 means 30 days, not an expiry at once.
  const unsigned int days = m_strIniFileInfo.uiSnapshot_ExpirationDate == 0 ? 30 : m_strIniFileInfo.uiSnapshot_ExpirationDate;
  const std::time_t before = now - static_cast<std::time_t>(days) * 86400;
  struct tm cut {};
  if (localtime_s(&cut, &before) != 0) {
    NSDK_LOG(error, "localtime_s(Days Before) Error");
    return;
  }
  NSDK_LOGF(info, "Days Before(%lu) : %04d/%02d/%02d", static_cast<unsigned long>(before), cut.tm_year + 1900,
            cut.tm_mon + 1, cut.tm_mday);
  // Moves the limit back to local midnight, so that the time of day at the start plays no part.
  // tm_isdst is set to -1 so that mktime finds out itself whether summer time applied on that day.
  // At noon on 31 March with 30 days the limit is 1 March, 00:00; a folder time equal to it is
  // kept.
  cut.tm_hour = cut.tm_min = cut.tm_sec = 0;
  cut.tm_isdst = -1;
  const std::time_t cutOff = std::mktime(&cut);
  try {
    // The calls in this loop throw on an error, which ends the loop for the remaining folders; the
    // handler logs it, and the size limit after it is still applied.
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
      // Plain files and links (also links to folders) are not snapshots.
      if (!fs::is_directory(it->symlink_status())) continue;
      const std::string name = it->path().filename().string();
      std::string date;
      std::time_t folderTime = 0;
      if (!orvane::snapshot::FolderDate(name, date, folderTime)) {
        NSDK_LOGF(info, "Not Snapshot Folder : %s", name.c_str());
        continue;
      }
      NSDK_LOGF(info, "strSnapDirName = %s / strSnapDate = %s", name.c_str(), date.c_str());
      NSDK_LOGF(info, "time_log = %lu / time_ed = %lu)", static_cast<unsigned long>(folderTime),
                static_cast<unsigned long>(cutOff));
      if (folderTime >= cutOff) continue;
      NSDK_LOGF(info, "DeleteFolder : %s", it->path().c_str());
      fs::remove_all(it->path());
    }
  } catch (const std::exception& e) {
    const std::string text = e.what();
    NSDK_LOG(error, "catch exception : " + (text.empty() ? std::string("exception") : text));
  }
  // Those left within the bound on all snapshots, the oldest removed first.
  orvane::snapshot::KeepWithin(folder, orvane::snapshot::Bounds().totalBytes, "");
  NSDK_LOG(info, "End");
}
