/*
 * Start-up steps, a message check and a refusal table shared by the main-side components.
 * InitializeComponentLinks runs its checks and the three start-up steps in a row; each step hands
 * its object or port back through a reference argument and logs its own failure. HasMessageAndBody
 * and ClientRefusalReply stand apart from that sequence and keep no state.
 */
#include "SdkMainDefine.h"

#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"
#include "nsdk_names.h"

bool OpenOwnStoreAccess(CommonUtility*& util, const std::string& prefix) {
  // An accessor the caller already holds is used again. After a failure the object stays in
  // `util`, so deleting it remains the caller's job.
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
  // Each call stands left of `&& ok` so that it runs even after an earlier failure; the other
  // order would skip it and leave its own failure unlogged.
  ok = OpenOwnStoreAccess(util, prefix) && ok;
  ok = LookupMainPort(mainPort, prefix) && ok;
  ok = CreateOwnMainCommon(common, pPrnOpenInfo, pDeviceInfo, prefix) && ok;
  return ok;
}

bool ClientRefusalReply(unsigned short masked, unsigned int& size, unsigned int& result) {
  result = 1;
  switch (masked) {
    case 0x0005: case 0x0007: case 0x000A: case 0x0012:
      size = 12;
      return true;
    case 0x000C:
      size = 36;
      return true;
    case 0x0025: case 0x0026:
      size = 8;
      result = 4;
      return true;
    default:
      break;
  }
  // Codes the switch did not settle: 0x0003 gives size 8 with result 1, while 0x0018 lies outside
  // the ranges and returns false with `size` untouched.
  if ((masked >= 0x0002 && masked <= 0x0017) || masked == 0x0020 || (masked >= 0x0021 && masked <= 0x0024) ||
      masked == 0x0029) {
    size = 8;
    return true;
  }
  return false;
}
