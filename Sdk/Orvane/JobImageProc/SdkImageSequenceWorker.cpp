/*
 * Takes prints from the job side one at a time and lays them end to end in an open job, turning
 * their images into bands for the printer. Start is the loop: it waits for a wake-up or a timeout,
 * ends the open job through LastBandProcess when a divide is due, then calls SeqMain, which
 * fetches prints with GetPrintinfo and hands each to ImageProcMain. The steps share m_isJobOpen,
 * the geometry in m_innerBand and the current print in m_printInfo, and the divide flags carry a
 * decision from one pass to the next. Initialize has to come before Start, which returns at once
 * while no parent info is set.
 */
#include "SdkImageSequenceWorker.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "CommonUtility.h"
#include "SdkImageCIPIf.h"
#include "SdkImageGrayBallanceIf.h"
#include "SdkImageIMGPIf.h"
#include "SdkImageLibCall.h"
#include "SdkImageUtil.h"
#include "SdkJobImageProcAPI.h"
#include "SdkJobMngDefine.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_memory.h"
#include "nsdk_names.h"

SdkImageSequenceWorker::SdkImageSequenceWorker() { InitialConstruct(); }

// Takes nothing from the source object. The copy starts empty, so two workers never own the same
// band buffer, gray balance object or semaphore handle.
SdkImageSequenceWorker::SdkImageSequenceWorker(const SdkImageSequenceWorker&) : SdkImageSequenceWorker() {}

SdkImageSequenceWorker::~SdkImageSequenceWorker() {
  delete m_pGrayBallanceIf;
  m_pGrayBallanceIf = nullptr;
  std::free(m_bandBuffer);
  m_bandBuffer = nullptr;
  std::free(m_spareBandBlock);
  m_spareBandBlock = nullptr;
  // Closes this process's handle only; the named semaphore itself is not unlinked and stays usable
  // for others.
  if (m_semaphore != SEM_FAILED) ::sem_close(m_semaphore);
}

void SdkImageSequenceWorker::InitialConstruct() {
  std::memset(&m_innerBand, 0, sizeof m_innerBand);
  std::memset(static_cast<void*>(&m_printInfo), 0, sizeof m_printInfo);
  std::memset(static_cast<void*>(&m_lastPrintInfo), 0, sizeof m_lastPrintInfo);
  m_lastPrint = {0, 0, 0};
  m_paperDefine = PaperDefineParam();
  m_isTerminate = false;
  m_isDivide = false;
  m_isCancel = false;
  UnprocessImage = false;
  m_firstBandDone = false;
}

std::uint32_t SdkImageSequenceWorker::Initialize(ImageProcessInfo* info) {
  m_parentInfo = info;
  // Cleared here so that a worker that was terminated can enter the loop in Start again. The gray
  // balance object is created once and kept over repeated calls.
  m_isTerminate = false;
  if (!m_pGrayBallanceIf) m_pGrayBallanceIf = new SdkImageGrayBallanceIf();
  if (info && info->jobImageProcAPI) m_pWaveFormSwitching = info->jobImageProcAPI->GetWaveFormSwitchingData();
  return 0;
}

void SdkImageSequenceWorker::Report(CPrintInfo* print, std::uint32_t code) {
  if (m_parentInfo && m_parentInfo->jobImageProcAPI) m_parentInfo->jobImageProcAPI->ErrorNotify(print, code);
}

// One tick of a polling wait: true means carry on, false means stop. Looking both before and after
// the sleep means a stop already requested costs no sleep, and one arriving meanwhile is seen when
// the tick ends.
bool SdkImageSequenceWorker::PollStep() {
  if (Stopping()) return false;
  nsdk::clk::SleepMs(kPollMs);
  return !Stopping();
}

void SdkImageSequenceWorker::NotifyRestart() { m_restartPending = true; }

// Gives back only memory kept for reuse. m_bandBuffer is left alone because it can hold lines of a
// job, and the byte count goes to zero with the spare block so that the sum in m_keptBytes stays
// right.
void SdkImageSequenceWorker::TrimMemory() {
  if (m_cipIf) m_cipIf->Trim();
  std::free(m_spareBandBlock);
  m_spareBandBlock = nullptr;
  m_spareBandBlockBytes = 0;
}

