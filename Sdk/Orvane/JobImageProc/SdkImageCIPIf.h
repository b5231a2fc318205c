// The image pipeline's adapter to the image framework (cip): for one print it
// builds a chain of read, quarter-turn rotation, scaling and write-to-memory
// engines over the print's image file (raw 8-bit RGB, lines packed, no
// header), then hands the converted image out one line at a time in
// m_WriteArea.
//
// The sequence worker keeps one adapter for the prints of a printer: the
// framework manager keeps its large blocks between images, so the next
// image of a job costs no fresh memory; Trim gives them back once the
// printer is idle.
#pragma once

#include <cstdint>

#include "framework/cip.h"
#include "nsdk_identity.h"

bool ImageConvertCallBack(void* arg);

class SdkImageCIPIf {
 public:
  using Manager = cip::CIP_ManagerImpl<cip::CIP_MallocMemoryManager, cip::CIP_FirstErrorHandler, cip::CIP_BlockWorkflow>;

  SdkImageCIPIf();
  ~SdkImageCIPIf();
  SdkImageCIPIf(const SdkImageCIPIf&) = delete;
  SdkImageCIPIf& operator=(const SdkImageCIPIf&) = delete;

  // Builds the chain: 0 ready; 2 the rotation or scaling stage failed; 1 any
  // other failure (the file cannot be opened, the write area is not exactly
  // one output line, ...). A failure leaves nothing built. The file is
  // opened with `reader`'s rights (the client who asked for the print).
  std::uint32_t ImageConvertReady(const char* fileName, std::uint32_t uiLineByte, std::uint32_t uiOrgWidth,
                                  std::uint32_t uiOrgHeigt, std::uint32_t uiWidth, std::uint32_t uiHeigt,
                                  std::uint32_t uiAngle, std::uint32_t uiResoConvMethod, std::uint32_t FileSize,
                                  bool isMapObject,
                                  const nsdk::ident::Rights& reader = nsdk::ident::Rights::Server());
  // True: one more output line stands in m_WriteArea. False: the image is
  // done, nothing is ready, or the chain failed (Failed() tells).
  bool ImageConvertExecute();
  // Abandons the chain and releases what the adapter holds.
  void CancelExecute();
  // True when the last false of ImageConvertExecute came from an error of
  // the chain (a short file, a read error), not from the image's end.
  bool Failed() const { return m_failed; }
  // Gives the framework's kept blocks back to the system.
  void Trim();
  // Bytes of large blocks the framework keeps for the next image.
  unsigned long KeptBytes() { return m_Manager.memory().kept_bytes(); }

  cip::CIP_Engine* m_Engine = nullptr;
  Manager m_Manager;
  cip::CIP_InputStorage* m_InputStorage = nullptr;
  std::uint32_t m_WriteAreaSize = 0;
  unsigned char* m_WriteArea = nullptr;

 private:
  bool checkEngine(const char* label);
  void ClearMember();
  // Maps the open file (the descriptor is closed) for the byte-array
  // storage: false (printed) when it cannot.
  bool MapFile(int fd);

  void* m_map = nullptr;
  std::size_t m_mapBytes = 0;
  bool m_failed = false;
};
