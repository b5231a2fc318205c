// The library's C entry points. No exception leaves them: a failure inside
// is a negative result.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "nsdk_ipc.h"
#include "nsdk_limits.h"
#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_unload.h"
#include "vqs.h"
#include "vqs.hpp"
#include "vqs_client.h"
#include "vqs_store.h"

using vqs::detail::Client;
using vqs::detail::Reply;

namespace {

// Request codes (the library adds the printer's bits).
constexpr std::uint16_t kStaOrder = 0x0005;
constexpr std::uint16_t kEndOrder = 0x0006;
constexpr std::uint16_t kPrnReq = 0x0007;
constexpr std::uint16_t kSortReq = 0x0008;
constexpr std::uint16_t kPrnSts = 0x000A;
constexpr std::uint16_t kCloseChk = 0x000D;
constexpr std::uint16_t kChngPri = 0x0011;
constexpr std::uint16_t kPreparePrint = 0x0020;
constexpr std::uint16_t kCheckOrder = 0x0023;
constexpr std::uint16_t kClrEvent = 0x0004;
constexpr std::uint16_t kCancel = 0x0009;
constexpr std::uint16_t kSetDate = 0x000B;
constexpr std::uint16_t kGetDate = 0x000C;
constexpr std::uint16_t kPrnCtrl = 0x000E;
constexpr std::uint16_t kSetLeft = 0x000F;
constexpr std::uint16_t kSetDetail = 0x0010;
constexpr std::uint16_t kStaMnt = 0x0012;
constexpr std::uint16_t kEndMnt = 0x0013;
constexpr std::uint16_t kPjlCmd = 0x0014;
constexpr std::uint16_t kPjlFile = 0x0015;
constexpr std::uint16_t kMcCmd = 0x0016;
constexpr std::uint16_t kStaMntMd = 0x0025;
constexpr std::uint16_t kEndMntMd = 0x0026;
constexpr std::uint16_t kFollowOrder = 0x0029;
// The follow reply: result, handle, order id, ended, the order's result,
// then its copies sent, printed, cancelled, failed.
constexpr std::size_t kFollowReplySize = 36;
// Both date calls copy exactly this many bytes and take no length, so the caller's buffer must
// hold at least 28.
constexpr std::size_t kDateSize = 28;
// Room behind a PJL command for the name of the printer's answer file,
// which the printer side writes there.
constexpr std::size_t kPjlAnswerNameRoom = 64;
// The server waits at least this long for the printer side.
constexpr std::uint32_t kServerWaitMinMs = 30000;
// Added to the server's own wait so that the client gives up after the server does: the least wait
// of 30000 gives 40000 ms.
constexpr std::uint32_t kReplyMarginMs = 10000;

// A record whose printer id is this value or 0 is an empty slot, and the printer list skips it.
constexpr std::uint32_t kUnregistered = 65535;
// Tenths of a millimetre, in ascending order: the search in vqsConvertPictureSizeForDriver takes
// the first width that is enough and falls back on index 5, the widest. A new width must keep the
// order, and a new widest one needs that index changed too.
constexpr std::uint32_t kRollWidths[] = {890, 1020, 1270, 1520, 2030, 2100};
// Together with kMaxSize this keeps pixel counts well inside 32 bits: 100000 tenths of a
// millimetre at 9600 dpi are 3779528 pixels.
constexpr std::int32_t kMaxResolution = 9600;
constexpr std::int32_t kMaxSize = 100000;  // 10 m
// A print side this close to the roll's width is printed across it (scaled to
// the roll): the server takes a print within 1 mm of the roll as matching it,
// and nominal sizes such as 6 in (152.4 mm) on a 152 mm roll are meant so.
constexpr std::uint32_t kRollTolerance = 10;  // 0.1 mm

// Gives 0 when the four bytes are not all there, which looks the same as a real 0; callers that
// must tell the two apart check the body's size first. The copy avoids an unaligned read.
std::uint32_t U32(const std::vector<unsigned char>& b, std::size_t off) {
  if (b.size() < off + 4) return 0;
  std::uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Runs the body of an entry point and turns whatever it throws into VQS_E_RESOURCES, since an
// exception must not cross into a C caller. Results that the body returns pass through unchanged.
template <class F>
int Guarded(F&& f) {
  try {
    return f();
  } catch (...) {
    return VQS_E_RESOURCES;
  }
}

// A request whose body is its words, little-endian.
int Words(std::uint32_t handle, std::uint16_t code, std::initializer_list<std::uint32_t> words, Reply& reply) {
  // Room for four words, which vqsCancel fills completely. The loop does not check the count, so a
  // call with a fifth word needs a larger array first.
  unsigned char body[16];
  std::size_t n = 0;
  for (std::uint32_t w : words) {
    std::memcpy(body + n, &w, 4);
    n += 4;
  }
  // Only the bytes filled are sent: three words make a body of 12 bytes, not 16.
  return Client::Instance().Request(handle, code, body, static_cast<std::uint32_t>(n), reply);
}

// A pass-through request: handle, 0, the word passed on, u16 length, u16 0,
// the data and `room` zero bytes.
int PassThrough(std::uint32_t handle, std::uint16_t code, std::uint32_t param, const void* data,
                std::uint16_t length, std::size_t room, Reply& reply, long long timeoutMs = 0) {
  // Null data is accepted only with length 0, where nothing is copied from it.
  if (length > 0 && !data) return VQS_E_BAD_ARGUMENT;
  // Zero-filled, so the u16 behind the length and the room at the end need no writing. A 20-byte
  // PJL command with 64 bytes of room makes a body of 16 + 20 + 64 = 100 bytes.
  std::vector<unsigned char> body(16 + length + room, 0);
  // The head and the room count towards the limit as well as the data, and a body beyond it is
  // refused before anything is sent.
  if (body.size() > VQS_NOTICE_MAX - 32) return VQS_E_BAD_ARGUMENT;
  std::uint32_t words[3] = {handle, 0, param};
  std::memcpy(body.data(), words, sizeof words);
  std::memcpy(body.data() + 12, &length, 2);
  if (length > 0) std::memcpy(body.data() + 16, data, length);
  return Client::Instance().Request(handle, code, body.data(), static_cast<std::uint32_t>(body.size()), reply,
                                    timeoutMs);
}

// The third reply word into *out when the reply holds it.
int WithThird(int rc, const Reply& reply, std::uint32_t* out) {
  // Only a negative result skips the reply. A positive one, a refusal, still needs the third word,
  // so callers that want a refusal returned as it is must filter it out before the call, as
  // vqsStartOrder and vqsStartPrint do.
  if (rc < 0 || !out) return rc;
  // The third word takes bytes 8 to 11, hence at least 12 bytes.
  if (reply.body.size() < 12) return VQS_E_BAD_REPLY;
  *out = U32(reply.body, 8);
  return rc;
}

// Reads the records of all printers and copies out one. The printer number counts from 1 and is
// not checked here: callers check its range or derive it from a known handle. On failure the
// caller's record is left untouched.
int ReadRecord(std::uint32_t printerNo, VQS_PrinterRecord* record) {
  std::vector<VQS_PrinterRecord> all(vqs::detail::kStorePrinters);
  int rc = vqs::detail::ReadPrinterRecords(all.data());
  if (rc == VQS_OK) *record = all[printerNo - 1];
  return rc;
}

// Converts tenths of a millimetre to pixels, rounded to the nearest: an inch is 254 tenths, and
// 127 is half of that. 2970 at 300 dpi gives (891000 + 127) / 254 = 3508, where plain division
// would give 3507.
std::uint32_t Pixels(std::int64_t tenthsMm, std::int32_t dpi) {
  return static_cast<std::uint32_t>((tenthsMm * dpi + 127) / 254);
}

// The library writes nothing on its host's console.
struct Quiet {
  // Runs while the library's static objects are set up, so the host need not call anything to
  // silence the log.
  Quiet() { nsdk::log::Mute(); }
} quiet;

}  // namespace

// Ends the library's threads when it is unloaded (or the process ends)
// without the last vqsCloseSdk, and frees what the library keeps for the
// whole process: its client, then its copy of the transport's and the log's
// state (the client's senders use the transport's). What a call of another
// thread that is still running uses is left alone.
__attribute__((destructor)) static void VqsUnload() {
  // An exception that left this function during unloading would end the host process, so it is
  // swallowed.
  try {
    // False means the client could not be released, and then the transport's and the log's state
    // must stay too, as running calls may still use them. The client goes first for the same
    // reason.
    if (!Client::Release()) return;
    nsdk::ipc::ReleaseState();
    nsdk::log::ReleaseState();
  } catch (...) {
  }
}

extern "C" {

int vqsOpenSdk(void) {
  return Guarded([] { return Client::Instance().Open(); });
}

// vqs::Session calls this only when its own vqsOpenSdk gave VQS_OK, so a failed open is not paired
// with a close.
int vqsCloseSdk(void) {
  return Guarded([] { return Client::Instance().Close(); });
}

int vqsSetTimeout(uint32_t timeoutMs) {
  Client::Instance().SetTimeout(timeoutMs);
  return VQS_OK;
}

int vqsGetLastReply(uint16_t* code, void* body, uint32_t* size) {
  return vqs::detail::GetLastReply(code, body, size);
}

// Meant to be called twice: with a null list it gives the bytes needed in *size, then with a
// buffer it takes *size as the room and sets it to the bytes written. A short buffer is no error:
// 600 bytes take two entries of 296, and *size becomes 592. The number of printers can change
// between the calls, so the count must come from the second *size.
int vqsGetRegistPrinterList(void* list, uint32_t* size) {
  return Guarded([&] {
    if (!size) return VQS_E_BAD_ARGUMENT;
    if (!Client::Instance().IsOpen()) return VQS_E_NOT_OPEN;
    // A server that has ended leaves its store behind (it is made anew at
    // the next start): without the server's published name it has no
    // printers.
    // Nor has a port of another user's: another user published it, or
    // another user's program took it once the server was gone.
    if (const int server = Client::CheckServer(); server != VQS_OK) return server;
    std::vector<VQS_PrinterRecord> records(vqs::detail::kStorePrinters);
    int rc = vqs::detail::ReadPrinterRecords(records.data());
    if (rc != VQS_OK) return rc;
    std::vector<VQS_RegistPrinter> entries;
    for (unsigned int i = 0; i < vqs::detail::kStorePrinters; ++i) {
      const VQS_PrinterRecord& r = records[i];
      if (r.printerId == 0 || r.printerId == kUnregistered) continue;
      // Zeroed first, so the last byte of the serial, which the copy below leaves out, ends the
      // string.
      VQS_RegistPrinter e{};
      // The number is the slot's place in the store, not in the list, so skipped slots leave gaps.
      // It is the number that vqsGetPrinterInfo takes.
      e.printerNo = i + 1;
      std::memcpy(e.serial, r.printerName, sizeof e.serial - 1);
      e.unitState = r.unitState;
      entries.push_back(e);
    }
    std::uint32_t need = static_cast<std::uint32_t>(entries.size() * sizeof(VQS_RegistPrinter));
    if (!list) {
      *size = need;
      return VQS_OK;
    }
    std::size_t fit = std::min<std::size_t>(entries.size(), *size / sizeof(VQS_RegistPrinter));
    // With no entries the vector's data pointer may be null, which memcpy must not be given even
    // for zero bytes.
    if (fit > 0) std::memcpy(list, entries.data(), fit * sizeof(VQS_RegistPrinter));
    *size = static_cast<std::uint32_t>(fit * sizeof(VQS_RegistPrinter));
    return VQS_OK;
  });
}

// Needs no printer handle, only an open library. The arguments are checked first, so a bad number
// gives VQS_E_BAD_ARGUMENT even while the library is closed; the hold and hosts calls below keep
// the same order.
int vqsGetPrinterInfo(uint32_t printerNo, VQS_PrinterRecord* record) {
  return Guarded([&] {
    if (!record || printerNo < 1 || printerNo > vqs::detail::kStorePrinters) return VQS_E_BAD_ARGUMENT;
    if (!Client::Instance().IsOpen()) return VQS_E_NOT_OPEN;
    return ReadRecord(printerNo, record);
  });
}

int vqsGetPrinterHold(uint32_t printerNo, VQS_PrinterHold* hold) {
  return Guarded([&] {
    if (!hold || printerNo < 1 || printerNo > vqs::detail::kStorePrinters) return VQS_E_BAD_ARGUMENT;
    if (!Client::Instance().IsOpen()) return VQS_E_NOT_OPEN;
    return vqs::detail::ReadPrinterHold(printerNo, hold);
  });
}

int vqsGetPrinterHosts(uint32_t printerNo, VQS_PrinterHosts* hosts) {
  return Guarded([&] {
    if (!hosts || printerNo < 1 || printerNo > vqs::detail::kStorePrinters) return VQS_E_BAD_ARGUMENT;
    if (!Client::Instance().IsOpen()) return VQS_E_NOT_OPEN;
    return vqs::detail::ReadPrinterHosts(printerNo, hosts);
  });
}

// The count belongs to the client class rather than to one session, so the library need not be
// open. The same goes for the closed connections below.
int vqsGetDroppedFrames(uint64_t* count) {
  if (!count) return VQS_E_BAD_ARGUMENT;
  *count = Client::DroppedFrames();
  return VQS_OK;
}

int vqsGetClosedConnections(uint64_t* count) {
  if (!count) return VQS_E_BAD_ARGUMENT;
  *count = Client::ClosedConnections();
  return VQS_OK;
}

int vqsOpenPrinter(uint32_t printerNo, uint32_t* hPrinter) {
  return Guarded([&] { return Client::Instance().OpenPrinter(printerNo, false, hPrinter); });
}

// Differs from vqsOpenPrinter in the driver flag and in passing an order id on. The last parameter
// is ignored.
int vqsOpenPrinterForDriver(uint32_t printerNo, uint32_t* hPrinter, uint32_t orderId, uint32_t) {
  return Guarded([&] { return Client::Instance().OpenPrinter(printerNo, true, hPrinter, orderId); });
}

// A force other than 0 is passed on as 1.
int vqsClosePrinter(uint32_t hPrinter, uint32_t force) {
  return Guarded([&] { return Client::Instance().ClosePrinter(hPrinter, force ? 1 : 0); });
}

// Always closes with force, the same as vqsClosePrinter with a force other than 0.
int vqsClosePrinterForDriver(uint32_t hPrinter) {
  return Guarded([&] { return Client::Instance().ClosePrinter(hPrinter, 1); });
}

// The result of the request is the whole answer here; the reply body is dropped. The other calls
// that return Words directly work the same way.
int vqsCheckClose(uint32_t hPrinter) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kCloseChk, {hPrinter}, reply);
  });
}

