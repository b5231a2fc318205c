// What the printing system's filters for a QX770 queue share: the spool
// folder of a job's raw pages and the hand-over of the job to nvsd.
//
// A job's pages are raw 8-bit RGB files "job_1.raw", "job_2.raw", ... in a
// fresh folder "job.XXXXXX" below /var/spool/qx770 (below the root like
// every system path). nvsd is told the pages' base path, their size and
// resolution, the queue's device URI and the printing options in one
// message, and answers one result code once every page is queued. Neither
// side removes the folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qx770::printfilter {

// The service that prints a job's pages.
inline constexpr const char* kServiceName = "com.quorvex.qx770";

// A fresh spool folder for one job's pages.
class SpoolFolder {
 public:
  // Makes the folder (and the spool root when missing); false with the
  // reason when it cannot be made.
  bool Make(std::string* why);
  const std::string& path() const { return path_; }
  // The pages' base path: the folder and "/job_"; page n is Base() + n + ".raw".
  std::string Base() const { return path_ + "/job_"; }
  std::string Page(int n) const { return Base() + std::to_string(n) + ".raw"; }

 private:
  std::string path_;
};

// One page file being written: made new (never through a link), 0644.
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

// The outcome of handing a job over.
struct HandOver {
  bool answered = false;    // nvsd answered; `result` holds its code
  std::uint64_t result = 0;
  std::string why;          // when not answered: why not
};

// Sends the job to nvsd and waits (bounded, through the clock seam) for its
// answer. `privileged` asks that the service be root's.
HandOver SendToService(const PrintJob& job, bool privileged);

}  // namespace qx770::printfilter
