// OstrelCalib: runs a calibration by hand with libOstrel.
//
//   OstrelCalib points TARGET.csv TARGET_ROWS MEASURED.csv MEASURED_ROWS POINTS.csv
//       gamma points from a target and a measured patch file, written as CSV
//       (header, then one row per point: c.in,c.out,m.in,m.out,y.in,y.out,k.in,k.out)
//   OstrelCalib table POINTS.csv TABLE.csv
//       four gamma tables from a points file (header, then level,c,m,y,k per row)
//   OstrelCalib check TARGET.csv TARGET_ROWS MEASURED.csv MEASURED_ROWS DECISION.csv [REPORT.csv]
//       judges the measurement against the target and the decision limits
//
// The settings come from Ostrel.ini in the installation folder (QX770_ROOT
// moves it). Exit status: 0 done, 1 the library refused (its code is shown),
// 2 wrong usage or an unreadable/unwritable file of this tool, 3 table written
// but some values had to be clamped.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Ostrel.h"
#include "nsdk_names.h"

namespace {

// Returns string literals, so the caller never frees them.
const char* Describe(int rc) {
  switch (rc) {
    case OSTREL_OK: return "success";
    case OSTREL_ROW_COUNT: return "row count does not match, or no curve/fit can be made";
    case OSTREL_OPEN: return "a path is missing or a file cannot be opened";
    case OSTREL_FORMAT: return "a row has the wrong number of fields or an empty field";
    case OSTREL_PATCH: return "a patch value is over 4080, or a paper-white/full-ink patch is missing or unusable";
    case OSTREL_NULL_RECORD: return "a record is missing";
    case OSTREL_NO_MEMORY: return "out of memory";
    case OSTREL_NO_TARGET: return "a measured patch has no target patch";
    case OSTREL_SETTINGS: return "Ostrel.ini cannot be read or a value is missing or 0";
    case OSTREL_CLAMPED: return "table written, some values were clamped into range";
    default: return "unknown result";
  }
}

// Returns the exit status for wrong usage, which lets main end with its result directly.
int Usage() {
  std::cerr << "usage:\n"
               "  OstrelCalib points TARGET.csv TARGET_ROWS MEASURED.csv MEASURED_ROWS POINTS.csv\n"
               "  OstrelCalib table POINTS.csv TABLE.csv\n"
               "  OstrelCalib check TARGET.csv TARGET_ROWS MEASURED.csv MEASURED_ROWS DECISION.csv [REPORT.csv]\n"
               "settings: "
            << nsdk::names::InstallFile("Ostrel.ini")
            << "\n  [D50] Xw, Yw, Zy; [ApproximatePoly] Dimension; [smodLowRange] Min, Max;"
               " [smodHighRange] Val (all required, none 0)\n";
  return 2;
}

bool ParseCount(const char* text, int32_t* value) {
  char* end = nullptr;
  // strtol reports overflow only through errno and does not reset it on success.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Refuses text without digits, trailing characters as in "10x", and numbers out of range. The
  // upper bound also guarantees that the cast to 32 bits below keeps the value.
  if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 1000000) {
    std::cerr << "OstrelCalib: bad row count \"" << text << "\"\n";
    return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

// The library's code appears only in the message; the exit status is 1 whatever the code was.
int Refused(const char* what, int rc) {
  std::cerr << "OstrelCalib: " << what << " returned " << rc << " (" << Describe(rc) << ")\n";
  return 1;
}

int Points(char** argv) {
  int32_t targetRows = 0, measuredRows = 0;
  // On the command line each file is followed by its row count, while the library takes both
  // counts first and then both paths. main has already checked argc, so these indexes exist.
  if (!ParseCount(argv[3], &targetRows) || !ParseCount(argv[5], &measuredRows)) return 2;
  auto data = std::make_unique<GammaIntermediateData>();
  int rc = NAVESK_MakeGammaIntermediateData(targetRows, measuredRows, argv[2], argv[4], data.get());
  if (rc != 0) return Refused("NAVESK_MakeGammaIntermediateData", rc);
  // Opened only after the library succeeded, so a refused run does not truncate an existing points
  // file.
  std::ofstream out(argv[6], std::ios::trunc);
  out << "c.in,c.out,m.in,m.out,y.in,y.out,k.in,k.out\n";
  for (int j = 0; j < data->count; ++j) {
    for (int ink = 0; ink < 4; ++ink) {
      // Each point becomes one row of eight numbers: a comma follows every pair except the last
      // ink's, which ends the line.
      out << data->ink[ink].input[j] << ',' << data->ink[ink].output[j] << (ink == 3 ? '\n' : ',');
    }
  }
  // Closing flushes the buffer. A failed open, write or flush stays recorded in the stream, so the
  // one test below covers all three.
  out.close();
  if (!out) {
    std::cerr << "OstrelCalib: cannot write " << argv[6] << "\n";
    return 2;
  }
  std::cout << data->count << " points per ink written to " << argv[6] << "\n";
  return 0;
}

bool ReadPoints(const char* path, GammaIntermediateData* data) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "OstrelCalib: cannot open " << path << "\n";
    return false;
  }
  // Entries beyond the last row read stay 0.
  std::memset(data, 0, sizeof *data);
  std::string line;
  // The first line is dropped without looking at it, so a file lacking a header would lose its
  // first point.
  std::getline(in, line);  // header
  int row = 0;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of Windows line ends in place; without this a blank line
    // would not count as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first empty line ends the points, and whatever follows it is ignored.
    if (line.empty()) break;
    // Checked before the row is stored, because row is the array index: 256 points fit and the
    // next one is refused.
    if (row >= OSTREL_MAX_POINTS) {
      std::cerr << "OstrelCalib: " << path << ": more than " << OSTREL_MAX_POINTS << " points\n";
      return false;
    }
    std::istringstream fields(line);
    long v[8];
    // Preset so that the first field, which has no comma before it, passes the same test as the
    // others.
    char comma = ',';
    for (int i = 0; i < 8; ++i) {
      if ((i > 0 && !(fields >> comma)) || comma != ',' || !(fields >> v[i])) {
        std::cerr << "OstrelCalib: " << path << ": line " << row + 2 << " is not 8 integers\n";
        return false;
      }
    }
    for (int ink = 0; ink < 4; ++ink) {
      // Columns alternate between input and output: ink 2 takes v[4] and v[5].
      data->ink[ink].input[row] = static_cast<int32_t>(v[2 * ink]);
      data->ink[ink].output[row] = static_cast<int32_t>(v[2 * ink + 1]);
    }
    ++row;
  }
  // Too few rows are not refused here; the library returns an error for fewer than two points.
  data->count = row;
  return true;
}

