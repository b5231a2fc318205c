#include "SdkUsbCommDriverIF.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "UsbDriverLibrary.h"
#include "harrowin.h"
#include "nsdk_clock.h"
#include "nsdk_files.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

constexpr int kAckTries = 15;
constexpr nsdk::clk::Millis kAckPauseMs = 200;
// A cut command whose control transfer fails is sent again: a lost cut leaves
// its print waiting for a cut the printer never makes.
constexpr int kCutTries = 4;
constexpr nsdk::clk::Millis kCutRetryPauseMs = 50;
constexpr int kEmptyReadsMax = 5;
constexpr std::size_t kDumpHeadBytes = 64;

template <class F>
F Entry(const char* name) {
  return reinterpret_cast<F>(orvane::usb::LookupUsbEntry(name));
}

uint32_t ReadBe32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t ReadBe16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t ReadLe32(const unsigned char* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

std::string HexBytes(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, " %02x", data[i]);
    out += b;
  }
  return out;
}

// Writes a whole file under a temporary name in the same folder and renames
// it into place, so a reader never sees half an answer and a link planted
// under the final name is replaced, not followed.
bool WriteFileReplacing(const std::string& path, const unsigned char* data, std::size_t len, mode_t mode = 0644) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// The interface's code for the exception being handled, logged with its text
// under the operation's name: a thrown character string gives 6, any other
// exception 0x54F.
unsigned int ExceptionResult(const char* function) {
  std::string prefix = nsdk::log::Prefix(__FILE__, function);
  try {
    throw;
  } catch (const char* text) {
    nsdk::log::Write(nsdk::log::Severity::error, prefix + (text ? text : ""));
    return SdkUsbCommDriverIF::kResultNotOpen;
  } catch (const std::exception& e) {
    nsdk::log::Write(nsdk::log::Severity::error, prefix + e.what());
  } catch (...) {
    nsdk::log::Write(nsdk::log::Severity::error, prefix + "unknown exception");
  }
  return SdkUsbCommDriverIF::kResultNoEntry;
}

}  // namespace

SdkUsbCommDriverIF* SdkUsbCommDriverIF::GetInstance() {
  static SdkUsbCommDriverIF instance;
  return &instance;
}

int SdkUsbCommDriverIF::FindSlot(unsigned int printerNo) const {
  if (printerNo == 0) return -1;
  for (unsigned int i = 0; i < kSlots; ++i) {
    if (m_slots[i].printerNo.load() == printerNo) return static_cast<int>(i);
  }
  return -1;
}

unsigned int SdkUsbCommDriverIF::Open(unsigned int printerNo, unsigned char* devPath) {
  if (devPath) {
    NSDK_LOGF(info, "start prnID=%d, devPath=%.255s", printerNo, reinterpret_cast<const char*>(devPath));
  } else {
    NSDK_LOGF(info, "start prnID=%d", printerNo);
  }
  if (printerNo == 0 || printerNo > kSlots || !devPath) {
    NSDK_LOGF(error, "invalid printer number %u or device path", printerNo);
    return kResultNoEntry;
  }
  if (FindSlot(printerNo) >= 0) {
    NSDK_LOG(debug, "printerID is opened");
    return kResultOk;
  }
  auto open = Entry<NUsbOpenFunc>("NUsbOpen");
  if (!open) {
    NSDK_LOG(error, "NUsbOpen Not Found error");
    return kResultNoOpenEntry;
  }
  void* handle = nullptr;
  unsigned int ret = open(reinterpret_cast<const char*>(devPath), &handle);
  if (ret != 0) return ret;
  for (unsigned int i = 0; i < kSlots; ++i) {
    Slot& s = m_slots[i];
    // Claim the slot first: the state monitors of several printers open
    // their devices at the same time, and two must never take one slot.
    unsigned int expected = 0;
    if (!s.printerNo.compare_exchange_strong(expected, kClaimed)) continue;
    {
      // A printer that takes a slot starts clean: nothing of the printer that
      // held the slot before may leak into its answers or force-print state.
      std::lock_guard<std::mutex> g(s.m_ctrl_mutex);
      s.seqNo = 0;
      s.forcePrintSet = false;
      s.forcePrint = 0;
    }
    s.handleSeqNo = 0;
    s.hPrinter = 0;
    s.messageId = 0;
    s.online = false;
    s.bulkOutError = false;
    s.bulkInError = false;
    s.seqInitialised = false;
    s.cancelMsgId = 0;
    s.handle.store(handle);
    s.printerNo.store(printerNo);
    NSDK_LOG(trace, "end");
    return kResultOk;
  }
  // Cannot happen with one slot per printer number; do not leak the device.
  NSDK_LOG(error, "no free printer slot");
  if (auto close = Entry<NUsbCloseFunc>("NUsbClose")) close(&handle);
  return kResultNoEntry;
}

