/*
 * Plays the main thread between the job side and the USB side of several simulated printers. A
 * single receiving thread takes frames from the TestClient, reacts by writing the status store or
 * sending messages on, and files what it saw under the printer's state, where tests query it.
 * Order cancels span both directions: CancelOrder lists the order and asks the job side, and the
 * answers that come back decide how the cancel goes on. mutex_ guards the per-printer state and
 * storeMutex_ the store; neither is held while a message is sent, because SendTo takes mutex_
 * itself.
 */
#include "stand_in_main.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "CommonUtility.h"
#include "job_requests.h"
#include "SdkUsbCommon.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"

namespace qx770::test {

namespace {

constexpr std::uint32_t kUnitIdleOk = 2;
constexpr std::uint32_t kUnitOffline = 6;

}  // namespace

// What is known of one printer. The receiving thread fills it and test threads read it, so access
// goes through State() with mutex_ held.
struct StandInMain::PrinterState {
  bool baseline = false;       // the cut counter has a reading since the printer came online
  std::uint16_t lastCut = 0;
  unsigned int cutsSent = 0;
  unsigned int statusChanges = 0;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> pendingCancels;  // (hPrinter, orderId), oldest first
  // Set once the USB side has accepted a print cancel and cleared by its answer, so that one
  // request at a time is out per printer.
  bool printCancelRunning = false;
  // Received frames in order of handling, without the status changes, which are only counted.
  std::vector<Frame> frames;
  std::vector<JobNtCmplt> completions;
  // One sender per destination, each bound to its receiver.
  nsdk::ipc::Sender job, usb;
  // 0 means not looked up yet; SendTo fills these on first use and renews them after a failed
  // send.
  unsigned short jobPort = 0, usbPort = 0;
};

StandInMain::StandInMain() : store_(std::make_unique<CommonUtility>()) {
  for (unsigned int i = 0; i < kPrinters; ++i) printers_.push_back(std::make_unique<PrinterState>());
}

// The thread uses the members, so it has to be joined before they go.
StandInMain::~StandInMain() { Stop(); }

// The client comes first because the thread receives through it from its first pass. If the store
// fails, the client stays started until Stop.
bool StandInMain::Start() {
  client_ = std::make_unique<TestClient>(nsdk::names::MainReceiverName());
  if (!client_->Start()) return false;
  {
    std::lock_guard<std::mutex> g(storeMutex_);
    if (!store_->InitializeSharedMem()) return false;
  }
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Joins the thread before stopping the client it receives from. The wait lasts at most one receive
// timeout plus the handling of one frame.
void StandInMain::Stop() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (client_) client_->Stop();
}

unsigned short StandInMain::port() const { return client_ ? client_->port() : 0; }

// Printer numbers count from 1, and a number past the end wraps round: kPrinters + 1 gives the
// first entry. The entries are made in the constructor and never replaced, so a reference stays
// valid after the lock is released.
StandInMain::PrinterState& StandInMain::State(unsigned int printerNo) {
  return *printers_[(printerNo - 1) % kPrinters];
}

bool StandInMain::SetUnitState(unsigned int printerNo, std::uint32_t state) {
  std::lock_guard<std::mutex> g(storeMutex_);
  VQSSTR_UnitInfo unit{state, 0};
  return store_->SetUnitStatusInfo(printerNo, &unit);
}

// Reads, changes and writes back under one lock, so the other fields of the paper record keep
// their values.
bool StandInMain::SetPaper(unsigned int printerNo, std::uint32_t paperType, std::uint32_t rollWidth) {
  std::lock_guard<std::mutex> g(storeMutex_);
  VQSSTR_PaperInfo paper{};
  if (!store_->GetPaperInfo(printerNo, &paper)) return false;
  paper.paperType = paperType;
  paper.paperWidth = rollWidth;
  return store_->SetPaperInfo(printerNo, &paper);
}

// Sends one message to a printer's job or USB receiver and returns the result, 0 for success. A
// failed send is tried once more on a freshly looked-up port, and the second result is the one
// returned. The body has to fit the header's unsigned short length.
unsigned short StandInMain::SendTo(unsigned int printerNo, bool usb, unsigned short base, const Bytes& body) {
  std::unique_lock<std::mutex> g(mutex_);
  PrinterState& p = State(printerNo);
  unsigned short& port = usb ? p.usbPort : p.jobPort;
  nsdk::ipc::Sender& sender = usb ? p.usb : p.job;
  const std::string name = usb ? nsdk::names::UsbReceiverName(printerNo) : nsdk::names::JobReceiverName(printerNo);
  if (port == 0) port = nsdk::ipc::Sender::getPortOfOthers(name.c_str());
  const unsigned short src = client_ ? client_->port() : 0;
  // Sending under the lock would hold up the receiving thread and the queries.
  g.unlock();
  nsdk::ipc::header_ h;
  h.src = src;
  h.cmd = nsdk::ipc::CodeForPrinter(base, printerNo);
  h.len = static_cast<unsigned short>(body.size());
  Bytes copy = body;
  // An empty vector may have a null data pointer, so a body of length 0 points at this byte
  // instead.
  unsigned char empty = 0;
  unsigned short rc = sender.Send(port, h, copy.empty() ? &empty : copy.data());
  if (rc != 0) {
    // The receiver may have come back on another port.
    sender.disconnect();
    g.lock();
    port = nsdk::ipc::Sender::getPortOfOthers(name.c_str());
    g.unlock();
    rc = sender.Send(port, h, copy.empty() ? &empty : copy.data());
  }
  return rc;
}

unsigned short StandInMain::SendToJob(unsigned int printerNo, unsigned short base, const Bytes& body) {
  return SendTo(printerNo, false, base, body);
}

unsigned short StandInMain::SendToUsb(unsigned int printerNo, unsigned short base, const Bytes& body) {
  return SendTo(printerNo, true, base, body);
}

unsigned short StandInMain::PrintRequest(unsigned int printerNo, const JobRqPrnReqSend& request) {
  const auto* p = reinterpret_cast<const unsigned char*>(&request);
  return SendToJob(printerNo, MCD_JOB_RQ_PRNREQ, Bytes(p, p + sizeof request));
}

unsigned short StandInMain::EndOrder(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId) {
  return SendToJob(printerNo, MCD_JOB_NT_ENDORDER, Words({hPrinter, orderId}));
}

unsigned short StandInMain::SendCancel(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId,
                                       std::uint32_t printId, std::uint32_t compulsion) {
  return SendToJob(printerNo, MCD_JOB_RQ_CANCEL, Words({hPrinter, orderId, printId, 1, compulsion}));
}

unsigned short StandInMain::CancelPrint(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId,
                                        std::uint32_t printId, std::uint32_t compulsion) {
  return SendCancel(printerNo, hPrinter, orderId, printId, compulsion);
}

// The order is listed before the request leaves, since the answer arrives on the receiving thread
// and is ignored for an unlisted order. A repeated cancel is listed once but asked for again.
unsigned short StandInMain::CancelOrder(unsigned int printerNo, std::uint32_t hPrinter, std::uint32_t orderId) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto& pending = State(printerNo).pendingCancels;
    const auto entry = std::make_pair(hPrinter, orderId);
    bool listed = false;
    for (const auto& e : pending) listed = listed || e == entry;
    if (!listed) pending.push_back(entry);
  }
  return SendToJob(printerNo, MCD_JOB_RQ_PRECANCEL, Words({hPrinter, orderId}));
}

