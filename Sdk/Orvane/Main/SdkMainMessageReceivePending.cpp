// Messages whose handling is not built yet: a client request gets its
// refusal reply, an answer or notice of a printer thread is logged and
// dropped. Each one leaves this file when its handler joins the dispatch
// table.
#include "SdkMainMessageReceive.h"
#include "nsdk_log.h"

using nsdk::ipc::qdata_;

void SdkMainMessageReceive::RqNotYetBuilt(qdata_* message) {
  NSDK_LOGF(error, "request 0x%04x is not served yet; refused", message->header.cmd);
  RefuseRequest(message);
}

void SdkMainMessageReceive::NtNotYetBuilt(qdata_* message) {
  NSDK_LOGF(warning, "message 0x%04x is not handled yet; dropped", message->header.cmd);
}

void SdkMainMessageReceive::ReleaseGoneHostControl(unsigned short printerNo, unsigned int hostNo) {
  NSDK_LOGF(debug, "host %d of printer %d: no print pause or maintenance claim is kept yet", hostNo, printerNo);
}
