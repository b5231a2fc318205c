// A stand-in image pipeline behind the job side's door: it records every
// call, and a test chooses what Initialize and RestartPrint return and
// whether an image is held unprocessed. The record is shared, so a test
// still reads it after the job manager has deleted the stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SdkImageProcIF.h"

namespace qx770::test {

struct PipelineRecord {
  std::mutex mutex;
  std::vector<std::string> calls;  // "Initialize", "RestartPrint", ...
  unsigned int initializeResult = 0;
  unsigned int restartResult = 0;
  bool unprocessedImage = false;
  bool divideFlag = false;
  // Initialize's arguments.
  unsigned int printerNo = 0, jobPort = 0, usbPort = 0;
  const void* api = nullptr;
  bool deleted = false;
  // While set, Terminate waits (at most 20 s) until a test releases it, so
  // that the test can act while the pipeline is being stopped.
  bool holdTerminate = false;
  bool terminateEntered = false;
  std::condition_variable changed;

  void ReleaseTerminate() {
    std::lock_guard<std::mutex> g(mutex);
    holdTerminate = false;
    changed.notify_all();
  }
  // Waits (at most 20 s) until Terminate has been called.
  bool WaitTerminateEntered() {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, std::chrono::seconds(20), [this] { return terminateEntered; });
  }

  int Count(const std::string& call) {
    std::lock_guard<std::mutex> g(mutex);
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex);
    calls.clear();
  }
};

class StandInPipeline : public SdkImageProcIF {
 public:
  explicit StandInPipeline(std::shared_ptr<PipelineRecord> record) : record_(std::move(record)) {}
  ~StandInPipeline() override {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("delete");
    record_->deleted = true;
  }

  unsigned int Initialize(unsigned int printerNo, SdkJobImageProcAPI* api, unsigned int jobPort,
                          unsigned int usbPort) override {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("Initialize");
    record_->printerNo = printerNo;
    record_->api = api;
    record_->jobPort = jobPort;
    record_->usbPort = usbPort;
    return record_->initializeResult;
  }
  unsigned int RestartPrint() override { return Note("RestartPrint", &PipelineRecord::restartResult); }
  unsigned int DividePrint() override {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("DividePrint");
    record_->divideFlag = true;
    return 0;
  }
  unsigned int Terminate() override {
    std::unique_lock<std::mutex> g(record_->mutex);
    record_->calls.push_back("Terminate");
    record_->terminateEntered = true;
    record_->changed.notify_all();
    record_->changed.wait_for(g, std::chrono::seconds(20), [this] { return !record_->holdTerminate; });
    return 0;
  }
  bool IsUnprocessImage() override { return Note("IsUnprocessImage", &PipelineRecord::unprocessedImage); }
  bool GetIsDivideMagFlag() override { return Note("GetIsDivideMagFlag", &PipelineRecord::divideFlag); }
  void SetIsDivideMagFlag(bool flag) override {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back("SetIsDivideMagFlag");
    record_->divideFlag = flag;
  }

  // A maker for SdkJobManagement that puts a stand-in on this record.
  static auto Maker(std::shared_ptr<PipelineRecord> record) {
    return [record]() -> SdkImageProcIF* { return new StandInPipeline(record); };
  }

 private:
  // Records the call and answers with the record's field, read under its lock.
  template <class T>
  T Note(const char* call, T PipelineRecord::*answer) {
    std::lock_guard<std::mutex> g(record_->mutex);
    record_->calls.push_back(call);
    return (*record_).*answer;
  }

  std::shared_ptr<PipelineRecord> record_;
};

}  // namespace qx770::test
