/*
 * Runs the job thread of one printer: it answers order requests, keeps the queues and the image
 * pipeline in step, and loads the cleaning and waveform settings. Main opens the receiver,
 * Initialize builds the helper objects around the shared JobManagerInfo, and the start-up result
 * is reported before messages are served. MessageRecieve then reads one message at a time and
 * SelectMessage hands it to its handler. Handlers change the queues before they restart the
 * pipeline, so that its threads find the new state. RequestTerminate ends the loop, and the
 * destructor frees the objects.
 */
#include "SdkJobManagement.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "SdkImageProcManager.h"
#include "SdkJobImageProcAPI.h"
#include "SdkJobMessageBodies.h"
#include "SdkJobMngQueueObj.h"
#include "SdkJobMngUtil.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

namespace {

// How a number of QX770.INI reads: the leading decimal digits count; a text
// that does not begin with a digit is missing; a number that does not fit in
// 32 bits is out of range (never cut down to a small one).
enum class IniNumber { missing, ok, tooLong };

// Leaves value untouched unless it returns ok. "80abc" gives 80, "-5" and " 7" are missing, and
// "4294967296" is tooLong while "4294967295" is still ok.
IniNumber ParseIniNumber(const std::string& text, std::uint32_t& value) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return IniNumber::missing;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Tested after each digit: v is at most 4294967295 before the next step, so v * 10 + 9 cannot
    // overflow 64 bits however long the text is.
    if (v > 0xFFFFFFFFull) return IniNumber::tooLong;
  }
  value = static_cast<std::uint32_t>(v);
  return IniNumber::ok;
}

// Each settings read opens QX770.INI with a reader of its own, so the job
// thread, the pipeline and the main thread never share one.
bool OpenIni(CommonUtility& ini) { return ini.Initialize(nsdk::names::InstallFile("QX770.INI").c_str()); }

// A handler's end after its answer: 0, or the reply-send error with a log
// record under the handler's own name.
unsigned int Answered(unsigned int printerNo, const char* handler, int sendResult) {
  const bool failed = sendResult != 0;
  const auto sev = failed ? nsdk::log::Severity::error : nsdk::log::Severity::debug;
  if (nsdk::log::Enabled(sev))
    nsdk::log::Write(sev, nsdk::log::Prefix(__FILE__, handler) +
                              nsdk::log::Format(failed ? "[%u] Error End" : "[%u] End", printerNo));
  return failed ? kJobErrReplySend : 0;
}

constexpr std::uint32_t kHeadCleaningWaitDefault = 80;  // 8 s
constexpr std::uint32_t kSettingMax = 1000;

}  // namespace

// Just stores its arguments. The helper objects wait for Initialize, since they need the job port,
// which is known once Main has opened the receiver.
SdkJobManagement::SdkJobManagement(unsigned int printerNo, unsigned short usbPort, ImageProcMaker maker)
    : m_uiPrinterNo(printerNo), m_ImageProcMaker(std::move(maker)) {
  NSDK_LOGF(debug, "[%d] Construct Start", m_uiPrinterNo);
  m_JobManagerInfo.usUsbPort = usbPort;
  NSDK_LOGF(debug, "[%d] Construct End", m_uiPrinterNo);
}

SdkJobManagement::~SdkJobManagement() {
  NSDK_LOGF(debug, "[%d] Destruct Start", m_uiPrinterNo);
  StopPreCancelWaits();
  FreeOwned();
  NSDK_LOGF(debug, "[%d] Destruct End", m_uiPrinterNo);
}

void SdkJobManagement::FreeOwned() {
  JobManagerInfo& j = m_JobManagerInfo;
  delete j.pCommonUtility;
  j.pCommonUtility = nullptr;
  // The pipeline manager goes before the queue object and SdkJobImageProcAPI, because the
  // pipeline's threads reach the queues through that object.
  delete j.pImageProcManager;
  j.pImageProcManager = nullptr;
  // The queue object reports what it still holds through the senders.
  delete j.pJobMngQueueObj;
  j.pJobMngQueueObj = nullptr;
  delete j.pJobMngUtil;
  j.pJobMngUtil = nullptr;
  delete j.pJobImageProcAPI;
  j.pJobImageProcAPI = nullptr;
}

// ---------------------------------------------------------------------------
// Start-up, receive loop, termination

