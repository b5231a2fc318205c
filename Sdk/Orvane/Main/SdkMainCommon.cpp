/*
 * Works out each printer's state and event list, tells the open host programs and printer threads
 * about changes by socket message, and collects logs into snapshot folders when asked. Initialize
 * must run first: it stores the slot and device tables, opens the shared memory and finds the main
 * port that the notices are sent from. An event enters through UpdateEventList, is filtered and
 * published by UpdatePublicErrList, and reaches the hosts through SendEventNtMsg. Snapshots run on
 * detached threads that share the slots with the rest, so their steps on the slots take the record
 * lock. Small files under the installation folder carry per-printer facts from one run to the
 * next.
 */
#include "SdkMainCommon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "CommonMethod.h"
#include "SdkJobManagement.h"
#include "SdkMainDefine.h"
#include "SdkMainEventRecord.h"
#include "SdkMainFileUtil.h"
#include "SdkMainMessageTbl.h"
#include "nsdk_clock.h"
#include "nsdk_ipc_codes.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_process.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned short kCodeNtEvent = 0x8017;
constexpr unsigned short kCodeNtUchng = 0x8019;
constexpr unsigned short kCodeNtSallIdlOk = 0x8020;
// CheckErrorOutput keeps this event code off the public list while the printer's slot has its
// maintenance flag set.
constexpr std::uint32_t kEventInMaintenance = 10004;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// Not owned, and shared by the whole process rather than by one SdkMainCommon. While it is null
// RecordLock does nothing. Set it before snapshot threads start: lock and unlock each read the
// pointer, so a change between the two would unlock a different mutex from the one locked.
std::mutex* g_recordMutex = nullptr;

// Holds the record lock (when one is set) for one short step.
class RecordLock {
 public:
  RecordLock() {
    // The mutex is a plain std::mutex, so a thread that already holds a RecordLock must not create
    // a second one. CheckMaintenanceMode takes the lock itself, which is why MaintenanceSnapshot
    // calls it outside its own locked blocks.
    if (g_recordMutex) g_recordMutex->lock();
  }
  ~RecordLock() {
    if (g_recordMutex) g_recordMutex->unlock();
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
};

// Pads the number to at least two digits: "autoexchange", 3 and ".tmp" give "autoexchange03.tmp".
// The result is cut at 63 characters, which leaves room for the short fixed names used here.
std::string Fmt02(const char* prefix, unsigned int n, const char* suffix) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%02u%s", prefix, n, suffix);
  return buf;
}

std::string AutoExchangePath(unsigned int printerNo) {
  return nsdk::names::InstallFile(Fmt02("autoexchange", printerNo, ".tmp"));
}
std::string RegisterTimePath(unsigned int printerNo) {
  return nsdk::names::InstallFile(Fmt02("registertime", printerNo, ".dat"));
}
std::string SnapshotRoot() { return nsdk::names::SnapshotDir(); }

// Text that may become part of a file or folder name (empty text adds nothing).
bool IsFileNameSafe(const std::string& s) { return s.empty() || nsdk::names::IsSafeName(s); }

// Opens a file without following a link at its place; creates it with 0644.
std::FILE* OpenNoFollow(const std::string& path, int flags, const char* mode) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. `flags` and
  // `mode` describe the same access twice and have to agree, as O_RDONLY with "r" or O_WRONLY with
  // "a".
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, mode);
  // Until fdopen succeeds the descriptor belongs to this function; afterwards fclose on the
  // returned stream closes it.
  if (!f) ::close(fd);
  return f;
}

