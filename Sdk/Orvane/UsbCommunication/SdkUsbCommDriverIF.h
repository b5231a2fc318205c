// The one place where Orvane's USB threads reach the USB driver library.
//
// A process-wide singleton with one slot per open printer (16 slots). A slot
// holds the library's device handle, the three locks that keep driver calls
// for that printer apart, the sequence number of the printer's control
// requests and the per-printer state the printer's USB threads share.
//
// Results: the library's own code when a library call fails; otherwise
// 0 success, 6 printer not open (bulk transfers) or a character string
// thrown, 0x54F entry point missing / printer not open / other exception,
// 9001 NUsbOpen missing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class SdkUsbCommDriverIF {
 public:
  static constexpr unsigned int kSlots = 16;
  static constexpr unsigned int kResultOk = 0;
  static constexpr unsigned int kResultNotOpen = 6;
  static constexpr unsigned int kResultNoEntry = 0x54F;
  static constexpr unsigned int kResultNoOpenEntry = 9001;
  static constexpr unsigned int kResultReadFailed = 0x50210021;
  static constexpr unsigned int kResultNoMemory = 0x50210022;
  static constexpr unsigned int kResultNoAnswer = 0x50210030;

  static constexpr unsigned long kDeviceIdSize = 4096;
  static constexpr unsigned long kReadSize = 0xA000;         // one bulk-in read
  static constexpr unsigned long kAnswerSize = 2097152;      // one PJL answer at most
  static constexpr unsigned long kUsbSendMaxSize = 10000000;
  static constexpr unsigned int kCutPosCommand = 0x00100003;
  static constexpr unsigned int kCutPosAnswer = 0x80010003;

  static SdkUsbCommDriverIF* GetInstance();

  // Slots, open and close.
  unsigned int Open(unsigned int printerNo, unsigned char* devPath);
  bool Close(unsigned int printerNo);
  void ForceClose();
  int GetPrnInfo(unsigned int printerNo);
  unsigned int GetDeviceId(unsigned int printerNo, unsigned char* buffer, unsigned long size);
  void SetPrnHandleAndSeqNo(unsigned int printerNo, unsigned int hPrinter, unsigned int messageId);
  void InitSeqNo(unsigned int printerNo, unsigned char seqNo);
  unsigned int GetPrnHandle(unsigned int printerNo, unsigned char seqNo, unsigned int* messageId);
  void SetForcePrint(unsigned int printerNo, unsigned short value);
  bool GetForcePrint(unsigned int printerNo, unsigned short* value);
  void SetIsOnline(unsigned int printerNo, bool online);
  void ClearBulkError(unsigned int printerNo);
  bool GetBulkOutError(unsigned int printerNo);
  bool GetBulkInError(unsigned int printerNo);
  void SetCancelMsgId(unsigned int printerNo, unsigned int messageId);
  unsigned int GetCancelMsgId(unsigned int printerNo);
  unsigned long GetUSBSendMaxSize(unsigned int printerNo);
  void Dump(const char* title, const unsigned char* data, unsigned long length);

  // Control requests and acknowledgements.
  unsigned int McNotifyReq(unsigned int printerNo, unsigned char* block, unsigned long length, unsigned int hPrinter);
  bool WaitAck(unsigned int printerNo);

  // Bulk transfers.
  unsigned int BulkOutXfer(unsigned int printerNo, unsigned char* data, unsigned long length, unsigned short cut,
                           unsigned int cutPos1, unsigned int cutPos2, unsigned int endCut, unsigned int koma);
  // A band's printer data alone (no cut commands), sent again after a failed
  // transfer while the printer stays open and online, as a cut command is:
  // a job start or job end that never reached the printer would leave its
  // prints waiting for cuts that cannot come. The last transfer's result.
  unsigned int BulkOutBand(unsigned int printerNo, unsigned char* data, unsigned long length);
  // Reads the printer's answer into a file of the answer folder and writes
  // its name into fileName (when it fits `size` bytes). The server's own
  // answers go to "resultPjl_N.dat" (mode 0644, each replacing the one
  // before); a client's (forClient) to a name of its own that no other answer
  // reuses, "resultPjl_N_K.dat", mode 0600, until the main side hands it to
  // the client. savedName, when given, receives the name.
  unsigned int BulkInXfer(unsigned int printerNo, char* fileName, unsigned long size, bool forClient = false,
                          std::string* savedName = nullptr);

  // The slot's locks, by slot index (the control path takes them itself).
  std::mutex& CutMutex(int slot) { return m_slots[slot].m_cut_mutex; }
  std::mutex& BulkMutex(int slot) { return m_slots[slot].m_bulk_mutex; }

  // The folder of the PJL answer files.
  static const char* AnswerFolder() { return "/Library/Application Support/QUORVEX/QX770/data/temp"; }

 private:
  struct Slot {
    std::mutex m_ctrl_mutex;
    std::mutex m_bulk_mutex;
    std::mutex m_cut_mutex;
    std::atomic<void*> handle{nullptr};
    std::atomic<unsigned int> printerNo{0};
    unsigned char seqNo = 0;  // under m_ctrl_mutex
    std::atomic<unsigned char> handleSeqNo{0};
    std::atomic<unsigned int> hPrinter{0};
    std::atomic<unsigned int> messageId{0};
    bool forcePrintSet = false;  // under m_ctrl_mutex
    unsigned short forcePrint = 0;
    std::atomic<bool> online{false};
    std::atomic<bool> bulkOutError{false};
    std::atomic<bool> bulkInError{false};
    std::atomic<bool> seqInitialised{false};
    std::atomic<unsigned int> cancelMsgId{0};
  };

  // Printer number of a slot that an Open is filling in; no printer has it.
  static constexpr unsigned int kClaimed = 0xFFFFFFFFu;

  SdkUsbCommDriverIF() = default;
  // The first slot holding the printer, or -1.
  int FindSlot(unsigned int printerNo) const;
  // SendCutCommand, sent again (a few times, briefly apart) while its
  // control transfer fails and the printer is still open and online. Each
  // failure is logged with errorText.
  unsigned int SendCutWithRetries(unsigned int printerNo, int index, unsigned int koma, unsigned int endCut,
                                  unsigned int position, const char* errorText);
  unsigned int SendCutCommand(unsigned int printerNo, int index, unsigned int koma, unsigned int endCut,
                              unsigned int position);

  Slot m_slots[kSlots];
  unsigned int m_timeout = 0;
};
