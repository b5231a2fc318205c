// Records of the shared status store "SDK_SHAREDINFO".
//
// The store is read by client processes through the client library's record
// types, so every offset, width and padding byte here is a cross-process
// contract. Integers are little-endian, records naturally aligned with the
// padding spelled out; the static_asserts below pin every offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Overall unit state of a printer (VQSSTR_UnitInfo::allPrm).
enum : std::uint32_t {
  VQSINFO_SALLBOOT = 0,
  VQSINFO_SALLIDLNG = 1,
  VQSINFO_SALLIDLOK = 2,
  VQSINFO_SALLPRNOK = 3,
  VQSINFO_SALLFPRNOK = 4,
  VQSINFO_SALLMAINTE = 5,
  VQSINFO_SALLOFFLN = 6,
  VQSINFO_SALLEND = 7,
  VQSINFO_SALLPRNERR = 8,
  VQSINFO_SALLPSAVE = 9,
};

// The nine-character labels that logs print for the unit states.
inline const char* UnitStateLabel(std::uint32_t state) {
  static const char* const kLabels[] = {"BOOT     ", "IDLE_NG  ", "IDLE_OK  ", "PRINT_OK ", "FPRINT_OK",
                                        "MAINTE   ", "OFFLINE  ", "END      ", "ERROR    ", "POWERSAVE"};
  return state < 10 ? kLabels[state] : "UNKNOWN  ";
}

enum enmMaintenaceMode : std::uint32_t {
  enmMaintenaceMode_Normal = 100,
  enmMaintenaceMode_Maintenance = 200,
};

inline constexpr unsigned int kStorePrinterCount = 16;
inline constexpr std::size_t kStoreSize = 22484;

struct VQSSTR_PrinterVersion {
  std::uint8_t peVersion[4];  // print-engine version: three numbers, then 0
  std::uint8_t fwVersion[4];  // firmware version: major, minor, third, 0
};

struct VQSSTR_UnitInfo {
  std::uint32_t allPrm;
  std::uint32_t reserve;
};

struct VQSSTR_PaperInfo {
  std::uint32_t reserve;      // never written
  std::uint32_t paperType;    // paper-material code
  std::uint32_t paperWidth;   // 0.1 mm
  std::uint32_t remain;       // estimated remain x 100
  std::uint32_t value500;     // constant 500
  std::uint32_t value10000;   // constant 10000
};

struct VQSSTR_PrintNumInfo {
  std::uint32_t sdkReserver;
  std::uint32_t nowPrinting;
  std::uint32_t drynessWaiting;
};

struct VQSSTR_SetUpInfo {
  std::uint32_t optionStored;  // 1 once the option answer is stored
  std::uint32_t reserve;
  std::int32_t installYear;
  std::int32_t installMonth;
  std::int32_t installDay;
  std::uint32_t rfidReader;
};

struct strPeType {
  char text[7][33];
  std::uint8_t pad1;
  std::uint32_t peStatus[16];  // print-engine status words, ascending, 0 at the end
  std::uint32_t value296;
  char text300[33];
  std::uint8_t pad2[3];
  std::uint32_t reserve336;
  std::int32_t inkRemain[4];  // black, cyan, magenta, yellow
  std::uint32_t reserve356;
  std::uint32_t mntCatRemain;
  std::uint32_t reserve364;
};

struct strPrinterStateType {
  std::uint32_t printerId = 0;
  char printerName[256] = {};
  VQSSTR_PrinterVersion version = {};
  VQSSTR_UnitInfo unitInfo = {VQSINFO_SALLOFFLN, 0};
  VQSSTR_PaperInfo paperInfo = {};
  VQSSTR_PrintNumInfo printNumInfo = {};
  VQSSTR_SetUpInfo setUpInfo = {};
  std::uint32_t alarmSetting = 0;
  std::uint32_t timeUpSleep = 5;
  std::uint32_t dwErrorCode[16] = {};
  strPeType pe = {};
  std::uint32_t transInfo = 0;    // machine status
  std::uint32_t heetStatus = 0;   // heater status
  std::uint32_t jamStatus = 0;
  std::uint32_t etcStatus = 0;    // other-error status
  std::uint32_t execJobId = 0;
  std::uint32_t frmNumberCut = 0; // cut counter
  std::uint32_t estRemain = 0;
  std::uint32_t rollWidth = 0;
  std::uint32_t sortStatus = 0;
  std::uint32_t elemStatus = 0;
  std::uint32_t reserve816 = 0;
  std::uint32_t alarmSetting2 = 0;
  std::uint32_t timeUpSleep2 = 5;
  std::uint32_t sdkInfo = 0;
  enmMaintenaceMode maintenanceMode = enmMaintenaceMode_Normal;
};

