#include "CPendingEventInformation.h"

#include <cstring>

bool CPendingEventInformation::RegisteredEventInformation(std::uint32_t eventId, bool flag,
                                                          const MainNtEvent* notice, enmEventFactor factor) {
  if (!notice) return false;
  m_uiEventCode = m_uiCurrentEventCode = notice->eventCode;
  m_uiEventID = eventId;
  m_bFlag = flag;
  std::memcpy(m_Detail, notice->detail, sizeof m_Detail);
  std::uint16_t words[8];
  std::memcpy(words, &notice->localTime, sizeof words);
  for (int k = 0; k < 8; ++k) m_LocalTime[k] = words[k];
  m_Factor = factor;
  m_bDelete = false;
  return true;
}

bool CPendingEventInformation::GetEventInformation(MainNtEvent* notice, enmEventFactor* factor) const {
  if (!notice) return false;
  notice->eventCode = m_uiCurrentEventCode;
  std::memcpy(notice->detail, m_Detail, sizeof m_Detail);
  std::uint16_t words[8];
  for (int k = 0; k < 8; ++k) words[k] = static_cast<std::uint16_t>(m_LocalTime[k]);
  std::memcpy(&notice->localTime, words, sizeof words);
  if (factor) *factor = m_Factor;
  return true;
}
