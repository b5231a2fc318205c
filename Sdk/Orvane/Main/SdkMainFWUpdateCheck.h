// The firmware-update check: a thread that steps each printer's firmware
// update and set-up sequence.
#pragma once

#include <atomic>
#include <mutex>

#include "SdkMainDefine.h"

class CommonUtility;
class CPrinterOpenInformation;
class SdkMainCommon;

class SdkMainFWUpdateCheck {
 public:
  SdkMainFWUpdateCheck() = default;
  ~SdkMainFWUpdateCheck();
  SdkMainFWUpdateCheck(const SdkMainFWUpdateCheck&) = delete;
  SdkMainFWUpdateCheck& operator=(const SdkMainFWUpdateCheck&) = delete;

  bool Initialize(void* pPrnOpenInfo, strIniFileInfo* pIni, void* pDeviceInfo);
  void Run();
  void SetReadyFlag(bool flag) { m_bReadyFlag = flag; }
  unsigned int WaitForReady(unsigned int intervalMs, unsigned int limitMs);
  // The mutex that guards the printer slots and device records.
  void SetPrnInfoMutex(std::mutex* mutex) { m_pMtxPrnInfo = mutex; }

 private:
  std::atomic<bool> m_bReadyFlag{false};
  bool m_bInitialize = false;
  CPrinterOpenInformation* m_pPrnOpenInfo = nullptr;
  strIniFileInfo* m_pIniFileInfo = nullptr;
  DeviceInfo* m_pDeviceInfo = nullptr;
  CommonUtility* m_pCommonUtility = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  unsigned int m_uiAutoVersionFitTime = 30;
  std::mutex* m_pMtxPrnInfo = nullptr;
};