bool SdkUsbCommDriverIF::Close(unsigned int printerNo) {
  NSDK_LOGF(info, "start prnID=%d", printerNo);
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "PrinterID is not opened");
    return false;
  }
  Slot& s = m_slots[index];
  std::lock_guard<std::mutex> ctrl(s.m_ctrl_mutex);
  std::lock_guard<std::mutex> bulk(s.m_bulk_mutex);
  auto close = Entry<NUsbCloseFunc>("NUsbClose");
  if (!close) {
    NSDK_LOG(error, "NUsbClose Not Found error");
    return false;
  }
  void* handle = s.handle.load();
  if (!close(&handle)) {
    NSDK_LOG(error, "NUsbClose error");
    return false;
  }
  s.handle.store(nullptr);
  s.printerNo.store(0);
  s.seqNo = 0;
  s.online = false;
  s.bulkOutError = false;
  s.bulkInError = false;
  s.seqInitialised = false;
  s.cancelMsgId = 0;
  NSDK_LOG(info, "end");
  return true;
}

void SdkUsbCommDriverIF::ForceClose() {
  NSDK_LOG(info, "ForceClose start");
  auto close = Entry<NUsbCloseFunc>("NUsbClose");
  if (!close) {
    NSDK_LOG(error, "NUsbClose Not Found error");
  } else {
    for (unsigned int i = 0; i < kSlots; ++i) {
      void* handle = m_slots[i].handle.load();
      if (!handle) continue;
      NSDK_LOGF(info, "print=%d is ForceClose", i);
      if (!close(&handle)) NSDK_LOGF(error, "print=%d is ForceClose Err", i);
    }
  }
  NSDK_LOG(info, "end");
}

int SdkUsbCommDriverIF::GetPrnInfo(unsigned int printerNo) { return FindSlot(printerNo); }

unsigned int SdkUsbCommDriverIF::GetDeviceId(unsigned int printerNo, unsigned char* buffer, unsigned long size) {
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return kResultNoEntry;
  }
  Slot& s = m_slots[index];
  try {
    std::lock_guard<std::mutex> g(s.m_ctrl_mutex);
    if (s.printerNo.load() != printerNo) {
      NSDK_LOG(error, "printerID was closed while waiting for the control pipe");
      return kResultNoEntry;
    }
    auto get = Entry<NUsbGetDeviceIdFunc>("NUsbGetDeviceId");
    if (!get) {
      NSDK_LOG(error, "NUsbGetDeviceIdFunc Not Found  error");
      return kResultNoEntry;
    }
    if (!buffer || size == 0) throw std::invalid_argument("no device-ID buffer");
    return get(s.handle.load(), buffer, size, m_timeout);
  } catch (...) {
    return ExceptionResult(__func__);
  }
}

void SdkUsbCommDriverIF::SetPrnHandleAndSeqNo(unsigned int printerNo, unsigned int hPrinter,
                                              unsigned int messageId) {
  NSDK_LOGF(info, "hPrinter=%d", hPrinter);
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return;
  }
  if (hPrinter == 0) return;
  unsigned int host = hPrinter & 0x1F;
  if (host < 1 || host > 16) {
    NSDK_LOG(error, "invalid printer handle");
    return;
  }
  Slot& s = m_slots[index];
  s.handleSeqNo = s.seqNo;
  s.hPrinter = hPrinter;
  s.messageId = messageId;
  NSDK_LOGF(debug, "seqno=%d, printer_index=%d, hPrinter=%d", s.handleSeqNo.load(), index, hPrinter);
}

