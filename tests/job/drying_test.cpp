// The drying mode, driven as the job thread drives it: the one-second polls,
// the main thread's notices and next-print selection.
//
// The test plays the job thread itself (the job manager is set up but its
// receive loop does not run), so every poll is one call and the counts of
// polls are exact.
#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

constexpr unsigned int kP = 3;
const std::uint32_t H = Handle(kP, 2);
// 102 x 152 = 15504, what one 4R print adds to uiTotalJobArea.
constexpr std::uint32_t kArea4R = 15504;

// For notices coming out of the job manager, whose codes carry the printer number. Dispatch takes
// the plain base code instead.
unsigned short Code(unsigned short base) { return nsdk::ipc::CodeForPrinter(base, kP); }

class Drying : public JobEnvironment {
 protected:
  void SetUp() override {
    JobEnvironment::SetUp();
    root_->WriteInstallFile("PaperDefine.ini", kTestPaperDefine);
    main_ = StartReceiver(nsdk::names::MainReceiverName());
    // The USB receiver has to run before the manager is built, because the manager is given its
    // port number.
    usb_ = StartReceiver(nsdk::names::UsbReceiverName(kP));
    job_ = std::make_unique<SdkJobManagement>(kP, usb_->port(), StandInPipeline::Maker(pipeline_));
    ASSERT_EQ(job_->Initialize(), 0u);
    VQSSTR_UnitInfo unit{2, 0};
    ASSERT_TRUE(store_.SetUnitStatusInfo(kP, &unit));
    VQSSTR_PaperInfo paper{};
    paper.paperType = 1;
    paper.paperWidth = 1520;
    ASSERT_TRUE(store_.SetPaperInfo(kP, &paper));
    // Exactly the default thresholds of Settings, which still counts as a climate to dry in.
    SetClimate(250, 400);
  }
  void TearDown() override {
    // The manager goes before the base class removes the status store.
    job_.reset();
    JobEnvironment::TearDown();
  }

