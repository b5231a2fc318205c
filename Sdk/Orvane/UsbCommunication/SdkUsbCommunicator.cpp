/*
 * Runs the USB side of one printer: Main builds the control worker, the bulk worker and the state
 * monitor, waits until they report ready, opens the printer's receiver and then loops in RcvMsg.
 * Each accepted message becomes a work item that DispachMsg gives to one handler, which frees it,
 * sends it down the control path or queues it for the bulk worker. A termination message sets
 * m_bTerm and queues an item for both workers; the loop then ends and EndWorkers joins the
 * threads, closes the device and empties the deques. m_monitorMutex guards the monitor pointer,
 * because other threads may call the flag setters while Main creates or deletes it.
 */
#include "SdkUsbCommunicator.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "CommonMethod.h"
#include "CommonUtility.h"
#include "SdkUsbCommBulkTransfer.h"
#include "SdkUsbCommCtrlTransfer.h"
#include "SdkUsbCommDriverIF.h"
#include "SdkUsbCommStateMonitor.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using namespace orvane::usb;

namespace {

constexpr int kDropMarkWaitMs = 10000;  // the bulk worker stops between two bands (a band can wait for room)
// Main sleeps 100 ms between checks, so 301 waits give the workers about 30 seconds to become
// ready.
constexpr int kStartWaits = 301;
constexpr const char* kStartFailed = "起動失敗";

std::string QueueName(const char* base, unsigned int printerNo) {
  char buf[64];
  // Printer 10 with the base "Bulk queue" gives "Bulk queue0a".
  std::snprintf(buf, sizeof buf, "%s%02x", base, printerNo);
  return buf;
}

}  // namespace

SdkUsbCommunicator::SdkUsbCommunicator(unsigned int printerNo) : m_uiPrinterNo(printerNo) {
  NSDK_LOGF(info, "SdkUsbCommunicator::SdkUsbCommunicator() start プリンタ番号 %x", printerNo);
}

SdkUsbCommunicator::~SdkUsbCommunicator() = default;

void SdkUsbCommunicator::SetJobPort(unsigned int port) {
  // Only the low 16 bits are kept: 0x12345 is stored as 0x2345. Storing 0 makes GetJobPort look
  // the port up again.
  m_uiJobPort = static_cast<unsigned short>(port & 0xFFFFu);
  NSDK_LOGF(info, "Job Port = %04x", port & 0xFFFFu);
}

void SdkUsbCommunicator::StartUsb() {
  {
    // The flag is set under the mutex so that a waiter which has just tested it cannot miss the
    // wake-up. Because the flag stays true, a call made before the monitor starts waiting is not
    // lost either.
    std::lock_guard<std::mutex> g(m_start.mutex);
    m_start.started = true;
  }
  m_start.cond.notify_all();
}

void SdkUsbCommunicator::SetCloseFlag(bool flag) {
  // Before Main has created the monitor, and after EndWorkers has deleted it, the pointer is null
  // and the call does nothing. Holding the lock through the call keeps the monitor from being
  // deleted under it.
  std::lock_guard<std::mutex> g(m_monitorMutex);
  if (m_pStateMonitor) m_pStateMonitor->SetCloseFlag(flag);
}

void SdkUsbCommunicator::SetOpenFlag(bool flag) {
  std::lock_guard<std::mutex> g(m_monitorMutex);
  if (m_pStateMonitor) m_pStateMonitor->SetOpenFlag(flag);
}

unsigned short SdkUsbCommunicator::GetMainPort() {
  // The port is looked up on first use and then kept. A result of 0 counts as not found yet, so
  // the next call tries again.
  if (m_uiMainPort == 0) m_uiMainPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
  return m_uiMainPort;
}

unsigned short SdkUsbCommunicator::GetJobPort() {
  if (m_uiJobPort == 0)
    m_uiJobPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::JobReceiverName(m_uiPrinterNo).c_str());
  return m_uiJobPort;
}

