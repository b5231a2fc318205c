// Every fixed system-wide name and path of the QX770 system is built here.
//
// QX770_ROOT=DIR places every absolute path below DIR, and
// QX770_IPC_PREFIX=P puts P in front of every shared-memory, semaphore and
// port-object name, so several complete systems (tests, the demo) can run
// side by side on one machine without touching the real folders.
#pragma once

#include <string>

namespace nsdk::names {

// Fixed defaults.
inline constexpr const char* kInstallDir = "/Library/Application Support/QUORVEX/QX770";
inline constexpr const char* kLogDir = "/Library/Logs/QUORVEX/QX770";
inline constexpr const char* kSnapshotDir = "/Library/Logs/QUORVEX/SNAPSHOT";
inline constexpr const char* kSharedInfo = "SDK_SHAREDINFO";
inline constexpr const char* kSharedInfoMutex = "NSDK_SHAREDINFO_MUTEX";
inline constexpr const char* kIpcMain = "NSDK_IPC_MAIN";
inline constexpr const char* kIpcJobFmt = "NSDK_IPC_JOB%x";
inline constexpr const char* kIpcUsbFmt = "NSDK_IPC_USB%x";
inline constexpr const char* kBandSemaphoreFmt = "/BAND_SEMAPHORE%02d";
// The print-path service's (nvsd's) service name; its socket is
// var/run/xpc/<name> below the root.
inline constexpr const char* kPrintPathService = "com.quorvex.qx770";
// The print queues' spools: the printing system's filter user's (a filter
// of that user's own makes its job folders there), and the queues'
// backend's (root's alone, as every folder above it up to the root, so that
// nobody else can move it or put a link in its place). The print-path
// service takes pages from below either.
inline constexpr const char* kSpoolDir = "/var/spool/qx770";
inline constexpr const char* kBackendSpoolDir = "/var/spool/qx770-backend";

// The value of QX770_ROOT ("" when unset), without a trailing slash.
std::string Root();
// The value of QX770_IPC_PREFIX ("" when unset).
std::string IpcPrefix();

// An absolute system path moved below the root: Path("/tmp/x") -> ROOT/tmp/x.
std::string Path(const std::string& absolute);

// A system path taken from a settings file (a folder or file named in
// QX770.INI): below the root, unless it already names a place there.
std::string ConfiguredPath(const std::string& path);

// The installation folder and the log folder, below the root.
std::string InstallDir();
std::string LogDir();
// The folder of the printers' snapshots, below the root.
std::string SnapshotDir();
// A file or folder inside the installation folder: InstallFile("QX770.INI").
std::string InstallFile(const std::string& relative);

// A shared-memory or port-object name with the prefix in front.
std::string Ipc(const std::string& name);
// A POSIX semaphore name ("/NAME"): the prefix goes after the leading slash.
std::string Semaphore(const std::string& name);

// Receiver names (unprefixed: the receiver and the port look-up add the
// prefix themselves) of the main thread and of printer n's job thread and USB
// communicator (the printer number is written in hexadecimal, n-1 based as
// the callers pass it).
std::string MainReceiverName();
std::string JobReceiverName(unsigned int index);
std::string UsbReceiverName(unsigned int index);
// "/BAND_SEMAPHORE%02d" for printer number n, with the prefix.
std::string BandSemaphoreName(unsigned int printerNo);

// Whether text from a device or a client may become part of a file name, a
// device URI or an argument: 1-31 characters of [A-Za-z0-9._-], neither "."
// nor "..".
bool IsSafeName(const std::string& text);

}  // namespace nsdk::names