  // With setting 0 nothing dries, with 1 only the idle poll decides, and with 2 a print boundary
  // decides too. per4R is in tenths of a second: four prints at 30 give 120 tenths, 12 s, with the
  // coefficient at 10.
  struct Settings {
    std::uint8_t setting = 2;
    std::int16_t temp = 250, humid = 400;  // thresholds
    std::uint16_t threshold = 0;           // least dry time, 0.1 s
    std::uint16_t dividedNum = 5;
    std::uint16_t per4R = 30, coefficient = 10;
  };
  // The printer's configuration, as the main thread stores it and announces it.
  void Configure(const Settings& s) {
    PrinterConfig c{};
    c.DryModeSetting = s.setting;
    c.DryModeTempThreshold = s.temp;
    c.DryModeHumidThreshold = s.humid;
    c.DryModeTotalDryTimeThreshold = s.threshold;
    c.DryModeJobDividedPrintNum = s.dividedNum;
    c.DryModeDryTimePer4R = s.per4R;
    c.DryModeCoefficientssForDryTime = s.coefficient;
    ASSERT_TRUE(store_.SetPrinterConfig(kP, &c));
    // The notice has an empty body, so the new values must already be in the store when it is
    // dispatched.
    ASSERT_EQ(Dispatch(MCD_JOB_NT_CHANGEDRYMODEPARAM, {}), 0u);
  }
  void SetClimate(std::int16_t environmentTemp, std::int16_t headHumidity) {
    PrinterOperatingInfo o{};
    o.EnvironmentTemp = environmentTemp;
    o.HeadHumidity = headHumidity;
    ASSERT_TRUE(store_.SetPrinterOperatingInfo(kP, &o));
  }
  void SetMachine(std::uint32_t status) { ASSERT_TRUE(store_.SetTransInfo(kP, status)); }
  // Changes the drying record and state as a test's starting point.
  void Prepare(std::uint32_t state, const std::function<void(DryModeInfo&)>& change) {
    // The record and the state change under one lock. `change` runs while it is held and must not
    // take it again, as std::mutex is not recursive.
    std::lock_guard<std::mutex> g(job_->DryModeMutex());
    DryModeInfo* d = job_->GetDryModeInfo();
    d->hPrinter = H;
    change(*d);
    job_->SetDryModeStatus(state);
  }
  DryModeInfo Info() { return job_->CopyDryModeInfo(); }
  unsigned int State() { return job_->GetDryModeStatus(); }
  void Poll(int n = 1) {
    for (int i = 0; i < n; ++i) job_->InternalEventByPolling();
  }
  unsigned int Dispatch(unsigned short base, const Bytes& body) {
    Bytes b = body;
    // The extra byte keeps data() pointing at real storage for an empty body; the length passed on
    // leaves it out.
    b.push_back(0);
    return job_->SelectMessage(b.data(), base, static_cast<unsigned short>(body.size()));
  }
  // The drying command at the USB side: its handle and dry time.
  bool DryCommand(std::uint32_t seconds) {
    Frame f;
    if (!Expect(*usb_, nsdk::ipc::CodeForPrinter(MCD_USB_NT_STARTDRYMODE, kP), f)) return false;
    Bytes expected = Words({H});
    // The dry time follows the handle as 16 bits, low byte first: 1800 s is 0x0708 and goes out as
    // 08 07.
    expected.push_back(static_cast<unsigned char>(seconds));
    expected.push_back(static_cast<unsigned char>(seconds >> 8));
    return f.body == expected;
  }
  // n 4R prints of order 1 queued; the door.
  SdkJobImageProcAPI* QueuePrints(std::uint32_t n) {
    for (std::uint32_t i = 1; i <= n; ++i) {
      JobRqPrnReqSend r = Print4R(H, 1, i);
      EXPECT_EQ(job_->RequestPrintOrder(reinterpret_cast<unsigned char*>(&r)), 0u);
    }
    return job_->GetJobManagerInfo()->pJobImageProcAPI;
  }
  // Takes n prints as the pipeline does, each sent whole; into `taken`.
  void TakePrinted(SdkJobImageProcAPI* door, CPrintInfo& taken, int n) {
    // Only the first take is a job start. The record is handed back in on each later take and
    // holds the last print afterwards, so a test can go on with the same job.
    std::memset(&taken, 0, sizeof taken);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(door->GetEnablePrintItem(&taken, i == 0), 1u) << i;
      door->UpdatePrintCutWait(H, 1, taken.printID);
    }
  }
  bool NoDryCommand() {
    // Proving that nothing came costs the full wait, hence the short 200 ms.
    Frame f;
    return !Expect(*usb_, nsdk::ipc::CodeForPrinter(MCD_USB_NT_STARTDRYMODE, kP), f, 200);
  }

  std::shared_ptr<PipelineRecord> pipeline_ = std::make_shared<PipelineRecord>();
  std::unique_ptr<TestClient> main_, usb_;
  std::unique_ptr<SdkJobManagement> job_;
};

