// The control path of the communicator: one control request at a time, run
// on the communicator's thread. The command goes to the control worker; the
// printer's acknowledgement and answer come back as device-ID records from
// the state monitor; the answer becomes the reply (SdkUsbCommResponse.cpp).
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "CommonUtility.h"
#include "SdkUsbCommCtrlTransfer.h"
#include "SdkUsbCommDriverIF.h"
#include "SdkUsbCommStateMonitor.h"
#include "SdkUsbCommunicator.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"

using namespace orvane::usb;

namespace {

constexpr std::uint32_t MC_REQ_SET_BUZZER = 0x0010000B;
constexpr std::uint32_t MC_REQ_ERR_LIST = 0x00100005;
// An MCCMD carrying this ID is sent once only: RqCtrlTransfer sets its retry count to 0.
constexpr std::uint32_t kConnCheck = 0x40100001;
// The answer to the first half of a SETDETAIL request. It does not end the request but makes
// JudgeRecord ask for the buzzer command.
constexpr std::uint32_t kDetailAnswer = 0x8001000A;

struct IdName {
  unsigned short code;
  unsigned int id;
  const char* name;
};

// Codes are stored without printer bits, since the lookup masks its argument first. The two cancel
// codes share one ID, so an ID cannot be mapped back to a single code.
constexpr IdName kIds[] = {
    {MCD_USB_RQ_SETLEFT, 0x0010000C, "MC_REQ_PAPER_INFO"},
    {MCD_USB_RQ_SETDETAIL, 0x0010000B, "MC_REQ_SET_BUZZER"},
    {MCD_USB_RQ_ERRLST, 0x00100005, "MC_REQ_ERR_LIST"},
    {MCD_USB_RQ_PSAVERET, 0x00100006, "MC_REQ_PWSAVE_RET"},
    {MCD_USB_RQ_STAMNT, 0x10100000, "MC_REQ_MNT_START"},
    {MCD_USB_RQ_ENDMNT, 0x10100001, "MC_REQ_MNT_END"},
    {MCD_USB_RQ_GETCONF, 0x00100015, "MC_REQ_GET_CONF"},
    {MCD_USB_RQ_GETOPEINFO, 0x00100016, "MC_REQ_GET_OPE_INFO"},
    {MCD_USB_RQ_GETOPTINFO, 0x00100022, "MC_REQ_GET_OPT_INFO"},
    {MCD_USB_RQ_GETMNTCAT, 0x00100025, "MC_REQ_MNT_CAT"},
    {MCD_USB_RQ_GETROLLREMAININFO, 0x0010001C, "MC_REQ_GET_ROLL_REMAIN"},
    {MCD_USB_RQ_PRINTCANCEL, 0x00100002, "MC_REQ_PRINT_CANCEL"},
    {MCD_USB_RQ_UNCAPCANCEL, 0x00100002, "MC_REQ_PRINT_CANCEL"},
    {MCD_USB_RQ_CLEANINGCUTPOS, 0x00100003, "MC_REQ_CUT_POS"},
    {MCD_USB_NT_BUZZERCONTROL, 0x40100004, "USB_NT_BUZZERCONTROL"},
    {MCD_USB_NT_UNCAPSTART, 0x40100003, "MC_REQ_UNCAP_START"},
    {MCD_USB_NT_CLOSINGSTART, 0x40100008, "USB_NT_CLOSINGSTART"},
    {MCD_USB_NT_CLOSINGCOMPLETE, 0x40100009, "USB_NT_CLOSINGCOMPLETE"},
    {MCD_USB_NT_EXECHEADCLEANING, 0x4010000A, "USB_NT_EXECHEADCLEANING"},
    {MCD_USB_NT_STARTDRYMODE, 0x4010000B, "USB_NT_STARTDRYMODE"},
};

// The offset of the MC block inside a record's device-ID data, or -1 when
// the text has no "MC:" whose 30-byte block lies inside the data's length.
long McOffset(const tag_GetDeviceIdData* rec) {
  // The big-endian length counts its own two bytes, hence the L - 2 for the text below. A zero or
  // oversized value falls back to the whole field.
  std::size_t L = Be16(rec->deviceId);
  if (L == 0 || L > kDeviceIdSize) L = kDeviceIdSize;
  if (L < 2) return -1;
  const char* text = reinterpret_cast<const char*>(rec->deviceId + 2);
  const std::string_view all(text, strnlen(text, L - 2));
  const std::size_t pos = all.find("MC:");
  // The block is checked against the stated length, not the first NUL, because its binary bytes
  // may be zero. With "MC:" at text position 10, the text must have at least 10 + 3 + 30 = 43
  // bytes, and the result is offset 15 from the start of deviceId.
  if (pos == std::string_view::npos || pos + 3 + sizeof(tag_StatusCommon) > L - 2) return -1;
  return static_cast<long>(2 + pos + 3);
}

}  // namespace

