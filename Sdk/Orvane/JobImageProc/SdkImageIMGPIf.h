// The pipeline's adapter to the halftoning module. Initialize prepares a
// printer job: the four ink gamma tables (composed with the banding-control
// conversion tables and scaled by the paper's density adjustment), the
// colour-management table, the colour and halftone types, all handed to the
// module in one parameter record. For every band MakeIMGPDatBase builds the
// module's job record and the band's four output planes, and
// ImageProcessing halftones it; the error-diffusion state runs on from band
// to band within a job.
//
// Calls into one adapter never overlap: each public operation holds the
// adapter's lock (a job is prepared on the sequence worker's thread while
// the library-call worker may still halftone a band of the job before).
#pragma once

#include <cstdint>
#include <mutex>

#include "CPrintInfo.h"
#include "IMGP_ImageProcessing.h"
#include "ImageProcessInfo.h"
#include "SdkImageRecords.h"

class SdkImageIMGPIf {
 public:
  // The pipeline's code for a module result no table lists.
  static constexpr std::uint32_t kErrUnknown = 0x5023000A;
  // Entries of a gamma or conversion table (levels 0..4080).
  static constexpr std::uint32_t kTableCount = 4081;
  static constexpr std::uint16_t kLevelMax = 4080;
  // Entries of the colour-management file: four blocks of 4913.
  static constexpr std::uint32_t kCmmEntries = 19652;

  SdkImageIMGPIf();
  // Releases the module context, the tables and the state, and unloads the
  // gray-balance library.
  ~SdkImageIMGPIf();
  SdkImageIMGPIf(const SdkImageIMGPIf&) = delete;
  SdkImageIMGPIf& operator=(const SdkImageIMGPIf&) = delete;

  // Prepares a printer job from its first print: 0 ready, 1 failed (logged).
  // Writes the halftone type it chose into the print's htType.
  std::uint32_t Initialize(ImageProcessInfo* info, CPrintInfo* print, const PaperDefineParam* paper);
  // The band's job record; allocates its four output planes (kept in the
  // band): 0, or 1 when memory is not there.
  std::uint32_t MakeIMGPDatBase(BandInfo* band, T_IMAGE_PROCESSING_DATA* rec);
  // Halftones one band: 0, or the event code of the module's result.
  std::uint32_t ImageProcessing(T_IMAGE_PROCESSING_DATA* rec);
  // The event code of a module result: 0 for 0, 0x5023000A for a result no
  // table lists.
  static std::uint32_t GetIMGPErrCode(std::int32_t result);
  // Releases the module context: 0.
  std::uint32_t ImageProcessing_Terminate();

  // ---- the steps of Initialize (0 done, 1 failed) ----
  std::uint32_t InitialGanmaTable(const CPrintInfo& print, const PaperDefineParam& paper);
  std::uint32_t MakeBandingCtrlGamma(std::uint32_t paperType);
  std::uint32_t MakeDensityAdjGamma(std::uint32_t printerNo, std::uint32_t paperType, std::uint32_t imageQuality);
  std::uint32_t InitialCmmTable();
  // The four coefficients (cyan, magenta, yellow, black) of gadj.csv for a
  // negative density value; left as given when the file or a line for the
  // paper and quality is missing.
  std::uint32_t GetGammaCoef(std::uint32_t paperType, std::uint32_t imageQuality, std::int32_t density,
                             double coef[4]);
  // Reads `count` levels of "folder/name"; a short file or a level above
  // 4080 fails.
  std::uint32_t ReadConvTableFile(const char* folder, const char* name, std::uint32_t count, std::uint16_t* table);
  std::uint32_t AllocGammaTable(std::uint32_t count);
  std::uint32_t DeleteGammaTable();

  // What the last Initialize prepared (tests).
  const std::uint16_t* GammaTable(int ink) const { return m_gamma[ink]; }  // 0..3 = C, M, Y, K
  const T_IMAGE_PROCESSING_INFO& Param() const { return m_param; }
  std::uint32_t LineCounter() const { return m_lineCounter; }

 private:
  void InitialConstruct();
  // QX770.INI through the pipeline's reader (or one of our own): false when
  // it cannot be read.
  bool ReadIni();
  void WriteGammaDump(std::uint32_t printerNo);

  std::mutex m_mutex;
  void* m_grayLibrary = nullptr;
  std::uint16_t* m_gamma[4] = {};  // cyan, magenta, yellow, black
  T_IMGP_CONTEXT* m_context = nullptr;
  ImageProcessInfo* m_info = nullptr;
  std::uint32_t m_stateSize = 0;
  void* m_state = nullptr;
  std::uint32_t m_stateWidth = 0;  // band width the state was made for
  std::uint32_t m_lineCounter = 0;
  std::int64_t* m_cmm = nullptr;   // kCmmEntries
  T_IMAGE_PROCESSING_INFO m_param = {};
  CommonUtility* m_ini = nullptr;  // the reader of the current Initialize
};
