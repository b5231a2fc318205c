/*
 * Starts the SDK's components and then serves their messages until the termination notice. Run
 * sets up the status store, the receiver, the message handlers and two checker threads, in that
 * order. MessageDispatch then reads one message at a time for SequenceMatrix, which picks a
 * handler by the message code and a state kept per printer and per host slot; the handler moves
 * the state on and passes the message to a component. About once a second the loop also runs
 * SequenceTimer, which counts down the waits of the hosts. States, timers and host slots are
 * guarded by m_mtxPrnInfo.
 */
#include "SdkMainThread.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "CommonMethod.h"
#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "SdkMainDeviceCheck.h"
#include "SdkMainFWUpdateCheck.h"
#include "SdkMainFileUtil.h"
#include "SdkMainMessageReceive.h"
#include "SdkMainMessageTbl.h"
#include "SdkMainPrinterCheck.h"
#include "SdkMainSleepCtrl.h"
#include "SdkJobManagement.h"
#include "nsdk_clock.h"
#include "nsdk_limits.h"
#include "nsdk_log.h"
#include "nsdk_memory.h"
#include "nsdk_names.h"
#include "nsdk_process.h"
#include "nsdk_store.h"

using nsdk::ipc::qdata_;

namespace {

constexpr const char* kSdkVersion = "2.0.0";
constexpr unsigned int kNoHandle = 0;
// The result for a body too short to hold its handle. A sender may also put this value in the
// handle word itself to mean no handle, so CheckHandle looks at the length to tell the two apart.
constexpr unsigned int kBadMessage = 0xFFFFFFFFu;
constexpr unsigned int kEventStartupTimeout = 0x50210015u;
// Counted in runs of SequenceTimer, which come about one second apart; WaitUsbPjlFile also uses it
// as its shortest wait.
constexpr unsigned int kUsbWaitSec = 30;

// Positions 1..163 of the sequencer's code table; index 0 is unused.
constexpr unsigned short tbl_MsgCodeNo[164] = {
    0x0000,
    0x0000, 0x8001, 0x0002, 0x4002, 0x0003, 0x4003, 0x0004, 0x4004, 0x0005, 0x4005,  // 1-10
    0x0006, 0x4006, 0x0007, 0x4007, 0x0008, 0x4008, 0x0009, 0x4009, 0x000A, 0x400A,  // 11-20
    0x000B, 0x400B, 0x000C, 0x400C, 0x000D, 0x400D, 0x000E, 0x400E, 0x000F, 0x400F,  // 21-30
    0x0010, 0x4010, 0x0011, 0x4011, 0x0012, 0x4012, 0x0013, 0x4013, 0x0014, 0x4014,  // 31-40
    0x0015, 0x4015, 0x0016, 0x4016, 0x0017, 0x4017, 0x8017, 0x8018, 0x8019, 0x801A,  // 41-50
    0x801B, 0x801C, 0x801D, 0x801E, 0x801F, 0x0020, 0x4020, 0x9001, 0x9002, 0x1003,  // 51-60
    0x5003, 0x1004, 0x5004, 0x1005, 0x5005, 0x1006, 0x5006, 0x1007, 0x5007, 0x1008,  // 61-70
    0x5008, 0x9009, 0x900A, 0x9080, 0x9081, 0x9082, 0x9083, 0xA001, 0xA002, 0x2003,  // 71-80
    0x6003, 0x2004, 0x6004, 0x2005, 0x6005, 0x2006, 0x6006, 0x2007, 0x6007, 0x2008,  // 81-90
    0x6008, 0x2009, 0x6009, 0x200A, 0x600A, 0x200B, 0x600B, 0x200C, 0x600C, 0x200D,  // 91-100
    0x600D, 0x200E, 0x600E, 0x200F, 0x600F, 0x2010, 0x6010, 0xA011, 0xA012, 0xA013,  // 101-110
    0xA014, 0xA015, 0xA016, 0xA017, 0xA018, 0xA019, 0xB001, 0xB002, 0xB003, 0x201C,  // 111-120
    0x601C, 0x201D, 0x601D, 0x0021, 0x1009, 0x5009, 0x2023, 0x6023, 0x201E, 0x601E,  // 121-130
    0x201F, 0x601F, 0x2020, 0x6020, 0x2022, 0x6022, 0x2021, 0x6021, 0x0022, 0x4022,  // 131-140
    0x0023, 0x0023, 0xA024, 0x0025, 0x4025, 0x0026, 0x4026, 0xB004, 0x2025, 0x6025,  // 141-150
    0x908B, 0x900E, 0x0028, 0x4028, 0x0024, 0x4024, 0x100F, 0x500F, 0x900F, 0x9011,  // 151-160
    0x8029, 0x0029, 0xFFFF,                                                          // 161-163
};

unsigned int ReadU32(const unsigned char* body, unsigned int offset) { return le::U32(body, offset); }
void WriteU32(unsigned char* body, unsigned int offset, unsigned int v) { le::PutU32(body, offset, v); }

// Which body word carries the printer handle: 0 none, 1 word 0, 2 word 1.
int HandleWord(unsigned short masked) {
  // Requests carry the handle first, while most answers put a result before it. 0x5009, 0x600C and
  // the 0x90xx codes listed here have it in word 0 all the same. GetPrinterHandle turns the return
  // value n into the byte offset (n - 1) * 4, so 0x0008 is read at offset 0 and 0x6023 at offset
  // 4. A new code with a handle must be entered here, or its host state is not looked up.
  if ((masked >= 0x0003 && masked <= 0x0017) || masked == 0x0020 || (masked >= 0x0022 && masked <= 0x0026) ||
      masked == 0x0029 || masked == 0x5009 || masked == 0x600C || masked == 0x900E || masked == 0x900F ||
      masked == 0x9011 || masked == 0x908B || masked == 0xB004)
    return 1;
  if ((masked >= 0x5003 && masked <= 0x5008) || masked == 0x500F || (masked >= 0x6003 && masked <= 0x6009) ||
      masked == 0x601C || masked == 0x601D || masked == 0x6023)
    return 2;
  return 0;
}

// Requests that a client (or the print driver) may send from outside the process.
bool IsClientFamily(unsigned short code) {
  // The family is the top hex digit. The printer digit sits in bits 8-11 and does not touch it, so
  // codes with and without that digit may be passed.
  unsigned int family = code >> 12;
  return family == 0x0 || family == 0xB;
}

// Only rules out the two marks; whether the printer and host parts are in range is decided by
// CheckHandle.
bool IsHandle(unsigned int h) { return h != kNoHandle && h != kBadMessage; }

const char* CodeName(unsigned short masked) {
  // The result goes into a %s of the log, so a null pointer must not get out of here.
  const char* n = nsdk::ipc::MessageCodeName(masked);
  return n ? n : "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

SdkMainThread::SdkMainThread() { MemberInit(); }

void SdkMainThread::MemberInit() {
  m_bReadyFlag = false;
  std::memset(&m_strIniFileInfo, 0, sizeof m_strIniFileInfo);
  m_usMainPort = 0;
  m_pCommonUtility = nullptr;
  m_pSdkMainCommon = nullptr;
  m_pSdkMainMessageReceive = nullptr;
  m_pSdkMainPrinterCheck = nullptr;
  for (unsigned int n = 1; n <= kPrinterMax; ++n) {
    DeviceInfo& d = m_DeviceInfo[n - 1];
    // State 0 lets none of the ordinary client requests through: GetSeqMatrixFunc wants 1 for
    // them. uiSeqPrinter below starts at 0 for the opposite reason, as the start-up notices are
    // taken only in that state.
    std::memset(d.SeqStatus, 0, sizeof d.SeqStatus);
    std::memset(d.SeqTimer, 0, sizeof d.SeqTimer);
    std::memset(d.szDevicePath, 0, sizeof d.szDevicePath);
    d.pUsbCommunicator = nullptr;
    d.pUsbThread = nullptr;
    d.usUsbPort = 0;
    d.usUsbStartUp = 0;
    d.pJobManagement = nullptr;
    d.pJobThread = nullptr;
    d.usJobPort = 0;
    d.usJobStartUp = 0;
    d.uiSeqPrinter = 0;
    d.pNotifyOnline = nullptr;
    d.bPEVersionReqSent = true;
    d.bOnlineInfoReqSent = false;
    d.bIdleInfoReqSent = false;
    d.bUncapFlg = false;
    d.bUncapCancelFlg = false;
    d.bMismatchFlg = false;
    d.bMismatchEventHeld = false;
    std::memset(d.uiMismatchInfo, 0, sizeof d.uiMismatchInfo);
    d.clsPreCancelQueue.name = "CleaningJobOrderCancel_" + std::to_string(n);
    d.bClrEventRecv = false;
    d.uiClrEventActionId = 0;
    d.confDetail.Reset();
  }
  SdkMainMessageTbl::GetInstance();
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

// Stops a checker's thread (clear the ready flag, join) when it goes out of scope.
template <class Checker>
struct CheckerThread {
  Checker* checker = nullptr;
  std::unique_ptr<std::thread> thread;
  ~CheckerThread() { Stop(); }
  void Stop() {
    // Makes a second call harmless. Run stops both threads by hand at its end, and the destructors
    // of Order and of this object call Stop again.
    if (!thread) return;
    checker->SetReadyFlag(false);
    if (thread->joinable()) thread->join();
    thread.reset();
  }
};

}  // namespace

void SdkMainThread::RemoveStoreAndLock() { nsdk::store::Remove(); }

// Builds everything, serves messages and takes everything down, and leaves the outcome in
// m_RunEnd. A failed step returns at once; the local objects then clean up in reverse order of
// their declaration: threads, checkers, receiver, and the store last. The handlers and the support
// object are members and stay until the destructor.
void SdkMainThread::Run() {
  // The store and its lock live exactly as long as this function.
  struct StoreGuard {
    SdkMainThread* self;
    ~StoreGuard() {
      // This process stops acting as keeper of the lock before the store goes away.
      nsdk::store::SetLockKeeper(false);
      self->RemoveStoreAndLock();
    }
  } storeGuard{this};
  std::unique_ptr<nsdk::ipc::Receiver> receiver;
  std::unique_ptr<nsdk::ipc::ReceiverHost> receiverHost;
  std::unique_ptr<SdkMainDeviceCheck> deviceCheck;
  std::unique_ptr<SdkMainFWUpdateCheck> fwUpdateCheck;
  CheckerThread<SdkMainDeviceCheck> deviceThread;
  CheckerThread<SdkMainFWUpdateCheck> fwThread;
  // Declared after the objects it uses, so it ends first.
  struct Order {
    CheckerThread<SdkMainDeviceCheck>& d;
    CheckerThread<SdkMainFWUpdateCheck>& f;
    ~Order() {
      // The firmware-update thread was started last and ends first. On a normal end both calls
      // find nothing to do, because Run has stopped the threads already.
      f.Stop();
      d.Stop();
    }
  } order{deviceThread, fwThread};

  // Keeps this value up to the result of MessageDispatch, so the early returns below all report a
  // failed start.
  RunEnd end = RunEnd::startFailed;
  try {
    NSDK_LOG(trace, "start");
    NSDK_LOG(info, "***************************");
    NSDK_LOGF(info, "* SDK Version = %s     *", kSdkVersion);
    NSDK_LOG(info, "***************************");

    m_pCommonUtility = new CommonUtility();

    std::string error;
    // The result is not looked at: a version file that cannot be written does not hold up the
    // start.
    orvane::file::WriteWhole(nsdk::names::InstallFile("SDKVersion.txt"), std::string("SDKVersion:") + kSdkVersion,
                             error);

    // Has to come before the components are made, since they are given a pointer to the filled
    // m_strIniFileInfo.
    GetIniFileValue();

    // Clears away a store that an earlier process left behind when it ended without its clean-up,
    // so that Create starts afresh.
    nsdk::store::Remove();
    NSDK_LOG(trace, "shm_remove");
    if (!nsdk::store::Create()) {
      NSDK_LOG(error, "CommonSharedMemory mapping failed. RC=1");
      m_RunEnd = end;
      return;
    }
    // This process made the lock, so it replaces a lock that a dead client left taken.
    nsdk::store::SetLockKeeper(true);
    NSDK_LOG(trace, "named_mutex_Create");
    NSDK_LOG(trace, "Shm_Create");
    NSDK_LOG(trace, "Shm_truncate");
    NSDK_LOG(trace, "Shm_mapped_region");
    NSDK_LOG(trace, "Shm_mapped_region.get_address()");

    if (m_pCommonUtility->InitializeSharedMem()) {
      NSDK_LOG(trace, "InitializeSharedMem");
      m_pCommonUtility->SetInitialValueSharedMem();
      NSDK_LOG(trace, "SetInitialValueSharedMem");
    }

    // Writes the printer ids and names into the store, so it needs the store created above; the
    // loop that starts the notifiers further down reads these ids back.
    Init_PrnInfo(m_pCommonUtility, nullptr);
    NSDK_LOG(trace, "Init_PrnInfo");

    // Unlinks the names that an earlier process may have left. A missing name is the normal case,
    // so the results are ignored; a process that still has such a semaphore open keeps its old
    // one.
    for (unsigned int n = 1; n <= kPrinterMax; ++n) ::sem_unlink(nsdk::names::BandSemaphoreName(n).c_str());
    NSDK_LOG(trace, "named_semaphore::remove");

    for (unsigned int n = 1; n <= kPrinterMax; ++n) m_clsPrnOpenInfo[n - 1].Init(n, m_DeviceInfo);
    NSDK_LOG(trace, "m_clsPrnOpenInfo.Init");

    GetAutoChangeValue();
    NSDK_LOG(trace, "GetAutoChangeValue");

    receiver = std::make_unique<nsdk::ipc::Receiver>(nsdk::names::MainReceiverName().c_str());
    // Every outside connection carries the user who holds its far end.
    receiver->LearnPeerOwners(true);
    receiverHost = std::make_unique<nsdk::ipc::ReceiverHost>(receiver.get());
    if (!receiverHost->Run()) {
      NSDK_LOG(error, "Socket Reciver Run Error.");
      m_RunEnd = end;
      return;
    }
    // Taken only once the receiver host runs. The port goes out as the source of the answers that
    // this class sends.
    m_usMainPort = receiver->getPort();

    // Snapshot threads read the printer records under the same lock as this thread.
    SdkMainCommon::SetRecordMutex(&m_mtxPrnInfo);
    m_pSdkMainCommon = new SdkMainCommon();
    if (!m_pSdkMainCommon->Initialize(m_clsPrnOpenInfo, m_DeviceInfo)) {
      NSDK_LOG(error, "new SdkMainCommon Initialize Error ");
      m_RunEnd = end;
      return;
    }

    for (unsigned int n = 1; n <= kPrinterMax; ++n) {
      unsigned int id = 65535;
      // 65535 is what Init_PrnInfo stores for a printer without a valid number, so no notifier is
      // started for it. The preset of `id` with the same value covers a call that leaves it
      // untouched.
      if (m_pCommonUtility->GetPrinterId(n, &id) && id != 65535) ExecuteSdkNotify(n);
    }

    m_pSdkMainMessageReceive = new SdkMainMessageReceive(&m_strIniFileInfo);
    m_pSdkMainMessageReceive->SetPrnInfoMutex(&m_mtxPrnInfo);
    if (!m_pSdkMainMessageReceive->Initialize(m_clsPrnOpenInfo, m_DeviceInfo)) {
      NSDK_LOG(error, "SdkMainMessageReceive Initialize Error.");
      m_RunEnd = end;
      return;
    }
    m_pSdkMainPrinterCheck = new SdkMainPrinterCheck(&m_strIniFileInfo);
    m_pSdkMainPrinterCheck->SetPrnInfoMutex(&m_mtxPrnInfo);
    // The hook keeps a plain pointer to the request handler, so that handler must be created
    // before this line, and the hook must not be called once it has been deleted.
    m_pSdkMainPrinterCheck->SetOfflineHook([receive = m_pSdkMainMessageReceive](unsigned int printerNo) {
      receive->EndPrintCancel(printerNo, "the printer went offline");
    });
    if (!m_pSdkMainPrinterCheck->Initialize(m_clsPrnOpenInfo, m_DeviceInfo)) {
      NSDK_LOG(error, "SdkMainPrinterCheck Initialize Error.");
      m_RunEnd = end;
      return;
    }
    deviceCheck = std::make_unique<SdkMainDeviceCheck>(&m_strIniFileInfo);
    deviceCheck->SetPrnInfoMutex(&m_mtxPrnInfo);
    deviceCheck->SetNotifiers(&m_Notifiers);
    if (!deviceCheck->Initialize(m_DeviceInfo, m_clsPrnOpenInfo)) {
      NSDK_LOG(error, "SdkMainDeviceCheck Initialize Error.");
      m_RunEnd = end;
      return;
    }

    // A checker that does not get ready concerns no single printer, so the event is raised for
    // each of them. The start goes on afterwards; a printer whose event fails is only logged.
    auto raiseStartupTimeout = [this]() {
      for (unsigned int n = 1; n <= kPrinterMax; ++n) {
        if (!m_pSdkMainCommon->UpdateEventAndErrList(n, kEventStartupTimeout, true, static_cast<enmEventFactor>(3),
                                                     nullptr))
          NSDK_LOGF(error, "UpdateEventAndErrList(true) error. printerNo=%d uiEventID=%08x", n, kEventStartupTimeout);
      }
    };

    deviceThread.checker = deviceCheck.get();
    deviceThread.thread = std::make_unique<std::thread>([dc = deviceCheck.get()] { dc->Run(); });
    // 0 means that the checker did not report ready in time. That is logged and raised as an
    // event, but does not end the start.
    unsigned int rc = deviceCheck->WaitForReady(100, 30000);
    if (rc == 0) {
      NSDK_LOGF(error, "MainDeviceCheck Thread Timeout. RC=0x%04x", rc);
      raiseStartupTimeout();
    }
    // Both users get a plain pointer to an object that Run owns, so the clean-up below sets both
    // back to null.
    m_pSdkMainMessageReceive->SetDeviceCheck(deviceCheck.get());
    m_pDeviceCheck = deviceCheck.get();

    fwUpdateCheck = std::make_unique<SdkMainFWUpdateCheck>();
    fwUpdateCheck->SetPrnInfoMutex(&m_mtxPrnInfo);
    if (!fwUpdateCheck->Initialize(m_clsPrnOpenInfo, &m_strIniFileInfo, m_DeviceInfo)) {
      NSDK_LOG(error, "SdkMainFWUpdateCheck Initialize Error.");
      m_RunEnd = end;
      return;
    }
    fwThread.checker = fwUpdateCheck.get();
    fwThread.thread = std::make_unique<std::thread>([fc = fwUpdateCheck.get()] { fc->Run(); });
    rc = fwUpdateCheck->WaitForReady(100, 30000);
    if (rc == 0) {
      NSDK_LOGF(error, "SdkMainFWUpdateCheck Thread Timeout. RC=0x%04x", rc);
      raiseStartupTimeout();
    }

    m_bServing = true;
    NSDK_LOG(info, "serving messages");
    // MessageDispatch catches its own exceptions and reports them as false. An exception that
    // reaches the handlers below therefore comes from the start-up steps and is recorded as a
    // failed start.
    end = MessageDispatch(receiver.get()) ? RunEnd::terminated : RunEnd::loopFailed;
    m_bServing = false;
  } catch (const std::exception& e) {
    m_bServing = false;
    NSDK_LOG(error, e.what());
    end = RunEnd::startFailed;
  } catch (...) {
    m_bServing = false;
    NSDK_LOG(error, "exception");
    end = RunEnd::startFailed;
  }
  // The ordered clean-up: checker threads, checkers, receiver, store and lock.
  fwThread.Stop();
  // The threads run on plain pointers to the checkers, so both must have been joined before the
  // checker objects are destroyed in the next lines.
  deviceThread.Stop();
  fwUpdateCheck.reset();
  m_pDeviceCheck = nullptr;
  deviceCheck.reset();
  if (m_pSdkMainMessageReceive) m_pSdkMainMessageReceive->SetDeviceCheck(nullptr);
  receiverHost.reset();
  receiver.reset();
  m_RunEnd = end;
}

namespace {

// A text key read as an unsigned decimal number: optional sign and digits
// at the start, the rest ignored, the low 32 bits kept; empty or not a
// number gives `def`.
unsigned int TextNumber(const std::string& text, unsigned int def) {
  if (text.empty()) return def;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  // The text must have a digit right after the optional sign: "12abc" gives 12, while "abc", "-"
  // and " 5" give the default.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return def;
  unsigned long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned long long next = v * 10 + static_cast<unsigned long long>(text[i] - '0');
    // When the multiplication wraps, dividing by 10 no longer gives back v. For
    // 18446744073709551616 the last digit makes next 0, and 0 / 10 differs from v, so the default
    // is taken.
    if (next / 10 != v) return def;  // beyond the 64-bit range
    v = next;
  }
  // Subtracting from 0 wraps as unsigned arithmetic does: "-1" ends up as 4294967295 after the cut
  // to 32 bits. Callers with an upper bound replace such a value by their default.
  if (negative) v = 0 - v;
  return static_cast<unsigned int>(v & 0xFFFFFFFFull);
}

// Any number but 0 switches on, negative ones included.
unsigned int Switch(unsigned int v) { return v == 0 ? 0 : 1; }

}  // namespace

// Fills m_strIniFileInfo from the settings file, key by key, and always returns true: a value that
// is unusable is replaced, not reported. Where a line below tests for 0, that value gives the
// default, so 0 itself cannot be configured there.
bool SdkMainThread::GetIniFileValue() {
  // The utility object is made here if Run has not done so, which lets this method be called on
  // its own.
  if (!m_pCommonUtility) m_pCommonUtility = new CommonUtility();
  CommonUtility* u = m_pCommonUtility;
  strIniFileInfo& s = m_strIniFileInfo;
  u->Initialize(nsdk::names::InstallFile("QX770.INI").c_str());

  unsigned int v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "PRNCHKINTERVAL"));
  s.uiDevChkInterval = v == 0 ? 3000 : v;
  NSDK_LOGF(info, "uiDevChkInterval = [%d]", s.uiDevChkInterval);
  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "PRINTNUMMAX"));
  // At most the print road's bound of copies, which is also its default.
  if (v > nsdk::kCopiesMax)
    NSDK_LOGF(warning, "PRINTNUMMAX %u is above %u: %u is taken", v, nsdk::kCopiesMax, nsdk::kCopiesMax);
  s.uiPrintNumMax = v == 0 || v > nsdk::kCopiesMax ? nsdk::kCopiesMax : v;
  NSDK_LOGF(info, "uiPrintNumMax = [%d]", s.uiPrintNumMax);
  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "CANCELBOTTON"));
  s.uiCancelBotton = v == 0 ? 0xD003500Cu : v;
  NSDK_LOGF(info, "uiCancelBotton = [%08x]", s.uiCancelBotton);
  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "LONGPRNMSG"));
  NSDK_LOGF(trace, "GetIntIniFileValue uiLongPrnMsg=%d", v);
  s.uiLongPrnMsg = v;
  NSDK_LOGF(info, "GetIntIniFileValue m_strIniFileInfo.uiLongPrnMsg=%d", s.uiLongPrnMsg);
  double d = u->GetDoubleIniFileValue("SDKMAIN", "LONGPRNLENGTH");
  NSDK_LOGF(trace, "GetDoubleIniFileValue dLongPrnLength=%f", d);
  // Lengths from 50 to 66000 are kept and others become 305. The test d != d is true just for NaN,
  // which would slip through the two comparisons, as these are false for it.
  s.dLongPrnLength = (d < 50.0 || d > 66000.0 || d != d) ? 305.0 : d;
  NSDK_LOGF(info, "GetDoubleIniFileValue m_strIniFileInfo.dLongPrnLength=%f", s.dLongPrnLength);
  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "WAITUSBRQGETCONF"));
  s.uiWaitUsbRqGetConf = v == 0 ? 1000 : v;
  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "WAITUSBRQGETOPEINFO"));
  s.uiWaitUsbRqGetOpeInfo = v == 0 ? 1000 : v;
  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "WAITUSBRQGETOPTINFO"));
  s.uiWaitUsbRqGetOptInfo = v == 0 ? 1000 : v;

  std::string pjl = u->GetStrIniFileValue("SDKMAIN", "GETPEVERSIONPATH");
  if (pjl.empty()) pjl = nsdk::names::kInstallDir;
  // A path as long as the field is refused too, because the terminating zero needs the last byte:
  // a field of n bytes holds n - 1 characters.
  if (pjl.size() >= sizeof s.sPjlFileName) {
    NSDK_LOGF(trace, "strcpy_s error!! err = %d", -1);
    // Too long for the record: fall back to the installation folder.
    pjl = nsdk::names::kInstallDir;
  }
  std::snprintf(s.sPjlFileName, sizeof s.sPjlFileName, "%s", pjl.c_str());
  NSDK_LOGF(debug, "sPjlFileName = [%s]", s.sPjlFileName);

  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "SNAPSHOT_ExpirationDate"));
  // 0 becomes 30 and 120 becomes 90, while 45 stays. Negative settings turn into huge unsigned
  // numbers and so end at 90.
  s.uiSnapshot_ExpirationDate = v == 0 ? 30 : (v > 90 ? 90 : v);
  NSDK_LOGF(debug, "uiSnapshot_ExpirationDate = [%u]", s.uiSnapshot_ExpirationDate);
  s.uiNotUseGetPrinterInfo = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "NOTUSEPRINTERINFO"));
  NSDK_LOGF(info, "uiNotUseGetPrinterInfo = [%d]", s.uiNotUseGetPrinterInfo);

  // Kept as the number itself and not reduced to 0 or 1 as the switches below are, so other values
  // reach the readers.
  s.uiAutoVersionFit = TextNumber(u->GetStrIniFileValue("SDKOPTION", "AUTO_VERSION_FIT"), 0);
  NSDK_LOGF(info, "uiAutoVersionFit = [%d]", s.uiAutoVersionFit);
  s.uiDateTimeSetting = Switch(TextNumber(u->GetStrIniFileValue("OPTION", "AUTO_TIME_SETTING"), 1));
  NSDK_LOGF(info, "uiDateTimeSetting = [%d]", s.uiDateTimeSetting);
  v = TextNumber(u->GetStrIniFileValue("SDKOPTION", "TemperatureSaveCycle"), 10);
  // Beyond 3600 the default is taken, not the bound: 3601 gives 10. A configured 0 passes
  // unchanged.
  s.uiTempSaveCycle = v > 3600 ? 10 : v;
  NSDK_LOGF(info, "uiTempSaveCycle = [%d]", s.uiTempSaveCycle);
  s.uiCollectPrinterInfo = Switch(TextNumber(u->GetStrIniFileValue("OPTION", "COLLECT_PRINTER_INFO"), 1));
  NSDK_LOGF(info, "uiCollectPrinterInfo = [%d]", s.uiCollectPrinterInfo);
  s.uiSyncPrinterInfo = Switch(TextNumber(u->GetStrIniFileValue("OPTION", "SYNC_PRINTER_INFO"), 1));
  NSDK_LOGF(info, "uiSyncPrinterInfo = [%d]", s.uiSyncPrinterInfo);
  s.uiOffLineNoticeOnce = Switch(TextNumber(u->GetStrIniFileValue("OPTION", "OFFLINE_NOTICE_ONCE"), 1));
  NSDK_LOGF(info, "uiOffLineNoticeOnce = [%d]", s.uiOffLineNoticeOnce);
  // Neither this cycle nor the one for collecting printer information is bounded; a configured 0
  // is passed on as 0.
  s.uiTempCheckCycle = TextNumber(u->GetStrIniFileValue("WAVEFORM_SWITCHING", "TemperatureCheckCycle"), 1000);
  NSDK_LOGF(info, "uiTempCheckCycle = [%d]", s.uiTempCheckCycle);
  s.uiCollectPrinterInfoCycle = TextNumber(u->GetStrIniFileValue("OPTION", "COLLECT_PRINTER_INFO_CYCLE"), 168);
  NSDK_LOGF(info, "uiCollectPrinterInfoCycle = [%d]", s.uiCollectPrinterInfoCycle);
  s.uiCheckYellowInk = Switch(TextNumber(u->GetStrIniFileValue("OPTION", "CHECK_YELLOW_INK"), 1));
  NSDK_LOGF(info, "uiCheckYellowInk = [%d]", s.uiCheckYellowInk);

  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "INKExchangeThreshold"));
  // Percentages from 1 to 100 are kept. A setting of -5 arrives here as 4294967291, fails the
  // upper bound and gives 10; the cartridge threshold below works alike.
  s.uiInkExchangeThreshold = (v >= 1 && v <= 100) ? v : 10;
  NSDK_LOGF(info, "GetIntIniFileValue m_strIniFileInfo.uiInkExchangeThreshold=%d", s.uiInkExchangeThreshold);
  v = static_cast<unsigned int>(u->GetIntIniFileValue("SDKMAIN", "MaintenanceCartridgeExchangeThreshold"));
  s.uiMntCatExchangeThreshold = (v >= 1 && v <= 100) ? v : 10;
  NSDK_LOGF(info, "GetIntIniFileValue m_strIniFileInfo.uiMntCatExchangeThreshold=%d", s.uiMntCatExchangeThreshold);
  return true;
}

