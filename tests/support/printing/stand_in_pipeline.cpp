/*
 * Replaces the image pipeline with a thread that takes prints from the job API and sends fixed
 * data, wrapped in real printer commands, to the USB side as bands. StandInPipeline is the face
 * the job side calls; it notes the calls in the shared PipelineRecord, through which a test also
 * holds, fails and watches prints. Nothing is printed unless the record's printing flag is set
 * when Initialize runs. A print's page end is held back until the next print arrives or the job
 * ends, because only then is it known whether the job end must go with it.
 */
#include "stand_in_pipeline.h"

#include "stand_in_bands.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cstdio>
#include <cstring>

#include "CPrintInfo.h"
#include "DataPackIF.h"
#include "SdkBandData.h"
#include "SdkImagePJLIf.h"
#include "SdkImageRecords.h"
#include "SdkImageUtil.h"
#include "SdkJobImageProcAPI.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace qx770::test {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kErrBandData = 0x50230002;  // no band data
constexpr std::uint32_t kErrBandSend = 0x50230004;  // the band message did not go out

// Joins the commands in the order given into one buffer of its own, so the packs may go out of
// scope afterwards.
Bytes Packed(std::initializer_list<const CDataPack*> packs) {
  Bytes out;
  for (const CDataPack* p : packs) out.insert(out.end(), p->buffer, p->buffer + p->size);
  return out;
}

