#include "sim_printer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "nsdk_clock.h"
#include "nsdk_log.h"

namespace harrowin::sim {

namespace {

// Answer ids of the printer.
constexpr uint32_t kResCmdAck = 0x00010006;
constexpr uint32_t kResNothing = 0x00010000;
// Answer words.
constexpr uint32_t kAnsOk = 0;
constexpr uint32_t kAnsParam = 2;
constexpr uint32_t kAnsBusy = 3;

constexpr uint32_t kOtherClosing = 0xD003502A;
constexpr uint16_t kStsReady = 10001;
constexpr uint16_t kStsCleaning = 10004;

const unsigned char kUel[] = {0x1B, '%', '-', '1', '2', '3', '4', '5', 'X'};
const unsigned char kJobStart[] = {0x20, 0x80, 0x01, 0x00, 0x04, 0x03, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
const unsigned char kPageStartHead[] = {0x22, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x9F};
constexpr std::size_t kPageStartLen = 57;
const unsigned char kPageEnd[] = {0x23, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01};

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool StartsWith(const unsigned char* d, std::size_t len, const unsigned char* sig, std::size_t sigLen) {
  return len >= sigLen && std::memcmp(d, sig, sigLen) == 0;
}

int64_t DelayNs(uint32_t ms) {
  return static_cast<int64_t>(nsdk::clk::RealDuration(static_cast<nsdk::clk::Millis>(ms)).count());
}

void PromotePending(Printer& p) {
  if (p.pendingValid && MonoNs() >= p.pendingAtNs) {
    p.shown = p.pending;
    p.pendingValid = 0;
  }
}

// The printer's answer to a command becomes visible (after the set delay).
void SetAnswer(State& s, Printer& p, uint8_t seq, uint32_t messageId, uint32_t ans, const uint8_t* payload,
               std::size_t payloadLen) {
  if (p.dropAnswers > 0) {
    --p.dropAnswers;
    return;
  }
  PromotePending(p);
  Answer a{};
  a.seqId = seq;
  a.messageId = messageId;
  a.messageAns = ans;
  a.payloadLen = static_cast<uint32_t>(std::min(payloadLen, kPayloadMax));
  if (payload && a.payloadLen) std::memcpy(a.payload, payload, a.payloadLen);
  if (s.answerDelayMs == 0) {
    p.shown = a;
    p.pendingValid = 0;
  } else {
    p.pending = a;
    p.pendingValid = 1;
    p.pendingAtNs = MonoNs() + DelayNs(s.answerDelayMs);
  }
}

void QueueAnswer(State& s, Printer& p, std::string text) {
  if (p.mutePjl > 0) {
    --p.mutePjl;
    return;
  }
  if (p.garbleReads > 0) {
    --p.garbleReads;
    // Line noise: the end mark never comes and the text is scrambled.
    for (char& c : text) c = static_cast<char>(c ^ 0x5A);
    if (!text.empty()) text.pop_back();
  }
  if (p.inPos > 0) {
    std::memmove(p.inBuf, p.inBuf + p.inPos, p.inLen - p.inPos);
    p.inLen -= p.inPos;
    p.inPos = 0;
  }
  std::size_t room = kAnswerQueueMax - p.inLen;
  if (text.size() > room) {
    NSDK_LOGF(error, "answer of %zu bytes does not fit the bulk-in pipe (%zu free); cut", text.size(), room);
  }
  std::size_t n = std::min(text.size(), room);
  std::memcpy(p.inBuf + p.inLen, text.data(), n);
  p.inLen += static_cast<uint32_t>(n);
  p.inAtNs = MonoNs() + DelayNs(s.answerDelayMs);
  ++p.rx.pjlAnswers;
}

// Cuts the frames the paper has been fed past (their position plus the
// cutter distance), and all of them once the page's feed-out time is up.
void CountPrints(State& s, Printer& p) {
  if (p.mcStatus == 5 || p.mcStatus == 6) return;  // stopped on an error: cut when it is cleared
  const bool fedOut = p.feedOutAtNs != 0 && MonoNs() >= p.feedOutAtNs;
  uint32_t n = 0;
  while (n < p.frameCount && (fedOut || p.feedTenths >= static_cast<double>(p.framePos[n]) + s.cutterDistance)) ++n;
  if (n > 0) {
    p.cutCount = static_cast<uint16_t>(p.cutCount + n);
    p.rx.prints += n;
    p.totalPrints += n;
    p.rollRemain = static_cast<uint16_t>(p.rollRemain > n ? p.rollRemain - n : 0);
    for (int& ink : p.inkMilli) ink = std::max(0, ink - static_cast<int>(s.inkPerPrintMilli * n));
    p.mntCatMilli = std::max(0, p.mntCatMilli - static_cast<int>(s.mntCatPerPrintMilli * n));
    std::memmove(p.framePos, p.framePos + n, (p.frameCount - n) * sizeof p.framePos[0]);
    p.frameCount -= n;
  }
  if (p.frameCount == 0) p.feedOutAtNs = 0;
}

// The page ended: what is not cut yet leaves the printer after FeedOutMs.
void FeedOut(State& s, Printer& p) {
  if (p.frameCount != 0 && p.feedOutAtNs == 0) p.feedOutAtNs = MonoNs() + std::max<int64_t>(1, DelayNs(s.feedOutMs));
  CountPrints(s, p);
}

void ForgetFrames(Printer& p) {
  p.frameCount = 0;
  p.feedTenths = 0;
  p.feedOutAtNs = 0;
}

void LogPjlLine(Printer& p, const std::string& line) {
  char* slot = p.rx.pjlLines[p.rx.pjlLineCount % kPjlLogLines];
  std::memset(slot, 0, kPjlLineMax);
  std::memcpy(slot, line.data(), std::min(line.size(), kPjlLineMax - 1));
  ++p.rx.pjlLineCount;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void HandlePjlLine(State& s, Printer& p, const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return;
  LogPjlLine(p, line);
  std::string u = Upper(line);
  if (u.rfind("@PJL JOB", 0) == 0) {
    ++p.rx.pjlJobs;
    p.inJob = 1;
    if (p.mcStatus == 2) p.mcStatus = 3;
    return;
  }
  if (u.rfind("@PJL EOJ", 0) == 0) {
    ++p.rx.pjlEoj;
    EndJob(s, p);
    return;
  }
  if (u.rfind("@PJL ENTER LANGUAGE", 0) == 0) {
    p.rasterMode = 1;
    return;
  }
  if (u.find("IDREADINK") != std::string::npos) {
    QueueAnswer(s, p, "@PJL INFO READINK\r\ncommandline[IDREADINK] << ReadData >> \r\n" +
                          std::string(p.newInk ? "59 59" : "58 58") + "\r\n\x0c");
    return;
  }
  if (u.find("SERIAL") != std::string::npos) {
    QueueAnswer(s, p, "@PJL INFO SERIALNUMBER\r\nSERIAL NUMBER=\"" + std::string(p.serial) + "\"\r\n\x0c");
    return;
  }
  if (u.rfind("@PJL INFO ID", 0) == 0 || u.find("FIRMWARE") != std::string::npos) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "@PJL INFO ID\r\nFIRMWARE=\"%u.%u.%u\"\r\n\x0c", p.fwMajor, p.fwMinor, p.fwPatch);
    QueueAnswer(s, p, buf);
    return;
  }
  if (u.rfind("@PJL INFO STATUS", 0) == 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "@PJL INFO STATUS\r\nCODE=%u\r\nONLINE=TRUE\r\n\x0c", p.sts[0]);
    QueueAnswer(s, p, buf);
    return;
  }
  if (u.rfind("@PJL ECHO", 0) == 0) {
    QueueAnswer(s, p, line + "\r\n\x0c");
    return;
  }
  if (u.rfind("@PJL INFO", 0) == 0 || u.rfind("@PJL INQUIRE", 0) == 0 || u.rfind("@PJL DINQUIRE", 0) == 0) {
    QueueAnswer(s, p, line + "\r\n?\r\n\x0c");
    return;
  }
}

// PJL text: lines, with the Universal Exit Language stripped. Returns the
// number of bytes used (it stops where the raster language begins).
std::size_t ParsePjl(State& s, Printer& p, const unsigned char* d, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    if (StartsWith(d + i, len - i, kUel, sizeof kUel)) {
      i += sizeof kUel;
      continue;
    }
    char c = static_cast<char>(d[i++]);
    if (c == '\n') {
      HandlePjlLine(s, p, std::string(p.line, std::min<std::size_t>(p.lineLen, sizeof p.line)));
      p.lineLen = 0;
      if (p.rasterMode) return i;
      continue;
    }
    if (p.lineLen < sizeof p.line) {
      p.line[p.lineLen++] = c;
    } else if (p.lineLen == sizeof p.line) {
      NSDK_LOG(error, "PJL line too long; the rest of it is ignored");
      ++p.rx.badInput;
      ++p.lineLen;  // log once per line
    }
  }
  return i;
}

