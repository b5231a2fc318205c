#include "SdkMainDeviceCheck.h"

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "UsbDriverLibrary.h"
#include "harrowin.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

unsigned int WaitForReadyFlag(const std::atomic<bool>& flag, unsigned int intervalMs, unsigned int limitMs) {
  if (flag.load()) return limitMs;
  unsigned int remaining = limitMs;
  for (;;) {
    if (limitMs != 0 && remaining <= intervalMs) return 0;
    if (limitMs != 0) remaining -= intervalMs;
    nsdk::clk::SleepMs(intervalMs);
    if (flag.load()) return limitMs != 0 ? remaining : 1;
  }
}

SdkMainDeviceCheck::SdkMainDeviceCheck(strIniFileInfo* pIni) {
  strIniFileInfo zero{};
  const strIniFileInfo& s = pIni ? *pIni : zero;
  m_uiDevChkInterval = s.uiDevChkInterval;
  m_uiPrintNumMax = s.uiPrintNumMax;
  m_uiCancelBotton = s.uiCancelBotton;
  m_uiLongPrnMsg = s.uiLongPrnMsg;
  m_dLongPrnLength = s.dLongPrnLength;
}

SdkMainDeviceCheck::~SdkMainDeviceCheck() {
  delete m_pSdkMainCommon;
  delete m_pCommonUtility;
}

bool SdkMainDeviceCheck::Initialize(void* pDeviceInfo, void* pPrnOpenInfo) {
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  m_pPrnOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  m_bInitialize = InitializeComponentLinks(pPrnOpenInfo, pDeviceInfo, "PrinerOpenInfo is Null ", m_pCommonUtility,
                                           m_usMainPort, m_pSdkMainCommon, nsdk::log::Prefix(__FILE__, __func__));
  return m_bInitialize;
}

std::vector<std::string> SdkMainDeviceCheck::GetNewPrinterList() {
  std::vector<std::string> fresh;
  auto fn = reinterpret_cast<NUsbGetSerialNumbersFunc>(orvane::usb::LookupUsbEntry("NUsbGetSerialNumbers"));
  if (!fn) return fresh;  // no driver library: no printer
  std::vector<char> buffer(4096, '\0');
  unsigned long count = 0;
  if (fn(buffer.data(), buffer.size() - 1, &count) != 0) {
    NSDK_LOG(error, "NUsbGetSerialNumbers failed");
    return fresh;
  }
  // Consecutive NUL-terminated serials, ended by an empty one; the driver's
  // text is taken only as far as the buffer goes.
  std::vector<std::string> now;
  for (size_t at = 0; at < buffer.size() && buffer[at] != '\0' && now.size() < count;) {
    std::string serial(buffer.data() + at);
    at += serial.size() + 1;
    now.push_back(serial);
  }
  for (const auto& serial : now) {
    bool seen = false;
    for (const auto& old : m_vecLastSerials) seen = seen || old == serial;
    if (!seen) {
      NSDK_LOGF(info, "new printer serial [%s]", serial.c_str());
      fresh.push_back(serial);
    }
  }
  m_vecLastSerials = now;
  return fresh;
}

void SdkMainDeviceCheck::Run() {
  NSDK_LOG(trace, "start");
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    return;
  }
  m_bReadyFlag = true;
  while (m_bReadyFlag) {
    GetNewPrinterList();
    // Sleep in short steps so that clearing the ready flag ends the thread soon.
    nsdk::clk::Millis until = nsdk::clk::Now() + m_uiDevChkInterval;
    while (m_bReadyFlag && nsdk::clk::Now() < until) nsdk::clk::SleepMs(50);
  }
}
