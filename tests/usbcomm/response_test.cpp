// Replies built from a printer answer, fed straight to the reply builder:
// payload conversions, the error-list cap, the machine-control notice's
// length, and answers whose payload is shorter than its block.
#include <cstring>

#include "usbcomm_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// The reply builder is called directly, with no printer and no StartUsb. Answer lays out a
// device-ID record in devId_ and points mc_ at the status block inside it; Reply hands both to
// ResponseExecute and returns the frame the main client receives. Answer must therefore run before
// each call, and it overwrites the record of the previous one. The communicator is for printer 3,
// so the expected codes carry 0x200.
class ResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    main_ = std::make_unique<TestClient>(nsdk::names::MainReceiverName());
    ASSERT_TRUE(main_->Start());
    comm_ = std::make_unique<SdkUsbCommunicator>(3);
  }

  // A device-ID record: length word, `pad` bytes of text, "MC:", the 30-byte
  // block with this answer, then the payload.
  void Answer(std::uint32_t messageId, std::uint32_t answer, const Bytes& payload, std::size_t pad = 7) {
    // Clears the previous answer, so that a shorter record is not followed by remains of a longer
    // one.
    std::memset(devId_, 0, sizeof devId_);
    std::size_t pos = 2;
    std::memset(devId_ + pos, 'x', pad);
    pos += pad;
    std::memcpy(devId_ + pos, "MC:", 3);
    pos += 3;
    mc_ = reinterpret_cast<tag_StatusCommon*>(devId_ + pos);
    mc_->MessageID = messageId;  // host order, as the state monitor leaves it
    mc_->MessageAns = answer;
    pos += sizeof(tag_StatusCommon);
    if (!payload.empty()) std::memcpy(devId_ + pos, payload.data(), payload.size());
    pos += payload.size();
    // Written last, when the total is known. The length counts its own two bytes: with the default
    // pad and no payload it is 2 + 7 + 3 + 30 = 42.
    orvane::usb::PutBe16(devId_, static_cast<std::uint16_t>(pos));
  }

  Frame Reply(unsigned int code, unsigned int echoed = 0) {
    comm_->ResponseExecute(0x20000001, devId_, mc_, nullptr, code, echoed);
    Frame f;
    // ASSERT_TRUE cannot be used in a function that returns a value. After a time-out an empty
    // frame goes back, and the caller's own checks fail on it.
    EXPECT_TRUE(main_->Receive(f, kTestWait));
    return f;
  }

  // Members are destroyed in reverse order: the communicator goes first, then the client it sends
  // to, then the root directory.
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<TestClient> main_;
  std::unique_ptr<SdkUsbCommunicator> comm_;
  unsigned char devId_[kDeviceIdSize] = {};
  tag_StatusCommon* mc_ = nullptr;
};

TEST_F(ResponseTest, ErrorListIsCutToTwelveCodesInHostOrder) {
  Bytes payload = {14, 0x55};
  // Fourteen codes are both claimed and present, so the cut comes from the reply's layout: 6 + 12
  // * 4 = 54 bytes. The last one kept, 0x5021000C, is at 6 + 11 * 4 = 50.
  for (std::uint32_t i = 1; i <= 14; ++i) Be32Into(payload, 0x50210000 + i);
  Answer(0x80010005, 0, payload);
  Frame f = Reply(MCD_USB_RQ_ERRLST);
  EXPECT_EQ(f.header.cmd, 0x620A);
  ASSERT_EQ(f.body.size(), 54u);
  EXPECT_EQ(f.body[4], 12);
  EXPECT_EQ(f.body[5], 0x55);
  EXPECT_EQ(Le32At(f.body, 6), 0x50210001u);
  EXPECT_EQ(Le32At(f.body, 50), 0x5021000Cu);
}

