// Control requests from the main thread: the command block that reaches the
// printer, the reply that comes back, retries, time-outs and refusals.
#include <functional>

#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Each test posts a request to the USB side as the main thread would, then checks two ends: the
// frame that comes back and the command blocks the simulated printer has counted. The
// parameterised test walks a table in which one row holds the request body, the blocks it must
// turn into and the reply. The other tests set up simulator state first, such as dropped answers,
// a failed send or a printing unit, and then judge retries by the growth of CtrlCount. That count
// is a running total, so each test that uses it takes a reading before sending and compares
// differences.
struct Block {
  std::uint32_t command;
  Bytes params;
};

struct CtrlCase {
  const char* name;
  unsigned short code;
  // A function rather than ready bytes, because the table is built before the fixture has started
  // and the handle is known only inside the test.
  std::function<Bytes(std::uint32_t handle)> body;
  std::vector<Block> blocks;
  // Rows with 0 skip the whole reply check and are judged by their blocks alone.
  unsigned short reply;  // 0: none
  // The exact body size. It covers the tail that replyWords leaves unchecked: the GetMntCat reply
  // is 9 bytes, of which two words, 8 bytes, are compared.
  std::size_t replyLength;
  std::vector<std::uint32_t> replyWords;  // u32 at offsets 0, 4, 8, ... (kHandle: the request's handle)
  bool replyToJob = false;
};

// Marks the places in replyWords where the test puts the real handle. It must stay a value that no
// row expects as a literal reply word, or that word would be compared with the handle instead.
constexpr std::uint32_t kHandle = 0xFFFFFFFE;

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of CtrlCase.
void PrintTo(const CtrlCase& c, std::ostream* os) { *os << c.name; }

class ControlRequestTest : public UsbCommTest, public ::testing::WithParamInterface<CtrlCase> {};

TEST_P(ControlRequestTest, ExactBlockReachesThePrinterAndExactReplyComesBack) {
  const CtrlCase& c = GetParam();
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t h = Handle(1);
  const std::uint32_t before = CtrlCount();
  ASSERT_EQ(SendToUsb(c.code, c.body(h)), 0);
  Frame f;
  if (c.reply) {
    // The last argument carries replyToJob, which the CleaningCutPosition row alone sets; its
    // reply is looked for at the job side instead of the main one.
    ASSERT_TRUE(Expect(c.reply, f, kExpectMs, c.replyToJob)) << c.name;
    EXPECT_EQ(f.header.src, comm_->GetUsbRcvPort());
    ASSERT_EQ(f.body.size(), c.replyLength);
    for (std::size_t i = 0; i < c.replyWords.size(); ++i)
      EXPECT_EQ(Le32At(f.body, 4 * i), c.replyWords[i] == kHandle ? h : c.replyWords[i]) << "word " << i;
  }
  // The reply does not prove that all blocks are out, and some rows have no reply, so the count is
  // awaited first. The equality after it also fails when more blocks than listed have been counted
  // by then.
  WaitUntil([&] { return CtrlCount() - before >= c.blocks.size(); });
  ASSERT_EQ(CtrlCount() - before, c.blocks.size());
  for (std::size_t i = 0; i < c.blocks.size(); ++i) {
    // A block is three zero bytes, the sequence number, the command as a big-endian word and then
    // the parameters. SetLeft therefore gives 00 00 00 nn 00 10 00 0C 03 04 D2, 11 bytes.
    Bytes expect = {0, 0, 0};
    Bytes got = CtrlBlock(before + static_cast<std::uint32_t>(i));
    // Guards the read of got[3] below; 8 bytes is a block without parameters.
    ASSERT_GE(got.size(), 8u);
    expect.push_back(got[3]);  // the slot's sequence number
    Be32Into(expect, c.blocks[i].command);
    expect.insert(expect.end(), c.blocks[i].params.begin(), c.blocks[i].params.end());
    EXPECT_EQ(got, expect) << "block " << i;
    // The sequence number was copied from the block into the expectation, so the comparison above
    // cannot fail on it. This is the one check it gets.
    EXPECT_NE(got[3], 0) << "sequence number written by the driver interface";
  }
}

