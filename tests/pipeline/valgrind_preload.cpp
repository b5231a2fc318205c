// Preloaded into the tests that run under valgrind: valgrind 3.19 does not
// know the RDTSCP instruction with which the vector library (Highway)
// measures its timer's resolution when it is loaded, so that measurement is
// answered here. Nothing the tests look at uses the timer.
namespace hwy::platform {

__attribute__((visibility("default"))) unsigned long long TimerResolution() { return 1; }

}  // namespace hwy::platform
