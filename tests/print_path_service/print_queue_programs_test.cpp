// The QX770 print queue's own programs as the scheduler runs them, each its
// own process: the raster filter rastertoqx770 rendering a job's pages for
// the backend, the backend QX770usb spooling them and handing the job to
// nvsd (which loads the recording client library) as the filter user,
// listing the registered printers and ending a job with the printer's
// state.
#include <cups/raster.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "job_links.h"
#include "nsdk_clock.h"
#include "nvsd_fixture.h"
#include "run_captured.h"
#include "scheduler_lines_check.h"
#include "store_stand_in.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::test::BinDir;
using qx770::test::CapturedRun;
using qx770::test::kTestWait;
using qx770::test::NvsdProcess;
using qx770::test::PrintCalls;
using qx770::test::PrintedFile;
using qx770::test::ReadFile;
using qx770::test::RunCaptured;

// The print server takes (removes) each page once printed ("take").
const char* kTwoPrinters = "printer 11 SN0001\nprinter 12 SN0002\ntake\n";

// A raster page as the system's filters render it: by default a 4x6 inch
// page at 10 dpi, 8-bit RGB.
struct RasterPage {
  cups_cspace_t space = CUPS_CSPACE_RGB;
  unsigned bits = 8;
  unsigned width = 40, height = 60, dpi = 10;
  unsigned pageWidth = 288, pageHeight = 432;  // points
  unsigned rows = 60;                          // rows written (fewer: the raster ends early)
  bool alike = false;                          // every row the same (compresses to almost nothing)
  unsigned copies = 1;                         // NumCopies: the copies left to the printer
  std::string name{};                          // cupsPageSizeName (at most its 64 bytes)
};

unsigned char Pixel(int page, unsigned x, unsigned y) { return static_cast<unsigned char>(x * 3 + y * 7 + page * 40); }

// Writes a raster stream of the pages; the bytes of each page's pixels.
std::vector<std::string> WriteRaster(const std::string& path, const std::vector<RasterPage>& pages) {
  std::vector<std::string> pixels;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  cups_raster_t* raster = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const RasterPage& page = pages[p];
    const unsigned colours = page.space == CUPS_CSPACE_K ? 1 : 3;
    cups_page_header2_t h{};
    h.cupsWidth = page.width;
    h.cupsHeight = page.height;
    h.cupsBitsPerColor = page.bits;
    h.cupsBitsPerPixel = page.bits * colours;
    h.cupsBytesPerLine = page.width * h.cupsBitsPerPixel / 8;
    h.cupsColorOrder = CUPS_ORDER_CHUNKED;
    h.cupsColorSpace = page.space;
    h.cupsNumColors = colours;
    h.HWResolution[0] = h.HWResolution[1] = page.dpi;
    h.PageSize[0] = page.pageWidth;
    h.PageSize[1] = page.pageHeight;
    h.NumCopies = page.copies;
    std::memcpy(h.cupsPageSizeName, page.name.data(), std::min(page.name.size(), sizeof h.cupsPageSizeName));
    cupsRasterWriteHeader2(raster, &h);
    std::string bytes;
    std::vector<unsigned char> row(h.cupsBytesPerLine);
    for (unsigned y = 0; y < page.rows; ++y) {
      for (unsigned x = 0; x < row.size(); ++x) row[x] = Pixel(static_cast<int>(p), x, page.alike ? 0 : y);
      cupsRasterWritePixels(raster, row.data(), h.cupsBytesPerLine);
      bytes.append(row.begin(), row.end());
    }
    pixels.push_back(bytes);
  }
  cupsRasterClose(raster);
  ::close(fd);
  return pixels;
}

// The first line the job's messages show (INFO:, ERROR:, WARNING:) that
// names the print server's order 77, an id that means nothing to a lab
// (its DEBUG: lines may); "" when none does.
std::string OrderNamedInAMessage(const std::string& err) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if ((line.rfind("INFO:", 0) == 0 || line.rfind("ERROR:", 0) == 0 || line.rfind("WARNING:", 0) == 0) &&
        line.find("77") != std::string::npos)
      return line;
  return "";
}

// The filter and the backend of a job, one after the other as the scheduler
// runs them (the filter's output the backend's input), with nvsd serving the
// filter user (nobody here) and the recording client library.
class RasterFilter : public ::testing::Test {
 protected:
  static constexpr uid_t kFilterUser = 65534;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the backend hands jobs only to root's nvsd, as the filter user";
    char real[PATH_MAX];
    ASSERT_TRUE(::realpath((BinDir() + "/rastertoqx770").c_str(), real));
    filter_ = real;
    ASSERT_TRUE(::realpath((BinDir() + "/QX770usb").c_str(), real));
    backend_ = real;
    nvsd_.WriteModulePath(std::string("[Library]\nPath=") + qx770::test::kRecordingLibrary + "\n",
                          "exe=" + backend_);
    // nvsd serves the filter user the scheduler's configuration names, and
    // the backend hands the job over as that user.
    const std::string root = nvsd_.root().root();
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    fs::create_directories(root + "/etc/cups");
    std::ofstream(root + "/etc/cups/cups-files.conf") << "User nobody\nGroup nogroup\n";
    nvsd_.WriteScript(kTwoPrinters);
    ASSERT_TRUE(nvsd_.Start()) << nvsd_.Log();
    fs::permissions(root + "/rec", fs::perms::all);
    store_ = std::make_unique<qx770::test::StoreStandIn>();
  }
  // Runs the filter as the scheduler does for job 7 of the queue whose URI
  // names SN0002, with the queue's PPD: the raster as the job's own
  // document (the first filter); then the backend with what it wrote. The
  // filter's status when it failed, else the backend's; what both wrote to
  // standard error; the backend's standard output.
  CapturedRun Run(const std::string& raster, const std::string& copies = "3",
                  const std::string& uri = qx770::test::kUsualUri, const std::string& ppd = Ppd(),
                  const std::string& options = "") {
    const CapturedRun filter = RunCaptured(filter_, {"7", "someone", "photo", copies, options, raster},
                                           {"DEVICE_URI=" + uri, "PPD=" + ppd}, 4 * kTestWait);
    return ThenBackend(filter, copies, uri, options);
  }
  // The same with the raster on standard input, as the system's filters
  // hand it on.
  CapturedRun RunAfterFilters(const std::string& raster, const std::string& copies, const std::string& options) {
    const CapturedRun filter =
        RunCaptured(filter_, {"7", "someone", "photo", copies, options},
                    {"DEVICE_URI=" + std::string(qx770::test::kUsualUri), "PPD=" + Ppd()}, 4 * kTestWait, raster);
    return ThenBackend(filter, copies, qx770::test::kUsualUri, options);
  }
  CapturedRun ThenBackend(const CapturedRun& filter, const std::string& copies, const std::string& uri,
                          const std::string& options) {
    std::ofstream(PagesFile(), std::ios::binary | std::ios::trunc) << filter.out;
    CapturedRun run = RunCaptured(backend_, {"7", "someone", "photo", copies, options, PagesFile()}, BackendEnv(uri),
                                  4 * kTestWait);
    if (filter.status != 0) run.status = filter.status;
    run.err = filter.err + run.err;
    return run;
  }
  // The backend on the pages last written, its clock 20000 times the real
  // pace: the job's deadline (three hours) passes in a moment.
  CapturedRun RunPastDeadline() const {
    std::vector<std::string> env = BackendEnv();
    env.push_back("QX770_TIME_SCALE=20000");
    return RunCaptured(backend_, {"7", "someone", "photo", "1", "", PagesFile()}, env, 4 * kTestWait);
  }
  static std::vector<std::string> BackendEnv(const std::string& uri = qx770::test::kUsualUri) {
    return {"DEVICE_URI=" + uri, "PPD=" + Ppd(), "PRINTER=QX770_Printer_2", "CONTENT_TYPE=image/png",
            "FINAL_CONTENT_TYPE=application/vnd.quorvex-qx770"};
  }
  static std::string Ppd() { return std::string(QX770_SOURCE_DIR) + "/resources/ppd/Quorvex QX770.ppd"; }
  std::string RasterFile() const { return nvsd_.root().root() + "/job.ras"; }
  std::string PagesFile() const { return nvsd_.root().root() + "/job.pages"; }
  std::string SpoolRoot() const { return nvsd_.root().root() + "/var/spool/qx770"; }
  // The backend's own folder of job folders in it.
  std::string QueueSpool() const { return nvsd_.root().root() + "/var/spool/qx770-backend"; }
  // The job folders in the spool (the backend's and any other).
  std::vector<std::string> JobFolders() const {
    std::vector<std::string> out;
    for (const std::string& place : {SpoolRoot(), QueueSpool()}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(place, ec))
        if (e.path() != QueueSpool()) out.push_back(e.path().string());
    }
    return out;
  }
  // Runs a program as the filter user (its group the same number), as that
  // user could; its exit status.
  static int AsFilterUser(const std::string& program, const std::vector<std::string>& args) {
    return qx770::test::RunCapturedAs(kFilterUser, kFilterUser, program, args, {}, 4 * kTestWait).status;
  }
  // The [Spool] settings of ModulePath.INI (the spool's bounds) as given.
  void SpoolSettings(const std::string& lines) const {
    nvsd_.WriteModulePath(std::string("[Library]\nPath=") + qx770::test::kRecordingLibrary + "\n[Spool]\n" + lines,
                          "exe=" + backend_);
  }
  // The backend of job 7 of `user` as a process of its own, with the pages
  // the filter wrote for the raster file (in `pages`).
  std::unique_ptr<qx770::test::ChildProcess> StartBackend(const std::string& copies, const std::string& log = "",
                                                          const std::string& user = "someone",
                                                          const std::string& uri = qx770::test::kUsualUri,
                                                          const std::string& pages = "") {
    const CapturedRun filter = RunCaptured(filter_, {"7", user, "photo", copies, "", RasterFile()},
                                           {"DEVICE_URI=" + uri, "PPD=" + Ppd()}, 4 * kTestWait);
    EXPECT_EQ(filter.status, 0) << filter.err;
    const std::string file = pages.empty() ? PagesFile() : pages;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << filter.out;
    return std::make_unique<qx770::test::ChildProcess>(
        backend_, std::vector<std::string>{"7", user, "photo", copies, "", file}, log, BackendEnv(uri));
  }

  NvsdProcess nvsd_;
  std::string filter_, backend_;
  // The print server's store, which tells its runs apart.
  std::unique_ptr<qx770::test::StoreStandIn> store_;
};

