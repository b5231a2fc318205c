// A stand-in main thread for tests of the job side with the real USB side.
//
// It publishes "NSDK_IPC_MAIN" and serves what the printers' USB sides and
// job threads send there, as far as the job side relies on it:
//   - it keeps each printer's unit state and paper in the status store:
//     ONLINE makes the unit state 2 (IDLE_OK) and sends MCD_MAIN_NT_SALLIDLOK,
//     OFFLINE makes it 6 (OFFLINE) and sends MCD_MAIN_NT_PRNERR {1};
//   - it turns the new cuts of every status-change notice into
//     MCD_MAIN_NT_CUT, one per cut: the cut counter is differenced modulo
//     2^16 and the first reading after the printer came online is only the
//     baseline;
//   - it plays the main thread's road of an order cancel: pre-cancel, then
//     on answer 0 the cancel; on answer 1 the printer's print cancel (cuts
//     meanwhile as always) and, when it is answered, the cancel of every
//     order cancel pending for the printer, oldest first (the print cancel
//     names the order, as the main thread's does);
//   - it keeps every other frame, and the job side's completions.
// A test sends requests to the job threads through it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "SdkJobMessageBodies.h"
#include "test_client.h"

class CommonUtility;

namespace qx770::test {

class StandInMain {
 public:
  static constexpr unsigned int kPrinters = 16;

  StandInMain();
  ~StandInMain();
  StandInMain(const StandInMain&) = delete;
  StandInMain& operator=(const StandInMain&) = delete;

  // Publishes the receiver and starts serving; false when it could not.
  bool Start();
  void Stop();
  unsigned short port() const;

  // ---- the status store ----
  bool SetUnitState(unsigned int printerNo, std::uint32_t state);
  bool SetPaper(unsigned int printerNo, std::uint32_t paperType, std::uint32_t rollWidth);

  // ---- messages to a printer's job thread and USB side (base code; the
  // printer number goes into bits 8-11); 0 when sent ----
  unsigned short SendToJob(unsigned int printerNo, unsigned short base, const Bytes& body);
  unsigned short SendToUsb(unsigned int printerNo, unsigned short base, const Bytes& body);
  unsigned short PrintRequest(unsigned int printerNo, const JobRqPrnReqSend& request);
  unsigned short EndOrder(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId);
  unsigned short CancelPrint(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId,
                             std::uint32_t printId, std::uint32_t compulsion = 0);
  // Starts the road of an order cancel.
  unsigned short CancelOrder(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId);

  // ---- what arrived ----
  struct Print {
    std::uint32_t hPrinter, orderId, printID;
    bool operator==(const Print& o) const {
      return hPrinter == o.hPrinter && orderId == o.orderId && printID == o.printID;
    }
  };
  // Completion notices of a printer's job thread, in arrival order.
  std::vector<JobNtCmplt> Completions(unsigned int printerNo);
  // Frames of a printer with this base code (other than status changes), in arrival order.
  std::vector<Frame> Frames(unsigned int printerNo, unsigned short base);
  int Count(unsigned int printerNo, unsigned short base);
  // Cut notices sent to a printer's job thread.
  unsigned int CutsSent(unsigned int printerNo);
  // Status-change notices of a printer's USB side (they are not kept).
  unsigned int StatusChanges(unsigned int printerNo);
  // Order cancels of the printer still waiting for their cancel.
  std::size_t PendingOrderCancels(unsigned int printerNo);
  // Waits until the condition holds (checked after every message and every
  // 100 ms), at most `seconds` of real time.
  bool WaitUntil(const std::function<bool()>& condition, int seconds = 30);

 private:
  struct PrinterState;

  void Run();
  void Handle(const Frame& frame);
  void HandleStatusChange(unsigned int printerNo, const Frame& frame);
  void HandlePreCancelAnswer(unsigned int printerNo, const Frame& frame);
  void HandlePrintCancelAnswer(unsigned int printerNo);
  unsigned short SendTo(unsigned int printerNo, bool usb, unsigned short base, const Bytes& body);
  unsigned short SendCancel(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId,
                            std::uint32_t printId, std::uint32_t compulsion);
  PrinterState& State(unsigned int printerNo);

  std::unique_ptr<TestClient> client_;
  std::thread thread_;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<PrinterState>> printers_;
  std::mutex storeMutex_;
  std::unique_ptr<CommonUtility> store_;
};

}  // namespace qx770::test
