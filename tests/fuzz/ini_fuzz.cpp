// The INI files the server reads (QX770.INI, PRINTERS.INI, PaperDefine.ini,
// ErrorSuppressDef.ini) through their readers: the typed look-ups of every
// key the file holds, the halftone-type search over the paper definitions,
// and the suppression rows of every event section. A broken file must give
// defaults or a refusal, never a crash.
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "SdkMainCommon.h"
#include "fuzz_support.h"
#include "nsdk_names.h"

using qx770::fuzz::Check;

namespace {

// The sections and keys a plain INI reading finds (none when it refuses
// the text); at most 64 of each.
std::vector<std::pair<std::string, std::string>> Keys(const std::uint8_t* data, std::size_t size) {
  std::vector<std::pair<std::string, std::string>> keys;
  boost::property_tree::ptree tree;
  try {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    boost::property_tree::ini_parser::read_ini(in, tree);
  } catch (const std::exception&) {
    return keys;
  }
  for (const auto& section : tree) {
    if (keys.size() >= 64) break;
    if (section.second.empty()) keys.emplace_back(std::string(), section.first);
    for (const auto& key : section.second) {
      if (keys.size() >= 64) break;
      keys.emplace_back(section.first, key.first);
    }
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx770::fuzz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return -1;
  const std::string settings = nsdk::names::InstallFile("QX770.INI");
  qx770::fuzz::WriteFile(settings, data, size);
  const auto keys = Keys(data, size);

  CommonUtility ini;
  const bool loaded = ini.Initialize(settings.c_str());
  for (const auto& [section, key] : keys) {
    (void)ini.GetStrIniFileValue(section.c_str(), key.c_str());
    (void)ini.GetIntIniFileValue(section.c_str(), key.c_str());
    (void)ini.GetDoubleIniFileValue(section.c_str(), key.c_str());
  }
  // A file the plain reading accepts is loaded by the reader too.
  if (!keys.empty()) Check(loaded);

  // The same text as the paper definitions (the section count is bounded).
  qx770::fuzz::WriteFile(nsdk::names::InstallFile("PaperDefine.ini"), data, size);
  unsigned int htType = 0;
  (void)ini.loadHTType(1, 1000, 1000, 0, size > 0 ? data[0] : 0, &htType);

  // The same text as the suppression definitions: every section named by a
  // hexadecimal event code gives at most four rows of ten codes.
  qx770::fuzz::WriteFile(nsdk::names::InstallFile("ErrorSuppressDef.ini"), data, size);
  SdkMainCommon common;
  common.ReadErrorSuppressDef();
  for (const auto& [section, key] : keys) {
    if (section.empty()) continue;
    char* end = nullptr;
    unsigned long code = std::strtoul(section.c_str(), &end, 16);
    if (end == section.c_str() || code > 0xFFFFFFFFul) continue;
    unsigned int rows[4][10];
    Check(common.GetSuppressCondErrorCodes(static_cast<unsigned int>(code), rows) <= 4);
  }
  return 0;
}
