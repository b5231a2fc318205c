// The printer's answers to the server's own PJL files, as the server reads a
// result file: the hexadecimal RESULT="..." form decoded, then the
// print-engine version, serial number and ink-reading parsers on the
// decoded text (and on the answer as it came, when it was not encoded).
// Whatever the answer, the decoded text lies inside its buffer and every
// parser answers without reading past the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "CPrinterOpenInformation.h"
#include "SdkMainCommon.h"
#include "SdkMainDefine.h"
#include "SdkMainMessageReceive.h"
#include "fuzz_support.h"
#include "nsdk_names.h"
#include "nsdk_store.h"

using qx770::fuzz::Check;

namespace {

// The main side the parsers write into: the status store, the printer
// slots and the device table, made once.
struct MainSide {
  std::mutex records;
  std::unique_ptr<CPrinterOpenInformation[]> slots = std::make_unique<CPrinterOpenInformation[]>(kPrinterMax);
  std::unique_ptr<DeviceInfo[]> devices = std::make_unique<DeviceInfo[]>(kPrinterMax);
  strIniFileInfo settings{};
  std::unique_ptr<SdkMainMessageReceive> receive;
};

MainSide* side = nullptr;

void WriteText(const char* name, const char* text) {
  qx770::fuzz::WriteFile(nsdk::names::InstallFile(name), reinterpret_cast<const std::uint8_t*>(text),
                         std::strlen(text));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx770::fuzz::Root();
  WriteText("QX770.INI", "[SDKMAIN]\nMESSAGE_TBL_PATH=/Library/Application Support/QUORVEX/QX770\n");
  WriteText("PRINTERS.INI", "[PRINTER01]\nDevName=PRN-1\n");
  WriteText("ErrorSuppressDef.ini", "");
  WriteText("ErrorTable.tbl.utf8", "[50210007]\nLevel=3\n");
  Check(nsdk::store::Create());
  std::atexit([] { nsdk::store::Remove(); });
  side = new MainSide;
  for (unsigned int n = 1; n <= kPrinterMax; ++n) side->slots[n - 1].Init(n, side->devices.get());
  SdkMainCommon::SetRecordMutex(&side->records);
  side->receive = std::make_unique<SdkMainMessageReceive>(&side->settings);
  side->receive->SetPrnInfoMutex(&side->records);
  // No main receiver runs in this process (Initialize says so); the parsers
  // send nothing.
  (void)side->receive->Initialize(side->slots.get(), side->devices.get());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return -1;
  // Buffers of exactly the sizes the server gives them: the answer as read
  // (not terminated) and the decoded text one byte longer.
  std::vector<char> raw(data, data + size);
  std::vector<char> text(size + 1, 'x');
  SdkMainMessageReceive::NtPjlfrsConvertData(size, raw.data(), text.data());
  Check(std::memchr(text.data(), '\0', text.size()) != nullptr);

  SdkMainMessageReceive& r = *side->receive;
  const bool version = r.NtPjlfrsPeVer(1, text.data());
  const bool serial = r.NtPjlfrsPeSerialNo(1, text.data());
  if (!version && !serial) (void)r.NtPjlfrsReadInk(1, text.data());
  // The same parsers on the answer itself, terminated at its end.
  std::vector<char> plain(data, data + size);
  plain.push_back('\0');
  (void)r.NtPjlfrsPeVer(2, plain.data());
  (void)r.NtPjlfrsPeSerialNo(2, plain.data());
  (void)r.NtPjlfrsReadInk(2, plain.data());
  return 0;
}
