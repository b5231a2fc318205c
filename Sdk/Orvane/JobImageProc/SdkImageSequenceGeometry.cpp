// The sequence worker's paper definition and print geometry: which paper
// definition a printer job uses, how each print's image is turned, scaled and
// placed in the band, and where the cutter cuts it on the roll.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "CommonUtility.h"
#include "MacAPIfunc.h"
#include "SdkImageSequenceWorker.h"
#include "SdkImageUtil.h"
#include "SdkJobImageProcAPI.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
// A print may end at most this far (0.1 mm, 10 km) from the start of its job;
// beyond it the lines along the feed would no longer fit 32 bits.
constexpr std::int64_t kMaxRollPosition = 100000000;
// A PaperDefine.ini that claims more sections than this is taken as broken.
constexpr int kMaxPaperSections = 9999;

// The value, when it fits a signed 32-bit integer; otherwise 0 and the fault
// flag is set.
std::int64_t Fit(std::int64_t v, bool& fault) {
  if (v < kMin32 || v > kMax32) {
    fault = true;
    return 0;
  }
  return v;
}
// The same for a value that may not be negative.
std::uint32_t FitU(std::int64_t v, bool& fault) {
  if (v < 0 || v > kMax32) {
    fault = true;
    return 0;
  }
  return static_cast<std::uint32_t>(v);
}
std::int64_t FitD(double x, bool& fault) {
  if (!std::isfinite(x) || x < static_cast<double>(kMin32) || x > static_cast<double>(kMax32)) {
    fault = true;
    return 0;
  }
  return static_cast<std::int64_t>(x);
}
// Nearest integer, halves away from zero.
std::int64_t Nearest(double x, bool& fault) { return FitD(std::round(x), fault); }
// Toward zero.
std::int64_t Trunc(double x, bool& fault) { return FitD(std::trunc(x), fault); }
// Half of an integer, toward zero.
std::int64_t Half(std::int64_t v) { return v / 2; }

double ToPixel(double tenthsMm, double dpi) { return tenthsMm * dpi / 25.4 / 10.0; }

bool QuarterTurned(std::uint32_t imageAngle) { return imageAngle != 1 && imageAngle != 3; }

}  // namespace

// ---- unit conversions ----------------------------------------------------------

int SdkImageSequenceWorker::convToPixel(int value, unsigned int dpi) {
  bool fault = false;
  return static_cast<int>(Nearest(static_cast<double>(dpi) * value / 25.4 / 10.0, fault));
}

int SdkImageSequenceWorker::convToMM(int value, unsigned int dpi) {
  bool fault = false;
  return dpi == 0 ? 0 : static_cast<int>(Nearest(static_cast<double>(value) / dpi * 25.4 * 10.0, fault));
}

int SdkImageSequenceWorker::convToMMU(unsigned int value, unsigned int dpi) {
  bool fault = false;
  return dpi == 0 ? 0 : static_cast<int>(Nearest(static_cast<double>(value) / dpi * 25.4 * 10.0, fault));
}

// ---- paper definition ------------------------------------------------------------

