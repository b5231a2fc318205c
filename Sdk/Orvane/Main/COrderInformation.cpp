#include "COrderInformation.h"


bool COrderInformation::RegisteredOrderInformation(std::uint32_t orderId, std::uint32_t priority) {
  m_uiOrderID = orderId;
  m_uiPriority = priority;
  m_uiProcState = OrderProcState_Open;
  m_uiProcResult = 0;
  m_bFinish = false;
  return true;
}

bool COrderInformation::RegisteredPrintInfo(std::uint32_t printId, const MainRqPrnReqSend* request,
                                            const nsdk::ident::Rights& client) {
  if (!request || GetPrintInfo(printId)) return false;
  auto print = std::make_unique<CPrintRequestInformation>();
  if (!print->RegisteredPrintInformation(printId, request, client)) return false;
  m_Prints.push_back(std::move(print));
  return true;
}

CPrintRequestInformation* COrderInformation::GetPrintInfo(std::uint32_t printId) const {
  return FindFirst(m_Prints, [&](const CPrintRequestInformation& p) { return p.GetPrintID() == printId; });
}

bool COrderInformation::DeletePrintInfo(std::uint32_t printId) {
  return EraseFirst(m_Prints, [&](const CPrintRequestInformation& p) { return p.GetPrintID() == printId; });
}

CPrintRequestInformation* COrderInformation::GetPrintInfoAt(std::size_t position) {
  return ItemAt(m_Prints, position);
}