// Request words are little-endian and block parameters big-endian, often narrower: SetDetail's
// word 30 becomes 00 1E in the first block, while its word 2 becomes the single byte of a second
// block. Replies mostly start with the result and then the handle, but PowerSaveReturn has them
// the other way round and ErrorList carries no handle.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRequestTest,
    ::testing::Values(
        CtrlCase{"SetLeft", MCD_USB_RQ_SETLEFT,
                 [](std::uint32_t h) {
                   Bytes b = WithHandle(h, {});
                   b.push_back(3);
                   // Four bytes in the request, two in the block: 1234 is 0x04D2 and arrives as 04
                   // D2 after the byte 3.
                   Le32Into(b, 1234);
                   return b;
                 },
                 {{0x0010000C, {3, 0x04, 0xD2}}}, MCD_USB_RS_SETLEFT, 8, {0, kHandle}},
        CtrlCase{"SetDetailThenBuzzer", MCD_USB_RQ_SETDETAIL, [](std::uint32_t h) { return WithHandle(h, {2, 30}); },
                 {{0x0010000A, {0x00, 0x1E}}, {0x0010000B, {2}}}, MCD_USB_RS_SETDETAIL, 8, {0, kHandle}},
        CtrlCase{"PowerSaveReturn", MCD_USB_RQ_PSAVERET, [](std::uint32_t h) { return WithHandle(h, {}); },
                 {{0x00100006, {}}}, MCD_USB_RS_PSAVERET, 8, {kHandle, 0}},
        CtrlCase{"MaintenanceStart", MCD_USB_RQ_STAMNT, [](std::uint32_t h) { return WithHandle(h, {}); },
                 {{0x10100000, {}}}, MCD_USB_RS_STAMNT, 8, {0, kHandle}},
        CtrlCase{"MaintenanceEnd", MCD_USB_RQ_ENDMNT, [](std::uint32_t h) { return WithHandle(h, {}); },
                 {{0x10100001, {}}}, MCD_USB_RS_ENDMNT, 8, {0, kHandle}},
        CtrlCase{"GetConf", MCD_USB_RQ_GETCONF, [](std::uint32_t h) { return WithHandle(h, {1}); },
                 {{0x00100015, {}}}, MCD_USB_RS_GETCONF, 110, {0, kHandle, 1}},
        CtrlCase{"GetOpeInfo", MCD_USB_RQ_GETOPEINFO, [](std::uint32_t h) { return WithHandle(h, {0}); },
                 {{0x00100016, {}}}, MCD_USB_RS_GETOPEINFO, 128, {0, kHandle, 0}},
        CtrlCase{"GetOptInfo", MCD_USB_RQ_GETOPTINFO, [](std::uint32_t h) { return WithHandle(h, {7}); },
                 {{0x00100022, {}}}, MCD_USB_RS_GETOPTINFO, 13, {0, kHandle, 7}},
        CtrlCase{"GetMntCat", MCD_USB_RQ_GETMNTCAT, [](std::uint32_t h) { return WithHandle(h, {0}); },
                 {{0x00100025, {}}}, MCD_USB_RS_GETMNTCAT, 9, {0, kHandle}},
        CtrlCase{"GetRollRemain", MCD_USB_RQ_GETROLLREMAININFO, [](std::uint32_t h) { return WithHandle(h, {0}); },
                 {{0x0010001C, {}}}, MCD_USB_RS_GETROLLREMAININFO, 132, {0, kHandle, 0}},
        CtrlCase{"ErrorList", MCD_USB_RQ_ERRLST, [](std::uint32_t h) { return WithHandle(h, {0}); },
                 {{0x00100005, {}}}, MCD_USB_RS_ERRLST, 54, {0}},
        CtrlCase{"CleaningCutPosition", MCD_USB_RQ_CLEANINGCUTPOS,
                 [](std::uint32_t h) {
                   Bytes b = WithHandle(h, {});
                   // The fields are packed without padding, 2 + 1 + 4 bytes after the handle. Each
                   // is turned round on its own, so 1, 1 and 500 become 00 01, 01 and 00 00 01 F4.
                   Le16Into(b, 1);
                   b.push_back(1);
                   Le32Into(b, 500);
                   return b;
                 },
                 {{0x00100003, {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0xF4}}}, MCD_USB_RS_CLEANINGCUTPOS, 8,
                 {0, kHandle}, true},
        CtrlCase{"Prepare", MCD_USB_RQ_PREPARE,
                 [](std::uint32_t h) { return PrepareBody(h, 4, 1520, 3); },
                 {{0x40100002, {4, 4, 0x00, 0xC8, 2, 3, 0, 0}}}, 0, 0, {}},
        CtrlCase{"ClosingStart", MCD_USB_NT_CLOSINGSTART, [](std::uint32_t h) { return WithHandle(h, {}); },
                 {{0x40100008, {}}}, 0, 0, {}},
        CtrlCase{"DryMode", MCD_USB_NT_STARTDRYMODE,
                 [](std::uint32_t h) {
                   Bytes b = WithHandle(h, {});
                   Le16Into(b, 2);
                   return b;
                 },
                 {{0x4010000B, {0x00, 0x02}}}, 0, 0, {}}),
    [](const ::testing::TestParamInfo<CtrlCase>& i) { return std::string(i.param.name); });

