// The image pipeline's door into a printer's job queues and the job side's
// senders. The job manager creates it and hands it to the pipeline, whose
// three threads call it directly; it keeps no state of its own.
//
// Taking prints, their state changes and the error and preparation notices
// are not built yet: each such call is logged and changes nothing.
#pragma once

#include <cstdint>

#include "SdkJobMngDefine.h"

struct CPrintInfo;

class SdkJobImageProcAPI {
 public:
  SdkJobImageProcAPI(unsigned int printerNo, JobManagerInfo* info) : m_uiPrinterNo(printerNo), m_pJobManagerInfo(info) {}
  SdkJobImageProcAPI(const SdkJobImageProcAPI&) = delete;
  SdkJobImageProcAPI& operator=(const SdkJobImageProcAPI&) = delete;

  // The next print for the pipeline: 0 none now, 1 taken, 2 printing queue
  // full, 3 the job must be divided.
  std::uint32_t GetEnablePrintItem(CPrintInfo* print, bool bJobStart);
  void UpdatePrintCutWait(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID);
  void UpdatePrintWaitRelease(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID);
  WaveFormSwitchingData* GetWaveFormSwitchingData();
  void ErrorNotify(CPrintInfo* print, std::uint32_t errorCode);
  void SendMCRedy(CPrintInfo* print, std::uint32_t imageQualityParam);
  void EndJobDivideSent(std::uint32_t hPrinter);

 private:
  unsigned int m_uiPrinterNo;
  JobManagerInfo* m_pJobManagerInfo;
};
