// The request handler object: set-up, the dispatch table, the admission
// checks, the replies and notices to clients and the messages to the
// printers' job and USB threads.
#include "SdkMainMessageReceive.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "CPrinterOpenInformation.h"
#include "CommonMethod.h"
#include "CommonUtility.h"
#include "SdkJobManagement.h"
#include "SdkMainCommon.h"
#include "SdkMainExit.h"
#include "SdkMainMessageTbl.h"
#include "SdkUsbCommDriverIF.h"
#include "filter_user.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

// One info-level line per message built: "--->(Port=%d) 0x%08X / " with the
// destination, the code and the length (upper half), then the key fields.
#define SEND_LOG(port, code, len, fmt, ...)                                                                  \
  NSDK_LOGF(info, "--->(Port=%d) 0x%08X / " fmt, static_cast<int>(port),                                  \
            (static_cast<unsigned int>(len) << 16) | static_cast<unsigned int>(code), __VA_ARGS__)

namespace {

// Neither this value nor the one below names an open host. ChangeMsgSequence returns at once for
// both, and SendToClient skips the host lookup and sends through a one-time sender.
constexpr unsigned int kNoHandle = 0;
constexpr unsigned int kBadHandle = 0xFFFFFFFFu;


}  // namespace

// ---------------------------------------------------------------------------
// Object

SdkMainMessageReceive::SdkMainMessageReceive(strIniFileInfo* pIni) {
  // A null settings pointer is allowed and behaves like a record of zeros, so the assignments
  // below need no null test of their own.
  strIniFileInfo zero{};
  const strIniFileInfo& s = pIni ? *pIni : zero;
  m_uiDevChkInterval = s.uiDevChkInterval;
  m_uiPrintNumMax = s.uiPrintNumMax;
  m_uiCancelBotton = s.uiCancelBotton;
  m_uiLongPrnMsg = s.uiLongPrnMsg;
  m_dLongPrnLength = s.dLongPrnLength;
  std::memcpy(m_sPjlFileName, s.sPjlFileName, sizeof m_sPjlFileName);
  // The copy takes the whole array whether or not it holds a zero byte, so the last byte is forced
  // to zero. A name that fills the array loses its last character.
  m_sPjlFileName[sizeof m_sPjlFileName - 1] = '\0';
  m_uiNotUseGetPrinterInfo = s.uiNotUseGetPrinterInfo;
  m_uiOffLineNoticeOnce = s.uiOffLineNoticeOnce;
}

// The utility belongs to this object and is deleted here, while the common object is handed back
// through Release. The slot and device arrays are left alone because Initialize merely borrows
// them.
SdkMainMessageReceive::~SdkMainMessageReceive() {
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
}

// The result comes from InitializeComponentLinks alone. When the print path's user cannot be
// found, that is logged and m_PrintPathUser stays empty, but set-up still counts as done. Until
// this has returned true, MessageProc dispatches no message to a handler.
bool SdkMainMessageReceive::Initialize(void* pPrnOpenInfo, void* pDeviceInfo) {
  m_pPrnOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  m_bInitialize = InitializeComponentLinks(pPrnOpenInfo, pDeviceInfo, "PrnOpenInfo is Null ", m_pCommonUtility,
                                           m_usMainPort, m_pSdkMainCommon, nsdk::log::Prefix(__FILE__, __func__));
  // The print path's user, for whom every printer keeps a host that no
  // other user's share reaches.
  FilterUserId printPath;
  std::string why;
  // Emptied first, so a repeated call cannot keep the user of an earlier one. It is filled below
  // only for a uid other than 0, since root has a host of its own.
  m_PrintPathUser.reset();
  if (!FilterUser(&printPath, &why)) {
    NSDK_LOGF(error, "the print path's user %s %s: no host is kept for it beside root's", printPath.name.c_str(),
              why.c_str());
  } else if (printPath.uid != 0) {
    m_PrintPathUser = static_cast<std::uint32_t>(printPath.uid);
    NSDK_LOGF(info, "the print path's user: %s (uid %u); each printer keeps a host for it", printPath.name.c_str(),
              static_cast<unsigned>(printPath.uid));
  }
  return m_bInitialize;
}

// Printer numbers start at 1 and the array at 0, so printer 3 is element 2. Null comes back for an
// invalid number or before Initialize has set the array. The mutex is not taken here; a caller
// that needs a steady slot must lock it.
CPrinterOpenInformation* SdkMainMessageReceive::Slot(unsigned int printerNo) {
  if (!m_pPrnOpenInfo || !ValidPrinter(printerNo)) return nullptr;
  return &m_pPrnOpenInfo[printerNo - 1];
}

// Uses the same numbering as Slot, so one printer number leads to the matching element in both
// arrays. It takes no lock either.
DeviceInfo* SdkMainMessageReceive::Device(unsigned int printerNo) {
  if (!m_pDeviceInfo || !ValidPrinter(printerNo)) return nullptr;
  return &m_pDeviceInfo[printerNo - 1];
}

// ---------------------------------------------------------------------------
// Dispatch

SdkMainMessageReceive::Handler SdkMainMessageReceive::GetHandler(unsigned short masked) {
  using R = SdkMainMessageReceive;
  // Pairs a code with a member function. The codes are compared after masking with MCD_MASK, so a
  // new row must hold the code in its masked form or it is never found.
  struct Route {
    unsigned short code;
    Handler handler;
  };
  // One line per message.
  static const Route kRoutes[] = {
      // client requests
      {MCD_MAIN_RQ_PRNOPEN, &R::RqPrnOpen},
      {MCD_MAIN_RQ_PRNCLOSE, &R::RqPrnClose},
      {MCD_MAIN_RQ_CLREVENT, &R::RqClrEvent},
      {MCD_MAIN_RQ_STAORDER, &R::RqStaOrder},
      {MCD_MAIN_RQ_ENDORDER, &R::RqEndOrder},
      {MCD_MAIN_RQ_PRNREQ, &R::RqPrnReq},
      {MCD_MAIN_RQ_SORTREQ, &R::RqSortReq},
      {MCD_MAIN_RQ_CANCEL, &R::RqCancel},
      {MCD_MAIN_RQ_PRNSTS, &R::RqPrnSts},
      {MCD_MAIN_RQ_SETDATE, &R::RqSetDate},
      {MCD_MAIN_RQ_GETDATE, &R::RqGetDate},
      {MCD_MAIN_RQ_CLOSECHK, &R::RqCloseChk},
      {MCD_MAIN_RQ_PRNCTRL, &R::RqPrintCtrl},
      {MCD_MAIN_RQ_SETLEFT, &R::RqSetLeft},
      {MCD_MAIN_RQ_SETDETAIL, &R::RqSetDetail},
      {MCD_MAIN_RQ_CHNGPRI, &R::RqChngPri},
      {MCD_MAIN_RQ_STAMNT, &R::RqStaMnt},
      {MCD_MAIN_RQ_ENDMNT, &R::RqEndMnt},
      {MCD_MAIN_RQ_PJLCMD, &R::RqPjlCmd},
      {MCD_MAIN_RQ_PJLFILE, &R::RqPjlFile},
      {MCD_MAIN_RQ_MCCMD, &R::RqMcCmd},
      {MCD_MAIN_RQ_PSAVERET, &R::RqPsaveRet},
      {MCD_MAIN_RQ_PREPAREPRINT, &R::RqPreparePrint},
      {MCD_MAIN_RQ_SETAUTOCHNG, &R::RqSetAutoChng},
      {MCD_MAIN_RQ_MCPREPARE, &R::RqMcPrepare},
      {MCD_MAIN_RQ_CHECK_ORDER, &R::RqCheckOrder},
      {MCD_MAIN_RQ_SNAP, &R::RqSnap},
      {MCD_MAIN_RQ_STAMNT_MD, &R::RequestStartMaintenanceMode},
      {MCD_MAIN_RQ_ENDMNT_MD, &R::RequestEndMaintenanceMode},
      {MCD_MAIN_RQ_PRNMANUCHNG, &R::RqPrnManuChng},
      {MCD_MAIN_RQ_FOLLOWORDER, &R::RqFollowOrder},
      // answers of the job thread
      {MCD_JOB_RS_PRMREQ, &R::RsPrnReq},
      {MCD_JOB_RS_SORTREQ, &R::RsSortReq},
      {MCD_JOB_RS_CANCEL, &R::RsCancel},
      {MCD_JOB_RS_PRNCTL, &R::RsPrintCtrl},
      {MCD_JOB_RS_PRECANCEL, &R::RsPreCancel},
      {MCD_JOB_RS_SNAP, &R::RsSnap},
      // answers of the USB side
      {MCD_USB_RS_SETDATE, &R::RsSetDate},
      {MCD_USB_RS_GETDATE, &R::RsGetDate},
      {MCD_USB_RS_SETLEFT, &R::RsSetLeft},
      {MCD_USB_RS_PJLCMD, &R::RsPjlCmd},
      {MCD_USB_RS_PJLFILE, &R::RsPjlFile},
      {MCD_USB_RS_MCCMD, &R::RsMcCmd},
      {MCD_USB_RS_ERRLST, &R::RsErrLst},
      {MCD_USB_RS_CHGDEV, &R::RsChgDev},
      {MCD_USB_RS_PSAVERET, &R::RsPsaveRet},
      {MCD_USB_RS_STAMNT, &R::RsStaMnt},
      {MCD_USB_RS_ENDMNT, &R::RsEndMnt},
      {MCD_USB_RS_PRINTCANCEL, &R::RsPrintCancel},
      {MCD_USB_RS_UNCAPCANCEL, &R::RsUncapCancel},
      // notices of the job thread
      {MCD_JOB_NT_ERROR, &R::NtJobError},
      {MCD_JOB_NT_CMPLT, &R::NtJobCmplt},
      {MCD_JOB_NT_MISMATCTH, &R::NtJobMismatch},
      {MCD_JOB_NT_EXECUTE_DIVIDE_JOB, &R::NtExecuteDivideJob},
      {MCD_JOB_NT_END_DIVIDE_JOB, &R::NtEndDivideJob},
      // notices of the USB side
      {MCD_USB_NT_ERROR, &R::NtUsbError},
      {MCD_USB_NT_CHGSTS, &R::RsPrintCancelChgSts},  // during a print cancel
      {MCD_USB_NT_CMPLT, &R::NtUsbCmplt},
      {MCD_USB_NT_PJLRS, &R::NtPjlrs},
      {MCD_USB_NT_PJLFRS, &R::NtPjlfrs},
      {MCD_USB_NT_MCRS, &R::NtMcrs},
      // notice of the print driver
      {MCD_PD_NT_DRIVERCHK, &R::NtPDriverChk},
  };
  // The first matching row wins, so a second row with the same code would have no effect. A code
  // without a row gives null, and MessageProc then skips the call and goes on to the release step.
  for (const Route& r : kRoutes)
    if (r.code == masked) return r.handler;
  return nullptr;
}