// A dry time that just reaches the threshold is enough (120 tenths against 120, but not against
// 121). The result is capped at 1800 s, and the largest factors, 32768 x 65535 x 65535, would
// overflow 32 bits on the way there. Drying needs a temperature not above its threshold and a
// humidity not below its own. `seconds` is compared only in the cases that dry.
TEST_F(Drying, IdlePollDecidesByAreaClimateAndSettings) {
  struct Case {
    const char* name;
    Settings settings;
    std::uint32_t prints = 4;  // 4R prints counted
    std::uint32_t carried = 0;  // seconds carried over
    std::int16_t envTemp = 250, humidity = 400;
    bool dries;
    std::uint32_t seconds;
  } cases[] = {
      {"12 s at threshold 120", {2, 250, 400, 120}, 4, 0, 250, 400, true, 12},
      {"none at threshold 121", {2, 250, 400, 121}, 4, 0, 250, 400, false, 0},
      {"capped from 20000 tenths", {2, 250, 400, 0}, 0, 2000, 250, 400, true, 1800},
      {"capped from the largest factors", {2, 250, 400, 0, 5, 65535, 65535}, 32768, 0, 250, 400, true, 1800},
      {"warmer than the threshold", {2, 250, 400, 0}, 4, 0, 251, 400, false, 12},
      {"drier than the threshold", {2, 250, 400, 0}, 4, 0, 250, 399, false, 12},
      {"drying off", {0, 250, 400, 0}, 4, 0, 250, 400, false, 12},
      {"only when idle", {1, 250, 400, 0}, 4, 0, 250, 400, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.settings);
    SetClimate(c.envTemp, c.humidity);
    Prepare(0, [&](DryModeInfo& d) {
      d.uiTotalJobArea = c.prints * kArea4R;
      d.bJobCounted = true;
      d.uiRemainDryTime = c.carried;
      d.uiDryTime = 0;
    });
    // One poll makes one step: later cases may start with the machine status already at 2, yet
    // this poll gets no further than state 1. The counted mark is used up whatever is decided.
    Poll();
    EXPECT_EQ(State(), c.dries ? 1u : 0u);
    EXPECT_FALSE(Info().bJobCounted);
    if (c.dries) {
      EXPECT_EQ(Info().uiDryTime, c.seconds);
      EXPECT_EQ(Info().uiStartFactor, 1u);
      // The printer may dry once its machine status allows it.
      SetMachine(3);
      Poll();
      EXPECT_EQ(State(), 1u);
      SetMachine(2);
      Poll();
      EXPECT_EQ(State(), 2u);
      EXPECT_TRUE(DryCommand(c.seconds));
      // Sending the command consumes both sources of the dry time, the counted area and the
      // carried seconds, so neither is dried for twice.
      EXPECT_EQ(Info().uiTotalJobArea, 0u);
      EXPECT_EQ(Info().uiRemainDryTime, 0u);
      Frame f;
      EXPECT_FALSE(Expect(*main_, Code(MCD_JOB_NT_EXECUTE_DIVIDE_JOB), f, 100)) << "an idle drying divides nothing";
    } else if (c.settings.threshold > 0) {
      EXPECT_EQ(Info().uiRemainDryTime, 0u) << "a dry time of 0 clears what was carried";
    }
    // Back to a blank record and state 0, so no wait or carried time leaks into the next case.
    Prepare(0, [](DryModeInfo& d) { d = DryModeInfo{}; });
  }
}

TEST_F(Drying, PrinterThatDoesNotStartGivesUpAfterTwoPolls) {
  Configure({});
  Prepare(1, [](DryModeInfo& d) { d.uiDryTime = 30, d.uiStartFactor = 1; });
  SetMachine(2);
  Poll();
  ASSERT_EQ(State(), 2u);
  ASSERT_TRUE(DryCommand(30));
  // The command went out in the poll before. The first poll after it still waits and the second
  // gives up, which fits a start wait of 2000 ms and 1000 ms a poll.
  Poll();
  EXPECT_EQ(State(), 2u);
  Poll();
  EXPECT_EQ(State(), 0u);
  EXPECT_EQ(Info().uiRemainDryTime, 30u) << "the dry time is carried over";
  EXPECT_EQ(Info().uiStartFactor, 0u);
  // The start notice that comes late changes nothing.
  ASSERT_EQ(Dispatch(MCD_JOB_NT_STARTDRYMODE, Words({H})), 0u);
  EXPECT_EQ(State(), 0u);
}

