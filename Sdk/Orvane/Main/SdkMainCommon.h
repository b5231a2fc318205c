// The main side's support object: each main-side component and every
// printer slot keeps one. It holds the printer slots and the device table it
// was given, its own status-store accessor with the error table loaded, the
// error-suppression definitions and the main receiver's port.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <memory>

#include "CPendingEventInformation.h"
#include "CommonUtility.h"
#include "MacAPIfunc.h"

class CPrinterOpenInformation;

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

  // Registers (occurs) or clears the event code in the printer's pending
  // events and, when that changed the list, rebuilds its public error list.
  bool UpdateEventAndErrList(unsigned int printerNo, unsigned int eventCode, bool occurs, enmEventFactor factor,
                             _SYSTEMTIME* time);
  bool UpdateEventList(unsigned int printerNo, unsigned int eventCode, bool occurs, enmEventFactor factor,
                       _SYSTEMTIME* time, bool& changed);
  bool UpdatePublicErrList(unsigned int printerNo, CPrinterOpenInformation* slot, _SYSTEMTIME* time);

  std::uint16_t GetMainPort() const { return m_usMainPort; }
  CommonUtility* GetCommonUtility() { return m_pCommonUtility.get(); }

 private:
  // Slot of printer 1-16 in the slot array it was given; null otherwise.
  CPrinterOpenInformation* Slot(unsigned int printerNo);

  void* m_pPrinterOpenInfo = nullptr;
  void* m_pDeviceInfo = nullptr;
  std::unique_ptr<CommonUtility> m_pCommonUtility;
  boost::property_tree::ptree m_ptErrorSuppressDef;
  std::uint16_t m_usMainPort = 0;
};
