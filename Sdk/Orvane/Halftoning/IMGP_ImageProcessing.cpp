// Interface of the halftoning module: context, parameters, band checks and
// the outside halftoning library.
#include "IMGP_ImageProcessing.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "IMGP_Internal.h"
#include "nsdk_names.h"

namespace {

// Colour type of a context whose parameters were never accepted: it has no
// colour table, so a band is refused before anything is read from it.
constexpr uint32_t kNoColorType = 0xFFFFFFFFu;

// Where the outside library lies inside the installation folder.
constexpr const char* kMerrowFile = "Libraries/libMerrow.dylib";
constexpr const char* kMerrowEntry = "Quorvex_Halftoning";

// Splits the halftone types that SetParam accepts: for example 101 stays in the module, while 2
// and 200 go to the library.
bool OwnDiffusion(uint32_t htType) { return htType == 0 || htType == 1 || htType == 100 || htType == 101; }

}  // namespace

int32_t CMM_Check(uint32_t colorType) {
  switch (colorType) {
    case 0: case 1: case 100: case 200: case 900: return 0;
    default: return -1;
  }
}

int32_t HTID_Check(uint32_t htType) { return (htType >= 102 && htType <= 199) ? -1 : 0; }

// Pairs that pass decide the later route too: (1, 1) reaches the module's own diffusion, (1, 2)
// the library, and (200, 1) is refused.
int32_t CMM_HTID_Check(uint32_t colorType, uint32_t htType) {
  // Needed when this is called on its own: types 0, 100 and 900 below would otherwise let halftone
  // type 150 through.
  if (HTID_Check(htType) != 0) return -1;
  switch (colorType) {
    case 0: return (htType == 1 || htType == 101) ? -1 : 0;
    case 1: return (htType >= 1 && htType <= 99) ? 0 : -1;
    case 200: return (htType == 101 || htType >= 200) ? 0 : -1;
    case 100: case 900: return 0;
    default: return -1;
  }
}

int32_t qvht_dll_open(T_IMGP_CONTEXT* context) {
  if (!context) return -1;
  std::string path;
  // Building the path can throw, for instance when memory runs out; the module reports codes only,
  // so it ends here as -1.
  try {
    path = nsdk::names::InstallFile(kMerrowFile);
  } catch (...) {
    return -1;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY);
  if (!handle) return -1;
  void* entry = ::dlsym(handle, kMerrowEntry);
  if (!entry) {
    ::dlclose(handle);
    // The handle is not in the context yet, so qvht_dll_close could not release it later.
    return -1;
  }
  // Stored only once both lookups have succeeded; a failed open leaves the context as it was.
  context->dllHandle = handle;
  context->halftoneEntry = reinterpret_cast<int32_t (*)(void*)>(entry);
  return 0;
}

int32_t qvht_dll_close(T_IMGP_CONTEXT* context) {
  if (!context) return -1;
  // Cleared before unloading, so the context never keeps a pointer into unmapped code. The handle
  // is cleared only after dlclose succeeds, so a failed close can be repeated.
  context->halftoneEntry = nullptr;
  if (context->dllHandle) {
    if (::dlclose(context->dllHandle) != 0) return -1;
    context->dllHandle = nullptr;
  }
  return 0;
}

T_IMGP_CONTEXT* IMGP_ImageProcessing_Initialize() {
  auto* context = new (std::nothrow) T_IMGP_CONTEXT{};
  if (!context) return nullptr;
  // The braces above zero everything, and 0 is a valid colour type.
  context->colorType = kNoColorType;
  if (qvht_dll_open(context) != 0) {
    // A plain delete is enough, since a failed open stored no handle.
    delete context;
    return nullptr;
  }
  return context;
}

int32_t IMGP_ImageProcessing_Terminate(T_IMGP_CONTEXT* context) {
  if (!context) return IMGP_OK;
  qvht_dll_close(context);
  delete context;
  return IMGP_OK;
}