// Printer 3 gives BAND_SEMAPHORE03. This is the base name SdkBandData takes; the semaphore itself
// is created under nsdk::names::BandSemaphoreName.
std::string SemaphoreBaseName(unsigned int printerNo) {
  char name[32];
  std::snprintf(name, sizeof name, "BAND_SEMAPHORE%02u", printerNo);
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// The fixed bands

StandInBands::StandInBands(unsigned int printerNo, unsigned int usbPort)
    : printerNo_(printerNo),
      usbPort_(usbPort),
      pjl_(std::make_unique<SdkImagePJLIf>("standin")),
      param_(std::make_unique<ParamData>()) {
  param_->resolutionX = 1200;
  param_->resolutionY = 1200;
  param_->printWidth = 7344;
  param_->kerare = 17;
  std::snprintf(param_->jobName, sizeof param_->jobName, "standin%02u", printerNo);
}

StandInBands::~StandInBands() = default;

StandInBands::Bytes StandInBands::Header() {
  CDataPack setup, start;
  pjl_->MakeSetupCmd(param_.get(), &setup);
  pjl_->MakeJobStartCmd(&start);
  return Packed({&setup, &start});
}

StandInBands::Bytes StandInBands::PageStart() {
  CDataPack page;
  pjl_->MakePageStartCmd(0, param_.get(), &page);
  return Packed({&page});
}

// The last page of a job carries the job end and the terminate command in the same band, after its
// page end.
StandInBands::Bytes StandInBands::PageEnd(bool lastOfJob) {
  CDataPack end, jobEnd, term;
  pjl_->MakePageEndCmd(&end);
  if (!lastOfJob) return Packed({&end});
  pjl_->MakeJobEndCmd(&jobEnd);
  pjl_->MakeTerminateCmd(&term);
  return Packed({&end, &jobEnd, &term});
}

// Repeatable bytes that differ by seed: seed 1 gives 0x55, 0x5D, 0x64 and so on, modulo 256. The
// first byte is 0x55 whatever the seed, and size 0 gives an empty buffer.
StandInBands::Bytes StandInBands::Data(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(0x55 + i * 7 + seed);
  if (!b.empty()) b[0] = 0x55;
  return b;
}

// Sends one band. noUnit means the band data could not be set up, which includes being stopped
// meanwhile; notSent means the message itself failed.
StandInBands::Result StandInBands::Send(const CPrintInfo& print, const Bytes& data, unsigned short cut,
                                        unsigned int koma, const std::function<bool()>& stop, bool jobStart) {
  auto* bandData = new SdkBandData();
  if (!bandData->Initialize(SemaphoreBaseName(printerNo_).c_str()) ||
      !bandData->Alloc(static_cast<unsigned int>(data.size()), data.data(), stop)) {
    delete bandData;
    return Result::noUnit;
  }
  BandInfo band{};
  band.hPrinter = print.hPrinter;
  band.orderId = print.orderId;
  band.printID = print.printID;
  band.cutState = cut;
  // The cut position grows with the print's place in the job: the third print cuts at 3060. A band
  // without a cut has 0.
  band.cutPos1 = cut ? static_cast<std::int32_t>(1020 * koma) : 0;
  band.bandData = bandData;
  band.innerBand.koma = koma;
  band.innerBand.printNum = 1;
  band.innerBand.printNumPrint = print.copies;
  band.innerBand.forcePrint = print.forcePrint;
  if (SdkImageUtil::SendBandInfo(printerNo_, &band, usbPort_, sender_, jobStart) != 0) {
    // The band message carries the bare pointer, so it is deleted here only when the message did
    // not go out.
    delete bandData;
    return Result::notSent;
  }
  return Result::sent;
}

// The printing thread of one printer.
class StandInPipeline::Printer {
 public:
  // Both prints start zeroed, since the first GetEnablePrintItem call already gets current_ passed
  // in.
  Printer(std::shared_ptr<PipelineRecord> record, unsigned int printerNo, SdkJobImageProcAPI* api,
          unsigned int usbPort)
      : record_(std::move(record)), printerNo_(printerNo), api_(api), bands_(printerNo, usbPort) {
    std::memset(&current_, 0, sizeof current_);
    std::memset(&pending_, 0, sizeof pending_);
  }
  ~Printer() { Stop(); }

  // Creates the band semaphore (a left-over one is replaced) and starts the thread.
  bool Start() {
    // The unit count applies only when a semaphore is created, so a left-over one would keep its
    // old count. Closing the handle leaves the name in place; the StandInPipeline destructor
    // removes it.
    const std::string name = nsdk::names::BandSemaphoreName(printerNo_);
    ::sem_unlink(name.c_str());
    sem_t* s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, record_->bandUnits);
    if (s == SEM_FAILED) return false;
    ::sem_close(s);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // May be called repeatedly. Both conditions are notified because the thread may be waiting for
  // work or sitting in a test's hold inside Print.
  void Stop() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    record_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The flag stays set until the thread reads it, so a wake during a print is not lost.
  void Wake() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      wake_ = true;
    }
    cv_.notify_all();
  }
  // Ends the open job at the next check between prints; the print in progress is finished first.
  void Divide() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      divideForce_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> g(mutex_);
    return stop_;
  }
  bool DivideForce() {
    std::lock_guard<std::mutex> g(mutex_);
    return divideForce_;
  }
  void SetDivideForce(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    divideForce_ = on;
  }
  // Changes the record under its mutex and wakes the tests waiting on it. The function passed in
  // must not lock the record again.
  template <class F>
  void Update(F f) {
    std::lock_guard<std::mutex> g(record_->mutex);
    f(*record_);
    record_->changed.notify_all();
  }

  // Each pass waits for a wake, a divide or pollMs, then takes prints until there is none left,
  // the job has to be divided or a stop comes.
  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> g(mutex_);
        nsdk::clk::WaitFor(cv_, g, record_->pollMs, [this] { return stop_ || wake_ || divideForce_; });
        if (stop_) break;
        wake_ = false;
      }
      bool took = false;
      while (!Stopping() && !DivideForce()) {
        // Result 1 puts a print into current_. The second argument says whether this print would
        // open a new job.
        const unsigned int r = api_->GetEnablePrintItem(&current_, !jobOpen_);
        if (r == 3) {
          // The head print cannot join this job: it ends, and the next one
          // starts with the print.
          Update([](PipelineRecord& p) {
            ++p.divides;
            p.divideFlag = true;
          });
          SetDivideForce(true);
          break;
        }
        if (r != 1) break;
        took = true;
        lastPrintAt_ = nsdk::clk::Now();
        Print();
      }
      if (Stopping()) break;
      if (DivideForce()) {
        // After a divide the loop goes back to the wait, so the print that forced it is taken on a
        // later pass and opens the new job.
        if (jobOpen_) EndJob();
        SetDivideForce(false);
        continue;
      }
      // The time runs from when the last print was taken, and a pass that took one never ends the
      // job here. With jobWaitMs 200 and a print taken at 1000, the job ends in the first idle
      // pass at 1200 or later.
      if (jobOpen_ && !took && nsdk::clk::Now() - lastPrintAt_ >= record_->jobWaitMs) EndJob();
    }
    // Stopped: the open job is forgotten without its last band.
  }

  // The print just taken into current_.
  void Print() {
    // For prints A and B in one job the bands are: header, A's start, A's data, then once B is
    // taken A's end with the cut, B's start, B's data, and from EndJob B's end with the job end.
    // That makes seven bands.
    std::uint32_t failCode = 0;
    {
      std::unique_lock<std::mutex> g(record_->mutex);
      ++record_->taken;
      record_->unprocessedImage = true;
      record_->converting = true;
      record_->changed.notify_all();
      // Stop is set under another lock: the hold is looked at again every 50 ms.
      auto held = [this] {
        return record_->holdConversion || (record_->holdPrintID != 0 && record_->holdPrintID == current_.printID);
      };
      while (held() && !Stopping()) record_->changed.wait_for(g, std::chrono::milliseconds(50));
      auto& f = record_->failures;
      for (auto it = f.begin(); it != f.end(); ++it) {
        if (it->orderId == current_.orderId && it->printID == current_.printID) {
          failCode = it->code;
          // An injected failure is used up by the first print it matches, so a second attempt at
          // the same print goes through.
          f.erase(it);
          break;
        }
      }
      // The image is open.
      record_->unprocessedImage = false;
      record_->converting = false;
      record_->changed.notify_all();
    }
    if (Stopping()) return;
    // A failed print leaves before a job is opened or counted, so the pending print and the
    // numbering stay as they were.
    if (failCode != 0) {
      api_->ErrorNotify(&current_, failCode);
      return;
    }
    if (!jobOpen_) {
      api_->SendMCRedy(&current_, 0);
      bool divided = false;
      // Reads and clears the flag under one lock, so a divide requested from another thread is not
      // lost in between.
      Update([&](PipelineRecord& p) {
        divided = p.divideFlag;
        p.divideFlag = false;
        ++p.jobs;
      });
      if (divided) api_->EndJobDivideSent(current_.hPrinter);
      SendBand(current_, bands_.Header(), 0, 0, true);
      jobOpen_ = true;
      koma_ = 0;
    }
    // Prints count from 1 within a job; the header band goes out as 0.
    ++koma_;
    // The previous print's last band goes now, while this one waits.
    if (hasPending_) {
      SendBand(pending_, bands_.PageEnd(false), 1, pendingKoma_);
      // The earlier print moves on to waiting for its cut before the current one is released from
      // waiting. The first print of a job has no predecessor and gets no release.
      api_->UpdatePrintCutWait(pending_.hPrinter, pending_.orderId, pending_.printID);
      api_->UpdatePrintWaitRelease(current_.hPrinter, current_.orderId, current_.printID);
      Update([](PipelineRecord& p) { ++p.releases; });
      hasPending_ = false;
    }
    SendBand(current_, bands_.PageStart(), 0, koma_);
    SendBand(current_, StandInBands::Data(record_->dataBytes, current_.printID), 0, koma_);
    // A copy is needed because the next GetEnablePrintItem overwrites current_.
    pending_ = current_;
    pendingKoma_ = koma_;
    hasPending_ = true;
    Update([](PipelineRecord& p) { ++p.converted; });
  }

  // The last print's page end with its cut, the job end and the terminate.
  void EndJob() {
    if (hasPending_) {
      SendBand(pending_, bands_.PageEnd(true), 1, pendingKoma_);
      api_->UpdatePrintCutWait(pending_.hPrinter, pending_.orderId, pending_.printID);
      hasPending_ = false;
    }
    jobOpen_ = false;
    koma_ = 0;
    // The next job must not start from the print of the finished one.
    std::memset(&current_, 0, sizeof current_);
    Update([](PipelineRecord& p) { ++p.jobsEnded; });
  }

  // One band under one unit of the band semaphore, to the USB side; the
  // pipeline's errors as the transfer worker reports them.
  void SendBand(const CPrintInfo& print, const Bytes& data, unsigned short cut, unsigned int koma,
                bool jobStart = false) {
    // A failure is counted and reported without a particular print, and the caller carries on with
    // its next band. When no unit was had because of a stop, nothing is reported, as that is not
    // an error of the pipeline.
    const StandInBands::Result r = bands_.Send(print, data, cut, koma, [this] { return Stopping(); }, jobStart);
    if (r == StandInBands::Result::sent) {
      Update([](PipelineRecord& p) { ++p.bandsSent; });
      return;
    }
    Update([](PipelineRecord& p) { ++p.bandsNotSent; });
    if (r == StandInBands::Result::notSent) api_->ErrorNotify(nullptr, kErrBandSend);
    else if (!Stopping()) api_->ErrorNotify(nullptr, kErrBandData);
  }

  // Shared with the test, so the record can still be read after the pipeline is deleted.
  std::shared_ptr<PipelineRecord> record_;
  const unsigned int printerNo_;
  SdkJobImageProcAPI* const api_;
  StandInBands bands_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_, not by the record's mutex.
  bool stop_ = false, wake_ = false, divideForce_ = false;
  // The sequence side: the print taken last (zero when no job is open).
  CPrintInfo current_;
  // From here down the fields belong to the printing thread alone and need no lock.
  bool jobOpen_ = false;
  unsigned int koma_ = 0;
  std::int64_t lastPrintAt_ = 0;
  // The print whose last band still waits.
  CPrintInfo pending_;
  unsigned int pendingKoma_ = 0;
  bool hasPending_ = false;
};

