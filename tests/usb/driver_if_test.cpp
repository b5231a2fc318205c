// SdkUsbCommDriverIF against the simulated printers: slots, sequence numbers,
// acknowledgements, cut commands, PJL answers and failures.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "harrowin.h"
#include "usb_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using Drv = SdkUsbCommDriverIF;

// A slot is the index GetPrnInfo returns, and -1 means the printer has none. Printer 7 takes slot
// 0 and printer 3 slot 1; closing 7 frees slot 0, and printer 9 then gets that lowest free slot,
// not slot 2.
TEST_F(UsbTest, SlotsAreTakenInOrderAndFreedOnClose) {
  ASSERT_EQ(OpenPrinter(7), 0u);
  ASSERT_EQ(OpenPrinter(3), 0u);
  EXPECT_EQ(drv_->GetPrnInfo(7), 0);
  EXPECT_EQ(drv_->GetPrnInfo(3), 1);
  uint32_t gen = Sim(7).genCounter;
  EXPECT_EQ(OpenPrinter(7), 0u);  // already open: the library is not asked again
  EXPECT_EQ(Sim(7).genCounter, gen);
  EXPECT_TRUE(drv_->Close(7));
  EXPECT_EQ(drv_->GetPrnInfo(7), -1);
  // The simulator's openGen is 0 while a device is not open, so this shows that Close reached the
  // library and did more than free the slot.
  EXPECT_EQ(Sim(7).openGen, 0u);
  ASSERT_EQ(OpenPrinter(9), 0u);
  EXPECT_EQ(drv_->GetPrnInfo(9), 0);
  EXPECT_FALSE(drv_->Close(7));
  // Printer 5 is not open here: the send limit is answered without a slot.
  EXPECT_EQ(drv_->GetUSBSendMaxSize(5), 10000000ul);
}

TEST_F(UsbTest, PrintersOpenedAtTheSameTimeGetSlotsOfTheirOwn) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (unsigned int p = 1; p <= 16; ++p) {
    // The printer number is captured by value because the loop changes p while earlier threads may
    // still be starting. Failures go into an atomic counter and are checked after the joins, since
    // an ASSERT inside the lambda would end only that thread's function.
    threads.emplace_back([&, p] {
      if (OpenPrinter(p) != 0) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int> slots;
  for (unsigned int p = 1; p <= 16; ++p) slots.insert(drv_->GetPrnInfo(p));
  // The set drops duplicates, so two printers sharing a slot would leave fewer than 16 entries. A
  // single printer without a slot would still give 16 distinct values, one of them -1, which is
  // why the next check is needed too.
  EXPECT_EQ(slots.size(), 16u);
  EXPECT_EQ(slots.count(-1), 0u);
}

TEST_F(UsbTest, FailedOpenTakesNoSlot) {
  unsigned char unknown[] = "NOSUCHPRINTER";
  // An unknown serial gets as far as the library, whose own code comes back. Printer numbers
  // outside 1 to 16 and a null serial are refused by the interface itself with kResultNoEntry.
  EXPECT_EQ(drv_->Open(4, unknown), harrowin::kResultNoDevice);
  EXPECT_EQ(drv_->GetPrnInfo(4), -1);
  uint8_t buf[64];
  EXPECT_EQ(drv_->GetDeviceId(4, buf, sizeof buf), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->Open(0, unknown), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->Open(17, unknown), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->Open(4, nullptr), Drv::kResultNoEntry);
}

TEST_F(UsbTest, PrinterTakingASlotInheritsNothingOfTheLastOne) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  // Every kind of per-printer state is given a value that is not its default before the close, so
  // that anything left in slot 0 would show up when printer 2 takes it over.
  drv_->InitSeqNo(1, 40);
  drv_->SetForcePrint(1, 7);
  ASSERT_EQ(Send(1, Block(0x00100015), 0x00000003), 0u);
  drv_->SetIsOnline(1, true);
  drv_->SetCancelMsgId(1, 0x2023);
  ASSERT_TRUE(drv_->Close(1));

  ASSERT_EQ(OpenPrinter(2), 0u);
  ASSERT_EQ(drv_->GetPrnInfo(2), 0);  // the same slot
  // The outputs start with values other than the expected 0 (99 here, 1 for msg below), which
  // proves that the calls write them even when there is nothing to report.
  unsigned short fp = 99;
  EXPECT_FALSE(drv_->GetForcePrint(2, &fp));
  EXPECT_EQ(fp, 0);
  unsigned int msg = 1;
  EXPECT_EQ(drv_->GetPrnHandle(2, 0, &msg), 0u);
  EXPECT_EQ(msg, 0u);
  EXPECT_EQ(drv_->GetCancelMsgId(2), 0u);
  drv_->InitSeqNo(2, 9);  // the printer's number is taken again after the new open
  auto b = Block(0x00100022);
  ASSERT_EQ(drv_->McNotifyReq(2, b.data(), b.size(), 0), 0u);
  EXPECT_EQ(b[3], 10);

  ASSERT_TRUE(drv_->Close(2));
  // Printer 3 takes the same slot without an InitSeqNo, so its first block carries 1; a number
  // left over from printer 2 would make it 11.
  ASSERT_EQ(OpenPrinter(3), 0u);
  b = Block(0x00100022);
  ASSERT_EQ(drv_->McNotifyReq(3, b.data(), b.size(), 0), 0u);
  EXPECT_EQ(b[3], 1);  // numbering starts again
}

TEST_F(UsbTest, ARequestSentBeforeTheFirstPollKeepsItsNumbering) {
  // The first device ID after an open may still carry the number of a request
  // from before the open; once we have sent one of our own, ours counts.
  ASSERT_EQ(OpenPrinter(1), 0u);
  auto b = Block(0x00100016);
  ASSERT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0u);
  EXPECT_EQ(b[3], 1);
  // The late InitSeqNo is ignored because block 1 has already been sent: the next block carries 2,
  // where taking over the 40 would give 41.
  drv_->InitSeqNo(1, 40);
  b = Block(0x00100016);
  ASSERT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0u);
  EXPECT_EQ(b[3], 2);
}

