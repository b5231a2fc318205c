// The client library, loaded by dlopen from the installation tree, on the
// print road with a stand-in job thread and USB side.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "CPrinterOpenInformation.h"
#include "elf_symbols.h"
#include "small_print_request.h"
#include "standin_fixture.h"
#include "vqs.hpp"
#include "vqs_loader.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

class Library : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    ASSERT_TRUE(lib_.Load(root_.InstallDir() + "/Libraries/libvqs.dylib")) << lib_.error;
  }
  void TearDown() override {
    lib_.Unload();
    StandIn::TearDown();
  }
  void Register(unsigned int printerNo, const std::string& serial) {
    ASSERT_TRUE(store_.SetPrinterId(printerNo, printerNo));
    ASSERT_TRUE(store_.SetPrinterName(printerNo, serial.c_str()));
  }
  // The next completion notice of the handle.
  VQS_NtCmplt NextCmplt(std::uint32_t h) {
    VQS_NtCmplt c{};
    auto n = std::make_unique<VQS_Notice>();
    for (;;) {
      int rc = lib_.WaitNotice(h, kStandInWaitMs, n.get());
      EXPECT_EQ(rc, VQS_OK);
      if (rc != VQS_OK) return c;
      if (n->code == VQS_NT_CMPLT) break;
    }
    EXPECT_EQ(n->length, sizeof c);
    std::memcpy(&c, n->body, sizeof c);
    return c;
  }
  VqsLibrary lib_;
};

TEST(LibraryFile, ExportsOnlyItsCalls) {
  TempRoot root(true);
  std::set<std::string> exported = ExportedSymbols(root.InstallDir() + "/Libraries/libvqs.dylib");
  const std::set<std::string> calls = {
      "vqsOpenSdk", "vqsCloseSdk", "vqsSetTimeout", "vqsGetLastReply", "vqsGetRegistPrinterList", "vqsGetPrinterInfo",
      "vqsOpenPrinter", "vqsClosePrinter", "vqsCheckClose", "vqsCheckOrder", "vqsStartOrder", "vqsEndOrder",
      "vqsStartPrint", "vqsGetPrintStatus", "vqsChangePriority", "vqsSortRequest", "vqsPreparePrint",
      "vqsWaitNotice", "vqsWaitOrder", "vqsOpenPrinterForDriver", "vqsClosePrinterForDriver", "vqsGetPrinerSerialNo",
      "vqsConvertPictureSizeForDriver", "vqsStartPrintForDriver", "vqsClearEvent", "vqsCancel", "vqsPrintControl",
      "vqsSetDate", "vqsGetDate", "vqsSetPaperLeft", "vqsSetDetail", "vqsStartMaintenanceMode",
      "vqsEndMaintenanceMode", "vqsStartMaintenance", "vqsEndMaintenance", "vqsSendPjlCommand", "vqsSendPjlFile",
      "vqsSendPrinterCommand", "vqsGetPrinterHold", "vqsGetPrinterHosts", "vqsGetDroppedFrames",
      "vqsGetClosedConnections", "vqsFollowOrder", "vqsFollowOrderAway"};
  EXPECT_EQ(exported, calls);
}