TEST_F(RasterFilter, EachPageBecomesARawPagePrintedAsOftenAsTheJobAsks) {
  const std::vector<std::string> pixels = WriteRaster(RasterFile(), {RasterPage{}, RasterPage{}});
  nvsd_.WriteScript(std::string(kTwoPrinters) + "follow 6 0\n");
  CapturedRun run = Run(RasterFile());
  ASSERT_EQ(run.status, 0) << run.err << nvsd_.Log();
  // The backend took the order the pages became from nvsd's answer, followed
  // it as the filter user's (the user nvsd served) and reported its cuts.
  EXPECT_EQ(run.out, "");
  EXPECT_NE(
      run.err.find("DEBUG: The job's pages became order 77\nINFO: The job's 2 page(s) are queued on the printer\n"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(OrderNamedInAMessage(run.err), "") << run.err;
  EXPECT_NE(run.err.find("PAGE: 6 1\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("INFO: 6 of 6 copies cut\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("ERROR:"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(nvsd_.root().root() + "/rec/users"), "0\n0\n" + std::to_string(kFilterUser) + "\n0\n")
      << "the backend looked at the printer's roll before spooling and at the printer before the hand-over as root, "
         "nvsd printed as the filter user, the backend followed as root";

  const std::vector<std::string> calls = nvsd_.Calls();
  const std::vector<std::string> prints = PrintCalls(calls);
  ASSERT_EQ(prints.size(), 2u) << ::testing::PrintToString(calls);
  // 4 x 6 inches in 0.1 mm, borderless and expanded to the paper (the page
  // size's borderless form, "w288h432.FullBleedAE" for a page without a
  // name), at the raster's resolution.
  int conversions = 0;
  for (const auto& c : calls)
    conversions += c == "vqsConvertPictureSizeForDriver(1012,1524,1016,1,1,10,{17,17,17,17},ptr)";
  EXPECT_EQ(conversions, 2) << ::testing::PrintToString(calls);
  for (int page = 1; page <= 2; ++page) {
    const std::string& p = prints[page - 1];
    const std::string name = PrintedFile(p);
    EXPECT_EQ(fs::path(name).filename().string(), "job_" + std::to_string(page) + ".raw");
    // In the backend's own folder of the spool, a job folder named for the
    // job's user.
    EXPECT_EQ(fs::path(name).parent_path().parent_path().string(), QueueSpool());
    EXPECT_EQ(fs::path(name).parent_path().filename().string().rfind("job.someone.", 0), 0u) << name;
    // The raster's rows as they came (as the server took them), and three
    // copies of the page.
    EXPECT_EQ(ReadFile(nvsd_.root().root() + "/rec/printed/" + std::to_string(page) + ".raw"), pixels[page - 1]);
    EXPECT_NE(p.find(",7200," + name + ",1,pic,0,3,1,2,"), std::string::npos) << p;
  }
  // The spool keeps nothing of the job.
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  // The picture record carries the raster's size (40 x 60 pixels).
  for (const auto& c : calls) {
    if (c.rfind("picture ", 0) == 0) {
      EXPECT_EQ(c.substr(8 + 64, 16), "280000003c000000") << c;
    }
  }
}

// How often each page prints: after the system's filters, as each page's
// NumCopies says (the copies they made themselves came as pages, and the
// job's copies are not made again); for the job's own raster, the job's
// copies of the pages in its page ranges, collated when it asks.
TEST_F(RasterFilter, EachPagePrintsAsOftenAsTheJobAsksCollatedOrNot) {
  struct Case {
    const char* name;
    std::vector<RasterPage> pages;
    bool own;  // the raster is the job's document (else on standard input)
    std::string copies, options;
    std::vector<int> files;  // the page each printed file holds
    unsigned each;           // copies of every file
  };
  const RasterPage twice{.copies = 2}, thrice{.copies = 3};
  const std::vector<Case> cases = {
      {"a page the filters left 2 copies of", {twice, twice}, false, "2", "", {1, 2}, 2},
      {"collated copies the filters made as pages", {RasterPage{}, RasterPage{}, RasterPage{}, RasterPage{}}, false,
       "2", "collate", {1, 2, 3, 4}, 1},
      {"pages that ask for different copies", {RasterPage{}, thrice}, false, "3", "", {1, 2, 2, 2}, 1},
      {"the job's raster, 3 copies", {RasterPage{}, RasterPage{}}, true, "3", "", {1, 2}, 3},
      {"the job's raster, 2 collated copies", {RasterPage{}, RasterPage{}}, true, "2", "collate", {1, 2, 1, 2}, 1},
      {"the job's raster, collated by document", {RasterPage{}, RasterPage{}}, true, "2",
       "multiple-document-handling=separate-documents-collated-copies", {1, 2, 1, 2}, 1},
      {"the job's raster, page 2 of 3, 2 copies", {RasterPage{}, RasterPage{}, RasterPage{}}, true, "2",
       "page-ranges=2", {2}, 2},
      {"the job's raster, pages 2-3 of 3, 2 collated copies", {RasterPage{}, RasterPage{}, RasterPage{}}, true, "2",
       "collate page-ranges=2-3", {2, 3, 2, 3}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.ClearCalls();
    fs::remove_all(nvsd_.root().root() + "/rec/printed");
    const std::vector<std::string> pixels = WriteRaster(RasterFile(), c.pages);
    CapturedRun run = c.own ? Run(RasterFile(), c.copies, qx770::test::kUsualUri, Ppd(), c.options)
                            : RunAfterFilters(RasterFile(), c.copies, c.options);
    ASSERT_EQ(run.status, 0) << run.err << nvsd_.Log();
    const std::vector<std::string> prints = PrintCalls(nvsd_.Calls());
    ASSERT_EQ(prints.size(), c.files.size()) << run.err;
    for (std::size_t n = 1; n <= c.files.size(); ++n) {
      const std::string& p = prints[n - 1];
      EXPECT_NE(p.find(",pic,0," + std::to_string(c.each) + ",1,2,"), std::string::npos) << n << ": " << p;
      EXPECT_EQ(ReadFile(nvsd_.root().root() + "/rec/printed/" + std::to_string(n) + ".raw"),
                pixels[static_cast<std::size_t>(c.files[n - 1] - 1)])
          << "file " << n << " holds page " << c.files[n - 1];
    }
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }
  // Not a page in the job's page ranges: nothing to print.
  WriteRaster(RasterFile(), {RasterPage{}});
  nvsd_.ClearCalls();
  CapturedRun run = Run(RasterFile(), "1", qx770::test::kUsualUri, Ppd(), "page-ranges=2-5");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ERROR: None of the job's 1 page(s) lies in its page ranges"), std::string::npos) << run.err;
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
}

TEST_F(RasterFilter, AJobThatCannotBePrintedEndsWithAnErrorAndNothingPrinted) {
  const RasterPage gray{.space = CUPS_CSPACE_K}, deep{.bits = 16}, cut{.rows = 30},
      larger{.width = 50, .height = 70, .pageWidth = 360, .pageHeight = 504, .rows = 70};
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;  // the raster file
    std::string error;                               // the ERROR: line begins so
    std::string copies = "1";
    std::string uri = qx770::test::kUsualUri;
    std::string script = kTwoPrinters;
  };
  auto raster = [](std::vector<RasterPage> pages) {
    return [pages](const std::string& path) { WriteRaster(path, pages); };
  };
  // 10000 x 100000 pixels, all rows alike: a few hundred bytes of raster for
  // a 3 GB page; the header alone is refused. A page one pixel longer than
  // the longest side (A4 at 300 dpi, and one pixel for rounding) is refused
  // as well, an A4 page is not.
  // One pixel at 3333 dpi on a 4x6 page: a raster of three bytes, the
  // page it is placed on 800 MB; refused before the page is written.
  const RasterPage huge{.width = 10000, .height = 100000, .dpi = 300, .rows = 3, .alike = true},
      wide{.width = 3511, .height = 100, .dpi = 300, .rows = 1, .alike = true},
      dot{.width = 1, .height = 1, .dpi = 3333, .rows = 1},
      a4{.width = 2480, .height = 3509, .dpi = 300, .pageWidth = 595, .pageHeight = 842, .rows = 3509,
         .alike = true};
  const std::vector<Case> cases = {
      {"a crafted page of 3 GB", raster({huge}),
       "ERROR: Page 1 cannot be printed: 10000 x 100000 pixels (3000.0 MB) is larger than the queue's largest page "
       "(2481 x 3510 pixels at 300 dpi, 26.1 MB)"},
      {"a page one pixel wider than any", raster({wide}),
       "ERROR: Page 1 cannot be printed: 3511 x 100 pixels (1.1 MB) is larger than the queue's largest page"},
      {"an A4 page, then a crafted one", raster({a4, huge}),
       "ERROR: Page 2 cannot be printed: 10000 x 100000 pixels (3000.0 MB) is larger than"},
      {"a pixel at 3333 dpi on a 4x6 page", raster({dot}),
       "ERROR: Page 1 cannot be printed: its page at 3333 dpi, 13332 x 19998 pixels (799.8 MB) is larger than the "
       "queue's largest page (2481 x 3510 pixels at 300 dpi, 26.1 MB)"},
      {"not raster", [](const std::string& path) { std::ofstream(path) << "%PDF-1.4 not a raster"; },
       "ERROR: The job is not CUPS raster"},
      {"a raster without pages", raster({}), "ERROR: The job holds no readable raster page"},
      {"a gray page", raster({gray}), "ERROR: Page 1 cannot be printed: colour space 3 instead of RGB"},
      {"16 bits per colour", raster({deep}), "ERROR: Page 1 cannot be printed: 16 bits per colour instead of 8"},
      {"the raster ends inside a page", raster({RasterPage{}, cut}),
       "ERROR: The raster ends inside page 2 (row 31 of 60)"},
      {"pages of two sizes", raster({RasterPage{}, larger}), "ERROR: Page 2 differs from page 1 in size or resolution"},
      {"no device URI", raster({RasterPage{}}), "ERROR: No device URI (DEVICE_URI) for the job", "1", ""},
      {"copies not a number", raster({RasterPage{}}), "ERROR: Copies \"2x\" is not a number from 1 to 999", "2x"},
      {"more copies than the print road takes", raster({RasterPage{}}),
       "ERROR: The job cannot be printed: at most 999 copies of each print (1000 asked)", "1000"},
      {"no printer has the URI's serial", raster({RasterPage{}}),
       "ERROR: The print-path service did not print the job: the print-path service refused the job",
       "1", "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN0009"},
      {"the print is refused", raster({RasterPage{}}),
       "ERROR: The print-path service did not print the job: the print server refused the job", "1",
       qx770::test::kUsualUri, std::string(kTwoPrinters) + "result vqsStartPrintForDriver 0 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(c.script);
    nvsd_.ClearCalls();
    c.write(RasterFile());
    CapturedRun run = Run(RasterFile(), c.copies, c.uri);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(("\n" + run.err).find("\n" + c.error), std::string::npos) << run.err;
    // The job's message, the backend's last line, is the failure's (the
    // filter passed its failure on in the stream, after the whole of a page
    // it began).
    const std::size_t last = ("\n" + run.err).rfind("\nERROR: ");
    EXPECT_EQ(run.err.compare(last, c.error.size(), c.error), 0) << run.err;
    EXPECT_EQ(run.err.find("PAGE:"), std::string::npos) << run.err;
    EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty() || c.script.find("vqsStartPrintForDriver") != std::string::npos);
    // Nothing of the failed job stays in the spool.
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }
  // Without the queue's PPD the largest page is not known: nothing is read.
  nvsd_.WriteScript(kTwoPrinters);
  nvsd_.ClearCalls();
  WriteRaster(RasterFile(), {RasterPage{}});
  CapturedRun run = Run(RasterFile(), "1", qx770::test::kUsualUri, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ERROR: No PPD (PPD) for the job: its largest page is not known"), std::string::npos)
      << run.err;
  // A spool that cannot be used fails the job with its reason.
  fs::remove_all(QueueSpool());
  std::ofstream(QueueSpool()) << "not a folder";
  run = Run(RasterFile(), "1");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ERROR: The folder " + QueueSpool() + " cannot be opened as a folder, never through a link: "
                         "Not a directory"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  fs::remove(QueueSpool());

  // A full spool: 64 KB for a page of 720 000 bytes. The page is refused
  // before it is written, naming the room there is.
  fs::create_directories(QueueSpool());
  if (::mount("tmpfs", QueueSpool().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
    std::printf("no full spool: tmpfs cannot be mounted here (%s)\n", std::strerror(errno));
    return;
  }
  WriteRaster(RasterFile(), {RasterPage{.width = 400, .height = 600, .dpi = 100, .rows = 600}});
  run = Run(RasterFile(), "1");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ERROR: The job's page 1 (0.7 MB) is not spooled: the spool has 0.1 MB free (32.0 MB of it "
                         "always kept free)"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  EXPECT_EQ(::umount2(QueueSpool().c_str(), MNT_DETACH), 0);
}

// An order that fails part-way (a page nvsd cannot convert, the other pages
// queued), or whose follow breaks (every wait for it fails: the backend asks
// the print server from a host of its own), is the backend's like any
// other: it cancels the copies not printed at once, follows the order to its
// end, and ends the job in error naming why, the spool removed once the
// order has ended.
TEST_F(RasterFilter, AnOrderThatFailsPartWayIsFollowedToItsEndWithTheRestCancelled) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t pages;   // one copy each
    const char* end;
    std::size_t prints;  // the pages queued
  };
  const Case cases[] = {
      {"page 2 not converted, so not queued", "result vqsConvertPictureSizeForDriver 2 5\nfollow 1 0 open\n", 2,
       "ERROR: The print-path service printed the job in part only: the print server refused the job: 1 of 2 copies "
       "cut; the copies not cut are not printed\n",
       1},
      {"its follow broken", "follow 0 0 open\nresult vqsWaitOrder 0 -1\n", 1,
       "ERROR: The job's order could no longer be followed, so its copies not yet printed were cancelled: 0 of 1 "
       "copy cut; the copies not cut are not printed\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaster(RasterFile(), std::vector<RasterPage>(c.pages));
    nvsd_.WriteScript(std::string(kTwoPrinters) + c.script);
    nvsd_.ClearCalls();
    CapturedRun run = Run(RasterFile(), "1");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.end), std::string::npos) << run.err;
    const std::vector<std::string> calls = nvsd_.Calls();
    EXPECT_EQ(PrintCalls(calls).size(), c.prints) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("vqsCancel(2012,77,", 0) == 0; }),
              1)
        << ::testing::PrintToString(calls);
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }
}

