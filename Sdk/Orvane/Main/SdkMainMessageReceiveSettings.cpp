// Error notices of the printer threads and the printer's error list; the
// date, paper-left and detail settings; maintenance mode and printer
// maintenance; the PJL and printer-command pass-through; the
// automatic-change setting in QX770.INI.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainEventRecord.h"
#include "SdkMainFileUtil.h"
#include "SdkMainMessageReceive.h"
#include "SdkMainMessageTbl.h"
#include "SdkMainSleepCtrl.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

namespace {

constexpr std::uint32_t kEventChangeDevice = 0x50210021u;
// Answer to a maintenance-mode request that cannot be carried out: the host or printer is not
// valid, the stored mode cannot be read or written, or, when ending, the mode was not on for this
// host.
constexpr unsigned int kResultMaintenanceRefused = 4;
// Answer when something else is in the way: on a start, an order or a mode already on; on an end,
// printer maintenance still running.
constexpr unsigned int kResultMaintenanceBusy = 5;
constexpr unsigned int kPaperLeftMax = 0xFFFFu;

// A lower number is a graver level. Levels 0 to 3 are serious; 4 and 5 still lead to a notice in
// the callers here, and above 5 an error is only recorded.
bool Serious(unsigned short level) { return level <= 3; }

}  // namespace

// Takes the printer and host numbers out of the handle, and looks up the port only once the handle
// has been admitted. False means there is nobody to answer, and port must then not be used.
bool SdkMainMessageReceive::AnswerPort(unsigned int hPrinter, unsigned short& port) {
  unsigned short p = PrinterOfHandle(hPrinter);
  unsigned int n = HostOfHandle(hPrinter);
  return CheckRecvCondition_PrinterH(p, hPrinter, n, true) && GetOpenHostPort(p, n, port);
}

// ---------------------------------------------------------------------------
// Relays of the printer threads' answers to the clients that asked

namespace {
// An empty text means the caller wants that kind of drop to go unrecorded, so nothing is written
// for it.
void RelayRecord(nsdk::log::Severity sev, const std::string& where, const std::string& text) {
  if (!text.empty() && nsdk::log::Enabled(sev)) nsdk::log::Write(sev, where + text);
}
}  // namespace

// Relays in two steps: the handle must still be admitted, then SendToHostPort finds the port and
// calls send. The callback is given only the port, so the caller captures the handle, the result
// and any data. False means the client got nothing.
bool SdkMainMessageReceive::RelayToHost(unsigned int hPrinter, const RelayLog& log,
                                        const std::function<bool(unsigned short port)>& send) {
  if (!CheckRecvCondition_PrinterH(PrinterOfHandle(hPrinter), hPrinter, HostOfHandle(hPrinter), true)) {
    RelayRecord(log.dropSeverity, log.where, log.refused);
    return false;
  }
  return SendToHostPort(hPrinter, log, send);
}

// The second half of RelayToHost, without the handle check. Call it directly only after
// CheckRecvCondition_PrinterH has passed, as RsPjlFile does.
bool SdkMainMessageReceive::SendToHostPort(unsigned int hPrinter, const RelayLog& log,
                                           const std::function<bool(unsigned short port)>& send) {
  unsigned short port = 0;
  if (!GetOpenHostPort(PrinterOfHandle(hPrinter), HostOfHandle(hPrinter), port)) {
    RelayRecord(log.dropSeverity, log.where, log.noPort);
    return false;
  }
  if (send(port)) return true;
  // A failed send is recorded as an error whatever dropSeverity says; that severity applies only
  // to answers dropped before the send.
  RelayRecord(nsdk::log::Severity::error, log.where,
              log.sendFailedPort ? log.sendFailed + std::to_string(port) : log.sendFailed);
  return false;
}

// Relay for answers that hold just a result at 0 and the handle at 4. The log is passed in because
// its place is taken with __func__, which has to name the calling handler and not this method.
void SdkMainMessageReceive::RelayResult(qdata_* message, unsigned short replyCode, const RelayLog& log) {
  if (!NoticeLength(message, 8)) return;
  const unsigned int result = le::U32(message->body, 0);
  const unsigned int h = le::U32(message->body, 4);
  RelayToHost(h, log, [&](unsigned short port) { return SendProcResMessage(replyCode, h, port, result); });
}

// ---------------------------------------------------------------------------
// Error notices and the printer's error list

void SdkMainMessageReceive::NtJobError(qdata_* message) { NtThreadError(message, true); }
void SdkMainMessageReceive::NtUsbError(qdata_* message) { NtThreadError(message, false); }

// Tells the other printer thread of an error that one of them met: an error of the job thread goes
// to the USB port, one of the USB thread to the job port. The printer number comes from the
// command code, not from the body.
void SdkMainMessageReceive::NtThreadError(qdata_* message, bool toUsb) {
  if (!NoticeLength(message, 24)) return;
  // Recorded before the level is looked at, so that an error above level 5 is in the event list
  // too although no thread is told of it.
  UpdateEventAndErrList(message, true, EventFactor_Sdk, nullptr);
  const unsigned int code = le::U32(message->body, 0);
  unsigned short level = SdkMainMessageTbl::GetInstance()->GetErrLevel(code);
  if (level > 5) return;
  auto p = static_cast<unsigned short>(nsdk::ipc::PrinterOfCode(message->header.cmd));
  unsigned short port = toUsb ? GetUsbPortNo(p) : GetJobPortNo(p);
  unsigned int kind = 0;
  // A serious error ends a waiting mismatch: IsMismatchOrder fills in the handle, order and third
  // value that MismatchEventClear needs, so it has to run first. Kind 1 tells the other thread
  // that the error is serious; levels 4 and 5 go out as kind 0.
  if (Serious(level)) {
    unsigned int h = 0, o = 0, pr = 0;
    if (IsMismatchOrder(p, &h, &o, &pr)) MismatchEventClear(p, h, o, pr);
    ClearUncapAndMismatch(p);
    kind = 1;
  }
  // Tested only here, so that the event and the mismatch clearing above are done even when the
  // other thread has no port.
  if (port == 0) return;
  nsdk::ipc::Sender& sender = SdkMainCommon::PrinterThreadSender(p, toUsb);
  if (!SendNotify(MCD_MAIN_NT_PRNERR, p, port, kind, sender))
    NSDK_LOGF(error, "Send error. printNo = %d  port = %d", p, port);
}

