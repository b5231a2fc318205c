/*
 * Runs a state machine per printer, kept as a status number in the printer's slot. The checker
 * thread visits the slots in turn with Mutex() held, and CheckPrinter acts on the current status:
 * one status starts a child program for a step, the following one polls it, and its exit code
 * together with the printer's machine state selects what comes next. A second child is the dialog,
 * which gets its texts and times through a small display file per printer. Initialize has to
 * succeed before Run, which otherwise returns at once. The step methods take no lock themselves
 * and rely on their caller holding it.
 */
#include "SdkMainFWUpdateCheck.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainDeviceCheck.h"
#include "SdkMainFileUtil.h"
#include "SdkMainMessageTbl.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_process.h"

namespace {

// Print-engine states in which no set-up step starts.
constexpr unsigned int kBusyPeStatus[5] = {10003, 10004, 10007, 10023, 10046};
// What a set-up step is, for the due checks.
constexpr unsigned int kDueBackup = 1;
constexpr unsigned int kDueVersionFit = 2;
constexpr unsigned int kDueAutoExchange = 4;
constexpr unsigned int kDueDateSet = 8;
// Mode of the display files.
constexpr mode_t kDispFileMode = 0644;

// 2 and 9 count as ready, 5 and 6 as an error. A value in neither group means the printer has not
// settled, and the callers then leave things as they are and look again on the next pass.
bool Ready(unsigned int mcStatus) { return mcStatus == 2 || mcStatus == 9; }
bool InError(unsigned int mcStatus) { return mcStatus == 5 || mcStatus == 6; }

// Builds 20 bytes from five 32-bit words, low byte first whatever the host's byte order. nowTime
// starts at offset 12, so 30 minutes is stored there as 1E 00 00 00.
std::string Serialize(const FWUpdateDispData& d) {
  const std::uint32_t words[5] = {d.mCode1, d.mCode2, d.maxTime, d.nowTime, d.eCode};
  std::string out(20, '\0');
  for (int w = 0; w < 5; ++w)
    for (int b = 0; b < 4; ++b) out[static_cast<std::size_t>(4 * w + b)] = static_cast<char>(words[w] >> (8 * b));
  return out;
}

bool SameRecord(const FWUpdateDispData& a, const FWUpdateDispData& b) {
  return a.mCode1 == b.mCode1 && a.mCode2 == b.mCode2 && a.maxTime == b.maxTime && a.nowTime == b.nowTime &&
         a.eCode == b.eCode;
}

}  // namespace

SdkMainFWUpdateCheck::SdkMainFWUpdateCheck() {
  // A negative time marks that no ink wait is running; CheckInkAnswerWait tests for it.
  for (nsdk::clk::Millis& at : m_InkSentAt) at = -1;
}

SdkMainFWUpdateCheck::~SdkMainFWUpdateCheck() {
  if (m_pPrinterOpenInfo) {
    for (unsigned int p = 1; p <= kPrinterMax; ++p) {
      std::lock_guard<std::mutex> g(Mutex());
      CPrinterOpenInformation* slot = Slot(p);
      if (slot->GetGorvath() != 0) {
        DestroyDlgWindow(p);
        slot->SetGorvath(0);
      }
      // A Tavelin step still running is left to finish on its own; one that
      // has ended is reaped.
      const pid_t tavelin = slot->GetFWUpdateTavelinHandle();
      int status = 0;
      // With WNOHANG, waitpid gives the pid back just for a child that has ended, so the handle of
      // a running step stays in the slot.
      if (tavelin > 0 && ::waitpid(tavelin, &status, WNOHANG) == tavelin) slot->SetFWUpdateTavelinHandle(0);
    }
  }
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
}

bool SdkMainFWUpdateCheck::Initialize(void* pPrnOpenInfo, strIniFileInfo* pIni, void* pDeviceInfo) {
  // Each call below stands to the left of `&& ok`, so it runs even after an earlier failure and
  // one start logs all the problems. The result lands in m_bInitialize, which Run tests.
  bool ok = true;
  m_pPrinterOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  if (!m_pPrinterOpenInfo) {
    NSDK_LOG(error, "PrinerOpenInfo is Null ");
    ok = false;
  }
  const std::string prefix = nsdk::log::Prefix(__FILE__, __func__);
  ok = OpenOwnStoreAccess(m_pCommonUtility, prefix) && ok;
  CommonUtility ini;
  ini.Initialize(nsdk::names::InstallFile("QX770.INI").c_str());
  // 0 (or missing) is the default of 30 minutes; a negative value cannot be
  // a duration and counts as missing.
  const int minutes = ini.GetIntIniFileValue("SDKOPTION", "AUTO_VERSION_FIT_TIME");
  m_uiAutoVersionFitTime = minutes <= 0 ? 30 : static_cast<std::uint32_t>(minutes);
  ok = CreateOwnMainCommon(m_pSdkMainCommon, pPrnOpenInfo, pDeviceInfo, prefix) && ok;
  m_pIniFileInfo = pIni;
  // Has to follow CreateOwnMainCommon, because the path is asked from m_pSdkMainCommon; without
  // that object the path stays empty.
  GetMaintenanceAplPath();
  m_bInitialize = ok;
  return ok;
}

