// The job manager of one printer.
//
// Its job thread (Main) owns the printer's job receiver "NSDK_IPC_JOB%x",
// the print queues (SdkJobMngQueueObj), the image pipeline (through the
// SdkImageProcIF door; SdkImageProcManager unless the creator gives another
// maker), the job side's senders (SdkJobMngUtil), a status-store accessor of
// its own and the pipeline's door into the queues (SdkJobImageProcAPI). It
// serves the main thread's job requests and notices one at a time, runs its
// idle duties after every second without a message and ends on
// MCD_MAIN_NT_TERM.
//
// Other threads use the object only through the accessors below (the
// main side: the cleaning-job, drying-mode and firmware-update flags; the
// pipeline: the waveform settings and the head-cleaning hold). A job
// manager whose Main never ran owns nothing and is deleted without side
// effects; it must be deleted only after its job thread has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "CPrintInfo.h"
#include "SdkJobMngDefine.h"
#include "nsdk_ipc.h"

class CommonUtility;

class SdkJobManagement {
 public:
  // Makes the printer's (uninitialised) image pipeline.
  using ImageProcMaker = std::function<SdkImageProcIF*()>;

  explicit SdkJobManagement(unsigned int printerNo = 0, unsigned short usbPort = 0, ImageProcMaker maker = nullptr);
  ~SdkJobManagement();
  SdkJobManagement(const SdkJobManagement&) = delete;
  SdkJobManagement& operator=(const SdkJobManagement&) = delete;

  // ---- the job thread ----
  // 0 after a normal end; 0x50210037 the receiver did not start; 0x50210038
  // start-up failed; or the non-zero result of sending the start-up notice.
  unsigned int Main();
  // Creates the owned objects and sets the pipeline up: 0, 0x50210032, or
  // the pipeline's non-zero result.
  unsigned int Initialize();
  // Serves the receiver until the termination notice; 0.
  unsigned int MessageRecieve(nsdk::ipc::Receiver& receiver);
  // Whether a message with this code (as received) is for this printer.
  bool CheckRecvCmd(unsigned short cmd);
  // Dispatches a message of `length` body bytes by its masked code.
  unsigned int SelectMessage(unsigned char* body, unsigned short code, unsigned short length);
  void RequestTerminate();

  // ---- handlers of the main thread's requests and notices ----
  // `length`: the body's; a client's print carries the client's rights
  // behind the request.
  unsigned int RequestPrintOrder(unsigned char* body, std::size_t length = sizeof(JobRqPrnReqSend));
  unsigned int RequestSortOrder(unsigned char* body);
  unsigned int RequestExpressOrder(unsigned char* body);
  unsigned int RequestEndExpressOrder(unsigned char* body);
  unsigned int RequestPrintCtrlOrder(unsigned char* body);
  unsigned int RequestEndOrder(unsigned char* body);
  unsigned int RequestCompletionDischarge(unsigned char* body);
  unsigned int RequestCompulsionOut(unsigned char* body);
  unsigned int RequestPrintError(unsigned char* body);
  void RequestEnablePrintStatus(unsigned char* body);
  unsigned int RequestSnap(unsigned char* body);
  unsigned int RequestJobDivide(unsigned char* body);
  unsigned int RequestErrorNotification(unsigned char* body);
  unsigned int ProcNtExecHeadCleaning(std::uint32_t kind);
  // Cancels. A pre-cancel that must wait is answered from a wait thread of
  // its own; the job thread goes on serving meanwhile.
  unsigned int RequestCancelOrder(unsigned char* body);
  unsigned int RequestPreCancelOrder(unsigned char* body);
  // Wait-thread bodies: answer once no image is unprocessed; answer 1 once
  // the printer may drop the order's copies it holds (see
  // SdkJobMngQueueObj::CheckPrinterDrop) and the pipeline has opened the
  // image it took, 0 when all were cut meanwhile.
  // Each wait ends at the latest on termination or after
  // kPreCancelWaitLimitMs.
  void execUnprocessImageWait(std::uint32_t hPrinter, std::uint32_t orderId);
  void execPrinterDropWait(std::uint32_t hPrinter, std::uint32_t orderId);
  // The drying mode (the dispatcher picks the printer-error handler by state).
  unsigned int ProcNtPrnErrForStartErrDryModeNoStatus(unsigned char* body);
  unsigned int ProcNtPrnErrForStartErrDryModeWaitIdle(unsigned char* body);
  unsigned int ProcNtPrnErrForChangeErrDryModeWaitStart(unsigned char* body);
  unsigned int ProcNtPrnErrForChangeErrDryModeWaitEnd(unsigned char* body);
  unsigned int RequestChangeDryModeParam();
  unsigned int RequestStartDryMode();
  unsigned int RequestEndDryMode();
  void InternalEventByPolling();
  // Drying decisions; the callers hold DryModeMutex().
  bool CheckStartDryMode(std::uint32_t kind);
  bool CheckTempAndHumidThreshold();
  std::uint32_t CalcDryTime();
  void CalcTotalJobArea(std::uint32_t a, std::uint32_t b);
  void SetDryModeStatus(std::uint32_t state);

  // ---- settings ----
  // [WAVEFORM_SWITCHING]: all values read, or all the defaults; 0.
  unsigned int GetWaveFormSwitchingInfo();
  // [SDKIMG] HeadCleaningWaitTime: 0, or 0x50210034 without QX770.INI.
  unsigned int GetHeadCleaningWaitTimeIniFileValue();
  // [CLEANING_JOB] and both switches: 0, or 0x50210034 without QX770.INI.
  unsigned int GetCleaningJobIniFileValue();
  // The two EXEC_CLEANINGJOB switches.
  void GetExecCleaningJobIniFileValue();

