// Events of the printers as the request handler raises and clears them, the
// catch-up of a newly opened host, the printer-error notice to the printer's
// threads and the paper-mismatch event.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainEventRecord.h"
#include "SdkMainMessageReceive.h"
#include "SdkMainMessageTbl.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

// Updates the event list alone and leaves the public error list as it is; whether anything changed
// is handed back through the changed pointer. The lock is taken here, so the caller must not hold
// it.
bool SdkMainMessageReceive::UpdateEventList(qdata_* event, bool raise, enmEventFactor factor, bool* changed,
                                            _SYSTEMTIME* time) {
  if (!event || !event->body) return false;
  unsigned int printerNo = nsdk::ipc::PrinterOfCode(event->header.cmd);
  bool ok;
  {
    std::lock_guard<std::mutex> g(Mutex());
    ok = m_pSdkMainCommon->UpdateEventList(printerNo, Slot(printerNo), 0, raise, factor, event, time, changed);
  }
  if (!ok) NSDK_LOGF(error, "UpdateEventList  error. isOccurs = %d", raise ? 1 : 0);
  return ok;
}

// The printer comes from the record's command code, so the record must be built with
// CodeForPrinter. The caller must not hold Mutex(), since it is locked here for both steps.
bool SdkMainMessageReceive::UpdateEventAndErrList(qdata_* event, bool raise, enmEventFactor factor,
                                                  _SYSTEMTIME* time) {
  if (!event || !event->body) return false;
  unsigned int printerNo = nsdk::ipc::PrinterOfCode(event->header.cmd);
  // The whole update under the records' lock, as the snapshot threads do it.
  std::lock_guard<std::mutex> g(Mutex());
  bool changed = false;
  if (!m_pSdkMainCommon->UpdateEventList(printerNo, Slot(printerNo), 0, raise, factor, event, time, &changed)) {
    NSDK_LOGF(error, "UpdateEventList  error. isOccurs = %d", raise ? 1 : 0);
    return false;
  }
  // An event list that stayed the same is a success, and the public error list is then not
  // rebuilt.
  if (!changed) return true;
  if (!m_pSdkMainCommon->UpdatePublicErrList(printerNo, Slot(printerNo), time)) {
    NSDK_LOGF(error, "UpdatePublicErrList error. isOccurs = %d", raise ? 1 : 0);
    return false;
  }
  return true;
}

// The variant for callers without a record: the event code goes where the other one passes 0, and
// nullptr goes in place of the record. The printer number is an argument here and is checked
// before it picks a slot.
bool SdkMainMessageReceive::UpdateEventAndErrListFromEventCode(unsigned int printerNo, unsigned int eventCode,
                                                               bool raise, enmEventFactor factor, _SYSTEMTIME* time) {
  if (!ValidPrinter(printerNo)) return false;
  std::lock_guard<std::mutex> g(Mutex());
  bool changed = false;
  if (!m_pSdkMainCommon->UpdateEventList(printerNo, Slot(printerNo), eventCode, raise, factor, nullptr, time,
                                         &changed)) {
    NSDK_LOGF(error, "UpdateEventList  error. in_event=%d, bOccurs = %d", eventCode, raise ? 1 : 0);
    return false;
  }
  if (!changed) return true;
  if (!m_pSdkMainCommon->UpdatePublicErrList(printerNo, Slot(printerNo), time)) {
    NSDK_LOGF(error, "UpdatePublicErrList error. in_event=%d, bOccurs = %d", eventCode, raise ? 1 : 0);
    return false;
  }
  return true;
}

void SdkMainMessageReceive::EventSendAll(unsigned short printerNo, unsigned int hPrinter, qdata_*,
                                         CPrinterOpenInformation* slot) {
  // The null filter means that no code is left out.
  SendCatchUp(printerNo, hPrinter, slot, nullptr);
}

