// The localised message table as the server loads it: a UTF-16LE file,
// converted to UTF-8 and read as an INI text, then looked up by event code.
// Every input, whether it converts or not, must load or be refused cleanly,
// and every look-up must answer.
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SdkMainMessageTbl.h"
#include "fuzz_support.h"
#include "nsdk_names.h"

using qx770::fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx770::fuzz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 32768) return -1;
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string utf8, error;
  const bool converted = SdkMainMessageTbl::ConvertUtf16LeToUtf8(in, utf8, error);
  Check(converted || !error.empty());
  // A whole text converts: an odd byte count is a cut-off character.
  if (size % 2 != 0) Check(!converted);

  // Whatever language the process finds, the table it picks is this one.
  for (const char* name : {"MESSAGE_JA.tbl", "MESSAGE_EN.tbl", "MESSAGE_OTHER.tbl"})
    qx770::fuzz::WriteFile(nsdk::names::InstallFile(name), data, size);
  SdkMainMessageTbl table;
  if (!converted) Check(!table.GetInitFlag());
  if (!table.GetInitFlag()) return 0;

  boost::property_tree::ptree tree;
  boost::property_tree::read_ini(table.Utf8Path(), tree);
  int looked = 0;
  for (const auto& section : tree) {
    if (++looked > 64) break;
    char* end = nullptr;
    unsigned long code = std::strtoul(section.first.c_str(), &end, 16);
    if (end == section.first.c_str() || code > 0xFFFFFFFFul) continue;
    const unsigned int c = static_cast<unsigned int>(code);
    (void)table.CheckErrSection(c);
    (void)table.GetErrLevel(c);
    (void)table.GetButtons(c);
    (void)table.GetErrDisplay(c);
    (void)table.IsNeedForEventClear(c);
    (void)table.IsNeedReSendEvent(c);
  }
  return 0;
}
