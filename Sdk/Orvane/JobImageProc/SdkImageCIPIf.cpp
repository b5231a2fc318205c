#include "SdkImageCIPIf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "nsdk_log.h"

bool ImageConvertCallBack(void*) { return true; }

SdkImageCIPIf::SdkImageCIPIf() { m_Manager.clear(); }

SdkImageCIPIf::~SdkImageCIPIf() {
  try {
    ClearMember();
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
}

bool SdkImageCIPIf::MapFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::printf("fstat error ＼n");
    ::close(fd);
    return false;
  }
  if (st.st_size <= 0) {
    std::printf("size error %ld＼n", static_cast<long>(st.st_size));
    ::close(fd);
    return false;
  }
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    std::printf("mmap error %ld＼n", static_cast<long>(st.st_size));
    return false;
  }
  m_map = map;
  m_mapBytes = static_cast<std::size_t>(st.st_size);
  m_InputStorage = cip::CIP_ByteArrayInputStorage::create(m_Manager, static_cast<const unsigned char*>(map),
                                                           static_cast<long>(st.st_size));
  if (m_InputStorage == nullptr) {
    std::printf("CIP_ByteArrayInputStorage::create error ＼n");
    return false;
  }
  return true;
}

std::uint32_t SdkImageCIPIf::ImageConvertReady(const char* fileName, std::uint32_t uiLineByte, std::uint32_t uiOrgWidth,
                                               std::uint32_t uiOrgHeigt, std::uint32_t uiWidth, std::uint32_t uiHeigt,
                                               std::uint32_t uiAngle, std::uint32_t uiResoConvMethod,
                                               std::uint32_t FileSize, bool isMapObject,
                                               const nsdk::ident::Rights& reader) {
  try {
    ClearMember();
    m_Engine = nullptr;
    m_failed = false;
    NSDK_LOGF(info, "uiLineByte = %u", uiLineByte);
    NSDK_LOGF(info, "uiOrgWidth = %u", uiOrgWidth);
    NSDK_LOGF(info, "uiOrgHeigt = %u", uiOrgHeigt);
    NSDK_LOGF(info, "uiWidth = %u", uiWidth);
    NSDK_LOGF(info, "uiHeigt = %u", uiHeigt);
    NSDK_LOGF(info, "uiAngle = %u", uiAngle);
    NSDK_LOGF(info, "uiResoConvMethod = %u", uiResoConvMethod);
    NSDK_LOGF(info, "isMapObject = %d", isMapObject ? 1 : 0);
    NSDK_LOGF(info, "fileName = %s", fileName ? fileName : "");
    if (fileName == nullptr) {
      NSDK_LOG(error, "no file name");
      return 1;
    }
    cip::CIP_Header header(m_Manager);
    header.width = uiOrgWidth;
    header.height = uiOrgHeigt;
    header.bits = 8;
    header.channels = 3;

    // Opened with the rights of whoever asked for the print, like the
    // framework's file storage opens: a FIFO or a device cannot block the
    // open, and only a regular file is read.
    const int fd = nsdk::ident::OpenRegularAs(reader, fileName, true);
    if (fd < 0) {
      NSDK_LOGF(error, "image file [%s] cannot be opened by %s: %s", fileName, reader.Describe().c_str(),
                std::strerror(errno));
      ClearMember();
      return 1;
    }
    if (!isMapObject) {
      m_InputStorage = cip::CIP_FileInputStorage::create(m_Manager, fd, true);
      if (m_InputStorage == nullptr) ::close(fd);
    } else {
      NSDK_LOGF(info, "FileSize = %u", FileSize);
      if (!MapFile(fd)) {
        ClearMember();
        return 1;
      }
    }
    if (m_InputStorage == nullptr) {
      const cip::CIP_Status& st = m_Manager.status();
      NSDK_LOGF(error, "m_InputStorage create Fail.code=%x, ext_code=%x, msg=%s", st.code(), st.ext_code(),
                st.message());
    }
    m_Engine = cip::CIP_ReadStorage(m_Manager).engine(m_InputStorage, header, 0, 0, 1);
    if (!checkEngine("CIP_ReadStorage-engin create Fail")) {
      ClearMember();
      return 1;
    }
    if (uiAngle != 0) {
      NSDK_LOG(trace, "Set Angle");
      m_Engine = cip::CIP_Rotate90(m_Manager).engine(m_Engine, static_cast<long>(uiAngle));
      if (!checkEngine("CIP_Rotate90..-convert Fail")) {
        ClearMember();
        return 2;
      }
    }
    const bool turned = uiAngle == 90 || uiAngle == 270;
    const unsigned long w = turned ? uiHeigt : uiWidth;
    const unsigned long h = turned ? uiWidth : uiHeigt;
    if (uiResoConvMethod == 2) {
      m_Engine = cip::CIP_ScaleNN(m_Manager).engine(m_Engine, w, h);
    } else if (uiResoConvMethod == 1) {
      m_Engine = cip::CIP_ScaleBS(m_Manager).engine(m_Engine, w, h);
    }
    if (!checkEngine("CIP_Scale..-convert Fail")) {
      ClearMember();
      return 2;
    }
    // The caller reads one whole output line after every step: an area of
    // any other size would hand out pieces of lines.
    const unsigned long lineBytes = m_Engine->header() ? m_Engine->header()->line_bytes() : 0;
    if (lineBytes != uiLineByte) {
      NSDK_LOGF(error, "write area of %u bytes is not one output line (%lu bytes)", uiLineByte, lineBytes);
      ClearMember();
      return 1;
    }
    m_WriteAreaSize = uiLineByte;
    if (m_WriteArea != nullptr) {
      NSDK_LOG(trace, "unexpected free error");
      m_Manager.deallocate(m_WriteArea);
      m_WriteArea = nullptr;
    }
    m_WriteArea = static_cast<unsigned char*>(m_Manager.allocate(uiLineByte));
    if (m_WriteArea == nullptr) m_Engine = nullptr;
    if (!checkEngine("CIP_MALLOC..-write area malloc Fail")) {
      ClearMember();
      return 1;
    }
    m_Engine = cip::CIP_WriteMemory(m_Manager)
                   .engine(m_Engine, m_WriteArea, m_WriteAreaSize, nullptr,
                           cip::CIP_CallbackFunction(&ImageConvertCallBack), nullptr);
    if (!checkEngine("CIP_WriteMemory..-write area malloc Fail")) {
      ClearMember();
      return 1;
    }
    return 0;
  } catch (...) {
    NSDK_LOG(error, "Other Error");
  }
  try {
    ClearMember();
  } catch (...) {
  }
  return 1;
}

