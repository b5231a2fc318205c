#include "printing_rig.h"

#include <cstdio>

#include "CommonUtility.h"
#include "SdkJobManagement.h"
#include "SdkUsbCommunicator.h"
#include "UsbDriverLibrary.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "sim_printer.h"
#include "sim_state.h"

namespace qx770::test {

namespace {

const char* kPaperDefine =
    "[Elements]\nKeyNum=2\n"
    "[01]\nPaperType=1\nHTTypeNormal=1\nForceHQPrint=0\n"
    "[02]\nPaperType=2\nHTTypeNormal=0\nForceHQPrint=1\n";

// The result is false in every case, so a caller can set the reason and leave in one statement;
// why may be null.
bool Fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

PrintingRig::PrintingRig(const TempRoot& root, Options options)
    : root_(root), options_(options), printers_(options.printers) {}

PrintingRig::~PrintingRig() { Stop(); }

// Printer 1 becomes PRN01. Start writes this text to both the simulator's setup and the status
// store, so both use the same name.
std::string PrintingRig::Serial(unsigned int printerNo) {
  char s[16];
  std::snprintf(s, sizeof s, "PRN%02u", printerNo);
  return s;
}

bool PrintingRig::Start(std::string* why) {
  if (options_.printers < 1 || options_.printers > StandInMain::kPrinters) return Fail(why, "printer count");
  std::string setup = "[SIM]\nReadWaitMs=1\n";
  for (unsigned int p = 1; p <= options_.printers; ++p) {
    char section[32];
    std::snprintf(section, sizeof section, "[PRINTER%02u]\n", p);
    setup += section + std::string("Serial=") + Serial(p) + "\n";
  }
  root_.WriteInstallFile(harrowin::sim::kSetupFile, setup);
  const std::string interval = std::to_string(options_.deviceIdIntervalMs);
  root_.WriteInstallFile("QX770.INI", "[SDKUSB]\nMcNotifyReqInterval=3600\nGetDeviceIDInterval=" + interval +
                                          "\nGetDeviceIDIntervalPrinting=" + interval +
                                          "\nSleepTime=1\n[SDKIMG]\nHeadCleaningWaitTime=80\n");
  root_.WriteInstallFile("PaperDefine.ini", kPaperDefine);
  if (!nsdk::store::Create()) return Fail(why, "status store");
  // Set only after Create succeeded, so Stop removes no store that this rig did not make.
  storeMade_ = true;
  {
    CommonUtility store;
    if (!store.InitializeSharedMem()) return Fail(why, "status store access");
    for (unsigned int p = 1; p <= options_.printers; ++p)
      if (!store.SetPrinterName(p, Serial(p).c_str())) return Fail(why, "printer name");
  }
  if (!orvane::usb::LoadUsbDriverLibraryFrom(std::string(QX770_BUILD_DIR) + "/lib/libHarrowin.so"))
    return Fail(why, "driver library");
  sim_ = harrowin::sim::Attach();
  if (!sim_) return Fail(why, "simulated printers");
  if (!main_.Start()) return Fail(why, "stand-in main receiver");
  for (unsigned int p = 1; p <= options_.printers; ++p)
    if (!StartPrinter(p, why)) return false;
  // Every printer online and idle.
  const bool online = main_.WaitUntil([this] {
    for (unsigned int p = 1; p <= options_.printers; ++p)
      if (main_.Count(p, MCD_USB_NT_ONLINE) == 0 || main_.StatusChanges(p) == 0) return false;
    return true;
  });
  return online || Fail(why, "printers not online");
}

bool PrintingRig::StartPrinter(unsigned int p, std::string* why) {
  Printer& printer = printers_[p - 1];
  if (!main_.SetPaper(p, options_.paperType, options_.rollWidth)) return Fail(why, "paper");
  {
    // The job side gets this same pipeline through Maker, so the settings are made under its mutex
    // and before the job thread exists.
    std::lock_guard<std::mutex> g(printer.pipeline->mutex);
    printer.pipeline->printing = true;
    printer.pipeline->bandUnits = options_.bandUnits;
    printer.pipeline->jobWaitMs = options_.jobWaitMs;
    printer.pipeline->dataBytes = options_.dataBytes;
  }
  // The USB side first, then the job thread with its port, then StartUsb.
  printer.usb = std::make_unique<SdkUsbCommunicator>(p);
  SdkUsbCommunicator* usb = printer.usb.get();
  // The thread holds a bare pointer, so it must be joined before the object is reset.
  printer.usbThread = std::thread([usb] { usb->Main(); });
  if (!main_.WaitUntil([&] { return main_.Count(p, MCD_USB_NT_STARTUP) > 0; }))
    return Fail(why, "USB side of printer " + std::to_string(p) + " did not start");
  printer.job = std::make_unique<SdkJobManagement>(p, usb->GetUsbRcvPort(), StandInPipeline::Maker(printer.pipeline));
  SdkJobManagement* job = printer.job.get();
  printer.jobThread = std::thread([job] { job->Main(); });
  if (!main_.WaitUntil([&] { return main_.Count(p, MCD_JOB_NT_STARTUP) > 0; }))
    return Fail(why, "job thread of printer " + std::to_string(p) + " did not start");
  // Each side needs the other's port: the job got the USB port when built, and the USB side can
  // learn the job's only now.
  usb->SetJobPort(job->GetPort());
  usb->StartUsb();
  return true;
}

void PrintingRig::Stop() {
  for (unsigned int p = 1; p <= printers_.size(); ++p) {
    Printer& printer = printers_[p - 1];
    // Skips printers that never got this far and those an earlier Stop joined, since the
    // destructor calls Stop again.
    if (printer.jobThread.joinable()) {
      main_.SendToJob(p, MCD_MAIN_NT_TERM, {});
      printer.jobThread.join();
    }
  }
  for (unsigned int p = 1; p <= printers_.size(); ++p) {
    Printer& printer = printers_[p - 1];
    if (printer.usbThread.joinable()) {
      main_.SendToUsb(p, MCD_MAIN_NT_TERM, {0, 0, 0, 0});
      printer.usbThread.join();
    }
  }
  main_.Stop();
  // Both threads of every printer are joined by now; the objects go in the reverse order of their
  // making.
  for (Printer& printer : printers_) {
    printer.job.reset();
    printer.usb.reset();
  }
  if (sim_) {
    harrowin::sim::Unlink();
    sim_ = nullptr;
  }
  if (storeMade_) {
    nsdk::store::Remove();
    storeMade_ = false;
  }
}

unsigned short PrintingRig::UsbPort(unsigned int printerNo) {
  // at() throws for a number out of range, 0 included, since 0 - 1 wraps to the largest unsigned
  // value. The port is 0 while no USB side exists, as after Stop.
  return printers_.at(printerNo - 1).usb ? printers_.at(printerNo - 1).usb->GetUsbRcvPort() : 0;
}

std::uint32_t PrintingRig::SimPrints(unsigned int printerNo) {
  // Needs a started rig: sim_ is null once Stop has run.
  harrowin::sim::Guard g(sim_);
  return sim_->printers[printerNo - 1].rx.prints;
}

void PrintingRig::SetAttached(unsigned int printerNo, bool attached) {
  harrowin::sim::Guard g(sim_);
  harrowin::sim::Printer& p = sim_->printers[printerNo - 1];
  // Unplugging clears the flag and resets the session under one guard, so another holder of the
  // guard sees both changes or neither.
  p.attached = attached ? 1 : 0;
  if (!attached) harrowin::sim::ResetSession(p);
}

}  // namespace qx770::test
