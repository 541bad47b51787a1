#pragma once

// Real local services for the stream bridge tests, on loopback sockets with ports chosen by the
// system: a TCP listener whose connections the test drives (echo, read, write, reset), the same
// behind TLS with a certificate made at test time, and a UDP socket that records and echoes.
// Everything runs on the caller's event loop; waits are awaitable and end at their event.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/completion.h"

namespace vexlin::test {

// Runs the task made by body on a fresh event loop until it finishes, and stops the loop then
// (the targets' accept loops never finish on their own). A task still running after the safety
// limit fails the test; the limit only keeps a broken test from hanging the run.
void runOnLoop(const std::function<Task<void>(asio::any_io_executor)>& body,
               std::chrono::seconds safetyLimit = std::chrono::seconds(60));

// A self-signed certificate and its key, made with OpenSSL at run time.
struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};
// A fresh certificate for the DNS name localhost and the addresses 127.0.0.1 and ::1, or for
// `commonName` and the subject alternative names `altNames` ("DNS:a.test,DNS:*.b.test").
TestCertificate makeSelfSignedCertificate(
    const std::string& commonName = "localhost",
    const std::string& altNames = "DNS:localhost,IP:127.0.0.1,IP:::1");

// Makes the process trust `cert` as its system trust store (SSL_CERT_FILE pointing at a file
// holding only that certificate). Call before the first TLS connection of the process; the
// certificate made by the first call is returned by every call.
const TestCertificate& trustedTestCertificate();

// One accepted connection, as seen by the local service.
class TargetConn {
 public:
  virtual ~TargetConn() = default;
  // Reads until n bytes have come (fewer if the connection ends first).
  virtual Task<std::string> readExactly(std::size_t n) = 0;
  // Reads until the connection ends; everything that came.
  virtual Task<std::string> readToEnd() = 0;
  virtual Task<bool> write(std::string bytes) = 0;
  // Sends back what comes, until the connection ends.
  virtual Task<void> echo() = 0;
  virtual void close() = 0;
  // Ends the connection with a TCP reset (SO_LINGER 0).
  virtual void reset() = 0;
};

// A TCP (or, with a certificate, TLS) listener on 127.0.0.1 or ::1.
class TcpTarget {
 public:
  TcpTarget(asio::any_io_executor executor, std::optional<TestCertificate> tls = std::nullopt,
            std::string_view host = "127.0.0.1");
  ~TcpTarget();
  std::uint16_t port() const { return port_; }
  // The next accepted connection (after a successful handshake for TLS).
  Task<std::shared_ptr<TargetConn>> accept();
  // Connections accepted so far, handshakes failed included.
  std::size_t accepted() const;
  // Failed TLS handshakes so far.
  std::size_t failedHandshakes() const;
  // Echoes on every connection, without the test taking them.
  void echoAll();

  struct State;

 private:
  static Task<void> acceptLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A UDP socket bound to 127.0.0.1 or ::1 (by default on a port chosen by the system) that
// records the datagrams it receives and, when asked, echoes them.
class UdpTarget {
 public:
  UdpTarget(asio::any_io_executor executor, std::uint16_t port = 0, bool echo = false,
            std::string_view host = "127.0.0.1");
  ~UdpTarget();
  std::uint16_t port() const;
  // The next datagram received (waits for it).
  Task<std::string> next();
  // Sends a datagram to the address the last datagram came from.
  Task<bool> reply(std::string bytes);
  std::size_t received() const;

 private:
  struct State;
  static Task<void> receiveLoop(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A loopback UDP port with nothing bound to it at the time of the call.
std::uint16_t freeUdpPort();

}  // namespace vexlin::test
