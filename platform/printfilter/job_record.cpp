/*
 * Writes a JobRecord as lines of text and reads it back. RecordText emits the header, one line for
 * each field, then the documents, each followed by its order if it has one, and closes with a byte
 * count and sum of what stands above. ParseRecord checks header and closing line before it looks
 * at a field, then reads by key and refuses the record at the first line it does not accept. Both
 * sides share the header and name tables, so a change to the form has to be made in writer and
 * parser together.
 */
#include "job_record.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace qx770::printfilter {

namespace {

constexpr const char* kHeader = "qx770-job-record 1";

// Indexed by JobPhase's value, so the order must follow the enum. The words are also what stands
// on disk: a renamed one makes records holding the old word unreadable.
constexpr const char* kPhases[] = {"spooling",      "handing-over",    "printing", "waiting-fault",
                                   "waiting-server", "waiting-service", "waiting-printer", "left",
                                   "ending",        "ended"};
// In the order of RecordStop, and kEnds below in that of RecordEnd, for the same reason.
constexpr const char* kStops[] = {"none", "cancel", "leave", "requeue"};
constexpr const char* kEnds[] = {"none", "completed", "cancelled", "aborted", "left"};

// Finds the word's position in the table and casts it to the enum, the reverse of the writer's
// indexing. *out stays as it was when no name matches.
template <typename E, std::size_t N>
bool Named(const char* const (&names)[N], const std::string& text, E* out) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) {
      *out = static_cast<E>(i);
      return true;
    }
  return false;
}

