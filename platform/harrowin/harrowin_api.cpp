// The nine entry points of the USB driver library, served by simulated QX770
// printers. Nothing the caller passes is trusted: pointers and lengths are
// checked before use and a bad one gives kResultBadArgument.
#include <errno.h>
#include <signal.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "harrowin.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "sim_printer.h"
#include "sim_state.h"

using namespace harrowin;
using namespace harrowin::sim;

namespace {

constexpr unsigned long kMaxControlBlock = 64512;
constexpr unsigned long kMaxBulkBlock = 0x7FFFFFFF;

// A handle is (generation << 8) | (printer index + 1); it never points anywhere.
void* MakeHandle(int index, uint32_t gen) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>((uintptr_t{gen} << 8) | static_cast<uintptr_t>(index + 1)));
}

// The printer an open handle belongs to (under the lock), or null.
Printer* FromHandle(State* s, void* handle) {
  uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  int index = static_cast<int>(v & 0xFF) - 1;
  uint32_t gen = static_cast<uint32_t>(v >> 8);
  if (index < 0 || index >= kPrinters || gen == 0) return nullptr;
  Printer& p = s->printers[index];
  if (p.openGen != gen) return nullptr;
  return &p;
}

// An injected failure of this entry point, when one is set (under the lock);
// `command`: the command of a control block.
bool Injected(State* s, int entry, uint32_t* code, uint32_t command) {
  Injection& f = s->fail[entry];
  if (f.count == 0) return false;
  if (f.command != 0 && f.command != command) return false;
  if (f.count > 0) --f.count;
  *code = f.code;
  return true;
}

// Runs body(state) under the state's lock, after an injected failure of the
// entry point (when `inject`).
template <class F>
uint32_t OnState(int entry, bool inject, F&& body, uint32_t command = 0) {
  State* s = Attach();
  if (!s) return kResultInternal;
  Guard g(s);
  if (!g.ok()) return kResultInternal;
  uint32_t code = 0;
  if (inject && Injected(s, entry, &code, command)) return code;
  return body(*s);
}

// The same for an open, attached printer: body(state, printer).
template <class F>
uint32_t OnPrinter(void* handle, int entry, bool inject, F&& body, uint32_t command = 0) {
  return OnState(
      entry, inject,
      [&](State& s) -> uint32_t {
        Printer* p = FromHandle(&s, handle);
        if (!p || !p->attached || p->handleLost) return kResultNoDevice;
        return body(s, *p);
      },
      command);
}

