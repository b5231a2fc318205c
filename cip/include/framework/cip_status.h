// Status codes, the root kinds of framework object and the status record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <new>
#include <utility>

namespace cip {

// The top bits give the severity (0x4 for a warning, 0x8 for an error) and one lower bit gives the
// kind. A warning and an error of the same kind share that bit: 0x40800000 and 0x80800000 both
// carry 0x00800000. The low 16 bits stay zero in these constants, which leaves them free for the
// detail that ext_code() returns.
constexpr std::uint32_t CIP_SUCCESS = 0x00000000u;
constexpr std::uint32_t CIP_WARNING = 0x40000000u;
constexpr std::uint32_t CIP_WARNING_NOT_ENOUGH_MEMORY = 0x40010000u;
constexpr std::uint32_t CIP_WARNING_IO_ERROR = 0x40020000u;
constexpr std::uint32_t CIP_WARNING_VERSION_MISMATCH = 0x40040000u;
constexpr std::uint32_t CIP_WARNING_INVALID_OPERATION = 0x40080000u;
constexpr std::uint32_t CIP_WARNING_INVALID_FORMAT = 0x40100000u;
constexpr std::uint32_t CIP_WARNING_INVALID_ATTRIBUTE = 0x40200000u;
constexpr std::uint32_t CIP_WARNING_INVALID_DATA = 0x40400000u;
constexpr std::uint32_t CIP_WARNING_INVALID_PARAM = 0x40800000u;
constexpr std::uint32_t CIP_WARNING_NOT_SUPPORTED = 0x41000000u;
constexpr std::uint32_t CIP_WARNING_PLUGIN_ERROR = 0x42000000u;
constexpr std::uint32_t CIP_ERROR = 0x80000000u;
constexpr std::uint32_t CIP_ERROR_NOT_ENOUGH_MEMORY = 0x80010000u;
constexpr std::uint32_t CIP_ERROR_IO_ERROR = 0x80020000u;
constexpr std::uint32_t CIP_ERROR_VERSION_MISMATCH = 0x80040000u;
constexpr std::uint32_t CIP_ERROR_INVALID_OPERATION = 0x80080000u;
constexpr std::uint32_t CIP_ERROR_INVALID_FORMAT = 0x80100000u;
constexpr std::uint32_t CIP_ERROR_INVALID_ATTRIBUTE = 0x80200000u;
constexpr std::uint32_t CIP_ERROR_INVALID_DATA = 0x80400000u;
constexpr std::uint32_t CIP_ERROR_INVALID_PARAM = 0x80800000u;
constexpr std::uint32_t CIP_ERROR_NOT_SUPPORTED = 0x81000000u;
constexpr std::uint32_t CIP_ERROR_PLUGIN_ERROR = 0x82000000u;

// The framework version every engine is built for.
constexpr std::uint32_t CIP_FRAMEWORK_VERSION = 0x01060503u;

// Name text of a status code ("  (CIP_ERROR_INVALID_PARAM)"), "" when unknown.
const char* status_name(std::uint32_t code);

// A forward declaration is enough here because the classes below just hold and pass references.
// Code that calls the manager's methods needs its full definition.
class CIP_Manager;

// There is no virtual destructor at this level, so never delete an object through a CIP_Root
// pointer; the two classes derived from it below add one.
class CIP_Root {};

// Utility objects: not part of the engine relations; given back with destroy().
class CIP_Utility : public CIP_Root {
 public:
  explicit CIP_Utility(CIP_Manager& manager) : manager_(manager) {}
  CIP_Utility(const CIP_Utility& other) = default;
  // The manager reference cannot be rebound, so assignment leaves it alone: the target keeps the
  // manager it was built with. Derived classes must copy their own fields themselves.
  CIP_Utility& operator=(const CIP_Utility&) { return *this; }
  virtual bool destroy();
  virtual ~CIP_Utility() = default;
  CIP_Manager& manager() const { return manager_; }

 protected:
  // Held by reference, so the manager must outlive the object.
  CIP_Manager& manager_;
};

// destroy() for a pointer that may be null (a null object counts as destroyed).
inline bool destroy_utility(CIP_Utility* u) { return u == nullptr ? true : u->destroy(); }

// Objects in the relations (engines, buffers, storages, ...): ended by the manager.
class CIP_Object : public CIP_Root {
 public:
  explicit CIP_Object(CIP_Manager& manager) : manager_(manager) {}
  // Objects are told apart by address, as in the keys of CIP_DependMap, so a copy would be a
  // different object with no relations of its own.
  CIP_Object(const CIP_Object&) = delete;
  CIP_Object& operator=(const CIP_Object&) = delete;
  virtual bool destroy();
  virtual ~CIP_Object() = default;
  virtual bool terminate() = 0;

  bool depend_on(CIP_Object* other);
  bool depend_from(CIP_Object* other);
  CIP_Manager& manager() const { return manager_; }

  // Public and unguarded: it starts false, and code outside the class can change it.
  bool initiated = false;

 protected:
  CIP_Manager& manager_;
};

// One status record: value, message, source file name and line.
class CIP_Status : public CIP_Utility {
 public:
  explicit CIP_Status(CIP_Manager& manager);
  CIP_Status(CIP_Manager& manager, std::uint32_t value, const char* message);
  CIP_Status(CIP_Manager& manager, std::uint32_t value, const char* message, const char* file,
             std::uint32_t line);
  CIP_Status(const CIP_Status& other);
  CIP_Status& operator=(const CIP_Status& other);

  static CIP_Status* create(CIP_Manager& manager);
  static CIP_Status* create(CIP_Manager& manager, std::uint32_t value, const char* message);
  static CIP_Status* create(CIP_Manager& manager, std::uint32_t value, const char* message,
                            const char* file, std::uint32_t line);

  // Drops the low 16 bits so that the result can be compared with the constants above: 0x80800003
  // gives CIP_ERROR_INVALID_PARAM.
  std::uint32_t code() const { return value_ & 0xFFFF0000u; }
  std::uint32_t ext_code() const { return value_; }
  // Points into the record itself, so the text must not be used after the record is gone.
  const char* message() const { return message_; }
  const char* file_name() const { return file_name_; }
  std::uint32_t file_line() const { return file_line_; }
  bool dump(std::ostream& os) const;

 private:
  void set(std::uint32_t value, const char* message, const char* file, std::uint32_t line);
  std::uint32_t value_ = CIP_SUCCESS;
  // A fixed array, so the record needs no separate memory for its text. The terminating zero takes
  // one place, which leaves 255 characters.
  char message_[256] = {};
  char file_name_[256] = {};
  std::uint32_t file_line_ = 0;
};

}  // namespace cip
