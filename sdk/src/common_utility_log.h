// Log records of CommonUtility: "CommonUtility::<operation>()" and the text.
// The operation's name is given explicitly because the accessors share one
// locked-copy routine.
#pragma once

#include <string>

#include "nsdk_log.h"

#define CU_LOG(sev, op, text)                                                                   \
  do {                                                                                          \
    if (::nsdk::log::Enabled(::nsdk::log::Severity::sev))                                       \
      ::nsdk::log::Write(::nsdk::log::Severity::sev, std::string("CommonUtility::") + (op) + "()" + (text)); \
  } while (0)
