// The firmware-update check: a thread that steps each printer's set-up
// sequence (backup, firmware version fit, automatic exchange, date set,
// printer reset, each carried out by the maintenance application Tavelin)
// and the ink reading around the printer's closing process, keeps the
// firmware-update dialog Gorvath open and fed through the printer's display
// file while a sequence runs, and shows a printer's error itself while no
// client application can.
//
// Each printer's progress is its firmware-update status (0-20) in its slot;
// the main thread's handlers start a sequence by setting it, this thread
// steps it onward. Every read and write of a slot happens under the slot
// mutex that the main thread shares with it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CheckerReadyFlag.h"
#include "SdkMainDefine.h"
#include "nsdk_clock.h"

class CommonUtility;
class CPrinterOpenInformation;
class SdkMainCommon;

// What the dialog of one printer shows: the image of its display file
// "fwupddataNN.dat" (five little-endian u32, 20 bytes).
struct FWUpdateDispData {
  std::uint32_t mCode1;   // message code (0 none)
  std::uint32_t mCode2;   // printer error code shown (0 none)
  std::uint32_t maxTime;  // total time of the sequence, minutes
  std::uint32_t nowTime;  // remaining time, minutes
  std::uint32_t eCode;    // result of the version fit that stopped the sequence (0 none)
};
static_assert(sizeof(FWUpdateDispData) == 20);

class SdkMainFWUpdateCheck {
 public:
  // Message codes the dialog shows.
  static constexpr std::uint32_t kMsgStepStarted = 0x50210039u;
  static constexpr std::uint32_t kMsgNotStarted = 0x5021003Au;
  static constexpr std::uint32_t kMsgStepFailed = 0x5021003Bu;
  static constexpr std::uint32_t kMsgPrinterError = 0x5021003Fu;
  static constexpr std::uint32_t kMsgFitFailed11 = 0x50230030u;
  static constexpr std::uint32_t kMsgFitFailed12 = 0x50230031u;
  static constexpr std::uint32_t kMsgFitFailed20 = 0x50230032u;
  static constexpr std::uint32_t kMsgErrorAtStart = 1u;
  // The countdown lowers the shown remaining time every five minutes.
  static constexpr std::uint32_t kCountStepMs = 300000;
  // The ink reading gives up when its answer has not come in this time.
  static constexpr nsdk::clk::Millis kInkAnswerWaitMs = 60000;

  SdkMainFWUpdateCheck();
  ~SdkMainFWUpdateCheck();
  SdkMainFWUpdateCheck(const SdkMainFWUpdateCheck&) = delete;
  SdkMainFWUpdateCheck& operator=(const SdkMainFWUpdateCheck&) = delete;

  bool Initialize(void* pPrnOpenInfo, strIniFileInfo* pIni, void* pDeviceInfo);
  void Run();
  void SetReadyFlag(bool flag) { m_bReadyFlag.Set(flag); }
  unsigned int WaitForReady(unsigned int intervalMs, unsigned int limitMs);
  // The mutex that guards the printer slots and device records (none: an
  // own one, for a checker that shares its slots with nobody).
  void SetPrnInfoMutex(std::mutex* mutex) { m_pMtxPrnInfo = mutex; }

  // One pass over printers 1-16 (what Run does between its sleeps); true
  // when a printer's status is not 0 afterwards.
  bool CheckAllPrinters();

  // ---- the dialog, Tavelin and the display file ----
  void GetMaintenanceAplPath();
  int StartTavelinComamnd(unsigned int printerNo, const char* command, const char* param1, const char* param2);
  int CreateFWUpdateWindow(unsigned int printerNo);
  int CreateDlgWindow(unsigned int printerNo, unsigned int status);
  void DestroyDlgWindow(unsigned int printerNo);
  void WriteDispFile(unsigned int printerNo);
  void DeleteDispFile(unsigned int printerNo);
  // Tavelin's argument vector: the program, "/P", the device name, "/F",
  // the command, then "/P1" and parameter 1 (or two empty strings), then
  // "/P2" and parameter 2 (or two empty strings): always nine entries.
  static std::vector<std::string> TavelinArguments(const std::string& program, const std::string& devName,
                                                   const std::string& command, const std::string& param1,
                                                   const std::string& param2);
  // The display file of a printer: "<installation folder>/fwupddataNN.dat".
  static std::string DispFilePath(unsigned int printerNo);
  // The remaining time after one countdown step: five minutes less, never below five.
  static std::uint32_t NextRemainTime(std::uint32_t remain);

