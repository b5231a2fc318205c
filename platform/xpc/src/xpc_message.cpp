// Dictionaries, the frame's wire form, service names and peer requirements.
#include <climits>
#include <cstring>

#include "nsdk_names.h"
#include "xpc/xpc.h"

namespace xpc {

namespace {

constexpr std::size_t kMaxKey = 255;
constexpr std::size_t kMaxString = kMaxStringBytes;
constexpr std::uint8_t kTypeString = 1;
constexpr std::uint8_t kTypeU64 = 2;

// SetString, SetU64 and DecodeFrame hold keys to the same rule: 1 to 255 bytes and no NUL.
// Loosening it here alone would let a dictionary hold a key that DecodeFrame then refuses.
bool ValidKey(const std::string& key) {
  return !key.empty() && key.size() <= kMaxKey && key.find('\0') == std::string::npos;
}

// Writes the least significant byte first, so 0x0102 in 2 bytes becomes 02 01. Higher bytes that
// don't fit are dropped silently, so callers bound the value first.
void PutLe(std::vector<unsigned char>* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Starts from the last byte, the most significant one, and shifts it up: 02 01 gives 0x0102. It
// checks no bounds; Reader::Number makes sure the bytes are there.
std::uint64_t GetLe(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Reads frame fields in order, never past the end.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t size) : p_(data), left_(size) {}
  // Comparing n with what is left, before moving the pointer, keeps a huge length from a frame
  // from wrapping round. *out points into the caller's buffer, not to a copy, and a failed call
  // changes nothing.
  bool Take(std::size_t n, const unsigned char** out) {
    if (n > left_) return false;
    *out = p_;
    p_ += n;
    left_ -= n;
    return true;
  }
  bool Number(int bytes, std::uint64_t* v) {
    const unsigned char* p = nullptr;
    if (!Take(static_cast<std::size_t>(bytes), &p)) return false;
    *v = GetLe(p, bytes);
    return true;
  }
  std::size_t left() const { return left_; }

 private:
  const unsigned char* p_;
  std::size_t left_;
};

// Returns false so that a check can set the reason and leave in one statement; a null reason is
// allowed.
bool Fail(std::string* reason, const char* text) {
  if (reason) *reason = text;
  return false;
}

}  // namespace

const char* ErrorName(Error e) {
  switch (e) {
    case Error::kNone: return "none";
    case Error::kInvalid: return "connection invalid";
    case Error::kInterrupted: return "connection interrupted";
  }
  return "unknown";
}

// Replaces whatever the key held before, a number included; a refused call leaves the old entry in
// place. A NUL in the value is refused because GetString hands out a C string, which would end
// there.
bool Dictionary::SetString(const std::string& key, const std::string& value) {
  if (!ValidKey(key) || value.size() > kMaxString || value.find('\0') != std::string::npos) return false;
  Value v;
  v.isString = true;
  v.text = value;
  entries_[key] = std::move(v);
  return true;
}

bool Dictionary::SetU64(const std::string& key, std::uint64_t value) {
  if (!ValidKey(key)) return false;
  Value v;
  v.number = value;
  entries_[key] = std::move(v);
  return true;
}

// A number under the key also gives nullptr. The pointer belongs to the dictionary and must not be
// used after the entry is replaced or the dictionary is gone.
const char* Dictionary::GetString(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.isString) return nullptr;
  return it->second.text.c_str();
}

bool Dictionary::GetU64(const std::string& key, std::uint64_t* out) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.isString) return false;
  if (out) *out = it->second.number;
  return true;
}

// Builds everything after the length field in `rest`, since the 4-byte length in front can be
// written only once the size is known. One number entry under "result" takes 1+2+6+8 = 17 bytes
// after the 11 of kind, id and count, so the length says 28 and the whole frame has 32 bytes.
bool EncodeFrame(const Frame& frame, std::vector<unsigned char>* out) {
  const auto& entries = frame.dict.Entries();
  // The entry count travels in two bytes; a larger one would be cut and no longer match the
  // entries.
  if (entries.size() > 0xFFFF) return false;
  std::vector<unsigned char> rest;
  rest.push_back(static_cast<unsigned char>(frame.kind));
  PutLe(&rest, frame.id, 8);
  PutLe(&rest, entries.size(), 2);
  for (const auto& [key, value] : entries) {
    rest.push_back(value.isString ? kTypeString : kTypeU64);
    PutLe(&rest, key.size(), 2);
    rest.insert(rest.end(), key.begin(), key.end());
    if (value.isString) {
      PutLe(&rest, value.text.size(), 4);
      rest.insert(rest.end(), value.text.begin(), value.text.end());
    } else {
      PutLe(&rest, value.number, 8);
    }
    // Checking after each entry stops the buffer from growing more than one entry past the limit.
    if (rest.size() > kMaxFrameRest) return false;
  }
  // Nothing below returns false, so a failed call leaves *out as it was.
  out->clear();
  PutLe(out, rest.size(), 4);
  out->insert(out->end(), rest.begin(), rest.end());
  return true;
}

