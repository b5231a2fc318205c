// The job thread's answers to the main thread's order requests.
#include <sys/stat.h>

#include <filesystem>

#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class JobRequests : public JobThreadTest {
 protected:
  // The base SetUp has to come first, since Start relies on the environment it prepares.
  void SetUp() override {
    JobThreadTest::SetUp();
    Start(printerNo);
  }
  // The number shows up again in the expected values: as 6 - 1 = 5 in the second hex digit of a
  // code (0x5503), as the tag [6] in log lines and as 06 in the snapshot's file name.
  static constexpr unsigned int printerNo = 6;
  const std::uint32_t h = Handle(printerNo, 2);
};

TEST_F(JobRequests, PrintRequestQueuesOneRecordPerCopyOrIsRefused) {
  // The rows share one queue, so queued and wakes are running totals. Three copies leave 3 records
  // and 1 wake-up, the refused 0 and 10000 leave both as they are, one more copy makes 4 and 2,
  // and the refused 0xFFFFFFFF again changes nothing.
  struct Case {
    std::uint32_t copies;
    std::uint32_t result;
    std::size_t queued;  // records afterwards
    int wakes;           // pipeline wake-ups afterwards
  } cases[] = {{3, 0, 3, 1}, {0, 1, 3, 1}, {10000, 1, 3, 1}, {1, 0, 4, 2}, {0xFFFFFFFFu, 1, 4, 2}};
  // Incremented before each request, so the rows use 101 to 105; the accepted ones are 101 and
  // 104, which the checks after the loop look for.
  std::uint32_t printId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copies);
    ++printId;
    Frame f = Ask(MCD_JOB_RQ_PRNREQ, BytesOf(PrintRequest(h, 0x77, printId, c.copies)), MCD_JOB_RS_PRMREQ);
    EXPECT_EQ(f.header.cmd, 0x5503);
    EXPECT_EQ(f.header.src, jobPort_);
    // A refusal is answered as well, with result 1 and the same three identifiers, so the sender
    // can match it to its request.
    EXPECT_EQ(f.body, Words({c.result, h, 0x77, printId}));
    EXPECT_EQ(Queue().GetCounts().wait, c.queued);
    EXPECT_EQ(pipeline_->Count("RestartPrint"), c.wakes);
  }
  // The copies of one request share its identity; only the first of the
  // order's run carries the start mark.
  auto wait = Queue().CopyPrintWait();
  // Must be an ASSERT: the indexes below reach up to 3 and would run past a shorter list.
  ASSERT_EQ(wait.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(wait[i].printID, 101u);
    EXPECT_EQ(wait[i].jobStart, i == 0 ? 1u : 0u);
    EXPECT_EQ(wait[i].status, 0u);
  }
  // The last record comes from a later request with its own print id but the same order 0x77,
  // which is why it has no start mark either.
  EXPECT_EQ(wait[3].printID, 104u);
  EXPECT_EQ(wait[3].jobStart, 0u);
  EXPECT_TRUE(log_->Contains("copies 0 out of range"));
  EXPECT_TRUE(log_->Contains("copies 10000 out of range"));
}

// The rows build on each other: print control set by one row is still in force in the next. Pause
// sets it to 1, resume clears it to 0, and the unknown controls 0 and 3 are answered with 1 while
// the second pause stays in place.
TEST_F(JobRequests, OrderRequestsAreAnswered) {
  struct Case {
    const char* name;
    unsigned short request;
    Bytes body;
    unsigned short reply;
    // Only resume calls RestartPrint. Its row sets 7 and expects 7 as the first word of the reply,
    // which proves the pipeline's result is handed on and not replaced by 0.
    unsigned int restartResult;  // what the stand-in pipeline's RestartPrint answers
    Bytes expected;
    std::uint32_t printControl;  // the queue's print control afterwards
    int wakes;                   // pipeline wake-ups by this request
  } cases[] = {
      {"sort", MCD_JOB_RQ_SORTREQ, Words({h, 5}), MCD_JOB_RS_SORTREQ, 0, Words({0, h}), 0, 0},
      {"priority", MCD_JOB_RQ_CHNGPRI, Words({h, 5}), MCD_JOB_RS_CHNGPRI, 0, Words({0, h}), 0, 0},
      {"end express", MCD_JOB_RQ_ENDEXPRESS, Words({h, 5}), MCD_JOB_RS_ENDEXPRESS, 0, Words({0, h}), 0, 0},
      {"pause", MCD_JOB_RQ_PRNCTL, Words({h, 1}), MCD_JOB_RS_PRNCTL, 0, Words({0, h}), 1, 0},
      {"resume", MCD_JOB_RQ_PRNCTL, Words({h, 2}), MCD_JOB_RS_PRNCTL, 7, Words({7, h}), 0, 1},
      {"pause again", MCD_JOB_RQ_PRNCTL, Words({h, 1}), MCD_JOB_RS_PRNCTL, 0, Words({0, h}), 1, 0},
      {"control 0", MCD_JOB_RQ_PRNCTL, Words({h, 0}), MCD_JOB_RS_PRNCTL, 0, Words({1, h}), 1, 0},
      {"control 3", MCD_JOB_RQ_PRNCTL, Words({h, 3}), MCD_JOB_RS_PRNCTL, 0, Words({1, h}), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(pipeline_->mutex);
      pipeline_->restartResult = c.restartResult;
    }
    int wakes = pipeline_->Count("RestartPrint");
    Frame f = Ask(c.request, c.body, c.reply);
    EXPECT_EQ(f.header.cmd, Code(c.reply));
    // The mask keeps only the printer's bits: (6 - 1) << 8 is 0x500.
    EXPECT_EQ(f.header.cmd & 0x0F00, (printerNo - 1) << 8);
    EXPECT_EQ(f.body, c.expected);
    EXPECT_EQ(Queue().GetPrintCntrl(), c.printControl);
    EXPECT_EQ(pipeline_->Count("RestartPrint") - wakes, c.wakes);
  }
  EXPECT_TRUE(log_->Contains("[6] improper data(0) End"));
  EXPECT_TRUE(log_->Contains("[6] improper data(3) End"));
}

