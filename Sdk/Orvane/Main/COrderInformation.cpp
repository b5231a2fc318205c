#include "COrderInformation.h"

#include <iterator>

bool COrderInformation::RegisteredOrderInformation(std::uint32_t orderId, std::uint32_t priority) {
  m_uiOrderID = orderId;
  m_uiPriority = priority;
  m_uiProcState = OrderProcState_Open;
  m_uiProcResult = 0;
  m_bFinish = false;
  return true;
}

bool COrderInformation::RegisteredPrintInfo(std::uint32_t printId, const MainRqPrnReqSend* request) {
  if (!request || GetPrintInfo(printId)) return false;
  auto print = std::make_unique<CPrintRequestInformation>();
  if (!print->RegisteredPrintInformation(printId, request)) return false;
  m_Prints.push_back(std::move(print));
  return true;
}

CPrintRequestInformation* COrderInformation::GetPrintInfo(std::uint32_t printId) {
  for (auto& p : m_Prints)
    if (p->GetPrintID() == printId) return p.get();
  return nullptr;
}

bool COrderInformation::DeletePrintInfo(std::uint32_t printId) {
  for (auto it = m_Prints.begin(); it != m_Prints.end(); ++it) {
    if ((*it)->GetPrintID() == printId) {
      m_Prints.erase(it);
      return true;
    }
  }
  return false;
}

CPrintRequestInformation* COrderInformation::GetPrintInfoAt(std::size_t position) {
  if (position >= m_Prints.size()) return nullptr;
  return std::next(m_Prints.begin(), static_cast<long>(position))->get();
}
