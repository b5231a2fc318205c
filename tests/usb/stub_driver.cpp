// Stand-in driver libraries for the cases the simulated printer cannot show:
//  - built with STUB_OPEN_ONLY: a library that has NUsbOpen and nothing else;
//  - otherwise: a printer that floods the bulk-in pipe (every read is full
//    and no end mark ever comes), optionally reporting more bytes than asked.
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {

__attribute__((visibility("default"))) uint32_t NUsbOpen(const char* path, void** handle) {
  if (!path || !handle) return 1;
  *handle = reinterpret_cast<void*>(uintptr_t{0x5151});
  return 0;
}

#ifndef STUB_OPEN_ONLY
static std::vector<unsigned long> g_asks;
static int g_lie = 0;

__attribute__((visibility("default"))) bool NUsbClose(void** handle) {
  if (!handle) return false;
  *handle = nullptr;
  return true;
}

__attribute__((visibility("default"))) uint32_t NUsbBulkInXfer(void*, unsigned char* buffer, unsigned long capacity,
                                                               uint32_t, unsigned long* received) {
  g_asks.push_back(capacity);
  std::memset(buffer, 'x', capacity);
  *received = g_lie ? capacity + 100 : capacity;
  return 0;
}

// Test hooks.
__attribute__((visibility("default"))) void StubReset(int lie) {
  g_asks.clear();
  g_lie = lie;
}
__attribute__((visibility("default"))) unsigned long StubAskCount() { return g_asks.size(); }
__attribute__((visibility("default"))) unsigned long StubAsk(unsigned long i) {
  return i < g_asks.size() ? g_asks[i] : 0;
}
#endif
}