unsigned int SdkJobManagement::Main() {
  NSDK_LOGF(info, "[%d] Job Management Start", m_uiPrinterNo);
  nsdk::ipc::Receiver receiver(nsdk::names::JobReceiverName(m_uiPrinterNo).c_str());
  nsdk::ipc::ReceiverHost host(&receiver);
  if (!host.Run()) {
    NSDK_LOGF(error, "[%d] Recv Open Fail -> %x", m_uiPrinterNo, kJobErrReceiverOpen);
    return kJobErrReceiverOpen;
  }
  // The port is taken once the receiver runs, and has to be stored before Initialize, which passes
  // it to the message sender and the pipeline.
  m_JobManagerInfo.usJobPort = receiver.getPort();
  m_usJobPort = m_JobManagerInfo.usJobPort;

  bool failed = false;
  // Initialize comes first because it resets m_CleaningJobInfo to built-in values; run the other
  // way round, it would wipe out what GetCleaningJobIniFileValue read. A failure of one does not
  // skip the other, and both end in a single start-up notice.
  if (Initialize() != 0) {
    NSDK_LOGF(error, "[%d] Initial Fail", m_uiPrinterNo);
    failed = true;
  }
  if (GetCleaningJobIniFileValue() != 0) {
    NSDK_LOGF(error, "[%d] GetCleaningJobIniFileValue Fail", m_uiPrinterNo);
    failed = true;
  }
  // The result tells whether the notice was sent, not whether the start-up worked: a failed
  // start-up that was reported gives 0 here and becomes kJobErrStartUp below, while an unsent
  // notice returns its own code.
  unsigned int result = FinishStartUp(failed, m_bPipelineUp);
  if (result == 0 && !failed) {
    MessageRecieve(receiver);
    StopPreCancelWaits();
    // The notices of the termination that could not go out get one more try.
    if (m_JobManagerInfo.pJobMngQueueObj) m_JobManagerInfo.pJobMngQueueObj->ResendCmpltNotice();
    NSDK_LOGF(info, "[%d] Job Management End", m_uiPrinterNo);
  } else if (result == 0) {
    result = kJobErrStartUp;
  }
  host.Term();
  m_JobManagerInfo.usJobPort = 0;
  m_usJobPort = 0;
  return result;
}

// Reports the start-up, 1 for failed and 0 for good, and returns 0 only if the notice went out.
// The pipeline is stopped when either went wrong: with an INI file that cannot be opened, for
// instance, failed is true, and a pipeline already running is terminated even though the notice
// was sent.
unsigned int SdkJobManagement::FinishStartUp(bool failed, bool pipelineUp) {
  SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
  unsigned int sent = util ? static_cast<unsigned int>(util->StartUpNotifySent(failed ? 1 : 0)) : 1;
  if ((failed || sent != 0) && pipelineUp) {
    // The thread ends without serving: the pipeline's workers must not
    // outlive it.
    NSDK_LOGF(error, "[%d] start-up failed: the image pipeline is stopped again", m_uiPrinterNo);
    // The manager is not null here: m_bPipelineUp is set only after its Initialize returned 0.
    m_JobManagerInfo.pImageProcManager->Terminate();
    m_bPipelineUp = false;
  }
  return sent;
}

// Builds the objects in the order of their needs and starts the pipeline last. On an early return
// the objects made so far stay in JobManagerInfo, where FreeOwned finds them and FinishStartUp can
// still use the message sender to report the failure.
unsigned int SdkJobManagement::Initialize() {
  NSDK_LOGF(info, "[%d] Start", m_uiPrinterNo);
  JobManagerInfo& j = m_JobManagerInfo;
  // Starts as failed, so a maker that returns null leaves 1 and the start-up fails, though the
  // settings below are still filled in.
  unsigned int result = 1;
  try {
    j.usMainPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
    NSDK_LOGF(info, "[%d] ports: job %u main %u usb %u", m_uiPrinterNo, j.usJobPort, j.usMainPort, j.usUsbPort);
    j.pJobMngUtil = new SdkJobMngUtil(j.usJobPort, j.usMainPort, j.usUsbPort, m_uiPrinterNo);
    j.pImageProcManager = m_ImageProcMaker ? m_ImageProcMaker() : new SdkImageProcManager();
    j.pCommonUtility = new CommonUtility();
    if (!j.pCommonUtility->InitializeSharedMem()) {
      NSDK_LOGF(error, "[%d] Common Util Class InitializeSharedMem Error", m_uiPrinterNo);
      return kJobErrObjectSetup;
    }
    j.pJobMngQueueObj = new SdkJobMngQueueObj(m_uiPrinterNo, &m_JobManagerInfo, this);
    // Has to exist, with the queues initialized, before the pipeline manager's Initialize: the
    // pipeline takes its prints through this object once its threads run.
    j.pJobImageProcAPI = new SdkJobImageProcAPI(m_uiPrinterNo, &m_JobManagerInfo);
    if (j.pJobMngQueueObj->Initialize() != 0) {
      NSDK_LOGF(error, "[%d] Job Que Class Init Error", m_uiPrinterNo);
      return kJobErrObjectSetup;
    }
    if (j.pImageProcManager) {
      result = j.pImageProcManager->Initialize(m_uiPrinterNo, j.pJobImageProcAPI, j.usJobPort, j.usUsbPort);
    } else {
      NSDK_LOGF(error, "[%d] no image pipeline was made", m_uiPrinterNo);
    }
    m_bPipelineUp = result == 0;
  } catch (...) {
    NSDK_LOGF(error, "[%d] %s", m_uiPrinterNo, nsdk::log::ExceptionText().c_str());
    return kJobErrObjectSetup;
  }
  m_uiJobManagerStatus = 1;
  // The assignment below replaces the whole record, so the printer's own switch is carried over;
  // the other settings get the same defaults that the INI readers fall back on.
  std::uint32_t prn = m_CleaningJobInfo.uiExecCleaningJobPrn;
  m_CleaningJobInfo = {0, false, 30, 20, 2040, jobTypeBeginJob, 200, 200, 200, 1, prn};
  m_uiDryModeStatus = 0;
  {
    std::lock_guard<std::mutex> g(m_dryMutex);
    std::memset(&m_DryModeInfo, 0, sizeof m_DryModeInfo);
  }
  m_bProcessFWUpdate = false;
  GetWaveFormSwitchingInfo();
  GetHeadCleaningWaitTimeIniFileValue();
  NSDK_LOGF(info, "[%d] End", m_uiPrinterNo);
  return result;
}

