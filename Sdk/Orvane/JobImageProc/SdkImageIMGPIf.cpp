#include "SdkImageIMGPIf.h"

#include <dlfcn.h>

#include <boost/tokenizer.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "SdkImageUtil.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

// The printer driver's copy of the gray-balance library (a system path).
constexpr const char* kGrayDriverLibrary = "/Library/Printers/Quorvex/QX770/Libraries/libSelvane.dylib";
constexpr const char* kBandingFolder = "data/BSConvTable";
constexpr const char* kDensityFile = "data/gadj.csv";
constexpr std::uint32_t kLutPoints = 4913;
constexpr char kInks[4] = {'C', 'M', 'Y', 'K'};

using GetGammaParamFn = int (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t*);

struct ImgpErrorEntry {
  std::int32_t result;
  std::uint32_t code;
};

constexpr ImgpErrorEntry kImgpErrors[] = {
    {-100, 0x5023000B}, {-101, 0x5023000C}, {-110, 0x5023000D}, {-111, 0x5023000E}, {-120, 0x5023000F},
    {-121, 0x50230010}, {-130, 0x50230011}, {-131, 0x50230012}, {-132, 0x50230013}, {-140, 0x50230014},
    {-141, 0x50230015}, {-150, 0x50230016}, {-200, 0x50230017},
};

// A whole field as a finite decimal number.
bool DecimalField(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || !end || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The file name of one ink's table from its pattern.
std::string GammaFileName(const char* pattern, std::uint32_t gammaType, char ink) {
  return nsdk::log::Format(pattern, static_cast<int>(gammaType), ink);
}

}  // namespace

SdkImageIMGPIf::SdkImageIMGPIf() { InitialConstruct(); }

void SdkImageIMGPIf::InitialConstruct() {
  m_grayLibrary = nullptr;
  for (auto*& g : m_gamma) g = nullptr;
  m_context = nullptr;
  m_info = nullptr;
  m_stateSize = 0;
  m_state = nullptr;
  m_stateWidth = 0;
  m_lineCounter = 0;
  m_cmm = nullptr;
  std::memset(&m_param, 0, sizeof m_param);
}

SdkImageIMGPIf::~SdkImageIMGPIf() {
  ImageProcessing_Terminate();
  std::lock_guard<std::mutex> lock(m_mutex);
  DeleteGammaTable();
  std::free(m_state);
  m_state = nullptr;
  delete[] m_cmm;
  m_cmm = nullptr;
  if (m_grayLibrary) ::dlclose(m_grayLibrary);
  m_grayLibrary = nullptr;
}

std::uint32_t SdkImageIMGPIf::GetIMGPErrCode(std::int32_t result) {
  if (result == 0) return 0;
  for (const ImgpErrorEntry& e : kImgpErrors)
    if (e.result == result) return e.code;
  return kErrUnknown;
}

std::uint32_t SdkImageIMGPIf::ImageProcessing_Terminate() {
  std::lock_guard<std::mutex> lock(m_mutex);
  IMGP_ImageProcessing_Terminate(m_context);
  m_context = nullptr;
  return 0;
}

std::uint32_t SdkImageIMGPIf::AllocGammaTable(std::uint32_t count) {
  DeleteGammaTable();
  for (auto*& g : m_gamma) {
    g = static_cast<std::uint16_t*>(std::calloc(count ? count : 1, sizeof(std::uint16_t)));
    if (!g) {
      NSDK_LOG(error, "γテーブルメモリ確保エラー");
      DeleteGammaTable();
      return 1;
    }
  }
  return 0;
}

std::uint32_t SdkImageIMGPIf::DeleteGammaTable() {
  for (auto*& g : m_gamma) {
    std::free(g);
    g = nullptr;
  }
  return 0;
}

bool SdkImageIMGPIf::ReadIni() {
  const std::string path = nsdk::names::InstallFile("QX770.INI");
  return m_ini && m_ini->Initialize(path.c_str());
}

