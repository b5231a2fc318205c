// The main side's support object: each main-side component and every
// printer slot keeps one. It derives and announces a printer's unit state,
// keeps the pending events and the public error list (with error
// suppression from ErrorSuppressDef.ini), keeps the small per-printer state
// files, decides which set-up steps are due, sends notices to a printer's
// job and USB threads, and collects snapshots of the logs.
//
// It keeps no printer state of its own: everything lives in the status
// store, in the printer slots and in the device table it was given.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CPendingEventInformation.h"
#include "CommonUtility.h"
#include "MacAPIfunc.h"
#include "MainMessageBodies.h"
#include "SdkMainSnapshotStore.h"
#include "nsdk_ipc.h"

class CPrinterOpenInformation;
class SdkMainMessageTbl;
struct DeviceInfo;
struct strIniFileInfo;

#pragma pack(push, 1)
// Body of MCD_MAIN_NT_UCHNG (16 bytes).
struct MainNtUchng {
  std::uint32_t hPrinter;
  std::uint32_t printerId;
  std::uint32_t reserve;
  std::uint16_t uiNewState;
  std::uint16_t uiOldState;
};
// Body of MCD_MAIN_NT_SALLIDLOK (4 bytes, always 0).
struct MainNtSallIdlOk {
  std::uint32_t reserve;
};
#pragma pack(pop)
static_assert(sizeof(MainNtUchng) == 16);
static_assert(sizeof(MainNtSallIdlOk) == 4);

enum enmErrorOutputCheckKind : std::uint32_t {
  enmErrorOutputCheckKind_Maintenance = 0,
};

enum enmSdkClosingProcess : std::uint32_t {
  enmSdkClosingProcess_Start = 0,
  enmSdkClosingProcess_Complete = 1,
};

// Snapshot request event, sent only to hosts in maintenance mode.
inline constexpr std::uint32_t ECD_MAIN_SNAPSHOT = 0x50210040u;
// Mismatch event.
inline constexpr std::uint32_t ECD_MAIN_MISMATCH = 0x50210001u;

// The most serious code of the record's public error list (the lowest table
// level below 10; the first of equal levels); 0 when none.
unsigned int GetMostSeriousError(strPrinterStateType* record, SdkMainMessageTbl* table);

class SdkMainCommon {
 public:
  SdkMainCommon();
  ~SdkMainCommon();
  SdkMainCommon(const SdkMainCommon&) = delete;
  SdkMainCommon& operator=(const SdkMainCommon&) = delete;

  // Keeps both tables, opens the status store, loads the error table (its
  // reader's exception for a missing or broken table goes to the caller),
  // reads ErrorSuppressDef.ini and looks up the main receiver's port. Every
  // step runs; true when all succeeded.
  bool Initialize(void* pPrnOpenInfo, void* pDeviceInfo);

  // The lock that guards the printer slots and the device table; the
  // snapshot threads take it around their reads and event updates. Set once
  // by the owner of the tables (none: no locking).
  static void SetRecordMutex(std::mutex* mutex);

  std::uint16_t GetMainPort() const { return m_usMainPort; }
  CommonUtility* GetCommonUtility() { return m_pCommonUtility.get(); }

  // ---- unit state ----
  bool CheckPrinterState(strPrinterStateType* record, unsigned int& newState, unsigned int printerNo);
  void UpdatePrinterState(unsigned int printerNo);
  bool IsMismatch(unsigned short printerNo);
  void SendMainNtUchng(unsigned int printerNo, MainNtUchng& body);
  void SendMainNtSALLIDLOK(unsigned int printerNo, MainNtSallIdlOk& body);
  bool IsRequestDisable(unsigned short code, unsigned int printerNo, unsigned int mcStatus);

  // ---- events and the public error list ----
  bool UpdateEventList(unsigned int printerNo, CPrinterOpenInformation* record, unsigned int eventCode, bool occurs,
                       enmEventFactor factor, void* message, _SYSTEMTIME* time, bool* changed);
  // The same without a message; `changed` is always written.
  bool UpdateEventList(unsigned int printerNo, unsigned int eventCode, bool occurs, enmEventFactor factor,
                       _SYSTEMTIME* time, bool& changed);
  bool UpdatePublicErrList(unsigned int printerNo, CPrinterOpenInformation* record, _SYSTEMTIME* time);
  bool SendEventNtMsg(unsigned int printerNo, unsigned int eventCode, bool occurs, _SYSTEMTIME* time);
  bool CheckErrorOutput(unsigned int printerNo, unsigned int eventCode, enmErrorOutputCheckKind kind);
  bool ClearPendingEventInfo(unsigned int printerNo);
  unsigned int GetErrorListCount(unsigned int printerNo);

  // ---- error suppression ----
  // (Re)reads ErrorSuppressDef.ini; a missing or broken file leaves no
  // suppression (logged). Initialize calls it.
  void ReadErrorSuppressDef();
  unsigned int GetSuppressCondErrorCodes(unsigned int eventCode, unsigned int rows[4][10]);
  bool IsSuppresError(unsigned int eventCode, unsigned int count, unsigned int* pendingCodes, bool* drop);

