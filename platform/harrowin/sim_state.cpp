/*
 * Keeps the simulated printers' state in one POSIX shared memory object, so that several processes
 * work on the same printers. Attach maps the object, or creates it: a new one gets its lock, then
 * the defaults, then the set-up file's settings, and only then is it marked ready for others. The
 * set-up file goes line by line through ApplyGlobalSetting or ApplyPrinterSetting, which check a
 * value's range before storing it. Guard takes the lock inside the shared state, while a separate
 * process-local mutex protects the record of which mapping this process uses.
 */
#include "sim_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>

#include "nsdk_log.h"
#include "nsdk_names.h"

namespace harrowin::sim {

namespace {

// The position in this table is the entry number that EntryName and EntryFromName translate, so
// the order must stay in step with the entry numbering.
const char* const kEntryNames[kEntryCount] = {
    "NUsbGetSerialNumbers", "NUsbOpen",       "NUsbClose",         "NUsbGetDeviceId", "NUsbMcNotifyReq",
    "NUsbBulkOutXfer",      "NUsbBulkInXfer", "NUsbGetPortStatus", "NUsbJobEndReq"};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whole-string number parse (decimal or 0x hex); false when it is not a number in range.
bool ParseLong(const std::string& v, long long lo, long long hi, long long& out) {
  std::string t = Trim(v);
  if (t.empty()) return false;
  // strtoll reports overflow only through errno and never clears it, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  // Base 16 is chosen only for a leading 0x; everything else is decimal, so "010" is 10 and not
  // octal 8. A sign before the prefix is refused: "-0x10" is read as decimal, stops at the x and
  // fails the end check.
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  long long n = std::strtoll(t.c_str(), &end, hex ? 16 : 10);
  // out is written only when every check passes, so a caller's variable keeps its old value on
  // failure.
  if (errno != 0 || end == t.c_str() || *end != '\0' || n < lo || n > hi) return false;
  out = n;
  return true;
}

// Comma- or slash-separated list of numbers.
bool ParseList(const std::string& v, long long lo, long long hi, size_t maxItems, long long* out, size_t& n) {
  // Both separators count alike: "1,2/3" gives three numbers. An empty item between separators
  // fails in ParseLong, and an empty string gives n = 0 and false. On failure out may already hold
  // the first numbers, so callers pass a scratch array and copy from it only on success.
  n = 0;
  std::string item;
  std::stringstream ss(v);
  while (std::getline(ss, item, ',')) {
    std::stringstream s2(item);
    std::string sub;
    while (std::getline(s2, sub, '/')) {
      if (n >= maxItems) return false;
      if (!ParseLong(sub, lo, hi, out[n])) return false;
      ++n;
    }
  }
  return n > 0;
}

// Comma-separated list of exactly `count` numbers (up to `count` with
// `fewer`; the rest are 0).
bool ParseFixed(const std::string& v, long long lo, long long hi, size_t count, bool fewer, long long* out) {
  std::string item;
  std::stringstream ss(v);
  size_t n = 0;
  // getline yields no item after a final comma, so "5,7," counts as two numbers, while "5,,7"
  // fails on its empty middle item. As in ParseList, out may be partly filled when this returns
  // false.
  while (std::getline(ss, item, ',')) {
    if (n >= count || !ParseLong(item, lo, hi, out[n])) return false;
    ++n;
  }
  if (n == 0 || (n < count && !fewer)) return false;
  for (size_t i = n; i < count; ++i) out[i] = 0;
  return true;
}

bool SafeSerial(const std::string& s) { return nsdk::names::IsSafeName(s); }

// Zeroes the whole printer first, so whatever is not set below starts at 0, including attached and
// the open-handle fields that ResetState has to carry over. Index 0 gets the serial QX770SIM0001.
void DefaultPrinter(Printer& p, int index) {
  std::memset(&p, 0, sizeof p);
  std::snprintf(p.serial, sizeof p.serial, "QX770SIM%04d", index + 1);
  p.mcStatus = 2;
  p.savedMcStatus = 2;
  p.sts[0] = 10001;
  p.rijA = 4;
  // Ink and maintenance cartridge levels are held in thousandths of a percent, so 100000 is 100 %.
  // This lets a single print take off less than one percent.
  for (int& ink : p.inkMilli) ink = 100000;
  p.mntCatMilli = 100000;
  p.rollRemain = 500;
  p.rollWidth = 4;
  p.paperMaterial = 2;  // glossy
  p.shown.messageId = 0x00010000;
  p.fwMajor = 1;
  p.fwMinor = 2;
  p.fwPatch = 3;
  p.newInk = 1;
  p.powerOnCount = 1;
  p.sleepTime = 30;
  p.bootVer = 0x10000000u;  // boot 1.0
  p.fpgaVer = 0x01000000u;
  p.drySetting = 1;
  p.dryTemp = -10;
  p.dryHumid = 80;
  p.dryTotal = 600;
  p.dryDivided = 20;
  p.dryPer4R = 30;
  p.dryCoeff = 100;
  const int16_t temps[5] = {250, 230, 45, 240, 300};
  std::memcpy(p.temps, temps, sizeof temps);
  p.installDate[0] = 2026;
  p.installDate[1] = 1;
  p.installDate[2] = 1;
  p.inkEndCode = 1;
}

// Sets up printer 0 as the only attached one; LoadSetup may change that afterwards. It must not
// touch the lock, because ResetState runs this on a state that is already shared.
void DefaultState(State& s) {
  // The lock and the header are left alone; everything else is set.
  s.rateBytesPerSec = 0;
  s.answerDelayMs = 0;
  s.readWaitMs = 50;
  s.cutterDistance = 500;
  s.feedOutMs = 500;
  s.frameRoomWaitMs = 60000;
  s.inkPerPrintMilli = 100;
  s.mntCatPerPrintMilli = 50;
  s.cancelButtonCode = 0xD003500C;
  std::memset(s.fail, 0, sizeof s.fail);
  s.rawSerialsSet = 0;
  s.rawSerialsLen = 0;
  for (int i = 0; i < kPrinters; ++i) DefaultPrinter(s.printers[i], i);
  // DefaultPrinter has just zeroed attached for every printer, so this has to come after the loop.
  s.printers[0].attached = 1;
}

struct Mapping {
  std::string name;
  State* state = nullptr;
};
// Guards g_map among the threads of this process only. The contents of the mapped state are
// protected by the lock inside it, which Guard takes.
std::mutex g_mapMutex;
Mapping g_map;

// The mutex lies in shared memory, so it must be process-shared to work between processes. It is
// also robust: if a holder dies, the next locker gets EOWNERDEAD instead of waiting for an unlock
// that never comes. Guard handles that result.
bool InitLock(State* s) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(&s->lock, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

State* MapFd(int fd) {
  void* p = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<State*>(p);
}

// O_EXCL lets exactly one process create the object; the others get EEXIST and open what it made.
// Up to three attempts cover an object that disappears, is not sized yet or has to be replaced.
// Returns null when these are used up or on an error that a retry would not cure.
State* CreateOrOpen(const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      // A new shared memory object has length 0, so it must be given its size before it is mapped
      // and written. The added bytes read as zero, which keeps ready at 0 until the creator sets
      // it.
      if (::ftruncate(fd, sizeof(State)) != 0) {
        NSDK_LOGF(error, "cannot size the printer state %s (errno %d)", name.c_str(), errno);
        ::close(fd);
        ::shm_unlink(name.c_str());
        return nullptr;
      }
      // The mapping stays valid after its descriptor is closed, so the descriptor is not kept.
      State* s = MapFd(fd);
      ::close(fd);
      if (!s) {
        ::shm_unlink(name.c_str());
        return nullptr;
      }
      s->magic = kMagic;
      s->version = kVersion;
      s->size = sizeof(State);
      if (!InitLock(s)) {
        NSDK_LOG(error, "cannot set up the printer state's lock");
        ::munmap(s, sizeof(State));
        ::shm_unlink(name.c_str());
        return nullptr;
      }
      DefaultState(*s);
      LoadSetup(*s);
      // This must stay the last step. The release store pairs with the acquire loads below, so a
      // process that sees ready as 1 also sees the finished lock, defaults and set-up.
      __atomic_store_n(&s->ready, 1u, __ATOMIC_RELEASE);
      return s;
    }
    if (errno != EEXIST) {
      NSDK_LOGF(error, "cannot create the printer state %s (errno %d)", name.c_str(), errno);
      return nullptr;
    }
    fd = ::shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) continue;  // removed meanwhile: create again
    struct stat st{};
    // Touching pages beyond the object's end raises SIGBUS, so the size is checked before mapping.
    // Only a too small object is caught here; a larger one is caught by the size field further
    // down.
    if (::fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < sizeof(State)) {
      // Still being created by another process, or left by another layout.
      ::close(fd);
      // Length 0 means that the creator is between shm_open and ftruncate. The object is left in
      // place and tried again after 5 ms, which uses up one of the three attempts.
      if (st.st_size == 0) {
        struct timespec ts{0, 5000000};
        ::nanosleep(&ts, nullptr);
        continue;
      }
      // Removing the name does not disturb processes that have the old object mapped; they keep
      // it, and the next attempt creates a new one under the same name.
      NSDK_LOGF(error, "printer state %s has a foreign size; recreating it", name.c_str());
      ::shm_unlink(name.c_str());
      continue;
    }
    State* s = MapFd(fd);
    ::close(fd);
    if (!s) return nullptr;
    // Wait (bounded) until its creator has filled it in.
    for (int i = 0; i < 400 && __atomic_load_n(&s->ready, __ATOMIC_ACQUIRE) == 0; ++i) {
      struct timespec ts{0, 5000000};
      ::nanosleep(&ts, nullptr);
    }
    // ready is read again because the loop also ends when time runs out. The other fields catch an
    // object written with a different layout, whose lock must not be used.
    if (s->magic != kMagic || s->version != kVersion || s->size != sizeof(State) ||
        __atomic_load_n(&s->ready, __ATOMIC_ACQUIRE) == 0) {
      NSDK_LOGF(error, "printer state %s is not usable (layout or creator gone); recreating it", name.c_str());
      ::munmap(s, sizeof(State));
      ::shm_unlink(name.c_str());
      continue;
    }
    return s;
  }
  return nullptr;
}

}  // namespace

