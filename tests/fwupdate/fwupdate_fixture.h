// The firmware-update check on a main side in miniature: the support
// object's fixture (status store, main receiver, printer slots and device
// records, stand-in receivers), the stand-ins Tavelin and Gorvath installed
// where the check starts them, a stand-in receiver for printer 1's USB
// thread, and the check's thread run with the clock sped up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SdkMainFWUpdateCheck.h"
#include "common_fixture.h"

namespace qx770::test {

// The five words of a display file (empty when it is missing or not 20 bytes).
std::vector<unsigned> DisplayWords(const std::string& bytes);

class FWUpdateTest : public CommonTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes QX770.INI with the sequence time (AUTO_VERSION_FIT_TIME; empty: none).
  void SetFitTime(const std::string& minutes);
  // Makes the check with the clock `scale` times faster (for the stand-ins
  // it starts too), initialised on the fixture's tables.
  SdkMainFWUpdateCheck& MakeCheck(double scale = 1.0);
  // Runs its thread; waits until it serves.
  void StartThread();
  void StopCheck();
  // Passes over the printers, as the thread makes them.
  void Pass(int times = 1);
  // Passes until `pred` holds (a generous bound of real time); its last value.
  bool PassUntil(const std::function<bool()>& pred);
  // Sets the environment of the stand-ins the check starts.
  void Env(const std::string& name, const std::string& value);

  unsigned Status(unsigned printerNo = 1);
  void SetStatus(unsigned status, unsigned printerNo = 1);
  // Waits until the printer's status is `status` (real time, generous bound).
  bool WaitStatus(unsigned status, unsigned printerNo = 1);
  bool WaitFor(const std::function<bool()>& pred);
  // The store's firmware-update status word of a printer.
  unsigned StoreStatus(unsigned printerNo = 1);
  // The statuses the printer went through, from the log, starting with `from`.
  std::vector<unsigned> Steps(unsigned printerNo = 1);

  // The printer's record in the store.
  void SetMachineStatus(unsigned mcStatus, unsigned printerNo = 1);
  void SetPeWords(std::initializer_list<unsigned> words, unsigned printerNo = 1);
  void SetErrors(std::initializer_list<unsigned> codes, unsigned printerNo = 1);
  void SetMaintenance(bool on, unsigned printerNo = 1);

  // What the stand-ins recorded.
  std::vector<std::vector<std::string>> TavelinCalls();
  std::vector<std::vector<std::string>> GorvathCalls();
  // Each new content of the display file that Gorvath saw, as words
  // (empty: the file was missing).
  std::vector<std::vector<unsigned>> DisplaySeen();
  std::string DisplayFile(unsigned printerNo = 1);
  bool DisplayExists(unsigned printerNo = 1);
  bool ProcessAlive(int pid);
  std::string Marker(unsigned printerNo = 1);

  strIniFileInfo settings_{};
  std::unique_ptr<SdkMainFWUpdateCheck> check_;
  std::unique_ptr<std::thread> thread_;
  CommonUtility store_;
  TestClient* usb_ = nullptr;
  std::vector<std::string> env_;
};

}  // namespace qx770::test
