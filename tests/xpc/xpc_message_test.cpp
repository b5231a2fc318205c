// Dictionaries, the frame's wire form, service names and requirements.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "xpc/xpc.h"

namespace QX770_UNITY_ID {

using Bytes = std::vector<unsigned char>;

// Checks the message layer from both ends: what a Dictionary accepts, and how EncodeFrame and
// DecodeFrame map it to bytes, with service names and requirements as separate tables. RawFrame
// and this little-endian writer build the expected or deliberately broken bytes without using the
// encoder, so an error shared by encoder and decoder cannot hide. The table tests run each input
// with fresh outputs and name it on failure.
void Le(Bytes* b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The rest of a frame (after the length word), built by hand.
struct RawFrame {
  Bytes b;
  // Writes the 11-byte header: kind, 8-byte id, 2-byte entry count. The count is taken as given
  // and not derived from the entries added, so a case can claim 2 and supply 1.
  RawFrame(std::uint8_t kind, std::uint64_t id, std::uint16_t count) {
    b.push_back(kind);
    Le(&b, id, 8);
    Le(&b, count, 2);
  }
  // Appends tag 1, a 2-byte key length, the key, a 4-byte value length and the value. Nothing is
  // validated, which lets cases carry NULs and repeated keys. Str("a", "xy") adds 1 + 2 + 1 + 4 +
  // 2 = 10 bytes.
  RawFrame& Str(const std::string& key, const std::string& value) {
    b.push_back(1);
    Le(&b, key.size(), 2);
    b.insert(b.end(), key.begin(), key.end());
    Le(&b, value.size(), 4);
    b.insert(b.end(), value.begin(), value.end());
    return *this;
  }
  // Tag 2 has no value length, as the value is always 8 bytes.
  RawFrame& U64(const std::string& key, std::uint64_t value) {
    b.push_back(2);
    Le(&b, key.size(), 2);
    b.insert(b.end(), key.begin(), key.end());
    Le(&b, value, 8);
    return *this;
  }
  // Adds bytes that the entry count does not cover.
  RawFrame& Raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

TEST(XpcDictionary, ValuesByTypeAndLimits) {
  xpc::Dictionary d;
  EXPECT_TRUE(d.SetString("s", "text"));
  EXPECT_TRUE(d.SetU64("n", 42));
  EXPECT_STREQ(d.GetString("s"), "text");
  EXPECT_EQ(d.GetString("n"), nullptr) << "a u64 is not a string";
  EXPECT_EQ(d.GetString("absent"), nullptr);
  std::uint64_t v = 0;
  EXPECT_TRUE(d.GetU64("n", &v));
  EXPECT_EQ(v, 42u);
  EXPECT_FALSE(d.GetU64("s", &v));
  // Keys and strings the wire form cannot carry are refused and nothing is stored.
  EXPECT_FALSE(d.SetString("", "x"));
  // A key may have 255 bytes: 256 is refused here and 255 accepted next.
  EXPECT_FALSE(d.SetString(std::string(256, 'k'), "x"));
  EXPECT_TRUE(d.SetString(std::string(255, 'k'), "x"));
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // at "a" and be accepted.
  EXPECT_FALSE(d.SetString(std::string("a\0b", 3), "x"));
  EXPECT_FALSE(d.SetString("z", std::string("a\0b", 3)));
  EXPECT_FALSE(d.SetString("z", std::string(65536, 'v')));
  EXPECT_TRUE(d.SetString("z", std::string(65535, 'v')));
  // The four are "s", "n", the 255-byte key and "z"; the refused calls added none.
  EXPECT_EQ(d.Count(), 4u);
  // A key set again takes the new type.
  EXPECT_TRUE(d.SetU64("s", 7));
  EXPECT_EQ(d.GetString("s"), nullptr);
}

TEST(XpcFrame, EncodesTheDocumentedLayoutAndDecodesItBack) {
  xpc::Frame f;
  f.kind = xpc::Kind::kReply;
  // Every byte of the id differs, so a wrong byte order cannot pass unnoticed.
  f.id = 0x0102030405060708ull;
  f.dict.SetString("a", "xy");
  f.dict.SetU64("b", 0x1122334455667788ull);
  Bytes bytes;
  ASSERT_TRUE(xpc::EncodeFrame(f, &bytes));
  Bytes rest = RawFrame(2, 0x0102030405060708ull, 2).Str("a", "xy").U64("b", 0x1122334455667788ull).b;
  Bytes want;
  // The length word counts what follows it, not itself: 11 header bytes + 10 for "a" + 12 for "b"
  // = 33.
  Le(&want, rest.size(), 4);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(bytes, want);

  xpc::Frame back;
  std::string reason;
  // DecodeFrame takes the frame without its length word, hence the 4 bytes skipped.
  ASSERT_TRUE(xpc::DecodeFrame(bytes.data() + 4, bytes.size() - 4, &back, &reason)) << reason;
  EXPECT_EQ(back.kind, xpc::Kind::kReply);
  EXPECT_EQ(back.id, f.id);
  EXPECT_STREQ(back.dict.GetString("a"), "xy");
  std::uint64_t v = 0;
  EXPECT_TRUE(back.dict.GetU64("b", &v));
  EXPECT_EQ(v, 0x1122334455667788ull);
}

TEST(XpcFrame, RefusesWhatDoesNotFitOneFrame) {
  xpc::Frame f;
  // Each value is within the dictionary's own limit, so the refusal has to come from EncodeFrame.
  // The frame would need 11 + 65543 + 18 = 65572 bytes.
  f.dict.SetString("a", std::string(65535, 'x'));
  f.dict.SetString("b", std::string(10, 'x'));
  Bytes bytes;
  EXPECT_FALSE(xpc::EncodeFrame(f, &bytes));
}

TEST(XpcFrame, MalformedFramesAreRefused) {
  struct Case {
    const char* name;
    Bytes rest;
  };
  // The count of 1 matches the entry appended by hand below, so the empty key is what is wrong
  // with this frame.
  Bytes emptyKey = RawFrame(1, 1, 1).b;
  emptyKey.push_back(1);
  Le(&emptyKey, 0, 2);
  Le(&emptyKey, 0, 4);
  Bytes longKey = RawFrame(1, 1, 1).b;
  longKey.push_back(2);
  Le(&longKey, 256, 2);
  // All 256 key bytes are present, so the frame is not refused for being cut short.
  longKey.insert(longKey.end(), 256, 'k');
  Le(&longKey, 1, 8);
  Bytes longString = RawFrame(1, 1, 1).b;
  longString.push_back(1);
  Le(&longString, 1, 2);
  longString.push_back('k');
  Le(&longString, 65536, 4);
  // The filler keeps the frame at 19 + 65506 = 65525 bytes, under 65536, so its total size is not
  // the reason for refusal.
  longString.insert(longString.end(), 65536 - 30, 'v');
  Bytes cutString = RawFrame(1, 1, 1).Str("a", "xyz").b;
  // The length still says 3 while two bytes remain.
  cutString.pop_back();
  Bytes badType = RawFrame(1, 1, 1).b;
  // Tags 1 and 2 are the ones RawFrame writes for strings and numbers; 3 stands for neither.
  badType.push_back(3);
  Le(&badType, 1, 2);
  badType.push_back('k');
  const std::vector<Case> cases = {
      {"too short", Bytes(10, 0)},
      {"unknown kind", RawFrame(3, 1, 0).b},
      {"kind zero", RawFrame(0, 1, 0).b},
      {"NUL in a key", RawFrame(1, 1, 1).Str(std::string("a\0", 2), "x").b},
      {"NUL in a string", RawFrame(1, 1, 1).Str("a", std::string("x\0y", 3)).b},
      {"duplicate key", RawFrame(1, 1, 2).Str("a", "x").U64("a", 1).b},
      {"unknown type", badType},
      {"empty key", emptyKey},
      {"key over 255", longKey},
      {"string over 65535", longString},
      {"more entries counted than present", RawFrame(1, 1, 2).Str("a", "x").b},
      {"string past the end", cutString},
      {"trailing bytes", RawFrame(1, 1, 1).Str("a", "x").Raw({0}).b},
      {"over 65536", Bytes(65537, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes& rest = c.rest;
    xpc::Frame f;
    // Declared inside the loop so that a reason left by an earlier case cannot satisfy the check
    // below.
    std::string reason;
    EXPECT_FALSE(xpc::DecodeFrame(rest.data(), rest.size(), &f, &reason));
    EXPECT_FALSE(reason.empty());
  }
  // The smallest valid frame: a request with no entry.
  Bytes empty = RawFrame(1, 9, 0).b;
  xpc::Frame f;
  std::string reason;
  // Eleven bytes, the bare header, are enough, where the ten of the "too short" case are not.
  EXPECT_TRUE(xpc::DecodeFrame(empty.data(), empty.size(), &f, &reason)) << reason;
  EXPECT_EQ(f.id, 9u);
  EXPECT_EQ(f.dict.Count(), 0u);
}

TEST(XpcNames, ServiceNames) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit lies between 100 and 101 characters. Dots are fine inside a name, but "." and
  // ".." are refused as whole names.
  const std::vector<Case> cases = {
      {"com.quorvex.qx770", true}, {"A-z_0.9", true},      {std::string(100, 'a'), true},
      {"", false},                 {std::string(101, 'a'), false}, {"a/b", false},
      {"a b", false},              {".", false},           {"..", false},
      {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(xpc::ValidServiceName(c.name), c.ok) << c.name;
}

TEST(XpcRequirement, Clauses) {
  struct Case {
    std::string text;
    bool ok;
    // Expected numbers of clauses of each sort, compared only when the text parses.
    std::size_t exes, uids;
  };
  // Clauses are split at semicolons, so a trailing or doubled one leaves an empty clause, which is
  // refused. At least one uid is required, paths must be absolute, and 99999999999 exceeds a
  // 32-bit user id.
  const std::vector<Case> cases = {
      {"uid=7", true, 0, 1},
      {"exe=/a;exe=/b;uid=0;uid=501", true, 2, 2},
      {"uid=0;exe=/a", true, 1, 1},
      {"", false, 0, 0},
      // An executable alone does not tell who the peer is.
      {"exe=/usr/bin/x", false, 0, 0},
      {"exe=/a;exe=/b", false, 0, 0},
      {"exe=relative/path", false, 0, 0},
      {"exe=", false, 0, 0},
      {"exe=/a;", false, 0, 0},
      {"exe=/a;;uid=0", false, 0, 0},
      {"exe=/a;uid=x", false, 0, 0},
      {"exe=/a;uid=-1", false, 0, 0},
      {"exe=/a;uid=99999999999", false, 0, 0},
      {"exe=/a;anything", false, 0, 0},
      {" exe=/a", false, 0, 0},
  };
  for (const auto& c : cases) {
    xpc::Requirement r;
    std::string reason;
    EXPECT_EQ(xpc::Requirement::Parse(c.text, &r, &reason), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.exes.size(), c.exes) << c.text;
      EXPECT_EQ(r.uids.size(), c.uids) << c.text;
    } else {
      EXPECT_FALSE(reason.empty()) << c.text;
    }
  }
}

}  // namespace
