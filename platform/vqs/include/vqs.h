/*
 * vqs.h - the client library of the QX770 print server.
 *
 * A process talks to the print server (Orvane) through these calls: it opens
 * the library, opens printers (up to 16 hosts per printer), runs orders,
 * asks for prints and hears of every copy sent to the printer and cut off.
 * The library speaks the server's framed messages over loopback TCP; it
 * finds the server under its published name and reads the server's status
 * store, both with QX770_IPC_PREFIX in front when that is set.
 *
 * Results
 *   A call that asks the server returns the result word of the server's reply
 *   (0 = success, 1 = refused; the order check 0, 1 or 2); vqsGetLastReply
 *   gives that reply's code and body. A call that fails in the library
 *   returns one of the negative VQS_E_ codes below. Every wait is bounded:
 *   40 s per call unless vqsSetTimeout says otherwise (QX770_TIME_SCALE makes
 *   every wait run that much faster).
 *
 * Threads
 *   The calls may be made from any thread. Calls on one printer handle are
 *   served one after another; calls on different handles run at the same
 *   time. One reply receiver serves the whole process; the notices that the
 *   server sends (events, completions, unit-state changes, PJL answers) are
 *   kept for vqsWaitNotice.
 *
 * Life
 *   vqsOpenSdk and vqsCloseSdk are counted. The last vqsCloseSdk closes (with
 *   the force flag) every printer handle this process still holds and ends
 *   every thread of the library; unload the library only after it.
 */
#ifndef VQS_H
#define VQS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VQS_API __attribute__((visibility("default")))
#else
#define VQS_API
#endif

/* ---- results of the library itself ---------------------------------- */
#define VQS_OK 0
#define VQS_E_NOT_OPEN (-1)       /* vqsOpenSdk was not called (or closed again) */
#define VQS_E_NO_SERVER (-2)      /* the print server is not running or cannot be reached */
#define VQS_E_TIMEOUT (-3)        /* no reply within the time-out */
#define VQS_E_BAD_ARGUMENT (-4)   /* an argument is out of range or missing */
#define VQS_E_UNKNOWN_HANDLE (-5) /* not a printer handle this process has open */
#define VQS_E_STORE (-6)          /* the status store cannot be read */
#define VQS_E_PAGE_FILE (-7)      /* a page file is missing or shorter than its raster */
#define VQS_E_BAD_REPLY (-8)      /* the server's reply is shorter than its layout */
#define VQS_E_RESOURCES (-9)      /* memory or a thread could not be had */
#define VQS_E_NO_REPLY (-10)      /* vqsGetLastReply: this thread has had no reply yet */
#define VQS_E_NOT_SERVER (-11)    /* what listens on the print server's published port is not the print
                                   * server's (another user's program), or another user published the
                                   * port: nothing was sent to it */

/* The time-out of a call unless vqsSetTimeout says otherwise (ms). */
#define VQS_DEFAULT_TIMEOUT_MS 40000u

/* ---- notices kept for vqsWaitNotice ---------------------------------- */
#define VQS_NT_EVENT 0x8017u  /* VQS_NtEvent: an event raised or cleared */
#define VQS_NT_CMPLT 0x8018u  /* VQS_NtCmplt: a copy or an order finished a stage */
#define VQS_NT_UCHNG 0x8019u  /* VQS_NtUchng: the printer's unit state changed */
#define VQS_NT_PJLRS 0x801Au  /* the answer to a PJL command */
#define VQS_NT_PJLFRS 0x801Bu /* the answer to a PJL file */
#define VQS_NT_MCRS 0x801Cu   /* the answer to a printer command */

/* Kinds and results of VQS_NtCmplt. */
#define VQS_CMPLT_COPY 1u      /* one copy of a print; id = print id */
#define VQS_CMPLT_ORDER 2u     /* an order; id = order id */
#define VQS_RESULT_PRINTED 1u  /* the copy was cut off (an order: every copy) */
#define VQS_RESULT_ERROR 2u    /* ended by an error */
#define VQS_RESULT_CANCELLED 3u
#define VQS_RESULT_SENT 4u     /* the copy was sent to the printer */

