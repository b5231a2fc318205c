#include "SdkMainPrinterCheck.h"

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

SdkMainPrinterCheck::SdkMainPrinterCheck(strIniFileInfo* pIni) : m_strIniFileInfo(pIni ? *pIni : strIniFileInfo{}) {
  m_strIniFileInfo.uiOffLineNoticeOnce = 0;  // not this component's setting
}

SdkMainPrinterCheck::~SdkMainPrinterCheck() {
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
}

bool SdkMainPrinterCheck::Initialize(void* pPrnOpenInfo, void* pDeviceInfo) {
  m_pPrnOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  m_bInitialize = InitializeComponentLinks(pPrnOpenInfo, pDeviceInfo, "PrinterOpenInfo Error ", m_pCommonUtility,
                                           m_usMainPort, m_pSdkMainCommon, nsdk::log::Prefix(__FILE__, __func__));
  return m_bInitialize;
}

void SdkMainPrinterCheck::MessageProc(qdata_* message, bool release) {
  if (!HasMessageAndBody(message, nsdk::log::Prefix(__FILE__, __func__))) return;
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    return;
  }
  NSDK_LOGF(info, "Message Code = 0x%04x", message->header.cmd);
  ++m_uiHandled;
  if (release) {
    delete[] message->body;
    delete message;
  }
}

void SdkMainPrinterCheck::CheckSendMCErrList(unsigned int) {}
void SdkMainPrinterCheck::SendUsbRqPjlFilePEVersionStart(unsigned int) {}
void SdkMainPrinterCheck::SendUsbRqOnlineGetInfoStart(unsigned int) {}
void SdkMainPrinterCheck::SendUsbRqIdleGetInfoStart(unsigned int) {}
void SdkMainPrinterCheck::CheckTemperatureData(unsigned int) {}
void SdkMainPrinterCheck::OutputTemperatureLog(unsigned int) {}
