/*
 * Turns the scheduler's job id and option string into checked values. ReadJobOptions has CUPS
 * split the string, copies the values it wants into a JobOptions and frees the parsed list, so the
 * result owns its text. The member functions then interpret those stored strings on demand. Job
 * ids, times and paper type numbers go through DecimalDigits, which sets one rule for what counts
 * as a number.
 */
#include "job_options.h"

#include <cups/cups.h>

#include <climits>
#include <cstring>

namespace qx770::printfilter {

// Leading zeros pass here ("007" gives 7); ParseJobId refuses them itself. *value is written only
// on success.
bool DecimalDigits(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With max 2147483647 and v 214748364, a digit 7
    // gives a limit of 214748364 and passes, while 8 gives 214748363 and is refused. The digit >
    // max test keeps max - digit from wrapping when max is below 9.
    if (digit > max || v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

std::optional<std::int32_t> ParseJobId(const char* text) {
  // One spelling of each id: the job's links on disk are named by it.
  std::uint64_t id = 0;
  // The '0' test refuses both "0" and leading zeros; an empty text fails in DecimalDigits.
  if (!text || text[0] == '0' || !DecimalDigits(text, kJobIdMax, &id)) return std::nullopt;
  return static_cast<std::int32_t>(id);
}

std::string JobIdRefusal(const char* text) {
  return "The job id \"" + std::string(text ? text : "") + "\" is not a number from 1 to " +
         std::to_string(kJobIdMax);
}

// The pointer is into this object's own string, so it holds only while that option is unchanged
// and the object lives.
const char* JobOptions::SizeName() const {
  if (pageSize) return pageSize->c_str();
  return media ? media->c_str() : nullptr;
}

bool JobOptions::CustomSize() const {
  return (customFlag && *customFlag == "YES") || (media && media->find("Custom.") != std::string::npos);
}

bool JobOptions::SizeHas(const char* part) const {
  const char* size = SizeName();
  return size && std::strstr(size, part) != nullptr;
}

bool JobOptions::PaperTypeNumbers(std::int32_t* first, std::int32_t* second) const {
  if (!paperType || paperType->size() > 31) return false;
  const std::size_t dash = paperType->find('-');
  std::uint64_t a = 0, b = 0;
  // The split is at the first dash, so "1-2-3" leaves "2-3" for the second number and is refused,
  // as is a missing number on either side.
  if (dash == std::string::npos || !DecimalDigits(paperType->substr(0, dash), INT32_MAX, &a) ||
      !DecimalDigits(paperType->substr(dash + 1), INT32_MAX, &b))
    return false;
  *first = static_cast<std::int32_t>(a);
  *second = static_cast<std::int32_t>(b);
  return true;
}

namespace {

// A time the scheduler names in seconds: decimal digits alone; 0 when it
// names none or something else.
long long Seconds(const char* text) {
  std::uint64_t seconds = 0;
  return text && DecimalDigits(text, LLONG_MAX, &seconds) ? static_cast<long long>(seconds) : 0;
}

}  // namespace

JobOptions ReadJobOptions(const char* text) {
  JobOptions options;
  options.text = text ? text : "";
  cups_option_t* parsed = nullptr;
  const int count = cupsParseOptions(options.text.c_str(), 0, &parsed);
  auto get = [&](const char* name, std::optional<std::string>* to) {
    // The value is copied because cupsFreeOptions below releases the list it points into.
    if (const char* value = cupsGetOption(name, count, parsed)) *to = value;
  };
  get("PageSize", &options.pageSize);
  get("media", &options.media);
  get("NVSPaperType", &options.paperType);
  get("NVSCustomFlag", &options.customFlag);
  get("NVSCSBorder", &options.border);
  get("NVSQuality", &options.quality);
  get("NVSResConvert", &options.resConvert);
  if (const char* ranges = cupsGetOption("page-ranges", count, parsed)) options.pageRanges = ranges;
  const char* collate = cupsGetOption("collate", count, parsed);
  const char* handling = cupsGetOption("multiple-document-handling", count, parsed);
  // The comparisons are exact, and either option is enough: collated document handling counts even
  // beside collate=false.
  options.collate = (collate && (std::strcmp(collate, "true") == 0 || std::strcmp(collate, "on") == 0 ||
                                 std::strcmp(collate, "yes") == 0)) ||
                    (handling && std::strcmp(handling, "separate-documents-collated-copies") == 0);
  options.created = Seconds(cupsGetOption("time-at-creation", count, parsed));
  options.completed = Seconds(cupsGetOption("time-at-completed", count, parsed));
  cupsFreeOptions(count, parsed);
  return options;
}

}  // namespace qx770::printfilter
