// Splitting a connection's byte stream into frames, whatever the reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "nsdk_ipc.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

using nsdk::ipc::FrameReassembler;
using qx770::test::Bytes;
using qx770::test::EncodeFrame;
using qx770::test::PatternBody;

struct Got {
  unsigned short cmd;
  Bytes body;
  // Compares command and body, so whole lists of frames can be compared in one check.
  bool operator==(const Got&) const = default;
};

struct Stream {
  Bytes bytes;
  std::vector<Got> frames;
};

// Builds the encoded bytes together with the frames expected from them. The command counts up from
// 2 and also goes into the body pattern, so frames that are swapped or mixed show up even when
// their lengths are equal.
Stream MakeStream(const std::vector<std::size_t>& lengths) {
  Stream s;
  unsigned short cmd = 0x0002;
  for (std::size_t len : lengths) {
    Bytes body = PatternBody(len, cmd);
    Bytes f = EncodeFrame(0x1234, cmd, body);
    s.bytes.insert(s.bytes.end(), f.begin(), f.end());
    s.frames.push_back({cmd, body});
    ++cmd;
  }
  return s;
}

// Feeds the stream in chunks ending at the given offsets (and at its end).
std::vector<Got> Feed(FrameReassembler& r, const Bytes& bytes, const std::vector<std::size_t>& cuts) {
  std::vector<Got> got;
  auto onFrame = [&](const nsdk::ipc::header_& h, const unsigned char* body, std::unique_ptr<unsigned char[]>&) {
    // Copies the body so that the result does not depend on the reassembler's memory after the
    // callback.
    got.push_back({h.cmd, Bytes(body, body + h.len)});
  };
  std::size_t pos = 0;
  std::vector<std::size_t> ends = cuts;
  // The end of the stream is the last stop, so an empty list of cuts feeds everything in one go.
  ends.push_back(bytes.size());
  for (std::size_t end : ends) {
    while (pos < end) {
      // A chunk larger than the room goes in over several commits. Room and write position are
      // asked for again each time because a commit can change both. Room must never be zero here,
      // or the loop would not advance.
      std::size_t n = std::min(end - pos, r.room());
      std::copy(bytes.begin() + static_cast<long>(pos), bytes.begin() + static_cast<long>(pos + n), r.writePtr());
      r.commit(n, onFrame);
      pos += n;
    }
  }
  return got;
}

struct Case {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::size_t> lengths;
};

class Reassembly : public ::testing::TestWithParam<Case> {};

TEST_P(Reassembly, EveryCutGivesTheSameFrames) {
  Stream s = MakeStream(GetParam().lengths);
  std::vector<std::size_t> cuts;
  // Each cut feeds the whole stream again, so trying them all is kept to short streams. The 328
  // bytes of "small" are cut at each position, while the 65543 bytes of "largest_announced" get 95
  // cuts.
  if (s.bytes.size() <= 2000) {
    for (std::size_t c = 1; c < s.bytes.size(); ++c) cuts.push_back(c);
  } else {
    // Around every frame boundary, and spread through the bodies.
    for (std::size_t c = 1; c < 20; ++c) cuts.push_back(c);
    for (std::size_t c = 20; c < s.bytes.size(); c += 997) cuts.push_back(c);
    for (std::size_t c = s.bytes.size() - 10; c < s.bytes.size(); ++c) cuts.push_back(c);
  }
  for (std::size_t cut : cuts) {
    // A fresh one for each cut, so nothing left from the previous cut can hide or cause an error.
    FrameReassembler r;
    ASSERT_EQ(Feed(r, s.bytes, {cut}), s.frames) << "cut at " << cut;
    // Nothing may remain once the last frame is complete.
    EXPECT_EQ(r.held(), 0u);
  }
}

TEST_P(Reassembly, OneByteAtATimeAndAllAtOnce) {
  Stream s = MakeStream(GetParam().lengths);
  FrameReassembler whole;
  EXPECT_EQ(Feed(whole, s.bytes, {}), s.frames);
  std::vector<std::size_t> everyByte;
  // Cuts at each position make every commit a single byte, so headers arrive in pieces too.
  for (std::size_t c = 1; c < s.bytes.size(); ++c) everyByte.push_back(c);
  FrameReassembler bytewise;
  EXPECT_EQ(Feed(bytewise, s.bytes, everyByte), s.frames);
}

