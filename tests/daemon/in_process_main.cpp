#include "in_process_main.h"

#include "SdkMainThread.h"
#include "nsdk_clock.h"
#include "nsdk_ipc.h"
#include "nsdk_names.h"
#include "system_cleanup.h"

namespace qx770::test {

InProcessMain::InProcessMain() : main_(std::make_unique<SdkMainThread>()) {}

InProcessMain::~InProcessMain() {
  if (thread_) Stop();
}

bool InProcessMain::Start() {
  nsdk::clk::SetScale(50);
  thread_ = std::make_unique<std::thread>([this] { main_->Run(); });
  bool serving = WaitUntil(
      [this] { return main_->IsServing() || main_->RunResult() != SdkMainThread::RunEnd::running; }, 20000);
  nsdk::clk::SetScale(1);
  if (!serving || !main_->IsServing()) return false;
  port_ = main_->MainPort();
  return client_.Start();
}

bool InProcessMain::Stop() {
  if (!thread_) return false;
  nsdk::clk::SetScale(50);  // the checker threads end quickly
  bool sent = client_.Send(port_, MCD_MAIN_NT_TERM, U32s({0})) == 0;
  thread_->join();
  thread_.reset();
  nsdk::clk::SetScale(1);
  // The notifiers the loop started are children of this process: they
  // follow Orvane's end, not the end of a loop inside a test.
  EndChildren(nsdk::names::InstallFile("bin/Pellinor.app/Contents/MacOS/Pellinor"), 5000);
  return sent && main_->RunResult() == SdkMainThread::RunEnd::terminated;
}

bool InProcessMain::Internal(unsigned short code, const Bytes& body) { return client_.Send(port_, code, body) == 0; }

unsigned int InProcessMain::Open() {
  Frame reply;
  if (client_.Send(port_, MCD_MAIN_RQ_PRNOPEN, U32s({1, 0})) != 0) return 0;
  while (client_.Receive(reply, 20000))
    if (reply.header.cmd == MCD_MAIN_RS_PRNOPEN) return U32At(reply.body, 4);
  return 0;
}

bool InProcessMain::Sync() {
  if (client_.Send(port_, MCD_MAIN_RQ_CLOSECHK, U32s({16})) != 0) return false;
  Frame f;
  do {
    if (!client_.Receive(f, 20000)) return false;
  } while (!(f.header.cmd == MCD_MAIN_RS_CLOSECHK && U32At(f.body, 4) == 16));
  return true;
}

}  // namespace qx770::test
