// The job manager of one printer: its job thread serves the printer's job
// receiver, keeps the order and print queues and runs the cleaning-job and
// drying-mode sequences. The main side reads and sets its flags directly.
#pragma once

#include <atomic>

#include "nsdk_ipc.h"

class SdkJobManagement {
 public:
  explicit SdkJobManagement(unsigned int printerNo = 0) : m_uiPrinterNo(printerNo) {}
  ~SdkJobManagement() = default;

  // Thread body: opens the job receiver "NSDK_IPC_JOB%x", sends
  // MCD_JOB_NT_STARTUP to the main receiver and serves messages (1000 ms read
  // time-out) until the termination notice or Stop.
  void Main();
  void Stop() { m_bStop = true; }
  unsigned short GetPort() const { return m_usPort.load(); }
  SdkJobManagement(const SdkJobManagement&) = delete;
  SdkJobManagement& operator=(const SdkJobManagement&) = delete;

  // True while the cleaning job is in its states 3 or 4.
  bool IsProcessingCleaningJob() const {
    unsigned int s = m_uiCleaningJobStatus.load();
    return s == 3 || s == 4;
  }
  // True while the cleaning job is in its states 2, 3 or 4.
  bool IsProcessingCleaningJobAll() const {
    unsigned int s = m_uiCleaningJobStatus.load();
    return s >= 2 && s <= 4;
  }
  void SetCleaningJobStatus(unsigned int status) { m_uiCleaningJobStatus = status; }
  unsigned int GetCleaningJobStatus() const { return m_uiCleaningJobStatus.load(); }

  // The firmware-update-in-progress flag, set by the main side.
  void SetProcessFWUpdateFlag(bool flag) { m_bProcessFWUpdate = flag; }
  bool GetProcessFWUpdateFlag() const { return m_bProcessFWUpdate.load(); }

  unsigned int GetDryModeStatus() const { return m_uiDryModeStatus.load(); }

  // Cleaning-job decisions for the uncap-start notice: whether a cleaning
  // job is due, whether it may begin now, and the main side's answer (1 it
  // runs with the uncap, 2 it does not). No threshold is kept yet, so none
  // is ever due.
  bool CheckCleaningJobThreshold() const { return false; }
  bool IsEnableBeginCleaningJob() const { return false; }
  void SetForceCleaningJob(unsigned int value) { m_uiForceCleaningJob = value; }
  unsigned int GetForceCleaningJob() const { return m_uiForceCleaningJob.load(); }

 private:
  unsigned int m_uiPrinterNo;
  std::atomic<unsigned int> m_uiCleaningJobStatus{0};
  std::atomic<bool> m_bProcessFWUpdate{false};
  std::atomic<unsigned int> m_uiDryModeStatus{0};
  std::atomic<unsigned int> m_uiForceCleaningJob{0};
  std::atomic<unsigned short> m_usPort{0};
  std::atomic<bool> m_bStop{false};
  nsdk::ipc::Sender m_MainSender;
};
