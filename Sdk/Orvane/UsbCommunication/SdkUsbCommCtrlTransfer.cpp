#include "SdkUsbCommCtrlTransfer.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommonMethod.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using namespace orvane::usb;

namespace {

constexpr unsigned int kUnsupported = 4;  // no block for this item
constexpr int kPrintCancelSleeps = 6000;   // 600 s
constexpr int kUncapCancelSleeps = 300;    // 30 s

void PutCommand(unsigned char* block, std::uint32_t commandId) { PutBe32(block + 4, commandId); }

}  // namespace

SdkUsbCommCtrlTransfer::SdkUsbCommCtrlTransfer(unsigned int printerNo, UsbItemDeque* ctrlDq, DeviceIdDeque* devIdDq,
                                               CommonUtility* comUtility, nsdk::ipc::Sender* mainSender,
                                               unsigned short mainPort)
    : m_uiPrinterNo(printerNo),
      m_uiMainPort(mainPort),
      m_pCtrlDq(ctrlDq),
      m_pDevIdDq(devIdDq),
      m_pMainSender(mainSender),
      m_clsComUtlty(comUtility) {
  NSDK_LOG(trace, "SdkUsbCommCtrlTransfer::SdkUsbCommCtrlTransfer() start");
  runThread();
  NSDK_LOG(trace, "SdkUsbCommCtrlTransfer::SdkUsbCommCtrlTransfer() end");
}

SdkUsbCommCtrlTransfer::~SdkUsbCommCtrlTransfer() { joinThread(); }

void SdkUsbCommCtrlTransfer::runThread() { m_running = StartWorkerThread(m_thread, [this] { thMain(); }); }

void SdkUsbCommCtrlTransfer::joinThread() {
  if (!m_thread) return;
  RequestStop();
  JoinWorkerThread(m_thread);
  m_running = false;
}

void SdkUsbCommCtrlTransfer::SetUsbRcvPort(unsigned int port) {
  m_uiUsbRcvPort = port & 0xFFFFu;
  NSDK_LOGF(debug, "Usb Port = %04x", port & 0xFFFFu);
}

unsigned short SdkUsbCommCtrlTransfer::GetUsbRcvPort() {
  if (m_uiUsbRcvPort == 0)
    m_uiUsbRcvPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::UsbReceiverName(m_uiPrinterNo).c_str());
  return static_cast<unsigned short>(m_uiUsbRcvPort.load() & 0xFFFFu);
}

void SdkUsbCommCtrlTransfer::thMain() {
  NSDK_LOG(debug, "SdkUsbCommCtrlTransfer::thMain() start");
  m_clsDriverIF = SdkUsbCommDriverIF::GetInstance();
  while (!m_stop) {
    usbSendMsgType* item = m_pCtrlDq->dequeue();
    if (!item) continue;
    bool failureRecord = false;
    unsigned int result = Dispatch(item, &failureRecord);
    if (result != 0 && failureRecord) {
      PushFailureRecord(BodyHandle(item));
      // A cancel that could not be sent has no answer to wait for; the record
      // is queued first so the waiting control path finds it.
      if (IsCancelRequest(item->code & MCD_MASK)) m_cancelWait = false;
    }
    FreeItem(item);
  }
  NSDK_LOG(info, "USB通信部Ctrl転送スレッド終了");
}

