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
#include <cstdint>
#include <functional>

#include "SdkJobMngDefine.h"
#include "nsdk_ipc.h"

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
  unsigned int RequestPrintOrder(unsigned char* body);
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
  // Cancels and the drying mode, as far as they are built.
  unsigned int RequestCancelOrder(unsigned char* body);
  unsigned int RequestPreCancelOrder(unsigned char* body);
  unsigned int ProcNtPrnErrForStartErrDryModeNoStatus(unsigned char* body);
  unsigned int ProcNtPrnErrForStartErrDryModeWaitIdle(unsigned char* body);
  unsigned int ProcNtPrnErrForChangeErrDryModeWaitStart(unsigned char* body);
  unsigned int ProcNtPrnErrForChangeErrDryModeWaitEnd(unsigned char* body);
  unsigned int RequestChangeDryModeParam();
  unsigned int RequestStartDryMode();
  unsigned int RequestEndDryMode();
  void InternalEventByPolling();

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
  void SetDryModeStatus(unsigned int status) { m_uiDryModeStatus = status; }
  DryModeInfo* GetDryModeInfo() { return &m_DryModeInfo; }

  // The head-cleaning hold: armed by a cleaning notice of kind 0, stamped
  // with the clock seam's steady time in ms (kept modulo 2^32); the wait is
  // in 0.1 s. The stamp is stored before the flag is set.
  bool GetHeadCleaningFlag() const { return m_bHeadCleaningFlag.load(); }
  void SetHeadCleaningFlag(bool flag) { m_bHeadCleaningFlag = flag; }
  std::uint32_t GetHeadCleaningTime() const { return m_uiHeadCleaningTime.load(); }
  std::uint32_t GetHeadCleaningWaitTime() const { return m_uiHeadCleaningWaitTime.load(); }

 private:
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
};