TEST_F(JobRequests, SnapshotIsAnsweredWithItsResult) {
  namespace fs = std::filesystem;
  const std::string file = root_->InstallDir() + "/que_snap_06.dat";
  // Two copies are queued first, so the snapshot is taken of a queue that is not empty.
  ASSERT_EQ(WordAt(Ask(MCD_JOB_RQ_PRNREQ, BytesOf(PrintRequest(h, 1, 1, 2)), MCD_JOB_RS_PRMREQ).body, 0), 0u);

  Frame f = Ask(MCD_JOB_RQ_SNAP, Words({h}), MCD_JOB_RS_SNAP);
  EXPECT_EQ(f.header.cmd, 0x550F);
  EXPECT_EQ(f.body, Words({0, h}));
  EXPECT_EQ(fs::file_size(file), sizeof(QueueSnapRecord));
  EXPECT_FALSE(fs::exists(file + ".work"));

  // The work file cannot be written: the answer says so and the published
  // file stays as it was.
  root_->WriteInstallFile("que_snap_06.dat", "previous");
  // A directory of that name makes opening the work file fail even when the tests run as root,
  // where taking away write permission would not.
  fs::create_directory(file + ".work");
  ASSERT_EQ(WordAt(Ask(MCD_JOB_RQ_PRNREQ, BytesOf(PrintRequest(h, 1, 2, 1)), MCD_JOB_RS_PRMREQ).body, 0), 0u);
  f = Ask(MCD_JOB_RQ_SNAP, Words({h}), MCD_JOB_RS_SNAP);
  EXPECT_EQ(f.body, Words({1, h}));
  EXPECT_EQ(ReadFile(file), "previous");
  EXPECT_TRUE(log_->Contains("snap file open error"));
  // The handler's failure is logged once the answer is out.
  EXPECT_TRUE(PollUntil([&] { return log_->Contains("[6] mcd Execute Error kihHead.cmd -> 150f"); }));
}

TEST_F(JobRequests, HeadCleaningHoldIsStampedWithSteadyTime) {
  // Kind 1 while the hold is not armed changes nothing.
  ASSERT_EQ(Send(MCD_JOB_NT_HEAD_CLEANING, Words({h, 1})), 0);
  Ask(MCD_JOB_RQ_SORTREQ, Words({h, 1}), MCD_JOB_RS_SORTREQ);  // served after it
  EXPECT_FALSE(job_->GetHeadCleaningFlag());

  // Cut to 32 bits like the stamp it is compared with.
  const auto before = static_cast<std::uint32_t>(nsdk::clk::Now());
  ASSERT_EQ(Send(MCD_JOB_NT_HEAD_CLEANING, Words({h, 0})), 0);
  Ask(MCD_JOB_RQ_SORTREQ, Words({h, 1}), MCD_JOB_RS_SORTREQ);
  const auto after = static_cast<std::uint32_t>(nsdk::clk::Now());
  EXPECT_TRUE(job_->GetHeadCleaningFlag());
  const std::uint32_t stamp = job_->GetHeadCleaningTime();
  // Unsigned differences stay right when the 32-bit clock wraps: from 0xFFFFFFF0, a stamp of 5 is
  // 21 on and an end of 16 is 32 on. A stamp older than before turns into a huge number and fails.
  EXPECT_LE(stamp - before, after - before) << "the stamp is the steady clock's, taken on arrival";
  EXPECT_TRUE(log_->Contains("[6] MCD_JOB_NT_HEAD_CLEANING 0"));
  EXPECT_EQ(job_->GetHeadCleaningWaitTime(), 80u);
}

}  // namespace
}  // namespace qx770::test