// A cancel is accepted only while a job is open, and the result tells the caller whether it was.
// Start finishes the cancel at the end of its pass with ClearCancel, which lowers the flag again.
bool SdkImageSequenceWorker::CalcelPrint() {
  const bool open = m_isJobOpen != 0;
  m_isCancel = open;
  return open;
}

void SdkImageSequenceWorker::Start() {
  if (!m_parentInfo) return;
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  NSDK_LOGF(info, "[%d] Start.", printerNo);
  try {
    while (!m_isTerminate) {
      // Declared inside the loop body, so the lock lasts for the whole pass, SeqMain included, and
      // not just for the wait.
      std::unique_lock<std::mutex> lock(m_seqMutex);
      // A wake-up of the job side that came while the worker was busy makes
      // the wait return at once: the print it announced joins the open job.
      // The flags are looked at again after a short real time as well, so a
      // wake-up that slips in just before the sleep costs that, not a whole
      // wait.
      const auto wake = [this] { return m_restartPending.load() || m_isTerminate.load() || m_isCancel.load(); };
      nsdk::clk::Millis deadline = nsdk::clk::Now() + info.jobWaitTime;
      // An idle printer looks again when its memory is due to go back.
      if (m_idleSinceMs >= 0) deadline = std::min(deadline, m_idleSinceMs + kIdleBeforeReturnMs);
      bool woken = wake();
      while (!woken) {
        const nsdk::clk::Millis now = nsdk::clk::Now();
        if (now >= deadline) break;
        woken = nsdk::clk::WaitForNotice(info.trdSeqStatus, lock, deadline - now, wake);
      }
      // Lowered before SeqMain runs, so a notice that arrives during the conversion stays raised
      // and makes the next wait return at once.
      m_restartPending = false;
      if (woken) NSDK_LOGF(debug, "[%d] timed_wait recieve_notify", printerNo);
      // The forced divide is taken and cleared in one step: one asked for by
      // the job side from now on stays for the next pass.
      const bool divideForce = info.isDivideForce.exchange(false);
      // A forced divide (printer error, head temperature, the 4R split, the
      // job side's answer) ends the open job even when a print woke the
      // wait: that print starts a new job. Without force the job ends only
      // when no print came within the wait.
      if (m_isJobOpen == 1 && !m_isCancel && !m_isTerminate && (divideForce || (!woken && m_isDivide))) {
        // A cancelled or terminated job does not get here: its held lines are dropped by
        // ClearCancel instead of being printed. In the unforced case, one pass ends with SeqMain
        // raising m_isDivide, and the next pass closes the job if its wait runs out without a
        // wake-up.
        NSDK_LOGF(info, "[%d] [JobDivide] LastBandProcess Call isDivideForce=%d m_isDivide=%d", printerNo,
                  divideForce ? 1 : 0, m_isDivide ? 1 : 0);
        if (LastBandProcess() != 0) NSDK_LOGF(error, "[%d] LastBandProcess Error End.", printerNo);
        // A divide asked for while the job was being ended is done with it.
        info.isDivideForce = false;
        NSDK_LOGF(info, "[%d] isDivideForce Off for divide", printerNo);
        m_isDivide = false;
        NSDK_LOGF(info, "[%d] m_isDivide Off for divide", printerNo);
        m_isJobOpen = 0;
        // Has to follow LastBandProcess, which still describes the final bands with m_printInfo.
        std::memset(static_cast<void*>(&m_printInfo), 0, sizeof m_printInfo);
        m_lastPrint = {0, 0, 0};
      }
      // The request from the previous pass counts for one wait only. If the job is to stay under
      // the timeout, SeqMain raises the flag again.
      m_isDivide = false;
      if (m_isJobOpen) {
        NSDK_LOGF(debug, "[%d] isDivideForce Off for timed_wait", printerNo);
        NSDK_LOGF(debug, "[%d] m_isDivide Off for timed_wait", printerNo);
      }
      // SeqMain catches its own exceptions, so a print that throws does not end the worker. An
      // exception elsewhere in the pass reaches the handlers below and leaves the loop.
      SeqMain();
      if (m_isCancel || m_isTerminate) {
        NSDK_LOG(info, "Clear Cancel");
        ClearCancel();
      }
      // A printer that has stayed idle for a while (its job ended, nothing
      // waiting) keeps none of the conversion's memory, and the process
      // hands back what it kept. A job that comes sooner finds it all still
      // there.
      if (m_isJobOpen != 0) {
        m_idleSinceMs = -1;
      } else if (m_idleTrimPending) {
        const nsdk::clk::Millis now = nsdk::clk::Now();
        // The first pass without a job only records the time; a later pass does the trimming. With
        // a start at 20000 and a keep time of 5000, memory goes back on the first pass at or after
        // 25000, unless a job opens before that and resets the time to -1.
        if (m_idleSinceMs < 0) {
          m_idleSinceMs = now;
          NSDK_LOGF(info, "[%d] idle: memory kept %lld ms for the next job", printerNo,
                    static_cast<long long>(kIdleBeforeReturnMs));
        }
        // On termination the keep time is skipped, as no further pass will come to do it.
        if (m_isTerminate || now - m_idleSinceMs >= kIdleBeforeReturnMs) {
          m_idleTrimPending = false;
          m_idleSinceMs = -1;
          TrimMemory();
          const bool returned = nsdk::memory::ReturnFreedMemory();
          NSDK_LOGF(info, "[%d] idle: memory given back (%s)", printerNo,
                    returned ? "handed back" : "nothing to hand back");
        }
      }
      m_keptBytes = (m_cipIf ? m_cipIf->KeptBytes() : 0) + m_spareBandBlockBytes;
    }
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] Exception Err=%s", printerNo, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] Other Err", printerNo);
  }
  NSDK_LOGF(info, "[%d] End.", printerNo);
}

