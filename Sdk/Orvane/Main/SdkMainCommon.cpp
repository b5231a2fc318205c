#include "SdkMainCommon.h"

#include <boost/property_tree/ini_parser.hpp>

#include <vector>

#include "CPrinterOpenInformation.h"
#include "MainMessageBodies.h"
#include "SdkJobManagement.h"
#include "SdkMainDefine.h"
#include "SdkMainMessageTbl.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

SdkMainCommon::SdkMainCommon() = default;
SdkMainCommon::~SdkMainCommon() = default;

bool SdkMainCommon::Initialize(void* pPrnOpenInfo, void* pDeviceInfo) {
  bool ok = true;
  m_pPrinterOpenInfo = pPrnOpenInfo;
  if (!m_pPrinterOpenInfo) {
    NSDK_LOG(error, "PrinterOpenInfo Error ");
    ok = false;
  }
  m_pDeviceInfo = pDeviceInfo;
  if (!m_pDeviceInfo) {
    NSDK_LOG(error, "DeviceInfo is Null ");
    ok = false;
  }
  m_pCommonUtility = std::make_unique<CommonUtility>();
  if (!m_pCommonUtility->InitializeSharedMem()) {
    NSDK_LOG(error, "InitializeSharedMem Error ");
    ok = false;
  }
  m_pCommonUtility->ReadMessageTbl();
  m_ptErrorSuppressDef.clear();
  try {
    boost::property_tree::ini_parser::read_ini(nsdk::names::InstallFile("ErrorSuppressDef.ini"),
                                               m_ptErrorSuppressDef);
  } catch (const std::exception& e) {
    m_ptErrorSuppressDef.clear();
    NSDK_LOG(error, e.what());
  } catch (...) {
    m_ptErrorSuppressDef.clear();
    NSDK_LOG(error, "");
  }
  m_usMainPort = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
  if (m_usMainPort == 0) {
    NSDK_LOG(error, "Main-Port is Zero ");
    ok = false;
  }
  return ok;
}

void SdkMainCommon::SetProcessFWUpdateFlag(unsigned int printerNo, bool flag) {
  NSDK_LOGF(info, "in_pno [%u] SetProcessFWUpdateFlag [%d]", printerNo, flag ? 1 : 0);
  // The flag belongs to the printer's job manager, reached through the
  // device table; a record without a job manager takes nothing.
  if (!m_pDeviceInfo || printerNo < 1 || printerNo > kPrinterMax) return;
  SdkJobManagement* job = static_cast<DeviceInfo*>(m_pDeviceInfo)[printerNo - 1].pJobManagement;
  if (job) job->SetProcessFWUpdateFlag(flag);
}

bool SdkMainCommon::UpdateEventAndErrList(unsigned int printerNo, unsigned int eventCode, bool occurs,
                                          enmEventFactor factor, _SYSTEMTIME* time) {
  bool changed = false;
  if (!UpdateEventList(printerNo, eventCode, occurs, factor, time, changed)) {
    NSDK_LOGF(error, "UpdateEventList error. in_event=%d, bOccurs = %d", eventCode, occurs ? 1 : 0);
    return false;
  }
  if (changed && !UpdatePublicErrList(printerNo, Slot(printerNo), time)) {
    NSDK_LOGF(error, "UpdatePublicErrList error. in_event=%d, bOccurs = %d", eventCode, occurs ? 1 : 0);
    return false;
  }
  return true;
}

CPrinterOpenInformation* SdkMainCommon::Slot(unsigned int printerNo) {
  if (!m_pPrinterOpenInfo || printerNo < 1 || printerNo > kPrinterMax) return nullptr;
  // A slot's own support object holds that one record; the main-side
  // components hold the array of all sixteen, printer 1 first.
  auto* first = static_cast<CPrinterOpenInformation*>(m_pPrinterOpenInfo);
  if (first->GetPrinterNo() == printerNo) return first;
  if (first->GetPrinterNo() == 1) return first + (printerNo - 1);
  return nullptr;
}

bool SdkMainCommon::UpdateEventList(unsigned int printerNo, unsigned int eventCode, bool occurs, enmEventFactor factor,
                                    _SYSTEMTIME* time, bool& changed) {
  changed = false;
  CPrinterOpenInformation* slot = Slot(printerNo);
  if (!slot) return false;
  std::uint32_t id = slot->GetEventID(eventCode);
  if (occurs) {
    if (id != 0) return true;  // already pending
    MainNtEvent notice{};
    if (time) notice.localTime = *time;
    else GetLocalTime(&notice.localTime);
    notice.eventCode = eventCode;
    notice.kind = 1;
    id = slot->GetNextEventID();
    slot->IncNextEventID();
    if (!slot->RegisteredEventInfo(id, true, &notice, factor)) return false;
    changed = true;
    return true;
  }
  if (id == 0) return true;  // nothing pending
  changed = slot->DeleteEventInfo(id);
  return changed;
}

bool SdkMainCommon::UpdatePublicErrList(unsigned int printerNo, CPrinterOpenInformation* slot, _SYSTEMTIME* time) {
  if (!slot || !m_pCommonUtility) return false;
  std::uint32_t list[32] = {};
  std::vector<std::uint32_t> codes(slot->GetEventInfoCount());
  if (!codes.empty()) slot->GetEventErrCodeArray(codes.data());
  for (size_t i = 0; i < codes.size() && i < 32; ++i) list[i] = codes[i];
  SdkMainMessageTbl::GetInstance()->SetSortEvtList(printerNo, slot, 0, time, list);
  return m_pCommonUtility->SetDwErrorCode(printerNo, list);
}
