// nvsd's print parameters and the order it prints through the client library.
//
// The client library is loaded at run time (never linked): the types of its
// ten entry points are declared here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vqs.h"

// ---------------------------------------------------------------------------
// The client library's entry points. Results: 0 success, anything else the
// library's own code. The types follow the library's public header (vqs.h,
// included for its records only: the library itself is loaded at run time);
// sdk_process.cpp checks at compile time that each one matches the header's
// declaration.

// The four margins of a conversion (0.1 mm) go by value as one 16-byte record.
static_assert(sizeof(VQS_Margins) == 16);

// A registered printer's entry in the printer list; nvsd reads the
// printer's identifier (its first word) and its serial number.
inline constexpr std::uint32_t kPrinterListEntrySize = 296;
static_assert(sizeof(VQS_RegistPrinter) == kPrinterListEntrySize);
// The picture record that a conversion fills and a print reads.
inline constexpr std::size_t kPictureRecordSize = 64;
static_assert(sizeof(VQS_Picture) == kPictureRecordSize);
// The serial buffer: 64 characters and the terminator.
inline constexpr std::size_t kSerialBufferSize = 65;

using PFN_vqsOpenSdk = int (*)();
using PFN_vqsCloseSdk = int (*)();
using PFN_vqsGetRegistPrinterList = int (*)(void* list, std::uint32_t* size);
using PFN_vqsOpenPrinterForDriver = int (*)(std::uint32_t printerId, std::uint32_t* handle, std::uint32_t reserved1,
                                            std::uint32_t reserved2);
using PFN_vqsClosePrinterForDriver = int (*)(std::uint32_t handle);
using PFN_vqsStartOrder = int (*)(std::uint32_t handle, std::uint32_t* orderId, std::uint32_t priority);
using PFN_vqsEndOrder = int (*)(std::uint32_t handle, std::uint32_t orderId);
using PFN_vqsConvertPictureSizeForDriver = int (*)(std::uint32_t handle, std::int32_t sizeA, std::int32_t sizeB,
                                                   std::int32_t layoutMode, std::int32_t bleedMode,
                                                   std::int32_t resolution, VQS_Margins margins, VQS_Picture* picture);
using PFN_vqsStartPrintForDriver = int (*)(
    std::uint32_t handle, std::uint32_t orderId, std::uint32_t arg3, std::uint32_t fileSize, const char* fileName,
    std::uint32_t arg6, const VQS_Picture* picture, std::uint32_t arg8, std::uint32_t firstValue,
    std::uint32_t paperTypeSecond, std::uint32_t paperTypeFirst, std::uint32_t arg12, std::uint32_t arg13,
    std::uint32_t quality, std::uint32_t arg15, const VQS_ColorAdjust* arg16, std::uint32_t arg17,
    std::uint32_t* printId, const void* arg19, std::uint32_t arg20, std::uint32_t arg21, std::uint32_t resConvert,
    std::uint32_t layoutMode, std::uint32_t bleedMode);
using PFN_vqsGetPrinerSerialNo = int (*)(std::uint32_t handle, char* serial);

struct SDK_FunctionPtr {
  PFN_vqsOpenSdk vqsOpenSdk;
  PFN_vqsCloseSdk vqsCloseSdk;
  PFN_vqsGetRegistPrinterList vqsGetRegistPrinterList;
  PFN_vqsOpenPrinterForDriver vqsOpenPrinterForDriver;
  PFN_vqsClosePrinterForDriver vqsClosePrinterForDriver;
  PFN_vqsStartOrder vqsStartOrder;
  PFN_vqsEndOrder vqsEndOrder;
  PFN_vqsConvertPictureSizeForDriver vqsConvertPictureSizeForDriver;
  PFN_vqsStartPrintForDriver vqsStartPrintForDriver;
  PFN_vqsGetPrinerSerialNo vqsGetPrinerSerialNo;
};

// ---------------------------------------------------------------------------
// One message's print parameters.

inline constexpr std::size_t kMaxPrnFileInfo = 1023;
inline constexpr std::size_t kMaxPathText = 511;
inline constexpr std::int32_t kDefaultMargin = 17;
inline constexpr std::int32_t kMaxMargin = 1000;

// A page file as it was checked before the order started.
struct PageFileCheck {
  dev_t dev;
  ino_t ino;
};

// The arguments that every print call passes unchanged.
struct SDKFixedParam {
  std::uint32_t iPrintArg3;
  std::uint32_t iPrintArg6;
  std::uint32_t iPrintArg8;
  std::uint32_t iPrintArg12;
  std::uint32_t iPrintArg13;
  std::uint32_t iPrintArg15;
  std::uint32_t iPrintArg17;
  std::uint32_t iPrintArg20;
  std::uint32_t iPrintArg21;
};

