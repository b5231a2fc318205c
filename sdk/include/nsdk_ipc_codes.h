// The message codes of the system (included by nsdk_ipc.h).
//
// A code is a family in bits 12-15 (bits 12-13 the area: 0 MAIN, 1 JOB, 2 USB,
// 3 PD; bit 14 a reply, bit 15 a notice), the printer number minus 1 in bits
// 8-11 and the message number in bits 0-7. Receivers mask a received code
// with MCD_MASK before they dispatch; a sender ors the printer bits in with
// nsdk::ipc::CodeForPrinter. 0x8028 MCD_USB_NT_BUZZERCONTROL keeps its name
// although its area bits say MAIN.
#pragma once

#include <cstdint>

// X-list of every code: NSDK_MESSAGE_CODE(name, value).
#define NSDK_MESSAGE_CODES(X) \
  X(MCD_MAIN_RQ_PRNOPEN, 0x0002) \
  X(MCD_MAIN_RQ_PRNCLOSE, 0x0003) \
  X(MCD_MAIN_RQ_CLREVENT, 0x0004) \
  X(MCD_MAIN_RQ_STAORDER, 0x0005) \
  X(MCD_MAIN_RQ_ENDORDER, 0x0006) \
  X(MCD_MAIN_RQ_PRNREQ, 0x0007) \
  X(MCD_MAIN_RQ_SORTREQ, 0x0008) \
  X(MCD_MAIN_RQ_CANCEL, 0x0009) \
  X(MCD_MAIN_RQ_PRNSTS, 0x000A) \
  X(MCD_MAIN_RQ_SETDATE, 0x000B) \
  X(MCD_MAIN_RQ_GETDATE, 0x000C) \
  X(MCD_MAIN_RQ_CLOSECHK, 0x000D) \
  X(MCD_MAIN_RQ_PRNCTRL, 0x000E) \
  X(MCD_MAIN_RQ_SETLEFT, 0x000F) \
  X(MCD_MAIN_RQ_SETDETAIL, 0x0010) \
  X(MCD_MAIN_RQ_CHNGPRI, 0x0011) \
  X(MCD_MAIN_RQ_STAMNT, 0x0012) \
  X(MCD_MAIN_RQ_ENDMNT, 0x0013) \
  X(MCD_MAIN_RQ_PJLCMD, 0x0014) \
  X(MCD_MAIN_RQ_PJLFILE, 0x0015) \
  X(MCD_MAIN_RQ_MCCMD, 0x0016) \
  X(MCD_MAIN_RQ_PSAVERET, 0x0017) \
  X(MCD_MAIN_RQ_PREPAREPRINT, 0x0020) \
  X(MCD_MAIN_RQ_SETAUTOCHNG, 0x0021) \
  X(MCD_MAIN_RQ_MCPREPARE, 0x0022) \
  X(MCD_MAIN_RQ_CHECK_ORDER, 0x0023) \
  X(MCD_MAIN_RQ_SNAP, 0x0024) \
  X(MCD_MAIN_RQ_STAMNT_MD, 0x0025) \
  X(MCD_MAIN_RQ_ENDMNT_MD, 0x0026) \
  X(MCD_MAIN_RQ_PRNMANUCHNG, 0x0028) \
  X(MCD_MAIN_RQ_FOLLOWORDER, 0x0029) \
  X(MCD_MAIN_RS_PRNOPEN, 0x4002) \
  X(MCD_MAIN_RS_PRNCLOSE, 0x4003) \
  X(MCD_MAIN_RS_CLREVENT, 0x4004) \
  X(MCD_MAIN_RS_STAORDER, 0x4005) \
  X(MCD_MAIN_RS_ENDORDER, 0x4006) \
  X(MCD_MAIN_RS_PRNREQ, 0x4007) \
  X(MCD_MAIN_RS_SORTREQ, 0x4008) \
  X(MCD_MAIN_RS_CANCEL, 0x4009) \
  X(MCD_MAIN_RS_PRNSTS, 0x400A) \
  X(MCD_MAIN_RS_SETDATE, 0x400B) \
  X(MCD_MAIN_RS_GETDATE, 0x400C) \
  X(MCD_MAIN_RS_CLOSECHK, 0x400D) \
  X(MCD_MAIN_RS_PRNCTRL, 0x400E) \
  X(MCD_MAIN_RS_SETLEFT, 0x400F) \
  X(MCD_MAIN_RS_SETDETAIL, 0x4010) \
  X(MCD_MAIN_RS_CHNGPRI, 0x4011) \
  X(MCD_MAIN_RS_STAMNT, 0x4012) \
  X(MCD_MAIN_RS_ENDMNT, 0x4013) \
  X(MCD_MAIN_RS_PJLCMD, 0x4014) \
  X(MCD_MAIN_RS_PJLFILE, 0x4015) \
  X(MCD_MAIN_RS_MCCMD, 0x4016) \
  X(MCD_MAIN_RS_PSAVERET, 0x4017) \
  X(MCD_MAIN_RS_PREPAREPRINT, 0x4020) \
  X(MCD_MAIN_RS_MCPREPARE, 0x4022) \
  X(MCD_MAIN_RS_CHECK_ORDER, 0x4023) \
  X(MCD_MAIN_RS_SNAP, 0x4024) \
  X(MCD_MAIN_RS_STAMNT_MD, 0x4025) \
  X(MCD_MAIN_RS_ENDMNT_MD, 0x4026) \
  X(MCD_MAIN_RS_PRNMANUCHNG, 0x4028) \
  X(MCD_MAIN_RS_FOLLOWORDER, 0x4029) \
  X(MCD_MAIN_NT_TERM, 0x8001) \
  X(MCD_MAIN_NT_EVENT, 0x8017) \
  X(MCD_MAIN_NT_CMPLT, 0x8018) \
  X(MCD_MAIN_NT_UCHNG, 0x8019) \
  X(MCD_MAIN_NT_PJLRS, 0x801A) \
  X(MCD_MAIN_NT_PJLFRS, 0x801B) \
  X(MCD_MAIN_NT_MCRS, 0x801C) \
  X(MCD_MAIN_NT_FORCE, 0x801D) \
  X(MCD_MAIN_NT_CUT, 0x801E) \
  X(MCD_MAIN_NT_PRNERR, 0x801F) \
  X(MCD_MAIN_NT_SALLIDLOK, 0x8020) \
  X(MCD_MAIN_NT_CLEAN_PJLFILE, 0x8027) \
  X(MCD_USB_NT_BUZZERCONTROL, 0x8028) \
  X(MCD_MAIN_NT_FORCETERM, 0x8029) \
  X(MCD_JOB_RQ_PRNREQ, 0x1003) \
  X(MCD_JOB_RQ_SORTREQ, 0x1004) \
  X(MCD_JOB_RQ_CANCEL, 0x1005) \
  X(MCD_JOB_RQ_CHNGPRI, 0x1006) \
  X(MCD_JOB_RQ_ENDEXPRESS, 0x1007) \
  X(MCD_JOB_RQ_PRNCTL, 0x1008) \
  X(MCD_JOB_RQ_PRECANCEL, 0x1009) \
  X(MCD_JOB_RQ_SNAP, 0x100F) \
  X(MCD_JOB_RS_PRMREQ, 0x5003) \
  X(MCD_JOB_RS_SORTREQ, 0x5004) \
  X(MCD_JOB_RS_CANCEL, 0x5005) \
  X(MCD_JOB_RS_CHNGPRI, 0x5006) \
  X(MCD_JOB_RS_ENDEXPRESS, 0x5007) \
  X(MCD_JOB_RS_PRNCTL, 0x5008) \
  X(MCD_JOB_RS_PRECANCEL, 0x5009) \
  X(MCD_JOB_RS_SNAP, 0x500F) \
  X(MCD_JOB_NT_STARTUP, 0x9001) \
  X(MCD_JOB_NT_ERROR, 0x9002) \
  X(MCD_JOB_NT_CMPLT, 0x9009) \
  X(MCD_JOB_NT_MISMATCTH, 0x900A) \
  X(MCD_JOB_NT_ENDORDER, 0x900D) \
  X(MCD_JOB_NT_EXECUTE_CLEANING_JOB, 0x900E) \
  X(MCD_JOB_NT_EXECUTE_DIVIDE_JOB, 0x900F) \
  X(MCD_JOB_NT_HEAD_CLEANING, 0x9010) \
  X(MCD_JOB_NT_END_DIVIDE_JOB, 0x9011) \
  X(MCD_JOB_NT_CHANGEDRYMODEPARAM, 0x9012) \
  X(MCD_JOB_NT_STARTDRYMODE, 0x9013) \
  X(MCD_JOB_NT_ENDDRYMODE, 0x9014) \
  X(MCD_JOB_NT_ERRORNOTIFY, 0x9081) \
  X(MCD_JOB_NT_JOBDIVIDE, 0x9084) \
  X(MCD_JOB_NT_COMPLETE_CLEANING_JOB, 0x908B) \
  X(MCD_USB_RQ_SETDATE, 0x2003) \
  X(MCD_USB_RQ_GETDATE, 0x2004) \
  X(MCD_USB_RQ_SETLEFT, 0x2005) \
  X(MCD_USB_RQ_SETDETAIL, 0x2006) \
  X(MCD_USB_RQ_PJLCMD, 0x2007) \
  X(MCD_USB_RQ_PJLFILE, 0x2008) \
  X(MCD_USB_RQ_MCCMD, 0x2009) \
  X(MCD_USB_RQ_ERRLST, 0x200A) \
  X(MCD_USB_RQ_CHGDEV, 0x200B) \
  X(MCD_USB_RQ_PSAVERET, 0x200C) \
  X(MCD_USB_RQ_PREPARE, 0x200D) \
  X(MCD_USB_RQ_SNDBAND, 0x200E) \
  X(MCD_USB_RQ_CANCEL, 0x200F) \
  X(MCD_USB_RQ_SORT, 0x2010) \
  X(MCD_USB_RQ_STAMNT, 0x201C) \
  X(MCD_USB_RQ_ENDMNT, 0x201D) \
  X(MCD_USB_RQ_GETCONF, 0x201E) \
  X(MCD_USB_RQ_GETOPEINFO, 0x201F) \
  X(MCD_USB_RQ_GETOPTINFO, 0x2020) \
  X(MCD_USB_RQ_GETMNTCAT, 0x2021) \
  X(MCD_USB_RQ_GETROLLREMAININFO, 0x2022) \
  X(MCD_USB_RQ_PRINTCANCEL, 0x2023) \
  X(MCD_USB_RQ_UNCAPCANCEL, 0x2025) \
  X(MCD_USB_RQ_CLEANINGCUTPOS, 0x2026) \
  X(MCD_USB_RS_SETDATE, 0x6003) \
  X(MCD_USB_RS_GETDATE, 0x6004) \
  X(MCD_USB_RS_SETLEFT, 0x6005) \
  X(MCD_USB_RS_SETDETAIL, 0x6006) \
  X(MCD_USB_RS_PJLCMD, 0x6007) \
  X(MCD_USB_RS_PJLFILE, 0x6008) \
  X(MCD_USB_RS_MCCMD, 0x6009) \
  X(MCD_USB_RS_ERRLST, 0x600A) \
  X(MCD_USB_RS_CHGDEV, 0x600B) \
  X(MCD_USB_RS_PSAVERET, 0x600C) \
  X(MCD_USB_RS_STAMNT, 0x601C) \
  X(MCD_USB_RS_ENDMNT, 0x601D) \
  X(MCD_USB_RS_GETCONF, 0x601E) \
  X(MCD_USB_RS_GETOPEINFO, 0x601F) \
  X(MCD_USB_RS_GETOPTINFO, 0x6020) \
  X(MCD_USB_RS_GETMNTCAT, 0x6021) \
  X(MCD_USB_RS_GETROLLREMAININFO, 0x6022) \
  X(MCD_USB_RS_PRINTCANCEL, 0x6023) \
  X(MCD_USB_RS_UNCAPCANCEL, 0x6025) \
  X(MCD_USB_RS_CLEANINGCUTPOS, 0x6026) \
  X(MCD_USB_NT_STARTUP, 0xA001) \
  X(MCD_USB_NT_ERROR, 0xA002) \
  X(MCD_USB_NT_ONLINE, 0xA012) \
  X(MCD_USB_NT_OFFLINE, 0xA013) \
  X(MCD_USB_NT_CHGSTS, 0xA014) \
  X(MCD_USB_NT_CMPLT, 0xA015) \
  X(MCD_USB_NT_PJLRS, 0xA016) \
  X(MCD_USB_NT_PJLFRS, 0xA017) \
  X(MCD_USB_NT_MCRS, 0xA018) \
  X(MCD_USB_NT_THTERM, 0xA019) \
  X(MCD_USB_NT_UNCAPSTART, 0xA024) \
  X(MCD_USB_NT_CLOSINGSTART, 0xA029) \
  X(MCD_USB_NT_CLOSINGCOMPLETE, 0xA02A) \
  X(MCD_USB_NT_EXECHEADCLEANING, 0xA02B) \
  X(MCD_USB_NT_STARTDRYMODE, 0xA02C) \
  X(MCD_PD_NT_DRIVERCHK, 0xB004)

