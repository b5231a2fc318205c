// The accessor object of the shared status store and of the INI files.
//
// One object per component and thread. Every store access opens the named
// lock, takes it (with a bounded wait), copies one field or record between the
// store and the caller, releases and closes the lock. A printer number runs
// from 1 to 16; a bad one gives false without a log.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "nsdk_store_types.h"

namespace boost::interprocess {
class mapped_region;
}

class CommonUtility {
 public:
  CommonUtility();
  ~CommonUtility();
  CommonUtility(const CommonUtility&) = delete;
  CommonUtility& operator=(const CommonUtility&) = delete;

  // ---- status store: attach, slot check, initial image, offline reset ----
  bool InitializeSharedMem();
  bool ChkPrinter(unsigned int index);
  bool SetInitialValueSharedMem();
  bool SetOfflineInitialValueSharedMem(unsigned int printerNo);

  // ---- per-printer fields of strPrinterStateType ----
  bool GetPrinterId(unsigned int printerNo, unsigned int* value);
  bool SetPrinterId(unsigned int printerNo, unsigned int value);
  // The caller's buffer holds at least 255 bytes.
  bool GetPrinterName(unsigned int printerNo, char* name);
  bool SetPrinterName(unsigned int printerNo, const char* name);
  bool GetPrinterVersion(unsigned int printerNo, VQSSTR_PrinterVersion* value);
  bool SetPrinterVersion(unsigned int printerNo, const VQSSTR_PrinterVersion* value);
  bool GetUnitStatusInfo(unsigned int printerNo, VQSSTR_UnitInfo* value);
  bool SetUnitStatusInfo(unsigned int printerNo, const VQSSTR_UnitInfo* value);
  bool GetPaperInfo(unsigned int printerNo, VQSSTR_PaperInfo* value);
  bool SetPaperInfo(unsigned int printerNo, const VQSSTR_PaperInfo* value);
  bool GetPrintNumInfo(unsigned int printerNo, VQSSTR_PrintNumInfo* value);
  bool SetPrintNumInfo(unsigned int printerNo, const VQSSTR_PrintNumInfo* value);
  bool GetSetUpInfo(unsigned int printerNo, VQSSTR_SetUpInfo* value);
  bool SetSetUpInfo(unsigned int printerNo, const VQSSTR_SetUpInfo* value);
  bool SetAlarmSetting(unsigned int printerNo, unsigned int value);
  bool SetTimeUpSleep(unsigned int printerNo, unsigned int value);
  bool GetDwErrorCode(unsigned int printerNo, unsigned int* codes16);
  bool SetDwErrorCode(unsigned int printerNo, const unsigned int* codes16);
  bool GetPe(unsigned int printerNo, strPeType* value);
  bool SetPe(unsigned int printerNo, const strPeType* value);
  bool GetTransInfo(unsigned int printerNo, unsigned int* value);
  bool SetTransInfo(unsigned int printerNo, unsigned int value);
  bool GetHeetStatus(unsigned int printerNo, unsigned int* value);
  bool SetHeetStatus(unsigned int printerNo, unsigned int value);
  bool GetJamStatus(unsigned int printerNo, unsigned int* value);
  bool SetJamStatus(unsigned int printerNo, unsigned int value);
  bool GetEtcStatus(unsigned int printerNo, unsigned int* value);
  bool SetEtcStatus(unsigned int printerNo, unsigned int value);
  bool SetExecJobId(unsigned int printerNo, unsigned int value);
  bool GetFrmNumberCut(unsigned int printerNo, unsigned int* value);
  bool SetFrmNumberCut(unsigned int printerNo, unsigned int value);
  bool SetEstRemain(unsigned int printerNo, unsigned int value);
  bool SetRollWidth(unsigned int printerNo, unsigned int value);
  bool GetSortStatus(unsigned int printerNo, unsigned int* value);
  bool SetSortStatus(unsigned int printerNo, unsigned int value);
  bool SetElemStatus(unsigned int printerNo, unsigned int value);
  bool GetSdkInfo(unsigned int printerNo, unsigned int* value);
  bool SetSdkInfo(unsigned int printerNo, unsigned int value);
  bool GetMaintenanceMode(unsigned int printerNo, enmMaintenaceMode* value);
  bool SetMaintenanceMode(unsigned int printerNo, enmMaintenaceMode value);
  // The whole record, copied into this object; valid until the next call.
  strPrinterStateType* GetPrintInfo(unsigned int printerNo);

