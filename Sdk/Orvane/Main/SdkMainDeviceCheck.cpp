/*
 * Watches the driver's list of attached serials and ties each one to a numbered printer slot. Run
 * repeats a pass: the list is read and compared with the last one, and a serial new to it resumes
 * its slot, replaces an offline printer or takes a free number. A slot in use joins a print queue,
 * a PRINTERS.INI section, status-store entries and two worker threads; the communicator starts
 * first because the job manager needs its port. ExchangePrinterManual moves a serial between slots
 * on the main thread, where ContinueStart finishes the start without waiting. Both threads share
 * the device records under Mutex().
 */
#include "SdkMainDeviceCheck.h"

#include <sys/stat.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "CPrinterOpenInformation.h"
#include "CommonUtility.h"
#include "NotifierChildren.h"
#include "SdkJobManagement.h"
#include "SdkMainCommon.h"
#include "SdkMainFileUtil.h"
#include "SdkUsbCommunicator.h"
#include "UsbDriverLibrary.h"
#include "harrowin.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_process.h"

namespace {

constexpr unsigned int kEventStartupTimeout = 0x50210015u;
// The id of a slot without a printer: RegisteredSerial reports such a slot as empty and
// RegisteredNewPrinter looks for the first one.
constexpr unsigned int kFreeId = 65535;
constexpr unsigned int kUsbStartLimitMs = 60000;
constexpr unsigned int kJobStartLimitMs = 30000;

// Serial text as it may go into the log: bytes outside printable ASCII
// become "\xNN".
std::string Printable(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // The backslash is escaped too, so a serial that really contains the text \x41 is logged as
    // \x5Cx41 and cannot be taken for an escaped byte.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string SectionName(unsigned int printerNo) {
  char buf[16];
  // Two digits, so printer 3 has the section PRINTER03 and printer 16 has PRINTER16. Reading and
  // writing both go through this name, so a changed format would orphan the existing sections.
  std::snprintf(buf, sizeof buf, "PRINTER%02u", printerNo);
  return buf;
}

std::string PrintersIniPath() { return nsdk::names::InstallFile("PRINTERS.INI"); }

// Reads PRINTERS.INI into a tree; a missing file gives an empty tree (and
// `missing`). Throws on a read or parse error.
void ReadPrintersIni(boost::property_tree::ptree& tree, bool& missing) {
  missing = false;
  std::string path = PrintersIniPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    missing = true;
    return;
  }
  std::string text, error;
  if (!orvane::file::ReadWhole(path, text, error)) throw std::runtime_error(error);
  std::istringstream in(text);
  boost::property_tree::ini_parser::read_ini(in, tree);
}

// Polls a start-up flag every 100 ms: with `remaining` = limit, the flag set
// ends the wait; remaining 100 or less is the time-out; else 100 less and a
// sleep. A cleared `run` flag (the checker ends) stops at once.
enum class StartWait { started, timedOut, stopped };
StartWait WaitStartUpFlag(const std::atomic<unsigned short>& flag, unsigned int limitMs, const std::atomic<bool>& run) {
  // With a limit of 60000 the flag is looked at 600 times with 599 sleeps between, about 59.9 s.
  // The flag is tested before `run`, so a worker that is already up counts as started even during
  // a stop.
  unsigned int remaining = limitMs;
  for (;;) {
    if (flag.load() == 1) return StartWait::started;
    if (!run.load()) return StartWait::stopped;
    if (remaining <= 100) return StartWait::timedOut;
    remaining -= 100;
    nsdk::clk::SleepMs(100);
  }
}

}  // namespace

unsigned int WaitForReadyFlag(const std::atomic<bool>& flag, unsigned int intervalMs, unsigned int limitMs) {
  // Without a limit a set flag gives 1, as it does after a sleep: 0 means the
  // limit ran out.
  if (flag.load()) return limitMs != 0 ? limitMs : 1;
  // Returns what is left of the limit, so a caller can pass the rest on to a next wait. With
  // interval 100 and limit 250 the rest goes 150, then 50, with a sleep after each; a flag set by
  // then gives 50, otherwise 50 <= 100 ends the wait with 0. Limit 0 waits until the flag is set.
  unsigned int remaining = limitMs;
  for (;;) {
    if (limitMs != 0 && remaining <= intervalMs) return 0;
    if (limitMs != 0) remaining -= intervalMs;
    nsdk::clk::SleepMs(intervalMs);
    if (flag.load()) return limitMs != 0 ? remaining : 1;
  }
}

SdkMainDeviceCheck::SdkMainDeviceCheck(strIniFileInfo* pIni) {
  // Missing settings and a configured interval of 0 both give 3000 ms; a pause of 0 would make Run
  // poll the driver without rest.
  unsigned int interval = pIni ? pIni->uiDevChkInterval : 0;
  m_uiDevChkInterval = interval == 0 ? 3000 : interval;
}

SdkMainDeviceCheck::~SdkMainDeviceCheck() {
  // The printers' threads live as long as the process; their objects stay.
  SdkMainCommon::Release(m_pSdkMainCommon);
  delete m_pCommonUtility;
  // Only the notifier set that Initialize made itself is deleted; one that was already in
  // m_pNotifiers is left alone.
  delete m_pOwnNotifiers;
}

bool SdkMainDeviceCheck::Initialize(void* pDeviceInfo, void* pPrnOpenInfo) {
  m_pDeviceInfo = static_cast<DeviceInfo*>(pDeviceInfo);
  m_pPrnOpenInfo = static_cast<CPrinterOpenInformation*>(pPrnOpenInfo);
  // The result is kept because Run and ExchangePrinterManual refuse to work without it. Later
  // methods use the store accessor and the support object without checking them for null.
  m_bInitialize = InitializeComponentLinks(pPrnOpenInfo, pDeviceInfo, "PrinerOpenInfo is Null ", m_pCommonUtility,
                                           m_usMainPort, m_pSdkMainCommon, nsdk::log::Prefix(__FILE__, __func__));
  if (!m_pNotifiers) {
    m_pOwnNotifiers = new NotifierChildren();
    m_pNotifiers = m_pOwnNotifiers;
  }
  return m_bInitialize;
}

