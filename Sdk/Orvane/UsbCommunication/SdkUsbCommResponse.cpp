// The replies that the USB side owes for an answered control request, built
// from the printer's MC block and its payload, and the two replies sent
// without asking the printer.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "SdkUsbCommCtrlTransfer.h"
#include "SdkUsbCommunicator.h"
#include "nsdk_log.h"

using namespace orvane::usb;

namespace {

constexpr unsigned int kMcrsMax = 64488;
constexpr std::size_t kErrListSize = 54;
constexpr unsigned int kErrListMax = 12;

struct Payload {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
};

// The bytes after the 30-byte status part of the MC block, up to the end of
// the device-ID data held in the record.
Payload PayloadOf(const unsigned char* deviceId, const tag_StatusCommon* mc) {
  Payload p;
  if (!deviceId || !mc) return p;
  std::size_t L = Be16(deviceId);
  if (L == 0 || L > kDeviceIdSize) L = kDeviceIdSize;
  const auto* m = reinterpret_cast<const unsigned char*>(mc);
  if (m < deviceId || m >= deviceId + kDeviceIdSize) return p;
  const std::size_t start = static_cast<std::size_t>(m - deviceId) + sizeof(tag_StatusCommon);
  p.data = deviceId + start;
  p.length = L > start ? L - start : 0;
  return p;
}

void SwapU32(unsigned char* p) {
  std::uint32_t v = Be32(p);
  std::memcpy(p, &v, 4);
}
void SwapU16(unsigned char* p) {
  std::uint16_t v = Be16(p);
  std::memcpy(p, &v, 2);
}

}  // namespace

void SdkUsbCommunicator::SendBlockRes(unsigned short code, unsigned int answer, unsigned int hPrinter,
                                      const unsigned int* echoed, const unsigned char* payload, std::size_t blockLen,
                                      std::size_t payloadLen) {
  std::vector<unsigned char> body((echoed ? 12 : 8) + blockLen, 0);
  PutLe32(body.data(), answer);
  PutLe32(body.data() + 4, hPrinter);
  std::size_t off = 8;
  if (echoed) {
    PutLe32(body.data() + 8, *echoed);
    off = 12;
  }
  // A payload shorter than the block leaves the rest zero.
  if (payload) std::memcpy(body.data() + off, payload, std::min(blockLen, payloadLen));
  unsigned char* block = body.data() + off;
  switch (code) {
    case MCD_USB_RS_GETCONF:
      for (int o : {32, 36, 40, 64}) SwapU32(block + o);
      for (int o : {76, 86, 88, 90, 92, 94, 96}) SwapU16(block + o);
      break;
    case MCD_USB_RS_GETOPEINFO:
      for (int o = 2; o <= 46; o += 4) SwapU32(block + o);
      for (int o = 50; o <= 64; o += 2) SwapU16(block + o);
      for (int o = 66; o <= 110; o += 4) SwapU32(block + o);
      SwapU16(block + 114);
      break;
    case MCD_USB_RS_GETROLLREMAININFO:
      for (int o = 0; o < 120; o += 2) SwapU16(block + o);
      break;
    default: break;
  }
  SendSdkMainTh(code, body.data(), static_cast<unsigned int>(body.size()));
}

