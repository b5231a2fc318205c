// The image pipeline of one printer, as far as the job side drives it.
//
// Initialize reads the pipeline's settings and creates the printer's band
// semaphore "/BAND_SEMAPHORE%02d" (its count, [SDKIMG] SendSemCnt of
// QX770.INI with 0 meaning 10, bounds the bands in flight to the USB side);
// the semaphore lives until the manager is destroyed. The band workers are
// not started by this manager yet: RestartPrint wakes nothing and no image is
// ever held unprocessed.
#pragma once

#include <atomic>
#include <string>

#include "SdkImageProcIF.h"

class SdkImageProcManager : public SdkImageProcIF {
 public:
  SdkImageProcManager();
  ~SdkImageProcManager() override;
  SdkImageProcManager(const SdkImageProcManager&) = delete;
  SdkImageProcManager& operator=(const SdkImageProcManager&) = delete;

  unsigned int Initialize(unsigned int printerNo, SdkJobImageProcAPI* jobImageProcAPI, unsigned int jobPort,
                          unsigned int usbPort) override;
  unsigned int RestartPrint() override;
  unsigned int DividePrint() override;
  unsigned int Terminate() override;
  bool IsUnprocessImage() override;
  bool GetIsDivideMagFlag() override { return isDivideMag.load(); }
  void SetIsDivideMagFlag(bool flag) override { isDivideMag = flag; }

  // The divide request that keeps RestartPrint from waking the workers.
  bool GetIsDivideForce() const { return isDivideForce.load(); }

 private:
  // Creates the band semaphore with the configured count; 0 or 1.
  unsigned int CreateBandSemaphore();
  // Releases what Initialize made: removes the band semaphore by name.
  void LastFree();

  unsigned int printerNo = 0;
  SdkJobImageProcAPI* jobImageProcAPI = nullptr;
  unsigned int jobPort = 0;
  unsigned int usbPort = 0;
  std::string semaphoreName;  // with the leading slash and the name prefix
  std::atomic<bool> isDivideForce{false};
  std::atomic<bool> isDivideMag{false};
  std::atomic<bool> m_bInitialized{false};
};