// Starts `argv[0]` with the argument vector; the child's exec failure comes
// back through a pipe and is logged here. The child's id, or -1 when no
// child could be created.
pid_t StartChild(std::vector<std::string>& args, const char* func) {
  int childErrno = 0;
  pid_t pid = nsdk::proc::Spawn(args, 1, &childErrno);
  if (pid < 0) {
    nsdk::log::Write(nsdk::log::Severity::error, nsdk::log::Prefix("SdkMainCommon", func) + "fork failed.");
    return -1;
  }
  // A failed exec is only logged and the id is still returned, so the callers record it and wait
  // for that child like one that started.
  if (childErrno != 0) {
    std::string text = "execl failed. error no = " + std::to_string(childErrno);
    if (std::strcmp(func, "CreateDlgWindow") == 0) text += " path=" + args[0];
    nsdk::log::Write(nsdk::log::Severity::error, nsdk::log::Prefix("SdkMainCommon", func) + text);
  }
  return pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// Object, tables

nsdk::ipc::Sender& SdkMainCommon::PrinterThreadSender(unsigned int printerNo, bool usb) {
  // Static, so every SdkMainCommon object uses the same senders: one per printer for the job side
  // and one for the USB side. The modulo keeps the index inside the arrays even for printer 0,
  // where the unsigned subtraction wraps round.
  static nsdk::ipc::Sender job[kPrinterMax], usbSide[kPrinterMax];
  const unsigned int i = (printerNo - 1) % kPrinterMax;
  return usb ? usbSide[i] : job[i];
}

SdkMainCommon::SdkMainCommon() = default;
SdkMainCommon::~SdkMainCommon() = default;

// Waits up to 5 seconds (50 times 100 ms) for the snapshot count to reach zero. If threads remain,
// the object is deliberately not deleted, because they still work through `this`. The caller's
// pointer becomes null in both cases, so a second call with it does nothing.
void SdkMainCommon::Release(SdkMainCommon*& common) {
  if (!common) return;
  // Snapshot threads work on the object; give them a moment to end (one
  // waiting for a maintenance client may never do so).
  for (int i = 0; i < 50 && common->m_iSnapshots.load() > 0; ++i) nsdk::clk::SleepMs(100);
  if (common->m_iSnapshots.load() > 0)
    NSDK_LOGF(error, "%d snapshot threads still running; their object is kept", common->m_iSnapshots.load());
  else
    delete common;
  common = nullptr;
}

void SdkMainCommon::SetRecordMutex(std::mutex* mutex) { g_recordMutex = mutex; }

// Carries on after a failed step, so one call logs each problem it meets and the result is false
// if one of the checked steps failed. The two pointers are borrowed: the object stores them and
// does not free them, so both tables must outlive it and its snapshot threads.
bool SdkMainCommon::Initialize(void* pPrnOpenInfo, void* pDeviceInfo) {
  bool ok = true;
  m_pPrinterOpenInfo = pPrnOpenInfo;
  if (!m_pPrinterOpenInfo) {
    NSDK_LOG(error, "PrinterOpenInfo Error ");
    ok = false;
  }
  m_pDeviceInfo = pDeviceInfo;
  if (!m_pDeviceInfo) {
    NSDK_LOG(error, "DeviceInfo is Null ");
    ok = false;
  }
  m_pCommonUtility = std::make_unique<CommonUtility>();
  if (!m_pCommonUtility->InitializeSharedMem()) {
    NSDK_LOG(error, "InitializeSharedMem Error ");
    ok = false;
  }
  m_pCommonUtility->ReadMessageTbl();
  // Has no influence on the result: without usable definitions the tree is empty and no error gets
  // suppressed.
  ReadErrorSuppressDef();
  // This port is handed to SendSocketMessage as the first argument of each notice sent from here,
  // so a zero counts as a failed set-up.
  m_usMainPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
  if (m_usMainPort == 0) {
    NSDK_LOG(error, "Main-Port is Zero ");
    ok = false;
  }
  return ok;
}

// Printer numbers count from 1 and anything outside 1 to kPrinterMax gives null, which callers
// have to check. With a whole table, printer 3 is first + 2. If the first entry reports number 3
// itself, Slot(3) gives that entry and Slot(1) gives null.
CPrinterOpenInformation* SdkMainCommon::Slot(unsigned int printerNo) {
  if (!m_pPrinterOpenInfo || printerNo < 1 || printerNo > kPrinterMax) return nullptr;
  auto* first = static_cast<CPrinterOpenInformation*>(m_pPrinterOpenInfo);
  // A printer slot gives its own object the slot itself in place of the
  // table: then only that printer is reachable.
  std::uint32_t own = first->GetPrinterNo();
  if (own > 1) return printerNo == own ? first : nullptr;
  return first + (printerNo - 1);
}

// Indexed by printer number from 1, like Slot, but this pointer is always handled as a whole
// table, with no case for a single entry.
DeviceInfo* SdkMainCommon::Device(unsigned int printerNo) {
  if (!m_pDeviceInfo || printerNo < 1 || printerNo > kPrinterMax) return nullptr;
  return static_cast<DeviceInfo*>(m_pDeviceInfo) + (printerNo - 1);
}

// Looks up DevName in the section of that printer, so printer 2 reads section PRINTER02. Gives an
// empty string when the INI file cannot be opened.
std::string SdkMainCommon::ReadDevName(unsigned int printerNo) {
  // A fresh accessor each time: snapshot threads read it too.
  CommonUtility ini;
  if (!ini.Initialize(nsdk::names::InstallFile("PRINTERS.INI").c_str())) return std::string();
  return ini.GetStrIniFileValue(Fmt02("PRINTER", printerNo, "").c_str(), "DevName");
}

// The handle of the first host that has one. Zero means that no host has the printer open, or that
// there is no slot; SendHandleNotice and SendUsbRqPjlFileReadInk then put zero into their
// messages.
std::uint32_t SdkMainCommon::FirstHandle(CPrinterOpenInformation* slot) {
  if (!slot) return 0;
  for (unsigned int i = 0; i < kHostsPerPrinter; ++i) {
    COpenHostInformation* host = slot->GetOpenHostInfo(i);
    if (host && host->GetPrinterHandle() != 0) return host->GetPrinterHandle();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Unit state

bool SdkMainCommon::CheckPrinterState(strPrinterStateType* record, unsigned int& newState, unsigned int printerNo) {
  newState = VQSINFO_SALLEND;
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) {
    NSDK_LOG(error, "CPrinterOpenInformation GetInstance Error ");
    return false;
  }
  if (!record) {
    NSDK_LOG(error, "record is null ");
    return false;
  }
  bool online = slot->GetOnlineFlag();
  unsigned int mc = record->transInfo;
  unsigned int forced = record->sdkInfo;
  bool paused = slot->GetAllOpenHostInfo_PrintPauseCount() != 0;
  NSDK_LOGF(debug, "isOnline = %d, mcStatus = %d isPause = %d forceOut =%d", online ? 1 : 0, mc, paused ? 1 : 0,
            forced);
  // The order of the tests is the priority. Offline wins over whatever transInfo holds, and a
  // pause is tested before the idle and print values, so transInfo 2 with one paused host gives
  // VQSINFO_SALLIDLNG and not VQSINFO_SALLIDLOK. An unknown value is logged and leaves
  // VQSINFO_SALLEND in place, while the method still returns true.
  if (!online) newState = VQSINFO_SALLOFFLN;
  else if (mc == 0 || mc == 1) newState = VQSINFO_SALLBOOT;
  else if (mc == 8) newState = VQSINFO_SALLMAINTE;
  else if (mc == 7) newState = VQSINFO_SALLOFFLN;
  else if ((mc >= 2 && mc <= 4) && paused) newState = VQSINFO_SALLIDLNG;
  else if (mc == 2) newState = VQSINFO_SALLIDLOK;
  else if (mc == 3 || mc == 4) newState = forced == 1 ? VQSINFO_SALLFPRNOK : VQSINFO_SALLPRNOK;
  else if (mc == 5 || mc == 6) newState = VQSINFO_SALLPRNERR;
  else if (mc == 9) newState = VQSINFO_SALLPSAVE;
  else {
    NSDK_LOG(error, "UnKnown Status Error ");
    NSDK_LOGF(error, "isOnline = %d, mcStatus = %d isPause = %d forceOut =%d", online ? 1 : 0, mc, paused ? 1 : 0,
              forced);
  }
  // A cleaning job in progress overrides the idle, paused and print results, so the unit counts as
  // printing. For example transInfo 2 would give VQSINFO_SALLIDLOK, but with such a job it becomes
  // VQSINFO_SALLPRNOK, or VQSINFO_SALLFPRNOK when sdkInfo is 1. Offline and error states are not
  // touched.
  if (online && mc >= 2 && mc <= 4) {
    DeviceInfo* dev = Device(printerNo);
    if (dev && dev->pJobManagement && dev->pJobManagement->IsProcessingCleaningJobAll())
      newState = forced == 1 ? VQSINFO_SALLFPRNOK : VQSINFO_SALLPRNOK;
  }
  NSDK_LOGF(debug, "out_newState = %d", newState);
  return true;
}

// A lower level is more serious. The comparison is strict, so the first of several equal codes
// wins: levels 5, 3, 3 give the second entry. The search starts from 10, so a code of level 10 or
// more is not chosen. A result of 0 means that nothing was found.
unsigned int GetMostSeriousError(strPrinterStateType* record, SdkMainMessageTbl* table) {
  if (!record || !table) return 0;
  unsigned int best = 0;
  unsigned int bestLevel = 10;
  NSDK_LOGF(debug, "element = %d", 16);
  for (int i = 0; i < 16; ++i) {
    unsigned int code = record->dwErrorCode[i];
    NSDK_LOGF(debug, "// debug pPrintInfo->dwErrCode[%d] = 0x%08x", i, code);
    if (code == 0) continue;
    unsigned int level = table->GetErrLevel(code);
    if (level < bestLevel) {
      bestLevel = level;
      best = code;
      NSDK_LOGF(debug, "update mostSeriousErrorLevel = %d dwMostSeriousErrorCode = 0x%08x loopindex = %d", level,
                code, i);
    }
  }
  return best;
}

// Recomputes the unit state, stores it and tells the hosts. Two values are kept apart: newState is
// what gets stored, while the announced state may differ when `keep` is set. For example, a stored
// idle state can be announced as printing while print jobs are reserved.
void SdkMainCommon::UpdatePrinterState(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  strPrinterStateType* copy = m_pCommonUtility ? m_pCommonUtility->GetPrintInfo(printerNo) : nullptr;
  if (!copy || !slot) {
    NSDK_LOG(error, "GetPrintInfo Error ");
    return;
  }
  // Work on a copy: oldState and the decisions below then rest on one reading of the record, even
  // if the shared one changes meanwhile.
  strPrinterStateType record = *copy;
  unsigned int oldState = record.unitInfo.allPrm;
  unsigned int newState = 0;
  if (!CheckPrinterState(&record, newState, printerNo)) {
    NSDK_LOG(error, "CheckPrinterState Error ");
    return;
  }
  constexpr unsigned int kNone = 0xFFFFFFFFu;
  unsigned int keep = kNone;
  // Idle with reserved prints, no firmware update and no mismatch error is announced as
  // VQSINFO_SALLPRNOK, so hosts do not see idle between jobs. Without those reserved prints, or
  // during an update, a slot still in print status whose hold count is zero gets its count set to
  // DEF_PRNSTS_HOLD_TIME.
  if (newState == VQSINFO_SALLIDLOK) {
    if (m_pCommonUtility->IsReserverPrintNumNotZero(printerNo) && slot->GetFWUpdateStatus() == 0) {
      if (!IsMismatch(static_cast<unsigned short>(printerNo))) {
        keep = VQSINFO_SALLPRNOK;
        NSDK_LOG(debug, "keepState = VQSINFO_SALLPRNOK");
      }
    } else if (slot->GetPrinterStatus() == enmPRNSTS_PRINT && slot->GetStatusHoldCount() == 0) {
      slot->SetStatusHoldCount(DEF_PRNSTS_HOLD_TIME);
    }
  }
  // With transInfo 6 the error state is taken over only if the error list backs it. No code at
  // all, or a most serious code of level 6 or more, leaves the state where it was. A worst code of
  // level 3 lets VQSINFO_SALLPRNERR through.
  if (newState == VQSINFO_SALLPRNERR && record.transInfo == 6) {
    SdkMainMessageTbl* table = SdkMainMessageTbl::GetInstance();
    unsigned int code = GetMostSeriousError(&record, table);
    if (code == 0) {
      newState = oldState;
      NSDK_LOGF(debug, "printer status hold!! = %d", newState);
    } else {
      NSDK_LOGF(debug, "dwErrCode = 0x%08x", code);
      if (table->GetErrLevel(code) >= 6) {
        newState = oldState;
        NSDK_LOGF(debug, "not update!! = %d", newState);
      }
    }
  }
  unsigned int announced = 0;
  bool idlePossible = false;
  // Here the new state is stored, but 0 is announced and no idle notice follows.
  if (m_pCommonUtility->IsErrorWithoutErrCode(static_cast<std::uint16_t>(printerNo),
                                              static_cast<std::int32_t>(newState))) {
    announced = 0;
  } else {
    // An error state is announced on each call, even when it was already the stored state. Other
    // states stop at the "not change" test unless `keep` was set: idle to idle with nothing
    // reserved ends there, idle to idle with reserved prints still sends VQSINFO_SALLPRNOK.
    if (newState == VQSINFO_SALLPRNERR) keep = VQSINFO_SALLPRNERR;
    if (newState == oldState && keep == kNone) {
      NSDK_LOG(debug, "not change");
      return;
    }
    announced = keep != kNone ? keep : newState;
    idlePossible = keep == kNone;
  }
  // Stored before anything is sent, so when storing fails no host hears of a state that the shared
  // memory does not hold. The reserve part of the old record is carried over unchanged.
  VQSSTR_UnitInfo unit{newState, record.unitInfo.reserve};
  NSDK_LOGF(info, "unit.allPrm=%d", unit.allPrm);
  if (!m_pCommonUtility->SetUnitStatusInfo(printerNo, &unit)) {
    NSDK_LOG(error, "SetUnitStatusInfo Error ");
    return;
  }
  MainNtUchng body{};
  body.printerId = record.printerId;
  body.uiNewState = static_cast<std::uint16_t>(announced);
  body.uiOldState = static_cast<std::uint16_t>(oldState);
  NSDK_LOGF(debug, "sMainNtUchng.uiNewState=%d", body.uiNewState);
  SendMainNtUchng(printerNo, body);
  // The job thread gets its idle notice only for a real idle that was also announced as such. A
  // kept print state or a running cancel sequence holds it back.
  if (idlePossible && newState == VQSINFO_SALLIDLOK && !slot->GetCancelSeq()) {
    MainNtSallIdlOk idle{};
    SendMainNtSALLIDLOK(printerNo, idle);
  }
}

// Sends the same body to each reachable host, with hPrinter replaced by that host's own handle, so
// the caller need not fill it and finds it changed afterwards. Hosts without a port or with the
// close flag set are passed over, and a failed send does not stop the others.
void SdkMainCommon::SendMainNtUchng(unsigned int printerNo, MainNtUchng& body) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  for (unsigned int i = 0; i < kHostsPerPrinter; ++i) {
    COpenHostInformation* host = slot->GetOpenHostInfo(i);
    if (!host) continue;
    body.hPrinter = host->GetPrinterHandle();
    if (host->GetHostDllPort() == 0 || host->GetCloseFlag()) continue;
    unsigned short r = CommonMethod::SendSocketMessage(m_usMainPort, reinterpret_cast<unsigned char*>(&body),
                                                       sizeof body, host->GetHostDllPort(), kCodeNtUchng,
                                                       host->GetSender());
    if (r != 0) NSDK_LOGF(trace, "MAIN_NT_UCHNG, SendSocketMessage Error: %d", r);
  }
}

void SdkMainCommon::SendMainNtSALLIDLOK(unsigned int printerNo, MainNtSallIdlOk& body) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  unsigned short r =
      CommonMethod::SendSocketMessage(m_usMainPort, reinterpret_cast<unsigned char*>(&body), sizeof body,
                                      slot->GetJobManagementPortNo(), kCodeNtSallIdlOk,
                                      PrinterThreadSender(printerNo, false));
  if (r != 0) NSDK_LOGF(trace, "MAIN_NT_SALLIDLOK, SendSocketMessage Error: %d", r);
}

// An error list that cannot be read counts as no mismatch.
bool SdkMainCommon::IsMismatch(unsigned short printerNo) {
  unsigned int codes[16] = {};
  if (!m_pCommonUtility || !m_pCommonUtility->GetDwErrorCode(printerNo, codes)) return false;
  for (unsigned int c : codes)
    if (c == ECD_MAIN_MISMATCH) return true;
  return false;
}

// Tells whether a request has to be refused in the present machine status. The value 11 is no
// status of its own but asks for the stored one; if that cannot be read the request is refused.
// Code 0x200A is refused at status 7 and let through at status 2, while a code outside the list is
// let through at whatever status.
bool SdkMainCommon::IsRequestDisable(unsigned short code, unsigned int printerNo, unsigned int mcStatus) {
  NSDK_LOGF(debug, "in_mcd = 0x%04x, in_pno=%d, in_uiMCStatus=%d", code, printerNo, mcStatus);
  if (mcStatus == 11) {
    unsigned int stored = 0;
    if (!m_pCommonUtility || !m_pCommonUtility->GetTransInfo(printerNo, &stored)) {
      NSDK_LOG(error, "GetTransInfo(), Error ");
      return true;
    }
    mcStatus = stored;
  }
  NSDK_LOGF(debug, "MCStatus=%d", mcStatus);
  bool listed = code == 0x200A || code == 0x201E || code == 0x201F || code == 0x2020 || code == 0x2021 ||
                code == 0x2022;
  bool disable = listed && (mcStatus == 0 || mcStatus == 7 || mcStatus == 8);
  if (disable) NSDK_LOGF(debug, "Disable(%d)", 1);
  else NSDK_LOGF(debug, "Enable(%d)", 0);
  return disable;
}