int32_t IMGP_ImageProcessing_SetParam(T_IMGP_CONTEXT* context, const T_IMAGE_PROCESSING_INFO* info) {
  if (!context || !info) return IMGP_ERR_NULL;
  if (info->version != IMGP_PARAM_VERSION) return IMGP_ERR_VERSION;
  if (CMM_Check(info->colorType) != 0) return IMGP_ERR_COLOR_TYPE;
  // Tested before the pair, so type 150 reports IMGP_ERR_HT_TYPE rather than IMGP_ERR_TYPE_PAIR.
  if (HTID_Check(info->htType) != 0) return IMGP_ERR_HT_TYPE;
  if (CMM_HTID_Check(info->colorType, info->htType) != 0) return IMGP_ERR_TYPE_PAIR;

  const uint16_t* given[4] = {info->gammaC, info->gammaM, info->gammaY, info->gammaK};
  // One missing table switches all four inks to the identity; the tables that were given are then
  // ignored.
  bool all = given[0] && given[1] && given[2] && given[3];
  for (int ink = 0; ink < 4; ++ink) {
    for (size_t level = 0; level < IMGP_GAMMA_SIZE; ++level) {
      uint32_t v = all ? given[ink][level] : uint32_t(level);  // built-in gamma: identity
      // A caller's value of 5000 is stored as 4080.
      context->gamma[ink][level] = uint16_t(std::min(v, IMGP_LEVEL_MAX));
    }
  }
  context->colorType = info->colorType;
  context->htType = info->htType;

  if (info->colorType == 100) {
    const int64_t* blocks[4] = {info->cmmC, info->cmmM, info->cmmY, info->cmmK};
    if (!blocks[0] || !blocks[1] || !blocks[2] || !blocks[3]) return IMGP_ERR_CMM_BLOCK;
    // Each block must hold all 4913 entries, 39304 bytes; later bands read the copy, not the
    // caller's memory.
    for (int ink = 0; ink < 4; ++ink) std::memcpy(context->cmm[ink], blocks[ink], sizeof context->cmm[ink]);
  }
  return IMGP_OK;
}

// The first failing check decides. Sizes are compared in 64 bits, and the
// state and output sizes against what the band really writes.
static int32_t CheckBand(const T_IMGP_CONTEXT* context, const T_IMAGE_PROCESSING_DATA* d) {
  if (!context || !d) return IMGP_ERR_NULL;
  if (!d->red || !d->green || !d->blue) return IMGP_ERR_INPUT_PLANE;
  if (d->inputSize == 0) return IMGP_ERR_INPUT_SIZE;
  // Two bytes per level: 10 lines of width 100 need 2000 bytes in each plane.
  if (d->lines == 0 || d->width == 0 || uint64_t{d->inputSize} < uint64_t{d->width} * d->lines * 2)
    return IMGP_ERR_GEOMETRY;
  if (d->continuation > 1) return IMGP_ERR_CONTINUATION;
  if (!d->state) return IMGP_ERR_STATE;
  // Four words per column plus 64: width 100 needs (400 + 64) x 4 = 1856 bytes.
  if (d->stateSize == 0 || d->stateSize < IMGP_StateBytes(d->width)) return IMGP_ERR_STATE_SIZE;
  if (!d->outC || !d->outM || !d->outY || !d->outK) return IMGP_ERR_OUTPUT_PLANE;
  // Width 100 rounds up to 7 groups, 28 bytes a line, so 10 lines need 280 bytes per plane.
  if (d->outputSize == 0 || d->outputSize < IMGP_OutputBytes(d->width, d->lines)) return IMGP_ERR_OUTPUT_SIZE;
  return IMGP_OK;
}

int32_t IMGP_ImageProcessing(T_IMGP_CONTEXT* context, T_IMAGE_PROCESSING_DATA* data) {
  int32_t rc = CheckBand(context, data);
  if (rc != IMGP_OK) return rc;

  // The two tables inside take 4913 x 12 = 58956 bytes, hence the heap; the pointer frees them on
  // every return below.
  std::unique_ptr<imgp::ColorConverter> converter(new (std::nothrow) imgp::ColorConverter);
  if (!converter) return IMGP_ERR_MEMORY;
  // CheckBand does not look at the colour type; a context without accepted parameters is stopped
  // here, before halftoning starts.
  rc = converter->Prepare(context);
  if (rc != IMGP_OK) return rc;
  // The module's own diffusion converts line by line into small work rows;
  // the outside library gets whole planes.
  return OwnDiffusion(context->htType) ? imgp::HalftoneProcess(context, data, *converter)
                                       : imgp::HalftoneProcessQV(context, data, *converter);
}
