// What the printing system's filters for a QX770 queue share: the spool
// folder of a job's raw pages and the hand-over of the job to nvsd.
//
// A job's pages are raw 8-bit RGB files "job_1.raw", "job_2.raw", ... in a
// fresh folder private to the filter's user (folder 0700, pages 0600),
// below the root like every system path: a filter running as that user
// (qx770-filter) makes "job.XXXXXX" in the spool root /var/spool/qx770
// itself, which is that user's; the queues' backend, which runs as root,
// makes "job.USER.XXXXXX" (USER the job's user, see SpoolUserKey) in
// /var/spool/qx770-backend, a folder that, as every folder above it up to
// the root, only root can write, so that nobody else can move a job folder
// of root's, or the folder it is in, or put a link in their place. Every
// page of a folder is made, linked, moved and removed through the folder's
// descriptor, never by path. nvsd is told the pages' base path, their size
// and resolution, the queue's device URI and the printing options in one
// message, and answers one result code once every page is queued, with the
// order the pages became ("printer", "orderId", "printId") when it printed;
// the print server removes each page once its last copy is done.
//
// The spool keeps nothing: once nvsd has answered, qx770-filter waits until
// the print server has taken every page (bounded) and removes the folder; the
// print queue's backend removes it once the job's order has ended. When the
// job fails, or its process is stopped (SIGTERM, SIGINT, unless the process
// handles the stop itself), the pages and the folder go at once. While a job
// runs its process holds a lock on its folder; a folder that nobody holds
// and that is older than kStaleFolderMs (a process that was killed) is
// removed by the next job of the same user (of any user, for root) when it
// makes its own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "queue_timing.h"

namespace qx770::printfilter {

// How old a folder that no filter holds must be before another job removes
// it, and how long a filter waits for the print server to take its pages:
// kStaleFolderMs, kPagesTakenWaitMs (queue_timing.h).

// FNV-1a over bytes, from kDigestStart: pages that differ seldom share it;
// pages that do are compared byte by byte.
inline constexpr std::uint64_t kDigestStart = 0xcbf29ce484222325ull;
std::uint64_t Digest(std::uint64_t digest, const unsigned char* data, std::size_t size);

// The names in the folder `fd` that begin with `prefix` ("." and ".."
// left out).
std::vector<std::string> FolderEntries(int fd, const std::string& prefix);

// The job's user (the scheduler's name of it) as it stands in the name of
// a job folder of the backend: the name itself when it is a safe file name
// without a dot, else "~" and a digest of it.
std::string SpoolUserKey(const std::string& user);

// One page file being written: made new (never through a link), 0600.
class PageFile {
 public:
  PageFile() = default;
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  // Makes `leaf` new in the folder `folderFd`; `path` names it in messages.
  bool Create(int folderFd, const std::string& leaf, const std::string& path, std::string* why);
  // Writes all bytes; false with the reason when the write failed.
  bool Write(const void* data, std::size_t size, std::string* why);
  // Closes the file; false when the last writes failed.
  bool Close(std::string* why);

 private:
  int fd_ = -1;
  std::string path_;
};

// A fresh spool folder for one job's pages. One per process: it also
// removes itself when the process is stopped by SIGTERM or SIGINT.
class SpoolFolder {
 public:
  SpoolFolder() = default;
  // Removes the pages and the folder (Remove).
  ~SpoolFolder();
  SpoolFolder(const SpoolFolder&) = delete;
  SpoolFolder& operator=(const SpoolFolder&) = delete;