unsigned int SdkMainFWUpdateCheck::WaitForReady(unsigned int intervalMs, unsigned int limitMs) {
  return WaitForReadyFlag(m_bReadyFlag.Flag(), intervalMs, limitMs);
}

void SdkMainFWUpdateCheck::Run() {
  NSDK_LOG(trace, "start");
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    return;
  }
  m_bReadyFlag.Set(true);
  for (;;) {
    // A pass that leaves some printer with a non-zero status is followed by a pause of 25 ms
    // instead of 1000, so running steps are polled quickly and an idle server rarely wakes.
    const bool busy = CheckAllPrinters();
    // Clearing the ready flag (the server's stop) ends the pause at once.
    if (!m_bReadyFlag.Pause(busy ? 25 : 1000)) return;
  }
}

bool SdkMainFWUpdateCheck::CheckAllPrinters() {
  bool busy = false;
  if (!m_pPrinterOpenInfo) return false;
  for (unsigned int p = 1; p <= kPrinterMax; ++p) {
    // The guard lives for one turn of the loop, so other threads can get the mutex between two
    // printers. Within a turn it is held throughout, including the wait for a killed child.
    std::lock_guard<std::mutex> g(Mutex());
    CheckPrinter(p);
    CheckDisplayErrorMsg(p);
    // Read after the checks, so a sequence that this very pass started already shortens the pause.
    if (Status(p) != 0) busy = true;
  }
  return busy;
}

// ---------------------------------------------------------------------------
// Helpers

CPrinterOpenInformation* SdkMainFWUpdateCheck::Slot(unsigned int printerNo) {
  // Printer numbers start at 1 and the slots form an array: printer 1 is element 0. A number
  // outside 1 to kPrinterMax would point outside the array.
  return m_pPrinterOpenInfo + (printerNo - 1);
}

unsigned int SdkMainFWUpdateCheck::Status(unsigned int printerNo) { return Slot(printerNo)->GetFWUpdateStatus(); }

void SdkMainFWUpdateCheck::SetStatus(unsigned int printerNo, unsigned int status) {
  Slot(printerNo)->SetFWUpdateStatus(status);
}

bool SdkMainFWUpdateCheck::DialogRuns(unsigned int printerNo) { return Slot(printerNo)->GetGorvath() != 0; }

void SdkMainFWUpdateCheck::CloseDialog(unsigned int printerNo) {
  DestroyDlgWindow(printerNo);
  Slot(printerNo)->SetGorvath(0);
}

void SdkMainFWUpdateCheck::SetMessage(unsigned int printerNo, std::uint32_t code) {
  FWUpdateDispData& d = m_DispData[printerNo - 1];
  // Once the failure text is set it stays until DeleteDispFile clears the record. After a failed
  // backup, for instance, the next step's kMsgStepStarted is dropped here and the dialog goes on
  // showing the failure.
  if (d.mCode1 == kMsgStepFailed) return;
  d.mCode1 = code;
  WriteDispFile(printerNo);
}

void SdkMainFWUpdateCheck::SetNowTime(unsigned int printerNo, std::uint32_t minutes) {
  m_DispData[printerNo - 1].nowTime = minutes;
  WriteDispFile(printerNo);
}

void SdkMainFWUpdateCheck::StartRemainTime(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  // A remaining time other than 0 means the countdown is already under way, so a later step of the
  // same sequence carries on with the time left instead of starting again from the full value.
  if (slot->GetFWUpdateRemainTime() != 0) return;
  slot->SetFWUpdateRemainTime(m_uiAutoVersionFitTime);
  slot->SetFWUpdateUpdCounter(kCountStepMs);
  m_uiCountStartTime[printerNo - 1] = CPrinterOpenInformation::NowMs();
}

void SdkMainFWUpdateCheck::SendClosingComplete(unsigned int printerNo) {
  // The check sits here so that callers can report completion without first testing whether the
  // notice applies.
  if (m_pSdkMainCommon->CheckExecuteClosingProcess(printerNo, 11))
    m_pSdkMainCommon->SendNtClosingProcess(printerNo, enmSdkClosingProcess_Complete);
}

void SdkMainFWUpdateCheck::EndSequence(unsigned int printerNo) {
  Slot(printerNo)->SetSetupPrinterType(4);
  // The temporary file survives a sequence in which a step failed while the file existed, as
  // m_bKeepAutoExchangeFile records; otherwise it is deleted with the sequence's end.
  if (m_pSdkMainCommon->CheckTempAutoExchangeFile(printerNo) && !m_bKeepAutoExchangeFile[printerNo - 1])
    m_pSdkMainCommon->DeleteTempAutoExchangeFile(printerNo);
}

bool SdkMainFWUpdateCheck::Due(unsigned int printerNo, unsigned int kind) {
  return m_pSdkMainCommon->CheckExecuteFWUpdate(printerNo, m_pIniFileInfo, kind, 1);
}