// Runs one message through its handler. When `release` is true the body and the message are
// deleted once the handler has returned, so both must have come from new, and a handler must copy
// whatever it wants to keep. When it is false the dispatched message stays with the caller.
void SdkMainMessageReceive::MessageProc(qdata_* message, bool release) {
  if (!HasMessageAndBody(message, nsdk::log::Prefix(__FILE__, __func__))) return;
  unsigned short code = message->header.cmd;
  unsigned short masked = code & MCD_MASK;
  // Tested ahead of m_bInitialize so that the process can be ended even when set-up has failed.
  if (masked == MCD_MAIN_NT_FORCETERM) {
    // Close every open device and end the process at once.
    delete[] message->body;
    delete message;
    EndOrvaneProcess(0);
  }
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    return;
  }
  NSDK_LOGF(info, "Message Code = 0x%04x", code);
  NSDK_LOGF(debug, "uiDataLen = %d uiPrintNo = %d uiMsgCode = 0x%x", message->header.len, (code >> 8) & 0xF, masked);
  if (Handler handler = GetHandler(masked)) (this->*handler)(message);
  if (release) {
    delete[] message->body;
    delete message;
  }
}

// Notes that a reply has gone to a host: its sequence state becomes `state` and its timer goes
// back to 0. The senders below call this after sending. It takes the slot mutex, which is not
// recursive, so neither it nor those senders may be called with that mutex held.
void SdkMainMessageReceive::ChangeMsgSequence(unsigned int printerHandle, unsigned int state, unsigned short replyCode) {
  if (printerHandle == kNoHandle || printerHandle == kBadHandle) return;
  unsigned int printerNo = PrinterOfHandle(printerHandle);
  unsigned int hostNo = HostOfHandle(printerHandle);
  NSDK_LOGF(debug, "hPrinter=%d", printerHandle);
  NSDK_LOGF(debug, "in_uiPrinterNo = %d, in_uiHostNo = %d", printerNo, hostNo);
  if (!m_pDeviceInfo || !ValidHost(hostNo)) {
    NSDK_LOGF(warning, "in_uiHostNo = %d", hostNo);
    return;
  }
  // Test and change happen under one lock, so no other holder of the mutex can start or end a wait
  // in between.
  std::lock_guard<std::mutex> g(Mutex());
  DeviceInfo& d = m_pDeviceInfo[printerNo - 1];
  // A status of 2 or more means the host still waits for the answer to another request. The four
  // side replies must not end that wait: with status 3, a MCD_MAIN_RS_SNAP reply leaves both
  // status and timer as they are, while MCD_MAIN_RS_PRNREQ sets the status to `state` and clears
  // the timer.
  bool waiting = d.SeqStatus[hostNo - 1] >= 2;
  bool sideReply = replyCode == MCD_MAIN_RS_PREPAREPRINT || replyCode == MCD_MAIN_RS_MCPREPARE ||
                   replyCode == MCD_MAIN_RS_CHECK_ORDER || replyCode == MCD_MAIN_RS_SNAP;
  if (waiting && sideReply) return;
  d.SeqTimer[hostNo - 1] = 0;
  d.SeqStatus[hostNo - 1] = state;
  NSDK_LOGF(trace, "uiDevIndex = %d, uiHstIndex = %d", printerNo - 1, hostNo - 1);
}

// ---------------------------------------------------------------------------
// Catch-up of newly opened hosts

long long SdkMainMessageReceive::MsUntilNextCatchUp() const {
  // Gives -1 when nothing is scheduled, 0 when an entry is already due, and otherwise the
  // milliseconds to the earliest one. With entries due at 1500 and 1200, the result is 200 at time
  // 1000 and 0 at time 1300. A caller must not take the -1 for a length of time.
  if (m_CatchUps.empty()) return -1;
  long long due = m_CatchUps.front().dueMs;
  for (const CatchUp& c : m_CatchUps) due = std::min(due, c.dueMs);
  long long left = due - nsdk::clk::Now();
  return left < 0 ? 0 : left;
}

// Works in two passes. Due entries are first moved out of the list and then sent, so a send that
// adds to m_CatchUps cannot upset the loop over it, and no entry is sent twice.
void SdkMainMessageReceive::RunDueCatchUps() {
  if (m_CatchUps.empty()) return;
  long long now = nsdk::clk::Now();
  std::vector<CatchUp> due;
  for (auto it = m_CatchUps.begin(); it != m_CatchUps.end();) {
    // An entry due exactly now is taken, which agrees with MsUntilNextCatchUp giving 0 at that
    // moment. With a strict comparison, a caller that woke on time could find nothing to do.
    if (it->dueMs <= now) {
      due.push_back(*it);
      it = m_CatchUps.erase(it);
    } else {
      ++it;
    }
  }
  // The slot is looked up at this point and is null for an invalid printer number, so SendCatchUp
  // has to cope with that.
  for (const CatchUp& c : due) SendCatchUp(c.printerNo, c.hPrinter, Slot(c.printerNo), c.codes);
}

// ---------------------------------------------------------------------------
// Admission checks and host records

unsigned short SdkMainMessageReceive::PrinterThreadPort(unsigned short printerNo, bool usb) {
  // Common part of the two port getters below. It gives 0 for a printer without a slot, and the
  // getters pass that on unchanged. The port is read under the slot mutex, so a caller already
  // holding that mutex would block itself.
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) {
    NSDK_LOGF(error, "pClsPrnOpenInfo is NULL. uiPrinterNo = %d", printerNo);
    return 0;
  }
  std::lock_guard<std::mutex> g(Mutex());
  return usb ? slot->GetUsbCommunicationPortNo() : slot->GetJobManagementPortNo();
}