const char* EntryName(int entry) { return entry >= 0 && entry < kEntryCount ? kEntryNames[entry] : "?"; }

// Takes the name with or without its prefix, so "NUsbOpen" and "Open" both give 1. The comparison
// is case-sensitive, and an unknown name gives -1.
int EntryFromName(const std::string& name) {
  for (int i = 0; i < kEntryCount; ++i) {
    if (name == kEntryNames[i] || "NUsb" + name == kEntryNames[i]) return i;
  }
  return -1;
}

// The monotonic clock is not moved when the wall clock is set, so differences between two readings
// stay usable. The seconds are widened before multiplying so that the product is computed in 64
// bits.
int64_t MonoNs() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Rounds up, so 0 is reported only when the ink is really used up: 1 gives 1 %, 99000 gives 99 %
// and 99900 still gives 100 %. colour is used as an index unchecked, so the caller must pass a
// valid one.
int16_t InkPercent(const Printer& p, int colour) {
  int v = p.inkMilli[colour];
  if (v <= 0) return 0;
  return static_cast<int16_t>((v + 999) / 1000);
}

// Rounds up like InkPercent, and caps at 100 before narrowing so that a larger level cannot wrap
// in the 8-bit result.
uint8_t MntCatPercent(const Printer& p) {
  int v = p.mntCatMilli;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(std::min(100, (v + 999) / 1000));
}

