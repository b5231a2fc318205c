// Choice of the code path: the best vector path of the processor unless a
// test or the bench selects another.
#include "IMGP_CodePath.h"

#include <atomic>
#include <cctype>

namespace imgp {

namespace {

// SelectCodePath compares against these exact spellings, so names returned by CodePaths can be
// passed straight back to it.
constexpr const char* kReference = "reference";
constexpr const char* kPortable = "portable";

std::string PathName(const VectorPath& path) {
  if (IsPortableTarget(path.target)) return kPortable;
  std::string name = VectorTargetName(path.target);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Compiled paths this processor runs, best first.
const std::vector<VectorPath>& RunnablePaths() {
  // Built once on first use and never changed afterwards, which keeps an index stored in
  // g_selected valid.
  static const std::vector<VectorPath> paths = [] {
    std::vector<VectorPath> list;
    const int64_t supported = SupportedVectorTargets();
    // Keeps the best-first order, so index 0 is the default path.
    for (const VectorPath& path : CompiledVectorPaths())
      if ((path.target & supported) != 0 || IsPortableTarget(path.target)) list.push_back(path);
    return list;
  }();
  return paths;
}

// -1: the default (best), -2: the reference, else an index into RunnablePaths.
constexpr int kDefault = -1, kReferenceIndex = -2;
std::atomic<int> g_selected{kDefault};

}  // namespace

std::vector<std::string> CodePaths() {
  std::vector<std::string> names{kReference};
  const auto& paths = RunnablePaths();
  // Walks backwards because the list is best first while callers get the least path first.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) names.push_back(PathName(*it));
  return names;
}

bool SelectCodePath(const std::string& name) {
  if (name.empty()) {
    g_selected = kDefault;
    return true;
  }
  if (name == kReference) {
    g_selected = kReferenceIndex;
    return true;
  }
  const auto& paths = RunnablePaths();
  for (size_t i = 0; i < paths.size(); ++i)
    if (PathName(paths[i]) == name) {
      g_selected = int(i);
      return true;
    }
  return false;
}

std::string ActiveCodePath() {
  // Loaded once, so the test and the index below see the same value even if another thread selects
  // meanwhile.
  const int selected = g_selected;
  if (selected == kReferenceIndex) return kReference;
  const auto& paths = RunnablePaths();
  if (paths.empty()) return kReference;
  return PathName(paths[selected >= 0 ? size_t(selected) : 0]);
}

// Null tells callers to run the scalar code. ColorConverter::Prepare stores the result, so a later
// selection reaches a converter only at its next Prepare.
const Kernels* ActiveKernels() {
  const int selected = g_selected;
  if (selected == kReferenceIndex) return nullptr;
  const auto& paths = RunnablePaths();
  if (paths.empty()) return nullptr;
  return paths[selected >= 0 ? size_t(selected) : 0].kernels;
}

}  // namespace imgp
