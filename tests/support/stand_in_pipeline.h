// A stand-in image pipeline behind the job side's door.
//
// It records every call, and a test chooses what Initialize and RestartPrint
// return and whether an image is held unprocessed. The record is shared, so
// a test still reads it after the job manager has deleted the stand-in.
//
// With `printing` set before Initialize it also prints: one thread per
// printer takes prints through SdkJobImageProcAPI as the pipeline's sequence
// and transfer workers do (a job-open flag; result 3 or a wait without a
// print ends the job; the next print is taken while the previous one's last
// band still waits, so the print states 3 and 4 occur), converts each print
// at once and sends fixed bands that the simulated printer parses: the PJL
// header with the job start, then per print the page start with its data and
// the page end with the cut, and at the job's end the job end and the PJL
// terminate, each held by an SdkBandData under the printer's band semaphore
// (which the stand-in creates, as the real pipeline does) in the band
// message the USB side's bulk worker reads. A test can hold a conversion
// (IsUnprocessImage stays true meanwhile) or fail a print with a code
// (ErrorNotify).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SdkImageProcIF.h"

namespace qx770::test {

struct PipelineRecord {
  std::mutex mutex;
  std::vector<std::string> calls;  // "Initialize", "RestartPrint", ...
  unsigned int initializeResult = 0;
  unsigned int restartResult = 0;
  bool unprocessedImage = false;
  bool divideFlag = false;
  // Initialize's arguments.
  unsigned int printerNo = 0, jobPort = 0, usbPort = 0;
  const void* api = nullptr;
  bool deleted = false;
  // While set, Terminate waits (at most 20 s) until a test releases it, so
  // that the test can act while the pipeline is being stopped.
  bool holdTerminate = false;
  bool terminateEntered = false;
  std::condition_variable changed;

  // ---- printing mode (set before Initialize) ----
  bool printing = false;
  unsigned int bandUnits = 10;        // units of the band semaphore
  std::int64_t jobWaitMs = 200;       // a job ends after this long without a print (clock seam)
  std::int64_t pollMs = 20;           // the thread looks for prints at least this often
  std::size_t dataBytes = 4096;       // printer data of a print
  // While set, a taken print is not converted and IsUnprocessImage answers
  // true; holdPrintID holds only the print of that id.
  bool holdConversion = false;
  std::uint32_t holdPrintID = 0;
  // Prints to fail: the next time one of them is taken, ErrorNotify with its code.
  struct Failure {
    std::uint32_t orderId, printID, code;
  };
  std::vector<Failure> failures;
  // What the printing thread did.
  int taken = 0;        // prints taken (result 1)
  int converted = 0;    // prints whose bands went out
  int jobs = 0;         // printer jobs opened
  int jobsEnded = 0;
  int divides = 0;      // results 3
  int releases = 0;     // transfers released after the previous print's last band
  int bandsSent = 0;
  int bandsNotSent = 0;
  bool converting = false;  // a taken print waits for its conversion

  void ReleaseTerminate() {
    std::lock_guard<std::mutex> g(mutex);
    holdTerminate = false;
    changed.notify_all();
  }
  // Waits (at most 20 s) until Terminate has been called.
  bool WaitTerminateEntered() {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, std::chrono::seconds(20), [this] { return terminateEntered; });
  }
  // Lets a held conversion go on.
  void ReleaseConversion() {
    std::lock_guard<std::mutex> g(mutex);
    holdConversion = false;
    holdPrintID = 0;
    changed.notify_all();
  }
  // Waits (at most `seconds`) until the condition, read under the lock, holds.
  template <class Pred>
  bool WaitUntil(Pred pred, int seconds = 20) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, std::chrono::seconds(seconds), [&] { return pred(*this); });
  }

  int Count(const std::string& call) {
    std::lock_guard<std::mutex> g(mutex);
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex);
    calls.clear();
  }
};

class StandInPipeline : public SdkImageProcIF {
 public:
  explicit StandInPipeline(std::shared_ptr<PipelineRecord> record);
  ~StandInPipeline() override;

  unsigned int Initialize(unsigned int printerNo, SdkJobImageProcAPI* api, unsigned int jobPort,
                          unsigned int usbPort) override;
  unsigned int RestartPrint() override;
  unsigned int DividePrint() override;
  unsigned int Terminate() override;
  bool IsUnprocessImage() override;
  bool GetIsDivideMagFlag() override;
  void SetIsDivideMagFlag(bool flag) override;

  // A maker for SdkJobManagement that puts a stand-in on this record.
  static auto Maker(std::shared_ptr<PipelineRecord> record) {
    return [record]() -> SdkImageProcIF* { return new StandInPipeline(record); };
  }

  // The value of a printer's band semaphore (-1 when it does not exist).
  static int BandSemaphoreValue(unsigned int printerNo);

 private:
  class Printer;  // the printing thread and its bands

  void Note(const char* call);
  void StopPrinting();

  std::shared_ptr<PipelineRecord> record_;
  std::unique_ptr<Printer> printer_;
};

}  // namespace qx770::test
