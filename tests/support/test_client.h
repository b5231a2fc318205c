// A client of the message transport for tests: it publishes a receiver of its
// own, looks receivers up by name, sends frames through a Sender (an internal
// peer) or over a plain connection of its own (a foreign peer, with the bytes
// cut wherever the test wants), and takes what arrives.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "nsdk_ipc.h"

namespace qx770::test {

using Bytes = std::vector<unsigned char>;

// How long a test waits for something that should come at once: generous,
// since only a failing test waits this long.
inline constexpr unsigned short kTestWait = 10000;

// A number in lower-case hexadecimal without leading zeros, as the frame
// records write it.
std::string HexText(unsigned value);
// Bytes as two lower-case hexadecimal digits each ("qx770-sim serials").
std::string HexBytes(const std::string& bytes);

struct Frame {
  nsdk::ipc::header_ header;
  Bytes body;
  bool internal = false;
};

// The wire bytes of one frame (the header's len is taken as given).
Bytes EncodeFrame(unsigned short src, unsigned short cmd, const Bytes& body);
Bytes EncodeFrame(const nsdk::ipc::header_& header, const Bytes& body);
// A body of n bytes with a recognisable pattern that depends on seed.
Bytes PatternBody(std::size_t n, unsigned seed);

// A plain loopback connection, not registered as internal.
class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connect(unsigned short port);
  // The same from a chosen local address and port (bound with address
  // reuse, as an intruder would); false when that port cannot be had.
  bool ConnectFrom(const char* address, unsigned short fromPort, unsigned short port);
  // Writes all bytes; false when the write failed.
  bool Write(const unsigned char* data, std::size_t n);
  bool Write(const Bytes& bytes) { return Write(bytes.data(), bytes.size()); }
  // Waits (through the clock seam, at most timeoutMs) until the peer has
  // closed the connection; true when it has.
  bool WaitClosedByPeer(int timeoutMs);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A loopback listener of the test's own, which no receiver serves.
class Listener {
 public:
  explicit Listener(int backlog = 4);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  unsigned short port() const { return port_; }
  int fd() const { return fd_; }
  // Takes one connection (waits at most timeoutMs of real time); its
  // descriptor (the caller closes it), or -1.
  int Accept(int timeoutMs);
  // Fills the accept queue without ever accepting, so that the system leaves
  // any further connect waiting.
  void Fill();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::vector<int> fillers_;
};

// A loopback port on which nothing listens. It stays bound (never listening)
// for the object's life, so that no receiver of a test running beside this
// one can be given it meanwhile.
class UnusedPort {
 public:
  UnusedPort();
  ~UnusedPort();
  UnusedPort(const UnusedPort&) = delete;
  UnusedPort& operator=(const UnusedPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// The loopback port of the far end of a connected socket (0 when unknown).
unsigned short PeerPort(int fd);
// Raises this process's descriptor limit to at least n; false when the
// system does not allow that many.
bool AllowDescriptors(std::size_t n);

class TestClient {
 public:
  // ownName: the name under which the client's receiver is published
  // (QX770_IPC_PREFIX is put in front by the transport); empty picks a
  // unique one.
  explicit TestClient(std::string ownName = std::string());
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Starts and publishes the client's receiver.
  bool Start();
  void Stop();
  unsigned short port() const { return port_; }
  const std::string& name() const { return name_; }
  nsdk::ipc::Receiver& receiver() { return *receiver_; }
  nsdk::ipc::Sender& sender() { return sender_; }

  // The port published under a receiver name (0 when none).
  static unsigned short Lookup(const std::string& receiverName);
  // Looks a name up until it is published (at most timeoutMs); 0 when never.
  static unsigned short WaitForName(const std::string& receiverName, int timeoutMs);
  // The ports another process listens on over TCP (its receivers, a
  // client's reply port), from its descriptors and /proc/net/tcp; none when
  // it cannot be read.
  static std::vector<unsigned short> ListeningPorts(pid_t pid);

  // Sends one frame with src = this client's port through its Sender.
  unsigned short Send(unsigned short dstPort, unsigned short code, const Bytes& body);
  unsigned short SendTo(const std::string& receiverName, unsigned short code, const Bytes& body);

  // Takes the next frame that arrived at the client's receiver (waits at most
  // timeoutMs through the clock seam); false when none came.
  bool Receive(Frame& out, unsigned short timeoutMs);

 private:
  std::string name_;
  std::unique_ptr<nsdk::ipc::Receiver> receiver_;
  std::unique_ptr<nsdk::ipc::ReceiverHost> host_;
  nsdk::ipc::Sender sender_;
  unsigned short port_ = 0;
};

// A program started in the background with an argument vector; its
// standard error is kept in a file and checked for sanitizer reports.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args);
  // The same, with the child's standard output and error appended to a file
  // (that file is then the one checked, and it is left in place).
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::string& outputFile);
  // The same, with this process's environment plus `env` ("NAME=value"
  // entries, replacing variables of the same name).
  ChildProcess(const std::string& path, const std::vector<std::string>& args, const std::string& outputFile,
               const std::vector<std::string>& env);
  ~ChildProcess();  // kills the child when it still runs, reaps it and checks its standard error
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end (at most timeoutMs); its exit status, or -1.
  int Wait(int timeoutMs);
  std::string Stderr() const;

 private:
  std::string path_;
  std::string stderrPath_;
  bool ownStderr_ = true;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// The folder of the test programs and their helpers (build/bin).
std::string BinDir();

}  // namespace qx770::test