unsigned short SdkMainMessageReceive::GetUsbPortNo(unsigned short printerNo) {
  unsigned short port = PrinterThreadPort(printerNo, true);
  NSDK_LOGF(debug, "uiUsbPort = %d", port);
  return port;
}

unsigned short SdkMainMessageReceive::GetJobPortNo(unsigned short printerNo) {
  unsigned short port = PrinterThreadPort(printerNo, false);
  NSDK_LOGF(debug, "uiJobPort = %d", port);
  return port;
}

// Copies just allPrm out of the unit status; the other fields of `info` keep what the caller put
// there. On failure `info` is not touched at all.
bool SdkMainMessageReceive::GetPrinterState(unsigned short printerNo, VQSINFO_UALLPRN& info) {
  VQSSTR_UnitInfo unit{};
  if (!m_pCommonUtility || !m_pCommonUtility->GetUnitStatusInfo(printerNo, &unit)) {
    NSDK_LOGF(error, "GetPrintInfo error. printerNo = %d", printerNo);
    return false;
  }
  info.allPrm = unit.allPrm;
  return true;
}

bool SdkMainMessageReceive::GetSorterState(unsigned short printerNo) {
  if (!ValidPrinter(printerNo) || !m_pCommonUtility) return false;
  unsigned int sorter = 0;
  if (!m_pCommonUtility->GetSortStatus(printerNo, &sorter)) {
    NSDK_LOGF(error, "GetSortStatus error. printerNo = %d", printerNo);
    return false;
  }
  // False has two meanings here: the sorter status is 0, or it could not be read. A caller cannot
  // tell them apart from the result.
  return sorter != 0;
}

// Decides whether a request may act for the host it names. The number checks come first because
// the slot and its host record are then used as array elements, so Initialize must have set the
// slot array. The remaining checks compare the request with what that record holds now.
bool SdkMainMessageReceive::CheckRecvCondition_PrinterH(unsigned int printerNo, unsigned int hPrinter,
                                                        unsigned int hostNo, bool checkClose) {
  if (!ValidPrinter(printerNo)) {
    NSDK_LOGF(warning, "in_uiPrinterNo = %d", printerNo);
    return false;
  }
  if (!ValidHost(hostNo)) {
    NSDK_LOGF(warning, "in_uiHostNo = %d", hostNo);
    return false;
  }
  COpenHostInformation* host = Slot(printerNo)->GetOpenHostInfo(hostNo - 1);
  if (!host) {
    NSDK_LOGF(warning, "pClsOpenHostInfo = %p", static_cast<void*>(host));
    return false;
  }
  // A valid host number is not enough, because the record may by now belong to another client or
  // to none. Comparing the whole handle refuses a request that carries an outdated one.
  if (host->GetPrinterHandle() != hPrinter) {
    NSDK_LOGF(warning, "in_uiHPrinter = %d printHandle = %d", hPrinter, host->GetPrinterHandle());
    return false;
  }
  if (host->GetHostDllPort() == 0) {
    NSDK_LOGF(warning, "pClsOpenHostInfo->GetHostDllPort() = %d", host->GetHostDllPort());
    return false;
  }
  // With `checkClose` false, a host whose close flag is set still passes, which lets a caller
  // admit requests of a host that is closing. The flag is the one SetForceFlag writes.
  if (checkClose && host->GetCloseFlag()) {
    NSDK_LOGF(warning, "pClsOpenHostInfo->GetCloseFlag() = %d", 1);
    return false;
  }
  return true;
}

bool SdkMainMessageReceive::CheckRecvCondition_PrinterState(unsigned int printerNo, ChkRcvCnd_PStateType kind) {
  // Zeroed because GetPrinterState leaves it alone on failure, and the error line below prints
  // allPrm even then.
  VQSINFO_UALLPRN info{};
  if (!GetPrinterState(static_cast<unsigned short>(printerNo), info)) {
    NSDK_LOGF(error, "GetPrinterState error. printerNo = %d", printerNo);
    NSDK_LOGF(error, "State Error. pno=%d type=%d state=%d", printerNo, kind, info.allPrm);
    return false;
  }
  bool ok;
  // VQSINFO_SALLOFFLN fails both kinds, while VQSINFO_SALLBOOT passes PSTATE_ONLINE and fails
  // PSTATE_STARTED. A failed read or a kind not listed here refuses the request.
  switch (kind) {
    case PSTATE_ONLINE: ok = info.allPrm != VQSINFO_SALLOFFLN; break;
    case PSTATE_STARTED: ok = info.allPrm != VQSINFO_SALLBOOT && info.allPrm != VQSINFO_SALLOFFLN; break;
    default: ok = false; break;
  }
  if (!ok) NSDK_LOGF(error, "State Error. pno=%d type=%d state=%d", printerNo, kind, info.allPrm);
  return ok;
}

bool SdkMainMessageReceive::IsPrintUnpause(unsigned short printerNo, unsigned int hostNo) {
  if (!ValidPrinter(printerNo)) return false;
  // An invalid host number counts as not paused, so work that belongs to no host is not held back.
  // IsPrintUnpauseHost answers false in the same case; the two cannot be exchanged without
  // checking what the caller passes.
  if (!ValidHost(hostNo)) return true;
  return Slot(printerNo)->GetOpenHostInfo(hostNo - 1)->GetPrintPauseCount() == 0;
}

// The strict form: true requires a real host whose pause count is 0. Pauses are counted, so a host
// paused twice stays paused until its count has dropped by two.
bool SdkMainMessageReceive::IsPrintUnpauseHost(unsigned short printerNo, unsigned int hostNo) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo)) return false;
  return Slot(printerNo)->GetOpenHostInfo(hostNo - 1)->GetPrintPauseCount() == 0;
}

// What this sets is the host's close flag, the one CheckRecvCondition_PrinterH looks at when its
// `checkClose` is true. Invalid numbers are ignored without a log line.
void SdkMainMessageReceive::SetForceFlag(unsigned short printerNo, unsigned int hostNo, bool flag) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo)) return;
  std::lock_guard<std::mutex> g(Mutex());
  Slot(printerNo)->GetOpenHostInfo(hostNo - 1)->SetCloseFlag(flag);
}

// Clears the host's record in place under the slot mutex; the record itself stays in the slot. The
// unnamed handle argument is not compared with the record, so a caller must be sure that the host
// number still means the same client.
void SdkMainMessageReceive::DeleteOpenHost(unsigned short printerNo, unsigned int, unsigned int hostNo) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo)) return;
  std::lock_guard<std::mutex> g(Mutex());
  Slot(printerNo)->GetOpenHostInfo(hostNo - 1)->DeleteOpenHostInformation();
}

// True does not mean that maintenance is running. A host in maintenance mode itself gets true at
// once. Any other host gets true when the printer's mode can be read and is not
// enmMaintenaceMode_Maintenance. So while host 1 has the printer in maintenance, host 1 gets true
// and host 2, without the flag, gets false.
bool SdkMainMessageReceive::isPrintStatusMaintanance(unsigned short printerNo, unsigned int, unsigned int hostNo) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo)) {
    NSDK_LOGF(debug, "pClsOpenHostInfo is NULL.(host=%d)", hostNo);
    return false;
  }
  if (Slot(printerNo)->GetOpenHostInfo(hostNo - 1)->GetMaintenanceMode()) {
    NSDK_LOG(debug, "GetMaintenanceMode in pClsOpenHostInfo is true");
    return true;
  }
  enmMaintenaceMode mode = enmMaintenaceMode_Normal;
  if (!m_pCommonUtility->GetMaintenanceMode(printerNo, &mode)) {
    NSDK_LOGF(debug, "GetMaintenanceMode in Common is Fail.(printer = %d)", printerNo);
    return false;
  }
  // Reached only when this host's own flag is off, so the printer's maintenance mode was not
  // entered for this host and the answer is false.
  if (mode == enmMaintenaceMode_Maintenance) {
    NSDK_LOG(debug, "GetMaintenanceMode in Common is SDK_MAINTENACE_MODE");
    return false;
  }
  NSDK_LOG(debug, "GetMaintenanceMode in Common is SDK_NORMAL_MODE");
  return true;
}

// A port of 0 marks a record that no client can be reached through, and counts as failure. `port`
// is written only on success, so the caller's earlier value survives a false.
bool SdkMainMessageReceive::GetOpenHostPort(unsigned short printerNo, unsigned int hostNo, unsigned short& port) {
  if (!ValidPrinter(printerNo) || !ValidHost(hostNo)) return false;
  unsigned short p = Slot(printerNo)->GetOpenHostInfo(hostNo - 1)->GetHostDllPort();
  if (p == 0) return false;
  port = p;
  return true;
}