struct PrinterConfig {
  char PrinterName[32];
  std::uint32_t BootVer;
  std::uint32_t UserVer;
  std::uint32_t FpgaVer;
  std::uint8_t reserve44[20];
  std::uint32_t PowerSaveTransTime;
  std::uint8_t Buzzer;
  std::uint8_t CutNotify;
  std::uint8_t CutInvalTime;
  std::uint8_t CutDisTimeHour;
  std::uint8_t CutDisTimeMinute;
  std::uint8_t HeaterSetting;
  std::uint8_t EventPhotoMode;
  std::uint8_t HeaterONTimer;
  std::uint16_t ONTimeYear;
  std::uint8_t ONTimeMonth;
  std::uint8_t ONTimeDay;
  std::uint8_t ONTimeHour;
  std::uint8_t ONTimeMinute;
  std::uint8_t UncapTime;
  std::uint8_t AntiCondensationTimer;
  std::uint8_t ButtonOperationBuzzer;
  std::uint8_t DryModeSetting;
  std::int16_t DryModeTempThreshold;
  std::int16_t DryModeHumidThreshold;
  std::uint16_t DryModeTotalDryTimeThreshold;
  std::uint16_t DryModeJobDividedPrintNum;
  std::uint16_t DryModeDryTimePer4R;
  std::uint16_t DryModeCoefficientssForDryTime;
  std::uint8_t pad98[2];
};

struct PrinterOperatingInfo {
  std::uint8_t PaperKind;
  std::uint8_t PaperFit;
  std::uint8_t pad2[2];
  std::uint32_t PaperCutNumB;
  std::uint32_t PaperCutNumS;
  std::uint32_t TortalCutCount;
  std::uint32_t RemainPaper;
  std::uint32_t TortalPrint;
  std::uint32_t PowerOnCount;
  std::uint32_t PowerOnAccumulate;
  std::uint32_t HeaterAccumulate;
  std::uint32_t VacuumAccumulate;
  std::uint32_t CutWasteBoxCount;
  std::uint32_t CutWasteDieCount;
  std::uint32_t CarriageDieCount;
  std::int16_t HeadTemp;
  std::int16_t EnvironmentTemp;
  std::int16_t HeadHumidity;
  std::int16_t FloorTemp;
  std::int16_t HotAirTemp;
  std::int16_t PrinterInstallationYear;
  std::int16_t PrinterInstallationMon;
  std::int16_t PrinterInstallationDat;
  std::uint32_t MaintenanceTankLifeCounter;
  std::uint32_t WasteFluidTankLifeCounter;
  std::uint32_t WasteFluidTrayLifeCounter;
  std::uint32_t WasteFluidGutterLifeCounter;
  std::uint32_t MachineLifeCounter;
  std::uint32_t GutterLifeCounter1;
  std::uint32_t GutterLifeCounter2;
  std::uint32_t GutterLifeCounter3;
  std::uint32_t GutterLifeCounter4;
  std::uint32_t GutterLifeCounter5;
  std::uint32_t GutterLifeCounter6;
  std::uint32_t GutterLifeCounter7;
  std::uint16_t PEOffset;
  std::uint8_t pad118[2];
};

// The printer's option answer; the store keeps only its first byte.
struct PrinterOptionInfo {
  std::uint8_t OptRFIDReader;
};

struct PrinterRollRemainInfo {
  std::uint16_t uiRollRemain[10][6];
};

// What the client library calls the printer status block: the first 13380
// bytes of the store.
struct VQSSTR_PrinterStatusInfo {
  std::uint32_t autoChange;
  strPrinterStateType printer[kStorePrinterCount];
};

// Who holds a printer against other users' orders: a host with an order its
// client has not ended (the printer takes no other order meanwhile), a host
// whose pause stops printing, a host in maintenance mode or a host whose
// printer maintenance is under way (the printer takes no order of another
// host meanwhile). Kept by the server in the store's reserved tail, one
// record per printer; all zero when nothing holds it.
enum : std::uint32_t {
  kHoldOpenOrder = 1,        // what: the host has an open order (orderId)
  kHoldPause = 2,            // what: the host holds a pause
  kHoldMaintenanceMode = 4,  // what: the host holds the printer's maintenance mode
  kHoldMaintenance = 8,      // what: the host's printer maintenance is under way
};
struct PrinterHold {
  std::uint32_t what;     // kHold bits; 0: not held
  std::uint32_t uid;      // the user of the holding host
  std::uint32_t hPrinter; // the holding host's printer handle
  std::uint32_t orderId;  // its open order (kHoldOpenOrder), else 0
  std::uint32_t since[2]; // from when it holds: seconds since 1970 (UTC), low word first