TEST_F(Drying, EndNoticeCarriesWhatIsLeftOfTheDryTime) {
  Configure({});
  Prepare(2, [](DryModeInfo& d) { d.uiDryTime = 60, d.uiStartWaitTime = 2000; });
  // An end notice before drying started is not for this drying.
  ASSERT_EQ(Dispatch(MCD_JOB_NT_ENDDRYMODE, Words({H})), 0u);
  EXPECT_EQ(State(), 2u);
  ASSERT_EQ(Dispatch(MCD_JOB_NT_STARTDRYMODE, Words({H})), 0u);
  ASSERT_EQ(State(), 3u);
  // Twice the dry time in milliseconds: 2 x 60 x 1000. The start wait is cleared in the same step.
  EXPECT_EQ(Info().uiEndWaitTime, 120000u);
  EXPECT_EQ(Info().uiStartWaitTime, 0u);
  // 20 s into the drying.
  Prepare(3, [](DryModeInfo& d) { d.tStartTime -= 20000; });
  ASSERT_EQ(Dispatch(MCD_JOB_NT_ENDDRYMODE, Words({H})), 0u);
  EXPECT_EQ(State(), 0u);
  EXPECT_EQ(Info().uiRemainDryTime, 40u);
  // The next decision adds the 400 tenths left.
  Configure({2, 250, 400, 400});
  // With no new area, the carried 40 s alone must meet the threshold of 400 tenths.
  Prepare(0, [](DryModeInfo& d) { d.bJobCounted = true, d.uiTotalJobArea = 0; });
  Poll();
  EXPECT_EQ(State(), 1u);
  EXPECT_EQ(Info().uiDryTime, 40u);
}

TEST_F(Drying, PrinterThatDoesNotEndIsReportedAfterTwiceTheDryTime) {
  Configure({});
  Prepare(2, [](DryModeInfo& d) { d.uiDryTime = 60, d.uiStartWaitTime = 2000; });
  ASSERT_EQ(Dispatch(MCD_JOB_NT_STARTDRYMODE, Words({H})), 0u);
  // The end wait is 2 x 60 s, one second per poll, so 119 polls leave it running and the 120th
  // ends it. It is counted in polls and not by the clock, so the loop may run at full speed.
  Poll(119);
  EXPECT_EQ(State(), 3u);
  Frame f;
  EXPECT_FALSE(Expect(*main_, Code(MCD_JOB_NT_ERROR), f, 100));
  Poll();
  EXPECT_EQ(State(), 0u);
  ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_ERROR), f));
  EXPECT_EQ(f.header.cmd, 0x9202);
  EXPECT_EQ(f.body, Words({0x50210036, 0, 0x50210036, 0, 0, 0}));
}