TEST_F(ResponseTest, ErrorListTakesOnlyTheCodesThePayloadHolds) {
  Bytes payload = {5, 0};
  Be32Into(payload, 0x50210001);  // claims five, holds one
  Answer(0x80010005, 0, payload);
  Frame f = Reply(MCD_USB_RQ_ERRLST);
  ASSERT_EQ(f.body.size(), 54u);
  // The count is corrected to what is there: a payload of 6 bytes less the 2 leading ones leaves
  // room for one code.
  EXPECT_EQ(f.body[4], 1);
  EXPECT_EQ(Le32At(f.body, 6), 0x50210001u);
  EXPECT_EQ(Le32At(f.body, 10), 0u);
}

TEST_F(ResponseTest, MachineControlNoticeCarriesThePayloadUpToTheDeviceIdLength) {
  // Device-ID length 100 with "MC:" at text position 10: 55 payload bytes.
  Answer(0x90010030, 2, PatternBody(55, 3), 10);
  ASSERT_EQ(orvane::usb::Be16(devId_), 100);
  Frame f = Reply(MCD_USB_RQ_MCCMD);
  EXPECT_EQ(f.header.cmd, 0xA218);
  // Three words, the four-byte message ID, 55 payload bytes and one closing zero: 12 + 4 + 55 + 1.
  // The length word counts the ID and the payload, 59, but not the closing zero.
  ASSERT_EQ(f.body.size(), 72u);
  EXPECT_EQ(Le32At(f.body, 0), 0x20000001u);
  EXPECT_EQ(Le32At(f.body, 4), 2u);
  EXPECT_EQ(Le32At(f.body, 8), 59u);
  EXPECT_EQ(orvane::usb::Be32(f.body.data() + 12), 0x90010030u);
  EXPECT_EQ(Bytes(f.body.begin() + 16, f.body.begin() + 71), PatternBody(55, 3));
  EXPECT_EQ(f.body[71], 0);
}

TEST_F(ResponseTest, ConfigurationBlockShorterThanItsLayoutIsZeroFilled) {
  // Forty bytes reach past the field at 32 but end before the one at 64, so one test sees both a
  // converted field and a filled one.
  Bytes payload(40, 0);
  orvane::usb::PutBe32(payload.data() + 32, 0x01020304);
  Answer(0x80010015, 0, payload);
  Frame f = Reply(MCD_USB_RQ_GETCONF, 1);
  ASSERT_EQ(f.body.size(), 110u);
  EXPECT_EQ(Le32At(f.body, 8), 1u);
  EXPECT_EQ(Le32At(f.body, 12 + 32), 0x01020304u);
  EXPECT_EQ(Le32At(f.body, 12 + 64), 0u);
}

struct SilentCase {
  const char* name;
  std::uint32_t messageId;
  unsigned short request;
};

class SilentAnswerTest : public ResponseTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentAnswerTest, AnswerWithoutAReplySendsNothing) {
  Answer(GetParam().messageId, 0, {});
  // Called directly because Reply would expect a frame. The check rests on order, not on a
  // time-out: a frame sent here would be the first one Reply receives, and its code would not be
  // 0x6221.
  comm_->ResponseExecute(1, devId_, mc_, nullptr, GetParam().request, 0);
  // A reply that is owed arrives first; the silent one must not.
  Answer(0x80010025, 0, {42});
  Frame f = Reply(MCD_USB_RQ_GETMNTCAT);
  EXPECT_EQ(f.header.cmd, 0x6221);
  EXPECT_EQ(f.body[8], 42);
}

// Some rows pair an answer with a request it does not belong to. 0x80010003 and 0x8001000B answer
// the commands 0x00100003 and 0x0010000B, so they must not produce a machine-control notice
// although that is the request being served.
INSTANTIATE_TEST_SUITE_P(
    Answers, SilentAnswerTest,
    ::testing::Values(SilentCase{"Ack", 0x00010006, MCD_USB_RQ_MCCMD},
                      SilentCase{"Nothing", 0x00010000, MCD_USB_RQ_GETCONF},
                      SilentCase{"CutToOtherRequest", 0x80010003, MCD_USB_RQ_MCCMD},
                      SilentCase{"BuzzerToMachineControl", 0x8001000B, MCD_USB_RQ_MCCMD},
                      SilentCase{"Unknown", 0x80010077, MCD_USB_RQ_GETCONF}),
    [](const ::testing::TestParamInfo<SilentCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qx770::test
