// The print queues of one printer.
//
// A print request for n copies becomes n print records, one per copy, in
// "PrintWait_"; the image pipeline takes them into "Printing_" and each cut
// completes the oldest. "Shelter_" holds waiting records moved aside so that
// an express order prints first; "ForcePrint" holds force-print decisions
// after a paper mismatch. One mutex guards the four queues and every member;
// records move between the queues as pointers and are owned by the queue
// that holds them.
//
// Every record that leaves the queues is reported to the main thread with
// MCD_JOB_NT_CMPLT. A notice that cannot be sent is kept and sent again, in
// order, before any later notice and at the job thread's next idle poll.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "CCancelOrderInfo.h"
#include "CPrintInfo.h"
#include "SdkJobMessageBodies.h"
#include "SdkJobMngDefine.h"
#include "nsdk_blocking_deque.h"
#include "nsdk_store_types.h"

class SdkJobManagement;
class SdkJobMngUtil;
class SdkImageProcIF;
class CommonUtility;

// One force-print decision after a paper mismatch.
struct ForcePrintInfo {
  std::uint32_t hPrinter;
  std::uint32_t orderId;
  std::uint32_t printID;
  std::uint32_t printSizeB;
  std::uint32_t paperType;
  std::uint32_t param19;
  std::uint32_t paperWidth;  // loaded roll width (paper information word 2)
  std::uint32_t paperWord0;
  std::uint32_t paperKind;   // loaded paper type (paper information word 1)
};

// One record of the snapshot file "que_snap_%02d.dat" (284 bytes).
#pragma pack(push, 1)
struct QueueSnapRecord {
  std::uint32_t orderId;
  std::uint32_t printID;
  std::uint32_t status;  // 0 being printed, 1 waiting
  std::int64_t requestTime;
  std::uint32_t cancel;
  std::uint32_t reserved;
  char filename[256];
};
#pragma pack(pop)
static_assert(sizeof(QueueSnapRecord) == 284);

class SdkJobMngQueueObj {
 public:
  using PrintQueue = nsdk::bdeque::queue<CPrintInfo*>;
  // A request asking for more copies than this is refused.
  static constexpr std::uint32_t kMaxCopies = 9999;
  // Target queues of InsertPrintInfoExecute.
  static constexpr unsigned short kToShelter = 0;
  static constexpr unsigned short kToPrintWait = 1;
  // A print whose image fails this often is given up (completed with 2).
  static constexpr std::uint32_t kImageErrorLimit = 3;
  // How long a new printer job waits for the cuts of copies ended for lost
  // band data (their paper, if the printer cuts it) before it starts.
  static constexpr std::int64_t kLostCopyCutWaitMs = 30000;

  SdkJobMngQueueObj(unsigned int printerNo, JobManagerInfo* info, SdkJobManagement* owner);
  ~SdkJobMngQueueObj();
  SdkJobMngQueueObj(const SdkJobMngQueueObj&) = delete;
  SdkJobMngQueueObj& operator=(const SdkJobMngQueueObj&) = delete;

  // Empties the queues without notices; 0.
  unsigned int Initialize();
  // Releases every record of "Printing_", "PrintWait_" and "Shelter_" with
  // its completion notice (kind 2).
  void FreeResouceALL();

  // Appends one record per copy of the request to "PrintWait_": 0 done; 1
  // no request, 0 copies, more than kMaxCopies copies or no memory (nothing
  // appended then).
  std::uint32_t InsertPrintInfo(CPrintInfo* source);
  // Clears the arriving order, marks the newest record of the ended order
  // as its end and moves the sheltered records back behind the waiting ones.
  std::uint32_t UpdateForOrderEnd(std::uint32_t hPrinter, std::uint32_t orderId);
  // Brings an order ahead of the waiting orders and marks it express.
  void FripForOrderPriorityExecute(std::uint32_t hPrinter, std::uint32_t orderId);
  // Changes nothing (the sheltered records return at the end of the order).
  std::uint32_t FripForOrderPriorityEnd(std::uint32_t hPrinter, std::uint32_t orderId);
  bool IsPrintWaitQueueEmpty();
  bool IsPrintingQueueEmpty();