bool SdkMainThread::GetAutoChangeValue() {
  if (!m_pCommonUtility) m_pCommonUtility = new CommonUtility();
  // The path is set again because Init_PrnInfo has pointed the same utility object to PRINTERS.INI
  // just before; without this the key would be looked up in the wrong file.
  m_pCommonUtility->Initialize(nsdk::names::InstallFile("QX770.INI").c_str());
  int v = m_pCommonUtility->GetIntIniFileValue("SDKMAIN", "PRNAUTOCHNG");
  m_pCommonUtility->SetSdkAutoChange(static_cast<unsigned int>(v));
  NSDK_LOGF(info, "uiAutoCheange = [%d]", v);
  return true;
}

void SdkMainThread::Init_PrnInfo(CommonUtility* util, VQSSTR_PrinterStatusInfo*) {
  if (!util) return;
  util->Initialize(nsdk::names::InstallFile("PRINTERS.INI").c_str());
  for (unsigned int n = 1; n <= kPrinterMax; ++n) {
    char section[16];
    // The sections run from PRINTER01 to PRINTER16, with two digits; "PRINTER1" would not be
    // found.
    std::snprintf(section, sizeof section, "PRINTER%02u", n);
    int no = util->GetIntIniFileValue(section, "No");
    std::string devFile = util->GetStrIniFileValue(section, "DevFile");
    if (devFile.size() > 255) devFile.resize(255);
    // A number outside 1 to 16 is stored as 65535, the mark by which Run passes over the printer.
    // The name is stored in either case.
    util->SetPrinterId(n, (no >= 1 && no <= 16) ? static_cast<unsigned int>(no) : 65535u);
    util->SetPrinterName(n, devFile.c_str());
  }
}

