// Error suppression from ErrorSuppressDef.ini.
#include <gtest/gtest.h>

#include "common_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

class Suppression : public CommonTest {
 protected:
  void SetUp() override {
    CommonTest::SetUp();
    root_.WriteInstallFile("ErrorSuppressDef.ini",
                           "[0000100a]\n"
                           "ErrorCode1 = 00001002 , 0x1009\n"
                           "ErrorCode2 = 0x5001\n"
                           "[00001005]\n"
                           "ErrorCode1=\n"
                           "ErrorCode2=1002\n"
                           "[00001006]\n"
                           "ErrorCode2=1002\n"
                           "[0000100B]\n"
                           "ErrorCode1=1002\n"
                           "[00001007]\n"
                           "ErrorCode1=1002,,1001\n"
                           "[00001008]\n"
                           "ErrorCode1=1,2,3,4,5,6,7,8,9,a,b\n"
                           "[0000100c]\n"
                           "ErrorCode1=zz,1002\n"
                           "[0000100d]\n"
                           "Other=1002\n");
  }
};

TEST_F(Suppression, RowsAreReadAsWritten) {
  unsigned rows[4][10];
  EXPECT_EQ(Common().GetSuppressCondErrorCodes(0x100a, rows), 2u);
  EXPECT_EQ(rows[0][0], 0x1002u);
  EXPECT_EQ(rows[0][1], 0x1009u);
  EXPECT_EQ(rows[0][2], 0u);
  EXPECT_EQ(rows[1][0], 0x5001u);
  EXPECT_EQ(Common().GetSuppressCondErrorCodes(0x1005, rows), 0u);  // empty value stops the reading
  EXPECT_EQ(Common().GetSuppressCondErrorCodes(0x1006, rows), 1u);
  EXPECT_EQ(rows[0][0], 0u);
  EXPECT_EQ(rows[1][0], 0x1002u);
  EXPECT_EQ(Common().GetSuppressCondErrorCodes(0x1007, rows), 1u);
  EXPECT_EQ(rows[0][1], 0x1001u);
  EXPECT_EQ(Common().GetSuppressCondErrorCodes(0x1008, rows), 1u);
  EXPECT_EQ(rows[0][9], 0xau);
  EXPECT_TRUE(log_->Contains("Suppres Col count over: 00001008.ErrorCode1"));
  EXPECT_EQ(Common().GetSuppressCondErrorCodes(0x100c, rows), 1u);  // a non-hexadecimal item is skipped
  EXPECT_EQ(rows[0][0], 0x1002u);
}

TEST_F(Suppression, VerdictAndDropMark) {
  struct Case {
    unsigned code;
    std::vector<unsigned> pending;
    bool suppressed;
    bool drop;
  } cases[] = {
      {0x100a, {0x100a, 0x1002, 0x1009}, true, true},   // 0x1009 has no level: 9 -> drop
      {0x100a, {0x100a, 0x1002}, false, false},         // row 1 incomplete, row 2 missing
      {0x100a, {0x100a, 0x5001}, true, true},           // row 2 holds (unknown 0x5001: level 9)
      {0x1005, {0x1005, 0x1002}, false, false},         // empty ErrorCode1 stops
      {0x1006, {0x1006, 0x1002}, false, false},         // only the empty first row is examined
      {0x100b, {0x100b, 0x1002}, false, false},         // upper-case section not found
      {0x1007, {0x1007, 0x1002, 0x1001}, true, false},  // levels 4 and 2: kept pending
      {0x1007, {0x1007, 0x1001}, false, false},
      {0x100d, {0x100d, 0x1002}, false, false},         // no ErrorCode key
      {0x1001, {0x1001, 0x1002}, false, false},         // no section
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.code << " with " << c.pending.size() << " pending");
    std::vector<unsigned> pending = c.pending;
    pending.push_back(0);  // entries behind the real codes are 0
    bool drop = !c.drop;
    EXPECT_EQ(Common().IsSuppresError(c.code, static_cast<unsigned>(pending.size()), pending.data(), &drop),
              c.suppressed);
    EXPECT_EQ(drop, c.drop);
  }
}

TEST_F(Suppression, RebuildHoldsBackAndDropsOrKeeps) {
  TestClient& host = OpenHost(1, 0);
  // 0x1007 is held back while 0x1002 and 0x1001 are pending, and stays pending.
  ASSERT_TRUE(Common().UpdateEventAndErrList(1, 0x1007, true, EventFactor_MCErrList, nullptr));
  EXPECT_EQ(U32(Next(host).body, 157), 0x1007u);
  ASSERT_TRUE(Common().UpdateEventAndErrList(1, 0x1002, true, EventFactor_MCErrList, nullptr));
  ASSERT_TRUE(Common().UpdateEventAndErrList(1, 0x1001, true, EventFactor_MCErrList, nullptr));
  std::vector<std::pair<unsigned, unsigned>> seen;
  for (int k = 0; k < 3; ++k) {
    Frame f = Next(host);
    seen.emplace_back(U32(f.body, 157), U32(f.body, 161));
  }
  EXPECT_EQ(seen[0], std::make_pair(0x1002u, 1u));
  EXPECT_EQ(seen[1], std::make_pair(0x1007u, 2u));
  EXPECT_EQ(seen[2], std::make_pair(0x1001u, 1u));
  EXPECT_NE(Slot(1).GetEventID(0x1007), 0u);
  // The condition ends: it comes back, raised with its old id.
  ASSERT_TRUE(Common().UpdateEventAndErrList(1, 0x1001, false, EventFactor_MCErrList, nullptr));
  Frame cleared = Next(host);
  Frame back = Next(host);
  EXPECT_EQ(U32(cleared.body, 157), 0x1001u);
  EXPECT_EQ(U32(back.body, 157), 0x1007u);
  EXPECT_EQ(U32(back.body, 137), 1u);

  // With a condition code of level 9 pending, 0x100a is dropped for good.
  ASSERT_TRUE(Common().UpdateEventAndErrList(2, 0x5001, true, EventFactor_MCErrList, nullptr));
  ASSERT_TRUE(Common().UpdateEventAndErrList(2, 0x100a, true, EventFactor_MCErrList, nullptr));
  EXPECT_EQ(Slot(2).GetEventID(0x100a), 0u);
}

TEST_F(Suppression, BrokenFileSuppressesNothing) {
  root_.WriteInstallFile("ErrorSuppressDef.ini", "[0000100a]\nErrorCode1=1002\nErrorCode1=1003\n");
  unsigned pending[] = {0x100a, 0x1002, 0x1003};
  bool drop = true;
  EXPECT_FALSE(Common().IsSuppresError(0x100a, 3, pending, &drop));
  EXPECT_FALSE(drop);
  EXPECT_TRUE(log_->Contains("duplicate"));
}

}  // namespace
}  // namespace qx770::test
