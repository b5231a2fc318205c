#include "CPrinterOpenInformation.h"

#include <algorithm>
#include <cstring>

#include "COrderInformation.h"
#include "nsdk_clock.h"
#include "nsdk_counters.h"
#include "nsdk_log.h"

std::uint32_t CPrinterOpenInformation::NowMs() {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(nsdk::clk::Now()));
}

CPrinterOpenInformation::CPrinterOpenInformation() : m_uiSendStamp1(NowMs()), m_uiSendStamp0(m_uiSendStamp1) {}

CPrinterOpenInformation::~CPrinterOpenInformation() {
  m_pSdkMainCommon.reset();
  m_pCommonUtility.reset();
  // the cancel list, the events and the host slots (last first) follow as members
}

void CPrinterOpenInformation::Init(std::uint32_t printerNo, void* pDeviceInfo) {
  if (printerNo < 1 || printerNo > kStorePrinterCount) {
    NSDK_LOGF(error, "printer number %u out of range", printerNo);
    return;
  }
  m_uiPrinterNo = printerNo;
  m_pJobManagement = nullptr;
  m_usJobManagementPort = 0;
  m_pUsbCommunication = nullptr;
  m_usUsbCommunicationPort = 0;
  m_bOrderFlag = false;
  m_bMaintenanceFlag = false;
  std::memset(m_szDevicePath, 0, sizeof m_szDevicePath);
  for (unsigned int k = 1; k <= kHostsPerPrinter; ++k) m_OpenHostInfo[k - 1].Init(printerNo, k);
  m_uiNextEventID = 1;
  m_uiNextPrintID = ((printerNo - 1) << 28) + 1;
  m_uiNextOrderID = ((printerNo - 1) << 28) + 1;
  m_Events.clear();
  m_bOnlineFlag = false;
  m_uiPrinterStatus = 0;
  m_uiStatusHoldCount = 0;
  m_uiPrintPauseCount = 0;
  m_EarlyCuts.clear();
  m_AtPrinter.clear();
  m_Away.clear();
  m_CutWhileAway.clear();
  m_bPrinterErrorHeld = false;
  m_uiHeldErrorKind = 0;
  m_llPrinterErrorSince = 0;
  m_llPrinterErrorTaken = 0;
  m_ButtonOrder = ButtonOrder{};
  m_bInkCheckFlag = true;

  m_pCommonUtility = std::make_unique<CommonUtility>();
  if (!m_pCommonUtility->InitializeSharedMem()) NSDK_LOG(error, "InitializeSharedMem Error ");
  m_pSdkMainCommon = std::make_unique<SdkMainCommon>();
  if (!m_pSdkMainCommon->Initialize(this, pDeviceInfo)) NSDK_LOG(error, "new SdkMainCommon Initialize Error ");

  NSDK_LOGF(info, "[%u]m_uiFWUpdateStatus = [%u] -> [%d]", m_uiPrinterNo, m_uiFWUpdateStatus, 0);
  m_uiFWUpdateStatus = 0;
  m_iGorvath = 0;
  m_uiFWUpdateRemainTime = 0;
}

void CPrinterOpenInformation::RegisteredPrinterOpenInfo(const char* devicePath, SdkJobManagement* job,
                                                        std::uint16_t jobPort, SdkUsbCommunicator* usb,
                                                        std::uint16_t usbPort) {
  std::memset(m_szDevicePath, 0, sizeof m_szDevicePath);
  if (devicePath) std::memcpy(m_szDevicePath, devicePath, ::strnlen(devicePath, sizeof m_szDevicePath - 1));
  m_pJobManagement = job;
  m_usJobManagementPort = jobPort;
  m_pUsbCommunication = usb;
  m_usUsbCommunicationPort = usbPort;
}

COpenHostInformation* CPrinterOpenInformation::GetOpenHostInfo(unsigned int index) {
  return index < kHostsPerPrinter ? &m_OpenHostInfo[index] : nullptr;
}

