// INI side of CommonUtility: loading one INI file, typed reads, the one
// integer writer; the halftone-type lookup; the error-table lookups and the
// two diagnostics.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <optional>
#include <sstream>

#include "CommonUtility.h"
#include "MacAPIfunc.h"
#include "common_utility_log.h"
#include "nsdk_names.h"

namespace pt = boost::property_tree;

extern char** environ;

namespace nsdk::detail {
bool LongBitIs64(std::FILE* out);
}

namespace {

// "section.key", or nullopt for a missing argument.
std::optional<pt::ptree::path_type> IniPath(const char* op, const char* section, const char* key) {
  if (!section || !key) {
    CU_LOG(error, op, "null section or key");
    return std::nullopt;
  }
  return pt::ptree::path_type(nsdk::log::Format("%s.%s", section, key), '.');
}

// Writes `data` to a new file beside `path` and renames it over `path`, so a
// failed write leaves the old file whole. Returns "" or the error text.
std::string ReplaceFile(const std::string& path, const std::string& data) {
  std::string dir = ".";
  std::string base = path;
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return "cannot create a temporary file in " + dir + ": " + std::strerror(errno);
  std::string err;
  ::fchmod(fd, 0644);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0 && err.empty()) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = std::string("write failed: ") + std::strerror(errno);
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (err.empty() && ::fsync(fd) != 0) err = std::string("fsync failed: ") + std::strerror(errno);
  if (::close(fd) != 0 && err.empty()) err = std::string("close failed: ") + std::strerror(errno);
  if (err.empty() && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = "rename to " + path + " failed: " + std::strerror(errno);
  if (!err.empty()) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

// ---- INI access --------------------------------------------------------------

bool CommonUtility::Initialize(const char* path) {
  m_ptIni.clear();
  m_szIniPath[0] = '\0';
  if (!path) {
    CU_LOG(error, "Initialize", "INIファイルが存在しない");
    return false;
  }
  try {
    struct stat st {};
    if (::stat(path, &st) != 0) {
      CU_LOG(error, "Initialize", "INIファイルが存在しない");
      return false;
    }
    // A pipe or device would block the reader; only files are settings.
    if (!S_ISREG(st.st_mode)) {
      CU_LOG(error, "Initialize", std::string(path) + " is not a regular file");
      return false;
    }
    pt::ptree tree;
    pt::ini_parser::read_ini(path, tree);
    m_ptIni.swap(tree);
    if (strcpy_s(m_szIniPath, sizeof m_szIniPath, path) != 0) {
      CU_LOG(error, "Initialize", "INIファイルパスコピーエラー");
      m_szIniPath[0] = '\0';
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    m_ptIni.clear();
    m_szIniPath[0] = '\0';
    CU_LOG(error, "Initialize", e.what());
    return false;
  }
}

std::string CommonUtility::GetStrIniFileValue(const char* section, const char* key) {
  try {
    auto p = IniPath("GetStrIniFileValue", section, key);
    if (!p) return {};
    return m_ptIni.get_optional<std::string>(*p).value_or(std::string());
  } catch (const std::exception& e) {
    CU_LOG(error, "GetStrIniFileValue", e.what());
    return {};
  }
}

int CommonUtility::GetIntIniFileValue(const char* section, const char* key) {
  try {
    auto p = IniPath("GetIntIniFileValue", section, key);
    if (!p) return 0;
    return m_ptIni.get_optional<int>(*p).value_or(0);
  } catch (const std::exception& e) {
    CU_LOG(error, "GetIntIniFileValue", e.what());
    return 0;
  }
}

double CommonUtility::GetDoubleIniFileValue(const char* section, const char* key) {
  try {
    auto p = IniPath("GetDoubleIniFileValue", section, key);
    if (!p) return 0.0;
    return m_ptIni.get_optional<double>(*p).value_or(0.0);
  } catch (const std::exception& e) {
    CU_LOG(error, "GetDoubleIniFileValue", e.what());
    return 0.0;
  }
}

bool CommonUtility::SetIntIniFileValue(const char* section, const char* key, int value) {
  try {
    auto p = IniPath("SetIntIniFileValue", section, key);
    if (!p) return false;
    m_ptIni.put(*p, value);
    if (m_szIniPath[0] == '\0') {
      CU_LOG(error, "SetIntIniFileValue", "no INI file loaded");
      return false;
    }
    std::ostringstream out;
    pt::ini_parser::write_ini(out, m_ptIni);
    std::string err = ReplaceFile(m_szIniPath, out.str());
    if (!err.empty()) {
      CU_LOG(error, "SetIntIniFileValue", err);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    CU_LOG(error, "SetIntIniFileValue", e.what());
    return false;
  }
}

// ---- halftone type -----------------------------------------------------------

namespace {
// A PaperDefine.ini that claims more sections than this is taken as broken;
// the search is cut there instead of running for a very long time.
constexpr int kMaxPaperSections = 9999;
}  // namespace

bool CommonUtility::loadHTType(unsigned int printerNo, unsigned int sheetLength, unsigned int sheetWidth,
                               unsigned int imageQuality, unsigned int paperType, unsigned int* htType) {
  if (imageQuality == 2) {
    if (htType) *htType = 0;
    return true;
  }
  unsigned int normal = 0, small = 0;
  bool ok = false;
  try {
    if (!Initialize(nsdk::names::InstallFile("PaperDefine.ini").c_str())) {
      CU_LOG(error, "loadHTType", nsdk::log::Format("[loadHTType] [%d] Ini Fail read Fail", printerNo));
    } else {
      int keyNum = GetIntIniFileValue("Elements", "KeyNum");
      if (keyNum > kMaxPaperSections) {
        CU_LOG(error, "loadHTType",
               nsdk::log::Format("[loadHTType] KeyNum[%d] above %d, searching %d sections", keyNum,
                                 kMaxPaperSections, kMaxPaperSections));
        keyNum = kMaxPaperSections;
      }
      bool found = false;
      for (int i = 1; i <= keyNum; ++i) {
        std::string sec = nsdk::log::Format("%02d", i);
        if (static_cast<unsigned int>(GetIntIniFileValue(sec.c_str(), "PaperType")) == paperType) {
          normal = static_cast<unsigned int>(GetIntIniFileValue(sec.c_str(), "HTTypeNormal"));
          found = true;
        }
      }
      if (!found) {
        CU_LOG(error, "loadHTType", nsdk::log::Format("[loadHTType] search paperType[%d] Fail", paperType));
        return false;
      }
      if (!Initialize(nsdk::names::InstallFile("QX770.INI").c_str())) {
        CU_LOG(error, "loadHTType", nsdk::log::Format("[loadHTType] [%d] QX770.ini Fail read Fail", printerNo));
      } else {
        std::string sec = nsdk::log::Format("SDKIMAGE%02d", printerNo);
        small = static_cast<unsigned int>(GetIntIniFileValue(sec.c_str(), "HTTypeNormalSmall"));
        ok = true;
      }
    }
  } catch (const std::exception& e) {
    CU_LOG(error, "loadHTType",
           nsdk::log::Format("[loadHTType] [%d] Ini Fail read Fail Exception Error[%s]", printerNo, e.what()));
    ok = false;
  } catch (...) {
    CU_LOG(error, "loadHTType", nsdk::log::Format("[loadHTType] [%d] Ini Fail read FailOther Error", printerNo));
    ok = false;
  }
  const bool smallSheet =
      (sheetWidth <= 1520 && sheetLength <= 1020) || (sheetWidth <= 1020 && sheetLength <= 1520);
  const unsigned int type = smallSheet ? small : normal;
  CU_LOG(info, "loadHTType",
         nsdk::log::Format("[loadHTType] uiHTType:[%d] imageQuality[%d] paperType:[%d] HtTypeNomal:[%d]  "
                           "HTTypeNormalSmall:[%d] smallSizeFlag [%d] sheet_W:[%d] sheet_L:[%d] ",
                           type, imageQuality, paperType, normal, small, smallSheet ? 1 : 0, sheetWidth,
                           sheetLength));
  if (htType) *htType = type;
  return ok;
}

// ---- error-table lookups -----------------------------------------------------

std::string CommonUtility::MessageTblFolder() {
  std::string folder;
  {
    CommonUtility ini;
    ini.Initialize(nsdk::names::InstallFile("QX770.INI").c_str());
    folder = ini.GetStrIniFileValue("SDKMAIN", "MESSAGE_TBL_PATH");
  }
  // Without a configured folder the working copies live in the installation
  // folder, never in the file-system root.
  if (folder.empty()) return nsdk::names::InstallDir();
  // A system path goes below the root, unless it names a folder there already.
  return nsdk::names::ConfiguredPath(folder);
}

void CommonUtility::ReadMessageTbl() {
  const std::string table = MessageTblFolder() + "/" + "ErrorTable.tbl.utf8";
  m_ptErrTbl.clear();
  struct stat st {};
  if (::stat(table.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw pt::ini_parser_error("not a regular file", table, 0);
  pt::ptree tree;
  pt::ini_parser::read_ini(table, tree);
  m_ptErrTbl.swap(tree);
}

std::uint16_t CommonUtility::GetErrLevel(std::uint32_t code) {
  std::uint16_t level = 9;
  auto text = m_ptErrTbl.get_optional<std::string>(pt::ptree::path_type(nsdk::log::Format("%08x.Level", code), '.'));
  if (!text) return level;
  // A whole number from 0 to 65535 in decimal; anything else is no level.
  const char* b = text->data();
  const char* e = b + text->size();
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  if (b < e && *b == '+') ++b;
  unsigned long v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || b == e || v > 65535) return level;
  level = static_cast<std::uint16_t>(v);
  CU_LOG(trace, "GetErrLevel", nsdk::log::Format("&&&&&&&& errCode = %08x errlevel = %d", code, level));
  return level;
}

bool CommonUtility::IsErrorWithoutErrCode(std::uint16_t printerNo, std::int32_t allPrm) {
  if (allPrm != static_cast<std::int32_t>(VQSINFO_SALLPRNERR)) {
    CU_LOG(trace, "IsErrorWithoutErrCode", "&&&&&&&& allPrm != VQSINFO_SALLPRNERR");
    return false;
  }
  unsigned int codes[16] = {};
  if (GetDwErrorCode(printerNo, codes)) {
    for (int i = 0; i < 16; ++i) {
      if (codes[i] != 0 && GetErrLevel(codes[i]) <= 5) {
        CU_LOG(trace, "IsErrorWithoutErrCode", nsdk::log::Format("&&&&&&&& dwErrCode[%d] = %08x", i, codes[i]));
        return false;
      }
    }
  }
  struct Word {
    bool (CommonUtility::*get)(unsigned int, unsigned int*);
    const char* fmt;
  };
  static const Word kWords[] = {
      {&CommonUtility::GetHeetStatus, "&&&&&&&& uiHeatStatus = %08x level = %d"},
      {&CommonUtility::GetJamStatus, "&&&&&&&& uiJamStatus = %08x level = %d"},
      {&CommonUtility::GetEtcStatus, "&&&&&&&& uiOtherStatus = %08x level = %d"},
  };
  bool allHigh = true;
  for (const Word& w : kWords) {
    unsigned int word = 0;
    std::uint16_t level = 9;
    if ((this->*w.get)(printerNo, &word)) {
      level = GetErrLevel(word);
      CU_LOG(trace, "IsErrorWithoutErrCode", nsdk::log::Format(w.fmt, word, level));
    }
    if (level < 6) allHigh = false;
  }
  return allHigh;
}

// ---- diagnostics -------------------------------------------------------------

void CommonUtility::OutputMemoryLog(const char* tag, bool) {
  struct rusage ru {};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return;
  // This platform reports the peak resident size in kibibytes.
  CU_LOG(info, "OutputMemoryLog",
         nsdk::log::Format("%s Process:maxrss[%ld] KiB", tag ? tag : "", static_cast<long>(ru.ru_maxrss)));
}

bool nsdk::detail::LongBitIs64(std::FILE* out) {
  bool is64 = true;
  char piece[3];
  while (std::fgets(piece, sizeof piece, out)) {
    if (std::strcmp(piece, "32") == 0) is64 = false;
    else if (std::strcmp(piece, "64") == 0) is64 = true;
  }
  return is64;
}

bool CommonUtility::IsRunningOnX64() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    CU_LOG(error, "IsRunningOnX64", "cmd:getconf error");
    return true;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  char arg0[] = "getconf";
  char arg1[] = "LONG_BIT";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  // By absolute path: a getconf earlier on PATH is not run in our place.
  int rc = posix_spawn(&pid, "/usr/bin/getconf", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    CU_LOG(error, "IsRunningOnX64", "cmd:getconf error");
    return true;
  }
  std::FILE* out = ::fdopen(fds[0], "r");
  bool is64 = true;
  if (out) {
    is64 = nsdk::detail::LongBitIs64(out);
    std::fclose(out);
  } else {
    ::close(fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  CU_LOG(trace, "IsRunningOnX64", std::string("OS = ") + (is64 ? "64bit" : "32bit"));
  return is64;
}
