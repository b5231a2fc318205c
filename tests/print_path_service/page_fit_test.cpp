// Which pages a roll prints at their size, where a rendered raster lies on
// its white page, and how often each page of a job goes to the printer.
#include "page_fit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "page_stream.h"
#include "print_job.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using namespace qx770::printfilter;

// The queue's page sizes (points) and the rolls (0.1 mm) that print each.
TEST(PageFit, EachPageSizeNeedsTheRollsOneOfItsSidesLiesAcross) {
  struct Case {
    const char* name;
    double width, height;
    std::vector<std::uint32_t> rolls;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"3.5x5", 252, 360, {890, 1270}, "89 or 127 mm"}, {"4x6", 288, 432, {1020, 1520}, "102 or 152 mm"},
      {"5x7", 360, 504, {1270}, "127 mm"},              {"6x8", 432, 576, {1520, 2030}, "152 or 203 mm"},
      {"8x10", 576, 720, {2030}, "203 mm"},             {"A4", 595, 842, {2100}, "210 mm"},
      {"letter", 612, 792, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t a = PointsToTenthMm(c.width), b = PointsToTenthMm(c.height);
    for (std::uint32_t roll : kRollWidths) {
      const bool prints = std::find(c.rolls.begin(), c.rolls.end(), roll) != c.rolls.end();
      EXPECT_EQ(RollPrints(roll, a, b), prints) << roll;
      EXPECT_EQ(RollPrints(roll, b, a), prints) << roll << " turned";
    }
    EXPECT_EQ(RollsFor(a, b), c.text);
  }
  // Within a millimetre of the roll, not more; no roll known prints nothing.
  EXPECT_TRUE(RollPrints(1520, 1510, 500));
  EXPECT_TRUE(RollPrints(1520, 1530, 500));
  EXPECT_FALSE(RollPrints(1520, 1509, 500));
  EXPECT_FALSE(RollPrints(1520, 1531, 500));
  EXPECT_FALSE(RollPrints(0, 0, 0));
  EXPECT_EQ(Millimetres(889), "88.9");
  EXPECT_EQ(Millimetres(1520), "152");
}

