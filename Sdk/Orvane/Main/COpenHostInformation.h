// One client connection (host) of a printer: its reply port, its orders and
// the sender on which replies and notices go to the client.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "COrderInformation.h"
#include "nsdk_identity.h"
#include "nsdk_ipc.h"

class COpenHostInformation {
 public:
  COpenHostInformation() = default;
  COpenHostInformation(const COpenHostInformation&) = delete;
  COpenHostInformation& operator=(const COpenHostInformation&) = delete;

  // Resets the slot (the reply sender stays) and sets its printer handle,
  // ((printer number - 1) << 28) | host number.
  void Init(std::uint32_t printerNo, std::uint32_t hostNo);
  // Opens the slot for a client that listens on replyPort: `client` are the
  // rights its files are used with, replySocket the inode of the listening
  // socket at its reply port (0: not known, as for a client inside the
  // process).
  void RegisteredOpenHostInformation(std::uint16_t replyPort,
                                     const nsdk::ident::Rights& client = nsdk::ident::Rights::Server(),
                                     std::uint64_t replySocket = 0);
  // Frees the slot; the handle, the maintenance-mode flag and the sender stay.
  void DeleteOpenHostInformation();

  std::uint32_t GetPrinterHandle() const { return m_hPrinter; }
  std::uint16_t GetHostDllPort() const { return m_usHostDllPort; }
  const nsdk::ident::Rights& GetClientRights() const { return m_Client; }
  std::uint64_t GetReplySocket() const { return m_ullReplySocket; }
  bool GetCloseFlag() const { return m_bCloseFlag; }
  void SetCloseFlag(bool flag) { m_bCloseFlag = flag; }
  std::uint32_t GetPrintPauseCount() const { return m_uiPrintPauseCount; }
  void IncPrintPauseCount() { ++m_uiPrintPauseCount; }
  void DecPrintPauseCount() {
    if (m_uiPrintPauseCount > 0) --m_uiPrintPauseCount;
  }
  bool GetMaintenanceMode() const { return m_bMaintenanceMode; }
  void SetMaintenanceMode(bool flag) { m_bMaintenanceMode = flag; }
  // The order of another host of the printer whose copy completions and end
  // this host's client also hears (0: none); a host follows one at a time,
  // and a host that is opened anew or freed follows none.
  std::uint32_t GetFollowedOrder() const { return m_uiFollowedOrder; }
  void SetFollowedOrder(std::uint32_t orderId) { m_uiFollowedOrder = orderId; }

  // The detail-setting request held while the printer's print cancel runs
  // (its header and 12-byte body); HasHeldDetail false when none is held.
  bool HasHeldDetail() const { return m_HeldDetailHeader.len != 0; }
  const nsdk::ipc::header_& GetHeldDetailHeader() const { return m_HeldDetailHeader; }
  const unsigned char* GetHeldDetailBody() const { return m_HeldDetailBody; }
  void SetHeldDetail(const nsdk::ipc::header_& header, const unsigned char* body12);
  void ClearHeldDetail();

  // False, adding nothing, for an order id the host already has.
  bool RegisteredOrderInfo(std::uint32_t orderId, std::uint32_t priority);
  COrderInformation* GetOrderInfo(std::uint32_t orderId);
  bool DeleteOrderInfo(std::uint32_t orderId);
  std::size_t GetOrderInfoCount() const { return m_Orders.size(); }
  COrderInformation* GetOrderInfoAt(std::size_t position);
  // True when every order is in that state (and for a host without orders).
  bool CheckAllOrderInfo_OrderProcState(std::uint32_t state) const;
  // The id of the first order its client has not ended (open, or cancelled
  // while open); 0 when none.
  std::uint32_t OpenOrderId() const;
  // The id of the first order holding that print; 0 when none.
  std::uint32_t SearchAllOrderInfo_PrintInfo(std::uint32_t printId) const;
  std::uint32_t GetAllOrderInfo_PrintInfoCount() const;

  // The connection to the client's reply port.
  nsdk::ipc::Sender& GetSender() { return m_Sender; }
  // Closes that connection; the next send connects again.
  void disconnect() { m_Sender.disconnect(); }

 private:
  std::uint32_t m_hPrinter = 0;
  std::uint16_t m_usHostDllPort = 0;
  nsdk::ident::Rights m_Client;
  std::uint64_t m_ullReplySocket = 0;
  bool m_bCloseFlag = false;
  OwnedList<COrderInformation> m_Orders;
  std::uint32_t m_uiPrintPauseCount = 0;
  bool m_bMaintenanceMode = false;
  std::uint32_t m_uiFollowedOrder = 0;
  nsdk::ipc::header_ m_HeldDetailHeader{};
  unsigned char m_HeldDetailBody[12] = {};
  nsdk::ipc::Sender m_Sender;
};
