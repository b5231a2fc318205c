// The printer's unit state: derivation, keep and hold rules, the change
// notice to client hosts and the idle notice to the job thread.
#include <gtest/gtest.h>

#include "SdkJobManagement.h"
#include "SdkMainMessageTbl.h"
#include "common_fixture.h"
#include "nsdk_ipc_codes.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

using UnitState = CommonTest;

// Follows the unit state from derivation to notification. CheckPrinterState works it out from a
// status record, the online flag, the pause count and the cleaning job; UpdatePrinterState takes
// its input from shared memory, decides whether to store the result there, and tells client hosts
// and the job thread. The value stored and the value announced can differ, so the tests read both.
// Silence is often proved by sending another message and checking that it arrives next.
TEST_F(UnitState, DerivedFromOnlineMachineStatusPauseForceAndCleaning) {
  // The rows fix the precedence. Offline gives 6 whatever the machine reports, and machine status
  // 8 gives 5 even during cleaning. Cleaning states 2 and 4 outrank a pause, giving 4 when forced
  // is 1 and otherwise 3, while cleaning state 5 has no effect. A pause in turn outranks machine
  // statuses 2 and 4, even with forced set to 1.
  struct Case {
    bool online;
    unsigned mc, forced;
    bool paused;
    unsigned cleaning;  // cleaning-job state of the job manager
    unsigned expected;
  } cases[] = {
      {false, 2, 0, false, 0, 6}, {true, 0, 0, false, 0, 0}, {true, 1, 0, false, 0, 0},
      {true, 8, 0, false, 0, 5},  {true, 7, 0, false, 0, 6}, {true, 2, 0, true, 0, 1},
      {true, 4, 1, true, 0, 1},   {true, 2, 0, false, 0, 2}, {true, 3, 1, false, 0, 4},
      {true, 4, 0, false, 0, 3},  {true, 3, 2, false, 0, 3}, {true, 5, 0, false, 0, 8},
      {true, 6, 0, false, 0, 8},  {true, 9, 0, false, 0, 9}, {true, 10, 0, false, 0, 7},
      {true, 11, 0, false, 0, 7}, {true, 2, 0, false, 2, 3}, {true, 2, 1, true, 4, 4},
      {true, 2, 0, false, 5, 2},  {true, 8, 0, false, 3, 5},
  };
  SdkJobManagement job(1);
  // Entry 0 belongs to printer 1. It points at a local object, so it is reset to null before the
  // test ends; otherwise it would outlive the job manager.
  devices_[0].pJobManagement = &job;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "online " << c.online << " mc " << c.mc << " forced " << c.forced
                                      << " paused " << c.paused << " cleaning " << c.cleaning);
    // The slot keeps its values between cases, so the pause count is drained to zero before a
    // paused case raises it again.
    Slot(1).SetOnlineFlag(c.online);
    while (Slot(1).GetPrintPauseCount()) Slot(1).DecPrintPauseCount();
    if (c.paused) Slot(1).IncPrintPauseCount();
    job.SetCleaningJobStatus(c.cleaning);
    strPrinterStateType rec{};
    rec.transInfo = c.mc;
    rec.sdkInfo = c.forced;
    // 99 is no expected result, so an output left unset fails the comparison.
    unsigned state = 99;
    EXPECT_TRUE(Common().CheckPrinterState(&rec, state, 1));
    EXPECT_EQ(state, c.expected);
  }
  EXPECT_TRUE(log_->Contains("SdkMainCommon::CheckPrinterState()UnKnown Status Error "));
  devices_[0].pJobManagement = nullptr;
}

