// libOstrel's patch and decision files. The first input byte picks the
// reader (even: patch file, odd: decision file), the second the number of
// rows expected; the rest is the file. Each reader gives 0 with exactly the
// expected rows, or one of its refusal codes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CalibLIbFunctions.h"
#include "fuzz_support.h"
#include "nsdk_names.h"

using qx770::fuzz::Check;
using namespace ostrel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx770::fuzz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 65536) return -1;
  const bool decision = data[0] & 1;
  const int32_t expected = data[1];
  const std::string path = qx770::fuzz::Root() + (decision ? "/decision.csv" : "/patch.csv");
  qx770::fuzz::WriteFile(path, data + 2, size - 2);
  if (decision) {
    std::vector<DecisionVal> rows;
    int rc = readDecisionCSV(expected, path.c_str(), rows);
    Check(rc == 0 || rc == -1 || rc == -3);
    if (rc == 0) Check(rows.size() == static_cast<std::size_t>(expected));
  } else {
    std::vector<CMYKData> rows;
    int rc = readLabCSV(expected, path.c_str(), rows);
    Check(rc == 0 || rc == -1 || rc == -3 || rc == -4);
    if (rc == 0) {
      Check(rows.size() == static_cast<std::size_t>(expected));
      for (const auto& row : rows)
        for (const auto& rgb : row.rgb) Check(rgb.r <= 65535 && rgb.g <= 65535 && rgb.b <= 65535);
    }
  }
  return 0;
}