// Runs until RequestTerminate, called from within SelectMessage, clears m_bRunning, so the message
// in hand is finished first. A message that is refused or whose handler fails is logged and the
// loop goes on.
unsigned int SdkJobManagement::MessageRecieve(nsdk::ipc::Receiver& receiver) {
  while (m_bRunning) {
    nsdk::ipc::header_ header;
    bool internal = false;
    if (!receiver.readHeader(header, 1000, internal)) {
      // A second without a message: the idle duties.
      if (m_JobManagerInfo.pJobMngQueueObj) m_JobManagerInfo.pJobMngQueueObj->ResendCmpltNotice();
      InternalEventByPolling();
      continue;
    }
    // One byte more than the body, 0, so that no handler reads past it.
    std::vector<unsigned char> body(static_cast<std::size_t>(header.len) + 1u, 0);
    // The body is taken off the receiver before the checks, so a refused message leaves nothing of
    // itself behind for the next readHeader.
    receiver.readBody(body.data(), header.len);
    if (!internal) {
      NSDK_LOGF(error, "[%d] message 0x%04x from outside the process ignored", m_uiPrinterNo, header.cmd);
      continue;
    }
    if (!CheckRecvCmd(header.cmd)) {
      NSDK_LOGF(error, "[%d] mcd Error kihHead.cmd -> %x", m_uiPrinterNo, header.cmd);
      continue;
    }
    if (SelectMessage(body.data(), header.cmd & MCD_MASK, header.len) != 0)
      NSDK_LOGF(error, "[%d] mcd Execute Error kihHead.cmd -> %x", m_uiPrinterNo, header.cmd);
  }
  return 0;
}

// The main thread's notices listed here are accepted whatever printer number their code yields;
// the rest must carry this printer's number.
bool SdkJobManagement::CheckRecvCmd(unsigned short cmd) {
  switch (cmd) {
    case MCD_MAIN_NT_FORCE: case MCD_MAIN_NT_CUT: case MCD_MAIN_NT_TERM: case MCD_MAIN_NT_PRNERR:
    case MCD_MAIN_NT_SALLIDLOK:
      return true;
    default:
      break;
  }
  if (nsdk::ipc::PrinterOfCode(cmd) == m_uiPrinterNo) return true;
  NSDK_LOGF(warning, "[%d] Recv Check NG  Cmd -> %x", m_uiPrinterNo, cmd);
  return false;
}

