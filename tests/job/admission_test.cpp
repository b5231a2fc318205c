// Which messages the job thread takes, and how it treats bad ones.
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// Sends frames to a job thread started for one printer and judges the outcome by the pipeline's
// call counts, the log and the answers the main endpoint has kept. Dropped messages and notices
// bring no answer, so the tests follow them with a sort request: once that is answered, the
// earlier messages have been dealt with and the counts can be read.
class JobAdmission : public JobThreadTest {
 protected:
  // A sort request and its answer: proof that everything sent before it
  // has been served.
  void Served(unsigned int printerNo) {
    Frame f = Ask(MCD_JOB_RQ_SORTREQ, Words({Handle(printerNo), 9}), MCD_JOB_RS_SORTREQ);
    EXPECT_EQ(f.body, Words({0, Handle(printerNo)}));
  }
};

TEST_F(JobAdmission, PrinterNoticesInTheirSharedFormReachEveryPrinter) {
  struct Case {
    unsigned int printerNo;
    unsigned short code;
    bool taken;
  } cases[] = {{3, 0x801F, true}, {3, 0x821F, true}, {3, 0x841F, false},
               {5, 0x801F, true}, {5, 0x821F, false}, {5, 0x841F, true}};
  unsigned int running = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.printerNo << std::hex << " 0x" << c.code);
    // Cases are grouped by printer, so the thread is restarted only when the number changes. It is
    // stopped before the objects it works with are released, and the new run gets an empty
    // pipeline record.
    if (running != c.printerNo) {
      Stop();
      job_.reset();
      main_.reset();
      usb_.reset();
      pipeline_ = std::make_shared<PipelineRecord>();
      Start(c.printerNo);
      running = c.printerNo;
    }
    // The record accumulates over the cases of one printer, so the difference is checked and not
    // the total.
    int divides = pipeline_->Count("DividePrint");
    ASSERT_EQ(SendRaw(c.code, Words({0})), 0);
    Served(c.printerNo);
    EXPECT_EQ(pipeline_->Count("DividePrint") - divides, c.taken ? 1 : 0);
  }
  EXPECT_TRUE(log_->Contains("[5] Recv Check NG  Cmd -> 821f"));
  EXPECT_TRUE(log_->Contains("[5] mcd Error kihHead.cmd -> 821f"));
  EXPECT_TRUE(log_->Contains("[3] Recv Check NG  Cmd -> 841f"));
}

TEST_F(JobAdmission, OtherPrintersRequestsAndUnknownCodesAreDropped) {
  Start(5);
  ASSERT_EQ(SendRaw(0x1203, BytesOf(PrintRequest(Handle(3), 1, 1, 1))), 0);
  // Send turns the base code into the printer's own: 0x100A goes out as 0x140A for printer 5, as
  // the log line below shows. This message thus passes the printer check and fails as an unknown
  // code, while 0x1203 already fails the first check.
  ASSERT_EQ(Send(0x100A, Words({Handle(5)})), 0);
  Served(5);
  EXPECT_EQ(Queue().GetCounts().wait, 0u);
  EXPECT_EQ(Kept(*main_, 0x5203) + Kept(*main_, 0x5403), 0);
  EXPECT_TRUE(log_->Contains("[5] Recv Check NG  Cmd -> 1203"));
  EXPECT_TRUE(log_->Contains("[5] case default error"));
  EXPECT_TRUE(log_->Contains("[5] mcd Execute Error kihHead.cmd -> 140a"));
}

