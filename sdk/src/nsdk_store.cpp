#include "nsdk_store.h"

#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <boost/interprocess/shared_memory_object.hpp>

#include <cerrno>
#include <cstring>

#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_store_types.h"

namespace bip = boost::interprocess;

namespace nsdk::store {

std::string StoreName() { return names::Ipc(names::kSharedInfo); }
std::string LockName() { return names::Semaphore(names::kSharedInfoMutex); }

void Remove() {
  ::sem_unlink(LockName().c_str());
  bip::shared_memory_object::remove(StoreName().c_str());
}

bool Create() {
  Remove();
  const std::string lock = LockName();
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

}  // namespace nsdk::store
