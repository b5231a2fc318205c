// The client-request handler of the main thread. The sequencer hands it
// every admitted message; it answers the client or passes the request on to
// the printer's job thread or USB communicator.
#pragma once

#include <mutex>

#include "SdkMainDefine.h"
#include "nsdk_ipc.h"

class CommonUtility;
class CPrinterOpenInformation;
class SdkMainCommon;
class SdkMainDeviceCheck;

class SdkMainMessageReceive {
 public:
  explicit SdkMainMessageReceive(strIniFileInfo* pIni);
  ~SdkMainMessageReceive();
  SdkMainMessageReceive(const SdkMainMessageReceive&) = delete;
  SdkMainMessageReceive& operator=(const SdkMainMessageReceive&) = delete;

  bool Initialize(void* pPrnOpenInfo, void* pDeviceInfo);
  // The mutex that guards the printer slots and device records.
  void SetPrnInfoMutex(std::mutex* mutex) { m_pMtxPrnInfo = mutex; }
  void SetDeviceCheck(SdkMainDeviceCheck* pDeviceCheck) { m_pDeviceCheck = pDeviceCheck; }

  // Handles one message by its masked code; releases it when `release`.
  void MessageProc(nsdk::ipc::qdata_* message, bool release);

  // Sets the sequence state of the handle's host after a reply to it.
  // A reply to a side request that was admitted while the host waits for
  // another answer (prepare-print, print-engine prepare, order check,
  // snapshot) leaves that wait alone.
  void ChangeMsgSequence(unsigned int printerHandle, unsigned int state, unsigned short replyCode = 0);

  // Duties of the sequence timer.
  void CheckMismatchEventSend(unsigned int printerNo);
  void SendMcdJobRqPreCancelAfterCleaningJob(unsigned int printerNo);

 private:
  void RqPrnOpen(nsdk::ipc::qdata_* message);
  // Power-save return, printer change, snapshots and job notices
  // (SdkMainMessageReceiveDevice.cpp).
  void RqPsaveRet(nsdk::ipc::qdata_* message);
  void RsPsaveRet(nsdk::ipc::qdata_* message);
  void RqSetAutoChng(nsdk::ipc::qdata_* message);
  void RqPrnManuChng(nsdk::ipc::qdata_* message);
  void RqSnap(nsdk::ipc::qdata_* message);
  void RsSnap(nsdk::ipc::qdata_* message);
  void NtPDriverChk(nsdk::ipc::qdata_* message);
  void NtExecuteDivideJob(nsdk::ipc::qdata_* message);
  void NtEndDivideJob(nsdk::ipc::qdata_* message);
  bool SendMcdMainRsPrnOpen(unsigned int result, unsigned int handle, unsigned short dstPort, nsdk::ipc::Sender& sender);
  // The printer's answers to the server's own PJL files
  // (SdkMainMessageReceivePjlResult.cpp).
  void NtPjlfrs(nsdk::ipc::qdata_* message);
  void NtPjlfrsFromMain(unsigned int printerNo, unsigned long long length, const unsigned char* body,
                        nsdk::ipc::qdata_* message);
  bool NtPjlfrsReadInk(unsigned int printerNo, const char* text);

 public:
  // The answer as text: what follows RESULT=" decoded from hexadecimal pairs
  // (up to a double quote or a form feed and line feed), or the answer
  // unchanged when it has no such key. `out` holds length + 1 bytes.
  static void NtPjlfrsConvertData(unsigned long long length, const char* raw, char* out);
  // Position of the first `key` in the NUL-terminated `text`; -1 when none.
  static long long SearchStringData(const char* text, const char* key);

 private:

  unsigned int m_uiDevChkInterval;
  unsigned int m_uiPrintNumMax;
  unsigned int m_uiCancelBotton;
  unsigned int m_uiLongPrnMsg;
  double m_dLongPrnLength;
  char m_sPjlFileName[256];
  unsigned int m_uiNotUseGetPrinterInfo;
  unsigned int m_uiOffLineNoticeOnce;

  bool m_bInitialize = false;
  CPrinterOpenInformation* m_pPrnOpenInfo = nullptr;
  DeviceInfo* m_pDeviceInfo = nullptr;
  CommonUtility* m_pCommonUtility = nullptr;
  SdkMainCommon* m_pSdkMainCommon = nullptr;
  SdkMainDeviceCheck* m_pDeviceCheck = nullptr;
  std::mutex* m_pMtxPrnInfo = nullptr;
  std::mutex m_mtxOwn;  // used when no shared mutex was given
  unsigned short m_usMainPort = 0;

  std::mutex& Mutex() { return m_pMtxPrnInfo ? *m_pMtxPrnInfo : m_mtxOwn; }
};
