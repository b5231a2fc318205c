// Message bodies that the main-side records read or fill.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MacAPIfunc.h"

// What raised an event.
enum enmEventFactor : std::uint32_t {
  EventFactor_None = 0,
  EventFactor_MCErrList = 1,  // the printer's machine error list
  EventFactor_PEStatus = 2,   // the print-engine status
  EventFactor_Sdk = 3,        // the server itself (time-outs, mismatches, snapshots)
};

// Little-endian words inside message bodies.
namespace le {
inline std::uint32_t U32(const unsigned char* body, std::size_t offset) {
  const unsigned char* p = body + offset;
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint16_t U16(const unsigned char* body, std::size_t offset) {
  return static_cast<std::uint16_t>(body[offset] | (body[offset + 1] << 8));
}
inline void PutU32(unsigned char* body, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) body[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void PutU16(unsigned char* body, std::size_t offset, std::uint16_t v) {
  body[offset] = static_cast<unsigned char>(v);
  body[offset + 1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace le

#pragma pack(push, 1)
// Body of MCD_MAIN_NT_EVENT (181 bytes).
struct MainNtEvent {
  std::uint32_t hPrinter;
  std::uint32_t printerNo;
  char deviceName[129];
  std::uint32_t eventId;
  _SYSTEMTIME localTime;
  std::uint32_t eventCode;
  std::uint32_t kind;  // 1 raised, 2 cleared
  std::uint8_t detail[16];
};
#pragma pack(pop)
static_assert(sizeof(MainNtEvent) == 181);
static_assert(offsetof(MainNtEvent, eventId) == 137);
static_assert(offsetof(MainNtEvent, localTime) == 141);
static_assert(offsetof(MainNtEvent, eventCode) == 157);
static_assert(offsetof(MainNtEvent, kind) == 161);
static_assert(offsetof(MainNtEvent, detail) == 165);

// Body of MCD_MAIN_RQ_CANCEL (16 bytes).
struct MainRqCancelSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t printId;           // 0: the whole order
  std::uint32_t compulsionCancel;  // not 0: the order may be another host's of the printer
};
static_assert(sizeof(MainRqCancelSend) == 16);

// Body of MCD_MAIN_RQ_PRNREQ (444 bytes; a client that sends the older 440
// bytes asks for halftone mode 0).
struct MainRqPrnReqSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t imageSourceType;  // 2 = an image file
  std::uint32_t sourceWord;
  char fileName[256];
  std::uint8_t printParam[168];  // copy count at +72, remove-image flag at +152
  std::uint32_t uiHtMode;        // halftone mode
};
static_assert(sizeof(MainRqPrnReqSend) == 444);
static_assert(offsetof(MainRqPrnReqSend, fileName) == 16);
static_assert(offsetof(MainRqPrnReqSend, printParam) == 272);
static_assert(offsetof(MainRqPrnReqSend, uiHtMode) == 440);

// The shortest print request that is served (without the halftone mode).
inline constexpr std::size_t kMainRqPrnReqMinSize = 440;
inline constexpr std::size_t kPrintParamCopyCount = 72;
inline constexpr std::size_t kPrintParamRemoveImage = 152;

// Body of MCD_JOB_RQ_PRNREQ to the job thread (456 bytes): the handle,
// priority, order id and print id, the request from its image source type on
// without the remove-image flag, and the time of sending.
namespace job_prnreq {
inline constexpr std::size_t kSize = 456;
inline constexpr std::size_t kHandle = 0;
inline constexpr std::size_t kPriority = 4;
inline constexpr std::size_t kOrderId = 8;
inline constexpr std::size_t kPrintId = 12;
inline constexpr std::size_t kFromSourceType = 16;  // request bytes 8-423 land at 16-431
inline constexpr std::size_t kAfterRemoveFlag = 432;  // request bytes 428-443 land at 432-447
inline constexpr std::size_t kRequestTime = 448;      // i64 seconds since 1970
// A client's print: the client's rights follow (nsdk::ident, 16 bytes).
inline constexpr std::size_t kClientRights = 456;
}  // namespace job_prnreq

// Unit information of one printer as the handlers read it.
struct VQSINFO_UALLPRN {
  std::uint32_t allPrm;  // unit state
  std::uint32_t reserve;
};

// Kinds of the printer-state admission check.
enum ChkRcvCnd_PStateType : std::uint32_t {
  PSTATE_ONLINE = 0,   // refused when offline
  PSTATE_STARTED = 1,  // refused when booting or offline
};

#pragma pack(push, 1)
// Body of MCD_USB_RQ_ERRLST (8 bytes; the USB side reads none of it).
struct UsbRqErrLstSend {
  std::uint32_t hPrinter;
  std::uint32_t reserve;
};
// Body of MCD_JOB_RQ_PRNCTL (8 bytes).
struct JobRqPrnCtlSend {
  std::uint32_t hPrinter;
  std::uint32_t uiControl;  // 1 pause, 2 resume
};
// Body of MCD_MAIN_NT_PRNERR (4 bytes).
struct MainNtPrnErr {
  std::uint32_t uiErrorKind;  // 1 error (levels 0-3), 0 warning (levels 4 and 5)
};
// Body of MCD_MAIN_NT_CUT (4 bytes, always 0).
struct MainNtCut {
  std::uint32_t reserve;
};
#pragma pack(pop)
static_assert(sizeof(UsbRqErrLstSend) == 8);
static_assert(sizeof(JobRqPrnCtlSend) == 8);
static_assert(sizeof(MainNtPrnErr) == 4);
static_assert(sizeof(MainNtCut) == 4);