// The library leaves nothing of its own code in the logging core that the
// whole process shares: a host that sets up its log only after it unloaded
// the library (as the print-path service may) logs as usual.
TEST(LibraryFile, AHostLogsAfterUnloadingIt) {
  TempRoot root(true);
  const std::string logs = root.root() + "/host-log";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ChildProcess host(BinDir() + "/vqs_unload_host", {root.InstallDir() + "/Libraries/libvqs.dylib", logs});
  ASSERT_EQ(host.Wait(kStandInWaitMs), 0) << host.Stderr();
  std::string written;
  if (DIR* d = ::opendir(logs.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') written += ReadFile(logs + "/" + e->d_name);
    ::closedir(d);
  }
  EXPECT_NE(written.find(",info,"), std::string::npos) << written;
  EXPECT_NE(written.find("host record after the unload"), std::string::npos) << written;
}

TEST_F(Library, OrderOfThreeCopiesToItsEnd) {
  StartPrinter(1);
  Register(1, "QX770SIM0001");
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  std::uint32_t size = 0;
  ASSERT_EQ(lib_.GetRegistPrinterList(nullptr, &size), VQS_OK);
  ASSERT_EQ(size, sizeof(VQS_RegistPrinter));
  VQS_RegistPrinter entry{};
  ASSERT_EQ(lib_.GetRegistPrinterList(&entry, &size), VQS_OK);
  EXPECT_EQ(entry.printerNo, 1u);
  EXPECT_STREQ(entry.serial, "QX770SIM0001");
  EXPECT_EQ(entry.unitState, VQS_UNIT_IDLE_OK);

  std::uint32_t h = 0, orderId = 0, printId = 0;
  ASSERT_EQ(lib_.OpenPrinter(1, &h), VQS_OK);
  EXPECT_EQ(h, 1u);
  EXPECT_EQ(lib_.CheckOrder(h), 0);
  ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
  EXPECT_EQ(orderId, 1u);
  EXPECT_EQ(lib_.CheckClose(h), 1);  // an order is open
  VQS_PrintRequest request = SmallPrintRequest(orderId, "/images/a.raw", 3);
  std::uint16_t code = 0;
  std::uint32_t len = 0;
  auto print = std::async(std::launch::async, [&] {
    int rc = lib_.StartPrint(h, &request, &printId);
    unsigned char body[16];
    len = sizeof body;
    lib_.GetLastReply(&code, body, &len);  // the last reply of this thread
    return rc;
  });
  Frame job;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNREQ, job));
  EXPECT_EQ(U32At(job.body, 0), h);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(job.body.data()) + 24), "/images/a.raw");
  JobAnswer(job, 0);
  ASSERT_EQ(print.get(), VQS_OK);
  EXPECT_EQ(printId, 1u);
  EXPECT_EQ(code, MCD_MAIN_RS_PRNREQ);
  EXPECT_EQ(len, 12u);
  std::uint32_t state = 0;
  EXPECT_EQ(lib_.GetPrintStatus(h, printId, &state), VQS_OK);
  EXPECT_EQ(state, 2u);

  Print p{h, orderId, printId};
  for (int i = 0; i < 3; ++i) UsbCmplt(p);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NextCmplt(h).result, VQS_RESULT_SENT);
  ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
  for (int i = 0; i < 3; ++i) JobCmplt(p, 0, 3);
  for (int i = 0; i < 3; ++i) {
    VQS_NtCmplt c = NextCmplt(h);
    EXPECT_EQ(c.kind, VQS_CMPLT_COPY);
    EXPECT_EQ(c.id, printId);
    EXPECT_EQ(c.result, VQS_RESULT_PRINTED);
  }
  VQS_NtCmplt done = NextCmplt(h);
  EXPECT_EQ(done.kind, VQS_CMPLT_ORDER);
  EXPECT_EQ(done.id, orderId);
  EXPECT_EQ(done.result, VQS_RESULT_PRINTED);
  EXPECT_EQ(lib_.CheckClose(h), 0);
  EXPECT_EQ(lib_.ClosePrinter(h, 0), VQS_OK);
  EXPECT_EQ(HostPorts(1, 1), 0u);
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