// Kind 1 drops any drying: from state 2 the whole 45 s are carried over, from state 3 what is
// left, 45 - 20 = 25 s. Kind 0 lets drying start at once from states 0 and 1, if something was
// counted and the threshold is met. In states 2 and 3 it sends no second command and only sets the
// start factor to 3.
TEST_F(Drying, PrinterErrorsByState) {
  struct Case {
    const char* name;
    std::uint32_t state;
    bool counted;       // a print was counted (state 0)
    std::uint16_t threshold;
    std::uint32_t kind;  // the notice's error kind
    std::uint32_t stateAfter, factorAfter, remainAfter;
    bool command;
  } cases[] = {
      {"no drying, level 0-3", 0, true, 0, 1, 0, 0, 0, false},
      {"no drying, level 4-5", 0, true, 0, 0, 2, 3, 0, true},
      {"no drying, nothing counted", 0, false, 0, 0, 0, 0, 0, false},
      {"waiting for idle, level 0-3", 1, true, 0, 1, 0, 0, 0, false},
      {"waiting for idle, level 4-5", 1, true, 0, 0, 2, 3, 0, true},
      {"waiting for idle, no dry time", 1, true, 60000, 0, 1, 1, 0, false},
      {"waiting for the start, level 0-3", 2, true, 0, 1, 0, 0, 45, false},
      {"waiting for the start, level 4-5", 2, true, 0, 0, 2, 3, 0, false},
      {"drying, level 0-3", 3, true, 0, 1, 0, 0, 25, false},
      {"drying, level 4-5", 3, true, 0, 0, 3, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure({2, 250, 400, c.threshold});
    Prepare(c.state, [&](DryModeInfo& d) {
      d.uiRemainDryTime = 0;
      d.bJobCounted = c.counted;
      d.uiTotalJobArea = 4 * kArea4R;  // 12 s
      d.uiDryTime = 45;
      // The factor tells what set off the drying: 1 the idle poll, 2 a print boundary, 3 a printer
      // error of kind 0.
      d.uiStartFactor = c.state == 0 ? 0 : 1;
      d.uiStartWaitTime = c.state == 2 ? 2000 : 0;
      if (c.state == 3) {
        d.tStartTime = nsdk::clk::Now() - 20000;
        d.uiEndWaitTime = 90000;
      }
    });
    ASSERT_EQ(Dispatch(MCD_MAIN_NT_PRNERR, Words({c.kind})), 0u);
    EXPECT_EQ(State(), c.stateAfter);
    EXPECT_EQ(Info().uiStartFactor, c.factorAfter);
    if (c.state >= 2 && c.kind != 0) {
      EXPECT_EQ(Info().uiRemainDryTime, c.remainAfter);
      EXPECT_EQ(Info().uiStartWaitTime, 0u);
      EXPECT_EQ(Info().uiEndWaitTime, 0u);
    }
    if (c.command) {
      // 12 s and not the 45 s prepared above: the dry time is worked out afresh from the area of
      // four prints.
      EXPECT_TRUE(DryCommand(12));
      EXPECT_FALSE(Info().bJobCounted);
    } else {
      EXPECT_TRUE(NoDryCommand());
    }
    EXPECT_TRUE(pipeline_->Count("DividePrint") > 0) << "the printer error is handled after the drying";
  }
}

TEST_F(Drying, PrintBoundaryDividesTheJob) {
  Configure({2, 250, 400, 0, 5, 30, 10});
  SdkJobImageProcAPI* door = QueuePrints(7);
  CPrintInfo taken;
  TakePrinted(door, taken, 5);
  EXPECT_EQ(Info().uiTotalJobArea, 5 * kArea4R);
  // Five 4R prints reach the boundary: the sixth waits for the drying.
  EXPECT_EQ(door->GetEnablePrintItem(&taken, false), 0u);
  EXPECT_EQ(State(), 1u);
  EXPECT_EQ(Info().uiStartFactor, 2u);
  EXPECT_EQ(Info().uiDryTime, 15u);
  EXPECT_TRUE(log_->Contains("[3] Print Cancel.(uiDryModeStatus:1)"));
  // The printer is idle: the job is divided and the printer dries.
  SetMachine(2);
  Poll();
  Frame f;
  ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_EXECUTE_DIVIDE_JOB), f));
  EXPECT_EQ(f.body, Words({H}));
  EXPECT_TRUE(pipeline_->divideFlag);
  EXPECT_TRUE(DryCommand(15));
  EXPECT_EQ(State(), 2u);
  EXPECT_EQ(door->GetEnablePrintItem(&taken, false), 0u) << "nothing printed while the drying starts";
  // Drying: prints decided at a boundary wait until it is over.
  ASSERT_EQ(Dispatch(MCD_JOB_NT_STARTDRYMODE, Words({H})), 0u);
  // Refused because the start factor is still 2. The error below changes it to 3 while the state
  // stays 3, and that alone opens the door again.
  EXPECT_EQ(door->GetEnablePrintItem(&taken, false), 0u);
  // A printer error of level 4 or 5 while drying lets prints go on.
  ASSERT_EQ(Dispatch(MCD_MAIN_NT_PRNERR, Words({0})), 0u);
  EXPECT_EQ(State(), 3u);
  EXPECT_EQ(Info().uiStartFactor, 3u);
  // The job was divided, so the next print is taken as a job start with a cleared record.
  std::memset(&taken, 0, sizeof taken);
  EXPECT_EQ(door->GetEnablePrintItem(&taken, true), 1u);
}

TEST_F(Drying, OnlyWhenIdleNeverDecidesAtAPrintBoundary) {
  // With a divided number of 1 every print would be a boundary, so under setting 2 the second take
  // would already be refused. Here all three pass and their area stays counted for the idle poll.
  Configure({1, 250, 400, 0, 1, 30, 10});
  CPrintInfo taken;
  TakePrinted(QueuePrints(3), taken, 3);
  EXPECT_EQ(State(), 0u);
  EXPECT_EQ(Info().uiTotalJobArea, 3 * kArea4R);
}

}  // namespace
}  // namespace qx770::test