std::uint32_t SdkImageSequenceWorker::loadPaperDefine(CPrintInfo* print) {
  const std::uint32_t printerNo = m_parentInfo ? m_parentInfo->printerNo : 0;
  CommonUtility* ini = m_parentInfo ? m_parentInfo->commonUtility : nullptr;
  const std::uint32_t keptPaperType = m_paperDefine.paperType;
  // Every load starts from the defaults; no paper keeps another's types.
  m_paperDefine = PaperDefineParam();
  m_paperDefine.paperType = keptPaperType;

  bool ok = false;
  try {
    strPrinterStateType* state = (ini && print) ? ini->GetPrintInfo(printerNo) : nullptr;
    if (!state) {
      NSDK_LOGF(error, "[%d] Common Area Read Fail.", printerNo);
    } else {
      m_paperDefine.paperType = state->paperInfo.paperType;
      const std::uint32_t rollWidth = state->paperInfo.paperWidth;
      bool small = false;
      if (print->imageQuality != 2) {
        const std::uint32_t length = QuarterTurned(print->imageAngle) ? print->sheetWidth : print->sheetFeed;
        small = (rollWidth <= 1520 && length <= 1020) || (rollWidth <= 1020 && length <= 1520);
      }
      if (!ini->Initialize(nsdk::names::InstallFile("PaperDefine.ini").c_str())) {
        NSDK_LOGF(error, "[%d] Ini Fail read Fail", printerNo);
      } else {
        int keyNum = ini->GetIntIniFileValue("Elements", "KeyNum");
        if (keyNum > kMaxPaperSections) {
          NSDK_LOGF(error, "[%d] KeyNum[%d] above %d, searching %d sections", printerNo, keyNum, kMaxPaperSections,
                    kMaxPaperSections);
          keyNum = kMaxPaperSections;
        }
        std::string section;
        for (int i = 1; i <= keyNum; ++i) {
          const std::string sec = nsdk::log::Format("%02d", i);
          if (static_cast<std::uint32_t>(ini->GetIntIniFileValue(sec.c_str(), "PaperType")) ==
              m_paperDefine.paperType) {
            section = sec;
            break;
          }
        }
        if (!section.empty()) {
          const char* s = section.c_str();
          auto u = [&](const char* key) { return static_cast<std::uint32_t>(ini->GetIntIniFileValue(s, key)); };
          m_paperDefine.cmmType = u("CMMType");
          m_paperDefine.cmmTypeNormal = u("CMMTypeNormal");
          m_paperDefine.cmmTypeBandingCtrl = u("CMMTypeBandingCtrl");
          NSDK_LOGF(info, "uiCMMMode:[%d] CmmType:[%d]  CmmTypeNomal:[%d] CmmTypeBandingCtrl:[%d]", print->uiHtMode,
                    m_paperDefine.cmmType, m_paperDefine.cmmTypeNormal, m_paperDefine.cmmTypeBandingCtrl);
          m_paperDefine.htTypeNormal = u("HTTypeNormal");
          m_paperDefine.htTypeBandingCtrl = u("HTTypeBandingCtrl");
          NSDK_LOGF(info, "uiHtMode:[%d] HtTypeNomal:[%d]   HTTypeBandingCtrl:[%d]", print->uiHtMode,
                    m_paperDefine.htTypeNormal, m_paperDefine.htTypeBandingCtrl);
          m_paperDefine.htSizeMode = print->imageQuality == 2 ? 2 : (small ? 0 : 1);
          m_paperDefine.gammaType = u("GammaType");
          struct {
            const char* key;
            char* field;
          } names[] = {{"sRGB", m_paperDefine.gammaNameSRGB},
                       {"Adobe RGB", m_paperDefine.gammaNameAdobeRGB},
                       {"Photo Color", m_paperDefine.gammaNamePhotoColor}};
          for (auto& n : names) {
            const std::string text = ini->GetStrIniFileValue(s, n.key);
            const errno_t err = strcpy_s(n.field, 256, text.c_str());
            if (err != 0) NSDK_LOGF(trace, "strcpy_s error!! err = %d", err);
          }
        }
        if (!ini->Initialize(nsdk::names::InstallFile("QX770.INI").c_str())) {
          NSDK_LOGF(error, "[%d] QX770.ini Ini Fail read Fail", printerNo);
        } else {
          m_paperDefine.htTypeNormalSmall = static_cast<std::uint32_t>(
              ini->GetIntIniFileValue(SdkImageUtil::GetSectionName(printerNo).c_str(), "HTTypeNormalSmall"));
          if (print->uiHtMode == 2) {
            m_paperDefine.htTypeNormal = 2;
            m_paperDefine.htTypeNormalSmall = 2;
          } else if (print->uiHtMode == 1) {
            m_paperDefine.htTypeNormal = 0;
            m_paperDefine.htTypeNormalSmall = 0;
          }
          NSDK_LOGF(info, "uiHtMode:[%d] HtTypeNomal:[%d]  HTTypeNormalSmall:[%d]", print->uiHtMode,
                    m_paperDefine.htTypeNormal, m_paperDefine.htTypeNormalSmall);
          ok = true;
        }
      }
    }
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, e.what());
    ok = false;
  } catch (...) {
    NSDK_LOGF(error, "[%d] ImageProc Other Error", printerNo);
    ok = false;
  }
  if (!ok && m_parentInfo && m_parentInfo->jobImageProcAPI)
    m_parentInfo->jobImageProcAPI->ErrorNotify(print, kErrPreparation);
  NSDK_LOGF(info, "[%d] Load PaperDefine cmm:%d, cmmN:%d, HT:%d, HTsmall:%d, Gamma:%d", printerNo,
            m_paperDefine.cmmType, m_paperDefine.cmmTypeNormal, m_paperDefine.htTypeNormal,
            m_paperDefine.htTypeNormalSmall, m_paperDefine.gammaType);
  return ok ? 0 : 1;
}

// ---- geometry ----------------------------------------------------------------

std::uint32_t SdkImageSequenceWorker::GetPaperActualSize(std::uint32_t paperWidth) {
  static const std::uint32_t kNominal[6] = {890, 1020, 1270, 1520, 2030, 2100};
  for (int i = 0; i < 6; ++i)
    if (paperWidth == kNominal[i]) return m_parentInfo ? m_parentInfo->rollActualSize[i] : paperWidth;
  NSDK_LOGF(error, "-%02d-  Illegal paper size. paperWidth= %u", m_parentInfo ? m_parentInfo->printerNo : 0,
            paperWidth);
  return paperWidth;
}