unsigned int SdkUsbCommCtrlTransfer::Dispatch(usbSendMsgType* item, bool* failureRecord) {
  const unsigned short masked = item->code & MCD_MASK;
  *failureRecord = true;
  switch (masked) {
    case MCD_USB_RQ_SETDATE: return RqSetDate(item);
    case MCD_USB_RQ_GETDATE: return RqGetDate(item);
    case MCD_USB_RQ_SETLEFT: return RqSetLeft(item);
    case MCD_USB_RQ_SETDETAIL: return RqSetDetail(item);
    case MCD_USB_RQ_MCCMD: {
      unsigned int result = RqMcCmd(item);
      if (BodyHandle(item) != 0) SendResMcCmd(item, MCD_USB_RS_MCCMD, result);
      return result;
    }
    case MCD_USB_RQ_ERRLST: return SimpleCommand(item, 0x00100005, false, false);
    case MCD_USB_RQ_PSAVERET: return SimpleCommand(item, 0x00100006, true, false);
    case MCD_USB_RQ_PREPARE: return RqPrepare(item);
    case MCD_USB_RQ_CANCEL: return RqCancel(item);
    case MCD_USB_RQ_SORT: return SimpleCommand(item, 0x00100009, false, false);
    case MCD_USB_RQ_STAMNT: return SimpleCommand(item, 0x10100000, true, false);
    case MCD_USB_RQ_ENDMNT: return SimpleCommand(item, 0x10100001, true, false);
    case MCD_USB_RQ_GETCONF: return SimpleCommand(item, 0x00100015, true, false);
    case MCD_USB_RQ_GETOPEINFO: return SimpleCommand(item, 0x00100016, true, false);
    case MCD_USB_RQ_GETOPTINFO: return SimpleCommand(item, 0x00100022, true, false);
    case MCD_USB_RQ_GETMNTCAT: return SimpleCommand(item, 0x00100025, true, false);
    case MCD_USB_RQ_GETROLLREMAININFO: return SimpleCommand(item, 0x0010001C, true, false);
    case MCD_USB_RQ_PRINTCANCEL: return RqPrintCancel(item);
    case MCD_USB_RQ_UNCAPCANCEL: return RqUncapCancel(item);
    case MCD_USB_RQ_CLEANINGCUTPOS: return RqCleaningCutPos(item);
    case MCD_MAIN_NT_PRNERR: return NtPrnErr(item);
    case MCD_USB_NT_BUZZERCONTROL: return SimpleCommand(item, 0x40100004, true, true);
    case MCD_USB_NT_UNCAPSTART: return SimpleCommand(item, 0x40100003, true, true);
    case MCD_USB_NT_CLOSINGSTART: return SimpleCommand(item, 0x40100008, true, false);
    case MCD_USB_NT_CLOSINGCOMPLETE: return SimpleCommand(item, 0x40100009, true, false);
    case MCD_USB_NT_EXECHEADCLEANING: return SimpleCommand(item, 0x4010000A, true, false);
    case MCD_USB_NT_STARTDRYMODE: return SimpleCommand(item, 0x4010000B, true, true);
    case MCD_MAIN_NT_TERM:
    case MCD_USB_NT_THTERM:
      m_stop = true;
      *failureRecord = false;
      return 0;
    default:
      NSDK_LOGF(info, "Message Code Error code=0x%08x", static_cast<unsigned int>(item->code));
      *failureRecord = false;
      return 0;
  }
}

void SdkUsbCommCtrlTransfer::PushFailureRecord(unsigned int hPrinter) {
  auto* rec = static_cast<tag_GetDeviceIdData*>(std::calloc(1, sizeof(tag_GetDeviceIdData)));
  if (!rec) {
    // Without the record the waiting request ends on its time-out.
    NSDK_LOG(error, "メモリーアロケート失敗.(tag_GetDeviceIdData)");
    return;
  }
  rec->hPrinter = hPrinter;
  m_pDevIdDq->enqueue(rec);
}

unsigned int SdkUsbCommCtrlTransfer::RqSetDate(const usbSendMsgType*) { return kUnsupported; }
unsigned int SdkUsbCommCtrlTransfer::RqGetDate(const usbSendMsgType*) { return kUnsupported; }
unsigned int SdkUsbCommCtrlTransfer::RqCancel(const usbSendMsgType*) { return kUnsupported; }

unsigned int SdkUsbCommCtrlTransfer::SimpleCommand(const usbSendMsgType* item, unsigned int commandId, bool useHandle,
                                                   bool withParam) {
  const std::size_t need = withParam ? 6 : (useHandle ? 4 : 0);
  if (!BodyHas(item, need, "SdkUsbCommCtrlTransfer")) return kUnsupported;
  unsigned char block[10] = {};
  PutCommand(block, commandId);
  unsigned short length = 8;
  if (withParam) {
    PutBe16(block + 8, Le16(item->body + 4));
    length = 10;
  }
  return RunCtrl(block, length, useHandle ? BodyHandle(item) : 0);
}

