#include "SdkImageSequenceWorker.h"

#include <cstring>

#include "nsdk_log.h"

SdkImageSequenceWorker::SdkImageSequenceWorker() { InitialConstruct(); }

SdkImageSequenceWorker::SdkImageSequenceWorker(const SdkImageSequenceWorker&) : SdkImageSequenceWorker() {}

SdkImageSequenceWorker::~SdkImageSequenceWorker() {
  delete[] m_bandBuffer;
  m_bandBuffer = nullptr;
}

void SdkImageSequenceWorker::InitialConstruct() {
  std::memset(&m_innerBand, 0, sizeof m_innerBand);
  std::memset(static_cast<void*>(&m_printInfo), 0, sizeof m_printInfo);
  m_lastPrint = {0, 0, 0};
  m_paperDefine = PaperDefineParam();
  m_isTerminate = false;
  m_isDivide = false;
  m_isCancel = false;
  UnprocessImage = false;
  m_firstBandDone = false;
}

std::uint32_t SdkImageSequenceWorker::Initialize(ImageProcessInfo* info) {
  m_parentInfo = info;
  m_isTerminate = false;
  return 0;
}