// Waiting for an order: its copies counted by result, its own completion
// ends the wait; the time-out and bad arguments; an event stays for the
// notice wait.
TEST_F(Library, WaitingForAnOrderCountsItsCopiesAndLeavesOtherNotices) {
  StartPrinter(1);
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  std::uint32_t h = 0, orderId = 0, printId = 0;
  ASSERT_EQ(lib_.OpenPrinter(1, &h), VQS_OK);
  Internal(MCD_JOB_NT_MISMATCTH, U32s({h, 1, 2}));  // an event for the host
  ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);
  VQS_PrintRequest request{};
  std::strcpy(request.imageFileName, "/images/a.raw");
  request.orderId = orderId;
  request.imageSourceType = 2;
  request.copies = 3;
  auto print = std::async(std::launch::async, [&] { return lib_.StartPrint(h, &request, &printId); });
  Frame job;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNREQ, job));
  JobAnswer(job, 0);
  ASSERT_EQ(print.get(), VQS_OK);
  ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);

  VQS_OrderProgress progress{};
  EXPECT_EQ(lib_.WaitOrder(h, orderId, 0, nullptr), VQS_E_BAD_ARGUMENT);
  EXPECT_EQ(lib_.WaitOrder(h + 1, orderId, 0, &progress), VQS_E_UNKNOWN_HANDLE);
  EXPECT_EQ(lib_.WaitOrder(h, orderId, 100, &progress), VQS_E_TIMEOUT);
  Print p{h, orderId, printId};
  for (int i = 0; i < 3; ++i) UsbCmplt(p);
  JobCmplt(p, 0, 3);  // printed
  // Seen so far is kept: a second wait adds what comes after.
  ASSERT_TRUE(WaitUntil([&] {
    lib_.WaitOrder(h, orderId, 50, &progress);
    return progress.sent == 3 && progress.printed == 1;
  }, kStandInWaitMs));
  EXPECT_EQ(progress.ended, 0u);
  JobCmplt(p, 1, 3);  // cancelled
  JobCmplt(p, 2, 3);  // ended by an error
  ASSERT_EQ(lib_.WaitOrder(h, orderId, kStandInWaitMs, &progress), VQS_OK);
  EXPECT_EQ(progress.sent, 3u);
  EXPECT_EQ(progress.printed, 1u);
  EXPECT_EQ(progress.cancelled, 1u);
  EXPECT_EQ(progress.failed, 1u);
  EXPECT_EQ(progress.ended, 1u);
  EXPECT_EQ(progress.result, VQS_RESULT_CANCELLED);
  EXPECT_EQ(lib_.WaitOrder(h, orderId, 0, &progress), VQS_OK);  // ended stays ended
  auto n = std::make_unique<VQS_Notice>();
  ASSERT_EQ(lib_.WaitNotice(h, kStandInWaitMs, n.get()), VQS_OK);
  EXPECT_EQ(n->code, VQS_NT_EVENT);
  EXPECT_EQ(lib_.WaitNotice(h, 100, n.get()), VQS_E_TIMEOUT);  // the completions were taken
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

TEST_F(Library, DriverPageFittedToTheRoll) {
  StartPrinter(2);
  Register(2, "QX770SIM0002");
  VQSSTR_PaperInfo paper{};
  paper.paperWidth = 1520;
  ASSERT_TRUE(store_.SetPaperInfo(2, &paper));
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  std::uint32_t h = 0, orderId = 0, printId = 0;
  ASSERT_EQ(lib_.OpenPrinterForDriver(2, &h, 0, 0), VQS_OK);
  char serial[65] = {};
  ASSERT_EQ(lib_.GetPrinerSerialNo(h, serial), VQS_OK);
  EXPECT_STREQ(serial, "QX770SIM0002");
  ASSERT_EQ(lib_.StartOrder(h, &orderId, 0), VQS_OK);

  // A 4 x 6 inch page (1020 x 1520 tenths of a mm) at 300 dpi on a 152 mm
  // roll: its length goes across the roll.
  VQS_Picture picture{};
  ASSERT_EQ(lib_.ConvertPictureSizeForDriver(h, 1520, 1020, 1, 1, 300, VQS_Margins{17, 17, 17, 17}, &picture), VQS_OK);
  EXPECT_EQ(picture.magic, VQS_PICTURE_MAGIC);
  EXPECT_EQ(picture.imageAngle, 2u);
  EXPECT_EQ(picture.rollWidth, 1520u);
  EXPECT_EQ(picture.pixelWidth, 1205);
  EXPECT_EQ(picture.pixelHeight, 1795);
  EXPECT_EQ(picture.borderLeft, 0u);  // borderless
  picture.pixelWidth = 40;
  picture.pixelHeight = 30;
  std::string page = root_.root() + "/page1.raw";
  {
    std::ofstream f(page, std::ios::binary);
    f << std::string(40 * 30 * 3 - 1, 'x');  // one byte short
  }
  EXPECT_EQ(lib_.StartPrintForDriver(h, orderId, 2, 40 * 30 * 3 - 1, page.c_str(), 0, &picture, 0, 1, 1, 2, 0, 1, 1, 1,
                                     nullptr, 1, &printId, nullptr, 2, 2, 1, 1, 2),
            VQS_E_PAGE_FILE);
  Frame job;
  EXPECT_FALSE(JobTakeCode(MCD_JOB_RQ_PRNREQ, job, 300));
  {
    std::ofstream f(page, std::ios::binary);
    f << std::string(40 * 30 * 3, 'x');
  }
  auto print = std::async(std::launch::async, [&] {
    return lib_.StartPrintForDriver(h, orderId, 2, 40 * 30 * 3, page.c_str(), 0, &picture, 0, 1, 1, 2, 0, 1, 1, 1,
                                    nullptr, 1, &printId, nullptr, 2, 2, 1, 1, 2);
  });
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNREQ, job));
  // Job-thread offsets: request offset + 8 up to the remove flag, + 4 after it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(job.body.data()) + 24), page);
  EXPECT_EQ(U32At(job.body, 20), 40u * 30u * 3u);  // the file's size
  EXPECT_EQ(U32At(job.body, 320), 40u);             // imageWidthPixel
  EXPECT_EQ(U32At(job.body, 316), 30u);             // imageFeedPixel
  EXPECT_EQ(U32At(job.body, 344), 300u);            // dpi
  EXPECT_EQ(U32At(job.body, 352), 1u);              // copies
  EXPECT_EQ(U32At(job.body, 360), 1u);              // paper type
  EXPECT_EQ(U32At(job.body, 364), 2u);              // turned
  EXPECT_EQ(U32At(job.body, 424), 1u);              // border: borderless layout
  EXPECT_EQ(U32At(job.body, 428), 1u);              // driver print
  EXPECT_EQ(U32At(job.body, 440), 2u);              // bleed: keep the size
  JobAnswer(job, 0);
  ASSERT_EQ(print.get(), VQS_OK);
  EXPECT_NE(printId, 0u);
  // The order ends; the driver's close is accepted while its print goes on.
  ASSERT_EQ(lib_.EndOrder(h, orderId), VQS_OK);
  EXPECT_EQ(lib_.ClosePrinterForDriver(h), VQS_OK);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    COpenHostInformation* host = main_->PrnOpenInfo()[1].GetOpenHostInfo(0);
    EXPECT_TRUE(host->GetCloseFlag());
    EXPECT_EQ(host->GetOrderInfoCount(), 1u);
  }
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

