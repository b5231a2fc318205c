#include "SdkImageProcManager.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstring>

#include "CommonUtility.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {
constexpr unsigned int kPrepareError = 0x5023000Au;  // the pipeline's general preparation error
constexpr int kDefaultSendSemCnt = 10;
}  // namespace

SdkImageProcManager::SdkImageProcManager() {
  NSDK_LOG(debug, "Start");
  NSDK_LOG(debug, "End");
}

SdkImageProcManager::~SdkImageProcManager() {
  NSDK_LOG(debug, "Start");
  LastFree();
  NSDK_LOG(debug, "End");
}

unsigned int SdkImageProcManager::Initialize(unsigned int printerNo_, SdkJobImageProcAPI* api, unsigned int jobPort_,
                                             unsigned int usbPort_) {
  NSDK_LOGF(info, "[%d] Start", printerNo_);
  try {
    printerNo = printerNo_;
    usbPort = usbPort_;
    jobPort = jobPort_;
    jobImageProcAPI = api;
    if (CreateBandSemaphore() == 0) {
      m_bInitialized = true;
      NSDK_LOGF(info, "[%d] End", printerNo);
      return 0;
    }
  } catch (...) {
    NSDK_LOGF(error, "[%d] Exception Fail[%x:%s]", printerNo_, kPrepareError, nsdk::log::ExceptionText().c_str());
  }
  LastFree();
  NSDK_LOGF(error, "[%d] Initial Fail End", printerNo_);
  return 1;
}

unsigned int SdkImageProcManager::CreateBandSemaphore() {
  CommonUtility ini;
  if (!ini.Initialize(nsdk::names::InstallFile("QX770.INI").c_str())) {
    NSDK_LOGF(error, "[%d] Ini Fail read Fail", printerNo);
    return 1;
  }
  int count = ini.GetIntIniFileValue("SDKIMG", "SendSemCnt");
  if (count == 0) count = kDefaultSendSemCnt;
  semaphoreName = nsdk::names::BandSemaphoreName(printerNo);
  NSDK_LOGF(debug, "create nameed_semaphore=%s", semaphoreName.c_str());
  // Exclusive: a left-over of an earlier run is not taken over with its count.
  sem_t* sem = ::sem_open(semaphoreName.c_str(), O_CREAT | O_EXCL, 0644, static_cast<unsigned int>(count));
  if (sem == SEM_FAILED) {
    NSDK_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kPrepareError, std::strerror(errno));
    return 1;
  }
  ::sem_close(sem);
  NSDK_LOG(debug, "create nameed_semaphore sucess");
  return 0;
}

void SdkImageProcManager::LastFree() {
  m_bInitialized = false;
  if (semaphoreName.empty()) return;
  ::sem_unlink(semaphoreName.c_str());
  semaphoreName.clear();
}

unsigned int SdkImageProcManager::RestartPrint() {
  if (!m_bInitialized) {
    NSDK_LOGF(error, "[%d] No Initialize ImageProc.", printerNo);
    return 1;
  }
  if (isDivideForce) {
    NSDK_LOGF(info, "[%d] Divide Waiting. Can't Print.", printerNo);
    return 0;
  }
  NSDK_LOGF(debug, "[%d] trdSendStatus notify_all", printerNo);
  return 0;
}

unsigned int SdkImageProcManager::DividePrint() {
  if (!m_bInitialized) {
    NSDK_LOG(error, "No Initialize ImageProc.");
    return 1;
  }
  isDivideForce = true;
  NSDK_LOGF(info, "[%d] [JobDivide] isDivideForce On DividePrint() called", printerNo);
  isDivideMag = true;
  return 0;
}

unsigned int SdkImageProcManager::Terminate() {
  if (!m_bInitialized) {
    NSDK_LOG(error, "No Initialize ImageProc.");
    return 1;
  }
  NSDK_LOGF(info, "[%d] trdSendStatus notify_all", printerNo);
  return 0;
}

bool SdkImageProcManager::IsUnprocessImage() {
  if (!m_bInitialized) {
    NSDK_LOG(error, "No Initialize ImageProc.");
    return false;
  }
  return false;
}
