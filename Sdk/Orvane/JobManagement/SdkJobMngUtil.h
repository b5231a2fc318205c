// The job side's outlet for messages: one per printer, shared by the job
// thread and the pipeline's threads. Every message that the printer's job
// side sends is built and sent here, with the job receiver's port as the
// header's source and the printer number - 1 in bits 8-11 of the code.
//
// The main and USB ports are looked up again by name while they are 0 and
// after a send to them failed, so a receiver that comes back on a new port
// is found; the own port is fixed.
#pragma once

#include <atomic>
#include <cstdint>

#include "nsdk_ipc.h"

struct JobRqPrnReqSend;
struct JobRqPrnCtlSend;
struct JobRqChngPriSend;
struct JobRqEndExpressSend;
struct JobRqSnap;
struct JobNtCmplt;
class CPrintInfo;

class SdkJobMngUtil {
 public:
  // Destination numbers of SendMsg; any other number means the main thread.
  static constexpr unsigned short kToMain = 0;
  static constexpr unsigned short kToUsb = 1;
  static constexpr unsigned short kToJob = 2;

  SdkJobMngUtil(unsigned int ownPort, unsigned int mainPort, unsigned int usbPort, unsigned int printerNo);
  ~SdkJobMngUtil() = default;
  SdkJobMngUtil(const SdkJobMngUtil&) = delete;
  SdkJobMngUtil& operator=(const SdkJobMngUtil&) = delete;

  // Sends `length` bytes of `body` with the finished `code`; 0 sent, 1 not.
  int SendMsg(unsigned short code, const char* body, unsigned short length, unsigned short destination);

  int StartUpNotifySent(std::uint32_t status);
  int JobRsPrnReqRecieveSent(const JobRqPrnReqSend* request, std::uint32_t result);
  int JobRsSortReqRecieveSent(const JobRqChngPriSend* request, std::uint32_t result);
  int JobRsPrnCtlRecieveSent(const JobRqPrnCtlSend* request, std::uint32_t result);
  int JobRsChngPriRecieveSent(const JobRqChngPriSend* request, std::uint32_t result);
  int JobRsEndExpressRecieveSent(const JobRqEndExpressSend* request, std::uint32_t result);
  int JobRsSnapSent(const JobRqSnap* request, std::uint32_t result);
  // Body: result, handle, printing-print-cancelled flag.
  int JobRsCancelRecieveSent(std::uint32_t hPrinter, std::uint32_t result, bool printingCancelled);
  int JobRsPreCancelRecieveSent(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t result);
  // Zero-fills the record and takes handle, order, print and copies from
  // the print (a null print leaves it zero).
  void JobNtCmpltParamInit(const CPrintInfo* print, JobNtCmplt* record);
  int JobNtCmpltSent(const JobNtCmplt* record);
  int JobNtErrorSent(std::uint32_t errorCode);
  int JobNtMismatchSent(const CPrintInfo* print);
  int ExecuteJobDivideSent(std::uint32_t hPrinter);
  int EndJobDivideSent(std::uint32_t hPrinter);
  int MCRedyNTSent(std::uint32_t hPrinter, std::uint32_t orderId, std::uint8_t jobId, std::uint32_t rollWidth,
                   std::uint32_t imageQuality, std::uint32_t paperKind);
  int MCStartDryModeSent(std::uint32_t hPrinter, std::uint32_t dryTime);

  unsigned int GetPrinterNo() const { return m_uiPrinterNo; }
  unsigned short GetMainPort() const { return m_usMainPort.load(); }
  unsigned short GetUsbPort() const { return m_usUsbPort.load(); }

 private:
  unsigned short Code(unsigned short base) const {
    return nsdk::ipc::CodeForPrinter(base, m_uiPrinterNo);
  }
  // The port of a destination, looked up again when it is 0 or stale.
  unsigned short DestinationPort(unsigned short destination);
  // A sender's common steps: the start log, the send, the failure or end log.
  int Sent(const char* name, unsigned short base, const void* body, unsigned short length,
           unsigned short destination);
  // An 8-byte reply to the main thread: result, printer handle.
  int ReplySent(const char* name, unsigned short base, std::uint32_t result, std::uint32_t hPrinter);

  unsigned int m_uiPrinterNo;
  unsigned short m_usOwnPort;
  std::atomic<unsigned short> m_usMainPort;
  std::atomic<unsigned short> m_usUsbPort;
  std::atomic<bool> m_bMainStale{false};
  std::atomic<bool> m_bUsbStale{false};
  // Destroyed in the order own, USB, main.
  nsdk::ipc::Sender m_MainSender;
  nsdk::ipc::Sender m_UsbSender;
  nsdk::ipc::Sender m_OwnSender;
};
