/*
 * Supplies input storages that read from a byte array, a path or an existing descriptor, together
 * with the strings and descriptor calls they rest on. A file storage records its path, opens it
 * through the low-level file class and then reads and seeks through that same object. Moves are
 * generally clamped to the data and report the distance really covered. Failures go to the
 * manager's status and come back as false, -1 or a null pointer, while -1 as a descriptor means
 * that nothing is open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

#include "framework/cip_managerimpl.h"
#include "framework/cip_storage.h"

namespace cip {

namespace {
const char* const kBytes = "src/framework/io/source/cip_bytearrayinputstorage";
const char* const kFileSt = "src/framework/io/source/cip_fileinputstorage";
const char* const kPosixSt = "src/framework/io/public/cip_posixstorage";
const char* const kIO = "src/framework/io/source/cip_posixlowlevelio";
const char* const kLLFile = "src/framework/io/source/cip_posixlowlevelfile";
const char* const kString = "src/framework/container/public/cip_basicstring";
}  // namespace

// ---- storage defaults ----

bool CIP_InputStorage::is_eos() const { return size() == 0 || position() == size(); }

// Offsets past the end are clamped: with size 10 and offset 15, n is 10 and the storage ends up at
// its end. The call succeeds only if the move covers exactly n.
bool CIP_InputStorage::move_from_begin(long long offset) {
  const long long n = offset < size() ? offset : size();
  if (!to_begin()) return false;
  return move(n) == n;
}

bool CIP_InputStorage::move_from_end(long long offset) {
  // Offsets here are normally negative. With size 10, an offset of -15 becomes -10, which leads to
  // the start.
  const long long n = offset > -size() ? offset : -size();
  if (!to_end()) return false;
  return move(n) == n;
}

// ---- byte array ----

CIP_ByteArrayInputStorage* CIP_ByteArrayInputStorage::create(CIP_Manager& m, const unsigned char* begin,
                                                             const unsigned char* end) {
  return CIP_ObjectCreator<CIP_ByteArrayInputStorage>::create(m, begin, end);
}
CIP_ByteArrayInputStorage* CIP_ByteArrayInputStorage::create(CIP_Manager& m, const unsigned char* data, long length) {
  return CIP_ObjectCreator<CIP_ByteArrayInputStorage>::create(m, data, length);
}

bool CIP_ByteArrayInputStorage::initiate(const unsigned char* begin, const unsigned char* end) {
  // A null pointer gives length 0, which the other overload then rejects with an error status.
  const long length = (begin != nullptr && end != nullptr) ? static_cast<long>(end - begin) : 0;
  return initiate(begin, length);
}

bool CIP_ByteArrayInputStorage::initiate(const unsigned char* data, long length) {
  if (data == nullptr || length <= 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_ByteArrayInputStorage::initiate()", kBytes, __LINE__);
    return false;
  }
  // Only the pointer is kept, so the caller's array must stay alive and unchanged in place for as
  // long as the storage reads from it.
  data_ = data;
  size_ = length;
  position_ = 0;
  return true;
}

// Forgets the array without freeing it, as it belongs to the caller. Later reads find a null
// pointer and stop.
bool CIP_ByteArrayInputStorage::terminate() {
  data_ = nullptr;
  position_ = 0;
  size_ = 0;
  return true;
}

// Returns the byte as 0 to 255, so -1 cannot be mistaken for data. Reading at the end is reported
// as an I/O error, unlike read(), which just returns 0.
int CIP_ByteArrayInputStorage::get() {
  if (data_ == nullptr || position_ >= size_) {
    manager_.status(CIP_ERROR_IO_ERROR, "CIP_ByteArrayInputStorage::get()", kBytes, __LINE__);
    return -1;
  }
  return data_[position_++];
}

long CIP_ByteArrayInputStorage::limit_size(long count) const {
  // With size 10, position 8 and count 5, only the remaining 2 bytes are granted.
  return position_ + count > size_ ? static_cast<long>(size_ - position_) : count;
}

long CIP_ByteArrayInputStorage::read(unsigned char* buffer, long count) {
  if (count <= 0 || buffer == nullptr || data_ == nullptr) return 0;
  const long m = limit_size(count);
  if (m <= 0) return 0;
  std::memmove(buffer, data_ + position_, static_cast<std::size_t>(m));
  position_ += m;
  return m;
}

// Returns the distance really moved. With size 10 and position 7, a delta of 5 gives 3 and a delta
// of -9 gives -7.
long long CIP_ByteArrayInputStorage::move(long long delta) {
  const long long old = position_;
  long long n;
  if (delta < 0)
    n = -delta > old ? 0 : old + delta;
  else
    n = delta > size_ - old ? size_ : old + delta;
  position_ = n;
  return n - old;
}

bool CIP_ByteArrayInputStorage::move_from_begin(long long offset) {
  // A negative offset is refused and the position kept, whereas one past the end is clamped.
  if (offset < 0) return false;
  position_ = offset < size_ ? offset : size_;
  return true;
}

bool CIP_ByteArrayInputStorage::move_from_end(long long offset) {
  // Clamped at both ends: with size 10, -4 gives position 6, -12 gives 0 and 3 gives 10.
  long long n = offset < -size_ ? 0 : size_ + offset;
  if (n > size_) n = size_;
  position_ = n;
  return true;
}

bool CIP_ByteArrayInputStorage::to_begin() {
  position_ = 0;
  return true;
}
bool CIP_ByteArrayInputStorage::to_end() {
  position_ = size_;
  return true;
}

// ---- strings ----

template <class Ch>
bool CIP_BasicString<Ch>::assign(const Ch* text) {
  // Null counts as the empty string, in line with compare().
  if (text == nullptr) {
    s_.clear();
    return true;
  }
  // A failed allocation throws; it is turned into a status and false here so that no exception
  // reaches the callers.
  try {
    s_.assign(text);
    return true;
  } catch (...) {
    manager_.status(CIP_ERROR, "CIP_BasicString<Ch>::assign()", kString, __LINE__);
    return false;
  }
}

template <class Ch>
bool CIP_BasicString<Ch>::assign(const CIP_BasicString& other) {
  if (&other == this) return true;
  try {
    // Passing the length keeps characters that follow an embedded zero, which a plain C string
    // copy would drop.
    s_.assign(other.s_.c_str(), other.s_.length());
    return true;
  } catch (...) {
    manager_.status(CIP_ERROR, "CIP_BasicString<Ch>::assign()", kString, __LINE__);
    return false;
  }
}

template <class Ch>
bool CIP_BasicString<Ch>::erase(unsigned long position, unsigned long count) {
  // A position equal to the length is accepted and removes nothing; one beyond it would make the
  // string class throw.
  if (position > s_.length()) {
    manager_.status(CIP_ERROR, "CIP_BasicString<Ch>::erase()", kString, __LINE__);
    return false;
  }
  s_.erase(position, count);
  return true;
}

template <class Ch>
int CIP_BasicString<Ch>::compare(const Ch* text) const {
  static const Ch empty[1] = {0};
  // Null is compared as an empty string, and the result is reduced to -1, 0 or 1 so that callers
  // can rely on exact values.
  const int r = s_.compare(text != nullptr ? text : empty);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// The template bodies live in this source file, so both character types are instantiated here for
// other units to link against.
template class CIP_BasicString<char>;
template class CIP_BasicString<wchar_t>;

// ---- low-level descriptor calls ----

void CIP_PosixLowLevelIO::close() {
  if (descriptor_ == -1) return;
  if (::close(descriptor_) != 0) manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::close()", kIO, __LINE__);
  // Reset even when the close call failed, so the same number is not closed again after the system
  // may have reused it.
  descriptor_ = -1;
}

long long CIP_PosixLowLevelIO::position() const {
  const off_t r = ::lseek(descriptor_, 0, SEEK_CUR);
  if (r < 0) {
    manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::position()", kIO, __LINE__);
    return -1;
  }
  return r;
}

long long CIP_PosixLowLevelIO::seek(long long offset, int whence) {
  // 0 means from the start and 1 from the current position; every other value counts from the end.
  const int w = whence == 0 ? SEEK_SET : (whence == 1 ? SEEK_CUR : SEEK_END);
  if (::lseek(descriptor_, offset, w) < 0) {
    manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::seek()", kIO, __LINE__);
    return -1;
  }
  return position();
}

// Both end of file and failure return -1; only a failure also sets the status.
int CIP_PosixLowLevelIO::get() {
  unsigned char b = 0;
  const ssize_t r = ::read(descriptor_, &b, 1);
  if (r == 1) return b;
  if (r < 0) manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::read()", kIO, __LINE__);
  return -1;
}

long CIP_PosixLowLevelIO::read(unsigned char* buffer, long count) {
  if (count < 0) return 0;
  ssize_t r;
  // A signal may interrupt the read before any data arrives, in which case it is simply repeated.
  // A result shorter than count is passed on, and 0 means end of file.
  do {
    r = ::read(descriptor_, buffer, static_cast<std::size_t>(count));
  } while (r < 0 && errno == EINTR);
  if (r < 0) manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::read()", kIO, __LINE__);
  return r;
}

int CIP_PosixLowLevelIO::put(unsigned char byte) {
  const ssize_t r = ::write(descriptor_, &byte, 1);
  if (r == 1) return byte;
  if (r < 0) manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::write()", kIO, __LINE__);
  return -1;
}

long CIP_PosixLowLevelIO::write(const unsigned char* buffer, long count) {
  if (count < 0) return 0;
  const ssize_t r = ::write(descriptor_, buffer, static_cast<std::size_t>(count));
  if (r < 0) manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::write()", kIO, __LINE__);
  return r;
}

long long CIP_PosixLowLevelIO::size() const {
  if (descriptor_ == -1) return -1;
  struct stat st;
  if (::fstat(descriptor_, &st) != 0) {
    manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelIO::size()", kIO, __LINE__);
    return -1;
  }
  return st.st_size;
}

// Closes whatever was open before, even if the new open then fails. Success returns the file size
// for reading and 0 for writing; -1 means failure, which includes a null path or another mode.
long long CIP_PosixLowLevelFile::open(const char* path, OpenMode mode) {
  close();
  if (path != nullptr && mode == write_mode) {
    const int d = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (d >= 0) {
      descriptor_ = d;
      return 0;
    }
  } else if (path != nullptr && mode == read_mode) {
    // Open first, then look at what was opened: no window between check and open,
    // and a FIFO or device cannot block the open.
    const int d = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (d >= 0) {
      struct stat st;
      // Only regular files are accepted, so the size returned below is the real length of the
      // data.
      if (::fstat(d, &st) == 0 && S_ISREG(st.st_mode)) {
        const int flags = ::fcntl(d, F_GETFL);
        // Non-blocking mode was needed only for the open itself, so it is removed while the other
        // flags are kept.
        if (flags >= 0) ::fcntl(d, F_SETFL, flags & ~O_NONBLOCK);
        descriptor_ = d;
        return st.st_size;
      }
      ::close(d);
    }
  }
  manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelFile::open()", kLLFile, __LINE__);
  return -1;
}

// Converts the path to multibyte text under the current locale and hands it to the narrow
// overload.
long long CIP_PosixLowLevelFile::open(const wchar_t* path, OpenMode mode) {
  constexpr std::size_t kMax = 4096;
  char* narrow = static_cast<char*>(manager_.callocate(kMax));
  if (narrow == nullptr) return -1;
  std::mbstate_t state{};
  const wchar_t* src = path;
  const std::size_t n = path != nullptr ? std::wcsrtombs(narrow, &src, kMax, &state) : static_cast<std::size_t>(-1);
  // A result equal to kMax means all 4096 bytes were filled with no room for the terminator, so
  // the buffer must not be used as a string.
  if (n == static_cast<std::size_t>(-1) || n >= kMax) {
    manager_.deallocate(narrow);
    // The narrow overload, which would close the previous file, is not reached on this path, so it
    // is done here.
    close();
    manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixLowLevelFile::open()", kLLFile, __LINE__);
    return -1;
  }
  const long long r = open(narrow, mode);
  manager_.deallocate(narrow);
  return r;
}

void CIP_EndianConversion::invert_endian_(unsigned char* b, unsigned long n) {
  if (n < 2) return;
  // Swaps from both ends towards the middle: for n = 4, bytes 0 and 3 change places, then 1 and 2.
  // With an odd n the middle byte stays.
  for (unsigned long i = 0, j = n - 1; i < j; ++i, --j) {
    const unsigned char t = b[i];
    b[i] = b[j];
    b[j] = t;
  }
}

// ---- file storages ----

long long CIP_FileStorageBase::move(long long delta) {
  // Returns the distance really moved, or 0 on failure. At position 90 of 100 bytes, a delta of 50
  // seeks to 100 and returns 10.
  if (delta == 0) return 0;
  const long long p = file_.position();
  const long long s = file_.size();
  if (p < 0 || s < 0) return 0;
  long long target;
  if (delta < 0)
    target = -delta > p ? 0 : p + delta;
  else
    target = delta > s - p ? s : p + delta;
  if (target < 0) target = 0;
  const long long r = file_.seek(target, 0);
  return r < 0 ? 0 : r - p;
}

bool CIP_FileStorageBase::move_from_begin(long long offset) {
  const long long s = file_.size();
  // The clamp needs a known size; if that query fails, the offset is used as given.
  const long long target = (s >= 0 && offset > s) ? s : offset;
  return file_.seek(target, 0) >= 0;
}

bool CIP_FileStorageBase::move_from_end(long long offset) {
  const long long s = file_.size();
  if (s < 0) return false;
  // With 100 bytes, an offset of -30 gives 70 and -150 gives 0.
  long long target = offset < -s ? 0 : s + offset;
  return file_.seek(target, 0) >= 0;
}

long CIP_FileStorageBase::read_as(unsigned char* buffer, long count, const char* who) {
  const long r = file_.read(buffer, count);
  if (r < 0) {
    manager_.status(CIP_ERROR_IO_ERROR, who, kFileSt, __LINE__);
    return -1;
  }
  return r;
}

CIP_FileInputStorage* CIP_FileInputStorage::create(CIP_Manager& m, const char* path) {
  return CIP_ObjectCreator<CIP_FileInputStorage>::create(m, path);
}
CIP_FileInputStorage* CIP_FileInputStorage::create(CIP_Manager& m, const CIP_BasicString<char>& path) {
  return CIP_ObjectCreator<CIP_FileInputStorage>::create(m, path.c_str());
}
CIP_FileInputStorage* CIP_FileInputStorage::create(CIP_Manager& m, int descriptor, bool owns) {
  return CIP_ObjectCreator<CIP_FileInputStorage>::create(m, descriptor, owns);
}

bool CIP_FileInputStorage::terminate() {
  // A descriptor adopted without ownership stays open for whoever supplied it.
  if (owns_) file_.close();
  return true;
}

CIP_BasicString<char>* CIP_FileInputStorage::name() const { return manager_.make<CIP_BasicString<char>>(name_); }

// A null path is allowed and creates a storage with no file, to be opened later through open().
bool CIP_FileInputStorage::initiate(const char* path) { return path == nullptr ? true : open(path); }

bool CIP_FileInputStorage::initiate(int descriptor, bool owns) {
  if (descriptor < 0) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_FileInputStorage::initiate()", kFileSt, __LINE__);
    return false;
  }
  file_.adopt(descriptor);
  owns_ = owns;
  return true;
}

bool CIP_FileInputStorage::open(const char* path) {
  terminate();
  // The low-level open closes the descriptor it still holds, so a borrowed one has to be dropped
  // before that.
  if (!owns_) file_.adopt(-1);  // a borrowed descriptor is left to its owner
  // The descriptor obtained from the path is the storage's own, whatever was held before.
  owns_ = true;
  return open_path(name_, path);
}

template <class Ch>
bool CIP_FileStorageBase::open_path(CIP_BasicString<Ch>& name, const Ch* path) {
  name.assign(path);
  // Comparing the stored name with the path reveals a failed assign. A null path passes, as both
  // sides count as empty, and is rejected just below.
  if (name.compare(path) != 0) return false;
  if (path == nullptr) {
    manager_.status(CIP_ERROR_INVALID_PARAM, "CIP_PosixStorage::open()", kPosixSt, __LINE__);
    return false;
  }
  // Only -1 is a failure: an empty file returns size 0 and is opened normally.
  if (file_.open(path, CIP_File::read_mode) == -1) {
    manager_.status(CIP_ERROR_IO_ERROR, "CIP_PosixStorage::open()", kPosixSt, __LINE__);
    return false;
  }
  return true;
}

CIP_WFileInputStorage* CIP_WFileInputStorage::create(CIP_Manager& m, const wchar_t* path) {
  return CIP_ObjectCreator<CIP_WFileInputStorage>::create(m, path);
}
CIP_WFileInputStorage* CIP_WFileInputStorage::create(CIP_Manager& m, const CIP_BasicString<wchar_t>& path) {
  return CIP_ObjectCreator<CIP_WFileInputStorage>::create(m, path.c_str());
}

// Closes unconditionally, since this class only opens files by path and has no borrowed
// descriptors.
bool CIP_WFileInputStorage::terminate() {
  file_.close();
  return true;
}

CIP_BasicString<wchar_t>* CIP_WFileInputStorage::name() const {
  return manager_.make<CIP_BasicString<wchar_t>>(name_);
}

bool CIP_WFileInputStorage::initiate(const wchar_t* path) { return path == nullptr ? true : open(path); }

bool CIP_WFileInputStorage::open(const wchar_t* path) {
  terminate();
  return open_path(name_, path);
}

}  // namespace cip
