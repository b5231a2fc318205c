// The device check: a thread that looks for attached printers through the
// USB driver library after each sleep of PRNCHKINTERVAL milliseconds.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "SdkMainDefine.h"

class CommonUtility;
class CPrinterOpenInformation;
class SdkMainCommon;

// Waits for a ready flag: `limitMs` at once when it is set already; else
// sleeps `intervalMs` at a time and gives the remaining time once it is set,
// 0 when the limit runs out first (a limit of 0 waits without end).
unsigned int WaitForReadyFlag(const std::atomic<bool>& flag, unsigned int intervalMs, unsigned int limitMs);

class SdkMainDeviceCheck {
 public:
  explicit SdkMainDeviceCheck(strIniFileInfo* pIni);
  ~SdkMainDeviceCheck();
  SdkMainDeviceCheck(const SdkMainDeviceCheck&) = delete;
  SdkMainDeviceCheck& operator=(const SdkMainDeviceCheck&) = delete;

  bool Initialize(void* pDeviceInfo, void* pPrnOpenInfo);
  void Run();
  void SetReadyFlag(bool flag) { m_bReadyFlag = flag; }
  unsigned int WaitForReady(unsigned int intervalMs, unsigned int limitMs) {
    return WaitForReadyFlag(m_bReadyFlag, intervalMs, limitMs);
  }

  // The serial numbers the driver library reports now that it did not
  // report on the previous pass (none without the library).
  std::vector<std::string> GetNewPrinterList();
  // Starts the printer of a serial that PRINTERS.INI knows (the printer name
  // of its slot in the status store); 0 when started or not registered.
  unsigned int SetPrinterDevice(const std::string& serial);
  // Creates the printer's USB communicator / job manager and its thread and
  // waits for its start-up notice; false when it exists already or the wait
  // runs out.
  bool StartUsbComMain(unsigned int printerNo);
  // The job manager is given the port of the printer's USB communicator.
  bool StartJobManMain(unsigned int printerNo, unsigned short usbPort);
  // The mutex that guards the printer slots and device records.
  void SetPrnInfoMutex(std::mutex* mutex) { m_pMtxPrnInfo = mutex; }

 private:
  unsigned int m_uiDevChkInterval;
  unsigned int m_uiPrintNumMax;
  unsigned int m_uiCancelBotton;
  unsigned int m_uiLongPrnMsg;
  double m_dLongPrnLength;
  std::atomic<bool> m_bReadyFlag{false};
  bool m_bInitialize = false;
  DeviceInfo* m_pDeviceInfo = nullptr;
  CPrinterOpenInformation* m_pPrnOpenInfo = nullptr;
  CommonUtility* m_pCommonUtility = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  unsigned short m_usMainPort = 0;
  template <class Worker, class... Args>
  bool StartWorker(unsigned int printerNo, Worker* DeviceInfo::*object, std::thread* DeviceInfo::*thread,
                   std::atomic<unsigned short> DeviceInfo::*startUp, unsigned short DeviceInfo::*port,
                   const std::string& receiverName, unsigned int limitMs, const char* name, Args... args);

  std::vector<std::string> m_vecLastSerials;
  std::mutex* m_pMtxPrnInfo = nullptr;
  std::mutex m_mtxOwn;
  std::mutex& Mutex() { return m_pMtxPrnInfo ? *m_pMtxPrnInfo : m_mtxOwn; }
};
