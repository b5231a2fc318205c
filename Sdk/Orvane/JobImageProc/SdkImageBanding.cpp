// The image banding of the sequence worker: each print's image is pulled
// line by line through the conversion adapter, placed into printer-wide
// lines and assembled into bands of 192 lines, with white lines for the gap
// between prints and the top and bottom feed; each finished band is
// gray-balanced and queued for the library-call worker.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CommonUtility.h"
#include "SdkImageCIPIf.h"
#include "SdkImageGrayBallanceIf.h"
#include "SdkImageSequenceWorker.h"
#include "SdkImageUtil.h"
#include "SdkJobImageProcAPI.h"
#include "nsdk_log.h"
#include "nsdk_store_types.h"

namespace {

constexpr std::uint32_t kOffline = 6;  // VQSINFO_SALLOFFLN

// Writes n bytes of `value` pattern (3 bytes a pixel) at byte `at` of a line
// of `lineBytes` bytes, only where it lies inside the line.
void PutPixels(unsigned char* line, std::int64_t lineBytes, std::int64_t at, int pixels, const std::uint8_t rgb[3]) {
  for (int p = 0; p < pixels; ++p)
    for (int c = 0; c < 3; ++c) {
      const std::int64_t i = at + 3 * p + c;
      if (i >= 0 && i < lineBytes) line[i] = rgb[c];
    }
}

}  // namespace

std::uint32_t SdkImageSequenceWorker::convToPixelU(std::uint32_t value, std::uint32_t dpi) {
  return static_cast<std::uint32_t>(std::llround(static_cast<double>(value) * dpi / 25.4 / 10.0));
}

std::uint32_t SdkImageSequenceWorker::AddFuchi(CPrintInfo* print) {
  NSDK_LOGF(debug, "[%d] Start", m_parentInfo->printerNo);
  if (!print) return 1;
  return AddOffsetFeed(print, m_innerBand.prevYohaku);
}

std::uint32_t SdkImageSequenceWorker::AddOffsetFeed(CPrintInfo* print, std::uint32_t lines) {
  if (!print) return 1;
  if (lines == 0) return 0;
  const std::uint32_t bytes = m_innerBand.bytePerLine;
  auto* line = new (std::nothrow) unsigned char[bytes ? bytes : 1];
  if (!line) {
    Report(print, kErrMemory);
    NSDK_LOGF(error, "[%d] Image Temporary allocate Fail", m_parentInfo->printerNo);
    return 1;
  }
  std::memset(line, 0xFF, bytes);
  for (std::uint32_t i = 0; i < lines; ++i) {
    if (Stopping()) break;
    BandInfo* band = nullptr;
    if (AddImage(1, line, &band) != 0) break;
    if (band) {
      SetBandInfo(print, band);
      if (ImageBand(band, print, false) != 0) {
        FreeBand(band);
        break;
      }
    }
  }
  delete[] line;
  return 0;
}

