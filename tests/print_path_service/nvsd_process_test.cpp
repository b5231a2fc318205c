// nvsd as users run it: its own process, real sockets, the recording client
// library loaded per message.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GetIniString.h"
#include "nsdk_clock.h"
#include "nvsd_fixture.h"
#include "xpc_test_support.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::test::kTestWait;
using qx770::test::NvsdProcess;
using qx770::test::UsualMessage;

const char* kTwoPrinters = "printer 11 SN0001\nprinter 12 SN0002\n";

// What the recording library should have seen for the usual message, with
// the differences a case makes.
struct Expect {
  int sizeA = 1490, sizeB = 982, layout = 1, bleed = 2, margin = 17, quality = 2, conv = 2;
  int paperSecond = 5, paperFirst = 3, firstValue = 7;
  int failConvertPage = 0;  // this page's conversion fails: not printed
  bool printFails = false;  // the first print fails: the order ends there
  bool orderFails = false;  // the order cannot be started
};

std::string PictureHex(int pic1, int pic2) {
  unsigned char rec[64];
  for (int i = 0; i < 64; ++i) rec[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 4; ++i) {
    rec[32 + i] = static_cast<unsigned char>(static_cast<unsigned>(pic1) >> (8 * i));
    rec[36 + i] = static_cast<unsigned char>(static_cast<unsigned>(pic2) >> (8 * i));
  }
  std::string hex;
  char b[3];
  for (unsigned char c : rec) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

std::vector<std::string> ExpectedCalls(const Expect& e, const std::string& base,
                                       const std::vector<std::size_t>& sizes) {
  std::vector<std::string> c = {
      "vqsOpenSdk()",
      "vqsGetRegistPrinterList(null,0)",
      "vqsGetRegistPrinterList(list,592)",
      "vqsOpenPrinterForDriver(12,ptr,0,0)",
      "vqsGetPrinerSerialNo(1012)",
      "vqsStartOrder(1012,ptr,0)",
  };
  if (!e.orderFails) {
    const std::string m = std::to_string(e.margin);
    for (std::size_t page = 1; page <= sizes.size(); ++page) {
      c.push_back("vqsConvertPictureSizeForDriver(1012," + std::to_string(e.sizeA) + "," +
                  std::to_string(e.sizeB) + "," + std::to_string(e.layout) + "," + std::to_string(e.bleed) +
                  ",600,{" + m + "," + m + "," + m + "," + m + "},ptr)");
      if (static_cast<int>(page) == e.failConvertPage) continue;
      c.push_back("vqsStartPrintForDriver(1012,77,2," + std::to_string(sizes[page - 1]) + "," + base +
                  std::to_string(page) + ".raw,1,pic,0," + std::to_string(e.firstValue) + "," +
                  std::to_string(e.paperSecond) + "," + std::to_string(e.paperFirst) + ",0,1," +
                  std::to_string(e.quality) + ",1,null,1,&id=0,null,2,2," + std::to_string(e.conv) + "," +
                  std::to_string(e.layout) + "," + std::to_string(e.bleed) + ")");
      c.push_back("picture " + PictureHex(3, 4));
      if (e.printFails) break;
    }
    c.push_back("vqsEndOrder(1012,77)");
  }
  c.push_back("vqsClosePrinterForDriver(1012)");
  c.push_back("vqsCloseSdk()");
  return c;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

bool AnyPrint(const std::vector<std::string>& calls) {
  for (const auto& c : calls)
    if (c.rfind("vqsStartPrintForDriver", 0) == 0) return true;
  return false;
}

class NvsdService : public ::testing::Test {
 protected:
  void SetUp() override {
    nvsd_.WriteScript(kTwoPrinters);
    ASSERT_TRUE(nvsd_.Start()) << nvsd_.Log();
  }
  NvsdProcess nvsd_;
  const std::vector<std::size_t> sizes_ = {100, 200};
};

TEST_F(NvsdService, PrintsTheMessageAsOneOrderOfThePrinterTheUriNames) {
  std::string base = nvsd_.WritePages(sizes_);
  EXPECT_EQ(nvsd_.Result(UsualMessage(base)), 0u) << nvsd_.Log();
  EXPECT_EQ(Join(nvsd_.Calls()), Join(ExpectedCalls(Expect{}, base, sizes_)));
  EXPECT_TRUE(fs::exists(base + "1.raw") && fs::exists(base + "2.raw")) << "printed pages stay in place";
  EXPECT_TRUE(nvsd_.WaitForLog(std::string("xpc DeviceURI=") + qx770::test::kUsualUri));
}

// A message's hand-over mark: its print process claims it and writes the
// order into it; a mark that is there already (its sender gave the message
// up) is refused, and so is a name that is not a mark's: nothing printed.
TEST_F(NvsdService, AHandOverMarkNamesTheOrderAndOneTakenAlreadyIsRefused) {
  const std::string base = nvsd_.WritePages(sizes_);
  xpc::Dictionary msg = UsualMessage(base);
  msg.SetString("handOverMark", "handover_1.mark");
  EXPECT_EQ(nvsd_.Result(msg), 0u) << nvsd_.Log();
  EXPECT_EQ(qx770::test::ReadFile(nvsd_.Spool() + "/handover_1.mark"), "order 1012 77\n");
  struct Case {
    const char* mark;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"handover_1.mark", "the sender gave the message up before it was printed"},
      {"../handover_2.mark", "hand-over mark refused"},
      {"handover_2", "hand-over mark refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark);
    nvsd_.ClearCalls();
    msg.SetString("handOverMark", c.mark);
    EXPECT_EQ(nvsd_.Result(msg), 1u);
    EXPECT_TRUE(nvsd_.WaitForLog(c.logged)) << nvsd_.Log();
    EXPECT_FALSE(AnyPrint(nvsd_.Calls()));
  }
  EXPECT_FALSE(fs::exists(nvsd_.Spool() + "/../handover_2.mark"));
}

TEST_F(NvsdService, MarginsPageSizesFailuresAndResults) {
  struct Case {
    const char* name;
    std::function<void(xpc::Dictionary&)> change;
    const char* script;  // added to the two printers
    std::uint64_t result;
    Expect expect;
    bool printsNothing = false;
  };
  auto set = [](const char* key, const char* value) {
    return [=](xpc::Dictionary& d) { d.SetString(key, value); };
  };
  auto options = [](const std::string& extra) {
    return [=](xpc::Dictionary& d) { d.SetString("cupsOption", extra); };
  };
  auto expect = [](std::function<void(Expect&)> f) {
    Expect e;
    f(e);
    return e;
  };
  const std::string rest = " NVSPaperType=3-5 NVSQuality=HighQuality NVSResConvert=NN";
  const std::vector<Case> cases = {
      {"margin absent", nullptr, "", 0, Expect{}},
      {"margin as a u64 counts as absent", [](xpc::Dictionary& d) { d.SetU64("NVSFullBleedMargin", 0); }, "", 0,
       Expect{}},
      {"margin 0", set("NVSFullBleedMargin", "0"), "", 0, expect([](Expect& e) {
         e.margin = 0;
         e.sizeA = 1524;
         e.sizeB = 1016;
       })},
      {"margin 30", set("NVSFullBleedMargin", "30"), "", 0, expect([](Expect& e) {
         e.margin = 30;
         e.sizeA = 1464;
         e.sizeB = 956;
       })},
      {"margin -1", set("NVSFullBleedMargin", "-1"), "", 1, Expect{}, true},
      {"margin 1001", set("NVSFullBleedMargin", "1001"), "", 1, Expect{}, true},
      {"full bleed AE", options("PageSize=4x6.FullBleedAE" + rest), "", 0, expect([](Expect& e) {
         e.bleed = 1;
         e.sizeA = 1524;
         e.sizeB = 1016;
       })},
      {"bordered", options("PageSize=4x6" + rest), "", 0, expect([](Expect& e) {
         e.layout = 2;
         e.bleed = 1;
         e.sizeA = 1524;
         e.sizeB = 1016;
       })},
      {"custom by flag", options("NVSCustomFlag=YES PageSize=4x6.FullBleedRet" + rest), "", 0,
       expect([](Expect& e) {
         e.bleed = 1;
         e.sizeA = 1524;
         e.sizeB = 1016;
       })},
      {"custom by media, auto expand", options("media=Custom.4x6in NVSCSBorder=AutoExpand" + rest), "", 0,
       expect([](Expect& e) {
         e.layout = 2;
         e.bleed = 1;
         e.sizeA = 1524;
         e.sizeB = 1016;
       })},
      {"custom flag in lower case is not custom", options("NVSCustomFlag=yes PageSize=4x6.FullBleedRet" + rest),
       "", 0, Expect{}},
      {"defaults of the options", options("PageSize=4x6.FullBleedRet"), "", 0, expect([](Expect& e) {
         e.quality = 1;
         e.conv = 1;
         e.paperFirst = 2;
         e.paperSecond = 1;
       })},
      {"conversion fails on page 1 of 2", nullptr, "result vqsConvertPictureSizeForDriver 1 7\n", 7,
       expect([](Expect& e) { e.failConvertPage = 1; })},
      {"conversion fails on page 2 of 2", nullptr, "result vqsConvertPictureSizeForDriver 2 7\n", 7,
       expect([](Expect& e) { e.failConvertPage = 2; })},
      {"a print's negative result passes through unsigned", nullptr, "result vqsStartPrintForDriver 1 -1\n",
       4294967295ull, expect([](Expect& e) { e.printFails = true; })},
      {"the order cannot start", nullptr, "result vqsStartOrder 1 9\n", 9,
       expect([](Expect& e) { e.orderFails = true; })},
      {"ending the order fails", nullptr, "result vqsEndOrder 1 12\n", 12, Expect{}},
      {"closing the printer fails", nullptr, "result vqsClosePrinterForDriver 1 13\n", 13, Expect{}},
      {"the end's failure comes before the close's", nullptr,
       "result vqsEndOrder 1 12\nresult vqsClosePrinterForDriver 1 13\n", 12, Expect{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd_.WriteScript(std::string(kTwoPrinters) + c.script);
    nvsd_.ClearCalls();
    std::string base = nvsd_.WritePages(sizes_);
    xpc::Dictionary msg = UsualMessage(base);
    if (c.change) c.change(msg);
    EXPECT_EQ(nvsd_.Result(msg), c.result);
    if (c.printsNothing) {
      EXPECT_TRUE(nvsd_.Calls().empty());
      continue;
    }
    EXPECT_EQ(Join(nvsd_.Calls()), Join(ExpectedCalls(c.expect, base, sizes_)));
    for (int page = 1; page <= 2; ++page)
      EXPECT_EQ(fs::exists(base + std::to_string(page) + ".raw"), page != c.expect.failConvertPage)
          << "only a page whose conversion failed is deleted";
  }
}

// The printer is chosen from the printer list by its serial number: only
// the printer chosen is opened (one host of it, the job's), and its serial
// is asked once more on the open handle.
TEST_F(NvsdService, TheSerialOfTheUriIsComparedExactlyAndOnlyThePrinterChosenIsOpened) {
  const std::string s70(70, 'L');
  struct Case {
    std::string script;
    std::string uriSerial;
    std::uint64_t result;
    std::vector<std::string> opened;  // printers opened, in order
    std::string chosen;               // the printer whose order started ("" none)
    int closes;                       // handles given back
  };
  const std::vector<Case> cases = {
      {"printer 11 SN00020\nprinter 12 SN0002\n", "SN0002", 0, {"12"}, "12", 1},
      {"printer 11 SN0002\nprinter 12 SN00020\n", "SN00020", 0, {"12"}, "12", 1},
      {"printer 11 SN0002\nprinter 12 SN0002\n", "SN0002", 0, {"11"}, "11", 1},
      {"printer 11 SN000\nprinter 12\n", "SN0002", 1, {}, "", 0},
      // A serial that fills the buffer is cut at 64 characters.
      {"printer 11 " + s70 + "\n", s70.substr(0, 64), 0, {"11"}, "11", 1},
      // The chosen printer's open is refused (its hosts taken): no other
      // printer is tried.
      {"printer 11 SN0001\nprinter 12 SN0002\nresult vqsOpenPrinterForDriver 0 1\n", "SN0002", 1, {"12"}, "", 0},
      // Its serial cannot be asked on the open handle: it is closed again.
      {"printer 11 SN0001\nprinter 12 SN0002\nresult vqsGetPrinerSerialNo 0 -2\n", "SN0002",
       static_cast<std::uint32_t>(-2), {"12"}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " / " + c.uriSerial);
    nvsd_.WriteScript(c.script);
    nvsd_.ClearCalls();
    std::string base = nvsd_.WritePages(sizes_);
    xpc::Dictionary msg = UsualMessage(base);
    msg.SetString("DeviceURI", "QX770usb://QUORVEX/Stravelle%20QX770?serial=" + c.uriSerial);
    EXPECT_EQ(nvsd_.Result(msg), c.result);
    std::vector<std::string> opened;
    std::string chosen;
    bool listed = false;
    int closes = 0;
    for (const auto& call : nvsd_.Calls()) {
      if (call.rfind("vqsOpenPrinterForDriver(", 0) == 0) opened.push_back(call.substr(24, 2));
      if (call.rfind("vqsClosePrinterForDriver(", 0) == 0) ++closes;
      if (call.rfind("vqsGetRegistPrinterList(list", 0) == 0) listed = true;
      if (call.rfind("vqsStartOrder(", 0) == 0) chosen = call.substr(16, 2);
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(closes, c.closes) << Join(nvsd_.Calls());
  }
  // No serial in the URI: refused before the library is loaded.
  nvsd_.ClearCalls();
  xpc::Dictionary msg = UsualMessage(nvsd_.WritePages(sizes_));
  msg.SetString("DeviceURI", "QX770usb://QUORVEX/Stravelle%20QX770");
  EXPECT_EQ(nvsd_.Result(msg), 1u);
  EXPECT_TRUE(nvsd_.Calls().empty());
}

TEST_F(NvsdService, RefusedMessagesPrintNothingAndTheServiceServesOn) {
  using Change = std::function<void(xpc::Dictionary&, const std::string& base)>;
  auto info = [](const std::string& text) {
    return Change([=](xpc::Dictionary& d, const std::string& base) { d.SetString("prnFileInfo", text + base); });
  };
  const std::string nine = "JobNumber=7,PageNum=2,a,b,PaperWid=288,PaperHei=432,PictureVal=3,PictureV2=4,";
  const std::vector<std::pair<const char*, Change>> cases = {
      {"prnFileInfo missing", [](xpc::Dictionary& d, const std::string&) { d.Remove("prnFileInfo"); }},
      {"DeviceURI missing", [](xpc::Dictionary& d, const std::string&) { d.Remove("DeviceURI"); }},
      {"cupsOption missing", [](xpc::Dictionary& d, const std::string&) { d.Remove("cupsOption"); }},
      {"prnFileInfo a u64", [](xpc::Dictionary& d, const std::string&) { d.SetU64("prnFileInfo", 1); }},
      {"DeviceURI a u64", [](xpc::Dictionary& d, const std::string&) { d.SetU64("DeviceURI", 1); }},
      {"cupsOption a u64", [](xpc::Dictionary& d, const std::string&) { d.SetU64("cupsOption", 1); }},
      {"page 2 missing", [](xpc::Dictionary&, const std::string& base) { fs::remove(base + "2.raw"); }},
      {"page 1 empty",
       [](xpc::Dictionary&, const std::string& base) { std::ofstream(base + "1.raw", std::ios::trunc); }},
      {"page 2 a link",
       [](xpc::Dictionary&, const std::string& base) {
         fs::rename(base + "2.raw", base + "real.raw");
         fs::create_symlink(base + "real.raw", base + "2.raw");
       }},
      {"page 1 a folder",
       [](xpc::Dictionary&, const std::string& base) {
         fs::remove(base + "1.raw");
         fs::create_directory(base + "1.raw");
       }},
      {"fewer than nine fields", info("JobNumber=7,PageNum=2,a,b,PaperWid=288,PaperHei=432,")},
      {"field shorter than its label", info("JobNumber=7,PageNum=2,a,b,PaperWid=288,PaperHei=432,PictureVal=3,"
                                            "PictureV2=4,Res=600,")},
      {"value that does not convert", info(nine + "ResolutionVal=6OO,")},
      {"value past 32 bits", info("JobNumber=4294967297," + nine.substr(12) + "ResolutionVal=600,")},
      {"page count 0", info("JobNumber=7,PageNum=0," + nine.substr(22) + "ResolutionVal=600,")},
      {"no slash",
       [&](xpc::Dictionary& d, const std::string&) { d.SetString("prnFileInfo", nine + "ResolutionVal=600,x"); }},
      {"over 1023 characters",
       [&](xpc::Dictionary& d, const std::string& base) {
         d.SetString("prnFileInfo", nine + "ResolutionVal=600," + std::string(1000, 'x') + "," + base);
       }},
      {"parent folder in the base path",
       [&](xpc::Dictionary& d, const std::string& base) {
         d.SetString("prnFileInfo", nine + "ResolutionVal=600," + base.substr(0, base.rfind('/')) +
                                        "/../spool/job_");
       }},
      {"sizes not positive after the margins",
       [](xpc::Dictionary& d, const std::string&) { d.SetString("NVSFullBleedMargin", "600"); }},
      {"margin not a decimal", [](xpc::Dictionary& d, const std::string&) { d.SetString("NVSFullBleedMargin", "1e1"); }},
      {"paper type without -",
       [](xpc::Dictionary& d, const std::string&) { d.SetString("cupsOption", "NVSPaperType=35"); }},
      {"paper type over 31 characters",
       [](xpc::Dictionary& d, const std::string&) {
         d.SetString("cupsOption", "NVSPaperType=" + std::string(20, '3') + "-" + std::string(11, '5'));
       }},
      {"paper type not two integers",
       [](xpc::Dictionary& d, const std::string&) { d.SetString("cupsOption", "NVSPaperType=3-x"); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    nvsd_.ClearCalls();
    std::string base = nvsd_.WritePages(sizes_);
    xpc::Dictionary msg = UsualMessage(base);
    change(msg, base);
    std::size_t logBefore = nvsd_.Log().size();
    xpc::Result r = nvsd_.Send(msg);
    ASSERT_EQ(r.error, xpc::Error::kNone);
    std::uint64_t result = 0;
    EXPECT_TRUE(r.reply.GetU64("result", &result));
    EXPECT_EQ(result, 1u);
    EXPECT_TRUE(nvsd_.Calls().empty()) << Join(nvsd_.Calls());
    EXPECT_NE(nvsd_.Log().find("nvsd: message refused: ", logBefore), std::string::npos)
        << "each refusal is logged with its reason";
    fs::remove_all(nvsd_.Spool());
    fs::create_directories(nvsd_.Spool());
  }
  nvsd_.ClearCalls();
  EXPECT_EQ(nvsd_.Result(UsualMessage(nvsd_.WritePages(sizes_))), 0u);
  EXPECT_TRUE(AnyPrint(nvsd_.Calls()));
}

TEST_F(NvsdService, TheClientLibraryMustBeAnAbsolutePlainPathToARegularFile) {
  const std::string lib = qx770::test::kRecordingLibrary;
  const std::string folder = lib.substr(0, lib.rfind('/'));
  // The same library without one entry point.
  fs::copy_file(std::string(QX770_BUILD_DIR) + "/lib/libvqs_recording_noserial.so",
                nvsd_.root().root() + folder + "/libnoserial.dylib");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"relative path", "[Library]\nPath=Libraries/libvqsrec.dylib\n"},
      {"a folder", "[Library]\nPath=" + folder + "\n"},
      {"only PathX", "[Library]\nPathX=" + lib + "\n"},
      {"Path in another section only", "[Library]\n[Other]\nPath=" + lib + "\n"},
      {"a .. part", "[Library]\nPath=" + folder + "/../Libraries/libvqsrec.dylib\n"},
      {"a . part", "[Library]\nPath=" + folder + "/./libvqsrec.dylib\n"},
      {"no such file", "[Library]\nPath=" + folder + "/missing.dylib\n"},
      {"not a library", "[Library]\nPath=/Library/Application Support/QUORVEX/QX770/ModulePath.INI\n"},
      {"an entry point missing", "[Library]\nPath=" + folder + "/libnoserial.dylib\n"},
  };
  for (const auto& [name, libraryPart] : cases) {
    SCOPED_TRACE(name);
    nvsd_.WriteModulePath(libraryPart, "exe=" + qx770::test::SelfExe());
    nvsd_.ClearCalls();
    EXPECT_EQ(nvsd_.Result(UsualMessage(nvsd_.WritePages(sizes_))), 1u);
    EXPECT_TRUE(nvsd_.Calls().empty());
  }
  nvsd_.WriteDefaultModulePath();
  EXPECT_EQ(nvsd_.Result(UsualMessage(nvsd_.WritePages(sizes_))), 0u);
}

TEST_F(NvsdService, APeerFailingTheRequirementIsClosedAndTheFilterIsServed) {
  ASSERT_EQ(nvsd_.Stop(), 0);
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath((qx770::test::BinDir() + "/qx770-filter").c_str(), real));
  nvsd_.WriteModulePath(std::string("[Library]\nPath=") + qx770::test::kRecordingLibrary + "\n",
                        std::string("exe=") + real);
  // The print server takes (removes) each page once printed: the filter
  // waits for that before it removes its folder.
  nvsd_.WriteScript(std::string(kTwoPrinters) + "take\n");
  ASSERT_TRUE(nvsd_.Start());

  xpc::Result r = nvsd_.Send(UsualMessage(nvsd_.WritePages(sizes_)));
  EXPECT_NE(r.error, xpc::Error::kNone);
  EXPECT_TRUE(nvsd_.WaitForLog("nvsd: peer refused (executable not allowed): pid " + std::to_string(::getpid())));
  EXPECT_TRUE(nvsd_.Calls().empty());

  // The filter copies its pages into a fresh spool folder and sends them.
  std::string src = nvsd_.root().root() + "/pages";
  fs::create_directories(src);
  std::ofstream(src + "/p1", std::ios::binary) << std::string(300, 'x');
  std::ofstream(src + "/p2", std::ios::binary) << std::string(400, 'y');
  std::string out;
  std::vector<std::string> args = {"--uri", qx770::test::kUsualUri, "--options", qx770::test::kUsualOptions,
                                   "--width", "288", "--height", "432", "--picture1", "3", "--picture2", "4",
                                   "--resolution", "600", "--copies", "3", "--job", "7", src + "/p1", src + "/p2"};
  if (::geteuid() != 0) args.insert(args.begin(), "--user-service");
  EXPECT_EQ(qx770::test::RunProgram(real, args, &out), 0);
  EXPECT_EQ(out, "result=0\n");
  std::vector<std::string> prints = qx770::test::PrintCalls(nvsd_.Calls());
  ASSERT_EQ(prints.size(), 2u);
  // "vqsStartPrintForDriver(1012,77,2,<size>,<spool folder>/job_<n>.raw,..."
  for (int page = 1; page <= 2; ++page) {
    const std::string& p = prints[page - 1];
    const std::string name = qx770::test::PrintedFile(p);
    EXPECT_EQ(fs::path(name).filename().string(), "job_" + std::to_string(page) + ".raw");
    EXPECT_EQ(fs::path(name).parent_path().parent_path().string(), nvsd_.root().root() + "/var/spool/qx770");
    EXPECT_NE(p.find(page == 1 ? ",300," : ",400,"), std::string::npos) << p;
    // The copies of each page, never the job number, are the print's first
    // value; the server removes the page once printed.
    EXPECT_NE(p.find(".raw,1,pic,0,3,"), std::string::npos) << p;
    EXPECT_EQ(qx770::test::ReadFile(nvsd_.root().root() + "/rec/printed/" + std::to_string(page) + ".raw"),
              std::string(page == 1 ? 300 : 400, page == 1 ? 'x' : 'y'));
  }
  // Nothing of the job is left in the spool.
  EXPECT_FALSE(fs::exists(fs::path(qx770::test::PrintedFile(prints[0])).parent_path()));
}

TEST_F(NvsdService, AMalformedFrameEndsOnlyItsConnection) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = nvsd_.root().root() + "/var/run/xpc/" + qx770::test::kNvsdService;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const unsigned char garbage[] = {12, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7};
  ASSERT_EQ(::write(fd, garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
  timeval tv{kTestWait / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "closed without a reply";
  ::close(fd);
  EXPECT_TRUE(nvsd_.WaitForLog("nvsd: sPeerEventHandler() received error event"));
  EXPECT_EQ(nvsd_.Result(UsualMessage(nvsd_.WritePages(sizes_))), 0u);
}

TEST_F(NvsdService, TwoClientsAtOnceAreBothAnsweredOneOrderAfterTheOther) {
  // Slow calls widen the window in which two orders could interleave.
  nvsd_.WriteScript(std::string(kTwoPrinters) + "delay vqsStartOrder 150\ndelay vqsStartPrintForDriver 50\n");
  fs::create_directories(nvsd_.Spool());
  std::string a = nvsd_.Spool() + "/a_", b = nvsd_.Spool() + "/b_";
  for (const auto& base : {a, b})
    for (int page = 1; page <= 2; ++page) std::ofstream(base + std::to_string(page) + ".raw") << "page";
  std::uint64_t ra = 99, rb = 99;
  std::thread ta([&] { ra = nvsd_.Result(UsualMessage(a)); });
  std::thread tb([&] { rb = nvsd_.Result(UsualMessage(b)); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, 0u);
  EXPECT_EQ(rb, 0u);
  // Two blocks from vqsOpenSdk to vqsCloseSdk, each printing one message's pages.
  std::vector<std::string> calls = nvsd_.Calls();
  std::vector<std::string> bases;
  bool open = false;
  int blocks = 0;
  for (const auto& c : calls) {
    if (c == "vqsOpenSdk()") {
      EXPECT_FALSE(open) << "a second order began inside the first:\n" << Join(calls);
      open = true;
      ++blocks;
      bases.clear();
    } else if (c == "vqsCloseSdk()") {
      open = false;
      ASSERT_EQ(bases.size(), 2u);
      EXPECT_EQ(bases[0], bases[1]) << Join(calls);
    } else if (c.rfind("vqsStartPrintForDriver", 0) == 0) {
      EXPECT_TRUE(open);
      std::size_t at = c.find(nvsd_.Spool());
      bases.push_back(c.substr(at, nvsd_.Spool().size() + 3));
    }
  }
  EXPECT_EQ(blocks, 2);
}

TEST_F(NvsdService, APeerGoneBeforeItsReplyIsLogged) {
  nvsd_.WriteScript(std::string(kTwoPrinters) + "delay vqsOpenSdk 300\n");
  auto conn = xpc::Connect(qx770::test::kNvsdService, false);
  conn->Resume();
  conn->SendWithReply(UsualMessage(nvsd_.WritePages(sizes_)), nullptr, nullptr);
  conn->Cancel();
  EXPECT_TRUE(nvsd_.WaitForLog("gone before the reply (result 0)")) << nvsd_.Log();
  EXPECT_TRUE(AnyPrint(nvsd_.Calls()));
  EXPECT_EQ(nvsd_.Result(UsualMessage(nvsd_.WritePages(sizes_))), 0u);
}

TEST(NvsdLifecycle, StartsOnlyWithARequirementAndAloneAndEndsOnASignal) {
  NvsdProcess nvsd;
  // Without a usable requirement nvsd does not serve.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty requirement", ""},
      {"a user by name", "uid=lp"},
      {"relative exe", "exe=qx770-filter"},
  };
  for (const auto& [name, req] : bad) {
    SCOPED_TRACE(name);
    nvsd.WriteModulePath("[Library]\nPath=/x\n", req);
    qx770::test::ChildProcess p(qx770::test::BinDir() + "/nvsd", {}, nvsd.LogFile());
    EXPECT_EQ(p.Wait(kTestWait), 1);
  }
  fs::remove(nvsd.root().InstallDir() + "/ModulePath.INI");
  {
    qx770::test::ChildProcess p(qx770::test::BinDir() + "/nvsd", {}, nvsd.LogFile());
    EXPECT_EQ(p.Wait(kTestWait), 1);
  }
  EXPECT_NE(nvsd.Log().find("no peer requirement"), std::string::npos);

  nvsd.WriteDefaultModulePath();
  ASSERT_TRUE(nvsd.Start());
  EXPECT_EQ(nvsd.RunSecond(), 1) << "a second nvsd on one root";
  EXPECT_NE(nvsd.Log().find("already serves"), std::string::npos);
  std::string socket = nvsd.root().root() + "/var/run/xpc/" + qx770::test::kNvsdService;
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  EXPECT_EQ(nvsd.Stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket goes with nvsd";
  ASSERT_TRUE(nvsd.Start());
  EXPECT_EQ(nvsd.Stop(SIGINT), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(NvsdInstallation, TheInstalledFilterIsTheInstalledServicesPeer) {
  qx770::test::TempRoot root(true);
  const std::string inst = root.InstallDir();
  std::string libraryPath, requirement;
  ASSERT_TRUE(GetIniString((inst + "/ModulePath.INI").c_str(), "Library", "Path", "", &libraryPath));
  EXPECT_EQ(libraryPath, "/Library/Application Support/QUORVEX/QX770/Libraries/libvqs.dylib");
  ASSERT_TRUE(GetIniString((inst + "/ModulePath.INI").c_str(), "Peer", "Requirement", "", &requirement));
  // The raster filter only renders pages for the backend: it is no peer.
  EXPECT_EQ(requirement, "exe=" + inst + "/bin/qx770-filter;exe=" + root.root() + "/usr/lib/cups/backend/QX770usb");
  // The printing system's programs of a QX770 queue: the raster filter, and the
  // backend, which the scheduler runs as root only when neither group nor
  // others may run it.
  EXPECT_TRUE(fs::is_regular_file(root.root() + "/usr/lib/cups/filter/rastertoqx770"));
  EXPECT_EQ(fs::status(root.root() + "/usr/lib/cups/backend/QX770usb").permissions(), fs::perms::owner_all);

  // With a client library in place (the recording one here), the installed
  // filter prints through the installed service.
  std::string rec = root.root() + "/rec";
  fs::create_directories(rec);
  ::setenv("QX770_VQS_RECORDING", rec.c_str(), 1);
  std::ofstream(rec + "/script") << kTwoPrinters << "take\n";
  fs::copy_file(std::string(QX770_BUILD_DIR) + "/lib/libvqs_recording.so", root.root() + libraryPath,
                fs::copy_options::overwrite_existing);
  std::string log = root.root() + "/nvsd.log";
  qx770::test::ChildProcess nvsd(inst + "/bin/nvsd", {}, log);
  nsdk::clk::Millis end = nsdk::clk::Now() + kTestWait;
  while (qx770::test::ReadFile(log).find("nvsd: serving") == std::string::npos && nsdk::clk::Now() < end)
    nsdk::clk::SleepMs(10);
  std::string page = root.root() + "/page.raw";
  std::ofstream(page) << "page";
  std::string out;
  std::vector<std::string> args = {"--uri", qx770::test::kUsualUri, "--width", "288", "--height", "432",
                                   "--picture1", "3", "--picture2", "4", "--resolution", "600", page};
  if (::geteuid() != 0) args.insert(args.begin(), "--user-service");
  EXPECT_EQ(qx770::test::RunProgram(inst + "/bin/qx770-filter", args, &out), 0) << qx770::test::ReadFile(log);
  EXPECT_EQ(out, "result=0\n");
  EXPECT_NE(qx770::test::ReadFile(rec + "/calls").find("vqsStartPrintForDriver(1012,"), std::string::npos);
  ::kill(nvsd.pid(), SIGTERM);
  EXPECT_EQ(nvsd.Wait(kTestWait), 0);
  ::unsetenv("QX770_VQS_RECORDING");
}

}  // namespace

namespace QX770_UNITY_ID {

// nvsd serves the filter user (here nobody, as the scheduler's configuration
// names it) with that user's rights only: every page it is told of is taken
// as that user could, below the spool folder, through folders that are not
// links, as that user's own regular files; the print process runs as that
// user, so nothing of root's or of another user's is printed or removed.
// nvsd's root made ready for nobody as the scheduler's filter user: the
// root reachable, the scheduler's configuration naming the user, the
// recording library's folder writable for it.
::testing::AssertionResult ServeNobody(const NvsdProcess& nvsd) {
  const std::string root = nvsd.root().root();
  if (::chmod(root.c_str(), 0755) != 0) return ::testing::AssertionFailure() << "chmod " << root;
  fs::create_directories(root + "/etc/cups");
  std::ofstream(root + "/etc/cups/cups-files.conf") << "User nobody\nGroup nogroup\n";
  if (::chmod((root + "/rec").c_str(), 0777) != 0) return ::testing::AssertionFailure() << "chmod " << root << "/rec";
  return ::testing::AssertionSuccess();
}

TEST(NvsdFilterUser, PagesAreTakenOnlyAsTheFilterUserCould) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's peer needs root";
  constexpr uid_t kNobody = 65534, kOther = 7;
  NvsdProcess nvsd;
  const std::string root = nvsd.root().root();
  ASSERT_TRUE(ServeNobody(nvsd));
  const std::string spool = root + "/var/spool/qx770";
  auto page = [](const std::string& path, uid_t owner, mode_t mode) {
    std::ofstream(path) << "page bytes";
    return qx770::test::SetOwnerAndMode(path, owner, owner, mode);
  };
  // Root's job with its secret page, another user's readable page, the
  // user's own job (with root's page, a link and its own pages in it), a
  // folder link to the other user's job and the user's pages outside the
  // spool.
  ASSERT_TRUE(qx770::test::MakeOwnedFolder(spool + "/rootjob", 0700, 0));
  ASSERT_TRUE(page(spool + "/rootjob/secret_1.raw", 0, 0600));
  ASSERT_TRUE(qx770::test::MakeOwnedFolder(spool + "/job.lp", 0755, kOther));
  ASSERT_TRUE(page(spool + "/job.lp/job_1.raw", kOther, 0644));
  ASSERT_TRUE(qx770::test::MakeOwnedFolder(spool + "/job.nobody", 0700, kNobody));
  ASSERT_TRUE(page(spool + "/job.nobody/root_1.raw", 0, 0644));
  fs::create_symlink(spool + "/job.lp/job_1.raw", spool + "/job.nobody/link_1.raw");
  fs::create_symlink(spool + "/job.lp", spool + "/job.linked");
  ASSERT_TRUE(qx770::test::MakeOwnedFolder(root + "/outside", 0755, kNobody));
  ASSERT_TRUE(page(root + "/outside/job_1.raw", kNobody, 0600));
  for (int n : {1, 2}) ASSERT_TRUE(page(spool + "/job.nobody/job_" + std::to_string(n) + ".raw", kNobody, 0600));
  // Every conversion fails: nvsd then removes the page it was told of.
  nvsd.WriteScript(std::string(kTwoPrinters) + "result vqsConvertPictureSizeForDriver 0 5\n");
  ASSERT_TRUE(nvsd.Start()) << nvsd.Log();
  EXPECT_NE(nvsd.Log().find("nvsd: peers: the filter user nobody (uid 65534) and root"), std::string::npos);

  struct Case {
    const char* name;
    std::string base;
    std::string kept;  // a file that must still be there afterwards
    const char* why;   // in nvsd's log
  };
  const std::vector<Case> cases = {
      {"root's secret in root's folder", spool + "/rootjob/secret_", spool + "/rootjob/secret_1.raw",
       "not readable by uid 65534"},
      {"another user's page", spool + "/job.lp/job_", spool + "/job.lp/job_1.raw", "not owned by uid 65534"},
      {"root's page in the user's own folder", spool + "/job.nobody/root_", spool + "/job.nobody/root_1.raw",
       "not owned by uid 65534"},
      {"a page that is a link", spool + "/job.nobody/link_", spool + "/job.lp/job_1.raw", "a link"},
      {"a folder that is a link", spool + "/job.linked/job_", spool + "/job.lp/job_1.raw", "page folder refused"},
      {"the user's pages outside the spool", root + "/outside/job_", root + "/outside/job_1.raw",
       "not below the spool folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nvsd.ClearCalls();
    std::size_t logBefore = nvsd.Log().size();
    xpc::Dictionary msg = UsualMessage(c.base);
    msg.SetString("prnFileInfo", "JobNumber=7,PageNum=1,a,b,PaperWid=288,PaperHei=432,PictureVal=3,PictureV2=4,"
                                 "ResolutionVal=0," + c.base);
    EXPECT_EQ(nvsd.ResultAs(kNobody, msg), 1u) << nvsd.Log();
    EXPECT_TRUE(nvsd.Calls().empty()) << Join(nvsd.Calls());
    EXPECT_NE(nvsd.Log().find(c.why, logBefore), std::string::npos) << nvsd.Log().substr(logBefore);
    EXPECT_TRUE(fs::exists(c.kept));
  }
  EXPECT_EQ(qx770::test::ReadFile(spool + "/rootjob/secret_1.raw"), "page bytes");

  // The user's own pages: the order is made by a process of that user, and
  // the page whose conversion failed is removed as that user.
  nvsd.ClearCalls();
  EXPECT_EQ(nvsd.ResultAs(kNobody, UsualMessage(spool + "/job.nobody/job_")), 5u) << nvsd.Log();
  EXPECT_EQ(qx770::test::ReadFile(root + "/rec/users"), "65534\n");
  EXPECT_FALSE(fs::exists(spool + "/job.nobody/job_1.raw"));
  EXPECT_FALSE(fs::exists(spool + "/job.nobody/job_2.raw"));
  EXPECT_TRUE(fs::exists(spool + "/job.nobody/root_1.raw"));
}

// A filter user the configuration names by a user id out of range (4294967296
// was once cut to 0, root's) or by a name no user has is no user: nvsd says
// so and serves root alone, never the user the number was cut to.
TEST(NvsdFilterUser, AUserIdOutOfRangeOrAnUnknownNameServesOnlyRoot) {
  constexpr uid_t kNobody = 65534;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"4294967296", "nvsd: the filter user 4294967296 is not a user id from 0 to 4294967294: only root is served"},
      {"no-such-user-here", "nvsd: the filter user no-such-user-here does not exist: only root is served"},
  };
  for (const auto& [user, says] : cases) {
    SCOPED_TRACE(user);
    NvsdProcess nvsd;
    ASSERT_TRUE(ServeNobody(nvsd));
    std::ofstream(nvsd.root().root() + "/etc/cups/cups-files.conf", std::ios::trunc) << "User " << user << "\n";
    ASSERT_TRUE(nvsd.Start()) << nvsd.Log();
    EXPECT_NE(nvsd.Log().find(says), std::string::npos) << nvsd.Log();
    EXPECT_EQ(nvsd.Log().find("nvsd: peers: the filter user"), std::string::npos) << nvsd.Log();
    if (::geteuid() != 0) continue;
    EXPECT_EQ(nvsd.ResultAs(kNobody, UsualMessage(nvsd.WritePages({300}))), ~std::uint64_t{0}) << nvsd.Log();
    EXPECT_TRUE(nvsd.WaitForLog("nvsd: peer refused")) << nvsd.Log();
    EXPECT_TRUE(nvsd.Calls().empty());
  }
}

// A print queue's job is answered with the order its pages became, which
// its backend owns from then on: nvsd keeps nothing of it, and a question
// for a job's order (as backends once asked) is a message like any other,
// refused for what it lacks, naming no order.
TEST(NvsdJobOrders, AJobsReplyNamesItsOrderAndNvsdKeepsNothingOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the filter user's peer needs root";
  constexpr uid_t kNobody = 65534;
  NvsdProcess nvsd;
  const std::string root = nvsd.root().root();
  ASSERT_TRUE(ServeNobody(nvsd));
  const std::string folder = root + "/var/spool/qx770/job.nobody";
  ASSERT_TRUE(qx770::test::MakeOwnedFolder(folder, 0700, kNobody));
  for (int n : {1, 2}) {
    const std::string page = folder + "/job_" + std::to_string(n) + ".raw";
    std::ofstream(page) << "page bytes";
    ASSERT_TRUE(qx770::test::SetOwnerAndMode(page, kNobody, kNobody, 0600));
  }
  nvsd.WriteScript(kTwoPrinters);
  ASSERT_TRUE(nvsd.Start()) << nvsd.Log();
  // The filter user's job 41 of the queue whose URI names SN0002: printer 1
  // (handle 1012), order 77, its last print 2.
  xpc::Dictionary job = UsualMessage(folder + "/job_");
  job.SetString("prnFileInfo", "CopyCount=1,PageNum=2,JobNumber=41,Format=raw,PaperWid=288,PaperHei=432,"
                               "PictureVal=3,PictureV2=4,ResolutionVal=600," + folder + "/job_");
  std::optional<xpc::Dictionary> reply = nvsd.ReplyAs(kNobody, job);
  ASSERT_TRUE(reply.has_value()) << nvsd.Log();
  std::uint64_t result = 1, printer = 0, orderId = 0, printId = 0;
  EXPECT_TRUE(reply->GetU64("result", &result) && reply->GetU64("printer", &printer) &&
              reply->GetU64("orderId", &orderId) && reply->GetU64("printId", &printId));
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(printer, 1012u);
  EXPECT_EQ(orderId, 77u);
  EXPECT_EQ(printId, 2u);
  EXPECT_TRUE(nvsd.WaitForLog("nvsd: the message of uid 65534 became order 77"));
  for (uid_t uid : {uid_t{0}, kNobody}) {
    SCOPED_TRACE(uid);
    xpc::Dictionary question;
    question.SetU64("orderOfJob", 41);
    question.SetString("DeviceURI", qx770::test::kUsualUri);
    reply = nvsd.ReplyAs(uid, question);
    ASSERT_TRUE(reply.has_value()) << nvsd.Log();
    EXPECT_TRUE(reply->GetU64("result", &result));
    EXPECT_EQ(result, 1u);
    EXPECT_FALSE(reply->Has("orderId"));
  }
  EXPECT_TRUE(nvsd.WaitForLog("prnFileInfo missing"));
}

}  // namespace