// Goes over the code twice: first for the least body length, then for the handler, so handlers can
// read their fixed part without a check of their own. Returns 0 for a dropped message as well;
// another value makes MessageRecieve log an execution error.
unsigned int SdkJobManagement::SelectMessage(unsigned char* body, unsigned short code, unsigned short length) {
  // The body length each message needs before it is read.
  std::size_t need = 0;
  switch (code) {
    case MCD_JOB_RQ_PRNREQ: need = kJobBodyPrnReq; break;
    case MCD_JOB_RQ_CANCEL: need = kJobBodyCancel; break;
    case MCD_MAIN_NT_FORCE: need = kJobBodyForce; break;
    case MCD_JOB_NT_JOBDIVIDE: need = kJobBodyJobDivide; break;
    case MCD_JOB_NT_ERRORNOTIFY: need = kJobBodyErrorNotify; break;
    case MCD_JOB_RQ_SORTREQ: case MCD_JOB_RQ_CHNGPRI: case MCD_JOB_RQ_ENDEXPRESS: case MCD_JOB_NT_ENDORDER:
    case MCD_JOB_RQ_PRNCTL: case MCD_JOB_RQ_PRECANCEL: case MCD_JOB_NT_HEAD_CLEANING:
      need = kJobBodyPair;
      break;
    case MCD_JOB_RQ_SNAP: case MCD_MAIN_NT_PRNERR: need = kJobBodyWord; break;
    default: break;
  }
  if (length < need) {
    NSDK_LOGF(error, "[%d] body of 0x%04x is %u bytes, %zu needed: dropped", m_uiPrinterNo, code, length, need);
    return 0;
  }
  switch (code) {
    case MCD_JOB_RQ_PRNREQ: RequestPrintOrder(body, length); return 0;
    case MCD_JOB_RQ_SORTREQ: RequestSortOrder(body); return 0;
    case MCD_JOB_RQ_CANCEL: return RequestCancelOrder(body);
    case MCD_JOB_RQ_CHNGPRI: return RequestExpressOrder(body);
    case MCD_JOB_RQ_ENDEXPRESS: return RequestEndExpressOrder(body);
    case MCD_JOB_RQ_PRNCTL: return RequestPrintCtrlOrder(body);
    case MCD_JOB_RQ_PRECANCEL: return RequestPreCancelOrder(body);
    case MCD_JOB_RQ_SNAP: return RequestSnap(body);
    case MCD_MAIN_NT_TERM: RequestTerminate(); return 0;
    case MCD_MAIN_NT_FORCE: RequestCompulsionOut(body); return 0;
    case MCD_MAIN_NT_CUT: RequestCompletionDischarge(body); return 0;
    case MCD_MAIN_NT_PRNERR: {
      // Only the dry-mode part depends on the state. RequestPrintError follows in every case, also
      // for an unknown state, so the print error still reaches the pipeline and the queues.
      unsigned int state = m_uiDryModeStatus.load();
      switch (state) {
        case 0: ProcNtPrnErrForStartErrDryModeNoStatus(body); break;
        case 1: ProcNtPrnErrForStartErrDryModeWaitIdle(body); break;
        case 2: ProcNtPrnErrForChangeErrDryModeWaitStart(body); break;
        case 3: ProcNtPrnErrForChangeErrDryModeWaitEnd(body); break;
        default:
          NSDK_LOGF(error, "[%d] MCD_MAIN_NT_PRNERR m_uiDryModeStatus not found = [%d]", m_uiPrinterNo, state);
          break;
      }
      RequestPrintError(body);
      return 0;
    }
    case MCD_MAIN_NT_SALLIDLOK: RequestEnablePrintStatus(body); return 0;
    case MCD_JOB_NT_ENDORDER: RequestEndOrder(body); return 0;
    case MCD_JOB_NT_HEAD_CLEANING: {
      auto notice = BodyAs<JobNtHeadCleaningSend>(body);
      NSDK_LOGF(debug, "[%d] MCD_JOB_NT_HEAD_CLEANING %d", m_uiPrinterNo, notice.uiCleaningKind);
      ProcNtExecHeadCleaning(notice.uiCleaningKind);
      return 0;
    }
    case MCD_JOB_NT_CHANGEDRYMODEPARAM: return RequestChangeDryModeParam();
    // Start counts only in state 2 and end only in state 3; a notice that arrives in another state
    // is dropped without a log record.
    case MCD_JOB_NT_STARTDRYMODE:
      if (m_uiDryModeStatus.load() == 2) RequestStartDryMode();
      return 0;
    case MCD_JOB_NT_ENDDRYMODE:
      if (m_uiDryModeStatus.load() == 3) RequestEndDryMode();
      return 0;
    case MCD_JOB_NT_ERRORNOTIFY: RequestErrorNotification(body); return 0;
    case MCD_JOB_NT_JOBDIVIDE: RequestJobDivide(body); return 0;
    default:
      NSDK_LOGF(error, "[%d] case default error", m_uiPrinterNo);
      return kJobErrNoHandler;
  }
}

// The order matters: the waits are told to end, the pipeline is stopped, and only then are the
// queues emptied, so that the pipeline does not take prints from queues being cleared. Notices
// that FreeResouceALL could not send are tried once more by Main after the loop.
void SdkJobManagement::RequestTerminate() {
  NSDK_LOGF(info, "[%d] Start", m_uiPrinterNo);
  {
    // The pre-cancel waits end now; the job thread joins them.
    std::lock_guard<std::mutex> g(m_waitMutex);
    // Set under the mutex, so a wait that has just tested the flag and is about to sleep cannot
    // miss the notify.
    m_bStopWaits = true;
  }
  m_waitCv.notify_all();
  if (m_JobManagerInfo.pImageProcManager) m_JobManagerInfo.pImageProcManager->Terminate();
  m_bPipelineUp = false;
  m_bRunning = false;
  if (m_JobManagerInfo.pJobMngQueueObj) m_JobManagerInfo.pJobMngQueueObj->FreeResouceALL();
  NSDK_LOGF(info, "[%d] End", m_uiPrinterNo);
}

// ---------------------------------------------------------------------------
// Order requests and notices

unsigned int SdkJobManagement::RequestPrintOrder(unsigned char* body, std::size_t length) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  CPrintInfo record;
  // Clears the job side's bookkeeping behind the 456 request bytes as well, so a new print starts
  // with no image errors, no cancel and status 0.
  std::memset(&record, 0, sizeof record);
  std::memcpy(static_cast<JobRqPrnReqSend*>(&record), body, sizeof(JobRqPrnReqSend));
  // The rights record follows the request, so it starts at byte 456 of the body and is copied only
  // when it is there in full.
  if (length >= sizeof(JobRqPrnReqSend) + sizeof record.clientRights)
    std::memcpy(record.clientRights, body + sizeof(JobRqPrnReqSend), sizeof record.clientRights);
  const JobManagerInfo& j = m_JobManagerInfo;
  // The host is answered either way: 0 when the queue object took the print, otherwise its error,
  // or 1 when there is no queue object. The pipeline is restarted only for a print that was
  // queued.
  std::uint32_t result = j.pJobMngQueueObj ? j.pJobMngQueueObj->InsertPrintInfo(&record) : 1;
  if (result == 0 && j.pImageProcManager) j.pImageProcManager->RestartPrint();
  if (j.pJobMngUtil) j.pJobMngUtil->JobRsPrnReqRecieveSent(&record, result);
  NSDK_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return 0;
}

