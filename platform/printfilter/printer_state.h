// What a print queue shows of its printer and of a job's end: the printer's
// state as the printing system's state reasons and a message in words (the
// error-message table's text of each fault, as the client's status names
// the codes), and the end of a job as its exit status and the message that
// counts the copies cut. Nothing here follows an order: the backend hands
// in the printer's record and what its order came to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scheduler_lines.h"
#include "vqs.h"

namespace qx770::printfilter {

// The installation's error-message table (MESSAGE_JA.tbl, MESSAGE_EN.tbl or
// MESSAGE_OTHER.tbl by the user's language, UTF-16LE): one section a code
// ("[0000a2f1]") with its Level, Display and Message1 ... 3 and ErrorID.
class ErrorTable {
 public:
  struct Entry {
    unsigned level = 9;     // 0-3 errors that stop the printer, 4-5 warnings, 6 and up notes
    bool display = true;    // shown to the user
    std::string text;       // Message1 ("none" taken as none)
    std::string id;         // ErrorID ("E-A2F1")
  };

  // Reads the table of the user's language from the installation folder;
  // false, with the reason, when it cannot be read (then nothing is known).
  bool Load(std::string* why);
  // Takes a table's text (UTF-8); false when it holds no section.
  bool Parse(const std::string& text);
  // The entry of a code, or nullptr.
  const Entry* Find(std::uint32_t code) const;

 private:
  std::map<std::uint32_t, Entry> entries_;
};

// A printer's state as a print queue shows it.
struct PrinterState {
  // The printer-state-reasons among Reasons() that hold now.
  std::vector<std::string> reasons;
  // The state in words: "Printer 1 (SN1) has stopped on an error: The ink
  // pump timed out. (E-A2F1)".
  std::string message;
  // The faults in words, as the message ends: "The cyan ink is empty.
  // (W-9C43)"; empty when there is none.
  std::string faults;
  // Whether the printer prints now, or would: false while a fault (an
  // error, paper out, offline, a pause) stops it.
  bool printing = true;
};

// Every state reason the backend sets: each report clears all of them and
// sets those that hold, so that a reason goes once its fault is cleared.
const std::vector<std::string>& Reasons();

// The state of a registered printer (its number and serial for the message)
// from its record of the status store.
PrinterState DescribePrinter(std::uint32_t printerNo, const std::string& serial, const VQS_PrinterRecord& record,
                             const ErrorTable& table);
// What a printer list shows beside the printer's unit state, so that the
// list and the queue agree on whether it prints: "cannot print: The cyan
// ink is empty. (W-9C43)" while a fault stops it (whatever its unit state
// says: an ink emptied by its level leaves the printer ready), empty while
// it prints or would.
std::string ListFaults(const PrinterState& state);
// A printer whose record cannot be read (not registered, unplugged before
// it was, the print server down): offline, for the reason given.
PrinterState OfflinePrinter(const std::string& serial, const std::string& why);

// The scheduler's line of the printer's inks ("ATTR: marker-colors=...
// marker-levels=K,C,M,Y", percent; -1 for a value that is none) from its
// record; empty when the record holds no level the printer reported: the
// printer offline (unplugged: its record's levels are not the printer's),
// or every level 0 without an empty cartridge among its codes (not read
// yet). The queue then keeps the levels it was last told. An ink one of the
// record's codes says is empty shows 0, whatever level it last reported,
// so that the levels agree with the message.
std::optional<SchedulerLine> MarkerLevelsLine(const VQS_PrinterRecord& record);

// The scheduler's line that clears every reason the backend sets:
// "STATE: -<all reasons>".
SchedulerLine ClearedReasons();
// The scheduler's lines for a state: ClearedReasons(), "STATE: +<the
// reasons that hold>" and "INFO: <message><suffix>".
SchedulerLines StateLines(const PrinterState& state, const std::string& suffix = "");

// The event of the printer's cancel button: the printing paused until a
// client answers it.
inline constexpr std::uint32_t kButtonPause = 0x50210002u;
// The event of a print whose paper is not the loaded one: the printer holds
// it until a client answers whether it is printed anyway.
inline constexpr std::uint32_t kPaperMismatch = 0x50210001u;
// The order an event of one order names (the cancel button's pause, the
// paper-mismatch question): its detail's second word, little-endian; 0 for
// any other event, or an order the print server did not know.
inline std::uint32_t EventOrder(const VQS_NtEvent& event) {
  const std::uint8_t* d = event.detail;
  return static_cast<std::uint32_t>(d[4]) | static_cast<std::uint32_t>(d[5]) << 8 |
         static_cast<std::uint32_t>(d[6]) << 16 | static_cast<std::uint32_t>(d[7]) << 24;
}

// Exit statuses of a backend as the scheduler reads them (never 4, which
// stops the queue).
inline constexpr int kBackendOk = 0;      // the job is completed
inline constexpr int kBackendFailed = 1;  // the queue's error policy (abort-job): the job is aborted
inline constexpr int kBackendCancel = 5;  // the job is cancelled

// How a job's order ended.
struct OrderEnd {
  std::uint32_t copies = 0;     // copies the job asked for
  std::uint32_t cut = 0;        // copies the printer cut
  std::uint32_t failed = 0;     // copies that ended in an error at the printer
  std::uint32_t cancelled = 0;  // copies cancelled before they were printed
  bool cancelledByUser = false;     // the job was cancelled (SIGTERM)
  bool cancelledAtPrinter = false;  // the printer's cancel button
  bool lost = false;                // the order could no longer be followed
  bool serverStopped = false;       // the print server stopped while the order printed
  std::string failure;              // the order failed in part, or a cancel or answer failed ("" none)
  std::string fault;                // the printer's fault at the end, in words ("" none)
};

// The words for the copies cut of a job's or a document's copies ("1 of 4
// copies cut"): every message that counts them says it so.
std::string CopiesCut(std::uint32_t cut, std::uint32_t of);

// The job's end: its exit status and the message line ("INFO:" when the job
// is completed, else "ERROR:") counting the copies cut.
struct JobVerdict {
  int status = kBackendOk;
  SchedulerLine line;
};
JobVerdict VerdictOf(const OrderEnd& end);

}  // namespace qx770::printfilter