TEST_F(UsbTest, SequenceNumberIsInitialisedOnlyOnce) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  drv_->InitSeqNo(1, 5);
  // The second call has no effect: the next block carries 5 + 1 = 6, not 10.
  drv_->InitSeqNo(1, 9);
  auto b = Block(0x00100016);
  ASSERT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0u);
  EXPECT_EQ(b[3], 6);
}

TEST_F(UsbTest, PrinterHandleIsKeptOnlyForAClientHost) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  struct Case {
    unsigned int handle;
    bool kept;
  } cases[] = {{0x00000000, false}, {0x00000020, false}, {0x00000031, false}, {0x0000003F, false},
               {0x10000001, true},  {0xF0000010, true}};
  for (const auto& c : cases) {
    // Set again in each round, because a kept handle from the round before would otherwise be the
    // value a rejected one falls back to. Handle and message number are stored or rejected
    // together, so both are compared.
    drv_->SetPrnHandleAndSeqNo(1, 0x00000002, 0x11);  // a known earlier value
    drv_->SetPrnHandleAndSeqNo(1, c.handle, 0x22);
    unsigned int msg = 0;
    unsigned int h = drv_->GetPrnHandle(1, 0, &msg);
    EXPECT_EQ(h, c.kept ? c.handle : 0x00000002u) << std::hex << c.handle;
    EXPECT_EQ(msg, c.kept ? 0x22u : 0x11u) << std::hex << c.handle;
  }
  unsigned int untouched = 0xABCD;
  // Printer 5 is not open: the handle comes back as all ones and the caller's message variable is
  // not written.
  EXPECT_EQ(drv_->GetPrnHandle(5, 0, &untouched), 0xFFFFFFFFu);
  EXPECT_EQ(untouched, 0xABCDu);
}

