// Writes the built-in tables of the halftoning module as a C++ source file.
//
//   imgp_make_tables OUTPUT.cpp
//
// Everything is computed from fixed seeds and fixed anchor points, so the
// output is the same on every machine. The anchor rows and points below fix
// each table's shape; between them the tables are interpolated.
// tests/halftoning/tables_test.cpp checks every property the module relies
// on.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kGrid = 17;
constexpr int kPoints = kGrid * kGrid * kGrid;
constexpr int kMask = 256;
constexpr int32_t kNever = 32767;

// splitmix64: small, fast and identical everywhere.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
  uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }

 private:
  uint64_t s_;
};

// ---------------------------------------------------------------- colour tables

using Ink4 = std::array<int, 4>;
using ColourTable = std::vector<Ink4>;

int Index(int r, int g, int b) { return r * 289 + g * 17 + b; }

struct Primaries {
  Ink4 black, red, green, blue, cyan, magenta, yellow, middle;
};

// Trilinear blend of the eight cube corners (white = no ink), with a smooth
// correction that is 1 at the centre of the cube and 0 on its faces, so that
// the grey at (8, 8, 8) is exactly the tuned value.
ColourTable MakeColourTable(const Primaries& p) {
  // corner[x][y][z] for R, G, B at 0 or 16
  Ink4 white{0, 0, 0, 0};
  const Ink4* corner[2][2][2] = {
      {{&p.black, &p.blue}, {&p.green, &p.cyan}},
      {{&p.red, &p.magenta}, {&p.yellow, &white}},
  };
  auto trilinear = [&](double x, double y, double z, int ink) {
    double v = 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        for (int k = 0; k < 2; ++k) {
          double w = (i ? x : 1 - x) * (j ? y : 1 - y) * (k ? z : 1 - z);
          v += w * (*corner[i][j][k])[ink];
        }
    return v;
  };
  ColourTable t(kPoints);
  for (int r = 0; r < kGrid; ++r)
    for (int g = 0; g < kGrid; ++g)
      for (int b = 0; b < kGrid; ++b) {
        double x = r / 16.0, y = g / 16.0, z = b / 16.0;
        double bump = 64 * x * (1 - x) * y * (1 - y) * z * (1 - z);
        for (int ink = 0; ink < 4; ++ink) {
          double v = trilinear(x, y, z, ink) + bump * (p.middle[ink] - trilinear(0.5, 0.5, 0.5, ink));
          t[Index(r, g, b)][ink] = std::clamp(int(std::lround(v)), 0, 255);
        }
      }
  return t;
}

// One ink at a time, by a fixed rule, for the calibration prints.
ColourTable MakeCalibTable() {
  ColourTable t(kPoints, Ink4{0, 0, 0, 0});
  for (int k = 0; k <= 15; ++k) {
    int amount = 255 - 16 * k;
    t[Index(k, k, k)][3] = amount;
    t[Index(16, k, k)][0] = amount;
    t[Index(k, 16, k)][1] = amount;
    t[Index(k, k, 16)][2] = amount;
  }
  t[Index(8, 8, 4)] = Ink4{115, 115, 115, 115};
  t[Index(12, 12, 8)] = Ink4{15, 15, 15, 15};
  return t;
}

// ---------------------------------------------------------------- level tables

using LevelTable = std::vector<std::array<uint16_t, 4>>;

// Level 0 -> 0, linear up to v16 at level 16, then a power curve to top at
// 4080; row 4081 repeats row 4080. Non-decreasing by construction.
void FillCurve(LevelTable& t, int ink, int top, int v16, double gamma) {
  for (int level = 0; level <= 4081; ++level) {
    double v;
    if (level <= 16) {
      v = v16 * level / 16.0;
    } else if (level >= 4080) {
      v = top;
    } else {
      v = v16 + (top - v16) * std::pow((level - 16) / 4064.0, gamma);
    }
    t[level][ink] = uint16_t(std::lround(v));
  }
}

int DefaultV16(int top, double gamma) { return int(std::lround(top * std::pow(16.0 / 4080.0, gamma))); }

