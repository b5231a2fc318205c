// A client that holds an order and waits to be killed: vqs_hold LIBRARY PRINTER.
// It loads the client library from LIBRARY, opens the printer, starts an
// order and writes "holding HANDLE ORDER" on its standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vqs_loader.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  qx770::test::VqsLibrary lib;
  if (!lib.Load(argv[1])) {
    std::fprintf(stderr, "%s\n", lib.error.c_str());
    return 2;
  }
  std::uint32_t h = 0, order = 0;
  int rc = lib.OpenSdk();
  if (rc == VQS_OK) rc = lib.OpenPrinter(static_cast<std::uint32_t>(std::atoi(argv[2])), &h);
  if (rc == VQS_OK) rc = lib.StartOrder(h, &order, 0);
  if (rc != VQS_OK) {
    std::printf("failed %d\n", rc);
    return 1;
  }
  std::printf("holding %u %u\n", h, order);
  std::fflush(stdout);
  for (;;) ::pause();
}
