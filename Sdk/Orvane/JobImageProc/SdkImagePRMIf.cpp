#include "SdkImagePRMIf.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "DataPackIF.h"
#include "SdkImageLibCall.h"
#include "SdkImageUtil.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

PRMProcMap g_ProcMap;

namespace {

// Where the library lies inside the installation folder.
constexpr const char* kPrmDllFile = "lib/libTurquil.dylib";
// The library wants PRM_Resume.
constexpr int kSuspended = -8;

using GetResourceFn = int (*)(void**, const void*);
using SetPrintConditionFn = int (*)(void*, PRM_printCondition*, PRM_mechspec_inf*, PRM_image_prof*,
                                    PRM_band_prof*, std::uint32_t*, std::uint32_t*);
using PixelRelocateFn = int (*)(void*, PRM_band_image*);
using ResumeFn = int (*)(void*);
using FreeResourceFn = int (*)(void*);

// The callback table as the library takes it: seven pointers.
struct PrmCallbacks {
  int (*alloc)(std::uint32_t, void**);
  void (*free)(void*, std::uint32_t);
  int (*scanAlloc)(void*, std::uint32_t, void**);
  void (*scanFree)(void*, void*, std::uint32_t);
  void (*scanSave)(void*, std::uint32_t, void*, std::uint32_t);
  void (*scanFinish)(void*, std::uint32_t);
  void (*bandFinish)(void*, std::uint16_t);
};
static_assert(sizeof(PrmCallbacks) == 56);

struct ErrorEntry {
  int result;
  std::uint32_t code;
  const char* text;
};

constexpr ErrorEntry kErrors[] = {
    {-1, 0x50230018, "メモリ不足エラー"},
    {-2, 0x50230019, "コールバック関数設定エラー"},
    {-3, 0x5023001A, "コールバック関数アドレスエラー"},
    {-4, 0x5023001B, "パラメータ設定エラー"},
    {-5, 0x5023001C, "パラメータアドレスエラー"},
    {-6, 0x5023001D, "実行中ビジーエラー"},
    {-7, 0x5023001E, "異常状態エラー"},
    {-8, 0x5023001F, "作像中断"},
    {-100, 0x50230020, "メディア送り方法設定エラー"},
    {-101, 0x50230021, "印刷方向設定エラー"},
    {-102, 0x50230022, "マルチパス数設定エラー"},
    {-103, 0x50230023, "最小副走査移動量設定エラー"},
    {-104, 0x50230024, "マスクパターン数設定エラー"},
    {-105, 0x50230025, "マスクノズル数設定エラー"},
    {-106, 0x50230026, "圧縮モード設定エラー"},
    {-107, 0x50230027, "先後端調整モード設定エラー"},
    {-108, 0x50230028, "画像回転設定エラー"},
    {-109, 0x50230029, "オーバーラップモード設定エラー"},
    {-110, 0x5023002A, "オーバーラップノズル数設定エラー"},
    {-111, 0x5023002B, "オーバーラップパターン設定エラー"},
    {-112, 0x5023002C, "印刷シーケンス設定エラー"},
};

template <class Record>
void LogRecord(const char* name, const Record& rec) {
  NSDK_LOGF(info, "[%s]:%s", name, SdkImageUtil::HexBytes(&rec, sizeof rec).c_str());
}

}  // namespace

// ---- g_ProcMap ----

void PRMProcMap::SetOwner(std::uint32_t printerNo, SdkImageLibCall* owner) {
  if (printerNo < 1 || printerNo > 16) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slots[printerNo - 1].owner = owner;
}

void PRMProcMap::SetHandle(std::uint32_t printerNo, void* hndl) {
  if (printerNo < 1 || printerNo > 16) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_slots[printerNo - 1].hndl = hndl;
}

SdkImageLibCall* PRMProcMap::OwnerOf(const void* hndl) {
  if (!hndl) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const PRMProcSlot& s : m_slots)
    if (s.hndl == hndl) return s.owner;
  return nullptr;
}

PRMProcSlot PRMProcMap::Slot(std::uint32_t printerNo) {
  if (printerNo < 1 || printerNo > 16) return {};
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_slots[printerNo - 1];
}

// ---- callbacks ----