std::uint32_t SdkImageIMGPIf::ReadConvTableFile(const char* folder, const char* name, std::uint32_t count,
                                               std::uint16_t* table) {
  if (!folder || !name || !table) {
    NSDK_LOGF(error, "input Error inPath[%p],inFileName[%p],table[%p]", static_cast<const void*>(folder),
              static_cast<const void*>(name), static_cast<void*>(table));
    return 1;
  }
  const std::string path = std::string(folder) + "/" + name;
  NSDK_LOGF(info, "Read Param File：%s", path.c_str());
  std::FILE* f = SdkImageUtil::OpenDataFile(path.c_str());
  if (!f) {
    NSDK_LOGF(error, "γ補正ファイルが開けませんでした。path:%s", path.c_str());
    return 1;
  }
  const std::size_t got = std::fread(table, sizeof(std::uint16_t), count, f);
  if (std::fclose(f) != 0 && got == count) NSDK_LOGF(error, "γ補正ファイルファイルクローズエラー。path：%s", path.c_str());
  if (got < count) {
    NSDK_LOG(error, "γ補正ファイル読み込みサイズエラー");
    return 1;
  }
  // Every table is indexed with levels of another: a level above 4080 would
  // read past its end.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (table[i] > kLevelMax) {
      NSDK_LOGF(error, "table %s refused: level %u above %u at %u", path.c_str(), table[i], kLevelMax, i);
      return 1;
    }
  }
  return 0;
}

std::uint32_t SdkImageIMGPIf::InitialGanmaTable(const CPrintInfo& print, const PaperDefineParam& paper) {
  if (!ReadIni()) {
    NSDK_LOGF(error, "[%d] Ini Fail read Fail", m_info ? m_info->printerNo : 0);
    return 1;
  }
  const std::uint32_t printerNo = m_info ? m_info->printerNo : 0;
  const std::string section = SdkImageUtil::GetSectionName(printerNo);
  const std::string folder = nsdk::names::ConfiguredPath(m_ini->GetStrIniFileValue(section.c_str(), "gamma_tbl_path"));
  const int size = m_ini->GetIntIniFileValue(section.c_str(), "gamma_tbl_size");
  if (size == 0) {
    NSDK_LOGF(info, "[%d] no gamma tables: identity", printerNo);
    return 0;
  }
  if (AllocGammaTable(kTableCount) != 0) return 1;
  const bool highQuality = print.gammaMode == 3 || (print.gammaMode == 1 && print.imageQuality == 2);
  const std::uint32_t htInUse = paper.htSizeMode == 0 ? paper.htTypeNormalSmall : paper.htTypeNormal;
  const char* pattern = "GammaTable_16_%d_%c.dat";
  if (highQuality)
    pattern = (m_info && m_info->bandingControlHQ == 1) ? "GammaTable_16_%d_%c_BS.dat" : "GammaTable_16_%d_%c_HQ.dat";
  else if (htInUse == 2)
    pattern = "GammaTable_16_%d_%c_HP.dat";
  for (int ink = 0; ink < 4; ++ink) {
    const std::string name = GammaFileName(pattern, paper.gammaType, kInks[ink]);
    if (ReadConvTableFile(folder.c_str(), name.c_str(), kTableCount, m_gamma[ink]) != 0) {
      DeleteGammaTable();
      return 1;
    }
  }
  return 0;
}

std::uint32_t SdkImageIMGPIf::MakeBandingCtrlGamma(std::uint32_t paperType) {
  if (!m_gamma[0]) return 0;  // no tables: nothing to compose
  std::vector<std::uint16_t> conversion(kTableCount);
  const std::string folder = nsdk::names::InstallFile(kBandingFolder);
  for (int ink = 0; ink < 4; ++ink) {
    const std::string name = nsdk::log::Format("BSConvTable_16_%d_%c.dat", static_cast<int>(paperType), kInks[ink]);
    if (ReadConvTableFile(folder.c_str(), name.c_str(), kTableCount, conversion.data()) != 0) return 1;
    for (std::uint32_t i = 0; i < kTableCount; ++i) m_gamma[ink][i] = conversion[m_gamma[ink][i]];
  }
  return 0;
}

