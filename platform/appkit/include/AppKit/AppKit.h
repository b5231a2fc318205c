// The application framework as this machine provides it: an application
// object with a main thread and a main queue, one window holding one text
// field, and text formatting with objects.
//
// Console front end: there is no screen here. When the application ends, the
// text field's text goes to standard output with a final newline, and the
// process exits with the status given to Terminate.
//
// Threads: the thread that calls NSApplicationMain is the main thread. The
// text field may be read and changed only there; a read or change from
// another thread is refused with a line on standard error.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>

#include "nsdk_clock.h"

// The root of the framework's objects.
class NSObject {
 public:
  NSObject() = default;
  virtual ~NSObject() = default;
  NSObject(const NSObject&) = delete;
  NSObject& operator=(const NSObject&) = delete;

  // What "%@" shows of the object.
  virtual std::string description() const;
  // Sets the outlet `key` to `value` (as the window's layout does when it is
  // loaded); false when the object has no such outlet or the value does not
  // fit it.
  virtual bool setValueForKey(const std::string& key, NSObject* value);
};

class NSNotification : public NSObject {
 public:
  explicit NSNotification(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  std::string description() const override { return name_; }

 private:
  std::string name_;
};

// A text field: its text may be read and changed only on the main thread.
class NSTextField : public NSObject {
 public:
  // The text; "" (and a line on standard error) off the main thread.
  std::string stringValue() const;
  // Replaces the text; refused (a line on standard error) off the main thread.
  void setStringValue(const std::string& text);
  std::string description() const override;

 private:
  std::string text_;
};

// A window; it holds the views of its layout.
class NSWindow : public NSObject {
 public:
  explicit NSWindow(NSTextField* field) : field_(field) {}
  NSTextField* textField() const { return field_; }
  std::string description() const override { return "NSWindow"; }

 private:
  NSTextField* field_;
};

// What the application tells its delegate.
class NSApplicationDelegate {
 public:
  virtual ~NSApplicationDelegate() = default;
  // Runs on the main thread once the window is loaded and the outlets set.
  virtual void applicationDidFinishLaunching(NSNotification* notification) = 0;
};

// The application's main loop. Makes the window with one empty text field,
// sets the delegate's outlets "window" and "textField" (when the delegate is
// an NSObject), calls applicationDidFinishLaunching on this thread, then runs
// what is posted to the main queue until Terminate. Never returns: it writes
// the field's text and a newline to standard output and exits the process
// with the status given to Terminate.
int NSApplicationMain(int argc, char** argv, NSApplicationDelegate* delegate);

// Posts a piece of work to the main queue (any thread); pieces run one after
// another on the main thread, in the order they were posted.
void DispatchMain(std::function<void()> work);
// Posts a piece of work to run on the main queue once `delayMs` system
// milliseconds (clock seam) have passed.
void DispatchMainAfter(nsdk::clk::Millis delayMs, std::function<void()> work);
// Ends the main loop after the piece of work that runs now (any thread); the
// first call decides the status, later calls change nothing.
void Terminate(int status);
// True on the main thread.
bool IsMainThread();

// ---------------------------------------------------------------------------
// Formatting

// One argument of a formatted text: a text, a number or an object. A null
// text or object shows as "(null)".
class FormatArg {
 public:
  FormatArg(std::nullptr_t) {}
  FormatArg(const char* text) : null_(text == nullptr), text_(text ? text : "") {}
  FormatArg(const std::string& text) : null_(false), text_(text) {}
  template <std::integral T>
  FormatArg(T number) : null_(false), text_(std::to_string(number)) {}
  template <class T>
    requires requires(const T& o) {
      { o.description() } -> std::convertible_to<std::string>;
    }
  FormatArg(const T* object) : null_(object == nullptr), text_(object ? object->description() : std::string()) {}
  template <class T>
  FormatArg(const std::optional<T>& object) : FormatArg(object ? &*object : static_cast<const T*>(nullptr)) {}

  std::string Text() const { return null_ ? "(null)" : text_; }

 private:
  bool null_ = true;
  std::string text_;
};

// Formats `format` with its arguments in order: "%@", "%s" and "%d" each
// take the next argument and show it ("(null)" for a null one or when the
// arguments have run out); "%%" is a "%". Anything else is copied as it is.
std::string StringWithFormat(const char* format, std::initializer_list<FormatArg> args);
template <class... A>
std::string StringWithFormat(const char* format, const A&... args) {
  return StringWithFormat(format, {FormatArg(args)...});
}