std::vector<JobNtCmplt> StandInMain::Completions(unsigned int printerNo) {
  std::lock_guard<std::mutex> g(mutex_);
  return State(printerNo).completions;
}

// Both codes are masked, so a base code finds its frames although the received command also
// carries the printer number.
std::vector<Frame> StandInMain::Frames(unsigned int printerNo, unsigned short base) {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<Frame> out;
  for (const Frame& f : State(printerNo).frames)
    if ((f.header.cmd & MCD_MASK) == (base & MCD_MASK)) out.push_back(f);
  return out;
}

int StandInMain::Count(unsigned int printerNo, unsigned short base) {
  return static_cast<int>(Frames(printerNo, base).size());
}

unsigned int StandInMain::CutsSent(unsigned int printerNo) {
  std::lock_guard<std::mutex> g(mutex_);
  return State(printerNo).cutsSent;
}

unsigned int StandInMain::StatusChanges(unsigned int printerNo) {
  std::lock_guard<std::mutex> g(mutex_);
  return State(printerNo).statusChanges;
}

std::size_t StandInMain::PendingOrderCancels(unsigned int printerNo) {
  std::lock_guard<std::mutex> g(mutex_);
  return State(printerNo).pendingCancels.size();
}

// The condition runs without mutex_, so it may call the locking queries such as Count. A
// notification that falls between the check and the wait is missed, which the 100 ms limit makes
// up for. The condition is tested at least once, even with 0 seconds.
bool StandInMain::WaitUntil(const std::function<bool()>& condition, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (condition()) return true;
    std::unique_lock<std::mutex> g(mutex_);
    if (std::chrono::steady_clock::now() >= end) return false;
    changed_.wait_for(g, std::chrono::milliseconds(100));
  }
}

// Looks at stop_ between receives. The timeout follows the clock scale but is kept at 1 or more: a
// scale of 0.001 would give 0.1, which the cast would cut to 0.
void StandInMain::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (stop_) return;
    }
    Frame f;
    // A real 100 ms, whatever the clock seam's speed.
    const auto wait = static_cast<unsigned short>(std::max(1.0, 100.0 * nsdk::clk::Scale()));
    if (!client_->Receive(f, wait)) continue;
    Handle(f);
    changed_.notify_all();
  }
}

