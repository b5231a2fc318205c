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
// the job's options.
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
// The pages are borderless (the PPD's imageable area is the whole page):
// nvsd is told the page size's borderless, auto-expanding form
// ("PageSize=<name>.FullBleedAE" after the job's own options, unless they
// name a borderless or custom size themselves), so the print server fills the
// printer's frame with the page as it does a print of the client library.
//
// Before anything is written the queue's printer is looked at (its status,
// through the client library). A printer that is registered but offline
// (unplugged) is waited for, as the scheduler's own USB backend waits: the
// queue shows "offline-report" and an INFO: line until it is back (at most
// kPrinterWaitMs, through the clock seam), and again just before the job is
// handed over. The page size is then checked against the roll the printer
// has loaded: a page that roll cannot print at its size ends the job with an
// ERROR: line and nothing is sent. When the status cannot be read the job
// goes on and the printer decides.
//
// The message names the job (its job id), so that nvsd keeps, for the
// job's backend, which order the pages became. Once nvsd has queued the
// order, the filter writes one line on its standard output, which the
// scheduler passes to the backend:
//   QX770-ORDER printer-handle order-id print-id
// (decimal); the backend takes a line only as the cue to ask nvsd for its
// job's order, never its content.
// Messages go to standard error with the prefixes the scheduler reads
// (INFO:, ERROR:, STATE:). Exits 0 only when nvsd answered 0; every other
// answer, a raster that cannot be read, a page that is not 8-bit RGB, a page
// the loaded roll cannot print, a printer that stayed offline or an nvsd that
// cannot be reached is an ERROR: line and exit status 1, so the job is not
// reported completed: the backend, given no order, fails too, and the
// queue's error policy (abort-job) ends the job aborted with this filter's
// message while the queue stays enabled. The service must be root's.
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
#include <memory>
#include <string>
#include <vector>

#include "client_library.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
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

// How long a job waits, in all, for its printer (to come back online, to be
// free of another client's hold), and how often it looks (system
// milliseconds, through the clock seam): as long as the scheduler lets a job
// run (its MaxJobTime, 3 hours by default).
constexpr nsdk::clk::Millis kPrinterWaitMs = 3LL * 3600 * 1000;
constexpr nsdk::clk::Millis kPrinterLookMs = 1000;

// The queue's printer as the client library tells it; the library is
// opened when the printer is first read and closed again by Close().
class QueuePrinter {
 public:
  explicit QueuePrinter(const std::string& uri)
      : serial_(qx770::printfilter::UriSerial(uri)), waitEnd_(nsdk::clk::Now() + kPrinterWaitMs) {}

  // The printer's record; false (and *why) when it is not known.
  bool Read(VQS_RegistPrinter* printer, VQS_PrinterRecord* record, std::string* why) {
    if (!library_) {
      library_ = std::make_unique<qx770::printfilter::ClientLibrary>();
      usable_ = library_->Open(&openWhy_);
    }
    if (!usable_) {
      *why = openWhy_;
      return false;
    }
    if (!library_->Find(serial_, printer, why)) return false;
    const int rc = library_->Record(printer->printerNo, record);
    if (rc != VQS_OK) *why = vqs::ResultText(rc);
    return rc == VQS_OK;
  }
  // Who holds the printer against other clients (an order a host is making,
  // a host's pause); false when it cannot be known.
  bool Hold(VQS_PrinterHold* hold) {
    VQS_RegistPrinter printer{};
    VQS_PrinterRecord record{};
    std::string why;
    return Read(&printer, &record, &why) && library_->Hold(printer.printerNo, hold) == VQS_OK;
  }
  void Close() { library_.reset(); }
  const std::string& serial() const { return serial_; }
  // When the job's waits for the printer end, however they were shared out.
  nsdk::clk::Millis waitEnd() const { return waitEnd_; }

 private:
  std::string serial_;
  nsdk::clk::Millis waitEnd_;
  std::unique_ptr<qx770::printfilter::ClientLibrary> library_;
  bool usable_ = false;
  std::string openWhy_;
};