/* Unit states (VQS_RegistPrinter.unitState, VQS_PrinterRecord.unitState). */
#define VQS_UNIT_BOOT 0u
#define VQS_UNIT_IDLE_NG 1u
#define VQS_UNIT_IDLE_OK 2u
#define VQS_UNIT_PRINT_OK 3u
#define VQS_UNIT_FPRINT_OK 4u
#define VQS_UNIT_MAINTE 5u
#define VQS_UNIT_OFFLINE 6u
#define VQS_UNIT_END 7u
#define VQS_UNIT_ERROR 8u
#define VQS_UNIT_POWERSAVE 9u

/* The largest notice body. */
#define VQS_NOTICE_MAX 64514u

typedef struct VQS_Notice {
  uint32_t code;     /* VQS_NT_... */
  uint32_t hPrinter; /* the handle the notice is for (its first body word) */
  uint32_t length;   /* bytes of body */
  uint8_t body[VQS_NOTICE_MAX];
} VQS_Notice;

#pragma pack(push, 1)
typedef struct VQS_SystemTime {
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
} VQS_SystemTime;

/* Body of VQS_NT_CMPLT (36 bytes). */
typedef struct VQS_NtCmplt {
  uint32_t hPrinter;
  uint32_t kind;      /* VQS_CMPLT_COPY or VQS_CMPLT_ORDER */
  uint32_t printerNo;
  VQS_SystemTime time;
  uint32_t id;        /* print id (copy) or order id (order) */
  uint32_t result;    /* VQS_RESULT_... */
} VQS_NtCmplt;

/* Body of VQS_NT_EVENT (181 bytes). The detail of an event of one order
 * (0x50210001 the paper-mismatch question, 0x50210002 the cancel button's
 * pause) names that order: u32 the handle of the order's host, u32 the
 * order's id, u32 the print's id, u32 0 (order id 0: an order not known);
 * every other event's detail is zeros. A client answers the events of its
 * own orders (and of an order it follows). */
typedef struct VQS_NtEvent {
  uint32_t hPrinter;
  uint32_t printerNo;
  char deviceName[129];
  uint32_t eventId;
  VQS_SystemTime time;
  uint32_t eventCode;
  uint32_t kind;      /* 1 raised, 2 cleared */
  uint8_t detail[16];
} VQS_NtEvent;

/* Body of VQS_NT_UCHNG (16 bytes). */
typedef struct VQS_NtUchng {
  uint32_t hPrinter;
  uint32_t printerId;
  uint32_t reserve;
  uint16_t newState;
  uint16_t oldState;
} VQS_NtUchng;
#pragma pack(pop)

/* ---- records ---------------------------------------------------------- */

/* One registered printer (296 bytes), from the status store. */
typedef struct VQS_RegistPrinter {
  uint32_t printerNo;   /* 1-16: what vqsOpenPrinter and vqsOpenPrinterForDriver take */
  char serial[256];     /* the serial number the printer was registered with */
  uint32_t unitState;   /* VQS_UNIT_... */
  uint8_t reserved[32]; /* 0 */
} VQS_RegistPrinter;

