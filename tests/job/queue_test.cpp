// The print queues of one printer: insertion, the express step, the end of
// an order, priority moves, the snapshot file and the completion outlet.
#include <sys/stat.h>

#include <filesystem>

#include "SdkJobMngUtil.h"
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

namespace fs = std::filesystem;

// Drives one SdkJobMngQueueObj directly, with no job manager thread running, and compares its
// printing, waiting and sheltered records with expected lists. Requests enter through Insert,
// which queues one record per copy, and Describe turns the resulting lists into short strings. The
// snapshot tests read back the file that MakeSnapFile leaves in the install directory. The outlet
// tests release records with and without a main receiver and check the notices that arrive. The
// queue works through info_, which points at util_, so the two are always replaced together, queue
// first.
constexpr unsigned int kPrinter = 1;
const std::uint32_t H = Handle(kPrinter, 1);

// The queue object of a job manager that is not running, with senders to
// the stand-in main receiver when one is up.
class QueueTest : public JobEnvironment {
 protected:
  void SetUp() override {
    JobEnvironment::SetUp();
    info_.usJobPort = 4321;
    owner_ = std::make_unique<SdkJobManagement>(kPrinter);
    MakeQueue(kPrinter);
  }
  // Destroying the queue still reports the records it holds, so it goes while util_, the
  // environment and any receiver setup of the base class are still there.
  void TearDown() override {
    queue_.reset();
    util_.reset();
    JobEnvironment::TearDown();
  }
  // Gives a test or a table row an empty queue. The old queue is dropped before util_ is replaced,
  // because info_ points at the old util_ until the next line but one. The number also picks the
  // snapshot file: 3 gives que_snap_03.dat.
  void MakeQueue(unsigned int printerNo) {
    queue_.reset();
    util_ = std::make_unique<SdkJobMngUtil>(info_.usJobPort, 0, 0, printerNo);
    info_.pJobMngUtil = util_.get();
    queue_ = std::make_unique<SdkJobMngQueueObj>(printerNo, &info_, owner_.get());
    ASSERT_EQ(queue_->Initialize(), 0u);
  }

  // Returns the queue's own result: 0 when the request was taken, 1 when it was refused.
  std::uint32_t Insert(std::uint32_t order, std::uint32_t print, std::uint32_t copies = 1, std::uint32_t priority = 0,
                       std::uint32_t status = 0) {
    CPrintInfo r = PrintRecord(H, order, print, copies, priority, status);
    return queue_->InsertPrintInfo(&r);
  }

  // "order/print", then s for the start mark, x for priority 2, e for the end mark.
  static std::vector<std::string> Describe(const std::vector<CPrintInfo>& records) {
    // Order 9, print 3 with the start mark, priority 2 and the end mark reads "9/3sxe"; the second
    // copy of a request has no start mark and reads "1/1".
    std::vector<std::string> out;
    for (const CPrintInfo& r : records)
      out.push_back(std::to_string(r.orderId) + "/" + std::to_string(r.printID) + (r.jobStart ? "s" : "") +
                    (r.priority == 2 ? "x" : "") + (r.jobEnd ? "e" : ""));
    return out;
  }

  // Each member may be pointed to by a later one, and members are destroyed in reverse, so queue_
  // goes first here too.
  JobManagerInfo info_;
  std::unique_ptr<SdkJobManagement> owner_;
  std::unique_ptr<SdkJobMngUtil> util_;
  std::unique_ptr<SdkJobMngQueueObj> queue_;
};

// A step on the queues: a request (order, print, copies, priority, state),
// the order taken for printing, the end of an order, or a priority change.
struct Step {
  enum Kind { insert, current, end, priority } kind;
  // The defaults let Cur, End and Pri name just the kind and the order.
  std::uint32_t order = 0, print = 0, copies = 1, prio = 0, status = 0;
};
Step In(std::uint32_t order, std::uint32_t print, std::uint32_t copies = 1, std::uint32_t prio = 0,
        std::uint32_t status = 0) {
  return {Step::insert, order, print, copies, prio, status};
}
Step Cur(std::uint32_t order) { return {Step::current, order}; }
Step End(std::uint32_t order) { return {Step::end, order}; }
Step Pri(std::uint32_t order) { return {Step::priority, order}; }