void CPrinterOpenInformation::SetOnlineFlag(bool f) {
  if (f && !m_bOnlineFlag) m_bCutBaseline = false;
  if (!f && m_bOnlineFlag && m_bCutBaseline && !m_AtPrinter.empty()) {
    m_Away.assign(m_AtPrinter.begin(), m_AtPrinter.end());
    m_uiCutAtAway = m_uiCutCnt;
    NSDK_LOGF(info, "[%u] %zu copies at the printer when it went offline (cut counter %u): their cuts are counted "
              "once it is back", m_uiPrinterNo, m_Away.size(), m_uiCutAtAway);
  }
  m_bOnlineFlag = f;
  DropEarlyCuts(f ? "the printer came online" : "the printer went offline");
}

void CPrinterOpenInformation::CopyFinished(std::uint32_t orderId, std::uint32_t printId) {
  auto it = std::find_if(m_AtPrinter.begin(), m_AtPrinter.end(), [&](const CopyAtPrinter& c) {
    return c.orderId == orderId && c.printId == printId;
  });
  if (it != m_AtPrinter.end()) m_AtPrinter.erase(it);
}

CPrinterOpenInformation::CopyAtPrinter CPrinterOpenInformation::OrderAtPrinter() {
  if (!m_AtPrinter.empty()) return m_AtPrinter.front();
  CopyAtPrinter next;
  for (unsigned int k = 1; k <= kHostsPerPrinter; ++k) {
    COpenHostInformation& host = m_OpenHostInfo[k - 1];
    for (std::size_t o = 0; o < host.GetOrderInfoCount(); ++o) {
      COrderInformation* order = host.GetOrderInfoAt(o);
      for (std::size_t q = 0; order && q < order->GetPrintInfoCount(); ++q) {
        const CPrintRequestInformation* print = order->GetPrintInfoAt(q);
        if (!print ||
            print->GetDischargeCount() + print->GetErrorEndCount() + print->GetCancelCount() >= print->GetPrintNum())
          continue;
        if (next.hostNo == 0 || print->GetPrintID() < next.printId)
          next = CopyAtPrinter{k, order->GetOrderID(), print->GetPrintID()};
      }
    }
  }
  return next;
}

void CPrinterOpenInformation::SetCancelSeq(bool f) {
  if (f != m_bCancelSeq) DropEarlyCuts(f ? "a print cancel started" : "the print cancel ended");
  m_bCancelSeq = f;
}

std::uint32_t CPrinterOpenInformation::GetAllOpenHostInfo_PrintPauseCount() const {
  std::uint32_t n = m_uiPrintPauseCount;
  for (const auto& h : m_OpenHostInfo)
    if (h.GetHostDllPort() != 0) n += h.GetPrintPauseCount();
  return n;
}

void CPrinterOpenInformation::SetPrinterStatus(std::uint32_t status) {
  m_uiPrinterStatus = status;
  NSDK_LOGF(debug, "[%u] PrinterStatus[%u]", m_uiPrinterNo, status);
}

void CPrinterOpenInformation::SetStatusHoldCount(std::uint32_t count) {
  m_uiStatusHoldCount = count;
  NSDK_LOGF(debug, "[%u] StatusHoldCount[%u]", m_uiPrinterNo, count);
}

void CPrinterOpenInformation::DecStatusHoldCount() {
  if (m_uiStatusHoldCount == 0) return;
  if (--m_uiStatusHoldCount == 0) {
    m_uiPrinterStatus = 0;
    NSDK_LOGF(debug, "[%u] PrinterStatus[%d]", m_uiPrinterNo, 0);
    NSDK_LOGF(debug, "[%u] StatusHoldCount[%d]", m_uiPrinterNo, 0);
  }
}