/* A printer's record of the status store (836 bytes). */
typedef struct VQS_PrinterRecord {
  uint32_t printerId;       /*   0: 1-16; 65535 = no printer registered in the slot */
  char printerName[256];    /*   4: the registered serial number */
  uint8_t peVersion[4];     /* 260: print-engine version: three numbers, 0 */
  uint8_t fwVersion[4];     /* 264: firmware version: three numbers, 0 */
  uint32_t unitState;       /* 268: VQS_UNIT_... */
  uint32_t unitReserve;     /* 272 */
  uint32_t paperReserve;    /* 276 */
  uint32_t paperType;       /* 280: loaded paper */
  uint32_t paperWidth;      /* 284: roll width, 0.1 mm (0 = not known) */
  uint32_t paperRemain;     /* 288: the prints the roll has left, as the printer estimates them, x 100 */
  uint32_t paperValue500;   /* 292 */
  uint32_t paperValue10000; /* 296 */
  uint32_t sdkReserver;     /* 300: copies accepted and not yet sent to the printer */
  uint32_t nowPrinting;     /* 304 */
  uint32_t drynessWaiting;  /* 308: copies sent and not yet finished */
  uint32_t setUp[6];        /* 312 */
  uint32_t alarmSetting;    /* 336 */
  uint32_t timeUpSleep;     /* 340 */
  uint32_t errorCode[16];   /* 344: the public error list, 0 = empty entry */
  uint8_t printEngine[368]; /* 408: print-engine record (16 status words at +232; ink
                             * levels K, C, M, Y at +340, int32 percent) */
  uint32_t machineStatus;   /* 776 */
  uint32_t heaterStatus;    /* 780 */
  uint32_t jamStatus;       /* 784 */
  uint32_t otherStatus;     /* 788 */
  uint32_t execJobId;       /* 792 */
  uint32_t cutCounter;      /* 796 */
  uint32_t estRemain;       /* 800 */
  uint32_t rollWidth;       /* 804: roll width code 0-6 */
  uint32_t sorterStatus;    /* 808 */
  uint32_t elementStatus;   /* 812 */
  uint32_t reserve816;      /* 816 */
  uint32_t alarmSetting2;   /* 820 */
  uint32_t timeUpSleep2;    /* 824 */
  uint32_t sdkInfo;         /* 828 */
  uint32_t maintenanceMode; /* 832: 100 normal, 200 maintenance */
} VQS_PrinterRecord;

/* The body of a print request (444 bytes): one image file, how many copies
 * and how it is printed. Sizes in 0.1 mm, pixels at dpi. */
typedef struct VQS_PrintRequest {
  uint32_t hPrinter;          /*   0: set by vqsStartPrint */
  uint32_t orderId;           /*   4 */
  uint32_t imageSourceType;   /*   8: 2 = an image file */
  uint32_t imageSourceParam;  /*  12: the image file's size in bytes */
  char imageFileName[256];    /*  16: absolute path, NUL-terminated */
  uint32_t reserve272;        /* 272 */
  uint32_t sheetLength;       /* 276: the sheet along the image's vertical axis */
  uint32_t sheetWidth;        /* 280: the sheet along the image's horizontal axis */
  uint32_t blankMargin[4];    /* 284: left, right, top, bottom */
  uint32_t sheetFeedPixel;    /* 300 */
  uint32_t sheetWidthPixel;   /* 304 */
  uint32_t imageFeedPixel;    /* 308: the image's height as stored in its file */
  uint32_t imageWidthPixel;   /* 312: the image's width as stored in its file */
  uint32_t kerarePixel;       /* 316 */
  uint32_t imageWLeft;        /* 320: border margins in pixels */
  uint32_t imageWRight;       /* 324 */
  uint32_t imageWTop;         /* 328 */
  uint32_t imageWBottom;      /* 332 */
  uint32_t dpi;               /* 336 */
  uint32_t reserve340;        /* 340 */
  uint32_t copies;            /* 344: 1 to 999 (the print road's bound), and at
                                 most the server's PRINTNUMMAX; more is
                                 VQS_E_BAD_ARGUMENT */
  uint32_t paperKind;         /* 348: kept with force-print decisions */
  uint32_t paperType;         /* 352: 1 = any paper */
  uint32_t imageAngle;        /* 356: 1 not turned, 2 90, 3 180, 4 270 degrees */
  uint32_t imageQuality;      /* 360: 1 normal, 2 high */
  uint32_t reserve364;        /* 364 */
  uint32_t releaseMode;       /* 368: 2 = a print ended by an error is not printed again */
  uint32_t autoPaperFit;      /* 372: 1 = fit the image to the paper */
  uint32_t cutNumber;         /* 376: 1 = one cut between prints */
  uint32_t resoConvMethod;    /* 380: 1 B-spline, 2 nearest neighbour, 3 none */
  uint32_t colorAdjustMode;   /* 384 */
  int32_t brightness;         /* 388 */
  int32_t contrast;           /* 392 */
  int32_t saturation;         /* 396 */
  int32_t cyan;               /* 400 */
  int32_t magenta;            /* 404 */
  int32_t yellow;             /* 408 */
  int32_t colorSpace;         /* 412 */
  uint32_t border;            /* 416: 2 = with border */
  uint32_t driverPrint;       /* 420: 1 = through the print driver */
  uint32_t removeImage;       /* 424: not 0 = the server deletes the file after the last copy */
  uint32_t gammaMode;         /* 428 */
  uint32_t calibMode;         /* 432 */
  uint32_t fullBleedMode;     /* 436: borderless: 1 expand, 2 keep the size */
  uint32_t uiHtMode;          /* 440: halftone mode */
} VQS_PrintRequest;