int vqsCheckOrder(uint32_t hPrinter) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kCheckOrder, {hPrinter}, reply);
  });
}

// The order id is set to 0 before the request, so a caller that overlooks a failure holds an id
// that vqsFollowOrder refuses.
int vqsStartOrder(uint32_t hPrinter, uint32_t* orderId, uint32_t priority) {
  return Guarded([&] {
    if (!orderId) return VQS_E_BAD_ARGUMENT;
    *orderId = 0;
    Reply reply;
    int rc = Words(hPrinter, kStaOrder, {hPrinter, priority}, reply);
    // A refusal returns here with its own result; passed to WithThird, one with a short reply
    // would turn into VQS_E_BAD_REPLY.
    if (rc != VQS_OK) return rc;
    return WithThird(rc, reply, orderId);
  });
}

int vqsEndOrder(uint32_t hPrinter, uint32_t orderId) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kEndOrder, {hPrinter, orderId}, reply);
  });
}

int vqsStartPrint(uint32_t hPrinter, const VQS_PrintRequest* request, uint32_t* printId) {
  return Guarded([&] {
    if (!request) return VQS_E_BAD_ARGUMENT;
    if (printId) *printId = 0;
    // Copies beyond the print road's bound are refused here, as the server
    // would refuse them.
    if (!nsdk::CopiesAllowed(request->copies)) return VQS_E_BAD_ARGUMENT;
    // A copy, because the handle of the call replaces the one in the caller's request, which is
    // const.
    VQS_PrintRequest body = *request;
    body.hPrinter = hPrinter;
    // The name must end inside its field, so that reading it as a string cannot run on into the
    // sheet sizes behind it.
    if (!std::memchr(body.imageFileName, '\0', sizeof body.imageFileName)) return VQS_E_BAD_ARGUMENT;
    Reply reply;
    // The structure is sent as it lies in memory, so its layout is the message format; the
    // static_asserts in vqs.hpp hold its size at 444 bytes and its fields at their offsets.
    int rc = Client::Instance().Request(hPrinter, kPrnReq, &body, sizeof body, reply);
    if (rc != VQS_OK) return rc;
    return WithThird(rc, reply, printId);
  });
}

