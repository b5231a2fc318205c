// The print server's status store as the queue's backend tells the server's
// runs apart by it, where the recording client library stands in for the
// server: made when the server starts, made anew when it starts again.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "nsdk_store.h"

namespace qx770::test {

class StoreStandIn {
 public:
  StoreStandIn() { Start(); }
  ~StoreStandIn() { ::shm_unlink(nsdk::store::StoreName().c_str()); }
  StoreStandIn(const StoreStandIn&) = delete;
  StoreStandIn& operator=(const StoreStandIn&) = delete;

  // The server started (again): its store made anew, as the server makes it.
  bool Start() {
    ::shm_unlink(nsdk::store::StoreName().c_str());
    const int fd = ::shm_open(nsdk::store::StoreName().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
};

}  // namespace qx770::test
