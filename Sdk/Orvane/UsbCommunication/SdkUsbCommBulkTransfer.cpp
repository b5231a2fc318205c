#include "SdkUsbCommBulkTransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CommonMethod.h"
#include "SdkBandData.h"
#include "SdkUsbCommCtrlTransfer.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_clock.h"
#include "nsdk_identity.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using namespace orvane::usb;

namespace {

constexpr std::uint32_t kPrintCancelCommand = 0x00100002;  // MC_REQ_PRINT_CANCEL
// The transfer result of a band not sent because its printer job was
// dropped on a printer error (the code of a cancelled print).
constexpr unsigned int kResultDropped = nsdk::ipc::kResultDropped;

}  // namespace

SdkUsbCommBulkTransfer::SdkUsbCommBulkTransfer(unsigned int printerNo, UsbItemDeque* bulkDq, CommonUtility* comUtility,
                                               unsigned short mainPort, SdkUsbCommCtrlTransfer* ctrl)
    : m_pBulkDq(bulkDq), m_uiPrinterNo(printerNo), m_clsComUtlty(comUtility), m_uiMainPort(mainPort), m_pCtrl(ctrl) {
  NSDK_LOG(debug, "SdkUsbCommBulkTransfer::SdkUsbCommBulkTransfer() start");
  runThread();
}

SdkUsbCommBulkTransfer::~SdkUsbCommBulkTransfer() { joinThread(); }

void SdkUsbCommBulkTransfer::runThread() { m_started = StartWorkerThread(m_thread, [this] { thMain(); }); }

void SdkUsbCommBulkTransfer::joinThread() {
  if (!m_thread) return;
  m_stop = true;
  JoinWorkerThread(m_thread);
  m_started = false;
}

void SdkUsbCommBulkTransfer::SetUsbRcvPort(unsigned int port) {
  m_uiUsbRcvPort = static_cast<unsigned short>(port & 0xFFFFu);
  NSDK_LOGF(debug, "Usb Port = %04x", port & 0xFFFFu);
}

unsigned short SdkUsbCommBulkTransfer::GetUsbRcvPort() {
  if (m_uiUsbRcvPort == 0)
    m_uiUsbRcvPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::UsbReceiverName(m_uiPrinterNo).c_str());
  return m_uiUsbRcvPort;
}

unsigned short SdkUsbCommBulkTransfer::SendSdkMainTh(unsigned short code, unsigned char* body, unsigned int length) {
  unsigned short src = GetUsbRcvPort();
  unsigned short full = nsdk::ipc::CodeForPrinter(code, m_uiPrinterNo);
  NSDK_LOGF(trace, "debug uiMyPort=%d uiAddMessageLength = %d m_uiMainPort =%d uiMessageCode 0x%08x", src, length,
            m_uiMainPort, full);
  unsigned short rc = CommonMethod::SendSocketMessage(src, body, length, m_uiMainPort, full, m_sender);
  if (rc != 0) NSDK_LOGF(error, "USB通信部Bulk転送スレッドSDKメインへのメッセージ送信失敗. RC=0x%04x", rc);
  return rc;
}

void SdkUsbCommBulkTransfer::thMain() {
  NSDK_LOG(debug, "SdkUsbCommBulkTransfer::thMain() start");
  m_clsDriverIF = SdkUsbCommDriverIF::GetInstance();
  while (!m_stop) {
    usbSendMsgType* item = m_pBulkDq->dequeue();
    if (!item) continue;
    switch (item->code & MCD_MASK) {
      case MCD_USB_RQ_PJLCMD: RqPjlCmd(item); break;
      case MCD_USB_RQ_PJLFILE: RqPjlFile(item); break;
      case MCD_USB_RQ_SNDBAND: RqSndBand(item); break;
      case MCD_MAIN_NT_PRNERR: DropPrinterJob(); break;
      case MCD_USB_RQ_PRINTCANCEL: TakeDropMark(item); break;
      case MCD_MAIN_NT_TERM:
      case MCD_USB_NT_THTERM: m_stop = true; break;
      case MCD_USB_RQ_CANCEL:
        // A cancel or the termination: nothing queued is sent any more.
        NSDK_LOG(info, "SdkUsbCommBulkTransfer::thMain() queued requests dropped");
        {
          unsigned int bands = 0;
          if (DropAllQueued(*m_pBulkDq, &bands)) m_stop = true;
          BandsDropped(bands);
        }
        break;
      default: break;
    }
    FreeItem(item);
  }
  m_loopEnded = true;
  {
    // A communicator waiting for a drop mark waits no longer.
    std::lock_guard<std::mutex> g(m_dropMarkMutex);
  }
  m_dropMarkCv.notify_all();
  NSDK_LOG(info, "USB通信部Bulk転送スレッド終了");
}