// ---------------------------------------------------------------------------
// Events and the public error list

bool SdkMainCommon::UpdateEventList(unsigned int printerNo, CPrinterOpenInformation*, unsigned int eventCode,
                                    bool occurs, enmEventFactor factor, void* message, _SYSTEMTIME* time,
                                    bool* changed) {
  _SYSTEMTIME now{};
  if (time) now = *time;
  else GetLocalTime(&now);
  std::uint8_t detail[16] = {};
  if (message) {
    auto* q = static_cast<nsdk::ipc::qdata_*>(message);
    // The body is read up to byte 24: the event code in bytes 0 to 3 and the detail in bytes 8 to
    // 23. A shorter one is turned away before it is read.
    if (!q->body || q->header.len < 24) {
      NSDK_LOGF(error, "error notice too short. len = %d", static_cast<int>(q->header.len));
      return false;
    }
    // Bits 8 to 11 of the command hold the printer number less one, so 0x0200 in that field means
    // printer 3. The slot is looked up only after this, since the message may name another printer
    // than the argument does.
    printerNo = ((q->header.cmd >> 8) & 0xF) + 1;
    std::memcpy(&eventCode, q->body, 4);
    std::memcpy(detail, q->body + 8, 16);
  }
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) {
    NSDK_LOGF(error, "no printer slot. in_pno = %d", printerNo);
    return false;
  }
  std::string devName = ReadDevName(printerNo);
  MainNtEvent notice{};
  notice.printerNo = printerNo;
  std::snprintf(notice.deviceName, sizeof notice.deviceName, "%s", devName.c_str());
  notice.localTime = now;
  notice.eventCode = eventCode;
  notice.kind = occurs ? 1 : 2;
  std::memcpy(notice.detail, detail, sizeof detail);
  bool didChange = false;
  if (occurs) {
    // A code that is already pending is not registered twice. The call still succeeds, with
    // `changed` false.
    if (slot->GetEventID(eventCode) == 0) {
      std::uint32_t id = slot->GetNextEventID();
      if (!slot->RegisteredEventInfo(id, true, &notice, factor)) {
        NSDK_LOGF(error, "EventInfo regist error. uiEventID = %d", id);
        return false;
      }
      // The counter moves on only after a successful registration, so a failed attempt does not
      // use up an id.
      slot->IncNextEventID();
      didChange = true;
    }
  } else {
    std::uint32_t id = slot->GetEventID(eventCode);
    if (id == 0) {
      NSDK_LOGF(error, "GetEventID error. uiErrCode = %d", eventCode);
      return false;
    }
    CPendingEventInformation* ev = slot->GetEventInfo(id);
    if (!ev) {
      NSDK_LOGF(error, "GetEventInfo error. uiEventID = %d", id);
      return false;
    }
    // Only marked, not removed: SendEventNtMsg still needs the entry's id and detail for the
    // notice that the event has ended. The entry goes away there or in the last loop of
    // UpdatePublicErrList.
    ev->SetDeleteFlg(true);
    didChange = true;
  }
  if (changed) *changed = didChange;
  slot->OutLogEvtErrLsit("Update");
  return true;
}

bool SdkMainCommon::UpdateEventList(unsigned int printerNo, unsigned int eventCode, bool occurs,
                                    enmEventFactor factor, _SYSTEMTIME* time, bool& changed) {
  changed = false;
  return UpdateEventList(printerNo, Slot(printerNo), eventCode, occurs, factor, nullptr, time, &changed);
}

// Rebuilds the public list of 16 codes from the pending events, stores it and sends one notice for
// each difference from the old list. With old codes A, B and new codes B, C, hosts hear that A
// ended and C occurred, and nothing about B. It also removes the events marked for deletion, so it
// has to follow each change of the pending list.
bool SdkMainCommon::UpdatePublicErrList(unsigned int printerNo, CPrinterOpenInformation*, _SYSTEMTIME* time) {
  // One time for the whole update, so the notices sent from here agree on when it happened.
  _SYSTEMTIME now{};
  if (time) now = *time;
  else GetLocalTime(&now);
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || !m_pCommonUtility) {
    NSDK_LOGF(error, "no printer slot. in_pno = %d", printerNo);
    return false;
  }
  std::vector<unsigned int> pending;
  try {
    pending.assign(slot->GetEventInfoCount(), 0);
  } catch (const std::bad_alloc&) {
    NSDK_LOG(error, "malloc error.");
    return false;
  }
  if (!pending.empty()) slot->GetEventErrCodeArray(pending.data());

  unsigned int candidates[32] = {};
  unsigned int nc = 0;
  for (unsigned int code : pending) {
    if (code == 0) break;  // the codes of the unmarked events stand together at the front
    bool drop = false;
    // A suppressed code stays out of the public list. Without `drop` its event remains pending and
    // can surface in a later update once the suppressing errors are gone; with `drop` it is marked
    // and removed by the last loop.
    if (IsSuppresError(code, static_cast<unsigned int>(pending.size()), pending.data(), &drop)) {
      if (drop) {
        CPendingEventInformation* ev = slot->GetEventInfo(slot->GetEventID(code));
        if (ev) ev->SetDeleteFlg(true);
      }
      continue;
    }
    if (nc == 32) {
      NSDK_LOGF(error, "temp Error list over error. puiEventErrorCodeArray[i] = %d", code);
      break;
    }
    candidates[nc++] = code;
  }

  // The old list has to be read before SetDwErrorCode overwrites it, as the differences below are
  // taken from it.
  unsigned int oldList[16] = {};
  if (!m_pCommonUtility->GetDwErrorCode(printerNo, oldList)) {
    NSDK_LOGF(error, "GetDwErrorCode error. uiPrinterNo=%d, bRet = %d", printerNo, 0);
    return false;
  }
  unsigned int list[32] = {};
  unsigned int nl = 0;
  for (unsigned int i = 0; i < nc; ++i)
    if (CheckErrorOutput(printerNo, candidates[i], enmErrorOutputCheckKind_Maintenance)) list[nl++] = candidates[i];
  SdkMainMessageTbl::GetInstance()->SetSortEvtList(printerNo, slot, nl, &now, list);
  // Up to 32 candidates are sorted but the public list has 16 places. Codes beyond the sixteenth
  // remain pending and are not announced. An unused place holds 0, which ends the list for the
  // loops below.
  unsigned int newList[16];
  std::memcpy(newList, list, sizeof newList);
  // Stored before the notices go out. If this fails the method returns without sending them, so
  // hosts are not told of a list that was not stored.
  if (!m_pCommonUtility->SetDwErrorCode(printerNo, newList)) {
    NSDK_LOGF(error, "SetDwErrorCode error. uiPrinterNo=%d, bRet = %d", printerNo, 0);
    return false;
  }
  unsigned int n = 0;
  while (n < 16 && newList[n] != 0) ++n;
  auto inNew = [&](unsigned int code) {
    for (unsigned int i = 0; i < n; ++i)
      if (newList[i] == code) return true;
    return false;
  };
  auto inOld = [&](unsigned int code) {
    for (unsigned int i = 0; i < 16 && oldList[i] != 0; ++i)
      if (oldList[i] == code) return true;
    return false;
  };
  // Ended events are announced before new ones. SendEventNtMsg also removes the pending entry of
  // an ended event if it is marked.
  for (unsigned int i = 0; i < 16 && oldList[i] != 0; ++i) {
    NSDK_LOGF(debug, "old dwErrCode[%d] = 0x%08x", i, oldList[i]);
    if (!inNew(oldList[i])) SendEventNtMsg(printerNo, oldList[i], false, &now);
  }
  for (unsigned int i = 0; i < n; ++i) {
    NSDK_LOGF(debug, "new dwErrCode[%d] = 0x%08x", i, newList[i]);
    if (!inOld(newList[i])) SendEventNtMsg(printerNo, newList[i], true, &now);
  }
  // Picks up marked events that SendEventNtMsg did not remove, such as a suppressed one that was
  // not in the public list. The walk goes from the last index down, so removing an entry cannot
  // shift one that is still to be visited past the index.
  for (std::size_t i = slot->GetEventInfoCount(); i-- > 0;) {
    CPendingEventInformation* ev = slot->GetEventInfoAt(i);
    if (!ev || !ev->GetDeleteFlg()) continue;
    std::uint32_t id = ev->GetEventID();
    if (!slot->DeleteEventInfo(id)) {
      NSDK_LOGF(error, "EventInfo delete error. uiEventID = %d", id);
      return false;
    }
  }
  return true;
}

