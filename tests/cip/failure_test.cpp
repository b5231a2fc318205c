// Bad input and refused memory: every run ends with a clear status and false,
// never with a crash, a hang or a leak.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cip_test_support.h"
#include "temp_root.h"

using namespace cip;
using namespace cip_test;

namespace QX770_UNITY_ID {

// One sweep row. The target size applies to the turned image, since the test turns first and
// scales second.
struct SweepCase {
  Form form;
  long angle;
  Method method;
  unsigned long to_width, to_height;
};

// googletest prints parameters through this operator; without it a failing row would show up as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const SweepCase& c) {
  return os << form_name(c.form) << " @" << c.angle << " method " << static_cast<int>(c.method) << " -> "
            << c.to_width << "x" << c.to_height;
}

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {};

// Refuses the n-th allocation for every n a whole run needs: the run either
// still gives the reference image or stops with an error status, and clear()
// gives every block back.
TEST_P(AllocationSweep, EveryRefusalEndsCleanly) {
  const SweepCase c = GetParam();
  const Image in = random_image(c.form, 23, 19, 3);
  // The reference follows the order of the chain: turn first, then scale the turned image to the
  // target size.
  Image ref = rotate_reference(in, c.angle);
  if (c.method == Method::nearest) ref = nn_reference(ref, c.to_width, c.to_height);
  if (c.method == Method::bspline) ref = bspline_reference(ref, c.to_width, c.to_height);
  // An unrestricted run counts the allocations. Taking the difference leaves out those the manager
  // made while it was being built.
  TestManager probe;
  const long before = probe.memory().allocations();
  // This has to be an ASSERT: a run that stopped early would give too small a count and shorten
  // the sweep unnoticed.
  ASSERT_TRUE(run_chain(probe, in, c.angle, c.method, c.to_width, c.to_height).completed);
  const long needed = probe.memory().allocations() - before;
  ASSERT_GT(needed, 3);
  RecordProperty("allocations", static_cast<int>(needed));
  for (long n = 0; n <= needed; ++n) {
    // Each round gets a new manager, so no status or block from the previous refusal can influence
    // this one.
    TestManager m;
    // The baseline is read before the limit is set and includes what the manager itself holds.
    const std::size_t baseline = m.memory().live();
    m.memory().fail_after(n);
    const ChainResult r = run_chain(m, in, c.angle, c.method, c.to_width, c.to_height);
    if (r.completed) {
      // Completing under a refusal is allowed, but then the pixels must be exact; a silently
      // damaged image fails here.
      EXPECT_TRUE(r.data == ref.data) << "refusal after " << n;
    } else {
      // Only the error bit is tested, so the sweep does not fix which error a refusal leads to.
      EXPECT_NE(r.status & CIP_ERROR, 0u) << "refusal after " << n << " gave no error status";
    }
    m.memory().fail_after(-1);
    EXPECT_EQ(m.memory().live(), baseline) << "refusal after " << n;
  }
}

// The 23x19 source becomes 19x23 after a quarter turn. The rows then widen and flatten (30x11),
// narrow and stretch (11x30), enlarge both ways (40x38) and shrink both ways (9x9); the last goes
// from 23x19 to 50x7 without a turn.
INSTANTIATE_TEST_SUITE_P(Chains, AllocationSweep,
                         ::testing::Values(SweepCase{Form::rgb8, 90, Method::nearest, 30, 11},
                                           SweepCase{Form::rgb8, 270, Method::bspline, 11, 30},
                                           SweepCase{Form::gray8, 180, Method::nearest, 40, 38},
                                           SweepCase{Form::bit1, 90, Method::nearest, 9, 9},
                                           SweepCase{Form::rgb16, 0, Method::bspline, 50, 7}));

// There is no target size here because the test passes 20 by 12 for every row.
struct TruncatedCase {
  Form form;
  long angle;
  Method method;
};

std::ostream& operator<<(std::ostream& os, const TruncatedCase& c) {
  return os << form_name(c.form) << " @" << c.angle << " method " << static_cast<int>(c.method);
}

