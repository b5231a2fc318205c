// One pending cancel, and the ordered list of them (no two records with the
// same three values).
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "OwnedList.h"

class CCancelOrderInfo {
 public:
  CCancelOrderInfo() = default;
  CCancelOrderInfo(const CCancelOrderInfo&) = delete;
  CCancelOrderInfo& operator=(const CCancelOrderInfo&) = delete;

  std::uint32_t GetPrinterHandle() const { return m_hPrinter; }
  void SetPrinterHandle(std::uint32_t v) { m_hPrinter = v; }
  std::uint32_t GetOrderID() const { return m_uiOrderID; }
  void SetOrderID(std::uint32_t v) { m_uiOrderID = v; }
  std::uint32_t GetPrintID() const { return m_uiPrintID; }  // 0 = the whole order
  void SetPrintID(std::uint32_t v) { m_uiPrintID = v; }

 private:
  std::uint32_t m_hPrinter = 0;
  std::uint32_t m_uiOrderID = 0;
  std::uint32_t m_uiPrintID = 0;
};

class CControlCancelOrderInfo {
 public:
  CControlCancelOrderInfo() = default;
  CControlCancelOrderInfo(const CControlCancelOrderInfo&) = delete;
  CControlCancelOrderInfo& operator=(const CControlCancelOrderInfo&) = delete;

  // Appends a record unless an identical one is listed.
  void SetCancelOrderInfo(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printId);
  CCancelOrderInfo* GetCancelOrderInfo(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printId);
  CCancelOrderInfo* GetFirstCancelOrderInfo();
  std::size_t CountCancelOrderInfo() const { return m_List.size(); }
  void DeleteCancelOrderInfo(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printId);

 private:
  OwnedList<CCancelOrderInfo> m_List;
};
