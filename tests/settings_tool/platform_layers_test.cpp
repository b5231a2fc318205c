// The layers under the settings tool: authorization references and rights,
// the installation call's refusals before it touches anything, formatting,
// the application's main queue, and the tool's own wide-text helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "AppKit/AppKit.h"
#include "Security/Authorization.h"
#include "ServiceManagement/ServiceManagement.h"
#include "WideCharToMultiByte.h"
#include "run_captured.h"
#include "temp_root.h"
#include "test_client.h"

namespace QX770_UNITY_ID {

using qx770::test::ReadFile;

// Drives the platform layers through tables of cases, calling them in-process except for the main
// queue, which is watched through the output of a separate appkit_probe process. QX770_AUTH_ANSWER
// is set before AuthorizationCreate, and the references it gives then go to AuthorizationHasRight,
// SMJobBless and AuthorizationFree. Authorization calls are also checked through the text recorded
// under a temporary root. The answer lives in the process environment, so each test that changes
// it does so through a guard that restores it on scope exit.
constexpr AuthorizationFlags kBlessFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;

// Sets an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, which lets a table row ask for the unset case.
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // Empty means the variable was not set before; a variable set to an empty text is kept as such
  // and restored, not removed.
  std::optional<std::string> old_;
};

// GoogleTest builds a new fixture for each test, so records made under one test's root are not
// read by the other.
class Authorization : public ::testing::Test {
 protected:
  // Reads the record anew on each call, so a check sees the calls made up to that moment.
  std::string Calls() const { return ReadFile(root_.InstallDir() + "/data/standins/security.calls"); }
  qx770::test::TempRoot root_;
};

