// The client-request handlers around the printers themselves: power-save
// return, the automatic-change switch, the manual printer exchange, the job
// queue snapshot, the print driver's check notice and the job-division
// notices. All run on the main thread.
#include <cstring>
#include <mutex>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainDeviceCheck.h"
#include "SdkMainMessageReceive.h"
#include "nsdk_log.h"

using nsdk::ipc::qdata_;

namespace {

constexpr unsigned int kResultOk = 0;
constexpr unsigned int kResultRefused = 1;
constexpr unsigned int kEventDriverCheck = 0x50210008u;
constexpr unsigned int kEventDriverCheckOffline = 0x50210009u;
constexpr unsigned int kEventDriverCheckClosing = 0x50210010u;
constexpr unsigned int kEventDivideJob = 0x5021003Eu;

// The body is an array of 4-byte words, so index 1 reads bytes 4 to 7. The length is not looked at
// here; each caller runs HasWords first.
unsigned int Word(const qdata_* m, unsigned int index) { return le::U32(m->body, 4 * index); }
// Must be asked for the highest index read plus one: reading Word(m, 1) needs HasWords(m, 2),
// which is 8 bytes. Longer bodies pass, and the extra bytes are ignored.
bool HasWords(const qdata_* m, unsigned int words) {
  if (m->header.len >= 4 * words) return true;
  NSDK_LOGF(error, "short body: 0x%04x has %d bytes, needs %u", m->header.cmd, m->header.len, 4 * words);
  return false;
}

}  // namespace

// Ends in one of three ways: refused (1), granted without the printer (0), or forwarded to the USB
// thread with no reply from here. A body too short to hold the handle gets no reply.
void SdkMainMessageReceive::RqPsaveRet(qdata_* message) {
  if (!HasWords(message, 1)) return;
  unsigned int handle = Word(message, 0);
  unsigned short p = PrinterOfHandle(handle);
  unsigned short src = message->header.src;
  unsigned int result = kResultOk;
  bool forwarded = false;
  // The checks stop at the first one that fails, and each failure gives the client the same result
  // 1.
  if (!CheckRecvCondition_PrinterH(p, handle, HostOfHandle(handle), true) ||
      !CheckRecvCondition_PrinterState(p, PSTATE_ONLINE) || !CheckFWUpdteStatus(p)) {
    result = kResultRefused;
  } else if (isPrintStatusMaintanance(p, handle, HostOfHandle(handle))) {
    // Another host holding maintenance mode gets 0 without the printer.
    unsigned short usbPort = GetUsbPortNo(p);
    // Port 0 means there is no USB thread to ask. That case and a failed send both turn into a
    // refusal, so the client is not left waiting for an answer nobody will give.
    forwarded = usbPort != 0 && SendWordsToThread(p, MCD_USB_RQ_PSAVERET, usbPort, {handle}, 4, true,
                                                  nsdk::log::Format("hPrinter=%d", handle));
    if (!forwarded) result = kResultRefused;
  }
  // Replying here as well would give the client two answers to one request.
  if (forwarded) return;  // the printer's answer or the sequencer's time-out replies
  if (!SendProcResMessage(MCD_MAIN_RS_PSAVERET, handle, src, result))
    NSDK_LOGF(error, "Send error. WarnError = %x", result);
}

void SdkMainMessageReceive::RsPsaveRet(qdata_* message) {
  if (!HasWords(message, 2)) return;
  // This answer carries the handle first.
  unsigned int handle = Word(message, 0);
  unsigned int result = Word(message, 1);
  // RelayToHost finds the port of the host and hands it to the lambda, which sends the printer's
  // result on unchanged. The other fields only word the log lines.
  RelayToHost(handle,
              {.where = nsdk::log::Prefix(__FILE__, __func__),
               .sendFailed = "Send error. uiIfPort = ",
               .sendFailedPort = true,
               .refused = "isRecvOK = 0",
               .noPort = "GetOpenHostPort error. uiIfPort = 0"},
              [&](unsigned short port) { return SendProcResMessage(MCD_MAIN_RS_PSAVERET, handle, port, result); });
}

void SdkMainMessageReceive::RqSetAutoChng(qdata_* message) {
  // The value is written to the INI file and to the common store independently: a failure of one
  // is logged and does not stop the other.
  if (!HasWords(message, 1)) return;
  unsigned int value = Word(message, 0);
  if (!SetAutoChangeToIniFile(value)) NSDK_LOGF(error, "SetAutoChangeToIniFile(%u) failed", value);
  // The device check reads the store's word on its next pass; no reply.
  if (!m_pCommonUtility->SetSdkAutoChange(value))
    NSDK_LOGF(error, "m_pCommonUtility->SetSdkAutoChange() Error. msgBody->uiAutoChng = %d", value);
}

