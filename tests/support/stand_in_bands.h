// The fixed printer data of the printing stand-in pipeline, and how it goes
// to a printer's USB side: each piece held by an SdkBandData under one unit
// of the printer's band semaphore, in the band message the bulk worker
// reads. The simulated printer parses the pieces: the PJL header with the
// job start, per print the page start, its data and the page end (with the
// cut), and at a job's end the job end and the PJL terminate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "nsdk_ipc.h"

class CPrintInfo;
class SdkImagePJLIf;
struct ParamData;

namespace qx770::test {

class StandInBands {
 public:
  using Bytes = std::vector<unsigned char>;
  enum class Result { sent, noUnit, notSent };

  StandInBands(unsigned int printerNo, unsigned int usbPort);
  ~StandInBands();
  StandInBands(const StandInBands&) = delete;
  StandInBands& operator=(const StandInBands&) = delete;

  Bytes Header();                 // PJL header and job start
  Bytes PageStart();
  Bytes PageEnd(bool lastOfJob);  // with the job end and terminate behind it at a job's end
  // Printer data that begins with no printer command.
  static Bytes Data(std::size_t size, std::uint32_t seed);

  // One band of the print; cut 1 asks the printer to cut before it;
  // `jobStart` for the job's header, which starts a printer job.
  // noUnit: no semaphore unit (none, or the wait was stopped); notSent: the
  // message did not go out (the unit is back).
  Result Send(const CPrintInfo& print, const Bytes& data, unsigned short cut, unsigned int koma,
              const std::function<bool()>& stop, bool jobStart = false);

 private:
  const unsigned int printerNo_;
  const unsigned int usbPort_;
  std::unique_ptr<SdkImagePJLIf> pjl_;
  std::unique_ptr<ParamData> param_;
  nsdk::ipc::Sender sender_;
};

}  // namespace qx770::test