// Splits a handle into its two numbers. Both are stored before the host number is checked, so they
// are filled in even when the result is false. Either pointer may be null. The printer number is
// not checked here, so true vouches for the host number alone.
bool SdkMainMessageReceive::GetMassageHostInfo(unsigned int hPrinter, unsigned short* printerNo,
                                               unsigned int* hostNo) {
  unsigned short p = PrinterOfHandle(hPrinter);
  unsigned int h = HostOfHandle(hPrinter);
  if (printerNo) *printerNo = p;
  if (hostNo) *hostNo = h;
  if (!ValidHost(h)) {
    NSDK_LOGF(error, "invalid Host 0x%08X / uiHost=%d", hPrinter, h);
    return false;
  }
  NSDK_LOGF(trace, "PrinterNo=%08X / uiHost=%d", p, h);
  return true;
}

// An invalid printer number gives 0, the same value as a status of 0, so a caller that must tell
// them apart has to check the number first.
unsigned int SdkMainMessageReceive::GetPrinterStatus(unsigned short printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) {
    NSDK_LOGF(error, "Invalid uiPrinterNo. uiPrinterNo = %d", printerNo);
    return 0;
  }
  std::lock_guard<std::mutex> g(Mutex());
  return slot->GetPrinterStatus();
}

void SdkMainMessageReceive::SetPrinterStatus(unsigned short printerNo, unsigned int code) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) {
    NSDK_LOGF(error, "pClsPrnOpenInfo is NULL. uiPrinterNo = %d", printerNo);
    return;
  }
  // Status and hold count change under one lock, so no other holder of the mutex sees the new
  // status together with the count kept for the old one.
  std::lock_guard<std::mutex> g(Mutex());
  slot->SetPrinterStatus(code);
  slot->SetStatusHoldCount(0);
}

// True means that no firmware-update sequence is under way, that is, the status is 0. An unknown
// printer gives false, just as if a sequence were running, so it is refused rather than admitted.
bool SdkMainMessageReceive::CheckFWUpdteStatus(unsigned short printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  std::lock_guard<std::mutex> g(Mutex());
  return slot->GetFWUpdateStatus() == 0;
}

bool SdkMainMessageReceive::IgnoreMCErrorCode(unsigned int code) {
  // The fixed code is ignored whatever the message table says about it; any other code is ignored
  // when its display entry there is 0. The order also saves the table lookup for the fixed code.
  return code == 0xD001502Bu || SdkMainMessageTbl::GetInstance()->GetErrDisplay(code) == 0;
}

// To be called before a handler reads fixed offsets from the body. On false the refusal has
// already been handled, so the handler must return without sending a reply of its own, or the
// client could get two.
bool SdkMainMessageReceive::RequestLength(qdata_* message, unsigned int need) {
  if (message->header.len >= need) return true;
  NSDK_LOGF(error, "request 0x%04x too short: %d bytes, %d needed", message->header.cmd, message->header.len, need);
  RefuseRequest(message);
  return false;
}

// Does the same check for messages to which no reply is owed: a short one is logged and dropped.
// Using this for a client request would leave the client waiting for its answer.
bool SdkMainMessageReceive::NoticeLength(qdata_* message, unsigned int need) {
  if (message->header.len >= need) return true;
  NSDK_LOGF(error, "message 0x%04x too short: %d bytes, %d needed; dropped", message->header.cmd,
            message->header.len, need);
  return false;
}

// Answers a request that could not be carried out, using the length and result that
// ClientRefusalReply gives for its code. Codes for which that returns false get no answer. The
// reply body is zeroed, so fields behind the result and handle go out as 0; the length given must
// stay within its 36 bytes.
void SdkMainMessageReceive::RefuseRequest(qdata_* message) {
  unsigned short masked = message->header.cmd & MCD_MASK;
  unsigned int size = 0, result = 1;
  if (!ClientRefusalReply(masked, size, result)) return;
  // The body may be shorter than a handle, since this also runs for requests that failed the
  // length check. A 3-byte body gives handle 0, and a 4-byte one is read.
  unsigned int handle = message->header.len >= 4 ? le::U32(message->body, 0) : 0;
  // For these two codes the first word is not used as a handle. With 0 the reply goes straight to
  // the source port and no host's sequence is changed.
  if (masked == MCD_MAIN_RQ_PRNOPEN || masked == MCD_MAIN_RQ_SETAUTOCHNG) handle = 0;
  unsigned char body[36] = {};
  le::PutU32(body, 0, result);
  le::PutU32(body, 4, handle);
  // A reply has the code of its request with bit 0x4000 set, so a request 0x0005 would be answered
  // with 0x4005.
  unsigned short replyCode = static_cast<unsigned short>(masked | 0x4000);
  SEND_LOG(message->header.src, replyCode, size, "hPrinter=%d uiResult=%d", handle, result);
  if (!SendToClient(handle, message->header.src, replyCode, body, size))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  ChangeMsgSequence(handle, 1, replyCode);
}

// ---------------------------------------------------------------------------
// Replies and notices to client hosts

bool SdkMainMessageReceive::SendToClient(unsigned int hPrinter, unsigned short port, unsigned short code,
                                         unsigned char* body, unsigned int length) {
  unsigned int printerNo = PrinterOfHandle(hPrinter);
  unsigned int hostNo = HostOfHandle(hPrinter);
  COpenHostInformation* host = nullptr;
  if (hPrinter != kNoHandle && hPrinter != kBadHandle && ValidHost(hostNo) && Slot(printerNo)) {
    // The host's lasting sender is used only when its record still holds this very handle and
    // port. If the host has closed, or its place has gone to another client, a one-time sender
    // takes the message to the given port, and the new client's connection is left out of it.
    host = Slot(printerNo)->GetOpenHostInfo(hostNo - 1);
    if (host->GetPrinterHandle() != hPrinter || host->GetHostDllPort() == 0 || host->GetHostDllPort() != port)
      host = nullptr;
  }
  unsigned short rc;
  if (host) {
    rc = CommonMethod::SendSocketMessage(m_usMainPort, body, length, port, code, host->GetSender());
  } else {
    nsdk::ipc::Sender once;
    rc = CommonMethod::SendSocketMessage(m_usMainPort, body, length, port, code, once);
  }
  // SendSocketMessage reports success as 0, which is turned into true here and at the other places
  // that call it.
  return rc == 0;
}

// Builds a reply from 32-bit words. The callers give the result first and the handle second, the
// reverse of the notices, which start with the handle. `release` tells whether this reply ends the
// wait of its host.
bool SdkMainMessageReceive::SendReplyWords(unsigned short code, unsigned int hPrinter, unsigned short port,
                                           std::initializer_list<unsigned int> words, unsigned short len,
                                           bool release) {
  // Holds four words at most, and the loop does not check for more. The callers here pass two or
  // three; a longer list needs a larger array.
  unsigned char body[16] = {};
  std::size_t n = 0;
  for (unsigned int w : words) {
    le::PutU32(body, n, w);
    n += 4;
  }
  // `len` can shorten the reply but not lengthen it. Three words fill 12 bytes: a `len` of 8 drops
  // the third word, and a `len` of 20 still sends 12.
  bool ok = SendToClient(hPrinter, port, code, body, std::min<unsigned int>(len, static_cast<unsigned int>(n)));
  // Done even when the send has failed. Otherwise a client that could not be reached would leave
  // its host record waiting.
  if (release) ChangeMsgSequence(hPrinter, 1, code);
  return ok;
}

bool SdkMainMessageReceive::SendProcResMessage(unsigned short code, unsigned int hPrinter, unsigned short port,
                                               unsigned int result) {
  SEND_LOG(port, code, 8, "hPrinter=%d uiResult=%d", hPrinter, result);
  // The wait ends only for codes without the printer-thread bits 0x3000. A code 0x4005 gives 0 in
  // this test and releases the host, while 0x5005 gives 0x1000 and does not.
  return SendReplyWords(code, hPrinter, port, {result, hPrinter}, 8, (code & 0x3000) == 0);
}