void SdkUsbCommDriverIF::InitSeqNo(unsigned int printerNo, unsigned char seqNo) {
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return;
  }
  Slot& s = m_slots[index];
  if (s.seqInitialised.load()) return;
  {
    // Checked again under the control lock: a request sent meanwhile has
    // already fixed the numbering.
    std::lock_guard<std::mutex> g(s.m_ctrl_mutex);
    if (s.seqInitialised.load()) return;
    s.seqNo = seqNo;
    s.seqInitialised = true;
  }
  NSDK_LOGF(info, "seqNo Initialize = [%d]", seqNo);
}

unsigned int SdkUsbCommDriverIF::GetPrnHandle(unsigned int printerNo, unsigned char seqNo, unsigned int* messageId) {
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return 0xFFFFFFFFu;
  }
  Slot& s = m_slots[index];
  if (messageId) *messageId = s.messageId.load();
  unsigned int h = s.hPrinter.load();
  NSDK_LOGF(debug, "seqno=%d, printer_index=%d, hPrinter=%d", seqNo, index, h);
  return h;
}

void SdkUsbCommDriverIF::SetForcePrint(unsigned int printerNo, unsigned short value) {
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return;
  }
  Slot& s = m_slots[index];
  std::lock_guard<std::mutex> g(s.m_ctrl_mutex);
  s.forcePrint = value;
  s.forcePrintSet = true;
}

bool SdkUsbCommDriverIF::GetForcePrint(unsigned int printerNo, unsigned short* value) {
  if (value) *value = 0;
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return false;
  }
  Slot& s = m_slots[index];
  std::lock_guard<std::mutex> g(s.m_ctrl_mutex);
  if (value) *value = s.forcePrint;
  return s.forcePrintSet;
}

void SdkUsbCommDriverIF::SetIsOnline(unsigned int printerNo, bool online) {
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return;
  }
  m_slots[index].online = online;
}

void SdkUsbCommDriverIF::ClearBulkError(unsigned int printerNo) {
  int index = FindSlot(printerNo);
  if (index < 0) return;
  m_slots[index].bulkOutError = false;
  m_slots[index].bulkInError = false;
}

bool SdkUsbCommDriverIF::GetBulkOutError(unsigned int printerNo) {
  int index = FindSlot(printerNo);
  return index >= 0 && m_slots[index].bulkOutError.load();
}

bool SdkUsbCommDriverIF::GetBulkInError(unsigned int printerNo) {
  int index = FindSlot(printerNo);
  return index >= 0 && m_slots[index].bulkInError.load();
}

void SdkUsbCommDriverIF::SetCancelMsgId(unsigned int printerNo, unsigned int messageId) {
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return;
  }
  m_slots[index].cancelMsgId = messageId;
  NSDK_LOGF(debug, "set messageID = [%08x]", messageId);
}

unsigned int SdkUsbCommDriverIF::GetCancelMsgId(unsigned int printerNo) {
  int index = FindSlot(printerNo);
  if (index < 0) {
    NSDK_LOG(error, "printerID is not opened");
    return 0;
  }
  return m_slots[index].cancelMsgId.load();
}

unsigned long SdkUsbCommDriverIF::GetUSBSendMaxSize(unsigned int) { return kUsbSendMaxSize; }