// Opens the semaphore on first use. The flag 0 means it is never created here, so while it does
// not exist the open fails and the next call tries again. A result of -1 means the value could not
// be read.
int SdkImageSequenceWorker::SemaphoreValue() {
  if (m_semaphore == SEM_FAILED && m_parentInfo && m_parentInfo->semaphoreName[0] != '\0')
    m_semaphore = ::sem_open(nsdk::names::Semaphore(m_parentInfo->semaphoreName).c_str(), 0);
  int value = -1;
  if (m_semaphore == SEM_FAILED || ::sem_getvalue(m_semaphore, &value) != 0) return -1;
  return value;
}

// Returns true once no band of the previous job is on its way: the three queues are empty, the
// library is idle and the send semaphore is back at its full count. With a sendSemCount of 4, a
// value of 3 means one unit is still in use and the wait goes on. Returns false when the worker is
// told to stop. m_parentInfo must be set.
bool SdkImageSequenceWorker::WaitPipelineEmpty() {
  ImageProcessInfo& info = *m_parentInfo;
  for (;;) {
    if (Stopping()) return false;
    const bool queues =
        info.bandInfoQueue.empty() && info.bandTempQueue.empty() && info.bandForwardQueue.empty();
    const bool lib = !m_libCall || m_libCall->IsIdle();
    const int units = SemaphoreValue();
    // A semaphore that cannot be read does not hold the printer up.
    const bool sent = units < 0 || static_cast<std::uint32_t>(units) >= info.sendSemCount;
    if (queues && lib && sent) return true;
    NSDK_LOGF(debug, "[%d] Job End Wait. not Queue Empty.", info.printerNo);
    if (!PollStep()) return false;
  }
}

