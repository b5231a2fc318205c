// The image pipeline of one printer: created by the printer's job thread,
// initialised with the printer number, the job side's door and the ports of
// the job thread and the USB communicator. It is the pipeline's shared record
// (ImageProcessInfo) as well.
//
// Settings (SdkImageProcSettings.cpp): SetCommonSetting reads the pipeline's
// keys of QX770.INI into the record and creates the printer's band semaphore.
#pragma once

#include <cstdint>

#include "ImageProcessInfo.h"

class SdkImageProcManager : public ImageProcessInfo {
 public:
  static constexpr std::uint32_t kErrPreparation = 0x5023000A;

  SdkImageProcManager();
  ~SdkImageProcManager();
  SdkImageProcManager(const SdkImageProcManager&) = delete;
  SdkImageProcManager& operator=(const SdkImageProcManager&) = delete;

  // Names the band deques, creates the INI reader and the PJL builder, reads
  // the settings and creates the band semaphore. 0 when set up; 1 when not,
  // with everything created so far released again.
  std::uint32_t Initialize(std::uint32_t printerNo, SdkJobImageProcAPI* jobImageProcAPI, std::uint32_t jobPort,
                           std::uint32_t usbPort);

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
};