void ParseRaster(State& s, Printer& p, const unsigned char* d, std::size_t len) {
  std::size_t i = 0;
  bool first = true;
  while (i < len) {
    const unsigned char* c = d + i;
    std::size_t left = len - i;
    if (StartsWith(c, left, kUel, sizeof kUel)) {
      // Back to PJL (the terminate sequence).
      p.rasterMode = 0;
      i += ParsePjl(s, p, c, left);
      if (p.rasterMode) { first = false; continue; }
      return;
    }
    if (StartsWith(c, left, kJobStart, sizeof kJobStart)) {
      ++p.rx.rasterJobs;
      InkJob& ink = p.rx.ink[(p.rx.rasterJobs - 1) % kInkJobs];
      std::memset(&ink, 0, sizeof ink);
      ink.job = p.rx.rasterJobs;
      ink.binLines = 1;
      // Positions count from the job's start; the previous job's paper has
      // left the printer by then.
      if (p.frameCount != 0) {
        p.feedOutAtNs = 1;
        CountPrints(s, p);
      }
      p.feedTenths = 0;
      i += sizeof kJobStart;
    } else if (StartsWith(c, left, kPageStartHead, sizeof kPageStartHead) && left >= kPageStartLen) {
      ++p.rx.pages;
      i += kPageStartLen;
    } else if (StartsWith(c, left, kPageEnd, sizeof kPageEnd)) {
      ++p.rx.pageEnds;
      FeedOut(s, p);
      i += sizeof kPageEnd;
    } else if (c[0] == 0x04 && !first && (left == 1 || StartsWith(c + 1, left - 1, kUel, sizeof kUel))) {
      // Raster job end.
      FeedOut(s, p);
      i += 1;
    } else {
      // A write that begins with none of the commands is one band of printer
      // data; bytes behind commands are data of the page as well.
      if (first) ++p.rx.bands;
      p.rx.bandBytes += left;
      p.rx.bandHash = DataHash(p.rx.bandHash, c, left);
      CountInk(p.rx, c, left);
      // A scan moves the paper by its lines; other data moves none.
      if (first && left >= 16 && std::memcmp(c, "TQSC", 4) == 0) {
        const uint16_t lines = static_cast<uint16_t>(c[6] | (c[7] << 8));
        const uint16_t dpi = static_cast<uint16_t>(c[8] | (c[9] << 8));
        if (dpi != 0) p.feedTenths += lines * 254.0 / dpi;
      }
      CountPrints(s, p);
      return;
    }
    first = false;
  }
}

