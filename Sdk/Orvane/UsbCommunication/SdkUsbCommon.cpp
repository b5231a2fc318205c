/*
 * Manages the lifetime of the malloc'ed work items that pass between a printer's USB threads,
 * starts and joins worker threads, and sends the USB error notice. NewItem and CopyItem create
 * items, and whoever finishes with one calls FreeItem, or DropItem when it was never handled,
 * because a band item also owns data outside its body.
 */
#include "SdkUsbCommon.h"

#include <cstdlib>
#include <cstring>

#include "CommonMethod.h"
#include "SdkBandData.h"
#include "nsdk_log.h"

namespace orvane::usb {

usbSendMsgType* NewItem(unsigned short port, unsigned short code, const void* body, unsigned int length) {
  auto* item = static_cast<usbSendMsgType*>(std::malloc(sizeof(usbSendMsgType)));
  if (!item) return nullptr;
  // One byte at least, so that an empty body is still a valid block.
  auto* data = static_cast<unsigned char*>(std::calloc(length ? length : 1, 1));
  if (!data) {
    std::free(item);
    return nullptr;
  }
  // With a null body the zeros from calloc stay, so a caller can allocate first and fill the block
  // afterwards.
  if (body && length) std::memcpy(data, body, length);
  item->port = port;
  item->code = code;
  item->length = length;
  item->body = data;
  return item;
}

void FreeItem(usbSendMsgType* item) {
  if (!item) return;
  std::free(item->body);
  std::free(item);
}

void DropItem(usbSendMsgType* item) {
  if (!item) return;
  // A band's body carries a raw SdkBandData pointer at offset 12. With 8-byte pointers it ends at
  // byte 20, hence the length test. memcpy avoids a misaligned read.
  if ((item->code & MCD_MASK) == MCD_USB_RQ_SNDBAND && item->length >= 20) {
    SdkBandData* band = nullptr;
    std::memcpy(&band, item->body + 12, sizeof band);
    delete band;
  }
  FreeItem(item);
}

bool DropAllQueued(UsbItemDeque& dq, unsigned int* bandsDropped) {
  bool term = false;
  while (!dq.empty()) {
    usbSendMsgType* item = dq.dequeue();
    // Empty entries can be queued just to wake a worker.
    if (!item) continue;
    const unsigned short masked = item->code & MCD_MASK;
    if (masked == MCD_MAIN_NT_TERM || masked == MCD_USB_NT_THTERM) term = true;
    // Adds to the caller's count without resetting it.
    if (masked == MCD_USB_RQ_SNDBAND && bandsDropped) ++*bandsDropped;
    DropItem(item);
  }
  return term;
}

// Copying a band item duplicates its SdkBandData pointer too, so only one of the two may go
// through DropItem.
usbSendMsgType* CopyItem(const usbSendMsgType* item) {
  if (!item) return nullptr;
  return NewItem(item->port, item->code, item->body, item->length);
}

bool BodyHas(const usbSendMsgType* item, std::size_t n, const char* who) {
  if (item && item->body && item->length >= n) return true;
  NSDK_LOGF(error, "%s: body of %u bytes refused, code=0x%04x needs %zu", who, item ? item->length : 0u,
            item ? item->code : 0u, n);
  return false;
}

std::uint32_t BodyHandle(const usbSendMsgType* item) {
  if (!item || !item->body || item->length < 4) return 0;
  // Bytes 78 56 34 12 give 0x12345678.
  return Le32(item->body);
}

bool StartWorkerThread(std::unique_ptr<std::thread>& thread, std::function<void()> body) {
  try {
    // `thread` must not still hold a joinable thread here, since replacing one ends the process.
    thread = std::make_unique<std::thread>(std::move(body));
    return true;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "thread start failed: %s", e.what());
    thread.reset();
    return false;
  }
}

void JoinWorkerThread(std::unique_ptr<std::thread>& thread) {
  if (!thread) return;
  if (thread->joinable()) thread->join();
  thread.reset();
}

}  // namespace orvane::usb

void UsbCommonMethod::SendUsbErr(unsigned int errCode, unsigned short srcPort, unsigned short dstPort,
                                 unsigned int printerNo, nsdk::ipc::Sender& sender) {
  unsigned char body[24] = {};
  // For 0x50210015, bytes 0-3 and 8-11 are both 15 00 21 50; the rest stay zero.
  orvane::usb::PutLe32(body, errCode);
  orvane::usb::PutLe32(body + 8, errCode);
  unsigned short rc = CommonMethod::SendSocketMessage(srcPort, body, sizeof body, dstPort,
                                                      nsdk::ipc::CodeForPrinter(MCD_USB_NT_ERROR, printerNo), sender);
  if (rc != 0) NSDK_LOG(error, "SendUsbErr() error");
}
