/*
 * Packs the job side's notices, replies and requests into message bodies and sends them to the
 * main or USB receiver. A public sender rejects a null pointer, fills a local body and passes it
 * to Sent, which puts the printer into the message code, calls SendMsg and logs the outcome under
 * the sender's own name. SendMsg picks the connection and gets the port from DestinationPort. The
 * two are tied by the stale flags: a failed send sets one, and the next send to that destination
 * clears it after a new lookup.
 */
#include "SdkJobMngUtil.h"

#include <cstring>

#include "CommonMethod.h"
#include "SdkJobMessageBodies.h"
#include "SdkJobMngQueueObj.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

// One record of a sender, with the sender's own name in its prefix.
void SenderLog(nsdk::log::Severity sev, const char* sender, const std::string& text) {
  // Callers format the text before this test, so a disabled severity saves only the prefix and the
  // write.
  if (nsdk::log::Enabled(sev)) nsdk::log::Write(sev, nsdk::log::Prefix(__FILE__, sender) + text);
}

}  // namespace

// The ports are cut to 16 bits. A main or USB port of 0 is accepted here and makes the first send
// to that receiver look the port up by name.
SdkJobMngUtil::SdkJobMngUtil(unsigned int ownPort, unsigned int mainPort, unsigned int usbPort, unsigned int printerNo)
    : m_uiPrinterNo(printerNo),
      m_usOwnPort(static_cast<unsigned short>(ownPort)),
      m_usMainPort(static_cast<unsigned short>(mainPort)),
      m_usUsbPort(static_cast<unsigned short>(usbPort)) {}

// The job's own port returns at once, without a lookup. For the other two, a known port such as
// 5000 whose stale flag is clear is returned as it stands, so the name lookup is not repeated for
// every message.
unsigned short SdkJobMngUtil::DestinationPort(unsigned short destination) {
  if (destination == kToJob) return m_usOwnPort;
  const bool usb = destination == kToUsb;
  std::atomic<unsigned short>& port = usb ? m_usUsbPort : m_usMainPort;
  std::atomic<bool>& stale = usb ? m_bUsbStale : m_bMainStale;
  if (port.load() == 0 || stale.load()) {
    std::string name = usb ? nsdk::names::UsbReceiverName(m_uiPrinterNo) : nsdk::names::MainReceiverName();
    unsigned short found = nsdk::ipc::Sender::getPortOfOthers(name.c_str());
    if (found != port.load())
      NSDK_LOGF(info, "[%u] port of %s: %u -> %u", m_uiPrinterNo, name.c_str(), port.load(), found);
    // The result is stored even when it is 0. The flag is then cleared, but the zero port itself
    // makes the next call look again.
    port = found;
    stale = false;
  }
  return port.load();
}

int SdkJobMngUtil::SendMsg(unsigned short code, const char* body, unsigned short length, unsigned short destination) {
  // Folding other numbers into main first means the connection, the port and the stale flag all
  // follow the same choice: a destination of 7 uses main's for all three.
  if (destination != kToUsb && destination != kToJob) destination = kToMain;
  nsdk::ipc::Sender& sender =
      destination == kToJob ? m_OwnSender : destination == kToUsb ? m_UsbSender : m_MainSender;
  unsigned short port = DestinationPort(destination);
  unsigned short rc = CommonMethod::SendSocketMessage(
      m_usOwnPort, reinterpret_cast<unsigned char*>(const_cast<char*>(body)), length, port, code, sender);
  if (rc != 0) {
    NSDK_LOGF(error, "[%u] Send Fail", m_uiPrinterNo);
    // The own port is never looked up again, so it has no stale flag to set and its connection is
    // left as it is.
    if (destination != kToJob) {
      // The receiver may have gone or come back on another port: the next
      // send looks it up again and connects anew.
      (destination == kToUsb ? m_bUsbStale : m_bMainStale) = true;
      sender.disconnect();
    }
    // Every nonzero code from the send becomes 1. The message is not sent again here; only a later
    // call makes use of the new lookup.
    return 1;
  }
  return 0;
}