// Returns the same mapping on later calls as long as the name is unchanged. The mutex is held
// while the object is created or awaited, so two threads cannot map it twice, but a second caller
// may wait here. A failure leaves g_map as it was, and the next call tries again.
State* Attach() {
  std::string name = "/" + nsdk::names::Ipc(kShmName);
  std::lock_guard<std::mutex> g(g_mapMutex);
  if (g_map.state && g_map.name == name) return g_map.state;
  // A different system (another prefix): the old mapping stays valid for
  // whoever still uses it.
  State* s = CreateOrOpen(name);
  if (s) {
    g_map.name = name;
    g_map.state = s;
  }
  return s;
}

// Removes the name, so the next Attach in this process creates a new state. Pointers handed out
// earlier keep showing the old state, as do other processes that have it mapped.
void Unlink() {
  std::string name = "/" + nsdk::names::Ipc(kShmName);
  ::shm_unlink(name.c_str());
  std::lock_guard<std::mutex> g(g_mapMutex);
  if (g_map.name == name) {
    g_map.name.clear();
    g_map.state = nullptr;  // the mapping itself stays for users that hold it
  }
}

// Keys are matched without regard to case. False means an unknown key or a value out of range, and
// the state is then unchanged. The range checks also keep each value within the 32-bit field it is
// cast to.
bool ApplyGlobalSetting(State& s, const std::string& key, const std::string& value) {
  std::string k = Lower(key);
  long long n = 0;
  if (k == "rate") {
    std::string v = Lower(Trim(value));
    if (v == "usb2") { s.rateBytesPerSec = kUsb2Rate; return true; }
    // A rate of 0 and "off" store the same value, so a plain number can switch it off too.
    if (v == "off") { s.rateBytesPerSec = 0; return true; }
    if (!ParseLong(v, 0, 10000000000LL, n)) return false;
    s.rateBytesPerSec = static_cast<uint64_t>(n);
    return true;
  }
  if (k == "answerdelayms") { if (!ParseLong(value, 0, 600000, n)) return false; s.answerDelayMs = static_cast<uint32_t>(n); return true; }
  if (k == "cutterdistance") { if (!ParseLong(value, 0, 100000, n)) return false; s.cutterDistance = static_cast<uint32_t>(n); return true; }
  if (k == "feedoutms") { if (!ParseLong(value, 0, 600000, n)) return false; s.feedOutMs = static_cast<uint32_t>(n); return true; }
  if (k == "frameroomwaitms") { if (!ParseLong(value, 0, 600000, n)) return false; s.frameRoomWaitMs = static_cast<uint32_t>(n); return true; }
  if (k == "readwaitms") { if (!ParseLong(value, 0, 60000, n)) return false; s.readWaitMs = static_cast<uint32_t>(n); return true; }
  if (k == "inkperprint") { if (!ParseLong(value, 0, 100000, n)) return false; s.inkPerPrintMilli = static_cast<uint32_t>(n); return true; }
  if (k == "mntcatperprint") { if (!ParseLong(value, 0, 100000, n)) return false; s.mntCatPerPrintMilli = static_cast<uint32_t>(n); return true; }
  if (k == "cancelbutton") { if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false; s.cancelButtonCode = static_cast<uint32_t>(n); return true; }
  return false;
}

