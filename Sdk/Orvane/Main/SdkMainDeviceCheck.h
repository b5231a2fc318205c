// The device check: a thread that asks the USB driver library for the
// attached printers after each sleep of PRNCHKINTERVAL milliseconds, starts
// the printers PRINTERS.INI knows, registers new ones (a free number, the
// status store, PRINTERS.INI, a print queue, the notifier), lets a new
// printer take an offline printer's number when the automatic change is on,
// and exchanges two printers on a client's request (on the main thread).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CheckerReadyFlag.h"
#include "SdkMainDefine.h"
#include "nsdk_clock.h"

class CommonUtility;
class CPrinterOpenInformation;
class NotifierChildren;
class SdkMainCommon;

// Waits for a ready flag: `limitMs` at once when it is set already; else
// sleeps `intervalMs` at a time and gives the remaining time once it is set,
// 0 when the limit runs out first (a limit of 0 waits without end and gives
// 1 once the flag is set).
unsigned int WaitForReadyFlag(const std::atomic<bool>& flag, unsigned int intervalMs, unsigned int limitMs);

class SdkMainDeviceCheck {
 public:
  static constexpr unsigned int kListEntries = 16;
  static constexpr unsigned int kSerialMax = 255;
  static constexpr unsigned int kDriverBufferSize = 4096;
  // How long one lpadmin run may take before it is killed: the system's
  // 30 s, and never less than 30 s of real time. lpadmin and the scheduler
  // run at the machine's pace when the system's clock is made faster (ten
  // times faster, a loaded machine's lpadmin had 3 s; killed, it is run
  // again on the next pass, and killed again).
  static constexpr unsigned int kLpadminLimitMs = 30000;
  static constexpr unsigned int kLpadminRealFloorMs = 30000;

  explicit SdkMainDeviceCheck(strIniFileInfo* pIni);
  ~SdkMainDeviceCheck();
  SdkMainDeviceCheck(const SdkMainDeviceCheck&) = delete;
  SdkMainDeviceCheck& operator=(const SdkMainDeviceCheck&) = delete;

  bool Initialize(void* pDeviceInfo, void* pPrnOpenInfo);
  void Run();
  void SetReadyFlag(bool flag) { m_bReadyFlag.Set(flag); }
  // The real time an lpadmin run is given at least (tests of a hanging
  // lpadmin take it away, so that the limit passes on a faster clock).
  void SetLpadminRealFloorMs(unsigned int ms) { m_uiLpadminRealFloorMs = ms; }
  unsigned int WaitForReady(unsigned int intervalMs, unsigned int limitMs) {
    return WaitForReadyFlag(m_bReadyFlag.Flag(), intervalMs, limitMs);
  }
  // The mutex that guards the printer slots, the device records and
  // PRINTERS.INI (shared with the main thread).
  void SetPrnInfoMutex(std::mutex* mutex) { m_pMtxPrnInfo = mutex; }
  // The notifiers of this Orvane (the main thread's list).
  void SetNotifiers(NotifierChildren* notifiers) { m_pNotifiers = notifiers; }

  // The three steps of a pass.
  bool GetNewPrinterList();
  void GenAddPrinterList();
  bool SetPrinterDevice();

  // Start one printer's communicator or job manager and wait for its
  // start-up notice (a wait that runs out raises 0x50210015 and goes on);
  // false when the slot has one already.
  bool StartUsbComMain(unsigned int printerNo);
  bool StartJobManMain(unsigned int printerNo, unsigned short usbPort);

  // Registration, print queues and printer exchange.
  bool AddPrinterToIniFile(unsigned int printerNo, const char* serial, bool fromFile);
  bool DelPrinterToIniFile(unsigned int printerNo);
  bool ExecutePrnDrvInstallerForMac(unsigned int printerNo, const char* serial, bool fromFile);
  bool DeletePrnDrvInstaller(unsigned int printerNo);
  void ExecuteSdkNotify(unsigned int printerNo);
  bool RegisteredNewPrinter(const char* serial);
  bool RegisteredChangePrinter(const char* serial);
  bool ExchangePrinterManual(unsigned int deletePrinterId, unsigned int exchangePrinterId);

  // Main thread: goes on with the start-up of a printer whose threads a
  // manual exchange created without waiting, once its start-up notices have
  // come or (on the timer) its time has run out.
  void ContinueStart(unsigned int printerNo, bool timer);