  std::int64_t Since() const { return static_cast<std::int64_t>((std::uint64_t{since[1]} << 32) | since[0]); }
  void SetSince(std::int64_t t) {
    since[0] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t));
    since[1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t) >> 32);
  }
};

// Who holds a printer's host slots: the users with the most hosts, each
// with its count (a closing host that still has orders counts for its
// user until it is freed), and the share one user other than root may
// hold. Kept by the server in the store's reserved tail after the holds,
// one record per printer.
inline constexpr std::size_t kHostUsersListed = 6;
struct PrinterHostUsers {
  std::uint8_t taken;    // host slots taken in all
  std::uint8_t share;    // the hosts one user other than root may hold
  std::uint8_t users;    // entries of uid/hosts in use, most hosts first
  std::uint8_t others;   // hosts of the users beyond those listed
  std::uint32_t uid[kHostUsersListed];
  std::uint8_t hosts[kHostUsersListed];
  std::uint8_t reserved[2];
};

struct strSharedInfo {
  std::uint32_t autoChange;  // 1 = automatic printer replacement on
  strPrinterStateType printer[kStorePrinterCount];
  PrinterConfig config[kStorePrinterCount];
  PrinterOperatingInfo operatingInfo[kStorePrinterCount];
  std::uint8_t optionRFIDReader[kStorePrinterCount];
  PrinterRollRemainInfo rollRemain[kStorePrinterCount];
  std::uint8_t serialNo[kStorePrinterCount][32];
  std::uint32_t errorList[kStorePrinterCount][16];
  std::uint32_t fwUpdateStatus[kStorePrinterCount];
  std::uint32_t peOrgErrorList[kStorePrinterCount][16];
  // The tail that the layout reserves: the printers' holds first, then who
  // holds their host slots.
  PrinterHold hold[kStorePrinterCount];
  PrinterHostUsers hostUsers[kStorePrinterCount];
  std::uint8_t reserved[1024 - (sizeof(PrinterHold) + sizeof(PrinterHostUsers)) * kStorePrinterCount];
};

// ---- layout checks ----------------------------------------------------------
#define NSDK_STORE_AT(type, field, off) static_assert(offsetof(type, field) == (off), #type "." #field)

static_assert(std::is_standard_layout_v<strSharedInfo>);
static_assert(std::is_trivially_copyable_v<strPrinterStateType>);

static_assert(sizeof(VQSSTR_PrinterVersion) == 8);
static_assert(sizeof(VQSSTR_UnitInfo) == 8);
static_assert(sizeof(VQSSTR_PaperInfo) == 24);
static_assert(sizeof(VQSSTR_PrintNumInfo) == 12);
static_assert(sizeof(VQSSTR_SetUpInfo) == 24);
NSDK_STORE_AT(VQSSTR_PaperInfo, paperType, 4);
NSDK_STORE_AT(VQSSTR_PaperInfo, paperWidth, 8);
NSDK_STORE_AT(VQSSTR_PaperInfo, remain, 12);
NSDK_STORE_AT(VQSSTR_PaperInfo, value500, 16);
NSDK_STORE_AT(VQSSTR_PaperInfo, value10000, 20);
NSDK_STORE_AT(VQSSTR_SetUpInfo, installYear, 8);
NSDK_STORE_AT(VQSSTR_SetUpInfo, installMonth, 12);
NSDK_STORE_AT(VQSSTR_SetUpInfo, installDay, 16);
NSDK_STORE_AT(VQSSTR_SetUpInfo, rfidReader, 20);

static_assert(sizeof(strPeType) == 368);
NSDK_STORE_AT(strPeType, text[1], 33);
NSDK_STORE_AT(strPeType, text[6], 198);
NSDK_STORE_AT(strPeType, pad1, 231);
NSDK_STORE_AT(strPeType, peStatus, 232);
NSDK_STORE_AT(strPeType, value296, 296);
NSDK_STORE_AT(strPeType, text300, 300);
NSDK_STORE_AT(strPeType, pad2, 333);
NSDK_STORE_AT(strPeType, reserve336, 336);
NSDK_STORE_AT(strPeType, inkRemain, 340);
NSDK_STORE_AT(strPeType, reserve356, 356);
NSDK_STORE_AT(strPeType, mntCatRemain, 360);
NSDK_STORE_AT(strPeType, reserve364, 364);

