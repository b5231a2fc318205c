// KelvathApp: installs its privileged helper at launch, sends it one
// request, shows the reply in its window's log field and quits.
#include "AppKit/AppKit.h"
#include "KelvathAppController.h"

int main(int argc, char** argv) {
  // The application's delegate lives as long as the process.
  auto* controller = new KelvathAppController;
  return NSApplicationMain(argc, argv, controller);
}