std::uint32_t SdkImageSequenceWorker::ImageConv(CPrintInfo* print) {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  NSDK_LOGF(info, "[%d] ImageConv", printerNo);
  InnerBand& ib = m_innerBand;
  // The adapter is kept for the following prints: its framework keeps the
  // large blocks of one image for the next.
  if (!m_cipIf) m_cipIf.reset(new (std::nothrow) SdkImageCIPIf());
  const std::uint32_t lineBytes = ib.bytePerLine;
  if (!m_cipIf) {
    NSDK_LOGF(error, "[%d] Image Temporary allocate Fail", printerNo);
    Report(print, kErrMemory);
    return 1;
  }
  SdkImageCIPIf& cipIf = *m_cipIf;

  // A name that does not end inside its field is not read past the field.
  if (std::memchr(print->imageFileName, '\0', sizeof print->imageFileName) == nullptr) {
    NSDK_LOGF(error, "[%d] image name not terminated within %zu bytes", printerNo, sizeof print->imageFileName);
    NSDK_LOGF(error, "[%d] Image Convert Fail", printerNo);
    Report(print, kErrPreparation);
    return 1;
  }
  const bool turned = ib.angle == 90 || ib.angle == 270;
  const std::uint32_t rc = cipIf.ImageConvertReady(
      print->imageFileName, ib.byteImagePerLine, print->imageWidthPixel, print->imageFeedPixel,
      turned ? ib.convImageSize.y : ib.convImageSize.x, turned ? ib.convImageSize.x : ib.convImageSize.y, ib.angle,
      print->resoConvMethod, print->imageFileSize, print->imageSourceType == 1, print->ClientRights());
  if (rc != 0) {
    NSDK_LOGF(error, "[%d] Image Convert Fail", printerNo);
    if (rc == 2) {
      Report(print, kErrConvert);
    } else {
      // The print is given up whatever the printer's state: reported, it is
      // released by the job side instead of staying taken.
      VQSSTR_UnitInfo unit{};
      CommonUtility store;
      if (store.GetUnitStatusInfo(printerNo, &unit) && unit.allPrm == kOffline)
        NSDK_LOGF(info, "[%d] allPrm = VQSINFO_SALLOFFLN", printerNo);
      Report(print, kErrPreparation);
    }
    return 1;
  }
  UnprocessImage = false;
  NSDK_LOGF(debug, "[%d] UnprocessImage = false", printerNo);

  const std::int64_t offset = ib.buffOffsetLeft;
  std::int64_t toPrint = std::int64_t{ib.printSize.y} - ib.buffOffsetTop;
  std::int64_t toSkip = ib.buffSkipTop;

  if (ib.fuchiAri != 1 && print->cutNumber == 1 && m_cutTypeChanged != 1 && ib.cutPos2 == 0) {
    NSDK_LOGF(info, "2nd SinglecutPrint before chk[%lld] chkSkip[%lld] m_Ykerare[%d]", static_cast<long long>(toPrint),
              static_cast<long long>(toSkip), m_Ykerare);
    if (print->driverPrint != 1 && print->autoPaperFit != 1 && print->resoConvMethod == 3) {
      const std::uint32_t t = ib.buffOffsetTop, k = m_Ykerare;
      if (t > k) {
        ib.buffOffsetTop = t - k;
        ib.buffOffsetBtm += k;
        m_Ykerare = 0;
      } else {
        if (ib.buffOffsetBtm > k) ib.buffOffsetBtm += k;
        m_Ykerare = k - t;
        ib.buffOffsetTop = 0;
      }
      toPrint = std::int64_t{ib.printSize.y} - ib.buffOffsetTop;
      NSDK_LOGF(info,
                "2nd SinglecutPrint case Fuchinasi(Toubai and NotAutofit) cut m_innerBand.buffOffsetTop [%d] add "
                "m_innerBand.buffOffsetBtm[%d] chg m_Ykerare[%d]",
                ib.buffOffsetTop, ib.buffOffsetBtm, m_Ykerare);
    }
    if (m_TopHosei != 0) {
      toPrint += ib.buffOffsetTop;
      ib.buffOffsetTop = 0;
    }
    toSkip = std::int64_t{m_Ykerare} + toSkip - m_TopHosei;
    NSDK_LOGF(info,
              "2nd SinglecutPrint after chk[%lld] chkSkip[%lld](m_TopHosei[%d] buffOffsetTop[%d] m_Ykerare[%d] "
              "buffOffsetBtm[%d])",
              static_cast<long long>(toPrint), static_cast<long long>(toSkip), m_TopHosei, ib.buffOffsetTop,
              m_Ykerare, ib.buffOffsetBtm);
  }
  NSDK_LOGF(debug, "m_offsetForDriver [%d] m_uchisuteForDriver[%d]", m_offsetForDriver, m_uchisuteForDriver);
  AddOffsetFeed(print, ib.buffOffsetTop);

  const std::int64_t lineLen = lineBytes;
  const std::int64_t rightEdge = 3 * (std::int64_t{ib.printSize.x} - ib.paperSizeBoundaryAdjustBefore);
  bool stopped = false;
  while (!Stopping() && cipIf.ImageConvertExecute()) {
    if (toSkip > 0) {
      --toSkip;
      continue;
    }
    if (toPrint <= 0) {
      NSDK_LOGF(info, "[%d] Image Convert Image Cut(PrintSize)", printerNo);
      cipIf.CancelExecute();
      break;
    }
    --toPrint;
    // The line is made where the band block takes it: white around the
    // image's part of the line.
    unsigned char* slot = BandLine();
    if (!slot) {
      cipIf.CancelExecute();
      return 1;
    }
    const std::int64_t s = cipIf.m_WriteAreaSize;
    const unsigned char* area = cipIf.m_WriteArea;
    std::int64_t at = 0, count = 0;
    const unsigned char* from = nullptr;
    if (offset >= 0) {
      std::int64_t n = std::min<std::int64_t>(
          s, 3 * std::int64_t{std::min(ib.convImageSize.x, ib.paperSizeBoundaryAdjustBefore)});
      n = std::min(n, lineLen - offset);
      const std::int64_t first = 3 * std::int64_t{m_offsetForDriver};
      const std::int64_t c = n - 3 * std::int64_t{m_uchisuteForDriver} - first;
      if (c > 0 && first + c <= s && offset + c <= lineLen) {
        at = offset;
        count = c;
        from = area + first;
      }
    } else {
      const std::int64_t c = std::min(s + offset, lineLen - rightEdge);
      if (c > 0 && -offset + c <= s && c <= lineLen) {
        count = c;
        from = area - offset;
      }
    }
    if (count > 0) {
      std::memset(slot, 0xFF, static_cast<std::size_t>(at));
      std::memcpy(slot + at, from, static_cast<std::size_t>(count));
      std::memset(slot + at + count, 0xFF, static_cast<std::size_t>(lineLen - at - count));
    } else {
      std::memset(slot, 0xFF, lineBytes);
    }
    BandInfo* band = nullptr;
    if (AddImage(1, slot, &band) != 0) {
      cipIf.CancelExecute();
      return 1;
    }
    if (band) {
      SetBandInfo(print, band);
      if (ImageBand(band, print, false) != 0) {
        FreeBand(band);
        cipIf.CancelExecute();
        return 1;
      }
      if (Stopping()) {
        stopped = true;
        break;
      }
    }
  }
  if (Stopping() || stopped) {
    cipIf.CancelExecute();
    return 1;
  }
  if (cipIf.Failed()) {
    // The image ended before its size (a short file, a read error): the
    // print is not finished.
    NSDK_LOGF(error, "[%d] Image Convert Fail", printerNo);
    Report(print, kErrPreparation);
    return 1;
  }
  AddOffsetFeed(print, ib.buffOffsetBtm);
  return 0;
}

