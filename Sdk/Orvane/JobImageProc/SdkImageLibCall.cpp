/*
 * Runs the loop that takes bands from bandInfoQueue, halftones them, hands them to the
 * print-resource library and queues the results on bandForwardQueue for sending. A band is put on
 * bandTempQueue before the library sees it, because the finish callback looks it up there by
 * number, perhaps while the library call is still running. The end of a job arrives as a separate
 * marker band, which passes its last flag to the newest held band. Cancel and termination only set
 * flags; Flush does the clearing on the worker's thread, with library output dropped meanwhile.
 */
#include "SdkImageLibCall.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "DataPackIF.h"
#include "IMGP_ImageProcessing.h"
#include "SdkImageIMGPIf.h"
#include "SdkImagePJLIf.h"
#include "SdkImagePRMIf.h"
#include "SdkImageUtil.h"
#include "SdkJobImageProcAPI.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"
#include "nsdk_memory.h"

namespace {

// Marks the worker busy for as long as it works.
class BusyMark {
 public:
  explicit BusyMark(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  // Clearing in the destructor covers early returns and exceptions too, so IsIdle cannot stay
  // false after the work has stopped.
  ~BusyMark() { flag_ = false; }

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

std::uint32_t SdkImageLibCall::Initialize(ImageProcessInfo* info) {
  m_parentInfo = info;
  m_isTerminate = false;
  m_isCancel = false;
  return 0;
}

void SdkImageLibCall::Report(std::uint32_t code) {
  if (m_parentInfo && m_parentInfo->jobImageProcAPI) m_parentInfo->jobImageProcAPI->ErrorNotify(nullptr, code);
}

void SdkImageLibCall::Start() {
  if (!m_parentInfo) return;
  const std::uint32_t printerNo = m_parentInfo->printerNo;
  for (;;) {
    {
      // The lock is given up only during the wait; it stays held through the whole of SeqMain or
      // Flush, library calls included.
      std::unique_lock<std::mutex> lock(m_mutex);
      NSDK_LOGF(debug, "[%d] trdAtoStatus.timed_wait() Start.", printerNo);
      // A band queued while the worker was busy is taken at once.
      const bool woken = nsdk::clk::WaitFor(m_parentInfo->trdAtoStatus, lock, kWaitMs, [this] {
        return m_isTerminate || m_flushRequested || !m_parentInfo->bandInfoQueue.empty();
      });
      // A timeout is no reason to leave: SeqMain still runs and returns at once if the queue is
      // empty. A notification that comes just before the wait begins therefore costs at most
      // kWaitMs.
      if (!woken) NSDK_LOGF(debug, "[%d] trdAtoStatus.timed_wait() Timeout.(false)", printerNo);
      if (m_isTerminate) {
        // Ending: nothing more is halftoned; what the library holds is given
        // back and dropped, so the thread can end.
        BusyMark busy(m_busy);
        Flush();
      } else {
        SeqMain();
      }
    }
    // If termination is set while SeqMain works, bands may still be held here. The next pass then
    // does not wait, Flush empties the queue and the loop ends.
    if (IsThreadEnd()) break;
  }
  NSDK_LOGF(info, "[%d] end", printerNo);
}

bool SdkImageLibCall::IsThreadEnd() {
  return m_isTerminate && (!m_parentInfo || m_parentInfo->bandTempQueue.empty());
}

void SdkImageLibCall::SeqMain() {
  if (!m_parentInfo) return;
  BusyMark busy(m_busy);
  ImageProcessInfo& info = *m_parentInfo;
  try {
    // The request is taken back before the flush starts, so a cancel arriving during the flush
    // causes another one.
    if (m_flushRequested.exchange(false)) Flush();
    while (!info.bandInfoQueue.empty()) {
      // Bands still waiting are left for the Flush that Start runs on its next pass.
      if (m_isTerminate) return;
      BandInfo* band = info.bandInfoQueue.dequeue();
      if (!band) continue;
      if (m_isCancel) {
        BandFree(band);
        continue;
      }
      m_pBandInfo = band;
      // Flush numbers its own end marker from this value.
      m_uiBandNo = band->bandNo;
      // The number and the marker flag are copied because the finish callback may free the band
      // inside PRMLibCall.
      const std::uint32_t bandNo = band->bandNo;
      const bool marker = band->isLast != 0;
      bool nothingHeld = false;
      if (marker) {
        if (!info.bandTempQueue.empty()) {
          // The newest held band becomes the job's last. With bands 1 to 3 held and marker 4
          // arriving, band 3 gets isLast = 1, and its finish callback then sends the end commands.
          // This must happen before PRMLibCall, which may finish that band.
          BandInfo* held = info.bandTempQueue.dequeue_back();
          held->isLast = 1;
          held->printLength = band->printLength;
          held->innerBand.forcePrint = 0;
          info.bandTempQueue.enqueue(held);
        } else {
          nothingHeld = true;
        }
      } else {
        if (band->cutState != 0) {
          // A band with cutState set is announced by a record without data before its scans are
          // queued. Band 1 then loses the state, so its finish callback does not describe it again
          // on that account; a later band, say 5, keeps it and gets a second record when it
          // finishes.
          SendBandEnqueue(0, nullptr, band);
          if (band->bandNo == 1) band->cutState = 0;
        }
        info.bandTempQueue.enqueue(band);
      }
      NSDK_LOGF(info, "[%d] input bandinfo=%d, line= %d, last=%d cut=%d", info.printerNo, bandNo, band->lineCount,
                band->isLast, band->cutState);

      bool ok = true;
      // A band without lines skips halftoning but still goes to the library; a band whose
      // halftoning failed does not.
      if (band->lineCount != 0) ok = IMGPLibCall() == 0;
      if (ok) ok = PRMLibCall() == 0;
      if (!marker) {
        // The library may have finished (and freed) the band already.
        m_pBandInfo = nullptr;
        // The lookup is by number, not by pointer, because the band may already be freed.
        if (!ok) DropBand(bandNo);
      } else {
        if (!ok) {
          // The library did not take the end: the bands it holds will not
          // come back, so they are freed and the job is closed here.
          while (!info.bandTempQueue.empty()) BandFree(info.bandTempQueue.dequeue());
        }
        // With no held band to carry the last flag, no finish callback would send the end
        // commands, so they are queued here. CloseJob reads the marker and must run before it is
        // freed.
        if (nothingHeld || !ok) CloseJob(band);
        BandFree(band);
        m_pBandInfo = nullptr;
      }
      if (m_isTerminate) return;
    }
  } catch (...) {
    NSDK_LOGF(error, "Other Error(%s)", nsdk::log::ExceptionText().c_str());
  }
}

// A missing band is only logged, while a missing adapter is also reported to the API.
bool SdkImageLibCall::StepReady(const void* adapter, const char* name) {
  if (!m_parentInfo || !m_pBandInfo) {
    NSDK_LOGF(error, "lib class init none. perent=%p, band=%p ", static_cast<void*>(m_parentInfo),
              static_cast<void*>(m_pBandInfo));
    return false;
  }
  if (!adapter) {
    NSDK_LOGF(error, "[%d] lib class init none. %s=%p", m_parentInfo->printerNo, name, adapter);
    Report(kErrPreparation);
    return false;
  }
  return true;
}

std::uint32_t SdkImageLibCall::IMGPLibCall() {
  if (!StepReady(m_parentInfo ? m_parentInfo->imgpIf : nullptr, "imgp")) return kErrPreparation;
  ImageProcessInfo& info = *m_parentInfo;
  try {
    BandInfo& band = *m_pBandInfo;
    T_IMAGE_PROCESSING_DATA data;
    // The planes allocated here belong to the band and are released by BandFree, also when a later
    // step fails.
    if (info.imgpIf->MakeIMGPDatBase(&band, &data) != 0) {
      NSDK_LOGF(error, "[%d] band %d not halftoned: no memory", info.printerNo, band.bandNo);
      Report(kErrMemory);
      return kErrMemory;
    }
    std::uint32_t rc = info.imgpIf->ImageProcessing(&data);
    // Halftoned, the band needs its gray planes no more: they serve the
    // next bands while the print-resource library holds this one.
    for (auto*& plane : band.grayPlane) {
      // This runs before the result is checked, so a failed band gives up its gray planes too.
      // Clearing the pointer keeps BandFree from handing over the same block twice.
      nsdk::memory::KeepBlock(plane);
      plane = nullptr;
    }
    // The adapter's own 1 (an exception) is not an event code.
    if (rc == 1) rc = kErrPreparation;
    if (rc != 0) {
      Report(rc);
      return rc;
    }
    if (info.debugFile != 0) {
      // One byte stands for four units of paperSize: 100 lines at a paperSize of 5120 give 128000
      // bytes.
      const std::uint32_t size = band.lineCount * band.innerBand.paperSize / 4;
      // The ink planes are stored with black at index 0 and cyan, magenta and yellow at 1 to 3.
      const struct {
        const char* ink;
        const unsigned char* plane;
      } dumps[] = {{"C", band.inkPlane[1]}, {"M", band.inkPlane[2]}, {"Y", band.inkPlane[3]}, {"K", band.inkPlane[0]}};
      for (const auto& d : dumps) {
        const std::string path = std::string(info.installFolder) +
                                 nsdk::log::Format("/ImgpImage/%02d_Debug_HalfTone_%s_%d_%dPixel_%dPixel.raw",
                                                   info.printerNo, d.ink, band.bandNo, band.innerBand.convImageSize.x,
                                                   band.lineCount);
        SdkImageUtil::DebugWriteRawDat(path.c_str(), d.plane, size);
      }
    }
    return 0;
  } catch (...) {
    NSDK_LOGF(error, "[%d] Exception Error(%s)", info.printerNo, nsdk::log::ExceptionText().c_str());
  }
  Report(kErrPreparation);
  return kErrPreparation;
}

std::uint32_t SdkImageLibCall::PRMLibCall() {
  if (!StepReady(m_parentInfo ? m_parentInfo->prmIf : nullptr, "prm")) return kErrPreparation;
  ImageProcessInfo& info = *m_parentInfo;
  try {
    // The save and finish callbacks can run inside this call, and the finish callback may free the
    // band, so m_pBandInfo is not read afterwards.
    std::uint32_t rc = info.prmIf->ImageProcess(m_pBandInfo);
    if (rc == 0) return 0;
    // A missing entry point is the adapter's own 1, not an event code.
    if (rc == 1) rc = kErrPreparation;
    Report(rc);
    return rc;
  } catch (const std::exception& e) {
    NSDK_LOGF(error, "[%d] Exception Error(%s)", info.printerNo, e.what());
  } catch (...) {
    NSDK_LOGF(error, "[%d] Other Error", info.printerNo);
  }
  Report(kErrPreparation);
  return kErrPreparation;
}

void SdkImageLibCall::DropBand(std::uint32_t bandNo) {
  BandInfo* band = nullptr;
  GetTargetBandInfo(bandNo, &band);
  // Null means the finish callback has already taken and freed the band.
  if (band) {
    NSDK_LOGF(error, "[%d] band %d dropped", m_parentInfo->printerNo, bandNo);
    BandFree(band);
  }
}

void SdkImageLibCall::CloseJob(const BandInfo* marker) {
  NSDK_LOGF(info, "[%d] job closed at its end marker (band %d)", m_parentInfo->printerNo, marker->bandNo);
  // The commands are queued ahead of the last-band record, the same order PRMCallBackFinish uses.
  PrintEnd(nullptr);
  BandInfo last = *marker;
  last.cutState = 0;
  last.isLast = 1;
  last.innerBand.forcePrint = 0;
  if (SendBandEnqueue(0, nullptr, &last) != 0) NSDK_LOGF(error, "[%d] sendBandQueue Fail", m_parentInfo->printerNo);
}

std::uint32_t SdkImageLibCall::PRMCallBackSave(CDataPack* scan) {
  const std::uint32_t printerNo = m_parentInfo ? m_parentInfo->printerNo : 0;
  NSDK_LOGF(info, "[%d] CallBack(CFunc_PrmScanSave) START. inData=%p", printerNo, static_cast<void*>(scan));
  if (Dropping() || !scan || !m_parentInfo) {
    NSDK_LOGF(info, "[%d] CallBack(CFunc_PrmScanSave) EXIT. RET=%d", printerNo, 0);
    return 0;
  }
  // The scan is already a copy of the library's buffer: its bytes pass on
  // to the record, and from there to the USB side, without another copy;
  // the pack is left empty. They were allocated on this thread, so its heap
  // is among those an idle printer hands back.
  nsdk::memory::TrackThreadHeap();
  unsigned char* bytes = scan->buffer;
  const std::uint32_t size = scan->size;
  // EnqueueOwned owns the bytes from here on and deletes them itself on failure, so the pack must
  // no longer point to them.
  scan->buffer = nullptr;
  scan->size = 0;
  const std::uint32_t rc = EnqueueOwned(size, bytes, nullptr);
  NSDK_LOGF(info, "[%d] CallBack(CFunc_PrmScanSave) END. RET=%d", printerNo, rc);
  return rc;
}

std::uint32_t SdkImageLibCall::PRMCallBackFinish(std::uint32_t bandNo) {
  if (!m_parentInfo) return 0;
  ImageProcessInfo& info = *m_parentInfo;
  BandInfo* band = nullptr;
  GetTargetBandInfo(bandNo, &band);
  // End markers are never put on bandTempQueue, so a number that belongs to one normally ends
  // here.
  if (!band) {
    NSDK_LOGF(debug, "[%d] call Target None bandinfo=%p", info.printerNo, static_cast<void*>(band));
    return 0;
  }
  NSDK_LOGF(info, "[%d] call bandinfo=%d, line= %d, last=%d", info.printerNo, band->bandNo, band->lineCount,
            band->isLast);
  if (Dropping()) {
    BandFree(band);
    return 0;
  }
  bool describe = false;
  if (band->isLast == 1) {
    PrintEnd(band);
    describe = true;
  } else if (band->cutState != 0) {
    describe = true;
  }
  if (describe) {
    // The band is marked last only after the PrintEnd decision above: a cut band is described as a
    // last band, but gets no end commands unless it also ends the job.
    if (band->cutState != 0) {
      band->cutState = 0;
      band->isLast = 1;
    }
    if (SendBandEnqueue(0, nullptr, band) != 0) NSDK_LOGF(error, "[%d] sendBandQueue Fail", info.printerNo);
  }
  BandFree(band);
  info.trdSendStatus.notify_all();
  NSDK_LOGF(debug, "[%d] trdSendStatus notify_all", info.printerNo);
  return 0;
}

void SdkImageLibCall::GetTargetBandInfo(std::uint32_t bandNo, BandInfo** out) {
  if (!out) return;
  *out = nullptr;
  if (!m_parentInfo) return;
  auto& temp = m_parentInfo->bandTempQueue;
  const std::uint64_t n = temp.size();
  std::vector<BandInfo*> before;
  for (std::uint64_t i = 0; i < n; ++i) {
    BandInfo* b = temp.dequeue();
    if (b && b->bandNo == bandNo) {
      *out = b;
      break;
    }
    before.push_back(b);
  }
  // Putting the bands back in reverse restores the order. Looking for 6 in 4, 5, 6, 7 removes 4, 5
  // and 6; then 5 and 4 go to the front, leaving 4, 5, 7.
  for (auto it = before.rbegin(); it != before.rend(); ++it) temp.enqueue_front(*it);
}

std::uint32_t SdkImageLibCall::SendBandEnqueue(std::uint32_t size, const unsigned char* data, const BandInfo* band) {
  if (!m_parentInfo) return 1;
  unsigned char* copy = nullptr;
  if (size != 0) {
    // A size without data takes the same path as a failed allocation.
    copy = data ? new (std::nothrow) unsigned char[size] : nullptr;
    if (!copy) {
      NSDK_LOGF(error, "[%d] Memory allocate Fail", m_parentInfo->printerNo);
      Report(kErrMemory);
      return 1;
    }
    std::memcpy(copy, data, size);
  }
  return EnqueueOwned(size, copy, band);
}

// Takes ownership of data whatever the outcome. Callers must have checked m_parentInfo, which is
// used here without a test.
std::uint32_t SdkImageLibCall::EnqueueOwned(std::uint32_t size, unsigned char* data, const BandInfo* band) {
  ImageProcessInfo& info = *m_parentInfo;
  NSDK_LOGF(debug, "[%d] called. size=%p", info.printerNo,
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(size)));
  // The zeroed memory leaves the band part empty when no band is given. The record comes from
  // calloc and its data from new[], so each needs its matching release.
  auto* rec = static_cast<SendBandBase*>(std::calloc(1, sizeof(SendBandBase)));
  if (!rec) {
    NSDK_LOGF(error, "[%d] Memory allocate Fail", info.printerNo);
    delete[] data;
    Report(kErrMemory);
    return 1;
  }
  rec->dataSize = size;
  rec->data = size != 0 ? data : nullptr;
  if (size == 0) delete[] data;
  // The copy takes over the band's raw pointers but not its buffers, which callers free soon
  // afterwards; a reader of the record must not follow them.
  if (band) rec->band = *band;
  rec->kind = 1;
  // From here the record belongs to the receiving side and is not touched again.
  info.bandForwardQueue.enqueue(rec);
  info.trdSendStatus.notify_all();
  NSDK_LOGF(debug, "[%d] trdSendStatus notify_all", info.printerNo);
  return 0;
}

void SdkImageLibCall::BandFree(BandInfo* band) {
  if (!band) return;
  NSDK_LOGF(debug, "[%d] called. No=%d", m_parentInfo ? m_parentInfo->printerNo : 0, band->bandNo);
  for (int i : {1, 2, 3, 0}) std::free(band->inkPlane[i]);
  for (auto* plane : band->grayPlane) nsdk::memory::KeepBlock(plane);
  std::free(band->rgbData);
  std::free(band);
}

// The band argument has no influence on the commands, so CloseJob can pass null.
void SdkImageLibCall::PrintEnd(BandInfo*) {
  if (!m_parentInfo) return;
  ImageProcessInfo& info = *m_parentInfo;
  NSDK_LOGF(info, "[%d] call", info.printerNo);
  if (!info.prmIf || !info.pjlIf) {
    NSDK_LOGF(error, "[%d] lib class init none. prm=%p, pjl=%p", info.printerNo, static_cast<void*>(info.prmIf),
              static_cast<void*>(info.pjlIf));
    return;
  }
  CDataPack packs[3];
  // The three commands are built before anything is queued, so a failure sends none of them rather
  // than a part.
  if (info.pjlIf->MakePageEndCmd(&packs[0]) != 0 || info.pjlIf->MakeJobEndCmd(&packs[1]) != 0 ||
      info.pjlIf->MakeTerminateCmd(&packs[2]) != 0) {
    NSDK_LOGF(error, "[%d] cmd data alloc fail", info.printerNo);
    return;
  }
  const std::uint32_t total = packs[0].size + packs[1].size + packs[2].size;
  auto* block = new (std::nothrow) unsigned char[total ? total : 1];
  if (!block) {
    NSDK_LOGF(error, "[%d] Send Data Alloc Fail", info.printerNo);
    return;
  }
  // Running offset into the block: sizes 10, 20 and 5 are copied to 0, 10 and 30, for a total of
  // 35.
  std::uint32_t at = 0;
  for (const CDataPack& p : packs) {
    if (p.size) std::memcpy(block + at, p.buffer, p.size);
    at += p.size;
  }
  EnqueueOwned(total, block, nullptr);
}

void SdkImageLibCall::CancelPrint() {
  const std::uint32_t printerNo = m_parentInfo ? m_parentInfo->printerNo : 0;
  NSDK_LOGF(info, "[%d] called start", printerNo);
  // No lock is taken, since the worker may hold m_mutex for a whole library call. The flag takes
  // effect at once: callbacks drop their output and SeqMain frees the bands it takes.
  m_isCancel = true;
  m_flushRequested = true;
  if (m_parentInfo) m_parentInfo->trdAtoStatus.notify_all();
  NSDK_LOGF(info, "[%d] end", printerNo);
}

void SdkImageLibCall::Flush() {
  if (!m_parentInfo) return;
  ImageProcessInfo& info = *m_parentInfo;
  // Keeps Dropping true until the flush is over, even if m_isCancel is cleared in the meantime.
  m_flushing = true;
  try {
    while (!info.bandInfoQueue.empty()) BandFree(info.bandInfoQueue.dequeue());
    if (!info.bandTempQueue.empty() && info.prmIf) {
      // The end marker has the library give back every band it holds; the
      // callbacks free them and drop their scans.
      BandInfo marker{};
      marker.isLast = 1;
      // One past the last band SeqMain took: after band 7 the marker is 8. It lives on the stack
      // and is never queued, so BandFree must not get it.
      marker.bandNo = m_uiBandNo + 1;
      if (info.prmIf->ImageProcess(&marker) != 0) NSDK_LOGF(error, "[%d] prm clear fail", info.printerNo);
    }
    // Bands the library did not give back are not waited for.
    while (!info.bandTempQueue.empty()) BandFree(info.bandTempQueue.dequeue());
  } catch (...) {
    NSDK_LOGF(error, "[%d] Other Error(%s)", info.printerNo, nsdk::log::ExceptionText().c_str());
  }
  m_pBandInfo = nullptr;
  // Placed after the catch so that an exception cannot leave the worker dropping all later output.
  m_flushing = false;
}

bool SdkImageLibCall::IsIdle() {
  if (!m_parentInfo) return true;
  // In this order: a band moves from "BandInfo_" to "BandTemp_" while the
  // worker is marked busy.
  if (!m_parentInfo->bandInfoQueue.empty()) return false;
  // A cancel that has not been carried out yet counts as work.
  if (m_busy || m_flushRequested) return false;
  return m_parentInfo->bandTempQueue.empty();
}
