#include "fwupdate_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "daemon_fixture.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "standin_record.h"

namespace qx770::test {

namespace fs = std::filesystem;

std::vector<unsigned> DisplayWords(const std::string& bytes) {
  std::vector<unsigned> words;
  if (bytes.size() != 20) return words;
  for (std::size_t w = 0; w < 5; ++w) {
    unsigned v = 0;
    // The first byte is the lowest: 3F 00 21 50 gives 0x5021003F. The cast through unsigned char
    // keeps bytes from 0x80 up from being sign-extended into the higher bits.
    for (std::size_t b = 0; b < 4; ++b) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[4 * w + b])) << (8 * b);
    words.push_back(v);
  }
  return words;
}

void FWUpdateTest::SetUp() {
  CommonTest::SetUp();
  for (const auto& [name, dest] : {std::pair<const char*, const char*>{"Tavelin", "Utilities/Tavelin.app/Contents/MacOS/Tavelin"},
                                   {"Gorvath", "bin/Gorvath.app/Contents/MacOS/Gorvath"}}) {
    const std::string path = nsdk::names::InstallFile(dest);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(BinDir() + "/" + name, path, fs::copy_options::overwrite_existing);
  }
  SetFitTime("");
  ASSERT_TRUE(store_.InitializeSharedMem());
  usb_ = &UsbThread(1);
  SetMachineStatus(2);
  settings_.uiCollectPrinterInfoCycle = 168;
  std::snprintf(settings_.sPjlFileName, sizeof settings_.sPjlFileName, "%s", nsdk::names::kInstallDir);
}

void FWUpdateTest::TearDown() {
  // The check goes first, so that its thread cannot start another step while the handles below are
  // read without the lock.
  StopCheck();
  // A step still running when a case ends is ended here.
  for (unsigned p = 1; p <= kPrinterMax; ++p) {
    const int pid = Slot(p).GetFWUpdateTavelinHandle();
    // kill with 0 would signal the test's own process group, and with -1 every process it may
    // signal.
    if (pid <= 0) continue;
    ::kill(pid, SIGKILL);
    // Reaping the child keeps it from staying behind as a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // A name set twice is listed twice; the second unsetenv does nothing.
  for (const std::string& name : env_) ::unsetenv(name.c_str());
  ::unsetenv("QX770_TIME_SCALE");
  nsdk::clk::SetScale(1.0);
  CommonTest::TearDown();
}

void FWUpdateTest::SetFitTime(const std::string& minutes) {
  std::string ini = "[SDKMAIN]\nMESSAGE_TBL_PATH=/Library/Application Support/QUORVEX/QX770\n";
  if (!minutes.empty()) ini += "[SDKOPTION]\nAUTO_VERSION_FIT_TIME=" + minutes + "\n";
  root_.WriteInstallFile("QX770.INI", ini);
}

void FWUpdateTest::Env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
  env_.push_back(name);
}

// The scale is set both in this process and in the environment, which child processes inherit. A
// check whose thread still runs must be stopped first, because the assignment destroys the old
// object.
SdkMainFWUpdateCheck& FWUpdateTest::MakeCheck(double scale) {
  nsdk::clk::SetScale(scale);
  ::setenv("QX770_TIME_SCALE", std::to_string(scale).c_str(), 1);
  Common();  // the fixture's own support object first
  check_ = std::make_unique<SdkMainFWUpdateCheck>();
  check_->SetPrnInfoMutex(&records_);
  EXPECT_TRUE(check_->Initialize(slots_.get(), &settings_, devices_.get()));
  return *check_;
}

void FWUpdateTest::StartThread() {
  if (!check_) MakeCheck();
  thread_ = std::make_unique<std::thread>([this] { check_->Run(); });
  ASSERT_NE(check_->WaitForReady(100, 30000), 0u);
}

// Runs on the caller's thread and needs a check from MakeCheck.
void FWUpdateTest::Pass(int times) {
  for (int i = 0; i < times; ++i) check_->CheckAllPrinters();
}

// At least one pass is made before the condition is first tested. The bound uses steady_clock, so
// the scaled clock does not shorten it, and the condition is tested once more after it runs out.
bool FWUpdateTest::PassUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    check_->CheckAllPrinters();
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return pred();
}

void FWUpdateTest::StopCheck() {
  if (thread_) {
    // Run has to return once the flag is cleared, or the join would wait for good. The check is
    // destroyed only after the join, since the thread works on it.
    check_->SetReadyFlag(false);
    thread_->join();
    thread_.reset();
  }
  check_.reset();
}

// The mutex is not recursive, so a caller must not already hold records_.
unsigned FWUpdateTest::Status(unsigned printerNo) {
  std::lock_guard<std::mutex> g(records_);
  return Slot(printerNo).GetFWUpdateStatus();
}

void FWUpdateTest::SetStatus(unsigned status, unsigned printerNo) {
  std::lock_guard<std::mutex> g(records_);
  Slot(printerNo).SetFWUpdateStatus(status);
}

