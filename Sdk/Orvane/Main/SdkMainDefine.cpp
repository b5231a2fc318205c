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

bool HasMessageAndBody(const nsdk::ipc::qdata_* message, const std::string& prefix) {
  if (!message) {
    nsdk::log::Write(nsdk::log::Severity::error, prefix + nsdk::log::Format("pMessageData is NULL. pQueueData=%p",
                                                                            static_cast<const void*>(message)));
    return false;
  }
  if (!message->body) {
    nsdk::log::Write(nsdk::log::Severity::error,
                     prefix + nsdk::log::Format("pMessageBody is NULL. pQueueBody=%p",
                                                static_cast<const void*>(message->body)));
    return false;
  }
  return true;
}

bool InitializeComponentLinks(void* pPrnOpenInfo, void* pDeviceInfo, const char* prnNullText, CommonUtility*& util,
                              unsigned short& mainPort, SdkMainCommon*& common, const std::string& prefix) {
  bool ok = true;
  if (!pPrnOpenInfo) {
    nsdk::log::Write(nsdk::log::Severity::error, prefix + prnNullText);
    ok = false;
  }
  if (!pDeviceInfo) {
    nsdk::log::Write(nsdk::log::Severity::error, prefix + "DeviceInfo is Null ");
    ok = false;
  }
  ok = OpenOwnStoreAccess(util, prefix) && ok;
  ok = LookupMainPort(mainPort, prefix) && ok;
  ok = CreateOwnMainCommon(common, pPrnOpenInfo, pDeviceInfo, prefix) && ok;
  return ok;
}