bool SdkImageCIPIf::checkEngine(const char* label) {
  const cip::CIP_Status& st = m_Manager.status();
  if (m_Engine == nullptr) {
    NSDK_LOGF(error, "[Engine ]%s.code=%x, ext_code=%x, msg=%s", label, st.code(), st.ext_code(), st.message());
    return false;
  }
  if ((st.ext_code() & cip::CIP_ERROR) != 0) {
    NSDK_LOGF(error, "[Manager]%s.code=%x, ext_code=%x, msg=%s", label, st.code(), st.ext_code(), st.message());
    return false;
  }
  return true;
}

bool SdkImageCIPIf::ImageConvertExecute() {
  try {
    if (m_Engine != nullptr && m_InputStorage != nullptr) {
      if (m_Engine->execute()) return true;
      const cip::CIP_Status& st = m_Manager.status();
      if ((st.ext_code() & cip::CIP_ERROR) != 0) {
        // A short file or a read error ends the chain early: not a finished
        // image.
        NSDK_LOGF(error, "convert stopped.code=%x, ext_code=%x, msg=%s", st.code(), st.ext_code(), st.message());
        m_failed = true;
      }
      NSDK_LOG(info, "CIP_FREE");
      ClearMember();
      return false;
    }
    const cip::CIP_Status& st = m_Manager.status();
    NSDK_LOGF(error, "engin create Fail.code=%x, ext_code=%x, msg=%s", st.code(), st.ext_code(), st.message());
    return false;
  } catch (...) {
    NSDK_LOG(error, "Other Error");
    m_failed = true;
  }
  return false;
}

void SdkImageCIPIf::CancelExecute() {
  try {
    ClearMember();
    NSDK_LOG(debug, "Normal End");
  } catch (...) {
    NSDK_LOG(error, "Other Error End");
  }
}

void SdkImageCIPIf::ClearMember() {
  NSDK_LOG(debug, "start");
  if (m_WriteArea != nullptr) {
    m_Manager.deallocate(m_WriteArea);
    m_WriteArea = nullptr;
  }
  if (m_InputStorage != nullptr) {
    m_InputStorage->destroy();
    m_InputStorage = nullptr;
  }
  m_Manager.clear();
  m_Engine = nullptr;
  // The byte-array storage read the mapping in place: released only after
  // the storage and the chain are gone.
  if (m_map != nullptr) {
    if (::munmap(m_map, m_mapBytes) != 0) NSDK_LOGF(warning, "munmap of %zu bytes failed", m_mapBytes);
    m_map = nullptr;
    m_mapBytes = 0;
  }
}

void SdkImageCIPIf::Trim() { m_Manager.memory().trim(); }