bool SdkMainFWUpdateCheck::MachineStatus(unsigned int printerNo, unsigned int& mcStatus) {
  strPrinterStateType* record = m_pCommonUtility->GetPrintInfo(printerNo);
  // Without a record mcStatus is left untouched, so callers must test the result before they use
  // it.
  if (!record) return false;
  mcStatus = record->transInfo;
  return true;
}

std::uint32_t SdkMainFWUpdateCheck::NextRemainTime(std::uint32_t remain) {
  // Takes off 5 minutes but stops at 5: 30 gives 25, 10 gives 5, and 5 stays 5. The signed 64-bit
  // difference keeps a small value from wrapping: 3 gives -2, and so 5.
  const std::int64_t next = static_cast<std::int64_t>(remain) - 5;
  return next < 5 ? 5u : static_cast<std::uint32_t>(next);
}

// ---------------------------------------------------------------------------
// The steps

void SdkMainFWUpdateCheck::CheckPrinter(unsigned int printerNo) {
  const unsigned int i = printerNo - 1;
  const unsigned int status = Status(printerNo);
  // Cleared in all other statuses, so a 12 that comes from a failed start or a failed version fit
  // does not carry an old mark, and CheckStoppedByPrinterError leaves it alone.
  if (status != 12) m_bStoppedByPrinterError[i] = false;
  if (status != 14) m_InkSentAt[i] = -1;
  auto errorToShow = [&] {
    return m_pSdkMainCommon->CheckOccurError(printerNo) && !m_pSdkMainCommon->CheckExecuteApp(printerNo);
  };
  // When the start is refused, nothing more happens in this pass. Either the status is unchanged
  // and the next pass asks again, or CheckPossibleStartFWUpdate has already moved it to 0 or 12.
  auto start = [&](unsigned int next, const char* command) {
    if (CheckPossibleStartFWUpdate(printerNo)) StartPrinterSetup(printerNo, next, command, "", "");
  };
  // With everything due, and still due when asked, the order is 2-3 backup, 4-5 fwverup, 6-7
  // autoexchange, 10-11 dateset, 8-9 printerreset, then 0. The reset comes after the date although
  // its number is lower. With just the date due after the version fit, the path is 5, 10, 11, 0.
  switch (status) {
    case 0:
      m_bKeepAutoExchangeFile[i] = false;
      if (errorToShow()) StartDispPrinterError(printerNo, 19);
      break;
    case 1:
      if (errorToShow()) StartDispPrinterError(printerNo, 20);
      break;
    case 2: start(3, "backup"); break;
    case 3:
      UpdatePrinterSetupStatus(printerNo, [&] { return Due(printerNo, kDueVersionFit) ? 4u : 0u; });
      break;
    case 4: start(5, "fwverup"); break;
    case 5:
      UpdatePrinterSetupStatus(printerNo, [&] {
        // Asked before the date, so the exchange goes first when both are due; status 7 then asks
        // for the date again.
        if (Due(printerNo, kDueAutoExchange)) return 6u;
        return Due(printerNo, kDueDateSet) ? 10u : 0u;
      });
      break;
    case 6: start(7, "autoexchange"); break;
    case 7:
      UpdatePrinterSetupStatus(printerNo, [&] { return Due(printerNo, kDueDateSet) ? 10u : 8u; });
      break;
    case 8: start(9, "printerreset"); break;
    case 9: UpdatePrinterSetupStatus(printerNo, [] { return 0u; }); break;
    case 10: start(11, "dateset"); break;
    case 11:
      // The reset belongs to the exchange: a date set without an exchange due ends the sequence
      // here.
      UpdatePrinterSetupStatus(printerNo, [&] { return Due(printerNo, kDueAutoExchange) ? 8u : 0u; });
      break;
    case 12: CheckStoppedByPrinterError(printerNo); break;
    case 13:
      if (CheckPossibleStartFWUpdate(printerNo)) StartSendPjlFile(printerNo, 14);
      break;
    case 14: CheckInkAnswerWait(printerNo); break;
    case 15: CheckCompleteSendPjlFile(printerNo); break;
    case 16:
      // The closing backup is reached from 15 without passing through 0, so the mark of an earlier
      // sequence is cleared here as well.
      m_bKeepAutoExchangeFile[i] = false;
      start(17, "backup");
      break;
    case 17: UpdatePrinterSetupStatus(printerNo, [] { return 0u; }); break;
    // Entered after a failed closing backup; the dialog is closed one pass later, not in the pass
    // that wrote the failure text.
    case 18:
      CloseDialog(printerNo);
      SetStatus(printerNo, 0);
      break;
    case 19:
      if (!errorToShow()) EndDispPrinterError(printerNo, 0);
      break;
    case 20:
      if (!errorToShow()) EndDispPrinterError(printerNo, 1);
      break;
    default:
      break;
  }
}