extern "C" {

int CFunc_PrmAlloc(std::uint32_t size, void** out) {
  NSDK_LOGF(info, "called size=%d, addr=%p", static_cast<int>(size), static_cast<void*>(out));
  if (!out) return -1;
  void* block = std::malloc(size ? size : 1);
  if (!block) return -1;
  std::memset(block, 0xFF, size);
  *out = block;
  return 0;
}

void CFunc_PrmFree(void* block, std::uint32_t) { std::free(block); }

int CFunc_PrmScanAlloc(void* hndl, std::uint32_t size, void** out) {
  NSDK_LOGF(info, "called hndl=%p, size=%d, addr=%p", hndl, static_cast<int>(size), static_cast<void*>(out));
  if (!out) return -1;
  void* block = std::malloc(size ? size : 1);
  if (!block) return -1;
  std::memset(block, 0xFF, size);
  *out = block;
  return 0;
}

void CFunc_PrmScanFree(void* hndl, void* block, std::uint32_t size) {
  NSDK_LOGF(info, "called hndl=%p, size=%d, addr=%p", hndl, static_cast<int>(size), block);
  std::free(block);
}

void CFunc_PrmScanSave(void* hndl, std::uint32_t scanNo, void* data, std::uint32_t size) {
  NSDK_LOGF(info, "called scan_no=%d, size=%d, addr=%p", static_cast<int>(scanNo), static_cast<int>(size), data);
  try {
    CDataPack pack;
    if (!pack.Alloc(size)) {
      NSDK_LOG(error, "CFunc_PrmScanSave data alloc fail");
      return;
    }
    if (!pack.Copy(data, size)) {
      NSDK_LOG(error, "CFunc_PrmScanSave data copy fail");
      return;
    }
    SdkImageLibCall* owner = g_ProcMap.OwnerOf(hndl);
    if (!owner) {
      NSDK_LOG(error, "CFunc_PrmScanSave Parent is None");
      return;
    }
    if (owner->PRMCallBackSave(&pack) != 0) NSDK_LOG(error, "CFunc_PrmScanSave 処理エラー");
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
}

void CFunc_PrmScanFinish(void* hndl, std::uint32_t scanNo) {
  NSDK_LOGF(info, "called hndl=%p, scan_no=%p", hndl, reinterpret_cast<void*>(static_cast<std::uintptr_t>(scanNo)));
}

void CFunc_PrmBandFinish(void* hndl, std::uint16_t bandNo) {
  NSDK_LOGF(info, "called hndl=%p, bandno=%p", hndl, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bandNo)));
  try {
    SdkImageLibCall* owner = g_ProcMap.OwnerOf(hndl);
    if (!owner) {
      NSDK_LOG(error, "CFunc_PrmBandFinish Parent is None");
      return;
    }
    if (owner->PRMCallBackFinish(bandNo) != 0) NSDK_LOG(error, "PRMCallBackFinish error");
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
}

}  // extern "C"

// ---- the adapter ----

SdkImagePRMIf::~SdkImagePRMIf() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (TerminateLocked() != 0) NSDK_LOG(error, "Clear Handle Fail");
  Unload();
}

std::uint32_t SdkImagePRMIf::SetHndl(std::uint32_t printerNo, SdkImageLibCall* owner) {
  if (!owner || printerNo < 1 || printerNo > 16) {
    NSDK_LOGF(error, "refused: printer %u, owner %p", printerNo, static_cast<void*>(owner));
    return 1;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_uiPrinterNo = printerNo;
  g_ProcMap.SetOwner(printerNo, owner);
  return 0;
}

void* SdkImagePRMIf::Entry(const char* name) { return m_hndlDLL ? ::dlsym(m_hndlDLL, name) : nullptr; }

void SdkImagePRMIf::Unload() {
  if (m_hndlDLL) {
    ::dlclose(m_hndlDLL);
    m_hndlDLL = nullptr;
  }
}

std::uint32_t SdkImagePRMIf::Initialize(const ParamData* param) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    if (!param) return 1;
    m_param = *param;
    if (TerminateLocked() != 0) {
      NSDK_LOG(error, "Clear Handle Fail");
      return 1;
    }
    Unload();
    const std::string path = nsdk::names::InstallFile(kPrmDllFile);
    NSDK_LOGF(info, "Load : %s", path.c_str());
    m_hndlDLL = ::dlopen(path.c_str(), RTLD_LAZY);
    if (!m_hndlDLL) {
      NSDK_LOGF(error, "Load Lib Fail(%s)", ::dlerror());
      return 1;
    }
    auto getResource = reinterpret_cast<GetResourceFn>(Entry("PRM_GetResource"));
    if (!getResource) {
      NSDK_LOG(error, "PRM_GetResource Handle Fail");
      return 1;
    }
    const PrmCallbacks callbacks{CFunc_PrmAlloc,      CFunc_PrmFree,       CFunc_PrmScanAlloc, CFunc_PrmScanFree,
                                 CFunc_PrmScanSave,   CFunc_PrmScanFinish, CFunc_PrmBandFinish};
    void* handle = nullptr;
    const int rc = getResource(&handle, &callbacks);
    if (rc != 0 || !handle) {
      NSDK_LOGF(error, "PRM_GetResource Execute Fail err=%d", rc);
      return 1;
    }
    m_hndlPRM = handle;
    g_ProcMap.SetHandle(m_uiPrinterNo, m_hndlPRM);
    return 0;
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
  return 1;
}

