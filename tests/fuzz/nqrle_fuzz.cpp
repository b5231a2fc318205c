// NQRLE run-length images as the image chain reads them: the bytes are the
// run records, the first eight input bytes give the width, height and the
// step behind the reader (rotation by 90, 180 or 270 degrees, or scaling).
// Every image must be read or refused within a bounded number of steps,
// with all memory given back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/cip.h"
#include "fuzz_support.h"

using namespace cip;
using qx770::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || size > 65536) return -1;
  std::uint16_t width, height, step, target;
  std::memcpy(&width, data, 2);
  std::memcpy(&height, data + 2, 2);
  std::memcpy(&step, data + 4, 2);
  std::memcpy(&target, data + 6, 2);
  width = 1 + width % 512;
  height = 1 + height % 256;
  // The run records, in a buffer of exactly their size.
  std::vector<unsigned char> bytes(data + 8, data + size);
  CIP_DefaultManager m;
  {
    CIP_Header header(m);
    header.width = width;
    header.height = height;
    header.bits = 1;
    header.channels = 1;
    header.encode_type(CIP_EncodeType::nq_rle());
    CIP_InputStorage* storage =
        CIP_ByteArrayInputStorage::create(m, bytes.empty() ? nullptr : bytes.data(), static_cast<long>(bytes.size()));
    if (!storage) return 0;
    CIP_Engine* e = CIP_ReadStorage(m).engine(storage, header, 0, 0, 1);
    if (step % 4 != 0)
      e = CIP_Rotate90(m).engine(e, 90 * static_cast<long>(step % 4));
    else
      e = CIP_ScaleNN(m).engine(e, 1ul + target % 600, 1ul + (target >> 8) % 300);
    std::vector<unsigned char> area(1 << 16);
    unsigned long written = 0;
    bool (*more)(void*) = [](void*) { return true; };
    CIP_Engine* w = CIP_WriteMemory(m).engine(e, area.data(), area.size(), &written, CIP_CallbackFunction(more));
    if (w) {
      int steps = 0;
      while (w->execute()) Check(++steps < 1000000);
    }
    storage->destroy();
  }
  m.clear();
  return 0;
}
