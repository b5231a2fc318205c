// The client-request handlers around the printers themselves: power-save
// return, the automatic-change switch, the manual printer exchange, the job
// queue snapshot, the print driver's check notice and the job-division
// notices. All run on the main thread.
#include <cstring>
#include <mutex>

#include "CPrinterOpenInformation.h"
#include "CommonMethod.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainDeviceCheck.h"
#include "SdkMainMessageReceive.h"
#include "nsdk_log.h"

using nsdk::ipc::qdata_;

namespace {

constexpr unsigned int kResultOk = 0;
constexpr unsigned int kResultRefused = 1;
constexpr unsigned int kUnitBoot = 0;
constexpr unsigned int kUnitOffline = 6;
constexpr unsigned int kEventDriverCheck = 0x50210008u;
constexpr unsigned int kEventDriverCheckOffline = 0x50210009u;
constexpr unsigned int kEventDriverCheckClosing = 0x50210010u;
constexpr unsigned int kEventDivideJob = 0x5021003Eu;
constexpr unsigned short kInternalEventCode = 0x8017;

unsigned int Word(const qdata_* m, unsigned int index) {
  const unsigned char* p = m->body + 4 * index;
  return static_cast<unsigned int>(p[0]) | (static_cast<unsigned int>(p[1]) << 8) |
         (static_cast<unsigned int>(p[2]) << 16) | (static_cast<unsigned int>(p[3]) << 24);
}
void PutWord(unsigned char* p, unsigned int v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
bool HasWords(const qdata_* m, unsigned int words) {
  if (m->header.len >= 4 * words) return true;
  NSDK_LOGF(error, "short body: 0x%04x has %d bytes, needs %u", m->header.cmd, m->header.len, 4 * words);
  return false;
}

unsigned int PrinterOfHandle(unsigned int handle) { return (handle >> 28) + 1; }
unsigned int HostOfHandle(unsigned int handle) { return handle & 0xFF; }

// The senders of the main thread to each printer's USB and job threads.
nsdk::ipc::Sender& UsbSender(unsigned int printerNo) {
  static nsdk::ipc::Sender senders[kPrinterMax];
  return senders[printerNo - 1];
}
nsdk::ipc::Sender& JobSender(unsigned int printerNo) {
  static nsdk::ipc::Sender senders[kPrinterMax];
  return senders[printerNo - 1];
}

// Whether the handle names an open host of the printer (and, with
// `checkClose`, one that has not asked to close).
bool HostAdmitted(CPrinterOpenInformation* table, std::mutex& mtx, unsigned int printerNo, unsigned int handle,
                  bool checkClose) {
  unsigned int host = HostOfHandle(handle);
  if (printerNo < 1 || printerNo > kPrinterMax) {
    NSDK_LOGF(warning, "in_uiPrinterNo = %d", printerNo);
    return false;
  }
  if (host < 1 || host > kHostMax) {
    NSDK_LOGF(warning, "in_uiHostNo = %d", host);
    return false;
  }
  std::lock_guard<std::mutex> g(mtx);
  COpenHostInformation* h = table[printerNo - 1].GetOpenHostInfo(host - 1);
  if (!h) {
    NSDK_LOGF(warning, "pClsOpenHostInfo = %x", 0);
    return false;
  }
  if (h->GetPrinterHandle() != handle) {
    NSDK_LOGF(warning, "in_uiHPrinter = %d printHandle = %d", handle, h->GetPrinterHandle());
    return false;
  }
  if (h->GetHostDllPort() == 0) {
    NSDK_LOGF(warning, "pClsOpenHostInfo->GetHostDllPort() = %d", 0);
    return false;
  }
  if (checkClose && h->GetCloseFlag()) {
    NSDK_LOGF(warning, "pClsOpenHostInfo->GetCloseFlag() = %d", 1);
    return false;
  }
  return true;
}

// Admission by the printer's unit state: kind 0 refuses OFFLINE, kind 1
// BOOT and OFFLINE.
bool StateAdmitted(CommonUtility* util, unsigned int printerNo, unsigned int kind) {
  VQSSTR_UnitInfo unit{};
  bool read = util->GetUnitStatusInfo(printerNo, &unit);
  if (!read) NSDK_LOGF(error, "GetPrinterState error. printerNo = %d", printerNo);
  unsigned int s = read ? unit.allPrm : kUnitBoot;
  bool ok = read && ((kind == 0 && s != kUnitOffline) || (kind == 1 && s != kUnitBoot && s != kUnitOffline));
  if (!ok) NSDK_LOGF(error, "State Error. pno=%d type=%d state=%d", printerNo, kind, s);
  return ok;
}

// Whether this host may act on the printer with regard to maintenance mode:
// it holds the printer in maintenance mode, or nobody does.
bool MaintenanceAllows(CPrinterOpenInformation* table, std::mutex& mtx, CommonUtility* util, unsigned int printerNo,
                       unsigned int host) {
  {
    std::lock_guard<std::mutex> g(mtx);
    COpenHostInformation* h = host >= 1 && host <= kHostMax ? table[printerNo - 1].GetOpenHostInfo(host - 1) : nullptr;
    if (!h) {
      NSDK_LOGF(debug, "pClsOpenHostInfo is NULL.(host=%d)", host);
      return false;
    }
    if (h->GetMaintenanceMode()) {
      NSDK_LOG(debug, "GetMaintenanceMode in pClsOpenHostInfo is true");
      return true;
    }
  }
  enmMaintenaceMode mode = enmMaintenaceMode_Normal;
  if (!util->GetMaintenanceMode(printerNo, &mode)) {
    NSDK_LOGF(debug, "GetMaintenanceMode in Common is Fail.(printer = %d)", printerNo);
    return false;
  }
  if (mode == enmMaintenaceMode_Maintenance) {
    NSDK_LOG(debug, "GetMaintenanceMode in Common is SDK_MAINTENACE_MODE");
    return false;
  }
  NSDK_LOG(debug, "GetMaintenanceMode in Common is SDK_NORMAL_MODE");
  return true;
}

// The host's reply port (0 when the handle names no open host).
unsigned short HostPort(CPrinterOpenInformation* table, std::mutex& mtx, unsigned int handle) {
  unsigned int p = PrinterOfHandle(handle), host = HostOfHandle(handle);
  if (host < 1 || host > kHostMax) return 0;
  std::lock_guard<std::mutex> g(mtx);
  COpenHostInformation* h = table[p - 1].GetOpenHostInfo(host - 1);
  return h ? h->GetHostDllPort() : 0;
}

// The 8-byte reply {result, handle} to `port`, through the reply sender of
// the host slot the handle names, or a temporary sender when it names none.
bool SendResult(CPrinterOpenInformation* table, std::mutex& mtx, unsigned short mainPort, unsigned short code,
                unsigned int handle, unsigned short port, unsigned int result) {
  unsigned char body[8];
  PutWord(body, result);
  PutWord(body + 4, handle);
  NSDK_LOGF(info, "--->(Port=%d) 0x%08X / hPrinter=%d uiResult=%d", port, code, handle, result);
  unsigned int host = HostOfHandle(handle);
  COpenHostInformation* h = nullptr;
  if (host >= 1 && host <= kHostMax) {
    std::lock_guard<std::mutex> g(mtx);
    h = table[PrinterOfHandle(handle) - 1].GetOpenHostInfo(host - 1);
  }
  if (h) return CommonMethod::SendSocketMessage(mainPort, body, sizeof body, port, code, h->GetSender()) == 0;
  nsdk::ipc::Sender temporary;
  return CommonMethod::SendSocketMessage(mainPort, body, sizeof body, port, code, temporary) == 0;
}

// The printer's USB (usb) or job thread port recorded in its slot.
unsigned short ThreadPort(CPrinterOpenInformation* table, std::mutex& mtx, unsigned int printerNo, bool usb) {
  std::lock_guard<std::mutex> g(mtx);
  CPrinterOpenInformation& slot = table[printerNo - 1];
  unsigned short port = usb ? slot.GetUsbCommunicationPortNo() : slot.GetJobManagementPortNo();
  NSDK_LOGF(debug, usb ? "uiUsbPort = %d" : "uiJobPort = %d", port);
  return port;
}

}  // namespace

void SdkMainMessageReceive::RqPsaveRet(qdata_* message) {
  if (!HasWords(message, 1)) return;
  unsigned int handle = Word(message, 0);
  unsigned int p = PrinterOfHandle(handle);
  unsigned short src = message->header.src;
  unsigned int result = kResultOk;
  bool forwarded = false;
  unsigned int fwStatus;
  {
    std::lock_guard<std::mutex> g(Mutex());
    fwStatus = m_pPrnOpenInfo[p - 1].GetFWUpdateStatus();
  }
  if (!HostAdmitted(m_pPrnOpenInfo, Mutex(), p, handle, true) || !StateAdmitted(m_pCommonUtility, p, 0) ||
      fwStatus != 0) {
    result = kResultRefused;
  } else if (MaintenanceAllows(m_pPrnOpenInfo, Mutex(), m_pCommonUtility, p, HostOfHandle(handle))) {
    // Another host holding maintenance mode gets 0 without the printer.
    unsigned char body[4];
    PutWord(body, handle);
    unsigned short usbPort = ThreadPort(m_pPrnOpenInfo, Mutex(), p, true);
    unsigned short code = nsdk::ipc::CodeForPrinter(MCD_USB_RQ_PSAVERET, p);
    NSDK_LOGF(info, "--->(Port=%d) 0x%08X / hPrinter=%d", usbPort, code, handle);
    forwarded = usbPort != 0 &&
                CommonMethod::SendSocketMessage(m_usMainPort, body, sizeof body, usbPort, code, UsbSender(p)) == 0;
    if (!forwarded) result = kResultRefused;
  }
  if (forwarded) return;  // the printer's answer or the sequencer's time-out replies
  if (!SendResult(m_pPrnOpenInfo, Mutex(), m_usMainPort, MCD_MAIN_RS_PSAVERET, handle, src, result))
    NSDK_LOGF(error, "Send error. WarnError = %x", result);
  ChangeMsgSequence(handle, 1, MCD_MAIN_RS_PSAVERET);
}

void SdkMainMessageReceive::RsPsaveRet(qdata_* message) {
  if (!HasWords(message, 2)) return;
  // This answer carries the handle first.
  unsigned int handle = Word(message, 0);
  unsigned int result = Word(message, 1);
  unsigned int p = PrinterOfHandle(handle);
  if (!HostAdmitted(m_pPrnOpenInfo, Mutex(), p, handle, true)) {
    NSDK_LOGF(error, "isRecvOK = %d", 0);
    return;
  }
  unsigned short port = HostPort(m_pPrnOpenInfo, Mutex(), handle);
  if (port == 0) {
    NSDK_LOGF(error, "GetOpenHostPort error. uiIfPort = %d", port);
    return;
  }
  if (!SendResult(m_pPrnOpenInfo, Mutex(), m_usMainPort, MCD_MAIN_RS_PSAVERET, handle, port, result))
    NSDK_LOGF(error, "Send error. uiIfPort = %d", port);
  ChangeMsgSequence(handle, 1, MCD_MAIN_RS_PSAVERET);
}

void SdkMainMessageReceive::RqSetAutoChng(qdata_* message) {
  if (!HasWords(message, 1)) return;
  unsigned int value = Word(message, 0);
  // The device check reads the store's word on its next pass; no reply.
  if (!m_pCommonUtility->SetSdkAutoChange(value))
    NSDK_LOGF(error, "m_pCommonUtility->SetSdkAutoChange() Error. msgBody->uiAutoChng = %d", value);
}

void SdkMainMessageReceive::RqPrnManuChng(qdata_* message) {
  bool done = false;
  if (HasWords(message, 2) && m_pDeviceCheck)
    done = m_pDeviceCheck->ExchangePrinterManual(Word(message, 0), Word(message, 1));
  unsigned int result = done ? kResultOk : kResultRefused;
  unsigned char body[4];
  PutWord(body, result);
  NSDK_LOGF(info, "--->(Port=%d) 0x%08X / uiResult=%d", message->header.src, MCD_MAIN_RS_PRNMANUCHNG, result);
  nsdk::ipc::Sender temporary;
  if (CommonMethod::SendSocketMessage(m_usMainPort, body, sizeof body, message->header.src, MCD_MAIN_RS_PRNMANUCHNG,
                                      temporary) != 0)
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqSnap(qdata_* message) {
  if (!HasWords(message, 1)) return;
  unsigned int handle = Word(message, 0);
  unsigned int p = PrinterOfHandle(handle);
  bool admitted = HostAdmitted(m_pPrnOpenInfo, Mutex(), p, handle, true);
  unsigned short jobPort = admitted ? ThreadPort(m_pPrnOpenInfo, Mutex(), p, false) : 0;
  bool sent = false;
  if (jobPort != 0) {
    unsigned char body[4];
    PutWord(body, handle);
    unsigned short code = nsdk::ipc::CodeForPrinter(MCD_JOB_RQ_SNAP, p);
    NSDK_LOGF(info, "--->(Port=%d) 0x%08X / hPrinter=%d", jobPort, code, handle);
    sent = CommonMethod::SendSocketMessage(m_usMainPort, body, sizeof body, jobPort, code, JobSender(p)) == 0;
  }
  if (sent) return;  // the job thread answers
  unsigned short port = admitted ? HostPort(m_pPrnOpenInfo, Mutex(), handle) : message->header.src;
  if (port == 0) return;
  if (!SendResult(m_pPrnOpenInfo, Mutex(), m_usMainPort, MCD_MAIN_RS_SNAP, handle, port, kResultRefused))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  ChangeMsgSequence(handle, 1, MCD_MAIN_RS_SNAP);
}

void SdkMainMessageReceive::RsSnap(qdata_* message) {
  if (!HasWords(message, 2)) return;
  unsigned int result = Word(message, 0);
  unsigned int handle = Word(message, 1);
  unsigned int p = PrinterOfHandle(handle);
  if (!HostAdmitted(m_pPrnOpenInfo, Mutex(), p, handle, true)) {
    NSDK_LOGF(error, "Check Handle Error hPrinter = %08x", handle);
    return;
  }
  unsigned short port = HostPort(m_pPrnOpenInfo, Mutex(), handle);
  if (port == 0) return;
  if (!SendResult(m_pPrnOpenInfo, Mutex(), m_usMainPort, MCD_MAIN_RS_SNAP, handle, port, result))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
  ChangeMsgSequence(handle, 1, MCD_MAIN_RS_SNAP);
}

void SdkMainMessageReceive::NtPDriverChk(qdata_* message) {
  if (!HasWords(message, 1)) return;
  unsigned int handle = Word(message, 0);
  unsigned int p = PrinterOfHandle(handle);
  unsigned int host = HostOfHandle(handle);
  if (host < 1 || host > kHostMax) {
    NSDK_LOGF(error, "invalid Host 0x%08X / uiHost=%d", handle, host);
    return;
  }
  NSDK_LOGF(trace, "PrinterNo=%08X / uiHost=%d", p, host);
  VQSSTR_UnitInfo unit{};
  unsigned int fwStatus;
  {
    std::lock_guard<std::mutex> g(Mutex());
    fwStatus = m_pPrnOpenInfo[p - 1].GetFWUpdateStatus();
  }
  unsigned int code = kEventDriverCheck;
  if (m_pCommonUtility->GetUnitStatusInfo(p, &unit) && unit.allPrm == kUnitOffline)
    code = kEventDriverCheckOffline;
  else if (fwStatus >= 13 && fwStatus <= 18)
    code = kEventDriverCheckClosing;
  if (!m_pSdkMainCommon->UpdateEventAndErrList(p, code, true, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "Send error. errCode = %08x isOk = %d", code, 0);
}

namespace {

// Raises or clears the job-division event with the notice's word in its detail.
void DivideJobEvent(SdkMainCommon* common, CPrinterOpenInformation* table, unsigned short mainPort, const qdata_* m,
                    bool raise) {
  if (!HasWords(m, 1)) return;
  unsigned int word = Word(m, 0);
  unsigned int p = PrinterOfHandle(word);
  unsigned char body[24] = {};
  PutWord(body, kEventDivideJob);
  PutWord(body + 8, word);
  qdata_ record{};
  record.header.src = mainPort;
  record.header.cmd = nsdk::ipc::CodeForPrinter(kInternalEventCode, p);
  record.header.len = sizeof body;
  record.body = body;
  bool changed = false;
  if (!common->UpdateEventList(p, &table[p - 1], kEventDivideJob, raise, EventFactor_Sdk, &record, nullptr,
                               &changed)) {
    NSDK_LOGF(error, "UpdateEventList  error. isOccurs = %d", raise ? 1 : 0);
    return;
  }
  if (changed && !common->UpdatePublicErrList(p, &table[p - 1], nullptr))
    NSDK_LOGF(error, "UpdatePublicErrList error. isOccurs = %d", raise ? 1 : 0);
}

}  // namespace

void SdkMainMessageReceive::NtExecuteDivideJob(qdata_* message) {
  DivideJobEvent(m_pSdkMainCommon, m_pPrnOpenInfo, m_usMainPort, message, true);
}

void SdkMainMessageReceive::NtEndDivideJob(qdata_* message) {
  DivideJobEvent(m_pSdkMainCommon, m_pPrnOpenInfo, m_usMainPort, message, false);
}
