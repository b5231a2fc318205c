// What the scheduler tells a queue's filter and backend of a job (its
// arguments: job-id user title copies options [file]), read once and the
// same way by the filter, the backend and nvsd: the job id, and the
// printing options in the option-string form ("name=value name2 ...", as
// the backend passes them on to nvsd).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qx770::printfilter {

// `text` as a whole number in decimal digits alone (no sign, no space,
// nothing after them) of at most `max`; false when it is not one.
bool DecimalDigits(const std::string& text, std::uint64_t max, std::uint64_t* value);

// The largest job id: the scheduler's ids are positive 32-bit integers.
inline constexpr std::int32_t kJobIdMax = INT32_MAX;

// The job id the scheduler gave: 1 to kJobIdMax in decimal digits alone (no
// sign, no space, no leading zero, nothing after it); none when the text is
// not one.
std::optional<std::int32_t> ParseJobId(const char* text);
// The refusal of such a text in words: "The job id "7x" is not a number from
// 1 to 2147483647".
std::string JobIdRefusal(const char* text);

// The options a job's programs read; each absent when the job names none.
struct JobOptions {
  std::string text;                       // the option string as it came
  std::optional<std::string> pageSize;    // "PageSize"
  std::optional<std::string> media;       // "media"
  std::optional<std::string> paperType;   // "NVSPaperType", "first-second"
  std::optional<std::string> customFlag;  // "NVSCustomFlag"
  std::optional<std::string> border;      // "NVSCSBorder" (a custom size's)
  std::optional<std::string> quality;     // "NVSQuality"
  std::optional<std::string> resConvert;  // "NVSResConvert"
  std::string pageRanges;                 // "page-ranges" ("": every page)
  // "collate" true, on or yes, or "multiple-document-handling"
  // separate-documents-collated-copies.
  bool collate = false;
  long long created = 0;  // "time-at-creation" (seconds; 0: not named)
  // "time-at-completed" (seconds; 0: not named): the scheduler names it
  // when it runs a job that ended before again, as its user restarted it
  // (a reprint), never when it runs a job again after its own restart.
  long long completed = 0;

  // The page size the job names: PageSize, else media (null: neither).
  const char* SizeName() const;
  // Whether the job names a custom size (NVSCustomFlag=YES, or a media
  // "Custom.<size>"): its page keeps no margin of a full bleed.
  bool CustomSize() const;
  // Whether the page size named holds `part` (".FullBleedRet", say).
  bool SizeHas(const char* part) const;
  // NVSPaperType as its two numbers: "first-second", each decimal digits
  // alone that fit 32 bits, at most 31 characters in all. False when the
  // job names none or one that is not such a pair.
  bool PaperTypeNumbers(std::int32_t* first, std::int32_t* second) const;
};

// Reads an option string (null: none).
JobOptions ReadJobOptions(const char* text);

}  // namespace qx770::printfilter
