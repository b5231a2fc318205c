// Pending events, the public error list and the event notices to hosts.
#include <gtest/gtest.h>

#include <cstring>

#include "common_fixture.h"
#include "nsdk_ipc.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class Events : public CommonTest {
 protected:
  // Hides the four-argument At() and fixes the time at 09:05, so that tests differ only in seconds
  // and milliseconds.
  static _SYSTEMTIME At(int second, int ms) { return qx770::test::At(9, 5, second, ms); }
  std::vector<unsigned> Public(unsigned printerNo) {
    CommonUtility u;
    EXPECT_TRUE(u.InitializeSharedMem());
    unsigned codes[16] = {};
    EXPECT_TRUE(u.GetDwErrorCode(printerNo, codes));
    // Unused places of the sixteen hold 0 and are dropped; the order of the rest is kept, since
    // the tests compare it.
    std::vector<unsigned> out;
    for (unsigned c : codes)
      if (c) out.push_back(c);
    return out;
  }
  // Raises (or clears) with the given time and rebuilds.
  void Raise(unsigned printerNo, unsigned code, _SYSTEMTIME t, bool occurs = true,
             enmEventFactor factor = EventFactor_MCErrList) {
    ASSERT_TRUE(Common().UpdateEventAndErrList(printerNo, code, occurs, factor, &t));
  }
};

TEST_F(Events, RaiseTwoGivesNewestFirstAndOneNoticePerHostEach) {
  TestClient& h1 = OpenHost(2, 0);
  TestClient& h5 = OpenHost(2, 4);
  TestClient& closing = OpenHost(2, 6);
  // The host in slot index 6 is open but closing, so it must get no notice although its port is
  // registered.
  Slot(2).GetOpenHostInfo(6)->SetCloseFlag(true);
  _SYSTEMTIME t1 = At(7, 100), t2 = At(7, 101);
  Raise(2, kA, t1);
  Raise(2, kB, t2);
  EXPECT_EQ(Public(2), (std::vector<unsigned>{kB, kA}));

  struct Expect {
    TestClient* host;
    // A handle holds the printer number less one in its top four bits and the slot index plus one
    // below: printer 2, index 4 gives 0x10000005.
    unsigned handle;
  } hosts[] = {{&h1, (1u << 28) | 1}, {&h5, (1u << 28) | 5}};
  for (const Expect& e : hosts) {
    unsigned expectedCode[2] = {kA, kB};
    unsigned expectedId[2] = {1, 2};
    _SYSTEMTIME expectedTime[2] = {t1, t2};
    for (int k = 0; k < 2; ++k) {
      Frame f = Next(*e.host);
      EXPECT_EQ(f.header.cmd, 0x8017);
      // The fields are packed without padding: handle at 0, printer at 4, a name field of 129
      // bytes at 8, event id at 137, time at 141, code at 157, kind at 161 and 16 bytes of detail
      // at 165, which ends at 181.
      ASSERT_EQ(f.body.size(), 181u);
      EXPECT_EQ(U32(f.body, 0), e.handle);
      EXPECT_EQ(U32(f.body, 4), 2u);
      EXPECT_STREQ(reinterpret_cast<const char*>(f.body.data() + 8), "PRN-A");
      EXPECT_EQ(U32(f.body, 137), expectedId[k]);
      EXPECT_EQ(std::memcmp(f.body.data() + 141, &expectedTime[k], 16), 0);
      EXPECT_EQ(U32(f.body, 157), expectedCode[k]);
      EXPECT_EQ(U32(f.body, 161), 1u);
      EXPECT_EQ(Bytes(f.body.begin() + 165, f.body.end()), Bytes(16, 0));
    }
  }
  // The slot's own sender is used because order is kept only within one connection.
  EXPECT_TRUE(NothingBefore(closing, Slot(2).GetOpenHostInfo(6)->GetSender()));

  // Raising a pending code again changes nothing.
  bool changed = true;
  EXPECT_TRUE(Common().UpdateEventList(2, &Slot(2), kA, true, EventFactor_MCErrList, nullptr, nullptr, &changed));
  EXPECT_FALSE(changed);
  // Clearing a code that is not pending is refused and leaves `changed` alone.
  EXPECT_FALSE(Common().UpdateEventList(2, &Slot(2), kWarn, false, EventFactor_MCErrList, nullptr, nullptr, &changed));
  EXPECT_FALSE(changed);

  // Clearing A: one cleared notice, the pending event is gone.
  Raise(2, kA, At(8, 0), false);
  // Kind 2 means cleared, and the notice repeats id 1, which the event got when it was raised, so
  // a host can match the two.
  Frame f = Next(h1);
  EXPECT_EQ(U32(f.body, 157), kA);
  EXPECT_EQ(U32(f.body, 161), 2u);
  EXPECT_EQ(U32(f.body, 137), 1u);
  EXPECT_EQ(Public(2), (std::vector<unsigned>{kB}));
  EXPECT_EQ(Slot(2).GetEventID(kA), 0u);
}