// The order's completion comes while the end of some of its copies was not
// told (Orvane ends the open order of a client's host that went, its copies
// still to come), or with a result no order ends with, or the follow's own
// host no longer hears of the order: the job is not completed on it, nor
// ended as if the print server had stopped. The backend asks for the order
// again (from a host of its own) and follows it on;
// it completes only once the order has ended with both copies of `lp -n 2`
// cut (sheets 2), and ends aborted, its cuts told, when the ends of its
// copies stay untold.
TEST_F(RasterFilter, AJobCompletesOnlyOnceItsOrderEndedWithEveryCopyCut) {
  struct Case {
    const char* name;
    const char* script;
    int status;
    const char* end;
    const char* sheets;  // the last PAGE: line ("" none)
  };
  const Case cases[] = {
      {"an end with no copy told, then both cut", "followfirst 0 1\nfollow 2 0\n", 0, "INFO: 2 of 2 copies cut\n",
       "PAGE: 2 1\n"},
      {"an end with one copy told, then both cut", "followfirst 1 1 2\nfollow 2 0\n", 0,
       "INFO: 2 of 2 copies cut\n", "PAGE: 2 1\n"},
      {"a completion of a copy's kind (sent), then both cut", "followfirst 2 4\nfollow 2 0\n", 0,
       "INFO: 2 of 2 copies cut\n", "PAGE: 2 1\n"},
      {"the follow's host taken for gone (its follow refused), followed again", "follow 2 0 open 3\n"
       "result vqsFollowOrder 2 1\n", 0, "INFO: 2 of 2 copies cut\n", "PAGE: 2 1\n"},
      {"an end whose copies stay untold", "follow 1 0\n", 1,
       "ERROR: The job's order can no longer be followed: 1 copy cut, the rest not known\n", "PAGE: 1 1\n"},
      {"an end with no copy told, ever", "follow 0 0\n", 1,
       "ERROR: The job's order can no longer be followed: 0 copies cut, the rest not known\n", ""},
  };
  WriteRaster(RasterFile(), {RasterPage{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(std::string(kTwoPrinters) + c.script);
    nvsd_.ClearCalls();
    CapturedRun run = Run(RasterFile(), "2");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.end), std::string::npos) << run.err;
    const std::size_t page = run.err.rfind("PAGE: ");
    EXPECT_EQ(page == std::string::npos ? "" : run.err.substr(page, run.err.find('\n', page) + 1 - page), c.sheets)
        << run.err;
    EXPECT_EQ(run.err.find("INFO: 0 of 0"), std::string::npos) << run.err;
    // The order was asked for again after its early completion.
    const std::vector<std::string> calls = nvsd_.Calls();
    EXPECT_GE(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("vqsFollowOrder(2012,77,", 0) == 0; }),
              2)
        << ::testing::PrintToString(calls);
    // Nothing of the job is cancelled: its copies print on.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("vqsCancel(", 0) == 0; }),
              0)
        << ::testing::PrintToString(calls);
  }
}

