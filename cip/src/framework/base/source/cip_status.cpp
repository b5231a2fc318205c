/*
 * Records status codes with their message and source position, prints them, and keeps the most
 * telling one when several are reported. A status holds its texts in fixed arrays, so recording or
 * copying one needs no further allocation for them. CIP_FirstErrorHandler builds on this,
 * replacing its single record under a mutex. The destroy and dependency calls shared by the
 * framework's objects also live here and mostly hand over to the manager.
 */
#include <cstring>
#include <ostream>
#include <string>

#include "framework/cip_managerimpl.h"

namespace cip {

namespace {
struct CodeName {
  std::uint32_t code;
  const char* name;
};
const CodeName kNames[] = {
    {CIP_SUCCESS, "CIP_SUCCESS"},
    {CIP_WARNING, "CIP_WARNING"},
    {CIP_WARNING_NOT_ENOUGH_MEMORY, "CIP_WARNING_NOT_ENOUGH_MEMORY"},
    {CIP_WARNING_IO_ERROR, "CIP_WARNING_IO_ERROR"},
    {CIP_WARNING_VERSION_MISMATCH, "CIP_WARNING_VERSION_MISMATCH"},
    {CIP_WARNING_INVALID_OPERATION, "CIP_WARNING_INVALID_OPERATION"},
    {CIP_WARNING_INVALID_FORMAT, "CIP_WARNING_INVALID_FORMAT"},
    {CIP_WARNING_INVALID_ATTRIBUTE, "CIP_WARNING_INVALID_ATTRIBUTE"},
    {CIP_WARNING_INVALID_DATA, "CIP_WARNING_INVALID_DATA"},
    {CIP_WARNING_INVALID_PARAM, "CIP_WARNING_INVALID_PARAM"},
    {CIP_WARNING_NOT_SUPPORTED, "CIP_WARNING_NOT_SUPPORTED"},
    {CIP_WARNING_PLUGIN_ERROR, "CIP_WARNING_PLUGIN_ERROR"},
    {CIP_ERROR, "CIP_ERROR"},
    {CIP_ERROR_NOT_ENOUGH_MEMORY, "CIP_ERROR_NOT_ENOUGH_MEMORY"},
    {CIP_ERROR_IO_ERROR, "CIP_ERROR_IO_ERROR"},
    {CIP_ERROR_VERSION_MISMATCH, "CIP_ERROR_VERSION_MISMATCH"},
    {CIP_ERROR_INVALID_OPERATION, "CIP_ERROR_INVALID_OPERATION"},
    {CIP_ERROR_INVALID_FORMAT, "CIP_ERROR_INVALID_FORMAT"},
    {CIP_ERROR_INVALID_ATTRIBUTE, "CIP_ERROR_INVALID_ATTRIBUTE"},
    {CIP_ERROR_INVALID_DATA, "CIP_ERROR_INVALID_DATA"},
    {CIP_ERROR_INVALID_PARAM, "CIP_ERROR_INVALID_PARAM"},
    {CIP_ERROR_NOT_SUPPORTED, "CIP_ERROR_NOT_SUPPORTED"},
    {CIP_ERROR_PLUGIN_ERROR, "CIP_ERROR_PLUGIN_ERROR"},
};

// Copies at most 255 bytes and always terminates the result, so a 300-character message keeps its
// first 255 bytes. Null becomes an empty text.
void copy_text(char (&dst)[256], const char* src) {
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  std::size_t n = strnlen(src, 255);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}
}  // namespace

// A code without a name gives an empty string, never null; dump() relies on that when it reads the
// first character.
const char* status_name(std::uint32_t code) {
  for (const auto& n : kNames)
    if (n.code == code) return n.name;
  return "";
}

bool CIP_Utility::destroy() {
  // The manager reference and the start of the complete object are both fetched before the
  // destructor runs, since neither may be read from the object afterwards. The cast to void*
  // yields the most derived object's address, which can differ from this.
  CIP_Manager& m = manager_;
  void* whole = dynamic_cast<void*>(this);
  this->~CIP_Utility();
  m.deallocate(whole);
  return true;
}

bool CIP_Object::destroy() { return manager_.end(this); }
// The two calls are mirror images: depend() receives the dependent object first here and second in
// depend_from().
bool CIP_Object::depend_on(CIP_Object* other) { return manager_.depend(this, other); }
bool CIP_Object::depend_from(CIP_Object* other) { return manager_.depend(other, this); }

CIP_Status::CIP_Status(CIP_Manager& m) : CIP_Utility(m) {}
CIP_Status::CIP_Status(CIP_Manager& m, std::uint32_t value, const char* message) : CIP_Utility(m) {
  set(value, message, nullptr, 0);
}
CIP_Status::CIP_Status(CIP_Manager& m, std::uint32_t value, const char* message, const char* file,
                       std::uint32_t line)
    : CIP_Utility(m) {
  set(value, message, file, line);
}
// The base takes the manager from o, because the assignment copies the recorded values but leaves
// the manager alone.
CIP_Status::CIP_Status(const CIP_Status& o) : CIP_Utility(o.manager_) { *this = o; }

CIP_Status& CIP_Status::operator=(const CIP_Status& o) {
  if (this != &o) {
    value_ = o.value_;
    std::memcpy(message_, o.message_, sizeof message_);
    std::memcpy(file_name_, o.file_name_, sizeof file_name_);
    file_line_ = o.file_line_;
  }
  return *this;
}

void CIP_Status::set(std::uint32_t value, const char* message, const char* file, std::uint32_t line) {
  value_ = value;
  copy_text(message_, message);
  if (file != nullptr) {
    // Keeps just the part after the last slash, so "a/b/c" is stored as "c" and a long directory
    // does not use up the 255 bytes.
    const char* slash = std::strrchr(file, '/');
    copy_text(file_name_, slash != nullptr ? slash + 1 : file);
  } else {
    file_name_[0] = '\0';
  }
  file_line_ = line;
}

CIP_Status* CIP_Status::create(CIP_Manager& m) { return m.make<CIP_Status>(m); }
CIP_Status* CIP_Status::create(CIP_Manager& m, std::uint32_t value, const char* message) {
  return m.make<CIP_Status>(m, value, message);
}
CIP_Status* CIP_Status::create(CIP_Manager& m, std::uint32_t value, const char* message, const char* file,
                               std::uint32_t line) {
  return m.make<CIP_Status>(m, value, message, file, line);
}

bool CIP_Status::dump(std::ostream& os) const {
  try {
    const std::string dashes(64, '-');
    auto name_text = [](std::uint32_t c) {
      const char* n = status_name(c);
      return *n ? std::string("  (") + n + ")" : std::string();
    };
    os << std::endl << dashes << std::endl;
    os << std::hex << std::showbase;
    os << "  code      = " << code() << name_text(code()) << std::endl;
    os << "  ext_code  = " << ext_code() << std::endl;
    os << "  message   = " << message_ << std::endl;
    os << "  file_name = " << file_name_ << std::endl;
    // The codes above print in hexadecimal; the line number needs decimal again.
    os << std::dec;
    os << "  file_line = " << file_line_ << std::endl;
    os << dashes << std::endl;
    return !os.fail();
  } catch (...) {
    return false;
  }
}

void CIP_FirstErrorHandler::status(std::uint32_t code, const char* message, const char* file, std::uint32_t line) {
  if (code == CIP_SUCCESS) return;
  mutex_.lock();
  // Reading the old record and replacing it happen under one lock, so two threads cannot both see
  // an empty record and overwrite each other.
  const std::uint32_t recorded = record_.ext_code();
  if ((recorded & CIP_ERROR) == 0) {
    // The first report fills an empty record, and an error may replace a warning. After warning A,
    // warning B, error C and error D, the record holds C.
    if (recorded == CIP_SUCCESS || ((recorded & CIP_WARNING) != 0 && (code & CIP_ERROR) != 0)) {
      record_ = CIP_Status(*manager_, code, message, file, line);
    }
  }
  mutex_.unlock();
}

bool CIP_FirstErrorHandler::clear_status() {
  mutex_.lock();
  record_ = CIP_Status(*manager_);
  mutex_.unlock();
  return true;
}

}  // namespace cip
