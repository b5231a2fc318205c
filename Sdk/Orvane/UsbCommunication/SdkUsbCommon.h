// Records and helpers shared by a printer's USB threads: the work item that
// carries each message through the USB side, the printer's device-ID records
// and the status-change notice, byte-order helpers and the error notice.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "nsdk_blocking_deque.h"
#include "nsdk_ipc.h"

// One message on its way through a printer's USB side. Item and body are
// allocated with malloc and freed with free, body first, by whoever finishes
// with the item. `body` holds exactly `length` bytes (never null).
struct usbSendMsgType {
  unsigned short port;    // the requester's listening port (replies go there)
  unsigned short code;    // the message code as received, printer bits included
  unsigned int length;    // body length
  unsigned char* body;
};

using UsbItemDeque = nsdk::bdeque::blocking_deque<usbSendMsgType*>;

#pragma pack(push, 1)

// The binary block after "MC:" in the device ID. Big-endian on the wire; the
// state monitor converts it to host order in place.
struct tag_StatusCommon {
  std::uint8_t MCStatus;
  std::uint8_t seqID;
  std::uint32_t HeaterStatus;
  std::uint32_t JamStatus;
  std::uint32_t OtherStatus;
  std::uint32_t MessageID;
  std::uint32_t MessageAns;
  std::uint8_t jobID;
  std::uint16_t CutCount;
  std::uint16_t RollRemain;
  std::uint8_t RollWidth;
  std::uint8_t Sorter;
  std::uint8_t PaperMaterial;
};
static_assert(sizeof(tag_StatusCommon) == 30);

// The parsed keys of the device ID.
struct tag_PcMcRsGetDevId_Head {
  char MFG[32];
  char CMD[32];
  char MDL[32];
  char CLS[32];
  char DES[32];
  char CID[32];
  char MIB[32];
  std::uint16_t STS[16];
  std::uint16_t STSValue;
  char STSErr[32];
  std::int32_t RIJa;
  std::int16_t RIJb;
  std::int16_t RIJc;
  std::int16_t RIJd;
  std::int16_t RIJe;
};
static_assert(sizeof(tag_PcMcRsGetDevId_Head) == 302);

inline constexpr std::size_t kDeviceIdSize = 4096;

// One printer answer on the "GetDeviceID queue" deque (or a failure record of
// the control worker: handle only, everything else 0).
struct tag_GetDeviceIdData {
  std::uint32_t hPrinter;
  std::uint32_t messageId;
  tag_PcMcRsGetDevId_Head head;
  unsigned char deviceId[kDeviceIdSize];
};
static_assert(sizeof(tag_GetDeviceIdData) == 4406);

// Body of MCD_USB_NT_CHGSTS.
struct UsbNtChgSts {
  char text[224];  // MFG, CMD, MDL, CLS, DES, CID, MIB
  std::uint16_t STS[16];
  std::uint16_t STSValue;
  char STSErr[32];
  std::int32_t RIJa;
  std::int32_t RIJb;
  std::int32_t RIJc;
  std::int32_t RIJd;
  std::int32_t RIJe;
  std::uint8_t reserve[2];
  std::uint8_t MCStatus;
  std::uint32_t HeaterStatus;
  std::uint32_t JamStatus;
  std::uint32_t OtherStatus;
  std::uint8_t jobID;
  std::uint16_t CutCount;
  std::uint16_t RollRemain;
  std::uint8_t RollWidth;
  std::uint8_t Sorter;
  std::uint8_t PaperMaterial;
  std::uint16_t uiForcePrint;
  std::uint32_t MessageID;
  std::uint32_t MessageAns;
};
static_assert(sizeof(UsbNtChgSts) == 343);
static_assert(offsetof(UsbNtChgSts, STS) == 224 && offsetof(UsbNtChgSts, STSErr) == 258 &&
              offsetof(UsbNtChgSts, RIJb) == 294 && offsetof(UsbNtChgSts, MCStatus) == 312 &&
              offsetof(UsbNtChgSts, jobID) == 325 && offsetof(UsbNtChgSts, RollWidth) == 330 &&
              offsetof(UsbNtChgSts, uiForcePrint) == 333 && offsetof(UsbNtChgSts, MessageAns) == 339);

#pragma pack(pop)

using DeviceIdDeque = nsdk::bdeque::blocking_deque<tag_GetDeviceIdData*>;

// The communicator's start condition: StartUsb sets `started` and wakes the
// state monitor, which waits for it before it first opens the device.
struct UsbStartCondition {
  std::mutex mutex;
  std::condition_variable cond;
  bool started = false;
};

namespace orvane::usb {

// Result codes reported by the USB side.
inline constexpr unsigned int kErrStartTimeout = 0x50210015;
inline constexpr unsigned int kErrReadFailed = 0x50210021;
inline constexpr unsigned int kErrNoMemory = 0x50210022;
inline constexpr unsigned int kErrBulkOut = 0x50210029;
inline constexpr unsigned int kErrNoAnswer = 0x50210030;

// Printer answer ids.
inline constexpr std::uint32_t MC_RES_CMD_ACK = 0x00010006;
inline constexpr std::uint32_t MC_RES_NOTHING = 0x00010000;

inline std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint16_t Be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline void PutLe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
inline void PutLe16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutBe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
inline void PutBe16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// A new work item with a copy of `length` bytes of `body` (zeros when body is
// null); null when memory cannot be had.
usbSendMsgType* NewItem(unsigned short port, unsigned short code, const void* body, unsigned int length);
// Frees the body, then the item; null is fine.
void FreeItem(usbSendMsgType* item);
// Drops an item that will not be handled: a band's data is released (and its
// band semaphore count returned) before the item is freed.
void DropItem(usbSendMsgType* item);
// Takes and drops every item of a deque that has no other consumer left;
// true when a termination item was among them. `bandsDropped` (when given)
// is raised by the number of bands among them.
bool DropAllQueued(UsbItemDeque& dq, unsigned int* bandsDropped = nullptr);
// A copy of an item and its whole body; null when memory cannot be had.
usbSendMsgType* CopyItem(const usbSendMsgType* item);
// The item's body holds at least n bytes (logs the refusal otherwise).
bool BodyHas(const usbSendMsgType* item, std::size_t n, const char* who);
// The first u32 of the body, 0 when the body is shorter.
std::uint32_t BodyHandle(const usbSendMsgType* item);

// Starts a worker's thread running `body`; false (logged) when no thread
// could be created, and `thread` stays empty.
bool StartWorkerThread(std::unique_ptr<std::thread>& thread, std::function<void()> body);
// Joins and releases a worker's thread (nothing when there is none).
void JoinWorkerThread(std::unique_ptr<std::thread>& thread);

}  // namespace orvane::usb

class UsbCommonMethod {
 public:
  // Sends MCD_USB_NT_ERROR {code, 0, code, 0, 0, 0} from srcPort to dstPort.
  static void SendUsbErr(unsigned int errCode, unsigned short srcPort, unsigned short dstPort, unsigned int printerNo,
                         nsdk::ipc::Sender& sender);
};

// Whether a control request (its code masked with MCD_MASK) is one of the
// two cancels.
inline bool IsCancelRequest(unsigned short masked) {
  return masked == MCD_USB_RQ_PRINTCANCEL || masked == MCD_USB_RQ_UNCAPCANCEL;
}