std::string SdkMainDeviceCheck::QueueName(unsigned int printerNo) {
  // The queue name depends on the number alone: printer 1 is QX770_Printer, printer 3 is
  // QX770_Printer_3. A slot that takes over another serial therefore keeps its queue name, and
  // users keep printing to the same queue.
  return printerNo == 1 ? std::string("QX770_Printer") : "QX770_Printer_" + std::to_string(printerNo);
}

std::string SdkMainDeviceCheck::DefaultDescription(unsigned int printerNo) {
  return printerNo == 1 ? std::string("QUORVEX QX770") : "QUORVEX QX770-" + std::to_string(printerNo);
}

std::string SdkMainDeviceCheck::DeviceUri(const std::string& serial) {
  // The serial goes in without any escaping, so it has to pass IsSafeName first, as
  // ExecutePrnDrvInstallerForMac sees to.
  return "QX770usb://QUORVEX/Stravelle%20QX770?serial=" + serial;
}

// ---------------------------------------------------------------------------
// A pass

bool SdkMainDeviceCheck::GetNewPrinterList() {
  auto fn = reinterpret_cast<NUsbGetSerialNumbersFunc>(orvane::usb::LookupUsbEntry("NUsbGetSerialNumbers"));
  if (!fn) {
    NSDK_LOG(error, "NUsbGetSerialNumbersFunc Not Found error");
    return false;
  }
  // With the buffer zeroed, a driver call that writes nothing reads as an empty list instead of
  // the serials of the pass before.
  std::memset(m_Buffer, 0, sizeof m_Buffer);
  unsigned long count = 0;
  fn(m_Buffer, kDriverBufferSize, &count);

  // Consecutive NUL-ended serials, the list ended by an empty one; nothing
  // is read beyond the buffer, and a serial is complete only with its NUL.
  std::memset(m_NewList, 0, sizeof m_NewList);
  // Example: the bytes AB, NUL, CDE, NUL, NUL give two entries; `at` goes 0, 3, 7 and the empty
  // serial at 7 ends the loop.
  unsigned int taken = 0;
  bool complete = false;
  std::size_t at = 0;
  while (taken < kListEntries && at < kDriverBufferSize && m_Buffer[at] != '\0') {
    const void* nul = std::memchr(m_Buffer + at, '\0', kDriverBufferSize - at);
    if (!nul) {
      NSDK_LOGF(error, "serial list runs past the end of the driver's buffer at offset %zu; the rest is ignored", at);
      break;
    }
    std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nul) - (m_Buffer + at));
    // Finding the NUL is enough here: a serial too long to store is dropped, but the list itself
    // still counts as readable.
    complete = true;
    if (len <= kSerialMax) {
      // The NUL is not copied; the entry ends by the zeros that the memset above left behind it.
      std::memcpy(m_NewList[taken], m_Buffer + at, len);
      ++taken;
    } else {
      NSDK_LOGF(error, "serial of %zu characters (more than %u) ignored", len, kSerialMax);
    }
    at += len + 1;
  }
  // An empty list is a valid answer meaning that no printer is attached. Only a first serial
  // without its NUL makes the reply unusable; a later one merely cuts the list short.
  complete = complete || (at < kDriverBufferSize && m_Buffer[at] == '\0');
  if (!complete) {
    NSDK_LOG(error, "no complete serial in the driver's list; the lists stay as they are");
    return false;
  }
  // The current list has to move to the previous one before it is overwritten. An entry that
  // SetPrinterDevice blanked for a retry moves along as blank, so its serial counts as new in the
  // comparison that follows.
  std::memcpy(m_strPrevDevPath, m_strCurDevPath, sizeof m_strPrevDevPath);
  std::memcpy(m_strCurDevPath, m_NewList, sizeof m_strCurDevPath);
  return true;
}

void SdkMainDeviceCheck::GenAddPrinterList() {
  std::memset(m_strAddDevPath, 0, sizeof m_strAddDevPath);
  for (unsigned int i = 0; i < kListEntries && m_strCurDevPath[i][0] != '\0'; ++i) {
    bool seen = false;
    // Whole serials are compared: one that begins with another is another.
    for (unsigned int j = 0; j < kListEntries && !seen; ++j)
      seen = std::strcmp(m_strPrevDevPath[j], m_strCurDevPath[i]) == 0;
    // The serial keeps its index from the current list and gaps stay empty: previous {A} and
    // current {A, B} give the additions {empty, B}. SetPrinterDevice relies on the shared index
    // when it blanks a current entry.
    if (!seen) std::memcpy(m_strAddDevPath[i], m_strCurDevPath[i], sizeof m_strAddDevPath[i]);
  }
  // A printer that is gone keeps its slot; its communicator reconnects when it comes back.
  for (unsigned int j = 0; j < kListEntries; ++j) {
    // Gaps are skipped rather than ending the loop, because an entry blanked for a retry can stand
    // before others that are in use.
    if (m_strPrevDevPath[j][0] == '\0') continue;
    bool still = false;
    for (unsigned int i = 0; i < kListEntries && !still; ++i)
      still = std::strcmp(m_strPrevDevPath[j], m_strCurDevPath[i]) == 0;
    if (!still) NSDK_LOGF(info, "printer [%s] detached", Printable(m_strPrevDevPath[j]).c_str());
  }
}

