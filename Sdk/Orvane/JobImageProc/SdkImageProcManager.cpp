#include "SdkImageProcManager.h"

#include <semaphore.h>

#include <exception>
#include <string>

#include "CommonUtility.h"
#include "SdkImagePJLIf.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

SdkImageProcManager::SdkImageProcManager() {
  NSDK_LOG(debug, "Start");
  NSDK_LOG(debug, "End");
}

SdkImageProcManager::~SdkImageProcManager() {
  NSDK_LOG(debug, "Start");
  LastFree();
  NSDK_LOG(debug, "End");
}

std::uint32_t SdkImageProcManager::Initialize(std::uint32_t printerNo_, SdkJobImageProcAPI* api,
                                              std::uint32_t jobPort_, std::uint32_t usbPort_) {
  NSDK_LOGF(debug, "[%d] Start", printerNo_);
  try {
    printerNo = printerNo_;
    usbPort = usbPort_;
    jobPort = jobPort_;
    jobImageProcAPI = api;
    const std::string n = std::to_string(printerNo_);
    bandInfoQueue.setName("BandInfo_" + n);
    bandTempQueue.setName("BandTemp_" + n);
    bandForwardQueue.setName("BandForward_" + n);
    if (SubClassCreate() == 0 && SetCommonSetting() == 0) {
      const std::string folder = nsdk::names::InstallDir();
      folder.copy(installFolder, sizeof installFolder - 1);
      installFolder[std::min(folder.size(), sizeof installFolder - 1)] = '\0';
      m_bInitialized = true;
      NSDK_LOGF(debug, "[%d] End", printerNo);
      return 0;
    }
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] Exception Fail[%x:%s]", printerNo_, kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] Other Error", printerNo_);
  }
  LastFree();
  NSDK_LOGF(error, "[%d] Initial Fail End", printerNo_);
  return 1;
}

std::uint32_t SdkImageProcManager::SubClassCreate() {
  try {
    commonUtility = new CommonUtility();
    pjlIf = new SdkImagePJLIf();
    return 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] ImageProc Other Error", printerNo);
  }
  return 1;
}

void SdkImageProcManager::LastFree() {
  m_bInitialized = false;
  try {
    delete commonUtility;
    commonUtility = nullptr;
    delete pjlIf;
    pjlIf = nullptr;
    if (semaphoreName[0] != '\0') ::sem_unlink(nsdk::names::Semaphore(semaphoreName).c_str());
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "Terminate Fail[%x:%s]", kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
}

std::uint32_t SdkImageProcManager::RestartPrint() {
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

std::uint32_t SdkImageProcManager::DividePrint() {
  if (!m_bInitialized) {
    NSDK_LOG(error, "No Initialize ImageProc.");
    return 1;
  }
  isDivideForce = true;
  NSDK_LOGF(info, "[%d] [JobDivide] isDivideForce On DividePrint() called", printerNo);
  isDivideMag = true;
  return 0;
}

std::uint32_t SdkImageProcManager::Terminate() {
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