void SdkUsbCommunicator::Main() {
  m_clsComUtlty = new CommonUtility();
  // Failure here returns before any worker exists, so there is nothing for EndWorkers to undo.
  if (!m_clsComUtlty->InitializeSharedMem()) {
    NSDK_LOGF(error, "プリンタ番号 %x :  USB通信部メインスレッド 共有メモリクラスの確保失敗", m_uiPrinterNo);
    delete m_clsComUtlty;
    m_clsComUtlty = nullptr;
    return;
  }
  // The control path reads [SDKUSB] RetryPrePare through this accessor; a
  // missing file leaves the defaults.
  m_clsComUtlty->Initialize(nsdk::names::InstallFile("QX770.INI").c_str());
  // The names are set before the workers that share these deques are constructed.
  m_bulkDq.setName(QueueName("Bulk queue", m_uiPrinterNo));
  m_ctrlDq.setName(QueueName("Ctrl queue", m_uiPrinterNo));
  m_devIdDq.setName(QueueName("GetDeviceID queue", m_uiPrinterNo));

  try {
    // Fills m_uiMainPort first, because the three constructors below are given its value.
    GetMainPort();
    m_clsDriverIF = SdkUsbCommDriverIF::GetInstance();
    // The control worker has to exist first: the bulk worker and the monitor both receive a
    // pointer to it.
    m_pCtrlTransfer =
        new SdkUsbCommCtrlTransfer(m_uiPrinterNo, &m_ctrlDq, &m_devIdDq, m_clsComUtlty, &m_mainSender, m_uiMainPort);
    m_pBulkTransfer = new SdkUsbCommBulkTransfer(m_uiPrinterNo, &m_bulkDq, m_clsComUtlty, m_uiMainPort, m_pCtrlTransfer);
    {
      std::lock_guard<std::mutex> g(m_monitorMutex);
      m_pStateMonitor = new SdkUsbCommStateMonitor(m_uiPrinterNo, &m_devIdDq, m_clsComUtlty, m_uiMainPort, &m_start,
                                                   m_pCtrlTransfer);
    }
    // The answer to a command is looked for as soon as the printer took it.
    m_pCtrlTransfer->SetSentHook([this] {
      // The lock and the null test let the hook be called while the monitor is being taken down;
      // it then finds no monitor and does nothing.
      std::lock_guard<std::mutex> g(m_monitorMutex);
      if (m_pStateMonitor) m_pStateMonitor->PollNow();
    });
    for (int waits = 0;; ++waits) {
      // m_pStateMonitor is read without the lock here because only this thread ever changes it.
      if (m_pBulkTransfer->GetBulkStatus() && m_pCtrlTransfer->GetCtrlStatus() && m_pStateMonitor->GetStMoniStatus())
        break;
      if (waits >= kStartWaits) {
        UsbCommonMethod::SendUsbErr(kErrStartTimeout, m_uiUsbRcvPort, m_uiMainPort, m_uiPrinterNo, m_mainSender);
        // The startup notice goes out on failure as well as on success. The throw then leads
        // through the catch below to EndWorkers, which releases whatever was already created.
        SendUsbNtStart();
        throw std::runtime_error(kStartFailed);
      }
      nsdk::clk::SleepMs(100);
    }

    nsdk::ipc::Receiver receiver(nsdk::names::UsbReceiverName(m_uiPrinterNo).c_str());
    nsdk::ipc::ReceiverHost host(&receiver);
    if (!host.Run()) {
      NSDK_LOG(error, "SdkUsbCommunicator::Main recv socket open err");
      SendUsbNtStart();
      throw std::runtime_error(kStartFailed);
    }
    // The receiver's port is read only once the host runs, so the workers, built earlier, are told
    // it here. This comes before the startup notice.
    m_uiUsbRcvPort = receiver.getPort();
    m_pCtrlTransfer->SetUsbRcvPort(m_uiUsbRcvPort);
    m_pBulkTransfer->SetUsbRcvPort(m_uiUsbRcvPort);
    m_pStateMonitor->SetUsbRcvPort(m_uiUsbRcvPort);
    SendUsbNtStart();
    RcvMsg(&receiver);
    host.Term();
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "exception %s", e.what());
  }
  // Reached after a normal end and after an exception alike. The shared-memory accessor is deleted
  // only afterwards, because the workers hold a pointer to it.
  EndWorkers();
  delete m_clsComUtlty;
  m_clsComUtlty = nullptr;
  NSDK_LOG(info, "SdkUsbCommunicator::Main() end");
}