TEST_F(JobAdmission, ShortBodyIsDroppedAndTheNextRequestServed) {
  Start(5);
  // length is the smallest body the thread takes for that code; each case sends one byte less, for
  // example 455 bytes of a 456-byte print request.
  struct Case {
    unsigned short base;
    std::size_t length;
  } cases[] = {{MCD_JOB_RQ_PRNREQ, 456},   {MCD_JOB_RQ_CANCEL, 20},     {MCD_MAIN_NT_FORCE, 12},
               {MCD_JOB_NT_JOBDIVIDE, 12}, {MCD_JOB_RQ_SORTREQ, 8},     {MCD_JOB_RQ_CHNGPRI, 8},
               {MCD_JOB_RQ_ENDEXPRESS, 8}, {MCD_JOB_NT_ENDORDER, 8},    {MCD_JOB_RQ_PRNCTL, 8},
               {MCD_JOB_RQ_PRECANCEL, 8},  {MCD_JOB_NT_HEAD_CLEANING, 8}, {MCD_JOB_RQ_SNAP, 4},
               {MCD_MAIN_NT_PRNERR, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.base);
    Bytes body = BytesOf(PrintRequest(Handle(5), 1, 1, 1));
    body.resize(c.length - 1);
    ASSERT_EQ(Send(c.base, body), 0);
    Served(5);
    EXPECT_TRUE(log_->Contains(nsdk::log::Format("[5] body of 0x%04x is %zu bytes, %zu needed: dropped",
                                                 Code(c.base) & MCD_MASK, c.length - 1, c.length)));
  }
  // A short request is not answered at all, not even with an error code.
  for (unsigned short reply : {MCD_JOB_RS_PRMREQ, MCD_JOB_RS_CANCEL, MCD_JOB_RS_CHNGPRI, MCD_JOB_RS_ENDEXPRESS,
                               MCD_JOB_RS_PRNCTL, MCD_JOB_RS_PRECANCEL, MCD_JOB_RS_SNAP})
    EXPECT_EQ(Kept(*main_, Code(reply)), 0) << std::hex << reply;
  EXPECT_EQ(Queue().GetCounts().wait, 0u);
  EXPECT_EQ(pipeline_->Count("DividePrint"), 0);
  EXPECT_EQ(pipeline_->Count("RestartPrint"), 0);
  EXPECT_FALSE(job_->GetHeadCleaningFlag());
}

TEST_F(JobAdmission, NoticesWithEmptyBodiesAreDispatched) {
  Start(5);
  // The all-idle notice wakes the pipeline only while a print waits.
  ASSERT_EQ(Send(MCD_MAIN_NT_SALLIDLOK, {}), 0);
  ASSERT_EQ(Send(MCD_MAIN_NT_CUT, {}), 0);
  Served(5);
  EXPECT_EQ(pipeline_->Count("RestartPrint"), 0);
  EXPECT_TRUE(log_->Contains("[5] cut without a print being printed: nothing completed"));
  ASSERT_EQ(WordAt(Ask(MCD_JOB_RQ_PRNREQ, BytesOf(PrintRequest(Handle(5), 1, 1, 1)), MCD_JOB_RS_PRMREQ).body, 0), 0u);
  // The accepted request accounts for the first restart; with that print waiting, the idle notice
  // below adds the second.
  ASSERT_EQ(pipeline_->Count("RestartPrint"), 1);
  ASSERT_EQ(Send(MCD_MAIN_NT_SALLIDLOK, {}), 0);
  Served(5);
  EXPECT_EQ(pipeline_->Count("RestartPrint"), 2);
  // Termination in its shared form, with an empty body.
  ASSERT_EQ(SendRaw(MCD_MAIN_NT_TERM, {}), 0);
  // Returns only if the termination notice really ended the thread, and has to come before its
  // result is read.
  thread_.join();
  EXPECT_EQ(mainResult_, 0u);
  EXPECT_EQ(pipeline_->Count("Terminate"), 1);
}

TEST_F(JobAdmission, MessagesFromOutsideTheProcessAreIgnored) {
  Start(5);
  RawConnection foreign;
  ASSERT_TRUE(foreign.Connect(jobPort_));
  ASSERT_TRUE(foreign.Write(EncodeFrame(main_->port(), Code(MCD_JOB_RQ_SORTREQ), Words({Handle(5, 7), 1}))));
  ASSERT_TRUE(foreign.Write(EncodeFrame(main_->port(), Code(MCD_MAIN_NT_TERM), {})));
  // The termination frame was written last, so once its log line appears the sort request before
  // it has been handled too and can be checked without polling.
  ASSERT_TRUE(PollUntil([&] { return log_->Contains("[5] message 0x8401 from outside the process ignored"); }));
  EXPECT_TRUE(log_->Contains("[5] message 0x1404 from outside the process ignored"));
  EXPECT_EQ(Kept(*main_, Code(MCD_JOB_RS_SORTREQ)), 0);
  Served(5);  // still serving
}

}  // namespace
}  // namespace qx770::test
