// Behaviour of one simulated QX770 printer. Every function expects the
// state's lock to be held by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim_state.h"

namespace harrowin::sim {

// Writes the device ID (big-endian u16 length, the text, the binary MC block
// and the answer's payload) into out, at most cap bytes; returns the bytes
// written.
std::size_t BuildDeviceId(State& s, Printer& p, unsigned char* out, std::size_t cap);

// Takes one printer command block; false when it is malformed (logged, nothing done).
bool HandleControl(State& s, Printer& p, const unsigned char* block, std::size_t len);
// The command a control block carries (0 when the block is too short for one).
uint32_t ControlCommand(const unsigned char* block, std::size_t len);

// Takes one bulk-out write: PJL text, raster commands or band data.
void HandleBulkOut(State& s, Printer& p, const unsigned char* data, std::size_t len);

// Whether the printer takes this write now: anything but band data always;
// band data only while the frame memory has room for the frames of another
// band message (frames the paper has passed are cut first). A printer whose
// frame memory is full holds the bulk-out pipe until the cutter has made room.
bool TakesBulkOut(State& s, Printer& p, const unsigned char* data, std::size_t len);

// Counts one bulk-out write in the link's runs (rx.linkRun*): the pipe took it
// from `calledAt` and is free again at `freeAt`; `band` when it carried band
// data; a pause of over `pauseNs` ends a run.
void CountLinkRun(Received& rx, int64_t calledAt, int64_t freeAt, std::size_t length, bool band, int64_t pauseNs);

// Moves waiting answer bytes (at most cap) into buf; returns the count.
// *later is set when bytes are queued but not visible yet.
std::size_t ReadBulkIn(Printer& p, unsigned char* buf, std::size_t cap, bool* later);

// Raises or clears a printer error (its code in the error list and OtherStatus).
void RaiseError(Printer& p, uint32_t code);
// code 0 clears all errors.
void ClearError(State& s, Printer& p, uint32_t code);

// The printer finishes the current job (host's job-end request).
void EndJob(State& s, Printer& p);

// Running hash of printer data (the printer reads every byte it is sent);
// start with 0 and feed the bytes in order.
uint64_t DataHash(uint64_t h, const unsigned char* data, std::size_t len);

// Reads the scans of one write of band data into the current raster job's
// ink (rx.ink); what is no whole scan counts in rx.inkUnread.
void CountInk(Received& rx, const unsigned char* data, std::size_t len);

// The summed dot levels of a job's top and bottom halves along the paper
// (the stretch across the middle line shared in proportion), K, C, M, Y.
void InkHalvesAlong(const InkJob& job, uint64_t top[4], uint64_t bottom[4]);

// Resets what a new open starts from (parser, pipes).
void ResetSession(Printer& p);

// The printer is unplugged: it leaves the bus, its session is lost and its
// open handle is dead until closed.
void Unplug(Printer& p);

// The printer starts a head cleaning that lasts `ms` milliseconds (on the
// clock seam): its engine reports 10004 meanwhile, and the cleaning uses ink
// and fills the maintenance cartridge a little.
void StartCleaning(Printer& p, uint32_t ms);

}  // namespace harrowin::sim
