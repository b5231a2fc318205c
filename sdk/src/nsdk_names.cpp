/*
 * Builds the file paths and IPC names from constants plus two environment variables, one a root
 * folder and one a name prefix. Both variables are read again on each call, so a change to the
 * environment affects later names but not strings already handed out.
 */
#include "nsdk_names.h"

#include <cstdio>
#include <cstdlib>

namespace nsdk::names {

namespace {
std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}
std::string Formatted(const char* fmt, unsigned int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}
}  // namespace

std::string Root() {
  std::string r = Env("QX770_ROOT");
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // A root of "/" counts as none; otherwise "/x" would become "//x".
  if (r == "/") r.clear();
  return r;
}

std::string IpcPrefix() { return Env("QX770_IPC_PREFIX"); }

std::string Path(const std::string& absolute) {
  if (absolute.empty() || absolute[0] != '/') return absolute;
  return Root() + absolute;
}

std::string ConfiguredPath(const std::string& path) {
  const std::string root = Root();
  // Keeps the root from being added twice. The slash is part of the comparison, so root "/a" does
  // not match "/ab/c", which becomes "/a/ab/c".
  if (!root.empty() && path.compare(0, root.size() + 1, root + "/") == 0) return path;
  return Path(path);
}

std::string InstallDir() { return Path(kInstallDir); }
std::string LogDir() { return Path(kLogDir); }
std::string SnapshotDir() { return Path(kSnapshotDir); }
std::string InstallFile(const std::string& relative) { return InstallDir() + "/" + relative; }

std::string Ipc(const std::string& name) { return IpcPrefix() + name; }

std::string Semaphore(const std::string& name) {
  // The prefix goes behind the leading slash: with prefix "t_", both "/band" and "band" give
  // "/t_band".
  if (!name.empty() && name[0] == '/') return "/" + IpcPrefix() + name.substr(1);
  return "/" + IpcPrefix() + name;
}

std::string MainReceiverName() { return kIpcMain; }
std::string JobReceiverName(unsigned int index) { return Formatted(kIpcJobFmt, index); }
std::string UsbReceiverName(unsigned int index) { return Formatted(kIpcUsbFmt, index); }
std::string BandSemaphoreName(unsigned int printerNo) {
  return Semaphore(Formatted(kBandSemaphoreFmt, printerNo));
}

bool IsSafeName(const std::string& text) {
  // With '/' refused below, excluding "." and ".." leaves a single ordinary path component.
  if (text.empty() || text.size() > 31 || text == "." || text == "..") return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace nsdk::names