// Unlike the start calls this does not clear the output first: *printState keeps its old value
// unless the reply holds a third word.
int vqsGetPrintStatus(uint32_t hPrinter, uint32_t printId, uint32_t* printState) {
  return Guarded([&] {
    Reply reply;
    int rc = Words(hPrinter, kPrnSts, {hPrinter, printId}, reply);
    return WithThird(rc, reply, printState);
  });
}

int vqsChangePriority(uint32_t hPrinter, uint32_t orderId) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kChngPri, {hPrinter, orderId}, reply);
  });
}

int vqsSortRequest(uint32_t hPrinter, uint32_t orderId) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kSortReq, {hPrinter, orderId}, reply);
  });
}

int vqsPreparePrint(uint32_t hPrinter) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kPreparePrint, {hPrinter}, reply);
  });
}

int vqsWaitNotice(uint32_t hPrinter, uint32_t timeoutMs, VQS_Notice* notice) {
  return Guarded([&] { return Client::Instance().WaitNotice(hPrinter, timeoutMs, notice); });
}

int vqsWaitOrder(uint32_t hPrinter, uint32_t orderId, uint32_t timeoutMs, VQS_OrderProgress* progress) {
  return Guarded([&] { return Client::Instance().WaitOrder(hPrinter, orderId, timeoutMs, progress); });
}

