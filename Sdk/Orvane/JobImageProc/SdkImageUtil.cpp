/*
 * Builds and sends the band message that carries a band's address to the USB side, and gives the
 * pipeline its dump files, checked file opens and checked settings. SendBandInfo lays out the body
 * with MakeBandMessage and passes it to SendMsg, which narrows the code and port and turns the
 * socket result into 0 or 1. AddWriteFile and DebugWriteRawDat share WriteDump and differ just in
 * the open flag. The functions keep no state between calls; the caller brings the sender.
 */
#include "SdkImageUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "CommonMethod.h"
#include "CommonUtility.h"
#include "nsdk_files.h"
#include "nsdk_log.h"

namespace {

void PutLe16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutLe64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Writes one dump file; `flags` chooses appending or replacing.
void WriteDump(const char* path, const void* data, std::uint32_t size, int flags) {
  if (!path || !*path) return;
  const std::string p(path);
  const auto slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) nsdk::files::MakeFolders(p.substr(0, slash));
  // Non-blocking, so a FIFO planted at the place cannot stall the pipeline.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags, 0644);
  if (fd < 0) return;
  struct stat st {};
  // The open descriptor is tested, not the path, so the thing tested is the thing written; a FIFO
  // with a reader or a device can open without error and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  ::fchmod(fd, 0644);
  std::FILE* f = ::fdopen(fd, (flags & O_APPEND) ? "ab" : "wb");
  if (!f) {
    ::close(fd);
    return;
  }
  if (size > 0) {
    // The block counts as one item, so the result is 1 for the whole block and 0 for a partial
    // write; null data with a size is logged as a failed write too.
    const std::size_t blocks = data ? std::fwrite(data, size, 1, f) : 0;
    if (blocks != 1) NSDK_LOGF(error, "Write Fail(%s[write:%d]) - in:%d", path, static_cast<int>(blocks), size);
  }
  // Small blocks sit in the stream's buffer until the close, so a full disk may show up only here.
  if (std::fclose(f) != 0) NSDK_LOGF(error, "Write Fail(%s[write:%d]) - in:%d", path, 0, size);
}

}  // namespace

std::string SdkImageUtil::GetSectionName(std::uint32_t printerNo) {
  return nsdk::log::Format("%s%02d", "SDKIMAGE", static_cast<int>(printerNo));
}

// The body is packed, not a struct copy: the 8-byte address at 12 and the 2-byte cut state at 20
// leave the words from 22 on unaligned, so each is stored byte by byte.
void SdkImageUtil::MakeBandMessage(const BandInfo& band, unsigned char (&body)[kBandMessageSize], bool jobStart) {
  std::memset(body, 0, sizeof body);
  PutLe32(body + 0, band.hPrinter);
  PutLe32(body + 4, band.orderId);
  PutLe32(body + 8, band.printID);
  PutLe64(body + 12, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(band.bandData)));
  PutLe16(body + 20, band.cutState);
  PutLe32(body + 22, static_cast<std::uint32_t>(band.cutPos1));
  PutLe32(body + 26, static_cast<std::uint32_t>(band.cutPos2));
  PutLe32(body + 30, band.isLast);
  PutLe32(body + 34, band.innerBand.printNum);
  PutLe32(body + 38, band.innerBand.printNumPrint);
  PutLe32(body + 42, band.innerBand.koma);
  PutLe32(body + 46, band.printLength);
  PutLe32(body + 50, band.innerBand.forcePrint);
  PutLe32(body + kBandJobStartAt, jobStart ? 1 : 0);
}

std::uint32_t SdkImageUtil::SendBandInfo(std::uint32_t printerNo, const BandInfo* band, std::uint32_t port,
                                         nsdk::ipc::Sender& sender, bool jobStart) {
  if (!band) {
    NSDK_LOG(error, "no band");
    return 1;
  }
  unsigned char body[kBandMessageSize];
  MakeBandMessage(*band, body, jobStart);
  // The printer number is added into the high byte: printer 1 gives 0x200E, which is
  // kBandMessageCode, and printer 2 gives 0x210E.
  const std::uint32_t code = (printerNo << 8) + 0x1F0E;
  NSDK_LOGF(info, "cmd:%x, order=%x, print=%x [%d/%d(koma:%d)]", code, band->orderId, band->printID,
            band->innerBand.printNumPrint, band->innerBand.printNum, band->innerBand.koma);
  NSDK_LOGF(info, "  ==> cut:%d, cp1:%d, cp2:%d, last:%d", band->cutState, band->cutPos1, band->cutPos2,
            band->isLast);
  return SendMsg(code, body, kBandMessageSize, port, sender);
}

std::uint32_t SdkImageUtil::SendMsg(std::uint32_t code, unsigned char* body, std::uint32_t length,
                                    std::uint32_t port, nsdk::ipc::Sender& sender) {
  const unsigned short rc = CommonMethod::SendSocketMessage(0, body, length, static_cast<unsigned short>(port),
                                                            static_cast<unsigned short>(code), sender);
  if (rc != 0) {
    NSDK_LOGF(error, "Send Fail %u", rc);
    return 1;
  }
  return 0;
}

void SdkImageUtil::AddWriteFile(const char* path, const void* data, std::uint32_t size) {
  WriteDump(path, data, size, O_APPEND);
}

void SdkImageUtil::DebugWriteRawDat(const char* path, const void* data, std::uint32_t size) {
  WriteDump(path, data, size, O_TRUNC);
}

std::string SdkImageUtil::PrmFilePath(const char* installFolder, std::uint32_t printerNo) {
  return nsdk::log::Format("%s/%02d_PRM_File.prm", installFolder ? installFolder : "", static_cast<int>(printerNo));
}

double SdkImageUtil::GetTenthsIniValue(CommonUtility* ini, const char* section, const char* key) {
  if (!ini) return 0.0;
  const double v = ini->GetDoubleIniFileValue(section, key);
  // Ten times the value has to fit a signed 32-bit integer: 214748365 would become 2147483650,
  // above 2147483647, so it reads as 0.0. Infinity and NaN are sorted out before the comparison.
  const double limit = static_cast<double>(std::numeric_limits<std::int32_t>::max());
  if (!std::isfinite(v) || std::fabs(v * 10.0) > limit) {
    NSDK_LOGF(warning, "[%s] %s out of range, taken as missing", section, key);
    return 0.0;
  }
  return v;
}

std::string SdkImageUtil::HexBytes(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  if (!data) return out;
  out.reserve(size * 2);
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::FILE* SdkImageUtil::OpenDataFile(const char* path) {
  if (!path || !*path) return nullptr;
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was needed just for the open, where a FIFO could have stalled; the stream
  // then reads in the normal mode.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) ::close(fd);
  return f;
}