bool SdkMainMessageReceive::SendMcdMainRsPrnOpen(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                                                 unsigned short port, unsigned int result) {
  unsigned char body[8];
  le::PutU32(body, 0, result);
  bool ok;
  if (hPrinter == kNoHandle || hPrinter == kBadHandle) {
    // A refused open: host 1 of the printer asked for, or no handle at all
    // for a printer number that names no printer.
    unsigned int shown = ValidPrinter(printerNo) ? ((static_cast<unsigned int>(printerNo) - 1) << 28) | 1u : 0u;
    // The number shown follows the usual build of a handle, with the printer number less one in
    // the top four bits and the host below. A refused open of printer 3 carries (2 << 28) | 1,
    // which is 0x20000001. It opens nothing; it merely tells which printer was meant.
    le::PutU32(body, 4, shown);
    SEND_LOG(port, MCD_MAIN_RS_PRNOPEN, sizeof body, "hPrinter=%d uiResult=%d", shown, result);
    nsdk::ipc::Sender once;
    ok = CommonMethod::SendSocketMessage(m_usMainPort, body, std::min<unsigned int>(len, sizeof body), port,
                                         MCD_MAIN_RS_PRNOPEN, once) == 0;
  } else {
    le::PutU32(body, 4, hPrinter);
    SEND_LOG(port, MCD_MAIN_RS_PRNOPEN, sizeof body, "hPrinter=%d uiResult=%d", hPrinter, result);
    ok = SendToClient(hPrinter, port, MCD_MAIN_RS_PRNOPEN, body, std::min<unsigned int>(len, sizeof body));
  }
  // For a refused open this does nothing, because hPrinter is still 0 or 0xFFFFFFFF there. A
  // successful open puts its new host into state 1, ready for a first request.
  ChangeMsgSequence(hPrinter, 1, MCD_MAIN_RS_PRNOPEN);
  return ok;
}

bool SdkMainMessageReceive::SendMcdMainRsStaOrder(unsigned short, unsigned short len, unsigned int hPrinter,
                                                  unsigned short port, unsigned int orderId, unsigned int result) {
  SEND_LOG(port, MCD_MAIN_RS_STAORDER, 12, "uiResult=%d hPrinter=0x%X orderId=%d", result, hPrinter, orderId);
  return SendReplyWords(MCD_MAIN_RS_STAORDER, hPrinter, port, {result, hPrinter, orderId}, len, true);
}

bool SdkMainMessageReceive::SendMcdMainRsEndOrder(unsigned short, unsigned short len, unsigned int hPrinter,
                                                  unsigned short port, unsigned int result) {
  SEND_LOG(port, MCD_MAIN_RS_ENDORDER, 8, "uiResult=%d hPrinter=0x%X", result, hPrinter);
  return SendReplyWords(MCD_MAIN_RS_ENDORDER, hPrinter, port, {result, hPrinter}, len, true);
}

bool SdkMainMessageReceive::SendMcdMainRsPrnReq(unsigned short, unsigned short len, unsigned int hPrinter,
                                                unsigned short port, unsigned int printId, unsigned int result) {
  SEND_LOG(port, MCD_MAIN_RS_PRNREQ, 12, "hPrinter=0x%X printId=%d result=%d", hPrinter, printId, result);
  return SendReplyWords(MCD_MAIN_RS_PRNREQ, hPrinter, port, {result, hPrinter, printId}, len, true);
}

bool SdkMainMessageReceive::SendMcdMainRsPrnSts(unsigned short, unsigned short len, unsigned int hPrinter,
                                                unsigned short port, unsigned int printStatus, unsigned int result) {
  SEND_LOG(port, MCD_MAIN_RS_PRNSTS, 12, "uiResult=%d hPrinter=0x%X printStatus=%d", result, hPrinter,
           printStatus);
  return SendReplyWords(MCD_MAIN_RS_PRNSTS, hPrinter, port, {result, hPrinter, printStatus}, len, true);
}

bool SdkMainMessageReceive::SendMcdMainRsGetDate(unsigned short, unsigned short len, unsigned int hPrinter,
                                                 unsigned short port, unsigned int result,
                                                 const unsigned char* dateInfo) {
  unsigned char body[36] = {};
  le::PutU32(body, 0, result);
  le::PutU32(body, 4, hPrinter);
  // The date record is 28 bytes and fills the body exactly, from offset 8 to 35. A null pointer,
  // as for a failed read, sends zeros in its place; any other pointer must have 28 readable bytes
  // behind it.
  if (dateInfo) std::memcpy(body + 8, dateInfo, 28);
  SEND_LOG(port, MCD_MAIN_RS_GETDATE, sizeof body, "hPrinter=%d uiResult=%d", hPrinter, result);
  bool ok = SendToClient(hPrinter, port, MCD_MAIN_RS_GETDATE, body, std::min<unsigned int>(len, sizeof body));
  ChangeMsgSequence(hPrinter, 1, MCD_MAIN_RS_GETDATE);
  return ok;
}

bool SdkMainMessageReceive::SendMcdMainRsCloseChk(unsigned short, unsigned short len, unsigned int hPrinter,
                                                  unsigned short port, unsigned int result) {
  SEND_LOG(port, MCD_MAIN_RS_CLOSECHK, 8, "hPrinter=%d uiResult=%d", hPrinter, result);
  return SendReplyWords(MCD_MAIN_RS_CLOSECHK, hPrinter, port, {result, hPrinter}, len, true);
}

bool SdkMainMessageReceive::SendMcdMainRsCheckOrder(unsigned short, unsigned short len, unsigned int hPrinter,
                                                    unsigned short port, unsigned int result) {
  SEND_LOG(port, MCD_MAIN_RS_CHECK_ORDER, 8, "hPrinter=0x%X result=%d", hPrinter, result);
  // The order check is admitted in every state but the first and does not
  // end the wait of its host.
  return SendReplyWords(MCD_MAIN_RS_CHECK_ORDER, hPrinter, port, {result, hPrinter}, len, false);
}

bool SdkMainMessageReceive::SendOrderResMessage(unsigned short code, unsigned short, unsigned int hPrinter,
                                                unsigned short port, unsigned int third, unsigned int result) {
  SEND_LOG(port, code, 12, "hPrinter=%d uiResult=%d", hPrinter, result);
  // The top hex digit of the code names its family. The four accepted digits are those with both
  // bits of 0x3000 clear, so this is the same rule as in SendProcResMessage: 0x4005 gives 4 and
  // releases the host, 0x6005 gives 6 and does not.
  unsigned int family = code >> 12;
  return SendReplyWords(code, hPrinter, port, {result, hPrinter, third}, 12,
                        family == 0x0 || family == 0x4 || family == 0x8 || family == 0xC);
}

// This reply has no handle, so no host record is looked up and no sequence state changes. The
// caller has to supply the port the request came from.
bool SdkMainMessageReceive::SendMcdMainRsPrnManuChng(unsigned short port, unsigned int result) {
  unsigned char body[4];
  le::PutU32(body, 0, result);
  SEND_LOG(port, MCD_MAIN_RS_PRNMANUCHNG, sizeof body, "uiResult=%d", result);
  nsdk::ipc::Sender once;
  return CommonMethod::SendSocketMessage(m_usMainPort, body, sizeof body, port, MCD_MAIN_RS_PRNMANUCHNG, once) == 0;
}

bool SdkMainMessageReceive::SendMcdMainNtCmplt(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                                               unsigned short port, unsigned int kind, unsigned int id,
                                               unsigned int result) {
  unsigned char body[36] = {};
  le::PutU32(body, 0, hPrinter);
  le::PutU32(body, 4, kind);
  le::PutU32(body, 8, printerNo);
  _SYSTEMTIME now{};
  GetLocalTime(&now);
  // The local time lies between the printer number and the id, so it must fit the 16 bytes from 12
  // to 27. A larger record would run into the id at 28, which is written afterwards.
  std::memcpy(body + 12, &now, sizeof now);
  le::PutU32(body, 28, id);
  le::PutU32(body, 32, result);
  SEND_LOG(port, MCD_MAIN_NT_CMPLT, sizeof body, "uiResult=%d hPrinter=0x%X", result, hPrinter);
  // No ChangeMsgSequence follows, unlike in the replies above: a completion notice answers no
  // request and must not end a wait the host may be in.
  return SendToClient(hPrinter, port, MCD_MAIN_NT_CMPLT, body, std::min<unsigned int>(len, sizeof body));
}