TEST_F(UsbTest, CommandBlocksReachThePrinterByteForByte) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  // Paper information: paper byte 3, remaining paper 0x0120.
  auto setLeft = Block(0x0010000C, {0x03, 0x01, 0x20});
  ASSERT_EQ(drv_->McNotifyReq(1, setLeft.data(), setLeft.size(), 0x00000001), 0u);
  // McNotifyReq writes the sequence number into byte 3 of the caller's own block, so it can be
  // read only after the call. The command follows in bytes 4 to 7, high byte first (0x0010000C as
  // 00 10 00 0C), then the parameters.
  uint8_t s = setLeft[3];
  EXPECT_EQ(ReceivedBlock(1, 0), (std::vector<uint8_t>{0, 0, 0, s, 0x00, 0x10, 0x00, 0x0C, 0x03, 0x01, 0x20}));
  McView v = ReadMc(1);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.seq, s);
  EXPECT_EQ(v.messageId, 0x8001000Cu);
  EXPECT_EQ(v.rollRemain, 0x0120);

  // Prepare: job 5, width code 4, thickness 200, quality 2, paper kind 3, 0.
  auto prepare = Block(0x40100002, {5, 4, 0x00, 0xC8, 2, 3, 0, 0});
  ASSERT_EQ(drv_->McNotifyReq(1, prepare.data(), prepare.size(), 0x00000001), 0u);
  EXPECT_EQ(prepare[3], static_cast<uint8_t>(s + 1));
  EXPECT_EQ(ReceivedBlock(1, 1),
            (std::vector<uint8_t>{0, 0, 0, static_cast<uint8_t>(s + 1), 0x40, 0x10, 0x00, 0x02, 5, 4, 0x00, 0xC8, 2,
                                  3, 0, 0}));
  v = ReadMc(1);
  EXPECT_EQ(v.messageId, 0x00010006u);  // a notice is only acknowledged
  EXPECT_EQ(v.jobId, 5);
  unsigned int msg = 0;
  // The printer's answer carries the number of the request it belongs to, and that number finds
  // the handle and command the request was sent with. The answer's own message ID (0x00010006)
  // does not name the command, so the lookup is the way back to 0x40100002.
  EXPECT_EQ(drv_->GetPrnHandle(1, v.seq, &msg), 0x00000001u);
  EXPECT_EQ(msg, 0x40100002u);
}

// The number is a single byte: starting from 253 the blocks carry 254, 255, 0 and 1. The refused
// block uses up 255 all the same; if it did not, the third block would carry 255 again.
TEST_F(UsbTest, SequenceNumberWrapsAndAdvancesEvenWhenRefused) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  drv_->InitSeqNo(1, 253);
  std::vector<uint8_t> seen;
  for (int i = 0; i < 4; ++i) {
    if (i == 1) state_->fail[harrowin::sim::kMcNotifyReq] = {0x1234, 1, 0};  // the block numbered 255 is refused
    auto b = Block(0x00100016);
    unsigned int r = drv_->McNotifyReq(1, b.data(), b.size(), 0);
    EXPECT_EQ(r, i == 1 ? 0x1234u : 0u);
    seen.push_back(b[3]);
  }
  EXPECT_EQ(seen, (std::vector<uint8_t>{254, 255, 0, 1}));
}

TEST_F(UsbTest, ControlRequestsRefusedWithoutAPrinterOrBlock) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  auto b = Block(0x00100016);
  // In turn: a printer number out of range, a printer that is not open, no block, and a block of 5
  // bytes, too short for the 8 bytes of number and command. All are refused before byte 3 is
  // written or anything is sent.
  EXPECT_EQ(drv_->McNotifyReq(0, b.data(), b.size(), 0), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->McNotifyReq(2, b.data(), b.size(), 0), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->McNotifyReq(1, nullptr, 8, 0), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->McNotifyReq(1, b.data(), 5, 0), Drv::kResultNoEntry);
  EXPECT_EQ(b[3], 0);  // nothing was numbered
  EXPECT_EQ(Sim(1).rx.ctrlCount, 0u);
}

TEST_F(UsbTest, WaitAckSeesTheCutAcknowledgement) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(Send(1, Block(0x00100003, {0, 1, 1, 0, 0, 0, 100})), 0u);
  uint32_t reads = Sim(1).rx.deviceIdReads;
  EXPECT_TRUE(drv_->WaitAck(1));
  EXPECT_EQ(Sim(1).rx.deviceIdReads - reads, 1u);
}

// Block 1 is answered, then the answers to 2 and 3 are dropped, so the printer still shows 1 while
// 3 is awaited. A gap of two ends the wait after one read; a gap of one, as in the next test, is
// read again until the limit.
TEST_F(UsbTest, WaitAckFailsAtOnceWhenThePrinterIsTwoBehind) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(Send(1, Block(0x00100003, {0, 1, 1, 0, 0, 0, 100})), 0u);
  Sim(1).dropAnswers = 2;
  ASSERT_EQ(Send(1, Block(0x00100016)), 0u);
  ASSERT_EQ(Send(1, Block(0x00100003, {0, 1, 1, 0, 0, 0, 100})), 0u);
  uint32_t reads = Sim(1).rx.deviceIdReads;
  EXPECT_FALSE(drv_->WaitAck(1));
  EXPECT_EQ(Sim(1).rx.deviceIdReads - reads, 1u);
}

