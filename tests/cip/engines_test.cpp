// Engine families, factories and the teardown of chains.
#include <gtest/gtest.h>

#include <cstring>

#include "cip_test_support.h"

using namespace cip;
using namespace cip_test;

namespace QX770_UNITY_ID {

// Returns the header it was given, so it can be filled in within a factory call.
CIP_Header& rgb(CIP_Header& h, unsigned long w, unsigned long v) {
  h.width = w;
  h.height = v;
  h.bits = 8;
  h.channels = 3;
  return h;
}

TEST(Engines, BranchFeedsEveryReaderTheWholeImage) {
  TestManager m;
  const std::size_t baseline = m.memory().live();
  const Image in = random_image(Form::rgb8, 9, 7, 2);
  CIP_Header h(m);
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data.data(), static_cast<long>(in.data.size()));
  CIP_Engine* read = CIP_ReadStorage(m).engine(s, rgb(h, 9, 7), 0, 0, 1);
  ASSERT_NE(read, nullptr);
  std::vector<unsigned char> a(in.data.size()), b(in.data.size());
  CIP_Engine *wa = nullptr, *wb = nullptr;
  {
    // The inner scope ends the vector's life before the live block count is compared at the end.
    CIP_Vector<CIP_Engine*> branches = read->branch(2);
    ASSERT_EQ(branches.size(), 2u);
    wa = CIP_WriteMemory(m).engine(branches[0], a.data(), a.size(), nullptr);
    wb = CIP_WriteMemory(m).engine(branches[1], b.data(), b.size(), nullptr);
  }
  ASSERT_NE(wa, nullptr);
  ASSERT_NE(wb, nullptr);
  // The first writer is drained completely before the second one starts, so the reading engine has
  // to keep serving the other branch after this one has finished.
  while (wa->execute()) {
  }
  while (wb->execute()) {  // the reading engine still serves the second reader
  }
  EXPECT_TRUE(a == in.data);
  EXPECT_TRUE(b == in.data);
  s->destroy();
  m.clear();
  EXPECT_EQ(m.memory().live(), baseline);
}

TEST(Engines, ADestinationGivesOutReadersOnce) {
  TestManager m;
  const std::size_t baseline = m.memory().live();
  CIP_STBlockDstBuffer* d = CIP_STBlockDstBuffer::create(m, 100);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->block_bytes(10));
  // Asking for zero readers yields an empty vector and records an error, yet does not use up the
  // single chance to create readers: the request for two below still succeeds.
  EXPECT_EQ(d->create_src_buffer(d, 0).size(), 0u);
  // Matches the exact source line at which the error is raised, so moving that code means updating
  // this number.
  EXPECT_EQ(m.status().file_line(), 83u);
  // Needed before the next check, since the manager holds on to the first error it records.
  m.clear_status();
  {
    CIP_Vector<CIP_SrcBuffer*> two = d->create_src_buffer(d, 2);
    ASSERT_EQ(two.size(), 2u);
    // The two readers above already exist, so even a request for one more is refused.
    EXPECT_EQ(d->create_src_buffer(d), nullptr);
    EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_OPERATION);
    EXPECT_EQ(m.status().file_line(), 48u);
    // These readers were never handed to an engine, so the test destroys them itself.
    for (auto* r : two) r->destroy();
  }
  d->destroy();
  EXPECT_EQ(m.memory().live(), baseline);
}

TEST(Engines, FactoriesRefuseAMissingPreviousEngine) {
  TestManager m;
  const std::size_t baseline = m.memory().live();
  EXPECT_EQ(CIP_Rotate90(m).engine(nullptr, 90), nullptr);
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
  EXPECT_STREQ(m.status().message(), "CIP_Rotate90::engine()");
  EXPECT_EQ(m.engine_count(), 0u);
  m.clear();
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and could not share one list.
  for (auto* f : {+[](TestManager& t) { return CIP_ScaleNN(t).engine(nullptr, 3ul, 3ul); },
                  +[](TestManager& t) { return CIP_ScaleBS(t).engine(nullptr, 3ul, 3ul); },
                  +[](TestManager& t) { return CIP_WriteMemory(t).engine(nullptr, nullptr, 0, nullptr); }}) {
    EXPECT_EQ(f(m), nullptr);
    EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
    // Resets the status so that the next factory's error is its own and not left over from this
    // one.
    m.clear();
  }
  EXPECT_EQ(m.memory().live(), baseline);
}