void SdkImageSequenceWorker::SeqMain() {
  if (!m_parentInfo) return;
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  NSDK_LOGF(debug, "[%d] Start.", printerNo);
  try {
    std::uint32_t response = 0;
    // Only a new job waits for the pipeline to drain. While a job is open its prints follow one
    // another, so waiting here would hold up the paper between them.
    if (m_isJobOpen == 0) {
      if (!WaitPipelineEmpty()) NSDK_LOG(info, "OrderCancel or Cancel or Terminate break");
      if (Stopping()) {
        NSDK_LOG(info, "OrderCancel or cancel or Terminate Return");
        return;
      }
    }
    // The result of ImageProcMain is not looked at: a print that fails has reported its own error,
    // and the loop moves on to the next one.
    while (GetPrintinfo(&response)) {
      ImageProcMain(&m_printInfo);
      if (Stopping()) {
        NSDK_LOGF(info, "[%d] GetPrintinfo break for m_isCancel=%d m_isTerminate=%d", printerNo, m_isCancel ? 1 : 0,
                  m_isTerminate ? 1 : 0);
        break;
      }
    }
    // Arms the timeout that lets Start end the job if no further print comes. Response 2 leaves it
    // unarmed, so the job stays open through the next wait.
    if (!m_isTerminate && m_isJobOpen && response != 2) {
      NSDK_LOGF(info, "[%d] [JobDivide] m_isDivide On", printerNo);
      m_isDivide = true;
    }
    NSDK_LOGF(debug, "[%d] End.", printerNo);
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] Exception Err=%s", printerNo, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] Other Err", printerNo);
  }
}

bool SdkImageSequenceWorker::GetPrintinfo(std::uint32_t* response) {
  ImageProcessInfo& info = *m_parentInfo;
  // Checked before asking the job side, so that no print is taken for a job that is about to end.
  // The caller's response value is then left as it was.
  if (info.isDivideForce) return false;
  if (!info.jobImageProcAPI) return false;
  // The second argument is true when the print would open a new job.
  const std::uint32_t r = info.jobImageProcAPI->GetEnablePrintItem(&m_printInfo, m_isJobOpen == 0);
  if (response) *response = r;
  if (r == 3) {
    NSDK_LOGF(info, "[%d] Divide ForceFlag On", info.printerNo);
    // Two flags for two moments: isDivideForce makes Start end the open job, and isDivideMag stays
    // raised until the next job opens and EndJobDivideSent is called.
    info.isDivideForce = true;
    NSDK_LOGF(info, "[%d] [JobDivide] isDivideForce On for JobPrintResponse::rsPrintDivide", info.printerNo);
    info.isDivideMag = true;
    return false;
  }
  if (r == 1) {
    NSDK_LOGF(info, "[%d] Print Start", info.printerNo);
    // Marks a taken print as waiting for its image. ImageProcMain lowers the mark on every way
    // out.
    UnprocessImage = true;
    NSDK_LOGF(debug, "[%d] UnprocessImage = true", info.printerNo);
    return true;
  }
  return false;
}

// Works out the head temperature range in which the job may go on. A low limit of 0 means there is
// no range, and ImageProcMain then skips the check; this is the state left when switching is off,
// the temperature cannot be read or no row matches.
void SdkImageSequenceWorker::SetHeadTempWindow() {
  m_headTempLow = 0;
  m_headTempHigh = 0;
  if (!m_pWaveFormSwitching || m_pWaveFormSwitching->uiExec != 1) return;
  PrinterOperatingInfo ope{};
  CommonUtility store;
  if (!store.GetPrinterOperatingInfo(m_parentInfo->printerNo, &ope)) return;
  const int t = ope.HeadTemp;
  for (int i = 0; i < kWaveFormTableCount; ++i) {
    const auto& e = m_pWaveFormSwitching->tbl[i];
    // Each row covers the range above its minimum up to and including its maximum, so neighbouring
    // rows do not overlap. The first row also takes its own minimum, which no other rule would
    // match. A temperature of 30 in a row from 25 to 35 with a threshold of 3 gives the limits 27
    // and 33.
    const bool match = (i == 0 && t == e.usMinTemp) || (t > e.usMinTemp && t <= e.usMaxTemp);
    if (!match) continue;
    const int w = e.usThresh;
    m_headTempLow = static_cast<std::int16_t>(t - w);
    m_headTempHigh = static_cast<std::int16_t>(t + w);
    NSDK_LOGF(trace, "HeadTemp:%d check[%d]-[%d] threshold:%d", t, t - w, t + w, w);
    return;
  }
}

