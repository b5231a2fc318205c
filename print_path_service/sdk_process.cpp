#include "sdk_process.h"

#include <cups/cups.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "GetIniString.h"
#include "job_options.h"
#include "nsdk_limits.h"
#include "nsdk_names.h"

namespace {

bool AllDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// A whole field as a 32-bit integer: optional sign, digits, nothing else.
bool ToInt32(const std::string& s, std::int32_t* out) {
  std::size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (!AllDigits(s.substr(start)) || s.size() - start > 10) return false;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<std::int32_t>(v);
  return true;
}

// A whole field as a plain decimal number: optional sign, digits, an optional
// fraction. No exponents, hexadecimal, infinities or blanks.
bool ToDecimal(const std::string& s, double* out) {
  std::size_t start = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  std::string body = s.substr(start);
  std::size_t dot = body.find('.');
  std::string whole = body.substr(0, dot);
  std::string frac = dot == std::string::npos ? std::string() : body.substr(dot + 1);
  if (!AllDigits(whole) || (dot != std::string::npos && !AllDigits(frac)) || body.size() > 40) return false;
  *out = std::strtod(s.c_str(), nullptr);
  return std::isfinite(*out);
}

bool TruncToInt32(double v, std::int32_t* out) {
  double t = std::trunc(v);
  if (!(t >= INT32_MIN && t <= INT32_MAX)) return false;
  *out = static_cast<std::int32_t>(t);
  return true;
}

// Points to tenths of a millimetre, in single precision as the printers'
// drivers compute it, truncated.
bool PointsToTenthMm(const std::string& s, std::int32_t* out) {
  double points = 0;
  if (!ToDecimal(s, &points)) return false;
  float value = static_cast<float>(points);
  float converted = value * 254.0f / 72.0f;
  return std::isfinite(converted) && TruncToInt32(converted, out);
}

// "%s%d.raw"; false when the name would be longer than kMaxPathText.
bool PageFileName(const SDKParam* p, int page, char* out) {
  int n = std::snprintf(out, kMaxPathText + 1, "%s%d.raw", p->szBasePath, page);
  return n > 0 && static_cast<std::size_t>(n) <= kMaxPathText;
}

// Opens a page file of the checked folder without following a link; -1
// when it is not there, a link or not a regular file.
int OpenPage(const SDKParam* p, int page, struct stat* st) {
  std::string leaf = std::string(p->szPagePrefix) + std::to_string(page) + ".raw";
  int fd = ::openat(p->iPageFolderFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens the folder `path` (absolute) step by step from "/", never following
// a link and never stepping through "." or ".."; -1 with the reason.
int OpenFolderNoLinks(const std::string& path, std::string* why) {
  // O_PATH: a folder is passed through with search permission alone, as a
  // path lookup of the peer's would.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open /";
    return -1;
  }
  for (std::size_t start = 1; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      ::close(fd);
      *why = "a \".\" or \"..\" part in " + path;
      return -1;
    }
    int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (next < 0) {
      *why = "cannot open the folder " + path.substr(0, end) + " without following a link: " + std::strerror(err);
      return -1;
    }
    fd = next;
  }
  return fd;
}

bool SamePage(const struct stat& st, const PageFileCheck& check) {
  return st.st_dev == check.dev && st.st_ino == check.ino;
}

void LogCallFailure(const char* call, int result) {
  ::syslog(LOG_ERR, "nvsd: %s failed with %d", call, result);
}

}  // namespace

void LogRefusal(const std::string& reason) { ::syslog(LOG_ERR, "nvsd: message refused: %s", reason.c_str()); }

int Set_SDK_FixedParameter(SDKParam* param) {
  if (!param) return 1;
  param->fixed.iPrintArg3 = 2;
  // The server removes each page file once its last copy is done (with the
  // rights of the user whose pages they are): the spool keeps nothing.
  param->fixed.iPrintArg6 = 1;
  param->fixed.iPrintArg8 = 0;
  param->fixed.iPrintArg12 = 0;
  param->fixed.iPrintArg13 = 1;
  param->fixed.iPrintArg15 = 1;
  param->fixed.iPrintArg17 = 1;
  param->fixed.iPrintArg20 = 2;
  param->fixed.iPrintArg21 = 2;
  return 0;
}

