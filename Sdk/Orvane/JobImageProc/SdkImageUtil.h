// Static helpers of the image pipeline: the settings section of a printer,
// the band message that hands printer data to the USB side, any message to a
// receiver of this process, the debug dump files, and checked reads of real
// settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "SdkImageRecords.h"
#include "nsdk_ipc.h"

class CommonUtility;

class SdkImageUtil {
 public:
  // The band request and the word that says its band begins a printer job.
  static constexpr std::uint32_t kBandJobStartAt = nsdk::ipc::kSndBandJobStartAt;
  static constexpr std::uint32_t kBandMessageSize = kBandJobStartAt + 4;
  static constexpr std::uint16_t kBandMessageCode = 0x200E;  // MCD_USB_RQ_SNDBAND

  // "SDKIMAGE" and the printer number in at least two digits: SDKIMAGE01.
  static std::string GetSectionName(std::uint32_t printerNo);

  // The 58-byte body of MCD_USB_RQ_SNDBAND built from a band (little-endian;
  // the band data field is the address of the band's SdkBandData; the last
  // word 1 when the band is the start of a printer job).
  static void MakeBandMessage(const BandInfo& band, unsigned char (&body)[kBandMessageSize], bool jobStart = false);
  // Sends the band message for printer printerNo to `port`, source port 0.
  // 0 sent, 1 not sent; on 0 the band's SdkBandData belongs to the receiver.
  static std::uint32_t SendBandInfo(std::uint32_t printerNo, const BandInfo* band, std::uint32_t port,
                                    nsdk::ipc::Sender& sender, bool jobStart = false);
  // Sends any message with source port 0; code and port are cut to 16 bits.
  // 0 sent, 1 not sent (logged "Send Fail ").
  static std::uint32_t SendMsg(std::uint32_t code, unsigned char* body, std::uint32_t length, std::uint32_t port,
                               nsdk::ipc::Sender& sender);

  // Debug dumps: AddWriteFile appends one block, DebugWriteRawDat creates or
  // replaces the file with it. A missing folder is made (0755); the file is
  // opened without following a link at its place and created 0644; a file
  // that cannot be opened is skipped.
  static void AddWriteFile(const char* path, const void* data, std::uint32_t size);
  static void DebugWriteRawDat(const char* path, const void* data, std::uint32_t size);
  // The print-resource data dump of a printer: "%02d_PRM_File.prm" in the
  // installation folder.
  static std::string PrmFilePath(const char* installFolder, std::uint32_t printerNo);

  // Opens a data file for reading ("rb") only when it is a regular file, so
  // that a path naming a pipe or a device cannot block the caller; null
  // otherwise.
  static std::FILE* OpenDataFile(const char* path);

  // Bytes as lower-case hexadecimal digits ("%02x" each, no separators), as
  // the records handed to the outside libraries are logged.
  static std::string HexBytes(const void* data, std::size_t size);

  // A real setting read with the INI reader, taken as missing (0.0) when it
  // is not a finite number or ten times its value does not fit a signed
  // 32-bit integer (the settings are kept in tenths).
  static double GetTenthsIniValue(CommonUtility* ini, const char* section, const char* key);
};