// Waits while the queue's printer is registered but offline (unplugged),
// with "offline-report" among the queue's reasons and an INFO: line, and
// clears the reason once it is back. True when the job may go on (the
// printer is there, or its state cannot be known: the print-path service
// decides); false after an ERROR: line when it stayed offline.
bool AwaitPrinter(QueuePrinter& queue) {
  bool waited = false;
  const nsdk::clk::Millis end = queue.waitEnd();
  for (;;) {
    VQS_RegistPrinter printer{};
    VQS_PrinterRecord record{};
    std::string why;
    if (!queue.Read(&printer, &record, &why) || record.unitState != VQS_UNIT_OFFLINE) {
      if (waited) {
        std::fputs("STATE: -offline-report\n", stderr);
        Message("INFO", "The printer (serial number %s) is back online", queue.serial().c_str());
      }
      return true;
    }
    if (!waited) {
      waited = true;
      std::fputs("STATE: +offline-report\n", stderr);
      Message("INFO", "The printer (serial number %s) is offline: the job waits until it is plugged in and on",
              queue.serial().c_str());
    }
    if (nsdk::clk::Now() >= end) {
      std::fputs("STATE: -offline-report\n", stderr);
      Error("The printer (serial number " + queue.serial() + ") stayed offline for " +
            std::to_string(kPrinterWaitMs / 60000) + " minutes; the job is not printed");
      return false;
    }
    nsdk::clk::SleepMs(kPrinterLookMs);
  }
}

// A printer's hold in words: "a pause of uid 0" or "an order uid 1000 is
// making".
std::string HoldText(const VQS_PrinterHold& hold) {
  const std::string uid = "uid " + std::to_string(hold.uid);
  if (hold.what & VQS_HOLD_PAUSE) return "a pause of " + uid;
  return "an order " + uid + " is making";
}

// How many times a refusal while nothing holds the printer is tried again
// (the hold that refused the job may have ended before it was looked at).
constexpr int kRefusalsWhileFree = 2;

// Hands the job to the print-path service. A refusal while another client
// holds the printer (an order it is making, or its pause: the printer takes
// no order of anybody else meanwhile) is no fault of the job: the job waits
// until nothing holds the printer (within the job's one bound on waiting
// for its printer), and is handed over again. The service takes nothing of a
// job whose order it could not start, so the pages are still there.
qx770::printfilter::HandOver HandOverWhenFree(const qx770::printfilter::PrintJob& job, QueuePrinter& queue) {
  const nsdk::clk::Millis end = queue.waitEnd();
  bool told = false;
  int refusedWhileFree = 0;
  for (;;) {
    qx770::printfilter::HandOver answer = qx770::printfilter::SendToService(job, true);
    if (!answer.answered || answer.result != 1) return answer;
    VQS_PrinterHold hold{};
    const bool known = queue.Hold(&hold);
    if (!known || hold.what == 0) {
      queue.Close();
      if (!known || ++refusedWhileFree > kRefusalsWhileFree) return answer;
      nsdk::clk::SleepMs(kPrinterLookMs);
      continue;
    }
    if (!told) {
      told = true;
      Message("INFO", "The printer (serial number %s) is held by another client (%s): the job waits until it is free",
              queue.serial().c_str(), HoldText(hold).c_str());
    }
    do {
      if (nsdk::clk::Now() >= end) {
        queue.Close();
        Error("The printer (serial number " + queue.serial() + ") stayed held by another client (" + HoldText(hold) +
              ") until the job's wait of " + std::to_string(kPrinterWaitMs / 60000) +
              " minutes for its printer ran out; the job is not printed");
        return answer;
      }
      nsdk::clk::SleepMs(kPrinterLookMs);
    } while (queue.Hold(&hold) && hold.what != 0);
    queue.Close();
    Message("INFO", "The printer (serial number %s) is free: the job is handed over again", queue.serial().c_str());
  }
}

