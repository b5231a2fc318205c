// Shared fixture of the job side's tests: a private root and prefix, a
// status store the test fills, a stand-in main receiver ("NSDK_IPC_MAIN"),
// a stand-in USB receiver and one printer's real job manager running on its
// own thread with the stand-in pipeline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommonUtility.h"
#include "SdkJobImageProcAPI.h"
#include "SdkJobManagement.h"
#include "SdkJobMessageBodies.h"
#include "SdkJobMngQueueObj.h"
#include "job_requests.h"
#include "log_capture.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "nsdk_store.h"
#include "stand_in_pipeline.h"
#include "temp_root.h"
#include "test_client.h"

namespace qx770::test {

using Clock = std::chrono::steady_clock;

// Polls a condition every millisecond until it holds or `seconds` of real time pass.
template <class Pred>
bool PollUntil(Pred pred, int seconds = 20) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class T>
Bytes BytesOf(const T& value) {
  const auto* p = reinterpret_cast<const unsigned char*>(&value);
  return Bytes(p, p + sizeof value);
}

// The identity and result of a completion notice.
struct Completion {
  std::uint32_t result, hPrinter, orderId, printID;
  bool operator==(const Completion& o) const {
    return result == o.result && hPrinter == o.hPrinter && orderId == o.orderId && printID == o.printID;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Completion& c) {
  return os << "{" << c.result << ", 0x" << std::hex << c.hPrinter << std::dec << ", " << c.orderId << ", "
            << c.printID << "}";
}
inline Completion CompletionOf(const Bytes& body) {
  return {WordAt(body, 0), WordAt(body, 4), WordAt(body, 8), WordAt(body, 12)};
}

// The same as a print record, in a given state.
inline CPrintInfo PrintRecord(std::uint32_t hPrinter, std::uint32_t orderId, std::uint32_t printId,
                              std::uint32_t copies = 1, std::uint32_t priority = 0, std::uint32_t status = 0) {
  CPrintInfo r;
  std::memset(&r, 0, sizeof r);
  static_cast<JobRqPrnReqSend&>(r) = PrintRequest(hPrinter, orderId, printId, copies, priority);
  r.status = status;
  return r;
}

// The store, the root and the stand-in receivers, without a job manager.
class JobEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    log_ = std::make_unique<LogCapture>(*root_, nsdk::log::Severity::debug);
    root_->WriteInstallFile("QX770.INI", IniText());
    ASSERT_TRUE(nsdk::store::Create());
    ASSERT_TRUE(store_.InitializeSharedMem());
  }
  void TearDown() override {
    nsdk::store::Remove();
    nsdk::clk::SetScale(1.0);
  }

  // QX770.INI of the test.
  virtual std::string IniText() { return "[SDKIMG]\nHeadCleaningWaitTime=80\n"; }

  // Starts a stand-in receiver under a name; the client.
  static std::unique_ptr<TestClient> StartReceiver(const std::string& name) {
    auto c = std::make_unique<TestClient>(name);
    EXPECT_TRUE(c->Start()) << name;
    return c;
  }

  // The next frame with this code at a stand-in receiver; frames of other
  // codes are kept for later. False when none came within `realMs`.
  bool Expect(TestClient& at, unsigned short code, Frame& out, int realMs = 10000) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first == &at && it->second.header.cmd == code) {
        out = it->second;
        kept_.erase(it);
        return true;
      }
    }
    const auto end = Clock::now() + std::chrono::milliseconds(realMs);
    while (Clock::now() < end) {
      Frame f;
      if (!at.Receive(f, 200)) continue;
      if (f.header.cmd == code) {
        out = f;
        return true;
      }
      kept_.emplace_back(&at, f);
    }
    return false;
  }
  // Frames of a code that arrived (and were kept) so far.
  int Kept(TestClient& at, unsigned short code) {
    int n = 0;
    for (auto& k : kept_) n += k.first == &at && k.second.header.cmd == code;
    return n;
  }

  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<LogCapture> log_;
  CommonUtility store_;
  std::deque<std::pair<TestClient*, Frame>> kept_;
};

// One printer's job manager on its thread, with both stand-in receivers.
class JobThreadTest : public JobEnvironment {
 protected:
  void TearDown() override {
    Stop();
    job_.reset();
    JobEnvironment::TearDown();
  }

  // Starts the stand-ins and the job thread; the start-up notice is taken.
  void Start(unsigned int printerNo, bool expectStarted = true) {
    printerNo_ = printerNo;
    main_ = StartReceiver(nsdk::names::MainReceiverName());
    usb_ = StartReceiver(nsdk::names::UsbReceiverName(printerNo));
    job_ = std::make_unique<SdkJobManagement>(printerNo, usb_->port(), StandInPipeline::Maker(pipeline_));
    thread_ = std::thread([this] { mainResult_ = job_->Main(); });
    ASSERT_TRUE(Expect(*main_, Code(MCD_JOB_NT_STARTUP), startup_)) << "no start-up notice";
    if (expectStarted) {
      ASSERT_EQ(startup_.body, Words({0}));
      jobPort_ = TestClient::Lookup(nsdk::names::JobReceiverName(printerNo));
      ASSERT_NE(jobPort_, 0);
    }
  }

  // Ends the job thread with the termination notice.
  void Stop() {
    if (!thread_.joinable()) return;
    if (job_->GetPort() != 0) Send(MCD_MAIN_NT_TERM, {});
    thread_.join();
  }

  unsigned short Code(unsigned short base) const { return nsdk::ipc::CodeForPrinter(base, printerNo_); }