static_assert(sizeof(strPrinterStateType) == 836);
NSDK_STORE_AT(strPrinterStateType, printerName, 4);
NSDK_STORE_AT(strPrinterStateType, version, 260);
NSDK_STORE_AT(strPrinterStateType, unitInfo, 268);
NSDK_STORE_AT(strPrinterStateType, paperInfo, 276);
NSDK_STORE_AT(strPrinterStateType, printNumInfo, 300);
NSDK_STORE_AT(strPrinterStateType, setUpInfo, 312);
NSDK_STORE_AT(strPrinterStateType, alarmSetting, 336);
NSDK_STORE_AT(strPrinterStateType, timeUpSleep, 340);
NSDK_STORE_AT(strPrinterStateType, dwErrorCode, 344);
NSDK_STORE_AT(strPrinterStateType, pe, 408);
NSDK_STORE_AT(strPrinterStateType, transInfo, 776);
NSDK_STORE_AT(strPrinterStateType, heetStatus, 780);
NSDK_STORE_AT(strPrinterStateType, jamStatus, 784);
NSDK_STORE_AT(strPrinterStateType, etcStatus, 788);
NSDK_STORE_AT(strPrinterStateType, execJobId, 792);
NSDK_STORE_AT(strPrinterStateType, frmNumberCut, 796);
NSDK_STORE_AT(strPrinterStateType, estRemain, 800);
NSDK_STORE_AT(strPrinterStateType, rollWidth, 804);
NSDK_STORE_AT(strPrinterStateType, sortStatus, 808);
NSDK_STORE_AT(strPrinterStateType, elemStatus, 812);
NSDK_STORE_AT(strPrinterStateType, reserve816, 816);
NSDK_STORE_AT(strPrinterStateType, alarmSetting2, 820);
NSDK_STORE_AT(strPrinterStateType, timeUpSleep2, 824);
NSDK_STORE_AT(strPrinterStateType, sdkInfo, 828);
NSDK_STORE_AT(strPrinterStateType, maintenanceMode, 832);

static_assert(sizeof(PrinterConfig) == 100);
NSDK_STORE_AT(PrinterConfig, BootVer, 32);
NSDK_STORE_AT(PrinterConfig, UserVer, 36);
NSDK_STORE_AT(PrinterConfig, FpgaVer, 40);
NSDK_STORE_AT(PrinterConfig, reserve44, 44);
NSDK_STORE_AT(PrinterConfig, PowerSaveTransTime, 64);
NSDK_STORE_AT(PrinterConfig, Buzzer, 68);
NSDK_STORE_AT(PrinterConfig, CutNotify, 69);
NSDK_STORE_AT(PrinterConfig, CutInvalTime, 70);
NSDK_STORE_AT(PrinterConfig, CutDisTimeHour, 71);
NSDK_STORE_AT(PrinterConfig, CutDisTimeMinute, 72);
NSDK_STORE_AT(PrinterConfig, HeaterSetting, 73);
NSDK_STORE_AT(PrinterConfig, EventPhotoMode, 74);
NSDK_STORE_AT(PrinterConfig, HeaterONTimer, 75);
NSDK_STORE_AT(PrinterConfig, ONTimeYear, 76);
NSDK_STORE_AT(PrinterConfig, ONTimeMonth, 78);
NSDK_STORE_AT(PrinterConfig, ONTimeDay, 79);
NSDK_STORE_AT(PrinterConfig, ONTimeHour, 80);
NSDK_STORE_AT(PrinterConfig, ONTimeMinute, 81);
NSDK_STORE_AT(PrinterConfig, UncapTime, 82);
NSDK_STORE_AT(PrinterConfig, AntiCondensationTimer, 83);
NSDK_STORE_AT(PrinterConfig, ButtonOperationBuzzer, 84);
NSDK_STORE_AT(PrinterConfig, DryModeSetting, 85);
NSDK_STORE_AT(PrinterConfig, DryModeTempThreshold, 86);
NSDK_STORE_AT(PrinterConfig, DryModeHumidThreshold, 88);
NSDK_STORE_AT(PrinterConfig, DryModeTotalDryTimeThreshold, 90);
NSDK_STORE_AT(PrinterConfig, DryModeJobDividedPrintNum, 92);
NSDK_STORE_AT(PrinterConfig, DryModeDryTimePer4R, 94);
NSDK_STORE_AT(PrinterConfig, DryModeCoefficientssForDryTime, 96);
NSDK_STORE_AT(PrinterConfig, pad98, 98);

