// Which order each document of a print-queue job became, kept on disk by the
// queues' backend so that a job the scheduler runs again (it was restarted
// while the job printed) follows the order it already became instead of
// printing it a second time. A job is known by its queue, its job id and its
// creation time (a job id the scheduler gives again, after it lost its
// records, is another job), and each document by its number in the job.
//
// One file a document, "<job id>.<creation time>.<document>" (not the queue:
// a job moved to another queue keeps its links), naming the last order the
// document became (a line "order P O U RUN FROM COPIES COMPLETED [CUT]", RUN
// "-" where the print server's run is not known, COMPLETED the completion the
// order prints for, 0 when none; a line without it, as written before, reads
// as 0; CUT, when there, the copies the order cut before it was cancelled
// for good, when the job moved to another queue), in
// /var/spool/qx770-links below the root: the folder root's alone (0700) and
// each file 0600, written whole (a new file renamed into place). At most
// kKept links are kept: the oldest give way.
//
// A job that ended (completed, cancelled, aborted) and that its user
// restarts (the scheduler kept its files) runs again with the time it ended
// among its options (time-at-completed); a job the scheduler runs again after
// its own restart never has one. So a link records the completion its order
// prints for: a run that names a completion its link does not record is a
// reprint, and hands the document over afresh (UseOfLink).
//
// Order ids start again whenever the print server does, so a link also
// names the run of the print server its order belongs to (PrintServerRun):
// an order of another run is never followed, whatever its id now names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "job_record.h"

namespace qx770::printfilter {

struct JobKey {
  std::string queue;      // the queue's name (PRINTER; not part of the link's name)
  std::string job;        // the job id
  long long created = 0;  // the job's creation time (time-at-creation, seconds)
  int document = 1;       // the document's number in the job, from 1
  std::string serial = {};  // the serial number of the queue's printer ("": not known)
};

struct LinkedOrder {
  std::uint32_t printerNo = 0;  // 0: the printer the queue's device URI names
  std::uint32_t orderId = 0;
  std::uint32_t uid = 0;  // the order's user
  std::string run;        // the print server's run that gave the id ("": not known)
  // A document whose copies a fault at the printer ended becomes further
  // orders of the copies not cut: the copies of the document cut before
  // this order, and this order's copies (0: the whole document).
  std::uint32_t from = 0;
  std::uint32_t copies = 0;
  // The completion of the job the order prints for (time-at-completed of
  // the run that made it, seconds; 0: the job's first printing).
  long long completed = 0;
  // The order ended for good (cancelled when the job moved to another
  // queue), `cut` of its copies cut: a run of the job follows no order, it
  // hands over the document's copies from `from` + `cut` on.
  bool ended = false;
  std::uint32_t cut = 0;
};

// What a run of a job does with a document: follow the order it became, or
// hand it over (afresh when the run is a reprint).
enum class LinkUse { handOver, follow, reprint };
// `completed`: the completion the run's options name (0: none). A run that
// names one its link does not record (or that finds no link) is a reprint;
// else a document with a link follows its order.
LinkUse UseOfLink(const std::optional<LinkedOrder>& link, long long completed);

class JobLinks {
 public:
  static constexpr std::size_t kKept = 1000;

  JobLinks();
  explicit JobLinks(std::string folder) : folder_(std::move(folder)) {}

  // The order the document became; none when it became none (or its link
  // cannot be read).
  std::optional<LinkedOrder> Find(const JobKey& key) const;
  // Keeps the order the document became; false with the reason when it
  // cannot (the folder cannot be made as root's alone, the file not
  // written).
  bool Keep(const JobKey& key, const LinkedOrder& order, std::string* why) const;
  const std::string& folder() const { return folder_; }
  // Removes the oldest links and records past kKept, and the jobs' locks
  // nobody holds (left by a backend that was killed).
  void DropOldest() const;

