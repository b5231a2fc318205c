// The library's three exported functions.
#include "Ostrel.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "CalibLIbFunctions.h"
#include "CalibLibHermite.h"
#include "CommonUtility.h"

namespace {

// Runs one export's body; no exception leaves the library.
template <typename Body>
int Guarded(const char* where, Body&& body) {
  // bad_alloc derives from std::exception, so its handler must come first to keep its own code.
  // Any other exception returns OSTREL_ROW_COUNT, the same code as a failed fit; the message on
  // the error stream tells them apart.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    ostrel::ReportError(where, "out of memory");
    return OSTREL_NO_MEMORY;
  } catch (const std::exception& e) {
    ostrel::ReportError(where, std::string("failed: ") + e.what());
    return OSTREL_ROW_COUNT;
  } catch (...) {
    ostrel::ReportError(where, "failed");
    return OSTREL_ROW_COUNT;
  }
}

int ReadSettings(ostrel::IniData& ini) {
  std::string path = ostrel::SettingsPath();
  return ostrel::readINI(path.c_str(), ini);
}

}  // namespace

extern "C" {

OSTREL_EXPORT int NAVESK_MakeGammaIntermediateData(int32_t targetCount, int32_t measuredCount,
                                                   const char* targetPath, const char* measuredPath,
                                                   GammaIntermediateData* out) {
  // The pointer checks stand in the order of their codes: with a null path and a null record the
  // caller gets OSTREL_OPEN.
  if (targetPath == nullptr || measuredPath == nullptr) return OSTREL_OPEN;
  if (out == nullptr) return OSTREL_NULL_RECORD;
  return Guarded("NAVESK_MakeGammaIntermediateData()", [&] {
    using namespace ostrel;
    IniData ini;
    int rc = ReadSettings(ini);
    // Settings come first, so a bad Ostrel.ini is reported before either CSV file is read.
    if (rc != 0) return rc;
    std::vector<CMYKData> target, measured, averaged, corrected;
    if ((rc = readLabCSV(targetCount, targetPath, target)) != 0) return rc;
    if ((rc = readLabCSV(measuredCount, measuredPath, measured)) != 0) return rc;
    // The measurement must be averaged first, because the write correction takes the averaged
    // patches. From there on corrected replaces target: the relative Lab values and the final step
    // are both fed from it.
    if ((rc = processLmAveraging(measured, averaged)) != 0) return rc;
    if ((rc = processLtWriteCorrection(target, averaged, corrected)) != 0) return rc;
    std::vector<LabColorSpace> targetLab, averagedLab;
    if ((rc = proceessConvertRelativeLab(corrected, targetLab, ini)) != 0) return rc;
    if ((rc = proceessConvertRelativeLab(averaged, averagedLab, ini)) != 0) return rc;
    return processCalcSmod(averaged, averagedLab, corrected, targetLab, *out, ini);
  });
}

OSTREL_EXPORT int NAVESK_MakeGammaTable(const GammaIntermediateData* in, GammaTable* out) {
  if (in == nullptr || out == nullptr) return OSTREL_NULL_RECORD;
  return Guarded("NAVESK_MakeGammaTable()", [&] {
    using namespace ostrel;
    IniData ini;
    int rc = ReadSettings(ini);
    if (rc != 0) return rc;
    // The table takes 4 * 4081 * 4 = 65296 bytes, so it lives on the heap rather than the stack.
    // The nothrow form gives null instead of an exception, and the next line turns that into the
    // result code.
    std::unique_ptr<SignedGammaTable> work(new (std::nothrow) SignedGammaTable);
    // The cast is needed because all returns of the lambda must deduce the same type, and the
    // others are int.
    if (!work) return static_cast<int>(OSTREL_NO_MEMORY);
    // On failure the caller's table has not been touched yet.
    if ((rc = processMakeGammaTable(*in, *work)) != 0) {
      ReportError("NAVESK_MakeGammaTable()", "the gamma points do not make a curve over 0..65535 "
                                            "(2..256 strictly increasing levels from 0 to 65535 needed)");
      return rc;
    }
    // A code of -21 does not end the call: rc is kept and returned only after the table has been
    // scaled.
    rc = checkGammaTable(*work, *out, &ini);
    for (auto& ink : out->table) {
      // Brings outputs from 0..65535 down to 0..4080, dropping the fraction: 65535 becomes 4080
      // and 32768 becomes 2040. The largest product, 65535 * 4080 = 267382800, fits in 32 bits.
      for (auto& v : ink) v = static_cast<uint16_t>(static_cast<uint32_t>(v) * 4080u / 65535u);
    }
    return rc;
  });
}

OSTREL_EXPORT int NAVESK_CheckGamma(int32_t targetCount, int32_t measuredCount, const char* targetPath,
                                    const char* measuredPath, const char* decisionPath, int32_t reportSwitch,
                                    const char* reportPath, CheckGammaResult* result) {
  if (targetPath == nullptr || measuredPath == nullptr) return OSTREL_OPEN;
  if (result == nullptr) return OSTREL_NULL_RECORD;
  if (decisionPath == nullptr) return OSTREL_OPEN;
  // Only the value 1 asks for a report; with any other switch value the path may be null.
  if (reportSwitch == 1 && reportPath == nullptr) return OSTREL_OPEN;
  return Guarded("NAVESK_CheckGamma()", [&] {
    using namespace ostrel;
    IniData ini;
    int rc = ReadSettings(ini);
    if (rc != 0) return rc;
    std::vector<CMYKData> target, measured, averaged;
    std::vector<DecisionVal> decisions;
    if ((rc = readLabCSV(targetCount, targetPath, target)) != 0) return rc;
    if ((rc = readLabCSV(measuredCount, measuredPath, measured)) != 0) return rc;
    // Limits are read with the target's row count, not the measured one.
    if ((rc = readDecisionCSV(targetCount, decisionPath, decisions)) != 0) return rc;
    std::vector<Delta> rawDeltas, averagedDeltas;
    std::vector<dL_Result> flags;
    // The raw deltas are used only by the report but are computed on every call, so a failure here
    // ends the check even when no report is wanted.
    if ((rc = processCalcDelta(target, measured, rawDeltas)) != 0) return rc;
    if ((rc = processLmAveraging(measured, averaged)) != 0) return rc;
    // The judgement rests on these deltas, taken from averaged patches rather than single
    // measurements.
    if ((rc = processCalcDelta(target, averaged, averagedDeltas)) != 0) return rc;
    if ((rc = processJudgeVal(averagedDeltas, decisions, flags)) != 0) return rc;
    // The result is made before the report, so a report that cannot be written returns its error
    // after this step has already run.
    if ((rc = makeResult(averaged, flags, averagedDeltas, *result)) != 0) return rc;
    if (reportSwitch == 1) {
      rc = OutputCheckGammaData(reportPath, measured, target, rawDeltas, averaged, averagedDeltas, flags);
      if (rc != 0) return rc;
    }
    return 0;
  });
}

}  // extern "C"