void SdkUsbCommBulkTransfer::RqPjlCmd(const usbSendMsgType* item) {
  NSDK_LOG(debug, "SdkUsbCommBulkTransfer::RqPjlCmd() start");
  const unsigned int hPrinter = BodyHandle(item);
  unsigned char res[8] = {};
  PutLe32(res + 4, hPrinter);
  if (!BodyHas(item, 12, "SdkUsbCommBulkTransfer::RqPjlCmd")) {
    PutLe32(res, kErrNoMemory);
    SendSdkMainTh(MCD_USB_RS_PJLCMD, res, sizeof res);
    return;
  }
  const unsigned int L = item->length;
  const unsigned int cmdLen = Le32(item->body + 8);
  // The answer notice carries the request's tail plus 8 bytes; a request
  // whose notice would not fit one frame is refused before anything is sent.
  if (cmdLen > L - 12 || std::size_t{L} + 8 > nsdk::ipc::kMaxBodySize) {
    NSDK_LOGF(error, "PJL command refused: command %u bytes, body %u bytes (notice at most %zu)", cmdLen, L,
              nsdk::ipc::kMaxBodySize);
    PutLe32(res, kErrNoMemory);
    SendSdkMainTh(MCD_USB_RS_PJLCMD, res, sizeof res);
    return;
  }
  std::vector<unsigned char> notice;
  unsigned int readResult = 0;
  try {
    std::vector<unsigned char> cmd(item->body + 12, item->body + 12 + cmdLen);
    unsigned int result = m_clsDriverIF->BulkOutXfer(m_uiPrinterNo, cmd.data(), cmdLen, 0, 0, 0, 0, 0);
    PutLe32(res, result);
    SendSdkMainTh(MCD_USB_RS_PJLCMD, res, sizeof res);
    if (result != 0) {
      NSDK_LOGF(error, "SdkUsbCommBulkTransfer::RqPjlCmd() NUsbBulkOutXferの失敗. RC=0x%08x", result);
      return;
    }
    notice.assign(std::size_t{L} + 8, 0);
    std::memcpy(notice.data() + 12, item->body + 12, L - 12);
    // A client's command carries the client's rights at its end: the answer
    // is then that client's own file.
    const bool forClient =
        L >= 12 + cmdLen + nsdk::ident::kRightsRecordSize &&
        !nsdk::ident::GetRights(item->body + L - nsdk::ident::kRightsRecordSize, nsdk::ident::kRightsRecordSize).server;
    std::string saved;
    readResult = m_clsDriverIF->BulkInXfer(m_uiPrinterNo, reinterpret_cast<char*>(notice.data() + 12), L - 12,
                                           forClient, &saved);
    if (forClient) ReplaceClientAnswer(saved);
    NSDK_LOGF(info, "USB通信部Bulk転送スレッドNUsbBulkinXferの結果. リターンコード=%d", readResult);
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "exception %s", e.what());
    readResult = kErrNoMemory;
    try {
      notice.assign(std::size_t{L} + 8, 0);
      std::memcpy(notice.data() + 12, item->body + 12, L - 12);
    } catch (const std::exception&) {
      NSDK_LOG(error, "メモリーアロケート失敗.");
      return;
    }
  }
  PutLe32(notice.data(), hPrinter);
  PutLe32(notice.data() + 4, readResult);
  SendSdkMainTh(MCD_USB_NT_PJLRS, notice.data(), static_cast<unsigned int>(notice.size()));
  if (readResult != 0) NSDK_LOGF(error, "USB通信部Bulk転送スレッドNUsbBulkinXferの失敗. RC=0x%08x", readResult);
}