// Works in two stages: the notices are built under the lock from the printer's current error
// codes, then sent after it is released. The codes are read before the lock is taken. When given,
// onlyCodes must point to 16 entries, as the filter searches that many.
void SdkMainMessageReceive::SendCatchUp(unsigned short printerNo, unsigned int hPrinter,
                                        CPrinterOpenInformation* slot, const unsigned int* onlyCodes) {
  if (!ValidPrinter(printerNo) || !slot) return;
  unsigned int codes[16] = {};
  if (!m_pCommonUtility->GetDwErrorCode(printerNo, codes)) {
    NSDK_LOG(error, "eventTable Get Fail ");
    return;
  }
  if (onlyCodes) {
    // Codes missing from the filter are set to 0, which the loop below skips. With current codes
    // A, B and a filter holding only B, A becomes 0 and just B is sent.
    for (unsigned int& code : codes)
      if (code != 0 && std::find(onlyCodes, onlyCodes + 16, code) == onlyCodes + 16) code = 0;
  }
  char section[16];
  // Printer 3 gives the section PRINTER03. The 16 bytes hold even a five-digit number with its
  // terminator.
  std::snprintf(section, sizeof section, "PRINTER%02d", printerNo);
  m_pCommonUtility->Initialize(nsdk::names::InstallFile("PRINTERS.INI").c_str());
  std::string devName = m_pCommonUtility->GetStrIniFileValue(section, "DevName");

  // Keeps the port and host number as they were under the lock, so that the sending loop need not
  // touch the slot again.
  struct Outgoing {
    MainNtEvent notice;
    unsigned short port;
    unsigned int host;
  };
  std::vector<Outgoing> outgoing;
  {
    std::lock_guard<std::mutex> g(Mutex());
    for (unsigned int code : codes) {
      if (code == 0) continue;
      MainNtEvent notice{};
      notice.printerNo = printerNo;
      std::snprintf(notice.deviceName, sizeof notice.deviceName, "%s", devName.c_str());
      // taken aligned, then copied: the field sits at an odd offset of the packed notice
      _SYSTEMTIME now{};
      GetLocalTime(&now);
      notice.localTime = now;
      notice.eventCode = code;
      notice.kind = 1;
      // Host numbers run from 1 while GetOpenHostInfo counts from 0, hence k - 1. Only hosts with
      // the given handle get the notice.
      for (unsigned int k = 1; k <= kHostMax; ++k) {
        COpenHostInformation* host = slot->GetOpenHostInfo(k - 1);
        if (host->GetPrinterHandle() != hPrinter) continue;
        notice.hPrinter = host->GetPrinterHandle();
        // The id is looked up now because the codes were read before the lock: an event cleared in
        // between has id 0 and is skipped.
        notice.eventId = slot->GetEventID(code);
        if (notice.eventId == 0) {
          NSDK_LOGF(error, "errHandle is Zero. host = %d printerHandle = %08x eventID = %08x ", k, hPrinter, code);
          continue;
        }
        // An event of an order names the order in its detail.
        if (IsOrderEvent(code)) {
          MainNtEvent pending{};
          if (const CPendingEventInformation* ev = slot->GetEventInfo(notice.eventId);
              ev && ev->GetEventInformation(&pending))
            std::memcpy(notice.detail, pending.detail, sizeof notice.detail);
        }
        // A host without a port cannot be reached, and one that is closing is told nothing more.
        if (host->GetHostDllPort() == 0 || host->GetCloseFlag()) continue;
        // The snapshot event goes only to a host in maintenance mode; other hosts still get the
        // remaining events.
        if (code == ECD_MAIN_SNAPSHOT && !host->GetMaintenanceMode()) {
          NSDK_LOG(info, "MCD_MAIN_NT_EVENT(ECD_MAIN_SNAPSHOT) not maintenanceMode");
          continue;
        }
        outgoing.push_back(Outgoing{notice, host->GetHostDllPort(), k});
      }
    }
  }
  NSDK_LOGF(debug, "catch-up of host 0x%08X: %zu events", hPrinter, outgoing.size());
  // A failed send is logged and the loop goes on, so one lost notice does not cost the host the
  // others.
  for (Outgoing& o : outgoing) {
    auto* bytes = reinterpret_cast<unsigned char*>(&o.notice);
    if (!SendToClient(o.notice.hPrinter, o.port, MCD_MAIN_NT_EVENT, bytes, sizeof o.notice))
      NSDK_LOGF(error, "kisSender.Send() error host = %d", o.host);
  }
}

// Returns 1 only when the update fails. An event that is skipped on purpose returns 0, just like
// one that was raised, so 0 does not prove that the event now stands.
unsigned int SdkMainMessageReceive::ReSendEvent(unsigned short printerNo, qdata_* request, MainNtEvent event,
                                                enmEventFactor factor) {
  if (m_uiOffLineNoticeOnce == 1 && event.eventCode == kEventOffline) {
    NSDK_LOGF(debug, "offline notice skip printer:%d", printerNo);
    return 0;
  }
  if (!SdkMainMessageTbl::GetInstance()->IsNeedReSendEvent(event.eventCode)) return 0;
  std::uint32_t detail[4];
  std::memcpy(detail, event.detail, sizeof detail);
  EventRecord record(m_usMainPort, printerNo, event.eventCode, 1, detail);
  // With a request, its command code replaces the record's own, rebuilt for this printer because
  // UpdateEventAndErrList reads the printer number from that code.
  if (request) record.message.header.cmd = nsdk::ipc::CodeForPrinter(request->header.cmd, printerNo);
  if (!UpdateEventAndErrList(&record.message, true, factor, nullptr)) {
    NSDK_LOGF(error, "Send error. isOccur = %d", 0);
    return 1;
  }
  return 0;
}