std::string StsText(const Printer& p) {
  uint16_t words[16];
  std::memcpy(words, p.sts, sizeof words);
  bool cleaning = p.cleaningUntilNs != 0 && MonoNs() < p.cleaningUntilNs;
  std::string out;
  int n = 0;
  for (int i = 0; i < 16 && words[i] != 0; ++i) {
    uint16_t w = words[i];
    if (cleaning && w == kStsReady) w = kStsCleaning;
    if (n++) out += '/';
    out += std::to_string(w);
  }
  // The engine reports an empty ink cartridge by its colour's code (unless
  // it is set not to).
  static const uint16_t kInkEmpty[4] = {40002, 40003, 40004, 40005};
  for (int c = 0; c < 4 && p.inkEndCode; ++c) {
    if (InkPercent(p, c) == 0 && n < 16) {
      if (n++) out += '/';
      out += std::to_string(kInkEmpty[c]);
    }
  }
  if (cleaning && n == 0) {
    out += std::to_string(kStsCleaning);
    ++n;
  }
  if (n == 0) out = "0";
  out += ',';
  out += std::to_string(p.stsValue);
  out += std::string(p.errText, strnlen(p.errText, sizeof p.errText));
  return out;
}

void ConfigPayload(const Printer& p, uint8_t* b) {
  std::memset(b, 0, 98);
  std::snprintf(reinterpret_cast<char*>(b), 32, "QX770");
  PutBe32(b + 32, p.bootVer);
  const uint32_t user = p.userVerSet ? p.userVer
                                     : (uint32_t{p.fwMajor & 0xFu} << 28) | (uint32_t{p.fwMinor & 0xFu} << 24) |
                                           (uint32_t{p.fwPatch} << 16);
  PutBe32(b + 36, user);
  PutBe32(b + 40, p.fpgaVer);
  PutBe32(b + 64, p.sleepTime);
  b[68] = p.buzzer;
  b[69] = 1;    // cut notify
  b[70] = 3;    // cut interval
  b[73] = 1;    // heater on
  PutBe16(b + 76, 2026);
  b[78] = 1;
  b[79] = 1;
  b[82] = 10;   // uncap time
  b[85] = p.drySetting;
  PutBe16(b + 86, static_cast<uint16_t>(p.dryTemp));
  PutBe16(b + 88, static_cast<uint16_t>(p.dryHumid));
  PutBe16(b + 90, p.dryTotal);
  PutBe16(b + 92, p.dryDivided);
  PutBe16(b + 94, p.dryPer4R);
  PutBe16(b + 96, p.dryCoeff);
}