INSTANTIATE_TEST_SUITE_P(Streams, Reassembly,
                         ::testing::Values(Case{"small", {4, 0, 300}}, Case{"empties", {0, 0, 0, 1, 0}},
                                           Case{"largest_sent", {nsdk::ipc::kMaxBodySize, 3}},
                                           Case{"largest_announced", {65535}},
                                           Case{"many_small", std::vector<std::size_t>(500, 12)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReassemblyState, APartialFrameWaitsForItsRest) {
  Stream s = MakeStream({10});
  FrameReassembler r;
  std::vector<Got> got = Feed(r, Bytes(s.bytes.begin(), s.bytes.begin() + 5), {});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.held(), 5u);
  // The header has 8 bytes and 5 are here, so 3 are missing; the body length is not known until
  // they arrive.
  EXPECT_EQ(r.missing(), 3u);
  got = Feed(r, Bytes(s.bytes.begin() + 5, s.bytes.begin() + 12), {});
  EXPECT_TRUE(got.empty());
  // 12 bytes are in, the header and 4 of the 10 body bytes, which leaves 6.
  EXPECT_EQ(r.missing(), 6u);
  got = Feed(r, Bytes(s.bytes.begin() + 12, s.bytes.end()), {});
  EXPECT_EQ(got, s.frames);
  // With the frame delivered, the next thing missing is a whole new header.
  EXPECT_EQ(r.missing(), 8u);
}

TEST(ReassemblyState, ThereIsAlwaysRoomForTheRestOfTheLargestFrame) {
  // A frame just short of complete plus the largest possible frame behind it.
  Stream s = MakeStream({65535, 65535});
  FrameReassembler r;
  // A frame is 65543 bytes long, so the first cut stops one byte short of frame one. The next
  // chunk brings that byte and all but the last byte of frame two.
  EXPECT_EQ(Feed(r, s.bytes, {65542, 65543 + 65542}), s.frames);
}

TEST(ReassemblyState, ALargeBodyInChunksIsReadIntoABlockOfItsOwn) {
  Stream s = MakeStream({3, 10000, 5});
  FrameReassembler r;
  std::vector<Got> got;
  std::vector<bool> ownBlock;
  auto onFrame = [&](const nsdk::ipc::header_& h, const unsigned char* body, std::unique_ptr<unsigned char[]>& block) {
    // Must be noted before the move below, which empties block.
    ownBlock.push_back(static_cast<bool>(block));
    // Taking the block does not move its memory, so body can still be read while taken owns it.
    std::unique_ptr<unsigned char[]> taken = std::move(block);
    got.push_back({h.cmd, Bytes(body, body + h.len)});
  };
  std::size_t cut = 8 + 3 + 8 + 100;  // the first frame and the start of the large one
  std::copy(s.bytes.begin(), s.bytes.begin() + static_cast<long>(cut), r.writePtr());
  r.commit(cut, onFrame);
  // Stopping at the end of this body keeps bytes of the following frame out of its block.
  EXPECT_EQ(r.room(), 10000u - 100u);  // only the rest of that body is read next
  // The first frame is already delivered, so its 11 bytes no longer count: 119 - 11 = 108.
  EXPECT_EQ(r.held(), 8u + 100u);
  std::size_t pos = cut;
  while (pos < s.bytes.size()) {
    // Steps of at most 3000 bring the remaining 9900 bytes in as 3000, 3000, 3000 and 900; the
    // last frame's 13 bytes follow in a read of their own.
    std::size_t n = std::min<std::size_t>(s.bytes.size() - pos, std::min<std::size_t>(r.room(), 3000));
    std::copy(s.bytes.begin() + static_cast<long>(pos), s.bytes.begin() + static_cast<long>(pos + n), r.writePtr());
    r.commit(n, onFrame);
    pos += n;
  }
  EXPECT_EQ(got, s.frames);
  // The bodies of 3 and 5 bytes come without a block to take.
  EXPECT_EQ(ownBlock, (std::vector<bool>{false, true, false}));
}

// Here the large bodies arrive complete in one commit with small frames between them. The callback
// may still take a buffer for each large one, and the frames behind it must come out unharmed.
TEST(ReassemblyState, ALargeFrameReadWholeKeepsItsBuffer) {
  Stream s = MakeStream({5, 20000, 7, 4096});
  FrameReassembler r;
  std::vector<Got> got;
  std::vector<bool> ownBlock;
  std::vector<std::unique_ptr<unsigned char[]>> kept;
  auto onFrame = [&](const nsdk::ipc::header_& h, const unsigned char* body, std::unique_ptr<unsigned char[]>& block) {
    ownBlock.push_back(static_cast<bool>(block));
    if (block) kept.push_back(std::move(block));  // the body stays valid in it
    got.push_back({h.cmd, Bytes(body, body + h.len)});
  };
  std::copy(s.bytes.begin(), s.bytes.end(), r.writePtr());
  r.commit(s.bytes.size(), onFrame);
  EXPECT_EQ(got, s.frames);
  // Bodies of 20000 and 4096 bytes are handed over with a block, those of 5 and 7 are not.
  EXPECT_EQ(ownBlock, (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(r.held(), 0u);
  // The new work buffer goes on as before.
  Stream t = MakeStream({3});
  std::copy(t.bytes.begin(), t.bytes.end(), r.writePtr());
  got.clear();
  r.commit(t.bytes.size(), onFrame);
  EXPECT_EQ(got, t.frames);
}

TEST(MessageCodes, CatalogueNamesAndPrinterBits) {
  // Pins the size of the catalogue, so adding or removing a code means changing this number too.
  EXPECT_EQ(nsdk::ipc::kMessageCodeCount, 166);
  struct Row {
    unsigned short code;
    const char* name;
  };
  for (const Row& row : {Row{0x0002, "MCD_MAIN_RQ_PRNOPEN"}, Row{0x4028, "MCD_MAIN_RS_PRNMANUCHNG"},
                         Row{0x8028, "MCD_USB_NT_BUZZERCONTROL"}, Row{0x1003, "MCD_JOB_RQ_PRNREQ"},
                         Row{0x5003, "MCD_JOB_RS_PRMREQ"}, Row{0x900A, "MCD_JOB_NT_MISMATCTH"},
                         Row{0x2026, "MCD_USB_RQ_CLEANINGCUTPOS"}, Row{0x6026, "MCD_USB_RS_CLEANINGCUTPOS"},
                         Row{0xA02C, "MCD_USB_NT_STARTDRYMODE"}, Row{0xB004, "MCD_PD_NT_DRIVERCHK"},
                         Row{0x1F03, "MCD_JOB_RQ_PRNREQ"}}) {
    // Bits 8 to 11 hold the printer number less one. 0x1F03 is therefore the code 0x1003 for
    // printer 16 and has to give the same name.
    ASSERT_NE(nsdk::ipc::MessageCodeName(row.code), nullptr) << std::hex << row.code;
    EXPECT_STREQ(nsdk::ipc::MessageCodeName(row.code), row.name);
  }
  // Codes outside the catalogue give null, not a placeholder text.
  EXPECT_EQ(nsdk::ipc::MessageCodeName(0x0001), nullptr);
  EXPECT_EQ(nsdk::ipc::MessageCodeName(0x00FF), nullptr);
  EXPECT_EQ(nsdk::ipc::CodeForPrinter(MCD_JOB_RQ_PRNREQ, 1), 0x1003);
  EXPECT_EQ(nsdk::ipc::CodeForPrinter(MCD_JOB_RQ_PRNREQ, 16), 0x1F03);
  EXPECT_EQ(nsdk::ipc::PrinterOfCode(0x1F03), 16u);
  // The mask removes the printer bits, here A for printer 11, so a reply can be compared with its
  // plain code.
  EXPECT_EQ(0x6A03 & MCD_MASK, MCD_USB_RS_SETDATE);
  // A reply is its request's code with bit 14 set.
  EXPECT_EQ(MCD_MAIN_RQ_PRNOPEN | 0x4000, MCD_MAIN_RS_PRNOPEN);
  // 0x2026 with bit 14 set is 0x6026, the two codes named in the table above.
  EXPECT_EQ(MCD_USB_RQ_CLEANINGCUTPOS | 0x4000, MCD_USB_RS_CLEANINGCUTPOS);
}

}  // namespace