#define NSDK_DECLARE_MESSAGE_CODE(name, value) inline constexpr unsigned short name = value;
NSDK_MESSAGE_CODES(NSDK_DECLARE_MESSAGE_CODE)
#undef NSDK_DECLARE_MESSAGE_CODE

// The mask applied to a received code before dispatching on it.
inline constexpr unsigned short MCD_MASK = 0xF0FF;

namespace nsdk::ipc {

// Number of codes in the catalogue.
inline constexpr int kMessageCodeCount = 0
#define NSDK_COUNT_MESSAGE_CODE(name, value) +1
    NSDK_MESSAGE_CODES(NSDK_COUNT_MESSAGE_CODE);
#undef NSDK_COUNT_MESSAGE_CODE

// The name of a code ("MCD_..."), after masking it; nullptr for a code that
// is not in the catalogue.
const char* MessageCodeName(unsigned short code);

// The code with the bits of printer number printerNo (1-16) ored in.
constexpr unsigned short CodeForPrinter(unsigned short code, unsigned int printerNo) {
  return static_cast<unsigned short>((code & MCD_MASK) | (((printerNo - 1u) & 0xFu) << 8));
}

// The printer number (1-16) carried in a code.
constexpr unsigned int PrinterOfCode(unsigned short code) { return ((code >> 8) & 0xFu) + 1u; }

// Where a band request (MCD_USB_RQ_SNDBAND) longer than its 54 bytes says
// (u32, 1) that its band begins a printer job: the job thread writes it,
// the USB side reads it.
inline constexpr unsigned int kSndBandJobStartAt = 54;

// The result a print's completion (MCD_USB_NT_CMPLT) carries when the cut
// position that ends the copy never reached the printer: no sheet of its own
// comes out (its paper goes with the next copy's), so no cut is ever its.
inline constexpr unsigned int kResultNoCutPosition = 0x5021002B;

// The result a print's completion (MCD_USB_NT_CMPLT) carries when bands of
// it were not sent because the USB side dropped its printer job (on a
// printer error, or for an order cancelled at the printer).
inline constexpr unsigned int kResultDropped = 0x50210010;

// Where a print's completion (MCD_USB_NT_CMPLT) longer than its 28 bytes
// says (u32, 1) that its bands were dropped with a printer job that a
// printer error dropped (its result is kResultDropped). That error ends the
// copy, or takes it back to print again, whenever the completion comes (the
// pipeline may make the copy's last bands seconds after the printer has
// answered the error's print cancel), and the printer never cuts it.
inline constexpr unsigned int kCmpltDroppedOnErrorAt = 28;

// The third word of a MCD_USB_RS_PRINTCANCEL (12 bytes) that the USB side
// sends once the printer has taken the print cancel of a printer error
// (the printer's own answer to it may be lost behind the answer to a
// command sent after it).
inline constexpr unsigned int kPrintCancelTaken = 1;

}  // namespace nsdk::ipc