unsigned int SdkJobManagement::RequestSortOrder(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  // The queues keep their order; the host still waits for its answer.
  auto request = BodyAs<JobRqChngPriSend>(body);
  SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
  return Answered(m_uiPrinterNo, __func__, util ? util->JobRsSortReqRecieveSent(&request, 0) : 1);
}

unsigned int SdkJobManagement::RequestExpressOrder(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  auto request = BodyAs<JobRqChngPriSend>(body);
  if (m_JobManagerInfo.pJobMngQueueObj)
    m_JobManagerInfo.pJobMngQueueObj->FripForOrderPriorityExecute(request.hPrinter, request.orderId);
  SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
  return Answered(m_uiPrinterNo, __func__, util ? util->JobRsChngPriRecieveSent(&request, 0) : 1);
}

unsigned int SdkJobManagement::RequestEndExpressOrder(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  auto request = BodyAs<JobRqEndExpressSend>(body);
  std::uint32_t result = 0;
  if (m_JobManagerInfo.pJobMngQueueObj)
    result = m_JobManagerInfo.pJobMngQueueObj->FripForOrderPriorityEnd(request.hPrinter, request.orderId) == 0 ? 0 : 1;
  SdkJobMngUtil* util = m_JobManagerInfo.pJobMngUtil;
  return Answered(m_uiPrinterNo, __func__, util ? util->JobRsEndExpressRecieveSent(&request, result) : 1);
}

// A ctrl of 1 pauses and 2 resumes; another value changes nothing and is answered with 1. A pause
// sets the queue object's control value and leaves the pipeline alone, while a resume clears it
// and answers with what RestartPrint returned.
unsigned int SdkJobManagement::RequestPrintCtrlOrder(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  auto request = BodyAs<JobRqPrnCtlSend>(body);
  const JobManagerInfo& j = m_JobManagerInfo;
  std::uint32_t result;
  if (request.ctrl == 1) {
    if (j.pJobMngQueueObj) j.pJobMngQueueObj->SetPrintCntrl(1);
    NSDK_LOGF(info, "[%d] Pause Start", m_uiPrinterNo);
    result = 0;
  } else if (request.ctrl == 2) {
    // Cleared before the restart: woken earlier, the pipeline could still find the queues paused.
    if (j.pJobMngQueueObj) j.pJobMngQueueObj->SetPrintCntrl(0);
    result = j.pImageProcManager ? j.pImageProcManager->RestartPrint() : 1;
    NSDK_LOGF(info, "[%d] Pause End", m_uiPrinterNo);
  } else {
    NSDK_LOGF(error, "[%d] improper data(%d) End", m_uiPrinterNo, request.ctrl);
    result = 1;
  }
  return Answered(m_uiPrinterNo, __func__, j.pJobMngUtil ? j.pJobMngUtil->JobRsPrnCtlRecieveSent(&request, result) : 1);
}

unsigned int SdkJobManagement::RequestEndOrder(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  auto notice = BodyAs<JobNtEndOrderSend>(body);
  if (m_JobManagerInfo.pJobMngQueueObj)
    m_JobManagerInfo.pJobMngQueueObj->UpdateForOrderEnd(notice.hPrinter, notice.orderId);
  NSDK_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return 0;
}

unsigned int SdkJobManagement::RequestCompletionDischarge(unsigned char*) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  if (m_JobManagerInfo.pJobMngQueueObj) m_JobManagerInfo.pJobMngQueueObj->FreeResouceForCutNotify();
  NSDK_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return 0;
}

unsigned int SdkJobManagement::RequestCompulsionOut(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  auto answer = BodyAs<MainNtForceSend>(body);
  if (m_JobManagerInfo.pJobMngQueueObj)
    m_JobManagerInfo.pJobMngQueueObj->UpdateForForcePrint(answer.hPrinter, answer.orderId, answer.uiForcePrint);
  if (m_JobManagerInfo.pImageProcManager) m_JobManagerInfo.pImageProcManager->RestartPrint();
  NSDK_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return 0;
}

unsigned int SdkJobManagement::RequestPrintError(unsigned char* body) {
  NSDK_LOGF(info, "[%d] [JobDivide] Start", m_uiPrinterNo);
  auto notice = BodyAs<MainNtPrnErr>(body);
  // The order is the one SdkJobImageProcAPI::ErrorNotify uses: the pipeline is divided before the
  // queues release anything. The kind of error is reduced to zero or not zero.
  if (m_JobManagerInfo.pImageProcManager) m_JobManagerInfo.pImageProcManager->DividePrint();
  if (m_JobManagerInfo.pJobMngQueueObj) m_JobManagerInfo.pJobMngQueueObj->FreeResourceForError(notice.errorKind != 0);
  NSDK_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return 0;
}