unsigned int SdkUsbCommunicator::GetMCReqMessageID(unsigned int code) {
  const unsigned int masked = code & MCD_MASK;
  for (const IdName& e : kIds) {
    if (e.code == masked) {
      NSDK_LOG(debug, e.name);
      return e.id;
    }
  }
  // PREPARE is not in the table and gets 0; its answer is recognised by the acknowledgement
  // instead of by ID.
  return 0;
}

// The result is a number of polls, not a time. An empty poll waits up to 100 ms, so 30 is about 3
// seconds, 600 about a minute and 6000 about ten minutes; records that arrive use up polls faster.
unsigned int SdkUsbCommunicator::GetWaitTimeout(unsigned int code, unsigned int commandId, unsigned int longWait) {
  switch (code & MCD_MASK) {
    case MCD_USB_RQ_PREPARE: return 30;
    case MCD_USB_NT_EXECHEADCLEANING:
    case MCD_USB_NT_STARTDRYMODE: return 100;
    case MCD_USB_RQ_MCCMD:
      NSDK_LOGF(debug, "GetDeviceID Data wait messegeID=%08x", commandId);
      if (commandId == 0x10100030) return 100;
      if (longWait != 0) return 6000;
      return 30;
    default: return 600;
  }
}

// Second half of SETDETAIL, sent while RqCtrlTransfer is still polling. Its answer arrives in the
// same queue, and JudgeRecord tells it apart by the record's messageId.
void SdkUsbCommunicator::ReqSetBuzzer(unsigned int hPrinter, void*, unsigned char value) {
  NSDK_LOG(trace, "SdkUsbCommunicator::ReqSetBuzzer() start");
  unsigned char body[17] = {};
  PutLe32(body, hPrinter);
  // Length of what follows the 12-byte header: four bytes of command ID and one byte of value, 17
  // - 12 = 5.
  PutLe32(body + 8, 5);
  PutBe32(body + 12, MC_REQ_SET_BUZZER);
  body[16] = value;
  usbSendMsgType* item =
      NewItem(0, nsdk::ipc::CodeForPrinter(MCD_USB_RQ_MCCMD, m_uiPrinterNo), body, sizeof body);
  if (!item) {
    NSDK_LOG(error, "malloc error(usbSendMsgType)");
    return;
  }
  SendCTRLTh(item);
}