  // ---- printer state files ----
  void CreateTempAutoExchangeFile(unsigned int printerNo);
  void DeleteTempAutoExchangeFile(unsigned int printerNo);
  bool CheckTempAutoExchangeFile(unsigned int printerNo);
  void WriteRegisterTimingFile(unsigned int printerNo, long time);
  long ReadRegisterTimingFile(unsigned int printerNo);
  bool CheckRegisterTimingFile(unsigned int printerNo, strIniFileInfo* settings);
  void DeleteRegisterTimingFile(unsigned int printerNo);
  // Copies the printer's serial number into `out` (32 bytes, zero-filled by
  // the caller). False when it cannot be determined, or when it is not fit
  // for a file name ([A-Za-z0-9._-], at most 31 characters, not "." or "..").
  bool GetPrinterSerialNo(unsigned int printerNo, unsigned char* out);
  void ReadRemainInitialTempFile(unsigned int printerNo, unsigned* cyan, unsigned* magenta, unsigned* yellow,
                                 unsigned* black, unsigned* mntCat);
  void WriteRemainInitialTempFile(unsigned int printerNo, unsigned cyan, unsigned magenta, unsigned yellow,
                                  unsigned black, unsigned mntCat);
  void OutputConsumablesExchangesFile(unsigned int printerNo, const char* name, unsigned previous, unsigned current,
                                      unsigned threshold);

  // ---- set-up decisions and notices to the printer threads ----
  bool CheckExecuteFWUpdate(unsigned int printerNo, strIniFileInfo* settings, unsigned chkKind, unsigned backupKind);
  // Tells the printer's job thread whether a firmware update is under way.
  void SetProcessFWUpdateFlag(unsigned int printerNo, bool flag);
  void SendNtClosingProcess(unsigned int printerNo, enmSdkClosingProcess state);
  bool CheckExecuteClosingProcess(unsigned int printerNo, unsigned mcStatus);
  bool SendUsbRqPjlFileReadInk(unsigned int printerNo, strIniFileInfo* settings);
  void SetInkMode(unsigned int printerNo, unsigned inkType);
  void SendNtExecHeadCleaning(unsigned int printerNo);
  bool CheckOccurError(unsigned int printerNo);
  bool CheckExecuteApp(unsigned int printerNo);
  // Registers (occurs) or clears the event code in the printer's pending
  // events and, when that changed the list, rebuilds its public error list.
  bool UpdateEventAndErrList(unsigned int printerNo, unsigned int eventCode, bool occurs, enmEventFactor factor,
                             _SYSTEMTIME* time);
  void SendNtChangeDryModeParam(unsigned int printerNo);
  void SendNtStartDryMode(unsigned int printerNo);
  void SendNtEndDryMode(unsigned int printerNo);

  // ---- snapshots ----
  void MakeSnapShotLog(unsigned int printerNo, std::string name, _SYSTEMTIME& time);
  void MakeSnapShotLogThread(unsigned int printerNo, std::string name, _SYSTEMTIME& time);
  bool CreateDlgWindow(unsigned int printerNo, int* pid);
  void DestroyDlgWindow(unsigned int printerNo, int pid);
  void SdkSnapshotThread(std::string folder, std::string month, std::atomic<bool>* done);
  bool CheckCollectFile(const std::string& fileName, const std::string& month);
  void FarmwareSnapshotThread(unsigned int printerNo, const char* folder, std::atomic<bool>* done);
  bool MaintenanceSnapshot(unsigned int printerNo, const char* folder);
  bool CheckMaintenanceMode(unsigned int printerNo);
  bool WriteSnapshotReqFile(unsigned int printerNo, const char* folder);
  bool CallTavelinForSnapshot(unsigned int printerNo, const char* folder, int* pid);
  bool GetMaintenanceAplPath(char* buffer, unsigned long size);
  // PRINTERS.INI [PRINTERnn] DevName ("" when missing).
  std::string ReadDevName(unsigned int printerNo);

  // How much one snapshot copies of the logs and all snapshots may hold
  // (SdkMainSnapshotStore.h); the defaults unless changed (tests).
  void SetSnapshotBounds(const orvane::snapshot::Bounds& bounds) { m_snapshotBounds = bounds; }

  // Snapshot threads still running on this object (the owner waits for 0
  // before it deletes the object).
  int RunningSnapshots() const { return m_iSnapshots.load(); }
  // How an owner lets its object go: once its snapshot threads have ended
  // (waited for a while) it is deleted; one whose threads still run is kept,
  // since freeing it under them would be worse than keeping it. The pointer
  // is cleared either way.
  static void Release(SdkMainCommon*& common);

  // The sender of what the main thread's objects send to printer p's USB
  // side (usb) or job thread: one each for the whole process, whichever
  // object sends. One connection keeps the frames in the order they were
  // sent (a cut told before an error is seen before it); a sender of each
  // object's own would also keep one more connection to every printer
  // thread it ever told something, long after it did.
  static nsdk::ipc::Sender& PrinterThreadSender(unsigned int printerNo, bool usb);

 private:
  // Slot of printer 1-16 in the slot table it was given; null otherwise.
  CPrinterOpenInformation* Slot(unsigned int printerNo);
  DeviceInfo* Device(unsigned int printerNo);
  // Printer handle of the first host slot whose handle is not 0.
  std::uint32_t FirstHandle(CPrinterOpenInformation* slot);
  // One 4-byte notice to the printer's USB (usb=true) or job thread.
  // `sep` joins the message name and the rest of its log texts.
  void SendHandleNotice(unsigned int printerNo, bool usb, unsigned short baseCode, const char* name, const char* sep,
                        bool logSuccess);

  void* m_pPrinterOpenInfo = nullptr;
  void* m_pDeviceInfo = nullptr;
  std::unique_ptr<CommonUtility> m_pCommonUtility;
  boost::property_tree::ptree m_ptErrorSuppressDef;
  std::uint16_t m_usMainPort = 0;
  std::atomic<int> m_iSnapshots{0};
  orvane::snapshot::Bounds m_snapshotBounds;
};
