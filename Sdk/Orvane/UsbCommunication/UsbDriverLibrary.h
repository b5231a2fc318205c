// The process-wide handle of the USB driver library libHarrowin.
//
// The process main thread loads the library once at start-up from the
// installation folder's "IOModules" folder; every entry point is looked up by
// name in this handle on each call. A null handle (loading failed) makes every
// look-up find nothing.
#pragma once

#include <string>

extern void* g_usbHndlDLL;

namespace orvane::usb {

// "IOModules/libHarrowin.dylib" below the installation folder.
std::string UsbDriverLibraryPath();

// Loads the library by absolute path with lazy binding into g_usbHndlDLL;
// false (logged) when it cannot be loaded, and the handle stays null.
bool LoadUsbDriverLibrary();
// Loads the library from a given absolute path (tests, tools).
bool LoadUsbDriverLibraryFrom(const std::string& absolutePath);

// Looks an entry point up by name in g_usbHndlDLL; null when the library is
// not loaded or has no such entry point.
void* LookupUsbEntry(const char* name);

}  // namespace orvane::usb