  const FWUpdateDispData& DispData(unsigned int printerNo) const { return m_DispData[printerNo - 1]; }
  std::uint32_t AutoVersionFitTime() const { return m_uiAutoVersionFitTime; }

 private:
  // ---- the steps (the caller holds the slot mutex) ----
  void CheckPrinter(unsigned int printerNo);
  void StartPrinterSetup(unsigned int printerNo, unsigned int next, const char* command, const char* param1,
                         const char* param2);
  // `nextStatus` gives the status after the step; asked only once the step has ended.
  void UpdatePrinterSetupStatus(unsigned int printerNo, const std::function<unsigned int()>& nextStatus);
  int CheckFWUpdateComplete(unsigned int printerNo);
  bool CheckPossibleStartFWUpdate(unsigned int printerNo);
  void StartSendPjlFile(unsigned int printerNo, unsigned int next);
  void CheckCompleteSendPjlFile(unsigned int printerNo);
  void CheckInkAnswerWait(unsigned int printerNo);
  void CheckStoppedByPrinterError(unsigned int printerNo);
  void StartDispPrinterError(unsigned int printerNo, unsigned int next);
  void EndDispPrinterError(unsigned int printerNo, unsigned int next);
  void CheckDisplayErrorMsg(unsigned int printerNo);
  void DisplayError(unsigned int printerNo, const unsigned int* codes);

  // ---- helpers (the caller holds the slot mutex) ----
  CPrinterOpenInformation* Slot(unsigned int printerNo);
  std::mutex& Mutex() { return m_pMtxPrnInfo ? *m_pMtxPrnInfo : m_mtxOwn; }
  unsigned int Status(unsigned int printerNo);
  void SetStatus(unsigned int printerNo, unsigned int status);
  bool DialogRuns(unsigned int printerNo);
  // Closes the printer's dialog (ends Gorvath when one is recorded) and
  // removes its display file.
  void CloseDialog(unsigned int printerNo);
  // Sets mCode1 unless it holds the failed-step message, which stays
  // until the dialog is closed; then writes the display file.
  void SetMessage(unsigned int printerNo, std::uint32_t code);
  void SetNowTime(unsigned int printerNo, std::uint32_t minutes);
  // The first step of a sequence starts the remaining time and its countdown.
  void StartRemainTime(unsigned int printerNo);
  // The closing-complete notice, when the printer's machine status allows it.
  void SendClosingComplete(unsigned int printerNo);
  // The set-up sequence ends: set-up printer type 4, and the automatic-
  // exchange marker goes unless a step failed while it existed.
  void EndSequence(unsigned int printerNo);
  bool Due(unsigned int printerNo, unsigned int kind);
  // The machine status from the printer's record; false when unreadable.
  bool MachineStatus(unsigned int printerNo, unsigned int& mcStatus);
  // Ends a Tavelin that ran past its limit (killed and reaped).
  void KillTavelin(unsigned int printerNo, pid_t pid);

  bool m_bInitialize = false;
  CheckerReadyFlag m_bReadyFlag;
  std::uint32_t m_uiAutoVersionFitTime = 30;
  CommonUtility* m_pCommonUtility = nullptr;
  CPrinterOpenInformation* m_pPrinterOpenInfo = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  std::string m_strTavelinPath;
  FWUpdateDispData m_DispData[kPrinterMax] = {};
  strIniFileInfo* m_pIniFileInfo = nullptr;
  std::uint32_t m_uiCountStartTime[kPrinterMax] = {};
  bool m_bKeepAutoExchangeFile[kPrinterMax] = {};

  // What the display file holds now (rewritten only when the record differs).
  FWUpdateDispData m_DispWritten[kPrinterMax] = {};
  bool m_bDispWritten[kPrinterMax] = {};
  // When the running Tavelin step started (its limit is twice the sequence time).
  nsdk::clk::Millis m_StepStart[kPrinterMax] = {};
  // When the ink reading was sent (status 14); -1 while none waits.
  nsdk::clk::Millis m_InkSentAt[kPrinterMax];
  // Status 12 was set because the printer was in error when a step was to
  // start; the status it stopped at.
  bool m_bStoppedByPrinterError[kPrinterMax] = {};
  unsigned int m_uiStoppedAt[kPrinterMax] = {};
  std::mutex* m_pMtxPrnInfo = nullptr;
  std::mutex m_mtxOwn;
};
