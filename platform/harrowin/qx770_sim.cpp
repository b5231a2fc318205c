// qx770-sim: drives the simulated QX770 printers of one system (the one that
// QX770_ROOT and QX770_IPC_PREFIX name) from outside the process that uses
// them.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harrowin.h"
#include "sim_printer.h"
#include "sim_state.h"

using namespace harrowin::sim;

namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;

void Usage() {
  std::fprintf(stderr,
               "usage: qx770-sim COMMAND ...\n"
               "  show [N]                     status of printer N (all attached printers without N)\n"
               "  attach N [SERIAL]            plug printer N in\n"
               "  detach N                     unplug printer N\n"
               "  set N KEY=VALUE...           mcstatus, heater, jam, other, sts (a/b/c), stsvalue, errtext,\n"
               "                               ink (K,C,M,Y percent), mntcat, cutcount, rollremain, rollwidth,\n"
               "                               papermaterial, sorter, firmware (a.b.c), ink_generation (new|old),\n"
               "                               temps (head,environment,humidity,floor,hot air; signed tenths),\n"
               "                               installdate (y,m,d), counters (12), lifecounters (12), peoffset,\n"
               "                               bootver, userver, fpgaver (raw 32-bit words), powersave, buzzer,\n"
               "                               drying (setting,temp,humid,total,divided,per4r,coeff), option,\n"
               "                               rolls (up to 60 values, roll after roll), inkendcode (0|1),\n"
               "                               answerid (id of the answer shown now),\n"
               "                               answerword (COMMAND,WORD[,COUNT] or off)\n"
               "  global KEY=VALUE...          rate (bytes/s, usb2, off), answerdelayms, readwaitms,\n"
               "                               inkperprint, mntcatperprint (thousandths), cancelbutton,\n"
               "                               cutterdistance, feedoutms, frameroomwaitms\n"
               "  error N raise CODE           raise a printer error (it stops the printer; not 0xD001502B, the\n"
               "                               heater's drying-mode status, which is set with 'set N heater=')\n"
               "  error N clear [CODE]         clear one error (all without CODE)\n"
               "  button N hold|release        hold or release the cancel button\n"
               "  clean N MS                   printer N runs a head cleaning for MS milliseconds\n"
               "  drop N COUNT                 the next COUNT commands get no answer\n"
               "  garble N COUNT               the next COUNT device-ID reads and PJL answers come out garbled\n"
               "  mute N COUNT                 the next COUNT PJL answers never come\n"
               "  fail ENTRY CODE [COUNT]      ENTRY (e.g. NUsbBulkOutXfer) returns CODE for COUNT calls\n"
               "                               (default: until cleared; CODE 0 clears)\n"
               "  received N                   what printer N has received; for each of its last raster jobs\n"
               "                               the summed dot levels per ink (K,C,M,Y): in all, left and right\n"
               "                               halves across the paper, top and bottom halves along it\n"
               "  serials HEX|clear            the serial-number list is exactly these bytes (hexadecimal),\n"
               "                               or again the attached printers' serials\n"
               "  reset                        load the set-up file again (every printer starts over)\n"
               "  remove                       remove the printers' state\n");
}

bool Number(const char* text, long long lo, long long hi, long long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 0);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool PrinterArg(const char* text, int& index) {
  long long n = 0;
  if (!Number(text, 1, kPrinters, n)) {
    std::fprintf(stderr, "qx770-sim: printer number must be 1-%d, not '%s'\n", kPrinters, text ? text : "");
    return false;
  }
  index = static_cast<int>(n) - 1;
  return true;
}

