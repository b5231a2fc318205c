// The main side's record of one printer slot (printer number 1-16): its
// sixteen client hosts, the ports of its job and USB threads, the id
// counters, the pending events, the cancels waiting for the job thread, the
// held printer status, the cut and transfer counters, the send limiter and
// the firmware-update and set-up state. Used under the main thread's slot
// mutex; has no lock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include "CCancelOrderInfo.h"
#include "COpenHostInformation.h"
#include "CPendingEventInformation.h"
#include "CommonUtility.h"
#include "OwnedList.h"
#include "SdkMainCommon.h"

class SdkJobManagement;
class SdkUsbCommunicator;

// Held printer status.
enum enmPRNSTS : std::uint32_t {
  enmPRNSTS_NONE = 0,
  enmPRNSTS_PRINT = 1,
};
// Sequence-timer ticks for which a held printer status stands.
inline constexpr std::uint32_t DEF_PRNSTS_HOLD_TIME = 5;

inline constexpr unsigned int kHostsPerPrinter = 16;

class CPrinterOpenInformation {
 public:
  CPrinterOpenInformation();
  ~CPrinterOpenInformation();
  CPrinterOpenInformation(const CPrinterOpenInformation&) = delete;
  CPrinterOpenInformation& operator=(const CPrinterOpenInformation&) = delete;

  // Start-up reset of the slot for printer number 1-16.
  void Init(std::uint32_t printerNo, void* pDeviceInfo);
  // The device check has started the printer's threads.
  void RegisteredPrinterOpenInfo(const char* devicePath, SdkJobManagement* job, std::uint16_t jobPort,
                                 SdkUsbCommunicator* usb, std::uint16_t usbPort);

  std::uint32_t GetPrinterNo() const { return m_uiPrinterNo; }
  bool GetOrderFlag() const { return m_bOrderFlag; }
  void SetOrderFlag(bool f) { m_bOrderFlag = f; }
  bool GetMaintenanceFlag() const { return m_bMaintenanceFlag; }
  void SetMaintenanceFlag(bool f) { m_bMaintenanceFlag = f; }
  const char* GetDevicePath() const { return m_szDevicePath; }
  char* GetNewsNotifyCaption() { return m_szNewsNotifyCaption; }
  SdkJobManagement* GetJobManagement() const { return m_pJobManagement; }
  std::uint16_t GetJobManagementPortNo() const { return m_usJobManagementPort; }
  SdkUsbCommunicator* GetUsbCommunication() const { return m_pUsbCommunication; }
  std::uint16_t GetUsbCommunicationPortNo() const { return m_usUsbCommunicationPort; }
  // Host slot of host number index + 1; null above 15.
  COpenHostInformation* GetOpenHostInfo(unsigned int index);

  // The online notice sets it, the offline notice clears it. Coming online
  // makes the next cut-counter reading a new baseline; either drops the
  // early cuts.
  bool GetOnlineFlag() const { return m_bOnlineFlag; }
  void SetOnlineFlag(bool f);

  std::uint32_t GetPrintPauseCount() const { return m_uiPrintPauseCount; }
  void IncPrintPauseCount() { ++m_uiPrintPauseCount; }
  void DecPrintPauseCount() {
    if (m_uiPrintPauseCount > 0) --m_uiPrintPauseCount;
  }
  std::uint32_t GetAllOpenHostInfo_PrintPauseCount() const;

  std::uint32_t GetNextOrderID() const { return m_uiNextOrderID; }
  void IncNextOrderID() { ++m_uiNextOrderID; }
  std::uint32_t GetNextPrintID() const { return m_uiNextPrintID; }
  void IncNextPrintID() { ++m_uiNextPrintID; }
  std::uint32_t GetNextEventID() const { return m_uiNextEventID; }
  void IncNextEventID() { m_uiNextEventID = NextEventID(m_uiNextEventID); }
  // The event id after `id`: 0xFFFFFFFF is followed by 1, so 0 is never issued.
  static std::uint32_t NextEventID(std::uint32_t id) { return id == 0xFFFFFFFFu ? 1 : id + 1; }