LevelTable MakeLevelTable(const Ink4& top, const Ink4& v16, const std::array<double, 4>& gamma) {
  LevelTable t(4082);
  for (int ink = 0; ink < 4; ++ink) FillCurve(t, ink, top[ink], v16[ink], gamma[ink]);
  return t;
}

// ---------------------------------------------------------------- thresholds

using ThresholdTable = std::vector<std::array<int32_t, 3>>;

// Rows r0..r1 of a column, linear from v0 to v1 (rounded).
void Ramp(ThresholdTable& t, int col, int r0, int v0, int r1, int v1) {
  for (int r = r0; r <= r1; ++r) {
    double v = (r1 == r0) ? v0 : v0 + double(v1 - v0) * (r - r0) / (r1 - r0);
    t[r][col] = int32_t(std::lround(v));
  }
}
void Fill(ThresholdTable& t, int col, int r0, int r1, int v) { Ramp(t, col, r0, v, r1, v); }

// Rows follow the working level t / 16.
ThresholdTable MakeThresholds() {
  ThresholdTable t(256);
  // small dot
  Fill(t, 0, 0, 0, 112);
  Fill(t, 0, 1, 2, 352);
  Ramp(t, 0, 2, 352, 16, 768);
  Ramp(t, 0, 16, 768, 113, 2048);
  Fill(t, 0, 114, 114, 2048);
  Fill(t, 0, 115, 115, 1456);
  Fill(t, 0, 116, 255, 0);
  // medium dot
  Fill(t, 1, 0, 0, 3264);
  Fill(t, 1, 1, 114, 3616);
  Fill(t, 1, 115, 115, 3264);
  Ramp(t, 1, 116, 3072, 169, 3280);
  Ramp(t, 1, 169, 3280, 214, 3408);
  Fill(t, 1, 215, 215, 3264);
  Fill(t, 1, 216, 216, 3000);
  Fill(t, 1, 217, 255, 0);
  // large dot
  Fill(t, 2, 0, 215, kNever);
  Fill(t, 2, 216, 216, 4080);
  Fill(t, 2, 217, 217, 4000);
  Fill(t, 2, 218, 218, 3920);
  Fill(t, 2, 219, 219, 3840);
  Ramp(t, 2, 220, 3792, 254, 3952);
  Fill(t, 2, 255, 255, 3952);
  return t;
}

// Rows follow the diffused value u / 16 (gloss paper, 2400 dpi): no large dots.
ThresholdTable MakeGlossThresholds2400() {
  ThresholdTable t(256);
  Fill(t, 0, 0, 0, kNever);
  Ramp(t, 0, 1, 45, 170, 2700);
  Fill(t, 0, 171, 255, 0);
  Fill(t, 1, 0, 170, kNever);
  Fill(t, 1, 171, 255, 3550);
  Fill(t, 2, 0, 255, kNever);
  return t;
}

// Rows follow the diffused value u / 16 (matte paper, 2400 dpi).
ThresholdTable MakeMattThresholds2400() {
  ThresholdTable t(256);
  Ramp(t, 0, 0, 112, 171, 2732);
  Fill(t, 0, 172, 255, 0);
  Fill(t, 1, 0, 171, 4080);
  Ramp(t, 1, 172, 2750, 200, 3198);
  Ramp(t, 1, 200, 3198, 240, 3544);
  Fill(t, 1, 241, 255, 0);
  Fill(t, 2, 0, 254, 4080);
  Fill(t, 2, 255, 255, 3872);
  return t;
}

// ---------------------------------------------------------------- sign patterns

using Mask = std::vector<int32_t>;  // kMask * kMask, [first * kMask + second]

int Wrap(int v) { return (v % kMask + kMask) % kMask; }