// Compares the printer's new error list with the stored one. Codes that are new raise an event,
// codes that are gone clear theirs, and codes in both are left alone; then the new list is stored
// for the next comparison. The body holds the result at 0, a one-byte count at 4 and the codes
// from 6 on, four bytes each.
void SdkMainMessageReceive::RsErrLst(qdata_* message) {
  // Read once, so that the events, the snapshot log and the public list of one answer carry the
  // same time.
  _SYSTEMTIME now{};
  GetLocalTime(&now);
  unsigned int p = nsdk::ipc::PrinterOfCode(message->header.cmd);
  if (!ValidPrinter(p)) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    // Set before the length and the result are checked, so a short or failed answer sets it as
    // well.
    Slot(p)->SetErrListSend(true);
  }
  if (!NoticeLength(message, 6)) return;
  const unsigned int result = le::U32(message->body, 0);
  // This return and the next leave the stored list as it was, so the next good answer is compared
  // with the last list that was stored.
  if (result != 0) {
    NSDK_LOGF(error, "[%d] Res Error ResultCode = [%d]", p, result);
    return;
  }
  unsigned int old[16] = {};
  if (!m_pCommonUtility->GetErrorList(p, old)) {
    NSDK_LOGF(error, "GetDwErrorCode error. uiPrinterNo=%d, bRet = %d", p, 0);
    return;
  }
  // The count the printer states, at most 12, is lowered by one for each code left out below. It
  // may still exceed the codes accepted: with a count of 5, three codes held and one left out, n
  // is 4 and two are accepted. The other entries of list are 0, which the loops skip.
  int n = std::min<int>(message->body[4], 12);
  struct Cell {
    unsigned int code;
    unsigned short level;
  };
  std::vector<Cell> accepted;
  SdkMainMessageTbl* table = SdkMainMessageTbl::GetInstance();
  // Only the codes the answer holds; a short answer has fewer.
  const unsigned int held = message->header.len >= 6 ? (message->header.len - 6u) / 4u : 0u;
  // A body of 18 bytes holds (18 - 6) / 4 = 3 codes, so i stops at 2 even if the count says more.
  // A zero code ends the list earlier.
  for (unsigned int i = 0; i < 12 && i < held; ++i) {
    unsigned int code = le::U32(message->body, 6 + 4 * i);
    if (code == 0) break;
    if (!table->CheckErrSection(code)) {
      NSDK_LOGF(info, "NotSend Mc Error = %d", code);
      n = std::max(0, n - 1);
      continue;
    }
    if (IgnoreMCErrorCode(code)) {
      NSDK_LOGF(info, "IgnoreMCErrorCode() = %d", code);
      n = std::max(0, n - 1);
      continue;
    }
    accepted.push_back(Cell{code, table->GetErrLevel(code)});
  }
  // Highest level number first, so the gravest codes come last; equal levels keep the printer's
  // order. The choice of the notice code below depends on this order.
  std::stable_sort(accepted.begin(), accepted.end(), [](const Cell& a, const Cell& b) { return a.level > b.level; });
  unsigned int list[16] = {};
  for (std::size_t i = 0; i < accepted.size() && i < 16; ++i) list[i] = accepted[i].code;
  auto inOld = [&](unsigned int code) { return std::find(old, old + 16, code) != old + 16; };
  auto inNew = [&](unsigned int code) { return std::find(list, list + n, code) != list + n; };
  // Raises or clears the event of one code. The record takes over the answer's header for its
  // command code, but its length has to be that of the record's own body. Rebuild is only ever
  // set, never reset, so one change among many codes is enough.
  auto listEvent = [&](unsigned int code, bool raise, bool& rebuild) {
    EventRecord record(m_usMainPort, p, code, 1, nullptr);
    record.message.header = message->header;
    record.message.header.len = sizeof record.body;
    bool changed = false;
    bool ok = UpdateEventList(&record.message, raise, EventFactor_MCErrList, &changed, &now);
    if (changed) rebuild = true;
    return ok;
  };
  bool rebuild = false;
  bool notice = false;
  unsigned int noticeCode = 0;
  bool noticeSerious = false;
  // New codes first. A failed event update is logged and the code still counts for the notice.
  for (int i = 0; i < n; ++i) {
    unsigned int code = list[i];
    if (code == 0 || inOld(code)) continue;
    if (!listEvent(code, true, rebuild)) NSDK_LOGF(error, "UpdateEventList error. isOk = %d", 0);
    unsigned short level = table->GetErrLevel(code);
    // The event is already raised at this point; such a code just leads to no notice and no
    // snapshot log.
    if (level > 5) continue;
    notice = true;
    // Each serious code replaces the one before, so the last and gravest wins: levels 5, 3, 2
    // leave the code of level 2. Without a serious code, the first of level 4 or 5 is kept.
    if (Serious(level)) {
      noticeCode = code;
      noticeSerious = true;
      unsigned char serial[64] = {};
      // The snapshot log is made under the printer's serial number; if that cannot be read, the
      // log is left out and the notice still goes out.
      if (m_pSdkMainCommon->GetPrinterSerialNo(p, serial)) {
        m_pSdkMainCommon->MakeSnapShotLog(p, reinterpret_cast<char*>(serial), now);
        NSDK_LOGF(info, "[%d] MakeSnapShotLog called", p);
      } else {
        NSDK_LOGF(error, "GetPrinterSerialNo error. in_pno = %d", p);
      }
    } else if (!noticeSerious && noticeCode == 0) {
      noticeCode = code;
    }
  }
  // One notice for the whole answer, sent after the loop because only then is its code settled.
  if (notice) SendErrorNotify(p, noticeCode);
  // Codes that were stored but are not among the first n entries of the new list have their events
  // cleared.
  for (unsigned int code : old) {
    if (code == 0 || inNew(code)) continue;
    if (!listEvent(code, false, rebuild)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
  }
  // The public list is rebuilt at most once, and only if an event really changed.
  if (rebuild) {
    std::lock_guard<std::mutex> g(Mutex());
    if (!m_pSdkMainCommon->UpdatePublicErrList(p, Slot(p), &now)) NSDK_LOG(error, "UpdatePublicErrList error.");
  }
  // The new list replaces the stored one only now, after both loops have used the old one. The
  // printer state is updated only when the list could be stored.
  if (m_pCommonUtility->SetErrorList(p, list)) {
    if (m_pSdkMainCommon) {
      std::lock_guard<std::mutex> g(Mutex());
      m_pSdkMainCommon->UpdatePrinterState(p);
    }
  } else {
    NSDK_LOGF(error, "SetErrorList error. uiPrinterNo=%d, bRet = %d", p, 0);
  }
}