// Has no Guarded of its own since the call it forwards to has one.
int vqsFollowOrder(uint32_t hPrinter, uint32_t orderId, uint32_t ownerUid, VQS_OrderProgress* progress) {
  return vqsFollowOrderAway(hPrinter, orderId, ownerUid, progress, nullptr);
}

// Asks the server once and reports the state at that moment, without a timeout parameter as
// vqsWaitOrder has. In *awaiting, 0 can mean that no copies wait or that the server does not tell
// the number.
int vqsFollowOrderAway(uint32_t hPrinter, uint32_t orderId, uint32_t ownerUid, VQS_OrderProgress* progress,
                       uint32_t* awaiting) {
  return Guarded([&] {
    if (awaiting) *awaiting = 0;
    if (!progress || orderId == 0) return VQS_E_BAD_ARGUMENT;
    *progress = VQS_OrderProgress{};
    Reply reply;
    int rc = Words(hPrinter, kFollowOrder, {hPrinter, orderId, ownerUid}, reply);
    if (rc != VQS_OK) return rc;
    if (reply.body.size() < kFollowReplySize) return VQS_E_BAD_REPLY;
    // Any value other than 0 counts as ended. The order's result is filled in only then, so a
    // result of 0 means nothing until ended is 1.
    progress->ended = U32(reply.body, 12) != 0 ? 1 : 0;
    progress->result = progress->ended ? U32(reply.body, 16) : 0;
    progress->sent = U32(reply.body, 20);
    progress->printed = U32(reply.body, 24);
    progress->cancelled = U32(reply.body, 28);
    progress->failed = U32(reply.body, 32);
    // A server that tells the copies awaiting the unplugged printer's
    // return adds them after the counts.
    if (awaiting && reply.body.size() >= kFollowReplySize + 4) *awaiting = U32(reply.body, kFollowReplySize);
    return rc;
  });
}