void OperatingPayload(const Printer& p, uint8_t* b) {
  std::memset(b, 0, 116);
  b[0] = p.paperMaterial;
  b[1] = 1;
  const uint32_t live[12] = {p.totalPrints, 0, p.cutCount, p.rollRemain, p.totalPrints, p.powerOnCount,
                             100,           50, 20,         0,            0,             0};
  for (int i = 0; i < 12; ++i) PutBe32(b + 2 + 4 * i, p.opeCountersSet ? p.opeCounters[i] : live[i]);
  for (int i = 0; i < 5; ++i) PutBe16(b + 50 + 2 * i, static_cast<uint16_t>(p.temps[i]));
  for (int i = 0; i < 3; ++i) PutBe16(b + 60 + 2 * i, static_cast<uint16_t>(p.installDate[i]));
  for (int i = 0; i < 12; ++i) PutBe32(b + 66 + 4 * i, p.lifeCountersSet ? p.lifeCounters[i] : p.totalPrints);
  PutBe16(b + 114, p.peOffset);
}

void RollPayload(const Printer& p, uint8_t* b) {
  std::memset(b, 0, 120);
  for (int roll = 0; roll < 10; ++roll) {
    for (int v = 0; v < 6; ++v) {
      uint16_t value = p.rolls[roll * 6 + v];
      if (!p.rollsSet) {
        const uint16_t first[6] = {p.rollWidth, p.paperMaterial, p.rollRemain, 0, 0, 0};
        value = roll == 0 ? first[v] : 0;
      }
      PutBe16(b + (roll * 6 + v) * 2, value);
    }
  }
}

// The summed dot levels of `groups` groups of four bytes, K, C, M, Y (four
// dots of each plane, 2 bits a dot), added to sums[plane].
void SumGroups(const unsigned char* d, std::size_t groups, uint64_t sums[4]) {
  constexpr uint64_t kPairs = 0x3333333333333333ULL, kNibbles = 0x0F0F0F0F0F0F0F0FULL;
  std::size_t g = 0;
  while (g + 2 <= groups) {
    // Two groups a word; each byte's dots add up to at most 12, so a byte
    // lane of the sum takes 21 words before it could overflow.
    const std::size_t end = std::min(groups, g + 42);
    uint64_t acc = 0;
    for (; g + 2 <= end; g += 2) {
      uint64_t w;
      std::memcpy(&w, d + 4 * g, 8);
      uint64_t n = (w & kPairs) + ((w >> 2) & kPairs);
      acc += (n & kNibbles) + ((n >> 4) & kNibbles);
    }
    for (int plane = 0; plane < 4; ++plane)
      sums[plane] += ((acc >> (8 * plane)) & 0xFF) + ((acc >> (8 * plane + 32)) & 0xFF);
  }
  for (; g < groups; ++g)
    for (int plane = 0; plane < 4; ++plane) {
      const unsigned b = d[4 * g + plane];
      sums[plane] += (b & 3) + ((b >> 2) & 3) + ((b >> 4) & 3) + (b >> 6);
    }
}

void AddToBin(InkJob& job, const uint64_t line[4]) {
  while (job.lines / job.binLines >= static_cast<uint64_t>(kInkBins)) {
    // The job outgrew its stretches: join them pairwise.
    for (int b = 0; b < kInkBins / 2; ++b)
      for (int plane = 0; plane < 4; ++plane)
        job.bins[b][plane] = static_cast<uint32_t>(
            std::min<uint64_t>(UINT32_MAX, uint64_t{job.bins[2 * b][plane]} + job.bins[2 * b + 1][plane]));
    std::memset(job.bins[kInkBins / 2], 0, sizeof job.bins / 2);
    job.binLines *= 2;
  }
  uint32_t* bin = job.bins[job.lines / job.binLines];
  for (int plane = 0; plane < 4; ++plane)
    bin[plane] = static_cast<uint32_t>(std::min<uint64_t>(UINT32_MAX, bin[plane] + line[plane]));
  ++job.lines;
}

}  // namespace

