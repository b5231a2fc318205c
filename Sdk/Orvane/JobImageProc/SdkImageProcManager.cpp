#include "SdkImageProcManager.h"

#include <pthread.h>
#include <semaphore.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "CommonUtility.h"
#include "SdkImageIMGPIf.h"
#include "SdkImageLibCall.h"
#include "SdkImagePJLIf.h"
#include "SdkImagePRMIf.h"
#include "SdkImageSequenceWorker.h"
#include "SdkImageTransfer.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

// Names a thread "<kind><printer in two digits>" so tools and the bench can
// tell the band threads of the printers apart.
void NameThread(std::thread* t, const char* kind, std::uint32_t printerNo) {
  char name[16];
  std::snprintf(name, sizeof name, "%s%02u", kind, printerNo % 100);
  ::pthread_setname_np(t->native_handle(), name);
}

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

int SdkImageProcManager::ImageSequenceStart(SdkImageSequenceWorker* worker) {
  if (worker) worker->Start();
  return 0;
}

int SdkImageProcManager::ImageLibStart(SdkImageLibCall* worker) {
  if (worker) worker->Start();
  return 0;
}

int SdkImageProcManager::ImageTranStart(SdkImageTransfer* worker) {
  if (worker) worker->Start();
  return 0;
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
      m_thSecWorker = new std::thread(&SdkImageProcManager::ImageSequenceStart, m_clsSecWorker);
      NameThread(m_thSecWorker, "seq", printerNo);
      m_thLibCall = new std::thread(&SdkImageProcManager::ImageLibStart, m_clsLibCall);
      NameThread(m_thLibCall, "lib", printerNo);
      m_thBandForward = new std::thread(&SdkImageProcManager::ImageTranStart, m_clsBandForward);
      NameThread(m_thBandForward, "xfer", printerNo);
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
    prmIf = new SdkImagePRMIf();
    pjlIf = new SdkImagePJLIf();
    imgpIf = new SdkImageIMGPIf();
    m_clsSecWorker = new SdkImageSequenceWorker();
    if (m_clsSecWorker->Initialize(this) != 0) {
      NSDK_LOGF(error, "[%d] SecWorker Cls Inite Fail", printerNo);
      return 1;
    }
    m_clsLibCall = new SdkImageLibCall();
    if (m_clsLibCall->Initialize(this) != 0) {
      NSDK_LOGF(error, "[%d] LibCall Cls Inite Fail", printerNo);
      return 1;
    }
    m_clsBandForward = new SdkImageTransfer();
    if (m_clsBandForward->Initialize(this) != 0) {
      NSDK_LOGF(error, "[%d] BandForward Cls Inite Fail", printerNo);
      return 1;
    }
    m_clsSecWorker->SetLibCall(m_clsLibCall);
    if (prmIf->SetHndl(printerNo, m_clsLibCall) != 0) {
      NSDK_LOGF(error, "[%d] m_clsLibCall setHandle Fail.", printerNo);
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] ImageProc Other Error", printerNo);
  }
  return 1;
}

void SdkImageProcManager::StopWorkers() {
  if (m_clsSecWorker) m_clsSecWorker->m_isTerminate = true;
  if (m_clsLibCall) m_clsLibCall->m_isTerminate = true;
  if (m_clsBandForward) m_clsBandForward->m_isTerminate = true;
  trdSeqStatus.notify_all();
  trdAtoStatus.notify_all();
  trdSendStatus.notify_all();
}

void SdkImageProcManager::FreeQueues() {
  while (!bandInfoQueue.empty()) SdkImageSequenceWorker::FreeBand(bandInfoQueue.dequeue());
  while (!bandTempQueue.empty()) SdkImageSequenceWorker::FreeBand(bandTempQueue.dequeue());
  while (!bandForwardQueue.empty()) SdkImageTransfer::SendBandFree(bandForwardQueue.dequeue());
}

