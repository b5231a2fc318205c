// The simulated QX770 printers' shared state.
//
// The printers live in one POSIX shared-memory object (named through
// nsdk::names::Ipc, so QX770_IPC_PREFIX keeps systems apart). The driver
// library works on it inside whatever process loaded it (Orvane, a test), and
// the control tool qx770-sim changes it from another process at run time.
// Every access holds the object's process-shared robust lock, taken with a
// bounded wait.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace harrowin::sim {

inline constexpr int kPrinters = 16;
inline constexpr const char* kShmName = "QX770_SIM";
// The set-up file below the installation folder.
inline constexpr const char* kSetupFile = "IOModules/QX770Sim.ini";

// Entry points whose failure can be injected, in this order.
enum Entry : int {
  kGetSerialNumbers = 0,
  kOpen,
  kClose,
  kGetDeviceId,
  kMcNotifyReq,
  kBulkOutXfer,
  kBulkInXfer,
  kGetPortStatus,
  kJobEndReq,
  kEntryCount
};
const char* EntryName(int entry);  // "NUsbOpen", ...
int EntryFromName(const std::string& name);  // -1 when unknown; accepts "Open" as well as "NUsbOpen"

inline constexpr std::size_t kPayloadMax = 1024;
inline constexpr std::size_t kAnswerQueueMax = 65536;
inline constexpr int kCtrlLogEntries = 256;
inline constexpr std::size_t kCtrlLogBytes = 64;
inline constexpr int kPjlLogLines = 32;
inline constexpr std::size_t kPjlLineMax = 96;
inline constexpr std::size_t kBulkHeadMax = 256;
inline constexpr int kErrorListMax = 12;
inline constexpr int kFramesMax = 64;  // frames waiting for the cutter
// A band message brings at most this many frames (its cut commands come
// before its data), so band data is taken only while this much room is left.
inline constexpr int kFramesPerBand = 2;
inline constexpr std::size_t kRawSerialsMax = 8192;
// The heater status word of a printer in its drying mode: a status, never an
// error of the printer (the print server never shows it as one).
inline constexpr uint32_t kHeaterDrying = 0xD001502B;
inline constexpr int kInkJobs = 4;    // raster jobs whose ink is kept (the last ones)
inline constexpr int kInkBins = 256;  // stretches along the paper of one raster job

// One answer the printer shows in the "MC:" block of its device ID.
struct Answer {
  uint8_t seqId;
  uint32_t messageId;
  uint32_t messageAns;
  uint32_t payloadLen;
  uint8_t payload[kPayloadMax];
};

struct Injection {
  uint32_t code;     // result returned while the injection lasts
  int32_t count;     // calls left; -1 = until cleared; 0 = off
  uint32_t command;  // control requests: only blocks of this command fail (0: every one)
};

// The ink one raster job put on the paper: the summed dot levels (0-3 a
// dot) of each ink plane, K, C, M, Y, in all, in the left and right halves
// across the paper, and in stretches along it (each of binLines lines; the
// stretches are joined pairwise and binLines doubled when the job outgrows
// them), from which its top and bottom halves are told.
struct InkJob {
  uint32_t job;       // its number among the printer's raster jobs (1: the first)
  uint32_t width;     // dots across (of its widest scan)
  uint32_t scans;
  uint32_t binLines;  // lines of one stretch
  uint64_t lines;     // lines along the paper
  uint64_t dots[4];
  uint64_t left[4];   // dots left of the middle dot column (width / 2)
  uint64_t right[4];
  uint32_t bins[kInkBins][4];
};

