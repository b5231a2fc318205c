#include "SdkImageTransfer.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "SdkBandData.h"
#include "SdkImageUtil.h"
#include "SdkJobImageProcAPI.h"
#include "nsdk_clock.h"
#include "nsdk_log.h"

std::uint32_t SdkImageTransfer::Initialize(ImageProcessInfo* info) {
  m_parentInfo = info;
  m_isTerminate = false;
  return 0;
}

void SdkImageTransfer::Report(std::uint32_t code) {
  if (m_parentInfo && m_parentInfo->jobImageProcAPI) m_parentInfo->jobImageProcAPI->ErrorNotify(nullptr, code);
}

void SdkImageTransfer::Start() {
  if (!m_parentInfo) return;
  ImageProcessInfo& info = *m_parentInfo;
  for (;;) {
    std::unique_lock<std::mutex> lock(m_mutex);
    NSDK_LOGF(debug, "[%d] trdSendStatus wait in", info.printerNo);
    // The flags and the deque are looked at before every sleep, so a record
    // queued while the worker was sending goes out without another wake-up;
    // the sleep is bounded in case a wake-up slips in just before it starts.
    while (!m_isTerminate && !m_isCancel && info.bandForwardQueue.empty())
      nsdk::clk::WaitForNotice(info.trdSendStatus, lock, [&] {
        return m_isTerminate || m_isCancel || !info.bandForwardQueue.empty();
      });
    NSDK_LOGF(debug, "[%d] trdSendStatus wait out", info.printerNo);
    SendMain();
    if (m_isTerminate) break;
    if (m_isCancel) {
      // Nothing is sent until the manager restarts printing.
      nsdk::clk::WaitForNotice(info.trdSendStatus, lock, [&] { return m_isTerminate || !m_isCancel; });
    }
  }
  // Nobody sends them any more.
  FreeWaiting();
  NSDK_LOGF(info, "[%d] end", info.printerNo);
}

void SdkImageTransfer::FreeWaiting() {
  if (!m_parentInfo) return;
  while (!m_parentInfo->bandForwardQueue.empty()) SendBandFree(m_parentInfo->bandForwardQueue.dequeue());
}

void SdkImageTransfer::SendMain() {
  if (!m_parentInfo) return;
  auto& queue = m_parentInfo->bandForwardQueue;
  try {
    while (!queue.empty()) {
      if (m_isCancel) {
        FreeWaiting();
        return;
      }
      SendBandBase* rec = queue.at(0);
      if (!rec || (rec->kind != SendBandBase::kSendReady && rec->kind != SendBandBase::kSendJobStart)) {
        // Only ready records are made; anything else would block the deque.
        NSDK_LOGF(error, "[%d] record of kind %d dropped", m_parentInfo->printerNo, rec ? rec->kind : -1);
        SendBandFree(queue.dequeue());
        continue;
      }
      SendUsb(rec);
      // The library-call worker only appends: the front is still this record.
      SendBandFree(queue.dequeue());
      if (m_isTerminate) return;
    }
  } catch (...) {
    NSDK_LOGF(error, "[%d] Other Error(%s)", m_parentInfo->printerNo, nsdk::log::ExceptionText().c_str());
  }
}

