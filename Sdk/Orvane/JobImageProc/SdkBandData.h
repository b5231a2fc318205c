// One band of printer data on its way from the image pipeline's transfer
// worker to the printer's bulk worker. The band holds one count of the
// printer's band semaphore ("/BAND_SEMAPHORE%02d") from its creation;
// destroying it frees the data and gives that count back, which is how the
// USB side releases a band once it has been sent or dropped.
#pragma once

#include <semaphore.h>

class SdkBandData {
 public:
  // Takes over `data` (allocated with new[]) of `length` bytes; the caller
  // has already taken one count of the printer's band semaphore.
  SdkBandData(unsigned int printerNo, unsigned char* data, unsigned int length);
  ~SdkBandData();
  SdkBandData(const SdkBandData&) = delete;
  SdkBandData& operator=(const SdkBandData&) = delete;

  unsigned char* GetData() const { return m_pData; }
  unsigned int GetDataLength() const { return m_uiDataLen; }
  unsigned int GetPrinterNo() const { return m_uiPrinterNo; }

 private:
  unsigned int m_uiPrinterNo;
  unsigned char* m_pData;
  unsigned int m_uiDataLen;
  sem_t* m_pSemaphore = SEM_FAILED;
};