// Expects the bytes after the 4-byte length field, as PrintJobProcess passes them. The frame is
// built in a local and moved to *out at the very end, so a refused one leaves *out untouched.
bool DecodeFrame(const unsigned char* data, std::size_t size, Frame* out, std::string* reason) {
  if (size < kMinFrameRest || size > kMaxFrameRest) return Fail(reason, "frame length out of range");
  Reader r(data, size);
  std::uint64_t kind = 0, id = 0, count = 0;
  // These three results go unchecked, so kMinFrameRest must cover the 11 bytes they read.
  r.Number(1, &kind);
  r.Number(8, &id);
  r.Number(2, &count);
  if (kind != static_cast<std::uint8_t>(Kind::kRequest) && kind != static_cast<std::uint8_t>(Kind::kReply))
    return Fail(reason, "unknown message kind");
  Frame f;
  f.kind = static_cast<Kind>(kind);
  f.id = id;
  // The count is only the sender's claim: no memory is reserved from it, and the loop fails at the
  // first entry the bytes don't hold.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t type = 0, keyLen = 0;
    const unsigned char* key = nullptr;
    if (!r.Number(1, &type) || !r.Number(2, &keyLen)) return Fail(reason, "entry past the end of the frame");
    if (type != kTypeString && type != kTypeU64) return Fail(reason, "unknown entry type");
    if (keyLen < 1 || keyLen > kMaxKey) return Fail(reason, "bad key length");
    if (!r.Take(keyLen, &key)) return Fail(reason, "key past the end of the frame");
    std::string k(reinterpret_cast<const char*>(key), keyLen);
    if (k.find('\0') != std::string::npos) return Fail(reason, "NUL in a key");
    // The setters would quietly replace the earlier value, so a repeated key has to be caught
    // before they are called.
    if (f.dict.Has(k)) return Fail(reason, "duplicate key");
    if (type == kTypeString) {
      std::uint64_t len = 0;
      const unsigned char* s = nullptr;
      if (!r.Number(4, &len)) return Fail(reason, "string length past the end of the frame");
      if (len > kMaxString) return Fail(reason, "string too long");
      if (!r.Take(len, &s)) return Fail(reason, "string past the end of the frame");
      std::string v(reinterpret_cast<const char*>(s), len);
      if (v.find('\0') != std::string::npos) return Fail(reason, "NUL in a string");
      // The result can be ignored: the checks above already cover what SetString refuses.
      f.dict.SetString(k, v);
    } else {
      std::uint64_t v = 0;
      if (!r.Number(8, &v)) return Fail(reason, "value past the end of the frame");
      f.dict.SetU64(k, v);
    }
  }
  if (r.left() != 0) return Fail(reason, "trailing bytes after the last entry");
  *out = std::move(f);
  return true;
}

// Without a slash, "." or "..", a name stays one component below the directory in ServicePath,
// which joins it without checking.
bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ServicePath(const std::string& name) { return nsdk::names::Path("/var/run/xpc/" + name); }

// Splits at each ';', so "exe=/bin/a;uid=0;uid=7" gives one path and two user ids. An empty clause
// fails, so a trailing ';' is refused too. *out is set only when every clause has passed.
bool Requirement::Parse(const std::string& text, Requirement* out, std::string* reason) {
  Requirement req;
  if (text.empty()) return Fail(reason, "empty requirement");
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(';', start);
    std::string clause = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (clause.rfind("exe=", 0) == 0) {
      std::string path = clause.substr(4);
      if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return Fail(reason, "exe= needs an absolute path");
      req.exes.push_back(path);
    } else if (clause.rfind("uid=", 0) == 0) {
      std::string digits = clause.substr(4);
      // At most ten digits, so std::stoull can neither throw nor overflow.
      if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return Fail(reason, "uid= needs a decimal user id");
      unsigned long long v = std::stoull(digits);
      // The largest uid_t value is excluded because the system calls use it for "no id"; with 32
      // bits, 4294967294 is the highest accepted.
      if (v > static_cast<unsigned long long>(static_cast<uid_t>(-1)) - 1) return Fail(reason, "uid= out of range");
      req.uids.push_back(static_cast<uid_t>(v));
    } else {
      return Fail(reason, clause.empty() ? "empty clause" : "unknown clause");
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // At least one user is required, while exe= clauses may be absent, leaving `exes` empty.
  if (req.uids.empty()) return Fail(reason, "no uid= clause");
  if (out) *out = std::move(req);
  return true;
}

}  // namespace xpc
