// rastertoqx770: the printing system's filter of a QX770 print queue. It
// takes the job as CUPS raster, which the system's own filters render at the
// page size and resolution the queue's PPD asks for (8-bit RGB), writes each
// page as a raw page file and hands the job to nvsd as qx770-filter does.
//
//   rastertoqx770 job-id user title copies options [file]
//
// The raster comes from `file` or standard input; the queue's device URI
// from DEVICE_URI. The system's filters render only the image's box when an
// image does not fill the page, so each raster is placed on a white page of
// the page's size at the raster's resolution (where the imaging box says, or
// centred), turned with the raster when it was rendered landscape: the
// printer gets the whole page and prints it at the size asked. Each page
// becomes "job_N.raw" (8-bit RGB, rows top to bottom without padding) in a
// fresh spool folder below /var/spool/qx770; the message names the pages,
// their size in points, their raster size and resolution, the device URI and
// the job's options, and every page is printed `copies` times.
//
// Before anything is written the page size is checked against the roll the
// queue's printer has loaded (its status, through the client library): a
// page that roll cannot print at its size ends the job with an ERROR: line
// and nothing is sent. When the status cannot be read the job goes on and
// the printer decides.
//
// Once nvsd has queued the order, the filter writes one line on its standard
// output, which the scheduler passes to the backend:
//   QX770-ORDER printer-handle order-id print-id
// (decimal); the backend follows that order until its last copy is cut.
// Messages go to standard error with the prefixes the scheduler reads
// (INFO:, ERROR:). Exits 0 only when nvsd answered 0; every other answer, a
// raster that cannot be read, a page that is not 8-bit RGB, a page the
// loaded roll cannot print or an nvsd that cannot be reached is an ERROR:
// line and exit status 1, so the job is not reported completed. The service
// must be root's.
//
// A page larger than the largest page of the queue's PPD (the PPD variable)
// at the PPD's highest resolution is refused before a byte of it is
// written. The spool folder is removed however the job ends (see
// print_job.h): after an answer of 0 once the print server has taken every
// page.
#include <cups/ppd.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_library.h"
#include "page_fit.h"
#include "print_job.h"
#include "vqs.hpp"

