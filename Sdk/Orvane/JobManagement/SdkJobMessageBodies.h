// Bodies of the messages that a printer's job thread receives and sends,
// all little-endian, laid out exactly as they travel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "CPrintInfo.h"

// MCD_JOB_RQ_PRNREQ (456 bytes), JobRqPrnReqSend, is defined with the print
// record that begins with it (CPrintInfo.h).

// MCD_JOB_RQ_SORTREQ and MCD_JOB_RQ_CHNGPRI (8 bytes): an order of a host.
struct JobRqChngPriSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
};
using JobRqSortReqSend = JobRqChngPriSend;
// MCD_JOB_RQ_ENDEXPRESS (8 bytes): the express order that ends.
struct JobRqEndExpressSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
};
// MCD_JOB_NT_ENDORDER (8 bytes): the order that the client ended.
struct JobNtEndOrderSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
};
// MCD_JOB_RQ_PRNCTL (8 bytes): 1 pause, 2 resume.
struct JobRqPrnCtlSend {
  std::uint32_t hPrinter;
  std::uint32_t ctrl;
};
// MCD_JOB_RQ_PRECANCEL (8 bytes).
struct JobRqPreCancelSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
};
// MCD_JOB_RQ_CANCEL (20 bytes).
struct JobRqCancelSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t printId;           // 0 = the whole order
  std::uint32_t resetForcePrint;   // 1 = drop the held force prints first
  std::uint32_t compulsionCancel;
};
// MCD_JOB_RQ_SNAP (4 bytes).
struct JobRqSnap {
  std::uint32_t hPrinter;
};
// MCD_MAIN_NT_FORCE (12 bytes): the client's answer to a paper mismatch.
struct MainNtForceSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t uiForcePrint;  // 1 print despite the mismatch
};
// MCD_MAIN_NT_PRNERR (4 bytes).
struct MainNtPrnErr {
  std::uint32_t errorKind;  // 1 for an error of level 0 to 3, 0 for levels 4 and 5
};
// MCD_JOB_NT_HEAD_CLEANING (8 bytes).
struct JobNtHeadCleaningSend {
  std::uint32_t hPrinter;
  std::uint32_t uiCleaningKind;
};
// MCD_JOB_NT_JOBDIVIDE (12 bytes).
struct JobNtJobDivideSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t printID;
};

// MCD_JOB_NT_ERRORNOTIFY (20 bytes): a copy of the print did not reach the
// printer whole (a band's send failed after its attempts).
struct JobNtErrorNotify {
  std::uint32_t result;  // the first failed send of the copy
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t printID;
  std::uint32_t notCutBefore;  // copies sent before it whose cuts the main thread has not seen
};

// MCD_JOB_NT_CMPLT (24 bytes): one copy that left the queues.
struct JobNtCmplt {
  std::uint32_t uiResultCode;   // 0 printed, 1 cancelled, 2 error or termination
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t printID;
  std::uint32_t printNumPrint;  // running count of this print's copies reported so far
  std::uint32_t printNum;       // copies asked for
};
static_assert(sizeof(JobNtCmplt) == 24);

#pragma pack(push, 1)
// MCD_USB_NT_STARTDRYMODE (6 bytes).
struct UsbNtStartDryMode {
  std::uint32_t hPrinter;
  std::uint16_t usDryTime;  // seconds
};
// MCD_MAIN_RQ_MCPREPARE as the job side raises it (19 bytes).
struct MainRqMcPrepareSend {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint8_t jobId;
  std::uint32_t RollWidth;
  std::uint16_t paperThickness;  // always 200
  std::uint16_t imageQuality;
  std::uint16_t paperKind;
};
#pragma pack(pop)
static_assert(sizeof(UsbNtStartDryMode) == 6);
static_assert(sizeof(MainRqMcPrepareSend) == 19);
static_assert(offsetof(MainRqMcPrepareSend, RollWidth) == 9);
static_assert(offsetof(MainRqMcPrepareSend, paperThickness) == 13);
static_assert(offsetof(MainRqMcPrepareSend, paperKind) == 17);

// Body lengths the job thread requires before it reads a message.
inline constexpr std::size_t kJobBodyPrnReq = sizeof(JobRqPrnReqSend);
static_assert(kJobBodyPrnReq == 456);
inline constexpr std::size_t kJobBodyCancel = sizeof(JobRqCancelSend);
inline constexpr std::size_t kJobBodyForce = sizeof(MainNtForceSend);
inline constexpr std::size_t kJobBodyJobDivide = sizeof(JobNtJobDivideSend);
inline constexpr std::size_t kJobBodyErrorNotify = sizeof(JobNtErrorNotify);
inline constexpr std::size_t kJobBodyPair = 8;  // order pairs, print control, pre-cancel, head cleaning
inline constexpr std::size_t kJobBodyWord = 4;  // snapshot, printer error

// A body word or record copied out of the received bytes.
template <class T>
T BodyAs(const unsigned char* body) {
  T value;
  std::memcpy(&value, body, sizeof value);
  return value;
}
