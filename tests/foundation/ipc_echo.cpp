// A second process for the transport tests: publishes a receiver under the
// name given, answers every frame to its src port with the request's code
// plus 0x4000 and the same body (on a connection of its own, as the server
// does), and ends on MCD_MAIN_NT_TERM or when the process that started it
// has gone. Code 0x00FF is answered with one byte:
// 1 when the asking connection counted as internal here.
//
//   ipc_echo NAME [LOGLEVEL [LOGFOLDER]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "CommonMethod.h"
#include "nsdk_ipc.h"
#include "nsdk_log.h"

int main(int argc, char** argv) {
  // A test process that died without stopping us must not leave us running
  // (holding its output pipe open).
  const pid_t parent = ::getppid();
  if (argc < 2) {
    std::fprintf(stderr, "usage: ipc_echo NAME [LOGLEVEL]\n");
    return 2;
  }
  long level = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  nsdk::log::Options options;
  if (argc > 3) options.folder = argv[3];
  nsdk::log::Setup(nsdk::log::ThresholdFromLevel(level), options);

  nsdk::ipc::Receiver receiver(argv[1]);
  nsdk::ipc::ReceiverHost host(&receiver);
  if (!host.Run()) return 1;
  unsigned short own = receiver.getPort();
  std::map<unsigned short, std::unique_ptr<nsdk::ipc::Sender>> senders;
  std::vector<unsigned char> body(65536);
  for (;;) {
    nsdk::ipc::header_ h;
    bool internal = false;
    if (!receiver.readHeader(h, 1000, internal)) {
      if (::getppid() != parent) break;
      continue;
    }
    unsigned long n = receiver.readBody(body.data(), body.size());
    if ((h.cmd & MCD_MASK) == MCD_MAIN_NT_TERM) break;
    auto& sender = senders[h.src];
    if (!sender) sender = std::make_unique<nsdk::ipc::Sender>();
    unsigned char flag = internal ? 1 : 0;
    unsigned short rc;
    if (h.cmd == 0x00FF)
      rc = CommonMethod::SendSocketMessage(own, &flag, 1, h.src, 0x40FF, *sender);
    else
      rc = CommonMethod::SendSocketMessage(own, body.data(), static_cast<unsigned int>(n), h.src,
                                           static_cast<unsigned short>(h.cmd | 0x4000), *sender);
    if (rc != 0) std::fprintf(stderr, "ipc_echo: reply failed with %u\n", rc);
  }
  host.Term();
  return 0;
}
