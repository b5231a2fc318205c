/*
 * Keeps one dlopen handle in a global for look-ups by name; a load overwrites it only on success,
 * so a failed load leaves the earlier value.
 */
#include "UsbDriverLibrary.h"

#include <dlfcn.h>

#include "nsdk_log.h"
#include "nsdk_names.h"

void* g_usbHndlDLL = nullptr;

namespace orvane::usb {

std::string UsbDriverLibraryPath() { return nsdk::names::InstallFile("IOModules/libHarrowin.dylib"); }

bool LoadUsbDriverLibraryFrom(const std::string& absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') {
    NSDK_LOGF(error, "driver library path is not absolute: %s", absolutePath.c_str());
    return false;
  }
  void* h = ::dlopen(absolutePath.c_str(), RTLD_LAZY);
  if (!h) {
    // dlerror clears its message when read and may give null, so it is called once and the result
    // tested before printing.
    const char* why = ::dlerror();
    NSDK_LOGF(error, "cannot load %s: %s", absolutePath.c_str(), why ? why : "unknown");
    return false;
  }
  g_usbHndlDLL = h;
  NSDK_LOGF(info, "loaded %s", absolutePath.c_str());
  return true;
}

bool LoadUsbDriverLibrary() { return LoadUsbDriverLibraryFrom(UsbDriverLibraryPath()); }

void* LookupUsbEntry(const char* name) {
  if (!g_usbHndlDLL || !name) return nullptr;
  return ::dlsym(g_usbHndlDLL, name);
}

}  // namespace orvane::usb