void Show(State& s, int i) {
  const Printer& p = s.printers[i];
  std::printf("printer %d: serial=%s attached=%u open=%s mcstatus=%u heater=0x%08x jam=0x%08x other=0x%08x\n", i + 1,
              p.serial, p.attached, p.openGen ? "yes" : "no", p.mcStatus, p.heater, p.jam, p.other);
  std::printf("  sts=");
  for (int k = 0; k < 16 && p.sts[k]; ++k) std::printf(k ? "/%u" : "%u", p.sts[k]);
  std::printf(",%u%.*s ink=%d,%d,%d,%d mntcat=%u cutcount=%u rollremain=%u rollwidth=%u button=%s frames=%u\n",
              p.stsValue, static_cast<int>(sizeof p.errText), p.errText, InkPercent(p, 0), InkPercent(p, 1),
              InkPercent(p, 2), InkPercent(p, 3), MntCatPercent(p), p.cutCount, p.rollRemain, p.rollWidth,
              p.cancelButtonHeld ? "held" : "up", p.frameCount);
  std::printf("  answer seq=%u id=0x%08x ans=%u errors=", p.shown.seqId, p.shown.messageId, p.shown.messageAns);
  for (int k = 0; k < p.errorCount; ++k) std::printf(k ? ",0x%08x" : "0x%08x", p.errors[k]);
  std::printf("\n");
}