// Safe to run after a partly failed start, since each worker is tested for null. The monitor goes
// first because it uses the control worker; once its pointer is null, the sent hook has nothing
// left to poll.
void SdkUsbCommunicator::EndWorkers() {
  {
    std::lock_guard<std::mutex> g(m_monitorMutex);
    if (m_pStateMonitor) {
      m_pStateMonitor->joinThread();
      delete m_pStateMonitor;
      m_pStateMonitor = nullptr;
    }
  }
  usbSendMsgType* none = nullptr;
  if (m_pCtrlTransfer) {
    // A worker still waiting on its deque wakes on the empty entry and sees
    // its stop flag; one that got its termination item has already left.
    m_pCtrlTransfer->RequestStop();
    m_ctrlDq.enqueue(none);
    m_pCtrlTransfer->joinThread();
    delete m_pCtrlTransfer;
    m_pCtrlTransfer = nullptr;
  }
  if (m_pBulkTransfer) {
    m_pBulkTransfer->RequestStop();
    // The empty entry wakes the bulk worker in the same way as the control worker above.
    m_bulkDq.enqueue(none);
    m_pBulkTransfer->joinThread();
    delete m_pBulkTransfer;
    m_pBulkTransfer = nullptr;
  }
  // The device is closed once nothing uses it any more: a band or command
  // under way when the termination came is finished first.
  if (m_clsDriverIF && m_clsDriverIF->GetPrnInfo(m_uiPrinterNo) >= 0) m_clsDriverIF->Close(m_uiPrinterNo);
  // Whatever is left behind the termination items is released here.
  DropAllQueued(m_ctrlDq);
  DropAllQueued(m_bulkDq);
  while (!m_devIdDq.empty()) std::free(m_devIdDq.dequeue());
}

// Runs on the communicator thread until a handler sets m_bTerm or an allocation fails. Handlers
// are called directly from this loop, so a handler that waits also delays every later message of
// this printer.
void SdkUsbCommunicator::RcvMsg(nsdk::ipc::Receiver* receiver) {
  try {
    while (!m_bTerm) {
      nsdk::ipc::header_ header{};
      bool internal = false;
      if (!receiver->readHeader(header, 0, internal)) {
        NSDK_LOG(error, "SdkUsbCommunicator::RcvMsg() readHeader error");
        // The short pause keeps a lasting read error from turning this loop into a busy spin.
        nsdk::clk::SleepMs(10);
        continue;
      }
      // The item is allocated with a zeroed body of the announced length, and readBody then fills
      // it in place, which saves a second copy.
      usbSendMsgType* item = NewItem(header.src, header.cmd, nullptr, header.len);
      if (!item) {
        NSDK_LOGF(error, "メモリアロケート失敗. RC=0x%08x", 0u);
        receiver->readBody(nullptr, 0);
        UsbCommonMethod::SendUsbErr(kErrNoMemory, m_uiUsbRcvPort, m_uiMainPort, m_uiPrinterNo, m_mainSender);
        // Leaving the loop takes Main on to EndWorkers, so running out of memory here ends this
        // printer's USB side.
        break;
      }
      // The body is read before the origin is checked, so a message that gets ignored is still
      // taken from the receiver in full.
      receiver->readBody(item->body, header.len);
      if (!internal) {
        // Messages to the USB side come only from the server's own threads.
        NSDK_LOGF(error, "[%d] message 0x%04x from outside the process ignored", m_uiPrinterNo, header.cmd);
        FreeItem(item);
        continue;
      }
      NSDK_LOGF(info, "SdkUsbCommunicator::RcvMsg() printwerNo = %d 受信メッセージコード = 0x%04x", m_uiPrinterNo,
                header.cmd);
      // Ownership of the item passes to the dispatcher; it must not be touched here afterwards.
      DispachMsg(header.cmd, item);
    }
  } catch (const std::exception& e) {
    NSDK_LOG(error, e.what());
  }
  NSDK_LOG(info, "SdkUsbCommunicator::RcvMsg() end");
}

