// The second band thread of a printer's image pipeline: takes the bands the
// sequence worker queues on "BandInfo_", halftones each one, hands it to the
// print-resource library (holding it on "BandTemp_" until the library reports
// it finished) and turns the library's scans and finished bands into
// SendBandBase records on "BandForward_" for the transfer worker. After a
// printer job's last band it adds the page-end, job-end and terminate
// commands.
//
// The manager (or a test) runs Start on a thread of its own; it ends once
// m_isTerminate is set and notified. CancelPrint and termination are carried
// out on the worker's own thread: the bands not yet worked on are freed and
// the library is told to give back what it holds (an end marker), whose
// output is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ImageProcessInfo.h"
#include "SdkImageRecords.h"

class CDataPack;

class SdkImageLibCall {
 public:
  static constexpr std::uint32_t kErrMemory = 0x50230002;
  static constexpr std::uint32_t kErrPreparation = 0x5023000A;
  // How long the thread waits for a band before it looks again (ms).
  static constexpr std::int64_t kWaitMs = 1000;

  SdkImageLibCall() = default;
  SdkImageLibCall(const SdkImageLibCall&) = delete;
  SdkImageLibCall& operator=(const SdkImageLibCall&) = delete;

  // Keeps the record and clears both flags: 0.
  std::uint32_t Initialize(ImageProcessInfo* info);

  // The thread body: waits (1 s at most) for a band, a cancel or the end,
  // then works; returns once m_isTerminate is set and nothing is left with
  // the library.
  void Start();
  // Works on every band waiting in "BandInfo_".
  void SeqMain();
  bool IsThreadEnd();

  // Halftones m_pBandInfo: 0, or the code already reported.
  std::uint32_t IMGPLibCall();
  // Hands m_pBandInfo to the print-resource library: 0, or the code already
  // reported.
  std::uint32_t PRMLibCall();

  // The library's callbacks, on this worker's thread while it is in a
  // library call. A scan is queued as printer data (0), or dropped under
  // cancel or termination (0); 1 when it could not be queued.
  std::uint32_t PRMCallBackSave(CDataPack* scan);
  std::uint32_t PRMCallBackFinish(std::uint32_t bandNo);

  // Takes the band with this number out of "BandTemp_" (the others keep
  // their order); null when none has it.
  void GetTargetBandInfo(std::uint32_t bandNo, BandInfo** out);
  // Queues a record for the transfer worker with a copy of the data and of
  // the band (either may be absent): 0, or 1 (out of memory, reported).
  std::uint32_t SendBandEnqueue(std::uint32_t size, const unsigned char* data, const BandInfo* band);
  // Frees a band with every buffer it owns.
  void BandFree(BandInfo* band);
  // Queues the page-end, job-end and terminate commands as one block.
  void PrintEnd(BandInfo* band);

  // Drops the current work: sets m_isCancel (kept until the manager's
  // RestartPrint clears it) and wakes the thread, which frees the waiting
  // bands and has the library give back (and drops) the bands it holds.
  void CancelPrint();

  // True when no band waits for this worker, none is with the library and
  // the worker is in no library call: a new printer job may set up the
  // adapters.
  bool IsIdle();

  ImageProcessInfo* m_parentInfo = nullptr;
  std::mutex m_mutex;
  std::atomic<bool> m_isTerminate{false};
  std::atomic<bool> m_isCancel{false};
  std::uint32_t m_uiBandNo = 0;
  BandInfo* m_pBandInfo = nullptr;

 private:
  // Output of the library is dropped (cancel, termination, a flush).
  bool Dropping() const { return m_isCancel || m_isTerminate || m_flushing; }
  void Report(std::uint32_t code);
  // A library step has its band and its adapter; false (logged, a missing
  // adapter also reported) when not.
  bool StepReady(const void* adapter, const char* name);
  // Queues a record that takes over `data` (new[]; null when size is 0).
  std::uint32_t EnqueueOwned(std::uint32_t size, unsigned char* data, const BandInfo* band);
  // Takes a band that will not reach the library out of "BandTemp_" and
  // frees it.
  void DropBand(std::uint32_t bandNo);
  // Ends a printer job whose end marker found no band to mark, or whose end
  // the library refused: the end commands, then a last-band mark made from
  // the marker.
  void CloseJob(const BandInfo* marker);
  // Frees the waiting bands and has the library give back what it holds.
  void Flush();

  std::atomic<bool> m_flushRequested{false};
  std::atomic<bool> m_flushing{false};
  std::atomic<bool> m_busy{false};
};