void SdkUsbCommBulkTransfer::SendPjlFileRes(unsigned int result, unsigned int hPrinter, unsigned int kind) {
  unsigned char res[12] = {};
  PutLe32(res, result);
  PutLe32(res + 4, hPrinter);
  PutLe32(res + 8, kind);
  SendSdkMainTh(MCD_USB_RS_PJLFILE, res, sizeof res);
}

unsigned int SdkUsbCommBulkTransfer::SendPjlFileChunks(int fd, long long size) {
  const unsigned long maxChunk = std::max<unsigned long>(1, m_clsDriverIF->GetUSBSendMaxSize(m_uiPrinterNo));
  const unsigned long bufSize = static_cast<unsigned long>(std::min<long long>(size, static_cast<long long>(maxChunk)));
  std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[bufSize]);
  if (!buf) {
    ::close(fd);
    NSDK_LOGF(error, "SdkUsbCommBulkTransfer::RqPjlFile() メモリ取得失敗. サイズ=%lld", size);
    return kErrNoMemory;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    NSDK_LOG(error, "USB通信部Bulk転送スレッドファイル読み込み失敗. ");
    return kErrReadFailed;
  }
  unsigned int result = 0;
  long long remain = size;
  long long sent = 0;
  while (remain > 0) {
    const unsigned long chunk = static_cast<unsigned long>(std::min<long long>(remain, static_cast<long long>(bufSize)));
    std::memset(buf.get(), 0, chunk);
    if (std::fread(buf.get(), 1, chunk, f) != chunk) {
      NSDK_LOG(error, "USB通信部Bulk転送スレッドファイル読み込み失敗. ");
      result = kErrReadFailed;
      break;
    }
    NSDK_LOGF(info, "USB通信部Bulk転送スレッド transSize=%lu transSizeMax=%lu remainSize=%lld sentSize=%lld", chunk,
              bufSize, remain, sent);
    result = m_clsDriverIF->BulkOutXfer(m_uiPrinterNo, buf.get(), chunk, 0, 0, 0, 0, 0);
    if (result != 0) break;
    remain -= static_cast<long long>(chunk);
    sent += static_cast<long long>(chunk);
  }
  std::fclose(f);
  if (result != 0) {
    NSDK_LOGF(error, "USB通信部Bulk転送スレッドNUsbBulkOutXfer失敗. RC=0x%08x", result);
    result = kErrReadFailed;
  }
  return result;
}