void SdkImageSequenceWorker::SetImageFuchiAri(CPrintInfo* print) {
  const PrintMargin& w = print->imageW;
  if (print->driverPrint == 1)
    m_innerBand.fuchiAri = print->border == 2 ? 1 : 0;
  else
    m_innerBand.fuchiAri = (w.left || w.right || w.top || w.bottom) ? 1 : 0;
  m_innerBand.printNumPrint = print->copyCount;
  switch (print->imageAngle) {
    case 2: m_innerBand.angle = 90; break;
    case 3: m_innerBand.angle = 180; break;
    case 4: m_innerBand.angle = 270; break;
    default: m_innerBand.angle = 0; break;
  }
  auto turn = [this](const PrintMargin& m) {
    switch (m_innerBand.angle) {
      case 90: return TurnedMargin{m.left, m.bottom, m.top, m.right};
      case 180: return TurnedMargin{m.bottom, m.right, m.left, m.top};
      case 270: return TurnedMargin{m.right, m.top, m.bottom, m.left};
      default: return TurnedMargin{m.top, m.left, m.right, m.bottom};
    }
  };
  m_innerBand.imageW = turn(print->imageW);
  m_innerBand.yohaku = turn(print->yohaku);
  m_innerBand.cut.yohaku.top = m_innerBand.yohaku.top;
  m_innerBand.cut.yohaku.bottom = m_innerBand.yohaku.bottom;
  m_innerBand.cut.yohaku.left = m_innerBand.yohaku.left;
  m_innerBand.cut.yohaku.right = m_innerBand.yohaku.right;
}

void SdkImageSequenceWorker::SetImageSize(CPrintInfo* print) {
  bool& fault = m_geometryFault;
  const double K = m_parentInfo->kerare;
  m_uchisuteForDriver = 0;
  m_offsetForDriver = 0;
  m_Ykerare = 0;
  m_TopHosei = 0;
  InnerBand& ib = m_innerBand;
  ib.dpiRatio = print->resoConvMethod == 3 ? 1.0 : 1200.0 / print->dpi;
  const double w = static_cast<double>(GetPaperActualSize(m_parentInfo->printPaper.paperWidth)) + 2.0 * K;
  const std::int64_t before = Nearest(ToPixel(w, 1200), fault);
  ib.paperSizeBoundaryAdjustBefore = FitU(before, fault);
  ib.paperSize = FitU((before + 15) & ~std::int64_t{15}, fault);
  ib.buffSkipTop = 0;
  // A quarter turn puts the request's feed values across the paper.
  const bool turned = ib.angle == 90 || ib.angle == 270;
  ib.imageWide = turned ? print->imageFeedPixel : print->imageWidthPixel;
  ib.imageLength = turned ? print->imageWidthPixel : print->imageFeedPixel;
  ib.sheetWide = turned ? print->sheetFeedPixel : print->sheetWidthPixel;
  ib.sheetLength = turned ? print->sheetWidthPixel : print->sheetFeedPixel;
  ib.cut.printSize.x = GetPaperActualSize(turned ? print->sheetFeed : print->sheetWidth);
  ib.cut.printSize.y = turned ? print->sheetWidth : print->sheetFeed;
  if (print->driverPrint == 1) {
    SetImageSizeDriver(print);
  } else if (print->autoPaperFit == 1) {
    SetImageSizeAuto(print);
    ib.cut.printSize.x = FitU(Nearest(ib.printSize.x / 1200.0 * 25.4 * 10.0, fault), fault);
    ib.cut.printSize.y = FitU(Nearest(ib.printSize.y / 1200.0 * 25.4 * 10.0, fault) - 2 * m_parentInfo->kerare, fault);
  } else {
    SetImageSizeNo(print);
  }
}