namespace {
// The text notices: u32 handle, printer number, reserved, result, length,
// the text and a closing zero byte.
std::unique_ptr<unsigned char[]> TextNotice(unsigned short printerNo, unsigned int n, unsigned int hPrinter,
                                            unsigned int reserved, unsigned int result, const unsigned char* text,
                                            unsigned int& size) {
  size = 0;
  // The size is 20 bytes of fixed fields, the text and one closing zero. A text of 5 bytes makes
  // 26: the text lies at 20 to 24 and the zero at 25. It is checked before any memory is taken.
  if (n + 21u > nsdk::ipc::kMaxBodySize) {
    NSDK_LOGF(error, "text of %u bytes does not fit a message", n);
    return nullptr;
  }
  // The empty parentheses zero the whole block, which is what supplies the closing zero. With
  // nothrow, a lack of memory gives null and the notice is dropped instead of an exception leaving
  // the handler.
  std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[n + 21u]());
  if (!body) {
    NSDK_LOG(error, "malloc error.");
    return nullptr;
  }
  le::PutU32(body.get(), 0, hPrinter);
  le::PutU32(body.get(), 4, printerNo);
  le::PutU32(body.get(), 8, reserved);
  le::PutU32(body.get(), 12, result);
  le::PutU32(body.get(), 16, n);
  // A null text is allowed: the length field still holds n and the text bytes stay zero.
  if (n > 0 && text) std::memcpy(body.get() + 20, text, n);
  size = n + 21u;
  return body;
}
}  // namespace

bool SdkMainMessageReceive::SendTextNotice(unsigned short code, unsigned short printerNo, unsigned int n,
                                           unsigned int hPrinter, unsigned short port, unsigned int reserved,
                                           unsigned int result, const unsigned char* text) {
  unsigned int size;
  auto body = TextNotice(printerNo, n, hPrinter, reserved, result, text, size);
  // Null means that the text was too long or memory ran out. TextNotice has logged the reason, so
  // nothing is added here.
  if (!body) return false;
  SEND_LOG(port, code, size, "hPrinter=%d uiResult=%d", hPrinter, result);
  return SendToClient(hPrinter, port, code, body.get(), size);
}

bool SdkMainMessageReceive::SendMcdMainNtPjlrs(unsigned short printerNo, unsigned short n, unsigned int hPrinter,
                                               unsigned short port, unsigned int reserved, unsigned int result,
                                               const unsigned char* text) {
  return SendTextNotice(MCD_MAIN_NT_PJLRS, printerNo, n, hPrinter, port, reserved, result, text);
}

// Its length is 32 bits wide, where the two sisters take 16 bits, so a file's answer may exceed
// 65535 bytes as far as kMaxBodySize allows. Narrowing the parameter would cut such lengths
// without notice.
bool SdkMainMessageReceive::SendMcdMainNtPjlfrs(unsigned short printerNo, unsigned int n, unsigned int hPrinter,
                                                unsigned short port, unsigned int reserved, unsigned int result,
                                                const unsigned char* text) {
  return SendTextNotice(MCD_MAIN_NT_PJLFRS, printerNo, n, hPrinter, port, reserved, result, text);
}

bool SdkMainMessageReceive::SendMcdMainNtMcrs(unsigned short printerNo, unsigned short n, unsigned int hPrinter,
                                              unsigned short port, unsigned int reserved, unsigned int result,
                                              const unsigned char* text) {
  return SendTextNotice(MCD_MAIN_NT_MCRS, printerNo, n, hPrinter, port, reserved, result, text);
}

// Although the code belongs to the MCD_MAIN group, the receiver is the job thread: it goes to the
// job port through the job-side sender, chosen by the `false` argument.
bool SdkMainMessageReceive::SendMcdMainNtForce(unsigned short printerNo, unsigned short jobPort,
                                               unsigned int hPrinter, unsigned int orderId, unsigned int forcePrint) {
  return SendWordsToThread(printerNo, MCD_MAIN_NT_FORCE, jobPort, {hPrinter, orderId, forcePrint}, 12, false,
                           nsdk::log::Format("uiForcePrint=%d", forcePrint));
}

bool SdkMainMessageReceive::SendNotify(unsigned short code, unsigned short printerNo, unsigned short port,
                                       unsigned int errorKind, nsdk::ipc::Sender& sender) {
  unsigned char body[4];
  le::PutU32(body, 0, errorKind);
  // Only the families of the printer threads carry the printer bits; the
  // printer-error notice goes out as 0x801F to whichever thread's port.
  if ((code & 0x3000) != 0 && ValidPrinter(printerNo)) code = nsdk::ipc::CodeForPrinter(code, printerNo);
  // Logged after the printer bits have been added, so the line shows the code as it is really
  // sent.
  SEND_LOG(port, code, sizeof body, "errorKind=%d", errorKind);
  return CommonMethod::SendSocketMessage(m_usMainPort, body, sizeof body, port, code, sender) == 0;
}

bool SdkMainMessageReceive::SendOrderMessage(unsigned short code, unsigned short printerNo, unsigned int hPrinter,
                                             unsigned short port, unsigned int orderId, nsdk::ipc::Sender& sender) {
  // The code sent carries the printer number, so a number that names no printer is refused before
  // CodeForPrinter sees it. SendNotify differs: it leaves the code unchanged and sends it all the
  // same.
  if (!ValidPrinter(printerNo)) return false;
  unsigned char body[8];
  le::PutU32(body, 0, hPrinter);
  le::PutU32(body, 4, orderId);
  code = nsdk::ipc::CodeForPrinter(code, printerNo);
  SEND_LOG(port, code, sizeof body, "hPrinter=%d orderId=%d", hPrinter, orderId);
  return CommonMethod::SendSocketMessage(m_usMainPort, body, sizeof body, port, code, sender) == 0;
}

bool SdkMainMessageReceive::SendPrintHMessage(unsigned short code, unsigned short printerNo, unsigned int hPrinter,
                                              unsigned short port) {
  unsigned char body[4];
  le::PutU32(body, 0, hPrinter);
  // One function serves both directions. Codes with a bit of 0x3000 go to a thread of the printer
  // and need a valid number; the others go to a client and afterwards put its host into `state` 1.
  if ((code & 0x3000) != 0) {
    if (!ValidPrinter(printerNo)) return false;
    code = nsdk::ipc::CodeForPrinter(code, printerNo);
    SEND_LOG(port, code, sizeof body, "hPrinter=%d", hPrinter);
    // Bit 0x1000 marks the job family, so its absence picks the USB sender: a 0x2xxx code goes out
    // on the USB side and a 0x1xxx code on the job side. `port` must belong to the same thread.
    nsdk::ipc::Sender& sender = SdkMainCommon::PrinterThreadSender(printerNo, (code & 0x1000) == 0);
    return SendToPrinterThread(printerNo, port, code, body, sizeof body, sender);
  }
  SEND_LOG(port, code, sizeof body, "hPrinter=%d", hPrinter);
  bool ok = SendToClient(hPrinter, port, code, body, sizeof body);
  ChangeMsgSequence(hPrinter, 1, code);
  return ok;
}

