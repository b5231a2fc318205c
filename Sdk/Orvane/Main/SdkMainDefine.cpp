#include "SdkMainDefine.h"

#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

bool OpenOwnStoreAccess(CommonUtility*& util, const std::string& prefix) {
  if (!util) util = new CommonUtility();
  if (util->InitializeSharedMem()) return true;
  nsdk::log::Write(nsdk::log::Severity::error, prefix + "InitializeSharedMem Error ");
  return false;
}

bool LookupMainPort(unsigned short& port, const std::string& prefix) {
  port = nsdk::ipc::Sender::getPortOfOthers(nsdk::names::MainReceiverName().c_str());
  if (port != 0) return true;
  nsdk::log::Write(nsdk::log::Severity::error, prefix + "Main-Port is Zero ");
  return false;
}

bool CreateOwnMainCommon(SdkMainCommon*& common, void* pPrnOpenInfo, void* pDeviceInfo, const std::string& prefix) {
  if (!common) common = new SdkMainCommon();
  if (common->Initialize(pPrnOpenInfo, pDeviceInfo)) return true;
  nsdk::log::Write(nsdk::log::Severity::error, prefix + "new SdkMainCommon Initialize Error ");
  return false;
}