std::uint32_t SdkImageIMGPIf::GetGammaCoef(std::uint32_t paperType, std::uint32_t imageQuality, std::int32_t density,
                                          double coef[4]) {
  const std::string path = nsdk::names::InstallFile(kDensityFile);
  std::FILE* f = SdkImageUtil::OpenDataFile(path.c_str());
  if (!f) return 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, std::fclose);
  const std::string paperText = std::to_string(paperType);
  const std::string qualityText = std::to_string(imageQuality);
  std::string line;
  char chunk[4096];
  bool more = true;
  while (more) {
    line.clear();
    more = false;
    while (std::fgets(chunk, sizeof chunk, f)) {
      line += chunk;
      if (!line.empty() && line.back() == '\n') {
        more = true;
        break;
      }
    }
    if (!more && line.empty()) break;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::vector<std::string> fields;
    try {
      boost::tokenizer<boost::escaped_list_separator<char>> tokens(line);
      for (const std::string& field : tokens) {
        std::cout << "<" << field << "> ";
        fields.push_back(field);
      }
    } catch (const std::exception& e) {
      NSDK_LOG(error, e.what());
      return 1;
    }
    if (fields.size() < 2 || fields[0] != paperText || fields[1] != qualityText) continue;
    // The group of density d (< 0) is fields 2 - 4d to 5 - 4d.
    const std::int64_t first = 2 - 4 * static_cast<std::int64_t>(density);
    double found[4];
    bool complete = density < 0 && first + 4 <= static_cast<std::int64_t>(fields.size());
    for (int i = 0; complete && i < 4; ++i) complete = DecimalField(fields[first + i], &found[i]);
    if (!complete) {
      NSDK_LOGF(warning, "gadj.csv: the line of paper %u quality %u has no group for density %d; no adjustment",
                paperType, imageQuality, density);
      return 0;
    }
    for (int i = 0; i < 4; ++i) coef[i] = found[i];
    return 0;
  }
  return 0;
}

std::uint32_t SdkImageIMGPIf::MakeDensityAdjGamma(std::uint32_t printerNo, std::uint32_t paperType,
                                                 std::uint32_t imageQuality) {
  auto getGammaParam =
      m_grayLibrary ? reinterpret_cast<GetGammaParamFn>(::dlsym(m_grayLibrary, "NAVESK_GetGammaParam")) : nullptr;
  if (!getGammaParam) {
    NSDK_LOG(error, "GetProcAddress fail");
    return 1;
  }
  std::int32_t density = 0;
  getGammaParam(printerNo, paperType, imageQuality, &density);
  NSDK_LOGF(info, "PID:%u PaperID:%u ImQuality:%u", printerNo, paperType, imageQuality);
  NSDK_LOGF(info, "densVal:%d", density);
  if (density == 0) return 0;
  if (density > 0) {
    // Only lowered densities have a group in gadj.csv.
    NSDK_LOGF(warning, "densVal:%d has no adjustment; tables unchanged", density);
    return 0;
  }
  double coef[4] = {1.0, 1.0, 1.0, 1.0};
  if (GetGammaCoef(paperType, imageQuality, density, coef) != 0) {
    NSDK_LOG(error, "GetGammaCoef fail");
    return 1;
  }
  NSDK_LOGF(info, "C:%f M:%f Y:%f K:%f", coef[0], coef[1], coef[2], coef[3]);
  for (int ink = 0; ink < 4; ++ink) {
    if (!m_gamma[ink]) continue;
    for (std::uint32_t i = 0; i < kTableCount; ++i) {
      const double v = std::trunc(m_gamma[ink][i] * coef[ink] + 0.5);
      m_gamma[ink][i] = static_cast<std::uint16_t>(v < 0 ? 0 : (v > kLevelMax ? kLevelMax : v));
    }
  }
  return 0;
}

std::uint32_t SdkImageIMGPIf::InitialCmmTable() {
  if (!ReadIni()) {
    NSDK_LOGF(error, "[%d] Ini Fail read Fail", m_info ? m_info->printerNo : 0);
    return 1;
  }
  const std::string path = nsdk::names::ConfiguredPath(m_ini->GetStrIniFileValue("SDKIMG", "CMMFile"));
  NSDK_LOGF(debug, "Read Param File：%s", path.c_str());
  if (!m_cmm) m_cmm = new std::int64_t[kCmmEntries];
  std::memset(m_cmm, 0, sizeof(std::int64_t) * kCmmEntries);
  std::FILE* f = SdkImageUtil::OpenDataFile(path.c_str());
  if (!f) {
    NSDK_LOGF(error, "CMM補正ファイルが開けませんでした。path:%s", path.c_str());
    return 1;
  }
  const std::size_t got = std::fread(m_cmm, sizeof(std::int64_t), kCmmEntries, f);
  if (std::fclose(f) != 0 && got == kCmmEntries)
    NSDK_LOGF(error, "CMM補正ファイルファイルクローズエラー。path：%s", path.c_str());
  if (got < kCmmEntries) {
    NSDK_LOG(error, "CMM補正ファイル読み込みサイズエラー");
    return 1;
  }
  return 0;
}

