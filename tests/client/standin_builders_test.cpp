// The messages the request handler builds for the printers' threads and the
// clients, byte for byte, with stand-in receivers.
#include <functional>
#include <mutex>

#include "CPrinterOpenInformation.h"
#include "SdkMainMessageReceive.h"
#include "standin_fixture.h"

namespace QX770_UNITY_ID {

using namespace qx770::test;

class Builders : public StandIn {
 protected:
  void SetUp() override {
    StandIn::SetUp();
    receive_ = std::make_unique<SdkMainMessageReceive>(nullptr);
    ASSERT_TRUE(receive_->Initialize(main_->PrnOpenInfo(), main_->Devices()));
    receive_->SetPrnInfoMutex(&main_->PrnInfoMutex());
  }
  void TearDown() override {
    // Goes before the base fixture is torn down, because the object was given main_'s tables and
    // mutex and must not outlive them.
    receive_.reset();
    StandIn::TearDown();
  }
  std::unique_ptr<SdkMainMessageReceive> receive_;
};

TEST_F(Builders, MessagesToTheUsbSide) {
  StartPrinter(5);
  unsigned short usb = usb_.port();
  const unsigned char data[3] = {'@', 'P', 'J'};
  VQSSTR_PaperInfo paper{};
  // Feeds the "paper left" row: the low byte 0x03 becomes the fifth byte of that body. Size 8
  // holds the 4-byte handle, this byte and 0D 0C 0B from 0x0A0B0C0D; the ninth byte, 0A, is cut
  // off.
  paper.paperType = 0x1203;
  ASSERT_TRUE(store_.SetPaperInfo(5, &paper));
  unsigned char date[28];
  // Expected date body: the handle 0x40000001 in little-endian order, then the date bytes 1 to 28,
  // which makes the 32 bytes passed as the size.
  Bytes dated{1, 0, 0, 0x40};
  for (int i = 0; i < 28; ++i) {
    date[i] = static_cast<unsigned char>(i + 1);
    dated.push_back(date[i]);
  }
  struct Case {
    const char* what;
    std::function<bool()> send;
    unsigned short code;
    Bytes body;
  } cases[] = {
      {"PJL command", [&] { return receive_->SendMcdUsbRqPjlCmd(5, 0x40000001, usb, 9, 3, data); }, 0x2407,
       Bytes{1, 0, 0, 0x40, 9, 0, 0, 0, 3, 0, 0, 0, '@', 'P', 'J'}},
      {"PJL file", [&] { return receive_->SendMcdUsbRqPjlFile(5, 0x40000001, usb, 9, 3, data); }, 0x2408,
       Bytes{1, 0, 0, 0x40, 9, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, '@', 'P', 'J'}},
      {"printer command, no data", [&] { return receive_->SendMcdUsbRqMcCmd(5, 0x40000001, usb, 0, 0, nullptr); },
       0x2409, Bytes{1, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"paper left: 8 of 9 packed bytes",
       [&] { return receive_->SendMcdUsbRqSetLeft(5, 8, 0x40000001, usb, 0x0A0B0C0D); }, 0x2405,
       Bytes{1, 0, 0, 0x40, 0x03, 0x0D, 0x0C, 0x0B}},
      {"date", [&] { return receive_->SendMcdUsbRqSetDate(5, 32, 0x40000001, usb, date); }, 0x2403,
       dated},
      {"detail", [&] { return receive_->SendMcdUsbRqSetDetail(5, 12, 0x40000001, usb, 1, 30); }, 0x2406,
       U32s({0x40000001, 1, 30})},
      {"buzzer", [&] { return receive_->SendMcdUsbNtBuzzerControl(5, 0x40000001, usb); }, 0x8428,
       Bytes{1, 0, 0, 0x40, 1, 0}},
      {"configuration after maintenance", [&] { return receive_->SendUsbRqGetConf(5, 8, 0x40000001, usb, 1); }, 0x241E,
       U32s({0x40000001, 1})},
      {"printer error", [&] { return receive_->SendNotify(MCD_MAIN_NT_PRNERR, 5, usb, 1, usb_.sender()); }, 0x801F,
       U32s({1})},
      {"print cancel", [&] { return receive_->SendPrintHMessage(MCD_USB_RQ_PRINTCANCEL, 5, 0x40000001, usb); }, 0x2423,
       U32s({0x40000001})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.send());
    Frame f;
    ASSERT_TRUE(UsbTake(f));
    EXPECT_EQ(f.header.cmd, c.code);
    EXPECT_EQ(f.header.src, port_);
    EXPECT_EQ(f.body, c.body);
  }
  // A pass-through that would not fit one message is not sent.
  std::vector<unsigned char> big(64503, 'x');
  EXPECT_FALSE(receive_->SendMcdUsbRqPjlCmd(5, 0x40000001, usb, 0, 64503, big.data()));
  // Twelve bytes of numbers precede the data, so 64502 gives a body of 64514 and one byte more is
  // refused. The size of the next frame taken also proves that the refused call queued nothing.
  EXPECT_TRUE(receive_->SendMcdUsbRqPjlCmd(5, 0x40000001, usb, 0, 64502, big.data()));
  Frame f;
  ASSERT_TRUE(UsbTake(f));
  EXPECT_EQ(f.body.size(), 64514u);
}

TEST_F(Builders, MessagesToTheJobThread) {
  StartPrinter(5);
  unsigned short job = job_.port();
  ASSERT_TRUE(receive_->SendMcdMainNtForce(5, job, 0x40000001, 7, 1));
  ASSERT_TRUE(receive_->SendMcdJobRqPrnCtl(5, 8, 0x40000001, job, 2));
  // Both messages are already queued here and must come out in the order they were sent.
  Frame f;
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, 0x841D);
  EXPECT_EQ(f.body, U32s({0x40000001, 7, 1}));
  ASSERT_TRUE(JobTake(f));
  EXPECT_EQ(f.header.cmd, 0x1408);
  EXPECT_EQ(f.body, U32s({0x40000001, 2}));
}

TEST_F(Builders, TextNoticesAndRepliesToClients) {
  StartPrinter(1);
  unsigned int h = client_->Open(1);
  unsigned short port = client_->port();
  ASSERT_TRUE(receive_->SendMcdMainNtPjlrs(1, 0, h, port, 0, 0, nullptr));
  Frame f;
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_PJLRS, f));
  // Without text the body still has 21 bytes: five 4-byte numbers, the last being the text length
  // 0, and a closing zero byte.
  EXPECT_EQ(f.body, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const unsigned char text[2] = {'O', 'K'};
  ASSERT_TRUE(receive_->SendMcdMainNtMcrs(1, 2, h, port, 0, 5, text));
  ASSERT_TRUE(client_->Take(MCD_MAIN_NT_MCRS, f));
  // The length is the second argument but the fifth number of the body. It stays 2 and leaves out
  // the closing zero: 20 + 2 + 1 = 23 bytes.
  EXPECT_EQ(f.body, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0, 0, 'O', 'K', 0}));
  // A refused date reply carries 28 zero bytes after result and handle.
  ASSERT_TRUE(receive_->SendMcdMainRsGetDate(1, 36, h, port, 1, nullptr));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_GETDATE, f));
  // Result, handle and seven zero words make the 36 bytes asked for, although the date pointer is
  // null.
  EXPECT_EQ(f.body, U32s({1, h, 0, 0, 0, 0, 0, 0, 0}));
  // The manual-exchange reply: the result alone, on a connection of its own.
  ASSERT_TRUE(receive_->SendMcdMainRsPrnManuChng(port, 0));
  ASSERT_TRUE(client_->Take(MCD_MAIN_RS_PRNMANUCHNG, f));
  EXPECT_EQ(f.body, U32s({0}));
}

}  // namespace