// A blue-noise sign pattern: error diffusion of mid grey over the torus with
// a jittered threshold (two passes, so the wrapped errors settle), then the
// count of +1 brought to `plus` by flipping the most crowded pixels.
Mask MakeSignPattern(uint64_t seed, int plus) {
  Rng rng(seed);
  std::vector<double> err(kMask * kMask, 0.0);
  Mask m(kMask * kMask, -1);
  for (int pass = 0; pass < 2; ++pass) {
    for (int y = 0; y < kMask; ++y) {
      bool ltr = (y % 2) == 0;
      for (int i = 0; i < kMask; ++i) {
        int x = ltr ? i : kMask - 1 - i;
        int dir = ltr ? 1 : -1;
        double v = 0.5 + err[y * kMask + x];
        err[y * kMask + x] = 0;
        double threshold = 0.5 + (rng.Uniform() - 0.5) * 0.2;
        int bit = v >= threshold ? 1 : 0;
        m[y * kMask + x] = bit ? 1 : -1;
        double e = v - bit;
        err[y * kMask + Wrap(x + dir)] += e * 7 / 16;
        err[Wrap(y + 1) * kMask + Wrap(x - dir)] += e * 3 / 16;
        err[Wrap(y + 1) * kMask + x] += e * 5 / 16;
        err[Wrap(y + 1) * kMask + Wrap(x + dir)] += e * 1 / 16;
      }
    }
  }
  auto crowding = [&](int idx) {
    int y = idx / kMask, x = idx % kMask, same = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if ((dy || dx) && m[Wrap(y + dy) * kMask + Wrap(x + dx)] == m[idx]) ++same;
    return same;
  };
  for (;;) {
    int count = int(std::count(m.begin(), m.end(), 1));
    if (count == plus) break;
    int from = count > plus ? 1 : -1;
    int best = -1, bestCrowd = -1;
    for (int idx = 0; idx < kMask * kMask; ++idx) {
      if (m[idx] != from) continue;
      int c = crowding(idx);
      if (c > bestCrowd) { bestCrowd = c; best = idx; }
    }
    m[best] = -from;
  }
  return m;
}

// Rare values of a substitution mask: 786 well-spread positions (best
// candidate sampling on the torus); every third one takes the rarer value.
using Substitution = std::vector<uint32_t>;

std::pair<Substitution, Substitution> MakeSubstitutionMasks(uint64_t seed) {
  Rng rng(seed);
  std::vector<std::pair<int, int>> points;
  std::vector<bool> used(kMask * kMask, false);
  const int count = 786;
  while (int(points.size()) < count) {
    int bestX = 0, bestY = 0;
    long bestD = -1;
    for (int c = 0; c < 12; ++c) {
      int x = int(rng.Below(kMask)), y = int(rng.Below(kMask));
      if (used[y * kMask + x]) continue;
      long d = 1L << 40;
      for (auto& p : points) {
        int dx = std::abs(p.first - x), dy = std::abs(p.second - y);
        dx = std::min(dx, kMask - dx);
        dy = std::min(dy, kMask - dy);
        d = std::min(d, long(dx * dx + dy * dy));
      }
      if (d > bestD) { bestD = d; bestX = x; bestY = y; }
    }
    if (bestD < 0) continue;
    used[bestY * kMask + bestX] = true;
    points.emplace_back(bestX, bestY);
  }
  Substitution add1(kMask * kMask, 1), add2(kMask * kMask, 1);
  for (int i = 0; i < count; ++i) {
    int idx = points[i].second * kMask + points[i].first;  // [line][column]
    bool rare = (i % 3) == 2;                             // 262 of 786
    add1[idx] = rare ? 2 : 0;                             // 524 zeros, 262 twos
    add2[idx] = rare ? 0 : 2;                             // 524 twos, 262 zeros
  }
  return {add1, add2};
}

// ---------------------------------------------------------------- output

class Writer {
 public:
  explicit Writer(FILE* f) : f_(f) {}

  template <typename Row>
  void Rows(const char* decl, const std::vector<Row>& rows) {
    std::fprintf(f_, "%s = {\n", decl);
    for (const auto& row : rows) {
      std::fputs("{", f_);
      for (size_t i = 0; i < row.size(); ++i) std::fprintf(f_, i ? ",%ld" : "%ld", long(row[i]));
      std::fputs("},\n", f_);
    }
    std::fputs("};\n", f_);
  }

