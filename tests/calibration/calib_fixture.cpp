#include "calib_fixture.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace calibtest {

std::string DefaultIni(int dimension) {
  return "[D50]\nXw=96.42\nYw=100.0\nZy=82.49\n"
         "[ApproximatePoly]\nDimension=" +
         std::to_string(dimension) +
         "\n"
         "[smodLowRange]\nMin=0.5\nMax=5.0\n"
         "[smodHighRange]\nVal=95.0\n";
}

Patch RampPatch(int ink, unsigned step) {
  Patch p;
  switch (ink) {
    case 0: p.r = step; p.g = step; p.bb = 0; break;
    case 1: p.r = step; p.g = 0; p.bb = step; break;
    case 2: p.r = 0; p.g = step; p.bb = step; break;
    default: p.r = step; p.g = step; p.bb = step; break;
  }
  return p;
}

std::vector<PatchRow> LinearRamp(const std::vector<unsigned>& steps) {
  // Per ink: L, a, b at full ink (paper white is 100, 0, 0).
  static const double kFull[4][3] = {{55, -30, -40}, {50, 60, -5}, {92, -5, 90}, {10, 1, 2}};
  std::vector<PatchRow> rows;
  for (unsigned s : steps) {
    PatchRow row;
    for (int i = 0; i < 4; ++i) {
      Patch p = RampPatch(i, s);
      // Linear in the level on the 0..65535 scale as the reader scales it.
      double f = static_cast<unsigned>(s * 65535.0 / 4080.0) / 65535.0;
      p.L = 100 + (kFull[i][0] - 100) * f;
      p.a = kFull[i][1] * f;
      p.b = kFull[i][2] * f;
      row.ink[i] = p;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string PatchCsv(const std::vector<PatchRow>& rows) {
  std::string out = "c.L,c.a,c.b,m.L,m.a,m.b,y.L,y.a,y.b,k.L,k.a,k.b,c.r,c.g,c.b,m.r,m.g,m.b,y.r,y.g,y.b,k.r,k.g,k.b\n";
  char buf[128];
  for (const auto& row : rows) {
    for (const auto& p : row.ink) {
      std::snprintf(buf, sizeof buf, "%.12f,%.12f,%.12f,", p.L, p.a, p.b);
      out += buf;
    }
    for (int i = 0; i < 4; ++i) {
      const Patch& p = row.ink[i];
      std::snprintf(buf, sizeof buf, "%u,%u,%u%s", p.r, p.g, p.bb, i == 3 ? "\n" : ",");
      out += buf;
    }
  }
  return out;
}

std::string DecisionCsv(size_t rows, double limit) {
  std::string out = "lc,lm,ly,lk,e1,e2,e3,e4,cr,cg,cb,mr,mg,mb,yr,yg,yb,kr,kg,kb\n";
  char buf[64];
  for (size_t r = 0; r < rows; ++r) {
    std::snprintf(buf, sizeof buf, "%g,%g,%g,%g,", limit, limit, limit, limit);
    out += buf;
    out += "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
  }
  return out;
}

std::vector<unsigned> FiveSteps() { return {0, 1020, 2040, 3060, 4080}; }

void CalibFixture::SetUp() {
  dir_ = root_.root() + "/work";
  std::filesystem::create_directories(dir_);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) oldCwd_ = cwd;
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  WriteIni(DefaultIni());
}

void CalibFixture::TearDown() {
  if (!oldCwd_.empty()) (void)::chdir(oldCwd_.c_str());
}

std::string CalibFixture::Path(const std::string& name) const { return dir_ + "/" + name; }

std::string CalibFixture::Write(const std::string& name, const std::string& content) const {
  std::string path = Path(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

void CalibFixture::WriteIni(const std::string& content) const { root_.WriteInstallFile("Ostrel.ini", content); }

}  // namespace calibtest