// Each row runs its steps on a new queue and gives the full contents of both lists, front first.
// For example, in the row with an express arriving order, In(9, 9, 1, 2) shelters 1/1 and 3/3;
// Pri(1) then brings 1/1 back ahead of 9/9 with priority 2, while 3/3 stays sheltered.
TEST_F(QueueTest, ExpressEndOfOrderAndPriorityMoves) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> wait, shelter;
  } cases[] = {
      {"express without a current order shelters every waiting record",
       {In(1, 1, 2), In(2, 2), In(9, 3, 1, 2)},
       {"9/3sx"},
       {"1/1s", "1/1", "2/2s"}},
      {"express with a current order keeps its leading run",
       {Cur(1), In(1, 1, 2), In(2, 2), In(9, 3, 1, 2)},
       {"1/1s", "1/1", "9/3sx"},
       {"2/2s"}},
      {"the end of the express order brings the sheltered records back",
       {In(1, 1, 2), In(2, 2), In(9, 3, 1, 2), End(9)},
       {"9/3sxe", "1/1s", "1/1", "2/2s"},
       {}},
      {"the end mark goes on the ended order's newest record, not on the record behind it",
       {In(1, 1, 2), In(2, 2), End(1)},
       {"1/1s", "1/1e", "2/2s"},
       {}},
      {"the end of an unknown order marks nothing and ends the arriving run",
       {In(1, 1), End(7), In(1, 2)},
       {"1/1s", "1/2s"},
       {}},
      {"priority without an arriving order: the target moves first",
       {In(1, 1), In(2, 2), In(3, 3), End(3), Pri(2)},
       {"2/2sx", "1/1s", "3/3se"},
       {}},
      {"records of the current order and records in progress stay ahead",
       {Cur(1), In(1, 1), In(4, 4, 1, 0, 5), In(5, 5, 1, 0, 2), In(2, 2), End(2), Pri(2)},
       {"1/1s", "4/4s", "5/5s", "2/2sxe"},
       {}},
      {"a new priority order goes ahead of the earlier ones",
       {In(1, 1), In(5, 5), In(2, 2), End(2), Pri(5), Pri(2)},
       {"2/2sxe", "5/5sx", "1/1s"},
       {}},
      {"while an order arrives the target goes before it",
       {In(1, 1), In(2, 2), Pri(1)},
       {"1/1sx", "2/2s"},
       {}},
      {"the arriving order as target shelters the others",
       {In(1, 1), In(2, 2), Pri(2)},
       {"2/2sx"},
       {"1/1s"}},
      {"an express arriving order keeps the rest sheltered",
       {In(1, 1), In(3, 3), End(3), In(9, 9, 1, 2), Pri(1)},
       {"1/1sx", "9/9sx"},
       {"3/3se"}},
      {"the current order arriving: only the sheltered records move",
       {In(1, 1), In(2, 2), End(2), In(9, 9, 1, 2), Cur(9), Pri(2)},
       {"9/9sx"},
       {"2/2sxe", "1/1s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records or a current order left by the previous row would change the outcome of this one.
    MakeQueue(kPrinter);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::insert: ASSERT_EQ(Insert(s.order, s.print, s.copies, s.prio, s.status), 0u); break;
        case Step::current: queue_->SetCurrentOrderForTest(H, s.order); break;
        case Step::end: EXPECT_EQ(queue_->UpdateForOrderEnd(H, s.order), 0u); break;
        case Step::priority: queue_->FripForOrderPriorityExecute(H, s.order); break;
      }
    }
    EXPECT_EQ(Describe(queue_->CopyPrintWait()), c.wait);
    EXPECT_EQ(Describe(queue_->CopyShelter()), c.shelter);
    // Ending the priority must succeed and leave the waiting list as the steps made it.
    EXPECT_EQ(queue_->FripForOrderPriorityEnd(H, 1), 0u);
    EXPECT_EQ(Describe(queue_->CopyPrintWait()), c.wait) << "the end of express changes nothing";
  }
}

