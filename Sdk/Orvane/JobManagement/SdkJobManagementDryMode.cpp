// The drying mode of a printer: when the job side asks the printer to dry,
// how long, and how it follows the drying through the main thread's notices
// and its own one-second polls.
//
// The state is an atomic word; the record is guarded by the drying lock,
// which next-print selection takes after the queue object's mutex (so the
// job thread never holds the drying lock while it asks the queues).
#include <algorithm>
#include <cstring>

#include "CommonUtility.h"
#include "SdkImageProcIF.h"
#include "SdkJobManagement.h"
#include "SdkJobMessageBodies.h"
#include "SdkJobMngLog.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"
#include "nsdk_clock.h"

namespace {

// Turns printed area and left-over seconds into a drying time and follows one drying through
// m_uiDryModeStatus: 0 no drying, 1 decided but waiting for a suitable printer state, 2 command
// sent, 3 drying under way. Polls, start and end notices and printer errors move the state on. A
// drying that never starts, or that a notice or an error ends early, leaves its unused seconds in
// uiRemainDryTime for the next calculation. Helpers that use m_DryModeInfo without locking rely on
// the caller holding m_dryMutex.
constexpr std::uint32_t kArea4R = 15504;         // mm2 of a 102 x 152 mm print
constexpr std::uint64_t kMaxDryTime = 1800;      // seconds
constexpr std::uint32_t kStartWaitMs = 2000;
constexpr std::uint32_t kPollMs = 1000;          // what one poll counts for

// A null body gives 0, which the error handlers take as level 4 or 5; a non-null body must hold at
// least four bytes.
std::uint32_t ErrorKind(const unsigned char* body) {
  MainNtPrnErr notice{};
  if (body) std::memcpy(&notice, body, sizeof notice);
  return notice.errorKind;
}

// A count-down of ms by one poll; true when it has run out.
bool CountDown(std::uint32_t& ms) {
  // The comparison keeps the unsigned count from wrapping: 2000 goes to 1000, then to 0, so the
  // second poll reports the end. A count already at 0 reports it at once.
  if (ms != 0) ms = ms > kPollMs ? ms - kPollMs : 0;
  return ms == 0;
}

}  // namespace

// Takes the drying lock itself, so it must not be called with m_dryMutex held: the mutex is not
// recursive.
DryModeInfo SdkJobManagement::CopyDryModeInfo() {
  std::lock_guard<std::mutex> g(m_dryMutex);
  return m_DryModeInfo;
}

// The callers here hold m_dryMutex, so the state changes together with the record; being atomic,
// it can still be read for logs and by the poll without the lock.
void SdkJobManagement::SetDryModeStatus(std::uint32_t state) {
  MNG_LOGF(trace, "[%d] -> [%d]", m_uiDryModeStatus.load(), state);
  m_uiDryModeStatus = state;
}

// True when it is cold and damp enough to dry. Both limits are inclusive: with thresholds 15 and
// 60, readings of 15 and 60 pass, while 16 or 59 fails. An unreadable record counts as false, so
// no area is counted and no drying starts.
bool SdkJobManagement::CheckTempAndHumidThreshold() {
  PrinterOperatingInfo ope{};
  CommonUtility* store = m_JobManagerInfo.pCommonUtility;
  if (!store || !store->GetPrinterOperatingInfo(m_uiPrinterNo, &ope)) {
    MNG_LOGF(error, "[%d] GetPrinterOperatingInfo Error", m_uiPrinterNo);
    return false;
  }
  const DryModeInfo& d = m_DryModeInfo;
  MNG_LOGF(trace, "[%d] DryMode Temp[%d][%d] Humid[%d][%d]", m_uiPrinterNo, ope.EnvironmentTemp,
           d.DryModeTempThreshold, ope.HeadHumidity, d.DryModeHumidThreshold);
  return ope.EnvironmentTemp <= d.DryModeTempThreshold && ope.HeadHumidity >= d.DryModeHumidThreshold;
}

// Works in tenths of a second and returns whole seconds, at most 1800. With 155040 mm2 (n = 10), a
// coefficient of 10, 30 per 4R and 5 s left over, t = 50 + 300 = 350, which gives 35 s if the
// threshold is 350 or less, and 0 otherwise.
std::uint32_t SdkJobManagement::CalcDryTime() {
  DryModeInfo& d = m_DryModeInfo;
  // In 64 bits: the printer's factors may be as large as 65535 each.
  const std::uint64_t n = d.uiTotalJobArea / kArea4R;
  const std::uint64_t t = std::uint64_t{d.uiRemainDryTime} * 10 +
                          std::uint64_t{d.DryModeCoefficientssForDryTime} * d.DryModeDryTimePer4R * n / 10;
  std::uint32_t result = 0;
  if (t >= d.DryModeTotalDryTimeThreshold) result = static_cast<std::uint32_t>(std::min(t / 10, kMaxDryTime));
  MNG_LOGF(trace, "[%d] DryMode DryTime[%d] RemainDryTime[%d] ", m_uiPrinterNo, result, d.uiRemainDryTime);
  return result;
}