  // Writes "que_snap_%02d.dat" in the installation folder: 0 written, 1 not
  // (the previous file stays as it was).
  std::uint32_t MakeSnapFile();

  // Sends the completion notices that could not be sent before, in order;
  // run by the job thread on its idle poll.
  void ResendCmpltNotice();
  std::size_t PendingCmpltCount();

  // The owner's waveform-switching record.
  WaveFormSwitchingData* GetWaveFormSwitchingData();
  // Head temperature and humidity against the cleaning-job thresholds.
  bool CheckCleaningJobThreshold();
  // Run by every release of a print.
  void ResetCleanFlag();

  // ---- next-print selection and the pipeline's print states ----
  // The next print for the pipeline: 0 none now, 1 taken (copied into
  // `out`), 2 two prints of "Printing_" are still below state 5, 3 the head
  // print cannot join the caller's open job (the job must be divided).
  // `out` holds the print the caller took last; bJobStart: no job is open.
  std::uint32_t GetEnablePrintItem(CPrintInfo* out, bool bJobStart);
  // All bands of the print went to the USB side: the first record of that
  // identity in state 2, 3 or 4 waits for its cut (5).
  void UpdatePrintCutWait(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID);
  // A held transfer may go: the first record of that identity in state 3 gets 2.
  void UpdatePrintWaitRelease(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID);
  void SetPrintCntrl(std::uint32_t value);
  std::uint32_t GetPrintCntrl();
  // Whether the newest record of "Printing_" is this print.
  bool ChekPrintingItem(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID);

  // ---- releases ----
  // A cut: the head of "Printing_" is completed as printed; 0.
  std::uint32_t FreeResouceForCutNotify();
  // A printer error: everything is completed with 2 (releaseAll), or the
  // records of "Printing_" go back to be printed again.
  void FreeResourceForError(bool releaseAll);
  // A copy of the print lost band data on its way to the printer (`result`,
  // not 0, the first failed send): the copy of that print taken for
  // printing behind the `notCutBefore` copies sent before it whose cuts are
  // not known yet is ended at once in error with that result (a result of 1
  // is reported as 2, never as a cancel); when the copy in that place is not
  // one of that print, the first copy of it not ended yet. It keeps its
  // place for the cut the printer may still make of it, which then ends no
  // other copy and counts as no print (a copy whose cut position never
  // reached the printer, kResultNoCutPosition, gets no cut: it leaves at
  // once). Nothing when no such copy is left (another road, a printer error
  // or a cancel, ended it already).
  void FreeResourceForLostCopy(std::uint32_t result, std::uint32_t hPrinter, std::uint32_t orderId,
                               std::uint32_t printID, std::uint32_t notCutBefore);
  // An image error of one print / of the pipeline without a print.
  void FreeResouceForImgError(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID);
  void FreeResouceForImgErrorAll();
  // The all-idle check: drops the force decisions after a paper change and
  // tells whether a print waits.
  bool ChekEnablePrintItem(std::uint32_t paperWidth, std::uint32_t paperKind, std::uint32_t paperWord0);

  // ---- force prints ----
  // The client's answer to a paper mismatch.
  void UpdateForForcePrint(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t uiForcePrint);

