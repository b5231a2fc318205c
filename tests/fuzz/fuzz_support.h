// What the fuzz targets share: a private installation root (QX770_ROOT) in a
// fresh temporary folder, removed when the run ends, files written into it,
// and a check that stops the run on a broken expectation.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "nsdk_log.h"
#include "nsdk_names.h"

namespace qx770::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Creates the root on first use, points QX770_ROOT at it and mutes the
// process log (the readers log every refusal).
inline const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/qx770-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr);
    std::string r = tmpl;
    ::setenv("QX770_ROOT", r.c_str(), 1);
    std::filesystem::create_directories(nsdk::names::InstallDir());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(nsdk::names::Root(), ec);
    });
    nsdk::log::Mute();
    return r;
  }();
  return root;
}

// Replaces the file at `path` with the bytes given.
inline void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    Check(n > 0);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace qx770::fuzz
