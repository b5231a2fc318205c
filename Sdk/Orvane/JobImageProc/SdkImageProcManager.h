// The image pipeline of one printer: created by the printer's job thread,
// initialised with the printer number, the job side's door and the ports of
// the job thread and the USB communicator. It is the pipeline's shared record
// (ImageProcessInfo) as well, and runs the three band threads: the sequence
// worker ("seqNN"), the library-call worker ("libNN") and the transfer
// worker ("xferNN"), NN the printer number.
//
// Settings (SdkImageProcSettings.cpp): SetCommonSetting reads the pipeline's
// keys of QX770.INI into the record and creates the printer's band semaphore.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "ImageProcessInfo.h"
#include "SdkImageProcIF.h"

class SdkImageSequenceWorker;
class SdkImageLibCall;
class SdkImageTransfer;

class SdkImageProcManager : public ImageProcessInfo, public SdkImageProcIF {
 public:
  static constexpr std::uint32_t kErrPreparation = 0x5023000A;
  // The poll step of CancelPrint's waits (ms).
  static constexpr std::int64_t kPollMs = 50;

  SdkImageProcManager();
  ~SdkImageProcManager() override;
  SdkImageProcManager(const SdkImageProcManager&) = delete;
  SdkImageProcManager& operator=(const SdkImageProcManager&) = delete;

  // Names the band deques, creates the adapters and workers, reads the
  // settings, creates the band semaphore and starts the three threads. 0
  // when running; 1 when not, with everything created so far released.
  std::uint32_t Initialize(std::uint32_t printerNo, SdkJobImageProcAPI* jobImageProcAPI, std::uint32_t jobPort,
                           std::uint32_t usbPort) override;

  // ---- the job side's door ----
  // Wakes the workers (0), or refuses while a divide waits (0); 1 when not
  // set up.
  std::uint32_t RestartPrint() override;
  // Marks a divide as waiting and the job as divided; 1 when not set up.
  std::uint32_t DividePrint() override;
  // Stops the three threads and waits until they have ended; 1 when not set
  // up.
  std::uint32_t Terminate() override;
  bool IsUnprocessImage() override;
  bool GetIsDivideMagFlag() override { return isDivideMag.load(); }
  void SetIsDivideMagFlag(bool flag) override { isDivideMag = flag; }
  bool GetIsDivideForce() const { return isDivideForce.load(); }
  // Drops the open job: the sequence worker stops, then what waits for the
  // library-call and transfer workers is freed. 0; 1 when not set up.
  std::uint32_t CancelPrint();

  // ---- settings ----
  // Reads the settings of QX770.INI and creates "/BAND_SEMAPHORE%02d"
  // (exclusive, 0644, SendSemCnt units): 0, or 1 when QX770.INI cannot be
  // read or the semaphore cannot be created (one left behind included).
  std::uint32_t SetCommonSetting();
  // `value` when it lies from defaultSize - 20 to defaultSize, else
  // defaultSize (logged).
  std::uint32_t CheckRangeActualPaperSize(std::uint32_t value, std::uint32_t defaultSize);

  // The workers (tests and tools); null before Initialize.
  SdkImageSequenceWorker* SequenceWorker() { return m_clsSecWorker; }
  SdkImageLibCall* LibCallWorker() { return m_clsLibCall; }
  SdkImageTransfer* TransferWorker() { return m_clsBandForward; }

  static int ImageSequenceStart(SdkImageSequenceWorker* worker);
  static int ImageLibStart(SdkImageLibCall* worker);
  static int ImageTranStart(SdkImageTransfer* worker);

 private:
  std::uint32_t SubClassCreate();
  // Stops and frees the threads, workers and adapters, frees what is left in
  // the band deques and removes the band semaphore; safe to run twice.
  void LastFree();
  bool Ready() const { return m_clsSecWorker && m_clsLibCall && m_clsBandForward; }
  // Sets every worker's stop flag and wakes all three threads.
  void StopWorkers();
  void FreeQueues();

  SdkImageSequenceWorker* m_clsSecWorker = nullptr;
  SdkImageLibCall* m_clsLibCall = nullptr;
  SdkImageTransfer* m_clsBandForward = nullptr;
  std::thread* m_thSecWorker = nullptr;
  std::thread* m_thLibCall = nullptr;
  std::thread* m_thBandForward = nullptr;
};
