// The printer's IEEE-1284 device ID as the state monitor reads it: the keys
// are parsed from a text that need not be terminated, and the binary MC
// block behind "MC:" is used only when it lies inside the text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "SdkUsbCommStateMonitor.h"
#include "SdkUsbCommon.h"
#include "fuzz_support.h"

using qx770::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx770::fuzz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kDeviceIdSize) return -1;
  // A buffer of exactly the input's size: a read past the device ID is a
  // read past the buffer.
  std::vector<char> text(data, data + size);
  tag_PcMcRsGetDevId_Head head;
  long mc = SdkUsbCommStateMonitor::GetDataParam(text.data(), text.size(), &head);
  if (mc < 0) return 0;
  Check(static_cast<std::size_t>(mc) <= size);
  if (static_cast<std::size_t>(mc) + sizeof(tag_StatusCommon) > size) return 0;
  tag_StatusCommon status;
  std::memcpy(&status, text.data() + mc, sizeof status);
  SdkUsbCommStateMonitor::SetMcData(&status);
  tag_PcMcRsGetDevId_Head none{};
  tag_StatusCommon noStatus{};
  (void)SdkUsbCommStateMonitor::isChangePrinterStatus(none, noStatus, head, status);
  Check(!SdkUsbCommStateMonitor::isChangePrinterStatus(head, status, head, status));
  return 0;
}
