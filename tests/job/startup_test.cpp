// The job thread's start-up, its failures and its termination.
#include <sys/stat.h>
#include <unistd.h>

#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class JobStartUp : public JobThreadTest {};

TEST_F(JobStartUp, AnnouncesItselfUnderItsPrinterNumber) {
  struct Case {
    unsigned int printerNo;
    // The receiver suffix is the printer number in lowercase hex: 10 gives "a", 16 gives "10". The
    // notice is 0x9001 plus 0x100 for each printer above 1, so printer 10 gives 0x9001 + 0x900 =
    // 0x9901.
    const char* receiver;
    unsigned short notice;
  } cases[] = {{1, "NSDK_IPC_JOB1", 0x9001}, {10, "NSDK_IPC_JOBa", 0x9901}, {16, "NSDK_IPC_JOB10", 0x9F01}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printerNo);
    pipeline_ = std::make_shared<PipelineRecord>();
    Start(c.printerNo);
    EXPECT_EQ(startup_.header.cmd, c.notice);
    EXPECT_EQ(startup_.header.src, jobPort_);
    EXPECT_EQ(TestClient::Lookup(c.receiver), jobPort_);
    EXPECT_EQ(job_->GetPort(), jobPort_);
    // The pipeline was set up with the printer, the job port and the USB port.
    EXPECT_EQ(pipeline_->Calls(), (std::vector<std::string>{"Initialize"}));
    EXPECT_EQ(pipeline_->printerNo, c.printerNo);
    EXPECT_EQ(pipeline_->jobPort, jobPort_);
    EXPECT_EQ(pipeline_->usbPort, usb_->port());
    EXPECT_EQ(pipeline_->api, job_->GetJobManagerInfo()->pJobImageProcAPI);
    Stop();
    EXPECT_EQ(mainResult_, 0u);
    EXPECT_EQ(TestClient::Lookup(c.receiver), 0) << "the receiver is unpublished at the end";
    EXPECT_EQ(job_->GetPort(), 0);
    // The test holds the record too, so it can still be read once the job object is gone.
    job_.reset();
    EXPECT_TRUE(pipeline_->deleted);
    main_.reset();
    usb_.reset();
    kept_.clear();
  }
}

