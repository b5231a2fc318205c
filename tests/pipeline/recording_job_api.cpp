/*
 * Implements the job side's interface for tests by writing down what the pipeline calls and
 * answering with canned data. Each method turns its arguments into a JobApiCall and appends it to
 * one list, while GetEnablePrintItem also takes prints from a queue the test filled beforehand.
 * List and queue belong to the process, not to an object, and one mutex guards both because
 * pipeline threads and the test use them together. A test should clear them first, or it reads the
 * calls of an earlier one.
 */
#include "recording_job_api.h"

#include <deque>

#include "CPrintInfo.h"

namespace qx770::test {
namespace {

std::mutex g_mutex;
std::deque<CPrintInfo> g_prints;  // handed out by GetEnablePrintItem
std::vector<JobApiCall> g_calls;

// Copies the identity out of the print, so the record does not change when the caller reuses the
// object. The lock is taken just for the append.
void Record(const char* op, const CPrintInfo* print, std::uint32_t value) {
  JobApiCall c;
  c.op = op;
  c.withPrint = print != nullptr;
  if (print) {
    c.hPrinter = print->hPrinter;
    c.orderId = print->orderId;
    c.printID = print->printID;
  }
  c.value = value;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(c);
}

// A call that names a print by its identity alone.
void RecordPrint(const char* op, std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printID) {
  CPrintInfo p{};
  p.hPrinter = hPrinter;
  p.orderId = orderId;
  p.printID = printID;
  // The handle is stored twice, as the identity and as the value.
  Record(op, &p, hPrinter);
}

}  // namespace

void QueueDoorPrint(const CPrintInfo& print) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_prints.push_back(print);
}

std::vector<JobApiCall> JobApiCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void ClearJobApiCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  g_prints.clear();
}

}  // namespace qx770::test

using qx770::test::Record;
using qx770::test::RecordPrint;

SdkJobImageProcAPI::SdkJobImageProcAPI(unsigned int printerNo, JobManagerInfo* info)
    : m_uiPrinterNo(printerNo), m_pJobManagerInfo(info) {}
SdkJobImageProcAPI::~SdkJobImageProcAPI() = default;

unsigned int SdkJobImageProcAPI::GetEnablePrintItem(CPrintInfo* print, bool bJobStart) {
  // Recorded before the lock, since Record takes the same mutex and it is not recursive, and
  // before the print is overwritten, so the record shows what the caller passed in.
  Record("GetEnablePrintItem", print, bJobStart ? 1 : 0);
  std::lock_guard<std::mutex> lock(qx770::test::g_mutex);
  // A null print leaves the queue as it is, so a queued print is not lost.
  if (qx770::test::g_prints.empty() || !print) return 0;
  *print = qx770::test::g_prints.front();
  qx770::test::g_prints.pop_front();
  return 1;
}
void SdkJobImageProcAPI::UpdatePrintCutWait(unsigned int hPrinter, unsigned int orderId, unsigned int printID) {
  RecordPrint("UpdatePrintCutWait", hPrinter, orderId, printID);
}
void SdkJobImageProcAPI::UpdatePrintWaitRelease(unsigned int hPrinter, unsigned int orderId, unsigned int printID) {
  RecordPrint("UpdatePrintWaitRelease", hPrinter, orderId, printID);
}
WaveFormSwitchingData* SdkJobImageProcAPI::GetWaveFormSwitchingData() {
  Record("GetWaveFormSwitchingData", nullptr, 0);
  return nullptr;
}
void SdkJobImageProcAPI::ErrorNotify(CPrintInfo* print, unsigned int code) { Record("ErrorNotify", print, code); }
void SdkJobImageProcAPI::SendMCRedy(CPrintInfo* print, unsigned int imageQualityParam) {
  Record("SendMCRedy", print, imageQualityParam);
}
void SdkJobImageProcAPI::EndJobDivideSent(unsigned int hPrinter) { RecordPrint("EndJobDivideSent", hPrinter, 0, 0); }