// A sum of the record's text (FNV-1a, 64 bits): a record changed in place
// or mixed from two writes does not pass for one.
std::uint64_t Sum(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  // Bytes are taken as unsigned, so one of 0x80 or more does not sign-extend into the upper bits
  // of h.
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Free text of one line (the stop's words, the failure): line ends become
// spaces.
std::string LineText(std::string text) {
  // A line end left in the text would split the field, and the parser would take the rest for a
  // line with its own key.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// A name that stands in the record as one word: printable, no space.
bool IsWord(const std::string& text) {
  // A lone "-" passes, which the parser relies on: it is the placeholder for an empty queue,
  // serial or mark.
  if (text.empty() || text.size() > 128) return false;
  for (const unsigned char c : text)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

bool IsRun(const std::string& text) {
  return !text.empty() && text.size() <= 110 && text.find_first_not_of("0123456789abcdef-.") == std::string::npos;
}

// The whole text must be the number: "12x" is refused, as is a value too large for T, or a minus
// sign when T is unsigned. *out may already hold the 12 of "12x" on false, so it must not be used
// then.
template <typename T>
bool Number(const std::string& text, T* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Runs of white space count as one gap, so an empty field would vanish and shift those after it.
// The writer puts "-" in such places.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

const char* PhaseName(JobPhase phase) { return kPhases[static_cast<int>(phase)]; }

// A document with no order yet adds nothing.
std::uint32_t JobRecord::Cut() const {
  std::uint32_t cut = 0;
  for (const RecordDocument& d : documents) cut += d.Cut();
  return cut;
}

std::uint32_t JobRecord::Asked() const {
  std::uint32_t asked = 0;
  for (const RecordDocument& d : documents) asked += d.asked;
  return asked;
}

std::string RecordText(const JobRecord& r) {
  std::string text = std::string(kHeader) + "\n";
  // The space is written even before an empty value, so an empty failure becomes "failure " and
  // reads back as "".
  auto line = [&text](const std::string& key, const std::string& value) { text += key + " " + value + "\n"; };
  line("queue", r.queue.empty() ? "-" : r.queue);
  line("serial", r.serial.empty() ? "-" : r.serial);
  line("job", r.job);
  line("created", std::to_string(r.created));
  line("completed", std::to_string(r.completed));
  line("phase", PhaseName(r.phase));
  line("round", std::to_string(r.round) + " " + std::to_string(r.fruitless));
  line("stop", kStops[static_cast<int>(r.stop)]);
  line("stop-words", LineText(r.stopWords));
  line("verdict", kEnds[static_cast<int>(r.end)]);
  line("failure", LineText(r.failure));
  line("sheets", std::to_string(r.sheetsTold) + " " + std::to_string(r.sheetsCounted) + " " + (r.totals ? "1" : "0"));
  line("deadline", std::to_string(r.deadline));
  for (const RecordDocument& d : r.documents) {
    line("document", std::to_string(d.number) + " " + std::to_string(d.asked) + " " + std::to_string(d.files));
    // The order line must directly follow its document's line, since the parser gives it to the
    // last document read.
    if (!d.order) continue;
    const RecordOrder& o = *d.order;
    line("order", std::to_string(o.printerNo) + " " + std::to_string(o.orderId) + " " + std::to_string(o.uid) + " " +
                      (o.run.empty() ? "-" : o.run) + " " + (o.mark.empty() ? "-" : o.mark) + " " +
                      std::to_string(o.from) + " " + std::to_string(o.copies) + " " + std::to_string(o.cut) + " " +
                      std::to_string(o.failed) + " " + (o.ended ? "1" : "0") + " " + (o.cancelled ? "1" : "0"));
  }
  char sum[64];
  // Size and sum are taken before this line is appended, so they cover the header through the last
  // field with its line end. The sum is padded to 16 hex digits, the width the parser demands.
  std::snprintf(sum, sizeof sum, "sum %zu %016llx\n", text.size(), static_cast<unsigned long long>(Sum(text)));
  return text + sum;
}

std::optional<JobRecord> ParseRecord(const std::string& text, std::string* why) {
  auto refuse = [why](const std::string& reason) {
    *why = reason;
    return std::nullopt;
  };
  if (text.rfind(std::string(kHeader) + "\n", 0) != 0) return refuse("it is not a job's record of this form");
  if (text.empty() || text.back() != '\n') return refuse("it is cut short (no closing line)");
  // Skips the final line end and finds the one before it, which divides body from closing line.
  // The header check above guarantees enough text for size() - 2. A text of the header alone has
  // no earlier line end and is refused.
  const std::size_t last = text.rfind('\n', text.size() - 2);
  if (last == std::string::npos) return refuse("it is cut short (no closing line)");
  const std::string body = text.substr(0, last + 1);
  const std::vector<std::string> closing = Words(text.substr(last + 1));
  std::size_t bytes = 0;
  std::uint64_t sum = 0;
  if (closing.size() != 3 || closing[0] != "sum" || !Number(closing[1], &bytes) || closing[2].size() != 16)
    return refuse("it is cut short (no closing line)");
  {
    const auto [end, ec] = std::from_chars(closing[2].data(), closing[2].data() + 16, sum, 16);
    if (ec != std::errc() || end != closing[2].data() + 16) return refuse("its closing line is not one");
  }
  // Compared over the same bytes the writer summed, with the body's last line end included.
  if (bytes != body.size() || sum != Sum(body)) return refuse("it does not match its closing line (changed or torn)");

  JobRecord r;
  // Only these eight lines are required. Without the serial, stop, stop-words, verdict or failure
  // line the field keeps its default, and a record may hold no document.
  bool seen[8] = {};  // queue, job, created, completed, phase, sheets, deadline, round
  std::istringstream in(body);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    // Kept unsplit for stop-words and failure, whose inner spaces must survive; the other keys use
    // the words in w.
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    const std::vector<std::string> w = Words(value);
    auto bad = [&] { return refuse("its line \"" + key + "\" is not one of a record"); };
    if (key == "queue") {
      if (w.size() != 1 || !IsWord(w[0])) return bad();
      r.queue = w[0] == "-" ? "" : w[0];
      seen[0] = true;
    } else if (key == "serial") {
      if (w.size() != 1 || !IsWord(w[0])) return bad();
      r.serial = w[0] == "-" ? "" : w[0];
    } else if (key == "job") {
      if (w.size() != 1 || !IsWord(w[0])) return bad();
      r.job = w[0];
      seen[1] = true;
    } else if (key == "created") {
      if (w.size() != 1 || !Number(w[0], &r.created) || r.created < 0) return bad();
      seen[2] = true;
    } else if (key == "completed") {
      if (w.size() != 1 || !Number(w[0], &r.completed) || r.completed < 0) return bad();
      seen[3] = true;
    } else if (key == "phase") {
      if (w.size() != 1 || !Named(kPhases, w[0], &r.phase)) return bad();
      seen[4] = true;
    } else if (key == "round") {
      if (w.size() != 2 || !Number(w[0], &r.round) || !Number(w[1], &r.fruitless) || r.round < 0 ||
          r.fruitless < 0)
        return bad();
      seen[7] = true;
    } else if (key == "stop") {
      if (w.size() != 1 || !Named(kStops, w[0], &r.stop)) return bad();
    } else if (key == "stop-words") {
      r.stopWords = value;
    } else if (key == "verdict") {
      if (w.size() != 1 || !Named(kEnds, w[0], &r.end)) return bad();
    } else if (key == "failure") {
      r.failure = value;
    } else if (key == "sheets") {
      if (w.size() != 3 || !Number(w[0], &r.sheetsTold) || !Number(w[1], &r.sheetsCounted) ||
          (w[2] != "0" && w[2] != "1"))
        return bad();
      r.totals = w[2] == "1";
      seen[5] = true;
    } else if (key == "deadline") {
      if (w.size() != 1 || !Number(w[0], &r.deadline)) return bad();
      seen[6] = true;
    } else if (key == "document") {
      RecordDocument d;
      // Numbers must run 1, 2, 3 in the order written: after two documents only number 3 is
      // accepted, so a gap, repeat or swap is refused.
      if (w.size() != 3 || !Number(w[0], &d.number) || !Number(w[1], &d.asked) || !Number(w[2], &d.files) ||
          d.number != static_cast<int>(r.documents.size()) + 1)
        return bad();
      r.documents.push_back(d);
    } else if (key == "order") {
      RecordOrder o;
      // An order needs a document before it that has none yet, so a second order line for one
      // document is refused.
      if (r.documents.empty() || r.documents.back().order || w.size() != 11 || !Number(w[0], &o.printerNo) ||
          o.printerNo > 16 || !Number(w[1], &o.orderId) || !Number(w[2], &o.uid) ||
          (w[3] != "-" && !IsRun(w[3])) || !IsWord(w[4]) || !Number(w[5], &o.from) || !Number(w[6], &o.copies) ||
          !Number(w[7], &o.cut) || !Number(w[8], &o.failed) || (w[9] != "0" && w[9] != "1") ||
          (w[10] != "0" && w[10] != "1"))
        return bad();
      o.run = w[3] == "-" ? "" : w[3];
      o.mark = w[4] == "-" ? "" : w[4];
      o.ended = w[9] == "1";
      o.cancelled = w[10] == "1";
      // An order with neither id nor mark names nothing; cuts past its
      // copies are not its.
      if ((o.orderId == 0 && o.mark.empty()) || (o.copies != 0 && o.cut + o.failed > o.copies)) return bad();
      r.documents.back().order = o;
    } else {
      // An unknown key refuses the whole record, so a new field cannot be added to the writer
      // alone.
      return refuse("its line \"" + key + "\" is not one of a record");
    }
  }
  for (const bool s : seen)
    if (!s) return refuse("a line it must hold is missing");
  return r;
}

}  // namespace qx770::printfilter