TEST_F(Library, SerialIsCutToSixtyFourCharacters) {
  StartPrinter(1);
  Register(1, std::string(70, 'S'));
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  std::uint32_t h = 0;
  ASSERT_EQ(lib_.OpenPrinterForDriver(1, &h, 0, 0), VQS_OK);
  char serial[65];
  std::memset(serial, 'z', sizeof serial);
  ASSERT_EQ(lib_.GetPrinerSerialNo(h, serial), VQS_OK);
  EXPECT_EQ(std::string(serial), std::string(64, 'S'));
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

TEST_F(Library, NoticesAreKeptPerHandle) {
  StartPrinter(1);
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  std::uint32_t a = 0, b = 0;
  ASSERT_EQ(lib_.OpenPrinter(1, &a), VQS_OK);
  ASSERT_EQ(lib_.OpenPrinter(1, &b), VQS_OK);
  ASSERT_NE(a, b);
  Internal(MCD_JOB_NT_MISMATCTH, U32s({a, 1, 2}));  // one event for every open host
  auto n = std::make_unique<VQS_Notice>();
  ASSERT_EQ(lib_.WaitNotice(b, kStandInWaitMs, n.get()), VQS_OK);
  EXPECT_EQ(n->code, VQS_NT_EVENT);
  EXPECT_EQ(n->hPrinter, b);
  ASSERT_EQ(lib_.WaitNotice(a, kStandInWaitMs, n.get()), VQS_OK);
  EXPECT_EQ(n->hPrinter, a);
  EXPECT_EQ(lib_.WaitNotice(0, 200, n.get()), VQS_E_TIMEOUT);
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

TEST_F(Library, RefusalsAndTheLibrarysOwnErrors) {
  StartPrinter(1);
  std::uint32_t h = 0, id = 0;
  EXPECT_EQ(lib_.OpenPrinter(1, &h), VQS_E_NOT_OPEN);
  EXPECT_EQ(lib_.CloseSdk(), VQS_E_NOT_OPEN);
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  std::uint16_t code;
  EXPECT_EQ(lib_.GetLastReply(&code, nullptr, nullptr), VQS_E_NO_REPLY);
  EXPECT_EQ(lib_.OpenPrinter(0, &h), VQS_E_BAD_ARGUMENT);
  EXPECT_EQ(lib_.OpenPrinter(17, &h), VQS_E_BAD_ARGUMENT);
  EXPECT_EQ(lib_.OpenPrinter(1, nullptr), VQS_E_BAD_ARGUMENT);
  EXPECT_EQ(lib_.StartOrder(0x7, &id, 0), VQS_E_UNKNOWN_HANDLE);
  EXPECT_EQ(lib_.GetRegistPrinterList(nullptr, nullptr), VQS_E_BAD_ARGUMENT);
  ASSERT_EQ(lib_.OpenPrinter(1, &h), VQS_OK);
  EXPECT_EQ(lib_.StartOrder(h, nullptr, 0), VQS_E_BAD_ARGUMENT);
  // Copies beyond the print road's bound, 1 to 999, are the library's own
  // refusal (the server would answer 1 for a print of no order).
  for (std::uint32_t copies : {0u, 1000u, 9999u}) {
    VQS_PrintRequest request = SmallPrintRequest(5, "/images/a.raw", copies);
    std::uint32_t printId = 7;
    EXPECT_EQ(lib_.StartPrint(h, &request, &printId), VQS_E_BAD_ARGUMENT) << copies;
    EXPECT_EQ(printId, 0u);
  }
  // A list with room for fewer entries than there are gets whole entries.
  Register(1, "QX770SIM0001");
  Register(2, "QX770SIM0002");
  std::uint32_t size = 0;
  ASSERT_EQ(lib_.GetRegistPrinterList(nullptr, &size), VQS_OK);
  EXPECT_EQ(size, 2 * sizeof(VQS_RegistPrinter));
  VQS_RegistPrinter entries[2] = {};
  size = sizeof(VQS_RegistPrinter) + 100;
  ASSERT_EQ(lib_.GetRegistPrinterList(entries, &size), VQS_OK);
  EXPECT_EQ(size, sizeof(VQS_RegistPrinter));
  EXPECT_STREQ(entries[0].serial, "QX770SIM0001");
  EXPECT_EQ(entries[1].printerNo, 0u);
  // A refusal of the server is its result, with the reply to look at.
  SetUnitState(1, VQSINFO_SALLOFFLN);
  EXPECT_EQ(lib_.StartOrder(h, &id, 0), 1);
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(lib_.GetLastReply(&code, nullptr, nullptr), VQS_OK);
  EXPECT_EQ(code, MCD_MAIN_RS_STAORDER);
  // An order that is not the host's is refused.
  EXPECT_EQ(lib_.SortRequest(h, 5), 1);
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

TEST_F(Library, LastCloseGivesBackTheHandlesAndEndsItsThreads) {
  StartPrinter(1);
  int before = ThreadCount();
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);  // counted
  std::uint32_t a = 0, b = 0;
  ASSERT_EQ(lib_.OpenPrinter(1, &a), VQS_OK);
  ASSERT_EQ(lib_.OpenPrinter(1, &b), VQS_OK);
  ASSERT_EQ(lib_.CloseSdk(), VQS_OK);
  EXPECT_EQ(lib_.CheckClose(a), 0);  // still open
  ASSERT_EQ(lib_.CloseSdk(), VQS_OK);
  EXPECT_EQ(lib_.CheckClose(a), VQS_E_NOT_OPEN);
  {
    std::lock_guard<std::mutex> g(main_->PrnInfoMutex());
    for (unsigned int host = 1; host <= 2; ++host) {
      COpenHostInformation* slot = main_->PrnOpenInfo()[0].GetOpenHostInfo(host - 1);
      EXPECT_TRUE(slot->GetHostDllPort() == 0 || slot->GetCloseFlag()) << host;
    }
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; }, kStandInWaitMs));
  // It opens again afterwards.
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  ASSERT_EQ(lib_.OpenPrinter(1, &a), VQS_OK);
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

TEST_F(Library, CallsOnDifferentHandlesRunTogether) {
  StartPrinter(1);
  StartPrinter(2);
  ASSERT_EQ(lib_.OpenSdk(), VQS_OK);
  std::uint32_t a = 0, b = 0, oa = 0, ob = 0;
  ASSERT_EQ(lib_.OpenPrinter(1, &a), VQS_OK);
  ASSERT_EQ(lib_.OpenPrinter(2, &b), VQS_OK);
  ASSERT_EQ(lib_.StartOrder(a, &oa, 0), VQS_OK);
  ASSERT_EQ(lib_.StartOrder(b, &ob, 0), VQS_OK);
  VQS_PrintRequest request = SmallPrintRequest(oa, "/x", 1);
  std::uint32_t pa = 0;
  // A print request on printer 1 waits for its job thread ...
  auto waiting = std::async(std::launch::async, [&] { return lib_.StartPrint(a, &request, &pa); });
  Frame job;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNREQ, job));
  // ... while printer 2's handle is served.
  EXPECT_EQ(lib_.CheckOrder(b), 1);
  EXPECT_EQ(lib_.EndOrder(b, ob), VQS_OK);
  EXPECT_EQ(lib_.CheckOrder(b), 0);
  JobAnswer(job, 0);
  EXPECT_EQ(waiting.get(), VQS_OK);
  EXPECT_EQ(lib_.CloseSdk(), VQS_OK);
}