void SdkMainMessageReceive::SendErrorNotify(unsigned int printerNo, unsigned int errorCode) {
  if (!ValidPrinter(printerNo)) return;
  unsigned short level = SdkMainMessageTbl::GetInstance()->GetErrLevel(errorCode);
  // Levels of 6 and above are not passed on to the threads. Of the rest, 0 to 3 give kind 1 and 4
  // to 5 give kind 0: level 3 also clears a pending mismatch, level 4 does not.
  if (level >= 6) return;
  unsigned int kind = level <= 3 ? 1 : 0;
  auto p = static_cast<unsigned short>(printerNo);
  if (kind == 1) {
    unsigned int h = 0, o = 0, pr = 0;
    // The ids read from the pending event go into the clearing record, so that it carries the same
    // detail. IsMismatchOrder has released the lock by then, and MismatchEventClear needs it free.
    if (IsMismatchOrder(p, &h, &o, &pr)) MismatchEventClear(printerNo, h, o, pr);
    // MismatchEventClear resets these flags too, but it runs only when a mismatch event is
    // pending; this call covers the case where none is.
    ClearUncapAndMismatch(printerNo);
  }
  // The USB side first: it has the printer drop what it holds, and the job
  // side hears of the error once the printer has answered that (see
  // CPrinterOpenInformation::HoldPrinterError).
  unsigned short usbPort = GetUsbPortNo(p);
  const bool dropAsked =
      usbPort != 0 &&
      SendNotify(MCD_MAIN_NT_PRNERR, p, usbPort, kind, SdkMainCommon::PrinterThreadSender(printerNo, true));
  if (usbPort != 0 && !dropAsked) NSDK_LOGF(error, "Send error. printNo = %d  uiUsbPort = %d", printerNo, usbPort);
  bool held;
  {
    std::lock_guard<std::mutex> g(Mutex());
    CPrinterOpenInformation* slot = Slot(printerNo);
    // The hold is asked for only if the USB side took the notice and the printer is online;
    // otherwise no answer from the printer can be counted on. If held, the job side is not told
    // here but through SendHeldPrinterError.
    held = slot->HoldPrinterError(kind, dropAsked && slot->GetOnlineFlag(), nsdk::clk::Now());
  }
  unsigned short jobPort = GetJobPortNo(p);
  if (!held && jobPort != 0 &&
      !SendNotify(MCD_MAIN_NT_PRNERR, p, jobPort, kind, SdkMainCommon::PrinterThreadSender(printerNo, false)))
    NSDK_LOGF(error, "Send error. printNo = %d  uiJobPort = %d", printerNo, jobPort);
}

// The second half of SendErrorNotify: passes a held error on to the job side.
void SdkMainMessageReceive::SendHeldPrinterError(unsigned int printerNo, bool answered) {
  if (!m_bInitialize || !ValidPrinter(printerNo)) return;
  std::uint32_t kind = 0;
  bool due;
  {
    std::lock_guard<std::mutex> g(Mutex());
    // Taking the held error also fills in its kind. The decision is made under the lock, and the
    // notice is sent after it is released, because the port lookup and the send need no slot.
    due = Slot(printerNo)->TakeHeldPrinterError(kind, answered, nsdk::clk::Now());
  }
  if (!due) return;
  const auto p = static_cast<unsigned short>(printerNo);
  NSDK_LOGF(info, "[%d] the printer error goes to the job side (errorKind=%u)%s", printerNo, kind,
            answered ? ": the printer has dropped what it held" : "");
  unsigned short jobPort = GetJobPortNo(p);
  if (jobPort != 0 &&
      !SendNotify(MCD_MAIN_NT_PRNERR, p, jobPort, kind, SdkMainCommon::PrinterThreadSender(printerNo, false)))
    NSDK_LOGF(error, "Send error. printNo = %d  uiJobPort = %d", printerNo, jobPort);
}

// ---------------------------------------------------------------------------
// Paper-mismatch event

