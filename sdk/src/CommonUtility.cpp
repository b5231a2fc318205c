// Status-store side of CommonUtility: attach, slot check, the locked copy
// that every accessor makes, the accessors and the readiness tests.
#include "CommonUtility.h"

#include <semaphore.h>
#include <time.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common_utility_log.h"
#include "nsdk_clock.h"
#include "nsdk_store.h"

namespace bip = boost::interprocess;

namespace {

// The store lock, opened by its name for one access. Open and Take report
// their error text; the destructor posts (when taken) and closes, unless the
// handle was released to the caller.
class StoreLock {
 public:
  ~StoreLock() { Close(); }
  sem_t* handle() const { return sem_; }
  // Hands the opened semaphore over to the caller, who closes it.
  sem_t* Release() {
    own_ = false;
    return sem_;
  }
  bool Open(std::string* err) {
    const std::string name = nsdk::store::LockName();
    sem_ = ::sem_open(name.c_str(), 0);
    if (sem_ == SEM_FAILED) {
      *err = "sem_open(" + name + "): " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // Waits at most kLockWaitMs (never less than kLockRealFloor of real time):
  // a holder that died must not freeze us.
  bool Take(std::string* err) {
    struct timespec deadline {};
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    auto wait = std::max<std::chrono::nanoseconds>(nsdk::clk::RealDuration(nsdk::store::kLockWaitMs),
                                                   nsdk::store::kLockRealFloor);
    long long ns = deadline.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
    int rc;
    while ((rc = ::sem_timedwait(sem_, &deadline)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      timedOut_ = errno == ETIMEDOUT;
      if (timedOut_)
        *err = "store lock not released within " + std::to_string(nsdk::store::kLockWaitMs) +
               " ms (its holder may have died); access refused";
      else
        *err = std::string("sem_timedwait: ") + std::strerror(errno);
      return false;
    }
    taken_ = true;
    return true;
  }
  // Opens and takes the lock. In the process that keeps the lock, a wait
  // that runs out replaces the lock and tries once more on the new one.
  bool Acquire(std::string* err) {
    const std::uint64_t generation = nsdk::store::LockGeneration();
    if (!Open(err)) return false;
    if (Take(err)) return true;
    if (!timedOut_ || !nsdk::store::IsLockKeeper() || !nsdk::store::ReplaceLock(generation)) return false;
    Close();
    return Open(err) && Take(err);
  }

 private:
  void Close() {
    if (taken_) ::sem_post(sem_);
    if (own_ && sem_ != SEM_FAILED) ::sem_close(sem_);
    sem_ = SEM_FAILED;
    own_ = true;
    taken_ = false;
    timedOut_ = false;
  }

  sem_t* sem_ = SEM_FAILED;
  bool own_ = true;
  bool taken_ = false;
  bool timedOut_ = false;
};

}  // namespace

CommonUtility::CommonUtility() = default;

CommonUtility::~CommonUtility() { Unmap(); }

void CommonUtility::Unmap() {
  m_pRegion.reset();
  m_pBase = nullptr;
  if (m_pLock) ::sem_close(static_cast<sem_t*>(m_pLock));
  m_pLock = nullptr;
}

bool CommonUtility::InitializeSharedMem() {
  Unmap();
  std::string err;
  StoreLock lock;
  if (!lock.Acquire(&err)) {
    CU_LOG(error, "InitializeSharedMem", err);
    return false;
  }
  try {
    bip::shared_memory_object shm(bip::open_only, nsdk::store::StoreName().c_str(), bip::read_write);
    auto region = std::make_unique<bip::mapped_region>(shm, bip::read_write);
    if (!region->get_address()) {
      CU_LOG(error, "InitializeSharedMem", "mapped_region::get_address() fail.");
      return false;
    }
    if (region->get_size() < kStoreSize) {
      CU_LOG(error, "InitializeSharedMem",
             "store is " + std::to_string(region->get_size()) + " bytes, expected " + std::to_string(kStoreSize));
      return false;
    }
    m_pBase = region->get_address();
    m_pRegion = std::move(region);
    // One handle of the lock stays open with the mapping, so that the
    // accesses, which open the lock by its name each time, find it mapped
    // already (a mapping made and dropped per access costs every thread of
    // the process a TLB flush).
    m_pLock = lock.Release();
  } catch (const std::exception& e) {
    CU_LOG(error, "InitializeSharedMem", e.what());
    Unmap();
    return false;
  }
  return true;
}

bool CommonUtility::ChkPrinter(unsigned int index) {
  try {
    if (!m_pBase && !InitializeSharedMem()) return false;
  } catch (const std::exception& e) {
    CU_LOG(error, "ChkPrinter", std::string(e.what()) + " printNo=" + std::to_string(index));
    return false;
  } catch (...) {
    CU_LOG(error, "ChkPrinter", "... printNo=" + std::to_string(index));
    return false;
  }
  return index < kStorePrinterCount && m_pBase != nullptr;
}

template <class F>
bool CommonUtility::Locked(const char* name, F&& copy) {
  std::string err;
  StoreLock lock;
  if (!lock.Acquire(&err)) {
    CU_LOG(error, name, err);
    return false;
  }
  copy();
  if (m_pBase && lock.handle() != m_pLock) {
    // The lock was replaced: keep the new one open with the mapping instead.
    if (m_pLock) ::sem_close(static_cast<sem_t*>(m_pLock));
    m_pLock = lock.Release();
  }
  return true;
}

template <class F>
bool CommonUtility::SlotAccess(const char* name, unsigned int printerNo, const void* arg, F&& copy) {
  if (!ChkPrinter(printerNo - 1)) return false;
  if (!arg) {
    CU_LOG(error, name, "null argument");
    return false;
  }
  return Locked(name, std::forward<F>(copy));
}

bool CommonUtility::SetInitialValueSharedMem() {
  if (!m_pBase) return false;
  return Locked("SetInitialValueSharedMem", [&] {
    strSharedInfo* s = Shared();
    s->autoChange = 0;
    const strPrinterStateType def{};
    for (unsigned int i = 0; i < kStorePrinterCount; ++i) {
      std::memcpy(&s->printer[i], &def, sizeof def);
      std::memset(&s->config[i], 0, sizeof s->config[i]);
      std::memset(&s->operatingInfo[i], 0, sizeof s->operatingInfo[i]);
      s->optionRFIDReader[i] = 0;
      std::memset(&s->rollRemain[i], 0, sizeof s->rollRemain[i]);
      std::memset(s->serialNo[i], 0, sizeof s->serialNo[i]);
      std::memset(s->errorList[i], 0, sizeof s->errorList[i]);
      s->fwUpdateStatus[i] = 0;
      std::memset(s->peOrgErrorList[i], 0, sizeof s->peOrgErrorList[i]);
    }
  });
}

bool CommonUtility::SetOfflineInitialValueSharedMem(unsigned int printerNo) {
  static const int kArg = 0;
  return SlotAccess("SetOfflineInitialValueSharedMem", printerNo, &kArg, [&] {
    strPrinterStateType* p = Slot(printerNo);
    p->unitInfo = VQSSTR_UnitInfo{VQSINFO_SALLOFFLN, 0};
    std::memset(&p->paperInfo, 0, sizeof p->paperInfo);
    std::memset(&p->printNumInfo, 0, sizeof p->printNumInfo);
    std::memset(&p->setUpInfo, 0, sizeof p->setUpInfo);
    std::memset(&p->pe, 0, sizeof p->pe);
    // machine status (776) up to and including the reserved word (816)
    std::memset(&p->transInfo, 0, offsetof(strPrinterStateType, alarmSetting2) - offsetof(strPrinterStateType, transInfo));
    p->sdkInfo = 0;
    std::memset(Shared()->errorList[printerNo - 1], 0, sizeof Shared()->errorList[0]);
    std::memset(Shared()->peOrgErrorList[printerNo - 1], 0, sizeof Shared()->peOrgErrorList[0]);
  });
}

// ---- plain field accessors ---------------------------------------------------

#define CU_GET(Name, Type, expr)                                                        \
  bool CommonUtility::Name(unsigned int printerNo, Type* value) {                       \
    return SlotAccess(#Name, printerNo, value, [&] { std::memcpy(value, &(expr), sizeof(Type)); }); \
  }
#define CU_SET_PTR(Name, Type, expr)                                                    \
  bool CommonUtility::Name(unsigned int printerNo, const Type* value) {                 \
    return SlotAccess(#Name, printerNo, value, [&] { std::memcpy(&(expr), value, sizeof(Type)); }); \
  }
#define CU_SET_VAL(Name, Type, expr)                                                    \
  bool CommonUtility::Name(unsigned int printerNo, Type value) {                        \
    return SlotAccess(#Name, printerNo, &value, [&] { (expr) = value; });               \
  }
#define CU_GET_ARRAY16(Name, expr)                                                      \
  bool CommonUtility::Name(unsigned int printerNo, unsigned int* codes) {               \
    return SlotAccess(#Name, printerNo, codes, [&] { std::memcpy(codes, (expr), 64); }); \
  }
#define CU_SET_ARRAY16(Name, expr)                                                      \
  bool CommonUtility::Name(unsigned int printerNo, const unsigned int* codes) {         \
    return SlotAccess(#Name, printerNo, codes, [&] { std::memcpy((expr), codes, 64); }); \
  }

CU_GET(GetPrinterId, unsigned int, Slot(printerNo)->printerId)
CU_SET_VAL(SetPrinterId, unsigned int, Slot(printerNo)->printerId)
CU_GET(GetPrinterVersion, VQSSTR_PrinterVersion, Slot(printerNo)->version)
CU_SET_PTR(SetPrinterVersion, VQSSTR_PrinterVersion, Slot(printerNo)->version)
CU_GET(GetUnitStatusInfo, VQSSTR_UnitInfo, Slot(printerNo)->unitInfo)
CU_SET_PTR(SetUnitStatusInfo, VQSSTR_UnitInfo, Slot(printerNo)->unitInfo)
CU_GET(GetPaperInfo, VQSSTR_PaperInfo, Slot(printerNo)->paperInfo)
CU_SET_PTR(SetPaperInfo, VQSSTR_PaperInfo, Slot(printerNo)->paperInfo)
CU_GET(GetPrintNumInfo, VQSSTR_PrintNumInfo, Slot(printerNo)->printNumInfo)
CU_SET_PTR(SetPrintNumInfo, VQSSTR_PrintNumInfo, Slot(printerNo)->printNumInfo)
CU_GET(GetSetUpInfo, VQSSTR_SetUpInfo, Slot(printerNo)->setUpInfo)
CU_SET_PTR(SetSetUpInfo, VQSSTR_SetUpInfo, Slot(printerNo)->setUpInfo)
CU_GET_ARRAY16(GetDwErrorCode, Slot(printerNo)->dwErrorCode)
CU_SET_ARRAY16(SetDwErrorCode, Slot(printerNo)->dwErrorCode)
CU_GET(GetPe, strPeType, Slot(printerNo)->pe)
CU_SET_PTR(SetPe, strPeType, Slot(printerNo)->pe)
CU_GET(GetTransInfo, unsigned int, Slot(printerNo)->transInfo)
CU_SET_VAL(SetTransInfo, unsigned int, Slot(printerNo)->transInfo)
CU_GET(GetHeetStatus, unsigned int, Slot(printerNo)->heetStatus)
CU_SET_VAL(SetHeetStatus, unsigned int, Slot(printerNo)->heetStatus)
CU_GET(GetJamStatus, unsigned int, Slot(printerNo)->jamStatus)
CU_SET_VAL(SetJamStatus, unsigned int, Slot(printerNo)->jamStatus)
CU_GET(GetEtcStatus, unsigned int, Slot(printerNo)->etcStatus)
CU_SET_VAL(SetEtcStatus, unsigned int, Slot(printerNo)->etcStatus)
CU_SET_VAL(SetExecJobId, unsigned int, Slot(printerNo)->execJobId)
CU_GET(GetFrmNumberCut, unsigned int, Slot(printerNo)->frmNumberCut)
CU_SET_VAL(SetFrmNumberCut, unsigned int, Slot(printerNo)->frmNumberCut)
CU_SET_VAL(SetEstRemain, unsigned int, Slot(printerNo)->estRemain)
CU_SET_VAL(SetRollWidth, unsigned int, Slot(printerNo)->rollWidth)
CU_GET(GetSortStatus, unsigned int, Slot(printerNo)->sortStatus)
CU_SET_VAL(SetSortStatus, unsigned int, Slot(printerNo)->sortStatus)
CU_SET_VAL(SetElemStatus, unsigned int, Slot(printerNo)->elemStatus)
CU_GET(GetSdkInfo, unsigned int, Slot(printerNo)->sdkInfo)
CU_SET_VAL(SetSdkInfo, unsigned int, Slot(printerNo)->sdkInfo)
CU_GET(GetMaintenanceMode, enmMaintenaceMode, Slot(printerNo)->maintenanceMode)
CU_SET_VAL(SetMaintenanceMode, enmMaintenaceMode, Slot(printerNo)->maintenanceMode)

CU_GET(GetPrinterConfig, PrinterConfig, Shared()->config[printerNo - 1])
CU_GET(GetPrinterOperatingInfo, PrinterOperatingInfo, Shared()->operatingInfo[printerNo - 1])
CU_SET_PTR(SetPrinterOperatingInfo, PrinterOperatingInfo, Shared()->operatingInfo[printerNo - 1])
CU_SET_PTR(SetPrinterRollRemainInfo, PrinterRollRemainInfo, Shared()->rollRemain[printerNo - 1])
CU_GET_ARRAY16(GetErrorList, Shared()->errorList[printerNo - 1])
CU_SET_ARRAY16(SetErrorList, Shared()->errorList[printerNo - 1])
CU_GET_ARRAY16(GetPEOrgErrorList, Shared()->peOrgErrorList[printerNo - 1])
CU_SET_ARRAY16(SetPEOrgErrorList, Shared()->peOrgErrorList[printerNo - 1])

#undef CU_GET
#undef CU_SET_PTR
#undef CU_SET_VAL
#undef CU_GET_ARRAY16
#undef CU_SET_ARRAY16

// ---- accessors that do more than one copy ------------------------------------

bool CommonUtility::GetPrinterName(unsigned int printerNo, char* name) {
  return SlotAccess("GetPrinterName", printerNo, name, [&] { std::memcpy(name, Slot(printerNo)->printerName, 255); });
}

// Copies the name up to its terminator (at most 255 bytes) and zero-fills the
// rest of the 255 bytes, so a short name is never read past its end. Byte
// 255 of the field stays as it is.
bool CommonUtility::SetPrinterName(unsigned int printerNo, const char* name) {
  return SlotAccess("SetPrinterName", printerNo, name, [&] {
    char* field = Slot(printerNo)->printerName;
    std::size_t len = ::strnlen(name, 255);
    std::memcpy(field, name, len);
    std::memset(field + len, 0, 255 - len);
  });
}

bool CommonUtility::SetAlarmSetting(unsigned int printerNo, unsigned int value) {
  return SlotAccess("SetAlarmSetting", printerNo, &value, [&] {
    Slot(printerNo)->alarmSetting = value;
    Slot(printerNo)->alarmSetting2 = value;
  });
}

bool CommonUtility::SetTimeUpSleep(unsigned int printerNo, unsigned int value) {
  return SlotAccess("SetTimeUpSleep", printerNo, &value, [&] {
    Slot(printerNo)->timeUpSleep = value;
    Slot(printerNo)->timeUpSleep2 = value;
  });
}

bool CommonUtility::SetPrinterConfig(unsigned int printerNo, const PrinterConfig* value) {
  return SlotAccess("SetPrinterConfig", printerNo, value, [&] {
    PrinterConfig& cfg = Shared()->config[printerNo - 1];
    std::memcpy(&cfg, value, sizeof cfg);
    strPrinterStateType* p = Slot(printerNo);
    const std::uint32_t user = cfg.UserVer;
    p->version.fwVersion[0] = static_cast<std::uint8_t>(user >> 24);
    p->version.fwVersion[1] = static_cast<std::uint8_t>(user >> 16);
    p->version.fwVersion[2] = static_cast<std::uint8_t>(user >> 8);
    p->version.fwVersion[3] = static_cast<std::uint8_t>(user);
    p->alarmSetting = p->alarmSetting2 = cfg.Buzzer;
    p->timeUpSleep = p->timeUpSleep2 = cfg.PowerSaveTransTime;
  });
}

bool CommonUtility::SetPrinterOptionInfo(unsigned int printerNo, const PrinterOptionInfo* value) {
  return SlotAccess("SetPrinterOptionInfo", printerNo, value, [&] {
    const std::uint8_t rfid = value->OptRFIDReader;
    Shared()->optionRFIDReader[printerNo - 1] = rfid;
    VQSSTR_SetUpInfo& s = Slot(printerNo)->setUpInfo;
    s.optionStored = 1;
    s.reserve = 0;
    s.rfidReader = rfid;
  });
}

bool CommonUtility::GetPrinterSerialNo(unsigned int printerNo, unsigned char* serial) {
  return SlotAccess("GetPrinterSerialNo", printerNo, serial,
                    [&] { std::memcpy(serial, Shared()->serialNo[printerNo - 1], 32); });
}

bool CommonUtility::SetPrinterSerialNo(unsigned int printerNo, const unsigned char* serial) {
  return SlotAccess("SetPrinterSerialNo", printerNo, serial,
                    [&] { std::memcpy(Shared()->serialNo[printerNo - 1], serial, 32); });
}

bool CommonUtility::SetFWUpdateStatus(unsigned int printerNo, const unsigned int* status) {
  return SlotAccess("SetFWUpdateStatus", printerNo, status,
                    [&] { Shared()->fwUpdateStatus[printerNo - 1] = *status; });
}

bool CommonUtility::GetPrinterHold(unsigned int printerNo, PrinterHold* value) {
  return SlotAccess("GetPrinterHold", printerNo, value,
                    [&] { std::memcpy(value, &Shared()->hold[printerNo - 1], sizeof *value); });
}

bool CommonUtility::SetPrinterHold(unsigned int printerNo, const PrinterHold* value) {
  return SlotAccess("SetPrinterHold", printerNo, value,
                    [&] { std::memcpy(&Shared()->hold[printerNo - 1], value, sizeof *value); });
}

bool CommonUtility::GetPrinterHostUsers(unsigned int printerNo, PrinterHostUsers* value) {
  return SlotAccess("GetPrinterHostUsers", printerNo, value,
                    [&] { std::memcpy(value, &Shared()->hostUsers[printerNo - 1], sizeof *value); });
}

bool CommonUtility::SetPrinterHostUsers(unsigned int printerNo, const PrinterHostUsers* value) {
  return SlotAccess("SetPrinterHostUsers", printerNo, value,
                    [&] { std::memcpy(&Shared()->hostUsers[printerNo - 1], value, sizeof *value); });
}

strPrinterStateType* CommonUtility::GetPrintInfo(unsigned int printerNo) {
  bool ok = SlotAccess("GetPrintInfo", printerNo, &m_PrintInfo,
                       [&] { std::memcpy(&m_PrintInfo, Slot(printerNo), sizeof m_PrintInfo); });
  return ok ? &m_PrintInfo : nullptr;
}

bool CommonUtility::GetSdkAutoChange(unsigned int* value) {
  if (!value) {
    CU_LOG(error, "GetSdkAutoChange", "null argument");
    return false;
  }
  if (!m_pBase && !InitializeSharedMem()) return false;
  return Locked("GetSdkAutoChange", [&] { *value = Shared()->autoChange; });
}

bool CommonUtility::SetSdkAutoChange(unsigned int value) {
  if (!m_pBase && !InitializeSharedMem()) return false;
  return Locked("SetSdkAutoChange", [&] { Shared()->autoChange = value; });
}

// ---- readiness ---------------------------------------------------------------

// A test whose read of the print-engine record fails answers "not ready":
// words it could not see must not let a print start.
bool CommonUtility::ReadyTest(const char* name, unsigned int printerNo, const unsigned int* stops, int count,
                              bool logStop) {
  if (!ChkPrinter(printerNo - 1)) return false;
  strPeType pe{};
  if (!GetPe(printerNo, &pe)) return false;
  for (unsigned int word : pe.peStatus) {
    if (word == 0) continue;
    for (int k = 0; k < count; ++k) {
      if (word == stops[k]) {
        if (logStop) CU_LOG(info, name, nsdk::log::Format("[%u] status[%u]", printerNo, word));
        return false;
      }
    }
  }
  return true;
}

bool CommonUtility::IsPEReady(unsigned int printerNo) {
  static const unsigned int kStops[] = {10003, 10004, 10046};
  return ReadyTest("IsPEReady", printerNo, kStops, 3, false);
}

bool CommonUtility::IsPESendReady(unsigned int printerNo) {
  static const unsigned int kStops[] = {10003, 10004, 10023, 10046};
  return ReadyTest("IsPESendReady", printerNo, kStops, 4, false);
}

bool CommonUtility::IsPESnapshotReady(unsigned int printerNo) {
  static const unsigned int kStops[] = {10003, 10004, 10007, 10023, 10046};
  return ReadyTest("IsPESnapshotReady", printerNo, kStops, 5, false);
}

bool CommonUtility::IsPEPrintReady(unsigned int printerNo, bool flag) {
  static const unsigned int kStops[] = {10003, 10004, 10007, 10046, 10023};
  return ReadyTest("IsPEPrintReady", printerNo, kStops, flag ? 5 : 4, true);
}

bool CommonUtility::IsReserverPrintNumNotZero(unsigned int printerNo) {
  if (!ChkPrinter(printerNo - 1)) return false;
  VQSSTR_PrintNumInfo info{};
  GetPrintNumInfo(printerNo, &info);
  return info.sdkReserver != 0;
}