StandInPipeline::StandInPipeline(std::shared_ptr<PipelineRecord> record) : record_(std::move(record)) {}

// Stops the thread before marking the record deleted. The semaphore name is removed only when
// printing was on, as otherwise Start never made it.
StandInPipeline::~StandInPipeline() {
  StopPrinting();
  unsigned int printerNo = 0;
  bool printing = false;
  {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("delete");
    record_->deleted = true;
    printerNo = record_->printerNo;
    printing = record_->printing;
  }
  if (printing && printerNo != 0) ::sem_unlink(nsdk::names::BandSemaphoreName(printerNo).c_str());
}

void StandInPipeline::Note(const char* call) {
  std::lock_guard<std::mutex> g(record_->mutex);
  record_->calls.push_back(call);
}

// Notes its arguments in the record even when it is set to fail. A non-zero initializeResult is
// returned without starting a thread; 1 is also returned when the band semaphore cannot be
// created.
unsigned int StandInPipeline::Initialize(unsigned int printerNo, SdkJobImageProcAPI* api, unsigned int jobPort,
                                         unsigned int usbPort) {
  bool printing = false;
  unsigned int result = 0;
  {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("Initialize");
    record_->printerNo = printerNo;
    record_->api = api;
    record_->jobPort = jobPort;
    record_->usbPort = usbPort;
    printing = record_->printing;
    result = record_->initializeResult;
  }
  if (result != 0 || !printing) return result;
  printer_ = std::make_unique<Printer>(record_, printerNo, api, usbPort);
  if (!printer_->Start()) {
    printer_.reset();
    return 1;
  }
  return 0;
}