// The printer counts cuts in 16 bits: the difference is taken modulo 2^16,
// and the first reading after start or after coming online is only the
// baseline, so a wrap or a printer restart never shows as thousands of cuts.
std::uint32_t CPrinterOpenInformation::AwaitingPrinter(std::uint32_t orderId) const {
  std::uint32_t n = 0;
  for (const CopyAtPrinter& c : m_Away) n += c.orderId == orderId ? 1 : 0;
  for (const CopyAtPrinter& c : m_CutWhileAway) n += c.orderId == orderId ? 1 : 0;
  return n;
}

std::vector<CPrinterOpenInformation::CopyAtPrinter> CPrinterOpenInformation::TakeCutWhileAway() {
  std::vector<CopyAtPrinter> cut;
  cut.swap(m_CutWhileAway);
  return cut;
}

std::uint32_t CPrinterOpenInformation::UpdateCutCnt(std::uint32_t cutCounter) {
  if (!m_bCutBaseline && !m_Away.empty()) {
    // The first reading since the printer came back: the cuts since the
    // last reading before it went away are of the copies it held then, the
    // oldest first. More cuts than copies held is another printer's
    // counter, or one that was reset: none of them is counted.
    const std::uint32_t cuts = nsdk::Counter16Moved(m_uiCutAtAway, cutCounter);
    if (cuts <= m_Away.size()) {
      m_CutWhileAway.insert(m_CutWhileAway.end(), m_Away.begin(), m_Away.begin() + cuts);
    }
    NSDK_LOGF(info, "[%u] back with cut counter %u: %u of the %zu copies it held when it went away were cut%s",
              m_uiPrinterNo, cutCounter, cuts <= m_Away.size() ? cuts : 0, m_Away.size(),
              cuts <= m_Away.size() ? "" : " (the counter moved by more than that: none is counted)");
    m_Away.clear();
  }
  std::uint32_t cuts = 0;
  if (m_bCutBaseline) cuts = nsdk::Counter16Moved(m_uiCutCnt, cutCounter);
  m_uiCutCnt = cutCounter;
  m_bCutBaseline = true;
  return cuts;
}

std::uint32_t CPrinterOpenInformation::GetUnsentCopies() {
  std::uint64_t unsent = 0;
  for (COpenHostInformation& host : m_OpenHostInfo) {
    for (std::size_t o = 0; o < host.GetOrderInfoCount(); ++o) {
      COrderInformation* order = host.GetOrderInfoAt(o);
      for (std::size_t q = 0; order && q < order->GetPrintInfoCount(); ++q) {
        const CPrintRequestInformation* print = order->GetPrintInfoAt(q);
        if (!print) continue;
        // Each copy once. A copy reported sent (waiting for its cut,
        // printed, or lost on its way) is counted transferred; a copy ended
        // by an error or a cancel before it was sent, ended. A copy that
        // lost band data is counted transferred and, once its end came,
        // ended in an error as well: that end (known by its result, and
        // only as far as the lost copies were reported sent) is not counted
        // again. Any other end of a copy sent (the printer's own print
        // cancelled, an error ending the copies it holds, a lost copy ended
        // with the others before its own end) counts that copy twice: the
        // bound errs on the low side, never holding a cut for a copy that
        // is not coming.
        const std::uint64_t errorEnds = print->GetErrorEndCount();
        const std::uint64_t lostEnds =
            std::min<std::uint64_t>({print->GetLostCount(), print->GetLostEndCount(), errorEnds});
        const std::uint64_t gone =
            std::uint64_t{print->GetTransferredCount()} + (errorEnds - lostEnds) + print->GetCancelCount();
        if (gone < print->GetPrintNum()) unsent += print->GetPrintNum() - gone;
      }
    }
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(unsent, UINT32_MAX));
}

std::uint32_t CPrinterOpenInformation::HoldEarlyCuts(std::uint32_t cuts, std::int64_t now) {
  DropExpiredEarlyCuts(now);
  const std::uint32_t unsent = GetUnsentCopies();
  std::uint32_t held = 0;
  while (held < cuts && m_EarlyCuts.size() < unsent) {
    m_EarlyCuts.push_back(now);
    ++held;
  }
  if (held != 0)
    NSDK_LOGF(info, "[%u] %u cut(s) seen before their copies were reported sent: held (%u held, %u copies not sent)",
              m_uiPrinterNo, held, GetEarlyCutCount(), unsent);
  return held;
}