  // The lists (tests).
  const char* CurDevPath(unsigned int i) const { return m_strCurDevPath[i]; }
  const char* PrevDevPath(unsigned int i) const { return m_strPrevDevPath[i]; }
  const char* AddDevPath(unsigned int i) const { return m_strAddDevPath[i]; }

  // Fixed texts of a printer number.
  static std::string QueueName(unsigned int printerNo);
  static std::string DefaultDescription(unsigned int printerNo);
  static std::string DeviceUri(const std::string& serial);
  static constexpr const char* kPpdName = "/Library/Printers/PPDs/Contents/Resources/Quorvex QX770.ppd.gz";
  // The queue's error policy: a job the queue can never print (its filter
  // or backend failed) ends aborted at once, and the queue stays enabled for
  // the next job.
  static constexpr const char* kErrorPolicy = "printer-error-policy=abort-job";

 private:
  // One PRINTERS.INI section change: No, DevFile, DevName (DevName taken from
  // the file when `keepName` and the file has one).
  struct SectionChange {
    unsigned int printerNo;
    unsigned int no;
    std::string devFile;
    std::string devName;
    bool keepName;
  };
  // One read-modify-write of PRINTERS.INI under the shared lock; false
  // (logged) when it cannot be read or written, and then nothing changed.
  bool WritePrinterSections(const std::vector<SectionChange>& changes);
  // Reads keys of a printer's section under the shared lock ("" when missing).
  bool ReadPrinterSection(unsigned int printerNo, std::string& devFile, std::string& devName);
  // Runs lpadmin with the arguments after the command; true on exit status 0.
  bool RunLpadmin(const std::vector<std::string>& args, int* status);
  // Creates the slot's communicator (usb) or job manager, waits for its
  // start-up notice and records its port.
  bool StartWorker(unsigned int printerNo, bool usb, unsigned short usbPort);
  // Starts the slot's communicator and job manager where it has none
  // (logged when refused); *created tells whether one was missing.
  bool StartMissingThreads(unsigned int printerNo, bool* created);
  // Raises the start-up time-out event for a printer.
  void RaiseStartupTimeout(unsigned int printerNo);
  // The slot's registered serial in the status store ("" when free).
  std::string RegisteredSerial(unsigned int printerNo, unsigned int* unitState = nullptr);
  // Gives the communicator its job port and releases its state monitor.
  void ReleaseCommunicator(unsigned int printerNo);
  // Makes the print queues again that a taken slot could not get.
  void RetryPendingQueues();
  // Records the slot's serial, threads and ports in its open-information record.
  void RecordSlot(unsigned int printerNo, const char* serial);
  // Creates the slot's communicator or job manager without waiting; false
  // when the slot has one already.
  bool CreateWithoutWait(unsigned int printerNo, bool usb, unsigned short usbPort);

  unsigned int m_uiDevChkInterval;
  unsigned int m_uiLpadminRealFloorMs = kLpadminRealFloorMs;
  CheckerReadyFlag m_bReadyFlag;
  bool m_bInitialize = false;
  DeviceInfo* m_pDeviceInfo = nullptr;
  CPrinterOpenInformation* m_pPrnOpenInfo = nullptr;
  CommonUtility* m_pCommonUtility = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  unsigned short m_usMainPort = 0;
  NotifierChildren* m_pNotifiers = nullptr;
  NotifierChildren* m_pOwnNotifiers = nullptr;

  char m_strPrevDevPath[kListEntries][kSerialMax + 1] = {};
  char m_strCurDevPath[kListEntries][kSerialMax + 1] = {};
  char m_strAddDevPath[kListEntries][kSerialMax + 1] = {};
  char m_Buffer[kDriverBufferSize] = {};
  char m_NewList[kListEntries][kSerialMax + 1] = {};
  // Set by a registration that registered nothing, so that its serial is
  // taken as new again on the next pass.
  bool m_bRetrySerial = false;
  // Slots whose print queue is still to be made (taken over, exchanged).
  std::atomic<bool> m_bQueuePending[kPrinterMax] = {};
  std::atomic<bool> m_bAnyQueuePending{false};

  // Start-up of a slot's threads created by a manual exchange: 1 waits for
  // the communicator, 2 for the job manager; the deadline of that wait.
  unsigned int m_uiStartStage[kPrinterMax] = {};
  nsdk::clk::Millis m_StartDeadline[kPrinterMax] = {};

  std::mutex* m_pMtxPrnInfo = nullptr;
  std::mutex m_mtxOwn;
  std::mutex& Mutex() { return m_pMtxPrnInfo ? *m_pMtxPrnInfo : m_mtxOwn; }
};