void SdkImageIMGPIf::WriteGammaDump(std::uint32_t printerNo) {
  if (!m_gamma[0]) return;
  std::string text = "No,C,M,Y,K\n";
  text.reserve(kTableCount * 26);
  for (std::uint32_t i = 0; i < kTableCount; ++i)
    text += nsdk::log::Format("%d,%d,%d,%d,%d\n", static_cast<int>(i), m_gamma[0][i], m_gamma[1][i], m_gamma[2][i],
                              m_gamma[3][i]);
  // The log folder is shared (1777): the file is never written through a link.
  const std::string path = nsdk::names::LogDir() + nsdk::log::Format("/debug_gamma_%d.csv", static_cast<int>(printerNo));
  SdkImageUtil::DebugWriteRawDat(path.c_str(), text.data(), static_cast<std::uint32_t>(text.size()));
}

std::uint32_t SdkImageIMGPIf::Initialize(ImageProcessInfo* info, CPrintInfo* print, const PaperDefineParam* paper) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::unique_ptr<CommonUtility> ownIni;
  try {
    m_info = info;
    DeleteGammaTable();
    if (!print) {
      NSDK_LOG(error, "プリント要求パラメータ取得エラー");
      return 1;
    }
    if (!info || !paper) return 1;
    m_ini = info->commonUtility;
    if (!m_ini) {
      ownIni = std::make_unique<CommonUtility>();
      m_ini = ownIni.get();
    }
    const std::uint32_t printerNo = info->printerNo;
    if (InitialGanmaTable(*print, *paper) != 0) {
      m_ini = nullptr;
      return 1;
    }

    std::memset(&m_param, 0, sizeof m_param);
    m_param.version = IMGP_PARAM_VERSION;
    const bool bandingControl = print->imageQuality == 2 && info->bandingControlHQ == 1;
    if (print->driverPrint == 2 && print->cmmSpecial == 900)
      m_param.colorType = 900;
    else if (print->imageQuality == 1)
      m_param.colorType = paper->cmmTypeNormal;
    else
      m_param.colorType = bandingControl ? paper->cmmTypeBandingCtrl : paper->cmmType;

    if (info->bandingControlHQ == 1 && info->useBandingControlLUTHQ == 1 && print->imageQuality == 2) {
      NSDK_LOG(info, "Transfer GammaLUT for bandingcontrol");
      if (MakeBandingCtrlGamma(paper->paperType) != 0) {
        m_ini = nullptr;
        return 1;
      }
    }

    if (!m_grayLibrary) {
      const std::string path = nsdk::names::Path(kGrayDriverLibrary);
      m_grayLibrary = ::dlopen(path.c_str(), RTLD_LAZY);
      if (!m_grayLibrary) {
        NSDK_LOGF(error, "Load Gray Library fail(%s)", path.c_str());
        m_ini = nullptr;
        return 1;
      }
    }
    if (MakeDensityAdjGamma(printerNo, paper->paperType, print->imageQuality) != 0) {
      m_ini = nullptr;
      return 1;
    }
    if (info->debugGamma != 0) WriteGammaDump(printerNo);

    m_param.gammaC = m_gamma[0];
    m_param.gammaM = m_gamma[1];
    m_param.gammaY = m_gamma[2];
    m_param.gammaK = m_gamma[3];

    std::uint32_t htType;
    if (print->imageQuality == 2)
      htType = info->bandingControlHQ == 1 ? paper->htTypeBandingCtrl : 0;
    else
      htType = paper->htSizeMode == 0 ? paper->htTypeNormalSmall : paper->htTypeNormal;
    if (htType != print->htType) {
      print->htType = htType;
      NSDK_LOGF(info, "update SetHTType=%u HTmode= %u", htType, paper->htSizeMode);
    }
    NSDK_LOGF(info, "SetHTType=%u HTmode= %u", htType, paper->htSizeMode);
    m_param.htType = htType;

    if (m_param.colorType == 100 && InitialCmmTable() == 0) {
      m_param.cmmC = m_cmm;
      m_param.cmmM = m_cmm + kLutPoints;
      m_param.cmmY = m_cmm + 2 * kLutPoints;
      m_param.cmmK = m_cmm + 3 * kLutPoints;
    }
    m_ini = nullptr;

    NSDK_LOGF(info, "[IMAGE_PROCESSING_INFO]:%s", SdkImageUtil::HexBytes(&m_param, sizeof m_param).c_str());
    if (!m_context) {
      m_context = IMGP_ImageProcessing_Initialize();
      if (!m_context) {
        NSDK_LOG(error, "作像Lib初期化失敗（ImageProcces)");
        return 1;
      }
    }
    const std::int32_t rc = IMGP_ImageProcessing_SetParam(m_context, &m_param);
    if (rc != 0) {
      NSDK_LOGF(error, "作像Lib設定処理失敗（SetParam):%d", rc);
      return 1;
    }
    m_lineCounter = 0;
    return 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "ImageProc Exception Error[%x:%s]", kErrUnknown, e.what());
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
  m_ini = nullptr;
  return 1;
}