void CPrinterOpenInformation::DropExpiredEarlyCuts(std::int64_t now) {
  std::uint32_t expired = 0;
  while (!m_EarlyCuts.empty() && now - m_EarlyCuts.front() > kEarlyCutHoldMs) {
    m_EarlyCuts.pop_front();
    ++expired;
  }
  if (expired != 0)
    NSDK_LOGF(warning, "[%u] %u early cut(s) dropped: no copy was reported sent within %lld ms", m_uiPrinterNo,
              expired, static_cast<long long>(kEarlyCutHoldMs));
}

bool CPrinterOpenInformation::TakeEarlyCut(std::int64_t now) {
  DropExpiredEarlyCuts(now);
  if (m_EarlyCuts.empty()) return false;
  m_EarlyCuts.pop_front();
  NSDK_LOGF(info, "[%u] a copy reported sent takes a cut seen before (%u more held)", m_uiPrinterNo,
            GetEarlyCutCount());
  return true;
}

void CPrinterOpenInformation::DropEarlyCuts(const char* reason) {
  if (m_EarlyCuts.empty()) return;
  NSDK_LOGF(info, "[%u] %u early cut(s) dropped: %s", m_uiPrinterNo, GetEarlyCutCount(), reason);
  m_EarlyCuts.clear();
}

bool CPrinterOpenInformation::HoldPrinterError(std::uint32_t& kind, bool printerAnswers, std::int64_t now) {
  if (m_bPrinterErrorHeld) kind = std::max(kind, m_uiHeldErrorKind);
  if (!printerAnswers) {
    if (m_bPrinterErrorHeld)
      NSDK_LOGF(info, "[%u] the printer error held for the printer's answer goes to the job side with this one",
                m_uiPrinterNo);
    m_bPrinterErrorHeld = false;
    return false;
  }
  if (!m_bPrinterErrorHeld) {
    m_llPrinterErrorSince = now;
    m_llPrinterErrorTaken = 0;
  }
  m_bPrinterErrorHeld = true;
  m_uiHeldErrorKind = kind;
  NSDK_LOGF(info,
            "[%u] printer error (errorKind=%u): the job side hears of it once the printer has answered the print "
            "cancel, behind the cuts it makes until then",
            m_uiPrinterNo, kind);
  return true;
}

void CPrinterOpenInformation::PrinterErrorDropTaken(std::int64_t now) {
  if (m_bPrinterErrorHeld && m_llPrinterErrorTaken == 0) m_llPrinterErrorTaken = now;
}

bool CPrinterOpenInformation::TakeHeldPrinterError(std::uint32_t& kind, bool answered, std::int64_t now) {
  if (!m_bPrinterErrorHeld) return false;
  const bool settled = m_llPrinterErrorTaken != 0 && now - m_llPrinterErrorTaken >= kPrinterErrorSettleMs;
  if (!answered && !settled && now - m_llPrinterErrorSince < kPrinterErrorHoldMs) return false;
  if (!answered && !settled)
    NSDK_LOGF(warning, "[%u] the printer did not answer the print cancel of its error within %lld ms", m_uiPrinterNo,
              static_cast<long long>(kPrinterErrorHoldMs));
  else if (!answered)
    NSDK_LOGF(info, "[%u] the printer took the print cancel of its error %lld ms ago, its answer not seen",
              m_uiPrinterNo, static_cast<long long>(now - m_llPrinterErrorTaken));
  m_bPrinterErrorHeld = false;
  kind = m_uiHeldErrorKind;
  return true;
}