  // ---- accessors (other threads; no lock) ----
  unsigned int GetPrinterNo() const { return m_uiPrinterNo; }
  // The job receiver's port; 0 before it runs and after the thread ended.
  unsigned short GetPort() const { return m_usJobPort.load(); }
  const JobManagerInfo* GetJobManagerInfo() const { return &m_JobManagerInfo; }

  unsigned int GetJobManagerStatus() const { return m_uiJobManagerStatus.load(); }
  void SetCleaningJobStatus(unsigned int status) { m_uiJobManagerStatus = status; }
  CleaningJobInfo* GetCleaningJobInfo() { return &m_CleaningJobInfo; }
  void SetProcessFlag(bool flag);
  void SetCleaningJobExecType(std::uint32_t type);
  void SetForceCleaningJob(std::uint32_t value) { m_CleaningJobInfo.uiForceCleaningJob = value; }
  // A cleaning job is being processed (states 3, 4) / pending or processed (2-4).
  bool IsProcessingCleaningJob() const {
    unsigned int s = m_uiJobManagerStatus.load();
    return s == 3 || s == 4;
  }
  bool IsProcessingCleaningJobAll() const {
    unsigned int s = m_uiJobManagerStatus.load();
    return s >= 2 && s <= 4;
  }
  bool CheckCleaningJobThreshold();
  bool IsEnableBeginCleaningJob();

  void SetProcessFWUpdateFlag(bool flag) { m_bProcessFWUpdate = flag; }
  bool GetProcessFWUpdateFlag() const { return m_bProcessFWUpdate.load(); }

  WaveFormSwitchingData* GetWaveFormSwitchingData() { return &m_WaveFormSwitchingData; }

  // The drying-mode state: 0 none, 1 wait for idle, 2 wait for start, 3 wait for end.
  unsigned int GetDryModeStatus() const { return m_uiDryModeStatus.load(); }
  // (SetDryModeStatus, with the drying decisions below.)
  // The drying record; read and written only with DryModeMutex() held
  // (taken after the queue object's mutex where both are needed).
  DryModeInfo* GetDryModeInfo() { return &m_DryModeInfo; }
  std::mutex& DryModeMutex() { return m_dryMutex; }
  // A copy of the drying record taken under its lock (tests, diagnostics).
  DryModeInfo CopyDryModeInfo();

  // The head-cleaning hold: armed by a cleaning notice of kind 0, stamped
  // with the clock seam's steady time in ms (kept modulo 2^32); the wait is
  // in 0.1 s. The stamp is stored before the flag is set.
  bool GetHeadCleaningFlag() const { return m_bHeadCleaningFlag.load(); }
  void SetHeadCleaningFlag(bool flag) { m_bHeadCleaningFlag = flag; }
  std::uint32_t GetHeadCleaningTime() const { return m_uiHeadCleaningTime.load(); }
  std::uint32_t GetHeadCleaningWaitTime() const { return m_uiHeadCleaningWaitTime.load(); }

 // The longest a pre-cancel's wait lasts before it answers with what it
  // reads then (10 minutes).
  static constexpr std::int64_t kPreCancelWaitLimitMs = 600000;

 private:
  // Sends the drying command and waits for the printer to start (state 2).
  void StartDryMode();
  // Seconds left of the running drying, rounded (0 when it is over).
  std::uint32_t RemainDryTime() const;
  // A printer error of this kind before / after the drying command.
  void DryModeErrorBeforeStart(std::uint32_t kind);
  void DryModeErrorAfterStart(std::uint32_t kind, std::uint32_t remain);
  // Runs a pre-cancel's wait on a thread of its own (joined when the job
  // thread ends); without a thread the answer goes out at once.
  void StartPreCancelWait(std::uint32_t hPrinter, std::uint32_t orderId, std::function<void()> body);
  // Waits through the clock seam; false when the waits are being ended.
  bool PreCancelWaitStep(std::int64_t ms);
  bool PreCancelWaitOver(std::int64_t deadline);
  // The final reading of a pre-cancel wait and its answer.
  void SendPreCancelAnswer(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t result);
  // Ends the waits and joins their threads.
  void StopPreCancelWaits();
  // Sends the start-up notice and ends a failed start: the pipeline is
  // stopped again when it had been set up.
  unsigned int FinishStartUp(bool failed, bool pipelineUp);
  // Deletes the owned objects (destructor).
  void FreeOwned();

  std::atomic<bool> m_bHeadCleaningFlag{false};
  std::atomic<std::uint32_t> m_uiHeadCleaningTime{0};
  std::atomic<std::uint32_t> m_uiHeadCleaningWaitTime{80};
  unsigned int m_uiPrinterNo;
  JobManagerInfo m_JobManagerInfo;
  std::atomic<bool> m_bRunning{true};
  std::atomic<unsigned int> m_uiJobManagerStatus{1};
  CleaningJobInfo m_CleaningJobInfo{};
  std::atomic<unsigned int> m_uiDryModeStatus{0};
  DryModeInfo m_DryModeInfo{};
  std::atomic<bool> m_bProcessFWUpdate{false};
  WaveFormSwitchingData m_WaveFormSwitchingData = waveformDefault;
  std::atomic<unsigned short> m_usJobPort{0};
  ImageProcMaker m_ImageProcMaker;
  bool m_bPipelineUp = false;  // the pipeline's Initialize returned 0
  std::mutex m_dryMutex;  // guards m_DryModeInfo

  // The pre-cancel waits.
  struct PreCancelWait {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_waitMutex;
  std::condition_variable m_waitCv;
  bool m_bStopWaits = false;
  std::list<PreCancelWait> m_waits;
};
