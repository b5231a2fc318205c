// A polynomial of degree 1 to 7 fitted by least squares, with evaluation,
// derivative, inverse and a text form.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>

namespace ostrel {

class PolyReg {
 public:
  static constexpr int kMinDegree = 1;
  static constexpr int kMaxDegree = 7;

  PolyReg();
  PolyReg(const PolyReg& other);
  PolyReg& operator=(const PolyReg& other);
  virtual ~PolyReg();

  // Reads / writes the object in its text form.
  virtual void getfrom(std::istream& in);
  virtual void putto(std::ostream& out) const;

  // Sets the degree, clamped into 1..7; the coefficients are cleared.
  // Returns the degree set.
  int setdeg(int d);
  int getdeg() const { return degree; }

  // Least-squares fit to n points. False, leaving the object as it was,
  // when there are fewer than degree + 1 points or the normal equations
  // are singular (a zero or non-finite pivot).
  bool set(int n, const double* x, const double* y);

  double operator()(double x) const;
  double derive(double x) const;
  // The x at which the polynomial reaches y: bisection between xmin and
  // xmax, tangent extrapolation outside that range.
  double inverse(double y, double tolerance) const;

  const double* coefficients() const { return coef; }
  const double* derivative() const { return deriv; }
  double getxmin() const { return xmin; }
  double getxmax() const { return xmax; }

 private:
  void allocate(int d);
  void release();
  void makeDerivative();
  double linear(double x0, double y0, double y) const;
  double incbin(double y, double tolerance) const;
  double decbin(double y, double tolerance) const;

  int32_t degree = 1;
  double* coef = nullptr;   // degree + 1, constant term first
  double* deriv = nullptr;  // degree
  double xmin = 0.0;
  double xmax = 0.0;
};

std::istream& operator>>(std::istream& in, PolyReg& p);
std::ostream& operator<<(std::ostream& out, const PolyReg& p);

}  // namespace ostrel