void SdkImageSequenceWorker::LogPrintSummary(CPrintInfo* print) {
  const std::uint32_t n = m_parentInfo->printerNo;
  const char* plus = "++++++++++++++++++++++++++++++++++++++++++++++++++++++++++++";
  NSDK_LOGF(info, "[%d] %s ", n, plus);
  NSDK_LOGF(info, "[%d] +++++++ PrintInfo[order:%x, print%x][Job%d(koma:%d)(page:%d/%d)] ", n, print->orderId,
            print->printID, m_innerBand.jobNumber, m_innerBand.koma, m_innerBand.printNum, m_innerBand.printNumPrint);
  NSDK_LOGF(info, "[%d] +++++++ size(pixel)[w:%d, h:%d, size:%d],size(0.1mm)[w:%d, h:%d] ", n,
            m_innerBand.printSize.x, m_innerBand.printSize.y, m_innerBand.bytePerLine, print->sheetWidth,
            print->sheetFeed);
  NSDK_LOGF(info, "[%d] +++++++ Cut(0.001m[mm])[pos1:%d, pos2:%d], border:%d, Angle:%d ", n, m_innerBand.cutPos1,
            m_innerBand.cutPos2, 0, m_innerBand.angle);
  NSDK_LOGF(info, "[%d] %s ", n, plus);
}