// Builds one event notice and sends it to the hosts. The event must still be in the pending list,
// even when it has ended, because its id and detail are taken from there; an unknown code sends
// nothing and returns false. A failed send to a host is traced and does not change the result.
bool SdkMainCommon::SendEventNtMsg(unsigned int printerNo, unsigned int eventCode, bool occurs, _SYSTEMTIME* time) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  MainNtEvent body{};
  // The time sits at an odd offset of the packed notice: it is taken into an
  // aligned value and copied in, never written through a pointer to the field.
  _SYSTEMTIME now{};
  if (time) now = *time;
  else GetLocalTime(&now);
  body.localTime = now;
  std::string devName = ReadDevName(printerNo);
  body.printerNo = printerNo;
  std::snprintf(body.deviceName, sizeof body.deviceName, "%s", devName.c_str());
  body.eventCode = eventCode;
  body.kind = occurs ? 1 : 2;
  std::uint32_t id = slot->GetEventID(eventCode);
  if (id == 0) {
    NSDK_LOGF(error, "GetEventID error. uiErrCode = %d", eventCode);
    return false;
  }
  // An event of an order names the order in its detail.
  std::uint8_t detail[sizeof body.detail] = {};
  // Read before the deletion below, after which the entry and its detail are gone.
  if (IsOrderEvent(eventCode)) {
    if (const CPendingEventInformation* ev = slot->GetEventInfo(id)) {
      MainNtEvent pending{};
      if (ev->GetEventInformation(&pending)) std::memcpy(detail, pending.detail, sizeof detail);
    }
  }
  if (!occurs) {
    CPendingEventInformation* ev = slot->GetEventInfo(id);
    if (!ev) {
      NSDK_LOGF(error, "GetEventInfo error. uiEventID = %d", id);
      return false;
    }
    // An event can leave the public list while it is still pending, for instance when another
    // error now suppresses it. Hosts are told that it ended, but the unmarked entry is kept so
    // that it can return.
    if (!ev->GetDeleteFlg()) {
      NSDK_LOGF(debug, "SuppressEvent. not delete PendingEvent = %08x", eventCode);
    } else if (!slot->DeleteEventInfo(id)) {
      NSDK_LOGF(error, "EventInfo delete error. uiEventID = %d", id);
      return false;
    }
    slot->OutLogEvtErrLsit("SendEvnet");
  }
  // The id is filled in only for events that need clearing; for others the field stays zero from
  // the initialisation.
  if (SdkMainMessageTbl::GetInstance()->IsNeedForEventClear(eventCode)) body.eventId = id;
  for (unsigned int i = 0; i < kHostsPerPrinter; ++i) {
    COpenHostInformation* host = slot->GetOpenHostInfo(i);
    if (!host) continue;
    body.hPrinter = host->GetPrinterHandle();
    std::memcpy(body.detail, detail, sizeof body.detail);
    if (host->GetHostDllPort() == 0 || host->GetCloseFlag()) continue;
    // A snapshot request concerns maintenance clients alone, so ordinary hosts do not see this
    // event. MaintenanceSnapshot raises it and waits for the answer.
    if (eventCode == ECD_MAIN_SNAPSHOT && !host->GetMaintenanceMode()) {
      NSDK_LOG(info, "MCD_MAIN_NT_EVENT(ECD_MAIN_SNAPSHOT) not maintenanceMode");
      continue;
    }
    unsigned short r = CommonMethod::SendSocketMessage(m_usMainPort, reinterpret_cast<unsigned char*>(&body),
                                                       sizeof body, host->GetHostDllPort(), kCodeNtEvent,
                                                       host->GetSender());
    if (r != 0) NSDK_LOGF(trace, "MCD_MAIN_NT_EVENT, SendSocketMessage Error: %d", r);
  }
  return true;
}

// True means that the event may go on the public list. The event itself stays pending when it is
// held back, so it can appear in an update after maintenance ends.
bool SdkMainCommon::CheckErrorOutput(unsigned int printerNo, unsigned int eventCode, enmErrorOutputCheckKind kind) {
  if (kind != enmErrorOutputCheckKind_Maintenance || eventCode != kEventInMaintenance) return true;
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (slot && slot->GetMaintenanceFlag()) {
    NSDK_LOGF(info, "[%d] event[%08x] : in Maintenance", printerNo, eventCode);
    return false;
  }
  return true;
}

// Marks pending events for deletion and returns whether it marked one. Events raised by the SDK
// itself with level 3 or lower stay, as does the snapshot event. Nothing is removed or announced
// here: the caller has to run UpdatePublicErrList afterwards for the marks to take effect.
bool SdkMainCommon::ClearPendingEventInfo(unsigned int printerNo) {
  NSDK_LOGF(debug, " start in_pno=%d", printerNo);
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  SdkMainMessageTbl* table = SdkMainMessageTbl::GetInstance();
  bool marked = false;
  for (std::size_t i = 0; i < slot->GetEventInfoCount(); ++i) {
    CPendingEventInformation* ev = slot->GetEventInfoAt(i);
    if (!ev) continue;
    std::uint32_t code = ev->GetEventCode();
    unsigned int level = table->GetErrLevel(code);
    if ((ev->GetFactor() == EventFactor_Sdk && level <= 3) || code == ECD_MAIN_SNAPSHOT) {
      NSDK_LOGF(debug, " [%d]not delete eventCode = [%08x]", static_cast<int>(i), code);
    } else {
      ev->SetDeleteFlg(true);
      marked = true;
      NSDK_LOGF(debug, " [%d] delete eventCode = [%08x]", static_cast<int>(i), code);
    }
  }
  return marked;
}

// Counts the non-zero entries over all 16 places, without stopping at a gap. A list that cannot be
// read also gives 0, so 0 alone does not prove that there are no errors.
unsigned int SdkMainCommon::GetErrorListCount(unsigned int printerNo) {
  unsigned int codes[16] = {};
  unsigned int count = 0;
  if (!m_pCommonUtility || !m_pCommonUtility->GetErrorList(printerNo, codes)) {
    NSDK_LOGF(error, "GetDwErrorCode error. uiPrinterNo=%d, uiErrCount = %d", printerNo, count);
    return 0;
  }
  for (unsigned int c : codes)
    if (c != 0) ++count;
  if (count != 0) NSDK_LOGF(debug, "in_pno=%d uiErrCount=%d", printerNo, count);
  return count;
}

// ---------------------------------------------------------------------------
// Error suppression

void SdkMainCommon::ReadErrorSuppressDef() {
  m_ptErrorSuppressDef.clear();
  try {
    boost::property_tree::ini_parser::read_ini(nsdk::names::InstallFile("ErrorSuppressDef.ini"),
                                               m_ptErrorSuppressDef);
  } catch (const std::exception& e) {
    m_ptErrorSuppressDef.clear();
    NSDK_LOG(error, e.what());
  } catch (...) {
    m_ptErrorSuppressDef.clear();
    NSDK_LOG(error, "");
  }
}

// Reads up to four conditions, ErrorCode1 to ErrorCode4, from the section named after the event
// code. Each row takes up to ten codes, and unused places stay 0, which is the end mark that
// IsSuppresError looks for.
unsigned int SdkMainCommon::GetSuppressCondErrorCodes(unsigned int eventCode, unsigned int rows[4][10]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 10; ++c) rows[r][c] = 0;
  unsigned int count = 0;
  for (int k = 1; k <= 4; ++k) {
    char key[48];
    // The section name is the code in eight lower-case hex digits: event 0x5021000a with k = 1
    // looks up "5021000a.ErrorCode1". Keys of the tree are compared with case, so the file has to
    // spell the section the same way.
    std::snprintf(key, sizeof key, "%08x.ErrorCode%d", eventCode, k);
    auto value = m_ptErrorSuppressDef.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '.'));
    if (!value) continue;
    std::vector<unsigned int> items;
    bool over = false;
    std::stringstream ss(*value);
    std::string item;
    while (std::getline(ss, item, ',')) {
      std::size_t p = item.find_first_not_of(" \t");
      if (p == std::string::npos) continue;  // empty item
      // The values are hexadecimal with or without the prefix: "0x1F" and "1F" both give 31.
      if (item.compare(p, 2, "0x") == 0 || item.compare(p, 2, "0X") == 0) p += 2;
      unsigned int v = 0;
      std::size_t digits = 0;
      for (; p < item.size() && std::isxdigit(static_cast<unsigned char>(item[p])); ++p, ++digits) {
        char ch = item[p];
        // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'F' and 'f'
        // both give 'f' - 'a' + 10 = 15.
        unsigned int d = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
        v = (v << 4) | d;
      }
      if (digits == 0) {
        NSDK_LOGF(warning, "not a code in %s: [%s]", key, item.c_str());
        continue;
      }
      // Tested before the push, so an eleventh code ends the row with a warning and the first ten
      // stay in use.
      if (items.size() == 10) {
        over = true;
        break;
      }
      items.push_back(v);
    }
    if (items.empty()) return count;
    ++count;
    for (std::size_t i = 0; i < items.size(); ++i) rows[k - 1][i] = items[i];
    if (over) NSDK_LOG(warning, std::string("Suppres Col count over: ") + key);
  }
  return count;
}

// The codes of one row must all be pending together, while one complete row is enough. With rows
// {A, B} and {C}, the event is held back when A and B are both pending, or when C is. `drop` tells
// the caller to delete the event rather than just hide it, and UpdatePublicErrList looks at it
// only when the result is true.
bool SdkMainCommon::IsSuppresError(unsigned int eventCode, unsigned int count, unsigned int* pendingCodes,
                                   bool* drop) {
  bool dropMark = false;
  unsigned int rows[4][10];
  unsigned int n = GetSuppressCondErrorCodes(eventCode, rows);
  bool held = false;
  if (n != 0) {
    SdkMainMessageTbl* table = SdkMainMessageTbl::GetInstance();
    for (unsigned int r = 0; r < n && r < 4 && !held; ++r) {
      if (rows[r][0] == 0) continue;
      bool allPending = true;
      for (int c = 0; c < 10 && rows[r][c] != 0; ++c) {
        bool found = false;
        for (unsigned int i = 0; pendingCodes && i < count; ++i)
          if (pendingCodes[i] == rows[r][c]) found = true;
        if (!found) {
          allPending = false;
          break;
        }
        // A matching condition code of level 6 or more, the less serious end of the scale, asks
        // for the held event to be dropped.
        if (table->GetErrLevel(rows[r][c]) >= 6) dropMark = true;
      }
      held = allPending;
    }
  }
  if (drop) *drop = dropMark;
  return held;
}

// ---------------------------------------------------------------------------
// Printer state files

void SdkMainCommon::CreateTempAutoExchangeFile(unsigned int printerNo) {
  std::string path = AutoExchangePath(printerNo);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    ::fchmod(fd, kFileMode);
    ::close(fd);
  }
  NSDK_LOGF(debug, " [%d] cleate [%s]", printerNo, path.c_str());
}

void SdkMainCommon::DeleteTempAutoExchangeFile(unsigned int printerNo) {
  std::string path = AutoExchangePath(printerNo);
  ::unlink(path.c_str());
  NSDK_LOGF(debug, " [%d] delete [%s]", printerNo, path.c_str());
}

bool SdkMainCommon::CheckTempAutoExchangeFile(unsigned int printerNo) {
  struct stat st {};
  // lstat looks at the entry itself, so whatever stands under that name counts, without following
  // a link.
  return ::lstat(AutoExchangePath(printerNo).c_str(), &st) == 0;
}

void SdkMainCommon::WriteRegisterTimingFile(unsigned int printerNo, long time) {
  std::string path = RegisterTimePath(printerNo);
  // Stored as the eight raw bytes of a 64-bit integer, whatever the size of `long`.
  // ReadRegisterTimingFile expects exactly this form, so the two have to change together.
  std::int64_t value = time;
  std::string data(reinterpret_cast<const char*>(&value), sizeof value);
  std::string error;
  if (!orvane::file::WriteWhole(path, data, error, kFileMode)) NSDK_LOGF(error, "%s", error.c_str());
  NSDK_LOGF(debug, " [%d] write [%s] = [%ld]", printerNo, path.c_str(), time);
}