// Tells whether a step may start now, and a refusal can also change the status. Maintenance mode
// gives the sequence up (0) and a machine error parks it in 12, while an order in progress, a
// missing record, a busy engine or an unsettled printer just means asking again on the next pass.
bool SdkMainFWUpdateCheck::CheckPossibleStartFWUpdate(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (slot->GetOrderFlag()) return false;
  strPrinterStateType* record = m_pCommonUtility->GetPrintInfo(printerNo);
  if (!record) return false;
  for (unsigned int word : record->pe.peStatus)
    for (unsigned int busy : kBusyPeStatus)
      if (word == busy) return false;
  const unsigned int mcStatus = record->transInfo;
  if (Ready(mcStatus)) {
    enmMaintenaceMode mode = enmMaintenaceMode_Normal;
    // A mode that cannot be read counts as normal, so it does not block the step.
    if (!m_pCommonUtility->GetMaintenanceMode(printerNo, &mode)) mode = enmMaintenaceMode_Normal;
    if (mode != enmMaintenaceMode_Maintenance) return true;
    // The printer is in maintenance mode: the sequence is given up.
    const unsigned int status = Status(printerNo);
    // 13 and 16 belong to the closing process. No later status will report its end once the
    // sequence is dropped, so the notice goes out here.
    if (status == 13 || status == 16) SendClosingComplete(printerNo);
    CloseDialog(printerNo);
    SetStatus(printerNo, 0);
    return false;
  }
  if (InError(mcStatus)) {
    // Written before the dialog is created, so that a newly started dialog already finds the error
    // text in its file.
    SetMessage(printerNo, kMsgErrorAtStart);
    const unsigned int status = Status(printerNo);
    if (DialogRuns(printerNo)) {
      SetStatus(printerNo, 12);
    } else if (CreateDlgWindow(printerNo, 0) > 0) {
      SetStatus(printerNo, 12);
    } else {
      NSDK_LOGF(error, "CreateFWUpdateWindow error pno = %d", printerNo);
      SetStatus(printerNo, 0);
      return false;
    }
    // The mark lets CheckStoppedByPrinterError end this stop once the printer is ready again, and
    // the saved status tells it whether a closing process still has to be reported complete.
    m_bStoppedByPrinterError[printerNo - 1] = true;
    m_uiStoppedAt[printerNo - 1] = status;
  }
  return false;
}

void SdkMainFWUpdateCheck::StartPrinterSetup(unsigned int printerNo, unsigned int next, const char* command,
                                             const char* param1, const char* param2) {
  // The dialog comes first: if it cannot be created, the step is not started and the status falls
  // back to 0. A dialog left open by the previous step is used again.
  if (!DialogRuns(printerNo) && CreateFWUpdateWindow(printerNo) <= 0) {
    NSDK_LOGF(error, "CreateFWUpdateWindow error pno = %d", printerNo);
    SetStatus(printerNo, 0);
    return;
  }
  if (StartTavelinComamnd(printerNo, command, param1, param2) != 0) {
    SetStatus(printerNo, 12);
    SetMessage(printerNo, kMsgNotStarted);
    return;
  }
  SetStatus(printerNo, next);
  // Has to come before SetNowTime below, which shows the remaining time that this call may just
  // have set.
  StartRemainTime(printerNo);
  SetMessage(printerNo, kMsgStepStarted);
  SetNowTime(printerNo, Slot(printerNo)->GetFWUpdateRemainTime());
}