/* The four margins of a driver page, 0.1 mm: 1 and 2 across the page's
 * width (size B), 3 and 4 along its length (size A). */
typedef struct VQS_Margins {
  int32_t margin1;
  int32_t margin2;
  int32_t margin3;
  int32_t margin4;
} VQS_Margins;

/* The picture record of a driver page (64 bytes): filled by
 * vqsConvertPictureSizeForDriver, read by vqsStartPrintForDriver. The caller
 * may set pixelWidth and pixelHeight (bytes 32 and 36) to the size of the
 * page file's raster; otherwise they hold the page size at the resolution. */
typedef struct VQS_Picture {
  uint32_t magic;           /*  0: VQS_PICTURE_MAGIC once converted */
  uint32_t sheetWidth;      /*  4: the print along the page's width, 0.1 mm */
  uint32_t sheetLength;     /*  8: the print along the page's length, 0.1 mm */
  uint32_t dpi;             /* 12 */
  uint32_t imageAngle;      /* 16: 1 the page's width lies across the roll, 2 turned */
  uint32_t layoutMode;      /* 20: 1 borderless, 2 with border */
  uint32_t bleedMode;       /* 24: 1 expand, 2 keep the size */
  uint32_t rollWidth;       /* 28: the roll it was fitted to, 0.1 mm */
  int32_t pixelWidth;       /* 32: raster width of the page file */
  int32_t pixelHeight;      /* 36: raster height of the page file */
  uint32_t borderLeft;      /* 40: border margins in pixels (with border only) */
  uint32_t borderRight;     /* 44 */
  uint32_t borderTop;       /* 48 */
  uint32_t borderBottom;    /* 52 */
  uint32_t sheetWidthPixel; /* 56 */
  uint32_t sheetFeedPixel;  /* 60 */
} VQS_Picture;
#define VQS_PICTURE_MAGIC 0x50535156u /* "VQSP" */

/* Colour adjustments of a driver page (may be given as NULL: all 0). */
typedef struct VQS_ColorAdjust {
  int32_t brightness, contrast, saturation, cyan, magenta, yellow, colorSpace;
} VQS_ColorAdjust;

/* ---- the library ------------------------------------------------------ */

/* Opens the library (counted); the first call starts the reply receiver. */
VQS_API int vqsOpenSdk(void);
/* Closes it (counted); the last call closes every handle still open, with
 * the force flag, and ends the library's threads. */
VQS_API int vqsCloseSdk(void);
/* The time-out of every following call, in ms; 0 restores the default. */
VQS_API int vqsSetTimeout(uint32_t timeoutMs);
/* The code and body of the last reply this thread received. `size` holds
 * the room at `body` and gets the body's length; body may be NULL. */
VQS_API int vqsGetLastReply(uint16_t* code, void* body, uint32_t* size);

/* The registered printers, VQS_RegistPrinter entries (VQS_E_NO_SERVER while
 * the print server is not running). With list NULL,
 * *size gets the bytes needed; otherwise *size is the room at list, as many
 * whole entries as fit are written and *size gets the bytes written. */
VQS_API int vqsGetRegistPrinterList(void* list, uint32_t* size);
/* A copy of a printer's record (printer number 1-16). */
VQS_API int vqsGetPrinterInfo(uint32_t printerNo, VQS_PrinterRecord* record);

