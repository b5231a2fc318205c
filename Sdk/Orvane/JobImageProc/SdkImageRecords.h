// The plain records of a printer's image pipeline: the geometry of a print,
// the paper definition of a printer job, a band on its way through the three
// band threads, a piece of printer data for the transfer thread, and the
// parameters of a printer job. All are zeroed when made; their users rely on
// the zero value of every field they do not set.
//
// Units: positions and sizes on the paper in 0.1 mm; request sizes in pixels
// at the request's dpi; printer pixels at 1200 dpi (2400 along the feed with
// banding control).
#pragma once

#include <cstdint>

class SdkBandData;

#pragma pack(push, 1)

struct PointU32 {
  std::uint32_t x;
  std::uint32_t y;
};

// Margins turned into printer orientation.
struct TurnedMargin {
  std::uint32_t top;
  std::uint32_t left;
  std::uint32_t right;
  std::uint32_t bottom;
};

// The geometry of one print, copied whole into every band of the print.
struct InnerBand {
  std::uint32_t fuchiAri;  // 1 = with border
  double dpiRatio;
  std::uint32_t angle;     // 0, 90, 180, 270
  TurnedMargin imageW;     // request pixels
  TurnedMargin yohaku;     // 0.1 mm
  std::uint32_t paperSize;                      // band width, printer pixels, multiple of 16
  std::uint32_t paperSizeBoundaryAdjustBefore;  // printable width before rounding up
  std::uint32_t imageWide, imageLength;         // request pixels, printer orientation
  std::uint32_t sheetWide, sheetLength;         // request pixels, printer orientation
  PointU32 printSize;                           // printer pixels: width, height in lines
  PointU32 convImageSize;                       // printer pixels after scaling
  double ratioX, ratioY, magRaito;
  std::uint32_t bytePerLine;       // paperSize x 3
  std::uint32_t byteImagePerLine;  // convImageSize.x x 3
  std::uint32_t buffSkipTop;       // image lines skipped at the top
  std::int32_t buffOffsetLeft;     // bytes
  std::uint32_t buffOffsetRight;   // bytes
  std::uint32_t buffOffsetTop;     // lines
  std::uint32_t buffOffsetBtm;     // lines
  std::uint32_t prevYohaku;        // blank lines after the previous print
  std::int32_t cutPos1, cutPos2;   // 0.1 mm on the roll; 0 = no cut
  struct {
    PointU32 printSize;  // 0.1 mm: actual sheet width and length
    struct {
      std::uint32_t top, bottom, left, right;
    } yohaku;
  } cut;
  std::int32_t kerareTop;        // 0.1 mm
  std::uint32_t startPosBefore;  // 0.1 mm
  std::int32_t startPos, endPos; // 0.1 mm
  std::uint32_t kerareWidth;     // printer pixels
  std::uint32_t jobNumber, jobStart;
  std::uint32_t koma, printNum, printNumPrint, forcePrint, prevHPrinter, prevOrderId, prevPrintID;
};

#pragma pack(pop)

// The paper definition of the current printer job (PaperDefine.ini and the
// printer's small-sheet halftone type).
struct PaperDefineParam {
  std::uint32_t cmmType = 0;
  std::uint32_t cmmTypeNormal = 0;
  std::uint32_t cmmTypeBandingCtrl = 0;
  std::uint32_t htTypeNormal = 0;
  std::uint32_t htTypeNormalSmall = 2;
  std::uint32_t htTypeBandingCtrl = 0;
  std::uint32_t htSizeMode = 0;  // 0 small sheet, 1 larger sheet, 2 image quality 2
  std::uint32_t gammaType = 1;
  std::uint32_t paperType = 0;
  char gammaNameSRGB[256] = {};
  char gammaNameAdobeRGB[256] = {};
  char gammaNamePhotoColor[256] = {};
};

// One band of a print's image. Its buffers belong to it; a copy inside a
// SendBandBase shares the pointers but owns none of them.
struct BandInfo {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t printID;
  std::uint32_t bandNo;    // from 1 within a printer job
  std::uint16_t cutState;  // 0 none; 1 or 2 on the first band of a print
  std::int32_t cutPos1;
  std::int32_t cutPos2;
  unsigned char* rgbData;
  std::uint16_t* grayPlane[3];
  unsigned char* inkPlane[4];  // K, C, M, Y
  std::uint32_t inkPlaneSize[4];
  SdkBandData* bandData;  // not owned
  std::uint32_t isLast;   // 1 = the USB side reports the print it remembered
  InnerBand innerBand;
  std::uint32_t lineCount;
  std::uint32_t printLength;  // 0.1 mm
};

// A piece of printer data for the transfer thread.
struct SendBandBase {
  // kSendReady: ready to send, its data (if any) in `data`. kSendJobStart:
  // the PJL start of a printer job, queued by the sequence worker ahead of
  // the job's bands; its printer data is already held under a unit of the
  // band semaphore in band.bandData (owned by the record until it is sent).
  static constexpr std::uint16_t kSendReady = 1;
  static constexpr std::uint16_t kSendJobStart = 2;
  std::uint16_t kind;
  BandInfo band;  // all zero for data without a band
  std::uint32_t dataSize;
  unsigned char* data;  // owned (new[]) until the transfer worker hands it on
};

// The parameters of one printer job for the print-resource library and the
// PJL builder.
struct ParamData {
  std::uint8_t planeTable[4];
  std::uint8_t mechPlaneCount;
  std::uint32_t mechSpecA;
  std::uint32_t mechSpecB;
  std::uint8_t mechPlaneTable[8];
  std::uint32_t imageWidth;
  std::uint32_t printWidth;
  std::uint32_t resolutionX;
  std::uint32_t resolutionY;
  std::uint32_t pageOptionI;
  std::uint32_t prmConditionOutput;
  std::uint32_t qualityMode;
  std::uint32_t kerare;  // 0.1 mm
  char jobName[1024];
  std::uint32_t imageQuality;
  std::uint32_t htType;
  std::uint32_t bandingControlHQ;
};