// A missing or short file gives 0. CheckRegisterTimingFile takes that as a last run in 1970, so a
// printer without a record is due unless its cycle is longer than the time since then.
long SdkMainCommon::ReadRegisterTimingFile(unsigned int printerNo) {
  std::string path = RegisterTimePath(printerNo);
  std::int64_t value = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) {
      NSDK_LOGF(error, " [%d] short file [%s]", printerNo, path.c_str());
      value = 0;
    }
    ::close(fd);
  }
  NSDK_LOGF(debug, " [%d] read [%s] = [%ld]", printerNo, path.c_str(), static_cast<long>(value));
  return static_cast<long>(value);
}

bool SdkMainCommon::CheckRegisterTimingFile(unsigned int printerNo, strIniFileInfo* settings) {
  if (!settings) {
    NSDK_LOGF(error, " [%d] no settings", printerNo);
    return false;
  }
  std::int64_t latest = ReadRegisterTimingFile(printerNo);
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t cycle = static_cast<std::int64_t>(CollectPrinterInfoDueSeconds(*settings));
  // Due from the exact end of the cycle on: with latest 1000 and cycle 3600 the answer is false at
  // 4599 and true at 4600.
  bool due = now - latest >= cycle;
  NSDK_LOGF(debug, "[%d] latest=[%ld] now=[%ld] cycle=[%ld] ret=[%d]", printerNo, static_cast<long>(latest),
            static_cast<long>(now), static_cast<long>(cycle), due ? 1 : 0);
  return due;
}

void SdkMainCommon::DeleteRegisterTimingFile(unsigned int printerNo) {
  std::string path = RegisterTimePath(printerNo);
  ::unlink(path.c_str());
  NSDK_LOGF(debug, " [%d] delete [%s]", printerNo, path.c_str());
}

// Cuts the serial number out of the device path, as the text between the second and third '#'.
// From "usb#vid#SN123#guid" it takes "SN123", with the marks at positions 3, 7 and 13. A path
// without '#', or with one at its very start, is used whole. With a first mark but no second or
// third one the call fails and `out` is left alone.
bool SdkMainCommon::GetPrinterSerialNo(unsigned int printerNo, unsigned char* out) {
  char path[256] = {};
  if (!out || !m_pCommonUtility || !m_pCommonUtility->GetPrinterName(printerNo, path)) {
    NSDK_LOGF(error, "in_pno=%d / GetPrinterName error", printerNo);
    return false;
  }
  path[255] = '\0';
  std::string dev(path);
  if (dev.empty()) {
    NSDK_LOGF(error, "in_pno=%d / GetPrinterName : DevicePath length error", printerNo);
    return false;
  }
  NSDK_LOGF(trace, "[GetPrinterName] in_pno=%d / devicePath=[%s] / pathLength=%d", printerNo, path,
            static_cast<int>(dev.size()));
  std::size_t pos1 = dev.find('#');
  std::string serial;
  if (pos1 == std::string::npos || pos1 == 0) {
    serial = dev;
  } else {
    std::size_t pos2 = dev.find('#', pos1 + 1);
    if (pos2 == std::string::npos) {
      NSDK_LOGF(error, "Position Check Error!(pos2) in_pno = %d", printerNo);
      return false;
    }
    std::size_t pos3 = dev.find('#', pos2 + 1);
    if (pos3 == std::string::npos) {
      NSDK_LOGF(error, "Position Check Error!(pos3) in_pno = %d", printerNo);
      return false;
    }
    serial = dev.substr(pos2 + 1, pos3 - pos2 - 1);
  }
  // The serial number names files and folders.
  if (!IsFileNameSafe(serial)) {
    NSDK_LOGF(error, "in_pno=%d / serial number unfit for a file name (length %d)", printerNo,
              static_cast<int>(serial.size()));
    return false;
  }
  std::memcpy(out, serial.data(), serial.size());
  out[serial.size()] = 0;
  NSDK_LOGF(trace, "[Result] in_pno=%d / pos1=%d / pPrinterSerialNo=[%s]", printerNo,
            pos1 == std::string::npos ? -1 : static_cast<int>(pos1), serial.c_str());
  return true;
}

// Reads back the line that WriteRemainInitialTempFile stored for the printer with this serial
// number. On failure the outputs keep their former values, so callers have to set them beforehand.
// A null output pointer is simply passed over.
void SdkMainCommon::ReadRemainInitialTempFile(unsigned int printerNo, unsigned* cyan, unsigned* magenta,
                                              unsigned* yellow, unsigned* black, unsigned* mntCat) {
  unsigned char serial[32] = {};
  if (!GetPrinterSerialNo(printerNo, serial)) {
    NSDK_LOGF(error, "GetPrinterSerialNo error. in_pno = %d ", printerNo);
    return;
  }
  std::string path = nsdk::names::InstallDir() + "/Consumable_" + reinterpret_cast<char*>(serial) + ".tmp";
  std::FILE* f = OpenNoFollow(path, O_RDONLY, "r");
  if (!f) {
    NSDK_LOGF(error, "fopen Error  in_pno = %d filename = [%s] err_no = [%d]", printerNo, path.c_str(), -1);
    return;
  }
  char line[256] = {};
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';
  std::fclose(f);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::vector<std::string> fields;
  if (!text.empty()) {
    std::size_t start = 0;
    for (;;) {
      std::size_t comma = text.find(',', start);
      fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // The written line ends in a comma, so "10,20,30,40,1," splits into six fields with an empty
  // last one. At least five are needed and further ones are ignored.
  if (fields.size() < 5) {
    NSDK_LOGF(error, "filename [%s] data error. in_pno = %d ", path.c_str(), printerNo);
    return;
  }
  unsigned v[5];
  for (int i = 0; i < 5; ++i)
    v[i] = static_cast<unsigned>(static_cast<int>(std::strtol(fields[i].c_str(), nullptr, 10)));
  unsigned* outs[5] = {cyan, magenta, yellow, black, mntCat};
  for (int i = 0; i < 5; ++i)
    if (outs[i]) *outs[i] = v[i];
  NSDK_LOGF(info, "[%d] %s read : INK_C[%d] INK_M[%d] INK_Y[%d] INK_k[%d] MntCat[%d]", printerNo, path.c_str(),
            static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]),
            static_cast<int>(v[4]));
}

void SdkMainCommon::WriteRemainInitialTempFile(unsigned int printerNo, unsigned cyan, unsigned magenta,
                                               unsigned yellow, unsigned black, unsigned mntCat) {
  unsigned char serial[32] = {};
  if (!GetPrinterSerialNo(printerNo, serial)) {
    NSDK_LOGF(error, "GetPrinterSerialNo error. in_pno = %d ", printerNo);
    return;
  }
  // The name must match the one built in ReadRemainInitialTempFile. It follows the serial number
  // and not the printer number, so the values stay with the machine when its number changes.
  std::string path = nsdk::names::InstallDir() + "/Consumable_" + reinterpret_cast<char*>(serial) + ".tmp";
  char line[128];
  std::snprintf(line, sizeof line, "%d,%d,%d,%d,%d,\n", static_cast<int>(cyan), static_cast<int>(magenta),
                static_cast<int>(yellow), static_cast<int>(black), static_cast<int>(mntCat));
  std::string error;
  if (!orvane::file::WriteWhole(path, line, error, kFileMode)) {
    NSDK_LOGF(error, "fopen Error  in_pno = %d filename = [%s] err_no = [%d]", printerNo, path.c_str(), -1);
    return;
  }
  NSDK_LOGF(info, "[%d] %s write : INK_C[%d] INK_M[%d] INK_Y[%d] INK_k[%d] MntCat[%d]", printerNo, path.c_str(),
            static_cast<int>(cyan), static_cast<int>(magenta), static_cast<int>(yellow), static_cast<int>(black),
            static_cast<int>(mntCat));
}

// Adds a row to the exchange log when the amount has risen by at least the threshold. With
// previous 10 and threshold 50, a current amount of 60 counts as an exchange and 59 does not.
void SdkMainCommon::OutputConsumablesExchangesFile(unsigned int printerNo, const char* name, unsigned previous,
                                                   unsigned current, unsigned threshold) {
  // In 64 bits: a previous amount of -1 (unknown) must not wrap the sum
  // round to a small number. An unknown current amount is no exchange either.
  if (static_cast<std::uint64_t>(previous) + threshold > current || current == 0xFFFFFFFFu) return;
  if (!name) name = "";
  unsigned char serial[32] = {};
  if (!GetPrinterSerialNo(printerNo, serial)) {
    NSDK_LOGF(error, "GetPrinterSerialNo error. in_pno = %d / ConsumableKindName = %s", printerNo, name);
    return;
  }
  _SYSTEMTIME t{};
  GetLocalTime(&t);
  std::string path = nsdk::names::LogDir() + "/Consumables_exchanges_" + reinterpret_cast<char*>(serial) + ".csv";
  // O_APPEND keeps the earlier rows, so the file grows by one row per exchange.
  std::FILE* f = OpenNoFollow(path, O_WRONLY | O_CREAT | O_APPEND, "a");
  if (!f) {
    NSDK_LOGF(error, "fopen Error  in_pno = %d filename = [%s] err_no = [%d]", printerNo, path.c_str(), -1);
    return;
  }
  char line[512];
  PrinterOperatingInfo ope{};
  // The machine life counter makes a further column when it can be read. Otherwise the row is
  // written without it, so a reader of the file must accept both lengths.
  if (m_pCommonUtility && m_pCommonUtility->GetPrinterOperatingInfo(printerNo, &ope))
    std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d,%s,%d,%d,%d,\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, name, static_cast<int>(current), static_cast<int>(previous),
                  static_cast<int>(ope.MachineLifeCounter));
  else
    std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d,%s,%d,%d,\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, name, static_cast<int>(current), static_cast<int>(previous));
  std::fputs(line, f);
  std::fclose(f);
}

// ---------------------------------------------------------------------------
// Set-up decisions and notices to the printer threads

