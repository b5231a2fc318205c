#include "scheduler_lines.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace qx770::printfilter {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBell = 0x07;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool Control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The bytes of the UTF-8 character that starts at `at`, or 0 when none does
// (a stray byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t CharacterBytes(std::string_view text, std::size_t at, std::uint32_t* code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    min = 0x80;
    *code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    min = 0x800;
    *code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    min = 0x10000;
    *code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (byte(i) & 0x3F);
  }
  if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
  return n;
}

// The end of the escape sequence whose ESC is at `at` (the index after it).
std::size_t EscapeEnd(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  if (i >= text.size()) return i;
  const unsigned char kind = static_cast<unsigned char>(text[i]);
  if (kind == '[') {
    // CSI: parameters and intermediates, then one final byte. A byte that
    // belongs to none of them ends it before that byte.
    for (++i; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x40 && c <= 0x7E) return i + 1;
      if (c < 0x20 || c > 0x3F) return i;
    }
    return i;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string (OSC, DCS, SOS, PM, APC) to BEL or ESC \; any other control
    // character ends it before that character.
    for (++i; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == kBell) return i + 1;
      if (c == kEsc) return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;
      if (Control(c)) return i;
    }
    return i;
  }
  // Any other: intermediates, then a final byte.
  while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;
  if (i < text.size() && text[i] >= 0x30 && text[i] <= 0x7E) ++i;
  return i;
}

// Appends `piece` unless the line would grow past its bound; false once it
// is full.
bool Append(std::string* out, std::string_view piece) {
  if (out->size() + piece.size() > kLineTextMax) return false;
  out->append(piece);
  return true;
}

}  // namespace

const char* KeywordName(Keyword keyword) {
  switch (keyword) {
    case Keyword::state: return "STATE";
    case Keyword::attr: return "ATTR";
    case Keyword::ppd: return "PPD";
    case Keyword::info: return "INFO";
    case Keyword::error: return "ERROR";
    case Keyword::warning: return "WARNING";
    case Keyword::page: return "PAGE";
    case Keyword::debug: break;
  }
  return "DEBUG";
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kLineTextMax));
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == static_cast<unsigned char>(kEsc)) {
      i = EscapeEnd(text, i);
      continue;
    }
    if (Control(c)) {
      if (!Append(&out, " ")) break;
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t n = CharacterBytes(text, i, &code);
    if (n == 0) {
      if (!Append(&out, kReplacement)) break;
      ++i;
      continue;
    }
    // The C1 controls, and the line and paragraph separators.
    const bool separator = (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029;
    if (!Append(&out, separator ? std::string_view(" ") : text.substr(i, n))) break;
    i += n;
  }
  return out;
}

std::string LineOf(const SchedulerLine& line) {
  return std::string(KeywordName(line.keyword)) + ": " + OneLine(line.text) + "\n";
}

std::string LinesOf(const SchedulerLines& lines) {
  std::string text;
  for (const SchedulerLine& line : lines) text += LineOf(line);
  return text;
}

void WriteLines(const SchedulerLines& lines) {
  const std::string text = LinesOf(lines);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void WriteLine(Keyword keyword, std::string_view text) { WriteLines({SchedulerLine{keyword, std::string(text)}}); }

void WriteLineF(Keyword keyword, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  WriteLine(keyword, text);
}

bool IsPlainName(std::string_view name) {
  constexpr std::string_view kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
  return !name.empty() && name.size() <= kPlainNameMax && name.find_first_not_of(kPlain) == std::string_view::npos;
}

}  // namespace qx770::printfilter
