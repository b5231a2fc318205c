// The printer-answer handler of the main thread: it interprets what each
// printer's USB communicator reports (online, offline and status-change
// notices, the answers to the printer-information requests), keeps the
// status store up to date, turns new cuts into cut notices to the job
// thread, turns machine and print-engine errors into events, fetches the
// printer's error list, keeps the print-engine error log, and runs the
// per-printer duties that the sequence timer calls. It has no thread of its
// own; one object serves all sixteen printers.
#pragma once

#include <functional>

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "MacAPIfunc.h"
#include "MainMessageBodies.h"
#include "SdkMainDefine.h"
#include "SdkUsbCommon.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_store_types.h"

class CommonUtility;
class CPrinterOpenInformation;
class COpenHostInformation;
class SdkMainCommon;

#pragma pack(push, 1)
// Answers of the USB side to the printer-information requests, as they
// arrive (little-endian, packed). Each begins with the result (0 success),
// a word of the USB side and, for the configuration, option, operating and
// roll answers, the word of the request.
struct UsbRsGetConfRecv {
  std::uint32_t uiResult;
  std::uint32_t uiDeviceWord;
  std::uint32_t uiRequestKind;
  // The printer's configuration in host byte order: the first 98 bytes of
  // PrinterConfig, laid out as the record (the versions not re-packed yet).
  std::uint8_t config[98];
};
struct UsbRsGetOptInfoRecv {
  std::uint32_t uiResult;
  std::uint32_t uiDeviceWord;
  std::uint32_t uiRequestKind;
  std::uint8_t OptRFIDReader;
};
struct UsbRsGetOpeInfoRecv {
  std::uint32_t uiResult;
  std::uint32_t uiDeviceWord;
  std::uint32_t uiRequestKind;
  std::uint8_t PaperKind;
  std::uint8_t PaperFit;
  std::uint32_t Counter[12];  // PaperCutNumB ... CarriageDieCount
  std::int16_t Temp[5];       // HeadTemp, EnvironmentTemp, HeadHumidity, FloorTemp, HotAirTemp
  std::int16_t Installation[3];
  std::uint32_t LifeCounter[12];  // MaintenanceTankLifeCounter ... GutterLifeCounter7
  std::uint16_t PEOffset;
};
struct UsbRsGetRollRemainInfoRecv {
  std::uint32_t uiResult;
  std::uint32_t uiDeviceWord;
  std::uint32_t uiRequestKind;
  std::uint16_t uiRollRemain[10][6];
};
struct UsbRsGetMntCatRecv {
  std::uint32_t uiResult;
  std::uint32_t uiDeviceWord;
  std::uint8_t ucMntCatRemain;
};
#pragma pack(pop)
static_assert(sizeof(UsbRsGetConfRecv) == 110);
static_assert(sizeof(UsbRsGetOptInfoRecv) == 13);
static_assert(sizeof(UsbRsGetOpeInfoRecv) == 128);
static_assert(offsetof(UsbRsGetOpeInfoRecv, Temp) == 62);
static_assert(offsetof(UsbRsGetOpeInfoRecv, LifeCounter) == 78);
static_assert(offsetof(UsbRsGetOpeInfoRecv, PEOffset) == 126);
static_assert(sizeof(UsbRsGetRollRemainInfoRecv) == 132);
static_assert(sizeof(UsbRsGetMntCatRecv) == 9);

class SdkMainPrinterCheck {
 public:
  explicit SdkMainPrinterCheck(strIniFileInfo* pIni);
  ~SdkMainPrinterCheck();
  SdkMainPrinterCheck(const SdkMainPrinterCheck&) = delete;
  SdkMainPrinterCheck& operator=(const SdkMainPrinterCheck&) = delete;

  void MemberInit();
  bool Initialize(void* pPrnOpenInfo, void* pDeviceInfo);
  // The mutex that guards the printer slots and device records (none: an
  // own one, for a checker that shares its tables with nobody).
  void SetPrnInfoMutex(std::mutex* mutex) { m_pMtxPrnInfo = mutex; }
  // Called with the printer number when a printer goes offline (the request
  // handler ends a print cancel that now gets no answer).
  void SetOfflineHook(std::function<void(unsigned int)> hook) { m_OfflineHook = std::move(hook); }
  void MessageProc(nsdk::ipc::qdata_* message, bool release);
  unsigned short GetJobPortNo(unsigned short printerNo);
  unsigned short GetUsbPortNo(unsigned short printerNo);

  // ---- duties of the sequence timer, per printer ----
  void CheckSendMCErrList(unsigned int printerNo);
  void SendUsbRqPjlFilePEVersionStart(unsigned int printerNo);
  void SendUsbRqOnlineGetInfoStart(unsigned int printerNo);
  void SendUsbRqIdleGetInfoStart(unsigned int printerNo);
  void CheckTemperatureData(unsigned int printerNo);
  void OutputTemperatureLog(unsigned int printerNo);

