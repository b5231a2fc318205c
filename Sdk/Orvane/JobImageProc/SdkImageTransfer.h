// The third band thread of a printer's image pipeline: sends each record the
// library-call worker queues on "BandForward_" to the printer's USB
// communicator as a band message, its printer data handed over (not copied)
// to an SdkBandData under the printer's band semaphore. On the way it tells
// the job queues when a print waits for its cut and when that wait is
// released.
//
// The sequence worker queues each printer job's PJL start on the same deque,
// ahead of the job's bands: every band message of a printer (the job start,
// the bands with their cut records, the job end) reaches the USB side on
// this worker's one connection, in the order the messages were made.
//
// The manager (or a test) runs Start on a thread of its own; it ends once
// m_isTerminate is set and notified, also while it waits for a semaphore
// unit (the record is then freed and nothing is sent).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ImageProcessInfo.h"
#include "SdkImageRecords.h"
#include "nsdk_ipc.h"

class SdkImageTransfer {
 public:
  static constexpr std::uint32_t kErrMemory = 0x50230002;
  static constexpr std::uint32_t kErrSend = 0x50230004;
  // How long the thread sleeps before it looks at the deque again, should
  // a wake-up have slipped past it (ms).
  static constexpr std::int64_t kRecheckMs = 50;
  // The longest hold of a job start the test switch QX770_JOBSTART_DELAY_MS
  // can ask for (ms).
  static constexpr long long kJobStartDelayMaxMs = 60000;

  SdkImageTransfer() = default;
  SdkImageTransfer(const SdkImageTransfer&) = delete;
  SdkImageTransfer& operator=(const SdkImageTransfer&) = delete;

  // Keeps the record and clears m_isTerminate: 0.
  std::uint32_t Initialize(ImageProcessInfo* info);

  // The thread body: sleeps until a record waits (or the end), sends.
  // Records still waiting when it ends are freed unsent.
  void Start();
  // Sends the records waiting in "BandForward_", in order; stops after the
  // record in hand once m_isTerminate is set. Under cancel the records are
  // freed unsent.
  void SendMain();
  // Sends one record: 0 sent, 1 not (reported, or stopped). Its data moves
  // to the band data that goes out (rec->data is cleared then); data that
  // did not get that far stays the record's.
  std::uint32_t SendUsb(SendBandBase* rec);
  // Frees a record and its data; nothing for null.
  static void SendBandFree(SendBandBase* rec);

  // Sets m_isCancel (kept until the manager's RestartPrint clears it) and
  // wakes the thread, which frees the waiting records without a band
  // message. True when none is waiting any more.
  bool CancelPrint();

  ImageProcessInfo* m_parentInfo = nullptr;
  std::mutex m_mutex;
  std::atomic<bool> m_isTerminate{false};
  std::atomic<bool> m_isCancel{false};
  std::uint32_t m_bandsSinceCut = 0;
  struct {
    std::uint32_t hPrinter, orderId, printID;
  } m_cutPrint = {};
  nsdk::ipc::Sender m_sender;

 private:
  void Report(std::uint32_t code);
  // A test switch, QX770_JOBSTART_DELAY_MS, holds each job start back that
  // long before it goes out, as a slow connection would (what is queued
  // behind it waits as well). False when a cancel or termination came
  // meanwhile.
  bool HoldJobStart();
  void FreeWaiting();
};