 private:
  std::string FileName(const JobKey& key) const;
  // The name links had before they were named without their queue
  // (QUEUE.JOB.CREATED.DOCUMENT): still read, never written.
  std::string QueueFileName(const JobKey& key) const;

  std::string folder_;
};

// The records of queue jobs (job_record.h), one file a job,
// "<job id>.<creation time>.record", in the links' folder (root's alone:
// folder 0700, file 0600), written whole: a new file of the writer's own,
// synced, renamed into place, the folder synced. Pruned with the links (the
// kKept newest kept). A job without a record of its own (a backend of an
// earlier version ran it) is read from its documents' links.
class JobRecords {
 public:
  JobRecords() = default;
  explicit JobRecords(std::string folder) : links_(std::move(folder)) {}

  enum class Found { none, record, links, refused };
  struct Read {
    Found found = Found::none;
    JobRecord record;  // record, links: the job's record
    std::string why;   // refused: why the file is no record
  };
  // The record of the job `key` names (its document is not read; its queue
  // names the links an earlier version wrote under it). A file that is no
  // whole record of root's is refused: not read at all, *why saying why.
  Read Find(const JobKey& key) const;
  // Keeps `record` (its job and creation time name it); false with the
  // reason when it cannot (only root writes records).
  bool Keep(const JobRecord& record, std::string* why) const;
  std::string FileName(const std::string& job, long long created) const;
  const std::string& folder() const { return links_.folder(); }

  // The order the document `key` names became, as its job's record (or the
  // links of an earlier version) has it; none when it became none. A record
  // refused is none, *refused saying why (else left empty). *serial: the
  // serial number of the printer of the queue the job ran on when it kept
  // the order ("": not known, as in a link), where a run on another queue
  // (the job moved since) finds an order left printing.
  std::optional<LinkedOrder> FindOrder(const JobKey& key, std::string* refused, std::string* serial) const;
  // Keeps the order the document became in its job's record (made when
  // missing, from the job's old links when it has them): the record's
  // documents up to the document's, the order's completion the record's
  // (a new completion, a reprint, starts the record afresh). False with the
  // reason when it cannot.
  bool KeepOrder(const JobKey& key, const LinkedOrder& order, std::string* why) const;

 private:
  JobLinks links_;
};

// The record of a job that earlier versions kept as links (one a document,
// `links` from its first document on): its documents' orders, the copies
// each cut before its order, an order ended for a move with its cuts; the
// phase "printing" (the next run follows the last order), or "left" with
// the move's stop for an order ended for a move.
JobRecord RecordOfLinks(const JobKey& key, const std::vector<LinkedOrder>& links);

// One backend of a job at a time: a job the scheduler runs again while the
// backend of its earlier run still goes on (the scheduler was killed and
// started again, and its orphaned backend has not noticed yet) waits until
// that backend is gone before it reads the job's links, so that it follows
// the order the earlier run made last and never hands over beside it. A lock
// on a file of the job (by its id and creation time, whatever its queue) in
// the links' folder, held for the life of the object; the file is removed
// by its holder, or, when its holder was killed, with the links
// (JobLinks::DropOldest) once nobody holds it.
class JobLock {
 public:
  explicit JobLock(const JobLinks& links) : folder_(links.folder()) {}
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  enum class Take { held, busy, failed };
  // Takes the lock of the job `job` created at `created` without waiting:
  // held, busy (another process holds it), or failed (*why).
  Take TryTake(const std::string& job, long long created, std::string* why);
  // The lock's descriptor while held (-1 otherwise).
  int fd() const { return fd_; }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

// The print server's present run: the boot of the machine and the status
// store the server made when it started (it makes its store anew at every
// start, so every run has a store of its own, never the number of an
// earlier one in the same boot). "" when there is no store. A server that
// died leaves its store behind, so its run stays present until the next
// one starts. Only letters, digits, '-' and '.'.
std::string PrintServerRun();

}  // namespace qx770::printfilter