// The buffer must hold 65 bytes: up to 64 characters and the closing zero.
int vqsGetPrinerSerialNo(uint32_t hPrinter, char* serial) {
  return Guarded([&] {
    if (!serial) return VQS_E_BAD_ARGUMENT;
    if (!Client::Instance().IsOpen()) return VQS_E_NOT_OPEN;
    if (!Client::Instance().Known(hPrinter)) return VQS_E_UNKNOWN_HANDLE;
    VQS_PrinterRecord record{};
    // The top four bits of a handle hold the printer's slot counted from 0, so a handle of
    // 0x20000005 belongs to printer 3.
    int rc = ReadRecord((hPrinter >> 28) + 1, &record);
    if (rc != VQS_OK) return rc;
    // A name that fills the field may have no closing zero, so the search stops at 64 bytes.
    std::size_t n = ::strnlen(record.printerName, 64);
    std::memcpy(serial, record.printerName, n);
    serial[n] = '\0';
    return VQS_OK;
  });
}

// Works out how a page of sizeA along the feed and sizeB across it lies on the roll, all in tenths
// of a millimetre. The sheet size is scaled down when the page is too wide, while the pixel counts
// stay those of the full page. The caller's picture is written only on success.
int vqsConvertPictureSizeForDriver(uint32_t hPrinter, int32_t sizeA, int32_t sizeB, int32_t layoutMode,
                                   int32_t bleedMode, int32_t resolution, VQS_Margins margins,
                                   VQS_Picture* picture) {
  return Guarded([&] {
    if (!picture || sizeA <= 0 || sizeB <= 0 || sizeA > kMaxSize || sizeB > kMaxSize || layoutMode < 1 ||
        layoutMode > 2 || bleedMode < 1 || bleedMode > 2 || resolution <= 0 || resolution > kMaxResolution)
      return VQS_E_BAD_ARGUMENT;
    // In the order left, right, top, bottom. They are checked in both layout modes, though only
    // mode 2 uses them.
    const std::int32_t m[4] = {margins.margin1, margins.margin2, margins.margin3, margins.margin4};
    for (std::int32_t v : m)
      if (v < 0 || v > kMaxSize) return VQS_E_BAD_ARGUMENT;
    if (!Client::Instance().IsOpen()) return VQS_E_NOT_OPEN;
    if (!Client::Instance().Known(hPrinter)) return VQS_E_UNKNOWN_HANDLE;
    VQS_PrinterRecord record{};
    int rc = ReadRecord((hPrinter >> 28) + 1, &record);
    if (rc != VQS_OK) return rc;
    std::uint32_t a = static_cast<std::uint32_t>(sizeA), b = static_cast<std::uint32_t>(sizeB);
    // The loaded roll; when the printer does not tell it, the narrowest
    // roll that takes the page's shorter side (within the tolerance).
    std::uint32_t roll = record.paperWidth;
    if (roll == 0) {
      // The widest roll stays chosen when the loop finds none wide enough. A shorter side of 1524
      // takes the 1520 roll, as 1520 + 10 covers it; one of 1535 takes the 2030 roll.
      roll = kRollWidths[5];
      for (std::uint32_t w : kRollWidths) {
        if (w + kRollTolerance >= std::min(a, b)) {
          roll = w;
          break;
        }
      }
    }
    // Across the roll goes the longer side that fits (the shorter feed),
    // else the side that fits, else the shorter side, scaled down to the roll.
    const std::uint32_t fits = roll + kRollTolerance;
    // Turned means that side a goes across the roll. On a 1520 roll the limit is 1530: 890 by 1270
    // stays as it is with 1270 across, 1270 by 890 is turned for the same result, and 1524 by 2032
    // is turned because only 1524 fits. With 2500 by 3000 neither fits, so 2500 goes across and is
    // scaled.
    bool turned;
    if (b <= fits && (a > fits || b >= a)) turned = false;
    else if (a <= fits) turned = true;
    else turned = a < b;
    std::uint32_t across = turned ? a : b;
    // Never enlarges. For 1524 on a 1520 roll the factor is about 0.9974, which brings a feed side
    // of 2032 down to 2026, as fractions are cut off.
    double scale = across > roll ? static_cast<double>(roll) / across : 1.0;
    VQS_Picture p{};
    p.magic = VQS_PICTURE_MAGIC;
    p.sheetWidth = static_cast<std::uint32_t>(b * scale);
    p.sheetLength = static_cast<std::uint32_t>(a * scale);
    p.dpi = static_cast<std::uint32_t>(resolution);
    // Counted from 1, so 2 is one quarter turn. RequestFromPicture takes the 1 off before adding
    // the caller's turns: 2 with one extra turn becomes 3.
    p.imageAngle = turned ? 2 : 1;
    p.layoutMode = static_cast<std::uint32_t>(layoutMode);
    p.bleedMode = static_cast<std::uint32_t>(bleedMode);
    p.rollWidth = roll;
    // Taken from the unscaled sizes in the page's own direction, turned or not, because they fix
    // the raster the caller must supply. 1524 by 1016 at 300 dpi gives 1800 rows of 1200 pixels,
    // for which RasterBytes asks 6480000 bytes.
    p.pixelWidth = static_cast<std::int32_t>(Pixels(b, resolution));
    p.pixelHeight = static_cast<std::int32_t>(Pixels(a, resolution));
    // In mode 1 the borders stay 0 from the initialisation, whatever margins were passed.
    if (layoutMode == 2) {
      p.borderLeft = Pixels(m[0], resolution);
      p.borderRight = Pixels(m[1], resolution);
      p.borderTop = Pixels(m[2], resolution);
      p.borderBottom = Pixels(m[3], resolution);
    }
    // The sheet has the same pixel size as the image: borders are not added to it.
    p.sheetWidthPixel = static_cast<std::uint32_t>(p.pixelWidth);
    p.sheetFeedPixel = static_cast<std::uint32_t>(p.pixelHeight);
    *picture = p;
    return VQS_OK;
  });
}