unsigned int SdkUsbCommCtrlTransfer::RqSetLeft(const usbSendMsgType* item) {
  if (!BodyHas(item, 9, "SdkUsbCommCtrlTransfer::RqSetLeft")) return kUnsupported;
  unsigned char block[11] = {};
  PutCommand(block, 0x0010000C);
  block[8] = item->body[4];
  PutBe16(block + 9, static_cast<std::uint16_t>(Le32(item->body + 5)));
  return RunCtrl(block, sizeof block, BodyHandle(item));
}

unsigned int SdkUsbCommCtrlTransfer::RqSetDetail(const usbSendMsgType* item) {
  if (!BodyHas(item, 12, "SdkUsbCommCtrlTransfer::RqSetDetail")) return kUnsupported;
  unsigned char block[10] = {};
  PutCommand(block, 0x0010000A);
  PutBe16(block + 8, static_cast<std::uint16_t>(Le32(item->body + 8)));
  return RunCtrl(block, sizeof block, BodyHandle(item));
}

unsigned int SdkUsbCommCtrlTransfer::RqMcCmd(const usbSendMsgType* item) {
  if (!BodyHas(item, 12, "SdkUsbCommCtrlTransfer::RqMcCmd")) return kUnsupported;
  const std::uint32_t n = Le32(item->body + 8);
  if (n < 4 || n > kMcCmdBlockSize - 4 || n > item->length - 12) {
    NSDK_LOGF(error, "machine-control command of %u bytes refused (body %u bytes, at most %u)", n, item->length,
              kMcCmdBlockSize - 4);
    return kUnsupported;
  }
  std::vector<unsigned char> block(4 + n, 0);
  std::memcpy(block.data() + 4, item->body + 12, n);
  NSDK_LOGF(debug, "SdkUsbCommCtrlTransfer::RqMcCmd() hPrinter=%u", BodyHandle(item));
  return RunCtrl(block.data(), static_cast<unsigned short>(block.size()), BodyHandle(item));
}

unsigned char SdkUsbCommCtrlTransfer::RollWidthCode(unsigned int rollWidth) {
  switch (rollWidth) {
    case 890: return 1;
    case 1020: return 2;
    case 1270: return 3;
    case 1520: return 4;
    case 2030: return 5;
    case 2100: return 6;
    default: return 0;
  }
}

unsigned int SdkUsbCommCtrlTransfer::RqPrepare(const usbSendMsgType* item) {
  if (!BodyHas(item, 17, "SdkUsbCommCtrlTransfer::RqPrepare")) return kUnsupported;
  const unsigned char* b = item->body;
  const std::uint16_t paperKind = Le16(b + 13);
  if ((paperKind & 0xFF) < 2 || (paperKind & 0xFF) > 11 || paperKind > 0xFF) {
    NSDK_LOG(info, "paperKind error");
    return kUnsupported;
  }
  unsigned char block[16] = {};
  PutCommand(block, 0x40100002);
  block[8] = b[4];
  block[9] = RollWidthCode(Le32(b + 5));
  PutBe16(block + 10, Le16(b + 9));
  block[12] = static_cast<unsigned char>(Le16(b + 11));
  block[13] = static_cast<unsigned char>(paperKind);
  PutBe16(block + 14, Le16(b + 15));
  return RunCtrl(block, sizeof block, BodyHandle(item));
}

unsigned int SdkUsbCommCtrlTransfer::RqCleaningCutPos(const usbSendMsgType* item) {
  if (!BodyHas(item, 11, "SdkUsbCommCtrlTransfer::RqCleaningCutPos")) return kUnsupported;
  unsigned char block[15] = {};
  PutCommand(block, 0x00100003);
  PutBe16(block + 8, Le16(item->body + 4));
  block[10] = item->body[6];
  PutBe32(block + 11, Le32(item->body + 7));
  return RunCtrl(block, sizeof block, BodyHandle(item));
}

unsigned int SdkUsbCommCtrlTransfer::RunCtrl(unsigned char* block, unsigned short length, unsigned int hPrinter) {
  NSDK_LOGF(debug, "USB通信部Ctrl転送スレッド hPrinter=%u", hPrinter);
  unsigned int result = m_clsDriverIF ? m_clsDriverIF->McNotifyReq(m_uiPrinterNo, block, length, hPrinter) : 0x54F;
  NSDK_LOGF(info, "USB通信部Ctrl転送スレッドNUsbMcNotifyReqの結果. リターンコード=%d", result);
  if (result != 0)
    NSDK_LOGF(error, "USB通信部Ctrl転送スレッドNUsbMcNotifyReq 失敗. MessageId=0x%08x RC=0x%08x", Le32(block + 4),
              result);
  else if (m_sentHook)
    m_sentHook();
  return result;
}

