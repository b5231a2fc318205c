/*
 * Passes calls from the image pipeline's threads on to the job side's queue object, message sender
 * and pipeline manager. Each call looks its target up afresh through the shared JobManagerInfo,
 * which SdkJobManagement fills and clears, and a target that is null yields a neutral result or a
 * log record. ErrorNotify and SendMCRedy do more than forward: the first works through the
 * manager, the queues and the main thread in turn, the second adds the printer's paper data.
 */
#include "SdkJobImageProcAPI.h"

#include "CommonUtility.h"
#include "SdkImageProcIF.h"
#include "SdkJobMngDefine.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"
#include "nsdk_log.h"

SdkJobImageProcAPI::SdkJobImageProcAPI(unsigned int printerNo, JobManagerInfo* info)
    : m_uiPrinterNo(printerNo), m_pJobManagerInfo(info) {}

SdkJobImageProcAPI::~SdkJobImageProcAPI() = default;

unsigned int SdkJobImageProcAPI::GetEnablePrintItem(CPrintInfo* print, bool bJobStart) {
  SdkJobMngQueueObj* q = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngQueueObj : nullptr;
  // Without a queue object the answer is 0, the same as no print now, so the pipeline just finds
  // nothing to take.
  return q ? q->GetEnablePrintItem(print, bJobStart) : 0;
}

void SdkJobImageProcAPI::UpdatePrintCutWait(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  SdkJobMngQueueObj* q = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngQueueObj : nullptr;
  if (q) q->UpdatePrintCutWait(hPrinter, orderId, printID);
}

void SdkJobImageProcAPI::UpdatePrintWaitRelease(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  SdkJobMngQueueObj* q = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngQueueObj : nullptr;
  if (q) q->UpdatePrintWaitRelease(hPrinter, orderId, printID);
}

WaveFormSwitchingData* SdkJobImageProcAPI::GetWaveFormSwitchingData() {
  SdkJobMngQueueObj* q = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngQueueObj : nullptr;
  return q ? q->GetWaveFormSwitchingData() : nullptr;
}

void SdkJobImageProcAPI::ErrorNotify(CPrintInfo* print, std::uint32_t errorCode) {
  NSDK_LOGF(info, "[%d] Start", m_uiPrinterNo);
  JobManagerInfo* j = m_pJobManagerInfo;
  // The pipeline is divided before the queues let go of the print, and the error notice goes last;
  // if it cannot be sent, that is only logged and the first two steps stand.
  if (j && j->pImageProcManager) j->pImageProcManager->DividePrint();
  if (j && j->pJobMngQueueObj) {
    if (print) j->pJobMngQueueObj->FreeResouceForImgError(print->hPrinter, print->orderId, print->printID);
    else j->pJobMngQueueObj->FreeResouceForImgErrorAll();
  }
  if (!j || !j->pJobMngUtil || j->pJobMngUtil->JobNtErrorSent(errorCode) != 0) {
    NSDK_LOGF(error, "[%d] Error End", m_uiPrinterNo);
    return;
  }
  NSDK_LOGF(info, "[%d] End", m_uiPrinterNo);
}

void SdkJobImageProcAPI::SendMCRedy(CPrintInfo* print, std::uint32_t imageQualityParam) {
  JobManagerInfo* j = m_pJobManagerInfo;
  SdkJobMngUtil* util = j ? j->pJobMngUtil : nullptr;
  // The paper information is copied into storage of this call: the job
  // thread reads the status record through the same accessor meanwhile.
  VQSSTR_PaperInfo paper{};
  if (!print || !j || !j->pCommonUtility || !j->pCommonUtility->GetPaperInfo(m_uiPrinterNo, &paper)) {
    NSDK_LOGF(error, "[%d] GetPaperInfo Fail.", m_uiPrinterNo);
    if (!util || util->JobNtErrorSent(kJobErrNoHandler) != 0) NSDK_LOGF(error, "[%d] Main Send Fail.", m_uiPrinterNo);
    return;
  }
  // The third argument is the low byte of the order number: order 0x1234 is sent as 0x34, so
  // orders 256 apart share it.
  if (!util || util->MCRedyNTSent(print->hPrinter, print->orderId, static_cast<std::uint8_t>(print->orderId & 0xFF),
                                  paper.paperWidth, imageQualityParam, paper.paperType) != 0)
    NSDK_LOGF(error, "[%d] Error End", m_uiPrinterNo);
}

void SdkJobImageProcAPI::EndJobDivideSent(std::uint32_t hPrinter) {
  SdkJobMngUtil* util = m_pJobManagerInfo ? m_pJobManagerInfo->pJobMngUtil : nullptr;
  if (!util || util->EndJobDivideSent(hPrinter) != 0) NSDK_LOGF(error, "[%d] Main Send Fail.", m_uiPrinterNo);
}
