// Input storages: byte arrays in memory and files.
#pragma once

#include <cstdint>
#include <string>

#include "cip_container.h"

namespace cip {

// An empty tag with no state and no virtual functions; a stream's lifetime and manager come from
// CIP_Object.
class CIP_Stream {};

// Forward reading only. The classes below add to it in steps: CIP_MovableInputStream adds a
// position, and CIP_InputStorage adds a size and both ends.
class CIP_InputStream : public CIP_Object, public CIP_Stream {
 public:
  using CIP_Object::CIP_Object;
  virtual bool closed() const = 0;
  virtual int get() = 0;
  virtual long read(unsigned char* buffer, long count) = 0;
  virtual long skip(long count) = 0;
};

class CIP_MovableInputStream : public CIP_InputStream {
 public:
  using CIP_InputStream::CIP_InputStream;
  // Skipping is a relative move, so a subclass defines move() and gets skip() from it. The result
  // is whatever move() returns, narrowed from long long to long.
  long skip(long count) override { return static_cast<long>(move(count)); }
  virtual long long position() const = 0;
  virtual long long move(long long delta) = 0;
};

class CIP_InputStorage : public CIP_MovableInputStream {
 public:
  using CIP_MovableInputStream::CIP_MovableInputStream;
  // This and the two moves below have default bodies, unlike the pure methods after them. The
  // array and file storages override both moves but keep this is_eos().
  virtual bool is_eos() const;
  virtual bool move_from_begin(long long offset);
  virtual bool move_from_end(long long offset);
  virtual long long size() const = 0;
  virtual bool to_begin() = 0;
  virtual bool to_end() = 0;
};

class CIP_ByteArrayInputStorage : public CIP_InputStorage {
 public:
  using CIP_InputStorage::CIP_InputStorage;
  static CIP_ByteArrayInputStorage* create(CIP_Manager& m, const unsigned char* begin, const unsigned char* end);
  static CIP_ByteArrayInputStorage* create(CIP_Manager& m, const unsigned char* data, long length);

  bool terminate() override;
  // There is no separate open flag: a null data_ means closed, which is also the state of a new
  // object before initiate().
  bool closed() const override { return data_ == nullptr; }
  int get() override;
  long read(unsigned char* buffer, long count) override;
  long long position() const override { return position_; }
  long long move(long long delta) override;
  bool move_from_begin(long long offset) override;
  bool move_from_end(long long offset) override;
  long long size() const override { return size_; }
  bool to_begin() override;
  bool to_end() override;
  virtual bool initiate(const unsigned char* begin, const unsigned char* end);
  virtual bool initiate(const unsigned char* data, long length);
  virtual long limit_size(long count) const;

 private:
  const unsigned char* data_ = nullptr;
  long long position_ = 0;
  long long size_ = 0;
};

// A string whose memory comes from the manager.
template <class Ch>
class CIP_BasicString : public CIP_Utility {
 public:
  using Storage = std::basic_string<Ch, std::char_traits<Ch>, CIP_Allocator<Ch>>;
  // The allocator is bound to the manager before any text is stored. A null text leaves the string
  // empty and never reaches assign(). The result of assign() is dropped here, so a caller who
  // needs it should build an empty string and call assign() itself.
  CIP_BasicString(CIP_Manager& m, const Ch* text = nullptr) : CIP_Utility(m), s_(CIP_Allocator<Ch>(m)) {
    if (text != nullptr) assign(text);
  }
  // The copy uses the manager of the source: the string starts empty with that manager's allocator
  // and is then filled by assign().
  CIP_BasicString(const CIP_BasicString& o) : CIP_Utility(o.manager_), s_(CIP_Allocator<Ch>(o.manager_)) { assign(o); }
  // Only the text is taken over; the target keeps its own manager. Call assign() directly when the
  // result matters.
  CIP_BasicString& operator=(const CIP_BasicString& o) {
    assign(o);
    return *this;
  }
  bool assign(const Ch* text);
  bool assign(const CIP_BasicString& other);
  bool erase(unsigned long position, unsigned long count);
  int compare(const Ch* text) const;
  // As with any standard string, the pointer is good until the string is next changed or
  // destroyed.
  const Ch* c_str() const { return s_.c_str(); }
  std::size_t length() const { return s_.length(); }

 private:
  Storage s_;
};

// Wraps a file descriptor, with -1 standing for closed. No destructor is declared, so letting the
// object go does not close the descriptor; that takes a call to close(). A copy would share the
// same descriptor.
class CIP_PosixLowLevelIO {
 public:
  explicit CIP_PosixLowLevelIO(CIP_Manager& m, int descriptor = -1) : manager_(m), descriptor_(descriptor) {}
  bool closed() const { return descriptor_ == -1; }
  void close();
  long long position() const;
  // The whence values follow POSIX: 0 counts from the start and 2 from the end, as to_begin() and
  // to_end() use them.
  long long seek(long long offset, int whence);
  int get();
  long read(unsigned char* buffer, long count);
  int put(unsigned char byte);
  long write(const unsigned char* buffer, long count);
  long long size() const;
  int descriptor() const { return descriptor_; }
  // Overwrites the held descriptor without closing it, so close an open one first.
  void adopt(int d) { descriptor_ = d; }