// Wakes the thread whatever result the test has set to be returned.
unsigned int StandInPipeline::RestartPrint() {
  unsigned int result;
  {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("RestartPrint");
    result = record_->restartResult;
  }
  if (printer_) printer_->Wake();
  return result;
}

unsigned int StandInPipeline::DividePrint() {
  {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("DividePrint");
    // Set before the thread is woken, so that Print finds it when it opens the next job and
    // reports the divide.
    record_->divideFlag = true;
  }
  if (printer_) printer_->Divide();
  return 0;
}

// Lets a test keep the job side inside this call through holdTerminate. After 20 seconds it goes
// on even if still held, so a forgotten hold cannot block for ever.
unsigned int StandInPipeline::Terminate() {
  {
    std::unique_lock<std::mutex> g(record_->mutex);
    record_->calls.push_back("Terminate");
    record_->terminateEntered = true;
    record_->changed.notify_all();
    record_->changed.wait_for(g, std::chrono::seconds(20), [this] { return !record_->holdTerminate; });
  }
  StopPrinting();
  return 0;
}

void StandInPipeline::StopPrinting() {
  if (printer_) printer_->Stop();
}

bool StandInPipeline::IsUnprocessImage() {
  std::lock_guard<std::mutex> g(record_->mutex);
  record_->calls.push_back("IsUnprocessImage");
  return record_->unprocessedImage;
}

bool StandInPipeline::GetIsDivideMagFlag() {
  std::lock_guard<std::mutex> g(record_->mutex);
  record_->calls.push_back("GetIsDivideMagFlag");
  return record_->divideFlag;
}

void StandInPipeline::SetIsDivideMagFlag(bool flag) {
  std::lock_guard<std::mutex> g(record_->mutex);
  record_->calls.push_back("SetIsDivideMagFlag");
  record_->divideFlag = flag;
}

// Gives the current count, which begins at bandUnits. The open does not create anything, so a
// missing semaphore gives -1.
int StandInPipeline::BandSemaphoreValue(unsigned int printerNo) {
  sem_t* s = ::sem_open(nsdk::names::BandSemaphoreName(printerNo).c_str(), 0);
  if (s == SEM_FAILED) return -1;
  int v = -1;
  ::sem_getvalue(s, &v);
  ::sem_close(s);
  return v;
}

}  // namespace qx770::test
