// Read-only access to the print server's status store.
#pragma once

#include <cstdint>

#include "vqs.h"

namespace vqs::detail {

inline constexpr unsigned int kStorePrinters = 16;

// Copies the printer records 1-16 (records[0] is printer 1) under the
// store's lock: VQS_OK, VQS_E_NO_SERVER when there is no store (the server
// has never run or has removed it), VQS_E_STORE when it cannot be read.
int ReadPrinterRecords(VQS_PrinterRecord records[kStorePrinters]);
// Copies the hold of printer 1-16 the same way.
int ReadPrinterHold(std::uint32_t printerNo, VQS_PrinterHold* hold);
int ReadPrinterHosts(std::uint32_t printerNo, VQS_PrinterHosts* hosts);

}  // namespace vqs::detail
