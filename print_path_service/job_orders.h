// The orders nvsd queued for print-queue jobs, kept for the queues' backend.
//
// When a message of a print queue's filter has printed, nvsd keeps, in its
// own memory only, which order its pages became: the queue's job (the
// message's job number), the printer (the device URI's serial number, and
// the printer's number at the print server), the order's id and the user
// nvsd served (the order is that user's at the print server). The backend
// of that job, started by the printing system as root, asks for it by job
// and device URI and takes it: a record is handed out once, so nothing a
// job's data says, and no other job, can point a backend at an order.
// Records are bounded in number (the oldest give way) and in age.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace nvsd {

struct JobOrder {
  std::uint64_t job = 0;       // the queue's job id
  std::string serial;          // the device URI's serial number
  std::uint32_t printerNo = 0; // the print server's printer number (1-16)
  std::uint32_t orderId = 0;
  uid_t uid = 0;               // the user nvsd served, the order's user
  long long madeMs = 0;        // when it was kept (clock seam)
};

class JobOrders {
 public:
  static constexpr std::size_t kKept = 256;
  // A record older than this is gone: a backend asks as soon as its filter
  // has passed the job on.
  static constexpr long long kMaxAgeMs = 3600000;

  // Keeps the order of a job (a newer one of the same job and serial
  // number replaces it).
  void Keep(JobOrder order);
  // Takes the order kept for the job on the printer with that serial
  // number; none when there is none (or it is too old).
  std::optional<JobOrder> Take(std::uint64_t job, const std::string& serial);
  std::size_t Size();

 private:
  void DropOldLocked(long long now);

  std::mutex mutex_;
  std::deque<JobOrder> kept_;  // oldest first
};

// The job number of a page description ("CopyCount=N,PageNum=P,JobNumber=J,
// ..."): its third field; false when it is not a whole number from 1 on.
bool JobNumberOf(const std::string& prnFileInfo, std::uint64_t* job);

}  // namespace nvsd