namespace {

// What every sizing mode starts from.
struct ModeStart {
  std::int64_t kPx;
  std::int64_t k2Px;
};

ModeStart StartMode(InnerBand& ib, std::uint32_t kerare, bool& fault) {
  ModeStart m{Nearest(ToPixel(kerare, 1200), fault), Nearest(ToPixel(2.0 * kerare, 1200), fault)};
  ib.printSize.x = ib.paperSize;
  ib.buffOffsetTop = ib.buffOffsetBtm = ib.buffOffsetRight = 0;
  ib.buffOffsetLeft = 0;
  return m;
}

void LineBytes(InnerBand& ib, bool& fault) {
  ib.bytePerLine = FitU(std::int64_t{ib.paperSize} * 3, fault);
  ib.byteImagePerLine = FitU(std::int64_t{ib.convImageSize.x} * 3, fault);
}

// Border placement of the auto-fit and no-fit modes.
void PlaceBorder(InnerBand& ib, const CPrintInfo* print, std::int64_t kPx, bool& fault) {
  const double r = 1200.0 / print->dpi;
  ib.buffOffsetLeft = static_cast<std::int32_t>(Fit(3 * Trunc(ib.imageW.left * r + kPx, fault), fault));
  ib.buffOffsetRight = FitU(3 * Trunc(ib.imageW.right * r + kPx, fault), fault);
  ib.buffOffsetTop = FitU(Trunc(ib.imageW.top * r, fault), fault);
  ib.buffOffsetBtm = FitU(Trunc(ib.imageW.bottom * r, fault), fault);
}

// Centres a borderless image on the print; the top offset it chose.
std::int64_t Centre(InnerBand& ib, bool& fault) {
  const std::int64_t dy = std::int64_t{ib.printSize.y} - ib.convImageSize.y;
  ib.buffOffsetLeft = static_cast<std::int32_t>(
      Fit(3 * Half(std::int64_t{ib.paperSizeBoundaryAdjustBefore} - ib.convImageSize.x), fault));
  if (dy <= -2) {
    ib.buffSkipTop = FitU(std::int64_t{ib.buffSkipTop} - Half(dy), fault);
    return 0;
  }
  ib.buffOffsetTop = FitU(Half(dy), fault);
  return Half(dy);
}

void DoubleForBanding(InnerBand& ib, bool withPrint, bool& fault) {
  if (withPrint) ib.printSize.y = FitU(std::int64_t{ib.printSize.y} * 2, fault);
  ib.convImageSize.y = FitU(std::int64_t{ib.convImageSize.y} * 2, fault);
  NSDK_LOG(debug, "bandingControl 2400dpi");
}

}  // namespace

void SdkImageSequenceWorker::SetImageSizeDriver(CPrintInfo* print) {
  bool& fault = m_geometryFault;
  InnerBand& ib = m_innerBand;
  const ModeStart m = StartMode(ib, m_parentInfo->kerare, fault);
  ib.printSize.y = FitU(Nearest(ToPixel(ib.cut.printSize.y, 1200), fault) + m.k2Px, fault);
  const std::uint32_t across = QuarterTurned(print->imageAngle) ? print->sheetFeed : print->sheetWidth;
  const bool narrower = m_parentInfo->printPaper.paperWidth > across;
  auto scale = [&](double mag) {
    ib.ratioX = ib.ratioY = ib.magRaito = mag;
    ib.convImageSize.x = FitU(Trunc(ib.imageWide * mag, fault), fault);
    ib.convImageSize.y = FitU(Trunc(ib.imageLength * mag, fault), fault);
  };
  // The larger of the two ratios fills the paper, never below the request's
  // own resolution.
  auto expand = [&](double rx, double ry) {
    const double mag = ry > rx ? ry : rx;
    scale(mag < ib.dpiRatio ? ib.dpiRatio : mag);
  };
  if (ib.fuchiAri == 1 || print->fullBleedMode == 2) {
    scale(ib.dpiRatio);
    m_Ykerare = FitU(m.kPx, fault);
    if (print->forcePrint == 1 && print->fullBleedMode == 2 && narrower) m_uchisuteForDriver = FitU(m.kPx, fault);
  } else if (print->fullBleedMode == 1 && print->forcePrint == 1) {
    const double rx = (Nearest(ToPixel(ib.cut.printSize.x, 1200), fault) + 2.0 * m.kPx) / ib.imageWide;
    const double ry = static_cast<double>(ib.printSize.y) / ib.imageLength;
    expand(rx, ry);
    if (narrower) {
      const double e = ry - rx > 0 ? ry - rx : 0.0;
      const std::int64_t t = Nearest(ib.convImageSize.x * 0.25 * e, fault);
      m_offsetForDriver = FitU(Half(t), fault);
      m_uchisuteForDriver = FitU(Half(t) + m.kPx, fault);
    }
    const double u = rx >= ry ? rx - ry : 0.0;
    m_Ykerare = FitU(m.kPx + Nearest(m.kPx * 0.25 * u, fault), fault);
  } else {
    const double rx = static_cast<double>(ib.paperSizeBoundaryAdjustBefore) / ib.imageWide;
    const double ry = static_cast<double>(ib.printSize.y) / ib.imageLength;
    expand(rx, ry);
    const double uchisuteSide = rx - ry > 0 ? rx - ry : 0.0;
    m_Ykerare = FitU(m.kPx + Nearest(m.kPx * 0.25 * uchisuteSide, fault), fault);
  }
  LineBytes(ib, fault);
  if (ib.fuchiAri == 1) {
    ib.buffOffsetLeft = static_cast<std::int32_t>(Fit(3 * m.kPx, fault));
    ib.buffOffsetRight = FitU(3 * m.kPx, fault);
  }
  if (ib.fuchiAri != 1 && print->forcePrint != 1) {
    const std::int64_t t = Centre(ib, fault);
    if (print->cutNumber == 1) m_TopHosei = FitU(t, fault);
  }
  if (print->imageQuality == 2 && m_parentInfo->bandingControlHQ == 1) DoubleForBanding(ib, true, fault);
}