TEST_F(JobStartUp, FailedStartAnnouncesOneServesNothingAndStopsAPipelineItSetUp) {
  enum Fault { noIni, noStore, pipelineFails };
  struct Case {
    Fault fault;
    // A missing store stops the start before the pipeline is initialized; a missing INI file is
    // only noticed afterwards, so that round must also undo the pipeline.
    bool pipelineInitialized;  // the stand-in's Initialize ran
  } cases[] = {{noIni, true}, {noStore, false}, {pipelineFails, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    pipeline_ = std::make_shared<PipelineRecord>();
    // Written anew each round, because the noIni round deletes it.
    root_->WriteInstallFile("QX770.INI", IniText());
    if (c.fault == noIni) ::unlink((root_->InstallDir() + "/QX770.INI").c_str());
    if (c.fault == noStore) nsdk::store::Remove();
    else ASSERT_TRUE(nsdk::store::Create());
    if (c.fault == pipelineFails) pipeline_->initializeResult = 1;

    Start(3, false);
    // The same notice code as a good start of printer 3 (0x9001 + 2 * 0x100); only the body word 1
    // tells the failure.
    EXPECT_EQ(startup_.header.cmd, 0x9201);
    EXPECT_EQ(startup_.body, Words({1}));
    thread_.join();  // ends by itself
    EXPECT_EQ(mainResult_, 0x50210038u);
    EXPECT_EQ(TestClient::Lookup(nsdk::names::JobReceiverName(3)), 0);
    EXPECT_EQ(pipeline_->Count("Initialize"), c.pipelineInitialized ? 1 : 0);
    // Only a pipeline that runs is stopped again.
    EXPECT_EQ(pipeline_->Count("Terminate"), c.fault == noIni ? 1 : 0);
    job_.reset();
    main_.reset();
    usb_.reset();
    kept_.clear();
  }
  // The log spans all three rounds, so these lines are looked for once, after the loop.
  EXPECT_TRUE(log_->Contains("[3] Common Util Class InitializeSharedMem Error"));
  EXPECT_TRUE(log_->Contains("[3] GetCleaningJobIniFileValue Fail"));
  EXPECT_TRUE(log_->Contains("[3] Initial Fail"));
}

TEST_F(JobStartUp, JobManagerThatNeverRanLeavesNoTrace) {
  auto record = std::make_shared<PipelineRecord>();
  {
    // The inner scope destroys the manager first, so the checks below cover its destructor as
    // well.
    SdkJobManagement job(4, 1234, StandInPipeline::Maker(record));
    EXPECT_EQ(job.GetPort(), 0);
    EXPECT_EQ(job.GetJobManagerInfo()->usUsbPort, 1234);
    EXPECT_EQ(job.GetJobManagerInfo()->pJobMngQueueObj, nullptr);
    EXPECT_FALSE(job.IsProcessingCleaningJob());
    EXPECT_FALSE(job.IsProcessingCleaningJobAll());
    EXPECT_EQ(job.GetJobManagerStatus(), 1u);
  }
  EXPECT_TRUE(record->Calls().empty()) << "no pipeline was made";
  EXPECT_EQ(TestClient::Lookup(nsdk::names::JobReceiverName(4)), 0);
}

TEST_F(JobStartUp, TerminationReportsEveryQueuedCopyInQueueOrder) {
  Start(2);
  const std::uint32_t h = Handle(2, 3);
  // Order 0x10 waits (two copies); the express order 0x20 then shelters it.
  ASSERT_EQ(WordAt(Ask(MCD_JOB_RQ_PRNREQ, BytesOf(PrintRequest(h, 0x10, 1, 2)), MCD_JOB_RS_PRMREQ).body, 0), 0u);
  ASSERT_EQ(WordAt(Ask(MCD_JOB_RQ_PRNREQ, BytesOf(PrintRequest(h, 0x20, 2, 1, 2)), MCD_JOB_RS_PRMREQ).body, 0), 0u);
  // A print being printed.
  Queue().PutPrintingForTest(PrintRecord(h, 0x30, 3, 1, 0, 5));
  auto counts = Queue().GetCounts();
  // Counts are in copies, not orders: the two sheltered are both copies of 0x10, and the one
  // waiting is 0x20.
  ASSERT_EQ(counts.shelter, 2u);
  ASSERT_EQ(counts.wait, 1u);
  ASSERT_EQ(counts.printing, 1u);

  // Termination, and a request queued behind it while the pipeline stops.
  {
    // The hold must be set before the termination is sent, or the pipeline could finish stopping
    // before the sort request is queued.
    std::lock_guard<std::mutex> g(pipeline_->mutex);
    pipeline_->holdTerminate = true;
  }
  ASSERT_EQ(Send(MCD_MAIN_NT_TERM, {}), 0);
  ASSERT_TRUE(pipeline_->WaitTerminateEntered());
  ASSERT_EQ(Send(MCD_JOB_RQ_SORTREQ, Words({h, 0x10})), 0);
  pipeline_->ReleaseTerminate();
  thread_.join();
  EXPECT_EQ(mainResult_, 0u);

  struct Want {
    std::uint32_t order, print, running, copies;
  } want[] = {{0x30, 3, 1, 1}, {0x20, 2, 1, 1}, {0x10, 1, 1, 2}, {0x10, 1, 2, 2}};
  // The copy being printed comes first, then the waiting one, then the sheltered ones by running
  // number; 0x10 was requested first but is reported last.
  for (const Want& w : want) {
    Frame f;
    ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_CMPLT), f));
    EXPECT_EQ(f.body, Words({2, h, w.order, w.print, w.running, w.copies}));
  }
  EXPECT_EQ(pipeline_->Count("Terminate"), 1);
  EXPECT_EQ(TestClient::Lookup(nsdk::names::JobReceiverName(2)), 0);
  // The thread has ended: the request queued behind the termination was
  // never handled.
  EXPECT_FALSE(log_->Contains("SdkJobManagement::RequestSortOrder()[2] Start"));
  Frame f;
  EXPECT_FALSE(Expect(*main_, Code(MCD_JOB_RS_SORTREQ), f, 500));
  counts = Queue().GetCounts();
  EXPECT_EQ(counts.shelter + counts.wait + counts.printing, 0u);
}

}  // namespace
}  // namespace qx770::test
