/*
 * Creates, queries and frees authorization references, keeping a process-wide set of the live
 * ones. AuthorizationCreate records the call, checks its arguments, consults the environment or
 * effective user, then registers a new reference. AuthorizationHasRight and AuthorizationFree look
 * a handle up by pointer value in that set before dereferencing it, so a stale or foreign pointer
 * missing from the set is refused. One mutex guards the set.
 */
#include "Security/Authorization.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "standin_record.h"

struct AuthorizationOpaqueRef {
  std::set<std::string> rights;
};

namespace {

// 0x13 passes this mask; 0x8 (DestroyRights) falls outside it and is refused.
constexpr AuthorizationFlags kKnownCreateFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

std::mutex g_mutex;
// Allocated once and never deleted, so the set stays usable while other static objects are
// destroyed at exit.
std::set<AuthorizationRef>& Live() {
  static std::set<AuthorizationRef>* live = new std::set<AuthorizationRef>;
  return *live;
}

std::string Hex(AuthorizationFlags flags) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(flags));
  return buf;
}

// A right's name as one word of the record line.
std::string Printable(const char* name) {
  if (!name) return "(null)";
  std::string out;
  // Read as unsigned so that a byte such as 0xe9 prints as \xe9 rather than sign-extended.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if (*p > 0x20 && *p < 0x7f && *p != '\\') {
      out += static_cast<char>(*p);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", *p);
      out += buf;
    }
  }
  // An empty name becomes two quote characters, so it still shows as a word.
  return out.empty() ? "\"\"" : out;
}

// Takes its own copy because argv needs writable pointers; they are valid only until this returns.
void Record(std::vector<std::string> words) {
  std::vector<char*> argv;
  static char self[] = "security";
  argv.push_back(self);
  for (auto& w : words) argv.push_back(w.data());
  qx770::standin::RecordCall("security", static_cast<int>(argv.size()), argv.data());
}

OSStatus AdministratorAnswer() {
  const char* answer = std::getenv("QX770_AUTH_ANSWER");
  if (!answer) return ::geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
  if (std::strcmp(answer, "allow") == 0) return errAuthorizationSuccess;
  if (std::strcmp(answer, "cancel") == 0) return errAuthorizationCanceled;
  return errAuthorizationDenied;
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
  (void)environment;
  std::vector<std::string> words{"AuthorizationCreate", Hex(flags)};
  // Runs before validation, so it must itself tolerate null rights or items.
  if (rights && rights->items)
    for (std::uint32_t i = 0; i < rights->count; ++i) words.push_back(Printable(rights->items[i].name));
  Record(words);

  if (!authorization || !rights || rights->count == 0 || !rights->items || (flags & ~kKnownCreateFlags) != 0)
    return errAuthorizationInvalidSet;
  for (std::uint32_t i = 0; i < rights->count; ++i) {
    const char* name = rights->items[i].name;
    if (!name || !*name) return errAuthorizationInvalidSet;
  }
  OSStatus answer = AdministratorAnswer();
  if (answer != errAuthorizationSuccess) return answer;

  auto* ref = new AuthorizationOpaqueRef;
  // Without this flag the reference is live but AuthorizationHasRight answers false for every
  // name.
  if (flags & kAuthorizationFlagExtendRights)
    for (std::uint32_t i = 0; i < rights->count; ++i) ref->rights.insert(rights->items[i].name);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Live().insert(ref);
  }
  *authorization = ref;
  return errAuthorizationSuccess;
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  Record({"AuthorizationFree", Hex(flags)});
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The erase is both check and claim: of two concurrent frees, only one gets 1 and goes on to
    // delete.
    if (!authorization || Live().erase(authorization) == 0) return errAuthorizationInvalidRef;
  }
  delete authorization;
  return errAuthorizationSuccess;
}

bool AuthorizationHasRight(AuthorizationRef authorization, const char* name) {
  if (!name) return false;
  // Held through the lookup in rights, so AuthorizationFree cannot delete the reference midway.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!authorization || Live().count(authorization) == 0) return false;
  return authorization->rights.count(name) != 0;
}