  // Removes the stale folders of this user, then makes the folder (0700,
  // and the spool root when missing) in the spool root and holds its lock;
  // false with the reason when it cannot be made. `removeOnStop`: a SIGTERM
  // or SIGINT removes the folder and ends the process (else the process
  // handles its stops and removes the folder itself).
  bool Make(std::string* why, bool removeOnStop = true);
  // The same for the queues' backend (root): the folder of the job of
  // `user` in the backend's spool (nsdk::names::kBackendSpoolDir), made
  // when missing, it and every folder above it up to the root opened by
  // descriptor without following a link; refused when one of them is not
  // a folder of root's that nobody else may write. The process handles its
  // stops itself.
  bool MakeForQueue(const std::string& user, std::string* why);
  // Gives the folder and every page in it to the user `uid` (group `gid`),
  // still 0700 and 0600; false with the reason when it cannot.
  bool GiveTo(uid_t uid, gid_t gid, std::string* why) const;
  const std::string& path() const { return path_; }
  // The descriptor of the folder the job folder is in.
  int placeFd() const { return rootFd_; }
  // The descriptor of the job folder itself (its files other than pages,
  // such as a hand-over's mark, are made and read through it too).
  int fd() const { return folderFd_; }
  // The pages' base path: the folder and "/job_"; page n is Base() + n + ".raw".
  std::string Base() const { return path_ + "/job_"; }
  // Page n's path (noted, so that a stop removes it too).
  std::string Page(int n) const;
  // Page n's name in the folder ("job_<n>.raw"), noted as Page() notes it.
  std::string PageLeaf(int n) const;
  // Makes page n new in the folder.
  bool CreatePage(int n, PageFile* file, std::string* why) const;
  // Makes page `to` another name of page `from` (a hard link in the
  // folder): a page printed again takes no room of its own.
  bool LinkPage(int from, int to, std::string* why) const;
  // Gives page `from` the name of page `to`.
  bool MovePage(int from, int to, std::string* why) const;
  // Removes page n.
  bool RemovePage(int n, std::string* why) const;
  // Whether pages a and b hold the same bytes.
  bool SamePages(int a, int b) const;
  // Waits until none of pages 1..pages is left (the print server removes
  // each once its last copy is done); false with the reason when they were
  // not taken within kPagesTakenWaitMs.
  bool AwaitPagesTaken(int pages, std::string* why) const;
  // Removes the pages and the folder.
  void Remove();
  // Leaves the folder to another process (the order's guard, which holds
  // its lock too): this one no longer removes it.
  void Leave() { path_.clear(); }
  // Leaves the folder to an order that prints on after this process ends:
  // a process of its own (in a session of its own, holding nothing of this
  // process but the folder and its lock) waits until the print server has
  // taken every page of it (all but the kept ones), at most `ms` (system
  // milliseconds), then removes the folder; this object no longer removes
  // it.
  void KeepFor(long long ms);
  // Keeps pages 1..pages under names of their own ("kept_N.raw", links to
  // the same files) until the folder is removed, so that copies a fault at
  // the printer ended can be printed again once the print server has
  // removed the pages it was given. False with the reason.
  bool KeepPages(int pages, std::string* why) const;
  // Lays kept pages out again as the pages of the base path + `prefix`:
  // its page i is kept page pages[i-1]. False with the reason.
  bool PagesAgain(const std::string& prefix, const std::vector<int>& pages, std::string* why) const;

 private:
  bool MakeIn(const std::string& place, const std::string& stem, bool removeOnStop, std::string* why);

  std::string path_;
  int rootFd_ = -1;
  int folderFd_ = -1;
};

// In a child process forked from a job's process that outlives it: a
// session of its own, deaf to the signals that stop the job, its standard
// input and output (and error, unless `keepStatus`: the job's status pipe)
// on /dev/null, and no other descriptor of the job's open but `keep`.
void DetachFromJob(bool keepStatus, std::initializer_list<int> keep);
// Closes every descriptor of the process above the standard ones but `keep`.
void CloseDescriptorsBut(std::initializer_list<int> keep);

// Copies a regular file into page n of the spool folder.
bool CopyPage(const std::string& from, const SpoolFolder& spool, int n, std::string* why);

// The job as nvsd is told it.
struct PrintJob {
  std::string copies = "1";  // copies of every page (the first field of the description)
  std::string job = "1";     // labels the job only
  std::string width;         // page width, points
  std::string height;        // page height, points
  std::string picture1;      // raster width of the pages, pixels
  std::string picture2;      // raster height of the pages, pixels
  std::string resolution;    // dots per inch
  int pages = 0;
  std::string base;          // the pages' base path (SpoolFolder::Base)
  std::string uri;           // the queue's device URI
  std::string options;       // the printing options, in the option-string form
  std::optional<std::string> margin;  // the full-bleed margin, when given
  // The hand-over's mark (job_hand_over.h SettleHandOver): a file name of
  // its own in the pages' folder, claimed by nvsd's print process.
  std::optional<std::string> mark;
};

// The page description ("prnFileInfo") of the job.
std::string PageDescription(const PrintJob& job);

// The order nvsd queued the pages as: the printer handle it used, the
// order's id and the id of its last print.
struct QueuedOrder {
  std::uint64_t printer = 0;
  std::uint64_t order = 0;
  std::uint64_t print = 0;
};

// The outcome of handing a job over.
struct HandOver {
  bool answered = false;    // nvsd answered; `result` holds its code
  std::uint64_t result = 0;
  std::optional<QueuedOrder> order;  // when nvsd named it (also an order that failed part-way)
  bool passing = false;     // answered: nvsd gave the message up without judging it (busy, its
                            // print process ended without a result)
  bool unsendable = false;  // not sent: a value of the job can never be sent (Unsendable)
  std::string why;          // when not answered: why not
};

// Why the job's message to nvsd can never be sent, naming the value and the
// bound (a value longer than a message's string carries, or all of them
// together longer than a message); "" when it can.
std::string Unsendable(const PrintJob& job);

// Sends the job to nvsd and waits (bounded, through the clock seam) for its
// answer. `privileged` asks that the service be root's. (print_service.cpp,
// in the library that links the service's: the raster filter links none.)
HandOver SendToService(const PrintJob& job, bool privileged);

// Lays the page files out as the plan says (page_fit.h's CopyPlan): file n
// holds page files[n-1] of the pages written as files 1..written. False
// with the reason when a page cannot be moved or copied.
bool LayOutPages(const SpoolFolder& spool, int written, const std::vector<int>& files, std::string* why);

}  // namespace qx770::printfilter