// The printer's cancel button pauses the job's order: the backend cancels
// the copies not printed and answers the pause. The order's cancel can end
// the order before the answer comes, and the print server then ends the
// pause itself: the answer refused for a pause that is gone is no failure,
// and the job ends cancelled at the printer. A refusal while the pause
// stands is one, tried again and named in the job's end.
TEST_F(RasterFilter, TheCancelButtonsPauseEndsTheJobCancelledWhoeverEndedThePause) {
  struct Case {
    const char* name;
    const char* script;
    int status;
    const char* end;   // the job's end, as its backend writes it
    const char* said;  // what it said of the answer
    long answers;      // the answers sent
  };
  const Case cases[] = {
      {"answered", "pause 9\n", 5, "ERROR: The job was cancelled at the printer (its cancel button): 1 of 2 copies cut\n",
       "INFO: The cancel button's pause is answered (", 1},
      {"ended by the print server before its answer", "pause 9 ended\n", 5,
       "ERROR: The job was cancelled at the printer (its cancel button): 1 of 2 copies cut\n",
       "INFO: The cancel button's pause is answered: refused, and no longer needed (the print server refused it)\n", 2},
      {"refused while it stands", "pause 9\nresult vqsClearEvent 0 1\n", 1,
       "ERROR: The cancel button's pause is answered failed (the print server refused it): 1 of 2 copies cut",
       "INFO: The cancel button's pause is answered (the print server refused it)\n", 3},
  };
  WriteRaster(RasterFile(), {RasterPage{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(std::string(kTwoPrinters) + "follow 1 0 open\n" + c.script);
    nvsd_.ClearCalls();
    CapturedRun run = Run(RasterFile(), "2");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.end), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    const std::vector<std::string> calls = nvsd_.Calls();
    auto count = [&](const std::string& prefix) {
      return std::count_if(calls.begin(), calls.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    };
    // The copies not printed cancelled once, before the pause's answer.
    EXPECT_EQ(count("vqsCancel(2012,77,"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(count("vqsClearEvent(2012,9,"), c.answers) << ::testing::PrintToString(calls);
    const auto cancel = std::find_if(calls.begin(), calls.end(),
                                     [](const std::string& call) { return call.rfind("vqsCancel(", 0) == 0; });
    const auto answer = std::find_if(calls.begin(), calls.end(),
                                     [](const std::string& call) { return call.rfind("vqsClearEvent(", 0) == 0; });
    EXPECT_LT(cancel, answer) << ::testing::PrintToString(calls);
  }
}

// A job the scheduler runs again (same queue, job id and creation time: it
// was restarted) follows the order each document became, kept in the job's
// record on disk by root alone (or in the links an earlier version wrote),
// and hands nothing over again; an order the print server no
// longer knows ends the job with a message, nothing printed twice, and so
// does an order of an earlier run of the print server (started again since,
// it gives the same ids to other orders); a job of another creation time
// (the job id given again) is a job of its own. A job its user restarts
// after it ended prints afresh.
TEST_F(RasterFilter, AJobRunAgainFollowsTheOrderItBecameAndNeverPrintsTwice) {
  WriteRaster(RasterFile(), {RasterPage{}, RasterPage{}});
  const std::string created = "time-at-creation=1797441051";
  nvsd_.WriteScript(std::string(kTwoPrinters) + "follow 2 0\n");
  nvsd_.ClearCalls();
  CapturedRun run = Run(RasterFile(), "1", qx770::test::kUsualUri, Ppd(), created);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), 2u);
  const std::string links = nvsd_.root().root() + "/var/spool/qx770-links";
  const std::string link = links + "/7.1797441051.1";
  const std::string record = links + "/7.1797441051.record";
  struct stat st {};
  ASSERT_EQ(::stat(links.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  const std::string serverRun = qx770::printfilter::PrintServerRun();
  ASSERT_FALSE(serverRun.empty());
  // The order document 1 became, as the job's record keeps it.
  auto kept = [&links] {
    std::string refused, serial;
    const std::optional<qx770::printfilter::LinkedOrder> order =
        qx770::printfilter::JobRecords(links).FindOrder({"", "7", 1797441051, 1}, &refused, &serial);
    EXPECT_EQ(refused, "");
    if (!order) return std::string("none");
    return std::to_string(order->orderId) + " " + std::to_string(order->uid) + " " + order->run + " " +
           std::to_string(order->from) + " " + std::to_string(order->copies) + " " + std::to_string(order->completed);
  };
  EXPECT_EQ(kept(), "77 " + std::to_string(kFilterUser) + " " + serverRun + " 0 2 0");

  struct Case {
    const char* name;
    std::string options, script;
    int status;
    std::string says;
    std::size_t prints;
    bool serverStartedAgain = false;  // its order ids name other orders now
  };
  const std::vector<Case> cases = {
      {"run again", created, std::string(kTwoPrinters) + "follow 2 0\n", 0,
       "DEBUG: The job's document 1 is order 77\nINFO: The job's document 1 became an order before the scheduler "
       "ran the job again: the job follows that order\n",
       0},
      {"run again, its order forgotten", created, std::string(kTwoPrinters) + "result vqsFollowOrder 0 1\n", 1,
       "ERROR: The job's order, which it became before the scheduler ran it again, is not known to the print "
       "server any more (the print server refused it): the job is not printed a second time\n",
       0},
      {"the job id given again", "time-at-creation=1797441999", std::string(kTwoPrinters) + "follow 2 0\n", 0,
       "DEBUG: The job's pages became order 77\nINFO: The job's 2 page(s) are queued on the printer\n", 2},
      // Order 77 of the server's new run is another order: not followed.
      {"run again after the print server started again", created,
       std::string(kTwoPrinters) + "follow 2 0\n", 1,
       "ERROR: The job's order, which it became before the scheduler ran it again, is not known to the print "
       "server any more (the print server was started again since): the job is not printed a second time\n",
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.serverStartedAgain) {
      ASSERT_TRUE(store_->Start());
    }
    nvsd_.WriteScript(c.script);
    nvsd_.ClearCalls();
    run = Run(RasterFile(), "1", qx770::test::kUsualUri, Ppd(), c.options);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(OrderNamedInAMessage(run.err), "") << run.err;
    const std::vector<std::string> calls = nvsd_.Calls();
    EXPECT_EQ(PrintCalls(calls).size(), c.prints) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.rfind("vqsFollowOrder(2012,77,", 0) == 0; }),
              c.serverStartedAgain ? 0 : 1)
        << ::testing::PrintToString(calls);
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }
  // A document whose first copy was cut before a fault became a second
  // order of the copy not cut: the job run again follows that order, its
  // cut counted as the document's second copy, nothing handed over (kept
  // in a link, as an earlier version kept it, the job having no record).
  {
    ASSERT_EQ(::unlink(record.c_str()), 0);
    std::ofstream(link, std::ios::trunc)
        << "order 0 77 " << kFilterUser << " " << qx770::printfilter::PrintServerRun() << " 1 1\n";
    nvsd_.WriteScript(std::string(kTwoPrinters) + "follow 1 0\n");
    nvsd_.ClearCalls();
    run = Run(RasterFile(), "1", qx770::test::kUsualUri, Ppd(), created);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("DEBUG: Following order 77 on printer 12\nINFO: Following the job's order on printer 12"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("PAGE: 2 1\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("PAGE: 1 1\n"), std::string::npos) << "cut before the fault, counted then\n" << run.err;
    EXPECT_NE(run.err.find("INFO: 2 of 2 copies cut\n"), std::string::npos) << run.err;
    EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty()) << ::testing::PrintToString(nvsd_.Calls());
  }
  // The job restarted by its user after it ended (its options name when it
  // ended, a completion its link does not record) prints afresh, its sheets
  // told as totals from its first copy (the scheduler keeps those it counted
  // before); its link records the completion, so the scheduler running the
  // reprint again follows the reprint's order, nothing handed over.
  const std::string reprint = created + " time-at-completed=1797441099";
  struct Reprint {
    const char* name;
    std::size_t prints;
    std::string says;
  };
  const std::vector<Reprint> reprints = {
      {"restarted by its user", 2,
       "INFO: The job was restarted after it ended: its document 1 is printed afresh\n"},
      {"the reprint run again", 0,
       "INFO: The job's document 1 became an order before the scheduler ran the job again: the job follows that "
       "order\n"},
  };
  for (const Reprint& c : reprints) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(std::string(kTwoPrinters) + "follow 2 0\n");
    nvsd_.ClearCalls();
    run = Run(RasterFile(), "1", qx770::test::kUsualUri, Ppd(), reprint);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), c.prints) << ::testing::PrintToString(nvsd_.Calls());
    std::vector<std::string> pageLines;
    for (std::size_t at = run.err.find("PAGE: "); at != std::string::npos; at = run.err.find("PAGE: ", at + 1))
      pageLines.push_back(run.err.substr(at, run.err.find('\n', at) - at));
    EXPECT_EQ(pageLines, (std::vector<std::string>{"PAGE: total 1", "PAGE: total 2"})) << run.err;
    EXPECT_NE(run.err.find("INFO: 2 of 2 copies cut\n"), std::string::npos) << run.err;
    EXPECT_EQ(kept(), "77 " + std::to_string(kFilterUser) + " " + qx770::printfilter::PrintServerRun() +
                          " 0 2 1797441099");
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }
}