void SdkUsbCommBulkTransfer::RqPjlFile(const usbSendMsgType* item) {
  NSDK_LOG(debug, "SdkUsbCommBulkTransfer::RqPjlFile() start");
  const unsigned int hPrinter = BodyHandle(item);
  if (!BodyHas(item, 16, "SdkUsbCommBulkTransfer::RqPjlFile")) {
    SendPjlFileRes(kErrNoMemory, hPrinter, 0);
    return;
  }
  const unsigned int answerFlag = Le32(item->body + 4);
  const unsigned int kind = Le32(item->body + 8);
  const unsigned int pathLen = Le32(item->body + 12);
  if (pathLen == 0 || pathLen > item->length - 16 || pathLen > kPathMax) {
    NSDK_LOGF(error, "PJL file request refused: path of %u bytes in a body of %u bytes", pathLen, item->length);
    SendPjlFileRes(kFileNotAccessible, hPrinter, kind);
    return;
  }
  std::string path(reinterpret_cast<const char*>(item->body + 16), pathLen);
  path.resize(std::strlen(path.c_str()));
  // A client's file is read with the client's rights, which follow its path
  // (links were refused when it asked); the server's own as it is.
  const nsdk::ident::Rights reader = nsdk::ident::GetRights(item->body + 16 + pathLen, item->length - 16 - pathLen);

  unsigned int result = 0;
  try {
    const int fd = nsdk::ident::OpenRegularAs(reader, path.c_str(), reader.server);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const std::string why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      throw std::runtime_error(path + ": " + why + " (" + reader.Describe() + ")");
    }
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size == 0) {
      NSDK_LOGF(error, "SdkUsbCommBulkTransfer::RqPjlFile() ファイル名称の長さ取得失敗. ファイル名称 = \"%s\"",
                path.c_str());
      result = kErrNoMemory;
      ::close(fd);
    } else if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
      NSDK_LOGF(error, "PJL file \"%s\" of %ju bytes refused (too large)", path.c_str(), static_cast<std::uintmax_t>(size));
      result = kErrReadFailed;
      ::close(fd);
    } else {
      result = SendPjlFileChunks(fd, static_cast<long long>(size));
    }
    if (result == 0) {
      NSDK_LOG(info, "USB通信部Bulk転送スレッドNUsbBulkOutXferの結果. リターンコード=0");
      SendPjlFileRes(0, hPrinter, kind);
      if (answerFlag == 1) {
        std::vector<unsigned char> frs(kPjlFrsSize, 0);
        std::string saved;
        unsigned int rd = m_clsDriverIF->BulkInXfer(m_uiPrinterNo, reinterpret_cast<char*>(frs.data() + 16),
                                                    kNameFieldSize, !reader.server, &saved);
        if (!reader.server) ReplaceClientAnswer(saved);
        if (rd != 0) {
          NSDK_LOGF(error, "NUsbBulkinXfer失敗. RC=0x%08x", rd);
          rd = kErrReadFailed;
        }
        PutLe32(frs.data(), hPrinter);
        PutLe32(frs.data() + 4, rd);
        PutLe32(frs.data() + 8, kind);
        PutLe32(frs.data() + 12, kNameFieldSize);
        frs[kPjlFrsSize - 1] = 0;
        SendSdkMainTh(MCD_USB_NT_PJLFRS, frs.data(), kPjlFrsSize);
      }
      return;
    }
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "%s", e.what());
    result = kFileNotAccessible;
  }
  SendPjlFileRes(result, hPrinter, kind);
}

void SdkUsbCommBulkTransfer::ReplaceClientAnswer(const std::string& name) {
  if (name.empty() || name == m_lastClientAnswer) return;
  if (!m_lastClientAnswer.empty()) {
    const std::string old = nsdk::names::Path(SdkUsbCommDriverIF::AnswerFolder()) + "/" + m_lastClientAnswer;
    if (::unlink(old.c_str()) != 0 && errno != ENOENT)
      NSDK_LOGF(error, "answer file %s not removed: %s", old.c_str(), std::strerror(errno));
  }
  m_lastClientAnswer = name;
}

void SdkUsbCommBulkTransfer::DropPrinterJob() {
  // The main side has ended every print the printer holds, or taken it back
  // to print again: left to the printer, those prints would be cut once the
  // error is cleared, after they were reported ended (or a second time).
  // What went out before this notice is dropped by the printer's print
  // cancel, what comes after it is not sent (the prints' completions go on
  // as for bands that could not be sent). The cancel's answer ends no
  // client's cancel (the main side has none running for it).
  m_dropJob = true;
  m_dropOnError = true;
  m_droppedOrder = DroppedOrder{};
  unsigned char block[8] = {};
  PutBe32(block + 4, kPrintCancelCommand);
  const unsigned int result = m_clsDriverIF ? m_clsDriverIF->McNotifyReq(m_uiPrinterNo, block, sizeof block, 0) : 1;
  if (result != 0) {
    NSDK_LOGF(error, "[%d] printer error: the printer's print cancel was not sent (RC=0x%08x)", m_uiPrinterNo, result);
    return;
  }
  NSDK_LOGF(info, "[%d] printer error: the printer drops the print it holds; the rest of the job is not sent",
            m_uiPrinterNo);
  // The main side hears that the printer took it: it ends the copies not
  // cut once the printer's status since then has come.
  unsigned char taken[12] = {};
  PutLe32(taken + 8, nsdk::ipc::kPrintCancelTaken);
  SendSdkMainTh(MCD_USB_RS_PRINTCANCEL, taken, sizeof taken);
}

