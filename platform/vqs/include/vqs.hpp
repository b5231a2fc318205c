// vqs.hpp - C++ helpers over the client library's C calls (vqs.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "vqs.h"

static_assert(sizeof(VQS_RegistPrinter) == 296);
static_assert(sizeof(VQS_PrinterRecord) == 836);
static_assert(offsetof(VQS_PrinterRecord, unitState) == 268);
static_assert(offsetof(VQS_PrinterRecord, sdkReserver) == 300);
static_assert(offsetof(VQS_PrinterRecord, errorCode) == 344);
static_assert(offsetof(VQS_PrinterRecord, machineStatus) == 776);
static_assert(offsetof(VQS_PrinterRecord, maintenanceMode) == 832);
static_assert(sizeof(VQS_PrintRequest) == 444);
static_assert(offsetof(VQS_PrintRequest, imageFileName) == 16);
static_assert(offsetof(VQS_PrintRequest, sheetLength) == 276);
static_assert(offsetof(VQS_PrintRequest, sheetFeedPixel) == 300);
static_assert(offsetof(VQS_PrintRequest, dpi) == 336);
static_assert(offsetof(VQS_PrintRequest, copies) == 344);
static_assert(offsetof(VQS_PrintRequest, paperType) == 352);
static_assert(offsetof(VQS_PrintRequest, autoPaperFit) == 372);
static_assert(offsetof(VQS_PrintRequest, border) == 416);
static_assert(offsetof(VQS_PrintRequest, removeImage) == 424);
static_assert(offsetof(VQS_PrintRequest, uiHtMode) == 440);
static_assert(sizeof(VQS_Margins) == 16);
static_assert(sizeof(VQS_Picture) == 64);
static_assert(offsetof(VQS_Picture, pixelWidth) == 32);
static_assert(offsetof(VQS_Picture, pixelHeight) == 36);
static_assert(sizeof(VQS_NtCmplt) == 36);
static_assert(sizeof(VQS_NtEvent) == 181);
static_assert(sizeof(VQS_NtUchng) == 16);

namespace vqs {

// A text for a result of the calls.
inline std::string ResultText(int result) {
  switch (result) {
    case VQS_OK: return "done";
    case VQS_E_NOT_OPEN: return "the library is not open";
    case VQS_E_NO_SERVER: return "the print server is not running";
    case VQS_E_TIMEOUT: return "no answer in time";
    case VQS_E_BAD_ARGUMENT: return "bad argument";
    case VQS_E_UNKNOWN_HANDLE: return "unknown printer handle";
    case VQS_E_STORE: return "the status store cannot be read";
    case VQS_E_PAGE_FILE: return "page file missing or too short";
    case VQS_E_BAD_REPLY: return "malformed reply";
    case VQS_E_RESOURCES: return "out of resources";
    case VQS_E_NO_REPLY: return "no reply yet";
    case VQS_E_NOT_SERVER:
      return "the print server's port is held by a program of another user than the print server's (the print "
             "server is not running); nothing was sent to it";
    default: break;
  }
  return result > 0 ? "refused (result " + std::to_string(result) + ")" : "error " + std::to_string(result);
}

// The library opened for the life of the object.
class Session {
 public:
  Session() : result_(vqsOpenSdk()) {}
  ~Session() {
    if (result_ == VQS_OK) vqsCloseSdk();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  int result() const { return result_; }
  bool ok() const { return result_ == VQS_OK; }

 private:
  int result_;
};

// A printer handle closed (normally) at the end of the object's life.
class Printer {
 public:
  explicit Printer(std::uint32_t printerNo) : result_(vqsOpenPrinter(printerNo, &handle_)) {}
  ~Printer() { Close(0); }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  int result() const { return result_; }
  bool ok() const { return result_ == VQS_OK; }
  std::uint32_t handle() const { return handle_; }
  int Close(std::uint32_t force) {
    if (result_ != VQS_OK || closed_) return VQS_OK;
    closed_ = true;
    return vqsClosePrinter(handle_, force);
  }

 private:
  std::uint32_t handle_ = 0;
  int result_;
  bool closed_ = false;
};

// The geometry of a print request from a converted picture record: sheet,
// image and border sizes, dpi and angle; the image file's name and size.
// The other fields are the caller's. False when the name does not fit or
// the picture was not converted.
inline bool RequestFromPicture(const VQS_Picture& picture, const char* fileName, std::uint32_t fileSize,
                               std::uint32_t extraQuarterTurns, VQS_PrintRequest& request) {
  if (picture.magic != VQS_PICTURE_MAGIC || !fileName) return false;
  std::size_t n = std::strlen(fileName);
  if (n == 0 || n >= sizeof request.imageFileName) return false;
  std::memcpy(request.imageFileName, fileName, n + 1);
  request.imageSourceParam = fileSize;
  request.sheetLength = picture.sheetLength;
  request.sheetWidth = picture.sheetWidth;
  request.sheetFeedPixel = picture.sheetFeedPixel;
  request.sheetWidthPixel = picture.sheetWidthPixel;
  request.imageFeedPixel = static_cast<std::uint32_t>(picture.pixelHeight);
  request.imageWidthPixel = static_cast<std::uint32_t>(picture.pixelWidth);
  request.imageWLeft = picture.borderLeft;
  request.imageWRight = picture.borderRight;
  request.imageWTop = picture.borderTop;
  request.imageWBottom = picture.borderBottom;
  request.dpi = picture.dpi;
  std::uint32_t turns = (picture.imageAngle >= 1 ? picture.imageAngle - 1 : 0) + extraQuarterTurns;
  request.imageAngle = turns % 4 + 1;
  return true;
}

// The bytes of a page raster of the picture: 8-bit RGB, without padding.
inline std::uint64_t RasterBytes(const VQS_Picture& picture) {
  if (picture.pixelWidth <= 0 || picture.pixelHeight <= 0) return 0;
  return static_cast<std::uint64_t>(picture.pixelWidth) * static_cast<std::uint64_t>(picture.pixelHeight) * 3u;
}

}  // namespace vqs