// Status changes return early and are not filed; other frames, unknown codes included, end up in
// frames.
void StandInMain::Handle(const Frame& frame) {
  const unsigned short code = frame.header.cmd & MCD_MASK;
  const unsigned int printerNo = nsdk::ipc::PrinterOfCode(frame.header.cmd);
  switch (code) {
    case MCD_USB_NT_CHGSTS:
      HandleStatusChange(printerNo, frame);
      return;
    case MCD_USB_NT_ONLINE: {
      {
        std::lock_guard<std::mutex> g(mutex_);
        State(printerNo).baseline = false;  // the next reading is the baseline
      }
      // The store is written before the job side is told, so it already shows the new state when
      // the notice arrives.
      SetUnitState(printerNo, kUnitIdleOk);
      SendToJob(printerNo, MCD_MAIN_NT_SALLIDLOK, {});
      break;
    }
    case MCD_USB_NT_OFFLINE:
      SetUnitState(printerNo, kUnitOffline);
      SendToJob(printerNo, MCD_MAIN_NT_PRNERR, Words({1}));
      break;
    case MCD_JOB_NT_CMPLT: {
      // A body that is too short still counts as a completion, with its fields zero.
      JobNtCmplt c{};
      if (frame.body.size() >= sizeof c) std::memcpy(&c, frame.body.data(), sizeof c);
      // This lock has to end with the case's braces, because mutex_ is taken again below.
      std::lock_guard<std::mutex> g(mutex_);
      State(printerNo).completions.push_back(c);
      break;
    }
    case MCD_JOB_RS_PRECANCEL:
      HandlePreCancelAnswer(printerNo, frame);
      break;
    case MCD_USB_RS_PRINTCANCEL:
      HandlePrintCancelAnswer(printerNo);
      break;
    default:
      break;
  }
  // Filed only after the reaction, so a test that sees the frame knows the store write and the
  // follow-up sends were already attempted.
  std::lock_guard<std::mutex> g(mutex_);
  State(printerNo).frames.push_back(frame);
}

// Turns the printer's running cut counter into one cut notice per new cut. The first reading after
// coming online only sets the baseline and sends none.
void StandInMain::HandleStatusChange(unsigned int printerNo, const Frame& frame) {
  UsbNtChgSts status{};
  if (frame.body.size() < sizeof status) return;
  std::memcpy(&status, frame.body.data(), sizeof status);
  unsigned int newCuts = 0;
  {
    std::lock_guard<std::mutex> g(mutex_);
    PrinterState& p = State(printerNo);
    ++p.statusChanges;
    // The 16-bit cast carries the difference over a counter wrap: from 65534 to 1 gives 3.
    if (p.baseline) newCuts = static_cast<std::uint16_t>(status.CutCount - p.lastCut);
    p.baseline = true;
    p.lastCut = status.CutCount;
  }
  for (unsigned int i = 0; i < newCuts; ++i) {
    if (SendToJob(printerNo, MCD_MAIN_NT_CUT, Words({0})) == 0) {
      std::lock_guard<std::mutex> g(mutex_);
      ++State(printerNo).cutsSent;
    }
  }
}

// Code 1 passes the cancel to the USB side and leaves the order listed until that side answers.
// Any other code takes the order off the list and cancels it at the job side; an unlisted order is
// ignored, so a repeated answer does not cancel twice.
void StandInMain::HandlePreCancelAnswer(unsigned int printerNo, const Frame& frame) {
  const std::uint32_t h = WordAt(frame.body, 0), o = WordAt(frame.body, 4), code = WordAt(frame.body, 8);
  std::unique_lock<std::mutex> g(mutex_);
  PrinterState& p = State(printerNo);
  if (code == 1) {
    // A cancel already running covers this order too, since its answer clears the whole list.
    if (p.pendingCancels.empty() || p.printCancelRunning) return;
    g.unlock();
    if (SendToUsb(printerNo, MCD_USB_RQ_PRINTCANCEL, Words({h, o})) == 0) {
      g.lock();
      // Its answer is handled by this same thread, so it cannot clear the flag before it is set
      // here.
      p.printCancelRunning = true;
    }
    return;
  }
  bool listed = false;
  for (auto it = p.pendingCancels.begin(); it != p.pendingCancels.end(); ++it) {
    if (it->first == h && it->second == o) {
      p.pendingCancels.erase(it);
      listed = true;
      break;
    }
  }
  g.unlock();
  if (listed) SendCancel(printerNo, h, o, 0, 0);
}

void StandInMain::HandlePrintCancelAnswer(unsigned int printerNo) {
  std::deque<std::pair<std::uint32_t, std::uint32_t>> pending;
  {
    std::lock_guard<std::mutex> g(mutex_);
    PrinterState& p = State(printerNo);
    // Takes the list in one step so the sends run without the lock; orders listed later wait for
    // their own answer.
    pending.swap(p.pendingCancels);
    p.printCancelRunning = false;
  }
  for (const auto& [h, o] : pending) SendCancel(printerNo, h, o, 0, 0);
}

}  // namespace qx770::test