void ShowReceived(const Printer& p) {
  const Received& r = p.rx;
  std::printf("control=%u bulk_writes=%u bulk_bytes=%llu pjl_jobs=%u pjl_eoj=%u raster_jobs=%u pages=%u page_ends=%u\n",
              r.ctrlCount, r.bulkWrites, static_cast<unsigned long long>(r.bulkBytes), r.pjlJobs, r.pjlEoj,
              r.rasterJobs, r.pages, r.pageEnds);
  std::printf("bands=%u band_bytes=%llu cut_commands=%u prints=%u pjl_answers=%u bad_input=%u device_id_reads=%u\n",
              r.bands, static_cast<unsigned long long>(r.bandBytes), r.cutCommands, r.prints, r.pjlAnswers,
              r.badInput, r.deviceIdReads);
  std::printf("bands_held=%u cuts_refused=%u\n", r.bandsHeld, r.cutsRefused);
  std::printf("link_run_bytes=%llu link_run_us=%lld\n", static_cast<unsigned long long>(r.linkRunBytes),
              static_cast<long long>(r.linkRunNs / 1000));
  uint32_t first = r.ctrlCount > static_cast<uint32_t>(kCtrlLogEntries) ? r.ctrlCount - kCtrlLogEntries : 0;
  for (uint32_t k = first; k < r.ctrlCount; ++k) {
    int slot = static_cast<int>(k % kCtrlLogEntries);
    std::printf("ctrl[%u] len=%u:", k, r.ctrlLen[slot]);
    for (uint32_t b = 0; b < r.ctrlLen[slot] && b < kCtrlLogBytes; ++b) std::printf(" %02x", r.ctrlData[slot][b]);
    std::printf("\n");
  }
  uint32_t firstLine = r.pjlLineCount > static_cast<uint32_t>(kPjlLogLines) ? r.pjlLineCount - kPjlLogLines : 0;
  for (uint32_t k = firstLine; k < r.pjlLineCount; ++k) {
    const char* line = r.pjlLines[k % kPjlLogLines];
    std::printf("pjl[%u] ", k);
    for (size_t b = 0; b < kPjlLineMax && line[b]; ++b) {
      unsigned char c = static_cast<unsigned char>(line[b]);
      std::putchar(c >= 0x20 && c < 0x7F ? c : '.');
    }
    std::printf("\n");
  }
  std::printf("band_hash=%016llx\n", static_cast<unsigned long long>(r.bandHash));
  std::printf("last_bulk len=%u:", r.lastBulkLen);
  for (uint32_t b = 0; b < r.lastBulkLen && b < 32; ++b) std::printf(" %02x", r.lastBulkHead[b]);
  std::printf("\n");
  // The ink of the last raster jobs, oldest first.
  std::printf("ink_unread_bytes=%llu\n", static_cast<unsigned long long>(r.inkUnread));
  const uint32_t firstJob = r.rasterJobs > static_cast<uint32_t>(kInkJobs) ? r.rasterJobs - kInkJobs + 1 : 1;
  for (uint32_t job = firstJob; job <= r.rasterJobs; ++job) {
    const InkJob& ink = r.ink[(job - 1) % kInkJobs];
    if (ink.job != job) continue;
    uint64_t top[4], bottom[4];
    InkHalvesAlong(ink, top, bottom);
    std::printf("ink[%u] width=%u lines=%llu scans=%u", job, ink.width, static_cast<unsigned long long>(ink.lines),
                ink.scans);
    const struct {
      const char* name;
      const uint64_t* sums;
    } parts[] = {{"dots", ink.dots}, {"left", ink.left}, {"right", ink.right}, {"top", top}, {"bottom", bottom}};
    for (const auto& part : parts)
      std::printf(" %s=%llu,%llu,%llu,%llu", part.name, static_cast<unsigned long long>(part.sums[0]),
                  static_cast<unsigned long long>(part.sums[1]), static_cast<unsigned long long>(part.sums[2]),
                  static_cast<unsigned long long>(part.sums[3]));
    std::printf("\n");
  }
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return kUsage;
  }
  std::string cmd = argv[1];
  if (cmd == "remove") {
    Unlink();
    return 0;
  }
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    Usage();
    return 0;
  }
  State* s = Attach();
  if (!s) {
    std::fprintf(stderr, "qx770-sim: the printers' state cannot be reached\n");
    return kFailed;
  }
  Guard g(s);
  if (!g.ok()) {
    std::fprintf(stderr, "qx770-sim: the printers' state is locked\n");
    return kFailed;
  }
  int idx = 0;
  if (cmd == "show") {
    if (argc >= 3) {
      if (!PrinterArg(argv[2], idx)) return kUsage;
      Show(*s, idx);
    } else {
      for (int i = 0; i < kPrinters; ++i)
        if (s->printers[i].attached) Show(*s, i);
    }
    return 0;
  }
  if (cmd == "reset") {
    ResetState(*s);
    return 0;
  }
  if (cmd == "global") {
    if (argc < 3) { Usage(); return kUsage; }
    for (int a = 2; a < argc; ++a) {
      const char* eq = std::strchr(argv[a], '=');
      if (!eq || !ApplyGlobalSetting(*s, std::string(argv[a], static_cast<size_t>(eq - argv[a])), eq + 1)) {
        std::fprintf(stderr, "qx770-sim: bad setting '%s'\n", argv[a]);
        return kUsage;
      }
    }
    return 0;
  }
  if (cmd == "serials") {
    if (argc != 3) { Usage(); return kUsage; }
    std::string hex = argv[2];
    if (hex == "clear") {
      s->rawSerialsSet = 0;
      s->rawSerialsLen = 0;
      return 0;
    }
    if (hex.size() % 2 != 0 || hex.size() / 2 > kRawSerialsMax) {
      std::fprintf(stderr, "qx770-sim: serials need an even number of hex digits, at most %zu bytes\n",
                   kRawSerialsMax);
      return kUsage;
    }
    uint8_t bytes[kRawSerialsMax];
    for (std::size_t i = 0; i < hex.size() / 2; ++i) {
      long long v = 0;
      std::string pair = "0x" + hex.substr(2 * i, 2);
      if (!Number(pair.c_str(), 0, 255, v) || !std::isxdigit(static_cast<unsigned char>(hex[2 * i])) ||
          !std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1]))) {
        std::fprintf(stderr, "qx770-sim: '%s' is not hexadecimal\n", pair.c_str() + 2);
        return kUsage;
      }
      bytes[i] = static_cast<uint8_t>(v);
    }
    std::memcpy(s->rawSerials, bytes, hex.size() / 2);
    s->rawSerialsLen = static_cast<uint32_t>(hex.size() / 2);
    s->rawSerialsSet = 1;
    return 0;
  }
  if (cmd == "fail") {
    if (argc < 4) { Usage(); return kUsage; }
    int entry = EntryFromName(argv[2]);
    long long code = 0, count = -1;
    if (entry < 0) {
      std::fprintf(stderr, "qx770-sim: unknown entry point '%s'\n", argv[2]);
      return kUsage;
    }
    if (!Number(argv[3], 0, 0xFFFFFFFFLL, code) || (argc >= 5 && !Number(argv[4], -1, 1000000, count))) {
      std::fprintf(stderr, "qx770-sim: bad code or count\n");
      return kUsage;
    }
    s->fail[entry].code = static_cast<uint32_t>(code);
    s->fail[entry].count = code == 0 ? 0 : static_cast<int32_t>(count);
    return 0;
  }
  // The remaining commands name a printer.
  if (argc < 3 || !PrinterArg(argv[2], idx)) {
    if (argc < 3) Usage();
    return kUsage;
  }
  Printer& p = s->printers[idx];
  if (cmd == "attach") {
    if (argc >= 4 && !ApplyPrinterSetting(p, "serial", argv[3])) {
      std::fprintf(stderr, "qx770-sim: bad serial '%s' (letters, digits, '.', '_', '-'; at most 31)\n", argv[3]);
      return kUsage;
    }
    p.attached = 1;
    return 0;
  }
  if (cmd == "detach") {
    // Every call on the open handle now fails until its user closes it.
    Unplug(p);
    return 0;
  }
  if (cmd == "set") {
    if (argc < 4) { Usage(); return kUsage; }
    // Check every setting on a copy first, so a bad one changes nothing.
    Printer* copy = new Printer(p);
    for (int a = 3; a < argc; ++a) {
      const char* eq = std::strchr(argv[a], '=');
      if (!eq || !ApplyPrinterSetting(*copy, std::string(argv[a], static_cast<size_t>(eq - argv[a])), eq + 1)) {
        std::fprintf(stderr, "qx770-sim: bad setting '%s'\n", argv[a]);
        delete copy;
        return kUsage;
      }
    }
    p = *copy;
    delete copy;
    return 0;
  }
  if (cmd == "error") {
    long long code = 0;
    std::string what = argc >= 4 ? argv[3] : "";
    if (what == "raise" && argc >= 5 && Number(argv[4], 1, 0xFFFFFFFFLL, code) && code == kHeaterDrying) {
      // An error that stopped the printer while the server shows it idle.
      std::fprintf(stderr,
                   "qx770-sim: 0x%08X is the heater's drying-mode status, not an error (the print server never shows "
                   "it as one); 'set %d heater=0x%08X' puts the printer in its drying mode\n",
                   kHeaterDrying, idx + 1, kHeaterDrying);
      return kUsage;
    }
    if (what == "raise" && argc >= 5 && Number(argv[4], 1, 0xFFFFFFFFLL, code)) {
      RaiseError(p, static_cast<uint32_t>(code));
      return 0;
    }
    if (what == "clear" && (argc == 4 || Number(argv[4], 1, 0xFFFFFFFFLL, code))) {
      ClearError(*s, p, static_cast<uint32_t>(code));
      return 0;
    }
    Usage();
    return kUsage;
  }
  if (cmd == "button") {
    std::string what = argc >= 4 ? argv[3] : "";
    if (what != "hold" && what != "release") { Usage(); return kUsage; }
    p.cancelButtonHeld = what == "hold";
    return 0;
  }
  if (cmd == "clean") {
    long long ms = 0;
    if (argc < 4 || !Number(argv[3], 1, 3600000, ms)) { Usage(); return kUsage; }
    StartCleaning(p, static_cast<uint32_t>(ms));
    return 0;
  }
  if (cmd == "drop" || cmd == "garble" || cmd == "mute") {
    long long n = 0;
    if (argc < 4 || !Number(argv[3], 0, 1000000, n)) { Usage(); return kUsage; }
    (cmd == "drop" ? p.dropAnswers : cmd == "garble" ? p.garbleReads : p.mutePjl) = static_cast<int32_t>(n);
    return 0;
  }
  if (cmd == "received") {
    ShowReceived(p);
    return 0;
  }
  std::fprintf(stderr, "qx770-sim: unknown command '%s'\n", cmd.c_str());
  Usage();
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