// An acknowledgement needs both the number of the last block and the answer to a cut command. Each
// case spoils one part of this, and none of them ends the wait early: all 15 device ID reads are
// made.
TEST_F(UsbTest, WaitAckKeepsReadingUntilItsLimitWithoutTheRightAnswer) {
  struct Case {
    const char* what;
    int drop;
    int garble;
    uint32_t command;
  } cases[] = {
      {"printer still shows the command before", 1, 0, 0x00100003},
      {"same number, another answer", 0, 0, 0x00100016},
      {"no MC field", 0, 100, 0x00100003},
  };
  ASSERT_EQ(OpenPrinter(1), 0u);
  for (const auto& c : cases) {
    Sim(1).dropAnswers = c.drop;
    // The garbling count of 100 is well above the 15 reads of one wait, so it lasts through the
    // whole wait; what is left of it is cleared at the end of the round.
    Sim(1).garbleReads = c.garble;
    ASSERT_EQ(Send(1, Block(c.command, {0, 1, 1, 0, 0, 0, 100})), 0u);
    uint32_t reads = Sim(1).rx.deviceIdReads;
    EXPECT_FALSE(drv_->WaitAck(1)) << c.what;
    EXPECT_EQ(Sim(1).rx.deviceIdReads - reads, 15u) << c.what;
    Sim(1).garbleReads = 0;
  }
  EXPECT_FALSE(drv_->WaitAck(2));  // not open
}

TEST_F(UsbTest, BandWithTwoCutsSendsTwoAcknowledgedCutBlocksThenTheData) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(StartJob(1), 0u);
  std::vector<uint8_t> band(5000, 0xA5);
  // Taken after StartJob, so that the difference below counts just the reads made while waiting
  // for the two cuts.
  uint32_t reads = Sim(1).rx.deviceIdReads;
  EXPECT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 2, 100, 200, 0, 1), 0u);
  const auto& rx = Sim(1).rx;
  ASSERT_EQ(rx.ctrlCount, 2u);
  auto first = ReceivedBlock(1, 0);
  auto second = ReceivedBlock(1, 1);
  // After the command come 0, 1, the index of the cut (0, then 1) and its position in four bytes,
  // high byte first: 100 is 00 00 00 64 and 200 is 00 00 00 C8. The first block's own number is
  // taken as it is; the second must be one higher.
  EXPECT_EQ(first, (std::vector<uint8_t>{0, 0, 0, first[3], 0x00, 0x10, 0x00, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0x64}));
  EXPECT_EQ(second, (std::vector<uint8_t>{0, 0, 0, static_cast<uint8_t>(first[3] + 1), 0x00, 0x10, 0x00, 0x03, 0x00,
                                          0x01, 1, 0, 0, 0, 0xC8}));
  EXPECT_EQ(rx.deviceIdReads - reads, 2u);  // each cut acknowledged at the first read
  EXPECT_EQ(rx.bulkWrites, 2u);  // the job's head, then the band
  EXPECT_EQ(rx.bands, 1u);
  EXPECT_EQ(rx.lastBulkLen, band.size());
  // The two cuts make one frame, which waits until the paper has moved past
  // the cutter.
  EXPECT_EQ(Sim(1).frameCount, 1u);
  EXPECT_EQ(rx.prints, 0u);
  EXPECT_EQ(Sim(1).cutCount, 0);
}

// A count of 3 is neither cut down to 2 nor refused: the positions 100 and 200 are ignored and the
// band goes out. No job was started, so the band is the one bulk write.
TEST_F(UsbTest, CutCountOutsideOneOrTwoSendsOnlyTheData) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  std::vector<uint8_t> band(100, 1);
  EXPECT_EQ(drv_->BulkOutXfer(1, band.data(), band.size(), 3, 100, 200, 0, 1), 0u);
  EXPECT_EQ(Sim(1).rx.ctrlCount, 0u);
  EXPECT_EQ(Sim(1).rx.bulkWrites, 1u);
}

