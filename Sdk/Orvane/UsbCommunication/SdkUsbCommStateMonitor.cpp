/*
 * Runs one worker thread that opens a printer's USB device, polls its device ID and turns what it
 * reads into messages. thMain cycles through opening, online polling and going offline until the
 * stop flag is set or the first path lookup fails. A poll runs in GetDevMcCmd: GetDataParam parses
 * the text, SetMcData converts the binary block, CheckPrnStatus compares the result with the last
 * reported status, and a new answer is sent on as a cancel reply or queued on m_pDevIdDq. Other
 * threads steer the worker through atomic flags and through m_stopMutex with m_stopCond.
 */
#include "SdkUsbCommStateMonitor.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CommonMethod.h"
#include "CommonUtility.h"
#include "SdkUsbCommCtrlTransfer.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using namespace orvane::usb;

namespace {

// Starting result of ConnectError. It must stay non-zero, because thMain reads 0 as a recovered
// connection.
constexpr unsigned int kRecoveryFailed = 0x54F;
constexpr std::uint32_t kCancelAnswer = 0x80010002;
constexpr std::size_t kTextField = 32;
// Longest number, in characters, accepted between two separators of the STS field.
constexpr std::size_t kStsPiece = 6;
// Upper bound on the words walked in SetSTSData; only the first 16 are stored.
constexpr int kStsWordsMax = 128;

// Whole-number reading of a piece of text: white space trimmed at both ends,
// an optional sign, then digits up to the first character that cannot belong
// to the number; a piece that does not begin with a number gives 0.
long ReadNumber(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // The cap keeps the value within nine digits, so it cannot overflow even a 32-bit long. Later
    // digits are passed over without effect: 12345678901 gives 123456789.
    if (v < 100000000) v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// STS value inside its field: words separated by "/", a ",", the status
// value, optionally an error text beginning with "ERR-".
void SetSTSData(std::string_view value, tag_PcMcRsGetDevId_Head* head) {
  // For "1/2,3ERR-x" the words are "1/2", the status value is 3 and the error text is "ERR-x".
  // Without a comma the whole value counts as words, and STSValue and STSErr keep the zeros that
  // GetDataParam wrote.
  const std::size_t comma = value.find(',');
  const std::string_view words = value.substr(0, comma);
  std::size_t start = 0;
  for (int index = 0; index < kStsWordsMax && start <= words.size(); ++index) {
    std::size_t slash = words.find('/', start);
    std::size_t end = slash == std::string_view::npos ? words.size() : slash;
    std::string_view word = words.substr(start, end - start);
    // An over-long word ends the word list only; the status value after the comma is still read
    // below.
    if (word.size() > kStsPiece) {
      NSDK_LOGF(error, "メモリーコピー失敗. RC=0x%08x", 34u);
      NSDK_LOGF(error, "sts num=0x%08x", static_cast<unsigned int>(index));
      break;
    }
    // Words from the 17th on are still walked and checked for length but not stored. The cast
    // keeps the low 16 bits, so 70000 becomes 4464.
    if (index < 16) head->STS[index] = static_cast<std::uint16_t>(ReadNumber(word));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (comma == std::string_view::npos) return;
  const std::string_view rest = value.substr(comma + 1);
  const std::size_t err = rest.find("ERR-");
  // When "ERR-" is absent, err is npos and the number takes all the rest. A separator left before
  // "ERR-" counts towards the length limit, but ReadNumber stops at it.
  const std::string_view num = rest.substr(0, err);
  if (num.size() > kStsPiece) {
    NSDK_LOGF(error, "メモリーコピー失敗. RC=0x%08x", 34u);
    return;
  }
  head->STSValue = static_cast<std::uint16_t>(ReadNumber(num));
  if (err == std::string_view::npos) return;
  const std::string_view text = rest.substr(err);
  if (text.size() > kTextField) {
    NSDK_LOGF(error, "メモリーコピー失敗. RC=0x%08x", 34u);
    return;
  }
  // No terminator is added; a shorter text ends at the zeros already in the head.
  std::memcpy(head->STSErr, text.data(), text.size());
}

// RIJ value inside its field: a/b,c,d,e.
void SetRIJData(std::string_view value, tag_PcMcRsGetDevId_Head* head) {
  // Numbers missing from the text stay 0: "5/1,2" gives a=5, b=1, c=2, d=0, e=0.
  long n[5] = {};
  std::size_t slash = value.find('/');
  n[0] = ReadNumber(value.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view rest = value.substr(slash + 1);
    for (int i = 1; i < 5; ++i) {
      // The last number looks for no comma and takes the remaining text, where ReadNumber stops at
      // the first foreign character.
      std::size_t comma = i < 4 ? rest.find(',') : std::string_view::npos;
      n[i] = ReadNumber(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  head->RIJa = static_cast<std::int32_t>(n[0]);
  head->RIJb = static_cast<std::int16_t>(n[1]);
  head->RIJc = static_cast<std::int16_t>(n[2]);
  head->RIJd = static_cast<std::int16_t>(n[3]);
  head->RIJe = static_cast<std::int16_t>(n[4]);
}

// Every byte becomes a space and two hex digits, so the bytes 00 1f give " 00 1f". That is three
// characters plus the terminator, which is exactly what the four-byte buffer holds.
std::string HexDump(const unsigned char* p, std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, " %02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

SdkUsbCommStateMonitor::SdkUsbCommStateMonitor(unsigned int printerNo, DeviceIdDeque* devIdDq,
                                               CommonUtility* comUtility, unsigned short mainPort,
                                               UsbStartCondition* start, SdkUsbCommCtrlTransfer* ctrl)
    : m_uiPrinterNo(printerNo),
      m_uiMainPort(mainPort),
      m_clsDriverIF(SdkUsbCommDriverIF::GetInstance()),
      m_pCtrl(ctrl),
      m_pStart(start),
      m_clsComUtlty(comUtility),
      m_pDevIdDq(devIdDq) {
  NSDK_LOG(trace, "状態監視コンストラクタ開始");
  // The thread starts in the constructor body, when all members are initialised, because thMain
  // uses them at once. It then waits for m_pStart before it touches the device.
  runThread();
}

SdkUsbCommStateMonitor::~SdkUsbCommStateMonitor() {
  NSDK_LOG(trace, "状態監視デストラクタ開始");
  // The worker uses this object's members, so it has to end before they are destroyed.
  joinThread();
}

void SdkUsbCommStateMonitor::runThread() { m_running = StartWorkerThread(m_thread, [this] { thMain(); }); }

void SdkUsbCommStateMonitor::joinThread() {
  if (!m_thread) return;
  {
    // The flag is set under the mutex that the waiting side holds while it tests its condition.
    // Without the lock, the notification could fall between that test and the sleep and be lost.
    std::lock_guard<std::mutex> g(m_stopMutex);
    m_stop = true;
  }
  m_stopCond.notify_all();
  // m_stop is already set when this mutex is taken, so a worker waiting for the start either sees
  // the flag or is woken. The start condition must therefore outlive the monitor.
  if (m_pStart) {
    // Wakes a monitor that still waits for StartUsb.
    std::lock_guard<std::mutex> g(m_pStart->mutex);
    m_pStart->cond.notify_all();
  }
  JoinWorkerThread(m_thread);
  m_running = false;
}

void SdkUsbCommStateMonitor::SetUsbRcvPort(unsigned int port) {
  // Only the low 16 bits are kept. A port of 0 makes GetUsbRcvPort look the port up by name again.
  m_uiUsbRcvPort = static_cast<unsigned short>(port & 0xFFFFu);
  NSDK_LOGF(debug, "Usb Port = %04x", port & 0xFFFFu);
}

void SdkUsbCommStateMonitor::SetUSBDevicePath(const unsigned char* path) {
  std::lock_guard<std::mutex> g(m_pathMutex);
  NSDK_LOGF(info, "SetUSBDevicePath(%.255s) start", reinterpret_cast<const char*>(path));
  // The copy takes the full 256 bytes whatever the length of the text, so path must point to a
  // buffer of at least that size. The worker replaces this value with the stored printer name
  // before each Open in thMain.
  std::memcpy(m_szDevicePath, path, sizeof m_szDevicePath);
  m_szDevicePath[sizeof m_szDevicePath - 1] = '\0';
  NSDK_LOGF(info, "m_szDevicePath = [%s] ", m_szDevicePath);
}

void SdkUsbCommStateMonitor::SetReqChkConnStop() { NSDK_LOG(info, "---------- STOP"); }
void SdkUsbCommStateMonitor::SetReqChkConnStart() { NSDK_LOG(info, "---------- RESTART"); }

unsigned short SdkUsbCommStateMonitor::GetUsbRcvPort() {
  // Looks the port up on first use and keeps it. While the lookup gives 0, the next call tries
  // again.
  if (m_uiUsbRcvPort == 0)
    m_uiUsbRcvPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::UsbReceiverName(m_uiPrinterNo).c_str());
  return m_uiUsbRcvPort;
}

void SdkUsbCommStateMonitor::PollNow() {
  {
    std::lock_guard<std::mutex> g(m_stopMutex);
    // The request stays set until a poll wait consumes it, so one made while a poll is running
    // ends the next wait at once. Several requests before that wait merge into one.
    m_pollNow = true;
  }
  m_stopCond.notify_all();
}

bool SdkUsbCommStateMonitor::WaitForNextPoll(nsdk::clk::Millis ms) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  nsdk::clk::WaitFor(m_stopCond, lock, ms, [this] { return m_stop.load() || m_pollNow; });
  // The flag is read and cleared under the same lock that PollNow takes, so a request is consumed
  // exactly once.
  return std::exchange(m_pollNow, false);
}

// Ignores m_pollNow: a poll request made during this sleep does not shorten it and is left for the
// next WaitForNextPoll.
bool SdkUsbCommStateMonitor::SleepUnlessStopped(nsdk::clk::Millis ms) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  return !nsdk::clk::WaitFor(m_stopCond, lock, ms, [this] { return m_stop.load(); });
}

void SdkUsbCommStateMonitor::IniRead() {
  // These values apply without a warning when the settings file cannot be opened. The order is the
  // same as in the keys table below.
  unsigned int values[4] = {5000, 100, 500, 5000};
  m_uiRetryMethod = 0;
  std::string path = nsdk::names::InstallFile("QX770.INI");
  if (m_ownUtility && m_ownUtility->Initialize(path.c_str())) {
    struct Key {
      const char* name;
      unsigned int factor;
      unsigned int def;
      const char* warning;
    };
    char connWarn[160];
    std::snprintf(connWarn, sizeof connWarn,
                  "プリンタ番号 %x :  初期値ファイルの接続確認通知実行間隔が未定義。デフォルト5秒を設定", m_uiPrinterNo);
    const Key keys[4] = {
        {"McNotifyReqInterval", 1000, 5000, connWarn},
        {"GetDeviceIDInterval", 1, 100, "初期値ファイルのデバイスID取得間隔が未定義。デフォルト100msを設定"},
        {"GetDeviceIDIntervalPrinting", 1, 500, "初期値ファイルの印刷中デバイスID取得間隔が未定義。デフォルト500msを設定"},
        {"SleepTime", 1000, 5000, "初期値ファイルのスリープ規定時間が未定義。デフォルト5秒を設定"},
    };
    for (int i = 0; i < 4; ++i) {
      int v = m_ownUtility->GetIntIniFileValue("SDKUSB", keys[i].name);
      // Dividing the limit by the factor tests for overflow before the multiplication. With factor
      // 1000, 5 gives 5000 ms, while 4294968 would exceed 32 bits and falls back to the default.
      // Refusing 0 also matters because thMain divides by the device ID interval.
      if (v <= 0 || static_cast<unsigned int>(v) > 0xFFFFFFFFu / keys[i].factor) {
        NSDK_LOG(warning, keys[i].warning);
        values[i] = keys[i].def;
      } else {
        values[i] = static_cast<unsigned int>(v) * keys[i].factor;
      }
    }
    int retry = m_ownUtility->GetIntIniFileValue("SDKUSB", "RetryMethod");
    m_uiRetryMethod = retry < 0 ? 0u : static_cast<unsigned int>(retry);
  }
  m_uiMcNotifyReqInterval = values[0];
  m_uiGetDeviceIDInterval = values[1];
  m_uiGetDeviceIDIntervalPrinting = values[2];
  m_uiSleepTime = values[3];
}

// Needs a buffer of 256 bytes. It is cleared first, so without an accessor the caller gets an
// empty path and false.
bool SdkUsbCommStateMonitor::ReadDevicePath(char* out256) {
  std::memset(out256, 0, 256);
  if (!m_ownUtility) return false;
  bool ok = m_ownUtility->GetPrinterName(m_uiPrinterNo, out256);
  out256[255] = '\0';
  return ok;
}

void SdkUsbCommStateMonitor::thMain() {
  NSDK_LOG(debug, "SdkUsbCommStateMonitor::thMain() start");
  if (m_pStart) {
    std::unique_lock<std::mutex> lock(m_pStart->mutex);
    m_pStart->cond.wait(lock, [this] { return m_pStart->started || m_stop.load(); });
  }
  if (m_stop) return;

  // The accessor is created here, on the worker thread, and must exist before IniRead and
  // ReadDevicePath, which both use it.
  m_ownUtility = std::make_unique<CommonUtility>();
  bool storeOk = m_ownUtility->InitializeSharedMem();
  IniRead();
  {
    std::lock_guard<std::mutex> g(m_pathMutex);
    if (!storeOk || !ReadDevicePath(m_szDevicePath)) {
      NSDK_LOG(error, "USB通信部受信スレッド デバイスpath取得失敗");
      UsbCommonMethod::SendUsbErr(kErrReadFailed, GetUsbRcvPort(), m_uiMainPort, m_uiPrinterNo, m_mainSender);
      return;
    }
  }
  nsdk::clk::Millis lastCheck = nsdk::clk::Now();
  unsigned int pollCount = 0;

  while (!m_stop) {
    // Opening.
    for (;;) {
      if (m_stop) return;
      unsigned int rc;
      {
        // The lock covers Open as well, because Open is given m_szDevicePath itself and
        // SetUSBDevicePath may write it from another thread. The path is read again for every
        // attempt, so a changed printer name is picked up.
        std::lock_guard<std::mutex> g(m_pathMutex);
        ReadDevicePath(m_szDevicePath);
        NSDK_LOGF(trace, "m_clsDriverIF->Open(%d:%s)", m_uiPrinterNo, m_szDevicePath);
        rc = m_clsDriverIF->Open(m_uiPrinterNo, reinterpret_cast<unsigned char*>(m_szDevicePath));
      }
      if (rc == 0) break;
      if (!SleepUnlessStopped(m_uiSleepTime)) return;
    }
    // Going online. The flags are taken before the notice goes out, so that
    // a manual exchange that reacts to the notice finds its flags kept.
    m_closeFlag = false;
    // Reading and clearing in one step keeps a flag set by another thread at this moment from
    // being lost.
    const bool reopened = m_openFlag.exchange(false);
    m_clsDriverIF->SetIsOnline(m_uiPrinterNo, true);
    SndUsbNtOnline(reopened);
    if (m_stop) return;

    // Poll rounds while online.
    bool closeRequested = false;
    for (;;) {
      // The bulk errors are taken and cleared before the poll but reported only after it. If the
      // round ends in a close or a failed recovery, they are dropped and the offline notice goes
      // out instead.
      bool bulkOut = m_clsDriverIF->GetBulkOutError(m_uiPrinterNo);
      bool bulkIn = m_clsDriverIF->GetBulkInError(m_uiPrinterNo);
      m_clsDriverIF->ClearBulkError(m_uiPrinterNo);
      // A manual exchange closes the device here, on the worker thread, so the close cannot run in
      // the middle of a poll. closeRequested later makes the offline notice carry 0 instead of 1.
      if (m_closeFlag) {
        if (!m_clsDriverIF->Close(m_uiPrinterNo)) NSDK_LOG(info, "USB通信部受信スレッド デバイスクローズ取得失敗");
        NSDK_LOG(trace, "ExchangePrinter Execute");
        closeRequested = true;
        break;
      }
      // A failed poll goes to recovery first. Only when ConnectError also fails does the printer
      // go offline; after a recovery the round carries on.
      if (GetDevMcCmd() != 0 && ConnectError(0) != 0) break;
      if (bulkOut) SndUsbNtError(kErrBulkOut);
      if (bulkIn) SndUsbNtError(kErrNoAnswer);

      const nsdk::clk::Millis now = nsdk::clk::Now();
      // The check is due by elapsed time or by number of polls, whichever comes first. With 5000
      // ms and 100 ms it is due after 50 polls; at the 500 ms printing interval, time makes it due
      // after about 10.
      const unsigned int pollsPerCheck = m_uiMcNotifyReqInterval / m_uiGetDeviceIDInterval;
      if (now - lastCheck >= static_cast<nsdk::clk::Millis>(m_uiMcNotifyReqInterval) || pollCount >= pollsPerCheck) {
        lastCheck = now;
        NSDK_LOG(debug, "SendReqChkConn PollingOut");
        pollCount = 0;
        SendReqChkConn();
      }
      // The longer interval is the default. The short one is used only if the unit information
      // could be read and allPrm is neither 3 nor 4.
      unsigned int wait = m_uiGetDeviceIDIntervalPrinting;
      VQSSTR_UnitInfo unit{};
      if (m_ownUtility && m_ownUtility->GetUnitStatusInfo(m_uiPrinterNo, &unit) && unit.allPrm != 3 &&
          unit.allPrm != 4) {
        wait = m_uiGetDeviceIDInterval;
      } else {
        NSDK_LOG(debug, "GetDevceID Printing");
      }
      // A poll asked for early does not count towards the connection check.
      if (!WaitForNextPoll(wait)) ++pollCount;
      NSDK_LOG(debug, "GetDevceID PollingOut");
      if (m_stop) return;
    }
    // Going offline.
    if (m_stop) return;
    // With the last head cleared, the first device ID after reconnecting is reported as a change
    // if any of its compared head fields is non-zero, even if the status is the same as before.
    std::memset(&m_lastHead, 0, sizeof m_lastHead);
    SndUsbNtOffline(closeRequested);
    m_closeFlag = false;
    if (m_clsDriverIF->GetPrnInfo(m_uiPrinterNo) >= 0) m_clsDriverIF->SetIsOnline(m_uiPrinterNo, false);
    if (!SleepUnlessStopped(m_uiSleepTime)) return;
  }
}

// Returns 0 once a poll works again, otherwise the last error. Method 0 repeats the poll up to
// three times on the open device; any other method closes, reopens and polls up to three times.
// msgCode is only logged.
unsigned int SdkUsbCommStateMonitor::ConnectError(unsigned int msgCode) {
  NSDK_LOGF(info, "SdkUsbCommStateMonitor::ConnectError() start, msgCode=%u", msgCode);
  unsigned int result = kRecoveryFailed;
  if (m_uiRetryMethod == 0) {
    NSDK_LOG(info, "retry cmd only");
    for (int i = 0; i < 3; ++i) {
      result = GetDevMcCmd();
      if (result == 0) return 0;
    }
  } else {
    NSDK_LOG(info, "retry close - open");
    m_clsDriverIF->SetIsOnline(m_uiPrinterNo, false);
    // A recovery in which no attempt got as far as a working poll has failed,
    // whatever the reason (a close that fails three times included).
    for (int i = 0; i < 3; ++i) {
      NSDK_LOG(info, "Call NUsbClose");
      if (!m_clsDriverIF->Close(m_uiPrinterNo)) {
        NSDK_LOG(error, "USB通信部受信スレッド ドライバクローズ失敗");
        continue;
      }
      char path[256];
      if (!ReadDevicePath(path)) {
        NSDK_LOG(error, "USB通信部受信スレッド デバイスpath取得失敗");
        // The device is already closed at this point, so leaving early skips the closing step at
        // the end.
        return kRecoveryFailed;
      }
      unsigned int rc = m_clsDriverIF->Open(m_uiPrinterNo, reinterpret_cast<unsigned char*>(path));
      if (rc != 0) {
        NSDK_LOG(info, "USB通信部受信スレッド ドライバオープン失敗");
        // Keeps the latest open or poll error. A later failed close does not overwrite it, so the
        // result stays non-zero.
        result = rc;
        continue;
      }
      rc = GetDevMcCmd();
      if (rc == 0) {
        m_clsDriverIF->SetIsOnline(m_uiPrinterNo, true);
        return 0;
      }
      result = rc;
    }
  }
  // After method 0 the device is still open, and it has to be closed because thMain opens it
  // again.
  if (m_clsDriverIF->GetPrnInfo(m_uiPrinterNo) >= 0 && !m_clsDriverIF->Close(m_uiPrinterNo))
    NSDK_LOG(info, "USB通信部受信スレッド デバイスクローズ取得失敗");
  return result;
}

void SdkUsbCommStateMonitor::SendReqChkConn() {
  NSDK_LOG(debug, "SdkUsbCommStateMonitor::SendReqChkConn() start");
  // No connection check is queued while a cancel reply is awaited.
  if (m_pCtrl && m_pCtrl->GetCancelWait()) {
    NSDK_LOG(info, "SdkUsbCommStateMonitor::SendReqChkConn() unwanted case.print cancel res wait.");
    return;
  }
  unsigned char body[16] = {};
  // The value 4 is the number of bytes that follow it, which hold the command. The length is
  // written little-endian, the command big-endian.
  PutLe32(body + 8, 4);
  PutBe32(body + 12, 0x40100001);
  unsigned short port = GetUsbRcvPort();
  // Source and destination are the same port: the request goes to this printer's own USB receiver,
  // not to the SDK main.
  unsigned short rc = CommonMethod::SendSocketMessage(port, body, sizeof body, port, MCD_USB_RQ_MCCMD, m_selfSender);
  if (rc != 0) NSDK_LOGF(error, "メインスレッドへのメッセージ送信のエラー. RC=0x%04x", rc);
}

void SdkUsbCommStateMonitor::SendSdkMain(unsigned short code, unsigned char* body, unsigned int length,
                                         bool threadText) {
  unsigned short src = GetUsbRcvPort();
  if (threadText) {
    NSDK_LOGF(info, "プリンタ番号 %x :  USB通信部メインスレッド", m_uiPrinterNo);
    NSDK_LOGF(debug, "プリンタ番号 %x :  USB通信部メインスレッド USB:%d  MAIN:%d", m_uiPrinterNo, src, m_uiMainPort);
  }
  // The printer number is worked into the message code. A failed send is only logged, and callers
  // are not told; threadText changes nothing but the log lines.
  unsigned short rc = CommonMethod::SendSocketMessage(src, body, length, m_uiMainPort,
                                                      nsdk::ipc::CodeForPrinter(code, m_uiPrinterNo), m_mainSender);
  if (rc != 0) {
    if (threadText) NSDK_LOGF(error, "SdkUsbCommStateMonitor::SendSdkMainTh SDKメインへのメッセージ送信失敗. RC=0x%04x", rc);
    else NSDK_LOGF(error, "メインスレッドへのメッセージ送信のエラー. RC=0x%04x", rc);
  }
}

void SdkUsbCommStateMonitor::SndUsbNtOnline(bool openFlag) {
  NSDK_LOGF(info, "SdkUsbCommStateMonitor::SndUsbNtOnline() start open_flag=%d", openFlag ? 1 : 0);
  unsigned char body[4] = {};
  // The value is the inverse of the flag: 0 after a requested reopen, 1 for any other connection.
  // SndUsbNtOffline follows the same rule for a requested close.
  PutLe32(body, openFlag ? 0 : 1);
  SendSdkMain(MCD_USB_NT_ONLINE, body, sizeof body, false);
}

void SdkUsbCommStateMonitor::SndUsbNtOffline(bool closeFlag) {
  NSDK_LOGF(info, "SdkUsbCommStateMonitor::SndUsbNtOffline() start  in_flag = %d", closeFlag ? 1 : 0);
  unsigned char body[4] = {};
  PutLe32(body, closeFlag ? 0 : 1);
  SendSdkMain(MCD_USB_NT_OFFLINE, body, sizeof body, false);
}

void SdkUsbCommStateMonitor::SndUsbNtError(unsigned int code) {
  NSDK_LOGF(info, "[%d]start", m_uiPrinterNo);
  UsbCommonMethod::SendUsbErr(code, GetUsbRcvPort(), m_uiMainPort, m_uiPrinterNo, m_mainSender);
  NSDK_LOGF(info, "[%d]end", m_uiPrinterNo);
}

void SdkUsbCommStateMonitor::SendCancelRes(unsigned short code, unsigned int hPrinter) {
  // The worker's wait ends before the reply goes out.
  if (m_pCtrl) m_pCtrl->SetCancelWaitEnd();
  unsigned char body[8] = {};
  // The first four bytes stay 0; the printer handle follows them.
  PutLe32(body + 4, hPrinter);
  SendSdkMain(code, body, sizeof body, true);
}

void SdkUsbCommStateMonitor::SendPrintCancelRes(unsigned int hPrinter) {
  NSDK_LOG(info, "SdkUsbCommStateMonitor::SendPrintCancelRes() start");
  SendCancelRes(MCD_USB_RS_PRINTCANCEL, hPrinter);
}

void SdkUsbCommStateMonitor::SendUncapCancelRes(unsigned int hPrinter) {
  NSDK_LOG(info, "SdkUsbCommStateMonitor::SendUncapCancelRes() start");
  SendCancelRes(MCD_USB_RS_UNCAPCANCEL, hPrinter);
}

long SdkUsbCommStateMonitor::GetDataParam(const char* text, std::size_t textLen, tag_PcMcRsGetDevId_Head* head) {
  static const char* const kKeys[10] = {"MFG:", "CMD:", "MDL:", "STS:", "CLS:", "DES:", "CID:", "RIJ:", "MIB:", "MC:"};
  // Where each text key goes in the head.
  char* const textFields[10] = {head->MFG, head->CMD, head->MDL, nullptr, head->CLS,
                                head->DES, head->CID, nullptr,   head->MIB, nullptr};
  // Cleared before any check, so the head is valid even for null or empty text. Fields are then
  // filled one by one, so after a return of -1 it may be partly filled and should not be used.
  std::memset(head, 0, sizeof *head);
  if (!text || textLen == 0) return -1;
  // The keys are searched in the text up to its first 0 byte; the binary MC
  // block may hold 0 bytes and is bounded by the device ID's length instead.
  const std::string_view all(text, strnlen(text, textLen));
  const std::size_t mcKey = all.find("MC:");
  if (mcKey == std::string_view::npos) return -1;
  const std::size_t mcEnd = all.find(';', mcKey);
  // The limit is the first ";" after "MC:", or the end of the text if there is none.
  const std::size_t limit = mcEnd == std::string_view::npos ? all.size() : mcEnd;
  for (int k = 0; k < 10; ++k) {
    const std::size_t keyLen = std::strlen(kKeys[k]);
    // Each key is searched from the start of the text, so the fields may come in any order, but
    // all ten keys must be present and the first occurrence counts.
    const std::size_t pos = all.find(kKeys[k]);
    if (pos == std::string_view::npos || pos >= limit) return -1;
    if (k == 9) break;
    const std::size_t end = all.find(';', pos);
    if (end == std::string_view::npos || end > limit) return -1;  // a field must end before the MC block
    const std::string_view value = all.substr(pos + keyLen, end - pos - keyLen);
    if (textFields[k]) {
      // An over-long text field rejects the whole device ID, whereas an over-long STS piece is
      // only logged and parsing goes on.
      if (value.size() > kTextField) {
        NSDK_LOGF(error, "メモリーコピー失敗. RC=0x%08x", 34u);
        NSDK_LOGF(error, "key=0x%08x", static_cast<unsigned int>(k));
        return -1;
      }
      std::memcpy(textFields[k], value.data(), value.size());
    } else if (k == 3) {
      SetSTSData(value, head);
    } else {
      SetRIJData(value, head);
    }
  }
  // The offset just behind "MC:", so a key found at 200 gives 203.
  return static_cast<long>(mcKey + 3);
}

void SdkUsbCommStateMonitor::SetMcData(tag_StatusCommon* mc) {
  auto* b = reinterpret_cast<unsigned char*>(mc);
  // The offsets are fixed byte positions in the block, so tag_StatusCommon has to match the
  // device's layout without padding. memcpy is used because these positions need not be aligned.
  // Bytes 00 00 01 02 become the value 258. Convert a block only once: on a little-endian machine
  // a second call would swap the bytes back.
  for (int off : {2, 6, 10, 14, 18}) {
    std::uint32_t v = Be32(b + off);
    std::memcpy(b + off, &v, 4);
  }
  for (int off : {23, 25}) {
    std::uint16_t v = Be16(b + off);
    std::memcpy(b + off, &v, 2);
  }
}

bool SdkUsbCommStateMonitor::isChangePrinterStatus(const tag_PcMcRsGetDevId_Head& o, const tag_StatusCommon& om,
                                                   const tag_PcMcRsGetDevId_Head& n, const tag_StatusCommon& nm) {
  // Whole arrays are compared, which works because GetDataParam clears the head before filling it.
  if (std::memcmp(o.STS, n.STS, sizeof o.STS) != 0 || o.STSValue != n.STSValue) return true;
  if (std::memcmp(o.STSErr, n.STSErr, sizeof o.STSErr) != 0) return true;
  if (o.RIJa != n.RIJa || o.RIJb != n.RIJb || o.RIJc != n.RIJc || o.RIJd != n.RIJd || o.RIJe != n.RIJe) return true;
  // Roll data, sorter, paper material, job and message numbers are left out on purpose of this
  // comparison: a change in those alone sends no notice, and the new values travel with the next
  // one.
  return om.MCStatus != nm.MCStatus || om.HeaterStatus != nm.HeaterStatus || om.JamStatus != nm.JamStatus ||
         om.OtherStatus != nm.OtherStatus || om.CutCount != nm.CutCount;
}

bool SdkUsbCommStateMonitor::CheckPrnStatus(const tag_PcMcRsGetDevId_Head& head, const tag_StatusCommon& mc) {
  unsigned short forcePrint = 0;
  const bool forceSet = m_clsDriverIF->GetForcePrint(m_uiPrinterNo, &forcePrint);
  const bool changed = isChangePrinterStatus(m_lastHead, m_lastMc, head, mc);
  // A stored force-print value is reported once, and again whenever it
  // changes; it does not make every poll a notice.
  const bool newForce = forceSet && (!m_forcePrintReported || forcePrint != m_lastForcePrint);
  if (!changed && !newForce) return false;
  SendChgStsRes(head, mc, forcePrint);
  // The stored status moves on only together with a notice, so later polls are compared with what
  // was last reported. The true result also makes GetDevMcCmd log a dump.
  m_lastHead = head;
  m_lastMc = mc;
  if (forceSet) {
    m_forcePrintReported = true;
    m_lastForcePrint = forcePrint;
  }
  return true;
}

void SdkUsbCommStateMonitor::SendChgStsRes(const tag_PcMcRsGetDevId_Head& head, const tag_StatusCommon& mc,
                                           unsigned short forcePrint) {
  UsbNtChgSts n{};
  // Copies the leading bytes of the head as one block, so the text fields at its start must keep
  // the same order and sizes as n.text.
  std::memcpy(n.text, &head, sizeof n.text);
  std::memcpy(n.STS, head.STS, sizeof n.STS);
  n.STSValue = head.STSValue;
  std::memcpy(n.STSErr, head.STSErr, sizeof n.STSErr);
  n.RIJa = head.RIJa;
  n.RIJb = head.RIJb;
  n.RIJc = head.RIJc;
  n.RIJd = head.RIJd;
  n.RIJe = head.RIJe;
  n.MCStatus = mc.MCStatus;
  n.HeaterStatus = mc.HeaterStatus;
  n.JamStatus = mc.JamStatus;
  n.OtherStatus = mc.OtherStatus;
  n.jobID = mc.jobID;
  n.CutCount = mc.CutCount;
  n.RollRemain = mc.RollRemain;
  n.RollWidth = mc.RollWidth;
  n.Sorter = mc.Sorter;
  n.PaperMaterial = mc.PaperMaterial;
  n.uiForcePrint = forcePrint;
  n.MessageID = mc.MessageID;
  n.MessageAns = mc.MessageAns;
  SendSdkMain(MCD_USB_NT_CHGSTS, reinterpret_cast<unsigned char*>(&n), sizeof n, false);
}

// Returns 0 when the device answered, even if the answer was malformed or held nothing new. A
// non-zero result makes thMain start a recovery.
unsigned int SdkUsbCommStateMonitor::GetDevMcCmd() {
  try {
    // One byte more than the device ID, always 0, so the text is terminated.
    std::vector<unsigned char> buf(kDeviceIdSize + 1, 0);
    unsigned int rc = m_clsDriverIF->GetDeviceId(m_uiPrinterNo, buf.data(), kDeviceIdSize);
    if (rc != 0) {
      NSDK_LOGF(debug, "ulRet = (%08x)", rc);
      return rc;
    }
    // The first two bytes hold the total length, high byte first and including themselves: 01 2c
    // means 300 bytes, of which 298 are text. A length of 0 or above the buffer size is replaced
    // by the buffer size.
    std::size_t L = Be16(buf.data());
    NSDK_LOGF(debug, "Length(befor) = (0x%08x)", static_cast<unsigned int>(L));
    if (L == 0 || L > kDeviceIdSize) L = kDeviceIdSize;
    NSDK_LOGF(debug, "Length(after) = (0x%08x) ", static_cast<unsigned int>(L));
    // Copied now because the steps below change the buffer in place; the dump is to show the bytes
    // as received.
    const std::vector<unsigned char> dump(buf.begin(), buf.begin() + static_cast<long>(L));
    const std::size_t textLen = L >= 2 ? L - 2 : 0;
    char* text = reinterpret_cast<char*>(buf.data() + 2);

    tag_PcMcRsGetDevId_Head head{};
    long mcOff = GetDataParam(text, textLen, &head);
    // The whole block must lie inside the text, since it is read below through a structure pointer
    // into the buffer.
    if (mcOff >= 0 && static_cast<std::size_t>(mcOff) + sizeof(tag_StatusCommon) > textLen) {
      NSDK_LOGF(error, "MC block at %ld does not fit a device ID of %zu bytes", mcOff, L);
      mcOff = -1;
    }
    if (mcOff < 0) {
      NSDK_LOG(trace, "bpParam == NULL");
      NSDK_LOG(debug, "GetDeviceID Data error");
      return 0;
    }
    // A ";" directly behind "MC:" means the block is empty, so this byte is zeroed to keep the
    // separator from being read as data.
    if (text[mcOff] == ';') {
      text[mcOff] = 0;
      NSDK_LOG(info, "MC FW not Initialize");
    }
    auto* mc = reinterpret_cast<tag_StatusCommon*>(text + mcOff);
    SetMcData(mc);

    // The counter passes ten parsed polls and logs on the eleventh, which keeps frequent polling
    // from filling the log.
    if (m_dumpCount > 9) {
      NSDK_LOGF(info, "MCStatus = (0x%02x) seqID = (%d)", mc->MCStatus, mc->seqID);
      NSDK_LOGF(info,
                "HeaterStatus = (0x%08x) JamStatus = (0x%08x) OtherStatus = (0x%08x) MessageID = (0x%08x) "
                "MessageAns = (0x%08x)",
                mc->HeaterStatus, mc->JamStatus, mc->OtherStatus, mc->MessageID, mc->MessageAns);
      NSDK_LOGF(info, "jobID = (%d) CutCount = (%d) RollRemain = (%d) RollWidth = (%d) Sorter = (%d) PaperMaterial = (%d)",
                mc->jobID, mc->CutCount, mc->RollRemain, mc->RollWidth, mc->Sorter, mc->PaperMaterial);
      m_dumpCount = 0;
    } else {
      ++m_dumpCount;
    }

    if (CheckPrnStatus(head, *mc)) {
      NSDK_LOGF(info, "[GetDeviceId Dump]:%.*s", static_cast<int>(mcOff >= 3 ? mcOff - 3 : 0), text);
      NSDK_LOGF(info, "[GetDeviceId Dump]:%s", HexDump(dump.data(), dump.size()).c_str());
    }

    const std::uint8_t seq = mc->seqID;
    const std::uint32_t messageId = mc->MessageID;
    m_clsDriverIF->InitSeqNo(m_uiPrinterNo, seq);
    unsigned int commandId = 0;
    const unsigned int hPrinter = m_clsDriverIF->GetPrnHandle(m_uiPrinterNo, seq, &commandId);
    NSDK_LOGF(info, "hPrinter = (%08x) m_uiPrinterNo = (%08x) bpParam->MessageID = (%08x)", hPrinter, m_uiPrinterNo,
              messageId);
    // An answer is skipped when no handle belongs to its sequence number, or when both sequence
    // number and message ID equal the last one handled. The device repeats its answer in
    // successive polls, so without this test it would be passed on again.
    if (hPrinter == 0xFFFFFFFFu || (seq == m_OldSeqID && messageId == m_OldMessageID)) {
      NSDK_LOGF(debug, "message analyze skip hPrinter=0x%08x m_OldSeqID=%d ui8SeqId_o=%d m_OldMessageID=%d bpParam->MessageID=%d",
                hPrinter, m_OldSeqID, seq, m_OldMessageID, messageId);
      return 0;
    }
    m_OldSeqID = seq;
    m_OldMessageID = messageId;
    // Cancel answers go straight to the SDK main and are not queued. The pending cancel request
    // decides which of the two replies is sent.
    if (messageId == kCancelAnswer) {
      if (m_clsDriverIF->GetCancelMsgId(m_uiPrinterNo) == MCD_USB_RQ_UNCAPCANCEL) SendUncapCancelRes(hPrinter);
      else SendPrintCancelRes(hPrinter);
      return 0;
    }
    // Zeroed memory keeps the part of deviceId beyond the received length at 0. After enqueue this
    // method neither uses nor frees the record, and since it comes from calloc it has to be
    // released with free.
    auto* rec = static_cast<tag_GetDeviceIdData*>(std::calloc(1, sizeof(tag_GetDeviceIdData)));
    if (!rec) {
      NSDK_LOG(error, "メモリーアロケート失敗.(tag_GetDeviceIdData)");
      SndUsbNtError(kErrNoMemory);
      return 0;
    }
    rec->hPrinter = hPrinter;
    // This is the command number that GetPrnHandle found for the sequence number, not the
    // MessageID sent by the device.
    rec->messageId = commandId;
    rec->head = head;
    // The copied bytes hold the MC block after SetMcData, so whoever takes the record must not
    // convert it again.
    std::memcpy(rec->deviceId, buf.data(), L);
    m_pDevIdDq->enqueue(rec);
    return 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "%s", e.what());
    SndUsbNtError(kErrNoMemory);
    // Non-zero, so thMain treats an exception like a failed poll and calls ConnectError.
    return 14;
  }
}
