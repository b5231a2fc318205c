#include "SdkMainMessageReceive.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CPrinterOpenInformation.h"
#include "CommonMethod.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainExit.h"
#include "SdkMainMessageTbl.h"
#include "SdkUsbCommDriverIF.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

using nsdk::ipc::qdata_;

namespace {
unsigned int ReadU32(const unsigned char* p) {
  return static_cast<unsigned int>(p[0]) | (static_cast<unsigned int>(p[1]) << 8) |
         (static_cast<unsigned int>(p[2]) << 16) | (static_cast<unsigned int>(p[3]) << 24);
}
void WriteU32(unsigned char* p, unsigned int v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
}  // namespace

SdkMainMessageReceive::SdkMainMessageReceive(strIniFileInfo* pIni) {
  strIniFileInfo zero{};
  const strIniFileInfo& s = pIni ? *pIni : zero;
  m_uiDevChkInterval = s.uiDevChkInterval;
  m_uiPrintNumMax = s.uiPrintNumMax;
  m_uiCancelBotton = s.uiCancelBotton;
  m_uiLongPrnMsg = s.uiLongPrnMsg;
  m_dLongPrnLength = s.dLongPrnLength;
  std::memcpy(m_sPjlFileName, s.sPjlFileName, sizeof m_sPjlFileName);
  m_sPjlFileName[sizeof m_sPjlFileName - 1] = '\0';
  m_uiNotUseGetPrinterInfo = s.uiNotUseGetPrinterInfo;
  m_uiOffLineNoticeOnce = s.uiOffLineNoticeOnce;
}

SdkMainMessageReceive::~SdkMainMessageReceive() {
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
}

bool SdkMainMessageReceive::Initialize(void* pPrnOpenInfo, void* pDeviceInfo) {
  m_pPrnOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  m_bInitialize = InitializeComponentLinks(pPrnOpenInfo, pDeviceInfo, "PrnOpenInfo is Null ", m_pCommonUtility,
                                           m_usMainPort, m_pSdkMainCommon, nsdk::log::Prefix(__FILE__, __func__));
  return m_bInitialize;
}

void SdkMainMessageReceive::MessageProc(qdata_* message, bool release) {
  if (!HasMessageAndBody(message, nsdk::log::Prefix(__FILE__, __func__))) return;
  unsigned short code = message->header.cmd;
  unsigned short masked = code & MCD_MASK;
  if (masked == MCD_MAIN_NT_FORCETERM) {
    // Close every open device and end the process at once.
    delete[] message->body;
    delete message;
    EndOrvaneProcess(0);
  }
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    return;
  }
  NSDK_LOGF(info, "Message Code = 0x%04x", code);
  NSDK_LOGF(debug, "uiDataLen = %d uiPrintNo = %d uiMsgCode = 0x%x", message->header.len, (code >> 8) & 0xF, masked);
  switch (masked) {
    case MCD_MAIN_RQ_PRNOPEN:
      RqPrnOpen(message);
      break;
    default:
      NSDK_LOGF(debug, "no handler for 0x%04x here", masked);
      break;
  }
  if (release) {
    delete[] message->body;
    delete message;
  }
}

void SdkMainMessageReceive::RqPrnOpen(qdata_* message) {
  unsigned short port = message->header.src;
  unsigned int printerNo = 0;
  unsigned int result = 1;
  unsigned int handle = 0;
  COpenHostInformation* host = nullptr;
  if (message->header.len < 8) {
    NSDK_LOGF(error, "short open request. len = %d", message->header.len);
  } else {
    printerNo = ReadU32(message->body) & 0xFFFF;
    char name[256] = {};
    if (printerNo < 1 || printerNo > kPrinterMax || !m_pCommonUtility->GetPrinterName(printerNo, name)) {
      NSDK_LOGF(error, "GetPrinterName error. printerNo = %d", printerNo);
    } else if (port == 0) {
      NSDK_LOG(error, "no reply port");
    } else {
      std::lock_guard<std::mutex> g(Mutex());
      CPrinterOpenInformation& slot = m_pPrnOpenInfo[printerNo - 1];
      for (unsigned int h = 0; h < kHostMax && !host; ++h) {
        COpenHostInformation* candidate = slot.GetOpenHostInfo(h);
        if (candidate && candidate->GetHostDllPort() == 0) {
          NSDK_LOGF(info, "Open uiHostNo=%d", h + 1);
          host = candidate;
        }
      }
      if (host) {
        host->RegisteredOpenHostInformation(port);
        handle = host->GetPrinterHandle();
        result = 0;
      } else {
        NSDK_LOGF(error, "OpenHost connection over. printerNo = %d", printerNo);
      }
    }
  }
  if (!SdkMainMessageTbl::GetInstance()->GetInitFlag()) result = 1;
  bool sent;
  if (host) {
    sent = SendMcdMainRsPrnOpen(result, handle, port, host->GetSender());
  } else {
    nsdk::ipc::Sender temporary;
    sent = SendMcdMainRsPrnOpen(result, handle, port, temporary);
  }
  if (!sent) NSDK_LOGF(error, "Send error. isOk = %d", 0);
}

bool SdkMainMessageReceive::SendMcdMainRsPrnOpen(unsigned int result, unsigned int handle, unsigned short dstPort,
                                                 nsdk::ipc::Sender& sender) {
  unsigned char body[8];
  WriteU32(body, result);
  WriteU32(body + 4, handle);
  unsigned short rc =
      CommonMethod::SendSocketMessage(m_usMainPort, body, sizeof body, dstPort, MCD_MAIN_RS_PRNOPEN, sender);
  if (handle != 0) ChangeMsgSequence(handle, 1, MCD_MAIN_RS_PRNOPEN);
  return rc == 0;
}

void SdkMainMessageReceive::ChangeMsgSequence(unsigned int printerHandle, unsigned int state, unsigned short replyCode) {
  unsigned int pno = printerHandle >> 28;
  unsigned int host = printerHandle & 0x0FFFFFFFu;
  if (!m_pDeviceInfo || pno >= kPrinterMax || host < 1 || host > kHostMax) {
    NSDK_LOGF(error, "bad printer handle 0x%08x", printerHandle);
    return;
  }
  std::lock_guard<std::mutex> g(Mutex());
  DeviceInfo& d = m_pDeviceInfo[pno];
  bool waiting = d.SeqStatus[host - 1] >= 2;
  bool sideReply = replyCode == MCD_MAIN_RS_PREPAREPRINT || replyCode == MCD_MAIN_RS_MCPREPARE ||
                   replyCode == MCD_MAIN_RS_CHECK_ORDER || replyCode == MCD_MAIN_RS_SNAP;
  if (waiting && sideReply) return;
  d.SeqStatus[host - 1] = state;
  d.SeqTimer[host - 1] = 0;
}

void SdkMainMessageReceive::CheckMismatchEventSend(unsigned int printerNo) {
  if (!m_pDeviceInfo || printerNo < 1 || printerNo > kPrinterMax) return;
  std::lock_guard<std::mutex> g(Mutex());
  DeviceInfo& d = m_pDeviceInfo[printerNo - 1];
  if (!d.bMismatchEventHeld) return;
  if (d.uiMismatchInfo[0] == 0 || d.uiMismatchInfo[1] == 0) {
    d.bMismatchEventHeld = false;
    return;
  }
}

void SdkMainMessageReceive::SendMcdJobRqPreCancelAfterCleaningJob(unsigned int printerNo) {
  if (!m_pDeviceInfo || printerNo < 1 || printerNo > kPrinterMax) return;
}