// Whether the roll loaded in the queue's printer prints the page at its
// size; false after an ERROR: line when it does not. A printer whose status
// cannot be read, or that knows no roll, lets the job go on.
bool LoadedRollPrints(QueuePrinter& queue, const Page& page, const char* options) {
  VQS_RegistPrinter printer{};
  VQS_PrinterRecord record{};
  std::string why;
  if (!queue.Read(&printer, &record, &why) || record.paperWidth == 0) {
    Message("INFO", "The loaded roll is not known (%s)", why.empty() ? "the printer reports no roll" : why.c_str());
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
  JobCopies job;
  job.own = own;
  job.copies = copies;
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options, 0, &parsed);
  const char* collate = cupsGetOption("collate", count, parsed);
  const char* handling = cupsGetOption("multiple-document-handling", count, parsed);
  job.collate = (collate && (std::strcmp(collate, "true") == 0 || std::strcmp(collate, "on") == 0 ||
                             std::strcmp(collate, "yes") == 0)) ||
                (handling && std::strcmp(handling, "separate-documents-collated-copies") == 0);
  if (const char* ranges = cupsGetOption("page-ranges", count, parsed)) job.ranges = ranges;
  cupsFreeOptions(count, parsed);
  return job;
}

// The options nvsd is told: the job's own, and the page size's borderless,
// auto-expanding form when they name no borderless or custom size of their
// own. A name that could not stand in an option string as it is goes as the
// size in points.
std::string ServiceOptions(const char* options, const Page& page) {
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options, 0, &parsed);
  const char* pageSize = cupsGetOption("PageSize", count, parsed);
  const char* media = cupsGetOption("media", count, parsed);
  const char* custom = cupsGetOption("NVSCustomFlag", count, parsed);
  const char* size = pageSize ? pageSize : media;
  const bool own = (size && std::strstr(size, ".FullBleed")) || (media && std::strstr(media, "Custom.")) ||
                   (custom && std::strcmp(custom, "YES") == 0);
  cupsFreeOptions(count, parsed);
  std::string text = options;
  if (own) return text;
  std::string name = page.name;
  if (name.empty() || !nsdk::names::IsSafeName(name))
    name = "w" + std::to_string(page.widthPoints) + "h" + std::to_string(page.heightPoints);
  return text + (text.empty() ? "" : " ") + "PageSize=" + name + ".FullBleedAE";
}

// The pages read: how many were written as page files, the first of them,
// and the prints each asks for.
struct ReadOutcome {
  int written = 0;
  Page first;
  std::vector<unsigned> copies;
};

// Reads every page of the raster, each placed on its white page, into the
// spool folder (pages the job does not print are read and dropped). 0 pages
// written after an ERROR: line. `check` is asked about the first page
// written before anything is.
template <typename Check>
ReadOutcome ReadPages(cups_raster_t* raster, const qx770::printfilter::SpoolFolder& spool, const PageBound& bound,
                      const JobCopies& job, Check check) {
  ReadOutcome out;
  // An empty text: the check said why.
  auto fail = [&out](const std::string& text) {
    if (!text.empty()) Error(text);
    out.written = 0;
    return out;
  };
  int pages = 0;
  cups_page_header2_t header;
  std::vector<unsigned char> row, line;
  while (cupsRasterReadHeader2(raster, &header)) {
    ++pages;
    std::string fault = PageFault(header);
    if (fault.empty()) fault = TooLarge(header, bound);
    if (!fault.empty()) return fail("Page " + std::to_string(pages) + " cannot be printed: " + fault);
    const qx770::printfilter::Placement place = Place(header);
    const Page page = PageOf(header, place);
    if (place.pageWidth == 0 || place.pageHeight == 0)
      return fail("Page " + std::to_string(pages) + " cannot be printed: no page size");
    const unsigned copies = job.Of(pages, header);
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
      if (!check(page)) return fail("");
    } else if (!(page == out.first)) {
      return fail("Page " + std::to_string(pages) + " differs from page 1 in size or resolution");
    }
    ++out.written;
    out.copies.push_back(copies);
    qx770::printfilter::PageFile file;
    std::string why;
    if (!file.Create(spool.Page(out.written), &why)) return fail(why);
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
      if (cupsRasterReadPixels(raster, row.data(), header.cupsBytesPerLine) != header.cupsBytesPerLine)
        return fail("The raster ends inside page " + std::to_string(pages) + " (row " + std::to_string(y + 1) +
                    " of " + std::to_string(header.cupsHeight) + ")");
      if (y < place.sourceY || y >= place.sourceY + place.height) continue;
      std::memcpy(line.data() + std::size_t{place.x} * 3, row.data() + std::size_t{place.sourceX} * 3,
                  std::size_t{place.width} * 3);
      ok = file.Write(line.data(), line.size(), &why);
    }
    ok = ok && writeWhite(place.pageHeight - place.y - place.height);
    if (!ok) return fail(why);
    if (!file.Close(&why)) return fail(why);
    Message("INFO", "Page %d rendered (%ux%u pixels at %u dpi, placed on a %s%ux%u page)", pages, header.cupsWidth,
            header.cupsHeight, header.HWResolution[0], place.turned ? "turned " : "", place.pageWidth,
            place.pageHeight);
  }
  if (pages == 0) return fail("The job holds no readable raster page");
  if (out.written == 0) return fail("None of the job's " + std::to_string(pages) + " page(s) lies in its page ranges");
  return out;
}

