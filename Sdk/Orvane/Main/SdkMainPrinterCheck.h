// The printer-answer handler of the main thread: online, offline and status
// notices of the USB side and the answers to the printer-information
// requests, plus the per-printer duties that the sequence timer calls.
#pragma once

#include "SdkMainDefine.h"
#include "nsdk_ipc.h"

class CommonUtility;
class CPrinterOpenInformation;
class SdkMainCommon;

class SdkMainPrinterCheck {
 public:
  explicit SdkMainPrinterCheck(strIniFileInfo* pIni);
  ~SdkMainPrinterCheck();
  SdkMainPrinterCheck(const SdkMainPrinterCheck&) = delete;
  SdkMainPrinterCheck& operator=(const SdkMainPrinterCheck&) = delete;

  bool Initialize(void* pPrnOpenInfo, void* pDeviceInfo);
  void MessageProc(nsdk::ipc::qdata_* message, bool release);

  void CheckSendMCErrList(unsigned int printerNo);
  void SendUsbRqPjlFilePEVersionStart(unsigned int printerNo);
  void SendUsbRqOnlineGetInfoStart(unsigned int printerNo);
  void SendUsbRqIdleGetInfoStart(unsigned int printerNo);
  void CheckTemperatureData(unsigned int printerNo);
  void OutputTemperatureLog(unsigned int printerNo);

  // Number of messages handled (tests).
  unsigned int HandledCount() const { return m_uiHandled; }

 private:
  strIniFileInfo m_strIniFileInfo;
  bool m_bInitialize = false;
  CPrinterOpenInformation* m_pPrnOpenInfo = nullptr;
  DeviceInfo* m_pDeviceInfo = nullptr;
  CommonUtility* m_pCommonUtility = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  unsigned short m_usMainPort = 0;
  unsigned int m_uiHandled = 0;
};