void SdkUsbCommDriverIF::Dump(const char* title, const unsigned char* data, unsigned long length) {
  if (!nsdk::log::Enabled(nsdk::log::Severity::info)) return;
  std::string text = title ? title : "";
  text += " char:";
  if (data) {
    text.reserve(text.size() + length);
    // Bytes that are not printable are shown as '.', so a device's answer
    // cannot break the log's line structure.
    for (unsigned long i = 0; i < length; ++i) {
      unsigned char c = data[i];
      text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
  }
  NSDK_LOG(info, text);
}

unsigned int SdkUsbCommDriverIF::McNotifyReq(unsigned int printerNo, unsigned char* block, unsigned long length,
                                             unsigned int hPrinter) {
  unsigned int result = kResultOk;
  try {
    if (printerNo == 0) throw std::runtime_error("printerNo is 0");
    int index = FindSlot(printerNo);
    if (index < 0) throw std::runtime_error("printerID is not opened");
    if (!block || length < 8) throw std::invalid_argument("command block missing or shorter than 8 bytes");
    Slot& s = m_slots[index];
    std::lock_guard<std::mutex> g(s.m_ctrl_mutex);
    // The slot may have been closed (and taken by another printer) while we
    // waited for the lock.
    if (s.printerNo.load() != printerNo) throw std::runtime_error("printerID was closed meanwhile");
    s.seqNo = static_cast<unsigned char>(s.seqNo + 1);
    // Our own request fixes the numbering: a device ID read later may still
    // carry the printer's number from before the open, which must not reset it.
    s.seqInitialised = true;
    block[3] = s.seqNo;
    NSDK_LOGF(info, "index=%04X, increment seqID=%d hPrinter=%d", index, s.seqNo, hPrinter);
    NSDK_LOGF(info, "wValue=%d seqID=%d messageID=%08x", block[1] | (block[2] << 8), block[3], ReadLe32(block + 4));
    SetPrnHandleAndSeqNo(printerNo, hPrinter, ReadBe32(block + 4));
    std::unique_ptr<unsigned char[]> before;
    if (nsdk::log::Enabled(nsdk::log::Severity::info)) {
      char head[96];
      std::snprintf(head, sizeof head, "[NUsbMcNotifyReq Dump-%02d<%02d>-(%lu)]:", printerNo, index, length);
      NSDK_LOG(info, head + HexBytes(block, length));
    }
    if (nsdk::log::Enabled(nsdk::log::Severity::trace)) {
      before.reset(new unsigned char[length]);
      std::memcpy(before.get(), block, length);
    }
    auto send = Entry<NUsbMcNotifyReqFunc>("NUsbMcNotifyReq");
    if (!send) throw std::runtime_error("NUsbMcNotifyReqFunc Not Found  error");
    result = send(s.handle.load(), block, length, m_timeout);
    if (result != 0) {
      NSDK_LOGF(error, "NUsbMcNotifyReq Exec Error -%02d<%02d>-]:err=%d", printerNo, index, result);
      if (before) {
        char head[96];
        std::snprintf(head, sizeof head, "[NUsbMcNotifyReq Dump-%02d<%02d>-(%lu)]:", printerNo, index, length);
        NSDK_LOG(trace, head + HexBytes(before.get(), length));
        std::snprintf(head, sizeof head, "[NUsbMcNotifyReq Dump after -%02d<%02d>-(%lu)]:", printerNo, index, length);
        NSDK_LOG(trace, head + HexBytes(block, length));
      }
    }
  } catch (...) {
    result = ExceptionResult(__func__);
  }
  return result;
}

bool SdkUsbCommDriverIF::WaitAck(unsigned int printerNo) {
  try {
    int index = FindSlot(printerNo);
    if (index < 0) {
      NSDK_LOG(error, "printerID is not opened");
    } else {
      Slot& s = m_slots[index];
      // The read buffer has room behind its 4096 bytes, so the debug fields of
      // a block near the end are read as zeros, never past the buffer.
      unsigned char buf[kDeviceIdSize + 32];
      for (int attempt = 1; attempt <= kAckTries; ++attempt) {
        std::memset(buf, 0, sizeof buf);
        bool answered = false;
        if (GetDeviceId(printerNo, buf, kDeviceIdSize) == 0) {
          const char* text = reinterpret_cast<const char*>(buf + 2);
          std::size_t textLen = strnlen(text, kDeviceIdSize - 2);
          const char* mc = static_cast<const char*>(memmem(text, textLen, "MC:", 3));
          if (mc) {
            const unsigned char* f = reinterpret_cast<const unsigned char*>(mc + 3);
            std::size_t fieldOffset = static_cast<std::size_t>(f - buf);
            if (fieldOffset + 18 <= kDeviceIdSize) {
              uint8_t seq = f[1];
              uint32_t messageId = ReadBe32(f + 14);
              NSDK_LOGF(debug, "MCStatus = (0x%02x) seqID = (%d)", f[0], seq);
              NSDK_LOGF(debug,
                        "HeaterStatus = (0x%08x) JamStatus = (0x%08x) OtherStatus = (0x%08x) MessageID = (0x%08x) "
                        "MessageAns = (0x%08x)",
                        ReadBe32(f + 2), ReadBe32(f + 6), ReadBe32(f + 10), messageId, ReadBe32(f + 18));
              NSDK_LOGF(debug,
                        "jobID = (%d) CutCount = (%d) RollRemain = (%d) RollWidth = (%d) Sorter = (%d) "
                        "PaperMaterial = (%d)",
                        f[22], ReadBe16(f + 23), ReadBe16(f + 25), f[27], f[28], f[29]);
              unsigned char current;
              {
                std::lock_guard<std::mutex> g(s.m_ctrl_mutex);
                current = s.seqNo;
              }
              if (seq == current) {
                if (messageId == kCutPosAnswer) {
                  NSDK_LOG(debug, "recv Response");
                  return true;
                }
                NSDK_LOG(debug, "MessageID is not MC_RES_CUT_POS.");
              } else if (static_cast<unsigned char>(seq + 1) == current) {
                NSDK_LOG(debug, "response wait next.none");
              } else {
                NSDK_LOG(debug, "next seqID. fail?");
                answered = true;  // a wrong number: give up at once
              }
            }
          }
        }
        if (answered || attempt == kAckTries) break;
        nsdk::clk::SleepMs(kAckPauseMs);
      }
    }
  } catch (const std::exception& e) {
    NSDK_LOG(error, e.what());
  }
  NSDK_LOG(trace, "Ctrl Wait Ack Retry Error.");
  return false;
}

unsigned int SdkUsbCommDriverIF::SendCutCommand(unsigned int printerNo, int index, unsigned int koma,
                                                unsigned int endCut, unsigned int position) {
  unsigned char block[15] = {};
  block[4] = 0x00;
  block[5] = 0x10;
  block[6] = 0x00;
  block[7] = 0x03;
  block[8] = static_cast<unsigned char>(koma >> 8);
  block[9] = static_cast<unsigned char>(koma);
  block[10] = static_cast<unsigned char>(endCut);
  block[11] = static_cast<unsigned char>(position >> 24);
  block[12] = static_cast<unsigned char>(position >> 16);
  block[13] = static_cast<unsigned char>(position >> 8);
  block[14] = static_cast<unsigned char>(position);
  (void)index;
  return McNotifyReq(printerNo, block, sizeof block, 0);
}

unsigned int SdkUsbCommDriverIF::SendCutWithRetries(unsigned int printerNo, int index, unsigned int koma,
                                                    unsigned int endCut, unsigned int position, const char* errorText) {
  unsigned int r = kResultOk;
  for (int attempt = 1; attempt <= kCutTries; ++attempt) {
    r = SendCutCommand(printerNo, index, koma, endCut, position);
    if (r == kResultOk) break;
    NSDK_LOGF(error, errorText, r);
    // A printer that is gone or closed takes no retry.
    if (r == kResultNotOpen || m_slots[index].printerNo.load() != printerNo || !m_slots[index].online.load()) break;
    if (attempt < kCutTries) nsdk::clk::SleepMs(kCutRetryPauseMs);
  }
  return r;
}

unsigned int SdkUsbCommDriverIF::BulkOutXfer(unsigned int printerNo, unsigned char* data, unsigned long length,
                                             unsigned short cut, unsigned int cutPos1, unsigned int cutPos2,
                                             unsigned int endCut, unsigned int koma) {
  NSDK_LOGF(info, "start prnID=%d Cut=%d", printerNo, cut);
  int index = FindSlot(printerNo);
  if (index < 0) return kResultNotOpen;
  Slot& s = m_slots[index];
  unsigned int result = kResultOk;
  unsigned int cutResult = kResultOk;  // the first cut command that failed
  try {
    if (cut == 1 || cut == 2) {
      {
        std::lock_guard<std::mutex> g(s.m_cut_mutex);
        NSDK_LOGF(info, "Cut Cmd[1] prnID=%d pos=%d endcut:%d", printerNo, cutPos1, endCut);
        unsigned int r = SendCutWithRetries(printerNo, index, koma, endCut & 0xFF, cutPos1, "Cut Cmd[1] Error.ret=%d");
        if (r != 0 && cutResult == kResultOk) cutResult = r;
        result = r;
        if (WaitAck(printerNo)) NSDK_LOG(info, "Ack Return!!");
      }
      if (cut == 2) {
        std::lock_guard<std::mutex> g(s.m_cut_mutex);
        NSDK_LOGF(info, "Cut Cmd[2] prnID=%d pos=%d endcut:%d", printerNo, cutPos2, 1);
        unsigned int r = SendCutWithRetries(printerNo, index, koma, 1, cutPos2, "Cut Cmd[2] Error.ret=%d");
        if (r != 0 && cutResult == kResultOk) cutResult = r;
        result = r;
        if (WaitAck(printerNo)) NSDK_LOG(info, "Ack Return!!");
      }
    }
    NSDK_LOGF(debug, "[%d]m_bulk_mutex locked.", index);
    std::lock_guard<std::mutex> g(s.m_bulk_mutex);
    if (s.printerNo.load() != printerNo) {
      // Closed (and perhaps taken by another printer) while we waited.
      NSDK_LOG(error, "printerID was closed while waiting for the bulk pipe");
      return kResultNotOpen;
    }
    if (data) {
      NSDK_LOG(info, "NUsbBulkOutXfer start.");
      if (nsdk::log::Enabled(nsdk::log::Severity::info)) {
        char head[80];
        std::snprintf(head, sizeof head, "NUsbBulkOutXfer Dump prnID:%02d bufLen:%lu :", printerNo, length);
        NSDK_LOG(info, head + HexBytes(data, length < kDumpHeadBytes ? length : kDumpHeadBytes));
      }
      auto out = Entry<NUsbBulkOutXferFunc>("NUsbBulkOutXfer");
      if (!out) throw std::runtime_error("NUsbBulkOutXferFunc Not Found  error");
      result = out(s.handle.load(), data, length, m_timeout);
      NSDK_LOGF(info, "NUsbBulkOutXfer end.(ret=%d)", result);
    }
    if (result == kResultOk && cutResult != kResultOk) {
      // The band went out but the printer never got its cut: a success here
      // would leave the print waiting for a cut that cannot come. The failure
      // takes the road of a failed transfer.
      NSDK_LOGF(error, "band sent without its cut command.ret=%d", cutResult);
      result = cutResult;
    }
  } catch (...) {
    result = ExceptionResult(__func__);
  }
  if (result != kResultOk && result != kResultNotOpen && s.online.load()) s.bulkOutError = true;
  NSDK_LOG(info, "end");
  return result;
}

unsigned int SdkUsbCommDriverIF::BulkOutBand(unsigned int printerNo, unsigned char* data, unsigned long length) {
  unsigned int r = kResultOk;
  for (int attempt = 1; attempt <= kCutTries; ++attempt) {
    r = BulkOutXfer(printerNo, data, length, 0, 0, 0, 0, 0);
    if (r == kResultOk) break;
    NSDK_LOGF(error, "band data not sent (attempt %d of %d).ret=%d", attempt, kCutTries, r);
    // A printer that is gone or closed takes no retry.
    const int index = FindSlot(printerNo);
    if (r == kResultNotOpen || index < 0 || !m_slots[index].online.load()) break;
    if (attempt < kCutTries) nsdk::clk::SleepMs(kCutRetryPauseMs);
  }
  return r;
}

unsigned int SdkUsbCommDriverIF::BulkInXfer(unsigned int printerNo, char* fileName, unsigned long size,
                                            bool forClient, std::string* savedName) {
  NSDK_LOGF(info, "start prnID=%d", printerNo);
  int index = FindSlot(printerNo);
  if (index < 0) return kResultNotOpen;
  Slot& s = m_slots[index];
  unsigned int result = kResultOk;
  {
    std::lock_guard<std::mutex> g(s.m_bulk_mutex);
    NSDK_LOGF(trace, "[%d]m_bulk_mutex locked.", index);
    if (s.printerNo.load() != printerNo) {
      NSDK_LOG(error, "printerID was closed while waiting for the bulk pipe");
      return kResultNotOpen;
    }
    std::unique_ptr<unsigned char[]> readBuf(new (std::nothrow) unsigned char[kReadSize + 1]());
    std::unique_ptr<unsigned char[]> answer(new (std::nothrow) unsigned char[kAnswerSize + 1]());
    if (!readBuf || !answer) return kResultNoMemory;
    try {
      unsigned long total = 0;
      int empty = 0;
      int round = 0;
      while (total < kAnswerSize) {
        NSDK_LOGF(info, "NUsbBulkInXfer start.count(%d)", round);
        auto in = Entry<NUsbBulkInXferFunc>("NUsbBulkInXfer");
        if (!in) throw std::runtime_error("NUsbBulkInXferFunc Not Found  error");
        // The last read asks only for what still fits the answer buffer.
        unsigned long ask = kAnswerSize - total < kReadSize ? kAnswerSize - total : kReadSize;
        unsigned long received = 0;
        unsigned int ret = in(s.handle.load(), readBuf.get(), ask, m_timeout, &received);
        if (received > ask) {
          NSDK_LOGF(error, "driver reported %lu bytes for a read of %lu; taken as %lu", received, ask, ask);
          received = ask;
        }
        std::memcpy(answer.get() + total, readBuf.get(), received);
        total += received;
        Dump("[BulkInDump]:", readBuf.get(), received);
        NSDK_LOGF(info, "NUsbBulkInXfer End.(%d) recvLen = %lu totalRecvLen = %lu ret = %d", round, received, total,
                  ret);
        if (ret != 0) {
          result = ret;
          break;
        }
        bool endTest = true;
        if (received == 0) {
          if (++empty >= kEmptyReadsMax) {
            NSDK_LOG(trace, "Len Zero Count");
            result = kResultNoAnswer;
            break;
          }
        } else {
          empty = 0;
          if (received == ask && ask == kReadSize) endTest = false;
        }
        if (endTest) {
          const unsigned char* a = answer.get();
          if (total >= 3 && a[total - 3] == 0x0D && a[total - 2] == 0x0A && a[total - 1] == 0x0C) {
            NSDK_LOG(info, "find end code");
            NSDK_LOG(info, "recv break");
            break;
          }
          NSDK_LOG(trace, "not find end code");
        }
        NSDK_LOG(trace, "recv retry");
        ++round;
      }

      // A client's answer is the client's alone: a name of its own, read by
      // nobody else (the main side gives the file to the client).
      static std::atomic<unsigned int> clientAnswers{0};
      char name[64];
      if (forClient)
        std::snprintf(name, sizeof name, "resultPjl_%ld_%u.dat", static_cast<long>(printerNo), ++clientAnswers);
      else
        std::snprintf(name, sizeof name, "resultPjl_%ld.dat", static_cast<long>(printerNo));
      if (savedName) *savedName = name;
      std::string folder = nsdk::names::Path(AnswerFolder());
      std::string path = folder + "/" + name;
      NSDK_LOGF(info, "saveFileName(%s)", path.c_str());
      Dump("[BulkInDump all]:", answer.get(), total);
      if (!nsdk::files::MakeFolders(folder)) NSDK_LOGF(error, "cannot make %s", folder.c_str());
      std::size_t nameLen = std::strlen(name);
      if (fileName && nameLen < size) std::memcpy(fileName, name, nameLen + 1);
      if (!WriteFileReplacing(path, answer.get(), total, forClient ? 0600 : 0644)) {
        NSDK_LOGF(error, "cannot write %s (errno %d)", path.c_str(), errno);
        result = kResultReadFailed;
      }
    } catch (...) {
      result = ExceptionResult(__func__);
    }
  }
  if (result != kResultOk && result != kResultNotOpen && s.online.load()) s.bulkInError = true;
  return result;
}