void SdkUsbCommunicator::ResponseExecute(unsigned int hPrinter, const unsigned char* deviceId,
                                         const tag_StatusCommon* mc, const tag_PcMcRsGetDevId_Head*, unsigned int code,
                                         unsigned int echoed, bool delivered) {
  const std::uint32_t id = mc->MessageID;
  const unsigned int masked = code & MCD_MASK;
  const Payload pl = PayloadOf(deviceId, mc);
  NSDK_LOGF(debug, "chkMsgId 1 = (%08x)", id & 0x10000000u);
  if (id & 0x10000000u) {
    if (id == 0x90010001u) SendMainRes(hPrinter, mc, MCD_USB_RS_ENDMNT);
    else if (id == 0x90010000u) SendMainRes(hPrinter, mc, MCD_USB_RS_STAMNT);
    else {
      NSDK_LOGF(debug, "Length = (0x%08x)", static_cast<unsigned int>(Be16(deviceId)));
      SendMcCmdRes(hPrinter, mc, static_cast<unsigned int>(pl.length + 4));
    }
    return;
  }
  NSDK_LOGF(debug, "chkMsgId 2 = (%08x)", id);
  // A cancel whose command never reached the printer has failed; its made-up
  // answer carries the failure instead of success.
  const unsigned int cancelResult = delivered ? 0 : mc->MessageAns;
  switch (id) {
    case MC_RES_NOTHING: break;
    case MC_RES_CMD_ACK: NSDK_LOG(debug, "Ack Received"); break;
    case 0x80010002:
      SendCancelRes(masked == MCD_USB_RQ_UNCAPCANCEL ? MCD_USB_RS_UNCAPCANCEL : MCD_USB_RS_PRINTCANCEL, hPrinter,
                    cancelResult);
      break;
    case 0x80010003:
      if (masked == MCD_USB_RQ_CLEANINGCUTPOS) SendCleaningCutPosRes(hPrinter, mc);
      else NSDK_LOG(trace, "Called Cut Response.");
      break;
    case 0x80010005: SendErrListRes(0, mc, pl.length); break;
    case 0x80010006: SendPwSaveRetRes(hPrinter, mc); break;
    case 0x80010009:
    case 0x8001000A: break;
    case 0x8001000B:
      if (masked == MCD_USB_RQ_SETDETAIL) SendPrnDetlRes(hPrinter, mc);
      break;
    case 0x8001000C: SendPaperInfoRes(hPrinter, mc); break;
    case 0x80010015: SendGetConfRes(hPrinter, mc, echoed, pl.length); break;
    case 0x80010016: SendGetOpeRes(hPrinter, mc, echoed, pl.length); break;
    case 0x8001001C: SendGetRollRemainRes(hPrinter, mc, echoed, pl.length); break;
    case 0x80010022: SendGetOptRes(hPrinter, mc, echoed, pl.length); break;
    case 0x80010025: SendMntCatRem(hPrinter, mc); break;
    default: NSDK_LOGF(debug, "Receive MessageID(%08x) Throw away", id); break;
  }
}

namespace {
const tag_StatusCommon* Mc(const void* p) { return static_cast<const tag_StatusCommon*>(p); }
const unsigned char* PayloadStart(const void* mc) {
  return static_cast<const unsigned char*>(mc) + sizeof(tag_StatusCommon);
}
}  // namespace

void SdkUsbCommunicator::SendPaperInfoRes(unsigned int hPrinter, const void* mc) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendPaperInfoRes() start");
  SendBlockRes(MCD_USB_RS_SETLEFT, Mc(mc)->MessageAns, hPrinter, nullptr, nullptr, 0, 0);
}

void SdkUsbCommunicator::SendPrnDetlRes(unsigned int hPrinter, const void* mc) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendPrnDetlRes() start");
  SendBlockRes(MCD_USB_RS_SETDETAIL, Mc(mc)->MessageAns, hPrinter, nullptr, nullptr, 0, 0);
}

void SdkUsbCommunicator::SendPwSaveRetRes(unsigned int hPrinter, const void* mc) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendPwSaveRetRes() start");
  unsigned char body[8] = {};
  PutLe32(body, hPrinter);
  PutLe32(body + 4, Mc(mc)->MessageAns);
  SendSdkMainTh(MCD_USB_RS_PSAVERET, body, sizeof body);
}

void SdkUsbCommunicator::SendCleaningCutPosRes(unsigned int hPrinter, const void* mc) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendCleaningCutPosRes() start");
  unsigned char body[8] = {};
  PutLe32(body, Mc(mc)->MessageAns);
  PutLe32(body + 4, hPrinter);
  SendSdkJobTh(MCD_USB_RS_CLEANINGCUTPOS, body, sizeof body);
}

void SdkUsbCommunicator::SendMntCatRem(unsigned int hPrinter, const void* mc) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendMntCatRem() start");
  unsigned char body[9] = {};
  PutLe32(body, Mc(mc)->MessageAns);
  PutLe32(body + 4, hPrinter);
  body[8] = PayloadStart(mc)[0];
  SendSdkMainTh(MCD_USB_RS_GETMNTCAT, body, sizeof body);
}

void SdkUsbCommunicator::SendErrListRes(unsigned int, const void* mc, std::size_t payloadLen) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendErrListRes() start");
  const unsigned char* p = PayloadStart(mc);
  unsigned char body[kErrListSize] = {};
  PutLe32(body, Mc(mc)->MessageAns);
  unsigned int count = payloadLen >= 1 ? p[0] : 0;
  if (count > kErrListMax) {
    NSDK_LOGF(info, "ErrorCount %d -> 12", count);
    count = kErrListMax;
  }
  // Only codes that the payload really holds are taken.
  const std::size_t present = payloadLen >= 2 ? (payloadLen - 2) / 4 : 0;
  if (count > present) count = static_cast<unsigned int>(present);
  body[4] = static_cast<unsigned char>(count);
  body[5] = payloadLen >= 2 ? p[1] : 0;
  for (unsigned int i = 0; i < count; ++i) PutLe32(body + 6 + 4 * i, Be32(p + 2 + 4 * i));
  SendSdkMainTh(MCD_USB_RS_ERRLST, body, sizeof body);
}

