/*
 * Connects to a local port as a TLS client and reports which certificate was served there. The
 * constructor does all the connecting, up to the end of the handshake, and keeps an error as text
 * in failure_ instead of throwing it, so callers look at failure() before they use the connection.
 * Certificates from a connection and from PEM text go through the same conversion, which makes
 * their names and serials directly comparable.
 */
#include "tls_visitor.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>

#include "base/text.h"
#include "server_harness.h"

namespace vexlin::test {
namespace {

// OPENSSL_free is a macro, so it has no address to give unique_ptr as a deleter.
void freeText(char* text) { OPENSSL_free(text); }

// A null certificate, from unreadable PEM or a peer that sent none, gives an identity with empty
// fields.
CertificateIdentity identityOf(X509* cert) {
  CertificateIdentity identity;
  if (cert == nullptr) return identity;
  char common[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                sizeof common) > 0)
    identity.commonName = common;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
  std::unique_ptr<char, decltype(&freeText)> hex(BN_bn2hex(serial.get()), freeText);
  // BN_bn2hex writes capitals, so a serial of 0x1A2B arrives as "1A2B" and is kept as "1a2b".
  identity.serial = asciiLower(hex.get());
  return identity;
}

}  // namespace

CertificateIdentity identityOfPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  return identityOf(cert.get());
}

TlsVisitor::TlsVisitor(std::uint16_t port, const std::string& serverName)
    : TlsVisitor(port, serverName, nullptr, {}) {}

TlsVisitor::TlsVisitor(std::uint16_t port, const std::string& serverName, const char* from,
                       const std::string& clear)
    : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_) {
  // Any certificate has to get through the handshake, since the tests want to see which one is
  // served.
  context_.set_verify_mode(boost::asio::ssl::verify_none);
  boost::system::error_code ec;
  if (from != nullptr) {
    stream_.next_layer() = visitorFrom(io_, from, port);
  } else {
    stream_.next_layer().connect(loopback(port), ec);
  }
  // These bytes go to the TCP socket beneath the TLS stream, so the server reads them unencrypted
  // ahead of the handshake.
  if (!ec && !clear.empty())
    boost::asio::write(stream_.next_layer(), boost::asio::buffer(clear), ec);
  // The name travels in the first handshake message, so it must be set before handshake(); an
  // empty one sends no name at all.
  if (!ec && !serverName.empty() &&
      SSL_set_tlsext_host_name(stream_.native_handle(), serverName.c_str()) != 1)
    failure_ = "cannot ask for " + serverName;
  if (!ec && failure_.empty()) stream_.handshake(boost::asio::ssl::stream_base::client, ec);
  if (ec) failure_ = ec.message();
}

CertificateIdentity TlsVisitor::served() {
  // The get1 call hands over a reference of its own, which the unique_ptr has to release.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      SSL_get1_peer_certificate(stream_.native_handle()), X509_free);
  return identityOf(cert.get());
}

void TlsVisitor::write(const std::string& bytes) {
  boost::system::error_code ec;
  boost::asio::write(stream_, boost::asio::buffer(bytes), ec);
}

std::string TlsVisitor::readToEnd() {
  GiveUpAfter limit(stream_.next_layer().native_handle(), std::chrono::seconds(30));
  std::string bytes;
  boost::system::error_code ec;
  // Reads until an error, the end of the stream included, and returns what came before it whatever
  // the error was.
  boost::asio::read(stream_, boost::asio::dynamic_buffer(bytes), ec);
  return bytes;
}

void TlsVisitor::close() {
  boost::system::error_code ignored;
  // Closes the TCP socket directly, without a TLS closing message first.
  stream_.next_layer().close(ignored);
}

std::string servedName(std::uint16_t port, const std::string& serverName) {
  TlsVisitor visitor(port, serverName);
  // The prefix puts the reason for a failed connection into the compared string, so a failing test
  // shows it.
  return visitor.failure().empty() ? visitor.served().commonName : "failed: " + visitor.failure();
}

std::string servedSerial(std::uint16_t port, const std::string& serverName) {
  TlsVisitor visitor(port, serverName);
  return visitor.failure().empty() ? visitor.served().serial : "failed: " + visitor.failure();
}

}  // namespace vexlin::test
