// imagetoqx770: the image filter of a QX770 print queue. The queue's PPD
// names it for the photographs the queue takes (JPEG, PNG, TIFF, GIF and
// PNM), ahead of the printing system's imagetoraster, and it writes the
// page stream the queue's backend reads (page_stream.h), as rastertoqx770
// does for every other document:
//
//   imagetoqx770 job-id user title copies options [file]
//
// The picture comes from `file` or standard input. It is read through the
// format's own library (image_decode.h), shown as its camera says (the
// EXIF orientation), turned onto the page when it is landscape on a portrait
// page (or as "orientation-requested" says), scaled as the job asks
// (fitted by default; "print-scaling", "fill", "scaling", "ppi", ...,
// image_layout.h), its colours made sRGB by its embedded profile
// (image_colour.h), and placed on a white page of the job's page size at the
// PPD's resolution. The page goes out with the job's copies.
//
// Messages go to standard error through scheduler_lines.h. A picture that
// cannot be printed (cut short, corrupt, too many pixels, more memory than
// the bound) is an ERROR: line and an error record in the stream with the
// same words, and the filter exits 0: the backend ends the job with those
// words and nothing of it is printed. An output that cannot be written is
// exit status 1.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <cups/raster.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image_colour.h"
#include "image_decode.h"
#include "image_layout.h"
#include "image_render.h"
#include "nsdk_limits.h"
#include "page_fit.h"
#include "page_stream.h"
#include "scheduler_lines.h"

namespace {

constexpr int kFailed = 1;
// The most a picture sent on standard input may take.
constexpr std::uint64_t kMaxInputBytes = 2ull << 30;

using qx770::printfilter::Keyword;
using qx770::printfilter::WriteLineF;
namespace image = qx770::printfilter::image;

int Error(const std::string& text) {
  qx770::printfilter::WriteLine(Keyword::error, text);
  return kFailed;
}

// The job cannot be printed: the ERROR: line, and the failure in the
// stream for the backend (0 once it is written there).
int Fail(const std::string& text) {
  Error(text);
  const std::string record = qx770::printfilter::ErrorRecord(text);
  return qx770::printfilter::WriteAllTo(1, record.data(), record.size()) ? 0 : kFailed;
}

// The page the job asks for, as the PPD and the job's options give it.
struct Page {
  double widthPoints = 0, heightPoints = 0;
  unsigned dpi = 0;
  std::string name;
};

// The scheduler hands a filter its queue's PPD; libcups's PPD reader is
// marked deprecated for clients, which ask the scheduler instead.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool ReadPage(const char* optionText, Page* page, std::string* why) {
  const char* path = std::getenv("PPD");
  if (!path || !*path) {
    *why = "No PPD (PPD) for the job: its page size is not known";
    return false;
  }
  ppd_file_t* ppd = ppdOpenFile(path);
  if (!ppd) {
    *why = std::string("The queue's PPD ") + path + " cannot be read";
    return false;
  }
  cups_option_t* options = nullptr;
  const int n = cupsParseOptions(optionText, 0, &options);
  ppdMarkDefaults(ppd);
  cupsMarkOptions(ppd, n, options);
  cups_page_header2_t header;
  std::memset(&header, 0, sizeof header);
  const int interpreted = cupsRasterInterpretPPD(&header, ppd, n, options, nullptr);
  cupsFreeOptions(n, options);
  ppdClose(ppd);
  if (interpreted != 0 || header.PageSize[0] == 0 || header.PageSize[1] == 0 || header.HWResolution[0] == 0) {
    *why = std::string("The queue's PPD ") + path + " gives the job no page size or resolution";
    return false;
  }
  page->widthPoints = header.PageSize[0];
  page->heightPoints = header.PageSize[1];
  page->dpi = header.HWResolution[0];
  page->name = std::string(header.cupsPageSizeName, strnlen(header.cupsPageSizeName, sizeof header.cupsPageSizeName));
  return true;
}
#pragma GCC diagnostic pop