bool ApplyPrinterSetting(Printer& p, const std::string& key, const std::string& value) {
  std::string k = Lower(key);
  long long n = 0;
  long long list[16];
  size_t cnt = 0;
  if (k == "serial") {
    std::string v = Trim(value);
    if (!SafeSerial(v)) return false;
    std::memset(p.serial, 0, sizeof p.serial);
    std::memcpy(p.serial, v.data(), v.size());
    return true;
  }
  if (k == "attached") { if (!ParseLong(value, 0, 1, n)) return false; p.attached = static_cast<uint32_t>(n); return true; }
  if (k == "mcstatus") {
    if (!ParseLong(value, 0, 255, n)) return false;
    p.mcStatus = static_cast<uint8_t>(n);
    // For 5 and 6, savedMcStatus keeps the last other status. Setting 2 and then 5 leaves mcStatus
    // at 5 and savedMcStatus at 2.
    if (n != 5 && n != 6) p.savedMcStatus = p.mcStatus;
    return true;
  }
  if (k == "heater") { if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false; p.heater = static_cast<uint32_t>(n); return true; }
  if (k == "jam") { if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false; p.jam = static_cast<uint32_t>(n); return true; }
  if (k == "other") { if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false; p.other = static_cast<uint32_t>(n); return true; }
  if (k == "sts") {
    std::string v = Trim(value);
    std::memset(p.sts, 0, sizeof p.sts);
    // ParseList refuses an empty list, so clearing all codes needs this case of its own; the array
    // has just been zeroed.
    if (v.empty() || v == "0") return true;
    if (!ParseList(v, 0, 65535, 16, list, cnt)) return false;
    for (size_t i = 0; i < cnt; ++i) p.sts[i] = static_cast<uint16_t>(list[i]);
    return true;
  }
  if (k == "stsvalue") { if (!ParseLong(value, 0, 65535, n)) return false; p.stsValue = static_cast<uint16_t>(n); return true; }
  if (k == "errtext") {
    std::string v = Trim(value);
    // With at most 31 bytes copied over a zeroed field, a shorter new text leaves no tail of the
    // old one behind.
    if (v.size() > 31 || v.find(';') != std::string::npos) return false;
    std::memset(p.errText, 0, sizeof p.errText);
    std::memcpy(p.errText, v.data(), v.size());
    return true;
  }
  if (k == "ink") {
    // All four levels must be given, in whole percent, separated by commas or slashes. 50 is
    // stored as 50000.
    if (!ParseList(value, 0, 100, 4, list, cnt) || cnt != 4) return false;
    for (int i = 0; i < 4; ++i) p.inkMilli[i] = static_cast<int32_t>(list[i] * 1000);
    return true;
  }
  if (k == "mntcat") { if (!ParseLong(value, 0, 100, n)) return false; p.mntCatMilli = static_cast<int32_t>(n * 1000); return true; }
  if (k == "cutcount") { if (!ParseLong(value, 0, 65535, n)) return false; p.cutCount = static_cast<uint16_t>(n); return true; }
  if (k == "rollremain") { if (!ParseLong(value, 0, 65535, n)) return false; p.rollRemain = static_cast<uint16_t>(n); return true; }
  if (k == "rollwidth") { if (!ParseLong(value, 0, 255, n)) return false; p.rollWidth = static_cast<uint8_t>(n); return true; }
  if (k == "papermaterial") { if (!ParseLong(value, 0, 255, n)) return false; p.paperMaterial = static_cast<uint8_t>(n); return true; }
  if (k == "sorter") { if (!ParseLong(value, 0, 255, n)) return false; p.sorter = static_cast<uint8_t>(n); return true; }
  if (k == "firmware") {
    std::string v = Trim(value);
    unsigned a = 0, b = 0, c = 0;
    char extra = 0;
    // The final %c catches trailing text: "1.2.3" fills three fields and passes, while "1.2.3x"
    // fills four and is refused.
    if (std::sscanf(v.c_str(), "%u.%u.%u%c", &a, &b, &c, &extra) != 3 || a > 255 || b > 255 || c > 255) return false;
    p.fwMajor = static_cast<uint8_t>(a);
    p.fwMinor = static_cast<uint8_t>(b);
    p.fwPatch = static_cast<uint8_t>(c);
    p.userVerSet = 0;  // the configuration's user version follows it again
    return true;
  }
  // Sized for the longest list below, the 60 values of "rolls".
  long long many[60];
  if (k == "bootver") { if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false; p.bootVer = static_cast<uint32_t>(n); return true; }
  if (k == "fpgaver") { if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false; p.fpgaVer = static_cast<uint32_t>(n); return true; }
  if (k == "userver") {
    if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false;
    p.userVer = static_cast<uint32_t>(n);
    // A later "firmware" line clears this flag again, so in the set-up file "userver" has to come
    // after "firmware" to take effect.
    p.userVerSet = 1;
    return true;
  }
  if (k == "powersave") { if (!ParseLong(value, 0, 65535, n)) return false; p.sleepTime = static_cast<uint16_t>(n); return true; }
  if (k == "buzzer") { if (!ParseLong(value, 0, 255, n)) return false; p.buzzer = static_cast<uint8_t>(n); return true; }
  if (k == "option") { if (!ParseLong(value, 0, 255, n)) return false; p.option = static_cast<uint8_t>(n); return true; }
  if (k == "peoffset") { if (!ParseLong(value, 0, 65535, n)) return false; p.peOffset = static_cast<uint16_t>(n); return true; }
  if (k == "drying") {
    // setting, temperature and humidity thresholds (signed), total drying
    // time, prints per divided job, drying time per 4R print, coefficient
    if (!ParseFixed(value, -32768, 65535, 7, false, many)) return false;
    // The shared range above has to span signed and unsigned fields, so the narrower limits are
    // checked here. A total drying time of 40000 is accepted, but a temperature of 40000 would not
    // fit its signed 16-bit field.
    if (many[0] > 255 || many[1] > 32767 || many[2] > 32767) return false;
    for (int i = 3; i < 7; ++i)
      if (many[i] < 0) return false;
    p.drySetting = static_cast<uint8_t>(many[0]);
    p.dryTemp = static_cast<int16_t>(many[1]);
    p.dryHumid = static_cast<int16_t>(many[2]);
    p.dryTotal = static_cast<uint16_t>(many[3]);
    p.dryDivided = static_cast<uint16_t>(many[4]);
    p.dryPer4R = static_cast<uint16_t>(many[5]);
    p.dryCoeff = static_cast<uint16_t>(many[6]);
    return true;
  }
  if (k == "temps") {
    if (!ParseFixed(value, -32768, 32767, 5, false, many)) return false;
    for (int i = 0; i < 5; ++i) p.temps[i] = static_cast<int16_t>(many[i]);
    return true;
  }
  if (k == "installdate") {
    if (!ParseFixed(value, -32768, 32767, 3, false, many)) return false;
    for (int i = 0; i < 3; ++i) p.installDate[i] = static_cast<int16_t>(many[i]);
    return true;
  }
  if (k == "counters" || k == "lifecounters") {
    if (!ParseFixed(value, 0, 0xFFFFFFFFLL, 12, false, many)) return false;
    // Both keys share one format of exactly 12 values and differ only in the array they fill and
    // the flag they set.
    uint32_t* dst = k == "counters" ? p.opeCounters : p.lifeCounters;
    for (int i = 0; i < 12; ++i) dst[i] = static_cast<uint32_t>(many[i]);
    (k == "counters" ? p.opeCountersSet : p.lifeCountersSet) = 1;
    return true;
  }
  if (k == "rolls") {
    // Fewer than 60 values are allowed and the rest become 0, so a short list replaces the whole
    // table and not just its start.
    if (!ParseFixed(value, 0, 65535, 60, true, many)) return false;
    for (int i = 0; i < 60; ++i) p.rolls[i] = static_cast<uint16_t>(many[i]);
    p.rollsSet = 1;
    return true;
  }
  if (k == "inkendcode") { if (!ParseLong(value, 0, 1, n)) return false; p.inkEndCode = static_cast<uint8_t>(n); return true; }
  if (k == "answerid") {
    // The id of the answer the printer shows now (until its next answer).
    if (!ParseLong(value, 0, 0xFFFFFFFFLL, n)) return false;
    p.shown.messageId = static_cast<uint32_t>(n);
    p.pendingValid = 0;
    return true;
  }
  if (k == "answerword") {
    // COMMAND,WORD[,COUNT]: the next COUNT answers (all of them without
    // COUNT) to COMMAND carry WORD; "off" ends it.
    if (Lower(Trim(value)) == "off") {
      p.ansWordCount = 0;
      return true;
    }
    long long w[3];
    if (!ParseFixed(value, 0, 0xFFFFFFFFLL, 3, true, w)) return false;
    // ParseFixed fills a missing COUNT with 0, so the commas are counted to tell a missing one
    // from a given one. "5,7" has two items and is accepted without a limit; "5,7,0" has three and
    // is refused because COUNT must be at least 1.
    size_t items = static_cast<size_t>(std::count(value.begin(), value.end(), ',')) + 1;
    if (items < 2 || (items == 3 && (w[2] < 1 || w[2] > 1000000))) return false;
    p.ansWordCmd = static_cast<uint32_t>(w[0]);
    p.ansWordValue = static_cast<uint32_t>(w[1]);
    // -1 stands for no limit and 0 for switched off, which is why a given COUNT of 0 is refused
    // above.
    p.ansWordCount = items == 3 ? static_cast<int32_t>(w[2]) : -1;
    return true;
  }
  if (k == "ink_generation" || k == "inkgeneration") {
    std::string v = Lower(Trim(value));
    if (v == "new") { p.newInk = 1; return true; }
    if (v == "old") { p.newInk = 0; return true; }
    return false;
  }
  return false;
}

