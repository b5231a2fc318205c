// A host of the client library that logs through the same logging library:
// vqs_unload_host LIBRARY LOGFOLDER. It loads the client library, opens and
// closes it, unloads it, and only then sets up its own log in LOGFOLDER and
// writes one record ("host record after the unload"). Exit status 0 when all
// of that went well.
#include <cstdio>

#include "nsdk_log.h"
#include "vqs_loader.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  {
    qx770::test::VqsLibrary lib;
    if (!lib.Load(argv[1])) {
      std::fprintf(stderr, "%s\n", lib.error.c_str());
      return 2;
    }
    int rc = lib.OpenSdk();
    if (rc == VQS_OK) rc = lib.CloseSdk();
    if (rc != VQS_OK) {
      std::fprintf(stderr, "open and close: %d\n", rc);
      return 1;
    }
  }  // unloaded here
  nsdk::log::Options options;
  options.folder = argv[2];
  if (!nsdk::log::Setup(nsdk::log::Severity::info, options)) return 3;
  NSDK_LOG(info, "host record after the unload");
  return 0;
}