// A printer that is registered but offline (unplugged) is waited for, as
// the scheduler's USB backend waits: the queue shows offline-report and why
// until the printer is back, then the job prints. One that stays offline
// past the bound ends the job with a message, nothing printed.
TEST_F(RasterFilter, AnOfflinePrinterIsWaitedForAndTheJobPrintsOnceItIsBack) {
  const std::string offline = std::string(kTwoPrinters) + "state 12 6 1520 50000 80 70 60 50\n";
  const std::string online = std::string(kTwoPrinters) + "state 12 2 1520 50000 80 70 60 50\n";
  WriteRaster(RasterFile(), {RasterPage{}});
  nvsd_.WriteScript(offline);
  nvsd_.ClearCalls();
  const std::string log = nvsd_.root().root() + "/backend.log";
  auto backend = StartBackend("1", log);
  const std::string waiting =
      "STATE: +offline-report\nINFO: The printer (serial number SN0002) is offline: the job waits until it is "
      "plugged in and on\n";
  ASSERT_TRUE(qx770::test::WaitFor([&] { return ReadFile(log).find(waiting) != std::string::npos; })) << ReadFile(log);
  // It looks again and again, and hands nothing over meanwhile.
  ASSERT_TRUE(qx770::test::WaitFor([&] {
    const std::vector<std::string> calls = nvsd_.Calls();
    return std::count(calls.begin(), calls.end(), "vqsGetPrinterInfo(12,ptr)") >= 3;
  }));
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  nvsd_.WriteScript(online);
  EXPECT_EQ(backend->Wait(4 * kTestWait), 0) << ReadFile(log);
  const std::string out = ReadFile(log);
  EXPECT_NE(out.find(waiting + "STATE: -offline-report\nINFO: The printer (serial number SN0002) is back online\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), 1u);
  backend.reset();

  // Offline past the bound (three hours, here in a moment): the job ends.
  nvsd_.WriteScript(offline);
  nvsd_.ClearCalls();
  CapturedRun run = RunPastDeadline();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("STATE: -offline-report\nERROR: The printer (serial number SN0002) stayed offline until "
                         "the job's deadline (180 minutes from its start); the job is not printed\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());

}

// The print server started again while the job waits (a new run of it: its
// store made anew): the job's order went with the earlier run, so once the
// server answers and the printer is ready the backend counts the copies cut
// and prints the copies not cut as a new order, each copy once, from the
// pages it kept; the job is completed with 4 of 4 copies cut, never left
// waiting. Whatever the job waited for: a fault that had ended three of its
// four copies (the order ended, its count told: 1 cut), or paper out with
// the order still open (the earlier run's order no longer known: counted
// by the printer's cut counter, 1 cut as told).
TEST_F(RasterFilter, APrintServerStartedAgainWhileTheJobWaitsPrintsTheCopiesNotCutOnce) {
  struct Case {
    const char* name;
    std::string waiting;  // the script while the job waits
    std::string waits;    // what the backend shows then
  };
  const std::string engineError = "state 12 8 1520 50000 80 70 60 50\n";
  const std::string paperOut = "state 12 2 1520 0 80 70 60 50\n";
  const std::vector<Case> cases = {
      {"a fault that ended copies", std::string(kTwoPrinters) + engineError + "follow 1 3\n",
       "; the job waits until the printer prints again to print the copies not cut\n"},
      // The order open: the print server is asked for it now and then, and
      // the first ask after the restart finds a new run of it.
      {"paper out", std::string(kTwoPrinters) + paperOut + "follow 1 0 open\n", "STATE: +media-empty-error\n"},
  };
  WriteRaster(RasterFile(), {RasterPage{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(c.waiting);
    nvsd_.ClearCalls();
    const std::string log = nvsd_.root().root() + "/backend-restart.log";
    std::error_code ec;
    fs::remove(log, ec);
    auto backend = StartBackend("4", log);
    ASSERT_TRUE(qx770::test::WaitFor([&] { return ReadFile(log).find(c.waits) != std::string::npos; }))
        << ReadFile(log);
    // The new run's orders end with what they were given; the printer is
    // still at fault when the server starts again, and ready once the job
    // has seen the new run.
    const std::string fault = c.waiting.substr(0, c.waiting.find("follow"));
    nvsd_.WriteScript(fault + "follow 3 0\n");
    ASSERT_TRUE(store_->Start());
    ASSERT_TRUE(qx770::test::WaitFor([&] {
      return ReadFile(log).find("INFO: The print server runs again: ") != std::string::npos;
    })) << ReadFile(log);
    nvsd_.WriteScript(std::string(kTwoPrinters) + "state 12 2 1520 50000 80 70 60 50\nfollow 3 0\n");
    EXPECT_EQ(backend->Wait(4 * kTestWait), 0) << ReadFile(log);
    const std::string out = ReadFile(log);
    EXPECT_NE(out.find("INFO: The print server runs again: the job's copies not cut are printed once the printer is "
                       "ready\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO: The printer prints again: the job's 3 copies not cut are printed\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO: 4 of 4 copies cut\n"), std::string::npos) << out;
    std::vector<std::string> pageLines;
    for (std::size_t at = out.find("PAGE: "); at != std::string::npos; at = out.find("PAGE: ", at + 1))
      pageLines.push_back(out.substr(at, out.find('\n', at) - at));
    EXPECT_EQ(pageLines, (std::vector<std::string>{"PAGE: 1 1", "PAGE: 2 1", "PAGE: 3 1", "PAGE: 4 1"})) << out;
    // The page handed over twice: all four copies, then the three not cut
    // from the page kept.
    const std::vector<std::string> prints = PrintCalls(nvsd_.Calls());
    ASSERT_EQ(prints.size(), 2u) << ::testing::PrintToString(nvsd_.Calls());
    EXPECT_EQ(fs::path(PrintedFile(prints[1])).filename().string().rfind("again1_", 0), 0u) << prints[1];
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }
}

// A print server that is not running when the job is handed over (nvsd
// says so) is waited for as an offline printer is, with offline-report and
// the reason in words (no result number), and the job handed over again
// once the server runs: the reason cleared, the job printed. So is one
// that was killed: its status store is left behind and its printers are
// still read from it, but nothing answers a request.
TEST_F(RasterFilter, APrintServerThatIsNotRunningIsWaitedForAndTheJobPrintsOnceItRuns) {
  struct Case {
    const char* name;
    const char* down;  // the script's lines while the server is away
  };
  const Case cases[] = {
      {"not running", "result vqsOpenSdk 0 -2\n"},
      {"killed, its store left behind", "result vqsOpenPrinter 0 -2\nresult vqsOpenPrinterForDriver 0 -2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaster(RasterFile(), {RasterPage{}});
    nvsd_.WriteScript(std::string(kTwoPrinters) + c.down);
    nvsd_.ClearCalls();
    const std::string serverLog = nvsd_.root().root() + "/backend-server.log";
    fs::remove(serverLog);
    auto backend = StartBackend("1", serverLog);
    const std::string away =
        "STATE: +offline-report\nINFO: The print server is not running: the job waits until it runs (the printer "
        "with serial number SN0002)\n";
    ASSERT_TRUE(qx770::test::WaitFor([&] { return ReadFile(serverLog).find(away) != std::string::npos; }))
        << ReadFile(serverLog);
    EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty()) << "nothing printed while the server is away";
    nvsd_.WriteScript(kTwoPrinters);
    EXPECT_EQ(backend->Wait(4 * kTestWait), 0) << ReadFile(serverLog);
    const std::string served = ReadFile(serverLog);
    EXPECT_NE(served.find(away + "STATE: -offline-report"), std::string::npos) << served;
    EXPECT_NE(served.find("INFO: The print server runs again: the job is handed over\n"), std::string::npos) << served;
    EXPECT_EQ(served.find("result 4294967294"), std::string::npos) << served;
    EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), 1u);
  }
}

// Text from outside the programs (the raster's page-size name, the job's
// options, title and file name, the printer's serial number as the print
// server and the device URI give it) never starts a line that the
// scheduler would read as the programs' own (a forged STATE: pauses the
// queue, a forged PPD: rewrites its PPD): every line the filter and the
// backend write is one line of printable characters after its keyword, and
// a page-size name that is not plain is not echoed at all.
TEST_F(RasterFilter, OutsideTextNeverStartsALineOfTheSchedulersOwn) {
  const std::string roll203 = std::string(kTwoPrinters) + "state 12 2 2030 50000 80 70 60 50\n";
  const std::string roll152 = std::string(kTwoPrinters) + "state 12 2 1520 50000 80 70 60 50\n";
  const std::vector<std::string> hostile = {
      "A4\nSTATE: paused\nINFO: x",
      "A4\nPPD: DefaultPageSize=6x8\nINFO: x",
      "\nATTR: printer-info=x\r\n",
      "4x6\x1B[2J\x1B]0;title\x07\xC2\x9B"
      "31m",
      std::string(64, 'a'),
      "A4\xFF\x7F\x01",
  };
  struct Case {
    std::string name;
    std::string pageName;  // the raster's
    std::string options;
    std::string script;
    std::string says;  // a line the programs write
  };
  const std::string noRoll = "ERROR: The page size 101.6 x 152.4 mm cannot be printed on the 203 mm roll";
  const std::string odd =
      "ERROR: The page size of the document (101.6 x 152.4 mm) cannot be printed on the 203 mm roll";
  std::vector<Case> cases;
  for (std::size_t n = 0; n < hostile.size(); ++n) {
    const std::string& h = hostile[n];
    const std::string tag = " " + std::to_string(n + 1);
    cases.push_back({"the raster's page-size name" + tag, h, "", roll203, noRoll});
    cases.push_back({"the job's PageSize" + tag, "", "PageSize='" + h + "'", roll203, odd});
    cases.push_back({"the job's media" + tag, "", "media='" + h + "' copies=1", roll203, odd});
    cases.push_back({"the job's full bleed" + tag, "", "PageSize='4x6.FullBleedRet" + h + "'", roll152,
                     "ERROR: The job asks for the page size of the document ("});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(c.script);
    WriteRaster(RasterFile(), {RasterPage{.name = c.pageName}});
    const CapturedRun run = Run(RasterFile(), "1", qx770::test::kUsualUri, Ppd(), c.options);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(("\n" + run.err).find("\n" + c.says), std::string::npos) << run.err;
    qx770::test::ExpectOnlySchedulerLines(run.err);
    EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  }
  // The printer's serial number as the print server tells it and the
  // device URI names it, in the printer's state the backend reports (before
  // the filter's failure).
  const std::string serial = "SN\x1B]0;x\x07\xC2\x9B";
  nvsd_.WriteScript("printer 12 " + serial + "\nstate 12 2 1520 50000 80 70 60 50\n");
  std::ofstream(RasterFile(), std::ios::trunc) << "not a raster";
  CapturedRun run = Run(RasterFile(), "1", "QX770usb://QUORVEX/Stravelle%20QX770?serial=" + serial);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("\nINFO: Printer 12 (SN ) is ready\nERROR: The job is not CUPS raster\n"), std::string::npos)
      << run.err;
  qx770::test::ExpectOnlySchedulerLines(run.err);
  // A title and a file name of the job's, and a device URI that names no
  // printer, as both programs echo them.
  nvsd_.WriteScript(roll152);
  const std::string file = nvsd_.root().root() + "/no\nSTATE: paused\x1B[2J.ras";
  const std::string title = "photo\nPPD: DefaultPageSize=6x8";
  const std::string away = "QX770usb://QUORVEX/Stravelle%20QX770?serial=S\nPPD: x";
  CapturedRun filter = RunCaptured(filter_, {"7", "someone", title, "1", "", file},
                                   {"DEVICE_URI=" + away, "PPD=" + Ppd()}, 4 * kTestWait);
  EXPECT_EQ(filter.status, 0) << filter.err;
  EXPECT_NE(filter.err.find("ERROR: Cannot read " + nvsd_.root().root() + "/no STATE: paused.ras"), std::string::npos)
      << filter.err;
  qx770::test::ExpectOnlySchedulerLines(filter.err);
  CapturedRun backend = RunCaptured(backend_, {"7", "someone", title, "1", "", file}, BackendEnv(away), 4 * kTestWait);
  EXPECT_EQ(backend.status, 1);
  EXPECT_NE(backend.err.find("ERROR: Cannot read " + nvsd_.root().root() + "/no STATE: paused.ras"), std::string::npos)
      << backend.err;
  qx770::test::ExpectOnlySchedulerLines(backend.err);
  WriteRaster(RasterFile(), {RasterPage{}});
  backend = Run(RasterFile(), "1", away);
  EXPECT_EQ(backend.status, 1);
  EXPECT_NE(backend.err.find("INFO: The loaded roll is not known (no registered printer has the serial number \"S PPD: "
                             "x\")"),
            std::string::npos)
      << backend.err;
  qx770::test::ExpectOnlySchedulerLines(backend.err);
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
}

// A print-path service that does not take the job is a failure that
// passes: not running at the hand-over, the job shows it and hands the job
// over again once it runs; its answer lost after its print process started
// the order (nvsd killed while it queued the job), the job follows that
// order and never hands it over a second time: each prints once. Past the
// job's deadline (three hours, here in a moment) the job ends with its
// message.
TEST_F(RasterFilter, APrintPathServiceThatDoesNotTakeTheJobIsTriedAgainAndTheJobPrintsOnce) {
  WriteRaster(RasterFile(), {RasterPage{}});
  ASSERT_EQ(nvsd_.Stop(), 0);
  nvsd_.ClearCalls();
  const std::string log = nvsd_.root().root() + "/backend-service.log";
  auto backend = StartBackend("1", log);
  const std::string away =
      "STATE: +offline-report\nINFO: The print-path service is not answering (service com.quorvex.qx770: "
      "connection invalid): the job waits until it does\n";
  ASSERT_TRUE(qx770::test::WaitFor([&] { return ReadFile(log).find(away) != std::string::npos; })) << ReadFile(log);
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  ASSERT_TRUE(nvsd_.Start()) << nvsd_.Log();
  EXPECT_EQ(backend->Wait(4 * kTestWait), 0) << ReadFile(log);
  const std::string out = ReadFile(log);
  const std::size_t again = out.find("INFO: The print-path service answers again\n");
  ASSERT_NE(again, std::string::npos) << out;
  EXPECT_EQ(out.rfind("STATE: -offline-report,", again), out.rfind("STATE: ", again)) << "the reason cleared\n" << out;
  qx770::test::ExpectOnlySchedulerLines(out);
  EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), 1u);
  backend.reset();

  nvsd_.WriteScript(std::string(kTwoPrinters) + "delay vqsEndOrder 60000\n");
  nvsd_.ClearCalls();
  const std::string lostLog = nvsd_.root().root() + "/backend-lost.log";
  backend = StartBackend("1", lostLog);
  ASSERT_TRUE(qx770::test::WaitFor([&] { return PrintCalls(nvsd_.Calls()).size() == 1; })) << nvsd_.Log();
  nvsd_.Stop(SIGKILL);
  nvsd_.WriteScript(kTwoPrinters);
  EXPECT_EQ(backend->Wait(4 * kTestWait), 0) << ReadFile(lostLog);
  const std::string lost = ReadFile(lostLog);
  EXPECT_NE(lost.find("DEBUG: The hand-over's answer was lost (service com.quorvex.qx770: connection interrupted); "
                      "it became order 77\n"),
            std::string::npos)
      << lost;
  EXPECT_NE(lost.find("PAGE: 1 1\n"), std::string::npos) << lost;
  EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), 1u) << "handed over once";
  qx770::test::ExpectOnlySchedulerLines(lost);
  backend.reset();

  CapturedRun run = RunPastDeadline();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("ERROR: The print-path service did not take the job before its deadline (180 minutes from "
                         "its start): service com.quorvex.qx770: connection invalid; the job is not printed\n"),
            std::string::npos)
      << run.err;
  qx770::test::ExpectOnlySchedulerLines(run.err);
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  ASSERT_TRUE(nvsd_.Start()) << nvsd_.Log();
}

