# Sanitizer builds: QX770_SANITIZE=address builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer (undefined behaviour ends
# the process), QX770_SANITIZE=thread with ThreadSanitizer. scripts/test
# builds them in build-asan/ and build-tsan/.
set(QX770_SANITIZE "" CACHE STRING "address or thread: build with those sanitizers")
set(_qx770_sanitize_flags "")
set(_qx770_sanitize_compile_only "")
if(QX770_SANITIZE STREQUAL "address")
  # The dynamic-type check (vptr) is left out: it probes memory through a
  # pipe, and in a process that has run out of descriptors (as the transport
  # tests make it on purpose) it reports valid objects as invalid. A call on
  # a freed object is still found by AddressSanitizer.
  set(_qx770_sanitize_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
elseif(QX770_SANITIZE STREQUAL "thread")
  set(_qx770_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
  # The library headers' standalone fences, which this sanitizer does not
  # model, are warned about at every use.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(_qx770_sanitize_compile_only -Wno-tsan)
  endif()
elseif(NOT QX770_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QX770_SANITIZE must be address, thread or empty, not ${QX770_SANITIZE}")
endif()
if(_qx770_sanitize_flags)
  # g++'s instrumentation makes it see uninitialised reads that are not
  # there (in the standard library's own headers).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND _qx770_sanitize_compile_only -Wno-maybe-uninitialized)
  endif()
  add_compile_options(${_qx770_sanitize_flags} ${_qx770_sanitize_compile_only})
  add_link_options(${_qx770_sanitize_flags})
  # Every report is also recorded where scripts/test looks for it.
  add_library(qx770_sanitizer_report OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_report.cpp)
  link_libraries(qx770_sanitizer_report)
endif()
