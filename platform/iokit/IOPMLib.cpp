/*
 * Keeps display-sleep assertions in a table private to the process: creating one hands out an id
 * and records it as held, releasing takes it out again. The functions reach the table through T()
 * and lock its mutex, so the ids, the held set and the counters change together.
 */
#include "IOPMLib.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

struct Table {
  std::mutex m;
  std::set<IOPMAssertionID> held;
  IOPMAssertionID next = 1;
  unsigned created = 0;
  unsigned released = 0;
  bool failCreate = false;
  bool failRelease = false;
};

Table& T() {
  static Table* t = new Table();  // never destroyed: may be used during exit
  return *t;
}

// An unset variable or an unlisted word gives false, which leaves the decision to the table's own
// switches.
bool EnvSays(const char* what) {
  const char* v = std::getenv("QX770_IOKIT_FAIL");
  if (!v) return false;
  std::string s(v);
  return s == what || s == "both";
}

}  // namespace

IOReturn IOPMAssertionCreateWithName(const char* assertionType, IOPMAssertionLevel level,
                                     const char* assertionName, IOPMAssertionID* assertionID) {
  if (!assertionType || !assertionName || !assertionID) return kIOReturnBadArgument;
  if (std::strcmp(assertionType, kIOPMAssertionTypeNoDisplaySleep) != 0) return kIOReturnBadArgument;
  if (level != kIOPMAssertionLevelOn && level != kIOPMAssertionLevelOff) return kIOReturnBadArgument;
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  // Tested before an id is taken, so a forced failure uses up no id and counts nothing.
  if (t.failCreate || EnvSays("create")) return kIOReturnError;
  IOPMAssertionID id = t.next++;
  // After 0xFFFFFFFE is handed out the counter returns to 1, skipping 0xFFFFFFFF and the null id
  // 0.
  if (t.next == 0 || t.next == 0xFFFFFFFFu) t.next = 1;
  t.held.insert(id);
  ++t.created;
  *assertionID = id;
  return kIOReturnSuccess;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  if (t.failRelease || EnvSays("release")) return kIOReturnError;
  // A second release of the same id erases nothing and is not counted.
  if (t.held.erase(assertionID) == 0) return kIOReturnNotFound;
  ++t.released;
  return kIOReturnSuccess;
}

// Passing false twice does not override QX770_IOKIT_FAIL.
void IOPMTestSetFailure(bool failCreate, bool failRelease) {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  t.failCreate = failCreate;
  t.failRelease = failRelease;
}

unsigned IOPMTestHeldCount() {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  return static_cast<unsigned>(t.held.size());
}
unsigned IOPMTestCreatedCount() {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  return t.created;
}
unsigned IOPMTestReleasedCount() {
  Table& t = T();
  std::lock_guard<std::mutex> g(t.m);
  return t.released;
}