bool SdkMainCommon::CheckExecuteFWUpdate(unsigned int printerNo, strIniFileInfo* settings, unsigned chkKind,
                                         unsigned backupKind) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  bool ret = false;
  if (settings && slot) {
    unsigned type = slot->GetSetupPrinterType();
    if (chkKind & 0x1) {
      NSDK_LOGF(debug, " [%d] BACKUP common uiCollectPrinterInfo=[%d] SetupPrinterType=[%d]", printerNo,
                settings->uiCollectPrinterInfo, type);
      bool common = settings->uiCollectPrinterInfo == 1 && (type == 1 || type == 4);
      NSDK_LOGF(debug, " [%d] BACKUP common ret=[%d]", printerNo, common ? 1 : 0);
      bool step = common;
      // Only backup kind 1 also waits for the collection cycle; other kinds depend on the setting
      // and the printer type alone.
      if (backupKind == 1) {
        bool cycle = CheckRegisterTimingFile(printerNo, settings);
        NSDK_LOGF(debug, " [%d] BACKUP normal CheckRegisterTimingFile ret=[%d]", printerNo, cycle ? 1 : 0);
        step = common && cycle;
      }
      NSDK_LOGF(debug, " [%d] BACKUP normal ret=[%d]", printerNo, step ? 1 : 0);
      ret = ret || step;
    }
    if (chkKind & 0x2) {
      NSDK_LOGF(debug, " [%d] FWVERUP uiAutoVersionFit=[%d] ", printerNo, settings->uiAutoVersionFit);
      bool step = settings->uiAutoVersionFit != 0;
      NSDK_LOGF(debug, " [%d] FWVERUP ret=[%d]", printerNo, step ? 1 : 0);
      ret = ret || step;
    }
    if (chkKind & 0x4) {
      NSDK_LOGF(debug, " [%d] AUTOEXCHANGE uiSyncPrinterInfo=[%d] SetupPrinterType=[%d]", printerNo,
                settings->uiSyncPrinterInfo, type);
      bool step = settings->uiSyncPrinterInfo == 1 && (type == 3 || type == 2);
      NSDK_LOGF(debug, " [%d] AUTOEXCHANGE ret=[%d]", printerNo, step ? 1 : 0);
      ret = ret || step;
    }
    if (chkKind & 0x8) {
      NSDK_LOGF(debug, " [%d] DATESET uiDateTimeSetting=[%d] SetupPrinterType=[%d]", printerNo,
                settings->uiDateTimeSetting, type);
      bool step = settings->uiDateTimeSetting == 1 && (type == 3 || type == 2);
      NSDK_LOGF(debug, " [%d] DATESET ret=[%d]", printerNo, step ? 1 : 0);
      ret = ret || step;
    }
  } else {
    NSDK_LOGF(error, " [%d] no settings or printer slot", printerNo);
  }
  NSDK_LOGF(debug, " [%d] chkKind=[%04x] backupKind=[%d] ret=[%d]", printerNo, chkKind, backupKind, ret ? 1 : 0);
  return ret;
}

void SdkMainCommon::SetProcessFWUpdateFlag(unsigned int printerNo, bool flag) {
  NSDK_LOGF(info, "in_pno [%u] SetProcessFWUpdateFlag [%d]", printerNo, flag ? 1 : 0);
  // The flag belongs to the printer's job manager; a printer without one
  // (its job thread not started yet) takes nothing.
  DeviceInfo* dev = Device(printerNo);
  if (dev && dev->pJobManagement) dev->pJobManagement->SetProcessFWUpdateFlag(flag);
}

// Common path of the short notices to a printer's USB or job thread. The body is just the first
// open handle, or 0 if there is none. `name` and `sep` serve only the trace text. A thread that
// has no port yet gets nothing, and the caller is not told.
void SdkMainCommon::SendHandleNotice(unsigned int printerNo, bool usb, unsigned short baseCode, const char* name,
                                     const char* sep, bool logSuccess) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return;
  unsigned short port = usb ? slot->GetUsbCommunicationPortNo() : slot->GetJobManagementPortNo();
  std::uint32_t body = FirstHandle(slot);
  if (port == 0) {
    NSDK_LOGF(trace, "%s%sport error", name, sep);
    return;
  }
  // The printer number less one goes into bits 8 to 11, the field that UpdateEventList decodes
  // from incoming messages. Base code 0xA029 for printer 3 becomes 0xA229. A base code must
  // therefore have these bits clear.
  auto code = static_cast<unsigned short>(baseCode | ((printerNo - 1) << 8));
  nsdk::ipc::Sender& sender = PrinterThreadSender(printerNo, usb);
  unsigned short r =
      CommonMethod::SendSocketMessage(m_usMainPort, reinterpret_cast<unsigned char*>(&body), sizeof body, port, code,
                                      sender);
  if (r != 0) NSDK_LOGF(trace, "%s%sSendSocketMessage Error: %d", name, sep, r);
  else if (logSuccess) NSDK_LOGF(trace, "%s%sSendSocketMessage", name, sep);
}

void SdkMainCommon::SendNtClosingProcess(unsigned int printerNo, enmSdkClosingProcess state) {
  NSDK_LOGF(debug, " [%d] in_state=[%d]", printerNo, static_cast<int>(state));
  if (state == enmSdkClosingProcess_Start)
    SendHandleNotice(printerNo, true, 0xA029, "MCD_USB_NT_CLOSINGSTART", ", ", true);
  else
    SendHandleNotice(printerNo, true, 0xA02A, "MCD_USB_NT_CLOSINGCOMPLETE", ", ", true);
}

void SdkMainCommon::SendNtExecHeadCleaning(unsigned int printerNo) {
  NSDK_LOGF(debug, " [%d]", printerNo);
  SendHandleNotice(printerNo, true, 0xA02B, "MCD_USB_NT_EXECHEADCLEANING", " ", false);
}

void SdkMainCommon::SendNtChangeDryModeParam(unsigned int printerNo) {
  NSDK_LOGF(debug, " [%d]", printerNo);
  SendHandleNotice(printerNo, false, 0x9012, "MCD_JOB_NT_CHANGEDRYMODEPARAM", " ", false);
}

void SdkMainCommon::SendNtStartDryMode(unsigned int printerNo) {
  NSDK_LOGF(debug, " [%d]", printerNo);
  SendHandleNotice(printerNo, false, 0x9013, "MCD_JOB_NT_STARTDRYMODE", " ", false);
}

void SdkMainCommon::SendNtEndDryMode(unsigned int printerNo) {
  NSDK_LOGF(debug, " [%d]", printerNo);
  SendHandleNotice(printerNo, false, 0x9014, "MCD_JOB_NT_ENDDRYMODE", " ", false);
}

// As in IsRequestDisable, 11 stands for the stored status. Without a record to read the answer is
// false.
bool SdkMainCommon::CheckExecuteClosingProcess(unsigned int printerNo, unsigned mcStatus) {
  if (mcStatus == 11) {
    strPrinterStateType* rec = m_pCommonUtility ? m_pCommonUtility->GetPrintInfo(printerNo) : nullptr;
    if (!rec) return false;
    mcStatus = rec->transInfo;
  }
  return mcStatus == 2 || mcStatus == 5 || mcStatus == 6;
}

bool SdkMainCommon::SendUsbRqPjlFileReadInk(unsigned int printerNo, strIniFileInfo* settings) {
  NSDK_LOGF(debug, " [%d]", printerNo);
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot || !settings) return false;
  unsigned short port = slot->GetUsbCommunicationPortNo();
  std::uint32_t handle = FirstHandle(slot);
  // The folder is a system path: it lies below the installation root.
  const std::string folder = nsdk::names::Path(settings->sPjlFileName);
  char path[256] = {};
  // snprintf returns the length that the full path would need, so a value of 256 or more means it
  // was cut. Such a path is refused instead of being sent incomplete.
  int len = std::snprintf(path, sizeof path, "%s/%s", folder.c_str(), "ReadInk.pjl");
  if (len < 0 || len >= static_cast<int>(sizeof path)) {
    NSDK_LOG(error, "PJL file path too long");
    return false;
  }
  NSDK_LOGF(trace, "SendUsbRqPjlFileReadInk() pjlFile=[%s]", path);
  std::uint32_t L = static_cast<std::uint32_t>(len);
  // Four 32-bit words, the path and one closing zero byte: 16 + L + 1. A path of 20 characters
  // makes a body of 37 bytes, and the vector's initial zeros supply the last byte.
  std::vector<unsigned char> body(17 + L, 0);
  std::uint32_t words[4] = {handle, 1, 0, L};
  std::memcpy(body.data(), words, sizeof words);
  std::memcpy(body.data() + 16, path, L);
  if (port == 0) {
    NSDK_LOG(trace, "MCD_USB_RQ_PJLFILE, port error");
    return false;
  }
  auto code = static_cast<unsigned short>(0x2008 | ((printerNo - 1) << 8));
  unsigned short r = CommonMethod::SendSocketMessage(m_usMainPort, body.data(), static_cast<unsigned int>(body.size()),
                                                     port, code, PrinterThreadSender(printerNo, true));
  if (r != 0) {
    NSDK_LOGF(trace, "MCD_USB_RQ_PJLFILE, SendSocketMessage Error: %d", r);
    return false;
  }
  NSDK_LOG(trace, "MCD_USB_RQ_PJLFILE, SendSocketMessage");
  return true;
}

void SdkMainCommon::SetInkMode(unsigned int printerNo, unsigned inkType) {
  NSDK_LOGF(info, "SetInkMode pno[%d] inkType[%d]", printerNo, inkType);
  // Both keys receive the same value, which is the inverse of the ink type test: type 0 writes 1,
  // other types write 0.
  int value = inkType == 0 ? 1 : 0;
  std::string section = Fmt02("SDKIMAGE", printerNo, "");
  std::string path = nsdk::names::InstallFile("QX770.INI");
  // Both keys in one pass: the file is written under a temporary name and
  // renamed, so a reader never sees one key changed without the other.
  bool ok = false;
  try {
    boost::property_tree::ptree tree;
    std::string text, error;
    // The whole file is read, changed in memory and written back, so the other sections are kept.
    // If reading fails nothing is written; otherwise the file would be replaced by one holding
    // just these two keys.
    if (orvane::file::ReadWhole(path, text, error)) {
      std::istringstream in(text);
      boost::property_tree::ini_parser::read_ini(in, tree);
      boost::property_tree::ptree::path_type p1(section + ".EXEC_CLEANINGJOB", '.');
      boost::property_tree::ptree::path_type p2(section + ".YINKDUMPFLG_B", '.');
      tree.put(p1, value);
      tree.put(p2, value);
      std::ostringstream out;
      boost::property_tree::ini_parser::write_ini(out, tree);
      ok = orvane::file::WriteWhole(path, out.str(), error, kFileMode);
    }
    if (!ok) NSDK_LOGF(error, "%s", error.c_str());
  } catch (const std::exception& e) {
    NSDK_LOG(error, e.what());
    ok = false;
  }
  if (!ok) {
    NSDK_LOGF(error, "SetIntIniFileValue error section[%s] key[EXEC_CLEANINGJOB] value[%d]", section.c_str(), value);
    NSDK_LOGF(error, "SetIntIniFileValue error section[%s] key[YINKDUMPFLG_B] value[%d]", section.c_str(), value);
  }
}