// The switch compares the code without its printer bits, while the item keeps the code as
// received. Each case must either free the item or pass it on exactly once: a case that does
// neither leaks it, and one that does both leaves a worker with freed memory.
void SdkUsbCommunicator::DispachMsg(unsigned short code, usbSendMsgType* item) {
  const unsigned short masked = code & MCD_MASK;
  auto noAction = [&](const char* text) {
    NSDK_LOG(info, text);
    FreeItem(item);
  };
  switch (masked) {
    case MCD_USB_RQ_SETDATE:
    case MCD_USB_RQ_GETDATE:
      noAction("Message recv MCD_USB_RQ_SETDATE/USB_RQ_GETDATE no act");
      return;
    case MCD_USB_RQ_SETLEFT:
    case MCD_USB_RQ_SETDETAIL:
    case MCD_USB_RQ_MCCMD:
    case MCD_USB_RQ_STAMNT:
    case MCD_USB_RQ_ENDMNT:
    case MCD_USB_RQ_GETCONF:
    case MCD_USB_RQ_GETOPEINFO:
    case MCD_USB_RQ_GETOPTINFO:
    case MCD_USB_RQ_GETMNTCAT:
    case MCD_USB_RQ_GETROLLREMAININFO:
    case MCD_USB_RQ_CLEANINGCUTPOS:
    case MCD_USB_NT_CLOSINGSTART:
    case MCD_USB_NT_CLOSINGCOMPLETE:
    case MCD_USB_NT_EXECHEADCLEANING:
    case MCD_USB_NT_STARTDRYMODE:
      RqCtrlTransfer(item);
      return;
    case MCD_USB_RQ_PJLCMD:
    case MCD_USB_RQ_PJLFILE:
    case MCD_USB_RQ_SNDBAND:
      RqBulkTrnsfer(item);
      return;
    case MCD_USB_RQ_ERRLST: RqErrList(item); return;
    case MCD_USB_RQ_CHGDEV: {
      unsigned int ret = RqChgDev(item);
      NSDK_LOGF(trace, "RqChgDev() ret=%x", ret);
      return;
    }
    case MCD_USB_RQ_PSAVERET: RqPsavRet(item); return;
    case MCD_USB_RQ_PREPARE: RqPrnPrepare(item); return;
    case MCD_USB_RQ_CANCEL: RqCancel(item); return;
    case MCD_USB_RQ_SORT: noAction("Message recvUSB_RQ_SORT no act"); return;
    case MCD_USB_RQ_PRINTCANCEL:
      NSDK_LOG(trace, "Message recv MCD_USB_RQ_PRINTCANCEL");
      RqPrintCancel(item);
      return;
    case MCD_USB_RQ_UNCAPCANCEL:
      NSDK_LOG(trace, "Message recv MCD_USB_RQ_UNCAPCANCEL");
      RqCtrlTransfer(item);
      return;
    case MCD_MAIN_NT_TERM: NtTerm(item); return;
    case MCD_MAIN_NT_PRNERR: NtPrnErr(item); return;
    case MCD_USB_NT_BUZZERCONTROL:
      NSDK_LOG(trace, "Message recv MCD_USB_NT_BUZZERCONTROL");
      NtBuzzerControl(item);
      return;
    case MCD_USB_NT_THTERM: NtThTerm(item); return;
    case MCD_USB_NT_UNCAPSTART: NtUncapStart(item); return;
    default:
      NSDK_LOGF(info, "Message Code Error code=0x%08x", static_cast<unsigned int>(code));
      FreeItem(item);
      return;
  }
}