// The sides come in tenths of a millimetre and are cut to whole millimetres: 1020 by 1520 adds 102
// * 152 = 15504 mm2, one 4R print. Prints made outside the climate limits add nothing.
void SdkJobManagement::CalcTotalJobArea(std::uint32_t a, std::uint32_t b) {
  if (!CheckTempAndHumidThreshold()) return;
  DryModeInfo& d = m_DryModeInfo;
  const std::uint32_t before = d.uiTotalJobArea;
  // The sum is formed in 64 bits and then capped, because a wrapped 32-bit total would make a long
  // run look like almost no printing.
  const std::uint64_t area = std::uint64_t{before} + std::uint64_t{b / 10} * (a / 10);
  d.uiTotalJobArea = static_cast<std::uint32_t>(std::min<std::uint64_t>(area, 0xFFFFFFFFu));
  MNG_LOGF(trace, "[%d] DryMode TotalJobArea [%d(4R_num[%d])] -> [%d(4R_num[%d])]", m_uiPrinterNo, before,
           before / kArea4R, d.uiTotalJobArea, d.uiTotalJobArea / kArea4R);
}

// On success this leaves the time in uiDryTime, where StartDryMode picks it up. The kinds match
// uiStartFactor: only kind 2, a print boundary, is refused under setting 1 or before enough 4R
// prints have been counted.
bool SdkJobManagement::CheckStartDryMode(std::uint32_t kind) {
  DryModeInfo& d = m_DryModeInfo;
  bool allowed = d.DryModeSetting != 0;
  if (kind == 2 && (d.DryModeSetting == 1 || d.uiTotalJobArea / kArea4R < d.DryModeJobDividedPrintNum))
    allowed = false;
  const bool climate = CheckTempAndHumidThreshold();
  const std::uint32_t time = CalcDryTime();
  // Reached even when the setting forbids drying, so a check that computes no time also drops the
  // left-over seconds.
  if (time == 0) {
    d.uiRemainDryTime = 0;
    return false;
  }
  if (allowed && climate) {
    d.uiDryTime = time;
    MNG_LOGF(trace, "[%d] DryModeType[%d] DryTime[%d]", m_uiPrinterNo, d.DryModeSetting, time);
    return true;
  }
  return false;
}

// Needs uiDryTime set by a successful CheckStartDryMode. The area and left-over seconds are
// already contained in that time, so they are cleared here to avoid being dried for twice; if the
// printer does not start, state 2 of the poll carries the time over.
void SdkJobManagement::StartDryMode() {
  DryModeInfo& d = m_DryModeInfo;
  if (SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil) util->MCStartDryModeSent(d.hPrinter, d.uiDryTime);
  d.uiRemainDryTime = 0;
  d.uiTotalJobArea = 0;
  d.uiStartWaitTime = kStartWaitMs;
  SetDryModeStatus(2);
}

// Rounds to the nearest second: 1499 ms left gives 1, 1500 ms gives 2, and less than 500 ms gives
// 0.
std::uint32_t SdkJobManagement::RemainDryTime() const {
  const DryModeInfo& d = m_DryModeInfo;
  // The steady clock: a change of the wall clock does not change it.
  const std::int64_t end = d.tStartTime + std::int64_t{d.uiDryTime} * 1000;
  const std::int64_t now = nsdk::clk::Now();
  return end > now ? static_cast<std::uint32_t>((end - now + 500) / 1000) : 0;
}

