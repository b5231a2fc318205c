// One print (one copy of one print request) in a printer's job queues.
//
// The first 456 bytes are the job thread's print request as the main thread
// sent it (MCD_JOB_RQ_PRNREQ); the rest is the job side's own bookkeeping.
// Some request words carry two names: the one the job side uses and the one
// the image pipeline uses for the same word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nsdk_identity.h"

// Four margins of a print request, in the request's order.
struct PrintMargin {
  std::uint32_t left;
  std::uint32_t right;
  std::uint32_t top;
  std::uint32_t bottom;
};

// Body of MCD_JOB_RQ_PRNREQ, 456 bytes, little-endian.
struct JobRqPrnReqSend {
  std::uint32_t hPrinter;
  std::uint32_t priority;  // 2 = express
  std::uint32_t orderId;
  std::uint32_t printID;
  std::uint32_t imageSourceType;  // 1 memory object, 2 image file
  union {
    std::uint32_t imageSourceParam;
    std::uint32_t imageFileSize;
  };
  char imageFileName[256];
  // The 42 print-parameter words.
  std::uint32_t printParam0;
  union {
    std::uint32_t printSizeA;
    std::uint32_t sheetFeed;  // 0.1 mm along the image's vertical axis
  };
  union {
    std::uint32_t printSizeB;
    std::uint32_t sheetWidth;  // 0.1 mm along the image's horizontal axis
  };
  PrintMargin yohaku;  // blank margins, 0.1 mm
  std::uint32_t sheetFeedPixel;
  std::uint32_t sheetWidthPixel;
  std::uint32_t imageFeedPixel;
  std::uint32_t imageWidthPixel;
  std::uint32_t kerarePixel;
  PrintMargin imageW;  // border margins, pixels at dpi
  std::uint32_t dpi;
  std::uint32_t printParam17;
  union {
    std::uint32_t copies;
    std::uint32_t copyCount;
  };
  std::uint32_t printParam19;
  std::uint32_t paperType;     // 1 = any paper
  std::uint32_t imageAngle;    // 1 = 0, 2 = 90, 3 = 180, 4 = 270 degrees
  std::uint32_t imageQuality;  // 2 = high quality with banding control
  std::uint32_t printColorSpace;
  std::uint32_t releaseMode;
  std::uint32_t autoPaperFit;    // 1 = fit the image to the paper
  std::uint32_t cutNumber;       // 1 = one cut between prints
  std::uint32_t resoConvMethod;  // 1 B-spline, 2 nearest neighbour, 3 none
  union {
    std::uint32_t colorAdjustMode;
    std::uint32_t driverPrint;  // 1 = a print of the printer-driver path
  };
  std::int32_t brightness;
  std::int32_t contrast;
  std::int32_t saturation;
  std::int32_t cyan;
  std::int32_t magenta;
  std::int32_t yellow;
  std::int32_t colorSpace;
  std::uint32_t border;         // driver prints: 2 = with border
  std::uint32_t fullBleedMode;  // borderless driver prints: 1 auto expand, 2 retain size
  std::uint32_t gammaMode;
  union {
    std::uint32_t calibMode;
    std::uint32_t cmmSpecial;
  };
  std::uint32_t printParam40;
  union {
    std::uint32_t htMode;
    std::uint32_t uiHtMode;  // 0 as defined, 1 force 0, 2 force 2
  };
  std::int64_t requestTime;
};
static_assert(sizeof(JobRqPrnReqSend) == 456);
static_assert(offsetof(JobRqPrnReqSend, printParam0) == 280 && offsetof(JobRqPrnReqSend, dpi) == 344 &&
              offsetof(JobRqPrnReqSend, releaseMode) == 376 && offsetof(JobRqPrnReqSend, htMode) == 444 &&
              offsetof(JobRqPrnReqSend, requestTime) == 448);

class CPrintInfo : public JobRqPrnReqSend {
 public:
  std::uint32_t forcePrint;  // 1 = print despite a paper mismatch
  std::uint32_t jobStart;
  std::uint32_t jobEnd;
  std::uint32_t status;
  std::uint32_t htType;
  bool cancelFlag;
  // Image errors of this print so far (the job side's count; a print that
  // fails a third time is given up).
  std::uint32_t imageErrors;
  // Not 0: a band of this copy did not reach the printer (the first failed
  // send). The copy was reported ended in error when that was known; it
  // stays in its place only to take the cut the printer may still make of
  // what it got, which is then no print, and leaves every queue silently.
  std::uint32_t transferFailed;
  std::int64_t transferFailedAt;  // when it was ended (the system's steady clock, ms)
  // Who asked for the print: its image is read with these rights
  // (nsdk::ident::GetRights; all zero: the server's own).
  unsigned char clientRights[nsdk::ident::kRightsRecordSize];

  nsdk::ident::Rights ClientRights() const { return nsdk::ident::GetRights(clientRights, sizeof clientRights); }
};

// Whether `r` is a print of the order `orderId` of printer handle `hPrinter`.
inline bool SameOrder(const CPrintInfo* r, std::uint32_t hPrinter, std::uint32_t orderId) {
  return r && r->hPrinter == hPrinter && r->orderId == orderId;
}
