#include "SdkJobManagement.h"

#include <vector>

#include "nsdk_log.h"
#include "nsdk_names.h"

void SdkJobManagement::Main() {
  nsdk::ipc::Receiver receiver(nsdk::names::JobReceiverName(m_uiPrinterNo).c_str());
  nsdk::ipc::ReceiverHost host(&receiver);
  bool open = host.Run();
  if (!open) NSDK_LOGF(error, "[%d] job receiver could not be opened", m_uiPrinterNo);
  m_usPort = open ? receiver.getPort() : 0;

  // 0: started, 1: start-up failed.
  unsigned short mainPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
  nsdk::ipc::header_ header;
  header.src = m_usPort;
  header.cmd = nsdk::ipc::CodeForPrinter(MCD_JOB_NT_STARTUP, m_uiPrinterNo);
  header.len = 4;
  unsigned char body[4] = {static_cast<unsigned char>(open ? 0 : 1), 0, 0, 0};
  if (mainPort == 0 || m_MainSender.Send(mainPort, header, body) != 0)
    NSDK_LOGF(error, "[%d] MCD_JOB_NT_STARTUP not sent", m_uiPrinterNo);
  if (!open) return;

  while (!m_bStop) {
    nsdk::ipc::header_ h;
    bool internal = false;
    if (!receiver.readHeader(h, 1000, internal)) continue;  // the polling duties come here
    std::vector<unsigned char> msg(h.len + 1u, 0);
    receiver.readBody(msg.data(), h.len);
    if (!internal) {
      NSDK_LOGF(error, "[%d] message 0x%04x from outside the process ignored", m_uiPrinterNo, h.cmd);
      continue;
    }
    NSDK_LOGF(debug, "[%d] message 0x%04x not handled here", m_uiPrinterNo, h.cmd);
  }
}