int Table(char** argv) {
  auto data = std::make_unique<GammaIntermediateData>();
  if (!ReadPoints(argv[2], data.get())) return 2;
  auto table = std::make_unique<GammaTable>();
  int rc = NAVESK_MakeGammaTable(data.get(), table.get());
  // OSTREL_CLAMPED comes with a complete table, so it is written like a success and only changes
  // the exit status at the end.
  if (rc != 0 && rc != OSTREL_CLAMPED) return Refused("NAVESK_MakeGammaTable", rc);
  std::ofstream out(argv[3], std::ios::trunc);
  out << "level,c,m,y,k\n";
  for (int i = 0; i < OSTREL_TABLE_SIZE; ++i) {
    out << i << ',' << table->table[0][i] << ',' << table->table[1][i] << ',' << table->table[2][i] << ','
        << table->table[3][i] << '\n';
  }
  out.close();
  if (!out) {
    std::cerr << "OstrelCalib: cannot write " << argv[3] << "\n";
    return 2;
  }
  std::cout << "gamma tables written to " << argv[3] << "\n";
  // Reported after the file was written, so status 3 means that a usable file exists and some of
  // its values were limited.
  if (rc == OSTREL_CLAMPED) {
    std::cerr << "OstrelCalib: " << Describe(rc) << "\n";
    return 3;
  }
  return 0;
}

int Check(int argc, char** argv) {
  int32_t targetRows = 0, measuredRows = 0;
  if (!ParseCount(argv[3], &targetRows) || !ParseCount(argv[5], &measuredRows)) return 2;
  // argv[7] is the optional report path. Without it the switch passed below is 0 and the library
  // accepts the null path.
  const char* report = argc > 7 ? argv[7] : nullptr;
  CheckGammaResult result{};
  int rc = NAVESK_CheckGamma(targetRows, measuredRows, argv[2], argv[4], argv[6], report ? 1 : 0, report, &result);
  if (rc != 0) return Refused("NAVESK_CheckGamma", rc);
  std::cout << "judge " << result.judge << (result.judge ? " (within limits)" : " (out of limits)") << "\n"
            << "worst patch " << result.worstR << "," << result.worstG << "," << result.worstB << " dL "
            << result.maxDL << (result.worstOk ? " within limit" : " out of limit") << "\n";
  if (report) std::cout << "report written to " << report << "\n";
  // The status is 0 even when the judgement is "out of limits": it says that the check ran, and a
  // script has to read the verdict from the output.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  // argc counts the program name and the command too, so 7 means five arguments after "points". A
  // known command with the wrong number of arguments falls through to the usage text.
  if (cmd == "points" && argc == 7) return Points(argv);
  if (cmd == "table" && argc == 4) return Table(argv);
  if (cmd == "check" && (argc == 7 || argc == 8)) return Check(argc, argv);
  return Usage();
}