void SdkJobManagement::InternalEventByPolling() {
  MNG_LOGF(debug, "[%d] start", m_uiPrinterNo);
  SdkJobMngQueueObj* queue = m_JobManagerInfo.pJobMngQueueObj;
  const unsigned int state = m_uiDryModeStatus.load();
  switch (state) {
    case 0: {
      // The queues are asked before the drying lock is taken.
      const bool printingEmpty = !queue || queue->IsPrintingQueueEmpty();
      std::lock_guard<std::mutex> g(m_dryMutex);
      DryModeInfo& d = m_DryModeInfo;
      // The state is read again under the lock because it may have changed since the switch read
      // it.
      if (m_uiDryModeStatus.load() == 0 && d.bJobCounted && printingEmpty) {
        if (CheckStartDryMode(1)) {
          d.uiStartFactor = 1;
          SetDryModeStatus(1);
        }
        // Cleared whatever the check decided, so the idle check is not repeated on every poll,
        // only after bJobCounted is set again.
        d.bJobCounted = false;
      }
      break;
    }
    case 1: {
      CommonUtility* store = m_JobManagerInfo.pCommonUtility;
      const strPrinterStateType* record = store ? store->GetPrintInfo(m_uiPrinterNo) : nullptr;
      if (!record) {
        MNG_LOGF(error, "[%d] GetPaperInfo Fail.", m_uiPrinterNo);
        // The state stays 1, so the next poll tries again.
        return;
      }
      const std::uint32_t machine = record->transInfo;
      // In any other machine state the decision stands and the command waits for a later poll.
      if (machine != 2 && machine != 5 && machine != 6 && machine != 8) break;
      const bool waitEmpty = !queue || queue->IsPrintWaitQueueEmpty();
      std::lock_guard<std::mutex> g(m_dryMutex);
      DryModeInfo& d = m_DryModeInfo;
      // Drying at a print boundary with prints still waiting splits the job first. The pipeline's
      // divide flag is raised before the request and taken back if the request fails; drying
      // starts either way.
      if (d.uiStartFactor == 2 && !waitEmpty) {
        SdkImageProcIF* pipeline = m_JobManagerInfo.pImageProcManager;
        if (pipeline) pipeline->SetIsDivideMagFlag(true);
        SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
        if (!util || util->ExecuteJobDivideSent(d.hPrinter) != 0) {
          MNG_LOGF(error, "[%d] ExecuteJobDivideSent Fail.", m_uiPrinterNo);
          if (pipeline) pipeline->SetIsDivideMagFlag(false);
        }
      }
      StartDryMode();
      break;
    }
    case 2: {
      std::lock_guard<std::mutex> g(m_dryMutex);
      DryModeInfo& d = m_DryModeInfo;
      // With 2000 ms set by StartDryMode, the second poll in this state gives up unless the start
      // notice has moved the state to 3.
      if (CountDown(d.uiStartWaitTime)) {
        MNG_LOGF(info, "[%d] the printer did not start drying: %u s carried over", m_uiPrinterNo, d.uiDryTime);
        d.uiRemainDryTime = d.uiDryTime;
        d.uiStartFactor = 0;
        SetDryModeStatus(0);
      }
      break;
    }
    case 3: {
      std::lock_guard<std::mutex> g(m_dryMutex);
      DryModeInfo& d = m_DryModeInfo;
      // RequestStartDryMode allows twice the drying time. When that runs out the error is reported
      // and, unlike in state 2, no seconds are carried over.
      if (CountDown(d.uiEndWaitTime)) {
        MNG_LOGF(error, "[%d] the printer did not end drying in time", m_uiPrinterNo);
        if (SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil) util->JobNtErrorSent(kJobErrNoHandler);
        d.uiStartFactor = 0;
        SetDryModeStatus(0);
      }
      break;
    }
    default:
      MNG_LOGF(debug, "[%d] default", m_uiPrinterNo);
      break;
  }
  MNG_LOGF(debug, "[%d] end", m_uiPrinterNo);
}

