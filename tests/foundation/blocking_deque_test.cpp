// The named deques and queues that carry work between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "nsdk_blocking_deque.h"
#include "nsdk_blocking_queue.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

using nsdk::bdeque::blocking_deque;

class Deque : public ::testing::Test {
 protected:
  void SetUp() override {
    // Trace level is needed because the tests read the deque's own records, both to check them and
    // to learn when a thread has begun to wait.
    ASSERT_TRUE(nsdk::log::Setup(nsdk::log::Severity::trace));
    deque_.setName("Bulk queue01");
  }
  // Runs before root_ is destroyed, so the log is shut down while its folder still exists.
  void TearDown() override { nsdk::log::Shutdown(); }
  std::string Log() { return qx770::test::ReadFile(nsdk::log::CurrentFile()); }
  // Waits until `n` takers have entered `op` (their "in." record), so that a
  // put made afterwards has to wake them rather than find them not yet there.
  bool WaitForTakers(const std::string& op, int n) {
    const std::string record = "bdeque [Bulk queue01] " + op + " in.";
    // Gives up after 2000 rounds of 5 ms, about ten seconds, so a taker that never arrives gives a
    // failed check instead of an endless wait.
    for (int i = 0; i < 2000; ++i) {
      std::string log = Log();
      int seen = 0;
      for (auto p = log.find(record); p != std::string::npos; p = log.find(record, p + 1)) ++seen;
      if (seen >= n) return true;
      nsdk::clk::SleepMs(5);
    }
    return false;
  }

  qx770::test::TempRoot root_;
  // Holds pointers, so the tests compare addresses: the very element put in has to come out.
  blocking_deque<int*> deque_;
  int a_ = 1, b_ = 2, x_ = 3;
};

TEST_F(Deque, FreshDequeIsEmpty) {
  EXPECT_TRUE(deque_.empty());
  EXPECT_EQ(deque_.size(), 0u);
  EXPECT_NE(Log().find("bdeque [Bulk queue01] empty=1)."), std::string::npos);
  EXPECT_NE(Log().find("bdeque [Bulk queue01] size(0)."), std::string::npos);
}

TEST_F(Deque, FrontAndBackOrder) {
  int* a = &a_;
  int* b = &b_;
  int* x = &x_;
  deque_.enqueue(a);
  deque_.enqueue(b);
  // The deque is now x, a, b. Taking from the back gives b, putting b in again restores the same
  // order, and the three takes from the front then empty it.
  deque_.enqueue_front(x);
  EXPECT_EQ(deque_.size(), 3u);
  EXPECT_EQ(deque_.dequeue_back(), b);
  deque_.enqueue(b);
  EXPECT_EQ(deque_.dequeue(), x);
  EXPECT_EQ(deque_.dequeue(), a);
  EXPECT_EQ(deque_.dequeue(), b);
  EXPECT_TRUE(deque_.empty());
  for (const char* line : {"bdeque [Bulk queue01] enqueue.", "bdeque [Bulk queue01] enqueue_front.",
                           "bdeque [Bulk queue01] dequeue in.", "bdeque [Bulk queue01] dequeue out.",
                           "bdeque [Bulk queue01] dequeue_back in.", "bdeque [Bulk queue01] dequeue_back out."})
    EXPECT_NE(Log().find(line), std::string::npos) << line;
}

TEST_F(Deque, ATakerWaitsForThePutAndGetsIt) {
  int* got = nullptr;
  std::thread taker([&] { got = deque_.dequeue(); });
  // EXPECT rather than ASSERT, because returning here would destroy a thread that has not been
  // joined and end the whole program. Going on to the put also lets the taker finish.
  EXPECT_TRUE(WaitForTakers("dequeue", 1));
  int* a = &a_;
  deque_.enqueue(a);
  taker.join();
  // Read after the join, so the taker's write to got is finished.
  EXPECT_EQ(got, a);
}