  // ---- pre-cancel and cancel ----
  // Records a pending order cancel and decides how far the order has got.
  enmPreCancelRet PreCancelOrder(std::uint32_t hPrinter, std::uint32_t orderId);
  // True when "Printing_" is empty or headed by this order.
  bool CheckSendCancel(std::uint32_t hPrinter, std::uint32_t orderId);
  // How far the order's copies taken for printing (sent to the printer or
  // on their way) are from being dropped at the printer: none taken; the
  // printer may drop them now (nothing of another order ahead of them, and
  // whatever of other orders was taken after them has all gone out, so the
  // printer's print cancel drops all of it); or not yet.
  enum class PrinterDrop { None, Ready, Wait };
  PrinterDrop CheckPrinterDrop(std::uint32_t hPrinter, std::uint32_t orderId);
  // The answer 1 (the printer's print is cancelled first) goes out for this
  // order: its cancel may then free its records taken for printing.
  void SetPreCancelAnsweredPrinter(std::uint32_t hPrinter, std::uint32_t orderId);
  // The answer to a pre-cancel could not be sent: the order is not pending
  // any more (the main thread will not cancel it).
  void AbandonPreCancel(std::uint32_t hPrinter, std::uint32_t orderId);
  // Carries out a cancel; true when a print cancel found the print being
  // printed (the copy stays until its cut). An order cancel after the
  // printer dropped what it held (answer 1) ends the order's copies taken
  // for printing too, and takes the other orders' copies it dropped back to
  // be printed again first, in a printer job of their own.
  bool FreeResouceForCancel(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID,
                            std::uint32_t resetForcePrint, std::uint32_t compulsionCancel);
  std::size_t CountCancelOrder();

  // ---- reading the queues (tests, diagnostics) ----
  struct Counts {
    std::size_t shelter, wait, printing, force;
  };
  Counts GetCounts();
  // Copies of the records of a queue, front first.
  std::vector<CPrintInfo> CopyPrintWait();
  std::vector<CPrintInfo> CopyPrinting();
  std::vector<CPrintInfo> CopyShelter();
  std::vector<ForcePrintInfo> CopyForcePrint();
  enmPreCancelRet GetCancelReason();
  // Puts a copy of the record at the back of "Printing_", and sets the
  // order last taken for printing: what the pipeline's selection does, for
  // tests of the steps that depend on it.
  void PutPrintingForTest(const CPrintInfo& record);
  void SetCurrentOrderForTest(std::uint32_t hPrinter, std::uint32_t orderId);