// Puts everything back to the defaults plus the set-up file, which is read afresh. DefaultState
// zeroes the printers, so the handle fields are copied out before it and put back after LoadSetup.
void ResetState(State& s) {
  // Open handles stay valid, so their users can go on or close them.
  uint32_t gen[kPrinters], counter[kPrinters], lost[kPrinters];
  int32_t owner[kPrinters];
  for (int i = 0; i < kPrinters; ++i) {
    lost[i] = s.printers[i].handleLost;
    gen[i] = s.printers[i].openGen;
    counter[i] = s.printers[i].genCounter;
    owner[i] = s.printers[i].ownerPid;
  }
  DefaultState(s);
  LoadSetup(s);
  for (int i = 0; i < kPrinters; ++i) {
    s.printers[i].openGen = gen[i];
    s.printers[i].genCounter = counter[i];
    s.printers[i].ownerPid = owner[i];
    s.printers[i].handleLost = lost[i];
  }
}

// Applies the file on top of what the state already holds, so call it after DefaultState. A bad
// line is logged and skipped without stopping the rest, and when a key is repeated the last valid
// value wins.
void LoadSetup(State& s) {
  std::string path = nsdk::names::InstallFile(kSetupFile);
  std::ifstream in(path);
  if (!in) {
    NSDK_LOGF(info, "no set-up file %s; one printer with the default set-up", path.c_str());
    return;
  }
  std::string line;
  int lineNo = 0;
  enum { kNone, kGlobal, kPrinter, kSkip } section = kNone;
  int printer = -1;
  bool sawPrinter = false;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.size() > 4096) {
      NSDK_LOGF(error, "%s:%d: line too long, ignored", path.c_str(), lineNo);
      continue;
    }
    std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      // A lone "[" fails here as well, so the text is at least two characters long below and
      // size() - 2 cannot wrap.
      if (t.back() != ']') {
        NSDK_LOGF(error, "%s:%d: broken section header, section ignored", path.c_str(), lineNo);
        section = kSkip;
        continue;
      }
      std::string name = Lower(Trim(t.substr(1, t.size() - 2)));
      long long n = 0;
      if (name == "sim") {
        section = kGlobal;
      } else if (name.rfind("printer", 0) == 0 && ParseLong(name.substr(7), 1, kPrinters, n)) {
        section = kPrinter;
        printer = static_cast<int>(n) - 1;
        // Done once, at the first printer section, so that later sections do not detach the
        // earlier printers. With only [printer 2] in the file, the default printer 0 ends up
        // detached; with no printer section it stays attached.
        if (!sawPrinter) {
          // The file lists the printers: only those are attached.
          for (auto& p : s.printers) p.attached = 0;
          sawPrinter = true;
        }
        // A printer named in the file is attached unless the file says otherwise.
        s.printers[printer].attached = 1;
      } else {
        NSDK_LOGF(error, "%s:%d: unknown section [%s] ignored", path.c_str(), lineNo, name.c_str());
        section = kSkip;
      }
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      NSDK_LOGF(error, "%s:%d: not a key=value line, ignored", path.c_str(), lineNo);
      continue;
    }
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    bool ok = false;
    if (section == kGlobal) ok = ApplyGlobalSetting(s, key, value);
    else if (section == kPrinter) ok = ApplyPrinterSetting(s.printers[printer], key, value);
    else if (section == kSkip) continue;
    if (!ok) NSDK_LOGF(error, "%s:%d: bad setting %s=%s ignored", path.c_str(), lineNo, key.c_str(), value.c_str());
  }
}

// Waits a limited time for the lock. Callers must check the result before touching the state,
// because a null state, a timeout or another error leaves the guard without the lock.
Guard::Guard(State* s) : s_(s) {
  if (!s_) return;
  struct timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kLockWaitSeconds;
  int rc = pthread_mutex_timedlock(&s_->lock, &until);
  if (rc == EOWNERDEAD) {
    NSDK_LOG(error, "a process died holding the printer state; taking it over");
    // With EOWNERDEAD this process already holds the lock. It must be marked consistent before it
    // is unlocked, or the mutex becomes permanently unusable for every process.
    pthread_mutex_consistent(&s_->lock);
    rc = 0;
  }
  if (rc != 0) {
    NSDK_LOGF(error, "printer state lock not taken (rc=%d)", rc);
    return;
  }
  ok_ = true;
}

Guard::~Guard() {
  // Unlocks only what the constructor really locked; after a timeout the lock belongs to someone
  // else.
  if (ok_) pthread_mutex_unlock(&s_->lock);
}

}  // namespace harrowin::sim
