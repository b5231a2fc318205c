// The printer commands that frame a printer job's band data: the PJL job
// header, the raster job-start and page-start commands ahead of the bands,
// and the page-end, job-end and PJL terminate commands after them. Each
// operation writes one block into the caller's CDataPack and returns 0, or 1
// when the pack cannot take it.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "SdkImageRecords.h"

class CDataPack;

class SdkImagePJLIf {
 public:
  // Reads the computer's host name once (empty when the system gives none).
  SdkImagePJLIf();
  // A builder with a given host name, as the system would have reported it.
  explicit SdkImagePJLIf(const std::string& hostName);
  SdkImagePJLIf(const SdkImagePJLIf&) = delete;
  SdkImagePJLIf& operator=(const SdkImagePJLIf&) = delete;

  std::uint32_t MakeSetupCmd(const ParamData* param, CDataPack* pack);
  std::uint32_t MakeJobStartCmd(CDataPack* pack);
  std::uint32_t MakePageStartCmd(double unused, const ParamData* param, CDataPack* pack);
  std::uint32_t MakePageEndCmd(CDataPack* pack);
  std::uint32_t MakeJobEndCmd(CDataPack* pack);
  std::uint32_t MakeTerminateCmd(CDataPack* pack);

  // 1 selects the short page (2500 mm in place of 66000 mm) of the page start.
  void SetShortPage(std::uint8_t flag) { m_shortPage = flag; }
  std::uint8_t GetShortPage() const { return m_shortPage; }
  // The host name as it goes into the header (quotes, backslashes and
  // control characters removed).
  const std::string& GetHostName() const { return m_hostName; }
  // Where the header's date and time come from (the system clock unless set).
  void SetClock(std::function<std::time_t()> clock) { m_clock = std::move(clock); }

 private:
  static std::uint32_t Store(CDataPack* pack, const void* bytes, std::uint32_t size);

  std::string m_hostName;
  std::uint8_t m_shortPage = 0;
  std::function<std::time_t()> m_clock;
};
