// The main side's support object: each main-side component and every
// printer slot keeps one. It holds the printer slots and the device table it
// was given, its own status-store accessor with the error table loaded, the
// error-suppression definitions and the main receiver's port.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>

#include "CommonUtility.h"

class SdkMainCommon {
 public:
  SdkMainCommon();
  ~SdkMainCommon();
  SdkMainCommon(const SdkMainCommon&) = delete;
  SdkMainCommon& operator=(const SdkMainCommon&) = delete;

  // Keeps both tables, opens the status store, loads the error table (its
  // reader's exception for a missing or broken table goes to the caller),
  // reads ErrorSuppressDef.ini and looks up the main receiver's port. Every
  // step runs; true when all succeeded.
  bool Initialize(void* pPrnOpenInfo, void* pDeviceInfo);

  // Tells the printer's job thread whether a firmware update is under way.
  void SetProcessFWUpdateFlag(unsigned int printerNo, bool flag);

  std::uint16_t GetMainPort() const { return m_usMainPort; }
  CommonUtility* GetCommonUtility() { return m_pCommonUtility.get(); }

 private:
  void* m_pPrinterOpenInfo = nullptr;
  void* m_pDeviceInfo = nullptr;
  std::unique_ptr<CommonUtility> m_pCommonUtility;
  boost::property_tree::ptree m_ptErrorSuppressDef;
  std::uint16_t m_usMainPort = 0;
};