void SdkJobManagement::RequestEnablePrintStatus(unsigned char*) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  const JobManagerInfo& j = m_JobManagerInfo;
  strPrinterStateType* state = j.pCommonUtility ? j.pCommonUtility->GetPrintInfo(m_uiPrinterNo) : nullptr;
  if (!state) {
    NSDK_LOGF(error, "[%d] GetPaperInfo Fail.", m_uiPrinterNo);
    return;
  }
  const VQSSTR_PaperInfo paper = state->paperInfo;
  if (j.pJobMngQueueObj && j.pJobMngQueueObj->ChekEnablePrintItem(paper.paperWidth, paper.paperType, paper.reserve) &&
      j.pImageProcManager)
    j.pImageProcManager->RestartPrint();
  NSDK_LOGF(debug, "[%d] End", m_uiPrinterNo);
}

unsigned int SdkJobManagement::RequestSnap(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  auto request = BodyAs<JobRqSnap>(body);
  std::uint32_t result = m_JobManagerInfo.pJobMngQueueObj ? m_JobManagerInfo.pJobMngQueueObj->MakeSnapFile() : 1;
  if (!m_JobManagerInfo.pJobMngUtil || m_JobManagerInfo.pJobMngUtil->JobRsSnapSent(&request, result) != 0) return 1;
  NSDK_LOGF(debug, "[%d] End", m_uiPrinterNo);
  return result != 0 ? 1 : 0;
}

unsigned int SdkJobManagement::RequestJobDivide(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] (Job Divide Request)Start", m_uiPrinterNo);
  auto notice = BodyAs<JobNtJobDivideSend>(body);
  const JobManagerInfo& j = m_JobManagerInfo;
  // A divide request names one print; if ChekPrintingItem does not confirm it, the request is out
  // of date or not ours and the pipeline runs on undivided.
  if (j.pJobMngQueueObj && j.pJobMngQueueObj->ChekPrintingItem(notice.hPrinter, notice.orderId, notice.printID) &&
      j.pImageProcManager)
    j.pImageProcManager->DividePrint();
  NSDK_LOGF(debug, "[%d] (Job Divide Request)End", m_uiPrinterNo);
  return 0;
}

unsigned int SdkJobManagement::RequestErrorNotification(unsigned char* body) {
  NSDK_LOGF(debug, "[%d] Start", m_uiPrinterNo);
  auto notice = BodyAs<JobNtErrorNotify>(body);
  if (m_JobManagerInfo.pJobMngQueueObj)
    m_JobManagerInfo.pJobMngQueueObj->FreeResourceForLostCopy(notice.result, notice.hPrinter, notice.orderId,
                                                              notice.printID, notice.notCutBefore);
  return 0;
}