unsigned char* SdkImageSequenceWorker::BandLine() {
  const std::uint32_t lineBytes = m_innerBand.bytePerLine;
  // The band's lines are gathered in a block that becomes the band's RGB
  // data as it is; every byte of it is written before it leaves. An empty
  // block of another line length is made again.
  if (m_bandBuffer && m_bandBufferBytes == 0 && m_bandBufferStride != lineBytes) {
    std::free(m_bandBuffer);
    m_bandBuffer = nullptr;
  }
  if (!m_bandBuffer) {
    const std::size_t cap = std::size_t{kBandLines} * lineBytes;
    if (m_spareBandBlock && m_spareBandBlockBytes == cap) {
      m_bandBuffer = m_spareBandBlock;
      m_spareBandBlock = nullptr;
      m_spareBandBlockBytes = 0;
    } else {
      m_bandBuffer = static_cast<unsigned char*>(std::malloc(cap ? cap : 1));
    }
    if (!m_bandBuffer) {
      NSDK_LOGF(error, "[%d] convert image area(new) memory allocate fail.", m_parentInfo->printerNo);
      Report(&m_printInfo, kErrMemory);
      return nullptr;
    }
    m_bandBufferStride = lineBytes;
  }
  if (std::uint64_t{m_bandBufferBytes} + lineBytes > std::uint64_t{kBandLines} * m_bandBufferStride) {
    NSDK_LOGF(error, "[%d] 〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓 Orver Write Memory!!!!", m_parentInfo->printerNo);
    Report(&m_printInfo, kErrMemory);
    return nullptr;
  }
  return m_bandBuffer + m_bandBufferBytes;
}

std::uint32_t SdkImageSequenceWorker::AddImage(std::uint32_t lines, unsigned char* line, BandInfo** out) {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  if (lines == 0) return 1;
  const InnerBand& ib = m_innerBand;
  const std::uint32_t lineBytes = ib.bytePerLine;
  if (!BandLine()) return 1;
  if (std::uint64_t{m_bandBufferBytes} + std::uint64_t{lines} * lineBytes >
      std::uint64_t{kBandLines} * m_bandBufferStride) {
    NSDK_LOGF(error, "[%d] 〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓〓 Orver Write Memory!!!!", printerNo);
    Report(&m_printInfo, kErrMemory);
    return 1;
  }
  const std::int64_t len = lineBytes;
  const std::int64_t rightEdge = len - 3 * (std::int64_t{ib.printSize.x} - ib.paperSizeBoundaryAdjustBefore);
  if (ib.fuchiAri != 1) {
    const std::int64_t d = std::llround(static_cast<double>(static_cast<std::uint32_t>(info.dump * 10)) * 1200.0 /
                                        25.4 / 10.0);
    const std::int64_t w = std::int64_t{ib.kerareWidth} - d;
    const std::uint32_t flags[3] = {info.yInkDumpFlag.R, info.yInkDumpFlag.G, info.yInkDumpFlag.B};
    const std::uint8_t ink[3] = {info.yInk.R, info.yInk.G, info.yInk.B};
    if (w > 0) {
      const std::int64_t right = rightEdge - 3 * w;
      for (std::int64_t p = 0; p < w; ++p)
        for (int c = 0; c < 3; ++c) {
          if (flags[c] != 1) continue;
          for (const std::int64_t at : {3 * p + c, right + 3 * p + c})
            if (at >= 0 && at < len) line[at] = ink[c];
        }
    }
  }
  if (m_bandLines < 8) {
    const std::uint8_t mark[3] = {info.whiteSkip.R, info.whiteSkip.G, info.whiteSkip.B};
    PutPixels(line, len, 0, 8, mark);
    PutPixels(line, len, rightEdge - 24, 8, mark);
  }
  for (std::uint32_t i = 0; i < lines; ++i) {
    // A line made in place is where it belongs already.
    if (line != m_bandBuffer + m_bandBufferBytes) std::memcpy(m_bandBuffer + m_bandBufferBytes, line, lineBytes);
    m_bandBufferBytes += lineBytes;
  }
  m_bandLines += lines;
  if (m_bandLines >= kBandLines) {
    auto* band = static_cast<BandInfo*>(std::calloc(1, sizeof(BandInfo)));
    if (!band) {
      NSDK_LOGF(error, "[%d] bandinfo memory allocate fail.", printerNo);
      Report(&m_printInfo, kErrMemory);
      return 1;
    }
    band->rgbData = m_bandBuffer;
    band->lineCount = m_bandLines;
    m_handedBandBlock = m_bandBuffer;
    m_handedBandBlockBytes = std::size_t{kBandLines} * m_bandBufferStride;
    m_bandBuffer = nullptr;
    m_bandBufferBytes = 0;
    m_bandLines = 0;
    m_bandBufferStride = 0;
    *out = band;
  }
  return 0;
}

