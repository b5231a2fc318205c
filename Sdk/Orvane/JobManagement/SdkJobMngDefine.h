// Records and codes of a printer's job management that the job manager, its
// queue object, the pipeline's door and the main side share.
#pragma once

#include <cstdint>
#include <ctime>

class SdkJobMngUtil;
class SdkJobMngQueueObj;
class CommonUtility;
class SdkImageProcIF;
class SdkJobImageProcAPI;

// Result and event codes of the job side.
inline constexpr std::uint32_t kJobErrObjectSetup = 0x50210032u;   // the owned objects could not be set up
inline constexpr std::uint32_t kJobErrIniRead = 0x50210034u;       // QX770.INI could not be read
inline constexpr std::uint32_t kJobErrReplySend = 0x50210035u;     // a reply could not be sent
inline constexpr std::uint32_t kJobErrNoHandler = 0x50210036u;     // no handler, unreadable status record, ...
inline constexpr std::uint32_t kJobErrReceiverOpen = 0x50210037u;  // the job receiver did not start
inline constexpr std::uint32_t kJobErrStartUp = 0x50210038u;       // start-up failed after the receiver ran

// The job manager's record of the objects it owns and of its three ports,
// handed by address to the queue object and to the pipeline's door.
struct JobManagerInfo {
  SdkJobMngUtil* pJobMngUtil = nullptr;
  SdkJobMngQueueObj* pJobMngQueueObj = nullptr;
  CommonUtility* pCommonUtility = nullptr;
  SdkImageProcIF* pImageProcManager = nullptr;
  std::uint16_t usJobPort = 0;
  std::uint16_t usMainPort = 0;
  std::uint16_t usUsbPort = 0;
  SdkJobImageProcAPI* pJobImageProcAPI = nullptr;
};

// One head-temperature table of the waveform switching, in 0.1 degC.
struct WaveFormSwitchingTable {
  std::uint16_t usMinTemp;
  std::uint16_t usMaxTemp;
  std::uint16_t usThresh;  // how far the head temperature may move within a job
};

inline constexpr int kWaveFormTableCount = 5;

// [WAVEFORM_SWITCHING] of QX770.INI: the switch and five tables.
struct WaveFormSwitchingData {
  std::uint32_t uiExec;  // 1 on, 0 off
  WaveFormSwitchingTable tbl[kWaveFormTableCount];
};

// The settings taken whole whenever a value of the section is missing or invalid.
inline constexpr WaveFormSwitchingData waveformDefault = {
    1, {{100, 175, 10}, {175, 225, 10}, {225, 275, 10}, {275, 325, 10}, {325, 420, 10}}};

// The cleaning-job settings ([CLEANING_JOB] and [SDKIMAGE%02d]
// EXEC_CLEANINGJOB) and flags of one printer.
struct CleaningJobInfo {
  std::uint32_t uiForceCleaningJob;   // 1 cleaning requested at uncap start, 2 not
  bool bProcessFlag;
  std::uint32_t uiExecTemperrature;   // whole degC
  std::uint32_t uiExecHumidity;       // whole %RH
  std::uint32_t uiExecFeed;
  std::uint32_t uiExecType;           // 1: at the beginning of a job
  std::uint32_t uiBeginJobFeed;
  std::uint32_t uiInJobFeed;
  std::uint32_t uiEndJobFeed;
  std::uint32_t uiExecCleaningJob;    // switch for all printers
  std::uint32_t uiExecCleaningJobPrn; // switch for this printer
};

inline constexpr std::uint32_t jobTypeBeginJob = 1;

// The drying-mode record of one printer.
struct DryModeInfo {
  std::uint32_t uiTotalJobArea;  // mm2 counted since the last drying
  bool bJobCounted;
  std::uint32_t uiStartFactor;   // 0 none, 1 idle, 2 print boundary, 3 printer error
  std::uint32_t uiStartWaitTime;
  std::uint32_t uiEndWaitTime;
  std::uint32_t uiDryTime;       // seconds
  std::uint32_t uiRemainDryTime; // seconds
  std::int64_t tStartTime;       // when the printer started drying (steady clock, ms)
  std::uint32_t hPrinter;
  std::uint8_t DryModeSetting;
  std::int16_t DryModeTempThreshold;
  std::int16_t DryModeHumidThreshold;
  std::uint16_t DryModeTotalDryTimeThreshold;
  std::uint16_t DryModeJobDividedPrintNum;
  std::uint16_t DryModeDryTimePer4R;
  std::uint16_t DryModeCoefficientssForDryTime;
};

// The decision of an order pre-cancel and the code of its answer.
enum enmPreCancelRet : std::uint32_t {
  PreCancelRet_Queue = 0,      // take the order's prints out of the queues
  PreCancelRet_Printer = 1,    // stop the print at the printer first
  PreCancelRet_WaitTop = 2,    // the order ends the printing queue without its end mark
  PreCancelRet_Followed = 5,   // the order is followed by another, or carries its end mark
};