// The name is the public sender's __func__, because __func__ used in here would give "Sent" for
// all messages. A failure therefore leaves two error records, one from SendMsg and one naming the
// message concerned.
int SdkJobMngUtil::Sent(const char* name, unsigned short base, const void* body, unsigned short length,
                        unsigned short destination) {
  if (SendMsg(Code(base), static_cast<const char*>(body), length, destination) != 0) {
    SenderLog(nsdk::log::Severity::error, name, nsdk::log::Format("[%u] Send Fail", m_uiPrinterNo));
    return 1;
  }
  SenderLog(nsdk::log::Severity::debug, name, nsdk::log::Format("[%u] end", m_uiPrinterNo));
  return 0;
}

int SdkJobMngUtil::ReplySent(const char* name, unsigned short base, std::uint32_t result, std::uint32_t hPrinter) {
  // The result comes first and the handle second, the order shared by all replies that go through
  // here.
  std::uint32_t body[2] = {result, hPrinter};
  return Sent(name, base, body, sizeof body, kToMain);
}

// This is a macro so that __func__ names the method using it and the return leaves that method,
// which must therefore return int. Senders without a pointer to check pass true and get only the
// start record. The do/while makes it a single statement.
#define JOB_SENDER_START(ptr)                                                      \
  do {                                                                             \
    SenderLog(nsdk::log::Severity::debug, __func__, nsdk::log::Format("[%u] start", m_uiPrinterNo)); \
    if (!(ptr)) {                                                                  \
      SenderLog(nsdk::log::Severity::error, __func__, nsdk::log::Format("[%u] input Fail", m_uiPrinterNo)); \
      return 1;                                                                    \
    }                                                                              \
  } while (0)

int SdkJobMngUtil::StartUpNotifySent(std::uint32_t status) {
  JOB_SENDER_START(true);
  return Sent(__func__, MCD_JOB_NT_STARTUP, &status, 4, kToMain);
}

int SdkJobMngUtil::JobRsPrnReqRecieveSent(const JobRqPrnReqSend* request, std::uint32_t result) {
  JOB_SENDER_START(request);
  // Four 32-bit words, 16 bytes: the result, followed by the three ids that tell which print
  // request is answered.
  std::uint32_t body[4] = {result, request->hPrinter, request->orderId, request->printID};
  return Sent(__func__, MCD_JOB_RS_PRMREQ, body, sizeof body, kToMain);
}

int SdkJobMngUtil::JobRsSortReqRecieveSent(const JobRqChngPriSend* request, std::uint32_t result) {
  JOB_SENDER_START(request);
  // The request has the same type as in the priority reply; only the message code tells the two
  // replies apart.
  return ReplySent(__func__, MCD_JOB_RS_SORTREQ, result, request->hPrinter);
}

int SdkJobMngUtil::JobRsPrnCtlRecieveSent(const JobRqPrnCtlSend* request, std::uint32_t result) {
  JOB_SENDER_START(request);
  return ReplySent(__func__, MCD_JOB_RS_PRNCTL, result, request->hPrinter);
}

int SdkJobMngUtil::JobRsChngPriRecieveSent(const JobRqChngPriSend* request, std::uint32_t result) {
  JOB_SENDER_START(request);
  return ReplySent(__func__, MCD_JOB_RS_CHNGPRI, result, request->hPrinter);
}

int SdkJobMngUtil::JobRsEndExpressRecieveSent(const JobRqEndExpressSend* request, std::uint32_t result) {
  JOB_SENDER_START(request);
  return ReplySent(__func__, MCD_JOB_RS_ENDEXPRESS, result, request->hPrinter);
}

int SdkJobMngUtil::JobRsSnapSent(const JobRqSnap* request, std::uint32_t result) {
  JOB_SENDER_START(request);
  return ReplySent(__func__, MCD_JOB_RS_SNAP, result, request->hPrinter);
}

int SdkJobMngUtil::JobRsCancelRecieveSent(std::uint32_t hPrinter, std::uint32_t result, bool printingCancelled) {
  JOB_SENDER_START(true);
  std::uint32_t body[3] = {result, hPrinter, printingCancelled ? 1u : 0u};
  return Sent(__func__, MCD_JOB_RS_CANCEL, body, sizeof body, kToMain);
}

int SdkJobMngUtil::JobRsPreCancelRecieveSent(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t result) {
  JOB_SENDER_START(true);
  // Here the result is the last word, whereas the cancel reply above puts it first.
  std::uint32_t body[3] = {hPrinter, orderId, result};
  return Sent(__func__, MCD_JOB_RS_PRECANCEL, body, sizeof body, kToMain);
}