  // ---- per-printer tables ----
  bool GetPrinterConfig(unsigned int printerNo, PrinterConfig* value);
  bool SetPrinterConfig(unsigned int printerNo, const PrinterConfig* value);
  bool GetPrinterOperatingInfo(unsigned int printerNo, PrinterOperatingInfo* value);
  bool SetPrinterOperatingInfo(unsigned int printerNo, const PrinterOperatingInfo* value);
  bool SetPrinterOptionInfo(unsigned int printerNo, const PrinterOptionInfo* value);
  bool SetPrinterRollRemainInfo(unsigned int printerNo, const PrinterRollRemainInfo* value);
  bool GetPrinterSerialNo(unsigned int printerNo, unsigned char* serial32);
  bool SetPrinterSerialNo(unsigned int printerNo, const unsigned char* serial32);
  bool GetErrorList(unsigned int printerNo, unsigned int* codes16);
  bool SetErrorList(unsigned int printerNo, const unsigned int* codes16);
  bool SetFWUpdateStatus(unsigned int printerNo, const unsigned int* status);
  bool GetPrinterHold(unsigned int printerNo, PrinterHold* value);
  bool SetPrinterHold(unsigned int printerNo, const PrinterHold* value);
  bool GetPrinterHostUsers(unsigned int printerNo, PrinterHostUsers* value);
  bool SetPrinterHostUsers(unsigned int printerNo, const PrinterHostUsers* value);
  bool GetPEOrgErrorList(unsigned int printerNo, unsigned int* codes16);
  bool SetPEOrgErrorList(unsigned int printerNo, const unsigned int* codes16);

  // ---- block-wide ----
  bool GetSdkAutoChange(unsigned int* value);
  bool SetSdkAutoChange(unsigned int value);

  // ---- print-engine readiness ----
  bool IsPEReady(unsigned int printerNo);
  bool IsPESendReady(unsigned int printerNo);
  bool IsPESnapshotReady(unsigned int printerNo);
  bool IsPEPrintReady(unsigned int printerNo, bool flag);
  bool IsReserverPrintNumNotZero(unsigned int printerNo);

  // ---- INI access ----
  bool Initialize(const char* path);
  std::string GetStrIniFileValue(const char* section, const char* key);
  int GetIntIniFileValue(const char* section, const char* key);
  double GetDoubleIniFileValue(const char* section, const char* key);
  bool SetIntIniFileValue(const char* section, const char* key, int value);

  // ---- halftone type ----
  bool loadHTType(unsigned int printerNo, unsigned int sheetLength, unsigned int sheetWidth,
                  unsigned int imageQuality, unsigned int paperType, unsigned int* htType);

  // ---- error-table lookups and diagnostics ----
  // Throws the INI reader's exception when the table cannot be read.
  void ReadMessageTbl();
  // The folder of the error table's working copies: [SDKMAIN] MESSAGE_TBL_PATH
  // of QX770.INI below the root, the installation folder when it is not set.
  static std::string MessageTblFolder();
  std::uint16_t GetErrLevel(std::uint32_t code);
  bool IsErrorWithoutErrCode(std::uint16_t printerNo, std::int32_t allPrm);
  void OutputMemoryLog(const char* tag, bool flag);
  bool IsRunningOnX64();

 private:
  strSharedInfo* Shared() const { return static_cast<strSharedInfo*>(m_pBase); }
  strPrinterStateType* Slot(unsigned int printerNo) const { return &Shared()->printer[printerNo - 1]; }
  // One locked copy; `name` is the accessor's name for the error log.
  template <class F>
  bool Locked(const char* name, F&& copy);
  template <class F>
  bool SlotAccess(const char* name, unsigned int printerNo, const void* arg, F&& copy);
  bool ReadyTest(const char* name, unsigned int printerNo, const unsigned int* stops, int count, bool logStop);
  void Unmap();

  void* m_pBase = nullptr;
  std::unique_ptr<boost::interprocess::mapped_region> m_pRegion;
  // A handle of the store's lock kept open with the store's mapping (a
  // sem_t*); every access still opens the lock by its name.
  void* m_pLock = nullptr;
  strPrinterStateType m_PrintInfo;
  boost::property_tree::ptree m_ptIni;
  char m_szIniPath[259] = {};
  boost::property_tree::ptree m_ptErrTbl;
};

namespace nsdk::detail {
// Reads the output of "getconf LONG_BIT" in pieces of at most two
// characters: "32" means 32-bit, "64" or nothing means 64-bit.
bool LongBitIs64(std::FILE* out);
}