// The picture as a file read from its start: `file`, or standard input
// (copied to a file of its own, which leaves with the process, when it is
// not one).
int OpenInput(int argc, char** argv, std::string* why) {
  if (argc == 7) {
    const int fd = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (fd < 0) *why = std::string("Cannot read ") + argv[6] + ": " + std::strerror(errno);
    return fd;
  }
  struct stat st {};
  if (::fstat(0, &st) == 0 && S_ISREG(st.st_mode)) return ::dup(0);
  const char* tmp = std::getenv("TMPDIR");
  const int fd = ::open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = std::string("The picture cannot be kept while it is read: ") + std::strerror(errno);
    return -1;
  }
  std::vector<char> buf(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(0, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = std::string("The picture cannot be read: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > kMaxInputBytes || !qx770::printfilter::WriteAllTo(fd, buf.data(), static_cast<std::size_t>(got))) {
      *why = total > kMaxInputBytes ? "The picture is not printed: it is larger than 2 GB"
                                    : std::string("The picture cannot be kept while it is read: ") + std::strerror(errno);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// The page's rows go out in pieces of about 256 kB.
class RowWriter {
 public:
  explicit RowWriter(std::size_t rowBytes) : rowBytes_(rowBytes) { buf_.reserve(std::max<std::size_t>(rowBytes, 1 << 18)); }
  bool Put(const unsigned char* row) {
    if (buf_.size() + rowBytes_ > buf_.capacity() && !Flush()) return false;
    buf_.insert(buf_.end(), row, row + rowBytes_);
    return true;
  }
  bool Flush() {
    const bool ok = qx770::printfilter::WriteAllTo(1, buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }

 private:
  std::size_t rowBytes_;
  std::vector<unsigned char> buf_;
};

const char* Turned(const image::PageLayout& layout, const image::PictureInfo& info) {
  if (layout.turned) return ", turned onto the page";
  return info.orientation != 1 ? ", shown as its camera stored it" : "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: imagetoqx770 job-id user title copies options [file]\n");
    return kFailed;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string start = qx770::printfilter::kPageStreamStart;
  if (!qx770::printfilter::WriteAllTo(1, start.data(), start.size()))
    return Error("The job's pages cannot be passed on: " + std::string(std::strerror(errno)));

  char* end = nullptr;
  errno = 0;
  const unsigned long copies = std::strtoul(argv[4], &end, 10);
  if (errno != 0 || end == argv[4] || *end != '\0' || argv[4][0] == '-')
    return Fail(std::string("Copies \"") + argv[4] + "\" is not a number from 1 to " + std::to_string(nsdk::kCopiesMax));
  if (!nsdk::CopiesAllowed(static_cast<long long>(std::min<unsigned long>(copies, 1000000))))
    return Fail("The job cannot be printed: " +
                nsdk::CopiesRefusal(static_cast<long long>(std::min<unsigned long>(copies, 1000000))));

  Page page;
  std::string why;
  if (!ReadPage(argv[5], &page, &why)) return Fail(why);
  const unsigned pageWidth = qx770::printfilter::PagePixels(page.widthPoints, page.dpi);
  const unsigned pageHeight = qx770::printfilter::PagePixels(page.heightPoints, page.dpi);
  if (pageWidth == 0 || pageHeight == 0 || pageWidth > qx770::printfilter::kStreamMaxSide ||
      pageHeight > qx770::printfilter::kStreamMaxSide)
    return Fail("The job's page size cannot be printed");

  const int fd = OpenInput(argc, argv, &why);
  if (fd < 0) return Fail(why);
  std::unique_ptr<image::Decoder> decoder = image::OpenPicture(fd, &why);
  if (!decoder) return Fail(why);
  const image::PictureInfo& info = decoder->info();
  const image::PictureOptions asked = image::ReadPictureOptions(argv[5]);
  const image::PageLayout layout = image::LayOut(pageWidth, pageHeight, page.dpi, info.width, info.height,
                                                 image::FromExif(info.orientation), info.ppi, asked);
  const image::ColourToSrgb colour(info.colours, info.bits, info.icc);

  qx770::printfilter::StreamPage streamed;
  streamed.copies = static_cast<unsigned>(copies);
  streamed.width = pageWidth;
  streamed.height = pageHeight;
  streamed.dpi = page.dpi;
  streamed.widthPoints = static_cast<unsigned>(page.widthPoints + 0.5);
  streamed.heightPoints = static_cast<unsigned>(page.heightPoints + 0.5);
  streamed.name = qx770::printfilter::IsPlainName(page.name) ? page.name : std::string();

  // The page's header goes out with its first row, once the picture has
  // been read whole: a picture that fails leaves no page begun.
  RowWriter writer(std::size_t{pageWidth} * 3);
  bool begun = false, broken = false;
  auto put = [&](const unsigned char* row) {
    if (!begun) {
      begun = true;
      const std::string header = qx770::printfilter::PageHeader(streamed);
      if (!qx770::printfilter::WriteAllTo(1, header.data(), header.size())) return !(broken = true);
    }
    if (!writer.Put(row)) return !(broken = true);
    return true;
  };
  if (!image::RenderPage(*decoder, layout, pageWidth, pageHeight, colour, put, &why) || !writer.Flush() || broken) {
    if (broken || why.empty()) return Error("The job's pages cannot be passed on: " + std::string(std::strerror(errno)));
    return Fail(why);
  }
  // The last word before the end line (the backend speaks for the job after it).
  WriteLineF(Keyword::info, "Picture rendered (%s, %ux%u pixels, %u bits, colours from %s%s; %ux%u on a %ux%u page at %u dpi)",
             image::FormatName(info.format), info.width, info.height, info.bits, colour.Describe().c_str(),
             Turned(layout, info), layout.width, layout.height, pageWidth, pageHeight, page.dpi);
  const std::string endLine = "END 0\n";
  if (!qx770::printfilter::WriteAllTo(1, endLine.data(), endLine.size()))
    return Error("The job's pages cannot be passed on: " + std::string(std::strerror(errno)));
  return 0;
}