std::string SdkMainDeviceCheck::RegisteredSerial(unsigned int printerNo, unsigned int* unitState) {
  unsigned int id = kFreeId;
  char name[256] = {};
  // An unreadable id, a free id and an unreadable name all count as an unregistered slot and give
  // an empty string; `unitState` is then left as the caller set it.
  if (!m_pCommonUtility->GetPrinterId(printerNo, &id) || id == kFreeId ||
      !m_pCommonUtility->GetPrinterName(printerNo, name))
    return std::string();
  name[255] = '\0';
  if (unitState) {
    // A state that cannot be read becomes 0xFFFFFFFF. That differs from kUnitOffline, so
    // RegisteredChangePrinter does not replace a printer whose state is unknown.
    VQSSTR_UnitInfo unit{};
    *unitState = m_pCommonUtility->GetUnitStatusInfo(printerNo, &unit) ? unit.allPrm : 0xFFFFFFFFu;
  }
  return name;
}

bool SdkMainDeviceCheck::SetPrinterDevice() {
  bool result = true;
  for (unsigned int i = 0; i < kListEntries; ++i) {
    const char* serial = m_strAddDevPath[i];
    if (serial[0] == '\0') continue;
    // The check comes before any use of the serial, which further on becomes a store name, a
    // PRINTERS.INI value and part of a device URI.
    if (!nsdk::names::IsSafeName(serial)) {
      NSDK_LOGF(error, "serial [%s] is not usable as a printer name ([A-Za-z0-9._-], at most 31); ignored",
                Printable(serial).c_str());
      continue;
    }
    unsigned int slot = 0;
    // The store decides whether a serial is known, not the worker threads. After a restart of the
    // process a registered printer is thus found here and gets its threads, with its number
    // unchanged.
    for (unsigned int n = 1; n <= kPrinterMax && slot == 0; ++n)
      if (RegisteredSerial(n) == serial) slot = n;

    if (slot == 0) {
      // Cleared for each serial, since RegisteredNewPrinter only ever sets it; a value left from
      // another serial would cause a needless retry.
      m_bRetrySerial = false;
      unsigned int autoChange = 0;
      // Replacing an offline printer is tried only when the setting can be read and is 1. When no
      // slot can be taken over, the serial falls through to a fresh registration.
      bool changed = m_pCommonUtility->GetSdkAutoChange(&autoChange) && autoChange == 1 &&
                     RegisteredChangePrinter(serial);
      if (changed) {
        result = true;
      } else {
        result = RegisteredNewPrinter(serial);
      }
      // A registration that registered nothing is tried again next pass.
      if (m_bRetrySerial) {
        NSDK_LOGF(info, "printer [%s] not registered; tried again on the next pass", serial);
        // Blanking the current entry is what brings the retry about: the next pass copies the
        // blank into the previous list, so a serial still attached is missing there and turns up
        // as an addition again.
        m_strCurDevPath[i][0] = '\0';
        m_bRetrySerial = false;
      }
      continue;
    }

    NSDK_LOGF(info, "********update printer id=%d", slot);
    // A printer plugged back in while its threads still run has a communicator already; the call
    // then returns false and the rest of the step is skipped for it.
    if (!StartUsbComMain(slot)) {
      NSDK_LOGF(error, "USB-ComMain StartUp failed. RC=%d", 0);
      result = false;
      continue;
    }
    unsigned short usbPort;
    {
      // The port is copied and the lock dropped at once, because StartJobManMain takes the same
      // mutex itself and then may wait up to 30 seconds.
      std::lock_guard<std::mutex> g(Mutex());
      usbPort = m_pDeviceInfo[slot - 1].usUsbPort;
    }
    if (!StartJobManMain(slot, usbPort)) {
      NSDK_LOGF(error, "JOB-ManMain StartUp failed. RC=%d", 0);
      result = false;
      continue;
    }
    // RecordSlot hands out worker pointers and ports, so it has to follow both starts; before them
    // those fields would still be empty.
    RecordSlot(slot, serial);
    NSDK_LOGF(trace, "[%d] printerName=%s / m_strAddDevPath[%d].name=%s", slot, serial, i, serial);
    bool pending = m_pSdkMainCommon->CheckTempAutoExchangeFile(slot);
    {
      std::lock_guard<std::mutex> g(Mutex());
      NSDK_LOGF(trace, "[%d] (entry data)pStrDevInfo[pno].szDevicePath=%s", slot,
                m_pDeviceInfo[slot - 1].szDevicePath);
      // Type 2 is also what RegisteredChangePrinter sets, so an exchange still marked by its file
      // keeps that type across a restart. Without the mark the printer gets 1;
      // RegisteredNewPrinter uses 3.
      m_pPrnOpenInfo[slot - 1].SetSetupPrinterType(pending ? 2 : 1);
    }
    if (!AddPrinterToIniFile(slot, serial, true)) {
      // The printer runs all the same; only its entry could not be rewritten.
      NSDK_LOGF(error, "Printer IniFile Write error. RC=%d", 0);
      result = false;
    }
    // Comes last, so that the communicator starts its USB work only when the slot record, the open
    // information and the job port are in place.
    ReleaseCommunicator(slot);
  }
  return result;
}

void SdkMainDeviceCheck::Run() {
  NSDK_LOG(trace, "start");
  if (!m_bInitialize) {
    NSDK_LOG(error, "Initialize Error ");
    return;
  }
  // The same flag keeps the start-up waits going: WaitStartUpFlag gives up as soon as it is false,
  // so it has to be set before the first pass.
  m_bReadyFlag.Set(true);
  for (;;) {
    if (GetNewPrinterList()) {
      GenAddPrinterList();
      if (!SetPrinterDevice()) NSDK_LOGF(error, "SetPrinterDevice failed. RC=%d", 0);
    }
    // Runs even when the driver's list could not be read, as a queue still to be made depends only
    // on the store and PRINTERS.INI.
    if (m_bAnyQueuePending) RetryPendingQueues();
    // Clearing the ready flag (the server's stop) ends the pause at once.
    if (!m_bReadyFlag.Pause(m_uiDevChkInterval)) return;
  }
}