  std::uint32_t GetPrinterStatus() const { return m_uiPrinterStatus; }
  void SetPrinterStatus(std::uint32_t status);
  std::uint32_t GetStatusHoldCount() const { return m_uiStatusHoldCount; }
  void SetStatusHoldCount(std::uint32_t count);
  void DecStatusHoldCount();

  bool GetCancelSeq() const { return m_bCancelSeq; }
  // A print cancel that starts or ends drops the early cuts.
  void SetCancelSeq(bool f);
  bool GetErrListSend() const { return m_bErrListSend; }
  void SetErrListSend(bool f) { m_bErrListSend = f; }

  // New cuts since the last reading of the printer's 16-bit cut counter.
  std::uint32_t UpdateCutCnt(std::uint32_t cutCounter);
  std::uint32_t GetCutCnt() const { return m_uiCutCnt; }
  std::int32_t GetTranCnt() const { return m_iTranCnt; }
  void UpdateTranCnt(std::int32_t delta);
  void InitTranCnt() { m_iTranCnt = 0; }

  // Early cuts. The printer's status (with its cut counter) and the USB
  // side's notice that a copy has been sent reach the main thread on
  // different connections, so a copy's cut can be seen before the notice
  // that it was sent. Such a cut is held, with the time it was seen, until
  // the sent notice of a copy takes it; held cuts are never more than the
  // copies not yet reported sent, are dropped after kEarlyCutHoldMs, and
  // are dropped when the printer goes offline or online and when a print
  // cancel starts or ends. The bound is long enough for a notice held up by
  // a busy machine: a cut dropped before its notice comes leaves its copy,
  // and so its order, waiting for a cut that was already made.
  static constexpr std::int64_t kEarlyCutHoldMs = 30000;
  // Holds up to `cuts` cuts seen at `now` (system ms); returns how many were
  // held (bounded by the copies not yet reported sent).
  std::uint32_t HoldEarlyCuts(std::uint32_t cuts, std::int64_t now);
  // Takes the oldest held cut for a copy reported sent at `now`; cuts held
  // longer than kEarlyCutHoldMs are dropped first. True when one was taken.
  bool TakeEarlyCut(std::int64_t now);
  void DropEarlyCuts(const char* reason);
  std::uint32_t GetEarlyCutCount() const { return static_cast<std::uint32_t>(m_EarlyCuts.size()); }
  // Copies of the printer's prints neither reported sent nor finished.
  std::uint32_t GetUnsentCopies();

  // The copies at the printer: reported sent and not yet finished, in the
  // order they were sent, which is the order the printer cuts them in.
  // A print preparation counts them as reserved again, and forgets them.
  struct CopyAtPrinter {
    std::uint32_t hostNo = 0, orderId = 0, printId = 0;
  };
  void CopySent(const CopyAtPrinter& copy) { m_AtPrinter.push_back(copy); }
  // A copy of the print finished: the first one of it at the printer.
  void CopyFinished(std::uint32_t orderId, std::uint32_t printId);
  void ForgetCopiesAtPrinter() { m_AtPrinter.clear(); }
  // The order whose copy the printer prints now: the first copy at the
  // printer's, else the order of the unfinished print with the lowest id
  // (the one whose copy goes out next). hostNo 0 when there is none.
  CopyAtPrinter OrderAtPrinter();

  // The copies at the printer when it went offline. They end in an error,
  // though the printer may have cut some of them after the cut counter's
  // last reading: the first reading once it is back online tells how many
  // it cut, which are the first of them (in the order they were sent).
  // Until that reading they await the printer; then those cut wait for
  // TakeCutWhileAway (the counts of their orders are mended).
  std::uint32_t AwaitingPrinter(std::uint32_t orderId) const;
  std::vector<CopyAtPrinter> TakeCutWhileAway();