void SdkUsbCommunicator::RqBulkTrnsfer(usbSendMsgType* item) { SendBulkTh(item); }

void SdkUsbCommunicator::RqPrintCancel(usbSendMsgType* item) {
  // An order's cancel (its handle and order): the bulk worker first stops
  // between two bands and sends nothing more of the printer job, so that
  // the printer's print cancel drops all that went out of it and nothing
  // of it comes after the cancel.
  const unsigned int orderId = item->length >= 8 ? Le32(item->body + 4) : 0;  // 0: any next job is sent
  // A body of 4 to 7 bytes has a handle but no order, so orderId is 0; with 8 bytes, 12 00 00 00
  // 34 00 00 00 means handle 0x12 and order 0x34. A shorter body, or a bulk worker that no longer
  // serves, skips the drop. The cancel goes to the control path in every case, even after a
  // timeout.
  if (item->length >= 4 && m_pBulkTransfer && m_pBulkTransfer->IsServing() &&
      !m_pBulkTransfer->DropJobOfOrder(Le32(item->body), orderId, kDropMarkWaitMs))
    NSDK_LOGF(error, "[%d] the bulk worker did not stop within %d ms: the print cancel goes out now", m_uiPrinterNo,
              kDropMarkWaitMs);
  RqCtrlTransfer(item);
}

void SdkUsbCommunicator::WaitBulkEmptyWhenIdle(const char* who) {
  VQSSTR_UnitInfo unit{};
  // Returns at once when the unit status cannot be read or allPrm is not 2, so the request then
  // goes ahead with items still queued.
  if (!m_clsComUtlty || !m_clsComUtlty->GetUnitStatusInfo(m_uiPrinterNo, &unit) || unit.allPrm != 2) return;
  // Ends once the bulk worker has taken the last queued item, or when it no
  // longer serves its deque (nothing would empty it then).
  while (!m_bulkDq.empty() && m_pBulkTransfer && m_pBulkTransfer->IsServing()) {
    NSDK_LOGF(info, "SdkUsbCommunicator::RqPrnPrepare() waiting proc. m_pBulkDq not empty.%s", who);
    nsdk::clk::SleepMs(100);
  }
}

void SdkUsbCommunicator::RqPrnPrepare(usbSendMsgType* item) {
  WaitBulkEmptyWhenIdle("");
  RqCtrlTransfer(item);
}

void SdkUsbCommunicator::NtUncapStart(usbSendMsgType* item) {
  WaitBulkEmptyWhenIdle("");
  RqCtrlTransfer(item);
}

void SdkUsbCommunicator::ControlUnlessCancelWait(usbSendMsgType* item, const char* text,
                                                 const std::function<void()>& answerNow) {
  // While a cancel is pending, the requester gets its reply from answerNow instead of from the
  // printer. A notice that needs no reply passes nullptr, which makes the std::function empty and
  // skips the call.
  if (m_pCtrlTransfer && m_pCtrlTransfer->GetCancelWait()) {
    // The printer is busy with a cancel: answer (or drop) without asking it.
    if (answerNow) answerNow();
    NSDK_LOG(info, text);
    FreeItem(item);
    return;
  }
  RqCtrlTransfer(item);
}

void SdkUsbCommunicator::RqErrList(usbSendMsgType* item) {
  ControlUnlessCancelWait(item, "USB_RQ_ERRLST cancel", [this] { SendErrListTimeout(0); });
}

