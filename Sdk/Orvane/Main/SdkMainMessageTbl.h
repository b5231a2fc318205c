// The localised error-message table: one row of attributes per 32-bit
// event code (Level, Buttons, Display, texts). On first use the table of the
// user's language is copied to a working file, converted from UTF-16LE to
// UTF-8 and loaded; afterwards look-ups by code are answered from any thread.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

class CPrinterOpenInformation;
struct _SYSTEMTIME;

class SdkMainMessageTbl {
 public:
  // The process-wide table, built by the first call.
  static SdkMainMessageTbl* GetInstance();

  // Builds and loads a table now (GetInstance uses this; tests build their own).
  SdkMainMessageTbl();
  ~SdkMainMessageTbl() = default;
  SdkMainMessageTbl(const SdkMainMessageTbl&) = delete;
  SdkMainMessageTbl& operator=(const SdkMainMessageTbl&) = delete;

  bool GetInitFlag();
  bool CheckErrSection(unsigned int code);
  unsigned short GetErrLevel(unsigned int code);
  unsigned short GetButtons(unsigned int code);
  unsigned short GetErrDisplay(unsigned int code);
  bool IsNeedForEventClear(unsigned int code);
  bool IsNeedReSendEvent(unsigned int code);
  // Reorders the printer's public error list (32 entries) newest first,
  // leaving out 0 entries and codes without a pending event.
  void SetSortEvtList(unsigned int printerNo, CPrinterOpenInformation* info, unsigned int count,
                      _SYSTEMTIME* time, unsigned int* list);

  // Paths of the working files (tests).
  const std::string& TablePath() const { return m_strTblPath; }
  const std::string& Utf8Path() const { return m_strUtf8Path; }

  // Converts a whole UTF-16LE text to UTF-8. False, with `error` telling
  // why, when the text holds an invalid or cut-off character.
  static bool ConvertUtf16LeToUtf8(const std::string& in, std::string& out, std::string& error);

 private:
  bool GetMessageTblPath();
  bool ConvertMessageTblLocaleToUnicode();
  bool ConvertMessageTblUnicodeToUTF8();
  unsigned short GetNumber(unsigned int code, const char* key, unsigned short def);

  bool m_InitFlag = false;
  boost::property_tree::ptree m_Tree;
  std::string m_strTblPath;
  std::string m_strUtf8Path;
};
