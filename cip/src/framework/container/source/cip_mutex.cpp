/*
 * Wraps a pthread mutex as the framework's lock and passes container failures on to the manager's
 * status.
 */
#include "framework/cip_container.h"

namespace cip {

namespace detail {
void report_container_error(CIP_Manager& m, const char* message, std::uint32_t line) {
  m.status(CIP_ERROR, message, "src/framework/container/public/cip_vector", line);
}
}  // namespace detail

CIP_Mutex::CIP_Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A recursive mutex lets the thread that holds it lock again without deadlock; every such lock
  // needs its own unlock.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}
CIP_Mutex::~CIP_Mutex() { pthread_mutex_destroy(&mutex_); }
int CIP_Mutex::lock() { return pthread_mutex_lock(&mutex_); }
int CIP_Mutex::unlock() { return pthread_mutex_unlock(&mutex_); }
bool CIP_Mutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

}  // namespace cip