struct SDKParam {
  std::int32_t iPageCount;
  char szBasePath[kMaxPathText + 1];
  const char* pszDeviceURI;
  std::int32_t iSizeA;
  std::int32_t iSizeB;
  std::int32_t iLayoutMode;
  std::int32_t iBleedMode;
  std::int32_t aiMargin[4];
  std::int32_t iPictureVal1;
  std::int32_t iPictureVal2;
  std::int32_t iResolutionVal;
  std::uint32_t uiPageFileSize;
  std::int32_t iFirstValue;
  std::int32_t iPaperTypeSecond;
  std::int32_t iPaperTypeFirst;
  std::int32_t iQuality;
  std::int32_t iResConvert;
  SDKFixedParam fixed;
  // The serial number the device URI names ("serial=").
  char szSerial[kSerialBufferSize];
  // iPageCount entries: the page files as checked (null: not checked).
  const PageFileCheck* pPages;
  // The folder of the page files as it was opened when they were checked
  // (without following a link at any step), and the pages' names in it
  // ("<prefix><n>.raw"); unused while pPages is null.
  int iPageFolderFd;
  char szPagePrefix[kMaxPathText + 1];
  // What the pages became, set by SDK_PrintProcess: the printer handle, the
  // order and the last print started (0 while none was).
  std::uint32_t uiPrinterHandle;
  std::uint32_t uiOrderId;
  std::uint32_t uiLastPrintId;
  // The sender's hand-over mark, claimed and locked by this process (-1:
  // none). SDK_PrintProcess writes "order <handle> <order id>" into it once
  // the order is started, before any page of it is queued, so that a sender
  // whose answer is lost knows what its message became.
  int iHandOverMarkFd;
};

// Every refusal of a message is logged with its reason through this.
void LogRefusal(const std::string& reason);

// Sets the constant print arguments; 1 when param is missing.
int Set_SDK_FixedParameter(SDKParam* param);

// The non-empty comma-separated fields of prnFileInfo, in order.
std::vector<std::string> PrnFileInfoFields(const std::string& prnFileInfo);
// Reads prnFileInfo into the record (first value, page count, sizes, picture
// values, resolution, base path); 1 and a logged reason when it is refused.
int Get_SDKParam_FromPrnFileInfo(const char* prnFileInfo, SDKParam* param);

// The "NVSFullBleedMargin" value (null: absent, 17) into all four margins; 1
// when it is not a decimal 0 to 1000.
int Get_SDKParam_FromMargin(const char* margin, SDKParam* param);

// Maps the printing options into the record and takes the margins off the
// sizes where the page size asks for it; 1 when an argument is missing or an
// option is refused.
int Get_SDKParam_FromCupsOption(const char* cupsOption, SDKParam* param);

// The "serial=" value of the device URI into the record; 1 when there is
// none (or it does not fit).
int Get_SDKParam_FromDeviceURI(const char* deviceUri, SDKParam* param);
// The "serial=" value of a device URI; false when there is none or it is
// longer than 64 characters.
bool DeviceUriSerial(const std::string& uri, std::string* serial);

// The folders below which page files are taken: /var/spool/qx770 (the
// filter user's) and /var/spool/qx770-backend (the queues' backend's),
// placed below the root.
std::vector<std::string> SpoolRoots();

// Checks every page file ("%s%d.raw"): the base path lies below SpoolRoots(),
// every folder of it is opened without following a link and each page is a
// regular, non-empty file of this process's user whose name fits. Keeps the
// page folder open in the record (iPageFolderFd, closed by
// Close_SDK_PageFolder), fills `checks` (iPageCount entries) and points the
// record at them; 1 when a page is refused.
int Check_SDK_PageFiles(SDKParam* param, PageFileCheck* checks);
void Close_SDK_PageFolder(SDKParam* param);

// The client library's path from ModulePath.INI, placed below the root;
// false with the reason when it is missing, not absolute, has "." or ".."
// parts or is not a regular file.
bool ClientLibraryPath(std::string* path, std::string* why);
// The same for a message: 1 with the reason logged as its refusal.
int Get_SDK_LibraryPath(std::string* path);

// Looks the ten entry points up by name; 0 when all were found.
int Get_SDK_FunctionPtrFromDll(SDK_FunctionPtr* functions, void* library);

// Prints the record's pages as one order; the request's result code.
int SDK_PrintProcess(SDKParam* param, SDK_FunctionPtr* functions);