// Rasters as the system's filters render them (300 dpi): each lands on a
// page of the page's size, where its imaging box says or centred.
TEST(PageFit, ARasterLiesOnAWhitePageOfThePagesSize) {
  struct Case {
    const char* name;
    unsigned width, height;
    double pageWidth, pageHeight;
    std::vector<double> box;  // empty: none
    Placement want;
  };
  const std::vector<Case> cases = {
      {"a page the raster fills", 1200, 1800, 288, 432, {0, 0, 288, 432}, {1200, 1800, false, 0, 0, 1200, 1800, 0, 0}},
      {"a 4x6 photograph on a 6x8 page", 1600, 2400, 432, 576, {24, 0, 408, 576},
       {1800, 2400, false, 0, 0, 1600, 2400, 100, 0}},
      {"a square image on a 4x6 page", 1200, 1200, 288, 432, {0, 72, 288, 360},
       {1200, 1800, false, 0, 0, 1200, 1200, 0, 300}},
      {"an imaging box off the middle", 1200, 1200, 288, 432, {0, 144, 288, 432},
       {1200, 1800, false, 0, 0, 1200, 1200, 0, 0}},
      {"no imaging box: centred", 1000, 1500, 288, 432, {}, {1200, 1800, false, 0, 0, 1000, 1500, 100, 150}},
      {"a box of another size: centred", 1000, 1500, 288, 432, {0, 0, 288, 432},
       {1200, 1800, false, 0, 0, 1000, 1500, 100, 150}},
      {"a landscape raster: the page turned", 1800, 1200, 288, 432, {0, 0, 432, 288},
       {1800, 1200, true, 0, 0, 1800, 1200, 0, 0}},
      {"a raster larger than the page keeps its middle", 1300, 1900, 288, 432, {},
       {1200, 1800, false, 50, 50, 1200, 1800, 0, 0}},
      {"A4: a box rounded to whole points, too coarse to place by: centred", 2338, 3508, 595, 842, {16, 0, 578, 842},
       {2479, 3508, false, 0, 0, 2338, 3508, 70, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Placement p = PlaceRaster(c.width, c.height, 300, c.pageWidth, c.pageHeight,
                                    c.box.empty() ? nullptr : c.box.data());
    EXPECT_EQ(p.pageWidth, c.want.pageWidth);
    EXPECT_EQ(p.pageHeight, c.want.pageHeight);
    EXPECT_EQ(p.turned, c.want.turned);
    EXPECT_EQ(p.sourceX, c.want.sourceX);
    EXPECT_EQ(p.sourceY, c.want.sourceY);
    EXPECT_EQ(p.width, c.want.width);
    EXPECT_EQ(p.height, c.want.height);
    EXPECT_EQ(p.x, c.want.x);
    EXPECT_EQ(p.y, c.want.y);
    // The raster's part stays on the page.
    EXPECT_LE(p.x + p.width, p.pageWidth);
    EXPECT_LE(p.y + p.height, p.pageHeight);
  }
}

// The page files a job's pages become and the copies of each: one file a
// page and the printer's copies when the pages agree, the set again and
// again when collated, a file a print otherwise.
TEST(PageFit, EachPageBecomesFilesPrintedAsOftenAsItAsks) {
  struct Case {
    const char* name;
    std::vector<unsigned> copies;
    bool collate;
    CopyPlan want;
  };
  const std::vector<Case> cases = {
      {"one page, 3 copies", {3}, false, {{1}, 3}},
      {"one page, 3 collated copies", {3}, true, {{1}, 3}},
      {"3 pages, 2 copies each", {2, 2, 2}, false, {{1, 2, 3}, 2}},
      {"3 pages, 2 collated copies", {2, 2, 2}, true, {{1, 2, 3, 1, 2, 3}, 1}},
      {"collated copies made as pages", {1, 1, 1, 1, 1, 1}, true, {{1, 2, 3, 4, 5, 6}, 1}},
      {"pages 2-3 of 3, 2 copies", {0, 2, 2}, false, {{2, 3}, 2}},
      {"pages 1 and 3 of 3, 2 collated copies", {2, 0, 2}, true, {{1, 3, 1, 3}, 1}},
      {"pages asking 1 and 3", {1, 3}, false, {{1, 2, 2, 2}, 1}},
      {"pages asking 2 and 1, collated", {2, 1}, true, {{1, 2, 1}, 1}},
      {"no page printed", {0, 0}, false, {{}, 1}},
      {"no page", {}, true, {{}, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CopyPlan plan = PlanCopies(c.copies, c.collate);
    EXPECT_EQ(plan.files, c.want.files);
    EXPECT_EQ(plan.copies, c.want.copies);
  }
}

// "page-ranges" as the printing system writes it; text that is no such list
// takes every page.
TEST(PageFit, PageRangesTakeTheirPages) {
  struct Case {
    const char* ranges;
    std::vector<int> in, out;
  };
  const std::vector<Case> cases = {
      {"", {1, 2, 99}, {}},
      {"1-2", {1, 2}, {3, 4}},
      {"2", {2}, {1, 3}},
      {"1-3,5,8-", {1, 2, 3, 5, 8, 1000}, {4, 6, 7}},
      {"-2", {1, 2}, {3}},
      {"3-1", {1, 2, 3, 4}, {}},
      {"x", {1, 2}, {}},
      {"1-2,", {1, 2, 3}, {}},
      {"0", {1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges);
    for (int page : c.in) EXPECT_TRUE(InPageRanges(c.ranges, page)) << page;
    for (int page : c.out) EXPECT_FALSE(InPageRanges(c.ranges, page)) << page;
  }
}

// The paper a print asks for against the paper loaded, as the printer
// judges it before it prints (the type asked any or the loaded one, a side
// across the roll): a print it would hold to ask about is told with both
// papers named.
TEST(PageFit, APrintOfPaperNotLoadedIsToldWithThePaperAskedAndTheLoaded) {
  struct Case {
    const char* name;
    const char* paperType;
    const char* pageSize;
    const char* media;
    const char* custom;
    std::uint32_t loadedType, loadedWidth;
    std::vector<std::string> says;  // empty: the paper takes the print
  };
  const std::string loaded = "does not match the paper loaded in the printer (paper type 2 on a 152 mm roll)";
  const std::vector<Case> cases = {
      {"no paper type asked", nullptr, nullptr, nullptr, nullptr, 2, 1520, {}},
      {"any paper type (1)", "2-1", nullptr, nullptr, nullptr, 2, 1520, {}},
      {"the loaded paper type", "2-2", nullptr, nullptr, nullptr, 2, 1520, {}},
      {"a paper type not loaded", "9-9", nullptr, nullptr, nullptr, 2, 1520,
       {"The job asks for paper type 9 (NVSPaperType=9-9), which " + loaded}},
      {"a paper type the service refuses is no question", "x-9", nullptr, nullptr, nullptr, 2, 1520, {}},
      {"a retained full bleed inside its margins", nullptr, "4x6.FullBleedRet", nullptr, nullptr, 2, 1520,
       {"the page size 4x6.FullBleedRet (98.2 x 149 mm inside its margins, which no roll of the printer prints)",
        loaded}},
      {"a retained full bleed named by media", nullptr, nullptr, "4x6.FullBleedRet", nullptr, 2, 1520,
       {"inside its margins", loaded}},
      {"an auto-expanding full bleed", nullptr, "4x6.FullBleedAE", nullptr, nullptr, 2, 1520, {}},
      {"a custom size keeps no margin", nullptr, "4x6.FullBleedRet", nullptr, "YES", 2, 1520, {}},
      {"both a paper type and a roll", "5-5", nullptr, nullptr, nullptr, 2, 2030,
       {"paper type 5 (NVSPaperType=5-5) and the page size 4x6 (101.6 x 152.4 mm, which needs the 102 or 152 mm roll)",
        "(paper type 2 on a 203 mm roll)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qx770::printfilter::JobOptions options;
    if (c.paperType) options.paperType = c.paperType;
    if (c.pageSize) options.pageSize = c.pageSize;
    if (c.media) options.media = c.media;
    if (c.custom) options.customFlag = c.custom;
    const PaperAsked paper = AskedPaper(288, 432, options);
    const std::string told = PaperMismatch(paper, c.loadedType, c.loadedWidth, c.pageSize ? c.pageSize : "4x6");
    if (c.says.empty()) {
      EXPECT_EQ(told, "");
    }
    for (const std::string& part : c.says) EXPECT_NE(told.find(part), std::string::npos) << told;
  }
}

// The spool holds each page once: pages the filters made again (collated
// copies as pages of their own) and the copies a plan prints again are
// other names of the page spooled first, in the order they print.
TEST(PageFit, TheSpoolHoldsEachPageOnceInTheOrderThePagesPrint) {
  qx770::test::TempRoot root;
  const unsigned width = 8, height = 4;
  StreamPage page;
  page.width = width;
  page.height = height;
  page.dpi = 100;
  page.widthPoints = 288;
  page.heightPoints = 432;
  page.name = "4x6";
  auto pixels = [&](char fill) { return std::string(std::size_t{width} * height * 3, fill); };
  auto stream = [&](const std::string& fills, bool collate) {
    std::string text = kPageStreamStart;
    for (char f : fills) text += PageHeader(page) + pixels(f);
    text += collate ? "END 1\n" : "END 0\n";
    const std::string path = root.root() + "/stream";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  };
  // What the spool holds: the fill of each page file 1..n, and how many
  // files of its own (inodes) they are.
  auto spooled = [](const SpoolFolder& spool, int pages, std::size_t* inodes) {
    std::string fills;
    std::set<ino_t> seen;
    for (int n = 1; n <= pages; ++n) {
      struct stat st {};
      std::ifstream in(spool.Page(n), std::ios::binary);
      if (::stat(spool.Page(n).c_str(), &st) != 0 || !in) return fills + "?";
      seen.insert(st.st_ino);
      fills += static_cast<char>(in.get());
    }
    *inodes = seen.size();
    return fills;
  };
  struct Case {
    const char* name;
    std::string fills;  // the pages of the stream, each of one fill
    std::vector<unsigned> copies;  // asked by the pages (empty: 1 each)
    bool collate;
    std::string printed;  // the page files in print order
    std::size_t inodes;
  };
  const std::vector<Case> cases = {
      {"3 pages, 2 collated copies made as pages", "ABCABC", {}, true, "ABCABC", 3},
      {"2 pages, 3 collated copies made by the plan", "AB", {3, 3}, true, "ABABAB", 2},
      {"pages asking 1 and 3", "AB", {1, 3}, false, "ABBB", 2},
      {"a page the same as the page before", "AAB", {}, false, "AAB", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::open(stream(c.fills, c.collate).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    PageStreamReader reader(fd, [] { return false; });
    SpoolFolder spool;
    std::string why;
    ASSERT_TRUE(spool.Make(&why, false)) << why;
    StreamJob job;
    ASSERT_TRUE(reader.Next(spool, &job, &why)) << why;
    ::close(fd);
    if (!c.copies.empty()) job.copies = c.copies;
    const CopyPlan plan = PlanCopies(job.copies, job.collate);
    ASSERT_TRUE(LayOutPages(spool, static_cast<int>(job.copies.size()), plan.files, &why)) << why;
    ASSERT_EQ(plan.files.size() * plan.copies, c.printed.size());
    std::size_t inodes = 0;
    EXPECT_EQ(spooled(spool, static_cast<int>(plan.files.size()), &inodes), c.printed);
    EXPECT_EQ(inodes, c.inodes);
  }
}

}  // namespace