// Kind 0 begins the hold and notes the time; another kind only renews the time, and only while the
// hold is on. Without an earlier kind 0 it has no effect.
unsigned int SdkJobManagement::ProcNtExecHeadCleaning(std::uint32_t kind) {
  // Steady time: a change of the wall clock must not end the hold.
  const auto now = static_cast<std::uint32_t>(nsdk::clk::Now());
  if (kind == 0) {
    m_uiHeadCleaningTime = now;
    m_bHeadCleaningFlag = true;
  } else if (m_bHeadCleaningFlag.load()) {
    m_uiHeadCleaningTime = now;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Settings

unsigned int SdkJobManagement::GetWaveFormSwitchingInfo() {
  // All or nothing: the values are gathered in this copy and reach the member in one assignment at
  // the end. One bad entry throws away the whole set, the switch included; a Min of 250 with a Max
  // of 200 in one table, say, puts everything back to waveformDefault.
  WaveFormSwitchingData read = waveformDefault;
  bool ok = false;
  CommonUtility ini;
  auto number = [&](const char* key, std::uint32_t& value, const char* missingLog) {
    std::string text = ini.GetStrIniFileValue("WAVEFORM_SWITCHING", key);
    IniNumber n = ParseIniNumber(text, value);
    if (n == IniNumber::missing) NSDK_LOGF(error, "[%d] %s", m_uiPrinterNo, missingLog);
    if (n == IniNumber::tooLong) NSDK_LOGF(error, "[%d] %s=%s out of range", m_uiPrinterNo, key, text.c_str());
    return n == IniNumber::ok;
  };
  if (!OpenIni(ini)) {
    NSDK_LOGF(error, "[%d] Ini Fail read Fail", m_uiPrinterNo);
  } else {
    std::uint32_t v = 0;
    ok = number("Waveform_Switching_Sw", v, "SDK_WAVEFORM_SWITCHING_SW_KEY not found");
    if (ok && v >= 2) {
      NSDK_LOGF(error, "[%d] wf_switch is wrong value=%u", m_uiPrinterNo, v);
      ok = false;
    }
    if (ok) read.uiExec = v;
    // Every value is tested as read, before it is narrowed to 16 bits.
    for (int n = 1; ok && n <= kWaveFormTableCount; ++n) {
      WaveFormSwitchingTable& t = read.tbl[n - 1];
      std::uint32_t lo = 0, hi = 0, th = 0;
      std::string key = nsdk::log::Format("Waveform_Switching_Tbl%d_Min", n);
      ok = number(key.c_str(), lo, "SDK_WAVEFORM_SWITCHING_MINKEY not found");
      if (ok && lo > kSettingMax) {
        NSDK_LOGF(error, "[%d] minval over:%u", m_uiPrinterNo, lo);
        ok = false;
      }
      if (!ok) break;
      key = nsdk::log::Format("Waveform_Switching_Tbl%d_Max", n);
      ok = number(key.c_str(), hi, "SDK_WAVEFORM_SWITCHING_MAXKEY not found");
      // Max may be equal to Min and both may reach kSettingMax, so together with the test of Min
      // above, the range kept is 0 <= Min <= Max <= 1000.
      if (ok && hi > kSettingMax) {
        NSDK_LOGF(error, "[%d] maxval over:%u", m_uiPrinterNo, hi);
        ok = false;
      } else if (ok && hi < lo) {
        NSDK_LOGF(error, "[%d] maxval is small than minval ", m_uiPrinterNo);
        ok = false;
      }
      if (!ok) break;
      key = nsdk::log::Format("Waveform_Switching_Tbl%d_Thresh", n);
      ok = number(key.c_str(), th, "SDK_WAVEFORM_SWITCHING_THRESHKEY not found");
      if (ok && th > kSettingMax) {
        NSDK_LOGF(error, "[%d] thresh val over:%u", m_uiPrinterNo, th);
        ok = false;
      }
      if (!ok) break;
      // The casts lose nothing, since each value is at most 1000 here; a table is filled only
      // after all three of its values have passed.
      t = {static_cast<std::uint16_t>(lo), static_cast<std::uint16_t>(hi), static_cast<std::uint16_t>(th)};
    }
  }
  if (!ok) {
    NSDK_LOGF(error, "[%d] param error:set to default", m_uiPrinterNo);
    read = waveformDefault;
  }
  m_WaveFormSwitchingData = read;
  NSDK_LOGF(info, "[%d] WaveFormSwitching : exec=%d", m_uiPrinterNo, read.uiExec);
  for (int n = 0; n < kWaveFormTableCount; ++n)
    NSDK_LOGF(info, "[%d] table[%d] temp min=%d,max=%d,thresh=%d [unit:0.1]", m_uiPrinterNo, n, read.tbl[n].usMinTemp,
              read.tbl[n].usMaxTemp, read.tbl[n].usThresh);
  return 0;
}

// The wait is kept in tenths of a second, from 0 to 1000. "35" gives 3.5 s, while "1200" or a
// missing entry gives the default of 80, that is 8 s. If the INI file cannot be opened, the member
// keeps the value it had.
unsigned int SdkJobManagement::GetHeadCleaningWaitTimeIniFileValue() {
  CommonUtility ini;
  if (!OpenIni(ini)) {
    NSDK_LOGF(error, "[%d] Ini Fail read Fail", m_uiPrinterNo);
    return kJobErrIniRead;
  }
  std::string text = ini.GetStrIniFileValue("SDKIMG", "HeadCleaningWaitTime");
  std::uint32_t value = 0;
  IniNumber n = ParseIniNumber(text, value);
  if (n == IniNumber::missing) {
    NSDK_LOG(warning, "HeadcleaningWaitTime ini is not found. set to default.");
    value = kHeadCleaningWaitDefault;
  } else if (n == IniNumber::tooLong || value > kSettingMax) {
    NSDK_LOGF(warning, "HeadcleaningWaitTime ini[%s] (0.1s) set to default.", text.c_str());
    value = kHeadCleaningWaitDefault;
  }
  m_uiHeadCleaningWaitTime = value;
  NSDK_LOGF(info, "[%d] HeadcleaningWaitTime[%d] (0.1s)", m_uiPrinterNo, value);
  return 0;
}

// Each key stands for itself, unlike the waveform tables: a missing or oversized number takes that
// key's default and the others are kept. Only an INI file that cannot be opened is an error, and
// it makes Main report a failed start-up.
unsigned int SdkJobManagement::GetCleaningJobIniFileValue() {
  CommonUtility ini;
  if (!OpenIni(ini)) {
    NSDK_LOGF(error, "[%d] Ini Fail read Fail", m_uiPrinterNo);
    return kJobErrIniRead;
  }
  struct Key {
    const char* name;
    std::uint32_t CleaningJobInfo::*field;
    std::uint32_t def;
  } keys[] = {{"EXEC_TEMPERATURE", &CleaningJobInfo::uiExecTemperrature, 30},
              {"EXEC_HUMIDITY", &CleaningJobInfo::uiExecHumidity, 20},
              {"EXEC_PRINT_FEED_IN_JOB", &CleaningJobInfo::uiExecFeed, 2040},
              {"BEGIN_JOB_FEED", &CleaningJobInfo::uiBeginJobFeed, 200},
              {"IN_JOB_FEED", &CleaningJobInfo::uiInJobFeed, 200},
              {"END_JOB_FEED", &CleaningJobInfo::uiEndJobFeed, 200}};
  for (const Key& k : keys) {
    std::string text = ini.GetStrIniFileValue("CLEANING_JOB", k.name);
    std::uint32_t value = 0;
    IniNumber n = ParseIniNumber(text, value);
    if (n == IniNumber::tooLong) NSDK_LOGF(error, "[%d] %s=%s out of range: default", m_uiPrinterNo, k.name, text.c_str());
    // A 0 is a valid number and is kept: BEGIN_JOB_FEED=0 makes IsEnableBeginCleaningJob return
    // false.
    m_CleaningJobInfo.*k.field = n == IniNumber::ok ? value : k.def;
  }
  GetExecCleaningJobIniFileValue();
  const CleaningJobInfo& c = m_CleaningJobInfo;
  NSDK_LOGF(info,
            "[%d] EXEC_TEMPERATURE[%d] EXEC_HUMIDITY[%d] EXEC_PRINT_FEED_IN_JOB[%d] BEGIN_JOB_FEED[%d] "
            "IN_JOB_FEED[%d] END_JOB_FEED[%d] EXEC_CLEANINGJOB[%d] EXEC_CLEANINGJOB_PRN[%d]",
            m_uiPrinterNo, c.uiExecTemperrature, c.uiExecHumidity, c.uiExecFeed, c.uiBeginJobFeed, c.uiInJobFeed,
            c.uiEndJobFeed, c.uiExecCleaningJob, c.uiExecCleaningJobPrn);
  return 0;
}

// Reads both cleaning switches, the common one and the printer's own. It opens the INI file itself
// because IsEnableBeginCleaningJob also calls it directly; when the open fails, both switches keep
// their last values.
void SdkJobManagement::GetExecCleaningJobIniFileValue() {
  CommonUtility ini;
  if (!OpenIni(ini)) {
    NSDK_LOGF(error, "[%d] Ini Fail read Fail", m_uiPrinterNo);
    return;
  }
  auto readSwitch = [&](const std::string& section) {
    std::string text = ini.GetStrIniFileValue(section.c_str(), "EXEC_CLEANINGJOB");
    std::uint32_t value = 0;
    IniNumber n = ParseIniNumber(text, value);
    if (n == IniNumber::tooLong)
      NSDK_LOGF(error, "[%d] [%s] EXEC_CLEANINGJOB=%s out of range: default", m_uiPrinterNo, section.c_str(),
                text.c_str());
    // A switch that is missing or out of range counts as 1, so it is turned off only by an
    // explicit 0.
    return n == IniNumber::ok ? value : 1u;
  };
  m_CleaningJobInfo.uiExecCleaningJob = readSwitch("CLEANING_JOB");
  NSDK_LOGF(debug, "read EXEC_CLEANINGJOB = [%d]", m_CleaningJobInfo.uiExecCleaningJob);
  m_CleaningJobInfo.uiExecCleaningJobPrn = readSwitch(nsdk::log::Format("SDKIMAGE%02d", m_uiPrinterNo));
  NSDK_LOGF(debug, "printer[%d] read EXEC_CLEANINGJOB = [%d]", m_uiPrinterNo, m_CleaningJobInfo.uiExecCleaningJobPrn);
}

// The switches are read again on each call, so an edit of the INI file takes effect without a
// restart; uiBeginJobFeed is not read again here. All three must be non-zero: a common switch of 1
// with a printer switch of 0 gives false.
bool SdkJobManagement::IsEnableBeginCleaningJob() {
  GetExecCleaningJobIniFileValue();
  const CleaningJobInfo& c = m_CleaningJobInfo;
  NSDK_LOGF(debug, "[%d] uiExecCleaningJob[%d] uiExecCleaningJobPrn[%d] uiBeginJobFeed[%d]", m_uiPrinterNo,
            c.uiExecCleaningJob, c.uiExecCleaningJobPrn, c.uiBeginJobFeed);
  return c.uiBeginJobFeed != 0 && c.uiExecCleaningJob != 0 && c.uiExecCleaningJobPrn != 0;
}

// Without a queue object the threshold counts as not reached.
bool SdkJobManagement::CheckCleaningJobThreshold() {
  SdkJobMngQueueObj* q = m_JobManagerInfo.pJobMngQueueObj;
  return q ? q->CheckCleaningJobThreshold() : false;
}

void SdkJobManagement::SetProcessFlag(bool flag) {
  NSDK_LOGF(debug, "[%d] -> [%d]", m_CleaningJobInfo.bProcessFlag, flag);
  m_CleaningJobInfo.bProcessFlag = flag;
}

// Replaces the jobTypeBeginJob that Initialize set; the old value is logged first, while it is
// still there.
void SdkJobManagement::SetCleaningJobExecType(std::uint32_t type) {
  NSDK_LOGF(debug, "[%d] -> [%d]", m_CleaningJobInfo.uiExecType, type);
  m_CleaningJobInfo.uiExecType = type;
}
