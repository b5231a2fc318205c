#include "CPrintRequestInformation.h"

#include <cstring>

bool CPrintRequestInformation::RegisteredPrintInformation(std::uint32_t printId, const MainRqPrnReqSend* request,
                                                          const nsdk::ident::Rights& client) {
  if (!request) return false;
  m_Client = client;
  m_uiPrintID = printId;
  m_uiTransferred = m_uiDischarge = m_uiErrorEnd = m_uiCancel = 0;
  m_uiImageSourceType = request->imageSourceType;
  m_uiSourceWord = request->sourceWord;
  std::memcpy(m_szFileName, request->fileName, sizeof request->fileName);
  m_szFileName[256] = '\0';
  std::memcpy(m_PrintParam, request->printParam, sizeof m_PrintParam);
  m_uiHtMode = request->uiHtMode;
  m_uiDryCount = 0;
  return true;
}

std::uint32_t CPrintRequestInformation::GetImageRemove() const {
  std::uint32_t v;
  std::memcpy(&v, m_PrintParam + kPrintParamRemoveImage, sizeof v);
  return v;
}

std::uint32_t CPrintRequestInformation::GetPrintNum() const {
  std::uint32_t v;
  std::memcpy(&v, m_PrintParam + kPrintParamCopyCount, sizeof v);
  return v;
}