 protected:
  CIP_Manager& manager_;
  int descriptor_;
};

class CIP_File {
 public:
  enum OpenMode { read_mode = 1, write_mode = 2 };
};

class CIP_PosixLowLevelFile : public CIP_PosixLowLevelIO, public CIP_File {
 public:
  using CIP_PosixLowLevelIO::CIP_PosixLowLevelIO;
  long long open(const char* path, OpenMode mode);
  long long open(const wchar_t* path, OpenMode mode);
};

class CIP_Endian {
 public:
  using EndianType = std::uint32_t;
  explicit CIP_Endian(EndianType t = 1) : type(t) {}
  EndianType type;
};

// Chooses the conversion once and keeps it as a function pointer, so that operator() needs no test
// on each call. The order itself is not stored; endian() works it out from the pointer.
class CIP_EndianConversion {
 public:
  using Function = void (*)(unsigned char*, unsigned long);
  explicit CIP_EndianConversion(CIP_Endian e) { endian(e); }
  CIP_Endian endian(CIP_Endian e) {
    CIP_Endian old = endian();
    // Type 1 leaves the bytes alone and every other value inverts them. Since just the pointer is
    // kept, a type of 5 reads back as 0.
    fn_ = e.type == 1 ? &not_invert_endian_ : &invert_endian_;
    return old;
  }
  CIP_Endian endian() const { return CIP_Endian(fn_ == &not_invert_endian_ ? 1 : 0); }
  void operator()(unsigned char* bytes, unsigned long count) const { fn_(bytes, count); }
  static void invert_endian_(unsigned char* bytes, unsigned long count);
  // Does nothing on purpose: it has the same signature as invert_endian_(), so operator() can call
  // either one.
  static void not_invert_endian_(unsigned char*, unsigned long) {}

 private:
  // The initial value matters: the constructor calls endian(e), which reads this pointer to find
  // the old setting before it writes the new one.
  Function fn_ = &not_invert_endian_;
};

// Common part of the two file storages.
class CIP_FileStorageBase : public CIP_InputStorage {
 public:
  // file_ gets no descriptor here, so it holds -1 and the storage counts as closed until a file is
  // opened or a descriptor adopted.
  explicit CIP_FileStorageBase(CIP_Manager& m) : CIP_InputStorage(m), file_(m) {}
  bool closed() const override { return file_.closed(); }
  int get() override { return file_.get(); }
  long long position() const override { return file_.position(); }
  long long move(long long delta) override;
  bool move_from_begin(long long offset) override;
  bool move_from_end(long long offset) override;
  long long size() const override { return file_.size(); }
  // Success means landing exactly on offset 0. to_end() accepts any offset from 0 up, because the
  // end of a file lies at its length, which is 0 for an empty one. A result of -1 fails both.
  bool to_begin() override { return file_.seek(0, 0) == 0; }
  bool to_end() override { return file_.seek(0, 2) >= 0; }

 protected:
  // Both file storages read through this one method. Each passes the name of its own read() as
  // who, since the shared body could not otherwise tell which one was called.
  long read_as(unsigned char* buffer, long count, const char* who);
  // A template because one storage keeps its name in char and the other in wchar_t, matching the
  // two open() overloads of CIP_PosixLowLevelFile.
  template <class Ch>
  bool open_path(CIP_BasicString<Ch>& name, const Ch* path);
  CIP_PosixLowLevelFile file_;
};

class CIP_FileInputStorage : public CIP_FileStorageBase {
 public:
  explicit CIP_FileInputStorage(CIP_Manager& m) : CIP_FileStorageBase(m), name_(m) {}
  static CIP_FileInputStorage* create(CIP_Manager& m, const char* path);
  static CIP_FileInputStorage* create(CIP_Manager& m, const CIP_BasicString<char>& path);
  static CIP_FileInputStorage* create(CIP_Manager& m, int descriptor, bool owns);

  bool terminate() override;
  long read(unsigned char* buffer, long count) override {
    return read_as(buffer, count, "CIP_FileInputStorage::read()");
  }
  virtual CIP_BasicString<char>* name() const;
  virtual bool initiate(const char* path);
  virtual bool initiate(int descriptor, bool owns);
  bool open(const char* path);
  bool open(const CIP_BasicString<char>& path) { return open(path.c_str()); }

 private:
  CIP_BasicString<char> name_;
  // True unless changed; of the ways to start this storage, just the ones given a descriptor take
  // a value for it.
  bool owns_ = true;
};

// The wide-name twin of CIP_FileInputStorage. It opens by path alone, so it has no descriptor form
// and no ownership flag.
class CIP_WFileInputStorage : public CIP_FileStorageBase {
 public:
  explicit CIP_WFileInputStorage(CIP_Manager& m) : CIP_FileStorageBase(m), name_(m) {}
  static CIP_WFileInputStorage* create(CIP_Manager& m, const wchar_t* path);
  static CIP_WFileInputStorage* create(CIP_Manager& m, const CIP_BasicString<wchar_t>& path);

  bool terminate() override;
  long read(unsigned char* buffer, long count) override {
    return read_as(buffer, count, "CIP_WFileInputStorage::read()");
  }
  virtual CIP_BasicString<wchar_t>* name() const;
  virtual bool initiate(const wchar_t* path);
  bool open(const wchar_t* path);
  bool open(const CIP_BasicString<wchar_t>& path) { return open(path.c_str()); }

 private:
  CIP_BasicString<wchar_t> name_;
};

}  // namespace cip