void SdkMainThread::ExecuteSdkNotify(unsigned int printerNo) { m_Notifiers.StartIfNone(printerNo); }

void SdkMainThread::ReapChildren() { m_Notifiers.Reap(); }

// ---------------------------------------------------------------------------
// Receive loop and sequencer

void SdkMainThread::Release(qdata_* message) {
  if (!message) return;
  // Header record and body are separate allocations, made with new and new[] in MessageDispatch
  // and in ChSt, so each needs its matching delete. A message must be released exactly once, by
  // whoever owns it last.
  delete[] message->body;
  delete message;
}

// Serves messages until the termination notice and returns true for that end alone. False means
// that an exception was caught or that the ready flag was cleared. Timer duties and handlers run
// one after another on this thread, so a slow handler delays both.
bool SdkMainThread::MessageDispatch(nsdk::ipc::Receiver* receiver) {
  try {
    m_bReadyFlag = true;
    nsdk::clk::Millis lastRun = nsdk::clk::Now();
    while (m_bReadyFlag) {
      nsdk::clk::Millis now = nsdk::clk::Now();
      if (now - lastRun >= 1000) {
        SequenceTimer();
        NSDK_LOGF(trace, "dElapseTime=%f(>%fmsec=(1.0min)) timer restart!!", static_cast<double>(now - lastRun),
                  1000.0);
        // Set to the time before the duties ran, so their duration counts towards the next second.
        // Missed seconds are not made up: after a handler of 3.5 s one run follows, not three, and
        // the waits counted in runs last longer accordingly.
        lastRun = now;
      }
      // Wait for the next message at most until the timer or a host's
      // catch-up is due.
      long long wait = 1000 - (nsdk::clk::Now() - lastRun);
      // With 300 ms gone since the last run the wait is 700 ms; a catch-up due in 150 ms cuts it
      // to 150, and -1 means that none is pending. The limits below give at least 1 ms, also when
      // the duties took longer than a second.
      long long catchUp = m_pSdkMainMessageReceive ? m_pSdkMainMessageReceive->MsUntilNextCatchUp() : -1;
      if (catchUp >= 0 && catchUp < wait) wait = catchUp;
      if (wait < 1) wait = 1;
      if (wait > 1000) wait = 1000;
      nsdk::ipc::header_ header;
      bool internal = false;
      nsdk::ident::Peer peer;
      bool got = receiver->readHeader(header, static_cast<unsigned short>(wait), internal, peer);
      if (m_pSdkMainMessageReceive) m_pSdkMainMessageReceive->RunDueCatchUps();
      if (!got) continue;
      qdata_* message = new (std::nothrow) qdata_();
      // One zero byte more than the body: text at its end is terminated, and a message without a
      // body still gets a valid pointer.
      unsigned char* body = message ? new (std::nothrow) unsigned char[header.len + 1u] : nullptr;
      if (!message || !body) {
        delete message;
        continue;
      }
      std::memset(body, 0, header.len + 1u);
      receiver->readBody(body, header.len);
      message->header = header;
      message->body = body;
      message->internal = internal;
      message->peer = peer;
      NSDK_LOGF(info, "Message Code = 0x%04x", header.cmd);
      // A one-shot reply to this request keeps its socket's grace in the
      // share of the client's user.
      nsdk::ipc::AnsweringUser answering(!internal && peer.known ? peer.uid : nsdk::ipc::kUnknownOwner);
      // Gives the message away. It may be freed when this returns, so the test below uses the
      // local header and the local flag, not the message.
      SequenceMatrix(header.cmd, message);
      // A termination notice from outside the process does not end the loop; CheckSource has
      // already dropped it.
      if (header.cmd == MCD_MAIN_NT_TERM && internal) return true;
    }
  } catch (const std::exception& e) {
    NSDK_LOG(error, e.what());
  } catch (...) {
    NSDK_LOG(error, "exception");
  }
  return false;
}