TEST_F(UsbTest, CutWithoutDataGivesTheCutCommandsResult) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  EXPECT_EQ(drv_->BulkOutXfer(1, nullptr, 0, 1, 100, 0, 1, 2), 0u);
  EXPECT_EQ(Sim(1).rx.ctrlCount, 1u);
  EXPECT_EQ(Sim(1).rx.bulkWrites, 0u);
  // With no data to send, the cut command's failure is the result of the whole call. A printer
  // that is not open gives kResultNotOpen here, where McNotifyReq called directly gives
  // kResultNoEntry.
  state_->fail[harrowin::sim::kMcNotifyReq] = {0x777, 1, 0};
  EXPECT_EQ(drv_->BulkOutXfer(1, nullptr, 0, 1, 100, 0, 1, 2), 0x777u);
  EXPECT_EQ(drv_->BulkOutXfer(2, nullptr, 0, 1, 100, 0, 1, 2), Drv::kResultNotOpen);
}

// A PJL exchange takes two calls: Ask sends the request as bulk data without cuts, then BulkInXfer
// reads the answer, saves it in AnswerFile and returns the bare file name to the caller.
class PjlAnswerTest : public UsbTest {
 protected:
  std::string AnswerFile(unsigned int printerNo) {
    return root_->root() + "/Library/Application Support/QUORVEX/QX770/data/temp/resultPjl_" +
           std::to_string(printerNo) + ".dat";
  }
  unsigned int Ask(unsigned int printerNo, const std::string& pjl) {
    std::vector<uint8_t> d(pjl.begin(), pjl.end());
    return drv_->BulkOutXfer(printerNo, d.data(), d.size(), 0, 0, 0, 0, 0);
  }
};