  // Sends a message to the job receiver from the stand-in main receiver's
  // sender (an internal peer); `code` is taken as it is.
  unsigned short SendRaw(unsigned short code, const Bytes& body) { return main_->Send(jobPort_, code, body); }
  // The same with the printer bits ored into the code.
  unsigned short Send(unsigned short base, const Bytes& body) { return SendRaw(Code(base), body); }

  // Sends a request and takes the reply with the given code.
  Frame Ask(unsigned short base, const Bytes& body, unsigned short replyBase) {
    EXPECT_EQ(Send(base, body), 0);
    Frame f;
    EXPECT_TRUE(Expect(*main_, Code(replyBase), f)) << std::hex << "no reply 0x" << Code(replyBase);
    return f;
  }

  SdkJobMngQueueObj& Queue() { return *job_->GetJobManagerInfo()->pJobMngQueueObj; }
  // The pipeline's door: the test takes prints through it as the sequence
  // worker does.
  SdkJobImageProcAPI& Door() { return *job_->GetJobManagerInfo()->pJobImageProcAPI; }
  std::uint32_t Take(CPrintInfo& record, bool jobStart) { return Door().GetEnablePrintItem(&record, jobStart); }

  // A print request, answered; the reply's result.
  std::uint32_t Request(const JobRqPrnReqSend& request) {
    return WordAt(Ask(MCD_JOB_RQ_PRNREQ, BytesOf(request), MCD_JOB_RS_PRMREQ).body, 0);
  }
  // Waits until the job thread has served everything sent before.
  void Sync() { Ask(MCD_JOB_RQ_SORTREQ, Words({Handle(printerNo_), 0}), MCD_JOB_RS_SORTREQ); }
  // The next n completion notices.
  std::vector<Completion> Completions(int n) {
    std::vector<Completion> out;
    for (int i = 0; i < n; ++i) {
      Frame f;
      if (!Expect(*main_, Code(MCD_JOB_NT_CMPLT), f)) break;
      out.push_back(CompletionOf(f.body));
    }
    return out;
  }
  // Completion notices that are there now, after a sync.
  std::vector<Completion> CompletionsSoFar() {
    Sync();
    std::vector<Completion> out;
    Frame f;
    while (Expect(*main_, Code(MCD_JOB_NT_CMPLT), f, 300)) out.push_back(CompletionOf(f.body));
    return out;
  }

  // ---- the printer's record in the status store ----
  void SetUnit(unsigned int p, std::uint32_t state) {
    VQSSTR_UnitInfo u{state, 0};
    ASSERT_TRUE(store_.SetUnitStatusInfo(p, &u));
  }
  void SetPaper(unsigned int p, std::uint32_t type, std::uint32_t width) {
    VQSSTR_PaperInfo paper{};
    paper.paperType = type;
    paper.paperWidth = width;
    ASSERT_TRUE(store_.SetPaperInfo(p, &paper));
  }
  void SetPe(unsigned int p, std::initializer_list<std::uint32_t> words) {
    strPeType pe{};
    std::size_t i = 0;
    for (std::uint32_t w : words) pe.peStatus[i++] = w;
    ASSERT_TRUE(store_.SetPe(p, &pe));
  }
  void SetMachine(unsigned int p, std::uint32_t status) { ASSERT_TRUE(store_.SetTransInfo(p, status)); }
  void SetErrors(unsigned int p, std::initializer_list<std::uint32_t> codes) {
    std::uint32_t list[16] = {};
    std::size_t i = 0;
    for (std::uint32_t c : codes) list[i++] = c;
    ASSERT_TRUE(store_.SetDwErrorCode(p, list));
  }

  unsigned int printerNo_ = 1;
  std::shared_ptr<PipelineRecord> pipeline_ = std::make_shared<PipelineRecord>();
  std::unique_ptr<TestClient> main_, usb_;
  std::unique_ptr<SdkJobManagement> job_;
  std::thread thread_;
  unsigned int mainResult_ = 0xFFFFFFFFu;
  unsigned short jobPort_ = 0;
  Frame startup_;
};

// Paper 1 is gloss with halftone type 1 (type 2 on small sheets), paper 2
// matte and always printed in high quality.
inline constexpr const char* kTestPaperDefine =
    "[Elements]\nKeyNum=2\n"
    "[01]\nPaperType=1\nHTTypeNormal=1\nForceHQPrint=0\n"
    "[02]\nPaperType=2\nHTTypeNormal=0\nForceHQPrint=1\n";

// A job thread of printer 2 with an idle printer holding a 152 mm gloss roll;
// the test takes prints through the door.
class JobDoorTest : public JobThreadTest {
 public:
  static constexpr unsigned int kP = 2;

 protected:
  std::string IniText() override { return "[SDKIMG]\nHeadCleaningWaitTime=50\n[SDKIMAGE02]\nHTTypeNormalSmall=2\n"; }
  void SetUp() override {
    JobThreadTest::SetUp();
    root_->WriteInstallFile("PaperDefine.ini", kTestPaperDefine);
    SetUnit(kP, 2);
    SetPaper(kP, 1, 1520);
  }
  // Takes n prints as the pipeline does, each sent whole (its cut wait) before
  // the next is taken; the prints taken.
  std::vector<CPrintInfo> TakePrinted(int n) {
    std::vector<CPrintInfo> out;
    CPrintInfo r;
    std::memset(&r, 0, sizeof r);
    for (int i = 0; i < n; ++i) {
      const bool jobStart = i == 0 && Queue().GetCounts().printing == 0;
      EXPECT_EQ(Take(r, jobStart), 1u) << "print " << i;
      Door().UpdatePrintCutWait(r.hPrinter, r.orderId, r.printID);
      out.push_back(r);
    }
    return out;
  }
};

}  // namespace qx770::test