unsigned int SdkMainThread::MsgCodeNo(unsigned short maskedCode) {
  // The first occurrence counts (0x0023 is 141, never 142); position 1
  // (0x0000) and the end mark 163 name no code.
  for (unsigned int i = 2; i <= 162; ++i)
    if (tbl_MsgCodeNo[i] == maskedCode) return i;
  return 0;
}

unsigned short SdkMainThread::MsgCodeAt(unsigned int msgCodeNo) {
  // Also translates a wait state into the code it waits for, because the waiting states are
  // positions in this table: 61 gives 0x5003 and 81 gives 0x6003.
  return (msgCodeNo >= 1 && msgCodeNo <= 163) ? tbl_MsgCodeNo[msgCodeNo] : 0xFFFF;
}

bool SdkMainThread::CheckSource(qdata_* message) {
  unsigned short code = message->header.cmd;
  if (message->internal || IsClientFamily(code)) return true;
  // Everything but client requests and the print driver's notice comes only
  // from this process (the termination notices included).
  NSDK_LOGF(error, "message 0x%04x from outside the process ignored. src=%d", code, message->header.src);
  return false;
}

unsigned int SdkMainThread::GetPrinterHandle(qdata_* message) {
  if (!message) {
    NSDK_LOG(error, "pQueueData failed. msg is NULL");
    return kBadMessage;
  }
  if (!message->body) {
    NSDK_LOG(error, "pQueueData failed. msg->body is NULL");
    return kBadMessage;
  }
  unsigned short code = message->header.cmd;
  // The table and the lists of codes hold no printer digit, so it is masked out before any
  // comparison; the full code is kept for the log.
  unsigned short masked = code & MCD_MASK;
  NSDK_LOGF(debug, "uiRcvCode = 0x%x, uiDataLen = %d, uiPrintNo = %d, uiMsgCode = 0x%x", code, message->header.len,
            (code >> 8) & 0xF, masked);
  int word = HandleWord(masked);
  unsigned int handle = kNoHandle;
  if (word != 0) {
    // An answer with its handle in word 1 gives offset 4 and therefore needs a body of at least 8
    // bytes.
    unsigned int offset = (word - 1) * 4;
    // A body too short for its handle word counts as a bad message.
    handle = message->header.len >= offset + 4 ? ReadU32(message->body, offset) : kBadMessage;
  }
  NSDK_LOGF(debug, "hPrinter = 0x%x", handle);
  return handle;
}

// Decides whether a message may go on with the handle it carries. True without a check for codes
// that have no handle; false means that the caller must release the message. A refused client
// request has been answered by then, while a refused internal message is only logged.
bool SdkMainThread::CheckHandle(unsigned int printerNo, qdata_* message, unsigned int handle) {
  unsigned short code = message->header.cmd;
  unsigned short masked = code & MCD_MASK;
  if (HandleWord(masked) == 0) return true;
  bool client = IsClientFamily(masked);
  // The top four bits hold the printer counted from 0, the lower 28 the host counted from 1. So
  // 0x20000003 names host 3 of printer 3, and it must arrive under a code whose printer number is
  // 3 as well.
  bool valid = IsHandle(handle) && (handle >> 28) == printerNo - 1 && (handle & 0x0FFFFFFFu) >= 1 &&
               (handle & 0x0FFFFFFFu) <= kHostMax;
  // A client's request names a host slot that a client has opened; from
  // outside the process it is served only when it comes from the port that
  // client opened the slot from.
  if (valid && client && (masked >> 12) == 0) {
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    // Slots are counted from 0, so host 3 is slot 2. Port 0 marks a slot that has no client at
    // present.
    COpenHostInformation* host = m_clsPrnOpenInfo[printerNo - 1].GetOpenHostInfo((handle & 0xFF) - 1);
    valid = host && host->GetHostDllPort() != 0;
    if (valid && !message->internal && message->header.src != host->GetHostDllPort()) {
      NSDK_LOGF(error, "request 0x%04x for host 0x%08x from port %d, not from its client's port %d", code, handle,
                message->header.src, host->GetHostDllPort());
      valid = false;
    }
  }
  if (valid) return true;
  // The length test keeps a truncated body out of this exception: its handle is also 0xFFFFFFFF,
  // but an answer with the handle in word 1 has to hold 8 bytes to pass.
  if (!client && (handle == kNoHandle || handle == 0xFFFFFFFFu) && message->header.len >= 4u * HandleWord(masked))
    return true;  // an internal message without a handle: the printer's state decides
  NSDK_LOGF(error, "bad printer handle 0x%08x (len %d) in message 0x%04x", handle, message->header.len, code);
  if (client) MatrixError(message);
  return false;
}

