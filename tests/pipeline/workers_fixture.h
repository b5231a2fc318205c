// Shared pieces of the tests of the library-call and transfer workers and of
// the adapters: the outside-library stand-ins in a private installation
// tree, bands of a synthetic photograph, the halftoning module as reference,
// scans as the print-resource stand-in writes them, and one printer's
// pipeline record with its adapters and workers (the tests start the
// threads, as the manager does).
#pragma once

#include <gtest/gtest.h>
#include <semaphore.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CPrintInfo.h"
#include "CommonUtility.h"
#include "IMGP_ImageProcessing.h"
#include "ImageProcessInfo.h"
#include "SdkImageIMGPIf.h"
#include "SdkImageLibCall.h"
#include "SdkImagePJLIf.h"
#include "SdkImagePRMIf.h"
#include "SdkImageRecords.h"
#include "SdkImageTransfer.h"
#include "SdkJobImageProcAPI.h"
#include "print_scan.h"
#include "recording_job_api.h"
#include "temp_root.h"
#include "test_client.h"
#include "usbcomm_fixture.h"

namespace qx770::test {

// Copies the built stand-ins of libTurquil, libSelvane (both places) and
// libMerrow to where the pipeline loads them.
void InstallLibraries(const TempRoot& root);
// The parts of the installation tree the workers use, as scripts/make-root
// lays them out (the default QX770.INI and the library stand-ins), without
// running the script.
void LayOutForWorkers(const TempRoot& root);
// Removes every switch of the stand-ins from the environment.
void ClearStandInSwitches();
// The stand-in's recorded calls: one entry a line, the fields after the
// process id.
std::vector<std::vector<std::string>> StandInCalls(const std::string& name);

// A synthetic photograph (smooth light, a horizon, texture): the 8-bit RGB
// pixel at (x, y).
std::array<std::uint8_t, 3> PhotoPixel(std::uint32_t x, std::uint32_t y);
// The photograph's lines [firstLine, firstLine + lines) as 8-bit RGB.
std::vector<std::uint8_t> PhotoRgb(std::uint32_t width, std::uint32_t firstLine, std::uint32_t lines);
// The same lines as three planes of 12-bit levels (16 x the byte, as the
// gray-balance stand-in gives them for a print without adjustments).
std::array<std::vector<std::uint16_t>, 3> PhotoGray(std::uint32_t width, std::uint32_t firstLine,
                                                    std::uint32_t lines);


// The halftoning module itself, run on the same gray planes as the pipeline:
// colour type 0, halftone type 0, identity gamma.
class ReferenceHalftone {
 public:
  ReferenceHalftone(std::uint32_t colorType = 0, std::uint32_t htType = 0);
  ~ReferenceHalftone();
  ReferenceHalftone(const ReferenceHalftone&) = delete;
  ReferenceHalftone& operator=(const ReferenceHalftone&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  // Halftones one band; `fresh` starts a new error-diffusion state.
  InkPlanes Band(const std::array<std::vector<std::uint16_t>, 3>& gray, std::uint32_t width, std::uint32_t lines,
                 bool fresh);

 private:
  T_IMGP_CONTEXT* ctx_ = nullptr;
  std::vector<std::int32_t> state_;
  std::uint32_t line_ = 0;
};


// What a band carries into the pipeline.
struct BandSpec {
  std::uint32_t bandNo = 1;
  std::uint32_t width = 512;
  std::uint32_t lines = 192;  // 0: the end marker of a printer job
  std::uint32_t firstLine = 0;  // of the photograph
  std::uint16_t cutState = 0;
  std::int32_t cutPos1 = 0, cutPos2 = 0;
  std::uint32_t printID = 1;
  std::uint32_t prevPrintID = 0;  // the print before it in the job (0: none)
  std::uint32_t koma = 1;
  std::uint32_t printLength = 1020;
  std::uint32_t isLast = 0;
};
constexpr std::uint32_t kHandle = 1;        // printer 1, host 1
constexpr std::uint32_t kOrder = 0x10000001;
// A band as the sequence worker queues it (gray planes of the photograph),
// allocated as the pipeline allocates its bands.
BandInfo* NewBand(const BandSpec& spec);
// The same with gray planes of the caller's (spec.width x spec.lines each).
BandInfo* NewBandFrom(const BandSpec& spec, const std::array<std::vector<std::uint16_t>, 3>& gray);

// The paper definition of a gloss paper whose prints use the module's own
// error diffusion (halftone type 0) and the print that goes with it.
PaperDefineParam DiffusionPaper();
CPrintInfo PrintOf(std::uint32_t printID, std::uint32_t imageQuality = 1);

// Halftones a band through the rig's adapter (its ink planes are made).
void Halftone(SdkImageIMGPIf& imgp, BandInfo* band);

// The job parameters as the sequence worker fills them for a width.
ParamData JobParam(std::uint32_t width, std::uint32_t imageQuality = 1, std::uint32_t htType = 0,
                   std::uint32_t bandingControlHQ = 0);

// One printer's pipeline record with its adapters and two workers.
class PipelineRig {
 public:
  explicit PipelineRig(std::uint32_t printerNo = 1);
  ~PipelineRig();
  PipelineRig(const PipelineRig&) = delete;
  PipelineRig& operator=(const PipelineRig&) = delete;

