// The image pipeline of one printer: created by the printer's job thread,
// initialised with the printer number, the job side's door and the ports of
// the job thread and the USB communicator. It is the pipeline's shared record
// (ImageProcessInfo) as well.
//
// Settings (SdkImageProcSettings.cpp): SetCommonSetting reads the pipeline's
// keys of QX770.INI into the record and creates the printer's band semaphore.
//
// The job side drives it through the SdkImageProcIF door. The band workers
// are not started by this manager yet: RestartPrint wakes nothing and no
// image is ever held unprocessed.
#pragma once

#include <atomic>
#include <cstdint>

#include "ImageProcessInfo.h"
#include "SdkImageProcIF.h"

class SdkImageProcManager : public ImageProcessInfo, public SdkImageProcIF {
 public:
  static constexpr std::uint32_t kErrPreparation = 0x5023000A;

  SdkImageProcManager();
  ~SdkImageProcManager() override;
  SdkImageProcManager(const SdkImageProcManager&) = delete;
  SdkImageProcManager& operator=(const SdkImageProcManager&) = delete;

  // Names the band deques, creates the INI reader and the PJL builder, reads
  // the settings and creates the band semaphore. 0 when set up; 1 when not,
  // with everything created so far released again.
  std::uint32_t Initialize(std::uint32_t printerNo, SdkJobImageProcAPI* jobImageProcAPI, std::uint32_t jobPort,
                           std::uint32_t usbPort) override;

  // ---- the job side's door ----
  // 0 when woken or when a divide is waiting; 1 when not set up.
  std::uint32_t RestartPrint() override;
  // Marks a divide as waiting and the job as divided; 1 when not set up.
  std::uint32_t DividePrint() override;
  // Stops the workers; 1 when not set up.
  std::uint32_t Terminate() override;
  bool IsUnprocessImage() override;
  bool GetIsDivideMagFlag() override { return isDivideMag.load(); }
  void SetIsDivideMagFlag(bool flag) override { isDivideMag = flag; }
  bool GetIsDivideForce() const { return isDivideForce.load(); }

  // ---- settings ----
  // Reads the settings of QX770.INI and creates "/BAND_SEMAPHORE%02d"
  // (exclusive, 0644, SendSemCnt units): 0, or 1 when QX770.INI cannot be
  // read or the semaphore cannot be created (one left behind included).
  std::uint32_t SetCommonSetting();
  // `value` when it lies from defaultSize - 20 to defaultSize, else
  // defaultSize (logged).
  std::uint32_t CheckRangeActualPaperSize(std::uint32_t value, std::uint32_t defaultSize);

 private:
  std::uint32_t SubClassCreate();
  // Releases what Initialize created and removes the band semaphore; safe to
  // run twice.
  void LastFree();

  std::atomic<bool> m_bInitialized{false};  // Initialize returned 0
};
