// Log records of the job side whose code is spread over several source
// files: each record begins with its class's name (not the file's), then
// "::", the function and "()".
#pragma once

#include "nsdk_log.h"

#define JOB_LOGF(cls, sev, ...)                                                                    \
  do {                                                                                             \
    if (::nsdk::log::Enabled(::nsdk::log::Severity::sev))                                          \
      ::nsdk::log::Write(::nsdk::log::Severity::sev,                                               \
                         ::nsdk::log::Prefix(cls, __func__) + ::nsdk::log::Format(__VA_ARGS__));   \
  } while (0)

#define QUEUE_LOGF(sev, ...) JOB_LOGF("SdkJobMngQueueObj", sev, __VA_ARGS__)
#define MNG_LOGF(sev, ...) JOB_LOGF("SdkJobManagement", sev, __VA_ARGS__)
