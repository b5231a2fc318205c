// rastertoqx770: the printing system's filter of a QX770 print queue. It
// takes the job as CUPS raster, which the system's own filters render at the
// page size and resolution the queue's PPD asks for (8-bit RGB), and writes
// the pages the job prints to its standard output for the queue's backend
// (QX770usb), which spools them and hands the job to nvsd (page_stream.h):
// the filter only renders, and waits for nothing.
//
//   rastertoqx770 job-id user title copies options [file]
//
// The raster comes from `file` or standard input. The system's filters
// render only the image's box when an image does not fill the page, so each
// raster is placed on a white page of the page's size at the raster's
// resolution (where the imaging box says, or centred), turned with the
// raster when it was rendered landscape: the printer gets the whole page and
// prints it at the size asked. Each page goes out as 8-bit RGB rows, top to
// bottom without padding, after a line naming its copies, its size in
// pixels and points, its resolution and the page size's name.
//
// Copies, as the printing system's filters convey them: the queue's printer
// makes copies (the PPD's cupsManualCopies is False), so the filters before
// this one leave them in each page's NumCopies, and copies they made
// themselves (collated copies, which pdftopdf makes as pages of their own)
// come as pages with NumCopies 1; argv's copies are the job's and are not
// applied again. Only when the raster is the job's own document (`file`
// given: no filter came before) does this filter make the job's copies: argv's
// copies of each page in the job's "page-ranges", collated when the job asks
// ("collate", or "multiple-document-handling" of collated copies).
//
// Messages go to standard error with the prefixes the scheduler reads
// (INFO:, ERROR:), each one line written through scheduler_lines.h. Exits 0
// once every page and the stream's end line are written. A job it cannot
// pass on (a raster that cannot be read, a page that is not 8-bit RGB,
// pages of different sizes or none in the job's page ranges, bad copies, no
// PPD) is an ERROR: line and, in the stream, an error record with the same
// words instead of the end line (after the whole of a page it began, its
// missing rows white): the backend hands nothing over and ends the job with
// these words, and the queue's error policy (abort-job) ends it aborted
// while the queue stays enabled. The filter then exits 0: its failure is
// the job's, told by the backend, so the scheduler's own words for a failed
// filter never stand in for it. An output that cannot be written is exit
// status 1.
//
// A page larger than the largest page of the queue's PPD (the PPD variable)
// at the PPD's highest resolution is refused before a byte of it is
// written: the raster, and the page it is placed on (the page's size at the
// raster's resolution), whatever the raster's own size.
#include <cups/raster.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "job_options.h"
#include "nsdk_limits.h"
#include "page_fit.h"
#include "page_stream.h"
#include "scheduler_lines.h"

namespace {

constexpr int kFailed = 1;

using qx770::printfilter::Keyword;
using qx770::printfilter::WriteLineF;

int Error(const std::string& text) {
  qx770::printfilter::WriteLine(Keyword::error, text);
  return kFailed;
}

// The job cannot be passed on: the ERROR: line, and the failure in the
// stream for the backend (0 once it is written there).
int Fail(const std::string& text) {
  Error(text);
  const std::string record = qx770::printfilter::ErrorRecord(text);
  return qx770::printfilter::WriteAllTo(1, record.data(), record.size()) ? 0 : kFailed;
}

// A page the client library can print: 8-bit RGB, three bytes a pixel, no
// padding, the same resolution both ways. An empty text when it is one.
std::string PageFault(const cups_page_header2_t& h) {
  if (h.cupsColorSpace != CUPS_CSPACE_RGB && h.cupsColorSpace != CUPS_CSPACE_SRGB)
    return "colour space " + std::to_string(h.cupsColorSpace) + " instead of RGB";
  if (h.cupsBitsPerColor != 8) return std::to_string(h.cupsBitsPerColor) + " bits per colour instead of 8";
  if (h.cupsColorOrder != CUPS_ORDER_CHUNKED || h.cupsBitsPerPixel != 24)
    return "colours not interleaved as 24-bit pixels";
  if (h.cupsWidth == 0 || h.cupsHeight == 0) return "no pixels";
  if (h.cupsBytesPerLine != h.cupsWidth * 3) return "rows padded or cut";
  if (h.HWResolution[0] == 0 || h.HWResolution[0] != h.HWResolution[1]) return "resolution not the same both ways";
  if (h.PageSize[0] == 0 || h.PageSize[1] == 0) return "no page size";
  return {};
}

// The page as it goes to the printer: its size in points (turned with the
// raster) and in pixels.
struct Page {
  unsigned widthPoints = 0, heightPoints = 0;
  unsigned width = 0, height = 0, dpi = 0;
  std::string name;  // the page size's name ("4x6"), when the filters gave it
  bool operator==(const Page&) const = default;
};

Page PageOf(const cups_page_header2_t& h, const qx770::printfilter::Placement& place) {
  Page page;
  page.widthPoints = place.turned ? h.PageSize[1] : h.PageSize[0];
  page.heightPoints = place.turned ? h.PageSize[0] : h.PageSize[1];
  page.width = place.pageWidth;
  page.height = place.pageHeight;
  page.dpi = h.HWResolution[0];
  page.name = std::string(h.cupsPageSizeName, strnlen(h.cupsPageSizeName, sizeof h.cupsPageSizeName));
  return page;
}

qx770::printfilter::Placement Place(const cups_page_header2_t& h) {
  const double box[4] = {static_cast<double>(h.ImagingBoundingBox[0]), static_cast<double>(h.ImagingBoundingBox[1]),
                         static_cast<double>(h.ImagingBoundingBox[2]), static_cast<double>(h.ImagingBoundingBox[3])};
  const bool hasBox = h.ImagingBoundingBox[2] > h.ImagingBoundingBox[0] &&
                      h.ImagingBoundingBox[3] > h.ImagingBoundingBox[1];
  return qx770::printfilter::PlaceRaster(h.cupsWidth, h.cupsHeight, h.HWResolution[0], h.PageSize[0], h.PageSize[1],
                                         hasBox ? box : nullptr);
}

// How many times the job asks for each page: argv's copies for the job's
// own raster (only the pages in its page ranges), else each page's
// NumCopies (the filters before made the rest). Also whether the copies are
// collated.
struct JobCopies {
  bool own = false;        // the raster is the job's document
  unsigned long copies = 1;
  bool collate = false;
  std::string ranges;      // "page-ranges"

