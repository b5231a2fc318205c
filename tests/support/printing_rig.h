// The road of prints from the job side to the simulated printers, in one
// process: per printer the real USB side (communicator and its workers) on
// the simulated printer and the real job thread with the printing stand-in
// pipeline, all served by the stand-in main thread. The printers are started
// as the device check starts them (USB side, job thread, ports, StartUsb).
//
// The test (or benchmark) makes the TempRoot first; the rig lays out its
// settings, the simulated printers and the status store below it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stand_in_main.h"
#include "stand_in_pipeline.h"
#include "temp_root.h"

class SdkJobManagement;
class SdkUsbCommunicator;

namespace harrowin::sim {
struct State;
}

namespace qx770::test {

class PrintingRig {
 public:
  struct Options {
    unsigned int printers = 1;
    unsigned int bandUnits = 10;     // band semaphore units per printer
    std::int64_t jobWaitMs = 200;    // a printer job ends after this long without a print
    std::size_t dataBytes = 4096;    // printer data per print
    std::uint32_t paperType = 1;     // loaded paper and roll width of every printer
    std::uint32_t rollWidth = 1520;
    unsigned int deviceIdIntervalMs = 100;
  };

  PrintingRig(const TempRoot& root, Options options);
  ~PrintingRig();
  PrintingRig(const PrintingRig&) = delete;
  PrintingRig& operator=(const PrintingRig&) = delete;

  // Starts everything; true once every printer is online and idle. `why`
  // says what failed.
  bool Start(std::string* why = nullptr);
  // Ends every job thread and USB side with its termination notice.
  void Stop();

  StandInMain& Main() { return main_; }
  PipelineRecord& Pipeline(unsigned int printerNo) { return *printers_.at(printerNo - 1).pipeline; }
  SdkJobManagement& Job(unsigned int printerNo) { return *printers_.at(printerNo - 1).job; }
  // The port of a printer's USB side.
  unsigned short UsbPort(unsigned int printerNo);
  unsigned int printers() const { return options_.printers; }

  // The simulated printer: prints it cut, and plugging it in and out.
  std::uint32_t SimPrints(unsigned int printerNo);
  void SetAttached(unsigned int printerNo, bool attached);
  static std::string Serial(unsigned int printerNo);

 private:
  struct Printer {
    std::shared_ptr<PipelineRecord> pipeline = std::make_shared<PipelineRecord>();
    std::unique_ptr<SdkUsbCommunicator> usb;
    std::unique_ptr<SdkJobManagement> job;
    std::thread usbThread, jobThread;
  };
  bool StartPrinter(unsigned int printerNo, std::string* why);

  const TempRoot& root_;
  Options options_;
  StandInMain main_;
  std::vector<Printer> printers_;
  harrowin::sim::State* sim_ = nullptr;
  bool storeMade_ = false;
};

}  // namespace qx770::test