void SdkUsbCommunicator::SendGetConfRes(unsigned int hPrinter, const void* mc, unsigned int echoed,
                                        std::size_t payloadLen) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendGetConfRes() start");
  SendBlockRes(MCD_USB_RS_GETCONF, Mc(mc)->MessageAns, hPrinter, &echoed, PayloadStart(mc), 98, payloadLen);
}

void SdkUsbCommunicator::SendGetOpeRes(unsigned int hPrinter, const void* mc, unsigned int echoed,
                                       std::size_t payloadLen) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendGetOpeRes() start");
  SendBlockRes(MCD_USB_RS_GETOPEINFO, Mc(mc)->MessageAns, hPrinter, &echoed, PayloadStart(mc), 116, payloadLen);
}

void SdkUsbCommunicator::SendGetOptRes(unsigned int hPrinter, const void* mc, unsigned int echoed,
                                       std::size_t payloadLen) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendGetOptRes() start");
  SendBlockRes(MCD_USB_RS_GETOPTINFO, Mc(mc)->MessageAns, hPrinter, &echoed, PayloadStart(mc), 1, payloadLen);
}

void SdkUsbCommunicator::SendGetRollRemainRes(unsigned int hPrinter, const void* mc, unsigned int echoed,
                                              std::size_t payloadLen) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendGetRollRemainRes() start");
  SendBlockRes(MCD_USB_RS_GETROLLREMAININFO, Mc(mc)->MessageAns, hPrinter, &echoed, PayloadStart(mc), 120,
               payloadLen);
}

void SdkUsbCommunicator::SendMainRes(unsigned int hPrinter, const void* mc, unsigned short baseCode) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendMainRes() start");
  SendBlockRes(baseCode, Mc(mc)->MessageAns, hPrinter, nullptr, nullptr, 0, 0);
}

void SdkUsbCommunicator::SendMcCmdRes(unsigned int hPrinter, const void* mc, unsigned int n) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendMcCmdRes() start");
  try {
    if (n > kMcrsMax) n = kMcrsMax;
    if (n < 4) n = 4;
    std::vector<unsigned char> body(std::size_t{n} + 13, 0);
    PutLe32(body.data(), hPrinter);
    PutLe32(body.data() + 4, Mc(mc)->MessageAns);
    PutLe32(body.data() + 8, n);
    PutBe32(body.data() + 12, Mc(mc)->MessageID);
    std::memcpy(body.data() + 16, PayloadStart(mc), n - 4);
    SendSdkMainTh(MCD_USB_NT_MCRS, body.data(), static_cast<unsigned int>(body.size()));
  } catch (const std::exception& e) {
    NSDK_LOG(error, e.what());
    UsbCommonMethod::SendUsbErr(14, m_uiUsbRcvPort, m_uiMainPort, m_uiPrinterNo, m_mainSender);
  }
}

void SdkUsbCommunicator::SendCancelRes(unsigned short code, unsigned int hPrinter, unsigned int result) {
  NSDK_LOGF(trace, "SdkUsbCommunicator::SendCancelRes() start code=0x%04x", code);
  // The worker's wait ends before the reply goes out.
  if (m_pCtrlTransfer) m_pCtrlTransfer->SetCancelWaitEnd();
  SendBlockRes(code, result, hPrinter, nullptr, nullptr, 0, 0);
}

void SdkUsbCommunicator::SendErrListTimeout(unsigned int) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendErrListTimeout() start");
  unsigned char body[kErrListSize] = {};
  PutLe32(body, 1);
  SendSdkMainTh(MCD_USB_RS_ERRLST, body, sizeof body);
}

void SdkUsbCommunicator::SendPsavRetTimeout(unsigned int hPrinter) {
  NSDK_LOG(trace, "SdkUsbCommunicator::SendPsavRetTimeout() start");
  unsigned char body[8] = {};
  PutLe32(body, hPrinter);
  SendSdkMainTh(MCD_USB_RS_PSAVERET, body, sizeof body);
}
