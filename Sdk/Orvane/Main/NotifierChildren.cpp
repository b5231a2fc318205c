#include "NotifierChildren.h"

#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "nsdk_log.h"
#include "nsdk_names.h"
#include "nsdk_process.h"

void NotifierChildren::ReapLocked() {
  for (auto it = m_Children.begin(); it != m_Children.end();) {
    int status = 0;
    pid_t r = ::waitpid(it->pid, &status, WNOHANG);
    if (r == it->pid || (r < 0 && errno == ECHILD)) {
      if (r == it->pid)
        NSDK_LOGF(debug, "notifier %d of printer %u ended, status %d", static_cast<int>(it->pid), it->printerNo,
                  status);
      it = m_Children.erase(it);
    } else {
      ++it;
    }
  }
}

void NotifierChildren::Reap() {
  std::lock_guard<std::mutex> g(m_mtx);
  ReapLocked();
}

bool NotifierChildren::Running(unsigned int printerNo) {
  std::lock_guard<std::mutex> g(m_mtx);
  ReapLocked();
  for (const Child& c : m_Children)
    if (c.printerNo == printerNo) return true;
  return false;
}

bool NotifierChildren::StartIfNone(unsigned int printerNo) {
  std::lock_guard<std::mutex> g(m_mtx);
  ReapLocked();
  for (const Child& c : m_Children)
    if (c.printerNo == printerNo) {
      NSDK_LOGF(debug, "notifier of printer %u runs already (pid %d)", printerNo, static_cast<int>(c.pid));
      return true;
    }
  std::string path = nsdk::names::InstallFile("bin/Pellinor.app/Contents/MacOS/Pellinor");
  std::string arg = std::to_string(printerNo);
  int childErrno = 0;
  pid_t pid = nsdk::proc::Spawn({path, arg}, 255, &childErrno);
  if (pid < 0) {
    NSDK_LOG(error, "fork failed.");
    return false;
  }
  NSDK_LOGF(debug, "chidl PID status= %d", static_cast<int>(pid));
  NSDK_LOG(debug, "parent : waiting...");
  if (childErrno != 0) {
    NSDK_LOGF(error, "execl failed. error no = %d", childErrno);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
  }
  NSDK_LOGF(trace, "fork %s PrintNo = %s", path.c_str(), arg.c_str());
  m_Children.push_back({pid, printerNo});
  return true;
}