bool OwnerAlive(int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

void SleepUntil(int64_t ns) {
  int64_t now = MonoNs();
  if (ns <= now) return;
  struct timespec ts{};
  ts.tv_sec = ns / 1000000000LL;
  ts.tv_nsec = ns % 1000000000LL;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t NUsbGetSerialNumbers(char* buffer, unsigned long size,
                                                                     unsigned long* count) {
  if (!buffer || size == 0) {
    NSDK_LOG(error, "no buffer for the serial numbers");
    return kResultBadArgument;
  }
  return OnState(kGetSerialNumbers, true, [&](State& s) -> uint32_t {
    if (s.rawSerialsSet) {
      // A list set by hand goes out exactly as given, as far as the buffer reaches.
      std::size_t n = std::min<std::size_t>(s.rawSerialsLen, size);
      std::memcpy(buffer, s.rawSerials, n);
      if (count) *count = 0;
      return 0;
    }
    std::size_t pos = 0;
    unsigned long n = 0;
    for (const Printer& p : s.printers) {
      if (!p.attached) continue;
      std::size_t len = strnlen(p.serial, sizeof p.serial);
      // Room for this serial, its NUL and the closing empty string.
      if (pos + len + 2 > size) break;
      std::memcpy(buffer + pos, p.serial, len);
      buffer[pos + len] = '\0';
      pos += len + 1;
      ++n;
    }
    buffer[pos] = '\0';
    if (count) *count = n;
    return 0;
  });
}

__attribute__((visibility("default"))) uint32_t NUsbOpen(const char* devicePath, void** handle) {
  if (!devicePath || !handle) {
    NSDK_LOG(error, "open without a device path or handle");
    return kResultBadArgument;
  }
  std::size_t len = strnlen(devicePath, 256);
  if (len == 0 || len >= 256) {
    NSDK_LOG(error, "open with an empty or over-long device path");
    return kResultBadArgument;
  }
  return OnState(kOpen, true, [&](State& s) -> uint32_t {
    for (int i = 0; i < kPrinters; ++i) {
      Printer& p = s.printers[i];
      if (!p.attached || strnlen(p.serial, sizeof p.serial) != len || std::memcmp(p.serial, devicePath, len) != 0) {
        continue;
      }
      if (p.openGen != 0 && !p.handleLost && OwnerAlive(p.ownerPid)) return kResultBusy;
      p.genCounter = (p.genCounter + 1) & 0xFFFFFFu;
      if (p.genCounter == 0) p.genCounter = 1;
      p.openGen = p.genCounter;
      p.ownerPid = static_cast<int32_t>(::getpid());
      p.handleLost = 0;
      ResetSession(p);
      *handle = MakeHandle(i, p.openGen);
      return 0;
    }
    return kResultNoDevice;
  });
}

__attribute__((visibility("default"))) bool NUsbClose(void** handle) {
  if (!handle) return false;
  // Closing works also for a printer that was unplugged meanwhile.
  return OnState(kClose, true, [&](State& s) -> uint32_t {
           Printer* p = FromHandle(&s, *handle);
           if (!p) return kResultNoDevice;
           p->openGen = 0;
           p->ownerPid = 0;
           p->handleLost = 0;
           ResetSession(*p);
           *handle = nullptr;
           return 0;
         }) == 0;
}

__attribute__((visibility("default"))) uint32_t NUsbGetDeviceId(void* handle, unsigned char* buffer,
                                                                unsigned long size, uint32_t) {
  if (!buffer || size < 2) {
    NSDK_LOG(error, "device ID read without a usable buffer");
    return kResultBadArgument;
  }
  return OnPrinter(handle, kGetDeviceId, true, [&](State& s, Printer& p) -> uint32_t {
    ++p.rx.deviceIdReads;
    BuildDeviceId(s, p, buffer, size);
    return 0;
  });
}

__attribute__((visibility("default"))) uint32_t NUsbMcNotifyReq(void* handle, unsigned char* block,
                                                                unsigned long length, uint32_t) {
  if (!block || length == 0 || length > kMaxControlBlock) {
    NSDK_LOGF(error, "control request refused (block %s, length %lu)", block ? "given" : "missing", length);
    return kResultBadArgument;
  }
  return OnPrinter(
      handle, kMcNotifyReq, true,
      [&](State& s, Printer& p) -> uint32_t { return HandleControl(s, p, block, length) ? 0 : kResultBadArgument; },
      ControlCommand(block, length));
}

__attribute__((visibility("default"))) uint32_t NUsbBulkOutXfer(void* handle, unsigned char* data,
                                                                unsigned long length, uint32_t) {
  if (!data || length == 0 || length > kMaxBulkBlock) {
    NSDK_LOGF(error, "bulk-out refused (data %s, length %lu)", data ? "given" : "missing", length);
    return kResultBadArgument;
  }
  int64_t freeAt = 0;
  // The bytes start moving when the call is made: the wait for the state's
  // lock and the printer's own bookkeeping below take place while they move.
  int64_t calledAt = MonoNs();
  // A printer whose frame memory is full holds band data until the cutter
  // has made room: the write waits, at most FrameRoomWaitMs.
  int64_t heldUntil = -1;
  uint32_t waitMs = 0;
  char serial[sizeof Printer::serial] = {};
  for (bool first = true;; first = false) {
    bool taken = false;
    uint32_t ret = OnPrinter(handle, kBulkOutXfer, first, [&](State& s, Printer& p) -> uint32_t {
      if (!TakesBulkOut(s, p, data, length)) {
        if (heldUntil < 0) {
          waitMs = s.frameRoomWaitMs;
          heldUntil = MonoNs() + static_cast<int64_t>(nsdk::clk::RealDuration(waitMs).count());
          std::memcpy(serial, p.serial, sizeof serial - 1);
          ++p.rx.bandsHeld;
          NSDK_LOGF(warning,
                    "printer %s: frame memory full (%u frames wait for the cutter); band data held until frames are cut",
                    serial, p.frameCount);
        }
        return 0;
      }
      taken = true;
      if (heldUntil >= 0) calledAt = MonoNs();
      const uint32_t bandsBefore = p.rx.bands;
      HandleBulkOut(s, p, data, length);
      if (s.rateBytesPerSec > 0) {
        // The pipe carries the bytes at the set rate (faster when time is scaled).
        double ns = static_cast<double>(length) * 1e9 / static_cast<double>(s.rateBytesPerSec) / nsdk::clk::Scale();
        p.pipeFreeNs = std::max(calledAt, p.pipeFreeNs) + static_cast<int64_t>(ns);
        freeAt = p.pipeFreeNs;
        CountLinkRun(p.rx, calledAt, freeAt, length, p.rx.bands != bandsBefore,
                     static_cast<int64_t>(nsdk::clk::RealDuration(kLinkRunPauseMs).count()));
      }
      return 0;
    });
    if (ret != 0 || taken) {
      if (ret == 0 && heldUntil >= 0) NSDK_LOGF(info, "printer %s: held band data taken", serial);
      SleepUntil(freeAt);  // outside the lock
      return ret;
    }
    if (MonoNs() >= heldUntil) {
      NSDK_LOGF(error, "printer %s: no frame was cut within %u ms; band data of %lu bytes not taken", serial, waitMs,
                length);
      return kResultTimeout;
    }
    SleepUntil(std::min<int64_t>(heldUntil, MonoNs() + 1000000));
  }
}

__attribute__((visibility("default"))) uint32_t NUsbBulkInXfer(void* handle, unsigned char* buffer,
                                                               unsigned long capacity, uint32_t,
                                                               unsigned long* received) {
  if (!buffer || !received || capacity == 0) {
    NSDK_LOG(error, "bulk-in read without a buffer or count");
    return kResultBadArgument;
  }
  *received = 0;
  int64_t deadline = -1;
  for (bool first = true;; first = false) {
    bool got = false;
    uint32_t ret = OnPrinter(handle, kBulkInXfer, first, [&](State& s, Printer& p) -> uint32_t {
      if (deadline < 0) deadline = MonoNs() + static_cast<int64_t>(nsdk::clk::RealDuration(s.readWaitMs).count());
      bool later = false;
      std::size_t n = ReadBulkIn(p, buffer, capacity, &later);
      *received = n;
      got = n > 0;
      return 0;
    });
    if (ret != 0 || got) return ret;
    // Nothing to read yet: wait a little for an answer on its way.
    if (MonoNs() >= deadline) return 0;
    SleepUntil(std::min<int64_t>(deadline, MonoNs() + 1000000));
  }
}

__attribute__((visibility("default"))) uint32_t NUsbGetPortStatus(void* handle, uint32_t* status, uint32_t) {
  if (!status) return kResultBadArgument;
  *status = 0;
  return OnPrinter(handle, kGetPortStatus, true, [&](State&, Printer& p) -> uint32_t {
    uint32_t st = kPortOnline;
    if (p.mcStatus == 5 || p.mcStatus == 6) st |= kPortError;
    if (p.mcStatus == 3 || p.mcStatus == 4 || p.inJob) st |= kPortBusy;
    *status = st;
    return 0;
  });
}

__attribute__((visibility("default"))) uint32_t NUsbJobEndReq(void* handle, uint32_t) {
  return OnPrinter(handle, kJobEndReq, true, [&](State& s, Printer& p) -> uint32_t {
    EndJob(s, p);
    return 0;
  });
}

}  // extern "C"