std::uint32_t SdkImageIMGPIf::MakeIMGPDatBase(BandInfo* band, T_IMAGE_PROCESSING_DATA* rec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!band || !rec) return 1;
  std::memset(rec, 0, sizeof *rec);
  const std::uint32_t width = band->innerBand.paperSize;
  const std::uint32_t lines = band->lineCount;
  const std::uint64_t inputSize = std::uint64_t{width} * lines * 2;
  const std::uint64_t stateSize = std::uint64_t{width} * 16 + 256;
  const std::uint64_t outputSize = std::uint64_t{width} * lines / 4;
  if (inputSize > UINT32_MAX || stateSize > UINT32_MAX) {
    NSDK_LOGF(error, "band %u of %u x %u refused", band->bandNo, width, lines);
    return 1;
  }
  rec->red = band->grayPlane[0];
  rec->green = band->grayPlane[1];
  rec->blue = band->grayPlane[2];
  rec->inputSize = static_cast<std::uint32_t>(inputSize);
  rec->lines = lines;
  rec->width = width;

  bool fresh = band->bandNo == 1 || m_param.htType == 2 || !m_state;
  if (!fresh && width != m_stateWidth) {
    // The kept state is laid out for another width.
    NSDK_LOGF(info, "band %u of width %u continues a state of width %u: fresh state", band->bandNo, width,
              m_stateWidth);
    fresh = true;
  }
  if (fresh) {
    std::free(m_state);
    m_state = std::calloc(1, static_cast<std::size_t>(stateSize));
    m_stateSize = m_state ? static_cast<std::uint32_t>(stateSize) : 0;
    m_stateWidth = width;
    if (!m_state) {
      NSDK_LOG(error, "作像Lib設定処理メモリ確保失敗");
      return 1;
    }
  }
  rec->continuation = fresh ? 0 : 1;
  rec->state = m_state;
  rec->stateSize = m_stateSize;

  for (std::uint32_t& s : band->inkPlaneSize) s = static_cast<std::uint32_t>(outputSize);
  rec->outputSize = static_cast<std::uint32_t>(outputSize);
  // Output planes: cyan, magenta, yellow, black; the band keeps them K, C, M, Y.
  static constexpr struct {
    int slot;
    const char* name;
  } kPlanes[4] = {{1, "cyan"}, {2, "magenta"}, {3, "yellow"}, {0, "black"}};
  std::uint8_t* out[4] = {};
  for (int i = 0; i < 4; ++i) {
    std::free(band->inkPlane[kPlanes[i].slot]);
    band->inkPlane[kPlanes[i].slot] = static_cast<unsigned char*>(std::calloc(outputSize ? outputSize : 1, 1));
    out[i] = band->inkPlane[kPlanes[i].slot];
    if (!out[i]) {
      NSDK_LOGF(error, "Memory Alloc Fail. band12ImagePrm.%s", kPlanes[i].name);
      return 1;
    }
  }
  rec->outC = out[0];
  rec->outM = out[1];
  rec->outY = out[2];
  rec->outK = out[3];
  rec->firstLine = m_lineCounter;
  m_lineCounter += lines;
  NSDK_LOGF(info, "[IMAGE_PROCESSING_DATA]:%s", SdkImageUtil::HexBytes(rec, sizeof *rec).c_str());
  return 0;
}

std::uint32_t SdkImageIMGPIf::ImageProcessing(T_IMAGE_PROCESSING_DATA* rec) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    const std::uint32_t first = rec ? rec->firstLine : 0;
    NSDK_LOGF(info, "line cnt=%u(%u)-%u", first, first / 192, rec ? rec->continuation : 0);
    const std::int32_t rc = IMGP_ImageProcessing(m_context, rec);
    if (rc == 0) return 0;
    NSDK_LOGF(error, "作像Lib変換処理失敗（ImageProcessing):%d", rc);
    return GetIMGPErrCode(rc);
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
  return 1;
}
