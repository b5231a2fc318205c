#include "nsdk_store.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <boost/interprocess/shared_memory_object.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_store_types.h"

namespace bip = boost::interprocess;

namespace nsdk::store {

namespace {

std::atomic<bool> g_keeper{false};
std::atomic<std::uint64_t> g_generation{0};
std::mutex g_replaceMutex;

// Creates the lock (count 1, 0644); an existing one of that name is opened
// instead. False (logged) when neither works.
bool CreateLock(const std::string& lock) {
  sem_t* s = ::sem_open(lock.c_str(), O_CREAT | O_EXCL, 0644, 1);
  if (s == SEM_FAILED && errno == EEXIST) s = ::sem_open(lock.c_str(), 0);
  if (s == SEM_FAILED) {
    NSDK_LOGF(error, "sem_open(%s) failed: %s", lock.c_str(), std::strerror(errno));
    return false;
  }
  ::sem_close(s);
  // sem_open applies the umask; outside processes must still be able to
  // open the lock. glibc keeps a named semaphore as /dev/shm/sem.NAME.
  if (::chmod(("/dev/shm/sem." + lock.substr(1)).c_str(), 0644) != 0)
    NSDK_LOGF(warning, "chmod of lock %s failed: %s", lock.c_str(), std::strerror(errno));
  return true;
}

}  // namespace

std::string StoreName() { return names::Ipc(names::kSharedInfo); }
std::string LockName() { return names::Semaphore(names::kSharedInfoMutex); }

void Remove() {
  ::sem_unlink(LockName().c_str());
  bip::shared_memory_object::remove(StoreName().c_str());
}

bool Create() {
  Remove();
  const std::string lock = LockName();
  if (!CreateLock(lock)) return false;
  try {
    bip::permissions perm(0644);
    bip::shared_memory_object shm(bip::create_only, StoreName().c_str(), bip::read_write, perm);
    shm.truncate(static_cast<bip::offset_t>(kStoreSize));
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "shared memory %s: %s", StoreName().c_str(), e.what());
    ::sem_unlink(lock.c_str());
    return false;
  }
  return true;
}

void SetLockKeeper(bool keeper) { g_keeper = keeper; }

bool IsLockKeeper() { return g_keeper; }

std::uint64_t LockGeneration() { return g_generation; }

bool ReplaceLock(std::uint64_t seen) {
  std::lock_guard<std::mutex> g(g_replaceMutex);
  if (g_generation != seen) return true;  // replaced by another access already
  const std::string lock = LockName();
  // A process still waiting on the old lock keeps its handle and gives up
  // after its own wait; everyone who opens the name from now on gets the new one.
  ::sem_unlink(lock.c_str());
  if (!CreateLock(lock)) return false;
  ++g_generation;
  NSDK_LOGF(warning, "store lock %s not released within %lld ms: its holder is taken for dead, the lock was replaced",
            lock.c_str(), static_cast<long long>(kLockWaitMs));
  return true;
}

}  // namespace nsdk::store