  // The band semaphore with `units` (made anew) and where band messages go.
  void Setup(std::uint16_t usbPort, unsigned int units = 10, std::uint32_t cancelWaitScanCnt = 2);
  // Prepares a printer job as the sequence worker does: print-resource
  // library (Initialize, SetPrintCond) and halftoning adapter.
  ::testing::AssertionResult PrepareJob(std::uint32_t width = 512);
  // Starts the library-call worker's thread, and the transfer worker's
  // unless told not to.
  void StartThreads(bool transfer = true);
  // Terminate as the manager does: flags, wake-ups, joins. True when both
  // threads ended within `seconds`.
  bool StopThreads(int seconds = 20);
  // Queues a band for the library-call worker and wakes it.
  void Queue(BandInfo* band);
  int SemCount() const;

  std::uint32_t printerNo;
  ImageProcessInfo info;
  SdkJobImageProcAPI api;
  CommonUtility ini;
  SdkImagePRMIf prm;
  SdkImagePJLIf pjl{"qxhost"};
  SdkImageIMGPIf imgp;
  SdkImageLibCall lib;
  SdkImageTransfer xfer;
  ParamData param{};

 private:
  std::thread libThread_, xferThread_;
  sem_t* sem_ = SEM_FAILED;
};

// A test of the workers or adapters: a private tree laid out for them, no
// stand-in switch set, the door's record empty, printer 1's rig.
class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<PipelineRig> rig_;
};

// A band message taken at a stand-in USB receiver: its body fields and, when
// it carried printer data, a copy of the data (the SdkBandData is destroyed
// as the USB side would).
struct BandMessage {
  std::uint16_t code = 0;
  std::uint32_t hPrinter = 0, orderId = 0, printID = 0;
  bool hasData = false;
  Bytes data;
  std::uint16_t cutState = 0;
  std::int32_t cutPos1 = 0, cutPos2 = 0;
  std::uint32_t isLast = 0, printNum = 0, printNumPrint = 0, koma = 0, printLength = 0, forcePrint = 0;
  std::uint32_t jobStart = 0;  // 1: the band starts a printer job
  Bytes body;
};
// Takes the band message apart; with `destroy` the band data is destroyed.
BandMessage TakeBandMessage(const Frame& f, bool destroy = true);

// A record the library-call worker queued for the transfer worker.
struct ForwardRecord {
  std::uint16_t kind = 0;
  BandInfo band{};
  Bytes data;
};
// Takes every record waiting on "BandForward_" (and frees it).
std::vector<ForwardRecord> DrainForward(ImageProcessInfo& info);
// What a record or band message is: "scan 3" (the scan of band 3), "cut 1/2"
// (band 1 with cut state 2; "cut p1/2" for print 1 in a band message),
// "mark 4", "end 28" (the end commands), "start p1" (the PJL start of a job,
// labelled with its first print), "data 100".
std::string Describe(const ForwardRecord& r);
std::string Describe(const BandMessage& m);

// The recorded door calls named `op`.
std::vector<JobApiCall> CallsOf(const std::string& op);

}  // namespace qx770::test