bool SdkMainMessageReceive::IsMismatchOrder(unsigned short printerNo, unsigned int* hPrinter, unsigned int* orderId,
                                            unsigned int* printId) {
  // Cleared before the first return, so a caller that gets false finds zeros and not stale ids.
  // Each pointer may be null if that id is not wanted.
  if (hPrinter) *hPrinter = 0;
  if (orderId) *orderId = 0;
  if (printId) *printId = 0;
  if (!ValidPrinter(printerNo)) {
    NSDK_LOGF(error, "pClsPrnOpenInfo is NULL. uiPrinterNo = %d", printerNo);
    return false;
  }
  std::lock_guard<std::mutex> g(Mutex());
  CPrinterOpenInformation* slot = Slot(printerNo);
  std::uint32_t id = slot->GetEventID(ECD_MAIN_MISMATCH);
  if (id == 0) return false;
  CPendingEventInformation* event = slot->GetEventInfo(id);
  if (!event) return false;
  MainNtEvent notice{};
  event->GetEventInformation(&notice);
  // The code is checked on the copied notice before its detail is read as ids, since other events
  // may use those bytes differently.
  if (notice.eventCode != ECD_MAIN_MISMATCH) return false;
  // Handle, order id and print id lie at bytes 0, 4 and 8, the order in which MismatchEventClear
  // writes its detail words. Both must change together.
  if (hPrinter) *hPrinter = le::U32(notice.detail, 0);
  if (orderId) *orderId = le::U32(notice.detail, 4);
  if (printId) *printId = le::U32(notice.detail, 8);
  return true;
}

void SdkMainMessageReceive::MismatchEventClear(unsigned int printerNo, unsigned int hPrinter, unsigned int orderId,
                                               unsigned int printId) {
  if (!ValidPrinter(printerNo)) return;
  const std::uint32_t detail[4] = {hPrinter, orderId, printId, 0};
  EventRecord record(m_usMainPort, printerNo, ECD_MAIN_MISMATCH, 0, detail);
  // The result is not looked at: the flags below are reset even if the event could not be cleared.
  UpdateEventAndErrList(&record.message, false, EventFactor_Sdk, nullptr);
  ClearUncapAndMismatch(printerNo);
}

// Takes the lock itself, so it must be called without it, as SendErrorNotify and
// MismatchEventClear do.
void SdkMainMessageReceive::ClearUncapAndMismatch(unsigned int printerNo) {
  DeviceInfo* d = Device(printerNo);
  if (!d) return;
  std::lock_guard<std::mutex> g(Mutex());
  d->bUncapFlg = false;
  d->bUncapCancelFlg = false;
  d->bMismatchFlg = false;
  NSDK_LOG(debug, "bUncapFlg = false");
  NSDK_LOG(debug, "bUncapCancelFlg = false");
  NSDK_LOG(debug, "bMismatchFlg = false");
}

// Raises a mismatch event that was held back, once a print engine status allows it. Until then the
// event stays held and each call tries again.
void SdkMainMessageReceive::CheckMismatchEventSend(unsigned short printerNo) {
  DeviceInfo* d = Device(printerNo);
  if (!d) return;
  std::uint32_t detail[4] = {};
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (!d->bMismatchEventHeld) return;
    // The first two words become the handle and order id of the event's detail. Without both, the
    // event could not name its order, so it is dropped instead of being retried.
    if (d->uiMismatchInfo[0] == 0 || d->uiMismatchInfo[1] == 0) {
      d->bMismatchEventHeld = false;
      return;
    }
    // Copied out so the lock can be released before the updates below, which take it themselves.
    // The size is that of uiMismatchInfo, which must not outgrow the 16 bytes of detail.
    std::memcpy(detail, d->uiMismatchInfo, sizeof d->uiMismatchInfo);
  }
  strPeType pe{};
  m_pCommonUtility->GetPe(printerNo, &pe);
  bool ready = false;
  // One entry with status 10001 is enough; the others may have any status.
  for (std::uint32_t status : pe.peStatus) ready = ready || status == 10001;
  if (!ready) return;  // the next second tries again
  NSDK_LOGF(trace, "CheckMismatchEventSend() printerNo = %d", printerNo);
  EventRecord record(m_usMainPort, printerNo, ECD_MAIN_MISMATCH, 1, detail);
  // Any earlier mismatch event is cleared first, so that the raise below enters the new order's
  // detail afresh. A failure here is only logged, and the raise is still tried.
  if (!UpdateEventAndErrList(&record.message, false, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "UpdateEventAndErrList(false) error. isOk = %d", 0);
  if (!UpdateEventAndErrList(&record.message, true, EventFactor_Sdk, nullptr)) {
    NSDK_LOGF(error, "UpdateEventAndErrList(true) error. isOk = %d", 0);
    // Leaves the held flag and the ids in place, so the next call tries again.
    return;
  }
  std::lock_guard<std::mutex> g(Mutex());
  // Let go only after the raise has succeeded. The ids are zeroed along with the flag so that they
  // cannot be taken for those of a later mismatch.
  d->bMismatchEventHeld = false;
  std::memset(d->uiMismatchInfo, 0, sizeof d->uiMismatchInfo);
}
