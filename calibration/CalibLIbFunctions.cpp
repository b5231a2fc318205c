/*
 * Turns measured and target patch readings into per-ink level curves and a pass/fail check of a
 * print. Text files become vectors of rows. Measured rows are averaged per patch, and the target
 * is then shifted towards the measured paper white, so averaging has to come first. From there one
 * path converts both sides to relative Lab and fits a polynomial to get the curves, while the
 * other takes differences to the target, judges them against limits and condenses them into one
 * result. Steps hand data on through their parameters and pair rows by index, so row order must
 * survive from step to step. Functions that can refuse return 0 or a negative code.
 */
#include "CalibLIbFunctions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "CalibLibHermite.h"
#include "CommonUtility.h"
#include "PolyReg.h"
#include "nsdk_names.h"

namespace ostrel {

namespace {

// 16/116, the offset at which the linear branch of the Lab formulas meets L = 0. Both conversion
// directions use it, so they stay inverse to each other.
constexpr double kSixteenBy116 = 0.13793103448275862;
constexpr double kOneThird = 0.3333333333333333;
constexpr double kLabEpsilon = 0.008856;
constexpr double kInverseTolerance = 0.0005;
// Largest patch value accepted from a file; it maps to 65535 internally.
constexpr uint32_t kMaxPatchValue = 4080;
// Twelve Lab numbers followed by twelve patch values, three of each for the four inks.
constexpr size_t kLabFields = 24;
// Four limits, four extra values and three patch values for each of the four inks.
constexpr size_t kDecisionFields = 20;

// Paper-white and full-ink patch values of c, m, y, k.
constexpr RGBSpace kPaperWhite[4] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
// Lookups compare these values exactly, which works because a file value of 4080 converts to 65535
// without rounding loss. The component LevelOf() picks is 65535 here for each ink; y could not use
// r, since its r stays 0 at full ink.
constexpr RGBSpace kFullInk[4] = {{65535, 65535, 0}, {65535, 0, 65535}, {0, 65535, 65535}, {65535, 65535, 65535}};

const char* const kInkNames[4] = {"c", "m", "y", "k"};

using RgbKey = std::tuple<uint32_t, uint32_t, uint32_t>;
// The tuple brings the ordering that std::map and std::set need, which RGBSpace itself lacks.
RgbKey Key(const RGBSpace& v) { return {v.r, v.g, v.b}; }

// The level (patch value component) and the Lab component that carry an
// ink's response: r and L for c and m, b and L for k, b and b* for y.
uint32_t LevelOf(const RGBSpace& v, int ink) { return ink < 2 ? v.r : v.b; }
double ValueOf(const LabSpace& v, int ink) { return ink == 2 ? v.b : v.L; }
// Must pick the same component as ValueOf(), so that an ink is judged on the response its curve is
// fitted to.
double JudgedDifference(const Delta& d, int ink) { return ink == 2 ? d.db[ink] : d.dL[ink]; }

// Opens a file for reading only when it is a regular file, so that a path
// naming a pipe or a device cannot block the caller.
FILE* OpenRegularForRead(const char* path) {
  // O_NONBLOCK makes the open of a pipe without a writer return at once, instead of waiting before
  // the type can be checked.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The type is taken from the open descriptor, not from the path, so the answer holds for the
  // very file that will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // Non-blocking mode was needed for the open alone; the stream gets a descriptor in normal mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, "r");
  // A successful fdopen() hands the descriptor to the stream, and fclose() then closes both. On
  // failure it still belongs to this function.
  if (f == nullptr) ::close(fd);
  return f;
}

FILE* OpenForWrite(const char* path, bool append) {
  // Appending keeps the existing content and refuses a path whose last component is a symbolic
  // link; otherwise an existing file is emptied by the open itself.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND | O_NOFOLLOW : O_TRUNC);
  int fd = ::open(path, flags, 0644);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// Reads the data lines of a patch or decision file: the first line is a
// header, reading stops at the end of the file or at the first empty line.
// For each data line, row() is called with its comma-separated fields; a
// non-zero result stops the reading and is returned. -3 for an empty field.
template <typename RowFn>
int ReadCsvRows(FILE* f, const char* path, RowFn&& row) {
  // getline() allocates this buffer and enlarges it as needed. The loop is left by break alone, so
  // the single free() after it covers each way out.
  char* line = nullptr;
  size_t capacity = 0;
  int rc = 0;
  bool header = true;
  long lineNo = 0;
  std::vector<std::string> fields;
  for (;;) {
    ssize_t len = ::getline(&line, &capacity, f);
    if (len < 0) break;
    ++lineNo;
    std::string text(line, static_cast<size_t>(len));
    // The newline has to go first, as the carriage return of a CRLF line only then stands at the
    // end.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Tested before the header is skipped, so a file that starts with an empty line yields no rows
    // and still returns 0 from here.
    if (text.empty()) break;
    if (header) {
      header = false;
      continue;
    }
    // A comma at the very end of the line ends the row without a field.
    if (text.back() == ',') text.pop_back();
    // After the trailing comma is dropped, "1,2," gives two fields, while "1,2,," still ends in an
    // empty third one and is refused. A line holding just "," becomes one empty field and is
    // refused too.
    fields.clear();
    size_t start = 0;
    for (;;) {
      size_t comma = text.find(',', start);
      fields.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    for (const auto& field : fields) {
      if (field.empty()) {
        ReportError("ReadCsvRows()", std::string(path) + ": line " + std::to_string(lineNo) + ": empty field");
        rc = -3;
        break;
      }
    }
    // The break above leaves just the field loop; this test keeps a line with an empty field away
    // from row().
    if (rc == 0) rc = row(fields, lineNo);
    if (rc != 0) break;
  }
  std::free(line);
  return rc;
}

// The largest double has 309 digits before the point, so with sign, decimal and comma it still
// fits the buffer. The comma after each value matches the headers that end in one.
void PrintNumber(std::string& out, double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.1f,", v);
  out += buf;
}

// Takes a wide signed type so that 32-bit patch values and 8-bit flags both pass unchanged and
// print as digits.
void PrintInteger(std::string& out, long long v) {
  out += std::to_string(v);
  out += ',';
}

// One report section: the header line, then one line per row.
template <typename Row, typename Fn>
void PrintSection(std::string& out, const char* header, const std::vector<Row>& rows, Fn&& values) {
  // The header is written even when there are no rows, so the sequence of sections in the report
  // stays fixed. The callback gets the ink index 0..3 and appends that ink's values with their
  // commas.
  out += header;
  out += '\n';
  for (const auto& row : rows) {
    for (int i = 0; i < 4; ++i) values(row, i);
    out += '\n';
  }
}

void PrintLabRows(std::string& out, const char* header, const std::vector<CMYKData>& rows) {
  PrintSection(out, header, rows, [&](const CMYKData& row, int i) {
    PrintNumber(out, row.lab[i].L);
    PrintNumber(out, row.lab[i].a);
    PrintNumber(out, row.lab[i].b);
  });
}

void PrintRgbRows(std::string& out, const char* header, const std::vector<CMYKData>& rows) {
  PrintSection(out, header, rows, [&](const CMYKData& row, int i) {
    PrintInteger(out, row.rgb[i].r);
    PrintInteger(out, row.rgb[i].g);
    PrintInteger(out, row.rgb[i].b);
  });
}

// Four values per ink, grouped by ink, in the order of the delta header.
void PrintDeltaRows(std::string& out, const char* header, const std::vector<Delta>& rows) {
  PrintSection(out, header, rows, [&](const Delta& row, int i) {
    PrintNumber(out, row.dL[i]);
    PrintNumber(out, row.da[i]);
    PrintNumber(out, row.db[i]);
    PrintNumber(out, row.dE[i]);
  });
}

// Returns the first matching row's Lab for one ink. Other inks of that row are not compared, and
// out stays untouched when the result is -4.
int FindPatch(const std::vector<CMYKData>& rows, int ink, const RGBSpace& patch, LabSpace& out) {
  for (const auto& row : rows) {
    if (_sameRGB(row.rgb[ink], patch)) {
      out = row.lab[ink];
      return 0;
    }
  }
  return -4;
}

}  // namespace

// ---- settings ----------------------------------------------------------------

std::string SettingsPath() { return nsdk::names::InstallFile("Ostrel.ini"); }

// Fills ini value by value and stops at the first refusal, so after -20 the record may be partly
// filled and must not be used.
int readINI(const char* path, IniData& ini) {
  CommonUtility settings;
  if (!settings.Initialize(path)) return -20;
  struct Item {
    const char* section;
    const char* key;
  };
  // Returns the refusal code itself, so that each check below can report and leave in one
  // statement.
  auto missing = [](const Item& item) {
    ReportError("readINI()", std::string("[") + item.section + "] " + item.key + " is missing, not a number or 0");
    return -20;
  };
  const Item xw{"D50", "Xw"}, yw{"D50", "Yw"}, zy{"D50", "Zy"}, dim{"ApproximatePoly", "Dimension"},
      lowMin{"smodLowRange", "Min"}, lowMax{"smodLowRange", "Max"}, high{"smodHighRange", "Val"};
  // 0.0 stands for an absent or unreadable value, so a real 0 cannot be configured. The reference
  // white is later used as a divisor, where 0 would break the conversion.
  if ((ini.d50Xw = settings.GetDoubleIniFileValue(xw.section, xw.key)) == 0.0) return missing(xw);
  if ((ini.d50Yw = settings.GetDoubleIniFileValue(yw.section, yw.key)) == 0.0) return missing(yw);
  // The Z value's key is spelled "Zy".
  if ((ini.d50Zw = settings.GetDoubleIniFileValue(zy.section, zy.key)) == 0.0) return missing(zy);
  // The degree is kept in 8 bits (256 reads as 0).
  ini.polyDimension = static_cast<uint8_t>(settings.GetIntIniFileValue(dim.section, dim.key));
  // The test sees the value after narrowing: 256 is refused as 0, while 257 passes as degree 1.
  if (ini.polyDimension == 0) return missing(dim);
  if ((ini.smodLowMin = settings.GetDoubleIniFileValue(lowMin.section, lowMin.key)) == 0.0) return missing(lowMin);
  if ((ini.smodLowMax = settings.GetDoubleIniFileValue(lowMax.section, lowMax.key)) == 0.0) return missing(lowMax);
  if ((ini.smodHighVal = settings.GetDoubleIniFileValue(high.section, high.key)) == 0.0) return missing(high);
  return 0;
}

// ---- files ---------------------------------------------------------------------

namespace {

// Reads a patch or decision file into rows: every data line must hold
// exactly fieldCount fields (else -3); fill() converts one line (0 or a
// refusal code). -2 when the file cannot be opened, -1 when the number of
// rows read differs from the expected count.
template <typename Row, typename Fill>
int ReadCsvFile(const char* where, const char* kind, int32_t expected, const char* path, size_t fieldCount,
                std::vector<Row>& rows, Fill&& fill) {
  // Checked before any message is built, because constructing a std::string from a null pointer is
  // undefined.
  if (path == nullptr) return -2;
  FILE* f = OpenRegularForRead(path);
  if (f == nullptr) {
    ReportError(where, std::string("cannot open ") + kind + " " + path);
    return -2;
  }
  // Rows are appended as they are read and the vector is not cleared first. The caller must pass
  // an empty one, or older rows enter the count below; after a refusal the rows read so far remain
  // in it.
  int rc = ReadCsvRows(f, path, [&](const std::vector<std::string>& fields, long lineNo) {
    std::string at = std::string(path) + ": line " + std::to_string(lineNo) + ": ";
    if (fields.size() != fieldCount) {
      ReportError(where, at + std::to_string(fields.size()) + " fields, " + std::to_string(fieldCount) + " expected");
      return -3;
    }
    Row row;
    int result = fill(fields, row, at);
    if (result == 0) rows.push_back(row);
    return result;
  });
  std::fclose(f);
  if (rc != 0) return rc;
  // Compared as signed 64-bit numbers, so a negative expected count can never match instead of
  // wrapping to a huge unsigned one.
  if (static_cast<int64_t>(rows.size()) != expected) {
    ReportError(where, std::string(path) + ": " + std::to_string(rows.size()) + " rows, " +
                           std::to_string(expected) + " expected");
    return -1;
  }
  return 0;
}

}  // namespace

// Fields 0..11 hold L, a, b of c, m, y, k and fields 12..23 their r, g, b. For y (i = 2) that
// means Lab in fields 6, 7, 8 and patch values in 18, 19, 20.
int readLabCSV(int32_t expected, const char* path, std::vector<CMYKData>& rows) {
  return ReadCsvFile("readLabCSV()", "patch file", expected, path, kLabFields, rows,
                     [](const std::vector<std::string>& fields, CMYKData& row, const std::string& at) {
                       uint64_t values[12];
                       for (int i = 0; i < 4; ++i) {
                         row.lab[i].L = TextToDouble(fields[3 * i].c_str());
                         row.lab[i].a = TextToDouble(fields[3 * i + 1].c_str());
                         row.lab[i].b = TextToDouble(fields[3 * i + 2].c_str());
                       }
                       // The range check runs over all twelve values before any is scaled, so a
                       // scaled value cannot exceed 65535.
                       for (int i = 0; i < 12; ++i) {
                         values[i] = TextToUnsigned(fields[12 + i].c_str());
                         if (values[i] > kMaxPatchValue) {
                           ReportError("readLabCSV()", at + "patch value \"" + fields[12 + i] + "\" outside 0..4080");
                           return -4;
                         }
                       }
                       for (int i = 0; i < 4; ++i) {
                         // The pointers let one loop fill r, g and b. Multiplying before dividing
                         // keeps the end point exact: 4080 * 65535 / 4080 gives 65535, which the
                         // full-ink lookup depends on.
                         uint32_t* dst[3] = {&row.rgb[i].r, &row.rgb[i].g, &row.rgb[i].b};
                         for (int c = 0; c < 3; ++c) {
                           // 0..4080 onto 0..65535, truncated: 4080 -> 65535, 2040 -> 32767.
                           *dst[c] = static_cast<uint32_t>(static_cast<double>(values[3 * i + c]) * 65535.0 / 4080.0);
                         }
                       }
                       return 0;
                     });
}

// Fields 0..3 are the limits, 4..7 the extra values and 8..19 the patch values; k's last component
// is field 8 + 9 + 2 = 19. The values have no range check, so a line with the right number of
// fields is accepted.
int readDecisionCSV(int32_t expected, const char* path, std::vector<DecisionVal>& rows) {
  return ReadCsvFile("readDecisionCSV()", "decision file", expected, path, kDecisionFields, rows,
                     [](const std::vector<std::string>& fields, DecisionVal& row, const std::string&) {
                       for (int i = 0; i < 4; ++i) row.limit[i] = TextToDouble(fields[i].c_str());
                       for (int i = 0; i < 4; ++i) row.extra[i] = TextToDouble(fields[4 + i].c_str());
                       for (int i = 0; i < 4; ++i) {
                         for (int c = 0; c < 3; ++c) {
                           // Truncated toward zero; kept within 32 bits.
                           row.rgb[i][c] = RoundToInt32(std::trunc(TextToDouble(fields[8 + 3 * i + c].c_str())));
                         }
                       }
                       return 0;
                     });
}

int OutputCheckGammaData(const char* path, const std::vector<CMYKData>& measured,
                         const std::vector<CMYKData>& target, const std::vector<Delta>& rawDeltas,
                         const std::vector<CMYKData>& averaged, const std::vector<Delta>& averagedDeltas,
                         const std::vector<dL_Result>& flags) {
  static const char* const kLmRgb =
      "Lm.c.r, Lm.c.g, Lm.c.b,Lm.m.r, Lm.m.g, Lm.m.b,Lm.y.r, Lm.y.g, Lm.y.b,Lm.k.r, Lm.k.g, Lm.k.b,";
  static const char* const kLmLab = "Lm.c.L,Lm.c.a,Lm.c.b,Lm.m.L,Lm.m.a,Lm.m.b,Lm.y.L,Lm.y.a,Lm.y.b,Lm.b.L,Lm.b.a,Lm.b.b,";
  static const char* const kLtLab = "Lt.c.L,Lt.c.a,Lt.c.b,Lt.m.L,Lt.m.a,Lt.m.b,Lt.y.L,Lt.y.a,Lt.y.b,Lt.b.L,Lt.b.a,Lt.b.b,";
  static const char* const kDelta = "dL.c,da.c,db.c,dE.c,dL.m,da.m,db.m,dE.m,dL.y,da.y,db.y,dE.y,dL.k,da.k,db.k,dE.k,";
  static const char* const kLtRgb =
      "Lt.c.r, Lt.c.g, Lt.c.b,Lt.m.r, Lt.m.g, Lt.m.b,Lm.y.r, Lt.y.g, Lt.y.b,Lm.k.r, Lt.k.g, Lm.k.b,";
  static const char* const kLmAve =
      "Lm_ave.c.L,Lm_ave.c.a,Lm_ave.c.b,Lm_ave.m.L,Lm_ave.m.a,Lm_ave.m.b,Lm_ave.y.L,Lm_ave.y.a,Lm_ave.y.b,"
      "Lm_ave.k.L,Lm_ave.k.a,Lm_ave.k.b,";
  if (path == nullptr) return -2;

  // The whole report is composed in memory before the file is opened, which leaves one write to
  // check. Raw and averaged sections may differ in length, since averaging merges repeated
  // patches.
  std::string out;
  PrintRgbRows(out, kLmRgb, measured);
  PrintLabRows(out, kLmLab, measured);
  PrintLabRows(out, kLtLab, target);
  PrintDeltaRows(out, kDelta, rawDeltas);
  PrintRgbRows(out, kLtRgb, target);
  PrintLabRows(out, kLmAve, averaged);
  PrintLabRows(out, kLtLab, target);
  PrintDeltaRows(out, kDelta, averagedDeltas);
  PrintSection(out, "result c,m,y,k", flags, [&](const dL_Result& row, int i) { PrintInteger(out, row.ok[i]); });

  FILE* f = OpenForWrite(path, false);
  if (f == nullptr) {
    ReportError("OutputCheckGammaData()", std::string("cannot create report file ") + path);
    return -2;
  }
  // From here on failures are reported but do not change the return value; -2 means that the path
  // was null or the file could not be created.
  if (std::fwrite(out.data(), 1, out.size(), f) != out.size()) {
    ReportError("OutputCheckGammaData()", std::string("cannot write report file ") + path);
  }
  // Buffered data may reach the file only at the close, so its result is checked as well.
  if (std::fclose(f) != 0) ReportError("OutputCheckGammaData()", std::string("cannot close report file ") + path);
  return 0;
}

int PutLog(const char* text) {
  if (text == nullptr) text = "";
  // A log that cannot be opened is skipped; the text still goes to standard output.
  FILE* f = OpenForWrite("CalibLib.log", true);
  if (f != nullptr) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Keeps the part below one second: 12.345678 s leaves 345678, printed as 345 milliseconds.
    long micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    std::fprintf(f, "%.2d:%.2d:%.2d.%.3d %s\n", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros / 1000),
                 text);
    std::fclose(f);
  }
  // Standard output gets the text without the time, and the flush makes it appear at once even
  // when the output is a pipe.
  std::fprintf(stdout, "%s\n", text);
  std::fflush(stdout);
  return 0;
}

// ---- Lab chain -----------------------------------------------------------------

bool _sameRGB(const RGBSpace& a, const RGBSpace& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Lab of the unprinted paper in the given ink's column, or -4 when no row has that patch.
int _calcWriteLab(const std::vector<CMYKData>& rows, int ink, LabSpace& out) {
  return FindPatch(rows, ink, kPaperWhite[ink], out);
}

// Lab of the ink at full strength, or -4 when no row has that patch.
int _calcMaxLuminanceLab(const std::vector<CMYKData>& rows, int ink, LabSpace& out) {
  return FindPatch(rows, ink, kFullInk[ink], out);
}

// Merges repeated measurements of a patch into one row. With L of 10, 20 and 30 for the same
// patch, the rows get 20, 25 and 30 in file order; the first, which holds the mean of all three,
// is the one kept.
int processLmAveraging(const std::vector<CMYKData>& measured, std::vector<CMYKData>& out) {
  out = measured;
  // Each row gets, per ink, the mean over itself and every later row with the
  // same patch values of that ink: sums are gathered from the last row up.
  for (int ink = 0; ink < 4; ++ink) {
    struct Sum {
      double L = 0, a = 0, b = 0;
      size_t count = 0;
    };
    // Started afresh for each ink, because equal patch values of different inks must not be mixed.
    std::map<RgbKey, Sum> sums;
    // The unsigned index is tested before it is decremented, so the loop ends after row 0 and does
    // nothing for an empty input.
    for (size_t r = measured.size(); r-- > 0;) {
      Sum& s = sums[Key(measured[r].rgb[ink])];
      s.L += measured[r].lab[ink].L;
      s.a += measured[r].lab[ink].a;
      s.b += measured[r].lab[ink].b;
      ++s.count;
      out[r].lab[ink] = LabSpace{s.L / s.count, s.a / s.count, s.b / s.count};
    }
  }
  // Keep the first row of each c patch value, in file order.
  std::set<RgbKey> seen;
  // Only c decides which rows stay. A row that repeats a c patch is dropped together with its m, y
  // and k values, so the inks are expected to repeat in the same rows.
  std::vector<CMYKData> kept;
  kept.reserve(out.size());
  for (const auto& row : out) {
    if (seen.insert(Key(row.rgb[0])).second) kept.push_back(row);
  }
  out.swap(kept);
  return 0;
}

// Moves the target so that its paper white equals the measured one while its full ink stays in
// place, with the shift fading in between. Both end points are looked up in target, not in out, so
// corrected values never feed back into the calculation. After -4, out may hold inks already
// corrected.
int processLtWriteCorrection(const std::vector<CMYKData>& target, const std::vector<CMYKData>& averaged,
                             std::vector<CMYKData>& out) {
  out = target;
  for (int ink = 0; ink < 4; ++ink) {
    LabSpace wm, wt, kt;
    if (_calcWriteLab(averaged, ink, wm) != 0) {
      ReportError("processLtWriteCorrection()", std::string("no paper-white patch of ") + kInkNames[ink] +
                                                    " in the measurement");
      return -4;
    }
    if (_calcWriteLab(target, ink, wt) != 0) {
      ReportError("processLtWriteCorrection()", std::string("no paper-white patch of ") + kInkNames[ink] +
                                                    " in the target");
      return -4;
    }
    if (_calcMaxLuminanceLab(target, ink, kt) != 0) {
      ReportError("processLtWriteCorrection()", std::string("no full-ink patch of ") + kInkNames[ink] +
                                                    " in the target");
      return -4;
    }
    // The correction scales by the target's paper-white to full-ink span;
    // a span of zero in any component makes it undefined.
    if (wt.L == kt.L || wt.a == kt.a || wt.b == kt.b) {
      ReportError("processLtWriteCorrection()", std::string("paper-white and full-ink patches of ") + kInkNames[ink] +
                                                    " in the target have an equal L, a or b");
      return -4;
    }
    // v is the value, w the target white, k the target full ink and m the measured white. With w =
    // 95, k = 45 and m = 93, v = 95 becomes 93, 70 becomes 70 + 25/50 * -2 = 69, and 45 stays 45.
    auto correct = [](double v, double w, double k, double m) { return v + (v - k) / (w - k) * (m - w); };
    for (auto& row : out) {
      LabSpace& v = row.lab[ink];
      v.L = correct(v.L, wt.L, kt.L, wm.L);
      v.a = correct(v.a, wt.a, kt.a, wm.a);
      v.b = correct(v.b, wt.b, kt.b, wm.b);
    }
  }
  return 0;
}

// Lab to XYZ relative to the white xn, yn, zn. With yn = 100, L = 50 takes the cubic branch and
// gives Y of about 18.4; L = 5 has a cube of about 0.0059, below the threshold, and takes the
// linear branch to about 0.55.
void _lab2xyz(double L, double a, double b, double xn, double yn, double zn, double& X, double& Y, double& Z) {
  double gy = (L + 16) / 116;
  double gx = gy + a / 500;
  double gz = gy - b / 200;
  auto f = [](double g, double n) {
    double g3 = g * g * g;
    return g3 > kLabEpsilon ? n * g3 : n * (g - kSixteenBy116) / 7.787;
  };
  X = f(gx, xn);
  Y = f(gy, yn);
  Z = f(gz, zn);
}

// Inverse of _lab2xyz() for the same white, none of whose components may be 0. The linear branch
// gives L = 0 for Y = 0.
void _xyz2lab(double X, double Y, double Z, double xn, double yn, double zn, double& L, double& a, double& b) {
  auto f = [](double t) { return t > kLabEpsilon ? std::pow(t, kOneThird) : 7.787 * t + kSixteenBy116; };
  double fx = f(X / xn), fy = f(Y / yn), fz = f(Z / zn);
  L = 116 * fy - 16;
  a = 500 * (fx - fy);
  b = 200 * (fy - fz);
}

// Re-expresses colours relative to the paper: each ink's own paper white becomes L = 100, a = 0, b
// = 0. All four scales are settled before any row is appended, so a refusal leaves out unchanged.
int proceessConvertRelativeLab(const std::vector<CMYKData>& rows, std::vector<LabColorSpace>& out,
                               const IniData& ini) {
  double scale[4][3];
  for (int ink = 0; ink < 4; ++ink) {
    LabSpace white;
    if (_calcWriteLab(rows, ink, white) != 0) {
      ReportError("proceessConvertRelativeLab()", std::string("no paper-white patch of ") + kInkNames[ink]);
      return -4;
    }
    double xp, yp, zp;
    _lab2xyz(white.L, white.a, white.b, ini.d50Xw, ini.d50Yw, ini.d50Zw, xp, yp, zp);
    scale[ink][0] = 100 / xp;
    scale[ink][1] = 100 / yp;
    scale[ink][2] = 100 / zp;
    // An X, Y or Z of 0 makes the quotient infinite, and an infinite one makes it 0; both are
    // refused here before they can spread into the rows.
    for (double s : scale[ink]) {
      if (!std::isfinite(s) || s == 0.0) {
        ReportError("proceessConvertRelativeLab()", std::string("paper white of ") + kInkNames[ink] +
                                                        " has an X, Y or Z of 0 or out of range");
        return -4;
      }
    }
  }
  for (const auto& row : rows) {
    LabColorSpace rel;
    for (int ink = 0; ink < 4; ++ink) {
      double x, y, z;
      const LabSpace& v = row.lab[ink];
      _lab2xyz(v.L, v.a, v.b, ini.d50Xw, ini.d50Yw, ini.d50Zw, x, y, z);
      _xyz2lab(x * scale[ink][0], y * scale[ink][1], z * scale[ink][2], 100, 100, 100, rel.lab[ink].L,
               rel.lab[ink].a, rel.lab[ink].b);
    }
    // Appends without clearing, so out must come in empty for its indices to match those of rows.
    out.push_back(rel);
  }
  return 0;
}

// Fits value as a function of level through the samples, then solves that curve for the level at
// which it reaches each target's value. Targets are changed in place, so after a failure some may
// already have new levels.
int calcPolyInterpolation(const std::vector<PolySample>& samples, std::vector<PolySample>& targets,
                          uint8_t degree) {
  PolyReg poly;
  poly.setdeg(degree);
  std::vector<double> x(samples.size()), y(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    x[i] = samples[i].level;
    y[i] = samples[i].value;
  }
  // The count is tested first because set() takes an int; the short circuit keeps an oversized
  // count from being cast.
  if (samples.size() > static_cast<size_t>(INT32_MAX) ||
      !poly.set(static_cast<int>(samples.size()), x.data(), y.data())) {
    ReportError("calcPolyInterpolation()", "cannot fit a polynomial of degree " + std::to_string(poly.getdeg()) +
                                               " to " + std::to_string(samples.size()) + " points");
    return -1;
  }
  for (auto& t : targets) {
    // Non-finite target values never enter the search and become NAN, which the next test refuses
    // along with levels that would not fit 32 bits.
    double level = std::isfinite(t.value) ? poly.inverse(t.value, kInverseTolerance) : NAN;
    if (!std::isfinite(level) || std::fabs(level) >= 2147483647.0) {
      ReportError("calcPolyInterpolation()", "no usable level for a target value");
      return -1;
    }
    t.level = RoundToInt32(level);
  }
  return 0;
}

// Builds the curve of each ink: input is the level that was printed, output the level at which the
// measured response would reach the target's value for the same row. If row 5 was printed at 32767
// and the fit meets its target value at 30000, input[5] is 32767 and output[5] is 30000.
int processCalcSmod(const std::vector<CMYKData>& averaged, const std::vector<LabColorSpace>& averagedLab,
                    const std::vector<CMYKData>& target, const std::vector<LabColorSpace>& targetLab,
                    GammaIntermediateData& out, const IniData& ini) {
  const size_t n = averaged.size();
  // The result holds a fixed number of points per ink, so this bound protects the array writes
  // below.
  if (n > OSTREL_MAX_POINTS) {
    ReportError("processCalcSmod()", "the measurement averages to " + std::to_string(n) + " rows, at most " +
                                         std::to_string(OSTREL_MAX_POINTS) + " fit");
    return -1;
  }
  // Target row j belongs to averaged row j.
  if (averagedLab.size() < n || target.size() < n || targetLab.size() < n) {
    ReportError("processCalcSmod()", "the target has " + std::to_string(targetLab.size()) +
                                         " rows, fewer than the " + std::to_string(n) + " averaged rows");
    return -1;
  }
  GammaIntermediateData result;
  // Clears the entries beyond count too. The work is done on a local record, and out is assigned
  // only once all four inks have succeeded.
  std::memset(&result, 0, sizeof result);
  result.count = static_cast<int32_t>(n);
  for (int ink = 0; ink < 4; ++ink) {
    std::vector<PolySample> samples(n), targets(n);
    for (size_t j = 0; j < n; ++j) {
      samples[j].level = static_cast<int32_t>(LevelOf(averaged[j].rgb[ink], ink));
      samples[j].value = ValueOf(averagedLab[j].lab[ink], ink);
      targets[j].value = ValueOf(targetLab[j].lab[ink], ink);
    }
    int rc = calcPolyInterpolation(samples, targets, ini.polyDimension);
    if (rc != 0) return rc;
    // Pins the start of the curve to level 0 whatever the fit gave there; the first row is thus
    // taken as the paper-white one.
    if (!targets.empty()) targets[0].level = 0;
    for (size_t j = 0; j < n; ++j) {
      result.ink[ink].input[j] = samples[j].level;
      result.ink[ink].output[j] = targets[j].level;
    }
  }
  out = result;
  return 0;
}

int processCalcDelta(const std::vector<CMYKData>& target, const std::vector<CMYKData>& rows,
                     std::vector<Delta>& out) {
  PutLog("no,color,dL,da,db,dE");
  // The first target row of each patch value, per ink.
  std::map<RgbKey, size_t> first[4];
  // emplace() leaves an existing entry alone, which is what keeps the first target row when a
  // patch value repeats.
  for (size_t t = 0; t < target.size(); ++t) {
    for (int ink = 0; ink < 4; ++ink) first[ink].emplace(Key(target[t].rgb[ink]), t);
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    Delta d;
    for (int ink = 0; ink < 4; ++ink) {
      // Matched by patch value, not by index, so rows may be in another order than the target or
      // repeat patches. Each ink is looked up separately and may match a different target row.
      auto it = first[ink].find(Key(rows[r].rgb[ink]));
      if (it == first[ink].end()) {
        const RGBSpace& p = rows[r].rgb[ink];
        ReportError("processCalcDelta()", std::string("no target patch for ") + kInkNames[ink] + " patch " +
                                              std::to_string(p.r) + "," + std::to_string(p.g) + "," +
                                              std::to_string(p.b) + " of row " + std::to_string(r + 1));
        // Differences of earlier rows have already been appended to out at this point.
        return -7;
      }
      const LabSpace& m = rows[r].lab[ink];
      const LabSpace& t = target[it->second].lab[ink];
      d.dL[ink] = m.L - t.L;
      d.da[ink] = m.a - t.a;
      d.db[ink] = m.b - t.b;
      // Straight-line distance in Lab: differences of 3, 4 and 0 give 5.
      d.dE[ink] = std::sqrt(d.dL[ink] * d.dL[ink] + d.da[ink] * d.da[ink] + d.db[ink] * d.db[ink]);
    }
    out.push_back(d);
  }
  return 0;
}

int processJudgeVal(const std::vector<Delta>& deltas, const std::vector<DecisionVal>& decisions,
                    std::vector<dL_Result>& out) {
  // Decision row r belongs to delta row r.
  if (decisions.size() < deltas.size()) {
    ReportError("processJudgeVal()", "the decision file has " + std::to_string(decisions.size()) +
                                         " rows, fewer than the " + std::to_string(deltas.size()) + " averaged rows");
    return -1;
  }
  for (size_t r = 0; r < deltas.size(); ++r) {
    dL_Result flags;
    for (int ink = 0; ink < 4; ++ink) {
      // A NaN difference or limit compares false: not within the limit.
      flags.ok[ink] = decisions[r].limit[ink] >= std::fabs(JudgedDifference(deltas[r], ink)) ? 1 : 0;
    }
    out.push_back(flags);
  }
  return 0;
}

int makeResult(const std::vector<CMYKData>& averaged, const std::vector<dL_Result>& flags,
               const std::vector<Delta>& deltas, CheckGammaResult& result) {
  // One failing ink in one row is enough to turn the verdict to 0; with no rows it stays 1.
  result.judge = 1;
  for (const auto& row : flags) {
    if (!row.ok[0] || !row.ok[1] || !row.ok[2] || !row.ok[3]) {
      result.judge = 0;
      break;
    }
  }
  // The worst patch is searched from scratch, whatever the record held.
  result.maxDL = 0.0;
  result.worstR = result.worstG = result.worstB = 0;
  result.worstOk = 0;
  // Needed because the maximum is signed and may be negative: with differences of -5 and -2 the
  // result is -2, which a comparison with the starting 0.0 would miss. If nothing usable is found,
  // the zeros set above remain.
  bool found = false;
  // The shortest of the three lengths keeps the index valid in each vector.
  const size_t rows = std::min({deltas.size(), averaged.size(), flags.size()});
  for (size_t j = 0; j < rows; ++j) {
    for (int ink = 0; ink < 4; ++ink) {
      double dl = deltas[j].dL[ink];
      // A NaN accepted first would make each later comparison false and hide the real maximum.
      if (std::isnan(dl)) continue;
      // Strictly greater, so among equal differences the earliest row wins, and within a row the
      // earlier ink.
      if (!found || dl > result.maxDL) {
        found = true;
        result.maxDL = dl;
        result.worstR = static_cast<uint16_t>(averaged[j].rgb[ink].r & 0xFFFF);
        result.worstG = static_cast<uint16_t>(averaged[j].rgb[ink].g & 0xFFFF);
        result.worstB = static_cast<uint16_t>(averaged[j].rgb[ink].b & 0xFFFF);
        result.worstOk = flags[j].ok[ink];
      }
    }
  }
  return 0;
}

}  // namespace ostrel