  // ---- temperature log and the start-up expiries ----
  void InitTemperatureLog();
  void SendTemperatureData(unsigned int printerNo);
  void AppendTemperatureLog(unsigned int printerNo);
  void InitSnapshotLog();

  // ---- online, offline and printer-information requests ----
  void Proc_UsbNtOnline(unsigned int printerNo, unsigned long length, unsigned char* body);
  void Proc_UsbNtOffline(unsigned int printerNo, unsigned long length, unsigned char* body);
  void CheckSendPrinterInfo(unsigned int printerNo);
  void SendUsbRqGetConf(unsigned int printerNo, unsigned int hPrinter);
  void SendUsbRqGetOpeInfo(unsigned int printerNo, unsigned int hPrinter);
  void SendUsbRqGetOptInfo(unsigned int printerNo, unsigned int hPrinter);
  void SendUsbRqGetMntCat(unsigned int printerNo, unsigned int hPrinter);
  void SendUsbRqGetRollRemainInfo(unsigned int printerNo, unsigned int hPrinter);
  void SendUsbRqPjlFilePEVersion(unsigned int printerNo, unsigned int hPrinter);

  // ---- configuration, option, operating, roll and cartridge answers ----
  void Proc_RsGetConf(unsigned int printerNo, unsigned long length, unsigned char* body);
  void Proc_RsGetOptInfo(unsigned int printerNo, unsigned long length, unsigned char* body);
  void Proc_RsGetOpeInfo(unsigned int printerNo, unsigned long length, unsigned char* body);
  void Proc_RsGetRollRemainInfo(unsigned int printerNo, unsigned long length, unsigned char* body);
  void Proc_RsGetMntCat(unsigned int printerNo, unsigned long length, unsigned char* body);

  // ---- status change and cuts ----
  void Proc_UsbNtChgSts(unsigned int printerNo, unsigned long length, unsigned char* body);
  void CheckFrmNumberCut(unsigned int printerNo, UsbNtChgSts& notice);
  void UpdatePrintInfo(unsigned int printerNo, UsbNtChgSts& notice);
  bool CheckUpdatePaperInfo(unsigned int printerNo, UsbNtChgSts& notice);
  void SendMainNtCut(unsigned int printerNo, MainNtCut& body);

  // ---- machine-status analysis ----
  void CheckMCError(unsigned int printerNo, UsbNtChgSts& notice);

  // ---- events, error list and notices ----
  // Raises an event of an order: its detail names the order (the handle
  // of the order's host, the order's id, the print's id, 0).
  bool RaiseEventOfOrder(unsigned int printerNo, unsigned int eventCode, const std::uint32_t detail[4]);
  bool UpdateEventAndErrList(unsigned int printerNo, unsigned int eventCode, bool occurs, enmEventFactor factor,
                             _SYSTEMTIME* time);
  bool UpdateEventList(unsigned int printerNo, unsigned int eventCode, bool occurs, enmEventFactor factor,
                       bool* changed, _SYSTEMTIME* time);
  void ClearAllEvent(unsigned short printerNo);
  void SendUsbRqErrLst(unsigned int printerNo, UsbRqErrLstSend& body, unsigned int mcStatus);
  void SendErrorNotify(unsigned int printerNo, unsigned int errorCode);
  bool SendNotify(unsigned short code, unsigned short printerNo, unsigned short port, unsigned int errorKind,
                  nsdk::ipc::Sender* sender);
  void SendJobRqPrnCtl(unsigned int printerNo, JobRqPrnCtlSend& body);
  bool SendMcdJobRqPrnCtl(unsigned short printerNo, unsigned short length, unsigned int hPrinter,
                          unsigned short port, unsigned int control);
  void EndButtonCancel(unsigned int printerNo);

  // ---- print-engine error log and the English message table ----
  void InitPESCerrorLog();
  bool GetMessageTblEn();
  bool ConvertMessageTblUnicodeToUTF8();
  std::string GetErrorID(unsigned int code);
  std::string GetMessage1(unsigned int code);
  void AppendPCSCerrorLog(unsigned int printerNo, unsigned char* serialNo, unsigned int code, _SYSTEMTIME* time);
  void AppendPCSCerrorLogWithSerialNumber(unsigned int printerNo, unsigned int code, _SYSTEMTIME* time);

  // ---- print-engine status analysis ----
  bool CheckUpdatePeType(unsigned int printerNo, strPeType& record, UsbNtChgSts& notice);
  void ConvertPEInkStatus(unsigned int printerNo, unsigned int* status, UsbNtChgSts& notice);
  unsigned int CheckPeError(unsigned int printerNo, unsigned int status, char* errorText);
  void CheckDeemedUndefinedPEError(unsigned int printerNo, _SYSTEMTIME* time, std::vector<cell>* cells);
  void CheckUndefinedPEError(unsigned int printerNo, std::vector<cell>* cells);
  void ChechHeadCleaning(unsigned int printerNo, unsigned int* oldStatus, unsigned int* newStatus);
  void SendJobNtHeadCleaning(unsigned int printerNo, unsigned int flag);
  static bool ChechPeStatus(unsigned int code, unsigned int* list);
  static bool CheckErrorDetection(unsigned int* list, unsigned int code);
  static bool JudgeDeemedUndefinedPEError(unsigned int code);
  static bool JudgeDeemedInkPEError(unsigned int code);
  static bool JudgePumpTimeoutPEError(unsigned int code);

