/*
 * Turns a printer's record (unit state, error codes, roll and ink figures) into the lines the
 * print scheduler reads, and the end of an order into a job's verdict. ErrorTable must be filled
 * first, by Load or Parse: DescribePrinter looks each code up in it and gathers reasons and fault
 * texts in a PrinterState, which StateLines and ListFaults then phrase. Reasons are withdrawn by
 * the fixed list in Reasons(), so a reason set here must stand there too. MarkerLevelsLine reads
 * the same record on its own, and VerdictOf works from an OrderEnd alone.
 */
#include "printer_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "nsdk_files.h"
#include "nsdk_locale.h"
#include "nsdk_names.h"

namespace qx770::printfilter {

namespace {

// The printer's codes with a state reason of their own.
constexpr std::uint32_t kCancelButton = 0xD003500Cu;  // the printer's own note of the button
constexpr std::uint32_t kOffline = 0x50210006u;
constexpr std::uint32_t kInkLow = 0x50210038u;
constexpr std::uint32_t kWasteNearlyFull = 0x50210039u;
constexpr std::uint32_t kRollEmpty = 0x5021003Au;
constexpr std::uint32_t kRollNearlyEmpty = 0x5021003Bu;
// A level above this is a note: no fault.
constexpr unsigned kWarningLevel = 5;
// Lower levels are graver: for a code without a branch of its own in DescribePrinter, up to 3 is
// an error, and 4 or 5 a warning.
constexpr unsigned kErrorLevel = 3;

// The ink levels (percent; black, cyan, magenta, yellow) in the printer
// record's print-engine part.
constexpr std::size_t kInkLevelsOffset = 340;
// MarkerLevelsLine copies four levels from this offset without a check of its own: 340 + 16 bytes
// must fit in the part.
static_assert(kInkLevelsOffset + 4 * sizeof(std::int32_t) <= sizeof(VQS_PrinterRecord::printEngine));

// The ink (0-3: black, cyan, magenta, yellow) that a code says is empty, or
// -1: each family of codes names the inks in that order.
int EmptyInk(std::uint32_t code) {
  // The families do not overlap; 0x9C4E is 0x9C4C + 2, so it gives 2, magenta.
  for (std::uint32_t first : {0x9C42u, 0x9C4Cu, 0x9CA6u})
    if (code >= first && code <= first + 3) return static_cast<int>(code - first);
  return -1;
}

bool InkEmpty(std::uint32_t code) { return EmptyInk(code) >= 0; }

// The words follow the printer's number and serial in DescribePrinter's message, so each must read
// on as the rest of that sentence.
const char* StateWords(std::uint32_t unitState) {
  switch (unitState) {
    case VQS_UNIT_BOOT: return "is starting";
    case VQS_UNIT_IDLE_NG: return "is not ready to print";
    case VQS_UNIT_IDLE_OK: return "is ready";
    case VQS_UNIT_PRINT_OK:
    case VQS_UNIT_FPRINT_OK: return "is printing";
    case VQS_UNIT_MAINTE: return "is being serviced";
    case VQS_UNIT_OFFLINE: return "is offline";
    case VQS_UNIT_ERROR: return "has stopped on an error";
    case VQS_UNIT_POWERSAVE: return "is saving power";
    default: return "is in an unknown state";
  }
}

// Several codes can lead to one reason (two empty inks, say); it is kept once, in the order first
// met.
void AddReason(PrinterState* s, const char* reason) {
  if (std::find(s->reasons.begin(), s->reasons.end(), reason) == s->reasons.end()) s->reasons.push_back(reason);
}

// An all-blank string is emptied by the first erase; the search for its end then finds nothing,
// hence the fallback to 0.
std::string Trim(std::string s) {
  const char* space = " \t\r\n";
  s.erase(0, s.find_first_not_of(space));
  const std::size_t end = s.find_last_not_of(space);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

// "The ink pump timed out. (E-A2F1)", or the code when the table has no text.
std::string CodeText(std::uint32_t code, const ErrorTable::Entry* e) {
  if (e && !e->text.empty()) return e->id.empty() ? e->text : e->text + " (" + e->id + ")";
  char hex[48];
  std::snprintf(hex, sizeof hex, "printer code 0x%08X", code);
  return hex;
}

}  // namespace

// A file that cannot be read or converted leaves the earlier entries in place; one without codes
// leaves the table empty, because Parse clears it first.
bool ErrorTable::Load(std::string* why) {
  const char* name = "MESSAGE_OTHER.tbl";
  switch (CommonLocaleUtility::GetLocale()) {
    case 1: name = "MESSAGE_JA.tbl"; break;
    case 2: name = "MESSAGE_EN.tbl"; break;
    default: break;
  }
  const std::string path = nsdk::names::InstallFile(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  const std::string utf16((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text, error;
  if (!nsdk::files::Utf16LeToUtf8(utf16, text, error)) {
    *why = path + ": " + error;
    return false;
  }
  if (!Parse(text)) {
    *why = path + " holds no error codes";
    return false;
  }
  return true;
}

// A "[hex]" line opens the entry of a code and the "key=value" lines after it fill that entry;
// unknown keys are passed over.
bool ErrorTable::Parse(const std::string& text) {
  entries_.clear();
  // A byte order mark left in place would hide the "[" of a header on the first line, as Trim does
  // not remove it.
  std::istringstream in(text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? text.substr(3) : text);
  Entry* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      // Closed before the header is checked, so that the lines under a refused header are dropped
      // and do not change the entry before it.
      current = nullptr;
      const std::size_t close = line.find(']');
      const std::string hex = close == std::string::npos ? "" : line.substr(1, close - 1);
      // Eight hex digits at most fit 32 bits, so stoul below cannot throw.
      if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        continue;
      // A code listed twice goes on with the same entry, later values replacing earlier ones.
      // Entries are added only here, where current is set anew, so the pointer holds for the lines
      // that follow.
      current = &entries_[static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16))];
      continue;
    }
    // Only the first "=" divides the line, so a message may hold more of them.
    const std::size_t eq = line.find('=');
    if (!current || eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    // One to three digits: "12" is taken, while "-1" or "1000" leaves the level as it was.
    const bool number =
        !value.empty() && value.size() < 4 && value.find_first_not_of("0123456789") == std::string::npos;
    if (key == "Level" && number)
      current->level = static_cast<unsigned>(std::stoul(value));
    else if (key == "Display")
      current->display = value != "0";
    else if (key == "Message1" && value != "none")
      current->text = value;
    else if (key == "ErrorID")
      current->id = value;
  }
  return !entries_.empty();
}

// The entry belongs to the table and is gone after the next Parse; null means the code is not
// listed, which callers must expect.
const ErrorTable::Entry* ErrorTable::Find(std::uint32_t code) const {
  auto it = entries_.find(code);
  return it == entries_.end() ? nullptr : &it->second;
}

// ClearedReasons withdraws exactly these; a reason set but not listed here would stay at the
// scheduler after its fault had ended.
const std::vector<std::string>& Reasons() {
  static const std::vector<std::string> all = {
      "offline-report",          "media-empty-error",          "media-needed-error",
      "media-low-warning",       "marker-supply-empty-error",  "marker-supply-low-warning",
      "marker-waste-almost-full-warning", "other-error",        "other-warning"};
  return all;
}

// The codes are read first, then the roll and the unit state add what no code said, and only then
// is it settled whether the printer prints, since that depends on the reasons gathered. Nothing
// here sets printing to true; it is only taken away.
PrinterState DescribePrinter(std::uint32_t printerNo, const std::string& serial, const VQS_PrinterRecord& record,
                             const ErrorTable& table) {
  PrinterState s;
  const bool offline = record.unitState == VQS_UNIT_OFFLINE;
  std::vector<std::string> texts;
  bool stoppedByError = false;  // a fault of its own explains an error state
  // An offline printer's list is the one it had when it went away.
  for (std::uint32_t code : record.errorCode) {
    if (code == 0 || offline) continue;
    const ErrorTable::Entry* e = table.Find(code);
    // An unlisted code gets 9, too high for an error, and the note test below spares it for want
    // of an entry: 0x1234 adds no reason but is still told as "printer code 0x00001234".
    const unsigned level = e ? e->level : 9;
    if (e && (!e->display || level > kWarningLevel)) continue;  // a note, or not shown
    if (code == kOffline) continue;  // the state says so
    // Codes with a reason of their own come before the test of the level, so the table's level can
    // hide them as notes but not change their reason.
    if (code == kRollEmpty) {
      AddReason(&s, "media-empty-error");
      stoppedByError = true;
    } else if (code == kPaperMismatch) {
      AddReason(&s, "media-needed-error");
      stoppedByError = true;
    } else if (InkEmpty(code)) {
      AddReason(&s, "marker-supply-empty-error");
      stoppedByError = true;
    } else if (code == kRollNearlyEmpty) {
      AddReason(&s, "media-low-warning");
    } else if (code == kInkLow) {
      AddReason(&s, "marker-supply-low-warning");
    } else if (code == kWasteNearlyFull) {
      AddReason(&s, "marker-waste-almost-full-warning");
    } else if (code == kButtonPause) {
      s.printing = false;  // paused until someone answers the button
    } else if (level <= kErrorLevel) {
      AddReason(&s, "other-error");
      stoppedByError = true;
    } else if (e) {
      AddReason(&s, "other-warning");
    }
    // The pause is told as the button's press (the pause's own entry
    // speaks of a busy printer).
    const ErrorTable::Entry* button = code == kButtonPause ? table.Find(kCancelButton) : nullptr;
    // Without a text for the button, the pause falls back to its own entry or its bare code.
    const std::string text = button && !button->text.empty() ? CodeText(kCancelButton, button) : CodeText(code, e);
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(text);
  }
  // The codes were all skipped, so this is an offline printer's only reason.
  if (offline) AddReason(&s, "offline-report");
  // A loaded roll with nothing left on it: paper out, whether the printer
  // says so with a code or only by its state.
  if (!offline && record.paperWidth != 0 && record.paperRemain == 0 &&
      std::find(s.reasons.begin(), s.reasons.end(), "media-empty-error") == s.reasons.end()) {
    AddReason(&s, "media-empty-error");
    stoppedByError = true;
    const ErrorTable::Entry* e = table.Find(kRollEmpty);
    // Put first, so that the empty roll leads the message ahead of faults already gathered.
    texts.insert(texts.begin(), e && !e->text.empty() ? CodeText(kRollEmpty, e) : "The paper roll is empty.");
  }
  // A warning does not explain an error state: with only kInkLow listed, the printer gets both the
  // low-ink warning and this reason.
  if (record.unitState == VQS_UNIT_ERROR && !stoppedByError) AddReason(&s, "other-error");
  // The ending of the name decides: "-error" stops the printer, "-warning" does not.
  // "offline-report" does not match either, so the next step tests that state itself.
  for (const std::string& r : s.reasons)
    if (r.size() > 6 && r.compare(r.size() - 6, 6, "-error") == 0) s.printing = false;
  if (offline || record.unitState == VQS_UNIT_ERROR) s.printing = false;
  // A state that says ready or printing while a fault stops the printer
  // gives way to the fault.
  const bool saysPrints = record.unitState == VQS_UNIT_IDLE_OK || record.unitState == VQS_UNIT_PRINT_OK ||
                          record.unitState == VQS_UNIT_FPRINT_OK;
  // A ready printer with a used-up roll, no codes and no table text gives "Printer 1 (serial)
  // cannot print: The paper roll is empty."
  s.message = "Printer " + std::to_string(printerNo) + " (" + serial + ") " +
              (saysPrints && !s.printing ? "cannot print" : StateWords(record.unitState));
  for (std::size_t i = 0; i < texts.size(); ++i) s.faults += (i == 0 ? "" : "; ") + texts[i];
  if (!s.faults.empty()) s.message += ": " + s.faults;
  return s;
}

// Warnings alone give "", as the printer still prints. Offline states carry no fault texts and
// give the bare "cannot print".
std::string ListFaults(const PrinterState& state) {
  if (state.printing) return "";
  return state.faults.empty() ? "cannot print" : "cannot print: " + state.faults;
}

// Builds the state without a record, when there is only a reason why the printer is away.
PrinterState OfflinePrinter(const std::string& serial, const std::string& why) {
  PrinterState s;
  s.reasons = {"offline-report"};
  s.printing = false;
  s.message = "The printer (serial number " + serial + ") is offline: " + why;
  return s;
}

// The leading "-" tells the scheduler to take the reasons away, whether or not they are set.
SchedulerLine ClearedReasons() {
  std::string all;
  for (const std::string& r : Reasons()) all += (all.empty() ? "" : ",") + r;
  return {Keyword::state, "-" + all};
}

std::optional<SchedulerLine> MarkerLevelsLine(const VQS_PrinterRecord& record) {
  if (record.unitState == VQS_UNIT_OFFLINE) return std::nullopt;
  std::int32_t inks[4];
  // Copied, not read through a cast pointer, since the offset need not suit the alignment of a
  // 32-bit integer.
  std::memcpy(inks, record.printEngine + kInkLevelsOffset, sizeof inks);
  const bool anyEmpty = std::any_of(std::begin(record.errorCode), std::end(record.errorCode), InkEmpty);
  // Four zeros count as empty inks only when a code names at least one ink empty; otherwise no
  // levels are told.
  if (!anyEmpty && std::all_of(std::begin(inks), std::end(inks), [](std::int32_t level) { return level == 0; }))
    return std::nullopt;
  // An ink the printer says is empty by its code is shown empty, whatever
  // level it last reported: the levels agree with the message.
  for (std::uint32_t code : record.errorCode)
    if (const int ink = EmptyInk(code); ink >= 0) inks[ink] = 0;
  std::string levels;
  // Levels outside 0 to 100 become -1, not available: 80, 0, 130, 45 gives "80,0,-1,45". The order
  // must match the colours and names below.
  for (std::int32_t level : inks)
    levels += (levels.empty() ? "" : ",") + std::to_string(level >= 0 && level <= 100 ? level : -1);
  return SchedulerLine{Keyword::attr,
                       "marker-colors=#000000,#00FFFF,#FF00FF,#FFFF00 marker-names=Black,Cyan,Magenta,Yellow "
                       "marker-types=ink,ink,ink,ink marker-levels=" +
                           levels};
}

// The clearing line must come first: sent after the "+" line, it would take away the reasons just
// set.
SchedulerLines StateLines(const PrinterState& state, const std::string& suffix) {
  std::string set;
  for (const std::string& r : state.reasons) set += (set.empty() ? "" : ",") + r;
  SchedulerLines lines = {ClearedReasons()};
  if (!set.empty()) lines.push_back({Keyword::state, "+" + set});
  lines.push_back({Keyword::info, state.message + suffix});
  return lines;
}

std::string CopiesCut(std::uint32_t cut, std::uint32_t of) {
  return std::to_string(cut) + " of " + std::to_string(of) + (of == 1 ? " copy" : " copies") + " cut";
}

// The first case that fits wins, so the order ranks the causes: a failure outranks a cancel, and a
// cancel outranks failed copies. Success is what remains when no cause applies and no copy is
// short.
JobVerdict VerdictOf(const OrderEnd& end) {
  const std::string counted = CopiesCut(end.cut, end.copies);
  const std::string fault = end.fault.empty() ? "" : " (" + end.fault + ")";
  if (!end.failure.empty())
    return {kBackendFailed,
            {Keyword::error, end.failure + ": " + counted +
                                 (end.cut < end.copies ? "; the copies not cut are not printed" : "") + fault}};
  if (end.cancelledByUser) return {kBackendCancel, {Keyword::info, "The job was cancelled: " + counted}};
  if (end.cancelledAtPrinter)
    return {kBackendCancel, {Keyword::error, "The job was cancelled at the printer (its cancel button): " + counted}};
  if (end.serverStopped)
    return {kBackendFailed,
            {Keyword::error, "The print server stopped while the job printed: " + counted +
                                 "; the copies not cut are not printed" + fault}};
  if (end.lost)
    return {kBackendFailed,
            {Keyword::error, "The job's order can no longer be followed: " + std::to_string(end.cut) +
                                 (end.cut == 1 ? " copy" : " copies") + " cut, the rest not known" + fault}};
  // With 3 of 5 cut, 1 failed, 1 cancelled and no fault text: "3 of 5 copies cut; 1 copy ended in
  // an error at the printer, 1 not printed".
  if (end.failed > 0)
    return {kBackendFailed,
            {Keyword::error, counted + "; " + std::to_string(end.failed) + (end.failed == 1 ? " copy" : " copies") +
                                 " ended in an error at the printer" + fault +
                                 (end.cancelled > 0 ? ", " + std::to_string(end.cancelled) + " not printed" : "")}};
  if (end.cancelled > 0)
    return {kBackendCancel, {Keyword::error, "The job's copies were cancelled at the print server: " + counted}};
  // No cause was given, yet copies are missing: the job must not pass as printed.
  if (end.cut < end.copies) return {kBackendFailed, {Keyword::error, "The job's order ended with " + counted + fault}};
  return {kBackendOk, {Keyword::info, counted}};
}

}  // namespace qx770::printfilter