TEST_F(Library, Qx770ClientPrintsAnOrderToItsEnd) {
  StartPrinter(1);
  std::string file = WriteSmallImage(root_.root());
  auto run = std::async(std::launch::async, [&] {
    std::string out;
    int rc = RunProgram(BinDir() + "/qx770-client",
                        {"print", "-p", "1", "--copies", "2", "--size", "4x3", "--dpi", "300", "--timeout", "60", file},
                        &out);
    return std::make_pair(rc, out);
  });
  Frame job;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNREQ, job));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(job.body.data()) + 24), file);
  EXPECT_EQ(U32At(job.body, 352), 2u);  // copies
  JobAnswer(job, 0);
  Print p{U32At(job.body, 0), U32At(job.body, 8), U32At(job.body, 12)};
  UsbCmplt(p);
  UsbCmplt(p);
  JobCmplt(p, 0, 2);
  JobCmplt(p, 0, 2);
  auto [rc, out] = run.get();
  EXPECT_EQ(rc, 0) << out;
  // The progress as it was seen (completions close together show as one).
  EXPECT_NE(out.find("printer 1: sent 2/2, cut 2/2"), std::string::npos) << out;
  EXPECT_NE(out.find("ended, result 1"), std::string::npos) << out;
}

TEST_F(Library, Qx770ClientNamesAnOrderThatEndedBadly) {
  StartPrinter(1);
  std::string file = WriteSmallImage(root_.root());
  auto run = std::async(std::launch::async, [&] {
    std::string out;
    int rc = RunProgram(BinDir() + "/qx770-client", {"print", "-p", "1", "--size", "4x3", "--dpi", "300", file}, &out);
    return std::make_pair(rc, out);
  });
  Frame job;
  ASSERT_TRUE(JobTakeCode(MCD_JOB_RQ_PRNREQ, job));
  JobAnswer(job, 0);
  Print p{U32At(job.body, 0), U32At(job.body, 8), U32At(job.body, 12)};
  JobCmplt(p, 2, 1);  // ended by an error
  auto [rc, out] = run.get();
  EXPECT_EQ(rc, 4) << out;
  EXPECT_NE(out.find("ended, result 2"), std::string::npos) << out;
}

TEST_F(Library, Qx770ClientWatchShowsNotices) {
  StartPrinter(1);
  auto run = std::async(std::launch::async, [&] {
    std::string out;
    int rc = RunProgram(BinDir() + "/qx770-client", {"watch", "-p", "1", "--timeout", "5"}, &out);
    return std::make_pair(rc, out);
  });
  ASSERT_TRUE(WaitUntil([&] { return HostPorts(1, 1) != 0; }, kStandInWaitMs));
  Internal(MCD_JOB_NT_MISMATCTH, U32s({1, 2, 3}));
  auto [rc, out] = run.get();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("printer 1: watching"), std::string::npos) << out;
  EXPECT_NE(out.find("printer 1: event 0x50210001 raised"), std::string::npos) << out;
}

}  // namespace