// Polls the running step and moves the status on. nextStatus is called after the step has ended,
// not when it starts, so its due checks answer for that moment; a result of 0 ends the sequence.
void SdkMainFWUpdateCheck::UpdatePrinterSetupStatus(unsigned int printerNo,
                                                    const std::function<unsigned int()>& nextStatus) {
  const unsigned int i = printerNo - 1;
  CPrinterOpenInformation* slot = Slot(printerNo);
  // 0 is success, -1 means still running or the printer not settled, and other values are a
  // failure, either 1 or the child's own exit code.
  const int r = CheckFWUpdateComplete(printerNo);
  const unsigned int status = Status(printerNo);
  if (r == 0) {
    // Both backups, the ordinary one (3) and the one at closing (17), record their time, and they
    // do so on success alone.
    if (status == 3 || status == 17) {
      m_pSdkMainCommon->WriteRegisterTimingFile(printerNo, static_cast<long>(std::time(nullptr)));
      if (status == 17) SendClosingComplete(printerNo);
    }
    const unsigned int next = nextStatus();
    if (next == 0) {
      CloseDialog(printerNo);
      EndSequence(printerNo);
    }
    SetStatus(printerNo, next);
    return;
  }
  if (r == -1) {
    // Still running: the countdown of the remaining time shown.
    const std::uint32_t now = CPrinterOpenInformation::NowMs();
    const std::uint32_t counter = slot->GetFWUpdateUpdCounter();
    // While the counter is above 0 a pass merely takes off the time since the previous one. From
    // 40 with passes 25 ms apart it goes to 15, then to 0 (not -10), and the third pass lowers the
    // minutes shown and restarts the counter.
    if (counter != 0) {
      // The difference is taken modulo 2^32, so it stays right when the millisecond clock wraps:
      // from FFFFFFF0 to 0000000A (hex) gives 26.
      const std::int64_t left =
          static_cast<std::int64_t>(counter) - static_cast<std::uint32_t>(now - m_uiCountStartTime[i]);
      slot->SetFWUpdateUpdCounter(left > 0 ? static_cast<std::uint32_t>(left) : 0u);
      m_uiCountStartTime[i] = now;
      return;
    }
    const std::uint32_t remain = NextRemainTime(slot->GetFWUpdateRemainTime());
    if (DialogRuns(printerNo)) {
      SetNowTime(printerNo, remain);
      NSDK_LOGF(debug, "[%d] UpdateMessage(%d)", printerNo, remain);
    }
    slot->SetFWUpdateUpdCounter(kCountStepMs);
    slot->SetFWUpdateRemainTime(remain);
    m_uiCountStartTime[i] = now;
    return;
  }
  // The step failed.
  if (status == 3 || status == 7 || status == 9 || status == 11) {
    // Remembered now, because EndSequence may run several steps later and would otherwise delete
    // the file.
    if (m_pSdkMainCommon->CheckTempAutoExchangeFile(printerNo)) m_bKeepAutoExchangeFile[i] = true;
    const unsigned int next = nextStatus();
    if (next != 0) {
      if (DialogRuns(printerNo)) {
        SetMessage(printerNo, kMsgStepFailed);
        SetNowTime(printerNo, slot->GetFWUpdateRemainTime());
      }
      SetStatus(printerNo, next);
    } else {
      CloseDialog(printerNo);
      EndSequence(printerNo);
      SetStatus(printerNo, 0);
    }
    return;
  }
  if (status == 17) {
    if (DialogRuns(printerNo)) {
      SetMessage(printerNo, kMsgStepFailed);
      SetNowTime(printerNo, slot->GetFWUpdateRemainTime());
    }
    // Completion is reported for a failed backup too, so the closing process is not held up by it;
    // the register timing is not written in this case.
    SendClosingComplete(printerNo);
    SetStatus(printerNo, 18);
    return;
  }
  // The firmware version fit failed: the sequence stops here.
  if (DialogRuns(printerNo)) {
    // Written directly and not through SetMessage, which would keep the failure text of an earlier
    // step. Exit code 20 gives kMsgFitFailed20 with eCode 20; a code without a text of its own,
    // such as 1, gives kMsgNotStarted with eCode 1.
    FWUpdateDispData& d = m_DispData[i];
    d.mCode1 = r == 11 ? kMsgFitFailed11 : r == 12 ? kMsgFitFailed12 : r == 20 ? kMsgFitFailed20 : kMsgNotStarted;
    d.eCode = static_cast<std::uint32_t>(r);
    WriteDispFile(printerNo);
  }
  SetStatus(printerNo, 12);
}

// Judges a step in two stages. First the child must have ended with code 0; then the printer
// itself must report ready. The second stage may take many passes, during which the handle is 0
// and the waitpid part is skipped.
int SdkMainFWUpdateCheck::CheckFWUpdateComplete(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  const pid_t pid = slot->GetFWUpdateTavelinHandle();
  int ret = -1;
  if (pid > 0) {
    int waitStatus = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &waitStatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Without an exit status the outcome is unknown, so the step counts as failed with 1.
    if (r < 0) {
      NSDK_LOGF(error, "waitpid: %s", std::strerror(errno));
      ret = 1;
    } else if (r == 0) {
      // Still running, but no step may last longer than twice the time
      // the sequence is given.
      const nsdk::clk::Millis limit = 2 * static_cast<nsdk::clk::Millis>(m_uiAutoVersionFitTime) * 60000;
      // m_StepStart is set anew for each child, so the limit applies to one step and not to the
      // whole sequence. With the default of 30 minutes it is 2 * 30 * 60000 = 3600000 ms, one
      // hour.
      if (nsdk::clk::Now() - m_StepStart[printerNo - 1] <= limit) return -1;
      NSDK_LOGF(error, "(%d) Tavelin ran longer than %lld ms; it is ended and the step fails", printerNo,
                static_cast<long long>(limit));
      KillTavelin(printerNo, pid);
      ret = 1;
    } else if (WIFSIGNALED(waitStatus)) {
      NSDK_LOGF(error, "(%d) Tavelin ended by signal %d; the step fails", printerNo, WTERMSIG(waitStatus));
      ret = 1;
    } else {
      const int code = WEXITSTATUS(waitStatus);
      NSDK_LOGF(trace, "(%d) WEXITSTATUS = %d", printerNo, code);
      // WEXITSTATUS yields 0 to 255, so a child's code cannot be mistaken for -1. Code 0 leaves
      // ret at -1, which leads on to the check of the printer's state.
      if (code != 0) ret = code;
    }
    // The child has been collected or cannot be waited for, so its pid must not be used again: the
    // system may give the number to another process.
    slot->SetFWUpdateTavelinHandle(0);
    if (ret != -1) {
      NSDK_LOGF(info, "(%d) ret = %d", printerNo, ret);
      return ret;
    }
  }
  unsigned int mcStatus = 0;
  if (!MachineStatus(printerNo, mcStatus)) return -1;
  slot->SetFWUpdateTavelinHandle(0);
  if (Ready(mcStatus)) {
    ret = 0;
  } else if (InError(mcStatus)) {
    NSDK_LOGF(debug, "(%d) Detect printer Error", printerNo);
    ret = 1;
  } else {
    return -1;  // the printer has not settled yet
  }
  NSDK_LOGF(info, "(%d) ret = %d", printerNo, ret);
  return ret;
}