// The backend killed while it hands a document over, once nvsd's print
// process has started the order (its id in the hand-over's mark, the answer
// not back yet): in the job's first round, and in the round that hands over
// the copies a fault at the printer ended (the first order ended). The
// order's guard reads the order from the mark, cancels its copies not yet
// printed and ends the job with the copies cut; the spool goes once the
// order has ended. Never the earlier, ended order's guard alone: the new
// order is cancelled, so that nothing of the job prints after its end.
TEST_F(RasterFilter, ABackendKilledWhileItHandsAnOrderOverLeavesNothingOfItPrinting) {
  struct Case {
    const char* name;
    bool afterFault;  // the first order's copy ended in a fault, waited out
  };
  const Case cases[] = {{"its first order", false}, {"the order of the copies a fault ended", true}};
  const std::string ready = "state 12 2 1520 50000 80 70 60 50\n";
  // nvsd's print process queues the order (id 78) and holds its answer.
  const std::string handing = std::string(kTwoPrinters) + "orderid 78\ndelay vqsEndOrder 60000\nfollow 0 0 open\n" + ready;
  WriteRaster(RasterFile(), {RasterPage{}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(c.afterFault ? std::string(kTwoPrinters) + "follow 0 1\nstate 12 8 1520 50000 80 70 60 50\n"
                                   : handing);
    nvsd_.ClearCalls();
    const std::string log = nvsd_.root().root() + "/backend-killed-" + (c.afterFault ? "2" : "1") + ".log";
    auto backend = StartBackend("1", log);
    if (c.afterFault) {
      ASSERT_TRUE(qx770::test::WaitFor([&] {
        return ReadFile(log).find("the job waits until the printer prints again to print the copies not cut") !=
               std::string::npos;
      })) << ReadFile(log);
      nvsd_.WriteScript(handing);
    }
    const std::size_t prints = c.afterFault ? 2 : 1;
    ASSERT_TRUE(qx770::test::WaitFor([&] { return PrintCalls(nvsd_.Calls()).size() == prints; }))
        << ReadFile(log) << nvsd_.Log();
    ASSERT_EQ(::kill(backend->pid(), SIGKILL), 0);
    backend->Wait(kTestWait);
    const std::string end =
        "ERROR: The job's backend was killed while the job printed: 0 of 1 copies cut; the copies not cut are not "
        "printed\n";
    ASSERT_TRUE(qx770::test::WaitFor([&] {
      return ReadFile(log).find("DEBUG: The scheduler could not be told") != std::string::npos;
    })) << ReadFile(log);
    const std::string out = ReadFile(log);
    EXPECT_NE(out.find("PAGE: total 0\n" + end), std::string::npos) << out;
    const std::vector<std::string> calls = nvsd_.Calls();
    auto count = [&](const std::string& prefix) {
      return std::count_if(calls.begin(), calls.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("vqsCancel(2012,78,"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(count("vqsCancel(2012,77,"), 0) << ::testing::PrintToString(calls);
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
    qx770::test::ExpectOnlySchedulerLines(out);
    backend.reset();
    // nvsd's print process still holds the answer: it ends with nvsd.
    ASSERT_EQ(nvsd_.Stop(), 0);
    nvsd_.WriteScript(kTwoPrinters);
    ASSERT_TRUE(nvsd_.Start()) << nvsd_.Log();
  }
}

// An order the backend can no longer follow (every wait for it fails) whose
// cancel is refused too may print on: it is left to its guard, and the
// spool stays while the order may still read pages (the guard removes it
// once it sees the order end; here it never does).
TEST_F(RasterFilter, AnOrderTheBackendCanNoLongerFollowIsLeftToItsGuardWithTheSpool) {
  WriteRaster(RasterFile(), {RasterPage{}});
  nvsd_.WriteScript(std::string(kTwoPrinters) + "follow 0 0 open\nresult vqsWaitOrder 0 -1\nresult vqsCancel 0 1\n");
  const std::string log = nvsd_.root().root() + "/backend-lost.log";
  auto backend = StartBackend("1", log);
  EXPECT_EQ(backend->Wait(4 * kTestWait), 1) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("ERROR: The job's order can no longer be followed: 0 copies cut, the rest not known\n"),
            std::string::npos)
      << ReadFile(log);
  EXPECT_EQ(JobFolders().size(), 1u) << "the spool stays while the order may read it";
  ASSERT_TRUE(qx770::test::WaitFor([&] {
    return ReadFile(log).find("DEBUG: The job's order 77 did not end after its backend stopped following it\n") !=
           std::string::npos;
  })) << ReadFile(log);
  EXPECT_EQ(JobFolders().size(), 1u) << "nobody saw the order end";
}

// While a job runs its pages are the filter user's alone (nvsd serves that
// user); a stop removes them; a folder left by a killed backend goes at the
// next job once it is old enough, and never one that a running job holds.
TEST_F(RasterFilter, TheSpoolIsPrivateWhileTheJobRunsAndKeepsNothingAfterIt) {
  WriteRaster(RasterFile(), {RasterPage{}, RasterPage{}});
  // nvsd holds the job until the test has looked at the spool.
  nvsd_.WriteScript(std::string(kTwoPrinters) + "delay vqsStartOrder 60000\n");
  auto backend = StartBackend("1");
  ASSERT_TRUE(nvsd_.WaitForLog("xpc DeviceURI=")) << nvsd_.Log();
  std::vector<std::string> folders = JobFolders();
  ASSERT_EQ(folders.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, kFilterUser) << "the filter user's, whose rights nvsd serves";
  for (const char* page : {"/job_1.raw", "/job_2.raw"}) {
    ASSERT_EQ(::stat((folders[0] + page).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << page;
    EXPECT_EQ(st.st_uid, kFilterUser) << page;
  }
  // The filter user cannot move the job folder (the backend's folder of
  // job folders is root's), and what it puts in the folder once it is its
  // own (a link in place of a kept page, a folder) goes with the job,
  // whatever it points to.
  const std::string victim = nvsd_.root().root() + "/victim";
  std::ofstream(victim) << "victim";
  EXPECT_NE(AsFilterUser("/bin/mv", {folders[0], QueueSpool() + "/job.moved"}), 0);
  EXPECT_EQ(AsFilterUser("/bin/rm", {folders[0] + "/kept_1.raw"}), 0);
  EXPECT_EQ(AsFilterUser("/bin/ln", {"-s", victim, folders[0] + "/kept_1.raw"}), 0);
  EXPECT_EQ(AsFilterUser("/bin/mkdir", {"-p", folders[0] + "/planted/deeper"}), 0);
  // Cancelled during its hand-over: the scheduler stops the backend, which
  // still waits for nvsd's answer (to cancel the order the job became);
  // nvsd ends at once, the message it was printing given up, and the
  // backend ends cancelled with its spool removed.
  ::kill(backend->pid(), SIGTERM);
  EXPECT_EQ(nvsd_.Stop(), 0);
  EXPECT_EQ(backend->Wait(kTestWait), 5) << "cancelled";
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  EXPECT_EQ(ReadFile(victim), "victim");
  backend.reset();
  nvsd_.WriteScript(kTwoPrinters);
  ASSERT_TRUE(nvsd_.Start());

  // Folders as backends left them: killed long ago, killed just now, and
  // one a running backend still holds.
  struct Left {
    const char* name;
    int ageSeconds;
    bool held;
    bool removed;
  };
  const std::vector<Left> left = {
      {"job.killedlongago", 3600, false, true},
      {"job.killedjustnow", 0, false, false},
      {"job.stillrunning", 3600, true, false},
  };
  std::vector<int> locks;
  for (const auto& l : left) {
    const std::string folder = QueueSpool() + "/" + l.name;
    ASSERT_TRUE(fs::create_directories(folder));
    std::ofstream(folder + "/job_1.raw") << "page";
    timespec times[2] = {{std::time(nullptr) - l.ageSeconds, 0}, {std::time(nullptr) - l.ageSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    if (l.held) {
      int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
  }
  CapturedRun run = Run(RasterFile(), "1");
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& l : left) EXPECT_EQ(fs::exists(QueueSpool() + "/" + l.name), !l.removed) << l.name;
  for (int fd : locks) ::close(fd);
  EXPECT_EQ(JobFolders().size(), 2u) << "the job's own folder is gone";
}

// The write end of the FIFO `path` once its reader has opened it (-1 when
// none did in time); writes to it block.
int OpenFifoForWriting(const std::string& path) {
  int fd = -1;
  qx770::test::WaitFor([&] { return (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool WriteText(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A page the backend never prints ends the job as soon as its header is
// read, whatever wrote the stream: a page the loaded roll cannot print (an
// A4 page on the 152 mm roll), and a page past the queue's largest page (a
// 4x6 page at 3333 dpi, 800 MB). The backend never waits for its bytes (the
// test sends none), and nothing of it is spooled or printed.
TEST_F(RasterFilter, APageTheBackendCannotPrintIsRefusedBeforeItIsSpooled) {
  struct Case {
    const char* name;
    std::string header;
    std::string error;  // the job's message
  };
  const std::vector<Case> cases = {
      {"an A4 page at 300 dpi", "PAGE 1 2480 3508 300 595 842 2\nA4",
       "ERROR: The page size A4 (209.9 x 297 mm) cannot be printed on the 152 mm roll loaded in the printer: it needs "
       "the 210 mm roll\n"},
      {"a 4x6 page at 3333 dpi", "PAGE 1 13332 19998 3333 288 432 3\n4x6",
       "ERROR: The job's page 1 is not spooled: 13332 x 19998 pixels (799.8 MB) is larger than the queue's largest "
       "page (2481 x 3510 pixels at 300 dpi, 26.1 MB); the job is not printed\n"},
  };
  nvsd_.WriteScript(std::string(kTwoPrinters) + "state 12 2 1520 50000 80 70 60 50\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.ClearCalls();
    const std::string tag = std::to_string(++n);
    const std::string fifo = nvsd_.root().root() + "/job" + tag + ".fifo",
                      log = nvsd_.root().root() + "/backend-refused" + tag + ".log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    qx770::test::ChildProcess backend(backend_, {"7", "someone", "photo", "1", "", fifo}, log, BackendEnv());
    const int fd = OpenFifoForWriting(fifo);
    ASSERT_GE(fd, 0) << ReadFile(log);
    EXPECT_TRUE(WriteText(fd, "QX770-PAGES 1\n" + c.header));
    EXPECT_EQ(backend.Wait(4 * kTestWait), 1) << ReadFile(log);
    ::close(fd);
    EXPECT_NE(ReadFile(log).find(c.error), std::string::npos) << ReadFile(log);
    EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }
}

// The filter user's spool is its own (as the printing system's lp has it);
// the backend spools in a folder of root's beside it, root's alone as every
// folder above it up to the root: the filter user can neither move it nor
// put anything in it or in its place, so the next job prints. A spool, or a
// folder above it, that is not root's alone (another user's, one others may
// write in, a link) is not used: the job ends with its message, nothing
// written there.
TEST_F(RasterFilter, TheFilterUserCannotMoveTheBackendsSpoolAndOneNotRootsAloneIsNotUsed) {
  ASSERT_TRUE(qx770::test::SetOwnerAndMode(SpoolRoot(), kFilterUser, kFilterUser, 0755));
  WriteRaster(RasterFile(), {RasterPage{}});
  CapturedRun run = Run(RasterFile(), "1");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string spools = nvsd_.root().root() + "/var/spool";
  const std::string trap = SpoolRoot() + "/trap";
  ASSERT_EQ(AsFilterUser("/bin/mkdir", {trap}), 0);
  EXPECT_NE(AsFilterUser("/bin/mv", {QueueSpool(), SpoolRoot() + "/moved"}), 0);
  EXPECT_NE(AsFilterUser("/bin/mv", {spools, SpoolRoot() + "/moved"}), 0);
  EXPECT_NE(AsFilterUser("/bin/ln", {"-s", trap, QueueSpool() + "/job.trap.AAAAAA"}), 0);
  EXPECT_NE(AsFilterUser("/bin/mkdir", {QueueSpool() + "/job.planted.AAAAAA"}), 0);
  nvsd_.ClearCalls();
  run = Run(RasterFile(), "1");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), 1u);

  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    std::string error;  // the job's message begins so
  };
  const std::string real = QueueSpool() + ".real";
  const std::vector<Case> cases = {
      {"the spool another user's",
       [&] { ASSERT_TRUE(qx770::test::SetOwnerAndMode(QueueSpool(), kFilterUser, kFilterUser, 0755)); },
       [&] { ASSERT_TRUE(qx770::test::SetOwnerAndMode(QueueSpool(), 0, 0, 0755)); },
       "ERROR: The folder " + QueueSpool() + " is not uid 0's alone (owner uid 65534, mode 0755): the job's pages "
       "are not spooled"},
      {"the spool one others may write in", [&] { ASSERT_EQ(::chmod(QueueSpool().c_str(), 0777), 0); },
       [&] { ASSERT_EQ(::chmod(QueueSpool().c_str(), 0755), 0); },
       "ERROR: The folder " + QueueSpool() + " is not uid 0's alone (owner uid 0, mode 0777)"},
      {"a folder above it others may write in", [&] { ASSERT_EQ(::chmod(spools.c_str(), 01777), 0); },
       [&] { ASSERT_EQ(::chmod(spools.c_str(), 0755), 0); },
       "ERROR: The folder " + spools + " is not uid 0's alone (owner uid 0, mode 1777)"},
      {"a link in its place",
       [&] {
         fs::rename(QueueSpool(), real);
         fs::create_directory_symlink(trap, QueueSpool());
       },
       [&] {
         fs::remove(QueueSpool());
         fs::rename(real, QueueSpool());
       },
       "ERROR: The folder " + QueueSpool() + " cannot be opened as a folder, never through a link: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    nvsd_.ClearCalls();
    run = Run(RasterFile(), "1");
    c.mend();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(trap));
    EXPECT_TRUE(fs::is_empty(QueueSpool())) << "nothing spooled";
    EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  }
  run = Run(RasterFile(), "1");
  EXPECT_EQ(run.status, 0) << run.err;
}

// The spool's bounds: a job past a job's bound ends at once, its message
// naming the bound. A job past its user's share, or one whose user would
// hold more than it leaves free, waits while a job that is past its
// spooling (waiting for its printer) holds the room, saying so, and goes
// on once that job has ended; another user's job within its share prints
// meanwhile. Within the room every job has, the user's other jobs hold
// none of its user's back.
TEST_F(RasterFilter, AJobPastTheSpoolsBoundEndsAndOnePastItsShareWaitsWhileOthersPrint) {
  // Two different pages of 720 000 bytes each.
  const RasterPage page{.width = 400, .height = 600, .dpi = 100, .rows = 600};
  WriteRaster(RasterFile(), {page, page});
  SpoolSettings("JobMegabytes=1\n");
  CapturedRun run = Run(RasterFile(), "1");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("ERROR: The job's page 2 (0.7 MB) is not spooled: the job's pages would take more than a "
                         "job's bound in the spool, 1.0 MB; the job is not printed\n"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());

  struct Case {
    const char* name;
    std::string settings;
    std::string user;   // of the job that waits
    std::string waits;  // what it says
    bool othersPrint;   // another user's job prints meanwhile
  };
  const std::vector<Case> cases = {
      {"a user's share of 2 MB", "UserMegabytes=2\nJobMinimumMegabytes=0\n", "alice",
       "INFO: The job's page 1 (0.7 MB) waits for room in the spool: the user's jobs would take more than a user's "
       "share of the spool, 2.0 MB (its other jobs hold 1.4 MB); the job waits until other jobs end\n",
       true},
      {"a spool of 3 MB", "SpoolMegabytes=3\nKeepFreeMegabytes=0\nJobMinimumMegabytes=0\n", "bob",
       "INFO: The job's page 2 (0.7 MB) waits for room in the spool: the spool has 0.8 MB free (0.0 MB of it always "
       "kept free), and a user's jobs hold no more than they leave free to the others (the user's jobs would hold "
       "1.4 MB); the job waits until other jobs end\n",
       false},
  };
  const std::string root = nvsd_.root().root();
  const std::string sn1 = "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN0001";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpoolSettings(c.settings);
    // Alice's job waits for its printer (SN0001, offline) with its 1.44 MB
    // spooled.
    nvsd_.WriteScript(std::string(kTwoPrinters) + "state 11 6 1520 50000 80 70 60 50\n");
    nvsd_.ClearCalls();
    const std::string firstLog = root + "/first-" + c.user + ".log", nextLog = root + "/next-" + c.user + ".log";
    auto first = StartBackend("1", firstLog, "alice", sn1, root + "/first.pages");
    ASSERT_TRUE(qx770::test::WaitFor([&] { return ReadFile(firstLog).find("is offline") != std::string::npos; }))
        << ReadFile(firstLog);
    auto next = StartBackend("1", nextLog, c.user, qx770::test::kUsualUri, root + "/next.pages");
    ASSERT_TRUE(qx770::test::WaitFor([&] { return ReadFile(nextLog).find(c.waits) != std::string::npos; }))
        << ReadFile(nextLog);
    std::size_t printed = 0;
    if (c.othersPrint) {
      run = Run(RasterFile(), "1");
      EXPECT_EQ(run.status, 0) << run.err;
      printed = 2;
      EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), printed);
    }
    EXPECT_EQ(next->Wait(0), -1) << "still waiting: " << ReadFile(nextLog);
    // Alice's printer back, her job prints and ends; the next one goes on.
    nvsd_.WriteScript(kTwoPrinters);
    EXPECT_EQ(first->Wait(4 * kTestWait), 0) << ReadFile(firstLog);
    EXPECT_EQ(next->Wait(4 * kTestWait), 0) << ReadFile(nextLog);
    EXPECT_NE(ReadFile(nextLog).find("INFO: The spool has room for the job's page "), std::string::npos)
        << ReadFile(nextLog);
    EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), printed + 4);
    EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
  }

  // Within the room every job has, the jobs counted as its user's (another
  // user may have sent them under that name) do not hold it back: alice's
  // next job, which her share alone would keep waiting, prints while her
  // first job waits for its printer.
  SpoolSettings("UserMegabytes=2\nJobMinimumMegabytes=2\n");
  nvsd_.WriteScript(std::string(kTwoPrinters) + "state 11 6 1520 50000 80 70 60 50\n");
  nvsd_.ClearCalls();
  const std::string firstLog = root + "/first-room.log", nextLog = root + "/next-room.log";
  auto first = StartBackend("1", firstLog, "alice", sn1, root + "/first.pages");
  ASSERT_TRUE(qx770::test::WaitFor([&] { return ReadFile(firstLog).find("is offline") != std::string::npos; }))
      << ReadFile(firstLog);
  auto next = StartBackend("1", nextLog, "alice", qx770::test::kUsualUri, root + "/next.pages");
  EXPECT_EQ(next->Wait(4 * kTestWait), 0) << ReadFile(nextLog);
  EXPECT_EQ(ReadFile(nextLog).find("waits for room in the spool"), std::string::npos) << ReadFile(nextLog);
  EXPECT_EQ(PrintCalls(nvsd_.Calls()).size(), 2u);
  EXPECT_EQ(first->Wait(0), -1) << "still waiting for its printer: " << ReadFile(firstLog);
  nvsd_.WriteScript(kTwoPrinters);
  EXPECT_EQ(first->Wait(4 * kTestWait), 0) << ReadFile(firstLog);
  EXPECT_TRUE(JobFolders().empty()) << ::testing::PrintToString(JobFolders());
}

// The backend loads the client library named in ModulePath.INI: the
// recording one here, whose script gives the printers and their state. The
// scheduler gives it the queue's PPD.
class QueueBackend : public ::testing::Test {
 protected:
  CapturedRun Run(const std::vector<std::string>& args, const std::string& uri = "",
                  const std::string& finalType = "application/vnd.quorvex-qx770") {
    return RunCaptured(BinDir() + "/QX770usb", args,
                       {"DEVICE_URI=" + uri, "CONTENT_TYPE=image/png", "FINAL_CONTENT_TYPE=" + finalType,
                        "PPD=" + std::string(QX770_SOURCE_DIR) + "/resources/ppd/Quorvex QX770.ppd"},
                       4 * kTestWait);
  }
  NvsdProcess nvsd_;  // its root, ModulePath.INI and recording library; started by the tests that need it
};

TEST_F(QueueBackend, ListsTheRegisteredPrintersAndNoneWhenTheyCannotBeRead) {
  struct Case {
    const char* name;
    std::string script;
    std::string devices;
  };
  const std::string sn1 =
      "direct QX770usb://QUORVEX/Stravelle%20QX770?serial=SN0001 \"QUORVEX QX770\" \"QUORVEX QX770 SN0001\" "
      "\"MFG:QUORVEX;MDL:QX770;SN:SN0001;\"\n";
  const std::string sn2 =
      "direct QX770usb://QUORVEX/Stravelle%20QX770?serial=SN0002 \"QUORVEX QX770\" \"QUORVEX QX770 SN0002\" "
      "\"MFG:QUORVEX;MDL:QX770;SN:SN0002;\"\n";
  const std::vector<Case> cases = {
      {"two printers", kTwoPrinters, sn1 + sn2},
      {"a serial that cannot stand in a URI", "printer 11 SN0001\nprinter 13 S\"N\nprinter 12 SN0002\n", sn1 + sn2},
      {"no registered printer", "", ""},
      {"the print server is down", std::string(kTwoPrinters) + "result vqsGetRegistPrinterList 0 -2\n", ""},
      {"the library does not open", std::string(kTwoPrinters) + "result vqsOpenSdk 0 -9\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(c.script);
    CapturedRun run = Run({});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.devices) << run.err;
  }
  // Without a client library there is no printer either.
  nvsd_.WriteModulePath("[Library]\nPath=/nowhere/libvqs.dylib\n", "exe=/x");
  CapturedRun run = Run({});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("DEBUG: no QX770 printers: client library is not a regular file"), std::string::npos)
      << run.err;
}

// What reaches the backend without the whole of a job's pages (a filter
// that failed and passed its failure on, or was killed and passed nothing or
// part of a page on, an order line as backends once read them, an empty job,
// raw data no filter took): nothing is handed over, the printer's state is
// reported, and the job fails with its message last (the filter's own words
// when it passed its failure on) without any order followed or cancelled.
TEST_F(QueueBackend, AJobWithoutItsPagesFailsWithThePrintersStateAndHandsNothingOver) {
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath((BinDir() + "/QX770usb").c_str(), real));
  nvsd_.WriteModulePath(std::string("[Library]\nPath=") + qx770::test::kRecordingLibrary + "\n",
                        std::string("exe=") + real);
  ASSERT_TRUE(nvsd_.Start()) << nvsd_.Log();
  const std::string data = nvsd_.root().root() + "/job.data";
  const std::string clear =
      "STATE: -offline-report,media-empty-error,media-needed-error,media-low-warning,marker-supply-empty-error,"
      "marker-supply-low-warning,marker-waste-almost-full-warning,other-error,other-warning\n";
  struct Case {
    const char* name;
    std::string data;
    std::string script;
    std::string uri;
    std::string report;  // what the scheduler reads, in this order
  };
  const std::string uri2 = qx770::test::kUsualUri;
  const std::string ready = std::string(kTwoPrinters) + "state 12 2 1520 50000 80 70 60 50\n";
  const std::string orderLine = "QX770-ORDER 268435457 268435458 268435458\n";
  const std::string cutShort = std::string("QX770-PAGES 1\nPAGE 1 40 60 10 288 432 3\n4x6") + std::string(100, 'x');
  const std::vector<Case> cases = {
      {"ready", "12345", ready, uri2,
       "ATTR: marker-colors=#000000,#00FFFF,#FF00FF,#FFFF00 marker-names=Black,Cyan,Magenta,Yellow "
       "marker-types=ink,ink,ink,ink marker-levels=80,70,60,50\n" +
           clear + "INFO: Printer 12 (SN0002) is ready\n"},
      {"an order line in the job's data", orderLine, ready, uri2,
       "ERROR: The job's pages are not handed over: the job's data are not the pages of the queue's filter\n"},
      {"an empty job", "", ready, uri2,
       "ERROR: The job's pages are not handed over: the job's data are not the pages of the queue's filter\n"},
      {"the pages cut short", cutShort, ready, uri2,
       "ERROR: The job's pages are not handed over: the job's pages break off inside page 1\n"},
      {"no end line", "QX770-PAGES 1\n", ready, uri2,
       "ERROR: The job's pages are not handed over: the job's pages break off before their end (the filter did not "
       "finish)\n"},
      {"a page larger than any", "QX770-PAGES 1\nPAGE 1 40000 60 10 288 432 0\n", ready, uri2,
       "ERROR: The job's pages are not handed over: page 1 of the job's pages is not one the queue's filter writes\n"},
      // The filter's failure passed on: its words are the job's message,
      // made one line.
      {"the filter's failure", "QX770-PAGES 1\nERROR 26\nThe job is not CUPS raster", ready, uri2,
       "INFO: Printer 12 (SN0002) is ready\nERROR: The job is not CUPS raster\n"},
      {"the filter's failure after a whole page",
       "QX770-PAGES 1\nPAGE 1 1 1 10 288 432 0\nxyzERROR 17\nbad\nSTATE: +x\x1b[2J", ready, uri2,
       "ERROR: bad STATE: +x [2J\n"},
      {"a failure longer than any", "QX770-PAGES 1\nERROR 1001\n" + std::string(1001, 'x'), ready, uri2,
       "ERROR: The job's pages are not handed over: page 1 of the job's pages is not one the queue's filter writes\n"},
      {"a failure cut short", "QX770-PAGES 1\nERROR 30\nThe job", ready, uri2,
       "ERROR: The job's pages are not handed over: the job's pages break off inside the filter's failure\n"},
      {"a level not known", "12345", std::string(kTwoPrinters) + "state 12 2 1520 50000 80 -5 60 101\n", uri2,
       "marker-levels=80,-1,60,-1\n" + clear + "INFO: Printer 12 (SN0002) is ready\n"},
      // An offline printer's levels are not the printer's word: the queue
      // keeps the last levels it was told.
      {"offline", "12345", std::string(kTwoPrinters) + "state 12 6 1520 50000 80 -5 60 101\n", uri2,
       clear + "STATE: +offline-report\nINFO: Printer 12 (SN0002) is offline\n"},
      {"paper used up", "12345", std::string(kTwoPrinters) + "state 12 2 1520 0 80 70 60 50\n", uri2,
       clear + "STATE: +media-empty-error\nINFO: Printer 12 (SN0002) cannot print: The paper roll is empty.\n"},
      {"in error without paper: paper out alone", "12345",
       std::string(kTwoPrinters) + "state 12 8 1520 0 80 70 60 50\n", uri2,
       clear + "STATE: +media-empty-error\nINFO: Printer 12 (SN0002) has stopped on an error: The paper roll is "
               "empty.\n"},
      {"the roll not known yet", "12345", std::string(kTwoPrinters) + "state 12 2 0 0 80 70 60 50\n", uri2,
       clear + "INFO: Printer 12"},
      {"no printer has the serial", "12345", kTwoPrinters, "QX770usb://QUORVEX/Stravelle%20QX770?serial=SN000",
       clear + "STATE: +offline-report\nINFO: The printer (serial number SN000) is offline: no registered printer "
               "has the serial number \"SN000\"\n"},
      {"the print server is down", "12345", std::string(kTwoPrinters) + "result vqsGetRegistPrinterList 0 -2\n", uri2,
       clear + "STATE: +offline-report\nINFO: The printer (serial number SN0002) is offline: the print server is "
               "not running\n"},
  };
  // Nothing was opened, followed or cancelled.
  auto touchedNothing = [&] {
    for (const std::string& call : nvsd_.Calls()) {
      EXPECT_EQ(call.find("vqsOpenPrinter"), std::string::npos) << call;
      EXPECT_EQ(call.find("vqsCancel"), std::string::npos) << call;
    }
  };
  // The backend fails the job (the queue's error policy ends it) with one
  // ERROR: line, the last it writes, and hands nothing to nvsd.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(data, std::ios::trunc | std::ios::binary) << c.data;
    nvsd_.WriteScript(c.script);
    nvsd_.ClearCalls();
    CapturedRun run = Run({"7", "someone", "photo", "1", "", data}, c.uri);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
    const std::size_t error = run.err.find("ERROR: ");
    EXPECT_NE(error, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("ERROR: ", error + 1), std::string::npos) << run.err;
    // The job's message comes last, then the empty line that leaves the
    // idle queue without it (the scheduler keeps it as the job's).
    EXPECT_EQ(run.err.substr(run.err.find('\n', error) + 1), "INFO: \n") << "the job's message comes last\n" << run.err;
    EXPECT_TRUE(PrintCalls(nvsd_.Calls()).empty());
    touchedNothing();
  }
  // Data that no filter turned into pages (raw printing), an order line in
  // it or not, fails with its own message.
  nvsd_.WriteScript(ready);
  for (const std::string& raw : {std::string("12345"), orderLine})
    for (const char* type : {"application/octet-stream", ""}) {
      SCOPED_TRACE(raw + type);
      std::ofstream(data, std::ios::trunc) << raw;
      nvsd_.ClearCalls();
      CapturedRun run = Run({"7", "someone", "photo", "1", "", data}, uri2, type);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("ERROR: The job's data (image/png) is not a document the queue prints: no filter "
                             "turned it into pages\n"),
                std::string::npos)
          << run.err;
      touchedNothing();
    }
  // A job's data it cannot read, or a job id that is no number, is the
  // backend's own error.
  CapturedRun run = Run({"7", "someone", "photo", "1", "", data + ".missing"}, uri2);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("ERROR: Cannot read " + data + ".missing"), std::string::npos) << run.err;
  // A job id is a number from 1 to 2147483647 in digits alone: anything
  // else is refused before the job is looked at (never read as another
  // job's id, as 9999999999 once was job 1410065407).
  for (const std::string id : {"7x", "0", "-1", "+1", " 1", "1 ", "", "00012", "2147483648", "9999999999"}) {
    SCOPED_TRACE("job id \"" + id + "\"");
    run = Run({id, "someone", "photo", "1", "", data}, uri2);
    EXPECT_EQ(run.status, 1);
    // (The job's message stays the job's; the empty line leaves the idle
    // queue without it.)
    EXPECT_EQ(run.err, "ERROR: The job id \"" + id + "\" is not a number from 1 to 2147483647\nINFO: \n");
  }
  run = Run({"2147483647", "someone", "photo", "1", "", data}, uri2);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.find("ERROR: The job id"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ERROR: The job's pages are not handed over"), std::string::npos) << run.err;
  // As root the backend hands the job over as the scheduler's filter user:
  // a user id out of range (4294967296 was cut to 0, root) is refused, and
  // so is a user that does not exist.
  if (::geteuid() != 0) return;
  fs::create_directories(nvsd_.root().root() + "/etc/cups");
  const std::string conf = nvsd_.root().root() + "/etc/cups/cups-files.conf";
  const std::vector<std::pair<std::string, std::string>> users = {
      {"4294967296", "4294967296 is not a user id from 0 to 4294967294"},
      {"4294967295", "4294967295 is not a user id from 0 to 4294967294"},
      {"no-such-user-here", "no-such-user-here does not exist"},
  };
  for (const auto& [user, says] : users) {
    SCOPED_TRACE(user);
    std::ofstream(conf, std::ios::trunc) << "User " << user << "\nGroup nogroup\n";
    nvsd_.ClearCalls();
    run = Run({"7", "someone", "photo", "1", "", data}, uri2);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "ERROR: The printing system's filter user " + says + ": the job cannot be handed over\nINFO: \n");
    touchedNothing();
  }
}

}  // namespace