void SdkImageSequenceWorker::SetImageSizeAuto(CPrintInfo* print) {
  bool& fault = m_geometryFault;
  InnerBand& ib = m_innerBand;
  const ModeStart m = StartMode(ib, m_parentInfo->kerare, fault);
  const std::int64_t pad = std::int64_t{ib.paperSize} - ib.paperSizeBoundaryAdjustBefore;
  const double margins = static_cast<double>(ib.imageW.left) + ib.imageW.right;
  if (print->resoConvMethod == 3) {
    ib.convImageSize.x = ib.imageWide;
    ib.ratioX = ib.ratioY = ib.magRaito = ib.dpiRatio;
    ib.convImageSize.y = FitU(Trunc(ib.imageLength * ib.dpiRatio, fault), fault);
    m_Ykerare = FitU(m.kPx, fault);
  } else if (ib.fuchiAri == 1) {
    ib.convImageSize.x =
        FitU(std::int64_t{ib.paperSizeBoundaryAdjustBefore} - m.k2Px - Trunc(margins * ib.dpiRatio, fault), fault);
    const double q = static_cast<double>(ib.convImageSize.x) / ib.imageWide;
    ib.ratioX = ib.ratioY = ib.magRaito = q;
    ib.convImageSize.y = FitU(Trunc(ib.imageLength * q, fault), fault);
  } else {
    ib.convImageSize.x = ib.paperSize;
    const double q = static_cast<double>(ib.paperSize) / ib.imageWide;
    ib.ratioX = ib.ratioY = ib.magRaito = q;
    ib.convImageSize.y = FitU(Trunc(q * ib.imageLength, fault), fault);
    const double side = q - static_cast<double>(ib.convImageSize.y) / ib.imageLength;
    m_Ykerare = FitU(m.kPx + Nearest(m.kPx * 0.25 * side, fault), fault);
    NSDK_LOGF(trace, "[%d] m_Ykerare[%d]", m_parentInfo->printerNo, m_Ykerare);
  }
  if (print->imageQuality == 2 && m_parentInfo->bandingControlHQ == 1) DoubleForBanding(ib, false, fault);
  LineBytes(ib, fault);
  std::int64_t W;
  std::int64_t extra;
  if (ib.fuchiAri == 1) {
    PlaceBorder(ib, print, m.kPx, fault);
    ib.printSize.y = FitU(std::int64_t{ib.buffOffsetTop} + m.k2Px + ib.convImageSize.y + ib.buffOffsetBtm, fault);
    const double r = 1200.0 / print->dpi;
    W = Trunc(m.k2Px + static_cast<double>(ib.convImageSize.x) + margins * r, fault) + pad;
    extra = ib.buffOffsetLeft;
  } else {
    ib.buffOffsetTop = ib.buffOffsetBtm = ib.buffOffsetRight = 0;
    ib.buffOffsetLeft = 0;
    ib.printSize.y = ib.convImageSize.y;
    W = ib.convImageSize.x;
    extra = 0;
  }
  ib.buffOffsetLeft = static_cast<std::int32_t>(Fit(3 * Half(std::int64_t{ib.printSize.x} - W) + extra, fault));
}

