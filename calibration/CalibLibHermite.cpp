/*
 * Turns each ink's points into a signed table in three stages: secants give a slope at every
 * point, the slopes give cubic coefficients, and the cubics are evaluated level by level.
 * processMakeGammaTable does this per ink through nvs_calib_processHermit, which needs
 * nvs_calib_akmin to fill the coefficients before nvs_calib_hermit reads them. The curve may
 * overshoot the scale, so checkGammaTable has to run before the values fit the unsigned table.
 */
#include "CalibLibHermite.h"

#include <cmath>
#include <cstdint>

namespace ostrel {

int32_t RoundToInt32(double v) {
  // NaN would slip through both range checks below, and casting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(r);
}

double nvs_calib_tmake(double a, double b, double c, double d) {
  // Both weights would be 0 here and the weighted form would divide 0 by 0.
  if (a == b && c == d) return (b + c) / 2;
  double w1 = std::fabs(d - c);
  double w2 = std::fabs(b - a);
  // The secant that agrees with its outer neighbour wins: for 1, 1, 3, 5 the weights are 2 and 0,
  // so the slope is 1.
  return (w1 * b + w2 * c) / (w1 + w2);
}

int nvs_calib_akmin(const int32_t* x, const int32_t* y, int32_t n, AkimaCoefficients& k) {
  if (x == nullptr || y == nullptr || n < 2 || n > OSTREL_MAX_POINTS) return -1;
  // Secant slopes m_-2 .. m_n, stored shifted by two.
  double mm[OSTREL_MAX_POINTS + 3] = {};
  // The shift makes m[-2] valid; with 256 points the highest index, m[n], is mm[258], the last
  // element.
  double* m = mm + 2;
  double h[OSTREL_MAX_POINTS] = {};
  for (int i = 0; i + 1 < n; ++i) {
    // Widths and rises in 64 bits: 32-bit levels may span more than 2^31.
    int64_t width = static_cast<int64_t>(x[i + 1]) - x[i];
    if (width <= 0) return -1;
    h[i] = static_cast<double>(width);
    m[i] = static_cast<double>(static_cast<int64_t>(y[i + 1]) - y[i]) / h[i];
  }
  // With two points m_1 does not exist yet and counts as 0 here.
  m[-1] = 2 * m[0] - m[1];
  m[-2] = 3 * m[0] - 2 * m[1];
  // With two points m[n - 3] is m[-1], so the left end must be extended before the right.
  m[n - 1] = 2 * m[n - 2] - m[n - 3];
  m[n] = 3 * m[n - 2] - 2 * m[n - 3];
  for (int i = 0; i < n; ++i) k.t[i] = nvs_calib_tmake(m[i - 2], m[i - 1], m[i], m[i + 1]);
  for (int i = 0; i + 1 < n; ++i) {
    // Chosen so that the segment ends on the next point with the next slope: for h = 2, m = 1 and
    // both slopes 0, c is 1.5 and d is -0.5, which gives a rise of 2 at s = 2.
    k.c[i] = (3 * m[i] - 2 * k.t[i] - k.t[i + 1]) / h[i];
    k.d[i] = (k.t[i] + k.t[i + 1] - 2 * m[i]) / (h[i] * h[i]);
  }
  return 0;
}

int nvs_calib_hermit(const int32_t* x, const int32_t* y, int32_t n, int32_t v,
                     const AkimaCoefficients& k, double* value) {
  if (x == nullptr || y == nullptr || value == nullptr || n < 2 || n > OSTREL_MAX_POINTS) return -1;
  if (v < x[0] || v > x[n - 1]) return -1;
  // A level equal to an inner point uses the segment ending there, and the scan stops at n - 2,
  // the last segment with coefficients.
  int i = 0;
  while (i + 2 < n && v > x[i + 1]) ++i;
  double s = static_cast<double>(static_cast<int64_t>(v) - x[i]);
  *value = y[i] + (k.t[i] + (k.c[i] + k.d[i] * s) * s) * s;
  return 0;
}

int nvs_calib_processHermit(const int32_t* x, const int32_t* y, int32_t n, int32_t* out) {
  AkimaCoefficients k;
  if (nvs_calib_akmin(x, y, n, k) != 0) return -1;
  for (int i = 0; i < OSTREL_TABLE_SIZE; ++i) {
    // One step is 16.0625 levels, so entry 8 is 128.5, rounded to 129, and entry 4080 is 65535.
    // Points that do not reach both 0 and 65535 therefore fail in nvs_calib_hermit.
    int32_t level = RoundToInt32(i * 65535.0 / 4080.0);
    double value = 0.0;
    if (nvs_calib_hermit(x, y, n, level, k, &value) != 0) return -1;
    out[i] = RoundToInt32(value);
  }
  return 0;
}

int processMakeGammaTable(const GammaIntermediateData& in, SignedGammaTable& out) {
  for (int ink = 0; ink < 4; ++ink) {
    int rc = nvs_calib_processHermit(in.ink[ink].input, in.ink[ink].output, in.count, out.table[ink]);
    if (rc != 0) return rc;
  }
  return 0;
}

int checkGammaTable(const SignedGammaTable& in, GammaTable& out, const IniData*) {
  int rc = 0;
  for (int ink = 0; ink < 4; ++ink) {
    for (int i = 0; i < OSTREL_TABLE_SIZE; ++i) {
      int32_t v = in.table[ink][i];
      if (v < 0) {
        v = 0;
        // Clamping does not stop the loop: the output is filled completely even when -21 is
        // returned.
        rc = -21;
      } else if (v > 65535) {
        v = 65535;
        rc = -21;
      }
      out.table[ink][i] = static_cast<uint16_t>(v);
    }
  }
  return rc;
}

}  // namespace ostrel