// ---------------------------------------------------------------------------
// Printer threads

void SdkMainDeviceCheck::RaiseStartupTimeout(unsigned int printerNo) {
  if (!m_pSdkMainCommon->UpdateEventAndErrList(printerNo, kEventStartupTimeout, true, EventFactor_Sdk, nullptr))
    NSDK_LOGF(error, "UpdateEventAndErrList(true) error. uiEventID=%08x", kEventStartupTimeout);
}

// Creates the communicator (usb) or job manager of a slot and its thread;
// false when the slot has one already.
bool SdkMainDeviceCheck::CreateWithoutWait(unsigned int printerNo, bool usb, unsigned short usbPort) {
  // The test for an existing worker and the storing of the new one happen under one lock. The
  // device check and the main thread can both get here, and two workers for one slot would
  // otherwise be possible.
  std::lock_guard<std::mutex> g(Mutex());
  DeviceInfo& d = m_pDeviceInfo[printerNo - 1];
  if (usb) {
    if (d.pUsbCommunicator) {
      NSDK_LOGF(error, "USB-ComMain Clase already exist. RC=%d", 0);
      return false;
    }
    SdkUsbCommunicator* worker = new SdkUsbCommunicator(printerNo);
    d.pUsbCommunicator = worker;
    // The lambda holds its own copy of the pointer, so the thread does not read the shared record
    // to find its object.
    d.pUsbThread = new std::thread([worker] { worker->Main(); });
    return true;
  }
  if (d.pJobManagement) {
    NSDK_LOGF(error, "JOB-ManMain Clase already exist. RC=%d", 0);
    return false;
  }
  // The communicator's port is passed in at construction, which is why callers start the
  // communicator and read its port before the job manager.
  SdkJobManagement* worker = new SdkJobManagement(printerNo, usbPort);
  d.pJobManagement = worker;
  d.pJobThread = new std::thread([worker] { worker->Main(); });
  return true;
}

bool SdkMainDeviceCheck::StartWorker(unsigned int printerNo, bool usb, unsigned short usbPort) {
  if (printerNo < 1 || printerNo > kPrinterMax || !m_pDeviceInfo) return false;
  if (!CreateWithoutWait(printerNo, usb, usbPort)) return false;
  DeviceInfo& d = m_pDeviceInfo[printerNo - 1];
  // The wait runs without the mutex. The main thread, which sets the flag, shares the records
  // under that mutex and would be held up for as long as 60 seconds.
  StartWait w = WaitStartUpFlag(usb ? d.usUsbStartUp : d.usJobStartUp, usb ? kUsbStartLimitMs : kJobStartLimitMs,
                                m_bReadyFlag.Flag());
  if (w == StartWait::timedOut) {
    // A time-out raises the event but does not fail the start: the port is looked up all the same
    // and true is returned. False means a bad number, no device table or a worker that already
    // exists.
    NSDK_LOGF(error, "%s Thread start timeout. RC=%d", usb ? "USB-ComMain" : "JOB-ManMain", 0);
    RaiseStartupTimeout(printerNo);
  }
  std::string name = usb ? nsdk::names::UsbReceiverName(printerNo) : nsdk::names::JobReceiverName(printerNo);
  unsigned short published = nsdk::ipc::Sender::getPortOfOthers(name.c_str());
  std::lock_guard<std::mutex> g(Mutex());
  (usb ? d.usUsbPort : d.usJobPort) = published;
  return true;
}

bool SdkMainDeviceCheck::StartUsbComMain(unsigned int printerNo) { return StartWorker(printerNo, true, 0); }

bool SdkMainDeviceCheck::StartJobManMain(unsigned int printerNo, unsigned short usbPort) {
  return StartWorker(printerNo, false, usbPort);
}

void SdkMainDeviceCheck::RecordSlot(unsigned int printerNo, const char* serial) {
  std::lock_guard<std::mutex> g(Mutex());
  DeviceInfo& d = m_pDeviceInfo[printerNo - 1];
  // An empty serial clears the path but leaves the workers and ports in the record.
  // ExchangePrinterManual uses this for the slot that gives its printer away, whose threads go on
  // running.
  std::memset(d.szDevicePath, 0, sizeof d.szDevicePath);
  std::snprintf(d.szDevicePath, sizeof d.szDevicePath, "%s", serial);
  m_pPrnOpenInfo[printerNo - 1].RegisteredPrinterOpenInfo(d.szDevicePath, d.pJobManagement, d.usJobPort,
                                                          d.pUsbCommunicator, d.usUsbPort);
}

void SdkMainDeviceCheck::ReleaseCommunicator(unsigned int printerNo) {
  SdkUsbCommunicator* usb;
  unsigned short jobPort;
  {
    // Pointer and port are copied under the lock and used after it. The pointer stays valid
    // because communicators are kept for the life of the process.
    std::lock_guard<std::mutex> g(Mutex());
    usb = m_pDeviceInfo[printerNo - 1].pUsbCommunicator;
    jobPort = m_pDeviceInfo[printerNo - 1].usJobPort;
  }
  if (!usb) return;
  // The job port goes in before StartUsb, so that the communicator has it from the moment it
  // begins its work.
  usb->SetJobPort(jobPort);
  usb->StartUsb();
}