static_assert(sizeof(PrinterOperatingInfo) == 120);
NSDK_STORE_AT(PrinterOperatingInfo, PaperFit, 1);
NSDK_STORE_AT(PrinterOperatingInfo, PaperCutNumB, 4);
NSDK_STORE_AT(PrinterOperatingInfo, PaperCutNumS, 8);
NSDK_STORE_AT(PrinterOperatingInfo, TortalCutCount, 12);
NSDK_STORE_AT(PrinterOperatingInfo, RemainPaper, 16);
NSDK_STORE_AT(PrinterOperatingInfo, TortalPrint, 20);
NSDK_STORE_AT(PrinterOperatingInfo, PowerOnCount, 24);
NSDK_STORE_AT(PrinterOperatingInfo, PowerOnAccumulate, 28);
NSDK_STORE_AT(PrinterOperatingInfo, HeaterAccumulate, 32);
NSDK_STORE_AT(PrinterOperatingInfo, VacuumAccumulate, 36);
NSDK_STORE_AT(PrinterOperatingInfo, CutWasteBoxCount, 40);
NSDK_STORE_AT(PrinterOperatingInfo, CutWasteDieCount, 44);
NSDK_STORE_AT(PrinterOperatingInfo, CarriageDieCount, 48);
NSDK_STORE_AT(PrinterOperatingInfo, HeadTemp, 52);
NSDK_STORE_AT(PrinterOperatingInfo, EnvironmentTemp, 54);
NSDK_STORE_AT(PrinterOperatingInfo, HeadHumidity, 56);
NSDK_STORE_AT(PrinterOperatingInfo, FloorTemp, 58);
NSDK_STORE_AT(PrinterOperatingInfo, HotAirTemp, 60);
NSDK_STORE_AT(PrinterOperatingInfo, PrinterInstallationYear, 62);
NSDK_STORE_AT(PrinterOperatingInfo, PrinterInstallationMon, 64);
NSDK_STORE_AT(PrinterOperatingInfo, PrinterInstallationDat, 66);
NSDK_STORE_AT(PrinterOperatingInfo, MaintenanceTankLifeCounter, 68);
NSDK_STORE_AT(PrinterOperatingInfo, WasteFluidTankLifeCounter, 72);
NSDK_STORE_AT(PrinterOperatingInfo, WasteFluidTrayLifeCounter, 76);
NSDK_STORE_AT(PrinterOperatingInfo, WasteFluidGutterLifeCounter, 80);
NSDK_STORE_AT(PrinterOperatingInfo, MachineLifeCounter, 84);
NSDK_STORE_AT(PrinterOperatingInfo, GutterLifeCounter1, 88);
NSDK_STORE_AT(PrinterOperatingInfo, GutterLifeCounter7, 112);
NSDK_STORE_AT(PrinterOperatingInfo, PEOffset, 116);
NSDK_STORE_AT(PrinterOperatingInfo, pad118, 118);

static_assert(sizeof(PrinterRollRemainInfo) == 120);

static_assert(sizeof(VQSSTR_PrinterStatusInfo) == 13380);
static_assert(sizeof(strSharedInfo) == kStoreSize);
NSDK_STORE_AT(strSharedInfo, printer, 4);
NSDK_STORE_AT(strSharedInfo, config, 13380);
NSDK_STORE_AT(strSharedInfo, operatingInfo, 14980);
NSDK_STORE_AT(strSharedInfo, optionRFIDReader, 16900);
NSDK_STORE_AT(strSharedInfo, rollRemain, 16916);
NSDK_STORE_AT(strSharedInfo, serialNo, 18836);
NSDK_STORE_AT(strSharedInfo, errorList, 19348);
NSDK_STORE_AT(strSharedInfo, fwUpdateStatus, 20372);
NSDK_STORE_AT(strSharedInfo, peOrgErrorList, 20436);
NSDK_STORE_AT(strSharedInfo, hold, 21460);
static_assert(sizeof(PrinterHold) == 24);
NSDK_STORE_AT(strSharedInfo, hostUsers, 21844);
static_assert(sizeof(PrinterHostUsers) == 36);
NSDK_STORE_AT(strSharedInfo, reserved, 22420);

#undef NSDK_STORE_AT

// The firmware answer's version word as the store keeps it: bits 28-31 go
// to 24-27, 24-27 to 16-19, 16-23 to 8-15, everything else 0. Its bytes, high
// to low, are then the major, minor and third number and 0.
inline constexpr std::uint32_t RepackVersionWord(std::uint32_t x) {
  return (((x >> 28) & 0xFu) << 24) | (((x >> 24) & 0xFu) << 16) | (((x >> 16) & 0xFFu) << 8);
}
static_assert(RepackVersionWord(0x1234ABCDu) == 0x01023400u);