unsigned int SdkUsbCommCtrlTransfer::CancelWait(usbSendMsgType* item, unsigned int cancelMsgId, int maxSleeps,
                                                unsigned short timeoutCode, bool reply, const char* releaseText,
                                                const char* timeoutText) {
  const bool withHandle = cancelMsgId != 0;
  if (withHandle && !BodyHas(item, 4, "SdkUsbCommCtrlTransfer::CancelWait")) return kUnsupported;
  if (withHandle && m_clsDriverIF) m_clsDriverIF->SetCancelMsgId(m_uiPrinterNo, cancelMsgId);
  unsigned char block[8] = {};
  PutCommand(block, 0x00100002);
  // Set before the send: the answer may be seen by the state monitor (which
  // clears the flag) before RunCtrl returns.
  m_cancelWait = true;
  unsigned int result = RunCtrl(block, sizeof block, withHandle ? BodyHandle(item) : 0);
  if (result != 0) return result;
  bool released = false;
  for (int i = 0; i < maxSleeps; ++i) {
    nsdk::clk::SleepMs(100);
    if (!m_cancelWait) {
      NSDK_LOG(debug, releaseText);
      released = true;
      break;
    }
  }
  if (!released) {
    NSDK_LOG(debug, timeoutText);
    if (reply) SendRes(item, timeoutCode, 1);
  }
  m_cancelWait = false;
  if (withHandle && m_clsDriverIF) m_clsDriverIF->SetCancelMsgId(m_uiPrinterNo, 0);
  return 0;
}

unsigned int SdkUsbCommCtrlTransfer::RqPrintCancel(usbSendMsgType* item) {
  return CancelWait(item, MCD_USB_RQ_PRINTCANCEL, kPrintCancelSleeps, MCD_USB_RS_PRINTCANCEL, true,
                    "Print Cansel Wait Timer Release", "Print Cansel ReqResponse Timeout");
}

unsigned int SdkUsbCommCtrlTransfer::RqUncapCancel(usbSendMsgType* item) {
  return CancelWait(item, MCD_USB_RQ_UNCAPCANCEL, kUncapCancelSleeps, MCD_USB_RS_UNCAPCANCEL, true,
                    "Uncap Cansel Wait Timer Release", "Uncap Cansel ReqResponse Timeout");
}

unsigned int SdkUsbCommCtrlTransfer::NtPrnErr(const usbSendMsgType* item) {
  return CancelWait(const_cast<usbSendMsgType*>(item), 0, kPrintCancelSleeps, 0, false,
                    "Print Cancel Wait Timer Release", "Print Cancel ReqResponse Timeout");
}

void SdkUsbCommCtrlTransfer::SendRes(const usbSendMsgType* item, unsigned short code, unsigned int result) {
  unsigned char body[8] = {};
  PutLe32(body, result);
  PutLe32(body + 4, BodyHandle(item));
  unsigned short rc = CommonMethod::SendSocketMessage(GetUsbRcvPort(), body, sizeof body, item->port,
                                                      nsdk::ipc::CodeForPrinter(code, m_uiPrinterNo), m_sender);
  if (rc != 0) NSDK_LOGF(error, "USB通信部Ctrl転送スレッドSDKメインへのメッセージ送信失敗. RC=0x%04x", rc);
}

void SdkUsbCommCtrlTransfer::SendResMcCmd(const usbSendMsgType* item, unsigned short code, unsigned int result) {
  unsigned char body[8] = {};
  PutLe32(body, result);
  PutLe32(body + 4, BodyHandle(item));
  unsigned short rc = CommonMethod::SendSocketMessage(GetUsbRcvPort(), body, sizeof body, item->port,
                                                      nsdk::ipc::CodeForPrinter(code, m_uiPrinterNo), *m_pMainSender);
  if (rc != 0) NSDK_LOGF(error, "USB通信部Ctrl転送スレッドSDKメインへのメッセージ送信失敗. RC=0x%04x", rc);
}