void CountInk(Received& rx, const unsigned char* data, std::size_t len) {
  InkJob* job = rx.rasterJobs != 0 ? &rx.ink[(rx.rasterJobs - 1) % kInkJobs] : nullptr;
  if (job && job->job != rx.rasterJobs) job = nullptr;
  std::size_t at = 0;
  while (job && len - at >= 16 && std::memcmp(data + at, "TQSC", 4) == 0) {
    const unsigned char* h = data + at;
    const uint32_t lines = h[6] | (h[7] << 8);
    const uint32_t width = h[12] | (h[13] << 8) | (uint32_t{h[14]} << 16) | (uint32_t{h[15]} << 24);
    const uint64_t groups = (uint64_t{width} + 15) / 16 * 4;  // bytes of a plane's line
    const uint64_t size = 16 + uint64_t{lines} * groups * 4;
    if (width == 0 || size > len - at) break;
    job->width = std::max(job->width, width);
    ++job->scans;
    // The middle dot column: whole groups left of it, and the group it
    // falls in, whose first dots are left.
    const uint32_t half = width / 2;
    const std::size_t leftGroups = half / 4, splitDots = half % 4;
    const unsigned char* line = h + 16;
    for (uint32_t y = 0; y < lines; ++y, line += groups * 4) {
      uint64_t left[4] = {}, right[4] = {};
      SumGroups(line, leftGroups, left);
      std::size_t rest = groups - leftGroups;
      const unsigned char* r = line + 4 * leftGroups;
      if (splitDots != 0 && rest != 0) {
        for (int plane = 0; plane < 4; ++plane)
          for (std::size_t k = 0; k < 4; ++k) (k < splitDots ? left : right)[plane] += (r[plane] >> (6 - 2 * k)) & 3;
        r += 4;
        --rest;
      }
      SumGroups(r, rest, right);
      uint64_t sum[4];
      for (int plane = 0; plane < 4; ++plane) {
        sum[plane] = left[plane] + right[plane];
        job->left[plane] += left[plane];
        job->right[plane] += right[plane];
        job->dots[plane] += sum[plane];
      }
      AddToBin(*job, sum);
    }
    at += size;
  }
  rx.inkUnread += len - at;
}

void InkHalvesAlong(const InkJob& job, uint64_t top[4], uint64_t bottom[4]) {
  for (int plane = 0; plane < 4; ++plane) top[plane] = bottom[plane] = 0;
  const double middle = static_cast<double>(job.lines) / 2;
  for (int b = 0; b < kInkBins && job.binLines != 0; ++b) {
    const double start = static_cast<double>(uint64_t{job.binLines} * b);
    const double end = std::min(static_cast<double>(job.lines), start + job.binLines);
    if (end <= start) break;
    const double share = std::clamp((middle - start) / (end - start), 0.0, 1.0);
    for (int plane = 0; plane < 4; ++plane) {
      const auto upper = static_cast<uint64_t>(job.bins[b][plane] * share + 0.5);
      top[plane] += upper;
      bottom[plane] += job.bins[b][plane] - upper;
    }
  }
}

uint64_t DataHash(uint64_t h, const unsigned char* data, std::size_t len) {
  constexpr uint64_t kPrime = 0x100000001B3ULL;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * kPrime;
  }
  for (; i < len; ++i) h = (h ^ data[i]) * kPrime;
  return h;
}

void ResetSession(Printer& p) {
  // The host that sent the job is gone: the rest of its data never comes, so
  // the printer leaves the job (also the one an error interrupted) and is
  // idle again, as after a print cancel.
  if (p.inJob || p.rasterMode) {
    if (p.mcStatus == 3 || p.mcStatus == 4) p.mcStatus = 2;
    if (p.savedMcStatus == 3 || p.savedMcStatus == 4) p.savedMcStatus = 2;
  }
  p.rasterMode = 0;
  p.inJob = 0;
  p.lineLen = 0;
  p.inLen = 0;
  p.inPos = 0;
  ForgetFrames(p);
  p.pipeFreeNs = 0;
}

void Unplug(Printer& p) {
  p.attached = 0;
  if (p.openGen != 0) p.handleLost = 1;
  ResetSession(p);
}

void StartCleaning(Printer& p, uint32_t ms) {
  p.cleaningUntilNs = MonoNs() + DelayNs(ms);
  for (int& ink : p.inkMilli) ink = std::max(0, ink - 1000);
  p.mntCatMilli = std::max(0, p.mntCatMilli - 500);
}