TEST_F(UsbCommTest, MachineControlCommandGetsItsReplyAndTheAnswerNotice) {
  Start(3);
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t h = Handle(2);
  // The word 5 is the byte count of what follows: four bytes of command code and the one byte
  // 0xAB. The code is already big-endian here, unlike the words before it.
  Bytes body = WithHandle(h, {0, 5});
  Be32Into(body, 0x10100030);
  body.push_back(0xAB);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_MCCMD, body), 0);
  Frame rs, nt;
  ASSERT_TRUE(Expect(MCD_USB_RS_MCCMD, rs));
  EXPECT_EQ(rs.body, WithHandle(0, {h}));
  ASSERT_TRUE(Expect(MCD_USB_NT_MCRS, nt));
  // The printer number is part of the code: printer 3 adds (3 - 1) << 8, which is 0x200.
  EXPECT_EQ(nt.header.cmd, 0xA218);
  // The notice's length 4 covers the answer's message ID alone, as there is no payload. The zero
  // byte pushed last comes after the counted bytes and is not included in the length.
  Bytes expect = WithHandle(h, {0, 4});
  Be32Into(expect, 0x90010030);
  expect.push_back(0);
  EXPECT_EQ(nt.body, expect);
}

TEST_F(UsbCommTest, ConfigurationReplyConvertsThePrintersBigEndianFields) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETCONF, WithHandle(Handle(), {0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_GETCONF, f));
  ASSERT_EQ(f.body.size(), 110u);
  // Held to the end of the test, because pl points straight into the simulator's state.
  harrowin::sim::Guard g(state_);
  const std::uint8_t* pl = Sim().shown.payload;
  // The printer's payload starts at reply offset 12, after the result, the handle and the echoed
  // word, so payload offset 32 is read at 44. Four-byte and two-byte fields are turned round by
  // their own width; the last two-byte field ends at 98, which makes up the 110 bytes.
  for (int o : {32, 36, 40, 64}) EXPECT_EQ(Le32At(f.body, 12 + o), orvane::usb::Be32(pl + o)) << o;
  for (int o : {76, 86, 96}) EXPECT_EQ(Le16At(f.body, 12 + o), orvane::usb::Be16(pl + o)) << o;
  EXPECT_EQ(f.body[12], pl[0]);
}

TEST_F(UsbCommTest, ErrorListCarriesThePrintersCodesInHostOrder) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    harrowin::sim::RaiseError(Sim(), 0x50210101);
    harrowin::sim::RaiseError(Sim(), 0x50210102);
  }
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_ERRLST, WithHandle(Handle(), {0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_ERRLST, f));
  ASSERT_EQ(f.body.size(), 54u);
  EXPECT_EQ(Le32At(f.body, 0), 0u);
  // The count is one byte at offset 4 and the codes start at 6, four bytes apart and in the order
  // they were raised. Slots past the count stay zero.
  EXPECT_EQ(f.body[4], 2);
  EXPECT_EQ(Le32At(f.body, 6), 0x50210101u);
  EXPECT_EQ(Le32At(f.body, 10), 0x50210102u);
  EXPECT_EQ(Le32At(f.body, 14), 0u);
}

// While printing the state monitor reads the device ID only every
// GetDeviceIDIntervalPrinting, here an hour; the communicator takes no band
// while a control request waits for its answer.
class PrintingPollTest : public UsbCommTest {
 protected:
  std::string IniText() override {
    return "[SDKUSB]\nMcNotifyReqInterval=3600\nGetDeviceIDInterval=100\nGetDeviceIDIntervalPrinting=3600000\n"
           "SleepTime=1\n";
  }
};