void SdkMainDeviceCheck::ContinueStart(unsigned int printerNo, bool timer) {
  if (printerNo < 1 || printerNo > kPrinterMax || !m_pDeviceInfo) return;
  DeviceInfo& d = m_pDeviceInfo[printerNo - 1];
  // Stage 0 means nothing is pending, 1 waits for the communicator and 2 for the job manager. A
  // slot with neither goes 1, 2, 0, with a limit of 60 and then 30 seconds.
  unsigned int stage;
  nsdk::clk::Millis deadline;
  {
    std::lock_guard<std::mutex> g(Mutex());
    stage = m_uiStartStage[printerNo - 1];
    deadline = m_StartDeadline[printerNo - 1];
  }
  if (stage == 0) return;
  bool usb = stage == 1;
  bool started = (usb ? d.usUsbStartUp.load() : d.usJobStartUp.load()) == 1;
  // A start-up notice moves on only when the flag is set. A timer call also moves on once the
  // deadline has passed, so a worker that does not report cannot hold the slot in its stage for
  // good.
  if (!started && !(timer && nsdk::clk::Now() >= deadline)) return;
  if (!started) {
    NSDK_LOGF(error, "%s Thread start timeout. RC=%d", usb ? "USB-ComMain" : "JOB-ManMain", 0);
    RaiseStartupTimeout(printerNo);
  }
  std::string name = usb ? nsdk::names::UsbReceiverName(printerNo) : nsdk::names::JobReceiverName(printerNo);
  unsigned short published = nsdk::ipc::Sender::getPortOfOthers(name.c_str());
  bool needJob;
  {
    std::lock_guard<std::mutex> g(Mutex());
    (usb ? d.usUsbPort : d.usJobPort) = published;
    needJob = usb && !d.pJobManagement;
    if (needJob) {
      // Stage and deadline are set before the job manager is created below, so that its notice
      // finds stage 2 waiting. With the stage still at 1, the communicator's flag would be tested
      // instead.
      m_uiStartStage[printerNo - 1] = 2;
      m_StartDeadline[printerNo - 1] = nsdk::clk::Now() + kJobStartLimitMs;
    } else {
      m_uiStartStage[printerNo - 1] = 0;
    }
  }
  if (needJob) {
    // Called after the lock is released, since CreateWithoutWait takes the same mutex. The
    // registration below then waits for the call that completes stage 2.
    CreateWithoutWait(printerNo, false, published);
    return;
  }
  {
    // ExchangePrinterManual recorded the slot before its workers were up, so the open information
    // is filled again here with the final pointers and ports.
    std::lock_guard<std::mutex> g(Mutex());
    m_pPrnOpenInfo[printerNo - 1].RegisteredPrinterOpenInfo(d.szDevicePath, d.pJobManagement, d.usJobPort,
                                                            d.pUsbCommunicator, d.usUsbPort);
  }
  ReleaseCommunicator(printerNo);
  NSDK_LOGF(info, "[%d] printer threads started", printerNo);
}

// ---------------------------------------------------------------------------
// PRINTERS.INI

