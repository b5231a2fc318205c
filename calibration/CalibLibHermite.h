// Gamma tables from the points of a GammaIntermediateData: per ink a
// piecewise cubic Hermite curve whose slopes follow Akima's rule, evaluated
// at 4081 evenly spaced levels of the 0..65535 scale.
#pragma once

#include <cstdint>

#include "Ostrel.h"

namespace ostrel {

struct IniData;

// The spline output before clamping, ink-major.
struct SignedGammaTable {
  int32_t table[4][OSTREL_TABLE_SIZE];
};

// Slopes and cubic coefficients of one ink's curve.
struct AkimaCoefficients {
  double t[OSTREL_MAX_POINTS];
  double c[OSTREL_MAX_POINTS];
  double d[OSTREL_MAX_POINTS];
};

// Fills the signed table for c, m, y, k; 0, or -1 at the first ink whose
// curve cannot be built or evaluated.
int processMakeGammaTable(const GammaIntermediateData& in, SignedGammaTable& out);

// One ink: 4081 outputs. 0 or -1.
int nvs_calib_processHermit(const int32_t* x, const int32_t* y, int32_t n, int32_t* out);

// Akima slopes and coefficients: n in 2..256, levels strictly increasing;
// 0 or -1.
int nvs_calib_akmin(const int32_t* x, const int32_t* y, int32_t n, AkimaCoefficients& k);

// The curve at level v (which must lie within the points); 0 or -1.
int nvs_calib_hermit(const int32_t* x, const int32_t* y, int32_t n, int32_t v,
                     const AkimaCoefficients& k, double* value);

// Akima's slope at the point between the secants b and c.
double nvs_calib_tmake(double a, double b, double c, double d);

// Clamps every value into 0..65535; 0, or -21 when any value was changed.
int checkGammaTable(const SignedGammaTable& in, GammaTable& out, const IniData* ini);

// The nearest integer, halves away from zero, kept within the 32-bit range.
int32_t RoundToInt32(double v);

}  // namespace ostrel