  unsigned Of(int page, const cups_page_header2_t& h) const {
    if (!own) return std::max(1u, h.NumCopies);
    return qx770::printfilter::InPageRanges(ranges, page) ? static_cast<unsigned>(copies) : 0;
  }
};

JobCopies CopiesOf(bool own, unsigned long copies, const char* options) {
  const qx770::printfilter::JobOptions asked = qx770::printfilter::ReadJobOptions(options);
  JobCopies job;
  job.own = own;
  job.copies = copies;
  job.collate = asked.collate;
  job.ranges = asked.pageRanges;
  return job;
}

// The pages read: how many were passed on, and the first of them; else
// why not, and whether the output can still be written.
struct ReadOutcome {
  int written = 0;
  Page first;
  std::string failure;
  bool outputBroken = false;
};

// Reads every page of the raster, each placed on its white page, and
// writes it to standard output (pages the job does not print are read and
// dropped). 0 pages written and the failure when the job cannot be passed
// on; the page it began is then written whole, its missing rows white, so
// that the stream goes on at a record's start.
ReadOutcome ReadPages(cups_raster_t* raster, const qx770::printfilter::PageBound& bound, const JobCopies& job) {
  ReadOutcome out;
  std::size_t pageLeft = 0;  // bytes of the page begun not written yet
  std::vector<unsigned char> white;
  auto put = [&pageLeft](const void* data, std::size_t size) {
    if (!qx770::printfilter::WriteAllTo(1, data, size)) return false;
    pageLeft -= std::min(pageLeft, size);
    return true;
  };
  auto fail = [&](const std::string& text) {
    out.written = 0;
    out.failure = text;
    while (pageLeft > 0 && !white.empty())
      if (!put(white.data(), std::min(pageLeft, white.size()))) {
        out.outputBroken = true;
        break;
      }
    return out;
  };
  auto broken = [&](const std::string& text) {
    out.written = 0;
    out.failure = text;
    out.outputBroken = true;
    return out;
  };
  int pages = 0;
  cups_page_header2_t header;
  std::vector<unsigned char> row, line;
  while (cupsRasterReadHeader2(raster, &header)) {
    ++pages;
    std::string fault = PageFault(header);
    if (fault.empty()) fault = qx770::printfilter::PastPageBound(header.cupsWidth, header.cupsHeight, bound);
    if (!fault.empty()) return fail("Page " + std::to_string(pages) + " cannot be printed: " + fault);
    const qx770::printfilter::Placement place = Place(header);
    const Page page = PageOf(header, place);
    if (place.pageWidth == 0 || place.pageHeight == 0)
      return fail("Page " + std::to_string(pages) + " cannot be printed: no page size");
    // The page written is the page's size at the raster's resolution,
    // whatever the raster's own size: it is bounded too.
    fault = qx770::printfilter::PastPageBound(place.pageWidth, place.pageHeight, bound);
    if (!fault.empty())
      return fail("Page " + std::to_string(pages) + " cannot be printed: its page at " +
                  std::to_string(header.HWResolution[0]) + " dpi, " + fault);
    const unsigned copies = job.Of(pages, header);
    if (copies > nsdk::kCopiesMax)
      return fail("Page " + std::to_string(pages) + " cannot be printed: " + nsdk::CopiesRefusal(copies));
    if (copies == 0) {
      row.resize(header.cupsBytesPerLine);
      for (unsigned y = 0; y < header.cupsHeight; ++y)
        if (cupsRasterReadPixels(raster, row.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine)
          return fail("The raster ends inside page " + std::to_string(pages) + " (row " + std::to_string(y + 1) +
                      " of " + std::to_string(header.cupsHeight) + ")");
      continue;
    }
    if (out.written == 0) {
      out.first = page;
    } else if (!(page == out.first)) {
      return fail("Page " + std::to_string(pages) + " differs from page 1 in size or resolution");
    }
    ++out.written;
    qx770::printfilter::StreamPage streamed;
    streamed.copies = copies;
    streamed.width = page.width;
    streamed.height = page.height;
    streamed.dpi = page.dpi;
    streamed.widthPoints = page.widthPoints;
    streamed.heightPoints = page.heightPoints;
    // The stream's header is a line of text: a name that is not plain
    // goes as none.
    streamed.name = qx770::printfilter::IsPlainName(page.name) ? page.name : std::string();
    const std::string pageLine = qx770::printfilter::PageHeader(streamed);
    if (!qx770::printfilter::WriteAllTo(1, pageLine.data(), pageLine.size()))
      return broken("The job's pages cannot be passed on: " + std::string(std::strerror(errno)));
    const std::size_t lineBytes = std::size_t{place.pageWidth} * 3;
    pageLeft = lineBytes * place.pageHeight;
    white.assign(lineBytes, 0xFF);
    auto writeWhite = [&](unsigned rows) {
      for (unsigned r = 0; r < rows; ++r)
        if (!put(white.data(), white.size())) return false;
      return true;
    };
    row.resize(header.cupsBytesPerLine);
    line.assign(lineBytes, 0xFF);
    bool ok = writeWhite(place.y);
    for (unsigned y = 0; ok && y < header.cupsHeight; ++y) {
      if (cupsRasterReadPixels(raster, row.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine)
        return fail("The raster ends inside page " + std::to_string(pages) + " (row " + std::to_string(y + 1) +
                    " of " + std::to_string(header.cupsHeight) + ")");
      if (y < place.sourceY || y >= place.sourceY + place.height) continue;
      std::memcpy(line.data() + std::size_t{place.x} * 3, row.data() + std::size_t{place.sourceX} * 3,
                  std::size_t{place.width} * 3);
      ok = put(line.data(), line.size());
    }
    ok = ok && writeWhite(place.pageHeight - place.y - place.height);
    if (!ok) return broken("The job's pages cannot be passed on: " + std::string(std::strerror(errno)));
    WriteLineF(Keyword::info, "Page %d rendered (%ux%u pixels at %u dpi, placed on a %s%ux%u page)", pages,
               header.cupsWidth, header.cupsHeight, header.HWResolution[0], place.turned ? "turned " : "",
               place.pageWidth, place.pageHeight);
  }
  if (pages == 0) return fail("The job holds no readable raster page");
  if (out.written == 0) return fail("None of the job's " + std::to_string(pages) + " page(s) lies in its page ranges");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: rastertoqx770 job-id user title copies options [file]\n");
    return kFailed;
  }
  // A reader gone away is an error of a write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The stream begins at once: whatever fails from here on is told in it.
  const std::string start = qx770::printfilter::kPageStreamStart;
  if (!qx770::printfilter::WriteAllTo(1, start.data(), start.size()))
    return Error("The job's pages cannot be passed on: " + std::string(std::strerror(errno)));

  const char* uri = std::getenv("DEVICE_URI");
  if (!uri || !*uri) return Fail("No device URI (DEVICE_URI) for the job");
  char* end = nullptr;
  errno = 0;
  unsigned long copies = std::strtoul(argv[4], &end, 10);
  if (errno != 0 || end == argv[4] || *end != '\0' || argv[4][0] == '-')
    return Fail(std::string("Copies \"") + argv[4] + "\" is not a number from 1 to " +
                std::to_string(nsdk::kCopiesMax));
  if (!nsdk::CopiesAllowed(static_cast<long long>(std::min<unsigned long>(copies, 1000000))))
    return Fail("The job cannot be printed: " +
                nsdk::CopiesRefusal(static_cast<long long>(std::min<unsigned long>(copies, 1000000))));

  qx770::printfilter::PageBound bound;
  std::string why;
  if (!qx770::printfilter::ReadPageBound(&bound, &why)) return Fail(why);

  int fd = 0;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(std::string("Cannot read ") + argv[6] + ": " + std::strerror(errno));
  }
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (!raster) {
    if (fd != 0) ::close(fd);
    return Fail("The job is not CUPS raster");
  }
  const JobCopies jobCopies = CopiesOf(argc == 7, copies, argv[5]);
  const ReadOutcome read = ReadPages(raster, bound, jobCopies);
  cupsRasterClose(raster);
  if (fd != 0) ::close(fd);
  if (read.written == 0) return read.outputBroken ? Error(read.failure) : Fail(read.failure);
  // The filter's last word comes before the end line: once the backend has
  // the whole job it speaks for it (a printer it waits for, the order's
  // progress), and a line of ours written later would stand in the job's
  // message in place of the backend's.
  WriteLineF(Keyword::info, "The job's %d page(s) are passed on to the backend", read.written);
  // The end line: the backend hands over only a job whose pages all came.
  const std::string endLine = std::string("END ") + (jobCopies.collate ? "1" : "0") + "\n";
  if (!qx770::printfilter::WriteAllTo(1, endLine.data(), endLine.size()))
    return Error("The job's pages cannot be passed on: " + std::string(std::strerror(errno)));
  return 0;
}