void SdkUsbCommBulkTransfer::DropLeftPaper() {
  unsigned char block[8] = {};
  PutBe32(block + 4, kPrintCancelCommand);
  const unsigned int result = m_clsDriverIF ? m_clsDriverIF->McNotifyReq(m_uiPrinterNo, block, sizeof block, 0) : 1;
  if (result != 0)
    NSDK_LOGF(error, "[%d] the printer job's end was not sent, nor the printer's print cancel (RC=0x%08x)",
              m_uiPrinterNo, result);
  else
    NSDK_LOGF(info, "[%d] the printer job's end was not sent: the printer drops what it holds of the job and "
                    "leaves it",
              m_uiPrinterNo);
}

bool SdkUsbCommBulkTransfer::DropJobOfOrder(unsigned int hPrinter, unsigned int orderId, std::int64_t waitMs) {
  unsigned char body[8];
  PutLe32(body, hPrinter);
  PutLe32(body + 4, orderId);
  usbSendMsgType* mark =
      NewItem(0, nsdk::ipc::CodeForPrinter(MCD_USB_RQ_PRINTCANCEL, m_uiPrinterNo), body, sizeof body);
  if (!mark) {
    NSDK_LOG(error, "no memory for the drop mark of a print cancel");
    return false;
  }
  std::unique_lock<std::mutex> g(m_dropMarkMutex);
  const std::uint64_t ticket = ++m_dropMarksQueued;
  m_pBulkDq->enqueue_front(mark);
  nsdk::clk::WaitFor(m_dropMarkCv, g, waitMs, [&] { return m_dropMarksTaken >= ticket || !IsServing(); });
  return m_dropMarksTaken >= ticket;
}

void SdkUsbCommBulkTransfer::TakeDropMark(const usbSendMsgType* item) {
  if (item->length >= 4) {
    // Nothing is being sent now: the printer's print cancel that follows
    // drops what went out before, the rest is not sent.
    m_dropJob = true;
    m_dropOnError = false;
    m_droppedOrder = DroppedOrder{Le32(item->body), item->length >= 8 ? Le32(item->body + 4) : 0};
    NSDK_LOGF(info, "[%d] order %x cancelled at the printer: the rest of its printer job is not sent", m_uiPrinterNo,
              m_droppedOrder.orderId);
  }
  {
    std::lock_guard<std::mutex> g(m_dropMarkMutex);
    ++m_dropMarksTaken;
  }
  m_dropMarkCv.notify_all();
}

namespace {
// The first failure of a print's sends is the one its completion carries.
void KeepFirstFailure(unsigned int& kept, unsigned int result) {
  if (kept == 0) kept = result;
}
}  // namespace

void SdkUsbCommBulkTransfer::BandsDropped(unsigned int count) {
  if (count == 0) return;
  // The held print and the one whose cut went out may have lost bands; if
  // their end marks still come, their completions say so.
  if (m_held.hPrinter != 0) KeepFirstFailure(m_heldResult, kResultDropped);
  if (m_cutSent.hPrinter != 0) KeepFirstFailure(m_cutSentResult, kResultDropped);
  NSDK_LOGF(info, "[%d] %u queued bands dropped: the prints they belonged to are not reported sent", m_uiPrinterNo,
            count);
}