std::vector<std::string> PrnFileInfoFields(const std::string& prnFileInfo) {
  std::vector<std::string> fields;
  for (std::size_t start = 0; start <= prnFileInfo.size();) {
    std::size_t end = prnFileInfo.find(',', start);
    if (end == std::string::npos) end = prnFileInfo.size();
    if (end > start) fields.push_back(prnFileInfo.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

int Get_SDKParam_FromPrnFileInfo(const char* prnFileInfo, SDKParam* param) {
  if (!prnFileInfo || !param) return 1;
  std::string text(prnFileInfo);
  if (text.size() > kMaxPrnFileInfo) {
    LogRefusal("prnFileInfo longer than 1023 characters");
    return 1;
  }
  const std::vector<std::string> fields = PrnFileInfoFields(text);
  if (fields.size() < 9) {
    LogRefusal("prnFileInfo has fewer than nine fields");
    return 1;
  }
  // Characters of each field's label, skipped unread (0: the field is not read).
  static const std::size_t kLabel[9] = {10, 8, 0, 0, 9, 9, 11, 10, 14};
  std::string value[9];
  for (int i = 0; i < 9; ++i) {
    if (kLabel[i] == 0) continue;
    if (fields[i].size() <= kLabel[i]) {
      LogRefusal("prnFileInfo field " + std::to_string(i + 1) + " has no value behind its label");
      return 1;
    }
    value[i] = fields[i].substr(kLabel[i]);
  }
  std::int32_t first = 0, pages = 0;
  if (!ToInt32(value[0], &first) || first == 0) {
    LogRefusal("prnFileInfo first value is not a non-zero number");
    return 1;
  }
  // The copies of each page, within the print road's bound.
  if (!nsdk::CopiesAllowed(first)) {
    LogRefusal("prnFileInfo CopyCount: " + nsdk::CopiesRefusal(first));
    return 1;
  }
  if (!ToInt32(value[1], &pages) || pages < 1) {
    LogRefusal("prnFileInfo page count is not a number of at least 1");
    return 1;
  }
  double pic1 = 0, pic2 = 0;
  if (!PointsToTenthMm(value[4], &param->iSizeB) || !PointsToTenthMm(value[5], &param->iSizeA)) {
    LogRefusal("prnFileInfo paper size is not a number that fits");
    return 1;
  }
  if (!ToDecimal(value[6], &pic1) || !TruncToInt32(pic1, &param->iPictureVal1) || !ToDecimal(value[7], &pic2) ||
      !TruncToInt32(pic2, &param->iPictureVal2)) {
    LogRefusal("prnFileInfo picture value is not a number that fits");
    return 1;
  }
  if (!ToInt32(value[8], &param->iResolutionVal)) {
    LogRefusal("prnFileInfo resolution is not a number that fits");
    return 1;
  }
  std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    LogRefusal("prnFileInfo has no page file path");
    return 1;
  }
  std::string base = text.substr(slash);
  if (base.size() > kMaxPathText) {
    LogRefusal("prnFileInfo page file path longer than 511 characters");
    return 1;
  }
  // No ".." part: the pages are where the base path says, not above it.
  for (std::size_t start = 0; start < base.size();) {
    std::size_t end = base.find('/', start);
    if (end == std::string::npos) end = base.size();
    if (base.compare(start, end - start, "..") == 0) {
      LogRefusal("prnFileInfo page file path has a \"..\" part");
      return 1;
    }
    start = end + 1;
  }
  param->iFirstValue = first;
  param->iPageCount = pages;
  std::memcpy(param->szBasePath, base.c_str(), base.size() + 1);
  return 0;
}

int Get_SDKParam_FromMargin(const char* margin, SDKParam* param) {
  if (!param) return 1;
  std::int32_t value = kDefaultMargin;
  if (margin) {
    std::string s(margin);
    if (!AllDigits(s) || s.size() > 4 || std::atoi(s.c_str()) > kMaxMargin) {
      LogRefusal("NVSFullBleedMargin is not a decimal from 0 to 1000");
      return 1;
    }
    value = std::atoi(s.c_str());
  }
  for (auto& m : param->aiMargin) m = value;
  return 0;
}

int Get_SDKParam_FromCupsOption(const char* cupsOption, SDKParam* param) {
  if (!cupsOption || !param) return 1;
  const qx770::printfilter::JobOptions options = qx770::printfilter::ReadJobOptions(cupsOption);

  if (options.paperType) {
    std::int32_t firstNo = 0, secondNo = 0;
    if (!options.PaperTypeNumbers(&firstNo, &secondNo)) {
      LogRefusal("NVSPaperType is not two numbers joined by \"-\"");
      return 1;
    }
    param->iPaperTypeFirst = firstNo;
    param->iPaperTypeSecond = secondNo;
  } else {
    param->iPaperTypeFirst = 2;
    param->iPaperTypeSecond = 1;
  }

  if (options.CustomSize()) {
    param->iLayoutMode = options.border == "AutoExpand" ? 2 : 1;
    param->iBleedMode = 1;
  } else if (options.SizeHas(".FullBleedRet")) {
    param->iLayoutMode = 1;
    param->iBleedMode = 2;
    param->iSizeA -= param->aiMargin[2] + param->aiMargin[3];
    param->iSizeB -= param->aiMargin[0] + param->aiMargin[1];
  } else if (options.SizeHas(".FullBleedAE")) {
    param->iLayoutMode = 1;
    param->iBleedMode = 1;
  } else {
    param->iLayoutMode = 2;
    param->iBleedMode = 1;
  }
  if (param->iSizeA <= 0 || param->iSizeB <= 0) {
    LogRefusal("paper size not positive after the margins");
    return 1;
  }

  param->iQuality = (!options.quality || options.quality->find("NormalQuality") != std::string::npos) ? 1 : 2;
  param->iResConvert = (!options.resConvert || options.resConvert->find("BiSpline") != std::string::npos) ? 1 : 2;
  return 0;
}

bool DeviceUriSerial(const std::string& uri, std::string* serial) {
  std::size_t q = uri.find('?');
  if (q == std::string::npos) return false;
  for (std::size_t start = q + 1; start <= uri.size();) {
    std::size_t end = uri.find('&', start);
    if (end == std::string::npos) end = uri.size();
    if (uri.compare(start, 7, "serial=") == 0 && end - start > 7) {
      *serial = uri.substr(start + 7, end - start - 7);
      return serial->size() < kSerialBufferSize;
    }
    start = end + 1;
  }
  return false;
}

int Get_SDKParam_FromDeviceURI(const char* deviceUri, SDKParam* param) {
  if (!deviceUri || !param) return 1;
  std::string serial;
  if (DeviceUriSerial(deviceUri, &serial)) {
    std::memcpy(param->szSerial, serial.c_str(), serial.size() + 1);
    return 0;
  }
  LogRefusal("device URI names no serial number");
  return 1;
}

std::vector<std::string> SpoolRoots() {
  return {nsdk::names::Path(nsdk::names::kSpoolDir), nsdk::names::Path(nsdk::names::kBackendSpoolDir)};
}

int Check_SDK_PageFiles(SDKParam* param, PageFileCheck* checks) {
  if (!param || !checks) return 1;
  param->iPageFolderFd = -1;
  param->pPages = nullptr;
  // Only pages below a spool folder, where the print queues put them, and
  // only as this process's user (the peer's) could reach them.
  const std::string base = param->szBasePath;
  const std::vector<std::string> roots = SpoolRoots();
  bool below = false;
  for (const std::string& root : roots) {
    const std::string spool = root + "/";
    below = below || (base.compare(0, spool.size(), spool) == 0 && base.size() > spool.size());
  }
  if (!below) {
    LogRefusal("page files not below the spool folders " + roots[0] + " and " + roots[1] + ": " + base);
    return 1;
  }
  std::size_t slash = base.rfind('/');
  std::string why;
  int folder = OpenFolderNoLinks(base.substr(0, slash), &why);
  if (folder < 0) {
    LogRefusal("page folder refused: " + why);
    return 1;
  }
  std::string prefix = base.substr(slash + 1);
  std::memcpy(param->szPagePrefix, prefix.c_str(), prefix.size() + 1);
  param->iPageFolderFd = folder;
  const uid_t user = ::geteuid();
  for (int page = 1; page <= param->iPageCount; ++page) {
    char name[kMaxPathText + 1];
    if (!PageFileName(param, page, name)) {
      LogRefusal("page file name longer than 511 characters");
      Close_SDK_PageFolder(param);
      return 1;
    }
    struct stat st {};
    int fd = OpenPage(param, page, &st);
    if (fd < 0) {
      LogRefusal(std::string("page file missing, a link, not a regular file or not readable by uid ") +
                 std::to_string(user) + ": " + name);
      Close_SDK_PageFolder(param);
      return 1;
    }
    ::close(fd);
    if (st.st_uid != user) {
      LogRefusal(std::string("page file not owned by uid ") + std::to_string(user) + ": " + name);
      Close_SDK_PageFolder(param);
      return 1;
    }
    if (st.st_size <= 0 || static_cast<unsigned long long>(st.st_size) > UINT32_MAX) {
      LogRefusal(std::string("page file empty or too large: ") + name);
      Close_SDK_PageFolder(param);
      return 1;
    }
    checks[page - 1].dev = st.st_dev;
    checks[page - 1].ino = st.st_ino;
  }
  param->pPages = checks;
  return 0;
}

void Close_SDK_PageFolder(SDKParam* param) {
  if (!param || param->iPageFolderFd < 0) return;
  ::close(param->iPageFolderFd);
  param->iPageFolderFd = -1;
  param->pPages = nullptr;
}

bool ClientLibraryPath(std::string* path, std::string* why) {
  std::string value;
  std::string ini = nsdk::names::InstallFile("ModulePath.INI");
  GetIniString(ini.c_str(), "Library", "Path", "", &value);
  if (value.empty()) {
    *why = "no client library path in " + ini;
    return false;
  }
  if (value[0] != '/') {
    *why = "client library path is not absolute: " + value;
    return false;
  }
  for (std::size_t start = 1; start < value.size();) {
    std::size_t end = value.find('/', start);
    if (end == std::string::npos) end = value.size();
    std::string part = value.substr(start, end - start);
    if (part == "." || part == "..") {
      *why = "client library path has a \".\" or \"..\" part: " + value;
      return false;
    }
    start = end + 1;
  }
  std::string placed = nsdk::names::Path(value);
  struct stat st {};
  if (::stat(placed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "client library is not a regular file: " + placed;
    return false;
  }
  *path = placed;
  return true;
}

int Get_SDK_LibraryPath(std::string* path) {
  std::string why;
  if (ClientLibraryPath(path, &why)) return 0;
  LogRefusal(why);
  return 1;
}

// The entry points are looked up by name, so nothing but these checks ties
// their types to the library's own declarations.
#define NVSD_SAME_AS_LIBRARY(name) \
  static_assert(std::is_same_v<PFN_##name, decltype(&::name)>, #name " differs from the client library's header")
NVSD_SAME_AS_LIBRARY(vqsOpenSdk);
NVSD_SAME_AS_LIBRARY(vqsCloseSdk);
NVSD_SAME_AS_LIBRARY(vqsGetRegistPrinterList);
NVSD_SAME_AS_LIBRARY(vqsOpenPrinterForDriver);
NVSD_SAME_AS_LIBRARY(vqsClosePrinterForDriver);
NVSD_SAME_AS_LIBRARY(vqsStartOrder);
NVSD_SAME_AS_LIBRARY(vqsEndOrder);
NVSD_SAME_AS_LIBRARY(vqsConvertPictureSizeForDriver);
NVSD_SAME_AS_LIBRARY(vqsStartPrintForDriver);
NVSD_SAME_AS_LIBRARY(vqsGetPrinerSerialNo);
#undef NVSD_SAME_AS_LIBRARY

int Get_SDK_FunctionPtrFromDll(SDK_FunctionPtr* functions, void* library) {
  if (!functions || !library) return 1;
  int missing = 0;
  auto look = [&](auto* slot, const char* name) {
    void* sym = ::dlsym(library, name);
    if (!sym) {
      ::syslog(LOG_ERR, "nvsd: client library has no entry point %s", name);
      ++missing;
    }
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(sym);
  };
  look(&functions->vqsOpenSdk, "vqsOpenSdk");
  look(&functions->vqsCloseSdk, "vqsCloseSdk");
  look(&functions->vqsGetRegistPrinterList, "vqsGetRegistPrinterList");
  look(&functions->vqsOpenPrinterForDriver, "vqsOpenPrinterForDriver");
  look(&functions->vqsClosePrinterForDriver, "vqsClosePrinterForDriver");
  look(&functions->vqsStartOrder, "vqsStartOrder");
  look(&functions->vqsEndOrder, "vqsEndOrder");
  look(&functions->vqsConvertPictureSizeForDriver, "vqsConvertPictureSizeForDriver");
  look(&functions->vqsStartPrintForDriver, "vqsStartPrintForDriver");
  look(&functions->vqsGetPrinerSerialNo, "vqsGetPrinerSerialNo");
  return missing == 0 ? 0 : 1;
}

namespace {

// Steps 2-4: the registered printer whose serial number is the one the
// device URI names, read from the printer list (its serial cut at 64
// characters, as the printer's own serial call gives it): the printer is
// not opened to be asked, so the job takes a host of that printer alone,
// never one of another printer whose hosts other clients may hold. 0 and
// *chosen, or the result to return.
int ChoosePrinter(SDKParam* param, SDK_FunctionPtr* fn, std::uint32_t* chosen) {
  std::uint32_t size = 0;
  int r = fn->vqsGetRegistPrinterList(nullptr, &size);
  if (r != 0) {
    LogCallFailure("vqsGetRegistPrinterList", r);
    return r;
  }
  if (size == 0) {
    LogRefusal("no registered printer");
    return 1;
  }
  std::vector<unsigned char> list;
  try {
    list.assign(size, 0);
  } catch (const std::bad_alloc&) {
    LogRefusal("cannot allocate the printer list");
    return 1;
  }
  r = fn->vqsGetRegistPrinterList(list.data(), &size);
  if (r != 0) {
    LogCallFailure("vqsGetRegistPrinterList", r);
    return r;
  }
  // The library may report a smaller list the second time; never read past
  // what was allocated.
  std::size_t entries = std::min<std::size_t>(size, list.size()) / kPrinterListEntrySize;
  if (entries == 0) {
    LogRefusal("printer list shorter than one entry");
    return 1;
  }
  for (std::size_t i = 0; i < entries; ++i) {
    const unsigned char* e = list.data() + i * kPrinterListEntrySize;
    std::uint32_t id = static_cast<std::uint32_t>(e[0]) | (static_cast<std::uint32_t>(e[1]) << 8) |
                       (static_cast<std::uint32_t>(e[2]) << 16) | (static_cast<std::uint32_t>(e[3]) << 24);
    const char* text = reinterpret_cast<const char*>(e + offsetof(VQS_RegistPrinter, serial));
    const std::string serial(text, ::strnlen(text, kSerialBufferSize - 1));
    if (!serial.empty() && serial == param->szSerial) {
      *chosen = id;
      return 0;
    }
  }
  LogRefusal(std::string("no registered printer has the serial number ") + param->szSerial);
  return 1;
}

// Opens the chosen printer as the print driver, and checks on the
// open handle that it is still the printer of the serial number (the list
// may have changed since it was read). 0 and *handle, or the result to
// return (nothing left open).
int OpenChosenPrinter(SDKParam* param, SDK_FunctionPtr* fn, std::uint32_t printerId, std::uint32_t* handle) {
  int r = fn->vqsOpenPrinterForDriver(printerId, handle, 0, 0);
  if (r != 0) {
    LogCallFailure("vqsOpenPrinterForDriver", r);
    return r;
  }
  char serial[kSerialBufferSize];
  std::memset(serial, 0, sizeof serial);
  r = fn->vqsGetPrinerSerialNo(*handle, serial);
  serial[kSerialBufferSize - 1] = '\0';
  if (r == 0 && std::strcmp(serial, param->szSerial) == 0) return 0;
  if (r != 0) LogCallFailure("vqsGetPrinerSerialNo", r);
  else LogRefusal(std::string("the printer opened no longer has the serial number ") + param->szSerial);
  const int rc = fn->vqsClosePrinterForDriver(*handle);
  if (rc != 0) LogCallFailure("vqsClosePrinterForDriver", rc);
  *handle = 0;
  return r != 0 ? r : 1;
}

// Step 7 for one page. 0, or the result that ends the order; *convertFailure
// gets a failed conversion's result when the page is skipped.
int PrintPage(SDKParam* param, SDK_FunctionPtr* fn, std::uint32_t handle, std::uint32_t orderId, int page,
              int* convertFailure) {
  VQS_Picture picture;
  std::memset(&picture, 0, sizeof picture);
  const VQS_Margins margins{param->aiMargin[0], param->aiMargin[1], param->aiMargin[2], param->aiMargin[3]};
  char name[kMaxPathText + 1];
  if (!PageFileName(param, page, name)) {
    LogRefusal("page file name longer than 511 characters");
    return 1;
  }
  const PageFileCheck* check = param->pPages ? &param->pPages[page - 1] : nullptr;

  int r = fn->vqsConvertPictureSizeForDriver(handle, param->iSizeA, param->iSizeB, param->iLayoutMode,
                                             param->iBleedMode, param->iResolutionVal, margins, &picture);
  if (r != 0) {
    LogCallFailure("vqsConvertPictureSizeForDriver", r);
    // Only the file that was checked goes, from the folder it was checked
    // in, never what took its name since; and only as the peer could
    // remove it (this process runs with the peer's rights).
    if (check) {
      std::string leaf = std::string(param->szPagePrefix) + std::to_string(page) + ".raw";
      struct stat st {};
      if (::fstatat(param->iPageFolderFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          SamePage(st, *check))
        ::unlinkat(param->iPageFolderFd, leaf.c_str(), 0);
    }
    *convertFailure = r;
    return 0;
  }
  // The only two words of the record that nvsd writes: little-endian at
  // offsets 32 and 36, whatever the record's layout around them.
  unsigned char* record = reinterpret_cast<unsigned char*>(&picture);
  for (int i = 0; i < 4; ++i) {
    record[32 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(param->iPictureVal1) >> (8 * i));
    record[36 + i] = static_cast<unsigned char>(static_cast<std::uint32_t>(param->iPictureVal2) >> (8 * i));
  }
  struct stat st {};
  int fd = check ? OpenPage(param, page, &st) : -1;
  if (fd >= 0) ::close(fd);
  if (fd < 0 || !SamePage(st, *check) || st.st_size <= 0 ||
      static_cast<unsigned long long>(st.st_size) > UINT32_MAX) {
    LogRefusal(std::string("page file changed or gone: ") + name);
    return 1;
  }
  param->uiPageFileSize = static_cast<std::uint32_t>(st.st_size);
  std::uint32_t printId = 0;
  const SDKFixedParam& f = param->fixed;
  r = fn->vqsStartPrintForDriver(handle, orderId, f.iPrintArg3, param->uiPageFileSize, name, f.iPrintArg6, &picture,
                                 f.iPrintArg8, param->iFirstValue, param->iPaperTypeSecond, param->iPaperTypeFirst,
                                 f.iPrintArg12, f.iPrintArg13, param->iQuality, f.iPrintArg15, nullptr,
                                 f.iPrintArg17, &printId, nullptr, f.iPrintArg20, f.iPrintArg21, param->iResConvert,
                                 param->iLayoutMode, param->iBleedMode);
  if (r != 0) LogCallFailure("vqsStartPrintForDriver", r);
  else param->uiLastPrintId = printId;
  return r;
}

}  // namespace

int SDK_PrintProcess(SDKParam* param, SDK_FunctionPtr* fn) {
  if (!param || !fn) return 1;
  int r = fn->vqsOpenSdk();
  if (r != 0) {
    LogCallFailure("vqsOpenSdk", r);
    return r;
  }
  std::uint32_t printerId = 0;
  r = ChoosePrinter(param, fn, &printerId);
  if (r != 0) {
    fn->vqsCloseSdk();
    return r;
  }
  std::uint32_t handle = 0;
  r = OpenChosenPrinter(param, fn, printerId, &handle);
  if (r != 0) {
    fn->vqsCloseSdk();
    return r;
  }
  int carried = 0;
  int endResult = 0;
  std::uint32_t orderId = 0;
  r = fn->vqsStartOrder(handle, &orderId, 0);
  if (r != 0) {
    LogCallFailure("vqsStartOrder", r);
    carried = r;
  } else {
    param->uiPrinterHandle = handle;
    param->uiOrderId = orderId;
    if (param->iHandOverMarkFd >= 0) {
      char line[64];
      const int n = std::snprintf(line, sizeof line, "order %u %u\n", handle, orderId);
      if (n <= 0 || ::pwrite(param->iHandOverMarkFd, line, static_cast<std::size_t>(n), 0) != n) {
        // A sender that cannot learn the order would not know whether to
        // hand the job over again: nothing of it is queued.
        LogRefusal("the hand-over mark cannot be written");
        carried = 1;
      }
    }
    int convertFailure = 0;
    for (int page = 1; page <= param->iPageCount && carried == 0; ++page) {
      int failure = 0;
      carried = PrintPage(param, fn, handle, orderId, page, &failure);
      // The first failed conversion is the message's result, even when later
      // pages print.
      if (failure != 0 && convertFailure == 0) convertFailure = failure;
    }
    endResult = fn->vqsEndOrder(handle, orderId);
    if (endResult != 0) LogCallFailure("vqsEndOrder", endResult);
    if (convertFailure != 0) carried = convertFailure;  // it came before any other failure
  }
  int closeResult = fn->vqsClosePrinterForDriver(handle);
  if (closeResult != 0) LogCallFailure("vqsClosePrinterForDriver", closeResult);
  fn->vqsCloseSdk();
  if (carried != 0) return carried;
  if (endResult != 0) return endResult;
  return closeResult;
}