// What the printer received, for the control tool and the tests.
struct Received {
  uint32_t ctrlCount;                          // control blocks received
  uint32_t ctrlLen[kCtrlLogEntries];           // ring of the last blocks
  uint8_t ctrlData[kCtrlLogEntries][kCtrlLogBytes];
  uint64_t bulkBytes;                          // bytes over the bulk-out pipe
  uint32_t bulkWrites;
  uint32_t lastBulkLen;                        // length of the last write
  uint8_t lastBulkHead[kBulkHeadMax];          // its first bytes
  uint32_t pjlJobs;                            // "@PJL JOB" lines
  uint32_t pjlEoj;                             // "@PJL EOJ" lines
  uint32_t pjlLineCount;                       // ring of the last PJL lines
  char pjlLines[kPjlLogLines][kPjlLineMax];
  uint32_t rasterJobs;                         // raster job-start commands
  uint32_t pages;                              // raster page-start commands
  uint32_t pageEnds;
  uint32_t bands;                              // band-data writes
  uint64_t bandBytes;
  uint64_t bandHash;                           // DataHash of every band byte, in order
  uint32_t cutCommands;                        // cut-position commands
  uint32_t cutsOutsideJob;                     // of them, those that came while no PJL job was open
  uint32_t prints;                             // prints cut
  uint32_t bandsHeld;                          // band-data writes held until frames were cut
  uint32_t cutsRefused;                        // cut positions refused with the frame memory full
  uint32_t pjlAnswers;                         // answers put on the bulk-in pipe
  uint32_t badInput;                           // blocks or data refused as malformed
  uint32_t deviceIdReads;                      // device-ID reads answered
  // The link while band data flows (rate model on): a run starts with a
  // write of band data and ends at a pause of over kLinkRunPauseMs between
  // the pipe falling free and the next write. Its time counts from that
  // first write's call to the moment the pipe is free after its last write.
  uint64_t linkRunBytes;                       // bytes carried in runs
  int64_t linkRunNs;                           // time of the runs
  int64_t linkRunEndNs;                        // the current run's end (0: none yet)
  // The ink of the last raster jobs, ink[(job - 1) % kInkJobs]; band data
  // that is no whole scan of a started raster job is counted, not read.
  InkJob ink[kInkJobs];
  uint64_t inkUnread;                          // band bytes not read as scans
};

struct Printer {
  // Bus.
  uint32_t attached;
  char serial[32];
  uint32_t openGen;     // generation of the open handle, 0 = closed
  uint32_t genCounter;
  int32_t ownerPid;     // process that holds it open
  // The printer was unplugged while open: like the handle of a removed USB
  // device, the open handle stays dead (also after plugging in again) until
  // its user closes it; a new open is allowed meanwhile.
  uint32_t handleLost;

  // Status shown in the device ID.
  uint8_t mcStatus;
  uint8_t savedMcStatus;  // machine status to return to when errors are cleared
  uint32_t heater, jam, other;
  uint8_t jobId;
  uint16_t cutCount;
  uint16_t rollRemain;
  uint8_t rollWidth, sorter, paperMaterial;
  uint16_t sts[16];
  uint16_t stsValue;
  char errText[32];
  int32_t rijA;
  int32_t inkMilli[4];  // K, C, M, Y in thousandths of a percent-point
  int32_t mntCatMilli;  // maintenance cartridge remain, thousandths
  uint32_t errors[kErrorListMax];
  uint8_t errorCount;
  uint32_t cancelButtonHeld;
  int64_t cleaningUntilNs;  // head cleaning runs until this time (CLOCK_MONOTONIC)

  // Answers: the one shown and the one that becomes visible after a delay.
  Answer shown;
  Answer pending;
  uint32_t pendingValid;
  int64_t pendingAtNs;

  // Faults of this printer.
  int32_t dropAnswers;   // commands left whose answer is never shown
  int32_t garbleReads;   // device-ID reads and PJL answers left that come out garbled
  int32_t mutePjl;       // PJL answers left that the printer never gives

  // Settings the printer keeps.
  uint8_t buzzer;
  uint16_t sleepTime;
  uint32_t totalPrints;
  uint32_t powerOnCount;
  uint8_t fwMajor, fwMinor, fwPatch;
  uint8_t newInk;

  // What the information answers report. The configuration's version words
  // (raw, as the printer sends them; the user version follows the firmware
  // version unless it was set on its own), the drying parameters, the option
  // byte, the operating information (temperatures and humidity in signed
  // tenths, installation date, counters; the counters follow the printer's
  // own counts unless set) and the roll table (its first roll follows the
  // loaded roll unless the table was set).
  uint32_t bootVer, userVer, fpgaVer;
  uint8_t userVerSet;
  uint8_t drySetting;
  int16_t dryTemp, dryHumid;
  uint16_t dryTotal, dryDivided, dryPer4R, dryCoeff;
  uint8_t option;
  int16_t temps[5];        // head, environment, head humidity, floor, hot air
  int16_t installDate[3];  // year, month, day
  uint32_t opeCounters[12];
  uint8_t opeCountersSet;
  uint32_t lifeCounters[12];
  uint8_t lifeCountersSet;
  uint16_t peOffset;
  uint16_t rolls[60];  // 10 rolls of 6 values
  uint8_t rollsSet;
  // The engine reports its own ink-end code (40002-40005) for an empty ink.
  uint8_t inkEndCode;
  // The answer word given to the next answers of one command (count -1:
  // until changed; 0: off).
  uint32_t ansWordCmd;
  uint32_t ansWordValue;
  int32_t ansWordCount;

