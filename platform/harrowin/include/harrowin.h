// Entry points of the USB driver library libHarrowin.
//
// Orvane loads the library from the installation folder's "IOModules" folder
// and looks every entry point up by name on each call; these types describe
// the calls as the print server makes them. On this machine the library is our
// own simulated QX770 printer (platform/harrowin).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Serial numbers of the attached printers: consecutive NUL-terminated strings
// ended by an empty string, never more than `size` bytes. `count` gets the
// number of serials.
typedef uint32_t (*NUsbGetSerialNumbersFunc)(char* buffer, unsigned long size, unsigned long* count);
// Opens the printer whose device path (its serial number) is given; 0 = opened
// and *handle filled in.
typedef uint32_t (*NUsbOpenFunc)(const char* devicePath, void** handle);
// Closes the device behind *handle; true = closed.
typedef bool (*NUsbCloseFunc)(void** handle);
// Reads the IEEE-1284 device ID: big-endian u16 length, then the text.
typedef uint32_t (*NUsbGetDeviceIdFunc)(void* handle, unsigned char* buffer, unsigned long size, uint32_t timeout);
// Sends one printer command block over the control pipe.
typedef uint32_t (*NUsbMcNotifyReqFunc)(void* handle, unsigned char* block, unsigned long length, uint32_t timeout);
// Sends a block of data over the bulk-out pipe.
typedef uint32_t (*NUsbBulkOutXferFunc)(void* handle, unsigned char* data, unsigned long length, uint32_t timeout);
// One read of at most `capacity` bytes from the bulk-in pipe; *received gets
// the number of bytes read (0 when the printer had nothing to say).
typedef uint32_t (*NUsbBulkInXferFunc)(void* handle, unsigned char* buffer, unsigned long capacity, uint32_t timeout,
                                       unsigned long* received);
// Port status bits of the printer (kHarrowinPort*).
typedef uint32_t (*NUsbGetPortStatusFunc)(void* handle, uint32_t* status, uint32_t timeout);
// Tells the printer that the host ended the current job.
typedef uint32_t (*NUsbJobEndReqFunc)(void* handle, uint32_t timeout);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace harrowin {
// The library's own result codes (besides 0 for success).
inline constexpr uint32_t kResultBadArgument = 0xE0001001u;  // null pointer or a length out of range
inline constexpr uint32_t kResultNoDevice = 0xE0001002u;     // no such printer attached, or a stale handle
inline constexpr uint32_t kResultBusy = 0xE0001003u;         // the printer is already opened by another user
inline constexpr uint32_t kResultInternal = 0xE0001004u;     // the printer's state could not be reached
inline constexpr uint32_t kResultTimeout = 0xE0001005u;      // the printer took no data within the time-out

// Port status bits.
inline constexpr uint32_t kPortOnline = 0x01u;
inline constexpr uint32_t kPortError = 0x02u;
inline constexpr uint32_t kPortBusy = 0x04u;
}  // namespace harrowin
#endif
