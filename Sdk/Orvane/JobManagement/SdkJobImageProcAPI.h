// The job side's door for a printer's image pipeline: its threads take prints
// from the job queues, report print states and errors, ask for the printer's
// preparation and report the end of a divided job through this object. The
// job manager creates it and hands it to the pipeline; it keeps no state of
// its own. Its operations run on the pipeline's threads; those that touch
// the queues take the queue object's mutex.
#pragma once

#include <cstdint>

class CPrintInfo;
struct JobManagerInfo;
struct WaveFormSwitchingData;

class SdkJobImageProcAPI {
 public:
  SdkJobImageProcAPI(unsigned int printerNo, JobManagerInfo* info);
  ~SdkJobImageProcAPI();
  SdkJobImageProcAPI(const SdkJobImageProcAPI&) = delete;
  SdkJobImageProcAPI& operator=(const SdkJobImageProcAPI&) = delete;

  // The next print for the pipeline: 0 none now, 1 taken, 2 printing queue
  // full, 3 the job must be divided.
  unsigned int GetEnablePrintItem(CPrintInfo* print, bool bJobStart);
  void UpdatePrintCutWait(unsigned int hPrinter, unsigned int orderId, unsigned int printID);
  void UpdatePrintWaitRelease(unsigned int hPrinter, unsigned int orderId, unsigned int printID);
  WaveFormSwitchingData* GetWaveFormSwitchingData();
  // An image-pipeline error for the print (null: every print in image error).
  void ErrorNotify(CPrintInfo* print, unsigned int code);
  void SendMCRedy(CPrintInfo* print, unsigned int imageQualityParam);
  void EndJobDivideSent(unsigned int hPrinter);

 private:
  unsigned int m_uiPrinterNo;
  JobManagerInfo* m_pJobManagerInfo;
};