// Two attempts of 3 s end well before the 36 s wait does, so an answer inside that time cannot
// have come from the monitor's next regular poll. The 36 s are the configured hour at a clock
// running 100 times faster, which is why the scale is changed only after that wait has begun.
TEST_F(PrintingPollTest, RequestWhilePrintingIsAnsweredWithoutWaitingForTheNextPrintingPoll) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  VQSSTR_UnitInfo printing{3, 0};
  ASSERT_TRUE(util_.SetUnitStatusInfo(1, &printing));
  // A read after the change: the monitor's wait after it is the printing one.
  WaitReads(1);
  // Real time from here on: the request waits 2 x 3 s for its answer, the
  // monitor's printing wait in progress lasts 36 s.
  nsdk::clk::SetScale(1.0);
  for (unsigned short code : {MCD_USB_RQ_GETOPEINFO, MCD_USB_RQ_GETROLLREMAININFO}) {
    const std::uint32_t before = CtrlCount();
    ASSERT_EQ(SendToUsb(code, WithHandle(Handle(), {0})), 0);
    Frame f;
    const unsigned short reply = code == MCD_USB_RQ_GETOPEINFO ? MCD_USB_RS_GETOPEINFO : MCD_USB_RS_GETROLLREMAININFO;
    ASSERT_TRUE(Expect(reply, f)) << std::hex << code;
    EXPECT_EQ(Le32At(f.body, 0), 0u);
    EXPECT_EQ(Le32At(f.body, 4), Handle());
    // Answered the first time: the command was not sent again.
    EXPECT_EQ(CtrlCount() - before, 1u);
  }
}

TEST_F(UsbCommTest, UnansweredRequestIsSentTwiceThenEndsWithoutReply) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    // One for each attempt. With 1 the retry would be answered, as in the test after this one.
    Sim().dropAnswers = 2;
  }
  const std::uint32_t before = CtrlCount();
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETCONF, WithHandle(Handle(), {0})), 0);
  // The next request is served only once the first has ended.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETOPTINFO, WithHandle(Handle(), {0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_GETOPTINFO, f));
  // Two sends of the configuration request and one of the second request. The reply to the second
  // marks the point at which the first has been given up.
  EXPECT_EQ(CtrlCount() - before, 3u);
  EXPECT_FALSE(Expect(MCD_USB_RS_GETCONF, f, 100));
}

TEST_F(UsbCommTest, AnswerLostOnceComesWithTheRetry) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    Sim().dropAnswers = 1;
  }
  const std::uint32_t before = CtrlCount();
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETCONF, WithHandle(Handle(), {0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_GETCONF, f));
  EXPECT_EQ(Le32At(f.body, 0), 0u);
  // The first send, whose answer was dropped, and the retry.
  EXPECT_EQ(CtrlCount() - before, 2u);
}

TEST_F(UsbCommTest, UnansweredErrorListGetsTheTimeOutReply) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    Sim().dropAnswers = 2;
  }
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_ERRLST, WithHandle(Handle(), {0})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_ERRLST, f));
  // Unlike the configuration request, which ends silently, the error list is answered at full
  // length: result 1, then a count of zero and twelve empty code slots.
  Bytes expect(54, 0);
  expect[0] = 1;
  EXPECT_EQ(f.body, expect);
}

TEST_F(UsbCommTest, MaintenanceStartRefusedIsSentOnceMoreAndTheErrorStands) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  SetSim("mcstatus", "3");  // printing: the printer answers "busy"
  const std::uint32_t before = CtrlCount();
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_STAMNT, WithHandle(Handle(), {})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_STAMNT, f));
  // The printer's refusal is passed on as the result after the second send, and the handle still
  // follows it.
  EXPECT_EQ(Le32At(f.body, 0), 3u);
  EXPECT_EQ(Le32At(f.body, 4), Handle());
  EXPECT_EQ(CtrlCount() - before, 2u);
}

TEST_F(UsbCommTest, RequestThatCannotBeDeliveredGetsTheFailureAnswer) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    // Makes the send itself fail, as opposed to dropAnswers, where the command arrives and only
    // its answer is lost.
    state_->fail[harrowin::sim::kMcNotifyReq] = harrowin::sim::Injection{0xE0001004u, 1, 0};
  }
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETOPTINFO, WithHandle(Handle(), {9})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_GETOPTINFO, f));
  // The failure answer keeps the size of a normal one and still echoes the handle and the
  // request's word 9; only the result, 5, tells them apart.
  ASSERT_EQ(f.body.size(), 13u);
  EXPECT_EQ(Le32At(f.body, 0), 5u);
  EXPECT_EQ(Le32At(f.body, 4), Handle());
  EXPECT_EQ(Le32At(f.body, 8), 9u);
}

