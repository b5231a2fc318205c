#include "SdkBandData.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_memory.h"
#include "nsdk_names.h"

namespace {

// How often a stoppable wait looks at its stop condition (system ms).
constexpr nsdk::clk::Millis kStopPollMs = 20;

timespec MonotonicIn(std::chrono::nanoseconds d) {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ns = static_cast<long long>(ts.tv_nsec) + d.count();
  ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return ts;
}

}  // namespace

SdkBandData::~SdkBandData() {
  delete[] m_buffer;
  m_buffer = nullptr;
  m_size = 0;
  if (m_semaphore) {
    if (m_holdsUnit) ::sem_post(m_semaphore);
    ::sem_close(m_semaphore);
    m_semaphore = nullptr;
  }
  m_holdsUnit = false;
  NSDK_LOG(info, "Destruct");
}

bool SdkBandData::Initialize(const char* semaphoreName) {
  if (m_semaphore) return true;
  const std::string name = nsdk::names::Semaphore(semaphoreName ? semaphoreName : "");
  sem_t* s = ::sem_open(name.c_str(), 0);
  if (s == SEM_FAILED) {
    NSDK_LOGF(error, "named_semaphore(BandInfo) open error(%s)", std::strerror(errno));
    return false;
  }
  m_semaphore = s;
  return true;
}

bool SdkBandData::TakeUnit(const std::function<bool()>& stop) {
  if (!m_semaphore) {
    NSDK_LOG(error, "semaphore class is NULLL");
    return false;
  }
  if (m_holdsUnit) {
    NSDK_LOG(error, "band data already allocated; a second unit is not taken");
    return false;
  }
  for (;;) {
    if (stop && stop()) {
      NSDK_LOG(info, "band semaphore wait stopped");
      return false;
    }
    int rc;
    if (stop) {
      const timespec until = MonotonicIn(nsdk::clk::RealDuration(kStopPollMs));
      rc = ::sem_clockwait(m_semaphore, CLOCK_MONOTONIC, &until);
    } else {
      rc = ::sem_wait(m_semaphore);
    }
    if (rc == 0) return true;
    if (errno == EINTR || errno == ETIMEDOUT) continue;
    NSDK_LOG(error, std::strerror(errno));
    return false;
  }
}

bool SdkBandData::Alloc(unsigned int size, const void* data, const std::function<bool()>& stop) {
  if (!data && size > 0) {
    NSDK_LOGF(error, "no data for %u bytes", size);
    return false;
  }
  if (!TakeUnit(stop)) return false;
  // The unit is ours; a buffer that cannot be had gives it back at once, or
  // every such failure would leave the printer one buffer short for good.
  // The band buffers come from this thread's heap: an idle printer hands
  // its free top back too.
  nsdk::memory::TrackThreadHeap();
  unsigned char* buffer = new (std::nothrow) unsigned char[size ? size : 1];
  if (!buffer) {
    ::sem_post(m_semaphore);
    NSDK_LOGF(error, "Allocate size = %u failed", size);
    return false;
  }
  if (size > 0) std::memcpy(buffer, data, size);
  m_buffer = buffer;
  m_size = size;
  m_holdsUnit = true;
  NSDK_LOGF(info, "Allocate size = %u", size);
  NSDK_LOGF(info, "SetbufLen = [%d]", static_cast<int>(size));
  return true;
}

bool SdkBandData::Adopt(unsigned int size, unsigned char* data, const std::function<bool()>& stop) {
  if (!data && size > 0) {
    NSDK_LOGF(error, "no data for %u bytes", size);
    return false;
  }
  if (!TakeUnit(stop)) return false;
  m_buffer = data;
  m_size = size;
  m_holdsUnit = true;
  NSDK_LOGF(info, "Adopt size = %u", size);
  NSDK_LOGF(info, "SetbufLen = [%d]", static_cast<int>(size));
  return true;
}