// Builds a print request from a converted picture and the driver's settings, then hands it to
// vqsStartPrint, which checks the copies and sends it. The layout and bleed modes come from the
// arguments, not from the picture record, and the unnamed pointer is ignored.
int vqsStartPrintForDriver(uint32_t hPrinter, uint32_t orderId, uint32_t imageSourceType, uint32_t pageFileSize,
                           const char* pageFileName, uint32_t removeImage, const VQS_Picture* picture,
                           uint32_t extraQuarterTurns, uint32_t copies, uint32_t paperType, uint32_t paperKind,
                           uint32_t colorAdjustMode, uint32_t autoPaperFit, uint32_t imageQuality, uint32_t cutNumber,
                           const VQS_ColorAdjust* colorAdjust, uint32_t driverPrint, uint32_t* printId,
                           const void*, uint32_t releaseMode, uint32_t gammaMode, uint32_t resoConvMethod,
                           uint32_t layoutMode, uint32_t bleedMode) {
  return Guarded([&] {
    if (printId) *printId = 0;
    if (!picture || picture->magic != VQS_PICTURE_MAGIC || !pageFileName || pageFileName[0] != '/')
      return VQS_E_BAD_ARGUMENT;
    if (!Client::Instance().IsOpen()) return VQS_E_NOT_OPEN;
    if (!Client::Instance().Known(hPrinter)) return VQS_E_UNKNOWN_HANDLE;
    // The page file must hold the whole raster the picture record names.
    std::uint64_t raster = vqs::RasterBytes(*picture);
    // RasterBytes gives 0 for a width or height that is not positive; without this check any file
    // would count as long enough.
    if (raster == 0) return VQS_E_BAD_ARGUMENT;
    struct stat st {};
    // Both the size on disk and the size the caller states must cover the raster. The stated size
    // serves only this check; the request carries the one on disk.
    if (::stat(pageFileName, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < raster ||
        pageFileSize < raster)
      return VQS_E_PAGE_FILE;
    VQS_PrintRequest request{};
    // The request's size field has 32 bits, so a larger file is reported as the greatest value
    // instead of wrapping round to a small one.
    std::uint32_t fileSize = static_cast<std::uint64_t>(st.st_size) > 0xFFFFFFFFull
                                 ? 0xFFFFFFFFu
                                 : static_cast<std::uint32_t>(st.st_size);
    // Also fails when the path is too long for the request's name field.
    if (!vqs::RequestFromPicture(*picture, pageFileName, fileSize, extraQuarterTurns, request))
      return VQS_E_BAD_ARGUMENT;
    request.hPrinter = hPrinter;
    request.orderId = orderId;
    request.imageSourceType = imageSourceType;
    request.removeImage = removeImage;
    request.copies = copies;
    request.paperType = paperType;
    request.paperKind = paperKind;
    request.colorAdjustMode = colorAdjustMode;
    request.autoPaperFit = autoPaperFit;
    request.imageQuality = imageQuality;
    request.cutNumber = cutNumber;
    // Without a colour record these seven fields stay 0 from the initialisation above.
    if (colorAdjust) {
      request.brightness = colorAdjust->brightness;
      request.contrast = colorAdjust->contrast;
      request.saturation = colorAdjust->saturation;
      request.cyan = colorAdjust->cyan;
      request.magenta = colorAdjust->magenta;
      request.yellow = colorAdjust->yellow;
      request.colorSpace = colorAdjust->colorSpace;
    }
    request.driverPrint = driverPrint;
    request.releaseMode = releaseMode;
    request.gammaMode = gammaMode;
    request.resoConvMethod = resoConvMethod;
    request.border = layoutMode;
    request.fullBleedMode = bleedMode;
    return vqsStartPrint(hPrinter, &request, printId);
  });
}

int vqsClearEvent(uint32_t hPrinter, uint32_t eventId, uint32_t actionId) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kClrEvent, {hPrinter, eventId, actionId}, reply);
  });
}

