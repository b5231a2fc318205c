// The pipeline's settings: what SdkImageProcManager reads from QX770.INI when
// it is initialised, and the printer's band semaphore.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "CommonUtility.h"
#include "SdkImageProcManager.h"
#include "SdkImageUtil.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

// Log lines carry the manager's name, as the rest of it does.
#define MGR_LOGF(sev, ...)                                                                          \
  do {                                                                                              \
    if (::nsdk::log::Enabled(::nsdk::log::Severity::sev))                                           \
      ::nsdk::log::Write(::nsdk::log::Severity::sev, ::nsdk::log::Prefix("SdkImageProcManager", __func__) + \
                                                         ::nsdk::log::Format(__VA_ARGS__));         \
  } while (0)

namespace {

struct RollKey {
  const char* key;
  std::uint32_t nominal;
};
constexpr RollKey kRolls[6] = {{"Roll89", 890},   {"Roll102", 1020}, {"Roll127", 1270},
                               {"Roll152", 1520}, {"Roll203", 2030}, {"Roll210", 2100}};

}  // namespace

std::uint32_t SdkImageProcManager::CheckRangeActualPaperSize(std::uint32_t value, std::uint32_t defaultSize) {
  if (value + 20 >= defaultSize && value <= defaultSize) return value;
  MGR_LOGF(error, "[%d] ImageProc Out of range. rollSize = %u defaultSize = %u", printerNo, value, defaultSize);
  return defaultSize;
}

std::uint32_t SdkImageProcManager::SetCommonSetting() {
  try {
    CommonUtility* ini = commonUtility;
    if (!ini || !ini->Initialize(nsdk::names::InstallFile("QX770.INI").c_str())) {
      MGR_LOGF(error, "[%d] Ini Fail read Fail", printerNo);
      return 1;
    }
    const std::string own = SdkImageUtil::GetSectionName(printerNo);
    auto geti = [ini](const char* section, const char* key) { return ini->GetIntIniFileValue(section, key); };

    debugFile = static_cast<std::uint16_t>(geti(own.c_str(), "DEBUG_FILE"));
    debugPrmFile = static_cast<std::uint16_t>(geti(own.c_str(), "DEBUG_PRM_FILE"));
    debugGamma = static_cast<std::uint16_t>(geti(own.c_str(), "DEBUG_GAMMA"));

    // Tenths of a second, checked before it is narrowed: a huge value must
    // not wrap into a wait of a few milliseconds.
    const std::int64_t wait = std::int64_t{geti("SDKIMG", "JobWaitTime")} * 100;
    jobWaitTime = (wait >= 1 && wait <= 30000) ? static_cast<std::uint32_t>(wait) : 5000;

    const int scan = geti("SDKIMG", "CancelWaitScanCnt");
    cancelWaitScanCnt = scan == 0 ? 2 : static_cast<std::uint32_t>(scan);
    const int sem = geti("SDKIMG", "SendSemCnt");
    const std::uint32_t semCount = sem == 0 ? 10 : static_cast<std::uint32_t>(sem);
    sendSemCount = semCount;
    std::snprintf(semaphoreName, sizeof semaphoreName, "%s%02d", "BAND_SEMAPHORE", static_cast<int>(printerNo));

    yInk.R = static_cast<std::uint8_t>(geti("SDKIMG", "YInkR"));
    yInk.G = static_cast<std::uint8_t>(geti("SDKIMG", "YInkG"));
    yInk.B = static_cast<std::uint8_t>(geti("SDKIMG", "YInkB"));
    yInkDumpFlag.R = static_cast<std::uint32_t>(geti("SDKIMG", "YINKDUMPFLG_R"));
    yInkDumpFlag.G = static_cast<std::uint32_t>(geti("SDKIMG", "YINKDUMPFLG_G"));
    yInkDumpFlag.B = static_cast<std::uint32_t>(geti("SDKIMG", "YINKDUMPFLG_B"));

    dump = SdkImageUtil::GetTenthsIniValue(ini, "SDKMAIN", "DUMP");
    if (dump > 1.0) dump = 0.4;

    whiteSkip.R = static_cast<std::uint8_t>(geti("SDKIMG", "WhiteSkipR"));
    whiteSkip.G = static_cast<std::uint8_t>(geti("SDKIMG", "WhiteSkipG"));
    whiteSkip.B = static_cast<std::uint8_t>(geti("SDKIMG", "WhiteSkipB"));
    splitOrderBy4R = static_cast<std::uint32_t>(geti("SDKOPTION", "SplitOrderBy4R"));
    for (int i = 0; i < 6; ++i)
      rollActualSize[i] =
          CheckRangeActualPaperSize(static_cast<std::uint32_t>(geti("SDKIMG", kRolls[i].key)), kRolls[i].nominal);

    double k = SdkImageUtil::GetTenthsIniValue(ini, "SDKIF", "KERARE");
    const double tenths = std::trunc(k * 10.0);
    if (tenths >= 1 && tenths <= 20) {
      kerare = static_cast<std::uint32_t>(tenths);
    } else {
      kerare = 17;
      k = 1.7;
    }
    if (k < dump) dump = k;

    bandingControlHQ = static_cast<std::uint32_t>(geti("SDKIMG", "BandingControlHQ"));
    useBandingControlLUTHQ = static_cast<std::uint32_t>(geti("SDKIMG", "UseBandingControlLUTHQ"));
    MGR_LOGF(debug, "bandingControl=%u", bandingControlHQ);
    MGR_LOGF(debug, "useBandingControlLUT= %u", useBandingControlLUTHQ);
    MGR_LOGF(info, "create nameed_semaphore=%s", semaphoreName);

    const std::string name = nsdk::names::Semaphore(semaphoreName);
    sem_t* s = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, semCount);
    if (s == SEM_FAILED) {
      MGR_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, std::strerror(errno));
      return 1;
    }
    // sem_open applies the umask; the band semaphore is 0644 whatever it is
    // (glibc keeps it as /dev/shm/sem.NAME).
    if (::chmod(("/dev/shm/sem." + name.substr(1)).c_str(), 0644) != 0)
      MGR_LOGF(warning, "chmod of %s failed: %s", name.c_str(), std::strerror(errno));
    MGR_LOGF(debug, "create nameed_semaphore sucess");
    ::sem_close(s);
    return 0;
  } catch (const std::exception& e) {
    MGR_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, e.what());
  } catch (...) {
    MGR_LOGF(error, "[%d] ImageProc Other Error", printerNo);
  }
  return 1;
}
