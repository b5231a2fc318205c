// qx770-cleanup: ends what a system started under a root and a name prefix
// left behind (see system_cleanup.h).
//
//   qx770-cleanup [--remove-root] ROOT PREFIX
//       ends the processes whose environment names ROOT or PREFIX (an empty
//       argument names nothing), removes the prefix's named objects in
//       /dev/shm and, with --remove-root, the folder ROOT. Each process it
//       had to end is named on standard error. Exits 0.
//   qx770-cleanup --watch
//       reads lines "+ROOT<TAB>PREFIX" (a system begins) and "-ROOT" (it was
//       cleaned up by its owner) from standard input; once the input ends
//       (the writer has ended, however it ended) it cleans up, root folder
//       included, every system still listed. It first leaves its parent,
//       which gets its status at once, and its process group, so that
//       whatever ends the writer and its children does not end it too.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "system_cleanup.h"

namespace {

namespace fs = std::filesystem;

// A process gets this long to end on its own, then as long again after
// SIGTERM before SIGKILL (Orvane ends within 5 s of a signal).
constexpr int kGraceMs = 2000;
constexpr int kBoundMs = 6000;

void CleanUp(const std::string& root, const std::string& prefix, bool removeRoot) {
  for (const auto& p : qx770::test::EndSystemProcesses(root, prefix, kGraceMs, kBoundMs))
    std::fprintf(stderr, "qx770-cleanup: ended %s, left running by the system of %s\n",
                 qx770::test::Describe(p).c_str(), root.empty() ? prefix.c_str() : root.c_str());
  qx770::test::RemoveNamedObjects(prefix);
  if (removeRoot && !root.empty()) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

int Watch() {
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  ::setsid();
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> systems;  // root -> prefix
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.size() < 2) continue;
    if (line[0] == '+') {
      std::size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      systems[line.substr(1, tab - 1)] = line.substr(tab + 1);
    } else if (line[0] == '-') {
      systems.erase(line.substr(1));
    }
  }
  for (const auto& [root, prefix] : systems) CleanUp(root, prefix, true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--watch") == 0) return Watch();
  bool removeRoot = argc > 1 && std::strcmp(argv[1], "--remove-root") == 0;
  int first = removeRoot ? 2 : 1;
  if (argc != first + 2) {
    std::fprintf(stderr, "usage: qx770-cleanup [--remove-root] ROOT PREFIX | qx770-cleanup --watch\n");
    return 2;
  }
  CleanUp(argv[first], argv[first + 1], removeRoot);
  return 0;
}