TEST(Engines, NothingIsBuiltWhileAnErrorIsRecorded) {
  TestManager m;
  const Image in = random_image(Form::rgb8, 4, 4, 2);
  CIP_Header h(m);
  m.status(CIP_ERROR_IO_ERROR, "earlier failure");
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data.data(), static_cast<long>(in.data.size()));
  // rgb() fills h even though the factory refuses, which is why the later call can pass h as it
  // stands.
  EXPECT_EQ(CIP_ReadStorage(m).engine(s, rgb(h, 4, 4), 0, 0, 1), nullptr);
  EXPECT_STREQ(m.status().message(), "earlier failure");
  m.clear_status();
  // The same storage works once the error is cleared, so the refusal came from the recorded status
  // and not from the input.
  EXPECT_NE(CIP_ReadStorage(m).engine(s, h, 0, 0, 1), nullptr);
  s->destroy();
}

TEST(Engines, FillWithoutAWriterIsFalseAndSilent) {
  TestManager m;
  CIP_DstBuffer* d = m.dst_buffer();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(m.fill(d));
  EXPECT_EQ(m.status().ext_code(), CIP_SUCCESS);
  d->destroy();
}

// Minimal concrete engine for trying initiate() with several inputs; no data is ever pulled
// through it.
class Sink : public CIP_MultiInputAnalyzeEngine {
 public:
  using CIP_MultiInputAnalyzeEngine::CIP_MultiInputAnalyzeEngine;
  bool execute() override { return false; }
};

TEST(Engines, SeveralInputsNeedOneHeaderPerSource) {
  TestManager m;
  const std::size_t baseline = m.memory().live();
  const Image in = random_image(Form::rgb8, 4, 4, 2);
  CIP_Header h(m);
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data.data(), static_cast<long>(in.data.size()));
  CIP_Engine* read = CIP_ReadStorage(m).engine(s, rgb(h, 4, 4), 0, 0, 1);
  ASSERT_NE(read, nullptr);
  {
    CIP_Vector<CIP_SrcBuffer*> srcs = dynamic_cast<CIP_BufferOutputEngine*>(read)->destination()->src_buffer(2);
    ASSERT_EQ(srcs.size(), 2u);
    CIP_Vector<const CIP_Header*> headers(m);
    headers.push_back(read->header());
    Sink* sink = m.make<Sink>(m);
    ASSERT_NE(sink, nullptr);
    // One header against two sources must be refused without taking the sources, as src_size() of
    // 0 shows. The same two sources are then passed to the second sink.
    EXPECT_FALSE(sink->initiate(headers, srcs));
    EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
    EXPECT_EQ(sink->src_size(), 0u);
    // This sink was not added to the manager, so the test has to destroy it.
    sink->destroy();
    m.clear_status();
    headers.push_back(read->header());
    sink = m.make<Sink>(m);
    ASSERT_TRUE(sink->initiate(headers, srcs));
    // Set by hand because no factory builds this engine. After the add() below, the sink is left
    // to m.clear(), and the final live count confirms that it is released.
    sink->initiated = true;
    EXPECT_EQ(sink->src_size(), 2u);
    EXPECT_EQ(sink->src_hdr(1)->width, 4u);
    ASSERT_EQ(m.add(sink, nullptr), sink);
  }
  s->destroy();
  m.clear();
  EXPECT_EQ(m.memory().live(), baseline);
}

TEST(Engines, ConsumerHasNoOutput) {
  TestManager m;
  const Image in = random_image(Form::rgb8, 4, 4, 2);
  CIP_Header h(m);
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data.data(), static_cast<long>(in.data.size()));
  std::vector<unsigned char> out(in.data.size());
  CIP_Engine* w =
      CIP_WriteMemory(m).engine(CIP_ReadStorage(m).engine(s, rgb(h, 4, 4), 0, 0, 1), out.data(), out.size(), nullptr);
  ASSERT_NE(w, nullptr);
  // A writer ends the chain, so asking for its header returns null and records an error as well.
  EXPECT_EQ(w->header(), nullptr);
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_OPERATION);
  EXPECT_STREQ(m.status().message(), "CIP_NoOutputEngine::header()");
  s->destroy();
}

}  // namespace