void SdkMainMessageReceive::SendNtLongPrn(qdata_* usbCmplt) {
  unsigned char body[24] = {};
  le::PutU32(body, 0, 0x50210003u);
  le::PutU32(body, 4, 1);
  // The event takes over the header of the completion message, and with it the source and the
  // printer bits, but has its own length and body. Both live on this function's stack, so
  // UpdateEventAndErrList must neither free them nor keep a pointer to them.
  qdata_ event;
  event.header = usbCmplt->header;
  event.header.len = sizeof body;
  event.body = body;
  event.internal = true;
  bool ok = UpdateEventAndErrList(&event, true, EventFactor_Sdk, nullptr);
  if (!ok) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

// ---------------------------------------------------------------------------
// Requests and notices to the job thread and the USB side

bool SdkMainMessageReceive::SendToPrinterThread(unsigned short, unsigned short port, unsigned short code,
                                                unsigned char* body, unsigned int length, nsdk::ipc::Sender& sender) {
  return CommonMethod::SendSocketMessage(m_usMainPort, body, length, port, code, sender) == 0;
}

// Common path for messages to a printer thread that are made of 32-bit words. `usb` selects the
// sender and has to agree with `port`, because nothing here compares the two. `fields` is finished
// text, which is why the log line is written directly and not through SEND_LOG.
bool SdkMainMessageReceive::SendWordsToThread(unsigned short printerNo, unsigned short baseCode, unsigned short port,
                                              std::initializer_list<unsigned int> words, unsigned int len, bool usb,
                                              const std::string& fields) {
  if (!ValidPrinter(printerNo)) return false;
  // Has room for eight words, and the loop does not check for more. The callers here pass three at
  // most.
  unsigned char body[32] = {};
  unsigned int n = 0;
  for (unsigned int w : words) {
    le::PutU32(body, n, w);
    n += 4;
  }
  unsigned short code = nsdk::ipc::CodeForPrinter(baseCode, printerNo);
  // As in SendReplyWords, the given length can cut words off the end but cannot send more than
  // were supplied.
  unsigned int length = std::min(len, n);
  NSDK_LOGF(info, "--->(Port=%d) 0x%08X / %s", port, (length << 16) | code, fields.c_str());
  return SendToPrinterThread(printerNo, port, code, body, length,
                             SdkMainCommon::PrinterThreadSender(printerNo, usb));
}

bool SdkMainMessageReceive::SendMcdJobRqPrnReq(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                                               unsigned short jobPort, unsigned int priority, unsigned int orderId,
                                               unsigned int printId, const MainRqPrnReqSend* request,
                                               const nsdk::ident::Rights& client) {
  if (!ValidPrinter(printerNo) || !request) return false;
  namespace j = job_prnreq;
  // The record for the client's rights comes on top of the fixed part, so that it can be added
  // below without a second buffer.
  unsigned char body[j::kSize + nsdk::ident::kRightsRecordSize] = {};
  const auto* src = reinterpret_cast<const unsigned char*>(request);
  le::PutU32(body, j::kHandle, hPrinter);
  le::PutU32(body, j::kPriority, priority);
  le::PutU32(body, j::kOrderId, orderId);
  le::PutU32(body, j::kPrintId, printId);
  // Request bytes 8-423 (source type to the word before the remove flag)
  // and 428-443 (after it); the remove flag stays on this side.
  std::memcpy(body + j::kFromSourceType, src + 8, 424 - 8);
  // The two copies move 416 and 16 bytes by position, not by field name. A field added, removed or
  // resized in MainRqPrnReqSend would shift the contents without a compile error, so the offsets
  // here and in job_prnreq must be changed together with it.
  std::memcpy(body + j::kAfterRemoveFlag, src + 428, 444 - 428);
  // Widened to 64 bits so that the field has one size in the message, whatever the width of
  // time_t.
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::memcpy(body + j::kRequestTime, &now, sizeof now);
  unsigned short code = nsdk::ipc::CodeForPrinter(MCD_JOB_RQ_PRNREQ, printerNo);
  unsigned int length = std::min<unsigned int>(len, j::kSize);
  // Rights follow only for a client that is not the server itself, and only behind a body of full
  // length, since their place is fixed. The length grows by the record's size; without that the
  // record would be built but not sent.
  if (!client.server && length == j::kSize) {
    nsdk::ident::PutRights(body + j::kClientRights, client);
    length += nsdk::ident::kRightsRecordSize;
  }
  SEND_LOG(jobPort, code, length, "priority=%d hPrinter=0x%X orderId=%d printID=%d", priority, hPrinter, orderId,
           printId);
  return SendToPrinterThread(printerNo, jobPort, code, body, length,
                             SdkMainCommon::PrinterThreadSender(printerNo, false));
}

bool SdkMainMessageReceive::SendMcdJobRqEndExpRess(unsigned short printerNo, unsigned short len,
                                                   unsigned int hPrinter, unsigned short jobPort,
                                                   unsigned int orderId) {
  return SendWordsToThread(printerNo, MCD_JOB_RQ_ENDEXPRESS, jobPort, {hPrinter, orderId}, len, false,
                           nsdk::log::Format("hPrinter=0x%X orderId=%d", hPrinter, orderId));
}

bool SdkMainMessageReceive::SendMcdJobRqPrnCtl(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                                               unsigned short jobPort, unsigned int ctrl) {
  return SendWordsToThread(printerNo, MCD_JOB_RQ_PRNCTL, jobPort, {hPrinter, ctrl}, len, false,
                           nsdk::log::Format("hPrinter=%d ctrl=%d", hPrinter, ctrl));
}

bool SdkMainMessageReceive::SendMcdJobNtEndOrder(unsigned short printerNo, unsigned int hPrinter,
                                                 unsigned int orderId) {
  if (!ValidPrinter(printerNo)) return false;
  // Looks the job port up itself, unlike its neighbours, which get it from the caller. The lookup
  // takes the slot mutex, so this must not be called while holding it.
  return SendWordsToThread(printerNo, MCD_JOB_NT_ENDORDER, GetJobPortNo(printerNo), {hPrinter, orderId}, 8, false,
                           nsdk::log::Format("hPrinter=0x%X orderId=%d", hPrinter, orderId));
}

bool SdkMainMessageReceive::SendMcdUsbNtBuzzerControl(unsigned short printerNo, unsigned int hPrinter,
                                                      unsigned short usbPort) {
  if (!ValidPrinter(printerNo)) return false;
  unsigned char body[6];
  le::PutU32(body, 0, hPrinter);
  le::PutU16(body, 4, 1);
  // The printer's bits are 8 to 11 and count from 0, so printer 3 adds 0x0200 to the base code.
  // The valid-printer test above keeps the subtraction from going below 0.
  unsigned short code = static_cast<unsigned short>(MCD_USB_NT_BUZZERCONTROL | ((printerNo - 1u) << 8));
  SEND_LOG(usbPort, code, sizeof body, "hPrinter=%d", hPrinter);
  return SendToPrinterThread(printerNo, usbPort, code, body, sizeof body,
                             SdkMainCommon::PrinterThreadSender(printerNo, true));
}

bool SdkMainMessageReceive::SendMcdUsbRqSetDate(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                                                unsigned short usbPort, const unsigned char* dateInfo) {
  if (!ValidPrinter(printerNo)) return false;
  unsigned char body[32] = {};
  le::PutU32(body, 0, hPrinter);
  // The 28 date bytes follow the 4-byte handle and fill the 32-byte body exactly. A null pointer
  // leaves them zero.
  if (dateInfo) std::memcpy(body + 4, dateInfo, 28);
  unsigned short code = nsdk::ipc::CodeForPrinter(MCD_USB_RQ_SETDATE, printerNo);
  unsigned int length = std::min<unsigned int>(len, sizeof body);
  SEND_LOG(usbPort, code, length, "hPrinter=%d", hPrinter);
  return SendToPrinterThread(printerNo, usbPort, code, body, length,
                             SdkMainCommon::PrinterThreadSender(printerNo, true));
}

bool SdkMainMessageReceive::SendMcdUsbRqSetLeft(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                                                unsigned short usbPort, unsigned int remainPaper) {
  if (!ValidPrinter(printerNo)) return false;
  VQSSTR_PaperInfo paper{};
  // The printer expects the paper type along with the remaining amount, and the request names only
  // the amount. If the type cannot be read, nothing is sent and the caller has to report the
  // failure.
  if (!m_pCommonUtility->GetPaperInfo(printerNo, &paper)) {
    NSDK_LOG(error, "GetPaperInfo Error ");
    return false;
  }
  unsigned char body[9] = {};
  le::PutU32(body, 0, hPrinter);
  // The record is packed: one byte for the type at offset 4, then the amount at 5 to 8, 9 bytes in
  // all. Only the low byte of the paper type is sent, and the amount is not aligned, so the body
  // cannot be replaced by an ordinary struct.
  body[4] = static_cast<unsigned char>(paper.paperType & 0xFF);
  le::PutU32(body, 5, remainPaper);
  unsigned short code = nsdk::ipc::CodeForPrinter(MCD_USB_RQ_SETLEFT, printerNo);
  unsigned int length = std::min<unsigned int>(len, sizeof body);
  SEND_LOG(usbPort, code, length, "hPrinter=%d uiRemainPaper=%d", hPrinter, remainPaper);
  return SendToPrinterThread(printerNo, usbPort, code, body, length,
                             SdkMainCommon::PrinterThreadSender(printerNo, true));
}

bool SdkMainMessageReceive::SendMcdUsbRqSetDetail(unsigned short printerNo, unsigned short len,
                                                  unsigned int hPrinter, unsigned short usbPort, unsigned int buzzer,
                                                  unsigned int sleepTransitionTime) {
  return SendWordsToThread(printerNo, MCD_USB_RQ_SETDETAIL, usbPort, {hPrinter, buzzer, sleepTransitionTime}, len,
                           true,
                           nsdk::log::Format("hPrinter=%d uiBuzzer=%d uiSleepTransitionTime=%d", hPrinter, buzzer,
                                             sleepTransitionTime));
}

// Sends a few leading words followed by raw bytes to the USB side. The list must not be empty,
// because the log line reads its first word as the handle. A count above 0 with a null pointer is
// refused, while a count of 0 needs no data.
bool SdkMainMessageReceive::SendPassThrough(unsigned short printerNo, unsigned short baseCode,
                                            unsigned short usbPort, std::initializer_list<unsigned int> words,
                                            unsigned short n, const unsigned char* data) {
  if (!ValidPrinter(printerNo) || (n > 0 && !data)) return false;
  // The data begins right behind the words. Three words and 10 data bytes give 12 + 10 = 22 bytes,
  // with the data at offset 12.
  unsigned int fixed = static_cast<unsigned int>(words.size() * 4);
  unsigned int size = fixed + n;
  if (size > nsdk::ipc::kMaxBodySize) {
    NSDK_LOGF(error, "data of %u bytes does not fit a message", n);
    return false;
  }
  std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[size]());
  if (!body) {
    NSDK_LOG(error, "malloc error.");
    return false;
  }
  unsigned int at = 0;
  for (unsigned int w : words) {
    le::PutU32(body.get(), at, w);
    at += 4;
  }
  if (n > 0) std::memcpy(body.get() + fixed, data, n);
  unsigned short code = nsdk::ipc::CodeForPrinter(baseCode, printerNo);
  SEND_LOG(usbPort, code, size, "hPrinter=%d uiDataLen=%d", *words.begin(), n);
  return SendToPrinterThread(printerNo, usbPort, code, body.get(), size,
                             SdkMainCommon::PrinterThreadSender(printerNo, true));
}

