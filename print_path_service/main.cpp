// nvsd: the print-path service. Takes one print-job message at a time per
// connection (raw page files, the print queue's device URI, the printing
// options), prints the pages as one order of the client library and answers
// one result code.
#include <dlfcn.h>
#include <signal.h>
#include <syslog.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GetIniString.h"
#include "nsdk_clock.h"
#include "nsdk_names.h"
#include "sdk_process.h"
#include "xpc/xpc.h"

namespace {

constexpr const char* kServiceName = "com.quorvex.qx770";
// How long a message waits for the one before it to finish printing.
constexpr nsdk::clk::Millis kPrintTurnWaitMs = 300000;

// Loading the client library and printing run for one message at a time,
// over all connections.
class PrintTurn {
 public:
  bool Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!nsdk::clk::WaitFor(cv_, lock, kPrintTurnWaitMs, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool busy_ = false;
};

PrintTurn g_printTurn;

// Steps 6-8: load the library, print, unload. The request's result code.
int LoadAndPrint(SDKParam* param) {
  std::string path;
  if (Get_SDK_LibraryPath(&path) != 0) return 1;
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  if (!library) {
    const char* err = ::dlerror();
    LogRefusal("cannot load the client library: " + std::string(err ? err : path));
    return 1;
  }
  SDK_FunctionPtr functions{};
  int result = 1;
  if (Get_SDK_FunctionPtrFromDll(&functions, library) == 0)
    result = SDK_PrintProcess(param, &functions);
  else
    LogRefusal("client library lacks an entry point");
  ::dlclose(library);
  return result;
}

// Steps 1-8 for one message. The result code of the reply.
int HandlePrintMessage(const xpc::Dictionary& msg) {
  SDKParam param;
  std::memset(&param, 0, sizeof param);
  Set_SDK_FixedParameter(&param);

  const char* prnFileInfo = msg.GetString("prnFileInfo");
  if (!prnFileInfo) {
    LogRefusal("prnFileInfo missing");
    return 1;
  }
  if (Get_SDKParam_FromPrnFileInfo(prnFileInfo, &param) != 0) return 1;

  const char* uri = msg.GetString("DeviceURI");
  if (!uri) {
    LogRefusal("DeviceURI missing");
    return 1;
  }
  ::syslog(LOG_ERR, "xpc DeviceURI=%s\n", uri);
  param.pszDeviceURI = uri;

  if (Get_SDKParam_FromMargin(msg.GetString("NVSFullBleedMargin"), &param) != 0) return 1;

  const char* options = msg.GetString("cupsOption");
  if (!options) {
    LogRefusal("cupsOption missing");
    return 1;
  }
  if (Get_SDKParam_FromCupsOption(options, &param) != 0) return 1;
  if (Get_SDKParam_FromDeviceURI(uri, &param) != 0) return 1;

  std::vector<PageFileCheck> checks(static_cast<std::size_t>(param.iPageCount));
  if (Check_SDK_PageFiles(&param, checks.data()) != 0) return 1;

  if (!g_printTurn.Take()) {
    LogRefusal("another message is still printing");
    return 1;
  }
  int result = LoadAndPrint(&param);
  g_printTurn.Give();
  return result;
}

// One event of a peer connection: a message gets exactly one reply; an error
// ends the connection.
void sConnectionHandler(xpc::Peer& peer, const xpc::Event& event) {
  if (event.error != xpc::Error::kNone) {
    ::syslog(LOG_ERR, "nvsd: sPeerEventHandler() received error event");
    return;
  }
  int result = HandlePrintMessage(event.request.dict);
  xpc::Dictionary reply;
  // A library's negative result travels as its unsigned 32-bit value.
  reply.SetU64("result", static_cast<std::uint32_t>(result));
  if (!peer.Reply(event.request, reply))
    ::syslog(LOG_ERR, "nvsd: peer (pid %d) gone before the reply (result %u)", static_cast<int>(peer.Info().pid),
             static_cast<unsigned>(result));
}

}  // namespace

int main() {
  ::openlog("nvsd", LOG_PID | LOG_PERROR, LOG_DAEMON);

  // The requirement every peer must satisfy.
  std::string ini = nsdk::names::InstallFile("ModulePath.INI");
  std::string requirement;
  if (!GetIniString(ini.c_str(), "Peer", "Requirement", "", &requirement) || requirement.empty()) {
    ::syslog(LOG_ERR, "nvsd: no peer requirement ([Peer] Requirement) in %s", ini.c_str());
    return 1;
  }

  // Signals are taken by the main thread alone; writes to a gone peer never
  // raise SIGPIPE.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string reason;
  auto listener = xpc::Listener::Create(
      kServiceName, requirement,
      [](const std::shared_ptr<xpc::Peer>& peer) { peer->SetEventHandler(sConnectionHandler); },
      [](const xpc::PeerInfo& info, const std::string& why) {
        ::syslog(LOG_ERR, "nvsd: peer refused (%s): pid %d uid %u exe \"%s\"", why.c_str(),
                 static_cast<int>(info.pid), static_cast<unsigned>(info.uid), info.exe.c_str());
      },
      &reason);
  if (!listener) {
    ::syslog(LOG_ERR, "nvsd: cannot listen on %s: %s", kServiceName, reason.c_str());
    return 1;
  }
  ::syslog(LOG_INFO, "nvsd: serving %s at %s", kServiceName, listener->Path().c_str());

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  ::syslog(LOG_INFO, "nvsd: ending on signal %d", sig);
  listener.reset();
  ::closelog();
  return 0;
}