/* Opens printer 1-16: a host slot of the printer; *hPrinter gets its handle. */
VQS_API int vqsOpenPrinter(uint32_t printerNo, uint32_t* hPrinter);
/* Closes a handle; with force, while prints of ended orders are pending. */
VQS_API int vqsClosePrinter(uint32_t hPrinter, uint32_t force);
/* Whether the handle may be closed now: 0 yes, 1 no. */
VQS_API int vqsCheckClose(uint32_t hPrinter);
/* Whether an order may be started: 0 yes, 1 another order is open, 2 no. */
VQS_API int vqsCheckOrder(uint32_t hPrinter);

/* Starts an order (priority 2 = express); *orderId gets its id. */
VQS_API int vqsStartOrder(uint32_t hPrinter, uint32_t* orderId, uint32_t priority);
/* Ends an order: its accepted prints still print; a VQS_NT_CMPLT of kind
 * VQS_CMPLT_ORDER follows after its last copy (at once without prints). */
VQS_API int vqsEndOrder(uint32_t hPrinter, uint32_t orderId);
/* Asks for one print; hPrinter in the request is set from the handle.
 * *printId (may be NULL) gets the print's id. */
VQS_API int vqsStartPrint(uint32_t hPrinter, const VQS_PrintRequest* request, uint32_t* printId);
/* The state of a print: 1 not known (or its order cancelled), 2 waiting,
 * 4 under way. */
VQS_API int vqsGetPrintStatus(uint32_t hPrinter, uint32_t printId, uint32_t* printState);
/* Makes an order an express order. */
VQS_API int vqsChangePriority(uint32_t hPrinter, uint32_t orderId);
/* Asks the printer's sorter for an order. */
VQS_API int vqsSortRequest(uint32_t hPrinter, uint32_t orderId);
/* Asks the printer to get ready for printing (uncaps the head while this
 * host has paused printing). */
VQS_API int vqsPreparePrint(uint32_t hPrinter);

/* ---- control, settings and maintenance --------------------------------- */

/* Clears a pending event of the printer (eventId from its VQS_NtEvent);
 * actionId answers it: 2 prints a mismatched print anyway (event
 * 0x50210001), for the snapshot question (0x50210040) it is passed on. */
VQS_API int vqsClearEvent(uint32_t hPrinter, uint32_t eventId, uint32_t actionId);
/* Cancels one print (printId) or, with printId 0, the whole order. With
 * forced not 0 the order may be another host's of the printer: of a host of
 * the caller's own user, or of any host when the caller is root (otherwise
 * refused with 1). VQS_CANCEL_END_HOLD (a whole order) also ends the hold of
 * the order's host: the order ends as if its client had ended it and the
 * host's pauses are taken back. The copies taken out end with VQS_NT_CMPLT
 * result VQS_RESULT_CANCELLED. VQS_CANCEL_END_HOLD with orderId and printId
 * 0 ends the maintenance mode and the printer maintenance that hold the
 * printer (of a host of the caller's own user, or of any host for root),
 * with their hosts' pauses; refused (1) when none does or another user's
 * would have to end. */
#define VQS_CANCEL_FORCED 1u
#define VQS_CANCEL_END_HOLD 2u
/* VQS_CANCEL_CLOSE_HOSTS (root only, orderId and printId 0) closes every
 * host that a user other than root holds on the printer: their open orders
 * end as cancelled, the copies of their orders are cancelled, their pauses
 * taken back; each host is freed once its orders have ended. */
#define VQS_CANCEL_CLOSE_HOSTS 3u
VQS_API int vqsCancel(uint32_t hPrinter, uint32_t orderId, uint32_t printId, uint32_t forced);
/* 1 pauses printing, 2 resumes it (printing goes on once no host of the
 * printer holds a pause). A pause while a host of another user has orders
 * on the printer is refused (1), unless the caller is root. Root's resume
 * from a host without a pause of its own also takes back the pauses of the
 * other users' hosts. */
VQS_API int vqsPrintControl(uint32_t hPrinter, uint32_t control);

/* Who holds a printer: a host with an open order (the printer takes no
 * other order meanwhile), a host whose pause stops printing, a host in
 * maintenance mode (vqsStartMaintenanceMode) or a host whose printer
 * maintenance (vqsStartMaintenance) is under way. Other users cannot start
 * an order on a printer held by a pause of someone else; no other host can
 * while maintenance mode or maintenance holds it (the refused
 * vqsStartOrder says 1, as for any hold). Each ends with its holder's end
 * of it, the holder's going away, or a release (vqsCancel with
 * VQS_CANCEL_END_HOLD). */