void SdkImageSequenceWorker::SetBandInfo(CPrintInfo* print, BandInfo* band) {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t before = info.bandCount;
  band->bandNo = ++info.bandCount;
  band->hPrinter = print->hPrinter;
  band->orderId = print->orderId;
  band->printID = print->printID;
  band->cutPos1 = 0;
  band->cutPos2 = 0;
  band->printLength = info.printLength;
  m_innerBand.koma = m_printCount;
  m_innerBand.printNumPrint = print->copyCount;
  m_innerBand.printNum = m_copyCount;
  if (!m_firstBandDone) {
    m_firstBandDone = true;
    band->cutPos1 = m_innerBand.cutPos1;
    band->cutPos2 = m_innerBand.cutPos2;
    band->cutState = (before == 0 || m_innerBand.cutPos2 != 0) ? 2 : 1;
  }
  band->innerBand = m_innerBand;
}

std::uint32_t SdkImageSequenceWorker::ImageBand(BandInfo* band, CPrintInfo* print, bool last) {
  ImageProcessInfo& info = *m_parentInfo;
  const std::uint32_t printerNo = info.printerNo;
  if (Stopping()) {
    FreeBand(band);
    return 0;
  }
  const std::uint32_t width = band->innerBand.paperSize;
  if (info.debugFile != 0 && band->rgbData) {
    char path[1400];
    std::snprintf(path, sizeof path, "%s/CipImage/%02d_Debug_Band_%d_%dPixel_%dPixe.raw", info.installFolder,
                  printerNo, band->bandNo, width, band->lineCount);
    SdkImageUtil::DebugWriteRawDat(path, band->rgbData, band->lineCount * band->innerBand.bytePerLine);
  }
  if (!last) {
    if (!m_pGrayBallanceIf || m_pGrayBallanceIf->ConvertProc(band, print) != 0) {
      // The band cannot go on: the print is given up and reported.
      NSDK_LOGF(error, "[%d] gray balance of band %d failed", printerNo, band->bandNo);
      Report(print, kErrGrayBalance);
      return 1;
    }
    // The RGB block serves the next band.
    if (band->rgbData == m_handedBandBlock) {
      std::free(m_spareBandBlock);
      m_spareBandBlock = band->rgbData;
      m_spareBandBlockBytes = m_handedBandBlockBytes;
    } else {
      std::free(band->rgbData);
    }
    m_handedBandBlock = nullptr;
    band->rgbData = nullptr;
    if (info.debugFile != 0) {
      const char* names[3] = {"R", "G", "B"};
      const std::uint32_t bytes = 2 * band->innerBand.bytePerLine * band->lineCount / 3;
      for (int c = 0; c < 3; ++c) {
        char path[1400];
        std::snprintf(path, sizeof path, "%s/GrayImage/%02d_Debug_GrayBallance_%s_%d_%dPixel_%dPixel.raw",
                      info.installFolder, printerNo, names[c], band->bandNo, width, band->lineCount);
        if (band->grayPlane[c]) SdkImageUtil::DebugWriteRawDat(path, band->grayPlane[c], bytes);
      }
    }
  }
  while (info.bandInfoQueue.size() > 2 || info.bandTempQueue.size() > 19 || info.bandForwardQueue.size() >= 3) {
    if (!PollStep()) {
      FreeBand(band);
      return 0;
    }
  }
  info.bandInfoQueue.enqueue(band);
  info.trdAtoStatus.notify_all();
  return 0;
}