bool SdkMainDeviceCheck::WritePrinterSections(const std::vector<SectionChange>& changes) {
  namespace pt = boost::property_tree;
  // The lock spans reading, changing and writing the file; otherwise two threads could each write
  // back a copy lacking the other's change. Callers must not hold the mutex.
  std::lock_guard<std::mutex> g(Mutex());
  try {
    pt::ptree tree;
    bool missing = false;
    ReadPrintersIni(tree, missing);
    if (missing) NSDK_LOG(error, "PRINTERS.ini file not found.");
    for (const SectionChange& c : changes) {
      std::string section = SectionName(c.printerNo);
      std::string name = c.devName;
      // With keepName a description already in the file wins over the default, so a name given to
      // the printer survives a new serial. An empty one, as DelPrinterToIniFile leaves it, is
      // replaced by the default.
      if (c.keepName) {
        auto stored = tree.get_optional<std::string>(pt::ptree::path_type(section + "/DevName", '/'));
        if (stored && !stored->empty()) name = *stored;
      }
      auto existing = tree.get_child_optional(pt::ptree::path_type(section, '/'));
      // An existing section is changed in place, which keeps its other keys; a new one is added at
      // the end.
      pt::ptree& sec = existing ? *existing : tree.push_back({section, pt::ptree()})->second;
      sec.put(pt::ptree::path_type("No", '/'), c.no);
      sec.put(pt::ptree::path_type("DevFile", '/'), c.devFile);
      sec.put(pt::ptree::path_type("DevName", '/'), name);
    }
    std::ostringstream out;
    // The text is built in full before the file is touched, so an exception while reading or
    // changing the tree leaves the file as it was, and several changes go out in a single write.
    pt::ini_parser::write_ini(out, tree);
    std::string error;
    if (!orvane::file::WriteWhole(PrintersIniPath(), out.str(), error)) {
      NSDK_LOG(error, error);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    NSDK_LOG(error, e.what());
    return false;
  }
}

bool SdkMainDeviceCheck::ReadPrinterSection(unsigned int printerNo, std::string& devFile, std::string& devName) {
  namespace pt = boost::property_tree;
  std::lock_guard<std::mutex> g(Mutex());
  try {
    pt::ptree tree;
    bool missing = false;
    // A missing file or key is not an error here: the result is true with empty strings. False
    // means that the file could not be read or parsed, so callers have to look at the strings as
    // well.
    ReadPrintersIni(tree, missing);
    std::string section = SectionName(printerNo);
    devFile = tree.get<std::string>(pt::ptree::path_type(section + "/DevFile", '/'), "");
    devName = tree.get<std::string>(pt::ptree::path_type(section + "/DevName", '/'), "");
    return true;
  } catch (const std::exception& e) {
    NSDK_LOG(error, e.what());
    devFile.clear();
    devName.clear();
    return false;
  }
}

bool SdkMainDeviceCheck::AddPrinterToIniFile(unsigned int printerNo, const char* serial, bool fromFile) {
  if (printerNo < 1 || printerNo > kPrinterMax || !serial) return false;
  return WritePrinterSections({{printerNo, printerNo, serial, DefaultDescription(printerNo), fromFile}});
}

bool SdkMainDeviceCheck::DelPrinterToIniFile(unsigned int printerNo) {
  if (printerNo < 1 || printerNo > kPrinterMax) return false;
  // The section stays in the file with No 0 and empty values. ExecutePrnDrvInstallerForMac takes
  // those empty values as no printer and makes no queue.
  return WritePrinterSections({{printerNo, 0, "", "", false}});
}

// ---------------------------------------------------------------------------
// Print queues and the notifier

bool SdkMainDeviceCheck::RunLpadmin(const std::vector<std::string>& args, int* status) {
  *status = -1;
  std::string exe = nsdk::proc::FindOnPath("lpadmin");
  std::string command = exe.empty() ? std::string("lpadmin") : exe;
  // The joined text is for the log only. The command gets its arguments as separate elements, so a
  // description with a space, such as QUORVEX QX770, stays one argument.
  for (const std::string& a : args) command += " " + a;
  NSDK_LOGF(trace, "strCommand = %s", command.c_str());
  if (exe.empty()) {
    NSDK_LOG(error, "lpadmin not found on PATH");
    return false;
  }
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  bool timedOut = false;
  *status = nsdk::proc::RunAndWait(argv, kLpadminLimitMs, &timedOut, m_uiLpadminRealFloorMs);
  if (timedOut) NSDK_LOGF(error, "lpadmin did not end within %u ms; it was stopped", kLpadminLimitMs);
  return *status == 0;
}

bool SdkMainDeviceCheck::ExecutePrnDrvInstallerForMac(unsigned int printerNo, const char* serial, bool fromFile) {
  if (printerNo < 1 || printerNo > kPrinterMax) return false;
  std::string queue = QueueName(printerNo);
  std::string description, devFile;
  if (fromFile) {
    // The result can be ignored because a failed read leaves both strings empty, which the test
    // below catches. In this mode `serial` is not used, so callers may pass null.
    ReadPrinterSection(printerNo, devFile, description);
  } else {
    description = DefaultDescription(printerNo);
    devFile = serial ? serial : "";
  }
  if (description.empty() || devFile.empty()) {
    NSDK_LOGF(info, "PRINTERS.INI not Data Section[%s]", SectionName(printerNo).c_str());
    return false;
  }
  // Checked again here because a serial read from PRINTERS.INI has not been through the check in
  // SetPrinterDevice.
  if (!nsdk::names::IsSafeName(devFile)) {
    NSDK_LOGF(error, "[%d] serial [%s] is not usable in a device URI", printerNo, Printable(devFile.c_str()).c_str());
    return false;
  }
  int status = -1;
  // `lpadmin -p` makes the queue or updates one of the same name, so a repeat does no harm. `-E`
  // has to follow `-p`: there it enables the queue and lets it accept jobs, while in front it
  // would ask for encryption.
  if (RunLpadmin({"-p", queue, "-D", description, "-m", kPpdName, "-v", DeviceUri(devFile), "-E", "-o", kErrorPolicy},
                 &status))
    return true;
  NSDK_LOGF(trace, "Cansel:result=%d", status);
  return false;
}

bool SdkMainDeviceCheck::DeletePrnDrvInstaller(unsigned int printerNo) {
  if (printerNo < 1 || printerNo > kPrinterMax) return false;
  std::string queue = QueueName(printerNo);
  int status = -1;
  // False covers a queue that does not exist as well as a failed command, as both give a non-zero
  // status. RegisteredChangePrinter carries on after that, ExchangePrinterManual stops.
  if (RunLpadmin({"-x", queue}, &status)) {
    NSDK_LOGF(trace, "Del uiPrinterNo = %d sPrinter = %s", printerNo, queue.c_str());
    return true;
  }
  NSDK_LOGF(trace, "CanselDelete:result=%d", status);
  return false;
}

void SdkMainDeviceCheck::ExecuteSdkNotify(unsigned int printerNo) {
  if (m_pNotifiers) m_pNotifiers->StartIfNone(printerNo);
}

void SdkMainDeviceCheck::RetryPendingQueues() {
  bool any = false;
  for (unsigned int n = 1; n <= kPrinterMax; ++n) {
    if (!m_bQueuePending[n - 1]) continue;
    // A slot that has lost its printer in the meantime needs no queue any more, so its mark is
    // dropped instead of being tried on each pass.
    if (RegisteredSerial(n).empty()) {
      m_bQueuePending[n - 1] = false;
      continue;
    }
    if (ExecutePrnDrvInstallerForMac(n, nullptr, true)) {
      NSDK_LOGF(info, "[%d] print queue %s made", n, QueueName(n).c_str());
      m_bQueuePending[n - 1] = false;
    } else {
      any = true;
    }
  }
  m_bAnyQueuePending = any;
}

// ---------------------------------------------------------------------------
// Registration

bool SdkMainDeviceCheck::StartMissingThreads(unsigned int printerNo, bool* created) {
  bool hasUsb, hasJob;
  {
    std::lock_guard<std::mutex> g(Mutex());
    hasUsb = m_pDeviceInfo[printerNo - 1].pUsbCommunicator != nullptr;
    hasJob = m_pDeviceInfo[printerNo - 1].pJobManagement != nullptr;
  }
  // Worked out before either start, as it tells the caller whether this call had to make a thread
  // and so whether the communicator still has to be released.
  if (created) *created = !hasUsb || !hasJob;
  if (!hasUsb && !StartUsbComMain(printerNo)) {
    NSDK_LOGF(error, "USB-ComMain StartUp failed. RC=%d", 0);
    return false;
  }
  unsigned short usbPort;
  {
    // Read only now, because StartUsbComMain above may just have stored the port.
    std::lock_guard<std::mutex> g(Mutex());
    usbPort = m_pDeviceInfo[printerNo - 1].usUsbPort;
  }
  if (!hasJob && !StartJobManMain(printerNo, usbPort)) {
    NSDK_LOGF(error, "JOB-ManMain StartUp failed. RC=%d", 0);
    return false;
  }
  return true;
}

bool SdkMainDeviceCheck::RegisteredNewPrinter(const char* serial) {
  NSDK_LOG(debug, "start");
  unsigned int n = 0;
  for (unsigned int i = 1; i <= kPrinterMax && n == 0; ++i) {
    unsigned int id = 0;
    // The lowest free number is taken; a slot whose id cannot be read is passed over rather than
    // treated as free.
    if (m_pCommonUtility->GetPrinterId(i, &id) && id == kFreeId) n = i;
  }
  // The retry mark is not set here, so with no number free the serial is looked at again only
  // after it has left the driver's list and come back.
  if (n == 0) return false;

  // The queue and the printer list come first: a failure there leaves the
  // number free and the serial is tried again on the next pass.
  if (!ExecutePrnDrvInstallerForMac(n, serial, false)) {
    NSDK_LOG(warning, "ExecutePrnDrvInstallerForMac canceled");
    m_bRetrySerial = true;
    return false;
  }
  if (!AddPrinterToIniFile(n, serial, false)) {
    NSDK_LOGF(error, "Printer IniFile Write error. RC=%d", 0);
    // The queue was made just before; without this removal it would remain for a number that is
    // still free.
    if (!DeletePrnDrvInstaller(n)) NSDK_LOG(warning, "DeletePrnDrvInstaller canceled");
    m_bRetrySerial = true;
    return false;
  }
  // The name goes in before the id, since the id is what marks the slot as registered; a reader
  // that sees the new id then finds the name there too.
  m_pCommonUtility->SetPrinterName(n, serial);
  m_pCommonUtility->SetPrinterId(n, n);
  if (!StartMissingThreads(n, nullptr)) return false;
  RecordSlot(n, serial);
  {
    std::lock_guard<std::mutex> g(Mutex());
    m_pPrnOpenInfo[n - 1].SetSetupPrinterType(3);
  }
  m_pSdkMainCommon->CreateTempAutoExchangeFile(n);
  m_pSdkMainCommon->DeleteRegisterTimingFile(n);
  ExecuteSdkNotify(n);
  ReleaseCommunicator(n);
  NSDK_LOGF(info, "********add printer id=%d", n);
  return true;
}

bool SdkMainDeviceCheck::RegisteredChangePrinter(const char* serial) {
  NSDK_LOG(debug, "start");
  // Takes the lowest registered slot that is offline and whose own serial is not among this pass's
  // additions. Example: slots 2 and 3 are offline with S2 and S3, and the additions are S2 and S9.
  // While S9 is placed, slot 2 is skipped because S2 is back, and slot 3 is taken.
  unsigned int taken = 0;
  for (unsigned int n = 1; n <= kPrinterMax && taken == 0; ++n) {
    unsigned int state = 0xFFFFFFFFu;
    std::string name = RegisteredSerial(n, &state);
    if (name.empty()) continue;
    NSDK_LOGF(info, "********change printer id=%d printerstatus = %d", n, state);
    if (state != kUnitOffline) continue;
    bool back = false;
    for (unsigned int i = 0; i < kListEntries; ++i) {
      if (m_strAddDevPath[i][0] == '\0') continue;
      NSDK_LOGF(info, "********change printer id= %d [%s] [%s]", n, name.c_str(),
                Printable(m_strAddDevPath[i]).c_str());
      back = back || name == m_strAddDevPath[i];
    }
    if (back) {
      // That printer has just come back.
      NSDK_LOGF(info, "********change printer id=%d skip ", n);
      continue;
    }
    taken = n;
  }
  if (taken == 0) return false;
  const unsigned int n = taken;

  // The printer list first: when it cannot be written nothing changes.
  if (!AddPrinterToIniFile(n, serial, true)) {
    NSDK_LOGF(error, "Printer IniFile Write error. RC=%d", 0);
    return false;
  }
  m_pCommonUtility->SetPrinterId(n, n);
  m_pCommonUtility->SetPrinterName(n, serial);
  bool created = false;
  if (!StartMissingThreads(n, &created)) return false;
  // A slot whose threads run keeps them: its state monitor, which tries to
  // reopen the offline printer, opens the new serial from the status store.
  if (created) ReleaseCommunicator(n);
  RecordSlot(n, serial);
  NSDK_LOGF(trace, "[%d] printerName=%s / szDevicePath=%s", n, serial, serial);
  {
    std::lock_guard<std::mutex> g(Mutex());
    NSDK_LOGF(trace, "[%d] (entry data)pStrDevInfo[pno].szDevicePath=%s", n, m_pDeviceInfo[n - 1].szDevicePath);
    m_pPrnOpenInfo[n - 1].SetSetupPrinterType(2);
  }
  m_pSdkMainCommon->CreateTempAutoExchangeFile(n);
  m_pSdkMainCommon->DeleteRegisterTimingFile(n);

  // The old queue goes and the queue is made again on the new serial; a
  // failed removal does not keep the queue from being made (the same name
  // updates it), and a queue not made is tried again on later passes.
  if (!DeletePrnDrvInstaller(n)) NSDK_LOG(warning, "DeletePrnDrvInstaller canceled");
  // Reads the serial and description from the section written above, so the queue keeps the slot's
  // former description. The `serial` argument has no effect in this mode.
  bool queued = ExecutePrnDrvInstallerForMac(n, serial, true);
  if (!queued) {
    NSDK_LOG(warning, "ExecutePrnDrvInstallerForMac canceled");
    // A missing queue does not undo the change of printer; the mark makes Run try again on later
    // passes.
    m_bQueuePending[n - 1] = true;
    m_bAnyQueuePending = true;
  }
  ExecuteSdkNotify(n);
  if (queued) nsdk::clk::SleepMs(500);
  NSDK_LOGF(info, "********change printer id=%d", n);
  return true;
}

// ---------------------------------------------------------------------------
// Manual exchange (main thread)

bool SdkMainDeviceCheck::ExchangePrinterManual(unsigned int deletePrinterId, unsigned int exchangePrinterId) {
  const unsigned int D = deletePrinterId, X = exchangePrinterId;
  NSDK_LOGF(trace, "start  deletePrinterId = %u exchangePrinterId = %u", D, X);
  if (!m_bInitialize || D < 1 || D > kPrinterMax || X < 1 || X > kPrinterMax) {
    NSDK_LOGF(error, "printer numbers out of range: %u, %u", D, X);
    return false;
  }
  if (D == X) {
    NSDK_LOGF(error, "a printer cannot be exchanged for itself: %u", D);
    return false;
  }
  // Read before anything is changed, because the store entry of X is cleared further down and the
  // serial would be gone.
  std::string serial = RegisteredSerial(X);
  if (serial.empty() || !nsdk::names::IsSafeName(serial)) {
    NSDK_LOGF(error, "printer %u has no registered serial", X);
    return false;
  }

  // The removal is the first change made, so when it fails both printers are still as they were.
  if (!DeletePrnDrvInstaller(X)) {
    NSDK_LOG(warning, "DeletePrnDrvInstaller canceled");
    return false;
  }
  // Both sections in one write: D takes the serial (keeping its
  // description), X is emptied. When that fails nothing else changes and
  // X gets its queue back.
  if (!WritePrinterSections({{D, D, serial, DefaultDescription(D), true}, {X, 0, "", "", false}})) {
    NSDK_LOGF(error, "Printer IniFile Write error. RC=%d", 0);
    if (!ExecutePrnDrvInstallerForMac(X, nullptr, true)) {
      m_bQueuePending[X - 1] = true;
      m_bAnyQueuePending = true;
    }
    return false;
  }

  // X is cleared before D takes the serial, so the store does not hold it in two slots at once;
  // the search in SetPrinterDevice expects one slot per serial.
  m_pCommonUtility->SetPrinterName(X, "");
  m_pCommonUtility->SetPrinterId(X, kFreeId);
  RecordSlot(X, "");
  m_pCommonUtility->SetPrinterId(D, D);
  m_pCommonUtility->SetPrinterName(D, serial.c_str());
  RecordSlot(D, serial.c_str());

  // D's missing threads are created without waiting: their start-up notices
  // come to this thread, which goes on with the start when they are in
  // (ContinueStart) or when their time has run out.
  SdkUsbCommunicator* usbD;
  SdkUsbCommunicator* usbX;
  bool hasJob;
  unsigned short usbPort;
  {
    std::lock_guard<std::mutex> g(Mutex());
    usbD = m_pDeviceInfo[D - 1].pUsbCommunicator;
    usbX = m_pDeviceInfo[X - 1].pUsbCommunicator;
    hasJob = m_pDeviceInfo[D - 1].pJobManagement != nullptr;
    usbPort = m_pDeviceInfo[D - 1].usUsbPort;
  }
  // Three cases for D: without a communicator the start begins at stage 1, with only the job
  // manager missing it begins at stage 2, and with both present the communicator is released at
  // once.
  if (!usbD) {
    {
      std::lock_guard<std::mutex> g(Mutex());
      // Stage and deadline are stored before the thread exists, so that its start-up notice cannot
      // meet stage 0, where ContinueStart would ignore it.
      m_uiStartStage[D - 1] = 1;
      m_StartDeadline[D - 1] = nsdk::clk::Now() + kUsbStartLimitMs;
    }
    if (!CreateWithoutWait(D, true, 0)) NSDK_LOGF(error, "USB-ComMain StartUp failed. RC=%d", 0);
  } else if (!hasJob) {
    {
      std::lock_guard<std::mutex> g(Mutex());
      m_uiStartStage[D - 1] = 2;
      m_StartDeadline[D - 1] = nsdk::clk::Now() + kJobStartLimitMs;
    }
    if (!CreateWithoutWait(D, false, usbPort)) NSDK_LOGF(error, "JOB-ManMain StartUp failed. RC=%d", 0);
  } else {
    ReleaseCommunicator(D);
  }
  // X lets go of the printer; D closes its device and reopens by the name
  // in the store, now the exchanged serial.
  if (usbD) usbD->SetOpenFlag(true);
  if (usbX) usbX->SetCloseFlag(true);
  if (usbD) usbD->SetCloseFlag(true);

  // D's section already holds the new serial, so the queue is pointed at it under its old name. A
  // failure here still counts as a successful exchange; the device check makes the queue on a
  // later pass.
  if (!ExecutePrnDrvInstallerForMac(D, nullptr, true)) {
    NSDK_LOG(warning, "ExecutePrnDrvInstallerForMac canceled");
    m_bQueuePending[D - 1] = true;
    m_bAnyQueuePending = true;
  }
  NSDK_LOG(trace, "end");
  return true;
}