void SdkImagePRMIf::SetPrintCondParam(PRM_printCondition* rec) {
  std::memset(rec, 0, sizeof *rec);
  const bool hq = m_param.imageQuality == 2;
  if (hq && m_param.bandingControlHQ == 1) NSDK_LOG(info, "bandingcontrol print_direction = 1");
  rec->word[1] = (hq && m_param.bandingControlHQ != 1) ? 0 : 1;
  rec->word[2] = 2;
  rec->word[3] = 7;
  rec->word[5] = m_param.htType == 2 ? 1 : 0;
  rec->word[8] = m_param.htType == 2 ? 1 : 0;
  rec->word[16] = m_param.htType == 2 ? 0 : 2;
}

void SdkImagePRMIf::SetMechspecParam(PRM_mechspec_inf* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->planeTable = m_param.mechPlaneTable;
  rec->nozzles = static_cast<std::uint16_t>(m_param.mechSpecB);
  rec->spec = static_cast<std::uint16_t>(m_param.mechSpecA);
  rec->planeCount = m_param.mechPlaneCount;
}

void SdkImagePRMIf::SetImageParam(PRM_image_prof* rec) {
  std::memset(rec, 0, sizeof *rec);
  const std::uint32_t length = m_bDebugFile ? 118110 : 3118110;  // 2500 mm or 66000 mm at 1200 dpi
  rec->imageWidth = m_param.imageWidth;
  rec->length = length;
  rec->printWidth = m_param.printWidth;
  rec->length2 = length;
  rec->resolutionX = 1200;
  const bool bandingControl = m_param.imageQuality == 2 && m_param.bandingControlHQ == 1;
  if (bandingControl) NSDK_LOG(info, "bandingControl 2400dpi");
  rec->resolutionY = bandingControl ? 2400 : 1200;
}

void SdkImagePRMIf::SetBandProf(PRM_band_prof* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->planeTable = m_param.planeTable;
  rec->printWidth = m_param.printWidth;
  rec->bandHeight = 192;
  rec->value16 = 18;
  rec->planeCount = 4;
}

void SdkImagePRMIf::SetBandImage(const ParamData&, BandInfo* band, PRM_band_image* rec) {
  std::memset(rec, 0, sizeof *rec);
  rec->bandNo = static_cast<std::uint16_t>(band->bandNo);
  if (band->isLast != 0 && band->lineCount == 0) {
    rec->isLast = 1;
    return;
  }
  const std::uint64_t size = std::uint64_t{band->lineCount} * band->innerBand.paperSize / 4;
  for (std::uint32_t& s : band->inkPlaneSize) s = static_cast<std::uint32_t>(size);
  rec->planes = band->inkPlane;
  rec->planeSizes = band->inkPlaneSize;
  rec->isLast = static_cast<std::uint8_t>(band->isLast);
}