 private:
  // Everything below runs with m_mutex held.
  void ClearALL();
  bool FreePrintInfo(PrintQueue& queue, bool releaseAll, std::uint32_t kind);
  void JobNtCmpltForFree(CPrintInfo* record, std::uint32_t kind);
  // Sends the kept notices front first until one fails; true when none is left.
  bool SendPendingCmplt();
  std::uint32_t InsertPrintInfoExecute(std::vector<CPrintInfo*>& copies, unsigned short target);
  void PrePrintReqMove(CPrintInfo* first);
  void FripALL(PrintQueue& from, PrintQueue& to);
  void FripALLFront(PrintQueue& from, PrintQueue& to);
  void FripStay(std::uint32_t hPrinter, std::uint32_t orderId);
  void FripExpressExecuteNoOrder(PrintQueue& queue, std::uint32_t hPrinter, std::uint32_t orderId);
  void FripExpressExecuteOnOrder(std::uint32_t hPrinter, std::uint32_t orderId);
  void AnalyzeQueue(PrintQueue& source, PrintQueue& p1, PrintQueue& p2, PrintQueue& p3, PrintQueue& p4,
                    PrintQueue& p5, std::uint32_t hPrinter, std::uint32_t orderId);
  // Selection steps.
  bool CheckPrintOrder(CPrintInfo* print, bool bJobStart);
  bool CheckPrintOrderWidth10mm(CPrintInfo* print);
  bool CheckNeedJobDivide(CPrintInfo* next, CPrintInfo* prev);
  std::uint32_t loadHTType(CPrintInfo* print);
  bool ChangeImageQualityMattePrintItem(CPrintInfo* print);
  // The drying mode's part of a selection (0 stops it).
  bool DryModeSelection(const CPrintInfo* head);
  // The printer's status record, copied into `out` through this object's
  // own accessor; on failure the error notice 0x50210036 goes out.
  bool ReadPrintInfo(strPrinterStateType& out);
  // Releases.
  void FreeForceForError();
  // Takes the copies ended for lost band data out of the queue, without
  // notices (they were reported): before the queue's copies go back to be
  // printed again.
  void DropLostCopies(PrintQueue& queue);
  // Sends the end of a divided job when the pipeline's divide flag is set.
  void EndDivideIfMarked(const char* why, std::uint32_t hPrinter);
  // Force prints.
  void InsertForceQueue(CPrintInfo* print, std::uint32_t paperWidth, std::uint32_t paperKind, std::uint32_t paperWord0);
  bool CheckForcePrint(CPrintInfo* print);
  bool CheckForcePrintItem(std::uint32_t* hPrinter, std::uint32_t* orderId);
  void UpdateForceFlag(std::uint32_t hPrinter, std::uint32_t orderId);
  void UpdateForcePrintEnd(std::uint32_t hPrinter, std::uint32_t orderId);
  void ClearForceFlag(std::uint32_t hPrinter, std::uint32_t orderId);
  void ClearForceFlagAll();
  void FreeForceFlagForStatusChng(std::uint32_t, std::uint32_t, std::uint32_t);
  void DropForceDecisions();
  // Cancels.
  void SetCancelFlag(std::uint32_t hPrinter, std::uint32_t orderId);
  bool FreePrintInfoForOrder(PrintQueue& queue, std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t kind);
  bool FreePrintInfoForPrint(PrintQueue& queue, std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID,
                             std::uint32_t kind, std::uint32_t compulsionCancel);
  void FreePrintInfoForCancel(PrintQueue& queue);
  bool PrinterCancelled(std::uint32_t hPrinter, std::uint32_t orderId) const;
  // After the printer dropped what it held for an order cancel: the other
  // orders' copies taken for printing go back to be printed again first.
  void TakeBackDroppedPrints();
  SdkImageProcIF* Pipeline() const;
  SdkJobMngUtil* Util() const;

  void debugLog(const char* function, const char* tag);
  void debugDetailLog(PrintQueue& queue, const char* function, const char* tag);
  static std::vector<CPrintInfo> CopyQueue(const PrintQueue& queue);

  PrintQueue m_printWaitQueue;
  PrintQueue m_printingQueue;
  PrintQueue m_shelterQueue;
  nsdk::bdeque::queue<ForcePrintInfo*> m_forcePrintQueue;
  std::mutex m_mutex;
  unsigned int m_printerNo;
  JobManagerInfo* m_pJobManagerInfo;
  std::uint32_t m_cmpltPrinting[6] = {};  // hPrinter, orderId, printID, max, printing, cancel
  std::uint32_t m_cmpltCancel[6] = {};
  std::uint32_t m_uiRecvPrinterHandle = 0, m_uiRecvOrderId = 0;
  std::uint32_t m_uiCurPrinterHandle = 0, m_uiCurOrderId = 0;
  std::uint32_t m_uiCancelPrinterHandle = 0, m_uiCancelOrderId = 0;
  VQSSTR_PaperInfo m_mismatchPaperInfo{};
  std::uint32_t m_uiPrintCntrl = 0;
  bool m_bIsStopRelease = true;
  enmPreCancelRet m_uiCancelReason = PreCancelRet_Queue;
  SdkJobManagement* m_pJobManagement;
  bool m_bCleanFlag = false;
  std::deque<JobNtCmplt> m_pendingCmplt;  // completion notices not yet sent, oldest first
  CControlCancelOrderInfo m_cancelOrderInfo;  // pending order cancels
  // Orders whose pre-cancel was answered 1: their cancel frees the records
  // taken for printing (the printer's print was cancelled).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_printerCancelled;
  // The status-store accessor of the operations that run under m_mutex
  // (selection on the pipeline's thread, the releases on the job thread).
  std::unique_ptr<CommonUtility> m_pStore;
};
