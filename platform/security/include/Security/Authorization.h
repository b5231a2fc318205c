// Authorization services as this machine provides them: a process asks for
// an authorisation reference holding named rights; extending the rights asks
// the administrator.
//
// The administrator's answer is QX770_AUTH_ANSWER, read on every call:
//   allow   the reference is made (with kAuthorizationFlagExtendRights it
//           holds the rights asked for, else none);
//   deny    errAuthorizationDenied, no reference;
//   cancel  errAuthorizationCanceled, no reference.
// Unset, it is allow for root and deny for every other user; any other
// value is deny.
//
// Each call of AuthorizationCreate and AuthorizationFree, refused ones too,
// appends a line to <installation folder>/data/standins/security.calls: the
// process id, the function's name, the flags in hexadecimal ("0x13") and,
// for AuthorizationCreate, the names of the rights asked for (bytes outside
// printable ASCII, blanks and backslashes written as \xNN).
#pragma once

#include <cstddef>
#include <cstdint>

using OSStatus = std::int32_t;
using AuthorizationFlags = std::uint32_t;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// One right: its name, an optional value and flags (unused here).
struct AuthorizationItem {
  const char* name;
  std::size_t valueLength;
  void* value;
  std::uint32_t flags;
};

// A set of rights (also the form of an environment).
struct AuthorizationItemSet {
  std::uint32_t count;
  AuthorizationItem* items;
};
using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

inline constexpr AuthorizationEnvironment* kAuthorizationEmptyEnvironment = nullptr;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 0x1;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 0x2;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 0x10;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 0x8;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;

// Makes a reference in *authorization. errAuthorizationInvalidSet for a null
// place for the reference, no rights (null or an empty set), a right with a
// null or empty name, or a flag outside InteractionAllowed, ExtendRights and
// PreAuthorize; then the administrator's answer decides. *authorization is
// set only on success.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Frees a reference: errAuthorizationInvalidRef for one that is not live.
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);

// True when the live reference holds the right `name`.
bool AuthorizationHasRight(AuthorizationRef authorization, const char* name);