void SdkMainFWUpdateCheck::KillTavelin(unsigned int printerNo, pid_t pid) {
  // The blocking wait below is entered only after SIGKILL was delivered, which a process cannot
  // catch or ignore. If the signal failed, an ended child is collected without waiting.
  if (::kill(pid, SIGKILL) != 0) {
    NSDK_LOGF(error, "(%d) kill(SIGKILL) error = [%d]", printerNo, errno);
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void SdkMainFWUpdateCheck::CheckStoppedByPrinterError(unsigned int printerNo) {
  const unsigned int i = printerNo - 1;
  if (!m_bStoppedByPrinterError[i]) return;
  unsigned int mcStatus = 0;
  // An error that has gone is not enough: the stop lasts until the printer reports 2 or 9.
  if (!MachineStatus(printerNo, mcStatus) || !Ready(mcStatus)) return;
  NSDK_LOGF(info, "[%d] the printer error is gone; the stopped set-up ends", printerNo);
  // These two starts were cut off before the closing process could be reported complete, so that
  // is made up for here.
  if (m_uiStoppedAt[i] == 13 || m_uiStoppedAt[i] == 16) SendClosingComplete(printerNo);
  CloseDialog(printerNo);
  m_bStoppedByPrinterError[i] = false;
  SetStatus(printerNo, 0);
}

void SdkMainFWUpdateCheck::StartSendPjlFile(unsigned int printerNo, unsigned int next) {
  if (!DialogRuns(printerNo) && CreateFWUpdateWindow(printerNo) <= 0) {
    NSDK_LOGF(error, "CreateFWUpdateWindow error pno = %d", printerNo);
    SendClosingComplete(printerNo);
    SetStatus(printerNo, 0);
    return;
  }
  // A refused send leaves the status as it was, so the next pass tries again; an accepted one
  // starts the clock that CheckInkAnswerWait reads.
  if (m_pSdkMainCommon->SendUsbRqPjlFileReadInk(printerNo, m_pIniFileInfo)) {
    SetStatus(printerNo, next);
    m_InkSentAt[printerNo - 1] = nsdk::clk::Now();
    StartRemainTime(printerNo);
    SetMessage(printerNo, kMsgStepStarted);
  } else {
    SetMessage(printerNo, kMsgStepFailed);
  }
  SetNowTime(printerNo, Slot(printerNo)->GetFWUpdateRemainTime());
}

// Does not look for the answer itself but bounds the wait for it. As soon as the status is no
// longer 14, CheckPrinter resets the start time, so the next wait begins afresh.
void SdkMainFWUpdateCheck::CheckInkAnswerWait(unsigned int printerNo) {
  const unsigned int i = printerNo - 1;
  const nsdk::clk::Millis now = nsdk::clk::Now();
  if (m_InkSentAt[i] < 0) m_InkSentAt[i] = now;  // a wait this object did not start counts from now
  if (now - m_InkSentAt[i] < kInkAnswerWaitMs) return;
  NSDK_LOGF(error, "[%d] the ink reading was not answered within %lld ms; the closing process ends", printerNo,
            static_cast<long long>(kInkAnswerWaitMs));
  if (DialogRuns(printerNo)) {
    SetMessage(printerNo, kMsgStepFailed);
    SetNowTime(printerNo, Slot(printerNo)->GetFWUpdateRemainTime());
  }
  SendClosingComplete(printerNo);
  CloseDialog(printerNo);
  SetStatus(printerNo, 0);
}

void SdkMainFWUpdateCheck::CheckCompleteSendPjlFile(unsigned int printerNo) {
  // With a backup due, the completion notice is put off until status 17 has finished; otherwise
  // the closing process is reported complete at once.
  if (m_pSdkMainCommon->CheckExecuteFWUpdate(printerNo, m_pIniFileInfo, kDueBackup, 2)) {
    SetStatus(printerNo, 16);
    return;
  }
  SendClosingComplete(printerNo);
  CloseDialog(printerNo);
  SetStatus(printerNo, 0);
}

void SdkMainFWUpdateCheck::StartDispPrinterError(unsigned int printerNo, unsigned int next) {
  if (!DialogRuns(printerNo) && CreateFWUpdateWindow(printerNo) <= 0) {
    NSDK_LOGF(error, "CreateFWUpdateWindow error pno = %d", printerNo);
    SetStatus(printerNo, 0);
    return;
  }
  // Set after the window is created, because CreateFWUpdateWindow passes the status found at that
  // moment to the dialog: 0 gives the show argument "0", 1 gives "1".
  SetStatus(printerNo, next);
  SetMessage(printerNo, kMsgPrinterError);
}

void SdkMainFWUpdateCheck::EndDispPrinterError(unsigned int printerNo, unsigned int next) {
  CloseDialog(printerNo);
  // `next` is the status from before the error was shown: 19 goes back to 0 and 20 to 1.
  SetStatus(printerNo, next);
}

void SdkMainFWUpdateCheck::CheckDisplayErrorMsg(unsigned int printerNo) {
  // Without a dialog there is nothing to show: the list is read only for one.
  if (!DialogRuns(printerNo)) return;
  unsigned int codes[16] = {};
  if (m_pCommonUtility->GetDwErrorCode(printerNo, codes)) DisplayError(printerNo, codes);
}

// Chooses the error code shown; a lower level takes precedence. If a level 4 code is shown and the
// list begins with level 2, the new one replaces it. The other way round, the shown code stays as
// long as it is among the 16 entries; after that the first entry follows, or 0 if its level is
// above 5.
void SdkMainFWUpdateCheck::DisplayError(unsigned int printerNo, const unsigned int* codes) {
  SdkMainMessageTbl* table = SdkMainMessageTbl::GetInstance();
  FWUpdateDispData& d = m_DispData[printerNo - 1];
  const unsigned int shown = d.mCode2;
  const unsigned int first = codes[0];
  const unsigned int firstIfSerious = table->GetErrLevel(first) <= 5 ? first : 0;
  unsigned int next;
  if (shown == 0) {
    next = firstIfSerious;
  } else if (table->GetErrLevel(shown) > table->GetErrLevel(first)) {
    next = first;
  } else {
    bool listed = false;
    for (int k = 0; k < 16; ++k) listed = listed || codes[k] == shown;
    next = listed ? shown : firstIfSerious;
  }
  // An unchanged code costs no file access, which matters because this runs on each pass while a
  // dialog is open.
  if (next == shown) return;
  d.mCode2 = next;
  WriteDispFile(printerNo);
}

// ---------------------------------------------------------------------------
// Tavelin, Gorvath and the display file

void SdkMainFWUpdateCheck::GetMaintenanceAplPath() {
  char path[PATH_MAX] = {};
  if (m_pSdkMainCommon) m_pSdkMainCommon->GetMaintenanceAplPath(path, sizeof path);
  m_strTavelinPath = path;
  NSDK_LOG(trace, "Tavelin path=" + m_strTavelinPath);
}

std::vector<std::string> SdkMainFWUpdateCheck::TavelinArguments(const std::string& program,
                                                               const std::string& devName,
                                                               const std::string& command, const std::string& param1,
                                                               const std::string& param2) {
  std::vector<std::string> args = {program, "/P", devName, "/F", command};
  // An empty parameter still takes two places, both empty, so the program gets the same number of
  // arguments each time. For a plain backup the list is program, /P, the device name, /F, backup
  // and four empty strings.
  for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"/P1", param1}, {"/P2", param2}}) {
    args.push_back(value.empty() ? "" : key);
    args.push_back(value);
  }
  return args;
}

