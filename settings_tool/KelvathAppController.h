// The settings tool's application delegate. At launch it installs the
// privileged helper with an administrator's authorisation, connects to the
// helper's privileged service, sends it one request, shows each step in the
// window's log field and quits: 0 once the reply is shown, 1 on any failure.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "AppKit/AppKit.h"
#include "ServiceManagement/ServiceManagement.h"
#include "nsdk_clock.h"
#include "xpc/xpc.h"

// The helper's label, also the name of its service.
inline constexpr const char* kKelvathHelperLabel = "com.quorvex.bsd.KelvathHelper";
// The request and the key of the reply.
inline constexpr const char* kKelvathRequestKey = "request";
inline constexpr const char* kKelvathRequestValue = "helper service.";
inline constexpr const char* kKelvathReplyKey = "reply";
// How long the helper may take to answer once the request is sent.
inline constexpr nsdk::clk::Millis kKelvathReplyWaitMs = 30000;

class KelvathAppController : public NSObject, public NSApplicationDelegate {
 public:
  // Outlets, held without ownership.
  NSTextField* textField() const { return textField_; }
  void setTextField(NSTextField* field) { textField_ = field; }
  NSWindow* window() const { return window_; }
  void setWindow(NSWindow* window) { window_ = window; }
  bool setValueForKey(const std::string& key, NSObject* value) override;

  // The launch sequence.
  void applicationDidFinishLaunching(NSNotification* notification) override;
  // Installs the helper `label`; true when it was installed. When the
  // installation itself fails, *error receives its error; when no
  // authorisation could be had, *error is left empty.
  bool blessHelperWithLabel(const char* label, std::optional<SMError>* error);
  // Appends a line break and `text` ("(null)" for a null text) to the log
  // field's text.
  void appendLog(const char* text);
  void appendLog(const std::string& text) { appendLog(text.c_str()); }

 private:
  // Main thread: one event of the connection.
  void connectionEvent(xpc::Error error);
  // Main thread: the result of the request.
  void replyReceived(const xpc::Result& result);
  // Main thread: releases the connection and quits with `status`.
  void finish(int status);

  NSTextField* textField_ = nullptr;
  NSWindow* window_ = nullptr;
  std::shared_ptr<xpc::Connection> connection_;
  bool ended_ = false;
};