  // Bulk-in pipe: answer bytes waiting to be read.
  uint32_t inLen;
  uint32_t inPos;
  int64_t inAtNs;  // visible from this time
  uint8_t inBuf[kAnswerQueueMax];

  // Bulk-out parser.
  uint32_t rasterMode;   // after "@PJL ENTER LANGUAGE = RPCR"
  uint32_t inJob;
  uint32_t lineLen;
  char line[kPjlLineMax * 2];
  // Frames: each group of cut commands ending with the end-of-cut flag is one
  // frame, cut once the paper has been fed past its position plus the
  // cutter distance, or FeedOutMs after the page ended.
  uint32_t frameCount;
  int32_t framePos[kFramesMax];  // 0.1 mm from the job's start
  double feedTenths;             // paper fed since the job's start (0.1 mm)
  int64_t feedOutAtNs;           // the page ended: the rest is cut then (0 = not yet)
  int64_t pipeFreeNs;    // the rate model: bulk-out pipe busy until then

  Received rx;
};

struct State {
  uint32_t magic;
  uint32_t version;
  uint64_t size;
  pthread_mutex_t lock;
  uint32_t ready;
  // Global settings.
  uint64_t rateBytesPerSec;  // 0 = no rate model
  uint32_t answerDelayMs;
  uint32_t readWaitMs;       // how long a bulk-in read waits for an answer
  uint32_t inkPerPrintMilli;
  uint32_t mntCatPerPrintMilli;
  uint32_t cancelButtonCode;
  uint32_t cutterDistance;  // 0.1 mm between the print head and the cutter
  uint32_t feedOutMs;       // the paper is fed out this long after a page ends
  uint32_t frameRoomWaitMs;  // how long band data waits for the cutter to make room
  Injection fail[kEntryCount];
  Printer printers[kPrinters];
  // When set, the serial-number list is exactly these bytes (qx770-sim serials).
  uint32_t rawSerialsSet;
  uint32_t rawSerialsLen;
  uint8_t rawSerials[kRawSerialsMax];
};

inline constexpr uint32_t kMagic = 0x51583753;  // "QX7S"
inline constexpr uint32_t kVersion = 12;
inline constexpr uint64_t kUsb2Rate = 40000000ULL;  // practical USB 2.0 bulk rate, bytes per second
inline constexpr int64_t kLinkRunPauseMs = 1000;     // a longer pause ends a run of the link

// The state of this system (created from the set-up file when missing);
// null when it cannot be created or opened (logged).
State* Attach();
// Removes the shared-memory object of this system (the next Attach creates it again).
void Unlink();
// Fills a state from the set-up file (defaults where the file says nothing).
void LoadSetup(State& s);
// Starts every printer over from the defaults and the set-up file; open
// handles stay valid.
void ResetState(State& s);
// Applies one "key=value" of a [PRINTERnn] section; false when the key or value is not understood.
bool ApplyPrinterSetting(Printer& p, const std::string& key, const std::string& value);
// Applies one "key=value" of the [SIM] section.
bool ApplyGlobalSetting(State& s, const std::string& key, const std::string& value);

// How long a process waits for the state's lock. Every holder keeps it for
// one short step, but on a slow, loaded machine a holder can be off the
// processor for seconds in the middle of one: a shorter wait turned such a
// pause into a failed transfer or a failed qx770-sim command.
inline constexpr int kLockWaitSeconds = 30;

// Holds the state's lock (waits up to kLockWaitSeconds; a holder that died
// does not block).
class Guard {
 public:
  explicit Guard(State* s);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool ok() const { return ok_; }

 private:
  State* s_;
  bool ok_ = false;
};

// CLOCK_MONOTONIC in nanoseconds (the same clock in every process).
int64_t MonoNs();

// Ink and maintenance-cartridge remain in percent as the device ID reports them.
int16_t InkPercent(const Printer& p, int colour);
uint8_t MntCatPercent(const Printer& p);

}  // namespace harrowin::sim
