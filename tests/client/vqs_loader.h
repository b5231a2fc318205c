// The client library loaded by dlopen from an absolute path, as its users
// (the print-path service) load it, with every entry point looked up.
#pragma once

#include <dlfcn.h>

#include <string>

#include "vqs.h"

namespace qx770::test {

// Binds the client library at run time, so a program using it need not link against it. One list
// of names, VQS_ENTRIES, is expanded twice: first into a typed pointer for each entry point, then
// in Load into its lookup. The pointers may be called only after Load has returned true and before
// Unload.
struct VqsLibrary {
// Takes the type from the declaration in vqs.h without needing the symbol: OpenSdk becomes a
// pointer of the type of &::vqsOpenSdk.
#define VQS_ENTRY(name) decltype(&::vqs##name) name = nullptr;
#define VQS_ENTRIES(X)                                                                                          \
  X(OpenSdk) X(CloseSdk) X(SetTimeout) X(GetLastReply) X(GetRegistPrinterList) X(GetPrinterInfo) X(OpenPrinter) \
  X(ClosePrinter) X(CheckClose) X(CheckOrder) X(StartOrder) X(EndOrder) X(StartPrint) X(GetPrintStatus)        \
  X(ChangePriority) X(SortRequest) X(PreparePrint) X(WaitNotice) X(WaitOrder) X(OpenPrinterForDriver)          \
  X(ClosePrinterForDriver) X(GetPrinerSerialNo) X(ConvertPictureSizeForDriver) X(StartPrintForDriver)         \
  X(ClearEvent) X(Cancel) X(PrintControl) X(SetDate) X(GetDate) X(SetPaperLeft) X(SetDetail)                   \
  X(StartMaintenanceMode) X(EndMaintenanceMode) X(StartMaintenance) X(EndMaintenance) X(SendPjlCommand)        \
  X(SendPjlFile) X(SendPrinterCommand) X(FollowOrder)
  VQS_ENTRIES(VQS_ENTRY)
#undef VQS_ENTRY

  void* handle = nullptr;
  std::string error;

  VqsLibrary() = default;
  // A copy would close the same handle a second time.
  VqsLibrary(const VqsLibrary&) = delete;
  VqsLibrary& operator=(const VqsLibrary&) = delete;
  ~VqsLibrary() { Unload(); }

  // RTLD_NOW makes unresolved functions fail here, not at their first call. If an entry is
  // missing, the handle stays open until Unload or the destructor.
  bool Load(const std::string& path) {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      error = ::dlerror();
      return false;
    }
#define VQS_LOOKUP(name)                                                          \
  name = reinterpret_cast<decltype(name)>(::dlsym(handle, "vqs" #name));          \
  if (!name) {                                                                    \
    error = "missing vqs" #name;                                                  \
    return false;                                                                 \
  }
    VQS_ENTRIES(VQS_LOOKUP)
#undef VQS_LOOKUP
    return true;
  }
  void Unload() {
    if (handle) ::dlclose(handle);
    handle = nullptr;
  }
#undef VQS_ENTRIES
};

}  // namespace qx770::test