std::uint32_t SdkImageTransfer::SendUsb(SendBandBase* rec) {
  if (!m_parentInfo || !rec) return 1;
  ImageProcessInfo& info = *m_parentInfo;
  BandInfo& band = rec->band;
  NSDK_LOGF(info, "[%d] Call(No=%d, cutstate=%d, isLast=%d)", info.printerNo, band.bandNo, band.cutState,
            band.isLast);
  const bool jobStart = rec->kind == SendBandBase::kSendJobStart;
  SdkBandData* data = nullptr;
  if (jobStart) {
    // Its data is held already; the record keeps it until it has gone out.
    data = band.bandData;
    if (!HoldJobStart()) {
      NSDK_LOGF(info, "[%d] job start not sent: printing stopped", info.printerNo);
      return 1;
    }
  } else if (rec->dataSize != 0) {
    data = new (std::nothrow) SdkBandData();
    if (!data || !data->Initialize(info.semaphoreName)) {
      Report(kErrMemory);
      NSDK_LOGF(error, "[%d] Send Data Semaphore Fail.[%s]", info.printerNo, info.semaphoreName);
      delete data;
      return 1;
    }
    // The band data takes the record's bytes over, no copy: from here on
    // they are freed with it (by the USB side once they have gone out).
    // The wait for a unit ends on cancel and termination too; the bytes
    // then stay the record's.
    if (!data->Adopt(rec->dataSize, rec->data, [this] { return m_isTerminate || m_isCancel; })) {
      delete data;
      if (m_isTerminate || m_isCancel) {
        NSDK_LOGF(info, "[%d] band %d not sent: printing stopped", info.printerNo, band.bandNo);
        return 1;
      }
      NSDK_LOGF(error, "[%d] Memory allocate Fail.", info.printerNo);
      Report(kErrMemory);
      return 1;
    }
    rec->data = nullptr;
    band.bandData = data;
    // Written before the message goes: once it has, the USB side may have
    // freed the bytes already.
    if (info.debugPrmFile != 0)
      SdkImageUtil::AddWriteFile(SdkImageUtil::PrmFilePath(info.installFolder, info.printerNo).c_str(),
                                 data->GetData(), data->GetDataLength());
  } else {
    band.bandData = nullptr;
  }

  SdkJobImageProcAPI* api = info.jobImageProcAPI;
  const InnerBand& ib = band.innerBand;
  if (jobStart) {
    // No band of a print: the cut bookkeeping counts the job's bands only.
  } else if (band.cutState != 0) {
    if (ib.prevHPrinter != 0 && ib.prevOrderId != 0 && ib.prevPrintID != 0) {
      if (api) api->UpdatePrintCutWait(ib.prevHPrinter, ib.prevOrderId, ib.prevPrintID);
      m_cutPrint = {band.hPrinter, band.orderId, band.printID};
      m_bandsSinceCut = 0;
    }
  } else if (m_bandsSinceCut < UINT32_MAX) {
    ++m_bandsSinceCut;
    // Once per cut, and only for a print whose cut went out.
    if (m_bandsSinceCut == info.cancelWaitScanCnt && m_cutPrint.hPrinter != 0 && api)
      api->UpdatePrintWaitRelease(m_cutPrint.hPrinter, m_cutPrint.orderId, m_cutPrint.printID);
  }

  if (SdkImageUtil::SendBandInfo(info.printerNo, &band, info.usbPort, m_sender, jobStart) != 0) {
    NSDK_LOGF(error, "[%d] band %d not sent to the USB side", info.printerNo, band.bandNo);
    Report(kErrSend);
    delete data;
    band.bandData = nullptr;
    return 1;
  }
  band.bandData = nullptr;  // the USB side's now
  return 0;
}

bool SdkImageTransfer::HoldJobStart() {
  const char* v = std::getenv("QX770_JOBSTART_DELAY_MS");
  const nsdk::clk::Millis hold = std::clamp<long long>(v ? std::strtoll(v, nullptr, 10) : 0, 0, kJobStartDelayMaxMs);
  if (hold > 0)
    NSDK_LOGF(info, "[%d] job start held back %lld ms", m_parentInfo->printerNo, static_cast<long long>(hold));
  for (nsdk::clk::Millis waited = 0; waited < hold; waited += kRecheckMs) {
    if (m_isTerminate || m_isCancel) return false;
    nsdk::clk::SleepMs(std::min<nsdk::clk::Millis>(kRecheckMs, hold - waited));
  }
  return !m_isTerminate && !m_isCancel;
}

void SdkImageTransfer::SendBandFree(SendBandBase* rec) {
  if (!rec) return;
  // A job start that did not go out gives its unit of the band semaphore back.
  if (rec->kind == SendBandBase::kSendJobStart) delete rec->band.bandData;
  delete[] rec->data;
  std::free(rec);
}

bool SdkImageTransfer::CancelPrint() {
  if (!m_parentInfo) return true;
  NSDK_LOGF(info, "[%d] called", m_parentInfo->printerNo);
  m_isCancel = true;
  m_parentInfo->trdSendStatus.notify_all();
  return m_parentInfo->bandForwardQueue.empty();
}
