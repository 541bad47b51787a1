#pragma once

// A blocking TLS client for the server's certificate tests: it asks for a server name (SNI) or
// none, does not check the certificate, and tells which one it was served.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <string>

namespace vexlin::test {

// What a certificate says of itself.
struct CertificateIdentity {
  std::string commonName;
  std::string serial;  // lowercase hexadecimal
};

// The first certificate of a PEM text.
CertificateIdentity identityOfPem(const std::string& pem);

class TlsVisitor {
 public:
  // Connects to 127.0.0.1:port and shakes hands, asking for `serverName` unless it is empty.
  TlsVisitor(std::uint16_t port, const std::string& serverName);
  // The same from the loopback address `from`, writing `clear` (a PROXY header) before the
  // handshake.
  TlsVisitor(std::uint16_t port, const std::string& serverName, const char* from,
             const std::string& clear);
  TlsVisitor(const TlsVisitor&) = delete;
  TlsVisitor& operator=(const TlsVisitor&) = delete;

  // Empty when the handshake succeeded, else what failed.
  const std::string& failure() const { return failure_; }
  // The certificate the server showed.
  CertificateIdentity served();
  void write(const std::string& bytes);
  // Everything until the server closes the connection (at most 30 seconds).
  std::string readToEnd();
  void close();

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string failure_;
};

// The common name of the certificate served to a client asking for `serverName` ("" for none).
std::string servedName(std::uint16_t port, const std::string& serverName);
// Its serial number.
std::string servedSerial(std::uint16_t port, const std::string& serverName);

}  // namespace vexlin::test