class TruncatedInput : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedInput, ShortRasterIsAnInvalidDataError) {
  const TruncatedCase c = GetParam();
  const Image in = random_image(c.form, 31, 17, 11);
  // One manager serves all three lengths, so each failed run must give its blocks back before the
  // next one starts.
  TestManager m;
  const std::size_t baseline = m.memory().live();
  // For rgb8 a line is 31 * 3 = 93 bytes and the raster 1581, so the runs get 1580, 1488 and 791
  // bytes.
  for (long missing : {1L, static_cast<long>(in.line_bytes()), static_cast<long>(in.data.size() / 2)}) {
    const ChainResult r = run_chain(m, in, c.angle, c.method, 20, 12, static_cast<long>(in.data.size()) - missing);
    EXPECT_FALSE(r.completed);
    // The code is compared exactly: a short raster counts as bad data, not as an I/O error.
    EXPECT_EQ(r.status, CIP_ERROR_INVALID_DATA) << "missing " << missing << ": " << r.message;
    EXPECT_EQ(m.memory().live(), baseline);
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, TruncatedInput,
                         ::testing::Values(TruncatedCase{Form::rgb8, 0, Method::none},
                                           TruncatedCase{Form::rgb8, 90, Method::none},
                                           TruncatedCase{Form::rgb8, 180, Method::nearest},
                                           TruncatedCase{Form::rgb8, 270, Method::bspline},
                                           TruncatedCase{Form::gray8, 0, Method::bspline},
                                           TruncatedCase{Form::bit1, 90, Method::nearest}));

TEST(FileStorage, OpensRegularFilesOnlyAndNeverBlocks) {
  qx770::test::TempRoot root;
  const std::string dir = root.root() + "/folder";
  const std::string fifo = root.root() + "/pipe";
  const std::string empty = root.root() + "/empty";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  { const int fd = ::open(empty.c_str(), O_CREAT | O_WRONLY, 0644); ASSERT_GE(fd, 0); ::close(fd); }
  // Opening a pipe for reading normally waits for a writer, so a blocking open would hang here. A
  // directory can be opened read-only on POSIX systems, so a successful open alone does not prove
  // a regular file.
  const std::string refused[] = {dir, fifo, root.root() + "/missing"};
  for (const auto& path : refused) {
    // The status record keeps its first error, so a shared manager would still show the error of
    // the previous path.
    TestManager m;
    EXPECT_EQ(CIP_FileInputStorage::create(m, path.c_str()), nullptr) << path;
    EXPECT_EQ(m.status().ext_code(), CIP_ERROR_IO_ERROR) << path;
    EXPECT_STREQ(m.status().message(), "CIP_PosixLowLevelFile::open()");
  }
  TestManager m;
  CIP_FileInputStorage* s = CIP_FileInputStorage::create(m, empty.c_str());
  ASSERT_NE(s, nullptr);
  // An empty file is accepted as a storage that is already at its end.
  EXPECT_TRUE(s->is_eos());
  s->destroy();
}

TEST(FileStorage, DescriptorZeroIsADescriptorAndBorrowedOnesStayOpen) {
  TestManager m;
  CIP_FileInputStorage* s = CIP_FileInputStorage::create(m, 0, false);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->closed());
  s->destroy();
  // F_GETFD fails on a closed descriptor, so this shows that destroy() left the borrowed one open.
  EXPECT_NE(::fcntl(0, F_GETFD), -1);
  EXPECT_EQ(CIP_FileInputStorage::create(m, -1, false), nullptr);
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_INVALID_PARAM);
}

TEST(FileStorage, ReadsAFileThroughAChain) {
  qx770::test::TempRoot root;
  const Image in = random_image(Form::rgb8, 17, 9, 4);
  const std::string path = root.root() + "/image.raw";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, in.data.data(), in.data.size()), static_cast<ssize_t>(in.data.size()));
    ::close(fd);
  }
  TestManager m;
  const std::size_t baseline = m.memory().live();
  // The header is built after the baseline and is still alive at the last check, so it may not
  // hold a live block itself.
  CIP_Header h(m);
  h.width = 17;
  h.height = 9;
  h.bits = 8;
  h.channels = 3;
  CIP_InputStorage* s = CIP_FileInputStorage::create(m, path.c_str());
  ASSERT_NE(s, nullptr);
  CIP_Engine* e = CIP_Rotate90(m).engine(CIP_ReadStorage(m).engine(s, h, 0, 0, 1), 90);
  ASSERT_NE(e, nullptr);
  std::vector<unsigned char> out(in.data.size());
  unsigned long written = 0;
  // The turned image is 9 by 17 with 3 channels, again 459 bytes, so a buffer of the input's size
  // fits exactly.
  CIP_Engine* w = CIP_WriteMemory(m).engine(e, out.data(), out.size(), &written);
  ASSERT_NE(w, nullptr);
  // execute() returns false at the end and on failure alike; the byte count and the comparison
  // below tell the two apart.
  while (w->execute()) {
  }
  EXPECT_EQ(written, out.size());
  EXPECT_TRUE(out == rotate_reference(in, 90).data);
  // The caller ends the storage itself, while the engines are left to clear().
  s->destroy();
  EXPECT_TRUE(m.clear());
  EXPECT_EQ(m.memory().live(), baseline);
}

}  // namespace

namespace QX770_UNITY_ID {

TEST(FileStorage, WidePathsAreConvertedWithinTheNameLimit) {
  qx770::test::TempRoot root;
  const std::string path = root.root() + "/wide.raw";
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
  }
  // Widening byte by byte is correct only while the temporary path is plain ASCII.
  const std::wstring wide(path.begin(), path.end());
  TestManager m;
  CIP_WFileInputStorage* s = CIP_WFileInputStorage::create(m, wide.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size(), 3);
  EXPECT_EQ(s->get(), 'a');
  s->destroy();
  // On Linux a path may take 4096 bytes including the closing zero, so 4096 characters are one too
  // many.
  const std::wstring too_long(4096, L'a');
  EXPECT_EQ(CIP_WFileInputStorage::create(m, too_long.c_str()), nullptr);
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_IO_ERROR);
}

TEST(Writer, AThrowingCallbackStopsTheWriterWithAnIoError) {
  // The thrown value is an int, so a handler for std::exception would miss it.
  auto thrower = [](void*) -> bool { throw 42; };
  TestManager m;
  const Image in = random_image(Form::gray8, 8, 2, 1);
  CIP_Header h(m);
  h.width = 8;
  h.height = 2;
  h.bits = 8;
  h.channels = 1;
  CIP_InputStorage* s = CIP_ByteArrayInputStorage::create(m, in.data.data(), 16);
  unsigned char area[8];
  CIP_Engine* w = CIP_WriteMemory(m).engine(CIP_ReadStorage(m).engine(s, h, 0, 0, 1), area, 8, nullptr,
                                            CIP_CallbackFunction(+thrower), nullptr);
  ASSERT_NE(w, nullptr);
  // The first line fills the 8-byte area exactly. The second needs room, which brings in the
  // callback, and its exception must come out as false plus a status.
  EXPECT_TRUE(w->execute());
  EXPECT_FALSE(w->execute());
  EXPECT_EQ(m.status().ext_code(), CIP_ERROR_IO_ERROR);
  s->destroy();
}

}  // namespace