void SdkUsbCommBulkTransfer::RqSndBand(const usbSendMsgType* item) {
  NSDK_LOG(debug, "SdkUsbCommBulkTransfer::RqSndBand() start");
  if (!BodyHas(item, kSndBandSize, "SdkUsbCommBulkTransfer::RqSndBand")) return;
  const unsigned char* b = item->body;
  SdkBandData* band = nullptr;
  std::memcpy(&band, b + 12, sizeof band);
  // The cancelled order's own bands never start a job that is sent.
  const bool ofDroppedOrder = m_droppedOrder.orderId != 0 && Le32(b) == m_droppedOrder.hPrinter &&
                              Le32(b + 4) == m_droppedOrder.orderId;
  if (m_dropJob && !ofDroppedOrder && item->length >= kSndBandJobStartAt + 4 && Le32(b + kSndBandJobStartAt) == 1) {
    NSDK_LOGF(info, "[%d] the next printer job starts: its bands are sent", m_uiPrinterNo);
    m_dropJob = false;
    m_dropOnError = false;
    m_droppedOrder = DroppedOrder{};
  }
  // A band of the printer job dropped on a printer error or a cancel:
  // neither its cut commands nor its data go out; it completes its print as
  // a band that could not be sent does.
  const bool dropped = m_dropJob;
  const bool jobStartBand = item->length >= kSndBandJobStartAt + 4 && Le32(b + kSndBandJobStartAt) == 1;
  const HeldPrint current{Le32(b), Le32(b + 4), Le32(b + 8), Le32(b + 38), Le32(b + 34), Le32(b + 42)};
  unsigned short cut = Le16(b + 20);
  const unsigned int cp1 = Le32(b + 22);
  const unsigned int cp2 = Le32(b + 26);
  const unsigned int last = Le32(b + 30);
  const unsigned int koma = Le32(b + 42);
  const unsigned int printFeed = Le32(b + 46);
  const unsigned short forcePrint = static_cast<unsigned short>(Le32(b + 50));
  const unsigned short requestedCut = cut;

  // The driver only reads the data; it belongs to the band until it is destroyed.
  unsigned char* data = band ? const_cast<unsigned char*>(band->GetData()) : nullptr;
  unsigned int length = band ? band->GetDataLength() : 0;
  if (cut > 2) {
    NSDK_LOGF(error, "band with %u cut commands refused; sent without cuts", cut);
    cut = 0;
  }
  if (cut != 0 && m_pCtrl && m_pCtrl->GetCancelWait()) {
    NSDK_LOG(info, "Cut Request Skip!!");
    cut = 0;
  }
  NSDK_LOGF(info, "GetbufLen = [%d]", length);
  // The cut commands first, then the data; a failed data transfer is sent
  // again (the cut commands never twice).
  const bool hasData = data && length != 0;
  unsigned int result = dropped ? kResultDropped : SdkUsbCommDriverIF::kResultOk;
  if (dropped)
    NSDK_LOG(debug, "band of the dropped printer job: not sent");
  else if (cut != 0 || !hasData)
    result = m_clsDriverIF->BulkOutXfer(m_uiPrinterNo, nullptr, 0, cut, cp1, cp2, cut == 1 ? 1 : 0, koma);
  if (hasData && !dropped) {
    const unsigned int sent = m_clsDriverIF->BulkOutBand(m_uiPrinterNo, data, length);
    if (result == SdkUsbCommDriverIF::kResultOk) result = sent;
  }

  if (jobStartBand) m_lastDataLost = false;
  if (hasData && !dropped) m_lastDataLost = result != SdkUsbCommDriverIF::kResultOk;
  // The job's last mark (no cut, no data, and no later print's cut band
  // before it) behind a job's end that was not sent (the job's last data is
  // its end).
  if (last == 1 && requestedCut == 0 && m_cutSent.hPrinter == 0 && !hasData && !dropped && m_lastDataLost) {
    m_lastDataLost = false;
    DropLeftPaper();
  }

  // Whose band this was: a job start belongs to every print of its job, the
  // cut band of a later print to that print, any other band (the marking
  // band too) to the print held now.
  const bool jobStart = item->length >= kSndBandJobStartAt + 4 && Le32(b + kSndBandJobStartAt) == 1;
  const bool laterCut = requestedCut != 0 && koma != 1 && last != 1;
  if (laterCut && !(current == m_cutSent)) {  // another print's cut: its own sends count
    m_cutSentResult = 0;
    m_cutSentNoFrame = false;
  }
  if (jobStart) m_jobLost = 0;
  // A cut band without data that failed: its cut position is not at the printer.
  const bool noFrame = result != SdkUsbCommDriverIF::kResultOk && !dropped && cut != 0 && !hasData;
  if (result != SdkUsbCommDriverIF::kResultOk) {
    if (!dropped)
      NSDK_LOGF(error, "[%d] band of print %x of order %x not sent (RC=0x%08x)", m_uiPrinterNo, current.printID,
                current.orderId, result);
    if (jobStart) KeepFirstFailure(m_jobLost, result);
    else if (laterCut) KeepFirstFailure(m_cutSentResult, result);
    else if (requestedCut != 0 && koma == 1) KeepFirstFailure(m_jobStartResult, result);
    else KeepFirstFailure(m_heldResult, result);
  }

  if (last == 1) {
    // The pipeline marks a print's end on a band of the print after it (or
    // on the job's last band), so the completion names the print remembered
    // from an earlier band; the length is this band's. Named once, it is
    // forgotten. Its result is the first of its sends that failed.
    unsigned int printResult = m_held.hPrinter != 0 ? m_heldResult : result;
    if (printResult != SdkUsbCommDriverIF::kResultOk && m_held.hPrinter != 0)
      NSDK_LOGF(error, "[%d] print %x of order %x lost band data on its way (RC=0x%08x): not reported sent",
                m_uiPrinterNo, m_held.printID, m_held.orderId, printResult);
    // A print of the printer job dropped on a printer error: that error ends
    // it, or takes it back to print again, and the printer never cuts it.
    const bool droppedOnError = printResult == kResultDropped && m_dropJob && m_dropOnError;
    if (m_held.hPrinter != 0 && m_heldNoFrame && !droppedOnError) {
      // Its paper is cut with the next print's, which is no whole copy either.
      NSDK_LOGF(error, "[%d] print %x of order %x has no cut position at the printer: no sheet of its own",
                m_uiPrinterNo, m_held.printID, m_held.orderId);
      if (m_cutSent.hPrinter != 0) KeepFirstFailure(m_cutSentResult, printResult);
      printResult = nsdk::ipc::kResultNoCutPosition;
    }
    unsigned char cmplt[kCmpltSize] = {};
    PutLe32(cmplt, printResult);
    PutLe32(cmplt + 4, m_held.hPrinter);
    PutLe32(cmplt + 8, m_held.orderId);
    PutLe32(cmplt + 12, m_held.printID);
    PutLe32(cmplt + 16, m_held.printNumPrint);
    PutLe32(cmplt + 20, m_held.printNum);
    PutLe32(cmplt + 24, printFeed);
    PutLe32(cmplt + nsdk::ipc::kCmpltDroppedOnErrorAt, droppedOnError ? 1 : 0);
    SendSdkMainTh(MCD_USB_NT_CMPLT, cmplt, sizeof cmplt);
    const HeldPrint named = m_held;
    m_held = HeldPrint{};
    m_heldResult = 0;
    m_heldNoFrame = false;
    // The end of a print's first band: the print is on its way once its cut
    // band went out before. A mark of a print that sent nothing (a print
    // given up before any of its bands, the end of a job that printed
    // nothing) is remembered for no later notice.
    if (current.hPrinter != 0 && current == m_cutSent) {
      m_held = current;
      m_heldResult = m_jobLost != 0 ? m_jobLost : m_cutSentResult;
      m_heldNoFrame = m_cutSentNoFrame;
      m_cutSent = HeldPrint{};
      m_cutSentResult = 0;
      m_cutSentNoFrame = false;
    } else if (current.hPrinter != 0 && !(current == named)) {
      NSDK_LOGF(info, "end mark of print %x of order %x, of which no band went out: not remembered",
                current.printID, current.orderId);
    }
  }
  if (requestedCut != 0) {
    if (koma == 1) {
      // A job's first print: its bands follow; there is no print before it.
      m_held = current;
      m_heldResult = m_jobLost != 0 ? m_jobLost : m_jobStartResult;
      m_heldNoFrame = noFrame;
      m_jobStartResult = 0;
      m_cutSent = HeldPrint{};
      m_cutSentResult = 0;
      m_cutSentNoFrame = false;
    } else {
      if (last == 1) {
        m_cutSentResult = 0;
        m_cutSentNoFrame = false;
      }
      m_cutSentNoFrame = m_cutSentNoFrame || noFrame;
      m_cutSent = current;
    }
  }
  if (last == 1 || (requestedCut != 0 && koma == 1)) m_clsDriverIF->SetForcePrint(m_uiPrinterNo, forcePrint);
  delete band;
}