// Only waits and makes no passes itself, so something else, such as the check's thread, must move
// the status on.
bool FWUpdateTest::WaitFor(const std::function<bool()>& pred) { return WaitUntil(pred, 30000); }

bool FWUpdateTest::WaitStatus(unsigned status, unsigned printerNo) {
  return WaitFor([&] { return Status(printerNo) == status; });
}

unsigned FWUpdateTest::StoreStatus(unsigned printerNo) {
  // The table of firmware-update statuses in the store, one u32 a printer,
  // read from the shared memory as a client reads it.
  const std::size_t at = 20372 + 4 * (printerNo - 1);
  int fd = ::shm_open(nsdk::store::StoreName().c_str(), O_RDONLY, 0);
  // All bits set marks a store that could not be read, so that it does not pass for status 0.
  if (fd < 0) return 0xFFFFFFFFu;
  // Mapped from offset 0, as mmap takes only page-aligned offsets; printer 2's word, for example,
  // lies at 20376. The mapping outlives the closed descriptor.
  void* map = ::mmap(nullptr, at + 4, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0xFFFFFFFFu;
  unsigned v = 0;
  std::memcpy(&v, static_cast<const char*>(map) + at, 4);
  ::munmap(map, at + 4);
  return v;
}

std::vector<unsigned> FWUpdateTest::Steps(unsigned printerNo) {
  const std::string head = "[" + std::to_string(printerNo) + "]FWUpdateStatus = [";
  std::vector<unsigned> steps;
  std::istringstream lines(log_->Text());
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(head);
    if (at == std::string::npos) continue;
    const std::size_t arrow = line.find("] -> [", at);
    if (arrow == std::string::npos) continue;
    // Skips the six characters of "] -> [" and takes the new status: "[1]FWUpdateStatus = [4] ->
    // [5]" adds 5. The old status is not added.
    steps.push_back(static_cast<unsigned>(std::stoul(line.substr(arrow + 6))));
  }
  return steps;
}

void FWUpdateTest::SetMachineStatus(unsigned mcStatus, unsigned printerNo) {
  ASSERT_TRUE(store_.SetTransInfo(printerNo, mcStatus));
}

// The record is read first so that its other fields are kept. Words not given become 0, and the
// list must fit peStatus.
void FWUpdateTest::SetPeWords(std::initializer_list<unsigned> words, unsigned printerNo) {
  strPeType pe{};
  ASSERT_TRUE(store_.GetPe(printerNo, &pe));
  std::size_t k = 0;
  for (unsigned& w : pe.peStatus) w = 0;
  for (unsigned w : words) pe.peStatus[k++] = w;
  ASSERT_TRUE(store_.SetPe(printerNo, &pe));
}

// Replaces the whole list: unused places are 0, and at most 16 codes fit.
void FWUpdateTest::SetErrors(std::initializer_list<unsigned> codes, unsigned printerNo) {
  unsigned list[16] = {};
  std::size_t k = 0;
  for (unsigned c : codes) list[k++] = c;
  ASSERT_TRUE(store_.SetDwErrorCode(printerNo, list));
}

void FWUpdateTest::SetMaintenance(bool on, unsigned printerNo) {
  ASSERT_TRUE(store_.SetMaintenanceMode(printerNo, on ? enmMaintenaceMode_Maintenance : enmMaintenaceMode_Normal));
}

std::vector<std::vector<std::string>> FWUpdateTest::TavelinCalls() { return standin::ReadCalls("Tavelin"); }
std::vector<std::vector<std::string>> FWUpdateTest::GorvathCalls() { return standin::ReadCalls("Gorvath"); }

std::vector<std::vector<unsigned>> FWUpdateTest::DisplaySeen() {
  std::vector<std::vector<unsigned>> seen;
  std::istringstream lines(ReadFile(standin::RecordFile("Gorvath", ".display")));
  for (std::string line; std::getline(lines, line);) {
    const std::string hex = line.substr(line.find(' ') + 1);
    std::string bytes;
    // Two digits make a byte, so 40 digits fill a display file and "1e000000" becomes the word 30.
    // A "-" leaves no bytes and adds an empty entry, which keeps the contents in the order they
    // were seen.
    for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    seen.push_back(DisplayWords(bytes));
  }
  return seen;
}

std::string FWUpdateTest::DisplayFile(unsigned printerNo) {
  return ReadFile(SdkMainFWUpdateCheck::DispFilePath(printerNo));
}

bool FWUpdateTest::DisplayExists(unsigned printerNo) { return fs::exists(SdkMainFWUpdateCheck::DispFilePath(printerNo)); }

// Signal 0 only tests that the process exists; a child that has ended still counts as alive until
// it is reaped.
bool FWUpdateTest::ProcessAlive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

std::string FWUpdateTest::Marker(unsigned printerNo) {
  char name[32];
  std::snprintf(name, sizeof name, "autoexchange%02u.tmp", printerNo);
  return nsdk::names::InstallFile(name);
}

}  // namespace qx770::test