// Judges by one code only: the first that is neither 0xFFFFFFFF nor in the groups 0x5021 and
// 0x5023, which are recognised by their upper 16 bits. 0x50210001 is thus passed over. When
// nothing is left, or an empty entry comes first, the level of code 0 decides.
bool SdkMainCommon::CheckOccurError(unsigned int printerNo) {
  unsigned int codes[16] = {};
  if (!m_pCommonUtility || !m_pCommonUtility->GetDwErrorCode(printerNo, codes)) return false;
  unsigned int code = 0;
  for (unsigned int c : codes) {
    unsigned int upper = c >> 16;
    if (c == 0xFFFFFFFFu || upper == 0x5021 || upper == 0x5023) continue;
    code = c;
    break;
  }
  return SdkMainMessageTbl::GetInstance()->GetErrLevel(code) < 6;
}

// True when at least one host with a port is not in maintenance mode, meaning that an ordinary
// program has the printer open.
bool SdkMainCommon::CheckExecuteApp(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  for (unsigned int i = 0; i < kHostsPerPrinter; ++i) {
    COpenHostInformation* host = slot->GetOpenHostInfo(i);
    if (host && host->GetHostDllPort() != 0 && !host->GetMaintenanceMode()) return true;
  }
  return false;
}

// Records the event and then publishes the list. It takes no lock itself, so a snapshot thread has
// to hold the record lock around the call, as MaintenanceSnapshot does.
bool SdkMainCommon::UpdateEventAndErrList(unsigned int printerNo, unsigned int eventCode, bool occurs,
                                          enmEventFactor factor, _SYSTEMTIME* time) {
  bool changed = false;
  if (!UpdateEventList(printerNo, Slot(printerNo), eventCode, occurs, factor, nullptr, time, &changed)) {
    NSDK_LOGF(error, "UpdateEventList error. in_event=%d, bOccurs = %d", eventCode, occurs ? 1 : 0);
    return false;
  }
  // An event that was already pending leaves the list as it was, so the public list is not rebuilt
  // and no notice goes out.
  if (!changed) return true;
  if (!UpdatePublicErrList(printerNo, Slot(printerNo), time)) {
    NSDK_LOGF(error, "UpdatePublicErrList error. in_event=%d, bOccurs = %d", eventCode, occurs ? 1 : 0);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Snapshots

void SdkMainCommon::MakeSnapShotLog(unsigned int printerNo, std::string name, _SYSTEMTIME& time) {
  _SYSTEMTIME copy = time;
  // Counted before the thread exists, so Release cannot see zero while one is about to start. If
  // the start fails the count is taken back; otherwise the decrement is the thread's last use of
  // the object.
  ++m_iSnapshots;
  try {
    std::thread([this, printerNo, name = std::move(name), copy]() mutable {
      MakeSnapShotLogThread(printerNo, std::move(name), copy);
      --m_iSnapshots;
    }).detach();
  } catch (const std::exception& e) {
    --m_iSnapshots;
    NSDK_LOG(error, e.what());
    return;
  }
  NSDK_LOGF(info, "[%d] MakeSnapShotLog bind - End", printerNo);
}

// Creates the snapshot folder, shows the dialog, runs the two collectors and waits for both, then
// closes the dialog and trims the old snapshots. It returns without collecting if the name is
// unfit or the folder cannot be made.
void SdkMainCommon::MakeSnapShotLogThread(unsigned int printerNo, std::string name, _SYSTEMTIME& time) {
  // The name becomes a folder name: only a name fit for one is taken.
  if (!IsFileNameSafe(name)) {
    NSDK_LOGF(error, "[%d] snapshot name unfit for a folder name (length %d)", printerNo,
              static_cast<int>(name.size()));
    return;
  }
  char date[16], month[16], tod[16];
  // The remainders hold each part to its width, so the text fits its buffer whatever the time
  // structure contains. With name "E01" and 5 March 2024, 14:07:09, the folder becomes
  // "E01_20240305140709".
  std::snprintf(date, sizeof date, "%04d%02d%02d", time.wYear % 10000, time.wMonth % 100, time.wDay % 100);
  std::snprintf(month, sizeof month, "%04d%02d", time.wYear % 10000, time.wMonth % 100);
  std::snprintf(tod, sizeof tod, "%02d%02d%02d", time.wHour % 100, time.wMinute % 100, time.wSecond % 100);
  const std::string folder = SnapshotRoot() + "/" + name + "_" + date + tod;
  try {
    std::error_code ec;
    if (fs::create_directories(SnapshotRoot(), ec)) ::chmod(SnapshotRoot().c_str(), kFolderMode);
    ec.clear();
    // create_directories gives false without an error when the folder already exists. A second
    // snapshot of the same name within the same second therefore stops here and does not mix its
    // files with the first.
    bool made = fs::create_directories(folder, ec);
    if (!made || ec) {
      NSDK_LOGF(error, "make directory failure : [%s]", folder.c_str());
      return;
    }
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "make directory\u3000filesystem err : [%s]", e.what());
    return;
  }
  ::chmod(folder.c_str(), kFolderMode);
  // While it is collected, the bound on all snapshots leaves it alone.
  std::optional<orvane::snapshot::Collecting> collecting(std::in_place, folder);
  int pid = 0;
  CreateDlgWindow(printerNo, &pid);

  // The collectors use the folder, the month text and the flags of this
  // thread, which waits until both have cleared their flag.
  std::atomic<bool> firmwareBusy{true};
  std::atomic<bool> logsBusy{true};
  const std::string monthText = month;
  try {
    std::thread([this, printerNo, &folder, &firmwareBusy] {
      FarmwareSnapshotThread(printerNo, folder.c_str(), &firmwareBusy);
    }).detach();
  } catch (const std::exception& e) {
    // With no thread running nobody else would clear the flag, and the wait below would not end.
    firmwareBusy = false;
    NSDK_LOG(error, e.what());
  }
  NSDK_LOGF(info, "[%d] MakeFarmwareSnapshotThread bind - End", printerNo);
  try {
    std::thread([this, &folder, &monthText, &logsBusy] { SdkSnapshotThread(folder, monthText, &logsBusy); }).detach();
  } catch (const std::exception& e) {
    logsBusy = false;
    NSDK_LOG(error, e.what());
  }
  NSDK_LOGF(info, "[%d] execSDKSnapThread bind - End", printerNo);
  NSDK_LOG(info, "snapThread wait -start");
  while (firmwareBusy.load() || logsBusy.load()) nsdk::clk::SleepMs(100);
  NSDK_LOG(info, "snapThread wait -end");
  DestroyDlgWindow(printerNo, pid);
  // The snapshots together within their bound, the oldest removed first.
  collecting.reset();
  orvane::snapshot::KeepWithin(SnapshotRoot(), m_snapshotBounds.totalBytes, folder);
}

// Starts the dialog program with the printer number as its argument. `pid` is written only when a
// child exists; the snapshot goes on without a dialog, so the result is true either way.
bool SdkMainCommon::CreateDlgWindow(unsigned int printerNo, int* pid) {
  NSDK_LOG(info, "Create Window in the Snapshot log. pno=" + std::to_string(printerNo));
  std::vector<std::string> args = {nsdk::names::InstallFile("bin/Brisquet.app/Contents/MacOS/Brisquet"),
                                   std::to_string(printerNo)};
  pid_t child = StartChild(args, "CreateDlgWindow");
  if (child > 0) {
    if (pid) *pid = child;
    NSDK_LOG(debug, "child PID status= " + std::to_string(child));
  }
  return true;
}

void SdkMainCommon::DestroyDlgWindow(unsigned int printerNo, int pid) {
  // Besides the case of no dialog, this keeps 0 and negative values away from kill, which would
  // take them as a process group or as many processes at once.
  if (pid <= 0) return;
  if (::kill(pid, SIGKILL) == 0) NSDK_LOGF(info, "[%d] Brisquet kill(SIGKILL)", printerNo);
  else NSDK_LOGF(error, "[%d] Brisquet kill(SIGKILL) error = [%d]", printerNo, errno);
  int status = 0;
  pid_t r;
  do {
    // Collects the ended child so that no zombie remains. A signal may interrupt the wait, in
    // which case it is repeated.
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    NSDK_LOGF(info, "[%d] Brisquet waitpid error pid=%d", printerNo, pid);
    return;
  }
  // WIFEXITED holds only if the dialog had ended by itself before the signal. After the kill the
  // usual outcome is the other branch, where the status shows the signal number 9.
  if (WIFEXITED(status)) NSDK_LOGF(info, "Brisquet child exit WEXITSTATUS=%d", WEXITSTATUS(status));
  else NSDK_LOGF(error, "Brisquet child exit status=0x%x ", static_cast<unsigned>(status));
}

// Copies this month's log files into the snapshot folder, up to m_snapshotBounds.logBytes in
// total. Files from subfolders land directly in the snapshot folder under their bare names.
// Problems with single files are logged and passed over, so the method still reaches its end,
// where the flag is cleared.
void SdkMainCommon::SdkSnapshotThread(std::string folder, std::string month, std::atomic<bool>* done) {
  struct Candidate {
    fs::path path;
    std::string fileName;
    fs::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  try {
    std::error_code ec;
    fs::recursive_directory_iterator it(nsdk::names::LogDir(), fs::directory_options::skip_permission_denied, ec);
    if (ec) NSDK_LOGF(error, "log folder not readable : [%s]", ec.message().c_str());
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code tec;
      if (it->is_directory(tec)) continue;
      std::string fileName = it->path().filename().string();
      if (!CheckCollectFile(fileName, month)) continue;
      const fs::file_time_type modified = it->last_write_time(tec);
      // A file whose time cannot be read gets the oldest possible one, so it sorts last and is
      // copied only if space remains.
      candidates.push_back({it->path(), std::move(fileName), tec ? fs::file_time_type::min() : modified});
    }
    if (ec) NSDK_LOGF(error, "log folder walk : [%s]", ec.message().c_str());
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "log folder walk : [%s]", e.what());
  }
  // The newest first, as far as the snapshot's share of the disk goes: the
  // records closest to the error are the ones kept.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  std::uint64_t left = m_snapshotBounds.logBytes;
  unsigned int leftOut = 0;
  for (const Candidate& c : candidates) {
    // With a share of 100 bytes and files of 60 and 50, the first is copied whole, the second
    // gives its newest 40 bytes, and the rest are only counted. A failed copy uses up nothing of
    // the share.
    if (left == 0) {
      ++leftOut;
      continue;
    }
    std::string error;
    bool partial = false;
    const long long n = orvane::snapshot::CopyNewestPart(c.path.string(), (fs::path(folder) / c.fileName).string(),
                                                         left, error, partial);
    if (n < 0) {
      NSDK_LOGF(error, "copy_file\u3000filesystem err : [%s]", error.c_str());
      continue;
    }
    // Taking the smaller value keeps the unsigned remainder from wrapping below zero.
    left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
    if (partial) {
      // The share is used up: the older files stay out.
      NSDK_LOGF(info, "%s: its newest %lld bytes collected (a snapshot takes %llu bytes of logs)", c.fileName.c_str(),
                n, static_cast<unsigned long long>(m_snapshotBounds.logBytes));
      left = 0;
    }
  }
  if (leftOut > 0)
    NSDK_LOGF(info, "%u older log files not collected (a snapshot takes %llu bytes of logs)", leftOut,
              static_cast<unsigned long long>(m_snapshotBounds.logBytes));
  // Has to stay the last step: once the flag is false, MakeSnapShotLogThread may return and its
  // locals, the flag included, are gone.
  if (done) *done = false;
}

