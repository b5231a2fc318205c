#include "vqs_store.h"

#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "nsdk_clock.h"
#include "nsdk_store.h"

namespace bip = boost::interprocess;

namespace vqs::detail {

namespace {

// The printer records begin after the 4-byte automatic-change word.
constexpr std::size_t kRecordsOffset = 4;
constexpr std::size_t kRecordsSize = sizeof(VQS_PrinterRecord) * kStorePrinters;

// Takes the store's lock within the store's own bound; false when the lock
// cannot be opened (another user's store) or was not had in time.
sem_t* TakeLock() {
  sem_t* lock = ::sem_open(nsdk::store::LockName().c_str(), 0);
  if (lock == SEM_FAILED) return nullptr;
  auto wait = std::max<std::chrono::nanoseconds>(nsdk::clk::RealDuration(nsdk::store::kLockWaitMs),
                                                 nsdk::store::kLockRealFloor);
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  long long ns = deadline.tv_nsec + static_cast<long long>(wait.count() % 1000000000);
  deadline.tv_sec += static_cast<time_t>(wait.count() / 1000000000 + ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  while (::sem_timedwait(lock, &deadline) != 0) {
    if (errno == EINTR) continue;
    ::sem_close(lock);
    return nullptr;
  }
  return lock;
}

}  // namespace

int ReadPrinterRecords(VQS_PrinterRecord records[kStorePrinters]) {
  try {
    bip::shared_memory_object object(bip::open_only, nsdk::store::StoreName().c_str(), bip::read_only);
    bip::mapped_region region(object, bip::read_only);
    if (region.get_size() < kRecordsOffset + kRecordsSize) return VQS_E_STORE;
    const auto* base = static_cast<const unsigned char*>(region.get_address()) + kRecordsOffset;
    if (sem_t* lock = TakeLock()) {
      std::memcpy(records, base, kRecordsSize);
      ::sem_post(lock);
      ::sem_close(lock);
      return VQS_OK;
    }
    // Without the lock: two copies that agree are a consistent one.
    std::vector<VQS_PrinterRecord> again(kStorePrinters);
    for (int tries = 0; tries < 10; ++tries) {
      std::memcpy(records, base, kRecordsSize);
      std::memcpy(again.data(), base, kRecordsSize);
      if (std::memcmp(records, again.data(), kRecordsSize) == 0) return VQS_OK;
    }
    return VQS_E_STORE;
  } catch (const bip::interprocess_exception& e) {
    return e.get_error_code() == bip::not_found_error ? VQS_E_NO_SERVER : VQS_E_STORE;
  } catch (...) {
    return VQS_E_STORE;
  }
}

}  // namespace vqs::detail