// Decides what one record means for the running request: kAnswer ends the wait, kSkip keeps
// polling, and kSendBuzzer makes the caller send the buzzer command and then keep polling. On
// kAnswer, mcOut points into rec, so the caller must keep the record while it uses the block.
SdkUsbCommunicator::Verdict SdkUsbCommunicator::JudgeRecord(tag_GetDeviceIdData* rec, unsigned short masked,
                                                            unsigned int reqCommandId, tag_StatusCommon** mcOut,
                                                            bool* madeUp) {
  *madeUp = false;
  if (rec->deviceId[2] == 0) {
    // The control worker could not deliver the command: make up an answer.
    auto* mc = reinterpret_cast<tag_StatusCommon*>(rec->deviceId);
    const std::uint32_t low = reqCommandId & 0xFFFFu;
    // The order of the tests matters, because the 0x10100000 and 0x40100000 IDs also contain the
    // 0x00100000 bit tested last. For example 0x10100001 becomes 0x90010001, and 0x00100015
    // becomes 0x80010015.
    if ((reqCommandId & 0x10100000u) == 0x10100000u) mc->MessageID = 0x90010000u | low;
    else if ((reqCommandId & 0x40100000u) == 0x40100000u) mc->MessageID = MC_RES_CMD_ACK;
    else if (reqCommandId & 0x00100000u) mc->MessageID = 0x80010000u | low;
    else mc->MessageID = MC_RES_NOTHING;
    // Any non-zero value here counts as an error answer for STAMNT, so a command that could not be
    // delivered also enters that request's retry branch.
    mc->MessageAns = 5;
    // A raw MC command gets no made-up answer: the record is skipped and the wait goes on to its
    // limit.
    if (masked == MCD_USB_RQ_MCCMD) {
      NSDK_LOGF(info, "MC command notify error. m_uiPrinterNo=0x%08x", m_uiPrinterNo);
      return Verdict::kSkip;
    }
    *mcOut = mc;
    *madeUp = true;
    return Verdict::kAnswer;
  }
  const long off = McOffset(rec);
  if (off < 0) {
    NSDK_LOG(debug, "resMcPos error -> skip");
    return Verdict::kSkip;
  }
  auto* mc = reinterpret_cast<tag_StatusCommon*>(rec->deviceId + off);
  const std::uint32_t id = mc->MessageID;
  if (id == MC_RES_NOTHING) {
    NSDK_LOGF(info, "request messegeID=%08x", reqCommandId);
    NSDK_LOGF(info, "messageID = (%08x) -> skip", id);
    return Verdict::kSkip;
  }
  // Commands with this bit, such as 0x40100003, are complete with the plain acknowledgement. Any
  // other ID falls through to the checks below.
  if ((reqCommandId >> 24) & 0x40u) {
    if (id == MC_RES_CMD_ACK) {
      NSDK_LOGF(info, "request messegeID=%08x", reqCommandId);
      NSDK_LOGF(info, "messageID = (%08x) MC_RES_CMD_ACK receive", id);
      *mcOut = mc;
      return Verdict::kAnswer;
    }
  }
  // Until a record carries the buzzer command's messageId, SETDETAIL is still in its first half,
  // and only the detail answer moves it on. This keeps the first command's acknowledgement from
  // ending the request.
  if (masked == MCD_USB_RQ_SETDETAIL && rec->messageId != MC_REQ_SET_BUZZER) {
    if (id == kDetailAnswer) return Verdict::kSendBuzzer;
    NSDK_LOGF(info, "request cmd not equal getDeviceId ACK  or Res(request mcCmd=%08x, res messegeID=%08x)",
              reqCommandId, rec->messageId);
    return Verdict::kSkip;
  }
  if (id == MC_RES_CMD_ACK) {
    NSDK_LOGF(info, "request messegeID=%08x", reqCommandId);
    // For these requests the acknowledgement is the answer. The others skip it and wait for the
    // record that carries their result.
    if (masked == MCD_USB_RQ_PREPARE || IsCancelRequest(masked)) {
      NSDK_LOGF(info, "messageID = (%08x) MCD_USB_RQ_PREPARE or MCD_USB_RQ_PRINTCANCEL or MCD_USB_RQ_UNCAPCANCEL skip",
                id);
      *mcOut = mc;
      return Verdict::kAnswer;
    }
    NSDK_LOGF(info, "messageID = (%08x) MC_RES_CMD_ACK skip", id);
    return Verdict::kSkip;
  }
  if (id == kDetailAnswer && masked == MCD_USB_RQ_SETDETAIL) return Verdict::kSendBuzzer;
  // Request and answer share the low 16 bits: 0x0010000B is answered by 0x8001000B. The detail
  // answer, ending in 000A, therefore cannot match SETDETAIL here.
  if ((id & 0xFFFFu) == (reqCommandId & 0xFFFFu)) {
    NSDK_LOGF(info, "request messegeID=%08x", reqCommandId);
    NSDK_LOGF(info, "messageID = (%08x) receive", id);
    *mcOut = mc;
    return Verdict::kAnswer;
  }
  return Verdict::kSkip;
}