// A zero in the first four bytes means there is nothing to record. Otherwise an event with a fixed
// code is raised for the printer named in the command code.
void SdkMainMessageReceive::RsChgDev(qdata_* message) {
  if (!NoticeLength(message, 4) || le::U32(message->body, 0) == 0) return;
  unsigned int p = nsdk::ipc::PrinterOfCode(message->header.cmd);
  EventRecord record(m_usMainPort, p, kEventChangeDevice, 1, nullptr);
  record.message.header = message->header;
  // The copied header still has the length of the answer, so it is set to that of the record's
  // body.
  record.message.header.len = sizeof record.body;
  if (!UpdateEventAndErrList(&record.message, true, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

// ---------------------------------------------------------------------------
// Date, paper left and detail settings

void SdkMainMessageReceive::RqSetDate(qdata_* message) {
  // Handle at 0 and 28 bytes of date from 4 on, which are passed to the USB thread as they stand.
  if (!RequestLength(message, 32)) return;
  Addressed a = Address(message);
  // The handle is checked first, as the later steps rely on its printer number. If every step
  // succeeds, nothing is answered here: RsSetDate answers once the result arrives. If any step
  // fails, the client gets result 1 at once, so it is answered on either path. The other requests
  // passed to the USB thread work the same way.
  bool sent = CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) && CheckRecvCondition_PrinterState(a.p, PSTATE_ONLINE) &&
              SendMcdUsbRqSetDate(a.p, 32, a.h, GetUsbPortNo(a.p), message->body + 4);
  if (!sent && !SendProcResMessage(MCD_MAIN_RS_SETDATE, a.h, a.port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqGetDate(qdata_* message) {
  if (!RequestLength(message, 4)) return;
  Addressed a = Address(message);
  bool sent = CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) && CheckRecvCondition_PrinterState(a.p, PSTATE_ONLINE) &&
              SendPrintHMessage(MCD_USB_RQ_GETDATE, a.p, a.h, GetUsbPortNo(a.p));
  // The refusal has the full 36-byte form of a date answer, with no date given, because the client
  // expects that form and not a bare result.
  if (!sent && !SendMcdMainRsGetDate(a.p, 36, a.h, a.port, 1, nullptr)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqSetLeft(qdata_* message) {
  if (!RequestLength(message, 8)) return;
  Addressed a = Address(message);
  const unsigned int left = le::U32(message->body, 4);
  // The printer takes the value in 16 bits.
  if (left > kPaperLeftMax) NSDK_LOGF(error, "paper left %u above %u; refused", left, kPaperLeftMax);
  // Too large a value is stopped before any check or send: cut to 16 bits, 70000 would reach the
  // printer as 4464. Unlike the date requests, this one needs PSTATE_STARTED and a firmware update
  // status that allows it.
  bool sent = left <= kPaperLeftMax && CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) &&
              CheckRecvCondition_PrinterState(a.p, PSTATE_STARTED) && CheckFWUpdteStatus(a.p) &&
              SendMcdUsbRqSetLeft(a.p, 9, a.h, GetUsbPortNo(a.p), left);
  if (!sent && !SendProcResMessage(MCD_MAIN_RS_SETLEFT, a.h, a.port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqSetDetail(qdata_* message) { RunSetDetail(message, false); }

// Runs a detail setting, either straight from the client or, with replay, one that was held during
// a cancel sequence. A held one had its length checked and was answered when it was put aside, so
// replay skips both. Buzzer is at 4, sleep time at 8.
void SdkMainMessageReceive::RunSetDetail(qdata_* message, bool replay) {
  if (!replay && !RequestLength(message, 12)) return;
  Addressed a = Address(message);
  const unsigned int buzzer = le::U32(message->body, 4);
  const unsigned int sleepTime = le::U32(message->body, 8);
  auto reply = [&](unsigned int result) {
    if (!replay && !SendProcResMessage(MCD_MAIN_RS_SETDETAIL, a.h, a.port, result))
      NSDK_LOGF(error, "Send error. isOk = %d", 0);
  };
  // Checked again on a replay, since the host or the printer state may have changed while the
  // setting was held.
  if (!CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) || !CheckRecvCondition_PrinterState(a.p, PSTATE_STARTED) ||
      !CheckFWUpdteStatus(a.p)) {
    if (replay) NSDK_LOGF(error, "held detail setting of host 0x%08X no longer admitted; dropped", a.h);
    reply(1);
    return;
  }
  bool held = false;
  {
    std::lock_guard<std::mutex> g(Mutex());
    // During a cancel sequence nothing is sent; header and body are kept in the host's own entry.
    // Host numbers start at 1, hence the index a.n - 1. A replay that meets a cancel sequence is
    // held once more.
    if (Slot(a.p)->GetCancelSeq()) {
      Slot(a.p)->GetOpenHostInfo(a.n - 1)->SetHeldDetail(message->header, message->body);
      held = true;
    }
  }
  // The answer is sent here and not in the block above, so that Mutex() is not held while sending.
  if (held) {
    NSDK_LOGF(info, "[%d] RqSetDetail backup uiHostNo=[%d]", a.p, a.n);
    // Answered once: now, and not again when it is run.
    reply(0);
    return;
  }
  // Both values are noted before the send and stay noted if it fails. Printer numbers start at 1,
  // the arrays at 0.
  m_uiBuzzer[a.p - 1] = buzzer;
  m_uiSleepTransitionTime[a.p - 1] = sleepTime;
  bool sent = SendMcdUsbRqSetDetail(a.p, 12, a.h, GetUsbPortNo(a.p), buzzer, sleepTime);
  // Result 0 says that the setting was handed to the USB thread. It goes out before the values are
  // stored, so a failure to store them is logged but no longer reaches the client.
  reply(sent ? 0 : 1);
  if (!sent) return;
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (DeviceInfo* dev = Device(a.p)) dev->confDetail.DetailSent(buzzer, sleepTime);
  }
  NSDK_LOGF(info, "buzzer = %d  sleepTransitionTime = %d", buzzer, sleepTime);
  bool stored = m_pCommonUtility->SetAlarmSetting(a.p, buzzer);
  // The call stands left of the && so that the sleep time is stored even when the buzzer setting
  // failed.
  stored = m_pCommonUtility->SetTimeUpSleep(a.p, sleepTime) && stored;
  if (!stored) NSDK_LOGF(error, "CommonUtility Set error. isOk = %d", 0);
}

void SdkMainMessageReceive::RsSetDate(qdata_* message) {
  RelayResult(message, MCD_MAIN_RS_SETDATE,
              {.where = nsdk::log::Prefix(__FILE__, __func__), .sendFailed = "Send error. isOk = 0"});
}

// Has a relay of its own because 28 bytes of date follow the result and the handle: 4 + 4 + 28 =
// 36.
void SdkMainMessageReceive::RsGetDate(qdata_* message) {
  if (!NoticeLength(message, 36)) return;
  const unsigned int result = le::U32(message->body, 0);
  const unsigned int h = le::U32(message->body, 4);
  RelayToHost(h, {.where = nsdk::log::Prefix(__FILE__, __func__), .sendFailed = "Send error. isOk = 0"},
              [&](unsigned short port) {
                return SendMcdMainRsGetDate(PrinterOfHandle(h), 36, h, port, result, message->body + 8);
              });
}

void SdkMainMessageReceive::RsSetLeft(qdata_* message) {
  RelayResult(message, MCD_MAIN_RS_SETLEFT,
              {.where = nsdk::log::Prefix(__FILE__, __func__), .sendFailed = "Send error. isOk = 0"});
}

// ---------------------------------------------------------------------------
// Maintenance mode and printer maintenance

void SdkMainMessageReceive::RequestStartMaintenanceMode(qdata_* message) {
  if (!RequestLength(message, 4)) return;
  Addressed a = Address(message);
  auto reply = [&](unsigned int result, const char* why) {
    if (why) NSDK_LOGF(error, "%s", why);
    if (!SendProcResMessage(MCD_MAIN_RS_STAMNT_MD, a.h, a.port, result))
      NSDK_LOGF(error, "Send error. isOk = %d.", 0);
  };
  // The slot and the arrays are indexed with these numbers, so both must be valid before anything
  // else is touched.
  if (!GetMassageHostInfo(a.h, nullptr, nullptr) || !ValidPrinter(a.p))
    return reply(kResultMaintenanceRefused, "GetMassageHostInfo is Fail.");
  bool ok = CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) && CheckRecvCondition_PrinterState(a.p, PSTATE_STARTED);
  {
    std::lock_guard<std::mutex> g(Mutex());
    // The mode cannot start while the order flag is set. The slot is read only if the checks above
    // passed.
    ok = ok && !Slot(a.p)->GetOrderFlag();
  }
  if (!ok) return reply(kResultMaintenanceBusy, "isRecvOK Err. isRecvOK = 0.");
  enmMaintenaceMode mode = enmMaintenaceMode_Normal;
  if (!m_pCommonUtility->GetMaintenanceMode(a.p, &mode)) return reply(kResultMaintenanceRefused, "GetMaintenanceMode Err.");
  COpenHostInformation* host = Slot(a.p)->GetOpenHostInfo(a.n - 1);
  // Either mark leads to the same answer; they are tested apart so that the log tells whether this
  // host or another one has the mode.
  if (host->GetMaintenanceMode()) {
    NSDK_LOGF(error, "Connected Host is Tavelin. This Host State is Maintenance Mode.(%d)", a.n);
    return reply(kResultMaintenanceBusy, nullptr);
  }
  if (mode == enmMaintenaceMode_Maintenance) {
    NSDK_LOGF(error, "Other Host State is MaintenanceMode(%d).", a.p);
    return reply(kResultMaintenanceBusy, nullptr);
  }
  // The printer's mode is written first: if that fails, the host's flag is still off and the two
  // marks agree.
  if (!m_pCommonUtility->SetMaintenanceMode(a.p, enmMaintenaceMode_Maintenance))
    return reply(kResultMaintenanceRefused, "MaintenanceMode Update Fail.");
  {
    std::lock_guard<std::mutex> g(Mutex());
    host->SetMaintenanceMode(true);
    m_llMaintenanceModeSince[a.p - 1][a.n - 1] = static_cast<std::int64_t>(std::time(nullptr));
  }
  SdkMainSleepCtrl sleep;
  // A failure to stop the sleep is only logged; the mode stays on and the client is told 0.
  NSDK_LOGF(info, "SleepStop %s", sleep.SleepStop() ? "done" : "failed");
  reply(0, nullptr);
  // Called after the lock has been released and the client has its answer.
  PublishHold(a.p);
}

// Undoes RequestStartMaintenanceMode for the host that started it. Both marks must be on, and
// printer maintenance has to be over before the mode can end.
void SdkMainMessageReceive::RequestEndMaintenanceMode(qdata_* message) {
  if (!RequestLength(message, 4)) return;
  Addressed a = Address(message);
  auto reply = [&](unsigned int result, const char* why) {
    if (why) NSDK_LOGF(error, "%s", why);
    if (!SendProcResMessage(MCD_MAIN_RS_ENDMNT_MD, a.h, a.port, result))
      NSDK_LOGF(error, "Send error. isOk = %d.", 0);
  };
  if (!GetMassageHostInfo(a.h, nullptr, nullptr) || !ValidPrinter(a.p))
    return reply(kResultMaintenanceRefused, "GetMassageHostInfo is Fail.");
  bool ok = CheckRecvCondition_PrinterH(a.p, a.h, a.n, true);
  bool printerMaintenance;
  {
    std::lock_guard<std::mutex> g(Mutex());
    // A set order flag normally refuses the request, but not while the firmware update is in a
    // set-up step. The maintenance flag is read under the same lock, so both values belong to one
    // moment.
    ok = ok && (!Slot(a.p)->GetOrderFlag() || FirmwareSetUpStep(Slot(a.p)->GetFWUpdateStatus()));
    printerMaintenance = Slot(a.p)->GetMaintenanceFlag();
  }
  if (!ok) return reply(kResultMaintenanceRefused, "isRecvOK Err. isRecvOK = 0.");
  enmMaintenaceMode mode = enmMaintenaceMode_Normal;
  if (!m_pCommonUtility->GetMaintenanceMode(a.p, &mode)) return reply(kResultMaintenanceRefused, "GetMaintenanceMode Err.");
  COpenHostInformation* host = Slot(a.p)->GetOpenHostInfo(a.n - 1);
  // Only the host whose own flag is set may end the mode; another host is refused even though the
  // printer's mode is on.
  if (!host->GetMaintenanceMode()) {
    NSDK_LOGF(error, "Connected Host is not Tavelin(%d).", a.n);
    return reply(kResultMaintenanceRefused, nullptr);
  }
  if (mode != enmMaintenaceMode_Maintenance) return reply(kResultMaintenanceRefused, "MaintenanceMode is not set.");
  // Busy and not refused: the client can end printer maintenance with RqEndMnt and then ask again.
  if (printerMaintenance) return reply(kResultMaintenanceBusy, "End Maintenance is not executed.");
  // As on the start, the printer's mode is written before the host's flag, so a failure leaves
  // both on and the request can be repeated.
  if (!m_pCommonUtility->SetMaintenanceMode(a.p, enmMaintenaceMode_Normal))
    return reply(kResultMaintenanceRefused, "MaintenanceMode Update Fail.");
  {
    std::lock_guard<std::mutex> g(Mutex());
    host->SetMaintenanceMode(false);
  }
  reply(0, nullptr);
  PublishHold(a.p);
}

// Asks the printer itself to start maintenance, unlike the maintenance mode above, which is kept
// on this side. No flag is set here; RsStaMnt does that when the printer reports success.
void SdkMainMessageReceive::RqStaMnt(qdata_* message) {
  if (!RequestLength(message, 4)) return;
  Addressed a = Address(message);
  bool ok = CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) && CheckRecvCondition_PrinterState(a.p, PSTATE_ONLINE);
  if (ok) {
    std::lock_guard<std::mutex> g(Mutex());
    // An order stops the request unless the firmware update is in a set-up step.
    ok = !Slot(a.p)->GetOrderFlag() || FirmwareSetUpStep(Slot(a.p)->GetFWUpdateStatus());
  }
  if (ok && SendPrintHMessage(MCD_USB_RQ_STAMNT, a.p, a.h, GetUsbPortNo(a.p))) return;
  if (!SendProcResMessage(MCD_MAIN_RS_STAMNT, a.h, a.port, 1)) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RsStaMnt(qdata_* message) {
  if (!NoticeLength(message, 8)) return;
  const unsigned int result = le::U32(message->body, 0);
  const unsigned int h = le::U32(message->body, 4);
  unsigned short p = PrinterOfHandle(h);
  if (!ValidPrinter(p)) return;
  // Recorded before the client is told, so that a PJL or printer command sent right after the
  // answer already finds the flag that PassThroughAdmitted asks for. It is recorded even if the
  // host can no longer be reached.
  if (result == 0) {
    std::lock_guard<std::mutex> g(Mutex());
    Slot(p)->SetMaintenanceFlag(true);
    m_uiMaintenanceHost[p - 1] = HostOfHandle(h);
    m_uiMaintenanceHandle[p - 1] = h;
    // HostUser is asked only for a valid host number; otherwise the user is 0.
    m_uiMaintenanceUser[p - 1] = ValidHost(HostOfHandle(h)) ? HostUser(p, HostOfHandle(h)) : 0;
    m_llMaintenanceSince[p - 1] = static_cast<std::int64_t>(std::time(nullptr));
  }
  RelayToHost(h, {.where = nsdk::log::Prefix(__FILE__, __func__), .sendFailed = "Send error. isOk = 0"},
              [&](unsigned short port) { return SendOrderResMessage(MCD_MAIN_RS_STAMNT, p, h, port, 0, result); });
  if (result == 0) PublishHold(p);
}

// Byte 8 selects the way: nonzero ends maintenance here at once, zero asks the printer and leaves
// the flag on until RsEndMnt brings result 0.
void SdkMainMessageReceive::RqEndMnt(qdata_* message) {
  if (!RequestLength(message, 9)) return;
  Addressed a = Address(message);
  auto reply = [&](unsigned short port, unsigned int result) {
    if (!SendProcResMessage(MCD_MAIN_RS_ENDMNT, a.h, port, result))
      NSDK_LOGF(error, "SendProcResMessage MCD_MAIN_RS_ENDMNT error. isOk = %d", 0);
  };
  if (!CheckRecvCondition_PrinterH(a.p, a.h, a.n, true)) return reply(a.port, 1);
  if (message->body[8] != 0) {
    // Ended on this side only; the printer is not told.
    {
      std::lock_guard<std::mutex> g(Mutex());
      Slot(a.p)->SetMaintenanceFlag(false);
      // Host numbers start at 1, so 0 stands for no host.
      m_uiMaintenanceHost[a.p - 1] = 0;
    }
    PublishHold(a.p);
    unsigned short port = 0;
    // Success is answered on the port registered for the open host, while refusals go to the port
    // of the request. Without a registered port the end still holds but is not answered.
    if (!GetOpenHostPort(a.p, a.n, port)) {
      NSDK_LOG(error, "GetOpenHostPort error");
      return;
    }
    return reply(port, 0);
  }
  // When the send succeeds, the answer comes later through RsEndMnt.
  if (!SendPrintHMessage(MCD_USB_RQ_ENDMNT, a.p, a.h, GetUsbPortNo(a.p))) reply(a.port, 1);
}

void SdkMainMessageReceive::RsEndMnt(qdata_* message) {
  if (!NoticeLength(message, 8)) return;
  const unsigned int result = le::U32(message->body, 0);
  const unsigned int h = le::U32(message->body, 4);
  unsigned short p = PrinterOfHandle(h);
  if (!ValidPrinter(p)) return;
  // With any other result the flag stays on, and the client is only told the result.
  if (result == 0) {
    bool asked = false;
    // The configuration is asked for again after maintenance, if that query is in use and the
    // printer status is 0. A failed query is logged and does not keep maintenance from ending.
    if (m_uiNotUseGetPrinterInfo == 0 && GetPrinterStatus(p) == 0) {
      asked = SendUsbRqGetConf(p, 8, h, GetUsbPortNo(p), 1);
      if (!asked) NSDK_LOGF(error, "SendUsbRqGetConf MCD_USB_RQ_GETCONF error. isOk = %d", 0);
    }
    // Taken only after the query was sent, so the send does not run under the lock. RequestSent is
    // noted only if the query really went out.
    std::lock_guard<std::mutex> g(Mutex());
    if (DeviceInfo* dev = Device(p); asked && dev) dev->confDetail.RequestSent();
    Slot(p)->SetMaintenanceFlag(false);
    m_uiMaintenanceHost[p - 1] = 0;
  }
  if (result == 0) PublishHold(p);
  RelayToHost(h,
              {.where = nsdk::log::Prefix(__FILE__, __func__),
               .sendFailed = "SendProcResMessage MCD_MAIN_RS_ENDMNT error. isOk = 0"},
              [&](unsigned short port) { return SendProcResMessage(MCD_MAIN_RS_ENDMNT, h, port, result); });
}

// ---------------------------------------------------------------------------
// PJL and printer-command pass-through

bool SdkMainMessageReceive::PassThroughAdmitted(const qdata_* message) {
  Addressed a = Address(message);
  if (!CheckRecvCondition_PrinterH(a.p, a.h, a.n, true) || !CheckRecvCondition_PrinterState(a.p, PSTATE_STARTED))
    return false;
  std::lock_guard<std::mutex> g(Mutex());
  if (!Slot(a.p)->GetMaintenanceFlag()) {
    NSDK_LOGF(error, "[%d] not in printer maintenance", a.p);
    return false;
  }
  return true;
}

void SdkMainMessageReceive::RqPjlCmd(qdata_* message) {
  if (!RequestLength(message, 16)) return;
  Addressed a = Address(message);
  const unsigned short n = le::U16(message->body, 12);
  bool sent = false;
  // The stated length must lie inside the body: with 100 bytes in all and n = 90, 16 + 90 = 106 is
  // too much and the command is refused. n has 16 bits, so the sum cannot wrap.
  if (16u + n > message->header.len) {
    NSDK_LOGF(error, "PJL command of %d bytes does not lie inside its body of %d bytes", n, message->header.len);
  } else if (PassThroughAdmitted(message)) {
    // The whole body goes on: the USB side writes the name of the answer
    // file behind the command, into the room the client left there. A
    // client's rights follow at the end, so that the answer is its own file.
    std::vector<unsigned char> tail(message->body + 16, message->body + message->header.len);
    const nsdk::ident::Rights client = RightsOf(message);
    if (!client.server) {
      // The record takes the last bytes of the enlarged tail, behind the command and the room for
      // the file name. A server client gets no record.
      tail.resize(tail.size() + nsdk::ident::kRightsRecordSize);
      nsdk::ident::PutRights(tail.data() + tail.size() - nsdk::ident::kRightsRecordSize, client);
    }
    // The length is passed on in 16 bits, and the added record may push it past that; such a
    // command is not sent and is answered with 1.
    if (tail.size() <= 0xFFFF)
      sent = SendPassThrough(a.p, MCD_USB_RQ_PJLCMD, GetUsbPortNo(a.p), {a.h, le::U32(message->body, 8), n},
                             static_cast<unsigned short>(tail.size()), tail.data());
  }
  if (!sent && !SendProcResMessage(MCD_MAIN_RS_PJLCMD, a.h, a.port, 1))
    NSDK_LOGF(error, "SendProcResMessage MCD_MAIN_RS_PJLCMD error. isOk = %d", 0);
}

// The path length is at 16 and the path starts at 20. The checks run from the body to the file to
// the printer, and the first one that fails leaves sent false, which gives the one answer 1 at the
// end.
void SdkMainMessageReceive::RqPjlFile(qdata_* message) {
  if (!RequestLength(message, 20)) return;
  Addressed a = Address(message);
  const unsigned short n = le::U16(message->body, 16);
  bool sent = false;
  if (20u + n > message->header.len) {
    NSDK_LOGF(error, "PJL file path of %d bytes does not lie inside its body of %d bytes", n, message->header.len);
  } else {
    const char* text = reinterpret_cast<const char*>(message->body + 20);
    // The path ends at its first zero byte, or after n bytes if there is none, so it is never read
    // past the stated length.
    std::string path(text, ::strnlen(text, n));
    // The file is looked at, and later read, only as its client could: a
    // file the client could not read itself is refused as a missing one.
    const nsdk::ident::Rights client = RightsOf(message);
    struct stat st {};
    int readable = -1;
    if (!nsdk::ident::LstatAs(client, path.c_str(), st)) {
      NSDK_LOGF(error, "PJL file [%s] cannot be read by %s (%s); refused", path.c_str(), client.Describe().c_str(),
                std::strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
      NSDK_LOGF(error, "PJL file [%s] is not a regular file; refused", path.c_str());
    } else if ((readable = nsdk::ident::OpenRegularAs(client, path.c_str(), false)) < 0) {
      NSDK_LOGF(error, "PJL file [%s] cannot be read by %s (%s); refused", path.c_str(), client.Describe().c_str(),
                std::strerror(errno));
    } else if (PassThroughAdmitted(message)) {
      // The USB thread gets the path bytes as the client sent them together with its rights, not
      // the open descriptor. The open above only shows that the client can read the file.
      sent = SendMcdUsbRqPjlFile(a.p, a.h, GetUsbPortNo(a.p), le::U32(message->body, 8), n, message->body + 20,
                                 client);
    }
    // Reached on every way through the block, so the descriptor is also closed when the printer is
    // not admitted.
    if (readable >= 0) ::close(readable);
  }
  if (!sent && !SendProcResMessage(MCD_MAIN_RS_PJLFILE, a.h, a.port, 1))
    NSDK_LOGF(error, "SendProcResMessage MCD_MAIN_RS_PJLFILE error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqMcCmd(qdata_* message) {
  if (!RequestLength(message, 16)) return;
  Addressed a = Address(message);
  const unsigned short n = le::U16(message->body, 12);
  bool sent = false;
  if (16u + n > message->header.len) {
    NSDK_LOGF(error, "printer command of %d bytes does not lie inside its body of %d bytes", n, message->header.len);
  } else if (PassThroughAdmitted(message)) {
    // Only the n bytes of the command go on, without the rest of the body or a rights record as in
    // RqPjlCmd.
    sent = SendMcdUsbRqMcCmd(a.p, a.h, GetUsbPortNo(a.p), le::U32(message->body, 8), n, message->body + 16);
  }
  if (!sent && !SendProcResMessage(MCD_MAIN_RS_MCCMD, a.h, a.port, 1))
    NSDK_LOGF(error, "Send error. WarnError = %x", 0);
}

void SdkMainMessageReceive::RsPjlCmd(qdata_* message) {
  RelayResult(message, MCD_MAIN_RS_PJLCMD,
              {.where = nsdk::log::Prefix(__FILE__, __func__),
               .sendFailed = "SendProcResMessage MCD_MAIN_RS_PJLCMD error. isOk = 0"});
}

// Does not use RelayResult because its log text contains the result, which has to be read first.
// It also gives texts for a refused handle and a missing port, recorded as warnings.
void SdkMainMessageReceive::RsMcCmd(qdata_* message) {
  if (!NoticeLength(message, 8)) return;
  const unsigned int result = le::U32(message->body, 0);
  const unsigned int h = le::U32(message->body, 4);
  RelayToHost(h,
              {.where = nsdk::log::Prefix(__FILE__, __func__),
               .sendFailed = nsdk::log::Format("Send error. msgBody->uiResultCode = %x", result),
               .refused = "Send error. isRecvOK = 0",
               .noPort = "Send error. isRecvOK = 0",
               .dropSeverity = nsdk::log::Severity::warning},
              [&](unsigned short port) { return SendProcResMessage(MCD_MAIN_RS_MCCMD, h, port, result); });
}

void SdkMainMessageReceive::RsPjlFile(qdata_* message) {
  if (!NoticeLength(message, 12)) return;
  const unsigned int result = le::U32(message->body, 0);
  const unsigned int h = le::U32(message->body, 4);
  const unsigned int kind = le::U32(message->body, 8);
  if (!CheckRecvCondition_PrinterH(PrinterOfHandle(h), h, HostOfHandle(h), true)) return;
  // Only answers of kind 1 go to a client; the others are logged and end here.
  if (kind != 1) {
    NSDK_LOGF(info, "From Main not Execute. uiRequestKind = %d uiResultCode = %d ", kind, result);
    return;
  }
  // The handle was admitted above, before the kind was looked at, so the step without that check
  // is enough.
  SendToHostPort(h,
                 {.where = nsdk::log::Prefix(__FILE__, __func__),
                  .sendFailed = "SendProcResMessage MCD_MAIN_RS_PJLFILE error. isOk = 0"},
                 [&](unsigned short port) { return SendProcResMessage(MCD_MAIN_RS_PJLFILE, h, port, result); });
}

namespace {
// Whether a notice's n bytes of data at `at` lie inside its body and fit a
// client notice (21 + n bytes); logged when not.
bool NoticeDataFits(const qdata_* message, unsigned long long at, unsigned long long n) {
  // Both numbers are 64 bits wide because a notice can state a 32-bit length: 16 + 0xFFFFFFFF
  // would wrap to 15 in 32 bits and pass.
  if (at + n > message->header.len || 21 + n > nsdk::ipc::kMaxBodySize) {
    NSDK_LOGF(error, "notice 0x%04x: %llu bytes of data at %llu do not fit its body of %d bytes; dropped",
              message->header.cmd, n, at, message->header.len);
    return false;
  }
  return true;
}
}  // namespace

// Passes a PJL answer to the client as text. A nonzero length at 8 means the text itself follows
// at 12; zero means that the name of a file holding it stands there.
void SdkMainMessageReceive::NtPjlrs(qdata_* message) {
  if (!NoticeLength(message, 12)) return;
  const unsigned int h = le::U32(message->body, 0);
  const unsigned int result = le::U32(message->body, 4);
  const unsigned int inline_n = le::U16(message->body, 8);
  unsigned short p = PrinterOfHandle(h);
  if (!CheckRecvCondition_PrinterH(p, h, HostOfHandle(h), true)) {
    NSDK_LOGF(error, "CheckRecvCondition_PrinterH error. uiHostNo = %d", HostOfHandle(h));
    return;
  }
  unsigned short port = 0;
  if (!GetOpenHostPort(p, HostOfHandle(h), port)) {
    NSDK_LOGF(error, "GetOpenHostPort error. uiIfPort = %d", port);
    return;
  }
  std::string text;
  if (inline_n != 0) {
    // The answer itself in the notice.
    if (!NoticeDataFits(message, 12, inline_n)) return;
    text.assign(reinterpret_cast<const char*>(message->body + 12), inline_n);
  } else {
    // The name of the answer file at 12, within the body.
    const char* area = reinterpret_cast<const char*>(message->body + 12);
    // The name need not end in a zero byte, so the search stops at the end of the body. The 12
    // bytes required above keep the subtraction from going below zero.
    std::string name(area, ::strnlen(area, message->header.len - 12u));
    // A file that cannot be read does not stop the notice: the client still gets the result, with
    // empty text.
    if (!ReadPjlResultFile(p, name, text)) NSDK_LOGF(error, "[%d] PJL answer file not read; the text is empty", p);
    // Done after the file was read and whether or not that worked.
    HandOverAnswerFile(h, name);
    // The client notice has 21 bytes before its text, so a longer answer is cut to what is left of
    // the largest body. Inline text that does not fit is dropped instead.
    const std::size_t room = nsdk::ipc::kMaxBodySize - 21;
    if (text.size() > room) {
      NSDK_LOGF(error, "[%d] PJL answer of %zu bytes cut to %zu", p, text.size(), room);
      text.resize(room);
    }
  }
  if (!SendMcdMainNtPjlrs(p, static_cast<unsigned short>(text.size()), h, port, 0, result,
                          reinterpret_cast<const unsigned char*>(text.data())))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::NtPjlfrs(qdata_* message) {
  if (message->header.len < 16) {
    NSDK_LOGF(error, "[%d] PJL result notice of %d bytes dropped", nsdk::ipc::PrinterOfCode(message->header.cmd),
              message->header.len);
    return;
  }
  const unsigned int kind = le::U32(message->body, 8);
  // Any kind other than 1 goes to NtPjlfrsFromMain with the whole body, before the handle is read
  // or checked.
  if (kind != 1) {
    NtPjlfrsFromMain(nsdk::ipc::PrinterOfCode(message->header.cmd), message->header.len, message->body, message);
    return;
  }
  const unsigned int h = le::U32(message->body, 0);
  const unsigned int n = le::U32(message->body, 12);
  unsigned short port = 0;
  // The length at 12 has 32 bits here, so it must be checked before strnlen or the send uses it.
  if (!AnswerPort(h, port) || !NoticeDataFits(message, 16, n)) return;
  // The client is told the name of its answer file, which is its own.
  const char* area = reinterpret_cast<const char*>(message->body + 16);
  const std::size_t nameLength = ::strnlen(area, n);
  // Handed over only if the result is 0 and a zero byte ends the name within its n bytes. A name
  // that fills all n bytes gives nameLength == n and may be cut off. The notice is sent either
  // way.
  if (le::U32(message->body, 4) == 0 && nameLength < n) HandOverAnswerFile(h, std::string(area, nameLength));
  bool ok = SendMcdMainNtPjlfrs(PrinterOfHandle(h), n, h, port, 0, le::U32(message->body, 4), message->body + 16);
  NSDK_LOGF(debug, "isOk = %d", ok ? 1 : 0);
}

// The printer's answer always stands in the notice itself, from 12 on, so there is no file to read
// or hand over as in NtPjlrs.
void SdkMainMessageReceive::NtMcrs(qdata_* message) {
  if (!NoticeLength(message, 12)) return;
  const unsigned int h = le::U32(message->body, 0);
  const unsigned int n = le::U16(message->body, 8);
  unsigned short p = PrinterOfHandle(h);
  unsigned short port = 0;
  if (!CheckRecvCondition_PrinterH(p, h, HostOfHandle(h), true)) return;
  if (!GetOpenHostPort(p, HostOfHandle(h), port)) {
    NSDK_LOGF(error, "GetOpenHostPort error. uiIfPort = %d", port);
    return;
  }
  // Checked last, so a notice for a host that is no longer admitted is dropped without a record
  // about its size.
  if (!NoticeDataFits(message, 12, n)) return;
  bool ok = SendMcdMainNtMcrs(p, static_cast<unsigned short>(n), h, port, 0, le::U32(message->body, 4),
                              message->body + 12);
  NSDK_LOGF(debug, "isOk = %d", ok ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The automatic-change setting

bool SdkMainMessageReceive::SetAutoChangeToIniFile(unsigned int value) {
  const std::string path = nsdk::names::InstallFile("QX770.INI");
  NSDK_LOGF(trace, "%s PRNAUTOCHNG=%u", path.c_str(), value);
  try {
    boost::property_tree::ptree tree;
    struct stat st {};
    // Only a missing file may start from an empty tree. Any other failure to look at, read or
    // parse it throws before the write; going on would replace all the settings with this single
    // key.
    if (::stat(path.c_str(), &st) == 0) {
      std::string text, error;
      if (!orvane::file::ReadWhole(path, text, error)) throw std::runtime_error(error);
      std::istringstream in(text);
      boost::property_tree::ini_parser::read_ini(in, tree);
    } else if (errno == ENOENT) {
      NSDK_LOGF(error, "%s file not found.", "QX770.INI");
    } else {
      throw std::runtime_error(std::string("QX770.INI: ") + std::strerror(errno));
    }
    char key[64];
    std::snprintf(key, sizeof key, "%s.%s", "SDKMAIN", "PRNAUTOCHNG");
    // The dot separates section and key, so the value lands under [SDKMAIN] as PRNAUTOCHNG. An
    // existing value is replaced, a missing section or key is created.
    tree.put(boost::property_tree::ptree::path_type(key, '.'), value);
    std::ostringstream out;
    // Written to a string first, so an error of the ini writer leaves the file untouched.
    boost::property_tree::ini_parser::write_ini(out, tree);
    std::string error;
    if (!orvane::file::WriteWhole(path, out.str(), error)) throw std::runtime_error(error);
    return true;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "SetAutoChangeToIniFile: %s", e.what());
    return false;
  }
}
