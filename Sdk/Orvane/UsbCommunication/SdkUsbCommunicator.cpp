#include "SdkUsbCommunicator.h"

#include <vector>

#include "nsdk_log.h"
#include "nsdk_names.h"

SdkUsbCommunicator::SdkUsbCommunicator(unsigned int printerNo) : m_uiPrinterNo(printerNo) {}
SdkUsbCommunicator::~SdkUsbCommunicator() = default;

void SdkUsbCommunicator::Main() {
  nsdk::ipc::Receiver receiver(nsdk::names::UsbReceiverName(m_uiPrinterNo).c_str());
  nsdk::ipc::ReceiverHost host(&receiver);
  bool open = host.Run();
  if (!open) NSDK_LOGF(error, "[%d] USB receiver could not be opened", m_uiPrinterNo);
  m_usPort = open ? receiver.getPort() : 0;

  unsigned short mainPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
  nsdk::ipc::header_ header;
  header.src = m_usPort;
  header.cmd = nsdk::ipc::CodeForPrinter(MCD_USB_NT_STARTUP, m_uiPrinterNo);
  header.len = 4;
  unsigned char body[4] = {0, 0, 0, 0};
  if (mainPort == 0 || m_MainSender.Send(mainPort, header, body) != 0)
    NSDK_LOGF(error, "[%d] MCD_USB_NT_STARTUP not sent", m_uiPrinterNo);
  if (!open) return;

  // Only this process's own threads talk to the USB side.
  while (!m_bStop) {
    nsdk::ipc::header_ h;
    bool internal = false;
    if (!receiver.readHeader(h, 1000, internal)) continue;
    std::vector<unsigned char> msg(h.len + 1u, 0);
    receiver.readBody(msg.data(), h.len);
    if (!internal) {
      NSDK_LOGF(error, "[%d] message 0x%04x from outside the process ignored", m_uiPrinterNo, h.cmd);
      continue;
    }
    if ((h.cmd & MCD_MASK) == MCD_USB_NT_THTERM) break;
    NSDK_LOGF(debug, "[%d] message 0x%04x not handled here", m_uiPrinterNo, h.cmd);
  }
}