  template <typename T>
  void Square(const char* decl, const std::vector<T>& v) {
    std::fprintf(f_, "%s = {\n", decl);
    for (int a = 0; a < kMask; ++a) {
      std::fputs("{", f_);
      for (int b = 0; b < kMask; ++b) std::fprintf(f_, b ? ",%ld" : "%ld", long(v[a * kMask + b]));
      std::fputs("},\n", f_);
    }
    std::fputs("};\n", f_);
  }

 private:
  FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  Writer w(f);
  std::fputs("// Generated by imgp_make_tables; do not edit.\n#include \"IMGP_Tables.h\"\nnamespace imgp {\n", f);

  const Ink4 red{0, 207, 208, 7}, green{187, 0, 201, 7}, blue{186, 198, 0, 7}, grey{91, 91, 91, 67};
  const Ink4 cyan{255, 24, 0, 0}, magenta{0, 255, 12, 0}, yellow{0, 6, 255, 0};
  w.Rows("const int64_t lut_gloss[4913][4]",
         MakeColourTable({{0, 61, 26, 250}, red, green, blue, cyan, magenta, yellow, grey}));
  w.Rows("const int64_t lut_matt[4913][4]",
         MakeColourTable({{0, 0, 0, 255}, red, green, blue, cyan, magenta, yellow, grey}));
  w.Rows("const int64_t lut_matt_2400[4913][4]",
         MakeColourTable({{0, 70, 0, 255}, red, green, blue, cyan, magenta, yellow, grey}));
  w.Rows("const int64_t lut_calib[4913][4]", MakeCalibTable());

  // Gloss and matte share the curves of cyan, magenta and yellow; matte
  // black reaches the full level.
  const std::array<double, 4> g1{1.04, 1.04, 1.04, 1.02};
  w.Rows("const uint16_t EDxBitTblGloss[4082][4]", MakeLevelTable({3992, 3992, 3992, 3992}, {9, 7, 6, 10}, g1));
  w.Rows("const uint16_t EDxBitTblMatt[4082][4]", MakeLevelTable({3992, 3992, 3992, 4080}, {9, 7, 6, 11}, g1));
  const std::array<double, 4> g2{1.08, 1.1, 1.1, 1.05};
  const Ink4 topG2{4062, 3613, 3546, 4078}, topM2{4040, 3700, 3650, 4080};
  Ink4 v16G2, v16M2;
  for (int i = 0; i < 4; ++i) {
    v16G2[i] = DefaultV16(topG2[i], g2[i]);
    v16M2[i] = DefaultV16(topM2[i], g2[i]);
  }
  w.Rows("const uint16_t EDxBitTblGloss_2400[4082][4]", MakeLevelTable(topG2, v16G2, g2));
  w.Rows("const uint16_t EDxBitTblMatt_2400[4082][4]", MakeLevelTable(topM2, v16M2, g2));

  w.Rows("const int32_t thrdata_12bit[256][3]", MakeThresholds());
  w.Rows("const int32_t gloss_thrdata_12bit_2400[256][3]", MakeGlossThresholds2400());
  w.Rows("const int32_t matt_thrdata_12bit_2400[256][3]", MakeMattThresholds2400());

  w.Square("const int32_t bnmask[256][256]", MakeSignPattern(0x51A7E001, 32768));
  w.Square("const int32_t bnmask_2400[256][256]", MakeSignPattern(0x51A7E002, 32769));

  auto gloss = MakeSubstitutionMasks(0xADD00001);
  auto matt = MakeSubstitutionMasks(0xADD00002);
  w.Square("const uint32_t add1_mask_gloss[256][256]", gloss.first);
  w.Square("const uint32_t add2_mask_gloss[256][256]", gloss.second);
  w.Square("const uint32_t add1_mask_matt[256][256]", matt.first);
  w.Square("const uint32_t add2_mask_matt[256][256]", matt.second);

  std::fputs("}  // namespace imgp\n", f);
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
