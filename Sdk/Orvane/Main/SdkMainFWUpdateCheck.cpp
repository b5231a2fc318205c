#include "SdkMainFWUpdateCheck.h"

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainDeviceCheck.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

SdkMainFWUpdateCheck::~SdkMainFWUpdateCheck() {
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
}

bool SdkMainFWUpdateCheck::Initialize(void* pPrnOpenInfo, strIniFileInfo* pIni, void* pDeviceInfo) {
  bool ok = true;
  m_pPrnOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  m_pIniFileInfo = pIni;
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  if (!m_pPrnOpenInfo) {
    NSDK_LOG(error, "PrinerOpenInfo is Null ");
    ok = false;
  }
  const std::string prefix = nsdk::log::Prefix(__FILE__, __func__);
  ok = OpenOwnStoreAccess(m_pCommonUtility, prefix) && ok;
  CommonUtility ini;
  ini.Initialize(nsdk::names::InstallFile("QX770.INI").c_str());
  int t = ini.GetIntIniFileValue("SDKOPTION", "AUTO_VERSION_FIT_TIME");
  m_uiAutoVersionFitTime = t == 0 ? 30 : static_cast<unsigned int>(t);
  ok = CreateOwnMainCommon(m_pSdkMainCommon, pPrnOpenInfo, pDeviceInfo, prefix) && ok;
  m_bInitialize = ok;
  return ok;
}

unsigned int SdkMainFWUpdateCheck::WaitForReady(unsigned int intervalMs, unsigned int limitMs) {
  return WaitForReadyFlag(m_bReadyFlag, intervalMs, limitMs);
}

void SdkMainFWUpdateCheck::Run() {
  NSDK_LOG(trace, "start");
  if (!m_bInitialize) return;
  m_bReadyFlag = true;
  while (m_bReadyFlag) {
    bool busy = false;
    for (unsigned int p = 1; p <= kPrinterMax && m_pPrnOpenInfo; ++p) {
      std::unique_lock<std::mutex> g;
      if (m_pMtxPrnInfo) g = std::unique_lock<std::mutex>(*m_pMtxPrnInfo);
      if (m_pPrnOpenInfo[p - 1].GetFWUpdateStatus() != 0) busy = true;
    }
    nsdk::clk::SleepMs(busy ? 25 : 1000);
  }
}
