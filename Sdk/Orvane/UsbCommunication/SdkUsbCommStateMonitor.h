// The state monitor of one printer: opens the printer's device once the
// communicator has been released (StartUsb), reports it online, polls its
// IEEE-1284 device ID, reports status changes and hands the printer's
// answers to the control path; it recovers or reopens a connection that
// fails and runs the close and reopen of a manual exchange.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SdkUsbCommon.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"

class CommonUtility;
class SdkUsbCommDriverIF;
class SdkUsbCommCtrlTransfer;

class SdkUsbCommStateMonitor {
 public:
  SdkUsbCommStateMonitor(unsigned int printerNo, DeviceIdDeque* devIdDq, CommonUtility* comUtility,
                         unsigned short mainPort, UsbStartCondition* start, SdkUsbCommCtrlTransfer* ctrl);
  ~SdkUsbCommStateMonitor();
  SdkUsbCommStateMonitor(const SdkUsbCommStateMonitor&) = delete;
  SdkUsbCommStateMonitor& operator=(const SdkUsbCommStateMonitor&) = delete;

  bool GetStMoniStatus() const { return m_running.load(); }
  void SetUsbRcvPort(unsigned int port);
  void SetUSBDevicePath(const unsigned char* path);
  void joinThread();
  void SetCloseFlag(bool flag) { m_closeFlag = flag; }
  void SetOpenFlag(bool flag) { m_openFlag = flag; }
  void SetReqChkConnStop();
  void SetReqChkConnStart();
  // Has the device ID polled at once instead of at the end of the current
  // interval: a command just went out and its answer is awaited. While
  // printing the interval is long (GetDeviceIDIntervalPrinting), and the
  // communicator takes no band until the answer has come.
  void PollNow();

  // The [SDKUSB] settings as read (ms, except the retry method).
  unsigned int GetConnCheckIntervalMs() const { return m_uiMcNotifyReqInterval; }
  unsigned int GetDeviceIdIntervalMs() const { return m_uiGetDeviceIDInterval; }
  unsigned int GetDeviceIdIntervalPrintingMs() const { return m_uiGetDeviceIDIntervalPrinting; }
  unsigned int GetSleepTimeMs() const { return m_uiSleepTime; }
  unsigned int GetRetryMethod() const { return m_uiRetryMethod; }

  // Device-ID parsing, usable on its own: fills the head from the text
  // (`text` holds `textLen` bytes, not necessarily terminated) and returns
  // the offset of the MC block inside the text, or -1 when the device ID is
  // incomplete or malformed.
  static long GetDataParam(const char* text, std::size_t textLen, tag_PcMcRsGetDevId_Head* head);
  // Converts the MC block's multi-byte fields from big-endian in place.
  static void SetMcData(tag_StatusCommon* mc);
  // True when a compared status field differs.
  static bool isChangePrinterStatus(const tag_PcMcRsGetDevId_Head& oldHead, const tag_StatusCommon& oldMc,
                                    const tag_PcMcRsGetDevId_Head& head, const tag_StatusCommon& mc);

 private:
  void runThread();
  void thMain();
  void IniRead();
  bool ReadDevicePath(char* out256);
  // Sleeps `ms` system milliseconds, ending early on the stop flag; false
  // when stopped.
  bool SleepUnlessStopped(nsdk::clk::Millis ms);
  // The wait between two polls while online: `ms`, ended early by the stop
  // flag or by PollNow; true when PollNow ended it.
  bool WaitForNextPoll(nsdk::clk::Millis ms);
  unsigned int ConnectError(unsigned int msgCode);
  void SendReqChkConn();
  void SndUsbNtOnline(bool openFlag);
  void SndUsbNtOffline(bool closeFlag);
  void SndUsbNtError(unsigned int code);
  void SendPrintCancelRes(unsigned int hPrinter);
  void SendUncapCancelRes(unsigned int hPrinter);
  void SendCancelRes(unsigned short code, unsigned int hPrinter);
  void SendSdkMain(unsigned short code, unsigned char* body, unsigned int length, bool threadText);
  unsigned short GetUsbRcvPort();
  unsigned int GetDevMcCmd();
  bool CheckPrnStatus(const tag_PcMcRsGetDevId_Head& head, const tag_StatusCommon& mc);
  void SendChgStsRes(const tag_PcMcRsGetDevId_Head& head, const tag_StatusCommon& mc, unsigned short forcePrint);

  unsigned int m_uiPrinterNo;
  std::unique_ptr<std::thread> m_thread;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::mutex m_stopMutex;
  std::condition_variable m_stopCond;
  bool m_pollNow = false;  // guarded by m_stopMutex
  std::atomic<unsigned short> m_uiUsbRcvPort{0};
  unsigned short m_uiMainPort;
  SdkUsbCommDriverIF* m_clsDriverIF;
  tag_PcMcRsGetDevId_Head m_lastHead{};
  tag_StatusCommon m_lastMc{};
  std::uint8_t m_OldSeqID = 0;
  std::uint32_t m_OldMessageID = 0;
  // The force-print value that the last status-change notice carried.
  bool m_forcePrintReported = false;
  unsigned short m_lastForcePrint = 0;
  SdkUsbCommCtrlTransfer* m_pCtrl;
  nsdk::ipc::Sender m_mainSender;
  nsdk::ipc::Sender m_selfSender;
  std::uint16_t m_dumpCount = 0;
  char m_szDevicePath[256] = {};
  std::mutex m_pathMutex;
  std::atomic<bool> m_closeFlag{false};
  std::atomic<bool> m_openFlag{false};
  unsigned int m_uiMcNotifyReqInterval = 5000;
  unsigned int m_uiGetDeviceIDInterval = 100;
  unsigned int m_uiGetDeviceIDIntervalPrinting = 500;
  unsigned int m_uiSleepTime = 5000;
  unsigned int m_uiRetryMethod = 0;
  UsbStartCondition* m_pStart;
  CommonUtility* m_clsComUtlty;  // the communicator's accessor (not used here)
  std::unique_ptr<CommonUtility> m_ownUtility;  // this thread's own accessor
  DeviceIdDeque* m_pDevIdDq;
};
