// The queue's image filter (imagetoqx770) against the printing system's
// imagetoraster on the same photographs, each run as the scheduler runs it
// (the queue's PPD, a 4x6 page at 300 dpi, its output to /dev/null): the
// wall time from start to exit and the peak resident memory of the
// process, medians of the runs, and their ratios (the queue's filter over
// imagetoraster; at most 1 is the goal). The photographs are made here: a
// 24-megapixel JPEG (6000 x 4000, as a camera's), a 16-bit TIFF and a PNG
// (4000 x 3000 each).
//
//   bench_image_step [RUNS [SCALE]]
//
// RUNS (default 5) runs of each program on each file, SCALE (default 1) the
// photographs' size as a share of the above (the short form: 0.1). Exits 1
// when a run fails, ends in a signal or writes no page; the figures are
// not judged.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "picture_files.h"

namespace {

namespace pic = qx770::test::pictures;

constexpr const char* kImagetoraster = "/usr/lib/cups/filter/imagetoraster";

struct Measure {
  double seconds = 0;
  long peakKb = 0;
  bool ok = false;
  std::string why;
};

// Runs `program` on `file` as the scheduler would, its output to a file
// (to learn that it wrote a page) and its messages to /dev/null.
Measure RunOnce(const std::string& program, const std::string& file, const std::string& out) {
  Measure m;
  const std::string ppd = std::string(QX770_SOURCE_DIR) + "/resources/ppd/Quorvex QX770.ppd";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int n = ::open("/dev/null", O_WRONLY);
    if (o < 0 || n < 0) _exit(126);
    ::dup2(o, 1);
    ::dup2(n, 2);
    ::setenv("PPD", ppd.c_str(), 1);
    ::setenv("CONTENT_TYPE", "image/jpeg", 1);
    const char* argv[] = {program.c_str(), "1", "bench", "photo", "1", "", file.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    _exit(127);
  }
  if (pid < 0) {
    m.why = "fork failed";
    return m;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    m.why = "wait failed";
    return m;
  }
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKb = usage.ru_maxrss;
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(out, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    m.why = program + " ended with status " + std::to_string(status);
  } else if (ec || bytes < 100000) {
    m.why = program + " wrote no page (" + std::to_string(ec ? 0 : bytes) + " bytes)";
  } else {
    m.ok = true;
  }
  return m;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A photograph's likeness: smooth light across it, a few shapes, and
// grain, so that each format compresses it as it would a photograph.
pic::Picture Photo(std::uint32_t w, std::uint32_t h) {
  std::uint32_t seed = 12345;
  return pic::Make(w, h, 3, false, [&](std::uint32_t x, std::uint32_t y) {
    seed = seed * 1103515245u + 12345u;
    const int grain = static_cast<int>((seed >> 16) % 2048) - 1024;
    const double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
    const double ring = 0.5 + 0.5 * std::sin(30 * std::hypot(fx - 0.4, fy - 0.5));
    auto v = [&](double a) { return static_cast<std::uint16_t>(std::clamp(a * 65535 + grain, 0.0, 65535.0)); };
    return pic::Sample{v(0.2 + 0.6 * fx * ring), v(0.3 + 0.5 * fy), v(0.8 - 0.5 * fx * fy), 65535};
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const double scale = argc > 2 ? std::clamp(std::atof(argv[2]), 0.01, 1.0) : 1.0;
  const std::string self = argv[0];
  const std::string ours = std::filesystem::path(self).parent_path().string() + "/imagetoqx770";
  if (::access(kImagetoraster, X_OK) != 0 || ::access(ours.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "bench_image_step: FAILED: %s or %s is missing\n", kImagetoraster, ours.c_str());
    return 1;
  }
  char pattern[] = "/tmp/qx770-bench-image-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  auto side = [&](std::uint32_t v) { return static_cast<std::uint32_t>(std::max(16.0, v * scale)); };
  // imagetoraster cannot read a 16-bit TIFF at all: it is measured on the
  // same pixels as an 8-bit TIFF.
  struct File {
    const char* name;
    std::string path, reference;
  } files[] = {{"JPEG 24 MP", dir + "/photo.jpg", dir + "/photo.jpg"},
               {"TIFF 16-bit", dir + "/photo.tif", dir + "/photo8.tif"},
               {"PNG", dir + "/photo.png", dir + "/photo.png"}};
  {
    const pic::Picture camera = Photo(side(6000), side(4000));
    pic::Storage jpeg;
    jpeg.exif = 1;
    if (!pic::WriteJpeg(files[0].path, camera, jpeg)) return 1;
  }
  {
    const pic::Picture scan = Photo(side(4000), side(3000));
    pic::Storage tiff;
    tiff.sixteen = true;
    if (!pic::WriteTiff(files[1].path, scan, tiff) || !pic::WriteTiff(files[1].reference, scan) ||
        !pic::WritePng(files[2].path, scan))
      return 1;
  }
  std::printf("%-12s %-14s %10s %12s\n", "file", "filter", "median s", "peak MB");
  bool failed = false;
  for (const File& f : files) {
    double medians[2][2] = {};
    const std::string programs[2] = {ours, kImagetoraster};
    for (int p = 0; p < 2; ++p) {
      std::vector<double> seconds, peaks;
      for (int r = 0; r < runs; ++r) {
        const Measure m = RunOnce(programs[p], p == 0 ? f.path : f.reference, dir + "/out");
        if (!m.ok) {
          std::fprintf(stderr, "bench_image_step: FAILED: %s on %s: %s\n", programs[p].c_str(), f.name, m.why.c_str());
          failed = true;
          break;
        }
        seconds.push_back(m.seconds);
        peaks.push_back(m.peakKb / 1024.0);
      }
      medians[p][0] = Median(seconds);
      medians[p][1] = Median(peaks);
      std::printf("%-12s %-14s %10.3f %12.1f%s\n", f.name, p == 0 ? "imagetoqx770" : "imagetoraster", medians[p][0],
                  medians[p][1], p == 1 && f.reference != f.path ? "  (the same pixels as 8-bit TIFF)" : "");
    }
    if (medians[1][0] > 0 && medians[1][1] > 0)
      std::printf("%-12s ratio (imagetoqx770 / imagetoraster): time %.2f, peak memory %.2f\n", f.name,
                  medians[0][0] / medians[1][0], medians[0][1] / medians[1][1]);
  }
  std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
