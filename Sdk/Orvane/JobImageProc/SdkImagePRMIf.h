// A printer's adapter to the print-resource library libTurquil: loads the
// library, creates and frees its resource, describes the printer job in four
// records, hands it one halftoned band at a time and routes the library's
// callbacks (scans and finished bands) to the printer's library-call worker
// through the process-wide table g_ProcMap.
//
// Calls into one adapter never overlap: each public operation holds the
// adapter's lock (the sequence worker prepares a job while the library-call
// worker may still be in a band call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "SdkImageRecords.h"

class SdkImageLibCall;

// ---- records handed to the library: little-endian, pointers 8 bytes, every
// byte not named 0 ----

struct PRM_printCondition {
  std::uint32_t word[20];
};

#pragma pack(push, 1)
struct PRM_mechspec_inf {
  const std::uint8_t* planeTable;  // 8 entries
  std::uint16_t nozzles;           // the ParamData word that holds 192
  std::uint16_t spec;              // the ParamData word that holds 150
  std::uint8_t planeCount;
  std::uint8_t reserved[3];
};

struct PRM_image_prof {
  std::uint32_t imageWidth;
  std::uint32_t length;  // lines at 1200 dpi
  std::uint32_t printWidth;
  std::uint32_t length2;
  std::uint32_t reserved16;
  std::uint32_t reserved20;
  std::uint16_t resolutionX;
  std::uint16_t resolutionY;
  std::uint32_t reserved28;
};

struct PRM_band_prof {
  const std::uint8_t* planeTable;  // 4 entries
  std::uint32_t printWidth;
  std::uint32_t bandHeight;
  std::uint16_t value16;
  std::uint8_t planeCount;
  std::uint8_t reserved[5];
};

struct PRM_band_image {
  unsigned char* const* planes;  // K, C, M, Y
  std::uint32_t* planeSizes;
  std::uint16_t bandNo;
  std::uint8_t isLast;
  std::uint8_t reserved[5];
};
#pragma pack(pop)

static_assert(sizeof(PRM_printCondition) == 80);
static_assert(sizeof(PRM_mechspec_inf) == 16 && offsetof(PRM_mechspec_inf, planeCount) == 12);
static_assert(sizeof(PRM_image_prof) == 32 && offsetof(PRM_image_prof, resolutionY) == 26);
static_assert(sizeof(PRM_band_prof) == 24 && offsetof(PRM_band_prof, planeCount) == 18);
static_assert(sizeof(PRM_band_image) == 24 && offsetof(PRM_band_image, isLast) == 18);

// One slot of g_ProcMap: the resource handle of a printer and the worker that
// receives its callbacks.
struct PRMProcSlot {
  void* hndl;
  SdkImageLibCall* owner;
};

// The process-wide table of the 16 printers' slots (slot n-1 for printer n).
// Read and written under its lock only.
class PRMProcMap {
 public:
  void SetOwner(std::uint32_t printerNo, SdkImageLibCall* owner);
  void SetHandle(std::uint32_t printerNo, void* hndl);
  // The owner of the first slot that holds this handle; null when none.
  SdkImageLibCall* OwnerOf(const void* hndl);
  PRMProcSlot Slot(std::uint32_t printerNo);

 private:
  std::mutex m_mutex;
  PRMProcSlot m_slots[16] = {};
};
extern PRMProcMap g_ProcMap;

// The library's callbacks (plain functions; hndl is the resource handle).
extern "C" {
int CFunc_PrmAlloc(std::uint32_t size, void** out);
void CFunc_PrmFree(void* block, std::uint32_t size);
int CFunc_PrmScanAlloc(void* hndl, std::uint32_t size, void** out);
void CFunc_PrmScanFree(void* hndl, void* block, std::uint32_t size);
void CFunc_PrmScanSave(void* hndl, std::uint32_t scanNo, void* data, std::uint32_t size);
void CFunc_PrmScanFinish(void* hndl, std::uint32_t scanNo);
void CFunc_PrmBandFinish(void* hndl, std::uint16_t bandNo);
}

class SdkImagePRMIf {
 public:
  // The pipeline's code for a library result no table lists.
  static constexpr std::uint32_t kErrUnknown = 0x5023000A;

  SdkImagePRMIf() = default;
  // Frees the resource and unloads the library.
  ~SdkImagePRMIf();
  SdkImagePRMIf(const SdkImagePRMIf&) = delete;
  SdkImagePRMIf& operator=(const SdkImagePRMIf&) = delete;

  // Registers the printer's library-call worker for the callbacks: 0, or 1
  // when the owner is null or the number is not 1-16 (nothing changes).
  std::uint32_t SetHndl(std::uint32_t printerNo, SdkImageLibCall* owner);
  // Keeps the job's parameters, frees an old resource, loads the library
  // again and creates a resource: 0, or 1.
  std::uint32_t Initialize(const ParamData* param);
  // Describes the job to the library; the two words it answers go into
  // pageOptionI and prmConditionOutput of *param. 0, 1 when the entry is
  // missing, else the event code of the library's result.
  std::uint32_t SetPrintCond(ParamData** param);
  // Hands one band (or the end marker) to the library; its callbacks run
  // before this returns. 0; 1 when an entry is missing; 0x5023000A without a
  // library or resource; else the event code of the library's result.
  std::uint32_t ImageProcess(BandInfo* band);
  // Frees the resource (the library stays loaded): 0, 1 when the entry is
  // missing, else the library's result.
  std::uint32_t Terminate();

  // The event code of a library result (0 for 0; 0x5023000A for a result no
  // table lists) and its text.
  static std::uint32_t GetPRMErrCode(int result);
  static const char* GetPrmErrorString(int result);

  // The records as they go to the library, filled from m_param.
  void SetPrintCondParam(PRM_printCondition* rec);
  void SetMechspecParam(PRM_mechspec_inf* rec);
  void SetImageParam(PRM_image_prof* rec);
  void SetBandProf(PRM_band_prof* rec);
  static void SetBandImage(const ParamData& param, BandInfo* band, PRM_band_image* rec);

  // 1 describes the short page (2500 mm) in the image profile.
  void SetDebugFile(bool on) { m_bDebugFile = on; }
  bool HasResource() const { return m_hndlPRM != nullptr; }

 private:
  std::uint32_t TerminateLocked();
  void Unload();
  void* Entry(const char* name);

  std::mutex m_mutex;
  ParamData m_param = {};
  void* m_hndlPRM = nullptr;
  void* m_hndlDLL = nullptr;
  std::uint32_t m_uiPrinterNo = 0;
  bool m_bDebugFile = false;
};