void SdkUsbCommunicator::RqPsavRet(usbSendMsgType* item) {
  // A body shorter than four bytes gives handle 0, and the immediate answer then carries that 0.
  const unsigned int handle = BodyHandle(item);
  ControlUnlessCancelWait(item, "USB_RQ_PSAVERET cancel", [this, handle] { SendPsavRetTimeout(handle); });
}

void SdkUsbCommunicator::NtBuzzerControl(usbSendMsgType* item) {
  ControlUnlessCancelWait(item, "USB_NT_BUZZERCONTROL cancel", nullptr);
}

// The printer error goes to the bulk worker behind the bands queued before
// it: the printer drops the print it holds, and the rest of the job is not
// sent (SdkUsbCommBulkTransfer::DropPrinterJob).
void SdkUsbCommunicator::NtPrnErr(usbSendMsgType* item) { SendBulkTh(item); }

// Switches to a changed device: closes the current one, looks up the printer's path again and
// gives it to the state monitor. The reply goes to the requester's port with four zero bytes
// whether or not the path was found, and the return value is always 0.
unsigned int SdkUsbCommunicator::RqChgDev(usbSendMsgType* item) {
  NSDK_LOGF(trace, "********m_clsDriverIF->Close(%d)", m_uiPrinterNo);
  bool closed = m_clsDriverIF->Close(m_uiPrinterNo);
  NSDK_LOGF(trace, "********m_clsDriverIF->Close(%d) bRet = %d", m_uiPrinterNo, closed ? 1 : 0);
  char path[256] = {};
  NSDK_LOGF(trace, "********m_clsComUtlty->GetPrinterName(%d)", m_uiPrinterNo);
  bool ok = m_clsComUtlty->GetPrinterName(m_uiPrinterNo, path);
  // Ends the string even if the name filled the whole buffer, since it is logged with %s below.
  path[255] = '\0';
  NSDK_LOGF(trace, "********m_clsComUtlty->GetPrinterName(%d:%s) bRet = %d", m_uiPrinterNo, path, ok ? 1 : 0);
  if (ok) {
    std::lock_guard<std::mutex> g(m_monitorMutex);
    if (m_pStateMonitor) m_pStateMonitor->SetUSBDevicePath(reinterpret_cast<unsigned char*>(path));
  } else {
    NSDK_LOG(error, "SdkUsbCommunicator::RqChgDev デバイスpath取得失敗");
  }
  unsigned char body[4] = {};
  unsigned short rc = CommonMethod::SendSocketMessage(m_uiUsbRcvPort, body, sizeof body, item->port,
                                                      nsdk::ipc::CodeForPrinter(MCD_USB_RS_CHGDEV, m_uiPrinterNo),
                                                      m_mainSender);
  if (rc != 0)
    NSDK_LOGF(error, "SdkUsbCommunicator::RqChgDevSDKメインへのMCD_USB_RS_CHGDEVメッセージ送信失敗. RC=0x%04x", rc);
  // The item is freed only now because the reply above still needed its port.
  FreeItem(item);
  return 0;
}

void SdkUsbCommunicator::RqCancel(usbSendMsgType* item) {
  // The mark goes to the bulk worker before the cancel is queued for the control worker, so that
  // the queued bands are already due to be dropped.
  DrainBulkDeque();
  SendCTRLTh(item);
}

void SdkUsbCommunicator::NtThTerm(usbSendMsgType* item) { NtTerm(item); }

