// A stand-in of the job side's door for the pipeline's tests: every call is
// recorded, in order, for the test to read back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CPrintInfo.h"
#include "SdkJobImageProcAPI.h"

namespace qx770::test {

struct JobApiCall {
  std::string op;  // "ErrorNotify", "SendMCRedy", ...
  bool withPrint = false;
  std::uint32_t hPrinter = 0, orderId = 0, printID = 0;
  std::uint32_t value = 0;  // the code, quality value or handle passed
};

// The calls made so far (all door objects of the process together).
std::vector<JobApiCall> JobApiCalls();
void ClearJobApiCalls();
// A print that GetEnablePrintItem hands out (answer 1) at its next call;
// with none queued it answers 0.
void QueueDoorPrint(const CPrintInfo& print);

}  // namespace qx770::test