int SdkMainFWUpdateCheck::StartTavelinComamnd(unsigned int printerNo, const char* command, const char* param1,
                                              const char* param2) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  const std::string devName = m_pSdkMainCommon->ReadDevName(slot->GetPrinterNo());
  const std::vector<std::string> args =
      TavelinArguments(m_strTavelinPath, devName, command ? command : "", param1 ? param1 : "", param2 ? param2 : "");
  NSDK_LOG(trace, "strCommand =" + args[0]);
  for (std::size_t k = 1; k < args.size(); ++k) NSDK_LOGF(trace, "strParam%zu =%s", k, args[k].c_str());
  int ret = 1;
  int execErrno = 0;
  const pid_t pid = nsdk::proc::Spawn(args, 1, &execErrno);
  if (pid < 0) {
    NSDK_LOG(error, "fork failed.");
  } else if (execErrno != 0) {
    // The program could not be run: its child has ended already.
    NSDK_LOGF(error, "execl failed. error no = %d path=%s", execErrno, args[0].c_str());
    int status = 0;
    // Collects the ended child at once; its pid is not stored in the slot, so no later pass would
    // do it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    slot->SetFWUpdateTavelinHandle(pid);
    // CheckFWUpdateComplete measures the step's time limit from here.
    m_StepStart[printerNo - 1] = nsdk::clk::Now();
    ret = 0;
  }
  NSDK_LOGF(trace, "(%d) ret = %d", printerNo, ret);
  return ret;
}