// Being void, this method cannot use JOB_SENDER_START, whose return carries a value, so it writes
// out the same start and null checks.
void SdkJobMngUtil::JobNtCmpltParamInit(const CPrintInfo* print, JobNtCmplt* record) {
  SenderLog(nsdk::log::Severity::debug, __func__, nsdk::log::Format("[%u] start", m_uiPrinterNo));
  if (!record) {
    SenderLog(nsdk::log::Severity::error, __func__, nsdk::log::Format("[%u] input Fail", m_uiPrinterNo));
    return;
  }
  // Clearing comes before the null test on the print, so a null print still yields a defined
  // record, and fields not set below stay 0 until the caller fills them.
  std::memset(record, 0, sizeof *record);
  if (!print) return;
  record->hPrinter = print->hPrinter;
  record->orderId = print->orderId;
  record->printID = print->printID;
  record->printNum = print->copies;
}

int SdkJobMngUtil::JobNtCmpltSent(const JobNtCmplt* record) {
  JOB_SENDER_START(record);
  // The send takes a non-const body pointer, so it is given a copy and the caller's const record
  // stays out of its reach.
  JobNtCmplt body = *record;
  return Sent(__func__, MCD_JOB_NT_CMPLT, &body, sizeof body, kToMain);
}

int SdkJobMngUtil::JobNtErrorSent(std::uint32_t errorCode) {
  JOB_SENDER_START(true);
  // The code goes into the first and third of six words: code 5 is sent as 5, 0, 5, 0, 0, 0.
  std::uint32_t body[6] = {errorCode, 0, errorCode, 0, 0, 0};
  return Sent(__func__, MCD_JOB_NT_ERROR, body, sizeof body, kToMain);
}

int SdkJobMngUtil::JobNtMismatchSent(const CPrintInfo* print) {
  JOB_SENDER_START(print);
  std::uint32_t body[3] = {print->hPrinter, print->orderId, print->printID};
  return Sent(__func__, MCD_JOB_NT_MISMATCTH, body, sizeof body, kToMain);
}

int SdkJobMngUtil::ExecuteJobDivideSent(std::uint32_t hPrinter) {
  JOB_SENDER_START(true);
  return Sent(__func__, MCD_JOB_NT_EXECUTE_DIVIDE_JOB, &hPrinter, 4, kToMain);
}

int SdkJobMngUtil::EndJobDivideSent(std::uint32_t hPrinter) {
  JOB_SENDER_START(true);
  return Sent(__func__, MCD_JOB_NT_END_DIVIDE_JOB, &hPrinter, 4, kToMain);
}

int SdkJobMngUtil::MCRedyNTSent(std::uint32_t hPrinter, std::uint32_t orderId, std::uint8_t jobId,
                                std::uint32_t rollWidth, std::uint32_t imageQuality, std::uint32_t paperKind) {
  JOB_SENDER_START(true);
  // The braces zero the whole body, so a field that is not assigned below goes out as 0.
  MainRqMcPrepareSend body{};
  body.hPrinter = hPrinter;
  body.orderId = orderId;
  body.jobId = jobId;
  body.RollWidth = rollWidth;
  // The thickness is the same for every call; the caller has no parameter for it.
  body.paperThickness = 200;
  // Quality and paper kind keep only their low 16 bits, so callers must pass values below 65536.
  body.imageQuality = static_cast<std::uint16_t>(imageQuality);
  body.paperKind = static_cast<std::uint16_t>(paperKind);
  return Sent(__func__, MCD_MAIN_RQ_MCPREPARE, &body, sizeof body, kToMain);
}

// The one sender here that addresses the USB receiver, so its failure marks the USB port stale and
// leaves main's alone.
int SdkJobMngUtil::MCStartDryModeSent(std::uint32_t hPrinter, std::uint32_t dryTime) {
  JOB_SENDER_START(true);
  UsbNtStartDryMode body{};
  body.hPrinter = hPrinter;
  // The time is cut to 16 bits: 70000 would arrive as 4464.
  body.usDryTime = static_cast<std::uint16_t>(dryTime);
  return Sent(__func__, MCD_USB_NT_STARTDRYMODE, &body, sizeof body, kToUsb);
}