void SdkImageProcManager::LastFree() {
  try {
    StopWorkers();
    for (std::thread** t : {&m_thBandForward, &m_thLibCall, &m_thSecWorker}) {
      if (*t && (*t)->joinable()) (*t)->join();
      delete *t;
      *t = nullptr;
    }
    // The library's callbacks of this printer find no worker any more.
    if (prmIf) prmIf->Terminate();
    delete m_clsLibCall;
    m_clsLibCall = nullptr;
    delete m_clsBandForward;
    m_clsBandForward = nullptr;
    delete m_clsSecWorker;
    m_clsSecWorker = nullptr;
    FreeQueues();
    delete commonUtility;
    commonUtility = nullptr;
    delete imgpIf;
    imgpIf = nullptr;
    delete pjlIf;
    pjlIf = nullptr;
    delete prmIf;
    prmIf = nullptr;
    if (semaphoreName[0] != '\0') ::sem_unlink(nsdk::names::Semaphore(semaphoreName).c_str());
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "Terminate Fail[%x:%s]", kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
}

std::uint32_t SdkImageProcManager::RestartPrint() {
  try {
    if (!Ready()) {
      NSDK_LOGF(error, "[%d] No Initialize ImageProc.", printerNo);
      return 1;
    }
    if (isDivideForce) {
      NSDK_LOGF(info, "[%d] Divide Waiting. Can't Print.", printerNo);
      return 0;
    }
    m_clsLibCall->m_isCancel = false;
    m_clsBandForward->m_isCancel = false;
    // Kept until the sequence worker's next wait, should it be busy now.
    m_clsSecWorker->NotifyRestart();
    trdSeqStatus.notify_all();
    trdAtoStatus.notify_all();
    trdSendStatus.notify_all();
    NSDK_LOGF(debug, "[%d] trdSendStatus notify_all", printerNo);
    return 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] ImageProc Other Error", printerNo);
  }
  return 1;
}

std::uint32_t SdkImageProcManager::DividePrint() {
  if (!Ready()) {
    NSDK_LOG(error, "No Initialize ImageProc.");
    return 1;
  }
  isDivideForce = true;
  NSDK_LOGF(info, "[%d] [JobDivide] isDivideForce On DividePrint() called", printerNo);
  isDivideMag = true;
  return 0;
}

bool SdkImageProcManager::IsUnprocessImage() {
  if (!Ready()) {
    NSDK_LOG(error, "No Initialize ImageProc.");
    return false;
  }
  return m_clsSecWorker->UnprocessImage.load();
}

std::uint32_t SdkImageProcManager::CancelPrint() {
  try {
    if (!Ready()) {
      NSDK_LOG(error, "No Initialize ImageProc.");
      return 1;
    }
    if (!m_clsSecWorker->CalcelPrint()) return 0;
    NSDK_LOGF(info, "[%d] Clear Ecxecute", printerNo);
    trdSeqStatus.notify_all();
    // Each wait ends as well when the pipeline is being terminated.
    const auto waitEmpty = [this](auto& queue) {
      while (!queue.empty() && !m_clsSecWorker->m_isTerminate) nsdk::clk::SleepMs(kPollMs);
    };
    waitEmpty(bandInfoQueue);
    m_clsLibCall->CancelPrint();
    waitEmpty(bandTempQueue);
    m_clsBandForward->CancelPrint();
    waitEmpty(bandForwardQueue);
    // The sequence worker may still be finishing a band of the cancelled job
    // (a conversion under way when the cancel came). Printing restarts only
    // once it has forgotten the job and what it queued meanwhile has been
    // dropped: a band of the cancelled job taken as one of the next would
    // stay with the print-resource library, and no job could start again.
    while (m_clsSecWorker->m_isCancel && !m_clsSecWorker->m_isTerminate) nsdk::clk::SleepMs(kPollMs);
    waitEmpty(bandInfoQueue);
    waitEmpty(bandTempQueue);
    waitEmpty(bandForwardQueue);
    return 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] ImageProc Other Error", printerNo);
  }
  return 1;
}

std::uint32_t SdkImageProcManager::Terminate() {
  try {
    if (!Ready() || !m_thSecWorker || !m_thLibCall || !m_thBandForward) {
      NSDK_LOG(error, "No Initialize ImageProc.");
      return 1;
    }
    StopWorkers();
    NSDK_LOGF(info, "[%d] trdSendStatus notify_all", printerNo);
    for (std::thread* t : {m_thSecWorker, m_thLibCall, m_thBandForward}) {
      if (t->get_id() == std::this_thread::get_id()) throw std::runtime_error("boost thread: trying joining itself");
      if (t->joinable()) t->join();
    }
    return 0;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] ImageProc Exception Error[%x:%s]", printerNo, kErrPreparation, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] ImageProc Other Error", printerNo);
  }
  return 1;
}