  // The order the printer's cancel button was pressed for (hostNo 0:
  // none), with the reply port its host had then, so that a host opened
  // anew on the same slot is not taken for it.
  struct ButtonOrder {
    CopyAtPrinter order;
    std::uint16_t port = 0;
  };
  const ButtonOrder& GetButtonOrder() const { return m_ButtonOrder; }
  void SetButtonOrder(const ButtonOrder& order) { m_ButtonOrder = order; }

  // A printer error's notice to the job thread (MCD_MAIN_NT_PRNERR). The
  // USB side has the printer drop what it holds on the error (its print
  // cancel), and until that cancel reaches it the printer may still cut
  // the copy it was printing (an ink that runs dry stops no copy already
  // on the paper). So the job thread hears of the error once the printer
  // has answered that cancel, behind the cuts seen up to the answer: a
  // copy the printer cuts ends printed, and only the copies it dropped end
  // with the error (or are printed again). While the notice waits, a
  // further error adds to it (the stronger kind, 1, ends every copy); it
  // goes at once when the printer is not there to answer, and after
  // kPrinterErrorHoldMs at most. The printer shows one answer at a time,
  // so the answer to a command sent after the cancel can hide the cancel's:
  // once the USB side has seen the printer take the cancel, the notice goes
  // kPrinterErrorSettleMs later, when the printer's status read since then
  // (with the cuts it made before) has come.
  static constexpr std::int64_t kPrinterErrorHoldMs = 30000;
  static constexpr std::int64_t kPrinterErrorSettleMs = 3000;
  // Whether the notice of an error of `kind` waits for the printer's
  // answer (true: held, with any notice held before); false: it goes now,
  // and `kind` is made the stronger of it and of a notice held before,
  // which is held no longer. `printerAnswers`: the print cancel went out
  // to a printer that is online.
  bool HoldPrinterError(std::uint32_t& kind, bool printerAnswers, std::int64_t now);
  // The printer took the cancel at `now` (nothing when no notice is held).
  void PrinterErrorDropTaken(std::int64_t now);
  // Takes the held notice into `kind` when the printer has answered its
  // cancel (`answered`), took it kPrinterErrorSettleMs before `now`, or the
  // notice has waited kPrinterErrorHoldMs; false when none is held or it
  // waits on.
  bool TakeHeldPrinterError(std::uint32_t& kind, bool answered, std::int64_t now);
  bool PrinterErrorHeld() const { return m_bPrinterErrorHeld; }

  // Grants one send of a kind (0 or 1) per 5000 ms.
  bool CheckSendInterval(std::uint32_t kind);

  CControlCancelOrderInfo* GetControlCancelOrderInfo() { return &m_CancelList; }

  std::uint32_t GetFWUpdateStatus() const { return m_uiFWUpdateStatus; }
  void SetFWUpdateStatus(std::uint32_t status);
  std::int32_t GetGorvath() const { return m_iGorvath; }
  void SetGorvath(std::int32_t pid) { m_iGorvath = pid; }
  std::uint32_t GetFWUpdateRemainTime() const { return m_uiFWUpdateRemainTime; }
  void SetFWUpdateRemainTime(std::uint32_t v) { m_uiFWUpdateRemainTime = v; }
  std::uint32_t GetFWUpdateUpdCounter() const { return m_uiFWUpdateUpdCounter; }
  void SetFWUpdateUpdCounter(std::uint32_t v) { m_uiFWUpdateUpdCounter = v; }
  std::int32_t GetFWUpdateTavelinHandle() const { return m_iFWUpdateTavelin; }
  void SetFWUpdateTavelinHandle(std::int32_t pid) { m_iFWUpdateTavelin = pid; }
  std::uint32_t GetSetupPrinterType() const { return m_uiSetupPrinterType; }
  void SetSetupPrinterType(std::uint32_t type);
  bool GetInkCheckFlag() const { return m_bInkCheckFlag; }
  void SetInkCheckFlag(bool flag);