// Lays the page files out as the plan says: file n holds page plan.files[n-1]
// of the pages written as files 1..written. False after an ERROR: line.
bool LayOut(const qx770::printfilter::SpoolFolder& spool, int written, const qx770::printfilter::CopyPlan& plan) {
  const int files = static_cast<int>(plan.files.size());
  bool identity = files == written;
  for (int n = 1; identity && n <= files; ++n) identity = plan.files[n - 1] == n;
  if (identity) return true;
  // The pages move past the last file first; then each file is a copy of its
  // page, and the page's last file the page itself.
  auto fail = [](int page, const std::string& why) {
    Error("The job's page " + std::to_string(page) + " cannot be laid out: " + why);
    return false;
  };
  spool.Page(files + written);
  for (int page = written; page >= 1; --page)
    if (::rename(spool.Page(page).c_str(), spool.Page(files + page).c_str()) != 0)
      return fail(page, std::strerror(errno));
  for (int n = 1; n <= files; ++n) {
    const int page = plan.files[n - 1];
    const std::string from = spool.Page(files + page), to = spool.Page(n);
    std::string why;
    if (std::find(plan.files.begin() + n, plan.files.end(), page) != plan.files.end()) {
      if (!qx770::printfilter::CopyPage(from, to, &why)) return fail(page, why);
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(page, std::strerror(errno));
    }
  }
  return true;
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
  const char* options = argv[5];
  const JobCopies jobCopies = CopiesOf(argc == 7, copies, options);
  QueuePrinter queue(uri);
  ReadOutcome read;
  if (spool.Make(&why))
    read = ReadPages(raster, spool, bound, jobCopies, [&](const Page& page) {
      const bool prints = AwaitPrinter(queue) && LoadedRollPrints(queue, page, options);
      queue.Close();
      return prints;
    });
  else
    Error(why);
  cupsRasterClose(raster);
  if (fd != 0) ::close(fd);
  if (read.written == 0) return kFailed;
  const qx770::printfilter::CopyPlan plan = qx770::printfilter::PlanCopies(read.copies, jobCopies.collate);
  if (!LayOut(spool, read.written, plan)) return kFailed;
  const int pages = static_cast<int>(plan.files.size());
  const Page& first = read.first;

  qx770::printfilter::PrintJob job;
  job.copies = std::to_string(plan.copies);
  job.job = argv[1];
  job.width = std::to_string(first.widthPoints);
  job.height = std::to_string(first.heightPoints);
  job.picture1 = std::to_string(first.width);
  job.picture2 = std::to_string(first.height);
  job.resolution = std::to_string(first.dpi);
  job.pages = pages;
  job.base = spool.Base();
  job.uri = uri;
  job.options = ServiceOptions(options, first);
  // The printer may have gone while the pages were written.
  if (!AwaitPrinter(queue)) return kFailed;
  queue.Close();
  Message("INFO", "Handing %d page(s), %u cop%s each, to the print-path service", pages, plan.copies,
          plan.copies == 1 ? "y" : "ies");
  qx770::printfilter::HandOver answer = HandOverWhenFree(job, queue);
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