void SdkMainMessageReceive::RqPrnManuChng(qdata_* message) {
  // Stays false for a short body or when there is no device check, so in those cases too the
  // client gets an answer, namely a refusal.
  bool done = false;
  if (HasWords(message, 2) && m_pDeviceCheck)
    done = m_pDeviceCheck->ExchangePrinterManual(Word(message, 0), Word(message, 1));
  if (!SendMcdMainRsPrnManuChng(message->header.src, done ? kResultOk : kResultRefused))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RqSnap(qdata_* message) {
  if (!HasWords(message, 1)) return;
  unsigned int handle = Word(message, 0);
  unsigned short p = PrinterOfHandle(handle);
  bool admitted = CheckRecvCondition_PrinterH(p, handle, HostOfHandle(handle), true);
  // A handle that is not admitted leaves the port 0, which skips the job thread and falls through
  // to the refusal below.
  unsigned short jobPort = admitted ? GetJobPortNo(p) : 0;
  if (jobPort != 0 && SendWordsToThread(p, MCD_JOB_RQ_SNAP, jobPort, {handle}, 4, false,
                                        nsdk::log::Format("hPrinter=%d", handle)))
    return;  // the job thread answers
  // Only the refusal is sent from here. A handle that was not admitted is answered at the sender's
  // port; an admitted one at the port looked up for its host, and if that lookup fails nothing is
  // sent.
  unsigned short port = message->header.src;
  if (admitted && !GetOpenHostPort(p, HostOfHandle(handle), port)) return;
  if (port == 0) return;
  if (!SendProcResMessage(MCD_MAIN_RS_SNAP, handle, port, kResultRefused))
    NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

void SdkMainMessageReceive::RsSnap(qdata_* message) {
  if (!HasWords(message, 2)) return;
  // The result comes first and the handle second, the reverse of RsPsaveRet. Swapping them would
  // look up a host by the result code.
  unsigned int result = Word(message, 0);
  unsigned int handle = Word(message, 1);
  RelayToHost(handle,
              {.where = nsdk::log::Prefix(__FILE__, __func__),
               .sendFailed = "Send error. isOk = 0",
               .refused = nsdk::log::Format("Check Handle Error hPrinter = %08x", handle)},
              [&](unsigned short port) { return SendProcResMessage(MCD_MAIN_RS_SNAP, handle, port, result); });
}

void SdkMainMessageReceive::NtPDriverChk(qdata_* message) {
  if (!HasWords(message, 1)) return;
  unsigned int handle = Word(message, 0);
  unsigned short p = 0;
  unsigned int host = 0;
  // The printer number must be resolved before going on: it indexes the slots below as p - 1, so
  // printer 1 uses slot 0.
  if (!GetMassageHostInfo(handle, &p, &host)) return;
  VQSSTR_UnitInfo unit{};
  unsigned int fwStatus;
  {
    // Held for this read only. UpdateEventAndErrListFromEventCode locks the same std::mutex, which
    // cannot be taken twice by one thread.
    std::lock_guard<std::mutex> g(Mutex());
    fwStatus = m_pPrnOpenInfo[p - 1].GetFWUpdateStatus();
  }
  unsigned int code = kEventDriverCheck;
  // Offline wins over the firmware status. With status 15, an offline unit gives 0x50210009 and
  // any other unit 0x50210010; status 12 on a unit that is not offline keeps 0x50210008. If the
  // unit status cannot be read, the firmware status alone decides.
  if (m_pCommonUtility->GetUnitStatusInfo(p, &unit) && unit.allPrm == kUnitOffline)
    code = kEventDriverCheckOffline;
  else if (fwStatus >= 13 && fwStatus <= 18)
    code = kEventDriverCheckClosing;
  if (!UpdateEventAndErrListFromEventCode(p, code, true, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "Send error. errCode = %08x isOk = %d", code, 0);
}

void SdkMainMessageReceive::DivideJobEvent(qdata_* message, bool raise) {
  if (!HasWords(message, 1)) return;
  unsigned int word = Word(message, 0);
  unsigned short p = PrinterOfHandle(word);
  // The notice's word stands in the event's detail.
  unsigned char body[24] = {};
  // The event code goes to byte 0 and the notice's word to byte 8; the remaining bytes stay zero.
  le::PutU32(body, 0, kEventDivideJob);
  le::PutU32(body, 8, word);
  qdata_ record{};
  record.header.src = m_usMainPort;
  // The printer number travels inside the command code, and UpdateEventAndErrList takes it back
  // out with PrinterOfCode. A plain MCD_MAIN_NT_EVENT would lose the printer.
  record.header.cmd = nsdk::ipc::CodeForPrinter(MCD_MAIN_NT_EVENT, p);
  record.header.len = sizeof body;
  record.body = body;
  UpdateEventAndErrList(&record, raise, EventFactor_Sdk, nullptr);
}

void SdkMainMessageReceive::NtExecuteDivideJob(qdata_* message) { DivideJobEvent(message, true); }

// Builds the same record as the start notice, with the same code and word, but asks for the event
// to be cleared instead of raised.
void SdkMainMessageReceive::NtEndDivideJob(qdata_* message) { DivideJobEvent(message, false); }
