// The printer checker on a main side in miniature: the support object's
// fixture (status store, main receiver, printer slots and device records,
// stand-in receivers for hosts and for printer 1's job and USB threads) with
// the system's own message tables, printer 1's serial number in the store,
// and helpers that deliver notices and answers the way the sequencer does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommonUtility.h"
#include "SdkMainPrinterCheck.h"
#include "common_fixture.h"

namespace qx770::test {

inline constexpr const char* kSerial = "QX770SIM0001";

// A status-change notice of a printer that is idle and ready.
UsbNtChgSts IdleNotice();
// Sets the status words (the rest 0).
void SetSts(UsbNtChgSts& n, std::initializer_list<unsigned> words);
Bytes NoticeBytes(const UsbNtChgSts& n);

// Answers as the USB side builds them.
Bytes ConfAnswer(unsigned result, unsigned requestKind, unsigned userVer = 0x12345678u);
Bytes OptAnswer(unsigned result, unsigned char rfid);
Bytes OpeAnswer(unsigned result, short headTemp, short year, short month, short day);
Bytes RollAnswer(unsigned result);
Bytes MntCatAnswer(unsigned result, unsigned char remain);

class CheckerTest : public CommonTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The checker, created on first use with settings_ (so a case can change
  // them first) and initialised on the fixture's tables.
  SdkMainPrinterCheck& Checker();
  // Hands a message to the checker as the sequencer does (it frees it).
  void Deliver(unsigned short code, const Bytes& body, unsigned printerNo = 1);
  void Notice(const UsbNtChgSts& n, unsigned printerNo = 1) {
    Deliver(MCD_USB_NT_CHGSTS, NoticeBytes(n), printerNo);
  }
  // Printer 1 with its job and USB stand-ins and one open host, online.
  void OnlinePrinter();
  // The next frame to the job stand-in other than the all-idle notice,
  // which the support object sends on a connection of its own.
  Frame NextJob();
  // The next frame to a stand-in whose code is one of `codes` (others are
  // passed over); a frame with an empty body when none comes.
  Frame NextOf(TestClient& client, std::initializer_list<unsigned short> codes);
  // The next event notice to the open host.
  Frame HostEvent() { return NextOf(*host_, {MCD_MAIN_NT_EVENT}); }
  // True when the support object sent nothing more of these codes to the
  // stand-in: a marker sent on the support object's own connection comes
  // first.
  bool NoneMoreFromCommonToUsb(std::initializer_list<unsigned short> codes);
  bool NoneMoreFromCommonToJob(std::initializer_list<unsigned short> codes);
  // How many frames of `code` the support object has sent to the USB
  // stand-in (a closing-complete notice on its connection marks the end).
  int CountFromCommonToUsb(unsigned short code);
  // True when the checker sent nothing more to the stand-in: a marker sent
  // through the checker's own sender to it is the next frame.
  bool NothingMoreToUsb();
  bool NothingMoreToJob();
  // Takes every frame the checker has sent to the USB stand-in so far.
  void DrainUsb();
  // The store's copy of a printer's record.
  strPrinterStateType Record(unsigned printerNo = 1);
  // Reads a file of the root ("" when missing).
  std::string LogFile(const std::string& name) const;
  std::string InstallFileText(const std::string& name) const;
  // Runs the raw store reader with its checks; 0 when all hold.
  int StoreRawCheck(const std::vector<std::string>& checks) const;

  strIniFileInfo settings_{};
  std::unique_ptr<SdkMainPrinterCheck> checker_;
  CommonUtility store_;
  TestClient* usb_ = nullptr;
  TestClient* job_ = nullptr;
  TestClient* host_ = nullptr;
};

}  // namespace qx770::test