// Reads the configuration before taking the lock and copies only the settings, so the area, the
// times and a drying under way are kept. If the read fails, the old settings stay and 1 is
// returned.
unsigned int SdkJobManagement::RequestChangeDryModeParam() {
  MNG_LOGF(trace, "[%d] Start. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  PrinterConfig config{};
  CommonUtility* store = m_JobManagerInfo.pCommonUtility;
  if (!store || !store->GetPrinterConfig(m_uiPrinterNo, &config)) {
    MNG_LOGF(error, "[%d] Get GetPrinterConfig Error ", m_uiPrinterNo);
    return 1;
  }
  {
    std::lock_guard<std::mutex> g(m_dryMutex);
    DryModeInfo& d = m_DryModeInfo;
    d.DryModeSetting = config.DryModeSetting;
    d.DryModeTempThreshold = config.DryModeTempThreshold;
    d.DryModeHumidThreshold = config.DryModeHumidThreshold;
    d.DryModeTotalDryTimeThreshold = config.DryModeTotalDryTimeThreshold;
    d.DryModeJobDividedPrintNum = config.DryModeJobDividedPrintNum;
    d.DryModeDryTimePer4R = config.DryModeDryTimePer4R;
    d.DryModeCoefficientssForDryTime = config.DryModeCoefficientssForDryTime;
  }
  MNG_LOGF(trace, "[%d] End. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  return 0;
}

// Handles the notice that drying has begun: from here the remaining time is measured from
// tStartTime, and the end timeout replaces the start timeout.
unsigned int SdkJobManagement::RequestStartDryMode() {
  MNG_LOGF(trace, "[%d] Start. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  {
    std::lock_guard<std::mutex> g(m_dryMutex);
    DryModeInfo& d = m_DryModeInfo;
    d.tStartTime = nsdk::clk::Now();
    d.uiStartWaitTime = 0;
    // Milliseconds for twice the drying time: 30 s gives 60000, or 60 polls. The cap of 1800 s in
    // CalcDryTime keeps the product within 32 bits.
    d.uiEndWaitTime = d.uiDryTime * 2000;
    SetDryModeStatus(3);
  }
  MNG_LOGF(trace, "[%d] End. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  return 0;
}

unsigned int SdkJobManagement::RequestEndDryMode() {
  MNG_LOGF(trace, "[%d] Start. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  std::lock_guard<std::mutex> g(m_dryMutex);
  DryModeInfo& d = m_DryModeInfo;
  d.uiEndWaitTime = 0;
  // An early end carries the rest over: 30 s ended after 20 s leaves 10, while a full drying
  // leaves 0.
  d.uiRemainDryTime = RemainDryTime();
  d.uiStartFactor = 0;
  SetDryModeStatus(0);
  MNG_LOGF(trace, "[%d] End. m_uiDryModeStatus[%d] RemainDryTime[%d] ", m_uiPrinterNo, m_uiDryModeStatus.load(),
           d.uiRemainDryTime);
  return 0;
}

// A printer error before the drying command went out (states 0 and 1): one
// of level 4 or 5 starts drying now, one of level 0 to 3 gives it up.
void SdkJobManagement::DryModeErrorBeforeStart(std::uint32_t kind) {
  DryModeInfo& d = m_DryModeInfo;
  if (kind != 0) {
    d.uiStartFactor = 0;
    SetDryModeStatus(0);
    return;
  }
  // Goes straight to the command without the wait of state 1, using the uiDryTime that the
  // caller's check has just stored.
  d.uiStartFactor = 3;
  d.bJobCounted = false;
  StartDryMode();
}

// A printer error after the drying command (states 2 and 3): one of level 0
// to 3 gives the drying up, carrying `remain` seconds over; one of level 4 or
// 5 lets prints go on while the printer dries.
void SdkJobManagement::DryModeErrorAfterStart(std::uint32_t kind, std::uint32_t remain) {
  DryModeInfo& d = m_DryModeInfo;
  if (kind == 0) {
    // The state and the timers stay as they are, so the drying still ends by its notice or its
    // timeout.
    d.uiStartFactor = 3;
    return;
  }
  d.uiRemainDryTime = remain;
  d.uiStartFactor = 0;
  d.uiStartWaitTime = 0;
  d.uiEndWaitTime = 0;
  SetDryModeStatus(0);
}

unsigned int SdkJobManagement::ProcNtPrnErrForStartErrDryModeNoStatus(unsigned char* body) {
  MNG_LOGF(trace, "[%d] Start. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  {
    std::lock_guard<std::mutex> g(m_dryMutex);
    // Without a counted job, or when the check fails, the error does not change the state.
    if (m_DryModeInfo.bJobCounted && CheckStartDryMode(3)) DryModeErrorBeforeStart(ErrorKind(body));
  }
  MNG_LOGF(trace, "[%d] End. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  return 0;
}

unsigned int SdkJobManagement::ProcNtPrnErrForStartErrDryModeWaitIdle(unsigned char* body) {
  MNG_LOGF(trace, "[%d] Start. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  {
    std::lock_guard<std::mutex> g(m_dryMutex);
    // The decision is already made, so bJobCounted is not asked; the check runs again to refresh
    // uiDryTime. If it fails, state 1 stands and the poll goes on.
    if (CheckStartDryMode(3)) DryModeErrorBeforeStart(ErrorKind(body));
  }
  MNG_LOGF(trace, "[%d] End. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  return 0;
}

unsigned int SdkJobManagement::ProcNtPrnErrForChangeErrDryModeWaitStart(unsigned char* body) {
  MNG_LOGF(trace, "[%d] Start. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  {
    std::lock_guard<std::mutex> g(m_dryMutex);
    // Nothing has been dried yet, so the whole uiDryTime is the amount to carry over.
    DryModeErrorAfterStart(ErrorKind(body), m_DryModeInfo.uiDryTime);
  }
  MNG_LOGF(trace, "[%d] End. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  return 0;
}

unsigned int SdkJobManagement::ProcNtPrnErrForChangeErrDryModeWaitEnd(unsigned char* body) {
  MNG_LOGF(trace, "[%d] Start. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  {
    std::lock_guard<std::mutex> g(m_dryMutex);
    // Drying is under way, so only the part not yet dried is carried over.
    DryModeErrorAfterStart(ErrorKind(body), RemainDryTime());
  }
  MNG_LOGF(trace, "[%d] End. m_uiDryModeStatus[%d]", m_uiPrinterNo, m_uiDryModeStatus.load());
  return 0;
}
