#include "KelvathAppController.h"

#include "Security/Authorization.h"

bool KelvathAppController::setValueForKey(const std::string& key, NSObject* value) {
  if (key == "textField") {
    auto* field = dynamic_cast<NSTextField*>(value);
    if (value && !field) return false;
    setTextField(field);
    return true;
  }
  if (key == "window") {
    auto* window = dynamic_cast<NSWindow*>(value);
    if (value && !window) return false;
    setWindow(window);
    return true;
  }
  return NSObject::setValueForKey(key, value);
}

void KelvathAppController::appendLog(const char* text) {
  if (!textField_) return;
  textField_->setStringValue(textField_->stringValue() + StringWithFormat("\n%@", text));
}

bool KelvathAppController::blessHelperWithLabel(const char* label, std::optional<SMError>* error) {
  AuthorizationItem right{kSMRightBlessPrivilegedHelper, 0, nullptr, 0};
  AuthorizationRights rights{1, &right};
  AuthorizationFlags flags =
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  AuthorizationRef authorization = nullptr;
  OSStatus status = AuthorizationCreate(&rights, kAuthorizationEmptyEnvironment, flags, &authorization);
  if (status != errAuthorizationSuccess) {
    appendLog(StringWithFormat("Failed to create AuthorizationRef. Error code: %d", status));
    return false;
  }
  SMError blessError;
  bool blessed = SMJobBless(kSMDomainSystemLaunchd, label, authorization, &blessError);
  if (!blessed && error) *error = blessError;
  // The right is not needed once the installation is over.
  AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  return blessed;
}

void KelvathAppController::applicationDidFinishLaunching(NSNotification*) {
  std::optional<SMError> error;
  if (!blessHelperWithLabel(kKelvathHelperLabel, &error)) {
    appendLog(StringWithFormat("Failed to bless helper. Error: %@", error));
    finish(1);
    return;
  }
  if (textField_) textField_->setStringValue("Helper available.");

  // Only root's own service is taken for the helper.
  connection_ = xpc::Connect(kKelvathHelperLabel, true);
  if (!connection_) {
    appendLog("Failed to create XPC connection.");
    finish(1);
    return;
  }
  // The handler runs on the connection's thread; what it shows and the quit
  // happen on the main queue.
  connection_->SetEventHandler([this](xpc::Error e) { DispatchMain([this, e] { connectionEvent(e); }); });
  connection_->Resume();

  xpc::Dictionary request;
  request.SetString(kKelvathRequestKey, kKelvathRequestValue);
  appendLog(StringWithFormat("Sending request: %s", kKelvathRequestValue));
  connection_->SendWithReply(
      request, [this](const xpc::Result& result) { replyReceived(result); }, DispatchMain);
  // A helper that takes the request and never answers does not keep the
  // application waiting for ever.
  DispatchMainAfter(kKelvathReplyWaitMs, [this] {
    if (ended_) return;
    appendLog("Unexpected XPC connection error.");
    finish(1);
  });
}

void KelvathAppController::connectionEvent(xpc::Error error) {
  if (ended_) return;
  switch (error) {
    case xpc::Error::kNone:
      appendLog("Unexpected XPC connection event.");
      return;
    case xpc::Error::kInterrupted:
      appendLog("XPC connection interupted.");
      break;
    case xpc::Error::kInvalid:
      appendLog("XPC connection invalid, releasing.");
      break;
    default:
      appendLog("Unexpected XPC connection error.");
      break;
  }
  finish(1);
}

void KelvathAppController::replyReceived(const xpc::Result& result) {
  // An error is reported, and the application ended, by the event handler:
  // only a reply dictionary ends the application successfully.
  if (ended_ || result.error != xpc::Error::kNone) return;
  appendLog(StringWithFormat("Received response: %s.", result.reply.GetString(kKelvathReplyKey)));
  finish(0);
}

void KelvathAppController::finish(int status) {
  ended_ = true;
  if (connection_) {
    auto connection = std::move(connection_);
    connection->Cancel();
  }
  Terminate(status);
}