int vqsCancel(uint32_t hPrinter, uint32_t orderId, uint32_t printId, uint32_t forced) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kCancel, {hPrinter, orderId, printId, forced}, reply);
  });
}

int vqsPrintControl(uint32_t hPrinter, uint32_t control) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kPrnCtrl, {hPrinter, control}, reply);
  });
}

int vqsSetDate(uint32_t hPrinter, const void* date28) {
  return Guarded([&] {
    if (!date28) return VQS_E_BAD_ARGUMENT;
    // The handle and then the caller's 28 bytes, unchanged: 32 bytes in all, more than Words has
    // room for.
    unsigned char body[4 + kDateSize];
    std::memcpy(body, &hPrinter, 4);
    std::memcpy(body + 4, date28, kDateSize);
    Reply reply;
    return Client::Instance().Request(hPrinter, kSetDate, body, sizeof body, reply);
  });
}

int vqsGetDate(uint32_t hPrinter, void* date28) {
  return Guarded([&] {
    if (!date28) return VQS_E_BAD_ARGUMENT;
    std::memset(date28, 0, kDateSize);
    Reply reply;
    int rc = Words(hPrinter, kGetDate, {hPrinter}, reply);
    // A refusal goes on to the size check, so one whose reply carries no date is returned as
    // VQS_E_BAD_REPLY.
    if (rc < 0) return rc;
    // The date follows two words, so the reply must hold 8 + 28 = 36 bytes. On a shorter one the
    // caller's buffer stays zeroed.
    if (reply.body.size() < 8 + kDateSize) return VQS_E_BAD_REPLY;
    std::memcpy(date28, reply.body.data() + 8, kDateSize);
    return rc;
  });
}