// Carries one print from job opening through geometry to conversion, returning 0 on success and 1
// otherwise. print points at m_printInfo itself, so the rollback below, which may overwrite that
// member, must not run before the last use of print; its place in a destructor ensures this.
std::uint32_t SdkImageSequenceWorker::ImageProcMain(CPrintInfo* print) {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  // However the print ends, no taken print is left marked as waiting for
  // its image: a pre-cancel of the job side waits on that mark.
  struct ClearMark {
    std::atomic<bool>& mark;
    ~ClearMark() { mark = false; }
  } clearMark{UnprocessImage};
  NSDK_LOGF(info, "[%d] Start[order=%x, print=%x]", printerNo, print->orderId, print->printID);

  // m_isJobOpen is set further down, so a return from this block leaves the job closed and the
  // next print goes through the whole preparation again.
  if (m_isJobOpen == 0) {
    SetHeadTempWindow();
    CommonUtility* ini = info.commonUtility;
    if (!ini || !ini->Initialize(nsdk::names::InstallFile("QX770.INI").c_str())) {
      NSDK_LOGF(error, "[%d] Ini Fail read Fail", printerNo);
      Report(print, kErrPreparation);
      return 1;
    }
    info.yInkDumpFlag.B =
        static_cast<std::uint32_t>(ini->GetIntIniFileValue(SdkImageUtil::GetSectionName(printerNo).c_str(), "YINKDUMPFLG_B"));
    CommonUtility store;
    if (!store.GetPaperInfo(printerNo, &info.printPaper)) {
      Report(print, kErrPaperInfo);
      NSDK_LOGF(error, "[%d] GetPaperInfo Error", printerNo);
      return 1;
    }
    if (loadPaperDefine(print) != 0) return 1;
    std::uint32_t quality;
    // Quality 2 gives 4 with bandingControlHQ at 1, otherwise 1. For other qualities the size mode
    // picks which halftone type counts: with htSizeMode 1 and htTypeNormal 2 the result is 2,
    // while any type other than 2 gives 0.
    if (print->imageQuality == 2) {
      quality = info.bandingControlHQ == 1 ? 4 : 1;
    } else {
      const std::uint32_t ht =
          m_paperDefine.htSizeMode != 0 ? m_paperDefine.htTypeNormal : m_paperDefine.htTypeNormalSmall;
      quality = ht == 2 ? 2 : 0;
    }
    NSDK_LOGF(info, "SendMCRedy: imageQualityParam=%d, imageQuality=%d,HTmode=%d, HTTypeNormalSmall=%d, HtTypeNomal=%d",
              quality, print->imageQuality, m_paperDefine.htSizeMode, m_paperDefine.htTypeNormalSmall,
              m_paperDefine.htTypeNormal);
    PrinterOperatingInfo ope{};
    if (store.GetPrinterOperatingInfo(printerNo, &ope)) NSDK_LOGF(info, "ApproachDistance=%d", ope.PEOffset);
    if (info.jobImageProcAPI) info.jobImageProcAPI->SendMCRedy(print, quality);
    if (info.isDivideMag) {
      NSDK_LOGF(info, "MCSend->call EndJobDivideSent hPrinter[%d]", print->hPrinter);
      if (info.jobImageProcAPI) info.jobImageProcAPI->EndJobDivideSent(print->hPrinter);
      info.isDivideMag = false;
    }
    // The printer prepares itself; a cancel or termination ends the pause.
    for (std::int64_t waited = 0; waited < kPrepareMs; waited += kPollMs) {
      if (!PollStep()) return 1;
    }
    std::memset(&m_innerBand, 0, sizeof m_innerBand);
    // A zero hPrinter here tells the rollback that the job has no earlier print whose data could
    // be put back.
    std::memset(static_cast<void*>(&m_lastPrintInfo), 0, sizeof m_lastPrintInfo);
    m_innerBand.jobStart = 1;
    info.previusBorder = 0;
    info.prevEndCut = 0;
    info.prevEndImage = 0;
    m_jobPosition = 0;
    m_printCount = 1;
    m_copyCount = 1;
    m_jobFirstPending = true;
  }

  // A print given up before any of its lines went out leaves no trace in the
  // job: the geometry goes back to where it was, so the next print takes its
  // place on the paper (a job's first print included: it keeps the trim cut
  // and frame number 1); the lines still held, and the job's end, belong to
  // the print before it, with no cut of their own.
  struct Rollback {
    SdkImageSequenceWorker& w;
    ImageProcessInfo& info;
    InnerBand innerBand;
    std::uint32_t jobPosition, prevEndCut, prevEndImage, previusBorder, printLength, printCount, copyCount,
        bandLines, bandBufferBytes, ykerare, topHosei, uchisute, offset;
    std::uint64_t jobArea;
    std::uint8_t cutTypeChanged;
    bool firstPending;
    bool firstBandDone;
    bool keep = false;
    ~Rollback() {
      // Once a band of this print has gone out, its place on the paper is taken and the old
      // geometry would no longer fit, so nothing is restored.
      if (keep || w.m_firstBandDone) return;
      w.m_firstBandDone = firstBandDone;
      // GetPrintinfo has already overwritten m_printInfo with the new print. LastBandProcess
      // describes the held lines with this member, so it must name the print they came from.
      if (w.m_lastPrintInfo.hPrinter != 0) w.m_printInfo = w.m_lastPrintInfo;
      w.m_innerBand = innerBand;
      w.m_jobPosition = jobPosition;
      info.prevEndCut = prevEndCut;
      info.prevEndImage = prevEndImage;
      info.previusBorder = previusBorder;
      info.printLength = printLength;
      w.m_printCount = printCount;
      w.m_copyCount = copyCount;
      // Putting the fill marks back is enough to drop the lines this print added: whatever lies
      // behind the marks counts as unfilled and is overwritten later.
      w.m_bandLines = bandLines;
      w.m_bandBufferBytes = bandBufferBytes;
      w.m_Ykerare = ykerare;
      w.m_TopHosei = topHosei;
      w.m_uchisuteForDriver = uchisute;
      w.m_offsetForDriver = offset;
      w.m_jobArea = jobArea;
      w.m_cutTypeChanged = cutTypeChanged;
      w.m_jobFirstPending = firstPending;
    }
  } rollback{*this,          info,          m_innerBand,       m_jobPosition,      info.prevEndCut,
             info.prevEndImage, info.previusBorder, info.printLength, m_printCount, m_copyCount,
             m_bandLines,    m_bandBufferBytes, m_Ykerare,       m_TopHosei,        m_uchisuteForDriver,
             m_offsetForDriver, m_jobArea,   m_cutTypeChanged, m_jobFirstPending, m_firstBandDone};
  // Cleared only after the rollback has saved the old value; the other way round, giving up this
  // print would lose it.
  m_firstBandDone = false;

  // Read before ReadImageDitail works on the new print, so this is the length left by the print
  // before it, or 0 for the first print of a job.
  info.printLength = m_innerBand.cut.printSize.y;
  if (ReadImageDitail(print) != 0) {
    // A print whose geometry cannot be worked out is given up, not left
    // waiting in the job queues.
    NSDK_LOGF(error, "[%d] print refused by its geometry[order=%x, print=%x]", printerNo, print->orderId,
              print->printID);
    Report(print, kErrPreparation);
    return 1;
  }
  m_innerBand.forcePrint = print->forcePrint;
  m_innerBand.jobStart = 0;
  m_innerBand.jobNumber = print->orderId & 0xFF;
  // m_lastPrint changes only at the successful end of this method, so a print given up in between
  // is never named as the previous one.
  m_innerBand.prevHPrinter = m_lastPrint.hPrinter;
  m_innerBand.prevOrderId = m_lastPrint.orderId;
  m_innerBand.prevPrintID = m_lastPrint.printID;

  // Widening the first factor makes the product 64-bit, so a large print cannot wrap it around
  // before it is added to the job's area.
  const std::uint64_t area = std::uint64_t{m_innerBand.cut.printSize.x} * m_innerBand.cut.printSize.y;
  if (m_isJobOpen != 0 && m_jobFirstPending) {
    // The job is open but its first print was given up: this one is first.
    m_innerBand.jobStart = 1;
    info.bandCount = 0;
    m_jobArea = area;
  } else if (m_isJobOpen != 0) {
    ++m_printCount;
    // The same order and print ID as the last finished print means another copy, so three copies
    // in a row count 1, 2, 3. Any other print starts again at 1.
    m_copyCount = (print->orderId == m_lastPrint.orderId && print->printID == m_lastPrint.printID)
                      ? m_copyCount + 1
                      : 1;
    if (AddFuchi(print) != 0) return 1;
    m_jobArea += area;
    if (m_headTempLow != 0) {
      PrinterOperatingInfo ope{};
      CommonUtility store;
      if (store.GetPrinterOperatingInfo(printerNo, &ope) &&
          (ope.HeadTemp < m_headTempLow || ope.HeadTemp > m_headTempHigh)) {
        NSDK_LOGF(info, "[JobDivide] isDivideForce On because HeadTemp %d under %d or orver %d", ope.HeadTemp,
                  m_headTempLow, m_headTempHigh);
        // This print is still converted. The flag stops GetPrintinfo from taking another, so the
        // job ends after this one and the next job works out a new range.
        info.isDivideForce = true;
        info.isDivideMag = true;
      }
    }
  } else {
    m_isJobOpen = 1;
    // An opened job can leave memory behind, so the idle branch in Start has something to give
    // back once the job is closed.
    m_idleTrimPending = true;
    m_innerBand.jobStart = 1;
    info.bandCount = 0;
    if (!m_pGrayBallanceIf || m_pGrayBallanceIf->Initialize(print, &info.printPaper) != 0) {
      NSDK_LOGF(error, "[%d] clsGBLibIf initial fail.", printerNo);
      Report(print, kErrGrayBalance);
      return 1;
    }
    if (!info.imgpIf || info.imgpIf->Initialize(m_parentInfo, print, &m_paperDefine) != 0) {
      NSDK_LOGF(error, "[%d] clsIMGPLib initial fail.", printerNo);
      Report(print, kErrHalftoning);
      return 1;
    }
    if (PrinterPrepair(print)) {
      // A preparation broken off by a cancel or termination is not a printer error, so it is not
      // reported as one.
      if (!Stopping()) Report(print, kErrPreparation);
      return 1;
    }
    m_jobArea = area;
  }
  LogPrintSummary(print);
  // 0 turns the split off. With a value of 100, the print that brings the job's area to 100 times
  // k4RArea or more is still converted, and the job ends after it.
  if (info.splitOrderBy4R != 0 && m_jobArea >= std::uint64_t{info.splitOrderBy4R} * k4RArea) {
    NSDK_LOGF(info, "[%d] [JobDivide] isDivideForce On for splitOrderBy4R", printerNo);
    info.isDivideForce = true;
    info.isDivideMag = true;
  }
  if (ImageConv(print) != 0) return 1;
  // From here on the print belongs to the job. Any earlier return lets the rollback decide, and
  // the values saved below are what the next print's rollback and copy count rely on.
  rollback.keep = true;
  m_jobFirstPending = false;
  m_lastPrint = {print->hPrinter, print->orderId, print->printID};
  m_lastPrintInfo = *print;
  if (!info.bandInfoQueue.empty()) info.trdAtoStatus.notify_all();
  NSDK_LOGF(info, "[%d] End. Wait Start.", printerNo);
  return 0;
}

