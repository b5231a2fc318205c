// Code paths of the halftoning module's colour conversion and error
// diffusion. Every path gives the same bits:
//   "reference"  the straightforward line-by-line code, one ink after the other;
//   "portable"   the vector kernels in plain C++, for any processor;
//   "sse4", "avx2", "avx3", "neon", ...  the vector kernels for a processor's
//                vector unit, offered only where the processor has it.
// By default the best vector path of the processor runs. Tests and the bench
// select the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IMGP_Kernels.h"

namespace imgp {

// The names of the paths this processor can run: "reference", "portable",
// then the vector-unit paths from the least to the best.
std::vector<std::string> CodePaths();
// Selects a path by name for the whole process; "" returns to the default.
// False (and nothing changed) when this processor cannot run that path.
bool SelectCodePath(const std::string& name);
// The name of the path that runs now.
std::string ActiveCodePath();

// The kernels compiled for one instruction set (defined with the kernels).
struct VectorPath {
  int64_t target;
  const Kernels* kernels;
};
const std::vector<VectorPath>& CompiledVectorPaths();  // best first
int64_t SupportedVectorTargets();
const char* VectorTargetName(int64_t target);
bool IsPortableTarget(int64_t target);

}  // namespace imgp