void SdkImageSequenceWorker::SetImageSizeNo(CPrintInfo* print) {
  bool& fault = m_geometryFault;
  InnerBand& ib = m_innerBand;
  const std::uint32_t printerNo = m_parentInfo->printerNo;
  const ModeStart m = StartMode(ib, m_parentInfo->kerare, fault);
  ib.printSize.y = FitU(Nearest(ToPixel(ib.cut.printSize.y, 1200), fault) + m.k2Px, fault);
  double s;
  if (print->resoConvMethod == 3) {
    ib.ratioX = ib.ratioY = ib.magRaito = s = ib.dpiRatio;
    m_Ykerare = FitU(m.kPx, fault);
  } else if (ib.fuchiAri == 1) {
    ib.ratioX = ib.ratioY = ib.magRaito = s = ib.dpiRatio;
  } else {
    ib.ratioX = static_cast<double>(ib.paperSizeBoundaryAdjustBefore) / ib.imageWide;
    ib.ratioY = static_cast<double>(ib.printSize.y) / ib.imageLength;
    ib.magRaito = ib.ratioY > ib.ratioX ? ib.ratioY : ib.ratioX;
    NSDK_LOGF(info, "[%d] m_innerBand.magRaito=%f m_innerBand.ratioX=%f m_innerBand.ratioY=%f", printerNo,
              ib.magRaito, ib.ratioX, ib.ratioY);
    double uchisuteSide = ib.ratioX - ib.ratioY > 0 ? ib.ratioX - ib.ratioY : 0.0;
    if (ib.dpiRatio > ib.magRaito || print->forcePrint == 1) {
      ib.ratioX = ib.ratioY = ib.magRaito = s = ib.dpiRatio;
      uchisuteSide = 0.0;
    } else {
      ib.ratioX = ib.ratioY = s = ib.magRaito;
    }
    m_Ykerare = FitU(m.kPx + Nearest(m.kPx * 0.25 * uchisuteSide, fault), fault);
    NSDK_LOGF(info, "[SetImageSizeNo][%d] set m_Ykerare[%d] uchisuteSide[%f] m_ratioY[%f]", printerNo, m_Ykerare,
              uchisuteSide, ib.ratioY);
    if (print->forcePrint == 1) {
      const std::uint32_t across = QuarterTurned(print->imageAngle) ? print->sheetFeed : print->sheetWidth;
      if (m_parentInfo->printPaper.paperWidth > across) m_uchisuteForDriver = FitU(m.kPx, fault);
    }
  }
  ib.convImageSize.x = FitU(Trunc(ib.imageWide * s, fault), fault);
  ib.convImageSize.y = FitU(Trunc(ib.imageLength * s, fault), fault);
  if (print->imageQuality == 2 && m_parentInfo->bandingControlHQ == 1) DoubleForBanding(ib, true, fault);
  LineBytes(ib, fault);
  if (ib.fuchiAri == 1) PlaceBorder(ib, print, m.kPx, fault);
  if (ib.fuchiAri != 1 && print->forcePrint != 1) {
    const std::int64_t t = Centre(ib, fault);
    if (print->cutNumber == 1 && print->resoConvMethod != 3) m_TopHosei = FitU(t, fault);
  }
}

// ---- cut positions -------------------------------------------------------------

void SdkImageSequenceWorker::SetImageCutPos(CPrintInfo* print) {
  bool& fault = m_geometryFault;
  ImageProcessInfo& p = *m_parentInfo;
  InnerBand& ib = m_innerBand;
  const double interval = SdkImageUtil::GetTenthsIniValue(p.commonUtility, "SDKIMG", "ImgInterval");
  const std::int64_t I = interval >= 3.5 ? static_cast<std::int64_t>(std::trunc(interval * 10.0)) : 35;
  const std::int64_t S = p.prevEndCut;
  const std::int64_t PB = p.previusBorder;
  const std::int64_t K = p.kerare;
  const std::int64_t Y = ib.cut.printSize.y;
  const std::int64_t YT = ib.cut.yohaku.top;
  const std::int64_t YB = ib.cut.yohaku.bottom;

  std::uint8_t changed = 0;
  if (S != 0) {
    if (p.prevBorderType != ib.fuchiAri) {
      NSDK_LOGF(debug, "chg Fuchi Type [%d]->[%d]", p.prevBorderType, ib.fuchiAri);
      changed = 1;
    }
    if (p.prevCutType != print->cutNumber) {
      NSDK_LOGF(debug, "chg Cut Type [%d]->[%d]", p.prevCutType, print->cutNumber);
      changed = 1;
    }
  }
  const bool single = print->cutNumber == 1;
  std::int64_t cut1, cut2, start, end, endImage, kerareTop = 0, border = 0;
  bool clearTop = false;
  auto set = [&](std::int64_t c1, std::int64_t c2, std::int64_t st, std::int64_t en, std::int64_t img) {
    cut1 = c1;
    cut2 = c2;
    start = st;
    end = en;
    endImage = img;
  };
  if (ib.fuchiAri == 1 && print->driverPrint == 1) {
    if (S == 0) set(0, Y, 0, Y, Y);
    else if (single && !changed) set(S + Y, 0, S, S + Y, S + Y);
    else set(S + I, S + I + Y, S + I, S + I + Y, S + I + Y);
  } else if (ib.fuchiAri == 1) {
    border = YB;
    const std::int64_t d = I - PB - YT;
    if (S == 0) {
      set(-YT, Y - YT, -YT, Y - YT, Y - YT);
      clearTop = true;
    } else if (PB != 0 && !changed && single && d > 0) {
      set(S + d, S + d + Y, S + d, S + d + Y, S + d + Y);
    } else if (PB != 0 && !changed && single) {
      set(S + Y, 0, S, S + Y, S + Y);
    } else {
      set(S + I, S + I + Y, S + I, S + I + Y, S + I + Y);
    }
  } else if (single) {
    if (S == 0) {
      set(K, K + Y, K, K + Y, K + Y);
      kerareTop = K;
    } else if (!changed) {
      set(S + Y, 0, S, S + Y, S + Y);
    } else {
      set(S + I, S + I + Y, S + I, S + I + Y, S + I + Y);
      kerareTop = K;
    }
  } else if (S == 0) {
    set(K, K + Y, K, K + Y, 2 * K + Y);
    kerareTop = K;
  } else {
    set(S + I, S + I + Y, S + I, S + I + Y, S + I + Y + K);
    kerareTop = K;
  }
  // Every position stays where its lines along the feed fit 32 bits; the
  // print's end may not lie before the start of its job.
  for (std::int64_t v : {cut1, cut2, start, end, endImage})
    if (v < -kMaxRollPosition || v > kMaxRollPosition) fault = true;
  if (end < 0 || endImage < 0) fault = true;
  if (fault) return;

  ib.startPosBefore = static_cast<std::uint32_t>(S);
  ib.kerareWidth = FitU(Nearest(ToPixel(p.kerare, 1200), fault), fault);
  m_cutTypeChanged = changed;
  ib.cutPos1 = static_cast<std::int32_t>(cut1);
  ib.cutPos2 = static_cast<std::int32_t>(cut2);
  ib.startPos = static_cast<std::int32_t>(start);
  ib.endPos = static_cast<std::int32_t>(end);
  ib.kerareTop = static_cast<std::int32_t>(kerareTop);
  if (clearTop) ib.buffOffsetTop = 0;
  p.prevEndCut = static_cast<std::uint32_t>(end);
  p.prevEndImage = static_cast<std::uint32_t>(endImage);
  p.previusBorder = static_cast<std::uint32_t>(border);
  p.prevCutType = print->cutNumber;
  p.prevBorderType = ib.fuchiAri;
}

