#include "SdkMainDeviceCheck.h"

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkJobManagement.h"
#include "SdkMainCommon.h"
#include "SdkUsbCommunicator.h"
#include "UsbDriverLibrary.h"
#include "harrowin.h"

#include <cstdio>
#include <thread>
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
  SdkMainCommon::Release(m_pSdkMainCommon);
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
  for (const auto& old : m_vecLastSerials) {
    bool still = false;
    for (const auto& serial : now) still = still || old == serial;
    if (!still) NSDK_LOGF(info, "printer serial [%s] gone", old.c_str());
  }
  m_vecLastSerials = now;
  return fresh;
}

namespace {
constexpr unsigned int kEventStartupTimeout = 0x50210015u;

// Polls a start-up flag every 100 ms for at most limitMs; true once it is 1.
// Gives up when the checker is told to end.
bool WaitStartUpFlag(const std::atomic<unsigned short>& flag, unsigned int limitMs, const std::atomic<bool>& run) {
  for (unsigned int waited = 0;; waited += 100) {
    if (flag.load() == 1) return true;
    if (waited >= limitMs || !run.load()) return false;
    nsdk::clk::SleepMs(100);
  }
}
}  // namespace

// Creates a printer thread's object and the thread, records both in the
// device record, waits for the start-up notice and records the published port.
template <class Worker>
bool SdkMainDeviceCheck::StartWorker(unsigned int printerNo, Worker* DeviceInfo::*object, std::thread* DeviceInfo::*thread,
                                     std::atomic<unsigned short> DeviceInfo::*startUp, unsigned short DeviceInfo::*port,
                                     const std::string& receiverName, unsigned int limitMs, const char* name) {
  DeviceInfo& d = m_pDeviceInfo[printerNo - 1];
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (d.*object) {
      NSDK_LOGF(error, "%s Clase already exist. RC=%d", name, 1);
      return false;
    }
    Worker* worker = new Worker(printerNo);
    d.*object = worker;
    d.*thread = new std::thread([worker] { worker->Main(); });
  }
  bool started = WaitStartUpFlag(d.*startUp, limitMs, m_bReadyFlag);
  unsigned short published = nsdk::ipc::Sender::getPortOfOthers(receiverName.c_str());
  std::lock_guard<std::mutex> g(Mutex());
  d.*port = published;
  return started;
}

bool SdkMainDeviceCheck::StartUsbComMain(unsigned int printerNo) {
  return StartWorker(printerNo, &DeviceInfo::pUsbCommunicator, &DeviceInfo::pUsbThread, &DeviceInfo::usUsbStartUp,
                     &DeviceInfo::usUsbPort, nsdk::names::UsbReceiverName(printerNo), 60000, "USB-ComMain");
}

bool SdkMainDeviceCheck::StartJobManMain(unsigned int printerNo) {
  return StartWorker(printerNo, &DeviceInfo::pJobManagement, &DeviceInfo::pJobThread, &DeviceInfo::usJobStartUp,
                     &DeviceInfo::usJobPort, nsdk::names::JobReceiverName(printerNo), 30000, "JobManagement");
}

unsigned int SdkMainDeviceCheck::SetPrinterDevice(const std::string& serial) {
  unsigned int slot = 0;
  for (unsigned int n = 1; n <= kPrinterMax && slot == 0; ++n) {
    unsigned int id = 65535;
    char name[256] = {};
    if (m_pCommonUtility->GetPrinterId(n, &id) && id != 65535 && m_pCommonUtility->GetPrinterName(n, name) &&
        serial == name)
      slot = n;
  }
  if (slot == 0) {
    // Registering a new printer (print queue, PRINTERS.INI, notifier) is the
    // printer supervision's part.
    NSDK_LOGF(info, "printer [%s] is not registered", serial.c_str());
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(Mutex());
    if (m_pDeviceInfo[slot - 1].pUsbCommunicator && m_pDeviceInfo[slot - 1].pJobManagement) {
      // Attached again: its threads live on with the slot.
      NSDK_LOGF(info, "[%d] printer [%s] is attached again", slot, serial.c_str());
      return 0;
    }
    std::snprintf(m_pDeviceInfo[slot - 1].szDevicePath, sizeof m_pDeviceInfo[slot - 1].szDevicePath, "%s",
                  serial.c_str());
  }
  bool usbUp = StartUsbComMain(slot);
  bool jobUp = StartJobManMain(slot);
  if (!usbUp || !jobUp) {
    NSDK_LOGF(error, "[%d] start-up of the printer's threads timed out", slot);
    if (!m_pSdkMainCommon->UpdateEventAndErrList(slot, kEventStartupTimeout, true, EventFactor_Sdk, nullptr))
      NSDK_LOGF(error, "UpdateEventAndErrList(true) error. printerNo=%d uiEventID=%08x", slot, kEventStartupTimeout);
  }
  std::lock_guard<std::mutex> g(Mutex());
  DeviceInfo& d = m_pDeviceInfo[slot - 1];
  m_pPrnOpenInfo[slot - 1].RegisteredPrinterOpenInfo(d.szDevicePath, d.pJobManagement, d.usJobPort,
                                                     d.pUsbCommunicator, d.usUsbPort);
  d.pUsbCommunicator->SetJobPort(d.usJobPort);
  d.pUsbCommunicator->StartUsb();
  NSDK_LOGF(info, "[%d] printer [%s] started", slot, serial.c_str());
  return 0;
}

void SdkMainDeviceCheck::Run() {
  NSDK_LOG(trace, "start");
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    return;
  }
  m_bReadyFlag = true;
  while (m_bReadyFlag) {
    for (const auto& serial : GetNewPrinterList()) {
      unsigned int rc = SetPrinterDevice(serial);
      if (rc != 0) NSDK_LOGF(error, "SetPrinterDevice failed. RC=%u", rc);
    }
    // Sleep in short steps so that clearing the ready flag ends the thread soon.
    nsdk::clk::Millis until = nsdk::clk::Now() + m_uiDevChkInterval;
    while (m_bReadyFlag && nsdk::clk::Now() < until) nsdk::clk::SleepMs(50);
  }
}
