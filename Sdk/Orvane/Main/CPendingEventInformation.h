// One event of a printer that is still to be sent or cleared.
#pragma once

#include <cstdint>

#include "MainMessageBodies.h"

class CPendingEventInformation {
 public:
  CPendingEventInformation() = default;
  CPendingEventInformation(const CPendingEventInformation&) = delete;
  CPendingEventInformation& operator=(const CPendingEventInformation&) = delete;

  // Fills the record from an event notice; false without one.
  bool RegisteredEventInformation(std::uint32_t eventId, bool flag, const MainNtEvent* notice,
                                  enmEventFactor factor);
  // Writes the current code, the detail block and the time into the notice
  // (and the factor when a place is given); false without a notice.
  bool GetEventInformation(MainNtEvent* notice, enmEventFactor* factor = nullptr) const;

  std::uint32_t GetEventID() const { return m_uiEventID; }
  std::uint32_t GetEventCode() const { return m_uiCurrentEventCode; }
  std::uint32_t GetRegisteredEventCode() const { return m_uiEventCode; }
  bool GetFlag() const { return m_bFlag; }
  enmEventFactor GetFactor() const { return m_Factor; }
  bool GetDeleteFlg() const { return m_bDelete; }
  void SetDeleteFlg(bool flag) { m_bDelete = flag; }

 private:
  std::uint32_t m_uiEventCode = 0;
  std::uint32_t m_uiEventID = 0;
  std::uint32_t m_uiCurrentEventCode = 0;
  bool m_bFlag = false;
  std::uint8_t m_Detail[16] = {};
  std::uint32_t m_LocalTime[8] = {};
  enmEventFactor m_Factor = EventFactor_None;
  bool m_bDelete = false;
};