void SdkImageSequenceWorker::UpdatePositionCheck(CPrintInfo* print) {
  bool fault = false;  // positions were bounded by SetImageCutPos
  const std::uint32_t printerNo = m_parentInfo->printerNo;
  InnerBand& ib = m_innerBand;
  double R = 1200;
  if (print->imageQuality == 2 && m_parentInfo->bandingControlHQ == 1) {
    R = 2400;
    NSDK_LOG(info, "bandingControl 2400dpi");
  }
  const std::int64_t a = Nearest(ToPixel(ib.startPosBefore, R), fault);
  const std::int64_t b = Nearest(ToPixel(static_cast<double>(ib.startPos) - ib.kerareTop, R), fault);
  const std::int64_t c = Nearest(ToPixel(m_parentInfo->prevEndImage, R), fault);
  NSDK_LOGF(info, "-%02d- =BEFORE= a:%lld b:%lld c:%lld jobPosition:%u", printerNo, static_cast<long long>(a),
            static_cast<long long>(b), static_cast<long long>(c), m_jobPosition);
  const std::int64_t s = (m_jobPosition == 0 && b < 0) ? 0 : b;
  ib.prevYohaku = static_cast<std::uint32_t>(s - m_jobPosition);
  ib.printSize.y = static_cast<std::uint32_t>(c - s);
  NSDK_LOGF(info, "-%02d- =POINT1= cutPos1:%d cutPos2:%d startPos:%d endPos:%d", printerNo, ib.cutPos1, ib.cutPos2,
            ib.startPos, ib.endPos);
  const std::int64_t below = std::int64_t{ib.printSize.y} - ib.buffOffsetTop - ib.convImageSize.y + ib.buffSkipTop;
  ib.buffOffsetBtm = static_cast<std::uint32_t>(below > 0 ? below : 0);
  m_jobPosition = static_cast<std::uint32_t>(c);  // = m_jobPosition + prevYohaku + printSize.y
  NSDK_LOGF(info, "-%02d- =AFTER = prevYohaku:%d printY:%u jobPosition:%u", printerNo,
            static_cast<std::int32_t>(ib.prevYohaku), ib.printSize.y, m_jobPosition);
  NSDK_LOGF(info, "-%02d- =AFTER2= CalcResult printY:%d - pixelY:%lld -- sbuun = kirisute", printerNo,
            ib.printSize.y,
            static_cast<long long>(std::int64_t{ib.convImageSize.y} + ib.buffOffsetTop + ib.buffOffsetBtm -
                                   ib.buffSkipTop));
}

// ---- the entry point -------------------------------------------------------------