// Takes over the message: on each path it is either released here or handed to a handler that does
// so, and the caller must not use it again. The checks run from source to code, client and handle,
// and only then is a host state looked up, because the handle serves as an array index. The return
// value is true throughout and says nothing about whether the message was served.
bool SdkMainThread::SequenceMatrix(unsigned short code, qdata_* message) {
  if (!message) return true;
  if (!CheckSource(message)) {
    Release(message);
    return true;
  }
  unsigned int printerNo = nsdk::ipc::PrinterOfCode(code);
  unsigned short masked = code & MCD_MASK;
  unsigned int state;
  {
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    // The printer's own state, used for messages without a handle such as the start-up notices; a
    // real handle replaces it by the state of its host slot further down.
    state = m_DeviceInfo[printerNo - 1].uiSeqPrinter;
  }
  NSDK_LOGF(trace, "uiPrnSeqStatus = %d", state);
  unsigned int handle = GetPrinterHandle(message);
  NSDK_LOGF(trace, "GetPrinterHandle() hPrinter = %d", handle);
  unsigned int msgNo = MsgCodeNo(masked);
  if (msgNo == 0) {
    NSDK_LOGF(trace, "MsgCodeNo is invalid. uiMsgCode = 0x%04x ", masked);
    if (IsClientFamily(masked) && message->internal == false)
      NSDK_LOGF(error, "unknown request 0x%04x from port %d ignored", code, message->header.src);
    Release(message);
    return true;
  }
  // A client outside the process is served only for itself: nothing is
  // answered to a reply port that is not its own.
  if (!message->internal && (masked >> 12) == 0 && m_pSdkMainMessageReceive &&
      !m_pSdkMainMessageReceive->AdmitClient(message, handle)) {
    Release(message);
    return true;
  }
  if (!CheckHandle(printerNo, message, handle)) {
    Release(message);
    return true;
  }
  // CheckHandle has confirmed both parts by now, so they can index the arrays without a further
  // test. The two no-handle marks fail this condition and keep the printer's state.
  if (IsHandle(handle)) {
    unsigned int pno = handle >> 28;
    unsigned int hno = (handle & 0xFF) - 1;
    NSDK_LOGF(trace, "pno = %d, hno = %d", pno, hno);
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    state = m_DeviceInfo[pno].SeqStatus[hno];
  }
  NSDK_LOGF(trace, "uiPrnSeqStatus = %d", state);
  // The matrix index counts from table position 2: 0x0007 stands at position 13 and is passed as
  // 11. GetSeqMatrixFunc adds the 2 again.
  Handler handler = GetSeqMatrixFunc(printerNo, msgNo - 2, static_cast<unsigned short>(state & 0xFFFF));
  if (handler) {
    (this->*handler)(printerNo, message);
    return true;
  }
  if (code == MCD_MAIN_NT_FORCETERM) {
    m_pSdkMainMessageReceive->MessageProc(message, true);
    return true;
  }
  if (code == MCD_MAIN_NT_TERM) {
    // Both components see this notice. The first call gets false so that the message survives it,
    // and the second one then releases it.
    m_pSdkMainPrinterCheck->MessageProc(message, false);
    m_pSdkMainMessageReceive->MessageProc(message, true);
    return true;
  }
  NSDK_LOGF(warning, "SequenceMatrix error!!(tbl_SeqMatrix no hit) uiSeqIndex=%d uiPrnSeqStatus=%d", msgNo - 2,
            state);
  // Must come before the release, since the refusal is built from the header and the body of the
  // request.
  MatrixError(message);
  Release(message);
  return true;
}

