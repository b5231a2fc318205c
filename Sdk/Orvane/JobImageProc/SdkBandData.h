// One piece of printer data on its way from the image pipeline to the
// printer's USB bulk worker, held under one unit of the printer's band
// semaphore ("/BAND_SEMAPHORE%02d", created by the pipeline manager).
//
// The pipeline creates the object, opens the semaphore (Initialize), takes a
// unit and either copies the data (Alloc) or takes over a buffer of its own
// (Adopt), and sends the object's address in a band message; the USB side
// destroys it once the data has gone to the printer, which frees the data
// and returns the unit. So at most the semaphore's count of buffers are in
// flight between the pipeline and the printer.
#pragma once

#include <semaphore.h>

#include <functional>

class SdkBandData {
 public:
  SdkBandData() = default;
  // Frees the data, gives back the unit a successful Alloc took and closes
  // the semaphore handle. The only way the unit comes back: the object is
  // destroyed exactly once, by its last owner.
  ~SdkBandData();
  SdkBandData(const SdkBandData&) = delete;
  SdkBandData& operator=(const SdkBandData&) = delete;

  // Opens the existing band semaphore of this name ("BAND_SEMAPHORE01"; the
  // leading slash and the name prefix are added). False, logged, when it
  // cannot be opened.
  bool Initialize(const char* semaphoreName);

  // Takes one unit of the semaphore, waiting until one is free, then keeps a
  // copy of `size` bytes of `data`. The wait also ends, with nothing taken,
  // as soon as `stop` (when given) answers true; it is asked about every
  // 20 ms. False, with no unit held and no buffer, when there is no
  // semaphore, the wait fails or was stopped, or the memory is not there.
  bool Alloc(unsigned int size, const void* data, const std::function<bool()>& stop = {});
  // Takes one unit exactly as Alloc does, then owns `data` (a new[] block of
  // `size` bytes; null for none) without copying it: the destructor frees
  // it. False, with no unit held and `data` still the caller's, when there
  // is no semaphore, the wait fails or was stopped.
  bool Adopt(unsigned int size, unsigned char* data, const std::function<bool()>& stop = {});

  const unsigned char* GetData() const { return m_buffer; }
  unsigned int GetDataLength() const { return m_size; }

 private:
  // Waits for one unit (see Alloc): true when it is held now.
  bool TakeUnit(const std::function<bool()>& stop);

  unsigned char* m_buffer = nullptr;
  sem_t* m_semaphore = nullptr;
  unsigned int m_size = 0;
  bool m_holdsUnit = false;
};
