// What the printing system's filters for a QX770 queue share: the spool
// folder of a job's raw pages and the hand-over of the job to nvsd.
//
// A job's pages are raw 8-bit RGB files "job_1.raw", "job_2.raw", ... in a
// fresh folder "job.XXXXXX" below /var/spool/qx770 (below the root like
// every system path), private to the filter's user (folder 0700, pages
// 0600). nvsd is told the pages' base path, their size and resolution, the
// queue's device URI and the printing options in one message, and answers
// one result code once every page is queued, with the order the pages
// became ("printer", "orderId", "printId") when it printed; the print server
// removes each page once its last copy is done.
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
#include <optional>
#include <string>
#include <vector>

namespace qx770::printfilter {

// How old a folder that no filter holds must be before another job removes
// it, and how long a filter waits for the print server to take its pages
// (system milliseconds, through the clock seam).
inline constexpr long long kStaleFolderMs = 600000;
inline constexpr long long kPagesTakenWaitMs = 6LL * 3600 * 1000;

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
  // and the spool root when missing) and holds its lock; false with the
  // reason when it cannot be made. `removeOnStop`: a SIGTERM or SIGINT
  // removes the folder and ends the process (else the process handles its
  // stops and removes the folder itself).
  bool Make(std::string* why, bool removeOnStop = true);
  // Gives the folder and every page in it to the user `uid` (group `gid`),
  // still 0700 and 0600; false with the reason when it cannot.
  bool GiveTo(uid_t uid, gid_t gid, std::string* why) const;
  const std::string& path() const { return path_; }
  // The pages' base path: the folder and "/job_"; page n is Base() + n + ".raw".
  std::string Base() const { return path_ + "/job_"; }
  // Page n's path (noted, so that a stop removes it too).
  std::string Page(int n) const;
  // Waits until none of pages 1..pages is left (the print server removes
  // each once its last copy is done); false with the reason when they were
  // not taken within kPagesTakenWaitMs.
  bool AwaitPagesTaken(int pages, std::string* why) const;
  // Removes the pages and the folder.
  void Remove();
  // Keeps pages 1..pages under names of their own ("kept_N.raw", links to
  // the same files) until the folder is removed, so that copies a fault at
  // the printer ended can be printed again once the print server has
  // removed the pages it was given. False with the reason.
  bool KeepPages(int pages, std::string* why) const;
  // Lays kept pages out again as the pages of the base path + `prefix`:
  // its page i is kept page pages[i-1]. False with the reason.
  bool PagesAgain(const std::string& prefix, const std::vector<int>& pages, std::string* why) const;

 private:
  std::string path_;
  int rootFd_ = -1;
  int folderFd_ = -1;
};

// One page file being written: made new (never through a link), 0600.
class PageFile {
 public:
  PageFile() = default;
  ~PageFile();
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  bool Create(const std::string& path, std::string* why);
  // Writes all bytes; false with the reason when the write failed.
  bool Write(const void* data, std::size_t size, std::string* why);
  // Closes the file; false when the last writes failed.
  bool Close(std::string* why);

 private:
  int fd_ = -1;
  std::string path_;
};

// Copies a regular file into a new page file.
bool CopyPage(const std::string& from, const std::string& to, std::string* why);

// Makes page file `to` another name of the spooled page `from` (a hard link
// in the job's folder): a page printed again takes no room of its own.
bool LinkPage(const std::string& from, const std::string& to, std::string* why);

// Whether two page files hold the same bytes.
bool SamePageBytes(const std::string& a, const std::string& b);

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
  std::string why;          // when not answered: why not
};

// Sends the job to nvsd and waits (bounded, through the clock seam) for its
// answer. `privileged` asks that the service be root's. (print_service.cpp,
// in the library that links the service's: the raster filter links none.)
HandOver SendToService(const PrintJob& job, bool privileged);

// Lays the page files out as the plan says (page_fit.h's CopyPlan): file n
// holds page files[n-1] of the pages written as files 1..written. False
// with the reason when a page cannot be moved or copied.
bool LayOutPages(const SpoolFolder& spool, int written, const std::vector<int>& files, std::string* why);

}  // namespace qx770::printfilter