TEST_F(PjlAnswerTest, AnswerFileHoldsExactlyTheAnswerBytes) {
  ASSERT_EQ(OpenPrinter(3), 0u);
  struct Case {
    std::string pjl;
    std::string answer;
  } cases[] = {
      {"\x1b%-12345X@PJL INFO ID\r\n\x1b%-12345X", "@PJL INFO ID\r\nFIRMWARE=\"1.2.3\"\r\n\x0c"},
      {"@PJL INFO SERIALNUMBER\r\n", "@PJL INFO SERIALNUMBER\r\nSERIAL NUMBER=\"PRN03\"\r\n\x0c"},
      {"@PJL COMMENT commandline[IDREADINK]\r\n",
       "@PJL INFO READINK\r\ncommandline[IDREADINK] << ReadData >> \r\n59 59\r\n\x0c"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Ask(3, c.pjl), 0u);
    char name[32];
    // Filled with a character other than NUL, so that the string comparison also proves that the
    // name was terminated.
    std::memset(name, '#', sizeof name);
    EXPECT_EQ(drv_->BulkInXfer(3, name, sizeof name), 0u);
    EXPECT_STREQ(name, "resultPjl_3.dat");
    // All three answers go to the same file, so an exact match also shows that each one replaces
    // the answer before it. The form feed that ends an answer is saved with it.
    EXPECT_EQ(ReadFile(AnswerFile(3)), c.answer);
  }
  struct stat st{};
  ASSERT_EQ(::stat(AnswerFile(3).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PjlAnswerTest, AnswerFolderAndFileModesDoNotDependOnTheUmask) {
  ASSERT_EQ(OpenPrinter(3), 0u);
  const std::string file = AnswerFile(3);
  const std::string folder = file.substr(0, file.rfind('/'));
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  ASSERT_EQ(Ask(3, "@PJL INFO ID\r\n"), 0u);
  // A umask of 077 would cut 0755 down to 0700 and 0644 to 0600. Folder and file were removed
  // first so that this call has to create both, and the umask is restored before the first check,
  // since a failing ASSERT would leave it changed for later tests.
  const mode_t saved = ::umask(077);
  char name[32] = {};
  const unsigned int r = drv_->BulkInXfer(3, name, sizeof name);
  ::umask(saved);
  EXPECT_EQ(r, 0u);
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PjlAnswerTest, NameBufferTooSmallIsLeftAlone) {
  ASSERT_EQ(OpenPrinter(3), 0u);
  ASSERT_EQ(Ask(3, "@PJL INFO ID\r\n"), 0u);
  char name[15];  // "resultPjl_3.dat" needs 16 with its NUL
  std::memset(name, '#', sizeof name);
  // The call still succeeds: the answer is read, and just the name is held back, without even a
  // shortened copy. The buffer has no NUL, so all 15 bytes are compared by length.
  EXPECT_EQ(drv_->BulkInXfer(3, name, sizeof name), 0u);
  EXPECT_EQ(std::string(name, sizeof name), std::string(sizeof name, '#'));
}

TEST_F(PjlAnswerTest, FiveEmptyReadsMeanNoAnswer) {
  ASSERT_EQ(OpenPrinter(2), 0u);
  // The error flag is recorded for a printer marked online, so without this line GetBulkInError
  // would have nothing to show.
  drv_->SetIsOnline(2, true);
  char name[32] = {};
  EXPECT_EQ(drv_->BulkInXfer(2, name, sizeof name), Drv::kResultNoAnswer);
  EXPECT_TRUE(drv_->GetBulkInError(2));
  struct stat st{};
  ASSERT_EQ(::stat(AnswerFile(2).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  drv_->ClearBulkError(2);
  EXPECT_FALSE(drv_->GetBulkInError(2));
  EXPECT_EQ(drv_->BulkInXfer(9, name, sizeof name), Drv::kResultNotOpen);
}

// The form feed marks the end of an answer. Without it the reading goes on until the empty reads
// end it, and the result is kResultNoAnswer even though data came.
TEST_F(PjlAnswerTest, GarbledAnswerWithoutEndMarkEndsInEmptyReads) {
  ASSERT_EQ(OpenPrinter(2), 0u);
  Sim(2).garbleReads = 1;
  ASSERT_EQ(Ask(2, "@PJL INFO ID\r\n"), 0u);
  char name[32] = {};
  EXPECT_EQ(drv_->BulkInXfer(2, name, sizeof name), Drv::kResultNoAnswer);
  std::string got = ReadFile(AnswerFile(2));
  EXPECT_FALSE(got.empty());  // what arrived is still saved
  EXPECT_NE(got.back(), '\x0c');
}

TEST_F(PjlAnswerTest, LongAnswerNeverOverrunsTheAnswerBuffer) {
  ASSERT_EQ(OpenPrinter(4), 0u);
  // The library is swapped after the open, so the slot exists already and the reads go to the
  // stub, whose counters record how much each read asked for.
  ASSERT_TRUE(orvane::usb::LoadUsbDriverLibraryFrom(BuildLib("libHarrowinFlood.so")));
  auto reset = reinterpret_cast<void (*)(int)>(orvane::usb::LookupUsbEntry("StubReset"));
  auto count = reinterpret_cast<unsigned long (*)()>(orvane::usb::LookupUsbEntry("StubAskCount"));
  auto ask = reinterpret_cast<unsigned long (*)(unsigned long)>(orvane::usb::LookupUsbEntry("StubAsk"));
  ASSERT_TRUE(reset && count && ask);
  for (int lie : {0, 1}) {
    reset(lie);
    char name[32] = {};
    EXPECT_EQ(drv_->BulkInXfer(4, name, sizeof name), 0u);
    ASSERT_EQ(count(), 52ul);  // 51 full reads, then one for the 8192 bytes left
    EXPECT_EQ(ask(0), 40960ul);
    // The answer buffer holds 2097152 bytes. 51 reads of 40960 make 2088960, so the last may ask
    // for 8192 at most; a full read there would write 32768 bytes past the end.
    EXPECT_EQ(ask(51), 2097152ul - 51 * 40960ul);
    struct stat st{};
    ASSERT_EQ(::stat(AnswerFile(4).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2097152);
  }
}

// Each entry point's failure reaches the caller with the interface's documented code.
TEST_F(UsbTest, InjectedLibraryFailuresArePassedOn) {
  namespace sim = harrowin::sim;
  ASSERT_EQ(OpenPrinter(1), 0u);
  drv_->SetIsOnline(1, true);
  std::vector<uint8_t> data(10, 0);
  char name[32] = {};
  uint8_t id[4096];
  auto b = Block(0x00100016);

  // Each failure is set for one call, directly before the call that should meet it, so that it
  // cannot hit a later step.
  state_->fail[sim::kGetDeviceId] = {0xE1, 1, 0};
  EXPECT_EQ(drv_->GetDeviceId(1, id, sizeof id), 0xE1u);
  state_->fail[sim::kMcNotifyReq] = {0xE2, 1, 0};
  EXPECT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), 0xE2u);
  state_->fail[sim::kBulkOutXfer] = {0xE3, 1, 0};
  EXPECT_EQ(drv_->BulkOutXfer(1, data.data(), data.size(), 0, 0, 0, 0, 0), 0xE3u);
  EXPECT_TRUE(drv_->GetBulkOutError(1));
  state_->fail[sim::kBulkInXfer] = {0xE4, 1, 0};
  EXPECT_EQ(drv_->BulkInXfer(1, name, sizeof name), 0xE4u);
  EXPECT_TRUE(drv_->GetBulkInError(1));
  EXPECT_STREQ(name, "resultPjl_1.dat");  // the file is written even so
  state_->fail[sim::kClose] = {1, 1, 0};
  EXPECT_FALSE(drv_->Close(1));
  // A failed close must keep the slot, or the device would stay open in the library with no entry
  // left to close it by.
  EXPECT_EQ(drv_->GetPrnInfo(1), 0);  // still open
  state_->fail[sim::kOpen] = {0xE5, 1, 0};
  EXPECT_EQ(OpenPrinter(2), 0xE5u);
  EXPECT_EQ(drv_->GetPrnInfo(2), -1);
}

// The printer was not marked online after the open, the one difference that matters from the test
// above: the caller still gets the code, but no flag is set.
TEST_F(UsbTest, OfflineFailuresLeaveTheErrorFlagsAlone) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  std::vector<uint8_t> data(10, 0);
  state_->fail[harrowin::sim::kBulkOutXfer] = {0xE3, 1, 0};
  EXPECT_EQ(drv_->BulkOutXfer(1, data.data(), data.size(), 0, 0, 0, 0, 0), 0xE3u);
  EXPECT_FALSE(drv_->GetBulkOutError(1));
}

TEST_F(UsbTest, MissingEntryPointsGiveTheInterfaceCodes) {
  ASSERT_TRUE(orvane::usb::LoadUsbDriverLibraryFrom(BuildLib("libHarrowinOpenOnly.so")));
  ASSERT_EQ(OpenPrinter(1), 0u);
  uint8_t id[64];
  std::vector<uint8_t> data(10, 0);
  auto b = Block(0x00100016);
  char name[32] = {};
  EXPECT_EQ(drv_->GetDeviceId(1, id, sizeof id), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->McNotifyReq(1, b.data(), b.size(), 0), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->BulkOutXfer(1, data.data(), data.size(), 0, 0, 0, 0, 0), Drv::kResultNoEntry);
  EXPECT_EQ(drv_->BulkInXfer(1, name, sizeof name), Drv::kResultNoEntry);
  EXPECT_FALSE(drv_->WaitAck(1));
  EXPECT_FALSE(drv_->Close(1));
  EXPECT_EQ(drv_->GetPrnInfo(1), 0);
  drv_->ForceClose();  // logs the missing entry and closes nothing

  // The library handle is a global that later code relies on, so it is put back below. The check
  // in between is an EXPECT, which does not leave the test before that happens.
  void* saved = g_usbHndlDLL;
  g_usbHndlDLL = nullptr;  // the library could not be loaded at all
  EXPECT_EQ(OpenPrinter(2), Drv::kResultNoOpenEntry);
  g_usbHndlDLL = saved;
}

// Unlike Close, ForceClose leaves the slot table as it was: both devices are closed in the
// library, yet printer 5 is still listed in slot 1.
TEST_F(UsbTest, ForceCloseClosesEveryOpenDeviceButKeepsTheSlots) {
  ASSERT_EQ(OpenPrinter(1), 0u);
  ASSERT_EQ(OpenPrinter(5), 0u);
  drv_->ForceClose();
  EXPECT_EQ(Sim(1).openGen, 0u);
  EXPECT_EQ(Sim(5).openGen, 0u);
  EXPECT_EQ(drv_->GetPrnInfo(5), 1);
}

TEST_F(UsbTest, LibraryLoadsFromTheInstallationTree) {
  TempRoot laidOut(true);
  EXPECT_TRUE(orvane::usb::LoadUsbDriverLibrary());
  EXPECT_NE(orvane::usb::LookupUsbEntry("NUsbJobEndReq"), nullptr);
  // A relative path is refused.
  EXPECT_FALSE(orvane::usb::LoadUsbDriverLibraryFrom("relative/libHarrowin.so"));
}

}  // namespace
}  // namespace qx770::test
