// The calibration chain: settings, patch and decision files, the report and
// the log line, and the Lab arithmetic between the files and the results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Ostrel.h"

namespace ostrel {

// ---- records ---------------------------------------------------------------

struct IniData {
  double d50Xw = 0.0;  // reference white of the relative-Lab conversion
  double d50Yw = 0.0;
  double d50Zw = 0.0;
  uint8_t polyDimension = 0;  // degree of the fitted polynomial
  double smodLowMin = 0.0;    // must be non-zero; not used by any computation
  double smodLowMax = 0.0;
  double smodHighVal = 0.0;
};

struct LabSpace {
  double L = 0.0, a = 0.0, b = 0.0;
};

struct RGBSpace {
  uint32_t r = 0, g = 0, b = 0;  // patch values, 0..65535 scale
};

// One row of a patch file, inks c, m, y, k.
struct CMYKData {
  LabSpace lab[4];
  RGBSpace rgb[4];
};

// One row of a decision file.
struct DecisionVal {
  double limit[4] = {};  // largest allowed |dL| (c, m, k) or |db| (y)
  double extra[4] = {};  // stored, not used
  int32_t rgb[4][3] = {};  // stored, not used
};

// Relative Lab of one row.
struct LabColorSpace {
  LabSpace lab[4];
};

// Measured minus target, per ink.
struct Delta {
  double dL[4] = {}, da[4] = {}, db[4] = {}, dE[4] = {};
};

struct dL_Result {
  uint8_t ok[4] = {};  // 1 when the ink of the row is within its limit
};

struct PolySample {
  int32_t level = 0;   // patch value, 0..65535 scale
  double value = 0.0;  // Lab component
};

// ---- settings ----------------------------------------------------------------

// Path of Ostrel.ini in the installation folder.
std::string SettingsPath();
// Reads the settings file at path: 0, or -20 when it cannot be read or a
// value is missing, not a number or 0.
int readINI(const char* path, IniData& ini);

// ---- files ---------------------------------------------------------------------

// Patch file: 0, -1 (row count), -2 (open), -3 (fields), -4 (patch value).
int readLabCSV(int32_t expected, const char* path, std::vector<CMYKData>& rows);
// Decision file: 0, -1, -2 or -3.
int readDecisionCSV(int32_t expected, const char* path, std::vector<DecisionVal>& rows);
// Writes the check report; 0 or -2.
int OutputCheckGammaData(const char* path, const std::vector<CMYKData>& measured,
                         const std::vector<CMYKData>& target, const std::vector<Delta>& rawDeltas,
                         const std::vector<CMYKData>& averaged, const std::vector<Delta>& averagedDeltas,
                         const std::vector<dL_Result>& flags);
// Appends one time-stamped line to "CalibLib.log" in the current folder and
// prints the text on standard output; returns 0.
int PutLog(const char* text);

// ---- Lab chain -----------------------------------------------------------------

bool _sameRGB(const RGBSpace& a, const RGBSpace& b);
int _calcWriteLab(const std::vector<CMYKData>& rows, int ink, LabSpace& out);
int _calcMaxLuminanceLab(const std::vector<CMYKData>& rows, int ink, LabSpace& out);
int processLmAveraging(const std::vector<CMYKData>& measured, std::vector<CMYKData>& out);
int processLtWriteCorrection(const std::vector<CMYKData>& target, const std::vector<CMYKData>& averaged,
                             std::vector<CMYKData>& out);
void _lab2xyz(double L, double a, double b, double xn, double yn, double zn, double& X, double& Y, double& Z);
void _xyz2lab(double X, double Y, double Z, double xn, double yn, double zn, double& L, double& a, double& b);
int proceessConvertRelativeLab(const std::vector<CMYKData>& rows, std::vector<LabColorSpace>& out,
                               const IniData& ini);
int processCalcSmod(const std::vector<CMYKData>& averaged, const std::vector<LabColorSpace>& averagedLab,
                    const std::vector<CMYKData>& target, const std::vector<LabColorSpace>& targetLab,
                    GammaIntermediateData& out, const IniData& ini);
int calcPolyInterpolation(const std::vector<PolySample>& samples, std::vector<PolySample>& targets,
                          uint8_t degree);
int processCalcDelta(const std::vector<CMYKData>& target, const std::vector<CMYKData>& rows,
                     std::vector<Delta>& out);
int processJudgeVal(const std::vector<Delta>& deltas, const std::vector<DecisionVal>& decisions,
                    std::vector<dL_Result>& out);
int makeResult(const std::vector<CMYKData>& averaged, const std::vector<dL_Result>& flags,
               const std::vector<Delta>& deltas, CheckGammaResult& result);

}  // namespace ostrel
