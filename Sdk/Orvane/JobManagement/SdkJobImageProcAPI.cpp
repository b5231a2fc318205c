#include "SdkJobImageProcAPI.h"

#include "SdkJobMngDefine.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"
#include "nsdk_log.h"

SdkJobImageProcAPI::SdkJobImageProcAPI(unsigned int printerNo, JobManagerInfo* info)
    : m_uiPrinterNo(printerNo), m_pJobManagerInfo(info) {}

SdkJobImageProcAPI::~SdkJobImageProcAPI() = default;

unsigned int SdkJobImageProcAPI::GetEnablePrintItem(CPrintInfo*, bool) {
  NSDK_LOGF(debug, "[%d] selection of the next print is not built: none handed out", m_uiPrinterNo);
  return 0;
}

void SdkJobImageProcAPI::UpdatePrintCutWait(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  NSDK_LOGF(warning, "[%d] hndl:0x%08x order:0x%08x print:0x%08x: cut wait not built", m_uiPrinterNo, hPrinter,
            orderId, printID);
}

void SdkJobImageProcAPI::UpdatePrintWaitRelease(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  NSDK_LOGF(warning, "[%d] hndl:0x%08x order:0x%08x print:0x%08x: transfer release not built", m_uiPrinterNo,
            hPrinter, orderId, printID);
}

WaveFormSwitchingData* SdkJobImageProcAPI::GetWaveFormSwitchingData() {
  SdkJobMngQueueObj* q = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngQueueObj : nullptr;
  return q ? q->GetWaveFormSwitchingData() : nullptr;
}

void SdkJobImageProcAPI::ErrorNotify(CPrintInfo*, std::uint32_t errorCode) {
  NSDK_LOGF(error, "[%d] image error 0x%08x: releasing the prints is not built", m_uiPrinterNo, errorCode);
}

void SdkJobImageProcAPI::SendMCRedy(CPrintInfo*, std::uint32_t imageQualityParam) {
  NSDK_LOGF(warning, "[%d] print-ready request (quality %u) not built", m_uiPrinterNo, imageQualityParam);
}

void SdkJobImageProcAPI::EndJobDivideSent(std::uint32_t hPrinter) {
  SdkJobMngUtil* util = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngUtil : nullptr;
  if (!util || util->EndJobDivideSent(hPrinter) != 0) NSDK_LOGF(error, "[%d] Main Send Fail.", m_uiPrinterNo);
}