int vqsSetPaperLeft(uint32_t hPrinter, uint32_t paperLeft) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kSetLeft, {hPrinter, paperLeft}, reply);
  });
}

int vqsSetDetail(uint32_t hPrinter, uint32_t buzzer, uint32_t sleepTransitionTime) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kSetDetail, {hPrinter, buzzer, sleepTransitionTime}, reply);
  });
}

int vqsStartMaintenanceMode(uint32_t hPrinter) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kStaMntMd, {hPrinter}, reply);
  });
}

int vqsEndMaintenanceMode(uint32_t hPrinter) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kEndMntMd, {hPrinter}, reply);
  });
}

int vqsStartMaintenance(uint32_t hPrinter) {
  return Guarded([&] {
    Reply reply;
    return Words(hPrinter, kStaMnt, {hPrinter}, reply);
  });
}

int vqsEndMaintenance(uint32_t hPrinter, uint32_t endHere) {
  return Guarded([&] {
    // The handle, four zero bytes and a single flag byte; the odd length is why this body is not
    // built by Words.
    unsigned char body[9] = {};
    std::memcpy(body, &hPrinter, 4);
    body[8] = endHere ? 1 : 0;
    Reply reply;
    return Client::Instance().Request(hPrinter, kEndMnt, body, sizeof body, reply);
  });
}

int vqsSendPjlCommand(uint32_t hPrinter, uint32_t param, const void* text, uint16_t length) {
  return Guarded([&] {
    Reply reply;
    return PassThrough(hPrinter, kPjlCmd, param, text, length, kPjlAnswerNameRoom, reply);
  });
}

int vqsSendPrinterCommand(uint32_t hPrinter, uint32_t param, const void* command, uint16_t length) {
  return Guarded([&] {
    // A command of fewer than four bytes is refused before PassThrough, which would itself accept
    // even an empty one.
    if (length < 4) return VQS_E_BAD_ARGUMENT;
    Reply reply;
    return PassThrough(hPrinter, kMcCmd, param, command, length, 0, reply);
  });
}

int vqsSendPjlFile(uint32_t hPrinter, uint32_t answer, uint32_t waitMs, const char* path) {
  return Guarded([&] {
    if (!path || path[0] != '/') return VQS_E_BAD_ARGUMENT;
    std::size_t n = std::strlen(path);
    // With its closing zero the path takes at most 1024 bytes, which also keeps the length below
    // within 16 bits.
    if (n > 1023) return VQS_E_BAD_ARGUMENT;
    // Four words, the u16 length, a u16 left at 0, then the path. The extra byte is its closing
    // zero, which the length counts.
    std::vector<unsigned char> body(20 + n + 1, 0);
    std::uint32_t words[4] = {hPrinter, 0, answer, waitMs};
    std::memcpy(body.data(), words, sizeof words);
    std::uint16_t length = static_cast<std::uint16_t>(n + 1);
    std::memcpy(body.data() + 16, &length, 2);
    std::memcpy(body.data() + 20, path, n);
    // The server waits for the printer side as long as asked, 30 s at least.
    long long wait = std::max<std::uint32_t>(waitMs / 1000 * 1000, kServerWaitMinMs);
    // The client must outlast the server's wait, or a late answer would be lost. A waitMs of 45900
    // is cut to whole seconds, 45000, and gives 55000 ms with the margin; 5000 is raised to 30000
    // and gives 40000. A longer timeout already set on the client is kept.
    long long timeout = std::max<long long>(Client::Instance().Timeout(), wait + kReplyMarginMs);
    Reply reply;
    return Client::Instance().Request(hPrinter, kPjlFile, body.data(), static_cast<std::uint32_t>(body.size()), reply,
                                      timeout);
  });
}

}  // extern "C"