#define VQS_HOLD_OPEN_ORDER 1u
#define VQS_HOLD_PAUSE 2u
#define VQS_HOLD_MAINTENANCE_MODE 4u
#define VQS_HOLD_MAINTENANCE 8u
typedef struct VQS_PrinterHold {
  uint32_t what;     /* VQS_HOLD_ bits; 0: nothing holds the printer */
  uint32_t uid;      /* the user of the holding host */
  uint32_t hPrinter; /* the holding host's handle */
  uint32_t orderId;  /* its open order (VQS_HOLD_OPEN_ORDER) */
  int64_t since;     /* from when it holds: seconds since 1970 (UTC) */
} VQS_PrinterHold;
/* The hold of printer 1-16, from the server's status store. */
VQS_API int vqsGetPrinterHold(uint32_t printerNo, VQS_PrinterHold* hold);
/* Who holds a printer's 16 hosts. One user other than root holds at most
 * `share` of them (a refused vqsOpenPrinter says 1), the users other than
 * root together leave one free for root, and the users other than root and
 * the print path's (the printing system's filter user, whose rights the
 * print-path service's print process has) leave one more free for the print
 * path, so that other users, the print path and root always find one. A
 * closing host whose orders have not ended still counts for its user. The
 * users with the most hosts are listed, most first. */
#define VQS_HOST_USERS_LISTED 6
typedef struct VQS_PrinterHosts {
  uint32_t taken;  /* hosts taken in all */
  uint32_t share;  /* the hosts one user other than root may hold */
  uint32_t users;  /* entries of uid and hosts */
  uint32_t others; /* hosts of the users beyond those listed */
  uint32_t uid[VQS_HOST_USERS_LISTED];
  uint32_t hosts[VQS_HOST_USERS_LISTED];
} VQS_PrinterHosts;
/* The hosts of printer 1-16, from the server's status store. */
VQS_API int vqsGetPrinterHosts(uint32_t printerNo, VQS_PrinterHosts* hosts);
/* The frames this process's library received on connections that were not
 * the print server's (another user's socket) and dropped, since it was
 * loaded. */
VQS_API int vqsGetDroppedFrames(uint64_t* count);
/* The connections to this process's reply port that were closed unread
 * since the library was loaded: their socket belonged to another user than
 * the print server's (the server's own connections are never closed to make
 * room for others). */
VQS_API int vqsGetClosedConnections(uint64_t* count);
/* Sets and reads the printer's clock: 28 bytes, passed on unchanged. */
VQS_API int vqsSetDate(uint32_t hPrinter, const void* date28);
VQS_API int vqsGetDate(uint32_t hPrinter, void* date28);
/* Sets the paper left on the roll (0-65535). */
VQS_API int vqsSetPaperLeft(uint32_t hPrinter, uint32_t paperLeft);
/* Sets the buzzer and the time before the printer sleeps. */
VQS_API int vqsSetDetail(uint32_t hPrinter, uint32_t buzzer, uint32_t sleepTransitionTime);
/* Claims the printer for this host's maintenance, and gives it back:
 * 0 done, 4 refused, 5 busy (another host holds it, an order is open, the
 * printer is in printer maintenance). */
VQS_API int vqsStartMaintenanceMode(uint32_t hPrinter);
VQS_API int vqsEndMaintenanceMode(uint32_t hPrinter);
/* Puts the printer into its maintenance state and takes it out again;
 * endHere not 0 ends it on the server's side only. */
VQS_API int vqsStartMaintenance(uint32_t hPrinter);
VQS_API int vqsEndMaintenance(uint32_t hPrinter, uint32_t endHere);
/* In printer maintenance: sends a PJL command text; the printer's answer
 * comes as a VQS_NT_PJLRS notice. `param` is passed on to the printer side. */
VQS_API int vqsSendPjlCommand(uint32_t hPrinter, uint32_t param, const void* text, uint16_t length);
/* In printer maintenance: sends a PJL file (a regular file, absolute path);
 * with answer 1 the printer's answer comes as a VQS_NT_PJLFRS notice. The
 * server waits waitMs (at least 30 s) for the printer to take the file. */