  // The support object (the owner waits for its snapshot threads).
  SdkMainCommon* GetSdkMainCommon() { return m_pSdkMainCommon; }
  // How long an error-list request may stay unanswered before the next one
  // is allowed.
  static constexpr nsdk::clk::Millis kErrListAnswerWaitMs = 30000;

 private:
  // Slot and device record of printer 1-16; null for another number.
  CPrinterOpenInformation* Slot(unsigned int printerNo);
  DeviceInfo* Device(unsigned int printerNo);
  std::mutex& Mutex() { return m_pMtxPrnInfo ? *m_pMtxPrnInfo : m_mtxOwn; }
  // The printer handle of the open host with the lowest host number; 0 when
  // no host has the printer open. The caller holds the record lock.
  unsigned int FirstOpenHostHandle(CPrinterOpenInformation* slot);
  // One 8-byte information request to the printer's USB communicator; true when sent.
  bool SendUsbInfoRequest(unsigned int printerNo, unsigned short baseCode, unsigned int hPrinter,
                          const char* errorText);
  // A copy of the printer's record in the status store; false (logged
  // "GetPrintInfo Error ") when it cannot be read.
  bool CopyPrintInfo(unsigned int printerNo, strPrinterStateType& out);
  // The common gate of the chain starters: the printer is online, in no
  // set-up step, holds no printer status, its record can be read and the
  // chain's mark is clear. `handle`: the first open host's (0: none).
  bool ChainGate(unsigned int printerNo, bool DeviceInfo::*mark, strPrinterStateType& record, unsigned int& handle);
  void SetRequestMark(unsigned int printerNo, bool DeviceInfo::*mark, bool value);
  // The word of an online or offline notice; false (logged) for a notice
  // too short to hold it.
  bool NoticeWord(unsigned int printerNo, unsigned long length, const unsigned char* body, const char* what,
                  unsigned int& word);
  // Raises or clears the event of a print-engine status code; false (no
  // event) for a code without a table entry. `rebuild` is set when the
  // event list changed.
  bool PeStatusEvent(unsigned int printerNo, unsigned int code, bool occurs, _SYSTEMTIME* time, bool& rebuild);
  // Clears the uncap, uncap-cancel and mismatch flags of the printer's
  // device record (the caller holds the record lock).
  void ClearUncapAndMismatch(unsigned int printerNo);
  // FirstOpenHostHandle under the record lock.
  unsigned int OpenHostHandle(unsigned int printerNo);
  // The printer's firmware-update status and held printer status, under the lock.
  void ReadGates(unsigned int printerNo, bool& online, unsigned int& fwStatus, unsigned int& heldStatus);
  // The error-list permission comes back when its answer stays away too long.
  void CheckErrListAnswerWait(unsigned int printerNo);
  // Sends a message with the header of this object through a sender.
  unsigned short SendFrame(nsdk::ipc::Sender& sender, unsigned short port, unsigned short code,
                           const void* body, unsigned int length);

  unsigned short m_usMainPort;
  bool m_bInitialize;
  bool m_bErrListCheck[kPrinterMax];
  unsigned int m_uiTempCheckTime[kPrinterMax];
  unsigned int m_uiTempLogTime[kPrinterMax];
  CommonUtility* m_pCommonUtility;
  CPrinterOpenInformation* m_pPrinterOpenInfo;
  DeviceInfo* m_pDeviceInfo;
  strIniFileInfo m_strIniFileInfo;
  SdkMainCommon* m_pSdkMainCommon;
  unsigned short m_usUsbPort[kPrinterMax];
  unsigned short m_usJobPort[kPrinterMax];
  boost::property_tree::ptree m_treeMessageTblEn;
  unsigned int m_uiRemainInkC[kPrinterMax];
  unsigned int m_uiRemainInkM[kPrinterMax];
  unsigned int m_uiRemainInkY[kPrinterMax];
  unsigned int m_uiRemainInkK[kPrinterMax];
  unsigned int m_uiRemainMntCat[kPrinterMax];

  // When the error-list request now outstanding was sent (per printer).
  bool m_bErrListAwaiting[kPrinterMax];
  nsdk::clk::Millis m_ErrListSentAt[kPrinterMax];
  std::mutex* m_pMtxPrnInfo = nullptr;
  std::function<void(unsigned int)> m_OfflineHook;
  std::mutex m_mtxOwn;
};
