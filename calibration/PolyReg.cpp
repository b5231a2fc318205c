/*
 * Fits a polynomial through the normal equations and evaluates, inverts and streams it. The degree
 * is chosen first, since set fits with the current degree and setdeg clears the coefficients. The
 * two arrays are sized by the degree and replaced together with it, and makeDerivative has to
 * follow a change of coef so that derive and the tangents in inverse agree with the curve. The
 * range recorded by set or getfrom decides where inverse bisects and where it extrapolates.
 */
#include "PolyReg.h"

#include <cmath>
#include <iostream>
#include <vector>

namespace ostrel {

namespace {
// A hard stop for the bisections; normally the tolerance or neighbouring doubles end them sooner.
constexpr int kMaxBisections = 2100;

int ClampDegree(int d) {
  if (d < PolyReg::kMinDegree) return PolyReg::kMinDegree;
  if (d > PolyReg::kMaxDegree) return PolyReg::kMaxDegree;
  return d;
}
}  // namespace

PolyReg::PolyReg() { allocate(1); }

PolyReg::PolyReg(const PolyReg& other) {
  allocate(other.degree);
  for (int i = 0; i <= degree; ++i) coef[i] = other.coef[i];
  for (int i = 0; i < degree; ++i) deriv[i] = other.deriv[i];
  xmin = other.xmin;
  xmax = other.xmax;
}

PolyReg& PolyReg::operator=(const PolyReg& other) {
  if (this == &other) return *this;
  // Both new arrays are filled before release(), so an allocation that throws leaves this object's
  // values as they were.
  double* c = new double[other.degree + 1];
  double* d = new double[other.degree];
  for (int i = 0; i <= other.degree; ++i) c[i] = other.coef[i];
  for (int i = 0; i < other.degree; ++i) d[i] = other.deriv[i];
  release();
  coef = c;
  deriv = d;
  degree = other.degree;
  xmin = other.xmin;
  xmax = other.xmax;
  return *this;
}

PolyReg::~PolyReg() { release(); }

void PolyReg::allocate(int d) {
  degree = d;
  // The empty parentheses zero the array, so a new object is the zero polynomial.
  coef = new double[d + 1]();
  deriv = new double[d]();
}

void PolyReg::release() {
  delete[] coef;
  delete[] deriv;
  coef = nullptr;
  deriv = nullptr;
}

// Only the coefficients and derivative are reset; xmin and xmax keep their old values until the
// next set or getfrom.
int PolyReg::setdeg(int d) {
  int set = ClampDegree(d);
  double* c = new double[set + 1]();
  double* dv = new double[set]();
  release();
  coef = c;
  deriv = dv;
  degree = set;
  return degree;
}

void PolyReg::makeDerivative() {
  // The term 3x^2 has coef[2] = 3, which gives deriv[1] = 2 * 3 = 6.
  for (int k = 0; k < degree; ++k) deriv[k] = (k + 1) * coef[k + 1];
}

bool PolyReg::set(int n, const double* x, const double* y) {
  const int m = degree + 1;
  if (n < m || x == nullptr || y == nullptr) return false;

  double lo = x[0], hi = x[0];
  for (int i = 1; i < n; ++i) {
    if (x[i] < lo) lo = x[i];
    if (x[i] > hi) hi = x[i];
  }

  // Power sums S_p = sum x^p (p = 0..2*degree) and B_r = sum y x^r.
  std::vector<double> s(2 * degree + 1, 0.0);
  std::vector<double> b(m, 0.0);
  s[0] = n;
  for (int i = 0; i < n; ++i) {
    double xp = 1.0;
    b[0] += y[i];
    // The powers run to twice the degree because the last matrix entry needs S_(2*degree), while
    // the right side stops at the degree.
    for (int p = 1; p <= 2 * degree; ++p) {
      xp *= x[i];
      s[p] += xp;
      if (p <= degree) b[p] += y[i] * xp;
    }
  }

  // Normal equations augmented by B, solved by Gauss-Jordan elimination.
  std::vector<std::vector<double>> a(m, std::vector<double>(m + 1, 0.0));
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < m; ++c) a[r][c] = s[r + c];
    a[r][m] = b[r];
  }
  for (int l = 0; l < m; ++l) {
    double pivot = a[l][l];
    // Rows are not exchanged, so a zero on the diagonal ends the fit. Two points that share x = 2
    // give rows 2 4 and 4 8, and the second pivot becomes 8 - 4 * 2 = 0.
    if (pivot == 0.0 || !std::isfinite(pivot)) return false;
    // The pivot was copied beforehand because the first pass of this loop overwrites a[l][l] with
    // 1.
    for (int c = l; c <= m; ++c) a[l][c] /= pivot;
    for (int r = 0; r < m; ++r) {
      if (r == l) continue;
      double f = a[r][l];
      for (int c = l; c <= m; ++c) a[r][c] -= f * a[l][c];
    }
  }
  for (int r = 0; r < m; ++r) {
    if (!std::isfinite(a[r][m])) return false;
  }

  // The object is changed only from here on, after every check has passed, which keeps the former
  // fit on failure.
  for (int r = 0; r < m; ++r) coef[r] = a[r][m];
  makeDerivative();
  xmin = lo;
  xmax = hi;
  return true;
}

