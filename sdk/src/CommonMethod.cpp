#include "CommonMethod.h"

#include <exception>

#include "nsdk_log.h"

namespace CommonMethod {

unsigned short SendSocketMessage(unsigned short srcPort, unsigned char* body, unsigned int length,
                                 unsigned short dstPort, unsigned short code, nsdk::ipc::Sender& sender) {
  try {
    nsdk::ipc::FaultPoint("SendSocketMessage");
    if (body == nullptr) {
      NSDK_LOG(error, "メッセージデータ部のアドレスにNULLが指定されています");
      return nsdk::ipc::kSendNullBody;
    }
    if (dstPort == 0) {
      const char* name = nsdk::ipc::MessageCodeName(code);
      NSDK_LOGF(error, "送信先(cmd:%x %s)が見つかりません", code, name ? name : "");
      NSDK_LOGF(trace, "戻り値 =%u", static_cast<unsigned>(nsdk::ipc::kSendNoPeer));
      return nsdk::ipc::kSendNoPeer;
    }
    if (length > nsdk::ipc::kMaxBodySize) {
      // The length travels in 16 bits: a longer body would go out with a
      // truncated length and break every frame behind it.
      NSDK_LOGF(error, "本文が長すぎます(cmd:%x len:%u > %zu)。送信しません", code, length,
                nsdk::ipc::kMaxBodySize);
      NSDK_LOGF(trace, "戻り値 =%u", static_cast<unsigned>(nsdk::ipc::kSendBodyTooLong));
      return nsdk::ipc::kSendBodyTooLong;
    }
    nsdk::ipc::header_ header;
    header.src = srcPort;
    header.reserved = 0;
    header.cmd = code;
    header.len = static_cast<unsigned short>(length);
    unsigned short result = sender.Send(dstPort, header, body);
    if (result != nsdk::ipc::kSendOk) {
      NSDK_LOG(error, "送信に失敗しました");
      NSDK_LOGF(trace, "戻り値 =%u", static_cast<unsigned>(result));
    }
    return result;
  } catch (...) {
    NSDK_LOG(error, nsdk::log::ExceptionText());
  }
  return nsdk::ipc::kSendMethodException;
}

}  // namespace CommonMethod
