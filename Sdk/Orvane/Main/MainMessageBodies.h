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

// Body of MCD_MAIN_RQ_PRNREQ (440 bytes).
struct MainRqPrnReqSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t imageSourceType;  // 2 = an image file
  std::uint32_t sourceWord;
  char fileName[256];
  std::uint8_t printParam[168];  // copy count at +72, remove-image flag at +152
};
static_assert(sizeof(MainRqPrnReqSend) == 440);
static_assert(offsetof(MainRqPrnReqSend, fileName) == 16);
static_assert(offsetof(MainRqPrnReqSend, printParam) == 272);

inline constexpr std::size_t kPrintParamCopyCount = 72;
inline constexpr std::size_t kPrintParamRemoveImage = 152;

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
