// Polynomial regression: fitting, evaluation, inverse, text form, accuracy.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "PolyReg.h"

namespace QX770_UNITY_ID {

using ostrel::PolyReg;

// Exercises the polynomial fit from sampling to evaluation, inverse and text form. A test picks
// the degree with setdeg, or keeps the default of 1, then gives the samples to set(), which fits
// at the degree in force at that moment. Evaluation, derivative and inverse all work from the
// stored coefficients, lowest power first, and from the sampled x range. Refused input must leave
// an object that can still be evaluated. The last test compares the fit with a separate long
// double solution over the full level range.
struct DegreeCase {
  int requested;
  int set;
};

void PrintTo(const DegreeCase& c, std::ostream* os) { *os << c.requested; }

class PolyDegreeTable : public ::testing::TestWithParam<DegreeCase> {};

TEST_P(PolyDegreeTable, IsClampedIntoOneToSeven) {
  PolyReg p;
  EXPECT_EQ(p.setdeg(GetParam().requested), GetParam().set);
  EXPECT_EQ(p.getdeg(), GetParam().set);
}

INSTANTIATE_TEST_SUITE_P(Ostrel, PolyDegreeTable,
                         ::testing::Values(DegreeCase{-5, 1}, DegreeCase{0, 1}, DegreeCase{1, 1}, DegreeCase{4, 4},
                                           DegreeCase{7, 7}, DegreeCase{8, 7}, DegreeCase{9, 7}));

TEST(PolyReg, RecoversLineExactly) {
  PolyReg p;
  const double x[] = {0, 1, 2}, y[] = {1, 3, 5};
  ASSERT_TRUE(p.set(3, x, y));
  EXPECT_DOUBLE_EQ(p.coefficients()[0], 1.0);
  EXPECT_DOUBLE_EQ(p.coefficients()[1], 2.0);
  EXPECT_DOUBLE_EQ(p.derivative()[0], 2.0);
  EXPECT_DOUBLE_EQ(p.getxmin(), 0.0);
  EXPECT_DOUBLE_EQ(p.getxmax(), 2.0);
  // x = 10 lies outside the samples 0..2; evaluation is not limited to the fitted range.
  EXPECT_DOUBLE_EQ(p(10), 21.0);
  EXPECT_DOUBLE_EQ(p.derive(10), 2.0);
}

TEST(PolyReg, RecoversQuadraticExactly) {
  PolyReg p;
  p.setdeg(2);
  std::vector<double> x, y;
  for (int i = -3; i <= 4; ++i) {
    x.push_back(i);
    y.push_back(3 - 2 * i + 0.5 * i * i);
  }
  ASSERT_TRUE(p.set(static_cast<int>(x.size()), x.data(), y.data()));
  EXPECT_NEAR(p.coefficients()[0], 3.0, 1e-12);
  EXPECT_NEAR(p.coefficients()[1], -2.0, 1e-12);
  EXPECT_NEAR(p.coefficients()[2], 0.5, 1e-12);
  // Derivative coefficients are (k + 1) * c[k + 1], here 2 * 0.5 = 1. At x = 2 the slope is -2 + 1
  // * 2 = 0.
  EXPECT_NEAR(p.derivative()[1], 1.0, 1e-12);
  EXPECT_NEAR(p.derive(2), 0.0, 1e-12);
}

TEST(PolyReg, TooFewPointsLeaveTheObjectUnchanged) {
  PolyReg p;
  const double x[] = {0, 1, 2}, y[] = {1, 3, 5};
  ASSERT_TRUE(p.set(3, x, y));
  p.setdeg(2);
  ASSERT_TRUE(p.set(3, x, y));
  p.setdeg(3);
  // A fit needs more points than its degree: three points were enough for degree 2 but not for 3.
  // The requested degree stays in force after the refusal.
  EXPECT_FALSE(p.set(3, x, y));  // n == degree
  EXPECT_EQ(p.getdeg(), 3);
}

TEST(PolyReg, SingularSystemIsRefusedNotFilledWithNaN) {
  PolyReg p;
  const double x0[] = {0, 1, 2}, y0[] = {1, 3, 5};
  ASSERT_TRUE(p.set(3, x0, y0));
  // Every x equal: the normal equations have a zero pivot.
  const double x[] = {5, 5, 5}, y[] = {1, 2, 3};
  // The sums are n = 3, sum x = 15 and sum x*x = 75, so the second pivot is 75 - 15 * 15 / 3 = 0.
  // The earlier line and its range must survive, because a caller may go on using the object.
  EXPECT_FALSE(p.set(3, x, y));
  EXPECT_DOUBLE_EQ(p.coefficients()[0], 1.0);
  EXPECT_DOUBLE_EQ(p.coefficients()[1], 2.0);
  EXPECT_DOUBLE_EQ(p.getxmax(), 2.0);
  // Non-finite samples are refused as well.
  const double yn[] = {1, NAN, 3};
  // The x values are good here, so no pivot is zero. The NaN enters through y alone and has to be
  // caught separately.
  EXPECT_FALSE(p.set(3, x0, yn));
}

struct InverseCase {
  const char* name;
  double y;
  double x;
  double tolerance;
};

void PrintTo(const InverseCase& c, std::ostream* os) { *os << c.name; }

class PolyInverseTable : public ::testing::TestWithParam<InverseCase> {};

TEST_P(PolyInverseTable, RisingLine) {
  PolyReg p;
  const double x[] = {0, 1, 2}, y[] = {1, 3, 5};
  ASSERT_TRUE(p.set(3, x, y));
  EXPECT_NEAR(p.inverse(GetParam().y, 0.0005), GetParam().x, GetParam().tolerance);
}

// Inside the range the answer is searched for to the given tolerance. Outside, the tangent at the
// nearer end is followed: 9 gives 2 + (9 - 5) / 2 = 4 and -1 gives 0 + (-1 - 1) / 2 = -1, which is
// why those cases use a much smaller tolerance.
INSTANTIATE_TEST_SUITE_P(Ostrel, PolyInverseTable,
                         ::testing::Values(InverseCase{"Inside", 4, 1.5, 0.0005}, InverseCase{"AtMin", 1, 0, 0.0005},
                                           InverseCase{"AtMax", 5, 2, 0.0005},
                                           InverseCase{"BelowByTangent", -1, -1, 1e-12},
                                           InverseCase{"AboveByTangent", 9, 4, 1e-12}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PolyReg, FallingInverseAndConstantFit) {
  PolyReg falling;
  const double x[] = {0, 1, 2}, y[] = {5, 3, 1};
  ASSERT_TRUE(falling.set(3, x, y));
  EXPECT_NEAR(falling.inverse(4, 0.0005), 0.5, 0.0005);
  // On a falling line a y above the range lies to the left: 0 + (7 - 5) / -2 = -1. The end must be
  // chosen by the direction of the curve and not by y alone.
  EXPECT_NEAR(falling.inverse(7, 0.0005), -1, 1e-12);
  EXPECT_NEAR(falling.inverse(-1, 0.0005), 3, 1e-12);

  PolyReg flat;
  const double yc[] = {2, 2, 2};
  ASSERT_TRUE(flat.set(3, x, yc));
  // A constant has slope 0, so the tangent step would divide by zero; 0 is expected instead.
  EXPECT_EQ(flat.inverse(7, 0.0005), 0.0);
  EXPECT_EQ(flat.inverse(-7, 0.0005), 0.0);
}

TEST(PolyReg, InverseEndsOnWideRangeWithTinyTolerance) {
  PolyReg p;
  const double x[] = {0, 1e100}, y[] = {0, 1};
  ASSERT_TRUE(p.set(2, x, y));
  // Near 5e99 neighbouring doubles lie about 1e84 apart, so an interval can never shrink to
  // 1e-300. The search needs another way to stop.
  double v = p.inverse(0.5, 1e-300);
  EXPECT_TRUE(std::isfinite(v));
}

TEST(PolyReg, TextForm) {
  PolyReg p;
  const double x[] = {0, 4080}, y[] = {1, 2041};
  ASSERT_TRUE(p.set(2, x, y));
  std::ostringstream out;
  out << p;
  // Degree, coefficients from the lowest power, then xmin and xmax with a tab between them. The
  // slope is (2041 - 1) / 4080 = 0.5.
  EXPECT_EQ(out.str(), "1\n1\n0.5\n0\t4080\n");
}

TEST(PolyReg, TextRoundTrip) {
  PolyReg p;
  p.setdeg(3);
  std::vector<double> x, y;
  for (int i = 0; i <= 10; ++i) {
    x.push_back(i * 400.0);
    y.push_back(90 - 0.01 * i * 400.0 + 1e-6 * i * i * 160000.0 - 3e-10 * std::pow(i * 400.0, 3));
  }
  ASSERT_TRUE(p.set(static_cast<int>(x.size()), x.data(), y.data()));
  std::stringstream text;
  text << p;
  PolyReg q;
  text >> q;
  ASSERT_FALSE(text.fail());
  ASSERT_EQ(q.getdeg(), 3);
  for (int k = 0; k <= 3; ++k) {
    // Streams write six significant digits by default, which allows a relative error of up to
    // 5e-6.
    EXPECT_NEAR(q.coefficients()[k], p.coefficients()[k], std::fabs(p.coefficients()[k]) * 1e-5);
  }
  // The text form holds no derivative, so reading has to work it out again from the coefficients.
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(q.derivative()[k], (k + 1) * q.coefficients()[k + 1]);
  EXPECT_DOUBLE_EQ(q.getxmax(), 4000);
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string message;
  int degree;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PolyReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PolyReadTable, ReportsBadText) {
  std::istringstream in(GetParam().text);
  PolyReg p;
  testing::internal::CaptureStderr();
  in >> p;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().message);
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(p.getdeg(), GetParam().degree);
  // A failed read never leaves garbage to evaluate.
  EXPECT_TRUE(std::isfinite(p(3.0)));
}

// A degree out of range is brought to the nearest limit, 9 to 7 and 0 to 1, but the read still
// fails. In the Truncated case the degree is already 2 when the coefficients run out, so a failed
// read can change the object.
INSTANTIATE_TEST_SUITE_P(
    Ostrel, PolyReadTable,
    ::testing::Values(ReadCase{"DegreeNine", "9\n1\n2\n", "PolyReg::getfrom(): higher oder\n", 7},
                      ReadCase{"DegreeZero", "0\n1\n", "PolyReg::getfrom(): higher oder\n", 1},
                      ReadCase{"Truncated", "2\n1\n2\n", "PolyReg::getfrom() failed\n", 2},
                      ReadCase{"NotNumbers", "1\nx\ny\n0 1\n", "PolyReg::getfrom() failed\n", 1},
                      ReadCase{"Empty", "", "PolyReg::getfrom() failed\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PolyReg, CopyAndAssignAreDeep) {
  PolyReg p;
  const double x[] = {0, 1, 2}, y[] = {1, 3, 5};
  ASSERT_TRUE(p.set(3, x, y));
  PolyReg copy(p);
  PolyReg assigned;
  // The target starts with a different degree, so the assignment has to replace its size as well
  // as its values.
  assigned.setdeg(5);
  assigned = p;
  PolyReg& same = assigned;  // assignment to itself, without the compiler's warning
  assigned = same;
  // The source is changed only after both copies exist; storage shared with it would show up in
  // the values below.
  p.setdeg(4);
  EXPECT_EQ(copy.getdeg(), 1);
  EXPECT_DOUBLE_EQ(copy(1), 3.0);
  EXPECT_EQ(assigned.getdeg(), 1);
  EXPECT_DOUBLE_EQ(assigned(2), 5.0);
  EXPECT_DOUBLE_EQ(assigned.getxmax(), 2.0);
}

// ---- accuracy against a long-double reference ------------------------------

using Real = long double;

// Reference least-squares fit in long double: the same normal equations,
// written in t = x / 65536 (exact scaling) and solved with partial pivoting.
// Returns the coefficients in t.
std::vector<Real> ReferenceFit(const std::vector<double>& x, const std::vector<double>& y, int degree) {
  const int m = degree + 1;
  std::vector<std::vector<Real>> a(m, std::vector<Real>(m + 1, 0));
  for (size_t i = 0; i < x.size(); ++i) {
    Real t = x[i] / 65536.0L;
    // The matrix entry for row r and column c sums t^(r + c), so powers up to 2 * degree are
    // needed.
    std::vector<Real> pw(2 * degree + 1, 1);
    for (int p = 1; p <= 2 * degree; ++p) pw[p] = pw[p - 1] * t;
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < m; ++c) a[r][c] += pw[r + c];
      a[r][m] += y[i] * pw[r];
    }
  }
  for (int l = 0; l < m; ++l) {
    int best = l;
    for (int r = l + 1; r < m; ++r)
      if (fabsl(a[r][l]) > fabsl(a[best][l])) best = r;
    std::swap(a[l], a[best]);
    // Runs from right to left so that the pivot is divided last. Starting at l would turn the
    // pivot into 1 and leave the rest of the row unscaled.
    for (int c = m; c >= l; --c) a[l][c] /= a[l][l];
    for (int r = 0; r < m; ++r) {
      if (r == l) continue;
      // Copied first, because the first step of the loop below sets a[r][l] to zero.
      Real f = a[r][l];
      for (int c = l; c <= m; ++c) a[r][c] -= f * a[l][c];
    }
  }
  std::vector<Real> coef(m);
  for (int r = 0; r < m; ++r) coef[r] = a[r][m];
  return coef;
}

// Largest |p(x) - reference(x)| over the whole 0..65535 range, in the units of
// y (Lab lightness). Stays far below the 0.0005 the inverse works to.
TEST(PolyRegAccuracy, DegreesOneToSevenAgainstLongDoubleReference) {
  constexpr double kBound = 1e-6;
  // A printer-like lightness response over 33 levels with a ripple.
  std::vector<double> x, y;
  for (int i = 0; i <= 32; ++i) {
    double xi = std::floor(i * 65535.0 / 32);
    x.push_back(xi);
    y.push_back(95 - 80 * std::pow(xi / 65535, 0.8) + 2 * std::sin(xi / 9000.0));
  }
  double worstOverall = 0;
  for (int degree = 1; degree <= 7; ++degree) {
    PolyReg p;
    p.setdeg(degree);
    ASSERT_TRUE(p.set(static_cast<int>(x.size()), x.data(), y.data()));
    std::vector<Real> ref = ReferenceFit(x, y, degree);
    Real worst = 0;
    for (int v = 0; v <= 65535; ++v) {
      Real t = v / 65536.0L, r = 0;
      // The reference coefficients belong to t = v / 65536, while the fit under test takes v
      // itself. The curves are therefore compared by value, not by coefficient.
      for (int k = degree; k >= 0; --k) r = r * t + ref[k];
      worst = std::max(worst, fabsl(static_cast<Real>(p(v)) - r));
    }
    std::printf("degree %d: largest difference from the long-double fit %.3Le\n", degree, worst);
    RecordProperty("degree" + std::to_string(degree), std::to_string(static_cast<double>(worst)));
    EXPECT_LT(worst, kBound) << "degree " << degree;
    worstOverall = std::max(worstOverall, static_cast<double>(worst));
  }
  std::printf("largest difference over degrees 1-7: %.3e (bound %.1e)\n", worstOverall, kBound);
}

}  // namespace