// Runs one request from sending to reply and takes ownership of item, which is either freed or
// handed to the control worker. The monitor is marked at the start, so each way out must mark it
// again with false.
void SdkUsbCommunicator::RqCtrlTransfer(usbSendMsgType* item) {
  const unsigned short code = item->code;
  const unsigned short masked = code & MCD_MASK;
  auto monitorMark = [this](bool start) {
    std::lock_guard<std::mutex> g(m_monitorMutex);
    if (!m_pStateMonitor) return;
    if (start) m_pStateMonitor->SetReqChkConnStop();
    else m_pStateMonitor->SetReqChkConnStart();
  };
  monitorMark(true);
  // Records left from an earlier request are thrown away before the new command goes out;
  // otherwise a late answer could be matched to this one.
  NSDK_LOG(trace, "SdkUsbCommunicator::RqCtrlTransfer() queue clear start");
  while (!m_devIdDq.empty()) std::free(m_devIdDq.dequeue());
  NSDK_LOG(trace, "SdkUsbCommunicator::RqCtrlTransfer() queue clear end");

  unsigned int reqCommandId = 0;
  if (masked == MCD_USB_RQ_MCCMD) reqCommandId = item->length >= 16 ? Be32(item->body + 12) : 0;
  else reqCommandId = GetMCReqMessageID(code);
  NSDK_LOGF(info, "reqMessageID=0x%08x", reqCommandId);
  // The same four bytes have two uses: for MCCMD a non-zero value selects the long wait, and for
  // the four information requests below the value is passed on to the reply.
  const unsigned int longWait = item->length >= 8 ? Le32(item->body + 4) : 0;
  unsigned int echoed = 0;
  if (masked == MCD_USB_RQ_GETCONF || masked == MCD_USB_RQ_GETOPEINFO || masked == MCD_USB_RQ_GETOPTINFO ||
      masked == MCD_USB_RQ_GETROLLREMAININFO)
    echoed = longWait;
  const unsigned char buzzer = (masked == MCD_USB_RQ_SETDETAIL && item->length >= 5) ? item->body[4] : 0;

  // Sending gives the item away, so this copy is kept as the source of every resend and is freed
  // after the loop.
  usbSendMsgType* copy = CopyItem(item);
  if (!copy) {
    NSDK_LOG(error, "malloc error(usbSendMsgType)");
    FreeItem(item);
    monitorMark(false);
    return;
  }
  // Counts resends, not sends: 1 allows two sends in all. For PREPARE an INI value of 0 keeps this
  // default, and a negative one means that nothing is sent.
  int retry = 1;
  if (masked == MCD_USB_RQ_MCCMD && reqCommandId == kConnCheck) retry = 0;
  if (masked == MCD_USB_RQ_PREPARE && m_clsComUtlty) {
    int v = m_clsComUtlty->GetIntIniFileValue("SDKUSB", "RetryPrePare");
    if (v != 0) retry = v;
  }
  if (m_uiPrinterNo == 0) NSDK_LOGF(error, "m_uiPrinterNo=0x%08x", m_uiPrinterNo);

  const int slot = m_clsDriverIF->GetPrnInfo(m_uiPrinterNo);
  if (slot < 0) {
    NSDK_LOGF(trace, "index=%d m_uiPrinterNo=0x%08x", slot, m_uiPrinterNo);
    FreeItem(item);
    FreeItem(copy);
    monitorMark(false);
    return;
  }
  NSDK_LOG(info, "// lock start");
  // Held until the function returns, so also during the reply. PREPARE takes the bulk mutex after
  // this one; code that needs both must keep that order, or the two can deadlock.
  std::unique_lock<std::mutex> cutLock(m_clsDriverIF->CutMutex(slot));
  std::unique_lock<std::mutex> bulkLock;
  if (masked == MCD_USB_RQ_PREPARE) {
    bulkLock = std::unique_lock<std::mutex>(m_clsDriverIF->BulkMutex(slot));
    NSDK_LOGF(debug, "[%d]m_bulk_mutex locked.", slot);
  }
  NSDK_LOGF(info, "Retry Count=%d", retry);

  tag_GetDeviceIdData* answer = nullptr;
  tag_StatusCommon* answerMc = nullptr;
  bool madeUp = false;
  usbSendMsgType* toSend = item;
  if (retry < 0) {
    FreeItem(toSend);
    toSend = nullptr;
  }
  int stamntErrors = 0;
  // Runs as long as there is an item to send. The body counts attempts itself, because the STAMNT
  // branch also resets the counter.
  for (int attempt = 0; toSend;) {
    if (m_clsDriverIF->GetPrnInfo(m_uiPrinterNo) < 0) {
      NSDK_LOGF(trace, "USB-Offline detected. loop(j)=%d, m_uiPrinterNo=0x%08x", attempt, m_uiPrinterNo);
      FreeItem(toSend);
      toSend = nullptr;
      break;
    }
    // A cancel is marked as waiting before the worker has it, so that an
    // empty poll in between is not taken as an answer sent elsewhere.
    if (IsCancelRequest(masked) && m_pCtrlTransfer) m_pCtrlTransfer->SetCancelWaitStart();
    SendCTRLTh(toSend);
    toSend = nullptr;
    const unsigned int limit = GetWaitTimeout(code, reqCommandId, longWait);
    NSDK_LOGF(info, "GetDeviceID Data wait timeout=%d", limit);
    bool cancelEnded = false;
    for (unsigned int poll = 0; poll < limit; ++poll) {
      // Leaves only the polling loop. If a resend is still allowed, the same check at the top of
      // the next attempt frees the item and ends the request.
      if (m_clsDriverIF->GetPrnInfo(m_uiPrinterNo) < 0) {
        NSDK_LOGF(trace, "USB-Offline detected. loop(i)=%u, m_uiPrinterNo=0x%08x", poll, m_uiPrinterNo);
        break;
      }
      if (m_devIdDq.empty()) {
        if (IsCancelRequest(masked) && m_pCtrlTransfer && !m_pCtrlTransfer->GetCancelWait()) {
          // A failure record is queued before the flag is cleared: look again.
          if (!m_devIdDq.empty()) continue;
          NSDK_LOGF(info, "MCD_USB_RQ_PRINTCANCEL or MCD_USB_RQ_UNCAPCANCEL already res send. m_uiPrinterNo=0x%08x",
                    m_uiPrinterNo);
          cancelEnded = true;
          break;
        }
        // Up to 100 ms; a record queued meanwhile is judged at once (while
        // this waits, no band of this printer is taken).
        m_devIdDq.wait_not_empty_for(100);
        continue;
      }
      tag_GetDeviceIdData* rec = m_devIdDq.dequeue();
      if (!rec) continue;
      tag_StatusCommon* mc = nullptr;
      bool failed = false;
      Verdict v = JudgeRecord(rec, masked, reqCommandId, &mc, &failed);
      if (v == Verdict::kAnswer) {
        answer = rec;
        answerMc = mc;
        madeUp = failed;
        break;
      }
      // The record is freed only after this call, which reads its hPrinter. The poll count is not
      // restarted, so both halves of SETDETAIL share one limit.
      if (v == Verdict::kSendBuzzer) ReqSetBuzzer(rec->hPrinter, nullptr, buzzer);
      std::free(rec);
    }
    if (answer && masked == MCD_USB_RQ_STAMNT && answerMc->MessageAns != 0) {
      NSDK_LOGF(info, "RQ_STAMNT ans error  cnt[%d]", stamntErrors);
      // Leaves with answer still set, so the printer's last error answer is what gets reported.
      if (stamntErrors >= 3) break;
      toSend = CopyItem(copy);
      if (!toSend) {
        NSDK_LOG(debug, "malloc error(usbSendMsgType)");
        break;
      }
      NSDK_LOGF(info, "RQ_STAMNT retry start  cnt[%d]", stamntErrors);
      nsdk::clk::SleepMs(2000);
      // Status 8 allows three resends: the counter goes 1, 2, 3, and a fourth error answer is
      // passed on. Resetting attempt keeps the ordinary retry limit from ending this earlier.
      // Another status sets the counter to 3 at once, so an error after the next send is final.
      if (answerMc->MCStatus == 8) {
        ++stamntErrors;
        attempt = 0;
        NSDK_LOGF(info, "RQ_STAMNT MC=8  cnt[%d]", stamntErrors);
      } else {
        stamntErrors = 3;
        NSDK_LOGF(info, "RQ_STAMNT MC=%d  cnt[%d]", answerMc->MCStatus, stamntErrors);
      }
      // answerMc points into this record, so its status must be read before the record is freed.
      std::free(answer);
      answer = nullptr;
      answerMc = nullptr;
      NSDK_LOGF(info, "RQ_STAMNT retry  cnt[%d]", stamntErrors);
      if (attempt < retry) {
        ++attempt;
        continue;
      }
      FreeItem(toSend);
      toSend = nullptr;
      break;
    }
    if (answer) break;
    if (IsCancelRequest(masked) && m_pCtrlTransfer) {
      if (cancelEnded || !m_pCtrlTransfer->GetCancelWait()) {
        if (!cancelEnded)
          NSDK_LOGF(info, "MCD_USB_RQ_PRINTCANCEL or MCD_USB_RQ_UNCAPCANCEL already res send. m_uiPrinterNo=0x%08x",
                    m_uiPrinterNo);
        break;
      }
      // The worker still waits for this cancel's answer and replies itself
      // when the wait runs out: the cancel is never sent a second time.
      NSDK_LOGF(info, "cancel still waiting for its answer; not sent again. m_uiPrinterNo=0x%08x", m_uiPrinterNo);
      break;
    }
    if (attempt >= retry) break;
    toSend = CopyItem(copy);
    if (!toSend) {
      NSDK_LOG(debug, "malloc error(usbSendMsgType)");
      break;
    }
    ++attempt;
  }
  FreeItem(copy);
  // The bulk mutex is released before the reply is built, while the cut mutex stays locked.
  if (bulkLock.owns_lock()) {
    bulkLock.unlock();
    NSDK_LOGF(debug, "[%d]m_bulk_mutex unlocked.", slot);
  }
  if (answer) {
    // The last argument is false for an answer made up by JudgeRecord, true for one the printer
    // gave.
    ResponseExecute(answer->hPrinter, answer->deviceId, answerMc, &answer->head, code, echoed, !madeUp);
    std::free(answer);
  } else {
    NSDK_LOG(info, "GetDeviceID Data Wait Timeout");
    // Reached without an answer for whatever reason: time ran out, the printer went offline, or a
    // cancel was already replied to. The test is on the command ID, so an MCCMD carrying the
    // error-list ID gets this reply too.
    if (reqCommandId == MC_REQ_ERR_LIST) SendErrListTimeout(0);
  }
  NSDK_LOG(info, "// lock end");
  monitorMark(false);
}