void EndJob(State& s, Printer& p) {
  FeedOut(s, p);
  p.inJob = 0;
  p.rasterMode = 0;
  if (p.mcStatus == 3 || p.mcStatus == 4) p.mcStatus = 2;
  // A job that ends while an error stands leaves the printer idle, not
  // printing, once the error is cleared.
  if ((p.mcStatus == 5 || p.mcStatus == 6) && (p.savedMcStatus == 3 || p.savedMcStatus == 4)) p.savedMcStatus = 2;
}

void RaiseError(Printer& p, uint32_t code) {
  for (int i = 0; i < p.errorCount; ++i) {
    if (p.errors[i] == code) return;
  }
  if (p.errorCount < kErrorListMax) p.errors[p.errorCount++] = code;
  if (p.mcStatus != 5 && p.mcStatus != 6) p.savedMcStatus = p.mcStatus;
  p.mcStatus = 6;
  p.other = code;
}

void ClearError(State& s, Printer& p, uint32_t code) {
  if (code == 0) {
    p.errorCount = 0;
  } else {
    int w = 0;
    for (int i = 0; i < p.errorCount; ++i) {
      if (p.errors[i] != code) p.errors[w++] = p.errors[i];
    }
    p.errorCount = static_cast<uint8_t>(w);
  }
  if (p.errorCount == 0) {
    p.other = 0;
    if (p.mcStatus == 5 || p.mcStatus == 6) p.mcStatus = p.savedMcStatus ? p.savedMcStatus : 2;
    CountPrints(s, p);
  } else {
    p.other = p.errors[p.errorCount - 1];
  }
}

std::size_t BuildDeviceId(State& s, Printer& p, unsigned char* out, std::size_t cap) {
  PromotePending(p);
  CountPrints(s, p);
  std::string text;
  if (p.garbleReads > 0) {
    --p.garbleReads;
    text = "MFG:QUORVEX;CMD:RPCR,PJL;MDL:QX7\x01\x02;STS:1@@1,;MX:";
    unsigned char buf[64];
    std::size_t n = std::min(cap, text.size() + 2);
    PutBe16(buf, 0xFFFF);
    std::memcpy(buf + 2, text.data(), std::min(text.size(), sizeof buf - 2));
    std::memcpy(out, buf, std::min(n, sizeof buf));
    return std::min(n, sizeof buf);
  }
  uint32_t other = p.other;
  if (p.cancelButtonHeld) other = s.cancelButtonCode;
  char rij[96];
  std::snprintf(rij, sizeof rij, "%d/%d,%d,%d,%d", p.rijA, InkPercent(p, 0), InkPercent(p, 1), InkPercent(p, 2),
                InkPercent(p, 3));
  text = "MFG:QUORVEX;CMD:RPCR,PJL;MDL:QX770;STS:" + StsText(p) + ";CLS:PRINTER;DES:QX770 Photo Printer;CID:QX770;RIJ:" +
         rij + ";MIB:" + std::string(p.serial, strnlen(p.serial, sizeof p.serial)) + ";MC:";
  uint8_t mc[30] = {};
  mc[0] = p.mcStatus;
  mc[1] = p.shown.seqId;
  PutBe32(mc + 2, p.heater);
  PutBe32(mc + 6, p.jam);
  PutBe32(mc + 10, other);
  PutBe32(mc + 14, p.shown.messageId);
  PutBe32(mc + 18, p.shown.messageAns);
  mc[22] = p.jobId;
  PutBe16(mc + 23, p.cutCount);
  PutBe16(mc + 25, p.rollRemain);
  mc[27] = p.rollWidth;
  mc[28] = p.sorter;
  mc[29] = p.paperMaterial;

  unsigned char buf[4096];
  std::size_t pos = 2;
  std::size_t n = std::min(text.size(), sizeof buf - pos);
  std::memcpy(buf + pos, text.data(), n);
  pos += n;
  n = std::min(sizeof mc, sizeof buf - pos);
  std::memcpy(buf + pos, mc, n);
  pos += n;
  n = std::min<std::size_t>(p.shown.payloadLen, sizeof buf - pos);
  std::memcpy(buf + pos, p.shown.payload, n);
  pos += n;
  PutBe16(buf, static_cast<uint16_t>(pos));
  std::size_t w = std::min(pos, cap);
  std::memcpy(out, buf, w);
  return w;
}

uint32_t ControlCommand(const unsigned char* block, std::size_t len) { return len >= 8 ? GetBe32(block + 4) : 0; }