TEST_F(QueueTest, EndOfOrderMarksItsNewestRecordWhereverItIs) {
  // Its newest record is being printed while another order waits.
  queue_->PutPrintingForTest(PrintRecord(H, 1, 1));
  ASSERT_EQ(Insert(2, 2), 0u);
  // The mark has to be looked for by order across the queues: the last waiting record belongs to
  // order 2 and must stay unmarked.
  EXPECT_EQ(queue_->UpdateForOrderEnd(H, 1), 0u);
  EXPECT_EQ(queue_->CopyPrinting().at(0).jobEnd, 1u);
  EXPECT_EQ(queue_->CopyPrintWait().at(0).jobEnd, 0u);
}

TEST_F(QueueTest, CopyCountIsBoundedBeforeAnythingIsMade) {
  struct Case {
    std::uint32_t copies, result;
    std::size_t queued;
  } cases[] = {{0, 1, 0}, {1, 0, 1}, {9999, 0, 10000}, {10000, 1, 10000}, {0x80000000u, 1, 10000}};
  // The queue is kept between rows, so queued is a running total: 1 copy and then 9999 more make
  // 10000, and the refused counts 0, 10000 and 0x80000000 add nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    EXPECT_EQ(Insert(3, c.copies, c.copies), c.result);
    EXPECT_EQ(queue_->GetCounts().wait, c.queued);
  }
  EXPECT_EQ(queue_->InsertPrintInfo(nullptr), 1u);
}

// ---------------------------------------------------------------------------
// The snapshot file

QueueSnapRecord SnapAt(const std::string& bytes, std::size_t i) {
  QueueSnapRecord r;
  // Copied out because the string's bytes need not be aligned for the record. Nothing checks i
  // here; callers first assert that the file holds three records.
  std::memcpy(&r, bytes.data() + i * sizeof r, sizeof r);
  return r;
}

// Five records are queued but three are written: the printing copy of 1/1 and its two sheltered
// copies share one entry. The file runs through the printing, waiting and sheltered records, hence
// 1/1, 9/9, 2/2.
TEST_F(QueueTest, SnapshotHoldsOneRecordPerRequestInQueueOrder) {
  MakeQueue(3);
  CPrintInfo printing = PrintRecord(H, 1, 1, 3, 0, 2);
  printing.cancelFlag = true;
  queue_->PutPrintingForTest(printing);
  ASSERT_EQ(Insert(1, 1, 2), 0u);  // the other copies of the request being printed
  CPrintInfo longName = PrintRecord(H, 2, 2);
  std::memset(longName.imageFileName, 'n', sizeof longName.imageFileName);  // 256 bytes, no NUL
  ASSERT_EQ(queue_->InsertPrintInfo(&longName), 0u);
  ASSERT_EQ(Insert(9, 9, 1, 2), 0u);  // express: the others go to "Shelter_"

  // This mask would strip the group and other bits from a newly created file, so the 0644 below
  // shows that the mode does not depend on it. The mask belongs to the whole process; the check
  // before its restoration is an EXPECT, so a failure cannot skip that.
  const mode_t old = ::umask(077);
  EXPECT_EQ(queue_->MakeSnapFile(), 0u);
  ::umask(old);
  const std::string file = root_->InstallDir() + "/que_snap_03.dat";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(file + ".work"));
  std::string bytes = ReadFile(file);
  ASSERT_EQ(bytes.size(), 3 * sizeof(QueueSnapRecord));

  // The request with a copy being printed has status 0 and the ones not yet started have 1; the
  // cancel flag comes from the printing record.
  struct Want {
    std::uint32_t order, print, status, cancel;
  } want[] = {{1, 1, 0, 1}, {9, 9, 1, 0}, {2, 2, 1, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    QueueSnapRecord r = SnapAt(bytes, i);
    EXPECT_EQ(r.orderId, want[i].order);
    EXPECT_EQ(r.printID, want[i].print);
    EXPECT_EQ(r.status, want[i].status);
    EXPECT_EQ(r.cancel, want[i].cancel);
    EXPECT_EQ(r.reserved, 0u);
    const std::int64_t requestTime = r.requestTime;  // a packed field: read by value
    EXPECT_EQ(requestTime, 1700000000 + static_cast<std::int64_t>(want[i].print));
  }
  // Byte offsets of the file's layout.
  EXPECT_EQ(WordAt(Bytes(bytes.begin(), bytes.end()), 284 + 0), 9u);
  // The name takes 18 bytes, so comparing 20 also checks that zeros follow it. The explicit length
  // is needed because the literal contains NULs.
  EXPECT_EQ(bytes.compare(28, 20, "/tmp/image_1_1.jpg\0\0", 20), 0);
  // The 256-byte name without a terminator is cut to 255 characters so that the last byte can hold
  // the NUL.
  QueueSnapRecord named = SnapAt(bytes, 2);
  EXPECT_EQ(std::string(named.filename, 255), std::string(255, 'n'));
  EXPECT_EQ(named.filename[255], '\0');
}