  // ---- pending events (registration order) ----
  bool RegisteredEventInfo(std::uint32_t eventId, bool flag, const MainNtEvent* notice, enmEventFactor factor);
  CPendingEventInformation* GetEventInfo(std::uint32_t eventId);
  bool DeleteEventInfo(std::uint32_t eventId);
  std::size_t GetEventInfoCount() const { return m_Events.size(); }
  std::uint32_t GetEventID(std::uint32_t eventCode) const;
  CPendingEventInformation* GetEventInfoAt(std::size_t position);
  // The codes of the events not marked for deletion, in list order; the
  // caller provides room for GetEventInfoCount() codes.
  void GetEventErrCodeArray(std::uint32_t* codes) const;
  void OutLogEvtErrLsit(const char* label) const;

  CommonUtility* GetCommonUtility() { return m_pCommonUtility.get(); }
  SdkMainCommon* GetSdkMainCommon() { return m_pSdkMainCommon.get(); }

  // The record's millisecond clock (modulo 2^32).
  static std::uint32_t NowMs();

 private:
  void DropExpiredEarlyCuts(std::int64_t now);

  std::uint32_t m_uiPrinterNo = 0;
  bool m_bOrderFlag = false;
  bool m_bMaintenanceFlag = false;
  char m_szDevicePath[260] = {};
  char m_szNewsNotifyCaption[128] = {};
  SdkJobManagement* m_pJobManagement = nullptr;
  std::uint16_t m_usJobManagementPort = 0;
  SdkUsbCommunicator* m_pUsbCommunication = nullptr;
  std::uint16_t m_usUsbCommunicationPort = 0;
  COpenHostInformation m_OpenHostInfo[kHostsPerPrinter];
  std::uint32_t m_uiNextEventID = 0;
  std::uint32_t m_uiNextPrintID = 0;
  std::uint32_t m_uiNextOrderID = 0;
  OwnedList<CPendingEventInformation> m_Events;
  bool m_bOnlineFlag = false;
  std::uint32_t m_uiPrinterStatus = 0;
  std::uint32_t m_uiStatusHoldCount = 0;
  bool m_bCancelSeq = false;
  std::uint32_t m_uiCutCnt = 0;
  bool m_bCutBaseline = false;  // a cut-counter reading has been taken since start or online
  std::int32_t m_iTranCnt = 0;
  std::deque<std::int64_t> m_EarlyCuts;  // when each early cut was seen (system ms), oldest first
  std::uint32_t m_uiPrintPauseCount = 0;
  std::deque<CopyAtPrinter> m_AtPrinter;
  std::vector<CopyAtPrinter> m_Away;          // at the printer when it went offline, awaiting its return
  std::uint32_t m_uiCutAtAway = 0;            // the cut counter's last reading before it went offline
  std::vector<CopyAtPrinter> m_CutWhileAway;  // of them, those the printer cut: their orders' counts to mend
  ButtonOrder m_ButtonOrder;
  bool m_bPrinterErrorHeld = false;       // a printer error's notice waits for the printer's answer
  std::uint32_t m_uiHeldErrorKind = 0;    // its kind
  std::int64_t m_llPrinterErrorSince = 0;  // since when it waits (system ms)
  std::int64_t m_llPrinterErrorTaken = 0;  // when the printer took its cancel (0: not yet)
  std::uint32_t m_uiSendStamp1;
  std::uint32_t m_uiSendStamp0;
  bool m_bErrListSend = true;
  CControlCancelOrderInfo m_CancelList;
  std::uint32_t m_uiFWUpdateStatus = 0;
  std::int32_t m_iGorvath = 0;
  std::uint32_t m_uiFWUpdateRemainTime = 0;
  std::uint32_t m_uiFWUpdateUpdCounter = 0;
  std::int32_t m_iFWUpdateTavelin = 0;
  std::uint32_t m_uiSetupPrinterType = 0;
  bool m_bInkCheckFlag = true;
  std::unique_ptr<CommonUtility> m_pCommonUtility;
  std::unique_ptr<SdkMainCommon> m_pSdkMainCommon;
};