// Selects log files of one month, given as year and month like "202403". The first matching name
// pattern decides. "SDK_20240305.log" is taken, with the month searched from position 4 on. For
// "Temperature_" and "PE." the month must stand right before ".log", so "PE.202403.log" is taken
// and a name with a day in it is not.
bool SdkMainCommon::CheckCollectFile(const std::string& fileName, const std::string& month) {
  auto has = [&](const char* s) { return fileName.find(s) != std::string::npos; };
  if (has("_maintenace.log")) return fileName.find(month) != std::string::npos;
  if (has("SDK_") || has("IF_") || has("NTF")) return fileName.find(month, 4) != std::string::npos;
  if (has("Temperature_") || has("PE.")) return fileName.find(month + ".log") != std::string::npos;
  return false;
}

// Lets a maintenance client collect the firmware part if there is one, and otherwise starts the
// Tavelin program for it. Each way out has to clear the flag as its final step, or
// MakeSnapShotLogThread would wait forever.
void SdkMainCommon::FarmwareSnapshotThread(unsigned int printerNo, const char* folder, std::atomic<bool>* done) {
  if (MaintenanceSnapshot(printerNo, folder)) {
    if (done) *done = false;
    return;
  }
  NSDK_LOG(info, "wait PE Status -start");
  bool ready = false;
  // Up to 90 seconds: 360 rounds of 250 ms. After that the firmware part is left out, and the
  // snapshot keeps what the log collector gathers.
  for (int i = 0; i < 360 && !ready; ++i) {
    ready = m_pCommonUtility && m_pCommonUtility->IsPESnapshotReady(printerNo);
    if (!ready) nsdk::clk::SleepMs(250);
  }
  if (!ready) {
    NSDK_LOG(info, "wait PE Status -timeout");
    if (done) *done = false;
    return;
  }
  NSDK_LOG(info, "wait PE Status -end");
  int pid = 0;
  CallTavelinForSnapshot(printerNo, folder, &pid);
  if (pid <= 0) {
    // No child was started: nothing to wait for.
    NSDK_LOG(error, "CallTavelinForSnapshot waitpid error ");
  } else {
    for (;;) {
      int status = 0;
      // WNOHANG returns 0 while the child is still running, so the loop looks again every 100 ms.
      // An interrupted call is repeated at once, while another error ends the wait.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        NSDK_LOG(error, "CallTavelinForSnapshot waitpid error ");
        break;
      }
      if (r == pid) {
        if (WIFEXITED(status)) NSDK_LOG(info, "CallTavelinForSnapshot exit :" + std::to_string(WEXITSTATUS(status)));
        else NSDK_LOG(error, "CallTavelinForSnapshot Child Process exit not successfully");
        break;
      }
      nsdk::clk::SleepMs(100);
    }
  }
  if (done) *done = false;
}

// Asks a client in maintenance mode to collect the snapshot, through a request file and the
// snapshot event. False means that no such client is there and the caller should do the work
// itself. True means that the matter is settled, also when the file or the event failed, and
// nothing else is started.
bool SdkMainCommon::MaintenanceSnapshot(unsigned int printerNo, const char* folder) {
  {
    // Reset before the event is raised, so that an answer left from an earlier snapshot is not
    // taken for this one.
    RecordLock lock;
    DeviceInfo* dev = Device(printerNo);
    if (dev) {
      dev->bClrEventRecv = false;
      dev->uiClrEventActionId = 0;
    }
  }
  if (!CheckMaintenanceMode(printerNo)) {
    NSDK_LOGF(info, "[%d]not MaintenanceMode. exit", printerNo);
    return false;
  }
  if (!WriteSnapshotReqFile(printerNo, folder)) {
    NSDK_LOGF(info, "[%d]Snapshot req File error. exit", printerNo);
    return true;
  }
  // Asked again because the client may have left while the file was being written. Nobody would
  // then answer the event, so the caller goes its other way.
  if (!CheckMaintenanceMode(printerNo)) {
    NSDK_LOGF(info, "[%d]not MaintenanceMode. exit", printerNo);
    return false;
  }
  bool raised;
  {
    RecordLock lock;
    // The request file has to be in place by now, since the event is what prompts the client to
    // act.
    raised = UpdateEventAndErrList(printerNo, ECD_MAIN_SNAPSHOT, true, EventFactor_Sdk, nullptr);
  }
  if (!raised) {
    NSDK_LOGF(info, "[%d]Snapshot Event Send error. exit", printerNo);
    return true;
  }
  // Waits until the client clears the event or no host is in maintenance mode any more. The lock
  // is held only for each look and not during the sleep, so that other threads can change the
  // slots and deliver the answer.
  for (;;) {
    bool cleared = false;
    unsigned int action = 0;
    {
      RecordLock lock;
      DeviceInfo* dev = Device(printerNo);
      if (dev) {
        cleared = dev->bClrEventRecv.load();
        action = dev->uiClrEventActionId.load();
      }
    }
    if (cleared) {
      NSDK_LOGF(info, "[%d]ClrEvent recv. exit actionid = [%d]", printerNo, action);
      return true;
    }
    if (!CheckMaintenanceMode(printerNo)) break;
    nsdk::clk::SleepMs(100);
  }
  NSDK_LOG(info, "ClrEvent wait. not MaintenanceMode. exit");
  {
    RecordLock lock;
    // The client left without answering, so the event is withdrawn here. Otherwise it would stay
    // pending, and the next snapshot would raise no fresh notice for it.
    UpdateEventAndErrList(printerNo, ECD_MAIN_SNAPSHOT, false, EventFactor_Sdk, nullptr);
  }
  return true;
}

// Takes the record lock itself, so it must not be called by a thread that already holds it.
bool SdkMainCommon::CheckMaintenanceMode(unsigned int printerNo) {
  RecordLock lock;
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  for (unsigned int i = 0; i < kHostsPerPrinter; ++i) {
    COpenHostInformation* host = slot->GetOpenHostInfo(i);
    if (host && host->GetMaintenanceMode()) return true;
  }
  return false;
}

// Writes two lines for the maintenance client: the device name, then the snapshot folder. The file
// name carries the serial number, so a new request for the same printer replaces the old one.
bool SdkMainCommon::WriteSnapshotReqFile(unsigned int printerNo, const char* folder) {
  unsigned char serial[32] = {};
  if (!GetPrinterSerialNo(printerNo, serial)) {
    NSDK_LOGF(error, "GetPrinterSerialNo error. in_pno = %d ", printerNo);
    return false;
  }
  unsigned int own = printerNo;
  {
    RecordLock lock;
    // The slot's own number takes precedence for finding the device name, and the argument is used
    // when the slot is missing or holds 0. The lock covers just this look, and the file work
    // happens after it is released.
    if (CPrinterOpenInformation* slot = Slot(printerNo); slot && slot->GetPrinterNo() != 0) own = slot->GetPrinterNo();
  }
  std::string devName = ReadDevName(own);
  std::string path = SnapshotRoot() + "/SnapshotReq_" + reinterpret_cast<char*>(serial) + ".txt";
  std::string lines[2] = {devName + "\n", std::string(folder ? folder : "") + "\n"};
  std::string error;
  // Written under a temporary name and renamed into place.
  if (!orvane::file::WriteWhole(path, lines[0] + lines[1], error, kFileMode)) {
    NSDK_LOGF(error, "fopen Error  in_pno = %d filename = [%s] err_no = [%d]", printerNo, path.c_str(), -1);
    NSDK_LOGF(error, "fputs Error. in_pno = %d / data = [%s]", printerNo, lines[0].c_str());
    return false;
  }
  NSDK_LOGF(info, "[%d] %s write ", printerNo, path.c_str());
  return true;
}

bool SdkMainCommon::CallTavelinForSnapshot(unsigned int printerNo, const char* folder, int* pid) {
  NSDK_LOGF(trace, " start printerNo = %d", printerNo);
  std::string devName = ReadDevName(printerNo);
  char apl[256] = {};
  GetMaintenanceAplPath(apl, sizeof apl);
  std::string dir = folder ? folder : "";
  NSDK_LOG(trace, std::string("strCommand =") + apl);
  NSDK_LOG(trace, "strParam1 =/P strParam2 =" + devName);
  NSDK_LOG(trace, "strParam3 =/F strParam4 =snaplogsave");
  NSDK_LOG(trace, "strParam5 =/P1 strParam6 =" + dir);
  // Each value is an argument of its own, so a device name or folder with spaces needs no quoting.
  std::vector<std::string> args = {apl, "/P", devName, "/F", "snaplogsave", "/P1", dir};
  pid_t child = StartChild(args, "CallTavelinForSnapshot");
  // The result is true in either case. The caller has to look at `pid`, which keeps its former
  // value when no child was created.
  if (child > 0) {
    if (pid) *pid = child;
    NSDK_LOG(debug, "child PID status= " + std::to_string(child));
  }
  return true;
}

bool SdkMainCommon::GetMaintenanceAplPath(char* buffer, unsigned long size) {
  std::string path = nsdk::names::InstallFile("Utilities/Tavelin.app/Contents/MacOS/Tavelin");
  // `size` includes the closing zero, so 256 bytes take a path of up to 255 characters. A longer
  // path leaves the buffer as it was, which is why CallTavelinForSnapshot passes in a zeroed one.
  if (buffer && path.size() < size) std::memcpy(buffer, path.c_str(), path.size() + 1);
  NSDK_LOGF(trace, "ioMaintePath = %s", buffer ? buffer : "");
  return true;
}