void CPrinterOpenInformation::UpdateTranCnt(std::int32_t delta) {
  std::int64_t sum = static_cast<std::int64_t>(m_iTranCnt) + delta;
  if (sum < 0) sum = 0;
  if (sum > INT32_MAX) sum = INT32_MAX;
  m_iTranCnt = static_cast<std::int32_t>(sum);
}

bool CPrinterOpenInformation::CheckSendInterval(std::uint32_t kind) {
  std::uint32_t* stamp = kind == 1 ? &m_uiSendStamp1 : kind == 0 ? &m_uiSendStamp0 : nullptr;
  if (!stamp) return false;
  std::uint32_t now = NowMs();
  if (static_cast<std::uint32_t>(now - *stamp) > 5000) {
    *stamp = now;
    return true;
  }
  return false;
}

void CPrinterOpenInformation::SetFWUpdateStatus(std::uint32_t status) {
  NSDK_LOGF(info, "[%u]FWUpdateStatus = [%u] -> [%u]", m_uiPrinterNo, m_uiFWUpdateStatus, status);
  m_uiFWUpdateStatus = status;
  if (m_pCommonUtility) m_pCommonUtility->SetFWUpdateStatus(m_uiPrinterNo, &status);
  if (m_pSdkMainCommon) m_pSdkMainCommon->SetProcessFWUpdateFlag(m_uiPrinterNo, !(status == 0 || status == 19));
}

void CPrinterOpenInformation::SetSetupPrinterType(std::uint32_t type) {
  m_uiSetupPrinterType = type;
  NSDK_LOGF(info, "[%u]SetupPrinterType = [%u]", m_uiPrinterNo, type);
}

void CPrinterOpenInformation::SetInkCheckFlag(bool flag) {
  m_bInkCheckFlag = flag;
  NSDK_LOGF(info, "[%u]SetInkCheckFlag = [%d]", m_uiPrinterNo, flag ? 1 : 0);
}

bool CPrinterOpenInformation::RegisteredEventInfo(std::uint32_t eventId, bool flag, const MainNtEvent* notice,
                                                  enmEventFactor factor) {
  if (GetEventInfo(eventId)) return false;
  auto ev = std::make_unique<CPendingEventInformation>();
  if (!ev->RegisteredEventInformation(eventId, flag, notice, factor)) return false;
  m_Events.push_back(std::move(ev));
  return true;
}

CPendingEventInformation* CPrinterOpenInformation::GetEventInfo(std::uint32_t eventId) {
  return FindFirst(m_Events, [&](const CPendingEventInformation& e) { return e.GetEventID() == eventId; });
}

bool CPrinterOpenInformation::DeleteEventInfo(std::uint32_t eventId) {
  return EraseFirst(m_Events, [&](const CPendingEventInformation& e) { return e.GetEventID() == eventId; });
}

std::uint32_t CPrinterOpenInformation::GetEventID(std::uint32_t eventCode) const {
  const CPendingEventInformation* e =
      FindFirst(m_Events, [&](const CPendingEventInformation& x) { return x.GetEventCode() == eventCode; });
  return e ? e->GetEventID() : 0;
}

CPendingEventInformation* CPrinterOpenInformation::GetEventInfoAt(std::size_t position) {
  return ItemAt(m_Events, position);
}

void CPrinterOpenInformation::GetEventErrCodeArray(std::uint32_t* codes) const {
  if (!codes) return;
  std::size_t k = 0;
  for (const auto& e : m_Events)
    if (!e->GetDeleteFlg()) codes[k++] = e->GetEventCode();
}

void CPrinterOpenInformation::OutLogEvtErrLsit(const char* label) const {
  int pos = 0;
  for (const auto& e : m_Events) {
    if (e->GetDeleteFlg())
      NSDK_LOGF(debug, "@@@ %s Event Error List delete flag on ErrorCode[%d]=%x", label ? label : "", pos,
                e->GetEventCode());
    else
      NSDK_LOGF(debug, "@@@ %s Event Error List ErrorCode[%d]=%x", label ? label : "", pos, e->GetEventCode());
    ++pos;
  }
}