std::uint32_t SdkImageSequenceWorker::ReadImageDitail(CPrintInfo* print) {
  const std::uint32_t printerNo = m_parentInfo ? m_parentInfo->printerNo : 0;
  if (!print || !m_parentInfo) {
    NSDK_LOGF(error, "[%d] no print or no pipeline record", printerNo);
    return 1;
  }
  // Sizes that would be divided by zero are refused before anything changes.
  if (print->dpi == 0 || print->imageWidthPixel == 0 || print->imageFeedPixel == 0 || print->sheetWidth == 0 ||
      print->sheetFeed == 0) {
    NSDK_LOGF(error, "[%d] print refused: dpi %u, image %ux%u pixels, sheet %ux%u (0.1 mm)", printerNo, print->dpi,
              print->imageWidthPixel, print->imageFeedPixel, print->sheetWidth, print->sheetFeed);
    return 1;
  }
  const InnerBand savedBand = m_innerBand;
  const std::uint32_t saved[5] = {m_uchisuteForDriver, m_offsetForDriver, m_Ykerare, m_TopHosei, m_cutTypeChanged};
  m_geometryFault = false;
  SetImageFuchiAri(print);
  SetImageSize(print);
  if (!m_geometryFault) SetImageCutPos(print);
  if (m_geometryFault) {
    NSDK_LOGF(error, "[%d] print refused: its sizes do not fit 32 bits (order=%x, print=%x)", printerNo,
              print->orderId, print->printID);
    m_innerBand = savedBand;
    m_uchisuteForDriver = saved[0];
    m_offsetForDriver = saved[1];
    m_Ykerare = saved[2];
    m_TopHosei = saved[3];
    m_cutTypeChanged = static_cast<std::uint8_t>(saved[4]);
    m_geometryFault = false;
    return 1;
  }
  UpdatePositionCheck(print);

  if (nsdk::log::Enabled(nsdk::log::Severity::info)) {
    auto line = [printerNo](const char* label, long long v) {
      NSDK_LOGF(info, "-%02d-  %-35s = %lld", printerNo, label, v);
    };
    NSDK_LOGF(info, "-%02d- -=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=", printerNo);
    line("preq->dpi", print->dpi);
    line("preq->sheetWidthPixel", print->sheetWidthPixel);
    line("preq->sheetFeedPixel", print->sheetFeedPixel);
    line("preq->imageWidthPixel", print->imageWidthPixel);
    line("preq->imageFeedPixel", print->imageFeedPixel);
    line("preq->kerarePixel", print->kerarePixel);
    line("preq->border", print->border);
    line("preq->imageW.top", print->imageW.top);
    line("preq->imageW.bottom", print->imageW.bottom);
    line("preq->imageW.left", print->imageW.left);
    line("preq->imageW.right", print->imageW.right);
    line("preq->autoPaperFit", print->autoPaperFit);
    line("preq->imageAngle", print->imageAngle);
    line("preq->cutNumber", print->cutNumber);
    line("preq->imageQuality", print->imageQuality);
    line("preq->resoConvMethod", print->resoConvMethod);
    const InnerBand& ib = m_innerBand;
    line("m_innerBand.paperSize", ib.paperSize);
    line("m_innerBand.paperSizeBoundaryAdjustBefore", ib.paperSizeBoundaryAdjustBefore);
    line("m_innerBand.printSize.x", ib.printSize.x);
    line("m_innerBand.printSize.y", ib.printSize.y);
    line("m_innerBand.convImageSize.x", ib.convImageSize.x);
    line("m_innerBand.convImageSize.y", ib.convImageSize.y);
    NSDK_LOGF(info, "-%02d-  %-35s = %f", printerNo, "m_innerBand.magRaito", ib.magRaito);
    line("m_innerBand.buffSkipTop", ib.buffSkipTop);
    line("m_innerBand.buffOffsetTop", ib.buffOffsetTop);
    line("m_innerBand.buffOffsetBtm", ib.buffOffsetBtm);
    line("m_innerBand.buffOffsetLeft", ib.buffOffsetLeft);
    line("m_innerBand.buffOffsetRight", ib.buffOffsetRight);
    line("m_innerBand.bytePerLine", ib.bytePerLine);
    line("m_innerBand.byteImagePerLine", ib.byteImagePerLine);
    line("m_innerBand.cut.printSize.x", ib.cut.printSize.x);
    line("m_innerBand.cut.printSize.y", ib.cut.printSize.y);
    line("m_innerBand.cut.yohaku.top", ib.cut.yohaku.top);
    line("m_innerBand.cut.yohaku.bottom", ib.cut.yohaku.bottom);
    line("m_innerBand.cut.yohaku.left", ib.cut.yohaku.left);
    line("m_innerBand.cut.yohaku.right", ib.cut.yohaku.right);
    line("m_innerBand.cutPos1", ib.cutPos1);
    line("m_innerBand.cutPos2", ib.cutPos2);
    line("m_innerBand.prevYohaku", static_cast<std::int32_t>(ib.prevYohaku));
    line("m_parentInfo->prevEndCut", m_parentInfo->prevEndCut);
    line("m_parentInfo->prevEndImage", m_parentInfo->prevEndImage);
    line("m_parentInfo->previusBorder", m_parentInfo->previusBorder);
    NSDK_LOGF(info, "-%02d- =-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-", printerNo);
  }
  return 0;
}