// Ends both workers and the receive loop. Each worker frees the item it takes, so they cannot
// share one: the control worker gets the original and the bulk worker a copy made beforehand.
void SdkUsbCommunicator::NtTerm(usbSendMsgType* item) {
  unsigned char head[4] = {};
  // The copy always has four body bytes; a shorter body is padded with zeros, so a 2-byte body AA
  // BB becomes AA BB 00 00.
  std::memcpy(head, item->body, std::min<unsigned int>(item->length, 4));
  usbSendMsgType* copy = NewItem(item->port, item->code, head, 4);
  if (!copy) {
    NSDK_LOG(error, "メモリーアロケート失敗.");
    FreeItem(item);
    UsbCommonMethod::SendUsbErr(kErrNoMemory, m_uiUsbRcvPort, m_uiMainPort, m_uiPrinterNo, m_mainSender);
    return;
  }
  // The mark goes to the front and the termination item to the back, so the bulk worker meets the
  // mark first.
  DrainBulkDeque();
  // RcvMsg tests this flag after the current message, so nothing further is read from the
  // receiver.
  m_bTerm = true;
  SendCTRLTh(item);
  SendBulkTh(copy);
}

void SdkUsbCommunicator::DrainBulkDeque() {
  // The bulk worker takes from the same deque: taking here could wait for
  // ever on an item it took first. It drops the queued items itself when it
  // finds this mark at the front, right after the request under way.
  usbSendMsgType* mark = NewItem(0, nsdk::ipc::CodeForPrinter(MCD_USB_RQ_CANCEL, m_uiPrinterNo), nullptr, 0);
  if (!mark) {
    NSDK_LOG(error, "メモリーアロケート失敗.");
    return;
  }
  m_bulkDq.enqueue_front(mark);
}

namespace {
void HandOn(UsbItemDeque& dq, usbSendMsgType* item) {
  // A null must not be queued from here, because an empty entry is what EndWorkers uses to wake a
  // worker that should stop. A queued item belongs to the worker that takes it.
  if (!item) {
    NSDK_LOG(info, "messageData = NULL");
    return;
  }
  dq.enqueue(item);
}
}  // namespace

void SdkUsbCommunicator::SendCTRLTh(usbSendMsgType* item) { HandOn(m_ctrlDq, item); }

void SdkUsbCommunicator::SendBulkTh(usbSendMsgType* item) { HandOn(m_bulkDq, item); }

void SdkUsbCommunicator::SendSdkMainTh(unsigned short code, unsigned char* body, unsigned int length) {
  NSDK_LOGF(info, "プリンタ番号 %x :  USB通信部メインスレッド", m_uiPrinterNo);
  NSDK_LOGF(debug, "プリンタ番号 %x :  USB通信部メインスレッド USB:%d  MAIN:%d", m_uiPrinterNo, m_uiUsbRcvPort.load(),
            m_uiMainPort.load());
  // GetMainPort is called for each message, so a port that was still unknown at startup can be
  // found later.
  SendFromUsbPort(m_mainSender, GetMainPort(), code, body, length);
}

void SdkUsbCommunicator::SendSdkJobTh(unsigned short code, unsigned char* body, unsigned int length) {
  SendFromUsbPort(m_jobSender, GetJobPort(), code, body, length);
}

// Common path for messages to the main and job threads: the USB receive port is given as the
// source, and the printer number is put into the code. A failed send is only logged; callers are
// not told.
void SdkUsbCommunicator::SendFromUsbPort(nsdk::ipc::Sender& sender, unsigned short dstPort, unsigned short code,
                                         unsigned char* body, unsigned int length) {
  unsigned short rc = CommonMethod::SendSocketMessage(m_uiUsbRcvPort, body, length, dstPort,
                                                      nsdk::ipc::CodeForPrinter(code, m_uiPrinterNo), sender);
  if (rc != 0) NSDK_LOGF(error, "SdkUsbCommunicator::SendSdkMainTh SDKメインへのメッセージ送信失敗. RC=0x%04x", rc);
}

void SdkUsbCommunicator::SendUsbNtStart() {
  // The body is four zero bytes after a good start and a failed one alike, so the notice itself
  // does not tell them apart.
  unsigned char body[4] = {};
  SendSdkMainTh(MCD_USB_NT_STARTUP, body, sizeof body);
}