double PolyReg::operator()(double x) const {
  double r = coef[degree];
  for (int k = degree - 1; k >= 0; --k) r = r * x + coef[k];
  return r;
}

double PolyReg::derive(double x) const {
  // Index degree - 1 exists because the degree is at least 1.
  double r = deriv[degree - 1];
  for (int k = degree - 2; k >= 0; --k) r = r * x + deriv[k];
  return r;
}

double PolyReg::linear(double x0, double y0, double y) const {
  double s = derive(x0);
  // A flat tangent never reaches another y; the answer is then 0.0, not x0.
  if (s == 0.0) return 0.0;
  return x0 + (y - y0) / s;
}

double PolyReg::incbin(double y, double tolerance) const {
  double lo = xmin, hi = xmax;
  double mid = (lo + hi) / 2;
  // The interval also stops shrinking once lo and hi are neighbouring
  // doubles, which a tolerance below their spacing would never notice.
  for (int step = 0; mid - lo > tolerance && mid != lo && mid != hi && step < kMaxBisections; ++step) {
    // For the curve y = x on 0..4, y = 3 and tolerance 0.5, mid goes 2, 3, 3.5 and the loop ends
    // with mid - lo = 0.5. The result is thus within the tolerance, not exact.
    if ((*this)(mid) > y) hi = mid;
    else lo = mid;
    mid = (lo + hi) / 2;
  }
  return mid;
}

double PolyReg::decbin(double y, double tolerance) const {
  double lo = xmin, hi = xmax;
  double mid = (lo + hi) / 2;
  // The interval also stops shrinking once lo and hi are neighbouring
  // doubles, which a tolerance below their spacing would never notice.
  for (int step = 0; mid - lo > tolerance && mid != lo && mid != hi && step < kMaxBisections; ++step) {
    // Mirrors incbin: on a falling curve a value below y means mid lies too far right.
    if ((*this)(mid) < y) hi = mid;
    else lo = mid;
    mid = (lo + hi) / 2;
  }
  return mid;
}

double PolyReg::inverse(double y, double tolerance) const {
  // A tolerance that is not positive would never end the bisection.
  if (!(tolerance > 0.0)) tolerance = 0.0005;
  double ya = (*this)(xmin);
  double yb = (*this)(xmax);
  // The direction is judged from the two ends alone, so bisection presumes a curve that does not
  // turn in between. Equal ends take the falling branch.
  if (yb > ya) {
    if (y < ya) return linear(xmin, ya, y);
    if (y > yb) return linear(xmax, yb, y);
    return incbin(y, tolerance);
  }
  if (y > ya) return linear(xmin, ya, y);
  if (y < yb) return linear(xmax, yb, y);
  return decbin(y, tolerance);
}

void PolyReg::putto(std::ostream& out) const {
  out << degree << '\n';
  for (int i = 0; i <= degree; ++i) out << coef[i] << '\n';
  out << xmin << '\t' << xmax << '\n';
}

void PolyReg::getfrom(std::istream& in) {
  int d = 0;
  in >> d;
  if (!in) {
    std::cerr << "PolyReg::getfrom() failed" << std::endl;
    return;
  }
  // setdeg clamps, so a differing result reveals a degree outside 1..7: reading 9 sets 7. The
  // failbit passes the error on to the caller through the stream.
  if (setdeg(d) != d) {
    std::cerr << "PolyReg::getfrom(): higher oder" << std::endl;
    in.setstate(std::ios::failbit);
    return;
  }
  for (int i = 0; i <= degree; ++i) in >> coef[i];
  in >> xmin >> xmax;
  if (in.fail()) {
    std::cerr << "PolyReg::getfrom() failed" << std::endl;
    // The values read so far are unusable: leave a zero polynomial behind.
    for (int i = 0; i <= degree; ++i) coef[i] = 0.0;
    for (int i = 0; i < degree; ++i) deriv[i] = 0.0;
    return;
  }
  // The text form holds no derivative, so it is rebuilt from the coefficients.
  makeDerivative();
}

std::istream& operator>>(std::istream& in, PolyReg& p) {
  p.getfrom(in);
  return in;
}

std::ostream& operator<<(std::ostream& out, const PolyReg& p) {
  p.putto(out);
  return out;
}

}  // namespace ostrel
