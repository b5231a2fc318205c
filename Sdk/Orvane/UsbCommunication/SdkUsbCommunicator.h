// The USB communicator of one printer: its thread serves the printer's USB
// receiver "NSDK_IPC_USB%x" and announces itself to the main thread.
#pragma once

#include <atomic>
#include <memory>

#include "nsdk_ipc.h"

class SdkUsbCommunicator {
 public:
  explicit SdkUsbCommunicator(unsigned int printerNo);
  ~SdkUsbCommunicator();
  SdkUsbCommunicator(const SdkUsbCommunicator&) = delete;
  SdkUsbCommunicator& operator=(const SdkUsbCommunicator&) = delete;

  // Thread body: opens the receiver, sends MCD_USB_NT_STARTUP to the main
  // receiver and serves messages until the termination notice or Stop.
  void Main();
  // Makes Main return after its current wait (tests, shut-down).
  void Stop() { m_bStop = true; }

  // The port of the printer's job receiver, for the USB side's notices.
  void SetJobPort(unsigned short port) { m_usJobPort = port; }
  // Releases the state monitor: the device may be opened now.
  void StartUsb() { m_bStartUsb = true; }
  bool IsUsbStarted() const { return m_bStartUsb.load(); }
  unsigned short GetPort() const { return m_usPort.load(); }

 private:
  unsigned int m_uiPrinterNo;
  std::atomic<unsigned short> m_usPort{0};
  std::atomic<unsigned short> m_usJobPort{0};
  std::atomic<bool> m_bStartUsb{false};
  std::atomic<bool> m_bStop{false};
  nsdk::ipc::Sender m_MainSender;
};