std::uint32_t SdkImagePRMIf::SetPrintCond(ParamData** param) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    PRM_printCondition condition;
    PRM_mechspec_inf mechspec;
    PRM_image_prof image;
    PRM_band_prof bandProf;
    SetPrintCondParam(&condition);
    SetMechspecParam(&mechspec);
    SetImageParam(&image);
    SetBandProf(&bandProf);
    LogRecord("T_PRM_printCondition", condition);
    LogRecord("T_PRM_mechspec_inf", mechspec);
    LogRecord("T_PRM_image_prof", image);
    LogRecord("T_PRM_band_prof", bandProf);
    auto setCondition = reinterpret_cast<SetPrintConditionFn>(Entry("PRM_SetPrintCondition"));
    if (!setCondition) {
      NSDK_LOG(error, "PRM_SetPrintCondition Hndle Fail");
      return 1;
    }
    const int rc = setCondition(m_hndlPRM, &condition, &mechspec, &image, &bandProf, &m_param.prmConditionOutput,
                                &m_param.pageOptionI);
    if (rc != 0) {
      NSDK_LOGF(error, "PRM_SetPrintCondition Execute Fail. err=%d(%s)", rc, GetPrmErrorString(rc));
      return GetPRMErrCode(rc);
    }
    if (param && *param) {
      (*param)->pageOptionI = m_param.pageOptionI;
      (*param)->prmConditionOutput = m_param.prmConditionOutput;
    }
    return 0;
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
  return 1;
}

std::uint32_t SdkImagePRMIf::ImageProcess(BandInfo* band) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    if (!band) return 1;
    if (!m_hndlDLL || !m_hndlPRM) {
      // A band handed to no library would never be finished: refused.
      NSDK_LOGF(error, "m_hndlDLL is NULL (band %u refused)", band->bandNo);
      return kErrUnknown;
    }
    PRM_band_image image;
    SetBandImage(m_param, band, &image);
    NSDK_LOGF(info, "[T_PRM_band_image]:%s%08x", SdkImageUtil::HexBytes(&image, sizeof image).c_str(),
              image.planeSizes ? image.planeSizes[0] : 0u);
    auto relocate = reinterpret_cast<PixelRelocateFn>(Entry("PRM_PixelRelocate"));
    if (!relocate) {
      NSDK_LOG(error, "PRM_PixelRelocate Hndle Fail");
      return 1;
    }
    NSDK_LOGF(info, "called bandno=%d lineCnt=%d", static_cast<int>(band->bandNo), static_cast<int>(band->lineCount));
    const int rc = relocate(m_hndlPRM, &image);
    if (rc != 0 && rc != kSuspended) {
      NSDK_LOGF(error, "PRM_PixelRelocate Exec Fail err=%d(%s)", rc, GetPrmErrorString(rc));
      return GetPRMErrCode(rc);
    }
    if (rc == kSuspended) NSDK_LOG(debug, "PRM_PixelRelocate Exec Fail");
    auto resume = reinterpret_cast<ResumeFn>(Entry("PRM_Resume"));
    if (!resume) {
      NSDK_LOG(error, "PRM_Resume Hndle Fail");
      return 1;
    }
    if (rc == 0) return 0;
    int r;
    while ((r = resume(m_hndlPRM)) == kSuspended) NSDK_LOG(debug, "PRM_Resume Suspend");
    if (r == 0) return 0;
    NSDK_LOGF(error, "PRM_Resume error = %d(%s)", r, GetPrmErrorString(r));
    return GetPRMErrCode(r);
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
  return 1;
}

std::uint32_t SdkImagePRMIf::Terminate() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return TerminateLocked();
}

std::uint32_t SdkImagePRMIf::TerminateLocked() {
  try {
    if (!m_hndlPRM) return 0;
    auto freeResource = reinterpret_cast<FreeResourceFn>(Entry("PRM_FreeResource"));
    if (!freeResource) {
      NSDK_LOG(error, "PRM_FreeResource Hndle Fail");
      return 1;
    }
    const int rc = freeResource(m_hndlPRM);
    m_hndlPRM = nullptr;
    g_ProcMap.SetHandle(m_uiPrinterNo, nullptr);
    if (rc != 0) {
      NSDK_LOGF(error, "PRM_FreeResource error=%d", rc);
      return static_cast<std::uint32_t>(rc);
    }
    return 0;
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
  return 1;
}

std::uint32_t SdkImagePRMIf::GetPRMErrCode(int result) {
  if (result == 0) return 0;
  for (const ErrorEntry& e : kErrors)
    if (e.result == result) return e.code;
  return kErrUnknown;
}

const char* SdkImagePRMIf::GetPrmErrorString(int result) {
  for (const ErrorEntry& e : kErrors)
    if (e.result == result) return e.text;
  return "不明なエラー";
}