VQS_API int vqsSendPjlFile(uint32_t hPrinter, uint32_t answer, uint32_t waitMs, const char* path);
/* In printer maintenance: sends a printer control command block (its first
 * four bytes are the command's id); the answer comes as VQS_NT_MCRS. */
VQS_API int vqsSendPrinterCommand(uint32_t hPrinter, uint32_t param, const void* command, uint16_t length);

/* Body of VQS_NT_PJLRS, VQS_NT_PJLFRS and VQS_NT_MCRS: u32 hPrinter, u32
 * printer number, u32 0, u32 result, u32 length, the length bytes, a 0. */

/* Waits (at most timeoutMs) for the next notice for the handle (0: for any
 * handle of this process); VQS_E_TIMEOUT when none came. */
VQS_API int vqsWaitNotice(uint32_t hPrinter, uint32_t timeoutMs, VQS_Notice* notice);

/* What vqsWaitOrder has seen of an order. Set it to zeros before the first
 * call; every call adds the copies it saw, so it may be called again after a
 * time-out (for example to show progress in between). */
typedef struct VQS_OrderProgress {
  uint32_t sent;      /* copy completions VQS_RESULT_SENT */
  uint32_t printed;   /* ... VQS_RESULT_PRINTED */
  uint32_t cancelled; /* ... VQS_RESULT_CANCELLED */
  uint32_t failed;    /* ... VQS_RESULT_ERROR (and any other result) */
  uint32_t ended;     /* 1 once the order's own completion came */
  uint32_t result;    /* the order's VQS_RESULT_... once ended */
} VQS_OrderProgress;

/* Waits (at most timeoutMs) for the completion of order orderId on the
 * handle: VQS_OK once it came (progress->ended 1), VQS_E_TIMEOUT when it did
 * not. It takes the handle's completion notices of copies (counted in
 * progress) and the order's own; other notices (events, other orders'
 * completions) stay for vqsWaitNotice. Copies are not matched to orders:
 * follow one order at a time on a handle. */
VQS_API int vqsWaitOrder(uint32_t hPrinter, uint32_t orderId, uint32_t timeoutMs, VQS_OrderProgress* progress);

/* Follows order orderId of another host of the handle's printer: the
 * handle's client hears the order's copy completions and its end from then
 * on, as the order's own client does, so that vqsWaitOrder on the handle
 * follows it to its end. Served for a client of the order's user or root;
 * ownerUid names the user the order must belong to (VQS_ANY_OWNER: any).
 * *progress gets what the order's copies came to so far (sent, printed,
 * cancelled, failed); an order that has already ended (lately: the server
 * keeps the last orders of each printer) is told at once, with ended 1 and
 * its result. 1 (refused): an order the printer does not have or no longer
 * knows (another printer's, an id never given), of another user, or of
 * another user than ownerUid. A handle follows one order at a time; follow
 * with a handle of its own, which has no orders. */
#define VQS_ANY_OWNER 0xFFFFFFFFu
VQS_API int vqsFollowOrder(uint32_t hPrinter, uint32_t orderId, uint32_t ownerUid, VQS_OrderProgress* progress);
/* vqsFollowOrder, and *awaiting (may be NULL) gets the order's copies that
 * were at the printer when it was unplugged (they ended in an error) and
 * whose cut the server does not know yet: once the printer is back it reads
 * the printer's cut counter again and counts those of them the printer cut
 * before it went away as printed (in *progress of a later call), the rest
 * staying in error. A server that does not tell it gives 0. */
VQS_API int vqsFollowOrderAway(uint32_t hPrinter, uint32_t orderId, uint32_t ownerUid, VQS_OrderProgress* progress,
                               uint32_t* awaiting);

/* ---- the print driver's calls ------------------------------------------ */

/* vqsOpenPrinter for the print driver: it may take over a closing host with
 * its orders. With orderId 0 that is the first closing host of the caller's
 * own user (root's takes over none and gets a host of its own); with an
 * order's id it is the closing host that has that order, when the order is
 * the caller's user's or the caller is root (else a host of its own). The
 * last argument is reserved (0). */