TEST_F(UnitState, ChangeToIdleNotifiesOpenHostsAndJobThreadOnce) {
  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  // State 3 is the old state the notice must report. The 77 shows that an update replaces only the
  // state and keeps the neighbouring field.
  VQSSTR_UnitInfo unit{3, 77};
  ASSERT_TRUE(u.SetUnitStatusInfo(2, &unit));
  ASSERT_TRUE(u.SetPrinterId(2, 4321));
  ASSERT_TRUE(u.SetTransInfo(2, 2));
  Slot(2).SetOnlineFlag(true);
  TestClient& open = OpenHost(2, 0);
  TestClient& closing = OpenHost(2, 3);
  // This host is still connected but marked as closing, so it must receive nothing.
  Slot(2).GetOpenHostInfo(3)->SetCloseFlag(true);
  TestClient& job = JobThread(2);

  Common().UpdatePrinterState(2);
  VQSSTR_UnitInfo stored{};
  ASSERT_TRUE(u.GetUnitStatusInfo(2, &stored));
  EXPECT_EQ(stored.allPrm, 2u);
  EXPECT_EQ(stored.reserve, 77u);

  Frame f = Next(open);
  EXPECT_EQ(f.header.cmd, 0x8019);
  ASSERT_EQ(f.body.size(), 16u);
  EXPECT_EQ(U32(f.body, 0), (1u << 28) | 1);
  EXPECT_EQ(U32(f.body, 4), 4321u);
  EXPECT_EQ(U32(f.body, 8), 0u);
  // The new state comes first, then the one it replaced: machine status 2 turned the stored 3 into
  // 2.
  EXPECT_EQ(U16(f.body, 12), 2u);
  EXPECT_EQ(U16(f.body, 14), 3u);
  EXPECT_TRUE(NothingBefore(closing, Slot(2).GetOpenHostInfo(3)->GetSender()));

  Frame idle = Next(job);
  EXPECT_EQ(idle.header.cmd, 0x8020);
  EXPECT_EQ(idle.body, Bytes(4, 0));

  // The same state again: nothing is written or sent.
  Common().UpdatePrinterState(2);
  EXPECT_TRUE(log_->Contains("SdkMainCommon::UpdatePrinterState()not change"));
  EXPECT_TRUE(NothingBefore(open, Slot(2).GetOpenHostInfo(0)->GetSender()));
  Common().SendNtChangeDryModeParam(2);  // through the same job sender as the idle notice
  // The job thread's next message is this one, so the repeated update sent no second idle notice.
  // The high byte carries the printer number less one: 1 for printer 2, 0 for printer 1.
  EXPECT_EQ(Next(job).header.cmd, 0x9012 | (1 << 8));
}

// The steps share one printer and build on each other's shared memory, so their order matters.
TEST_F(UnitState, KeepAndHoldRules) {
  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  Slot(1).SetOnlineFlag(true);
  TestClient& host = OpenHost(1, 0);
  TestClient& job = JobThread(1);
  auto stored = [&] {
    VQSSTR_UnitInfo s{};
    EXPECT_TRUE(u.GetUnitStatusInfo(1, &s));
    return s.allPrm;
  };
  auto setState = [&](unsigned s) {
    VQSSTR_UnitInfo unit{s, 0};
    ASSERT_TRUE(u.SetUnitStatusInfo(1, &unit));
  };

  // Reserved prints: 2 is stored, 3 announced at every update, no idle notice.
  VQSSTR_PrintNumInfo reserved{1, 0, 0};
  ASSERT_TRUE(u.SetPrintNumInfo(1, &reserved));
  ASSERT_TRUE(u.SetTransInfo(1, 2));
  setState(2);
  // The derived state equals the stored 2 in both rounds, yet a notice goes out each time, unlike
  // the plain unchanged state in the test above.
  for (int round = 0; round < 2; ++round) {
    Common().UpdatePrinterState(1);
    Frame f = Next(host);
    EXPECT_EQ(U16(f.body, 12), 3u);
    EXPECT_EQ(stored(), 2u);
  }
  Common().SendNtChangeDryModeParam(1);
  EXPECT_EQ(Next(job).header.cmd, 0x9012);

  // Machine status 6 with no code, or with warnings only: the state stays
  // and nothing is announced.
  VQSSTR_PrintNumInfo none{0, 0, 0};
  ASSERT_TRUE(u.SetPrintNumInfo(1, &none));
  ASSERT_TRUE(u.SetTransInfo(1, 6));
  ASSERT_TRUE(u.SetHeetStatus(1, kWarn));
  // Machine status 6 would normally derive 8, so a stored 3 that survives shows the update was
  // really held back.
  setState(3);
  Common().UpdatePrinterState(1);
  EXPECT_TRUE(log_->Contains("printer status hold!! = 3"));
  unsigned warnings[16] = {kWarn};
  ASSERT_TRUE(u.SetDwErrorCode(1, warnings));
  Common().UpdatePrinterState(1);
  EXPECT_TRUE(log_->Contains("not update!! = 3"));
  EXPECT_EQ(stored(), 3u);
  EXPECT_TRUE(NothingBefore(host, Slot(1).GetOpenHostInfo(0)->GetSender()));

  // Error state without a serious code anywhere: 8 stored, 0 announced,
  // every time.
  ASSERT_TRUE(u.SetTransInfo(1, 5));
  // The second round starts with 8 already stored, which shows that the notice is repeated without
  // a change of state.
  for (int round = 0; round < 2; ++round) {
    Common().UpdatePrinterState(1);
    EXPECT_EQ(U16(Next(host).body, 12), 0u);
    EXPECT_EQ(stored(), 8u);
  }

  // Error with a serious code: 8 stored and announced, again and again.
  unsigned codes[16] = {kWarn, kA};
  ASSERT_TRUE(u.SetDwErrorCode(1, codes));
  for (int round = 0; round < 2; ++round) {
    Common().UpdatePrinterState(1);
    EXPECT_EQ(U16(Next(host).body, 12), 8u);
    EXPECT_EQ(stored(), 8u);
  }

  // Print held: becoming idle starts the status hold.
  unsigned empty[16] = {};
  // The codes are cleared and the machine status set to 2 so that the stored 8 can change to 2.
  // The print status and cancel flag must be in place before the update, which acts on them.
  ASSERT_TRUE(u.SetDwErrorCode(1, empty));
  ASSERT_TRUE(u.SetTransInfo(1, 2));
  Slot(1).SetPrinterStatus(enmPRNSTS_PRINT);
  Slot(1).SetCancelSeq(true);
  Common().UpdatePrinterState(1);
  EXPECT_EQ(Slot(1).GetStatusHoldCount(), DEF_PRNSTS_HOLD_TIME);
  EXPECT_EQ(U16(Next(host).body, 12), 2u);
  // The cancel sequence runs: no idle notice.
  Common().SendNtStartDryMode(1);
  // This message arriving first proves that the change from 8 to 2 queued no idle notice.
  EXPECT_EQ(Next(job).header.cmd, 0x9013);
}