TEST_F(Events, SeventeenPendingKeepSixteenPublic) {
  TestClient& host = OpenHost(1, 0);
  for (unsigned i = 0; i < 17; ++i) Raise(1, 0x7000 + i, At(1, static_cast<int>(i)));
  std::vector<unsigned> expected;
  // The decrement comes with the test, so i runs from 16 down to 1: 0x7010 first, 0x7001 last. The
  // oldest, 0x7000, is the one left out.
  for (unsigned i = 17; i-- > 1;) expected.push_back(0x7000 + i);
  EXPECT_EQ(Public(1), expected);
  // The 17th rebuild pushed the oldest out: its cleared notice came last but one.
  std::vector<std::pair<unsigned, unsigned>> notices;  // code, kind
  // Seventeen raised notices and one cleared notice make 18. In the last rebuild the cleared one
  // for 0x7000 goes out before the raised one for 0x7010.
  for (int k = 0; k < 18; ++k) {
    Frame f = Next(host);
    notices.emplace_back(U32(f.body, 157), U32(f.body, 161));
  }
  EXPECT_EQ(notices[16], std::make_pair(0x7000u, 2u));
  EXPECT_EQ(notices[17], std::make_pair(0x7010u, 1u));
  EXPECT_NE(Slot(1).GetEventID(0x7000), 0u);  // still pending

  // A newer one cleared: the oldest moves back in, raised with its old id.
  Raise(1, 0x7005, At(2, 0), false);
  // One clear gives two notices: 0x7005 leaves the list and 0x7000 takes the free place. Its id is
  // still 1 because it never stopped being pending.
  Frame cleared = Next(host);
  Frame raised = Next(host);
  EXPECT_EQ(U32(cleared.body, 157), 0x7005u);
  EXPECT_EQ(U32(raised.body, 157), 0x7000u);
  EXPECT_EQ(U32(raised.body, 161), 1u);
  EXPECT_EQ(U32(raised.body, 137), 1u);
  EXPECT_EQ(Public(1).size(), 16u);
}

TEST_F(Events, EqualTimesPutTheMoreSeriousFirst) {
  // Raised in the order of levels 4, 2, 7 at the same time. The expected order 2, 4, 7 shows that
  // a lower level number sorts first and that the order of raising does not decide.
  Raise(1, kB, At(3, 0));
  Raise(1, kA, At(3, 0));
  Raise(1, kWarn, At(3, 0));
  EXPECT_EQ(Public(1), (std::vector<unsigned>{kA, kB, kWarn}));
}

TEST_F(Events, SnapshotEventOnlyToHostsInMaintenanceMode) {
  TestClient& maint = OpenHost(1, 0);
  TestClient& normal = OpenHost(1, 1);
  Slot(1).GetOpenHostInfo(0)->SetMaintenanceMode(true);
  Raise(1, ECD_MAIN_SNAPSHOT, At(4, 0), true, EventFactor_Sdk);
  Frame f = Next(maint);
  EXPECT_EQ(U32(f.body, 157), ECD_MAIN_SNAPSHOT);
  EXPECT_TRUE(NothingBefore(normal, Slot(1).GetOpenHostInfo(1)->GetSender()));
  EXPECT_TRUE(log_->Contains("MCD_MAIN_NT_EVENT(ECD_MAIN_SNAPSHOT) not maintenanceMode"));
}