VQS_API int vqsOpenPrinterForDriver(uint32_t printerNo, uint32_t* hPrinter, uint32_t orderId, uint32_t reserved2);
/* Closes with the force flag: the prints of an ended order go on. */
VQS_API int vqsClosePrinterForDriver(uint32_t hPrinter);
/* The serial number the printer was registered with, at most 64 characters
 * and a NUL (serial must have room for 65 bytes). */
VQS_API int vqsGetPrinerSerialNo(uint32_t hPrinter, char* serial);

/* Fits a page to the loaded roll. sizeA is the page's length, sizeB its
 * width (0.1 mm), layoutMode 1 borderless or 2 with border, bleedMode 1
 * expand or 2 keep the size, resolution the page's dots per inch. The page
 * lies with its width across the roll when that fits better, else turned;
 * a page wider than the roll is scaled down to it. */
VQS_API int vqsConvertPictureSizeForDriver(uint32_t hPrinter, int32_t sizeA, int32_t sizeB, int32_t layoutMode,
                                           int32_t bleedMode, int32_t resolution, VQS_Margins margins,
                                           VQS_Picture* picture);
/* Asks for one print of a page file. The page file is the raster of the
 * page, 8-bit RGB, pixelWidth x pixelHeight of the picture record, rows top
 * to bottom without padding; a file shorter than that (or not a regular
 * file) is refused with VQS_E_PAGE_FILE before anything is sent.
 *
 * The arguments land in the print request (VQS_PrintRequest) so:
 *    1 hPrinter           -> hPrinter
 *    2 orderId            -> orderId
 *    3 imageSourceType    -> imageSourceType (2 = an image file)
 *    4 pageFileSize       -> checked against the raster; imageSourceParam
 *                            gets the file's size as found
 *    5 pageFileName       -> imageFileName (absolute path, below 256 bytes)
 *    6 removeImage        -> removeImage (0 keeps the page file)
 *    7 picture            -> sheetLength, sheetWidth, sheetFeedPixel,
 *                            sheetWidthPixel, imageFeedPixel (pixelHeight),
 *                            imageWidthPixel (pixelWidth), imageW* (border),
 *                            dpi, and imageAngle with argument 8
 *    8 extraQuarterTurns  -> imageAngle = picture's angle turned on by this
 *                            many quarter turns
 *    9 copies             -> copies
 *   10 paperType          -> paperType (1 = any paper)
 *   11 paperKind          -> paperKind
 *   12 colorAdjustMode    -> colorAdjustMode
 *   13 autoPaperFit       -> autoPaperFit
 *   14 imageQuality       -> imageQuality
 *   15 cutNumber          -> cutNumber
 *   16 colorAdjust        -> brightness ... yellow, colorSpace (NULL: 0)
 *   17 driverPrint        -> driverPrint
 *   18 printId            -> gets the print's id (may be NULL)
 *   19 reserved           -> not read
 *   20 releaseMode        -> releaseMode
 *   21 gammaMode          -> gammaMode
 *   22 resoConvMethod     -> resoConvMethod
 *   23 layoutMode         -> border (2 = with border)
 *   24 bleedMode          -> fullBleedMode
 */
VQS_API int vqsStartPrintForDriver(uint32_t hPrinter, uint32_t orderId, uint32_t imageSourceType,
                                   uint32_t pageFileSize, const char* pageFileName, uint32_t removeImage,
                                   const VQS_Picture* picture, uint32_t extraQuarterTurns, uint32_t copies,
                                   uint32_t paperType, uint32_t paperKind, uint32_t colorAdjustMode,
                                   uint32_t autoPaperFit, uint32_t imageQuality, uint32_t cutNumber,
                                   const VQS_ColorAdjust* colorAdjust, uint32_t driverPrint, uint32_t* printId,
                                   const void* reserved, uint32_t releaseMode, uint32_t gammaMode,
                                   uint32_t resoConvMethod, uint32_t layoutMode, uint32_t bleedMode);

#ifdef __cplusplus
}
#endif

#endif /* VQS_H */