bool HandleControl(State& s, Printer& p, const unsigned char* block, std::size_t len) {
  if (len < 8) {
    NSDK_LOGF(error, "control block of %zu bytes refused (a command needs 8)", len);
    ++p.rx.badInput;
    return false;
  }
  Received& rx = p.rx;
  int slot = static_cast<int>(rx.ctrlCount % kCtrlLogEntries);
  rx.ctrlLen[slot] = static_cast<uint32_t>(len);
  std::memset(rx.ctrlData[slot], 0, kCtrlLogBytes);
  std::memcpy(rx.ctrlData[slot], block, std::min(len, kCtrlLogBytes));
  ++rx.ctrlCount;

  const uint8_t seq = block[3];
  const uint32_t cmd = GetBe32(block + 4);
  const uint8_t* par = block + 8;
  const std::size_t parLen = len - 8;
  const uint32_t low = cmd & 0xFFFFu;
  const uint32_t cls = cmd >> 16;

  auto answer = [&](uint32_t ans, const uint8_t* payload = nullptr, std::size_t n = 0) {
    if (p.ansWordCount != 0 && cmd == p.ansWordCmd) {
      ans = p.ansWordValue;
      if (p.ansWordCount > 0) --p.ansWordCount;
    }
    uint32_t id = kResNothing;
    if (cls == 0x4010) id = kResCmdAck;
    else if (cls == 0x1010) id = 0x90010000u | low;
    else if (cls == 0x0010) id = 0x80010000u | low;
    SetAnswer(s, p, seq, id, ans, payload, n);
  };
  auto needs = [&](std::size_t n) {
    if (parLen >= n) return true;
    NSDK_LOGF(error, "command %08x with %zu parameter bytes refused (needs %zu)", cmd, parLen, n);
    ++rx.badInput;
    answer(kAnsParam);
    return false;
  };

  uint8_t payload[kPayloadMax];
  switch (cmd) {
    case 0x0010000C:  // paper information: paper byte, remaining paper
      if (!needs(3)) break;
      p.paperMaterial = par[0];
      p.rollRemain = GetBe16(par + 1);
      answer(kAnsOk);
      break;
    case 0x0010000A:  // detail: sleep transition time
      if (!needs(2)) break;
      p.sleepTime = GetBe16(par);
      answer(kAnsOk);
      break;
    case 0x0010000B:  // buzzer
      if (!needs(1)) break;
      p.buzzer = par[0];
      answer(kAnsOk);
      break;
    case 0x00100005: {  // error list
      payload[0] = p.errorCount;
      payload[1] = 0;
      for (int i = 0; i < p.errorCount; ++i) PutBe32(payload + 2 + 4 * i, p.errors[i]);
      answer(kAnsOk, payload, 2 + 4u * p.errorCount);
      break;
    }
    case 0x00100006:  // return from power saving
      if (p.mcStatus == 9) p.mcStatus = 2;
      answer(kAnsOk);
      break;
    case 0x10100000:  // maintenance start
      if (p.mcStatus == 3 || p.mcStatus == 4) {
        answer(kAnsBusy);
      } else {
        if (p.mcStatus != 5 && p.mcStatus != 6) p.mcStatus = 8;
        answer(kAnsOk);
      }
      break;
    case 0x10100001:  // maintenance end
      if (p.mcStatus == 8) p.mcStatus = 2;
      answer(kAnsOk);
      break;
    case 0x00100015:
      ConfigPayload(p, payload);
      answer(kAnsOk, payload, 98);
      break;
    case 0x00100016:
      OperatingPayload(p, payload);
      answer(kAnsOk, payload, 116);
      break;
    case 0x00100022:
      payload[0] = p.option;
      answer(kAnsOk, payload, 1);
      break;
    case 0x00100025:
      payload[0] = MntCatPercent(p);
      answer(kAnsOk, payload, 1);
      break;
    case 0x0010001C:
      RollPayload(p, payload);
      answer(kAnsOk, payload, 120);
      break;
    case 0x00100002:  // cancel the print in progress
      ForgetFrames(p);
      p.rasterMode = 0;
      p.inJob = 0;
      p.lineLen = 0;
      if (p.mcStatus == 3 || p.mcStatus == 4) p.mcStatus = 2;
      // Cancelled while an error stops it: idle, not printing, once the
      // error is cleared.
      if (p.savedMcStatus == 3 || p.savedMcStatus == 4) p.savedMcStatus = 2;
      answer(kAnsOk);
      break;
    case 0x00100003:  // cut position: koma, end-of-cut flag, position
      if (!needs(7)) break;
      ++rx.cutCommands;
      // A cut belongs to the job it comes in; one ahead of its job's start
      // would cut what the previous job left.
      if (!p.inJob) ++rx.cutsOutsideJob;
      // The cut with the end-of-cut flag closes a frame; the cuts before it
      // (the trim ahead of a job's first print, a strip) are none of their own.
      if (par[2] != 0) {
        // The host sends a band's cut positions only once the band before has
        // been taken, which waits for room (TakesBulkOut): a full frame
        // memory here is a host that sends cuts without bands.
        CountPrints(s, p);
        if (p.frameCount >= static_cast<uint32_t>(kFramesMax)) {
          NSDK_LOGF(error, "printer %.32s: cut position refused, the frame memory is full (%d frames wait for the cutter)",
                    p.serial, kFramesMax);
          ++rx.cutsRefused;
          answer(kAnsBusy);
          break;
        }
        p.framePos[p.frameCount++] =
            static_cast<int32_t>((uint32_t(par[3]) << 24) | (uint32_t(par[4]) << 16) | (uint32_t(par[5]) << 8) | par[6]);
      }
      answer(kAnsOk);
      break;
    case 0x40100002:  // prepare: job id, roll width code, ...
      if (!needs(8)) break;
      p.jobId = par[0];
      if (par[1] != 0) p.rollWidth = par[1];
      answer(kAnsOk);
      break;
    case 0x4010000A:  // head-cleaning notice: only acknowledged
      answer(kAnsOk);
      break;
    case 0x4010000B:  // drying mode
      if (!needs(2)) break;
      p.heater = GetBe16(par) != 0 ? kHeaterDrying : 0;
      answer(kAnsOk);
      break;
    case 0x40100009:  // closing process complete
      if (p.other == kOtherClosing) p.other = 0;
      answer(kAnsOk);
      break;
    default:
      // Connection check, uncap start, buzzer control, closing start, sort
      // and every machine-control command: taken and acknowledged or answered.
      answer(kAnsOk);
      break;
  }
  return true;
}

