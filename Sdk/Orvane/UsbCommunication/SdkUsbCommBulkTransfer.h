// The bulk-transfer worker of one printer: takes PJL commands, PJL files and
// bands from the printer's "Bulk queue" one after the other, sends them over
// the bulk-out pipe (bands with their cut commands), reads PJL answers and
// reports every outcome to the main thread. A printer error that the main
// side reports (it ends, or takes back to print again, every print the
// printer holds) comes through the same queue: the printer is told to drop
// its print (what it holds is never cut), and the rest of that printer job
// is not sent, its bands completing their prints as bands that could not be
// sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SdkUsbCommon.h"
#include "nsdk_ipc.h"

class CommonUtility;
class SdkUsbCommDriverIF;
class SdkUsbCommCtrlTransfer;

class SdkUsbCommBulkTransfer {
 public:
  static constexpr unsigned int kNameFieldSize = 64488;   // answer file name of MCD_USB_NT_PJLFRS
  static constexpr unsigned int kPjlFrsSize = 64505;
  // A completion's body: result, print, counts, feed, and whether its
  // bands were dropped on a printer error (nsdk::ipc::kCmpltDroppedOnErrorAt).
  static constexpr unsigned int kCmpltSize = nsdk::ipc::kCmpltDroppedOnErrorAt + 4;
  static constexpr unsigned int kSndBandSize = 54;
  // A longer band body says at this offset (u32, 1) that the band starts a
  // printer job.
  static constexpr unsigned int kSndBandJobStartAt = nsdk::ipc::kSndBandJobStartAt;
  static constexpr unsigned int kPathMax = 2047;
  static constexpr unsigned int kFileNotAccessible = 14;

  SdkUsbCommBulkTransfer(unsigned int printerNo, UsbItemDeque* bulkDq, CommonUtility* comUtility,
                         unsigned short mainPort, SdkUsbCommCtrlTransfer* ctrl);
  ~SdkUsbCommBulkTransfer();
  SdkUsbCommBulkTransfer(const SdkUsbCommBulkTransfer&) = delete;
  SdkUsbCommBulkTransfer& operator=(const SdkUsbCommBulkTransfer&) = delete;

  void runThread();
  void joinThread();
  // Makes the loop end at its next item.
  void RequestStop() { m_stop = true; }
  bool GetBulkStatus() const { return m_started.load(); }
  // False once the worker's loop has ended (termination item or failure).
  bool IsServing() const { return m_started.load() && !m_loopEnded.load(); }
  void SetUsbRcvPort(unsigned int port);

  void RqPjlCmd(const usbSendMsgType* item);
  void RqPjlFile(const usbSendMsgType* item);
  void RqSndBand(const usbSendMsgType* item);
  // The printer stopped on an error: it drops the print it holds, and the
  // rest of the printer job is not sent (up to the next job's start).
  void DropPrinterJob();
  // The communicator, before it sends the printer's print cancel of an
  // order's cancel: a mark goes to the front of the queue, and once the
  // worker has taken it (no band is being sent then) no band goes out,
  // neither those queued before the cancel nor the rest of the printer job,
  // until a band starts a printer job of another order than `orderId` of
  // `hPrinter`. True once the mark was taken, false when the worker does not
  // take it within `waitMs` (or serves no more).
  bool DropJobOfOrder(unsigned int hPrinter, unsigned int orderId, std::int64_t waitMs);
  unsigned short SendSdkMainTh(unsigned short code, unsigned char* body, unsigned int length);
  unsigned short GetUsbRcvPort();

 private:
  void thMain();
  void SendPjlFileRes(unsigned int result, unsigned int hPrinter, unsigned int kind);
  // Sends `size` bytes of the open file fd (closed afterwards).
  unsigned int SendPjlFileChunks(int fd, long long size);
  // A client's answer file replaces the one before: that one is removed.
  void ReplaceClientAnswer(const std::string& name);

  UsbItemDeque* m_pBulkDq;
  std::atomic<bool> m_stop{false};
  std::unique_ptr<std::thread> m_thread;
  unsigned int m_uiPrinterNo;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_loopEnded{false};
  SdkUsbCommDriverIF* m_clsDriverIF = nullptr;
  CommonUtility* m_clsComUtlty;
  std::atomic<unsigned short> m_uiUsbRcvPort{0};
  unsigned short m_uiMainPort;
  SdkUsbCommCtrlTransfer* m_pCtrl;
  nsdk::ipc::Sender m_sender;
  // The print named by the next completion notice (all zero: none). The
  // pipeline sends a cut band ahead of each print's first band and marks the
  // end of that band; a print is held from the cut band of a job's first
  // print (koma 1), and from the end mark of a later print's first band once
  // that print's cut band has gone out before it. A print none of whose
  // bands went out is never held, and a held print is named by one notice
  // only: the notice forgets it.
  struct HeldPrint {
    unsigned int hPrinter, orderId, printID, printNumPrint, printNum, koma;
    bool operator==(const HeldPrint&) const = default;
  };
  HeldPrint m_held{};
  // The print whose cut band went out last and that is not held yet.
  HeldPrint m_cutSent{};
  // A print's completion carries the first failed send among its bands (its
  // cut band, its data, the band that marks its end; 0: all went out), not
  // the result of the marking band alone: a copy that lost a band is paper
  // that came out wrong. Kept for the held print, for the print whose cut
  // band went out, and for the next job's first print (its cut band).
  unsigned int m_heldResult = 0;
  unsigned int m_cutSentResult = 0;
  unsigned int m_jobStartResult = 0;
  // The job start of the printer job now sent did not go out: every print
  // of the job is lost with it (kept until the next job start).
  unsigned int m_jobLost = 0;
  // The cut position that ends the held print (its own cut band's) never
  // reached the printer: its completion says kResultNoCutPosition, and the
  // print after it, whose sheet takes its paper, fails too.
  bool m_heldNoFrame = false;
  bool m_cutSentNoFrame = false;
  // Bands a cancel took off the queue: what the prints named here had still
  // to send is lost.
  void BandsDropped(unsigned int count);
  // The last band data sent of the printer job did not go out (after its
  // attempts). When that was the job's end (page end, job end, the return
  // to PJL), the printer stays in the job: it neither feeds out nor cuts
  // the paper it holds, reports itself printing and takes no next job. At
  // the mark of the job's end it is told to drop what it holds and leave
  // the job (its print cancel): the copies on that paper ended in error
  // when their data was lost, and nothing of it is cut later as a sheet of
  // the next job.
  bool m_lastDataLost = false;
  void DropLeftPaper();
  // The printer job was dropped on a printer error or an order's cancel:
  // its bands are not sent (their completions say so) until a band starts
  // the next job (of another order than m_droppedOrder's, when one is set).
  bool m_dropJob = false;
  // The job dropped now was dropped on a printer error (not for an order's
  // cancel): the completions of its prints say so.
  bool m_dropOnError = false;
  struct DroppedOrder {
    unsigned int hPrinter = 0, orderId = 0;
  };
  DroppedOrder m_droppedOrder{};
  // The drop marks queued (DropJobOfOrder) and taken by the worker.
  void TakeDropMark(const usbSendMsgType* item);
  std::mutex m_dropMarkMutex;
  std::condition_variable m_dropMarkCv;
  std::uint64_t m_dropMarksQueued = 0, m_dropMarksTaken = 0;
  // The name of the last answer file written for a client of this printer.
  std::string m_lastClientAnswer;
};
