// Service management as this machine provides it: installing a privileged
// helper that a program carries in its bundle, and starting it.
//
// SMJobBless(domain, label, authorization, error) checks, in this order:
//   1  the domain is kSMDomainSystemLaunchd and the label is 1 to 100
//      characters of [A-Za-z0-9._-], not "." or "..";
//   2  the authorization holds kSMRightBlessPrivilegedHelper;
//   3  the helper "<program folder>/../Library/LaunchServices/<label>" (the
//      program folder is that of the calling program) is a regular file;
//   4  it installs the helper as "/Library/PrivilegedHelperTools/<label>"
//      (0755) and its description "/Library/LaunchDaemons/<label>.conf"
//      (0644), each written under a temporary name in its folder and renamed;
//      both folders (made 0755 when missing) must be folders of the caller,
//      not links, that neither group nor others can write; so must "/var/run"
//      for the process-id file;
//   5  a helper of that label still running (its process id in
//      "/var/run/<label>.pid", its executable the installed file) is stopped
//      (SIGTERM, then SIGKILL); the new one is started as a process of its
//      own session with an argument vector, its standard streams on
//      /dev/null, not a child of the caller (never left as the caller's
//      zombie), and must serve its service <label> within 10 s (clock
//      seam, and never less than 10 s of real time), else it is killed.
// Every path is a system path below QX770_ROOT. The number in front is the
// code of the failure when the step does not succeed.
//
// The description has one "key=value" a line: Label, Program (the installed
// helper's system path), MachServices (the service name, the label) and
// AuthorizedClients (the peer requirement under which the helper serves:
// "uid=0", the installing user's "uid=" when that is not root, and "exe="
// with the real path of the calling program).
#pragma once

#include <string>

#include "Security/Authorization.h"

inline constexpr const char* kSMDomainSystemLaunchd = "kSMDomainSystemLaunchd";
inline constexpr const char* kSMDomainUserLaunchd = "kSMDomainUserLaunchd";

// The right that installing a privileged helper needs.
inline constexpr const char* kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";

enum SMErrorCode : long {
  kSMErrorInvalidLabel = 1,        // wrong domain or a label that is not allowed
  kSMErrorAuthorizationFailure = 2,
  kSMErrorToolNotFound = 3,        // no helper in the calling program's bundle
  kSMErrorInstallFailure = 4,
  kSMErrorLaunchFailure = 5,
};

// The error of a failed installation.
struct SMError {
  long code = 0;
  std::string text;
  // "SMJobBless error <code>: <text>"
  std::string description() const;
};

// Installs and starts the helper `label`; false, with *error set when it is
// not null, on failure.
bool SMJobBless(const char* domain, const char* label, AuthorizationRef authorization, SMError* error);
