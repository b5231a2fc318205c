// The printer preparation of a printer job's first print: the print-resource
// library is set up for the job and the PJL job header, job start and page
// start go to the USB side as the job's first band message, through the
// transfer worker's deque ahead of the job's bands.
#include <cstdlib>
#include <cstring>
#include <new>

#include "DataPackIF.h"
#include "SdkBandData.h"
#include "SdkImageLibCall.h"
#include "SdkImagePJLIf.h"
#include "SdkImagePRMIf.h"
#include "SdkImageSequenceWorker.h"
#include "SdkImageUtil.h"
#include "SdkJobImageProcAPI.h"
#include "nsdk_log.h"

std::uint32_t SdkImageSequenceWorker::MakePrmParam(CPrintInfo* print, ParamData* param) {
  std::memset(param, 0, sizeof *param);
  static constexpr std::uint8_t kPlanes[4] = {0, 1, 2, 3};
  static constexpr std::uint8_t kMechPlanes[8] = {0, 0, 1, 1, 2, 2, 3, 3};
  std::memcpy(param->planeTable, kPlanes, sizeof kPlanes);
  param->mechPlaneCount = 8;
  param->mechSpecA = 150;
  param->mechSpecB = 192;
  std::memcpy(param->mechPlaneTable, kMechPlanes, sizeof kMechPlanes);
  param->imageWidth = m_innerBand.paperSize;
  param->printWidth = m_innerBand.paperSize;
  param->resolutionX = 1200;
  param->resolutionY = 1200;
  param->qualityMode = print->imageQuality == 2 ? 4 : 2;
  param->kerare = m_parentInfo->kerare;
  param->bandingControlHQ = m_parentInfo->bandingControlHQ;
  std::strncpy(param->jobName, "NAVESK", sizeof param->jobName - 1);
  param->imageQuality = print->imageQuality;
  if (print->imageQuality == 2)
    param->htType = 0;
  else
    param->htType = m_paperDefine.htSizeMode != 0 ? m_paperDefine.htTypeNormal : m_paperDefine.htTypeNormalSmall;
  return 0;
}

bool SdkImageSequenceWorker::PrinterPrepair(CPrintInfo* print) {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  NSDK_LOGF(info, "[%d] Start", printerNo);
  SdkImagePRMIf* prm = info.prmIf;
  SdkImagePJLIf* pjl = info.pjlIf;
  if (!prm || !pjl) {
    NSDK_LOGF(error, "[%d] lib class init none. prm=%p, pjl=%p", printerNo, static_cast<void*>(prm),
              static_cast<void*>(pjl));
    return true;
  }
  try {
    if (info.debugFile == 2) {
      prm->SetDebugFile(true);
      pjl->SetShortPage(1);
    }
    // The previous job has left the pipeline: its end commands are with the
    // printer before this job's start, and the print-resource library is
    // not set up again under a call of the library-call worker.
    if (!WaitPipelineEmpty()) {
      NSDK_LOGF(info, "[%d] job start stopped by a cancel or termination", printerNo);
      return true;
    }
    ParamData param;
    if (MakePrmParam(print, &param) != 0) {
      NSDK_LOGF(error, "[%d] PRMLib Param Create Fail", printerNo);
      return true;
    }
    if (prm->Initialize(&param) != 0) {
      NSDK_LOGF(error, "[%d] PRMLib Initialize Fail", printerNo);
      return true;
    }
    ParamData* p = &param;
    if (prm->SetPrintCond(&p) != 0) {
      NSDK_LOGF(error, "[%d] PRMLib Print Init Fail", printerNo);
      return true;
    }
    CDataPack setup, jobStart, pageStart;
    if (pjl->MakeSetupCmd(&param, &setup) != 0) {
      NSDK_LOGF(error, "[%d] PJL Cmd Create Fail.", printerNo);
      return true;
    }
    if (pjl->MakeJobStartCmd(&jobStart) != 0) {
      NSDK_LOGF(error, "[%d] PJL(JobStart) Create Fail.", printerNo);
      return true;
    }
    if (pjl->MakePageStartCmd(0.0, &param, &pageStart) != 0) {
      NSDK_LOGF(error, "[%d] PJL(PageStart) Create Fail.", printerNo);
      return true;
    }
    const std::uint32_t total = setup.size + jobStart.size + pageStart.size;
    auto* block = new (std::nothrow) unsigned char[total ? total : 1]();
    if (!block) {
      NSDK_LOGF(error, "[%d] Send Data Alloc Fail.", printerNo);
      return true;
    }
    std::uint32_t at = 0;
    for (const CDataPack* pack : {&setup, &jobStart, &pageStart}) {
      if (pack->size) std::memcpy(block + at, pack->buffer, pack->size);
      at += pack->size;
    }
    const std::uint32_t rc = PrinterPrepairNotify(print, total, block);
    delete[] block;
    return rc != 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] Exception Fail[%x:%s]", printerNo, kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] Other Error", printerNo);
  }
  return true;
}

std::uint32_t SdkImageSequenceWorker::PrinterPrepairNotify(CPrintInfo* print, std::uint32_t size,
                                                           const unsigned char* data) {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  auto* bandData = new (std::nothrow) SdkBandData();
  if (!bandData || !bandData->Initialize(info.semaphoreName)) {
    delete bandData;
    Report(print, kErrPreparation);
    NSDK_LOGF(error, "[%d] Send Data Semaphore Fail.[%s]", printerNo, info.semaphoreName);
    return 1;
  }
  // The wait for a unit ends on a cancel or termination as well.
  if (!bandData->Alloc(size, data, [this] { return Stopping(); })) {
    delete bandData;
    if (Stopping()) {
      NSDK_LOGF(info, "[%d] PJL start not sent: cancel or termination", printerNo);
      return 1;
    }
    Report(print, kErrMemory);
    NSDK_LOGF(error, "[%d] Send Set Data Allocate Fail.", printerNo);
    return 1;
  }
  // The job start goes out through the transfer worker, ahead of every band
  // of the job: a printer's band messages share one connection and reach
  // the USB side in the order they were made. The previous job has left
  // the pipeline (PrinterPrepair waited for it), so the record is the
  // deque's first.
  auto* rec = static_cast<SendBandBase*>(std::calloc(1, sizeof(SendBandBase)));
  if (!rec) {
    Report(print, kErrPaperInfo);
    NSDK_LOGF(error, "[%d] Send PJL(Start) for USB.", printerNo);
    delete bandData;
    return 1;
  }
  rec->kind = SendBandBase::kSendJobStart;
  rec->band.hPrinter = print->hPrinter;
  rec->band.orderId = print->orderId;
  rec->band.printID = print->printID;
  rec->band.bandData = bandData;
  if (info.debugPrmFile != 0)
    SdkImageUtil::DebugWriteRawDat(SdkImageUtil::PrmFilePath(info.installFolder, printerNo).c_str(), data, size);
  info.bandForwardQueue.enqueue(rec);
  info.trdSendStatus.notify_all();
  return 0;
}