TEST_F(Events, HiddenInMaintenanceUntilItEnds) {
  TestClient& host = OpenHost(1, 0);
  Slot(1).SetMaintenanceFlag(true);
  Raise(1, kInMaint, At(5, 0));
  Raise(1, kA, At(5, 1));
  EXPECT_EQ(Public(1), (std::vector<unsigned>{kA}));
  EXPECT_TRUE(log_->Contains("[1] event[00002714] : in Maintenance"));
  // The hidden event was raised first, so reading kA as the first frame shows that no notice went
  // out for the hidden one.
  EXPECT_EQ(U32(Next(host).body, 157), kA);
  Slot(1).SetMaintenanceFlag(false);
  // The event stayed pending while hidden, so a rebuild alone publishes it. It keeps its own time,
  // one millisecond before kA, and therefore comes second.
  ASSERT_TRUE(Common().UpdatePublicErrList(1, &Slot(1), nullptr));
  EXPECT_EQ(Public(1), (std::vector<unsigned>{kA, kInMaint}));
  Frame f = Next(host);
  EXPECT_EQ(U32(f.body, 157), kInMaint);
  EXPECT_EQ(U32(f.body, 161), 1u);
}

TEST_F(Events, ClearPendingKeepsOwnSeriousEventsAndSnapshot) {
  Raise(1, kA, At(6, 0), true, EventFactor_Sdk);           // own, level 2: kept
  Raise(1, kB, At(6, 1), true, EventFactor_Sdk);           // own, level 4: cleared
  Raise(1, 0x50210006, At(6, 2), true, EventFactor_PEStatus);  // printer's, level 3: cleared
  Raise(1, ECD_MAIN_SNAPSHOT, At(6, 3), true, EventFactor_Sdk);
  EXPECT_TRUE(Common().ClearPendingEventInfo(1));
  // Clearing touches the pending events; the public list follows only with this rebuild. The
  // snapshot event is the newest of the two that remain and so stands first.
  ASSERT_TRUE(Common().UpdatePublicErrList(1, &Slot(1), nullptr));
  EXPECT_EQ(Public(1), (std::vector<unsigned>{ECD_MAIN_SNAPSHOT, kA}));
  EXPECT_EQ(Slot(1).GetEventInfoCount(), 2u);
  EXPECT_FALSE(Common().ClearPendingEventInfo(2));  // nothing pending
}

TEST_F(Events, ErrorNoticeMessageGivesPrinterCodeAndDetail) {
  unsigned char body[24] = {};
  std::uint32_t code = kB;
  std::memcpy(body, &code, 4);
  std::memcpy(body + 8, &code, 4);
  nsdk::ipc::qdata_ q;
  // Bits 8 to 11 hold the printer number less one, so the code is 0x9202. The message wins over
  // the arguments: the call below names printer 1 and code 0, yet the event lands on printer 3
  // with the code from the start of the body.
  q.header.cmd = 0x9002 | (2 << 8);  // printer 3
  q.header.len = sizeof body;
  q.body = body;
  bool changed = false;
  EXPECT_TRUE(Common().UpdateEventList(1, &Slot(1), 0, true, EventFactor_MCErrList, &q, nullptr, &changed));
  EXPECT_TRUE(changed);
  CPendingEventInformation* ev = Slot(3).GetEventInfo(Slot(3).GetEventID(kB));
  ASSERT_NE(ev, nullptr);
  MainNtEvent n{};
  ASSERT_TRUE(ev->GetEventInformation(&n));
  // The event's detail starts with the word at offset 8 of the body.
  EXPECT_EQ(std::memcmp(n.detail, &code, 4), 0);

  // A short notice is refused.
  q.header.len = 12;
  EXPECT_FALSE(Common().UpdateEventList(1, &Slot(1), 0, true, EventFactor_MCErrList, &q, nullptr, &changed));
  EXPECT_TRUE(log_->Contains("error notice too short"));
}

TEST_F(Events, MachineErrorListCount) {
  CommonUtility u;
  ASSERT_TRUE(u.InitializeSharedMem());
  // The gap in the middle shows that a 0 is skipped and does not end the count. Printer 5 has no
  // list written and gives 0.
  unsigned list[16] = {kA, 0, kB};
  ASSERT_TRUE(u.SetErrorList(4, list));
  EXPECT_EQ(Common().GetErrorListCount(4), 2u);
  EXPECT_EQ(Common().GetErrorListCount(5), 0u);
}

}  // namespace
}  // namespace qx770::test