namespace {

constexpr int kFailed = 1;

void Message(const char* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Message(const char* prefix, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%s: ", prefix);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stderr);
}

int Error(const std::string& text) {
  Message("ERROR", "%s", text.c_str());
  return kFailed;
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

// The largest raster page the queue takes: its PPD's largest page (a custom
// size included) at the PPD's highest resolution, in pixels.
struct PageBound {
  unsigned long long longSide = 0, shortSide = 0;
  unsigned dpi = 0;
};

// "300dpi" or "300x600dpi": the higher number; 0 when it is neither.
unsigned ResolutionOf(const char* text) {
  unsigned x = 0, y = 0;
  if (!text) return 0;
  if (std::sscanf(text, "%ux%udpi", &x, &y) == 2) return std::max(x, y);
  if (std::sscanf(text, "%udpi", &x) == 1) return x;
  return 0;
}

// The scheduler hands a filter its queue's PPD; libcups's PPD reader is
// marked deprecated for clients, which ask the scheduler instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool ReadPageBound(PageBound* bound, std::string* why) {
  const char* path = std::getenv("PPD");
  if (!path || !*path) {
    *why = "No PPD (PPD) for the job: its largest page is not known";
    return false;
  }
  ppd_file_t* ppd = ppdOpenFile(path);
  if (!ppd) {
    *why = std::string("The queue's PPD ") + path + " cannot be read";
    return false;
  }
  double longPt = 0, shortPt = 0;
  for (int i = 0; i < ppd->num_sizes; ++i) {
    longPt = std::max<double>(longPt, std::max(ppd->sizes[i].width, ppd->sizes[i].length));
    shortPt = std::max<double>(shortPt, std::min(ppd->sizes[i].width, ppd->sizes[i].length));
  }
  if (ppd->variable_sizes) {
    longPt = std::max<double>(longPt, std::max(ppd->custom_max[0], ppd->custom_max[1]));
    shortPt = std::max<double>(shortPt, std::min(ppd->custom_max[0], ppd->custom_max[1]));
  }
  unsigned dpi = 0;
  if (ppd_option_t* option = ppdFindOption(ppd, "Resolution"))
    for (int i = 0; i < option->num_choices; ++i) dpi = std::max(dpi, ResolutionOf(option->choices[i].choice));
  if (dpi == 0)
    if (ppd_attr_t* attr = ppdFindAttr(ppd, "DefaultResolution", nullptr)) dpi = ResolutionOf(attr->value);
  ppdClose(ppd);
  if (longPt <= 0 || dpi == 0) {
    *why = std::string("The queue's PPD ") + path + " names no page size or no resolution";
    return false;
  }
  // One pixel more either way for the rounding of the renderer.
  bound->longSide = static_cast<unsigned long long>(std::ceil(longPt * dpi / 72.0)) + 1;
  bound->shortSide = static_cast<unsigned long long>(std::ceil(shortPt * dpi / 72.0)) + 1;
  bound->dpi = dpi;
  return true;
}
#pragma GCC diagnostic pop

// An empty text when the page fits the bound either way round.
std::string TooLarge(const cups_page_header2_t& h, const PageBound& bound) {
  const unsigned long long w = h.cupsWidth, l = h.cupsHeight;
  if ((w <= bound.shortSide && l <= bound.longSide) || (w <= bound.longSide && l <= bound.shortSide)) return {};
  return std::to_string(w) + " x " + std::to_string(l) + " pixels is larger than the queue's largest page (" +
         std::to_string(bound.shortSide) + " x " + std::to_string(bound.longSide) + " pixels at " +
         std::to_string(bound.dpi) + " dpi)";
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

// The page size as the user named it: the filters' name, else the job's
// "media" or "PageSize" option, else its size in millimetres.
std::string PageName(const Page& page, const char* options) {
  std::string size = qx770::printfilter::Millimetres(qx770::printfilter::PointsToTenthMm(page.widthPoints)) + " x " +
                     qx770::printfilter::Millimetres(qx770::printfilter::PointsToTenthMm(page.heightPoints)) + " mm";
  std::string name = page.name;
  if (name.empty()) {
    cups_option_t* parsed = nullptr;
    int count = cupsParseOptions(options, 0, &parsed);
    const char* value = cupsGetOption("PageSize", count, parsed);
    if (!value) value = cupsGetOption("media", count, parsed);
    if (value) name = value;
    cupsFreeOptions(count, parsed);
  }
  return name.empty() ? size : name + " (" + size + ")";
}

// Whether the roll loaded in the queue's printer prints the page at its
// size; false after an ERROR: line when it does not. A printer whose status
// cannot be read, or that knows no roll, lets the job go on.
bool LoadedRollPrints(const Page& page, const std::string& uri, const char* options) {
  qx770::printfilter::ClientLibrary library;
  std::string why;
  VQS_RegistPrinter printer{};
  VQS_PrinterRecord record{};
  if (!library.Open(&why) || !library.Find(qx770::printfilter::UriSerial(uri), &printer, &why)) {
    Message("INFO", "The loaded roll is not known (%s)", why.c_str());
    return true;
  }
  int rc = library.Record(printer.printerNo, &record);
  if (rc != VQS_OK || record.paperWidth == 0) {
    Message("INFO", "The loaded roll is not known (%s)",
            rc != VQS_OK ? vqs::ResultText(rc).c_str() : "the printer reports no roll");
    return true;
  }
  const std::int32_t a = qx770::printfilter::PointsToTenthMm(page.widthPoints);
  const std::int32_t b = qx770::printfilter::PointsToTenthMm(page.heightPoints);
  if (qx770::printfilter::RollPrints(record.paperWidth, a, b)) return true;
  const std::string rolls = qx770::printfilter::RollsFor(a, b);
  Error("The page size " + PageName(page, options) + " cannot be printed on the " +
        qx770::printfilter::Millimetres(static_cast<std::int32_t>(record.paperWidth)) +
        " mm roll loaded in the printer: " +
        (rolls.empty() ? std::string("no roll of the printer prints it") : "it needs the " + rolls + " roll"));
  return false;
}

// What an answer of nvsd means: 1 is its own refusal, anything else the
// client library's result passed on.
std::string AnswerText(std::uint64_t result) {
  if (result == 1) return "the print-path service refused the job";
  return vqs::ResultText(static_cast<std::int32_t>(static_cast<std::uint32_t>(result)));
}

// Reads every page of the raster, each placed on its white page, into the
// spool folder. The number of pages and the first page; 0 pages after an
// ERROR: line. `check` is asked about the first page before anything is
// written.
template <typename Check>
int ReadPages(cups_raster_t* raster, const qx770::printfilter::SpoolFolder& spool, const PageBound& bound,
              Page* first, Check check) {
  int pages = 0;
  cups_page_header2_t header;
  std::vector<unsigned char> row, line;
  while (cupsRasterReadHeader2(raster, &header)) {
    ++pages;
    std::string fault = PageFault(header);
    if (fault.empty()) fault = TooLarge(header, bound);
    if (!fault.empty()) {
      Error("Page " + std::to_string(pages) + " cannot be printed: " + fault);
      return 0;
    }
    const qx770::printfilter::Placement place = Place(header);
    const Page page = PageOf(header, place);
    if (place.pageWidth == 0 || place.pageHeight == 0) {
      Error("Page " + std::to_string(pages) + " cannot be printed: no page size");
      return 0;
    }
    if (pages == 1) {
      *first = page;
      if (!check(page)) return 0;
    } else if (!(page == *first)) {
      Error("Page " + std::to_string(pages) + " differs from page 1 in size or resolution");
      return 0;
    }
    qx770::printfilter::PageFile file;
    std::string why;
    if (!file.Create(spool.Page(pages), &why)) {
      Error(why);
      return 0;
    }
    const std::size_t lineBytes = std::size_t{place.pageWidth} * 3;
    const std::vector<unsigned char> white(lineBytes, 0xFF);
    auto writeWhite = [&](unsigned rows) {
      for (unsigned r = 0; r < rows; ++r)
        if (!file.Write(white.data(), white.size(), &why)) return false;
      return true;
    };
    row.resize(header.cupsBytesPerLine);
    line.assign(lineBytes, 0xFF);
    bool ok = writeWhite(place.y);
    for (unsigned y = 0; ok && y < header.cupsHeight; ++y) {
      if (cupsRasterReadPixels(raster, row.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine) {
        Error("The raster ends inside page " + std::to_string(pages) + " (row " + std::to_string(y + 1) + " of " +
              std::to_string(header.cupsHeight) + ")");
        return 0;
      }
      if (y < place.sourceY || y >= place.sourceY + place.height) continue;
      std::memcpy(line.data() + std::size_t{place.x} * 3, row.data() + std::size_t{place.sourceX} * 3,
                  std::size_t{place.width} * 3);
      ok = file.Write(line.data(), line.size(), &why);
    }
    ok = ok && writeWhite(place.pageHeight - place.y - place.height);
    if (!ok) {
      Error(why);
      return 0;
    }
    if (!file.Close(&why)) {
      Error(why);
      return 0;
    }
    Message("INFO", "Page %d rendered (%ux%u pixels at %u dpi, placed on a %s%ux%u page)", pages, header.cupsWidth,
            header.cupsHeight, header.HWResolution[0], place.turned ? "turned " : "", place.pageWidth,
            place.pageHeight);
  }
  if (pages == 0) Error("The job holds no readable raster page");
  return pages;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: rastertoqx770 job-id user title copies options [file]\n");
    return kFailed;
  }
  // A reader gone away is an error of a write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);

  const char* uri = std::getenv("DEVICE_URI");
  if (!uri || !*uri) return Error("No device URI (DEVICE_URI) for the job");
  char* end = nullptr;
  errno = 0;
  unsigned long copies = std::strtoul(argv[4], &end, 10);
  if (errno != 0 || end == argv[4] || *end != '\0' || copies == 0 || copies > 9999 || argv[4][0] == '-')
    return Error(std::string("Copies \"") + argv[4] + "\" is not a number from 1 to 9999");

  PageBound bound;
  std::string why;
  if (!ReadPageBound(&bound, &why)) return Error(why);

  int fd = 0;
  if (argc == 7) {
    fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(std::string("Cannot read ") + argv[6] + ": " + std::strerror(errno));
  }
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (!raster) {
    if (fd != 0) ::close(fd);
    return Error("The job is not CUPS raster");
  }
  qx770::printfilter::SpoolFolder spool;
  Page first;
  int pages = 0;
  const std::string deviceUri = uri;
  const char* options = argv[5];
  if (spool.Make(&why))
    pages = ReadPages(raster, spool, bound, &first,
                      [&](const Page& page) { return LoadedRollPrints(page, deviceUri, options); });
  else
    Error(why);
  cupsRasterClose(raster);
  if (fd != 0) ::close(fd);
  if (pages == 0) return kFailed;

  qx770::printfilter::PrintJob job;
  job.copies = std::to_string(copies);
  job.job = argv[1];
  job.width = std::to_string(first.widthPoints);
  job.height = std::to_string(first.heightPoints);
  job.picture1 = std::to_string(first.width);
  job.picture2 = std::to_string(first.height);
  job.resolution = std::to_string(first.dpi);
  job.pages = pages;
  job.base = spool.Base();
  job.uri = uri;
  job.options = argv[5];
  Message("INFO", "Handing %d page(s), %lu cop%s each, to the print-path service", pages, copies,
          copies == 1 ? "y" : "ies");
  qx770::printfilter::HandOver answer = qx770::printfilter::SendToService(job, true);
  int status = 0;
  if (!answer.answered) {
    status = Error("The job could not be handed to the print-path service: " + answer.why);
  } else if (answer.result != 0) {
    status = Error("The print-path service did not print the job: result " + std::to_string(answer.result) + " (" +
                   AnswerText(answer.result) + ")");
  } else if (answer.order) {
    std::printf("QX770-ORDER %llu %llu %llu\n", static_cast<unsigned long long>(answer.order->printer),
                static_cast<unsigned long long>(answer.order->order),
                static_cast<unsigned long long>(answer.order->print));
    if (std::fflush(stdout) != 0) status = Error("The order cannot be passed to the backend");
    Message("INFO", "The job's %d page(s) are queued on the printer", pages);
  } else {
    Message("INFO", "The job's %d page(s) are queued on the printer (the print-path service names no order)", pages);
  }
  if (status == 0 && !spool.AwaitPagesTaken(pages, &why)) return Error(why);
  return status;
}
