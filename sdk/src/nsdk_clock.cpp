#include "nsdk_clock.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace nsdk::clk {

namespace {
double InitialScale() {
  const char* v = std::getenv("QX770_TIME_SCALE");
  if (!v) return 1.0;
  char* end = nullptr;
  double f = std::strtod(v, &end);
  if (end == v || !(f >= 1.0) || f > 1e6) return 1.0;
  return f;
}

struct State {
  std::mutex m;
  double scale = InitialScale();
  // Scaled time is anchored so that changing the scale never makes Now() jump back.
  std::chrono::steady_clock::time_point anchorReal = std::chrono::steady_clock::now();
  double anchorScaled = 0.0;
};
State& S() {
  static State s;
  return s;
}
}  // namespace

double Scale() {
  std::lock_guard<std::mutex> g(S().m);
  return S().scale;
}

void SetScale(double factor) {
  if (!(factor >= 1.0)) factor = 1.0;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto now = std::chrono::steady_clock::now();
  s.anchorScaled += std::chrono::duration<double, std::milli>(now - s.anchorReal).count() * s.scale;
  s.anchorReal = now;
  s.scale = factor;
}

Millis Now() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto now = std::chrono::steady_clock::now();
  return static_cast<Millis>(s.anchorScaled +
                             std::chrono::duration<double, std::milli>(now - s.anchorReal).count() * s.scale);
}

std::chrono::nanoseconds RealDuration(Millis ms) {
  if (ms <= 0) return std::chrono::nanoseconds(0);
  double ns = static_cast<double>(ms) * 1e6 / Scale();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

namespace {
std::atomic<std::time_t> pinnedWallTime{-1};
}

std::time_t WallTime() {
  std::time_t pinned = pinnedWallTime.load(std::memory_order_relaxed);
  return pinned >= 0 ? pinned : std::time(nullptr);
}

void PinWallTime(std::time_t second) { pinnedWallTime.store(second < 0 ? -1 : second, std::memory_order_relaxed); }

void SleepMs(Millis ms) { std::this_thread::sleep_for(RealDuration(ms)); }

}  // namespace nsdk::clk
