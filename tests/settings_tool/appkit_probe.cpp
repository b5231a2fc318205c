// A small application for the tests of the application framework: it logs
// what runs where into its text field, tries the field from another thread,
// posts work and timers, and ends through Terminate from two threads.
#include <thread>

#include "AppKit/AppKit.h"

namespace {

class Probe : public NSObject, public NSApplicationDelegate {
 public:
  bool setValueForKey(const std::string& key, NSObject* value) override {
    if (key == "textField") field_ = dynamic_cast<NSTextField*>(value);
    else if (key == "window") window_ = dynamic_cast<NSWindow*>(value);
    else return false;
    return true;
  }

  void applicationDidFinishLaunching(NSNotification* notification) override {
    field_->setStringValue(StringWithFormat("launched %@ %s", notification,
                                            IsMainThread() ? "on the main thread" : "elsewhere"));
    Append(window_ && window_->textField() == field_ ? "the window holds the field" : "no window");
    std::thread([this] {
      field_->setStringValue("changed by a worker");
      Append(field_->stringValue());
      DispatchMain([this] { Append("posted by a worker"); });
    }).join();
    DispatchMainAfter(200, [this] {
      Append("timer 200");
      std::thread([] { Terminate(7); }).join();
      Terminate(9);
      DispatchMain([this] { Append("posted after the end"); });
      Append("the piece that ended the loop runs to its end");
    });
    DispatchMainAfter(100, [this] { Append("timer 100"); });
    DispatchMain([this] { Append("posted at launch"); });
  }

 private:
  void Append(const std::string& text) { field_->setStringValue(field_->stringValue() + "\n" + text); }

  NSTextField* field_ = nullptr;
  NSWindow* window_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) { return NSApplicationMain(argc, argv, new Probe); }
