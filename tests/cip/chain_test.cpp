// Whole chains (read, rotate, scale, write) against the references, pixel for
// pixel, on random rasters of every supported form.
#include <gtest/gtest.h>

#include "cip_test_support.h"

using namespace cip_test;

namespace QX770_UNITY_ID {

struct RotateCase {
  Form form;
  unsigned long width, height;
  long angle;
};

std::ostream& operator<<(std::ostream& os, const RotateCase& c) {
  return os << form_name(c.form) << " " << c.width << "x" << c.height << " @" << c.angle;
}

class RotateChain : public ::testing::TestWithParam<RotateCase> {};

TEST_P(RotateChain, MatchesReferenceAndLeavesNothingBehind) {
  const RotateCase c = GetParam();
  TestManager m;
  const std::size_t baseline = m.memory().live();
  const Image in = random_image(c.form, c.width, c.height, 7u + static_cast<std::uint32_t>(c.width * 31 + c.height));
  const Image ref = rotate_reference(in, c.angle);
  const ChainResult r = run_chain(m, in, c.angle, Method::none, 0, 0);
  ASSERT_TRUE(r.completed) << std::hex << r.status << " " << r.message;
  EXPECT_EQ(r.lines, ref.height);
  EXPECT_TRUE(r.data == ref.data);
  EXPECT_EQ(m.memory().live(), baseline);
}

std::vector<RotateCase> rotate_cases() {
  std::vector<RotateCase> v;
  const long angles[] = {90, 180, 270, -90, 450};
  const std::pair<unsigned long, unsigned long> raster_sizes[] = {{1, 1}, {7, 5}, {199, 201}, {450, 410}, {13, 400}};
  for (Form f : {Form::gray8, Form::rgb8, Form::rgba8, Form::rgb16})
    for (auto s : raster_sizes)
      for (long a : angles) v.push_back({f, s.first, s.second, a});
  // 1-bit: band heights on both sides of 64, and multiples of 8 above it
  const std::pair<unsigned long, unsigned long> bit_sizes[] = {{1, 1},   {13, 7},  {9, 64},  {20, 70},
                                                               {17, 72}, {30, 128}, {33, 136}, {70, 200}};
  for (auto s : bit_sizes)
    for (long a : angles) v.push_back({Form::bit1, s.first, s.second, a});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Forms, RotateChain, ::testing::ValuesIn(rotate_cases()));

struct ScaleCase {
  Form form;
  unsigned long width, height, to_width, to_height;
  long angle;
};

std::ostream& operator<<(std::ostream& os, const ScaleCase& c) {
  return os << form_name(c.form) << " " << c.width << "x" << c.height << " -> " << c.to_width << "x" << c.to_height
            << " @" << c.angle;
}

std::vector<ScaleCase> scale_cases(bool with_1bit) {
  std::vector<ScaleCase> v;
  const ScaleCase shapes[] = {
      {Form::gray8, 37, 23, 11, 7, 0},    // shrink both, not whole
      {Form::gray8, 40, 24, 10, 8, 0},    // shrink both by whole ratios
      {Form::gray8, 9, 5, 27, 15, 0},     // enlarge by whole factors
      {Form::gray8, 9, 5, 31, 17, 0},     // enlarge, not whole
      {Form::gray8, 30, 10, 12, 25, 0},   // width shrinks, height grows
      {Form::gray8, 10, 30, 25, 12, 0},   // height shrinks, width grows
      {Form::gray8, 1, 1, 5, 4, 0},       // single pixel
      {Form::gray8, 1, 9, 6, 4, 0},       // one pixel wide
      {Form::gray8, 9, 1, 4, 6, 0},       // one line high
      {Form::gray8, 64, 48, 150, 210, 90},
      {Form::gray8, 33, 21, 17, 40, 270},
      {Form::gray8, 210, 205, 97, 103, 180},
      {Form::gray8, 12, 10, 30, 36, 90},   // turned, then whole factors both ways
      {Form::gray8, 12, 10, 30, 17, 270},  // turned, whole factor in width only
      {Form::gray8, 12, 10, 5, 24, 180},   // turned, whole factor in height only
      {Form::gray8, 181, 3, 751, 2, 0},    // wide, enlarged about 4.15 times like a photograph
      {Form::gray8, 120, 3, 113, 2, 0},    // wide, shrunk a little
      {Form::gray8, 110, 3, 94, 2, 0},     // wide, shrunk so that some runs of 16 pixels take a longer stretch
  };
  std::vector<Form> forms = {Form::gray8, Form::rgb8, Form::rgba8, Form::rgb16, Form::sgray8, Form::sgray16};
  if (with_1bit) forms.push_back(Form::bit1);
  for (Form f : forms)
    for (ScaleCase s : shapes) {
      s.form = f;
      v.push_back(s);
    }
  return v;
}

void check_scaled_chain(const ScaleCase& c, Method method) {
  TestManager m;
  const std::size_t baseline = m.memory().live();
  const Image in = random_image(c.form, c.width, c.height, 99u + static_cast<std::uint32_t>(c.to_width + c.to_height));
  const Image turned = rotate_reference(in, c.angle);
  const Image ref = method == Method::nearest ? nn_reference(turned, c.to_width, c.to_height)
                                              : bspline_reference(turned, c.to_width, c.to_height);
  const ChainResult r = run_chain(m, in, c.angle, method, c.to_width, c.to_height);
  ASSERT_TRUE(r.completed) << std::hex << r.status << " " << r.message;
  EXPECT_EQ(r.lines, c.to_height);
  EXPECT_TRUE(r.data == ref.data);
  EXPECT_EQ(m.memory().live(), baseline);
}

class NearestChain : public ::testing::TestWithParam<ScaleCase> {};
TEST_P(NearestChain, MatchesReference) { check_scaled_chain(GetParam(), Method::nearest); }
INSTANTIATE_TEST_SUITE_P(Shapes, NearestChain, ::testing::ValuesIn(scale_cases(true)));

class BSplineChain : public ::testing::TestWithParam<ScaleCase> {};
TEST_P(BSplineChain, MatchesFixedPointReference) { check_scaled_chain(GetParam(), Method::bspline); }
INSTANTIATE_TEST_SUITE_P(Shapes, BSplineChain, ::testing::ValuesIn(scale_cases(false)));

}  // namespace
