// The pages of a print queue's job as its filter (rastertoqx770) writes them
// to its output and the queue's backend (QX770usb) reads them: the filter
// only renders, the backend spools the pages and hands the job over.
//
//   QX770-PAGES 1\n
//   PAGE copies width height dpi widthPoints heightPoints nameBytes\n
//   <the page size's name> <width * height * 3 bytes: 8-bit RGB rows, top to bottom>
//   ... (one PAGE per page the job prints)
//   END collate\n
//
// (decimal numbers; collate 0 or 1; the page size's name only a plain one,
// IsPlainName, else none: the backend takes a name that is not plain as
// none). A filter that fails (a raster it cannot read, a page it cannot
// print) ends its stream with an error record instead of the END line,
// after the whole of any page it began (the rows it could not read written
// white):
//
//   ERROR textBytes\n
//   <the failure in words, at most kStreamMaxError bytes>
//
// and the backend ends the job with those words as its message. A stream
// with neither (a filter that was killed) is not a job either: nothing of a
// stream without its END line is handed over. The
// scheduler runs the filters once per document of a job and passes what each
// wrote to the job's one backend in turn, so a job of several documents
// reaches the backend as several streams one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nsdk_limits.h"

namespace qx770::printfilter {

class SpoolFolder;

inline constexpr const char* kPageStreamStart = "QX770-PAGES 1\n";
// What the backend takes from a stream: pages of at most this many pixels a
// side, this many pages, this many copies of a page.
inline constexpr unsigned kStreamMaxSide = 20000;
inline constexpr unsigned kStreamMaxPages = 10000;
inline constexpr unsigned kStreamMaxCopies = nsdk::kCopiesMax;
// The longest failure an error record carries.
inline constexpr unsigned kStreamMaxError = 1000;

// One page of the stream as the printer gets it.
struct StreamPage {
  unsigned copies = 1;
  unsigned width = 0, height = 0, dpi = 0;       // pixels, dots per inch
  unsigned widthPoints = 0, heightPoints = 0;    // the page's size
  std::string name;                              // the page size's name ("4x6"), when known and plain
};

// Writes all bytes to `fd`; false when a write failed.
bool WriteAllTo(int fd, const void* data, std::size_t size);
// The PAGE line (and the name) that comes before a page's pixels.
std::string PageHeader(const StreamPage& page);
// The error record of a filter's failure (`text` cut to kStreamMaxError
// bytes).
std::string ErrorRecord(const std::string& text);

// The job read from a stream: its pages written as page files 1..n of the
// spool folder, each page's copies, the first page, and whether the copies
// are collated.
struct StreamJob {
  std::vector<unsigned> copies;
  StreamPage first;
  bool collate = false;
  bool spoolFailed = false;  // a page could not be (or was not let be) written to the spool
  bool filterFailed = false;  // the stream ended with the filter's error record
};

// Asked before page n's bytes (`bytes` of them) are written to the spool,
// the job's pages held so far taking `spooled` bytes (each page once): true
// when they may be written (at once or after a wait), false with the job's
// message when the job ends there, nothing of the page written.
using PageGate = std::function<bool(int n, const StreamPage& page, std::uint64_t bytes, std::uint64_t spooled,
                                    std::string* why)>;

// Reads the documents' streams from `fd`, one after the other.
class PageStreamReader {
 public:
  // `stopped` is asked whenever a read is interrupted, and ends the reading
  // when it says so.
  PageStreamReader(int fd, std::function<bool()> stopped);
  // Whether nothing follows (the end of the input).
  bool AtEnd();
  // Reads the next document's stream into `spool`. False with the reason
  // when it is not one, breaks off, or a page cannot be written, and with
  // the filter's failure (job->filterFailed, its words as the reason, every
  // character below a space or DEL made a space) when it ends with one.
  // `gate`, when given, is asked before each page is written; a page it
  // refuses ends the reading (job->spoolFailed, its words as the reason).
  bool Next(const SpoolFolder& spool, StreamJob* job, std::string* why, const PageGate& gate = {});

 private:
  bool Read(void* out, std::size_t size, std::size_t* got);
  bool Line(std::string* line);
  bool Fill();

  int fd_;
  std::function<bool()> stopped_;
  std::vector<unsigned char> buf_;
  std::size_t at_ = 0, end_ = 0;
  bool ended_ = false;
  std::string why_;
};

}  // namespace qx770::printfilter