// Ends the open job. Lines still held go out first as one full band, then an empty band marked as
// last closes the job, so the order of the two matters. Returns 1 after the first failure, without
// sending the rest.
std::uint32_t SdkImageSequenceWorker::LastBandProcess() {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  NSDK_LOGF(info, "[%d] Start", printerNo);
  if (m_bandBufferBytes != 0) {
    auto* band = static_cast<BandInfo*>(std::calloc(1, sizeof(BandInfo)));
    if (!band) {
      NSDK_LOGF(error, "[%d] BandInfo Memory Alloc Fail.", printerNo);
      Report(&m_printInfo, kErrMemory);
      return 1;
    }
    // The lines not filled are white; the block becomes the band's data.
    const std::size_t bytes = std::size_t{m_bandBufferStride} * kBandLines;
    // With a stride of 3000 bytes and 10 lines held, the first 30000 bytes stay and the rest of
    // the block is set to 0xFF.
    if (m_bandBufferBytes < bytes) std::memset(m_bandBuffer + m_bandBufferBytes, 0xFF, bytes - m_bandBufferBytes);
    band->rgbData = m_bandBuffer;
    band->lineCount = kBandLines;
    SetBandInfo(&m_printInfo, band);
    m_handedBandBlock = m_bandBuffer;
    m_handedBandBlockBytes = bytes;
    // The block now belongs to the band. Without clearing the pointer, ClearCancel or the
    // destructor would free it a second time. If ImageBand fails, FreeBand releases it together
    // with the band.
    m_bandBuffer = nullptr;
    m_bandLines = 0;
    m_bandBufferBytes = 0;
    if (ImageBand(band, &m_printInfo, false) != 0) {
      FreeBand(band);
      return 1;
    }
  }
  auto* last = static_cast<BandInfo*>(std::calloc(1, sizeof(BandInfo)));
  if (!last) {
    NSDK_LOGF(error, "[%d] BandInfo(last) Memory Fail.", printerNo);
    Report(&m_printInfo, kErrMemory);
    return 1;
  }
  SetBandInfo(&m_printInfo, last);
  // Set after SetBandInfo so that nothing filled in there can replace the values that mark the end
  // of the job.
  last->lineCount = 0;
  last->isLast = 1;
  last->printLength = m_innerBand.cut.printSize.y;
  if (ImageBand(last, &m_printInfo, true) != 0) {
    FreeBand(last);
    return 1;
  }
  return 0;
}

// Abandons the open job: held lines are dropped and no last band is sent. Start calls it after
// SeqMain has returned, so no conversion is using the buffer at that point.
void SdkImageSequenceWorker::ClearCancel() {
  m_isDivide = false;
  m_isCancel = false;
  NSDK_LOGF(info, "[%d] m_isDivide Off", m_parentInfo ? m_parentInfo->printerNo : 0);
  std::free(m_bandBuffer);
  m_bandBuffer = nullptr;
  m_bandLines = 0;
  // Must go to zero together with the buffer, because LastBandProcess looks only at this count
  // before it reads m_bandBuffer.
  m_bandBufferBytes = 0;
  m_printCount = 0;
  m_isJobOpen = 0;
  std::memset(static_cast<void*>(&m_printInfo), 0, sizeof m_printInfo);
}

// Releases a band together with all it owns; null is accepted. The gray planes go to KeepBlock
// instead of free. The struct itself comes last because the plane pointers are read from it.
void SdkImageSequenceWorker::FreeBand(BandInfo* band) {
  if (!band) return;
  for (auto* p : band->inkPlane) std::free(p);
  for (auto* p : band->grayPlane) nsdk::memory::KeepBlock(p);
  std::free(band->rgbData);
  std::free(band);
}
