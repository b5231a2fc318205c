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
  delete m_pSdkMainCommon;
  delete m_pCommonUtility;
}

bool SdkMainPrinterCheck::Initialize(void* pPrnOpenInfo, void* pDeviceInfo) {
  bool ok = true;
  m_pPrnOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  if (!m_pPrnOpenInfo) {
    NSDK_LOG(error, "PrinterOpenInfo Error ");
    ok = false;
  }
  if (!m_pDeviceInfo) {
    NSDK_LOG(error, "DeviceInfo is Null ");
    ok = false;
  }
  const std::string prefix = nsdk::log::Prefix(__FILE__, __func__);
  ok = OpenOwnStoreAccess(m_pCommonUtility, prefix) && ok;
  ok = LookupMainPort(m_usMainPort, prefix) && ok;
  ok = CreateOwnMainCommon(m_pSdkMainCommon, pPrnOpenInfo, pDeviceInfo, prefix) && ok;
  m_bInitialize = ok;
  return ok;
}

void SdkMainPrinterCheck::MessageProc(qdata_* message, bool release) {
  if (!message) {
    NSDK_LOGF(error, "pMessageData is NULL. pQueueData=%p", static_cast<void*>(message));
    return;
  }
  if (!message->body) {
    NSDK_LOGF(error, "pMessageBody is NULL. pQueueBody=%p", static_cast<void*>(message->body));
    return;
  }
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
