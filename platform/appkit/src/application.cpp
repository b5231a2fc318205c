// The application object: the main thread, the main queue with its timers,
// the window, and the console front end.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "AppKit/AppKit.h"

namespace {

struct MainQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  std::multimap<nsdk::clk::Millis, std::function<void()>> timers;  // by due time
  bool terminated = false;
  int status = 0;
  bool hasMainThread = false;
  std::thread::id mainThread;
};

// Never destroyed: threads may still post while the process exits.
MainQueue& Queue() {
  static MainQueue* q = new MainQueue;
  return *q;
}

void Refuse(const char* what) {
  std::string line = std::string("NSTextField: ") + what + " refused off the main thread\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The next piece of work to run on the main thread; empty once terminated.
std::function<void()> NextWork() {
  MainQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mutex);
  for (;;) {
    if (q.terminated) return {};
    if (!q.work.empty()) {
      auto fn = std::move(q.work.front());
      q.work.pop_front();
      return fn;
    }
    if (q.timers.empty()) {
      q.cv.wait(lock);
      continue;
    }
    nsdk::clk::Millis left = q.timers.begin()->first - nsdk::clk::Now();
    if (left <= 0) {
      auto fn = std::move(q.timers.begin()->second);
      q.timers.erase(q.timers.begin());
      return fn;
    }
    nsdk::clk::WaitFor(q.cv, lock, left, [&q] { return q.terminated || !q.work.empty(); });
  }
}

}  // namespace

std::string NSObject::description() const { return "NSObject"; }

bool NSObject::setValueForKey(const std::string&, NSObject*) { return false; }

std::string NSTextField::stringValue() const {
  if (!IsMainThread()) {
    Refuse("stringValue");
    return std::string();
  }
  return text_;
}

void NSTextField::setStringValue(const std::string& text) {
  if (!IsMainThread()) {
    Refuse("setStringValue");
    return;
  }
  text_ = text;
}

std::string NSTextField::description() const { return "NSTextField"; }

bool IsMainThread() {
  MainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.hasMainThread && q.mainThread == std::this_thread::get_id();
}

void DispatchMain(std::function<void()> work) {
  MainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.work.push_back(std::move(work));
  }
  q.cv.notify_all();
}

void DispatchMainAfter(nsdk::clk::Millis delayMs, std::function<void()> work) {
  MainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.timers.emplace(nsdk::clk::Now() + (delayMs > 0 ? delayMs : 0), std::move(work));
  }
  q.cv.notify_all();
}

void Terminate(int status) {
  MainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.terminated) return;
    q.terminated = true;
    q.status = status;
  }
  q.cv.notify_all();
}

int NSApplicationMain(int argc, char** argv, NSApplicationDelegate* delegate) {
  (void)argc;
  (void)argv;
  MainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.hasMainThread = true;
    q.mainThread = std::this_thread::get_id();
  }
  // The window's layout: one empty text field. Both live as long as the process.
  auto* field = new NSTextField;
  auto* window = new NSWindow(field);
  if (auto* object = dynamic_cast<NSObject*>(delegate)) {
    object->setValueForKey("window", window);
    object->setValueForKey("textField", field);
  }
  if (delegate) {
    NSNotification launched("NSApplicationDidFinishLaunchingNotification");
    delegate->applicationDidFinishLaunching(&launched);
  }
  while (auto work = NextWork()) work();

  int status;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    status = q.status;
  }
  std::string text = field->stringValue() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(status);
}