// Both takers wait on the empty deque, and after one put exactly one may return; a second put then
// releases the other.
TEST_F(Deque, OnePutWakesExactlyOneOfTwoTakers) {
  std::atomic<int> returned{0};
  int* results[2] = {nullptr, nullptr};
  std::thread t1([&] { results[0] = deque_.dequeue(); ++returned; });
  std::thread t2([&] { results[1] = deque_.dequeue(); ++returned; });
  EXPECT_TRUE(WaitForTakers("dequeue", 2));
  int* a = &a_;
  deque_.enqueue(a);
  // Waits up to about five seconds for the first return, and stops as soon as there is one.
  for (int i = 0; i < 1000 && returned == 0; ++i) nsdk::clk::SleepMs(5);
  EXPECT_EQ(returned, 1);
  int* b = &b_;
  deque_.enqueue(b);
  t1.join();
  t2.join();
  // Which taker gets which element is not fixed, so the results are compared as a set.
  EXPECT_EQ(std::set<int*>(results, results + 2), (std::set<int*>{a, b}));
}

// On an empty deque at(0) waits like a take, but leaves the element in place.
TEST_F(Deque, AtWaitsForTheFirstElementAndKeepsIt) {
  int* got = nullptr;
  std::thread looker([&] { got = deque_.at(0); });
  EXPECT_TRUE(WaitForTakers("at", 1));
  int* a = &a_;
  deque_.enqueue(a);
  looker.join();
  EXPECT_EQ(got, a);
  EXPECT_EQ(deque_.size(), 1u);
  EXPECT_NE(Log().find("bdeque [Bulk queue01] at out."), std::string::npos);
}

TEST_F(Deque, AtPastTheEndFailsWithNull) {
  int* a = &a_;
  deque_.enqueue(a);
  // With one element present, position 1 gives null at once instead of waiting for a second put.
  EXPECT_EQ(deque_.at(1), nullptr);
  EXPECT_EQ(deque_.size(), 1u);
  std::string log = Log();
  auto at = log.find("nsdk_blocking_deque::at()");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(log.find(" pos=1\n", at), std::string::npos);
  // The search starts at the line break before the message, because the severity stands earlier in
  // the same record.
  EXPECT_NE(log.find(",error,", log.rfind('\n', at)), std::string::npos);
  EXPECT_EQ(deque_.dequeue(), a);
}

TEST(PlainQueue, EmptyGivesNullAndOneElementComesOutBothWays) {
  nsdk::bdeque::queue<int*> q("PrintWait_1");
  EXPECT_EQ(q.name, "PrintWait_1");
  // This queue does not wait: an empty one gives null from either end.
  EXPECT_EQ(q.dequeue(), nullptr);
  EXPECT_EQ(q.dequeue_back(), nullptr);
  EXPECT_TRUE(q.elements.empty());
  int v = 0;
  // Elements go straight into the public container, so only the two ways of taking are tested.
  q.elements.push_back(&v);
  EXPECT_EQ(q.dequeue_back(), &v);
  EXPECT_TRUE(q.elements.empty());
  q.elements.push_back(&v);
  EXPECT_EQ(q.dequeue(), &v);
  EXPECT_TRUE(q.elements.empty());
}

TEST(MessageQueue, FrontPeeksAndWaitTimesOutThroughTheClock) {
  nsdk::bqueue::blocking_queue<int> q;
  // Speeds up the clock so that the timeout on the empty queue need not take a real second. The
  // scale does not belong to q, so it is set back before going on.
  nsdk::clk::SetScale(1000.0);
  EXPECT_FALSE(q.wait_avalable(1000));
  nsdk::clk::SetScale(1.0);
  EXPECT_TRUE(q.enqueue(5));
  EXPECT_TRUE(q.enqueue(6));
  EXPECT_TRUE(q.wait_avalable(1000));
  // A timeout of zero still reports true when something is there.
  EXPECT_TRUE(q.wait_avalable(0));
  EXPECT_EQ(q.front(), 5);
  // front left the 5 in place, so the count is still two.
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.dequeue(), 5);
  EXPECT_EQ(q.dequeue(), 6);
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