// Bodies that are too short or inconsistent are refused before anything
// reaches the printer.
TEST_F(UsbCommTest, ShortAndInconsistentBodiesAreRefused) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t before = CtrlCount();
  // A configuration request of two bytes: refusal answer 5, no handle.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETCONF, Bytes{1, 0}), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_GETCONF, f));
  EXPECT_EQ(Le32At(f.body, 0), 5u);
  // A machine-control command that claims more bytes than its body holds.
  Bytes mc = WithHandle(Handle(), {0, 100});
  Be32Into(mc, 0x10100030);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_MCCMD, mc), 0);
  ASSERT_TRUE(Expect(MCD_USB_RS_MCCMD, f));
  EXPECT_EQ(Le32At(f.body, 0), 4u);
  // A prepare request with a paper kind outside 2..11.
  Bytes prep = PrepareBody(Handle(), 1, 890, 12);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PREPARE, prep), 0);
  // An empty body and a code without a handler.
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_SETLEFT, Bytes{}), 0);
  ASSERT_EQ(SendToUsb(0x2011, Bytes{1, 2, 3}), 0);
  ASSERT_TRUE(Expect(MCD_USB_RS_SETLEFT, f));
  EXPECT_EQ(Le32At(f.body, 0), 5u);
  // Everything was refused before the printer; the USB side still serves.
  EXPECT_EQ(CtrlCount(), before);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETMNTCAT, WithHandle(Handle(), {0})), 0);
  ASSERT_TRUE(Expect(MCD_USB_RS_GETMNTCAT, f));
  EXPECT_EQ(Le32At(f.body, 0), 0u);
}

TEST_F(UsbCommTest, PrintCancelIsAnsweredOnceAndSentOnce) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t before = CtrlCount();
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PRINTCANCEL, WithHandle(Handle(), {})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_PRINTCANCEL, f));
  EXPECT_EQ(f.body, WithHandle(0, {Handle()}));
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_GETMNTCAT, WithHandle(Handle(), {0})), 0);
  ASSERT_TRUE(Expect(MCD_USB_RS_GETMNTCAT, f));
  // The cancel and the request after it. That second request gives a repeated cancel the time to
  // show up in the count.
  EXPECT_EQ(CtrlCount() - before, 2u);
  EXPECT_FALSE(Expect(MCD_USB_RS_PRINTCANCEL, f, 100));
}

TEST_F(UsbCommTest, CancelThatNeverReachedThePrinterIsReportedAsFailed) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    state_->fail[harrowin::sim::kMcNotifyReq] = harrowin::sim::Injection{0xE0001004u, 1, 0};
  }
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_UNCAPCANCEL, WithHandle(Handle(), {})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_UNCAPCANCEL, f));
  // Only failure is required here, not a particular result value.
  EXPECT_NE(Le32At(f.body, 0), 0u);
  EXPECT_EQ(Le32At(f.body, 4), Handle());
}

TEST_F(UsbCommTest, ErrorListDuringACancelWaitIsAnsweredAtOnce) {
  Start(1);
  ASSERT_FALSE(HasFatalFailure());
  {
    harrowin::sim::Guard g(state_);
    Sim().dropAnswers = 1;  // the cancel's answer never comes
  }
  const std::uint32_t before = CtrlCount();
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PRINTCANCEL, WithHandle(Handle(), {})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_ERRLST, WithHandle(Handle(), {0})), 0);
  ASSERT_EQ(SendToUsb(MCD_USB_RQ_PSAVERET, WithHandle(Handle(), {})), 0);
  Frame f;
  ASSERT_TRUE(Expect(MCD_USB_RS_ERRLST, f));
  // Result 1 is the time-out reply, given without asking the printer: the final count of one block
  // belongs to the cancel alone.
  EXPECT_EQ(Le32At(f.body, 0), 1u);
  ASSERT_TRUE(Expect(MCD_USB_RS_PSAVERET, f));
  // The handle comes first in this reply and the result second, so this is a success, although no
  // command was sent for it.
  EXPECT_EQ(f.body, WithHandle(Handle(), {0}));
  // The worker's own wait runs out and reports the cancel as failed; the
  // cancel was sent once, not again when the control path's wait ran out.
  ASSERT_TRUE(Expect(MCD_USB_RS_PRINTCANCEL, f));
  EXPECT_EQ(f.body, WithHandle(1, {Handle()}));
  EXPECT_EQ(CtrlCount() - before, 1u);
}

}  // namespace
}  // namespace qx770::test