// With nothing queued the file must still be rewritten, or the old contents would pass for the
// current queues.
TEST_F(QueueTest, EmptyQueuesReplaceTheSnapshotWithAnEmptyFile) {
  root_->WriteInstallFile("que_snap_01.dat", "an older snapshot");
  EXPECT_EQ(queue_->MakeSnapFile(), 0u);
  EXPECT_EQ(fs::file_size(root_->InstallDir() + "/que_snap_01.dat"), 0u);
  EXPECT_FALSE(fs::exists(root_->InstallDir() + "/que_snap_01.dat.work"));
}

// ---------------------------------------------------------------------------
// The completion outlet

TEST_F(QueueTest, CompletionNoticeWaitsForTheMainReceiverAndArrivesOnce) {
  ASSERT_EQ(Insert(1, 1, 2), 0u);
  ASSERT_EQ(Insert(2, 2), 0u);
  // The main receiver is away: every notice is kept.
  queue_->FreeResouceALL();
  EXPECT_EQ(queue_->PendingCmpltCount(), 3u);
  // A resend that reaches nobody must not drop the notices.
  queue_->ResendCmpltNotice();
  EXPECT_EQ(queue_->PendingCmpltCount(), 3u);

  // Back, on a port of its own: the kept notices go out in order at the
  // next poll, and once only.
  auto main = StartReceiver(nsdk::names::MainReceiverName());
  // This record is still queued during both resends, so its notice is made only by the later
  // release and must arrive last.
  ASSERT_EQ(Insert(3, 3), 0u);
  queue_->ResendCmpltNotice();
  EXPECT_EQ(queue_->PendingCmpltCount(), 0u);
  queue_->ResendCmpltNotice();
  queue_->FreeResouceALL();  // a later notice comes behind them
  struct Want {
    std::uint32_t order, print, running, copies;
  } want[] = {{1, 1, 1, 2}, {1, 1, 2, 2}, {2, 2, 1, 1}, {3, 3, 1, 1}};
  // The body holds the result, handle, order, print, the running number of the copy and the copies
  // requested. Order 1 with two copies therefore gives running 1 and 2, both with copies 2. The
  // source is the job port set in SetUp.
  for (const Want& w : want) {
    Frame f;
    ASSERT_TRUE(Expect(*main, 0x9009, f));
    EXPECT_EQ(f.header.src, 4321);
    EXPECT_EQ(f.body, Words({2, H, w.order, w.print, w.running, w.copies}));
  }
  Frame extra;
  EXPECT_FALSE(main->Receive(extra, 300)) << "a notice arrived twice";
}

TEST_F(QueueTest, ReleaseAllOnDestructionReportsEveryRecord) {
  auto main = StartReceiver(nsdk::names::MainReceiverName());
  ASSERT_EQ(Insert(1, 1, 2), 0u);
  // The receiver is already up, since no queue is left afterwards to resend a kept notice.
  queue_.reset();
  for (std::uint32_t running : {1u, 2u}) {
    Frame f;
    ASSERT_TRUE(Expect(*main, 0x9009, f));
    EXPECT_EQ(f.body, Words({2, H, 1, 1, running, 2}));
  }
  // The owner outlives the queue, so its cleaning state can be read here; the release must leave
  // it idle, with the process flag down.
  EXPECT_EQ(owner_->GetCleaningJobInfo()->uiExecType, jobTypeBeginJob);
  EXPECT_FALSE(owner_->GetCleaningJobInfo()->bProcessFlag);
}

}  // namespace
}  // namespace qx770::test
