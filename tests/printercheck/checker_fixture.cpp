#include "checker_fixture.h"

#include <algorithm>
#include <cstring>

#include "SdkMainMessageTbl.h"
#include "daemon_fixture.h"
#include "nsdk_names.h"

namespace qx770::test {

UsbNtChgSts IdleNotice() {
  UsbNtChgSts n{};
  n.STS[0] = 10001;
  n.RIJa = 4;
  n.RIJb = n.RIJc = n.RIJd = n.RIJe = 100;
  n.MCStatus = 2;
  n.RollRemain = 500;
  n.RollWidth = 4;
  n.PaperMaterial = 1;
  n.MessageID = 0x00010000;
  return n;
}

// The list must not hold more words than STS has elements, since nothing checks k. Each value is
// cut to 16 bits.
void SetSts(UsbNtChgSts& n, std::initializer_list<unsigned> words) {
  std::memset(n.STS, 0, sizeof n.STS);
  int k = 0;
  for (unsigned w : words) n.STS[k++] = static_cast<std::uint16_t>(w);
}

Bytes NoticeBytes(const UsbNtChgSts& n) {
  const auto* p = reinterpret_cast<const unsigned char*>(&n);
  return Bytes(p, p + sizeof n);
}

namespace {
template <class T>
Bytes AsBytes(const T& v) {
  const auto* p = reinterpret_cast<const unsigned char*>(&v);
  return Bytes(p, p + sizeof v);
}
}  // namespace

Bytes ConfAnswer(unsigned result, unsigned requestKind, unsigned userVer) {
  PrinterConfig c{};
  std::snprintf(c.PrinterName, sizeof c.PrinterName, "QX770");
  c.BootVer = 0x10000000u;
  c.UserVer = userVer;
  c.FpgaVer = 0x01000000u;
  c.PowerSaveTransTime = 30;
  c.Buzzer = 2;
  c.DryModeSetting = 1;
  // 0xFFF6 is -10 as a signed 16-bit value (65526 - 65536), so a reader that treats the field as
  // unsigned shows up.
  c.DryModeTempThreshold = static_cast<std::int16_t>(0xFFF6);
  c.DryModeHumidThreshold = 80;
  c.DryModeTotalDryTimeThreshold = 600;
  UsbRsGetConfRecv a{};
  a.uiResult = result;
  a.uiRequestKind = requestKind;
  std::memcpy(a.config, &c, sizeof a.config);
  return AsBytes(a);
}

Bytes OptAnswer(unsigned result, unsigned char rfid) {
  UsbRsGetOptInfoRecv a{};
  a.uiResult = result;
  a.OptRFIDReader = rfid;
  return AsBytes(a);
}

Bytes OpeAnswer(unsigned result, short headTemp, short year, short month, short day) {
  UsbRsGetOpeInfoRecv a{};
  a.uiResult = result;
  a.PaperKind = 3;
  a.PaperFit = 1;
  for (int i = 0; i < 12; ++i) a.Counter[i] = 100u + static_cast<unsigned>(i);
  a.Temp[0] = headTemp;
  a.Temp[1] = 230;
  a.Temp[2] = 45;
  a.Temp[3] = -7;
  a.Temp[4] = 300;
  a.Installation[0] = year;
  a.Installation[1] = month;
  a.Installation[2] = day;
  for (int i = 0; i < 12; ++i) a.LifeCounter[i] = 1000u + static_cast<unsigned>(i);
  a.PEOffset = 360;
  return AsBytes(a);
}

Bytes RollAnswer(unsigned result) {
  UsbRsGetRollRemainInfoRecv a{};
  a.uiResult = result;
  // Numbers the cells 1 to 60 row by row, so a swapped or shifted index is noticed: row 2, column
  // 3 holds 2 * 6 + 3 + 1 = 16.
  for (int r = 0; r < 10; ++r)
    for (int v = 0; v < 6; ++v) a.uiRollRemain[r][v] = static_cast<std::uint16_t>(r * 6 + v + 1);
  return AsBytes(a);
}

Bytes MntCatAnswer(unsigned result, unsigned char remain) {
  UsbRsGetMntCatRecv a{};
  a.uiResult = result;
  a.ucMntCatRemain = remain;
  return AsBytes(a);
}

void CheckerTest::SetUp() {
  CommonTest::SetUp();
  // The system's own message tables, in the localised working copy too.
  for (const char* name : {"MESSAGE_EN.tbl", "MESSAGE_JA.tbl", "MESSAGE_OTHER.tbl"})
    root_.WriteInstallFile(name, ReadFile(std::string(QX770_SOURCE_DIR) + "/resources/install/" + name));
  std::string utf8, error;
  ASSERT_TRUE(SdkMainMessageTbl::ConvertUtf16LeToUtf8(ReadFile(root_.InstallDir() + "/MESSAGE_EN.tbl"), utf8, error))
      << error;
  // Drops the first three bytes of the converted text, the length of a UTF-8 byte order mark.
  root_.WriteInstallFile("ErrorTable.tbl.utf8", utf8.substr(3));
  ASSERT_TRUE(SdkMainMessageTbl::GetInstance()->CheckErrSection(0x9F6C)) << "the system's table is not the loaded one";
  SetDevicePath(1, kSerial);
  ASSERT_TRUE(store_.InitializeSharedMem());

  settings_.uiCancelBotton = 0xD003500Cu;
  std::snprintf(settings_.sPjlFileName, sizeof settings_.sPjlFileName, "%s", nsdk::names::kInstallDir);
  settings_.uiCheckYellowInk = 1;
  settings_.uiInkExchangeThreshold = 10;
  settings_.uiMntCatExchangeThreshold = 10;
  settings_.uiCollectPrinterInfoCycle = 168;
}

void CheckerTest::TearDown() {
  if (checker_ && checker_->GetSdkMainCommon()) {
    // Snapshots started by a case end before their object goes.
    EXPECT_TRUE(WaitUntil([this] { return checker_->GetSdkMainCommon()->RunningSnapshots() == 0; }, 30000));
  }
  // The checker was given pointers to the fixture's slots, devices and mutex, so it is destroyed
  // before the base class tears down.
  checker_.reset();
  CommonTest::TearDown();
}

SdkMainPrinterCheck& CheckerTest::Checker() {
  if (!checker_) {
    checker_ = std::make_unique<SdkMainPrinterCheck>(&settings_);
    checker_->SetPrnInfoMutex(&records_);
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failed
    // initialisation is reported but the case runs on.
    EXPECT_TRUE(checker_->Initialize(slots_.get(), devices_.get()));
  }
  return *checker_;
}

void CheckerTest::Deliver(unsigned short code, const Bytes& body, unsigned printerNo) {
  auto* message = new nsdk::ipc::qdata_();
  message->header.src = 0;
  message->header.cmd = nsdk::ipc::CodeForPrinter(code, printerNo);
  message->header.len = static_cast<unsigned short>(body.size());
  // The extra byte gives even an empty body a real buffer, and the parentheses zero it. The length
  // in the header leaves that byte out.
  message->body = new unsigned char[body.size() + 1]();
  if (!body.empty()) std::memcpy(message->body, body.data(), body.size());
  message->internal = true;
  Checker().MessageProc(message, true);
}

// Takes the configuration request off the USB queue, so a case starts with the frames after it. A
// failed ASSERT leaves only this method, not the calling test.
void CheckerTest::OnlinePrinter() {
  usb_ = &UsbThread(1);
  job_ = &JobThread(1);
  host_ = &OpenHost(1, 0);
  Checker();
  Deliver(MCD_USB_NT_ONLINE, U32s({1}));
  // The online chain begins with the configuration request.
  Frame f = Next(*usb_);
  ASSERT_EQ(f.header.cmd, MCD_USB_RQ_GETCONF);
  ASSERT_EQ(f.body, U32s({1, 0}));
}

// Reads exactly one frame. On false that frame is used up and the marker may still be queued, so a
// later read can meet it.
bool CheckerTest::NothingMoreToUsb() {
  Checker().SendUsbRqGetMntCat(1, 0xC0FFEEu);
  Frame f = Next(*usb_);
  return f.header.cmd == MCD_USB_RQ_GETMNTCAT && U32(f.body, 0) == 0xC0FFEEu;
}

void CheckerTest::DrainUsb() {
  Checker().SendUsbRqGetMntCat(1, 0xC0FFEEu);
  for (;;) {
    Frame f = Next(*usb_);
    if ((f.header.cmd == MCD_USB_RQ_GETMNTCAT && U32(f.body, 0) == 0xC0FFEEu) || f.header.cmd == 0) return;
  }
}

Frame CheckerTest::NextJob() {
  for (;;) {
    Frame f = Next(*job_);
    // An all-idle notice with an empty body is returned, not skipped.
    if (f.header.cmd != MCD_MAIN_NT_SALLIDLOK || f.body.empty()) return f;
  }
}

Frame CheckerTest::NextOf(TestClient& client, std::initializer_list<unsigned short> codes) {
  for (;;) {
    Frame f = Next(client);
    if (f.body.empty() && f.header.cmd == 0) return f;  // nothing came
    for (unsigned short c : codes)
      if (f.header.cmd == c) return f;
  }
}

namespace {
// Takes frames until `marker`: false when one of `codes` (or nothing) comes first.
bool NoneBeforeMarker(TestClient& client, unsigned short marker, std::initializer_list<unsigned short> codes) {
  // The marker is tested before the codes, and frames of other codes are discarded. A wait of 20
  // seconds without a frame counts as failure, so a lost marker cannot pass as silence.
  for (;;) {
    Frame f;
    if (!client.Receive(f, 20000)) return false;
    if (f.header.cmd == marker) return true;
    if (std::find(codes.begin(), codes.end(), f.header.cmd) != codes.end()) return false;
  }
}
}  // namespace

bool CheckerTest::NoneMoreFromCommonToUsb(std::initializer_list<unsigned short> codes) {
  Checker().GetSdkMainCommon()->SendNtExecHeadCleaning(1);
  return NoneBeforeMarker(*usb_, MCD_USB_NT_EXECHEADCLEANING, codes);
}

// Frames of other codes are used up uncounted. A timeout also ends the count, so the result alone
// does not tell whether the marker came.
int CheckerTest::CountFromCommonToUsb(unsigned short code) {
  Checker().GetSdkMainCommon()->SendNtClosingProcess(1, enmSdkClosingProcess_Complete);
  int count = 0;
  for (;;) {
    Frame f;
    if (!usb_->Receive(f, 20000) || f.header.cmd == MCD_USB_NT_CLOSINGCOMPLETE) return count;
    if (f.header.cmd == code) ++count;
  }
}

bool CheckerTest::NoneMoreFromCommonToJob(std::initializer_list<unsigned short> codes) {
  Checker().GetSdkMainCommon()->SendNtChangeDryModeParam(1);
  return NoneBeforeMarker(*job_, MCD_JOB_NT_CHANGEDRYMODEPARAM, codes);
}

bool CheckerTest::NothingMoreToJob() {
  JobRqPrnCtlSend marker{0xC0FFEEu, 9};
  Checker().SendJobRqPrnCtl(1, marker);
  // Reads through NextJob because the all-idle notice travels on another connection and may land
  // ahead of the marker.
  Frame f = NextJob();
  return f.header.cmd == MCD_JOB_RQ_PRNCTL && U32(f.body, 0) == 0xC0FFEEu;
}

// Returns a copy, so later changes in the store do not show in it. A missing record fails the test
// and gives a zeroed one.
strPrinterStateType CheckerTest::Record(unsigned printerNo) {
  strPrinterStateType* r = store_.GetPrintInfo(printerNo);
  EXPECT_NE(r, nullptr);
  return r ? *r : strPrinterStateType{};
}

std::string CheckerTest::LogFile(const std::string& name) const { return ReadFile(root_.LogDir() + "/" + name); }
std::string CheckerTest::InstallFileText(const std::string& name) const {
  return ReadFile(root_.InstallDir() + "/" + name);
}

int CheckerTest::StoreRawCheck(const std::vector<std::string>& checks) const {
  return RunProgram(BinDir() + "/store_raw_check", checks);
}

}  // namespace qx770::test