SdkMainThread::Handler SdkMainThread::GetSeqMatrixFunc(unsigned int printerNo, unsigned int uiSeqIndex,
                                                       unsigned short state) {
  // Maps a code and a state to a handler; null means that the message does not fit the state.
  // State 0 is not started, 1 is ready, and a higher one is the table position of the answer that
  // the host awaits. Four kinds of test follow from this: no test at all, exactly 1 for new
  // requests, at least 1 for messages that may come at any time after the start, and one exact
  // position for an awaited answer.
  if (uiSeqIndex > 161) return nullptr;
  unsigned short code = MsgCodeAt(uiSeqIndex + 2);
  const bool s0 = state == 0, s1 = state == 1, started = state >= 1;
  (void)s0;
  auto own = [state](unsigned int n) { return state == n; };
  switch (code) {
    case 0x0002: case 0x0028: case 0xB004: case 0x9002: case 0x900F: case 0x9011: case 0xA002:
      return &SdkMainThread::KpSt;
    case 0x0003: case 0x0004: case 0x0005: case 0x0006: case 0x000A: case 0x000D: case 0x0025: case 0x0026:
    case 0x0029:
      // A host that still waits for an answer, say in state 81, gets no second request of this
      // kind through; SequenceMatrix refuses it through MatrixError.
      return s1 ? &SdkMainThread::KpSt : nullptr;
    case 0x0007: return s1 ? &SdkMainThread::WaitJobPrnReq : nullptr;
    case 0x0008: return s1 ? &SdkMainThread::WaitJobSortReq : nullptr;
    case 0x0009: return s1 ? &SdkMainThread::WaitJobCancel : nullptr;
    case 0x000B: return s1 ? &SdkMainThread::WaitUsbSetDate : nullptr;
    case 0x000C: return s1 ? &SdkMainThread::WaitUsbGetDate : nullptr;
    case 0x000E: return s1 ? &SdkMainThread::WaitJobPrnCtl : nullptr;
    case 0x000F: return s1 ? &SdkMainThread::WaitUsbSetLeft : nullptr;
    case 0x0010: return s1 ? &SdkMainThread::WaitUsbSetDetail : nullptr;
    case 0x0011: return s1 ? &SdkMainThread::WaitJobChngPri : nullptr;
    case 0x0012: return s1 ? &SdkMainThread::WaitUsbStaMnt : nullptr;
    case 0x0013: return s1 ? &SdkMainThread::WaitUsbEndMnt : nullptr;
    case 0x0014: return s1 ? &SdkMainThread::WaitUsbPjlCmd : nullptr;
    case 0x0015: return s1 ? &SdkMainThread::WaitUsbPjlFile : nullptr;
    case 0x0016: return s1 ? &SdkMainThread::WaitUsbMcCmd : nullptr;
    case 0x0017: return s1 ? &SdkMainThread::WaitUsbPsaveRet : nullptr;
    // These leave the state alone and are accepted during a wait as well, so a notice can pass
    // while a host awaits its answer.
    case 0x0020: case 0x0022: case 0x0023: case 0x0024: case 0x0021:
    case 0x5005: case 0x5006: case 0x5007: case 0x5008: case 0x500F:
    case 0x9009: case 0x900A: case 0x900E: case 0x908B:
    case 0x6006: case 0x600A: case 0x600B: case 0x6025:
    case 0xA015: case 0xA016: case 0xA018:
      return started ? &SdkMainThread::KpSt : nullptr;
    // An answer fits only in the state that its request has set. One that comes after the time-out
    // finds state 1, gets no handler and is dropped with a log entry.
    case 0x5003: return own(61) ? &SdkMainThread::RtId : nullptr;
    case 0x5004: return own(63) ? &SdkMainThread::RtId : nullptr;
    case 0x5009: return started ? &SdkMainThread::WaitJobPreCancel : nullptr;
    // The notices carry no handle, so the state tested here is the printer's. Once both threads
    // have reported, it is 1 and a repeated notice is refused.
    case 0x9001: case 0xA001: return state == 0 ? &SdkMainThread::WaitStartUp : nullptr;
    case 0x6003: return own(81) ? &SdkMainThread::RtId : nullptr;
    case 0x6004: return own(83) ? &SdkMainThread::RtId : nullptr;
    case 0x6005: return own(85) ? &SdkMainThread::RtId : nullptr;
    case 0x6007: return own(89) ? &SdkMainThread::RtId : nullptr;
    case 0x6009: return own(93) ? &SdkMainThread::RtId : nullptr;
    case 0x600C: return own(99) ? &SdkMainThread::RtId : nullptr;
    case 0x601C: return own(121) ? &SdkMainThread::RtId : nullptr;
    case 0x601D: return own(123) ? &SdkMainThread::RtId : nullptr;
    case 0x6008: {
      // A file answer belongs either to a client in state 91 or to a running cleaning job, which
      // has no waiting client; otherwise it is dropped. The job pointer is copied under the lock,
      // and the job is asked after the lock is released.
      if (own(91)) return &SdkMainThread::WaitRsPjlFile;
      SdkJobManagement* job = nullptr;
      if (printerNo >= 1 && printerNo <= kPrinterMax) {
        std::lock_guard<std::mutex> g(m_mtxPrnInfo);
        job = m_DeviceInfo[printerNo - 1].pJobManagement;
      }
      return (job && job->IsProcessingCleaningJob()) ? &SdkMainThread::KpSt : nullptr;
    }
    case 0x601E: case 0x601F: case 0x6020: case 0x6021: case 0x6022:
      return started ? &SdkMainThread::ChSt : nullptr;
    case 0x6023: return started ? &SdkMainThread::WaitUsbPrintCancel : nullptr;
    // Online and offline notices pass in any state, because PrOn and PrOf look at the start-up
    // marks themselves.
    case 0xA012: return &SdkMainThread::PrOn;
    case 0xA013: return &SdkMainThread::PrOf;
    case 0xA014: return &SdkMainThread::ChSt;
    case 0xA017: return started ? &SdkMainThread::UsbNtPjlFrs : nullptr;
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Handlers

bool SdkMainThread::HandOn(qdata_* message) {
  NSDK_LOG(debug, "[ENTER]");
  // With true the request handler releases the message, so nothing may read it after this call.
  m_pSdkMainMessageReceive->MessageProc(message, true);
  NSDK_LOG(debug, "[EXIT]");
  return true;
}

bool SdkMainThread::KpSt(unsigned int, qdata_* message) {
  m_pSdkMainMessageReceive->MessageProc(message, true);
  return true;
}

bool SdkMainThread::UsbNtPjlFrs(unsigned int, qdata_* message) {
  m_pSdkMainMessageReceive->MessageProc(message, true);
  return true;
}

void SdkMainThread::SetSeqStatus(unsigned int printerNo, unsigned int hostNo, unsigned int state, unsigned int timer) {
  // Printer and host count from 1 here and from 0 in the arrays. Numbers out of range are ignored
  // without a trace.
  if (printerNo < 1 || printerNo > kPrinterMax || hostNo < 1 || hostNo > kHostMax) return;
  std::lock_guard<std::mutex> g(m_mtxPrnInfo);
  // State and timer change under one lock, so no reader that takes it sees a new state with an old
  // timer. A timer of 0 means a wait without a limit, since SequenceTimer counts down only the
  // others.
  m_DeviceInfo[printerNo - 1].SeqStatus[hostNo - 1] = state;
  m_DeviceInfo[printerNo - 1].SeqTimer[hostNo - 1] = timer;
}
unsigned int SdkMainThread::GetSeqStatus(unsigned int printerNo, unsigned int hostNo) {
  if (printerNo < 1 || printerNo > kPrinterMax || hostNo < 1 || hostNo > kHostMax) return 0;
  std::lock_guard<std::mutex> g(m_mtxPrnInfo);
  return m_DeviceInfo[printerNo - 1].SeqStatus[hostNo - 1];
}
unsigned int SdkMainThread::GetSeqTimer(unsigned int printerNo, unsigned int hostNo) {
  if (printerNo < 1 || printerNo > kPrinterMax || hostNo < 1 || hostNo > kHostMax) return 0;
  std::lock_guard<std::mutex> g(m_mtxPrnInfo);
  return m_DeviceInfo[printerNo - 1].SeqTimer[hostNo - 1];
}

// Common part of the handlers for requests. With setState the host's slot enters the wait and
// takes no ordinary request until it ends; without it the slot keeps its state and the next
// request can follow at once. The handle is read first because HandOn gives the message away.
bool SdkMainThread::WaitCommon(qdata_* message, bool setState, unsigned int state, unsigned int timer) {
  // The sequencer has checked the handle in word 0 already.
  unsigned int handle = ReadU32(message->body, 0);
  unsigned int pno = handle >> 28;
  unsigned int hno = (handle & 0xFF) - 1;
  if (setState) {
    SetSeqStatus(pno + 1, hno + 1, state, timer);
    NSDK_LOGF(trace, "wait state = %d, timer = %d s", state, timer);
  }
  NSDK_LOGF(trace, "pno = %d, hno = %d", pno, hno);
  return HandOn(message);
}

// The state numbers in these handlers are the table positions of the awaited answers: 61 is 0x5003
// and 63 is 0x5004. The requests to the job thread pass 0 as the timer, so SequenceTimer does not
// end their waits.
bool SdkMainThread::WaitJobPrnReq(unsigned int, qdata_* m) { return WaitCommon(m, true, 61, 0); }
bool SdkMainThread::WaitJobSortReq(unsigned int, qdata_* m) { return WaitCommon(m, true, 63, 0); }
bool SdkMainThread::WaitJobPrnCtl(unsigned int, qdata_* m) { return WaitCommon(m, true, 71, 0); }
// Requests to the USB side run out after 30 timer runs; ResToIfTimeout then answers the client in
// place of the printer. A new state with a timer needs its case there too.
bool SdkMainThread::WaitUsbSetDate(unsigned int, qdata_* m) { return WaitCommon(m, true, 81, kUsbWaitSec); }
bool SdkMainThread::WaitUsbGetDate(unsigned int, qdata_* m) { return WaitCommon(m, true, 83, kUsbWaitSec); }
bool SdkMainThread::WaitUsbSetLeft(unsigned int, qdata_* m) { return WaitCommon(m, true, 85, kUsbWaitSec); }
bool SdkMainThread::WaitUsbPjlCmd(unsigned int, qdata_* m) { return WaitCommon(m, true, 89, kUsbWaitSec); }
bool SdkMainThread::WaitUsbMcCmd(unsigned int, qdata_* m) { return WaitCommon(m, true, 93, kUsbWaitSec); }
bool SdkMainThread::WaitUsbPsaveRet(unsigned int, qdata_* m) { return WaitCommon(m, true, 99, kUsbWaitSec); }
bool SdkMainThread::WaitUsbStaMnt(unsigned int, qdata_* m) { return WaitCommon(m, true, 121, kUsbWaitSec); }
bool SdkMainThread::WaitUsbEndMnt(unsigned int, qdata_* m) { return WaitCommon(m, true, 123, kUsbWaitSec); }
// The slot stays as it is for this request and the three below, so the client may send another one
// before the answer is there.
bool SdkMainThread::WaitJobCancel(unsigned int, qdata_* m) { return WaitCommon(m, false, 0, 0); }
bool SdkMainThread::WaitUsbSetDetail(unsigned int, qdata_* m) { return WaitCommon(m, false, 0, 0); }
bool SdkMainThread::WaitJobChngPri(unsigned int, qdata_* m) { return WaitCommon(m, false, 0, 0); }
// 0x5009 is an answer, but it holds its handle in word 0, so WaitCommon reads the right word here.
bool SdkMainThread::WaitJobPreCancel(unsigned int, qdata_* m) { return WaitCommon(m, false, 0, 0); }

bool SdkMainThread::WaitUsbPjlFile(unsigned int, qdata_* message) {
  // The client's wait in milliseconds sits in bytes 12-15.
  if (message->header.len < 16) {
    NSDK_LOGF(error, "short PJL-file request (len %d)", message->header.len);
    // The earlier handle check vouches for the first 4 bytes only. The client is told of the
    // refusal before its message is released.
    MatrixError(message);
    Release(message);
    return true;
  }
  // Whole seconds, rounded down, then brought into the range from 30 to kPjlFileWaitMaxSec: 45000
  // ms gives 45 and 12999 ms gives 12, which is raised to 30.
  unsigned int waitSec = ReadU32(message->body, 12) / 1000;
  if (waitSec > kPjlFileWaitMaxSec) waitSec = kPjlFileWaitMaxSec;
  if (waitSec < kUsbWaitSec) waitSec = kUsbWaitSec;
  return WaitCommon(message, true, 91, waitSec);
}

bool SdkMainThread::WaitUsbPrintCancel(unsigned int printerNo, qdata_* message) {
  NSDK_LOGF(trace, "WaitUsbPrintCancel pno = %d ", printerNo - 1);
  // Also reached from ChSt with a copy of a status notice, so it reads no handle from the body and
  // leaves the host states alone.
  return HandOn(message);
}

bool SdkMainThread::RtId(unsigned int, qdata_* message) {
  // Ends the wait of a host when its answer has come. The handle is looked up by code because
  // 0x600C has it in word 0 and the other answers routed here in word 1. The state goes back to 1
  // with the timer off before the answer is passed on.
  unsigned int handle = GetPrinterHandle(message);
  NSDK_LOGF(trace, "GetPrinterHandle() hPrinter = %d", handle);
  if (IsHandle(handle)) {
    SetSeqStatus((handle >> 28) + 1, handle & 0xFF, 1, 0);
    NSDK_LOGF(trace, "pno = %d, hno = %d", handle >> 28, (handle & 0xFF) - 1);
  }
  return HandOn(message);
}

bool SdkMainThread::WaitRsPjlFile(unsigned int, qdata_* message) {
  unsigned int handle = GetPrinterHandle(message);
  NSDK_LOGF(trace, "GetPrinterHandle() hPrinter = %d", handle);
  if (IsHandle(handle)) {
    unsigned int kind = message->header.len >= 12 ? ReadU32(message->body, 8) : 0;
    NSDK_LOGF(trace, "RequestKind = %d", kind);
    // The request kind in bytes 8-11 decides: only kind 1 ends the client's wait. Another kind, or
    // a body under 12 bytes, which counts as 0, is passed on while the client goes on waiting
    // until its answer or the time-out.
    if (kind == 1) {
      SetSeqStatus((handle >> 28) + 1, handle & 0xFF, 1, 0);
      NSDK_LOGF(trace, "pno = %d, hno = %d", handle >> 28, (handle & 0xFF) - 1);
    }
  }
  return HandOn(message);
}

bool SdkMainThread::WaitStartUp(unsigned int printerNo, qdata_* message) {
  unsigned short masked = message->header.cmd & MCD_MASK;
  NSDK_LOGF(trace, "pno = %d, uiMsgCode = 0x%04x", printerNo - 1, masked);
  qdata_* held = nullptr;
  unsigned int started;
  {
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    DeviceInfo& d = m_DeviceInfo[printerNo - 1];
    if (masked == MCD_USB_NT_STARTUP) d.usUsbStartUp = 1;
    else d.usJobStartUp = 1;
    // The two notices may come in either order. The first one leaves the printer at 0; the second
    // finds both marks set and moves it to 1, the state in which the messages for a started
    // printer are accepted.
    d.uiSeqPrinter = (d.usUsbStartUp && d.usJobStartUp) ? 1 : 0;
    started = d.uiSeqPrinter;
    if (started) {
      // The kept online notice is taken out under the lock, which makes this method its owner, and
      // processed after the lock is gone: the printer check uses the same mutex, which cannot be
      // locked twice by one thread.
      held = d.pNotifyOnline;
      d.pNotifyOnline = nullptr;
    }
  }
  if (masked == MCD_USB_NT_STARTUP) NSDK_LOG(debug, "MCD_USB_NT_STARTUP received. ");
  else NSDK_LOG(debug, "MCD_JOB_NT_STARTUP received. ");
  if (started) {
    NSDK_LOGF(trace, "both startup received. uiSeqPrinter = %d", started);
    if (held) {
      NSDK_LOGF(trace, "enqueue pNotifyOnline = %p", static_cast<void*>(held));
      m_pSdkMainPrinterCheck->MessageProc(held, true);
    }
  }
  // A printer whose threads an exchange created goes on with its start-up.
  if (m_pDeviceCheck) m_pDeviceCheck->ContinueStart(printerNo, false);
  Release(message);
  return true;
}

bool SdkMainThread::PrOn(unsigned int printerNo, qdata_* message) {
  NSDK_LOGF(trace, "pno = %d, pQueueData = %p", printerNo - 1, static_cast<void*>(message));
  // What happens to the notice is settled under the lock and carried out after it. Without the USB
  // thread's start-up it is dropped; with only the job thread's missing, the first one is kept and
  // a second dropped; with both it is passed on.
  enum { drop, hold, dropSecond, pass } what;
  {
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    DeviceInfo& d = m_DeviceInfo[printerNo - 1];
    if (!d.usUsbStartUp) {
      what = drop;
    } else if (!d.usJobStartUp) {
      if (!d.pNotifyOnline) {
        // From here the device record owns the notice. WaitStartUp processes it once the job
        // thread has reported, or PrOf releases it.
        d.pNotifyOnline = message;
        what = hold;
      } else {
        what = dropSecond;
      }
    } else {
      what = pass;
    }
  }
  switch (what) {
    case drop:
      NSDK_LOGF(error, "NotifyOnline is invalid!! delete pQueueData = %p", static_cast<void*>(message));
      Release(message);
      break;
    case hold:
      NSDK_LOGF(trace, "Temporarily saved. pQueueData = %p", static_cast<void*>(message));
      break;
    case dropSecond:
      NSDK_LOGF(error, "pNotifyOnline already saved!! delete pQueueData = %p", static_cast<void*>(message));
      Release(message);
      break;
    case pass:
      m_pSdkMainPrinterCheck->MessageProc(message, true);
      break;
  }
  return true;
}

bool SdkMainThread::PrOf(unsigned int printerNo, qdata_* message) {
  NSDK_LOGF(trace, "pno = %d, pQueueData = %p", printerNo - 1, static_cast<void*>(message));
  qdata_* held;
  {
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    held = m_DeviceInfo[printerNo - 1].pNotifyOnline;
    // A printer that goes offline during the start must not be reported online later, so the kept
    // notice is taken out and released before the offline notice is passed on.
    m_DeviceInfo[printerNo - 1].pNotifyOnline = nullptr;
  }
  if (held) {
    NSDK_LOGF(error, "pNotifyOnline exists!! delete pQueueData = %p", static_cast<void*>(held));
    Release(held);
  }
  m_pSdkMainPrinterCheck->MessageProc(message, true);
  return true;
}

bool SdkMainThread::ChSt(unsigned int printerNo, qdata_* message) {
  // Several answer codes share this handler; only a status change can signal the end of a print
  // cancel. For that the cancel must be under way, the machine status must be 2 and the
  // other-status word 0. The length of 325 covers the last of these bytes, 321 + 4.
  if ((message->header.cmd & MCD_MASK) == MCD_USB_NT_CHGSTS) {
    bool cancelSeq;
    {
      std::lock_guard<std::mutex> g(m_mtxPrnInfo);
      cancelSeq = m_clsPrnOpenInfo[printerNo - 1].GetCancelSeq();
    }
    // The machine status at byte 312 and the other-status word at 321-324.
    if (cancelSeq && message->header.len >= 325 && message->body[312] == 2 && ReadU32(message->body, 321) == 0) {
      // The request handler and the printer check each release the message they get, so the first
      // one is given a copy. It runs before the printer check sees the new status.
      qdata_* copy = new (std::nothrow) qdata_();
      unsigned char* body = copy ? new (std::nothrow) unsigned char[message->header.len + 1u] : nullptr;
      if (copy && body) {
        std::memset(body, 0, message->header.len + 1u);
        std::memcpy(body, message->body, message->header.len);
        copy->header = message->header;
        copy->body = body;
        copy->internal = message->internal;
        WaitUsbPrintCancel(printerNo, copy);
      } else {
        // Without memory for the copy the cancel step is left out this time, but the status change
        // itself still goes through below.
        delete copy;
      }
    }
  }
  m_pSdkMainPrinterCheck->MessageProc(message, true);
  return true;
}

// ---------------------------------------------------------------------------
// Refusals

bool SdkMainThread::MatrixError(qdata_* message) {
  // Tells a client that its request is refused. True means that a refusal was sent; false covers
  // messages that get no answer as well as failures. The message stays with the caller, who must
  // release it afterwards.
  if (!message) {
    NSDK_LOG(error, "pMsgData failed.(msg is NULL)");
    return false;
  }
  if (!message->body) {
    NSDK_LOG(error, "pMsgData failed.(msg->body is NULL)");
    return false;
  }
  unsigned short code = message->header.cmd;
  unsigned short masked = code & MCD_MASK;
  NSDK_LOGF(debug, "uiRcvCode = 0x%x, uiDataLen = %d, uiPrintNo = %d, uiMsgCode = 0x%x", code, message->header.len,
            (code >> 8) & 0xF, masked);
  unsigned int size = 0, result = 1;
  // Only the 0x0 family can be answered, and only codes for which ClientRefusalReply supplies a
  // body size and a result. The print driver's 0xB family is a client family too but gets no
  // reply.
  bool reply = IsClientFamily(masked) && (masked >> 12) == 0 && ClientRefusalReply(masked, size, result);
  switch (masked) {
    // The three groups differ in their log lines alone; none of them is answered, because these
    // are answers and notices from inside the process.
    case 0x5003: case 0x5004: case 0x6003: case 0x6004: case 0x6005: case 0x6006: case 0x6007: case 0x6008:
    case 0x6009: case 0x600C: case 0x601C: case 0x601D:
      NSDK_LOGF(error, "Ignore message.(%s)", CodeName(masked));
      NSDK_LOG(error, "<No Case>");
      return false;
    case 0x5005: case 0x5006: case 0x5007: case 0x5008: case 0x5009: case 0x600A: case 0x600B: case 0x601E:
    case 0x601F: case 0x6020: case 0x6021: case 0x6022: case 0x6023: case 0x6025:
      NSDK_LOGF(error, "Ignore message.(%s)", CodeName(masked));
      NSDK_LOG(trace, "<Send Event>");
      return false;
    case 0x9001: case 0x9002: case 0x9009: case 0x900A: case 0x900E: case 0x900F: case 0x9011: case 0x908B:
    case 0xA001: case 0xA002: case 0xA012: case 0xA013: case 0xA014: case 0xA015: case 0xA016: case 0xA017:
    case 0xA018:
      NSDK_LOGF(error, "Receive message.(%s)", CodeName(masked));
      NSDK_LOG(error, "<No Case>");
      return false;
    default:
      break;
  }
  if (!reply) {
    NSDK_LOG(error, "<No Case>");
    return false;
  }
  NSDK_LOGF(error, "Receive message.(%s)", CodeName(masked));
  // An answer has its request's code plus 0x4000: 0x0007 is refused with 0x4007.
  unsigned short replyCode = static_cast<unsigned short>(masked + 0x4000);
  // The handle is word 0 of the request (none for the open and the
  // automatic-change switch, or when the body is too short to hold one).
  unsigned int handle = 0;
  if (HandleWord(masked) == 1 && message->header.len >= 4) handle = ReadU32(message->body, 0);
  // The body is zeroed, so fields beyond the result and the handle reach the client as 0. The size
  // has to be at least 8 for the two words written below.
  std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[size]());
  NSDK_LOG(trace, "<Send Response>");
  NSDK_LOGF(debug, "pBuffer=%p, uiBuffSize=%d", static_cast<void*>(body.get()), size);
  if (!body) {
    NSDK_LOGF(trace, "memory alloc error. uiBuffSize=%d", size);
    return false;
  }
  WriteU32(body.get(), 0, result);
  WriteU32(body.get(), 4, handle);
  NSDK_LOGF(debug, "uiCmdCode=0x%04X, uiSrcPort=%d, uiDstPort=%d", replyCode, m_usMainPort, message->header.src);

  unsigned int pno = handle >> 28;
  unsigned int host = handle & 0xFF;
  // The slot's own connection comes into question only for a handle that names an existing slot of
  // the very printer in the code; the code's digit counts printers from 0, as the handle does. The
  // handle may be the reason for the refusal, so it is tested again here before it is used as an
  // index.
  bool slotSender = IsHandle(handle) && host >= 1 && host <= kHostMax && pno == ((code >> 8) & 0xF);
  unsigned short rc;
  if (!slotSender) {
    NSDK_LOGF(error, "Invalid handle. hPrinter = 0x%04x", handle);
    m_clsReplySender.disconnect();
    rc = CommonMethod::SendSocketMessage(m_usMainPort, body.get(), size, message->header.src, replyCode,
                                         m_clsReplySender);
    // Let go at once: its socket's grace counts for this request's user,
    // not for whoever is answered next.
    m_clsReplySender.disconnect();
  } else {
    COpenHostInformation* hostInfo;
    unsigned short hostPort = 0;
    {
      std::lock_guard<std::mutex> g(m_mtxPrnInfo);
      hostInfo = m_clsPrnOpenInfo[pno].GetOpenHostInfo(host - 1);
      if (hostInfo) hostPort = hostInfo->GetHostDllPort();
    }
    if (!hostInfo) return false;
    // The slot's sender is used only when the request came from the port of the client that has
    // the slot open.
    if (hostPort != 0 && hostPort == message->header.src) {
      rc = CommonMethod::SendSocketMessage(m_usMainPort, body.get(), size, message->header.src, replyCode,
                                           hostInfo->GetSender());
    } else {
      // Not the slot's client: its connection stays with that client.
      nsdk::ipc::Sender once;
      rc = CommonMethod::SendSocketMessage(m_usMainPort, body.get(), size, message->header.src, replyCode, once);
    }
  }
  if (rc != 0) {
    NSDK_LOGF(error, "SendSocketMessage Error: %d", rc);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sequence timer

void SdkMainThread::SequenceTimer() {
  // Runs on the main thread between two messages, so no answer is handled while it works and a
  // wait cannot end halfway through. The order matters within a printer: the duties of the
  // checkers come first, then the hold count, then the waits of the hosts.
  for (unsigned int p = 1; p <= kPrinterMax; ++p) {
    m_pSdkMainPrinterCheck->CheckSendMCErrList(p);
    m_pSdkMainPrinterCheck->SendUsbRqPjlFilePEVersionStart(p);
    m_pSdkMainPrinterCheck->SendUsbRqOnlineGetInfoStart(p);
    m_pSdkMainPrinterCheck->SendUsbRqIdleGetInfoStart(p);
    m_pSdkMainMessageReceive->CheckMismatchEventSend(static_cast<unsigned short>(p));
    m_pSdkMainMessageReceive->EndLeftButtonPause(static_cast<unsigned short>(p));
    m_pSdkMainMessageReceive->CountCutsWhileAway(static_cast<unsigned short>(p));
    m_pSdkMainMessageReceive->SendHeldPrinterError(p, false);
    m_pSdkMainMessageReceive->SendMcdJobRqPreCancelAfterCleaningJob(p);

    SdkJobManagement* job;
    {
      std::lock_guard<std::mutex> g(m_mtxPrnInfo);
      job = m_DeviceInfo[p - 1].pJobManagement;
    }
    // While a cleaning job runs, the hold count stands still and the status is held for longer.
    // The job is asked outside the lock, which is taken again for the count.
    if (!(job && job->IsProcessingCleaningJob())) {
      std::lock_guard<std::mutex> g(m_mtxPrnInfo);
      m_clsPrnOpenInfo[p - 1].DecStatusHoldCount();
    }

    for (unsigned int h = 0; h < kHostMax; ++h) {
      unsigned int expired = 0;
      {
        std::lock_guard<std::mutex> g(m_mtxPrnInfo);
        DeviceInfo& d = m_DeviceInfo[p - 1];
        // A timer of 0 is passed over. A wait set to 30 is counted down by each run and expires in
        // the thirtieth, when the step from 1 to 0 picks up the state for the answer below.
        if (d.SeqTimer[h] != 0 && --d.SeqTimer[h] == 0) expired = d.SeqStatus[h];
      }
      if (expired == 0) continue;
      NSDK_LOGF(error, "Response timeout. SeqStatus[%d][%d] = %d", p - 1, h, expired);
      // Called without the lock, because it takes the same mutex itself.
      ResToIfTimeout(expired, p - 1, h);
      std::lock_guard<std::mutex> g(m_mtxPrnInfo);
      // Frees the host for its next request once the time-out answer has been tried, whether or
      // not it could be sent. Without this the slot would stay in its waiting state with no timer
      // left to end it.
      m_DeviceInfo[p - 1].SeqStatus[h] = 1;
    }
    m_pSdkMainPrinterCheck->CheckTemperatureData(p);
    m_pSdkMainPrinterCheck->OutputTemperatureLog(p);
  }
  if (m_pDeviceCheck)
    for (unsigned int p = 1; p <= kPrinterMax; ++p) m_pDeviceCheck->ContinueStart(p, true);
  // Clients that have gone leave nothing behind.
  m_pSdkMainMessageReceive->CheckGoneHosts();
  m_pSdkMainMessageReceive->CheckPrintCancelTimeout();
  m_pCommonUtility->OutputMemoryLog("main", false);
  ReturnMemoryWhenIdle();
  CheckEndPcSleep();
  ReapChildren();
}

void SdkMainThread::ReturnMemoryWhenIdle() {
  // The process keeps freed memory while it prints (band buffers, print
  // records); without this it would stay at its busiest size for ever.
  // A print record lives until its last copy has ended.
  bool busy = false;
  {
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    for (unsigned int p = 0; p < kPrinterMax && !busy; ++p)
      for (unsigned int h = 0; h < kHostMax && !busy; ++h) {
        const COpenHostInformation* host = m_clsPrnOpenInfo[p].GetOpenHostInfo(h);
        // One host with a print record is enough; both loops end on it. The lock is held over the
        // whole scan, so all slots are seen at one moment.
        busy = host && host->GetAllOrderInfo_PrintInfoCount() != 0;
      }
  }
  const nsdk::clk::Millis now = nsdk::clk::Now();
  if (busy) {
    m_bPrintsSinceMemoryReturn = true;
    // Moved forward in each busy run, so the idle time counts from the last run that still found a
    // print record.
    m_llIdleSinceMs = now;
    return;
  }
  // The flag limits this to one return per printing period. Without it the memory would be handed
  // back every second while idle; a process that has not printed does nothing here.
  if (!m_bPrintsSinceMemoryReturn || now - m_llIdleSinceMs < nsdk::clk::Millis{kIdleBeforeReturnMs}) return;
  m_bPrintsSinceMemoryReturn = false;
  const bool returned = nsdk::memory::ReturnFreedMemory();
  NSDK_LOGF(info, "no copy under way for %u s: freed memory %s", kIdleBeforeReturnMs / 1000,
            returned ? "handed back" : "kept (nothing to hand back)");
}

void SdkMainThread::ResToIfTimeout(unsigned int state, unsigned int printerIndex, unsigned int hostIndex) {
  // Printer and host count from 0 in this method, unlike in most others, so 15 is the last valid
  // value of each.
  if (printerIndex > 15 || hostIndex > 15) {
    NSDK_LOGF(error, "printerNo(=%d) or hostNo(=%d) invalid", printerIndex, hostIndex);
    return;
  }
  COpenHostInformation* host;
  unsigned short port = 0;
  unsigned int handle = 0;
  {
    std::lock_guard<std::mutex> g(m_mtxPrnInfo);
    host = m_clsPrnOpenInfo[printerIndex].GetOpenHostInfo(hostIndex);
    if (host) {
      // Port and handle are copied under the lock, and the answer is sent after it is released, so
      // a slow connection does not hold up the threads that need the records.
      port = host->GetHostDllPort();
      handle = host->GetPrinterHandle();
    }
  }
  if (!host) {
    NSDK_LOGF(error, "GetOpenHostInfo() error  printerNo = %d hostNo = %d", printerIndex, hostIndex);
    return;
  }
  if (port == 0) {
    NSDK_LOGF(error, "GetHostDllPort() error  printerNo = %d hostNo = %d", printerIndex, hostIndex);
    return;
  }
  if (!IsHandle(handle)) {
    NSDK_LOGF(error, "GetPrinterHandle() error  printerNo = %d hostNo = %d", printerIndex, hostIndex);
    return;
  }
  unsigned short awaited = MsgCodeAt(state);
  NSDK_LOGF(trace, "printerNo = %d  hostNo = %d  IfPort = %d  hPrinter = %d  seqStatus = %d -> msgID = %08x ",
            printerIndex, hostIndex, port, handle, state, awaited);
  unsigned short replyCode;
  unsigned int size = 8;
  switch (state) {
    // These are the states that the Wait handlers enter with a timer. The size is that of the
    // client's answer: 8 bytes for result and handle, more where the answer also carries data, as
    // the 36 bytes for the date do; the data stays zero.
    case 81: replyCode = MCD_MAIN_RS_SETDATE; break;
    case 83: replyCode = MCD_MAIN_RS_GETDATE; size = 36; break;
    case 85: replyCode = MCD_MAIN_RS_SETLEFT; break;
    case 89: replyCode = MCD_MAIN_RS_PJLCMD; break;
    case 91: replyCode = MCD_MAIN_RS_PJLFILE; break;
    case 93: replyCode = MCD_MAIN_RS_MCCMD; break;
    case 99: replyCode = MCD_MAIN_RS_PSAVERET; break;
    case 121: replyCode = MCD_MAIN_RS_STAMNT; size = 12; break;
    case 123: replyCode = MCD_MAIN_RS_ENDMNT; break;
    default:
      NSDK_LOGF(info, "SeqStatus is not send Response  msgID = %08x", awaited);
      NSDK_LOGF(info, "not Send dataLen = %d  msgID = %08x  SeqStatus = %d ", 0, 0, state);
      return;
  }
  std::unique_ptr<unsigned char[]> body(new (std::nothrow) unsigned char[size]());
  if (!body) {
    NSDK_LOGF(info, "not Send dataLen = %d  msgID = %08x  SeqStatus = %d ", size, replyCode, state);
    return;
  }
  // Result 1 stands for a failure, where 0 would be success; the handle follows in the second
  // word.
  WriteU32(body.get(), 0, 1);
  WriteU32(body.get(), 4, handle);
  unsigned short rc = CommonMethod::SendSocketMessage(m_usMainPort, body.get(), size, port, replyCode,
                                                      host->GetSender());
  if (rc != 0) NSDK_LOGF(error, "SendSocketMessage() error  msgID = %08x", replyCode);
}

void SdkMainThread::CheckEndPcSleep() {
  // Lets the display sleep again only when no printer speaks against it: the first one that needs
  // the display awake ends the method, and the release below is reached after the whole loop.
  // Unreadable values do not keep the display awake.
  for (unsigned int p = 1; p <= kPrinterMax; ++p) {
    enmMaintenaceMode mode = enmMaintenaceMode_Normal;
    if (!m_pCommonUtility->GetMaintenanceMode(p, &mode)) {
      NSDK_LOG(error, "GetMaintenanceMode Err.");
      mode = enmMaintenaceMode_Normal;
    }
    // Tested before the online flag, so a printer in maintenance mode keeps the display awake even
    // while it is offline.
    if (mode == enmMaintenaceMode_Maintenance) return;
    bool online;
    unsigned int status;
    {
      std::lock_guard<std::mutex> g(m_mtxPrnInfo);
      online = m_clsPrnOpenInfo[p - 1].GetOnlineFlag();
      status = m_clsPrnOpenInfo[p - 1].GetPrinterStatus();
    }
    if (!online) continue;
    // An online printer that still holds a printer status counts as busy; its unit status is not
    // even read.
    if (status != 0) return;
    VQSSTR_UnitInfo unit{};
    if (!m_pCommonUtility->GetUnitStatusInfo(p, &unit)) {
      NSDK_LOG(error, "GetUnitStatusInfo Err.");
      continue;
    }
    // Only the unit states 2, 8 and 9 let the check go on to the next printer; any other one keeps
    // the display awake.
    if (unit.allPrm != 2 && unit.allPrm != 8 && unit.allPrm != 9) return;
  }
  SdkMainSleepCtrl ctrl;
  // Also true when no assertion was held, so the log line comes with each idle run and does not
  // prove that something was released just now.
  if (ctrl.SleepStart()) NSDK_LOG(info, "SdkMainSleepCtrl::SleepStart() success");
}

SdkMainThread::~SdkMainThread() {
  // The components first (each lets its support object go only once the
  // snapshot threads working on it have ended), then what they used.
  delete m_pSdkMainMessageReceive;
  delete m_pSdkMainPrinterCheck;
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
  // The record lock dies with this object.
  SdkMainCommon::SetRecordMutex(nullptr);
}
