// Shared helpers of the calibration tests: a private installation root with
// Ostrel.ini, patch files built from ramps, and the library opened by path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CalibLIbFunctions.h"
#include "Ostrel.h"
#include "temp_root.h"

namespace calibtest {

// A complete, valid settings file (D50 white, a cubic fit).
std::string DefaultIni(int dimension = 3);

// One patch of one ink: Lab measured and patch values on the 0..4080 scale.
struct Patch {
  double L = 0, a = 0, b = 0;
  unsigned r = 0, g = 0, bb = 0;
};
struct PatchRow {
  Patch ink[4];
};

// The patch values of step s (0..4080) of ink i: c (s,s,0), m (s,0,s),
// y (0,s,s), k (s,s,s); step 0 is the paper white, 4080 the full ink.
Patch RampPatch(int ink, unsigned step);
// Rows of a ramp over the given steps whose response is linear in the
// scaled level: L (and b* for yellow) fall/rise in proportion, a and b
// drift so that paper white and full ink differ in every component.
std::vector<PatchRow> LinearRamp(const std::vector<unsigned>& steps);

// Patch file text: a header and one line per row.
std::string PatchCsv(const std::vector<PatchRow>& rows);
// Decision file text: one line per row with the same limit for every ink.
std::string DecisionCsv(size_t rows, double limit);

// Test fixture: a TempRoot with Ostrel.ini, a scratch folder that is also
// the current folder (CalibLib.log lands there), and file helpers.
class CalibFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes a file in the scratch folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string Path(const std::string& name) const;
  void WriteIni(const std::string& content) const;

  qx770::test::TempRoot root_;
  std::string dir_;
  std::string oldCwd_;
};

// The steps 0, 1020, 2040, 3060, 4080.
std::vector<unsigned> FiveSteps();

}  // namespace calibtest