// Both times are put into the file before the program is started, so the dialog finds them on its
// first read.
int SdkMainFWUpdateCheck::CreateFWUpdateWindow(unsigned int printerNo) {
  FWUpdateDispData& d = m_DispData[printerNo - 1];
  d.maxTime = m_uiAutoVersionFitTime;
  WriteDispFile(printerNo);
  d.nowTime = m_uiAutoVersionFitTime;
  WriteDispFile(printerNo);
  return CreateDlgWindow(printerNo, Status(printerNo));
}

int SdkMainFWUpdateCheck::CreateDlgWindow(unsigned int printerNo, unsigned int status) {
  const std::string program = nsdk::names::InstallFile("bin/Gorvath.app/Contents/MacOS/Gorvath");
  const std::string number = std::to_string(printerNo);
  // The argument is "1" for statuses 1 to 12 and "0" for 0 and from 13 on, so the closing statuses
  // 13 and 16 start the dialog with "0".
  const std::string show = (status >= 1 && status <= 12) ? "1" : "0";
  NSDK_LOGF(trace, "[%d] strCommand = [%s] strParam = [%s] strIsShow = [%s] ", printerNo, program.c_str(),
            number.c_str(), show.c_str());
  int execErrno = 0;
  const pid_t pid = nsdk::proc::Spawn({program, number, show}, 1, &execErrno);
  if (pid < 0) {
    NSDK_LOG(error, "fork failed.");
  } else {
    NSDK_LOGF(info, "fork parent pid = [%d] ", static_cast<int>(pid));
    // A dialog that could not be run is recorded all the same: its ended
    // child is reaped when the dialog is closed.
    if (execErrno != 0) NSDK_LOGF(error, "execl failed. error no = %d path=%s", execErrno, program.c_str());
    Slot(printerNo)->SetGorvath(pid);
  }
  NSDK_LOGF(trace, "[%d] end", printerNo);
  // Callers test for a value above 0. A program that could not be run still returns its child's
  // pid, so just a failed fork counts as a failure.
  return pid;
}

void SdkMainFWUpdateCheck::DestroyDlgWindow(unsigned int printerNo) {
  CPrinterOpenInformation* slot = Slot(printerNo);
  const pid_t pid = slot->GetGorvath();
  if (pid > 0) {
    NSDK_LOGF(trace, "[%d] kill(SIGKILL)", printerNo);
    const bool signalled = ::kill(pid, SIGKILL) == 0;
    if (!signalled) NSDK_LOGF(error, "[%d] kill(SIGKILL) error = [%d]", printerNo, errno);
    // A child that took the signal is waited for; otherwise only an ended
    // one is collected, so the wait can never hang.
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, signalled ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) NSDK_LOGF(error, "waitpid: %s", std::strerror(errno));
    else NSDK_LOGF(trace, "[%d] Gorvath end", printerNo);
  }
  slot->SetGorvath(0);
  // Comes after the dialog has been ended, so its file is not taken away while it still runs.
  // Without a dialog the file and the record are cleared all the same.
  DeleteDispFile(printerNo);
}

std::string SdkMainFWUpdateCheck::DispFilePath(unsigned int printerNo) {
  char name[32];
  // The number is padded to two digits: printer 3 gets fwupddata03.dat.
  std::snprintf(name, sizeof name, "%s%02u.dat", "fwupddata", printerNo);
  return nsdk::names::InstallDir() + "/" + name;
}

void SdkMainFWUpdateCheck::WriteDispFile(unsigned int printerNo) {
  const unsigned int i = printerNo - 1;
  const std::string path = DispFilePath(printerNo);
  NSDK_LOGF(trace, "[%d] dispFile = [%s]", printerNo, path.c_str());
  const FWUpdateDispData& d = m_DispData[i];
  // A record equal to the last one written is skipped. A failed write does not update that copy,
  // so the next call with the same record tries again.
  if (m_bDispWritten[i] && SameRecord(d, m_DispWritten[i])) return;
  // Written under a temporary name and renamed: the dialog never reads half a record.
  std::string error;
  if (orvane::file::WriteWhole(path, Serialize(d), error, kDispFileMode)) {
    m_DispWritten[i] = d;
    m_bDispWritten[i] = true;
  } else {
    NSDK_LOGF(error, "[%d] display file not written: %s", printerNo, error.c_str());
  }
  NSDK_LOGF(trace, "[%d] mCode1[%08x] mCode2[%08x] maxTime[%d] nowTime[%d] eCode[%d]", printerNo, d.mCode1,
            d.mCode2, d.maxTime, d.nowTime, d.eCode);
}

void SdkMainFWUpdateCheck::DeleteDispFile(unsigned int printerNo) {
  const unsigned int i = printerNo - 1;
  const std::string path = DispFilePath(printerNo);
  NSDK_LOGF(trace, "[%d] dispFile = [%s]", printerNo, path.c_str());
  ::unlink(path.c_str());
  // Clearing the record also removes a failure text that SetMessage would otherwise keep. Clearing
  // the written mark makes the next record go to the file even if it equals the old one.
  m_DispData[i] = FWUpdateDispData{};
  m_bDispWritten[i] = false;
  NSDK_LOGF(trace, "[%d] end", printerNo);
}
