#include "SdkBandData.h"

#include <fcntl.h>

#include "nsdk_log.h"
#include "nsdk_names.h"

SdkBandData::SdkBandData(unsigned int printerNo, unsigned char* data, unsigned int length)
    : m_uiPrinterNo(printerNo), m_pData(data), m_uiDataLen(data ? length : 0) {
  std::string name = nsdk::names::BandSemaphoreName(printerNo);
  m_pSemaphore = sem_open(name.c_str(), 0);
  if (m_pSemaphore == SEM_FAILED) NSDK_LOGF(error, "[%u] band semaphore %s not open", printerNo, name.c_str());
}

SdkBandData::~SdkBandData() {
  delete[] m_pData;
  if (m_pSemaphore != SEM_FAILED) {
    sem_post(m_pSemaphore);
    sem_close(m_pSemaphore);
  }
}