void CountLinkRun(Received& rx, int64_t calledAt, int64_t freeAt, std::size_t length, bool band, int64_t pauseNs) {
  if (rx.linkRunEndNs != 0 && calledAt - rx.linkRunEndNs <= pauseNs) {
    // Within the run: its time grows by the pause (if any) and the write.
    rx.linkRunNs += freeAt - rx.linkRunEndNs;
  } else if (band) {
    rx.linkRunNs += freeAt - calledAt;
  } else {
    return;  // a command outside any run (the job's start before its first band)
  }
  rx.linkRunBytes += length;
  rx.linkRunEndNs = freeAt;
}

void HandleBulkOut(State& s, Printer& p, const unsigned char* data, std::size_t len) {
  Received& rx = p.rx;
  rx.bulkBytes += len;
  ++rx.bulkWrites;
  rx.lastBulkLen = static_cast<uint32_t>(len);
  std::memset(rx.lastBulkHead, 0, kBulkHeadMax);
  std::memcpy(rx.lastBulkHead, data, std::min(len, kBulkHeadMax));
  if (p.rasterMode) {
    ParseRaster(s, p, data, len);
    return;
  }
  std::size_t used = ParsePjl(s, p, data, len);
  if (p.rasterMode && used < len) ParseRaster(s, p, data + used, len - used);
}

bool TakesBulkOut(State& s, Printer& p, const unsigned char* data, std::size_t len) {
  // Band data is a raster write that begins with none of the commands (as
  // ParseRaster counts bands).
  const bool band = p.rasterMode && !StartsWith(data, len, kUel, sizeof kUel) &&
                    !StartsWith(data, len, kJobStart, sizeof kJobStart) &&
                    !StartsWith(data, len, kPageStartHead, sizeof kPageStartHead) &&
                    !StartsWith(data, len, kPageEnd, sizeof kPageEnd) &&
                    !(data[0] == 0x04 && (len == 1 || StartsWith(data + 1, len - 1, kUel, sizeof kUel)));
  if (!band) return true;
  CountPrints(s, p);
  return p.frameCount + static_cast<uint32_t>(kFramesPerBand) <= static_cast<uint32_t>(kFramesMax);
}

std::size_t ReadBulkIn(Printer& p, unsigned char* buf, std::size_t cap, bool* later) {
  *later = false;
  if (p.inPos >= p.inLen) return 0;
  if (MonoNs() < p.inAtNs) {
    *later = true;
    return 0;
  }
  std::size_t n = std::min<std::size_t>(cap, p.inLen - p.inPos);
  std::memcpy(buf, p.inBuf + p.inPos, n);
  p.inPos += static_cast<uint32_t>(n);
  if (p.inPos >= p.inLen) {
    p.inPos = 0;
    p.inLen = 0;
  }
  return n;
}

}  // namespace harrowin::sim