TEST_F(Authorization, MalformedRequestsAreAnInvalidSetWithoutAReference) {
  // With this answer a well-formed request succeeds, so the status expected below can come only
  // from the request's form.
  ScopedEnv answer("QX770_AUTH_ANSWER", "allow");
  AuthorizationItem right{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationItem unnamed{nullptr, 0, nullptr, 0};
  AuthorizationItem empty{"", 0, nullptr, 0};
  // The set called none has a valid item pointer but a count of 0, so the count alone makes it
  // empty.
  AuthorizationRights one{1, &right}, none{0, &right}, nullName{1, &unnamed}, emptyName{1, &empty};
  struct Case {
    const char* what;
    const AuthorizationRights* rights;
    AuthorizationFlags flags;
    bool withPlace;
  } cases[] = {
      {"no place for the reference", &one, kBlessFlags, false},
      {"no rights set", nullptr, kBlessFlags, true},
      {"an empty rights set", &none, kBlessFlags, true},
      {"a right without a name", &nullName, kBlessFlags, true},
      {"a right with an empty name", &emptyName, kBlessFlags, true},
      {"the destroy-rights flag", &one, kBlessFlags | kAuthorizationFlagDestroyRights, true},
      {"an unknown flag", &one, 0x100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as null in each case, so a reference written by a refused call would show.
    AuthorizationRef ref = nullptr;
    EXPECT_EQ(AuthorizationCreate(c.rights, kAuthorizationEmptyEnvironment, c.flags, c.withPlace ? &ref : nullptr),
              errAuthorizationInvalidSet);
    EXPECT_EQ(ref, nullptr);
  }
  // Every call is recorded, refused ones too; odd names are escaped.
  std::string calls = Calls();
  // The bless flags are 0x13 and the destroy-rights flag is 0x8, which together give 0x1b.
  EXPECT_NE(calls.find("AuthorizationCreate 0x1b com.apple.ServiceManagement.blesshelper\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("AuthorizationCreate 0x100 com.apple.ServiceManagement.blesshelper\n"), std::string::npos);
  EXPECT_NE(calls.find("AuthorizationCreate 0x13 (null)\n"), std::string::npos);
  // An empty name is recorded as two quote marks, which keeps it apart from the (null) of a
  // missing one.
  EXPECT_NE(calls.find("AuthorizationCreate 0x13 \"\"\n"), std::string::npos);
}

TEST_F(Authorization, TheAdministratorsAnswerDecidesAndExtendingGivesTheRights) {
  AuthorizationItem items[] = {{kSMRightBlessPrivilegedHelper, 0, nullptr, 0}, {"a right\twith a tab", 0, nullptr, 0}};
  AuthorizationRights rights{2, items};
  struct Case {
    const char* answer;  // null: unset
    AuthorizationFlags flags;
    OSStatus status;
    // Looked at only when the status is success; the loop leaves a refused case before asking
    // about rights.
    bool holdsRights;
  } cases[] = {
      {"allow", kBlessFlags, errAuthorizationSuccess, true},
      {"allow", kAuthorizationFlagInteractionAllowed, errAuthorizationSuccess, false},
      {"allow", kAuthorizationFlagDefaults, errAuthorizationSuccess, false},
      {"deny", kBlessFlags, errAuthorizationDenied, false},
      {"cancel", kBlessFlags, errAuthorizationCanceled, false},
      {"maybe", kBlessFlags, errAuthorizationDenied, false},
      {nullptr, kBlessFlags, ::geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied, ::geteuid() == 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer ? c.answer : "(unset)") + " flags " + std::to_string(c.flags));
    // Lives for one pass of the loop, so the variable is back to its former state before the next
    // row sets it.
    ScopedEnv answer("QX770_AUTH_ANSWER", c.answer);
    AuthorizationRef ref = nullptr;
    // An ASSERT, since the steps below depend on this outcome; leaving the test early still runs
    // the destructor that restores the variable.
    ASSERT_EQ(AuthorizationCreate(&rights, kAuthorizationEmptyEnvironment, c.flags, &ref), c.status);
    if (c.status != errAuthorizationSuccess) {
      EXPECT_EQ(ref, nullptr);
      continue;
    }
    ASSERT_NE(ref, nullptr);
    // Success alone does not give the right: with only the interaction flag a valid reference
    // comes back that holds neither requested right.
    EXPECT_EQ(AuthorizationHasRight(ref, kSMRightBlessPrivilegedHelper), c.holdsRights);
    EXPECT_EQ(AuthorizationHasRight(ref, "a right\twith a tab"), c.holdsRights);
    EXPECT_FALSE(AuthorizationHasRight(ref, "some.other.right"));
    EXPECT_FALSE(AuthorizationHasRight(ref, nullptr));
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationSuccess);
    // A freed reference holds nothing and cannot be freed again.
    EXPECT_FALSE(AuthorizationHasRight(ref, kSMRightBlessPrivilegedHelper));
    EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
  }
  EXPECT_EQ(AuthorizationFree(nullptr, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
  // The doubled backslashes stand for single ones in the record: a blank is written as \x20 and a
  // tab as \x09, so a plain blank still separates one name from the next.
  EXPECT_NE(Calls().find("AuthorizationCreate 0x13 com.apple.ServiceManagement.blesshelper a\\x20right\\x09with\\x20a\\x20tab\n"),
            std::string::npos)
      << Calls();
  EXPECT_NE(Calls().find("AuthorizationFree 0x0\n"), std::string::npos);
}

// The refusals that come before anything is installed or started.
TEST(ServiceManagement, RefusesBeforeTouchingAnything) {
  qx770::test::TempRoot root;
  ScopedEnv answer("QX770_AUTH_ANSWER", "allow");
  AuthorizationItem right{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationRights rights{1, &right};
  AuthorizationRef granted = nullptr, plain = nullptr;
  ASSERT_EQ(AuthorizationCreate(&rights, nullptr, kBlessFlags, &granted), errAuthorizationSuccess);
  // Without the extend flag the call succeeds but the reference lacks the right, which the row for
  // an authorization without the right needs.
  ASSERT_EQ(AuthorizationCreate(&rights, nullptr, kAuthorizationFlagInteractionAllowed, &plain),
            errAuthorizationSuccess);
  // A label nobody has put next to this test program.
  std::string absent = "org.test.absent." + std::to_string(::getpid());
  // The two sides of the length limit: 100 characters pass the label check and fail later as a
  // tool not found, 101 fail as an invalid label.
  std::string longest(100, 'a'), tooLong(101, 'a');
  // The rows also fix the order of the checks: the absent label with no authorization must report
  // the authorization failure, not the missing tool. The label pointers refer to the strings
  // above, which must outlive the table.
  struct Case {
    const char* what;
    const char* domain;
    const char* label;
    AuthorizationRef auth;
    long code;
  } cases[] = {
      {"the user domain", kSMDomainUserLaunchd, absent.c_str(), granted, kSMErrorInvalidLabel},
      {"no domain", nullptr, absent.c_str(), granted, kSMErrorInvalidLabel},
      {"no label", kSMDomainSystemLaunchd, nullptr, granted, kSMErrorInvalidLabel},
      {"an empty label", kSMDomainSystemLaunchd, "", granted, kSMErrorInvalidLabel},
      {"a label of 101 characters", kSMDomainSystemLaunchd, tooLong.c_str(), granted, kSMErrorInvalidLabel},
      {"a label with a slash", kSMDomainSystemLaunchd, "../../bin/sh", granted, kSMErrorInvalidLabel},
      {"a label with a blank", kSMDomainSystemLaunchd, "a b", granted, kSMErrorInvalidLabel},
      {"the label ..", kSMDomainSystemLaunchd, "..", granted, kSMErrorInvalidLabel},
      {"no authorization", kSMDomainSystemLaunchd, absent.c_str(), nullptr, kSMErrorAuthorizationFailure},
      {"an authorization without the right", kSMDomainSystemLaunchd, absent.c_str(), plain,
       kSMErrorAuthorizationFailure},
      {"a label of 100 characters, not in the bundle", kSMDomainSystemLaunchd, longest.c_str(), granted,
       kSMErrorToolNotFound},
      {"a helper missing from the bundle", kSMDomainSystemLaunchd, absent.c_str(), granted, kSMErrorToolNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SMError error;
    EXPECT_FALSE(SMJobBless(c.domain, c.label, c.auth, &error));
    EXPECT_EQ(error.code, c.code);
    // rfind with position 0 tests for a prefix, so the code must appear in the text while the
    // wording after the colon stays free.
    EXPECT_EQ(error.description().rfind("SMJobBless error " + std::to_string(c.code) + ": ", 0), 0u)
        << error.description();
    EXPECT_FALSE(SMJobBless(c.domain, c.label, c.auth, nullptr));  // no place for the error
  }
  struct stat st {};
  // lstat must fail here; as it does not follow links, even a dangling link at this path would be
  // noticed.
  EXPECT_NE(::lstat((root.root() + "/Library/PrivilegedHelperTools").c_str(), &st), 0);
  EXPECT_NE(::lstat((root.root() + "/Library/LaunchDaemons").c_str(), &st), 0);
  // Freed only after the loop, because the rows share these two references.
  AuthorizationFree(granted, kAuthorizationFlagDefaults);
  AuthorizationFree(plain, kAuthorizationFlagDefaults);
  // A freed reference no longer authorises anything.
  SMError error;
  // The same label and reference gave a tool not found in the table, so the changed code comes
  // from the freeing alone.
  EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, absent.c_str(), granted, &error));
  EXPECT_EQ(error.code, kSMErrorAuthorizationFailure);
}

struct Shown : NSObject {
  std::string description() const override { return "shown"; }
};

TEST(Formatting, TextsNumbersAndObjectsWithNullsShownAsNull) {
  Shown object;
  // Typed nulls, so that the formatter is tried with a null of each argument type; the bare
  // nullptr has its own check at the end.
  const Shown* noObject = nullptr;
  const char* noText = nullptr;
  // Only the second optional holds a value; the first is empty and must be shown as (null).
  std::optional<SMError> noError, error = SMError{4, "cannot write x"};
  EXPECT_EQ(StringWithFormat("Sending request: %s", "helper service."), "Sending request: helper service.");
  EXPECT_EQ(StringWithFormat("Received response: %s.", noText), "Received response: (null).");
  EXPECT_EQ(StringWithFormat("Error code: %d", -60006), "Error code: -60006");
  EXPECT_EQ(StringWithFormat("Error: %@", noError), "Error: (null)");
  EXPECT_EQ(StringWithFormat("Error: %@", error), "Error: SMJobBless error 4: cannot write x");
  EXPECT_EQ(StringWithFormat("%@ and %@", &object, noObject), "shown and (null)");
  EXPECT_EQ(StringWithFormat("\n%@", std::string("text")), "\ntext");
  // The doubled percent sign takes no argument, %s takes the only one, and %d finds none left and
  // is shown as (null).
  EXPECT_EQ(StringWithFormat("100%% %s %d", "sure"), "100% sure (null)");
  EXPECT_EQ(StringWithFormat("%x stays, a lone % too %"), "%x stays, a lone % too %");
  EXPECT_EQ(StringWithFormat("%@", nullptr), "(null)");
}

TEST(Application, MainQueueTimersThreadsAndTheEnd) {
  auto run = qx770::test::RunCaptured(qx770::test::BinDir() + "/appkit_probe", {}, {}, 60000);
  // The first Terminate decides; the piece that called it runs to its end;
  // nothing posted afterwards runs; the field goes to standard output.
  EXPECT_EQ(run.status, 7);
  // The probe joins its worker inside the launch callback, so the worker's piece is queued before
  // the one posted at launch. The 100 ms timer comes first although the 200 ms one was set
  // earlier. The worker's direct changes of the field must leave no line here.
  EXPECT_EQ(run.out,
            "launched NSApplicationDidFinishLaunchingNotification on the main thread\n"
            "the window holds the field\n"
            "posted by a worker\n"
            "posted at launch\n"
            "timer 100\n"
            "timer 200\n"
            "the piece that ended the loop runs to its end\n");
  // The worker's reads and changes of the field were refused, each with a line.
  EXPECT_NE(run.err.find("NSTextField: setStringValue refused off the main thread\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("NSTextField: stringValue refused off the main thread\n"), std::string::npos);
}

TEST(WideText, BothFormsConvertNothing) {
  // The text and the 5 below are markers: a call that wrote to either output would change them.
  char out[8] = "keep";
  int usedDefault = 5;
  const wchar_t wide[] = L"abc";
  // The element type picks the overload: wchar_t above for one form, 16-bit units here for the
  // other.
  const std::uint16_t units[] = {'a', 'b', 'c', 0};
  // Three characters would fit in the 8-byte buffer, so the result of 0 is not a matter of too
  // little room.
  EXPECT_EQ(WideCharToMultiByte(65001, 0, wide, 3, out, sizeof out, "?", &usedDefault), 0);
  EXPECT_EQ(WideCharToMultiByte(65001, 0, units, 3, out, sizeof out, "?", &usedDefault), 0);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(usedDefault, 5);
}

}  // namespace
