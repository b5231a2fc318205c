/*
 * Copies parts of the print server's shared-memory status store out to callers. Each public reader
 * works out an offset and size and passes them to ReadStore, which maps the store read-only,
 * copies the bytes and turns failures into result codes. The hold and host readers copy into a
 * local struct first, so the caller's output stays untouched unless the read succeeds.
 */
#include "vqs_store.h"

#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "nsdk_clock.h"
#include "nsdk_store.h"
#include "nsdk_store_types.h"

namespace bip = boost::interprocess;

namespace vqs::detail {

namespace {

// The printer records begin after the 4-byte automatic-change word.
constexpr std::size_t kRecordsOffset = 4;
constexpr std::size_t kRecordsSize = sizeof(VQS_PrinterRecord) * kStorePrinters;

// Takes the store's lock within the store's own bound; false when the lock
// cannot be opened (another user's store) or was not had in time.
sem_t* TakeLock() {
  // With no O_CREAT flag this opens an existing semaphore and never creates one. On success the
  // caller owns the handle and must post it, then close it.
  sem_t* lock = ::sem_open(nsdk::store::LockName().c_str(), 0);
  if (lock == SEM_FAILED) return nullptr;
  auto wait = std::max<std::chrono::nanoseconds>(nsdk::clk::RealDuration(nsdk::store::kLockWaitMs),
                                                 nsdk::store::kLockRealFloor);
  timespec deadline{};
  ::clock_gettime(CLOCK_REALTIME, &deadline);
  // Nanoseconds must stay below 1000000000 or sem_timedwait rejects the deadline, so the excess
  // carries into seconds: 900000000 + 300000000 gives one more second and 200000000 left.
  long long ns = deadline.tv_nsec + static_cast<long long>(wait.count() % 1000000000);
  deadline.tv_sec += static_cast<time_t>(wait.count() / 1000000000 + ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  while (::sem_timedwait(lock, &deadline) != 0) {
    // The deadline is absolute, so retrying after a signal does not lengthen the wait.
    if (errno == EINTR) continue;
    ::sem_close(lock);
    return nullptr;
  }
  return lock;
}

}  // namespace

namespace {

// Copies `size` bytes at `offset` of the store under its lock (or two
// copies that agree without it).
int ReadStore(std::size_t offset, std::size_t size, void* out) {
  try {
    bip::shared_memory_object object(bip::open_only, nsdk::store::StoreName().c_str(), bip::read_only);
    bip::mapped_region region(object, bip::read_only);
    if (region.get_size() < offset + size) return VQS_E_STORE;
    const auto* base = static_cast<const unsigned char*>(region.get_address()) + offset;
    if (sem_t* lock = TakeLock()) {
      std::memcpy(out, base, size);
      ::sem_post(lock);
      ::sem_close(lock);
      return VQS_OK;
    }
    // Without the lock a writer may change the bytes mid-copy, so a copy counts only when a second
    // one matches it; ten mismatches in a row give VQS_E_STORE.
    std::vector<unsigned char> again(size);
    for (int tries = 0; tries < 10; ++tries) {
      std::memcpy(out, base, size);
      std::memcpy(again.data(), base, size);
      if (std::memcmp(out, again.data(), size) == 0) return VQS_OK;
    }
    return VQS_E_STORE;
  } catch (const bip::interprocess_exception& e) {
    return e.get_error_code() == bip::not_found_error ? VQS_E_NO_SERVER : VQS_E_STORE;
  } catch (...) {
    return VQS_E_STORE;
  }
}

}  // namespace

int ReadPrinterRecords(VQS_PrinterRecord records[kStorePrinters]) {
  return ReadStore(kRecordsOffset, kRecordsSize, records);
}

int ReadPrinterHold(std::uint32_t printerNo, VQS_PrinterHold* hold) {
  PrinterHold stored{};
  // Printer numbers start at 1, so printer 3 reads two entries past the array's start.
  const int rc = ReadStore(offsetof(strSharedInfo, hold) + sizeof(PrinterHold) * (printerNo - 1), sizeof stored, &stored);
  if (rc != VQS_OK) return rc;
  hold->what = stored.what;
  hold->uid = stored.uid;
  hold->hPrinter = stored.hPrinter;
  hold->orderId = stored.orderId;
  hold->since = stored.Since();
  return VQS_OK;
}

static_assert(VQS_HOST_USERS_LISTED == kHostUsersListed);

int ReadPrinterHosts(std::uint32_t printerNo, VQS_PrinterHosts* hosts) {
  PrinterHostUsers stored{};
  const int rc = ReadStore(offsetof(strSharedInfo, hostUsers) + sizeof(PrinterHostUsers) * (printerNo - 1),
                           sizeof stored, &stored);
  if (rc != VQS_OK) return rc;
  *hosts = VQS_PrinterHosts{};
  hosts->taken = stored.taken;
  hosts->share = stored.share;
  // The stored count bounds the loop below, so it is capped to the length of the uid and hosts
  // arrays.
  hosts->users = std::min<std::uint32_t>(stored.users, VQS_HOST_USERS_LISTED);
  hosts->others = stored.others;
  for (std::uint32_t i = 0; i < hosts->users; ++i) {
    hosts->uid[i] = stored.uid[i];
    hosts->hosts[i] = stored.hosts[i];
  }
  return VQS_OK;
}

}  // namespace vqs::detail
