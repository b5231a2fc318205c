// One print request of an order.
#pragma once

#include <cstdint>

#include "MainMessageBodies.h"
#include "nsdk_identity.h"

class CPrintRequestInformation {
 public:
  CPrintRequestInformation() = default;
  CPrintRequestInformation(const CPrintRequestInformation&) = delete;
  CPrintRequestInformation& operator=(const CPrintRequestInformation&) = delete;

  // Fills the record from a client's print request; false without one.
  // `client`: the rights of the client who asked, with which its image is
  // read and removed.
  bool RegisteredPrintInformation(std::uint32_t printId, const MainRqPrnReqSend* request,
                                  const nsdk::ident::Rights& client = nsdk::ident::Rights::Server());
  const nsdk::ident::Rights& GetClientRights() const { return m_Client; }

  std::uint32_t GetPrintID() const { return m_uiPrintID; }
  std::uint32_t GetImageSourceType() const { return m_uiImageSourceType; }
  std::uint32_t GetSourceWord() const { return m_uiSourceWord; }
  const char* GetFileName() const { return m_szFileName; }
  const std::uint8_t* GetPrintParam() const { return m_PrintParam; }
  std::uint32_t GetImageRemove() const;
  std::uint32_t GetPrintNum() const;
  std::uint32_t GetHtMode() const { return m_uiHtMode; }

  std::uint32_t GetTransferredCount() const { return m_uiTransferred; }
  void IncTransferredCount() { m_uiTransferred = NextCount(m_uiTransferred); }
  std::uint32_t GetDischargeCount() const { return m_uiDischarge; }
  void IncDischargeCount() { m_uiDischarge = NextCount(m_uiDischarge); }
  std::uint32_t GetErrorEndCount() const { return m_uiErrorEnd; }
  void IncErrorEndCount() { m_uiErrorEnd = NextCount(m_uiErrorEnd); }
  // With the end's result: a copy ended for lost band data ends with the
  // result of its failed send (never 0, 1 or 2, which the other ends
  // carry), and is counted among the lost copies' ends as well.
  void IncErrorEndCount(std::uint32_t resultCode) {
    IncErrorEndCount();
    if (resultCode > 2) m_uiLostEnd = NextCount(m_uiLostEnd);
  }
  std::uint32_t GetCancelCount() const { return m_uiCancel; }
  void IncCancelCount() { m_uiCancel = NextCount(m_uiCancel); }
  // Copies reported transferred that lost band data on their way, and the
  // ends of such copies: a lost copy is counted transferred and, once its
  // end comes, ended in an error as well.
  std::uint32_t GetLostCount() const { return m_uiLost; }
  void IncLostCount() { m_uiLost = NextCount(m_uiLost); }
  std::uint32_t GetLostEndCount() const { return m_uiLostEnd; }

  // The count after one more: a count that wraps goes on at 1, never
  // reading 0 again.
  static std::uint32_t NextCount(std::uint32_t c) { return c == 0xFFFFFFFFu ? 1 : c + 1; }

  // Copies of this print that are counted in the printer's drynessWaiting
  // (transferred and not finished since the last print preparation); every
  // other unfinished copy is counted in sdkReserver.
  std::uint32_t GetDryCount() const { return m_uiDryCount; }
  void SetDryCount(std::uint32_t n) { m_uiDryCount = n; }

 private:
  std::uint32_t m_uiPrintID = 0;
  std::uint32_t m_uiTransferred = 0;
  std::uint32_t m_uiDischarge = 0;
  std::uint32_t m_uiErrorEnd = 0;
  std::uint32_t m_uiCancel = 0;
  std::uint32_t m_uiLost = 0;
  std::uint32_t m_uiLostEnd = 0;
  std::uint32_t m_uiImageSourceType = 0;
  std::uint32_t m_uiSourceWord = 0;
  char m_szFileName[257] = {};
  std::uint8_t m_PrintParam[168] = {};
  std::uint32_t m_uiHtMode = 0;
  std::uint32_t m_uiDryCount = 0;
  nsdk::ident::Rights m_Client;
};