TEST_F(UnitState, MostSeriousErrorMismatchAndRequestRefusal) {
  SdkMainMessageTbl* table = SdkMainMessageTbl::GetInstance();
  // A lower level number is more serious, and position matters only between equals, where the
  // earlier code wins. A zero entry is skipped and does not end the search, so {0, kB} still finds
  // kB; an empty list gives 0.
  struct Case {
    std::vector<unsigned> list;
    unsigned expected;
  } cases[] = {
      {{}, 0},
      {{kWarn, kB, kA}, kA},
      {{kB, 0x50210001, kA}, kA},
      {{kNoLevel, kWarn}, kWarn},  // 9 (no level) is less serious than 7
      {{0x50210006, 0x50210001}, 0x50210006},  // equal levels: the first
      {{0, kB}, kB},
  };
  for (const Case& c : cases) {
    strPrinterStateType rec{};
    for (std::size_t i = 0; i < c.list.size(); ++i) rec.dwErrorCode[i] = c.list[i];
    EXPECT_EQ(GetMostSeriousError(&rec, table), c.expected);
  }

  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  // The answer follows the printer's shared error list: false while it is empty, true once the two
  // codes below are stored.
  EXPECT_FALSE(Common().IsMismatch(1));
  unsigned codes[16] = {kA, 0x50210001};
  ASSERT_TRUE(u.SetDwErrorCode(1, codes));
  EXPECT_TRUE(Common().IsMismatch(1));

  ASSERT_TRUE(u.SetTransInfo(1, 7));
  // Refusal depends on the request code as well as the status: with status 0, 0x200A is refused
  // but 0x2008 is accepted. The stored status 7 alone refuses nothing here, since 0x2021 with 2
  // and 0x2020 with 5 still pass.
  struct Req {
    unsigned short code;
    unsigned mc;
    bool disabled;
  } reqs[] = {{0x200A, 0, true},  {0x201E, 7, true},  {0x2022, 8, true},  {0x2021, 2, false},
              {0x2008, 0, false}, {0x201F, 11, true}, {0x2020, 5, false}};
  for (const Req& r : reqs) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(Common().IsRequestDisable(r.code, 1, r.mc), r.disabled);
  }
}

}  // namespace
}  // namespace qx770::test
