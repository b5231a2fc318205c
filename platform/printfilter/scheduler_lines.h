// The lines a print queue's programs (the filter rastertoqx770 and the
// backend QX770usb) write for the scheduler on standard error: "STATE:",
// "ATTR:", "PPD:", "INFO:", "ERROR:", "PAGE:", "DEBUG:". The scheduler acts
// on each line by its keyword (it sets the queue's state reasons, rewrites
// its PPD, ...), so whatever text the programs take from outside (a raster
// header's fields, the job's options, title and file name, the printer's and
// the print server's texts) is written only through here: each line's text
// becomes one line of printable characters, so nothing in it can start a
// line of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qx770::printfilter {

// The keywords the programs write.
enum class Keyword { state, attr, ppd, info, error, warning, page, debug };

// The keyword as the scheduler reads it ("STATE").
const char* KeywordName(Keyword keyword);

// One line for the scheduler: its keyword and its text.
struct SchedulerLine {
  Keyword keyword = Keyword::debug;
  std::string text;
  bool operator==(const SchedulerLine&) const = default;
};
using SchedulerLines = std::vector<SchedulerLine>;

// The longest text of a line, in bytes: the scheduler reads its programs'
// lines into a buffer of its own, and the rest of a line longer than that
// would be read as a line of its own.
inline constexpr std::size_t kLineTextMax = 1000;

// `text` as one line of printable characters: every control character (below
// a space, DEL, U+0080..U+009F), line end and line or paragraph separator
// (U+2028, U+2029) made a space, terminal escape
// sequences (ESC [ ... final, ESC ] ... BEL or ESC \, the other ESC pairs)
// removed, bytes that are not UTF-8 made U+FFFD, cut to kLineTextMax bytes
// on a character's boundary.
std::string OneLine(std::string_view text);

// The line as written: "KEYWORD: <OneLine(text)>\n".
std::string LineOf(const SchedulerLine& line);
// The lines as written, one after the other.
std::string LinesOf(const SchedulerLines& lines);

// Writes the lines to standard error, together, and flushes.
void WriteLines(const SchedulerLines& lines);
void WriteLine(Keyword keyword, std::string_view text);
// The same with a printf format (the whole text made one line).
void WriteLineF(Keyword keyword, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The longest page-size name echoed in a message.
inline constexpr std::size_t kPlainNameMax = 40;

// Whether a name (a page size's, an option's value) is a plain one that may
// stand in a message or the page stream as it is: 1 to kPlainNameMax
// letters, digits, '.', '_' and '-'.
bool IsPlainName(std::string_view name);

}  // namespace qx770::printfilter