bool SdkMainMessageReceive::SendMcdUsbRqPjlCmd(unsigned short printerNo, unsigned int hPrinter,
                                               unsigned short usbPort, unsigned int clientParam, unsigned short n,
                                               const unsigned char* data) {
  // The count is passed twice on purpose: the third word tells the receiver how long the data is,
  // and the argument after the list tells SendPassThrough how much to copy.
  return SendPassThrough(printerNo, MCD_USB_RQ_PJLCMD, usbPort, {hPrinter, clientParam, n}, n, data);
}

bool SdkMainMessageReceive::SendMcdUsbRqMcCmd(unsigned short printerNo, unsigned int hPrinter, unsigned short usbPort,
                                              unsigned int clientParam, unsigned short n, const unsigned char* data) {
  return SendPassThrough(printerNo, MCD_USB_RQ_MCCMD, usbPort, {hPrinter, clientParam, n}, n, data);
}

bool SdkMainMessageReceive::SendMcdUsbRqPjlFile(unsigned short printerNo, unsigned int hPrinter,
                                                unsigned short usbPort, unsigned int clientParam, unsigned short n,
                                                const unsigned char* path, const nsdk::ident::Rights& client) {
  // Request kind 1: a client's file, read with the client's rights, which
  // follow the path.
  if (client.server)
    return SendPassThrough(printerNo, MCD_USB_RQ_PJLFILE, usbPort, {hPrinter, clientParam, 1, n}, n, path);
  // For a client other than the server, path and rights travel as one block. The fourth word still
  // holds the path's length alone, and that is how the rights are found: with four words and a
  // 20-byte path they start at 16 + 20 = 36.
  std::vector<unsigned char> data(std::size_t{n} + nsdk::ident::kRightsRecordSize, 0);
  if (n > 0) std::memcpy(data.data(), path, n);
  nsdk::ident::PutRights(data.data() + n, client);
  // The size is narrowed to 16 bits in the call below. Without this test a path near 65535 bytes
  // plus the rights record would wrap to a small number and most of the data would be lost.
  if (data.size() > 0xFFFF) return false;
  return SendPassThrough(printerNo, MCD_USB_RQ_PJLFILE, usbPort, {hPrinter, clientParam, 1, n},
                         static_cast<unsigned short>(data.size()), data.data());
}

bool SdkMainMessageReceive::SendMcdUsbRqPrepare(unsigned short printerNo, unsigned int hPrinter,
                                                unsigned short usbPort, unsigned char jobId, unsigned int rollWidth,
                                                unsigned short paperThickness, unsigned short imageQuality,
                                                unsigned short paperKind) {
  if (!ValidPrinter(printerNo)) return false;
  // A packed record of 17 bytes. The fields end at offset 14, so the last two bytes are sent as
  // zero.
  unsigned char body[17] = {};
  le::PutU32(body, 0, hPrinter);
  body[4] = jobId;
  le::PutU32(body, 5, rollWidth);
  le::PutU16(body, 9, paperThickness);
  le::PutU16(body, 11, imageQuality);
  le::PutU16(body, 13, paperKind);
  unsigned short code = nsdk::ipc::CodeForPrinter(MCD_USB_RQ_PREPARE, printerNo);
  SEND_LOG(usbPort, code, sizeof body, "hPrinter=0x%X jobId=%d RollWidth=%d imageQuality=%d paperKind=%d", hPrinter,
           jobId, rollWidth, imageQuality, paperKind);
  return SendToPrinterThread(printerNo, usbPort, code, body, sizeof body,
                             SdkMainCommon::PrinterThreadSender(printerNo, true));
}

bool SdkMainMessageReceive::SendUsbRqGetConf(unsigned short printerNo, unsigned short len, unsigned int hPrinter,
                                             unsigned short usbPort, unsigned int requestKind) {
  return SendWordsToThread(printerNo, MCD_USB_RQ_GETCONF, usbPort, {hPrinter, requestKind}, len, true,
                           nsdk::log::Format("hPrinter=%d uiRequestKind=%d", hPrinter, requestKind));
}

bool SdkMainMessageReceive::SendMcdUsbNtUncapStart(unsigned short printerNo, unsigned int hPrinter,
                                                   unsigned short usbPort) {
  if (!ValidPrinter(printerNo)) return false;
  unsigned short cleaning = 0;
  {
    // The lock covers the two questions and the setting of the flag, so the job's state cannot
    // change in between through another holder of the mutex. The block ends before the message is
    // built, so the lock is not held during the send.
    std::lock_guard<std::mutex> g(Mutex());
    SdkJobManagement* job = m_pDeviceInfo ? m_pDeviceInfo[printerNo - 1].pJobManagement : nullptr;
    if (job) {
      // Cleaning is asked for only when the threshold is reached and a cleaning job may begin now.
      // The decision is stored in the job management as 1 or 2 and sent to the USB side as 1 or 0,
      // so both sides act on the same answer. Without job management, 0 is sent and nothing is
      // stored.
      if (job->CheckCleaningJobThreshold() && job->IsEnableBeginCleaningJob()) {
        cleaning = 1;
        job->SetForceCleaningJob(1);
      } else {
        job->SetForceCleaningJob(2);
      }
    }
  }
  unsigned char body[6];
  le::PutU32(body, 0, hPrinter);
  le::PutU16(body, 4, cleaning);
  unsigned short code = nsdk::ipc::CodeForPrinter(MCD_USB_NT_UNCAPSTART, printerNo);
  SEND_LOG(usbPort, code, sizeof body, "hPrinter=%d cleaning=%d", hPrinter, cleaning);
  return SendToPrinterThread(printerNo, usbPort, code, body, sizeof body,
                             SdkMainCommon::PrinterThreadSender(printerNo, true));
}

bool SdkMainMessageReceive::SendUsbRqUncapCancel(unsigned short printerNo, unsigned int hPrinter) {
  if (!ValidPrinter(printerNo)) return false;
  // The USB port is fetched here under the slot mutex, so the caller must not hold it. The handle
  // is the whole body, 4 bytes.
  return SendWordsToThread(printerNo, MCD_USB_RQ_UNCAPCANCEL, GetUsbPortNo(printerNo), {hPrinter}, 4, true,
                           nsdk::log::Format("hPrinter=%d", hPrinter));
}

void SdkMainMessageReceive::SendMcdJobRqPreCancelAfterCleaningJob(unsigned int printerNo) {
  if (!m_pDeviceInfo || !ValidPrinter(printerNo)) return;
}
