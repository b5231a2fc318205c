#include "SdkMainCommon.h"

#include <boost/property_tree/ini_parser.hpp>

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
  // device table; a table that holds no job manager for the printer takes
  // nothing, and so far no device record carries one.
}
