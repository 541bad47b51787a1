#pragma once

// The server's certificates: one TLS context for each, all made ready before any is served. Every
// connection starts on the first one's context; its server name callback moves the connection to
// the certificate whose names fit the name the client asked for (SNI), and a client that asks for
// none, or for a name no certificate has, gets the first.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vexlin::server {

struct CertificateFiles {
  std::string cert;  // the chain, leaf first (PEM)
  std::string key;   // its private key (PEM)
  // Given as --tls-cert/--tls-key: errors name the option too.
  bool fromOptions = false;
};

// Where the certificates come from: --tls-cert/--tls-key pairs in order, or a directory in which
// every NAME.crt with a NAME.key beside it is one (by NAME in byte order; a NAME.crt without a
// key, such as an issuer's chain, is not one).
struct CertificateSources {
  std::vector<CertificateFiles> pairs;
  std::string directory;
  bool empty() const { return pairs.empty() && directory.empty(); }
  // The pairs as they are now: a directory is read again at every call.
  Result<std::vector<CertificateFiles>> list() const;
};

// What a loaded certificate says of itself, for the log.
struct CertificateSummary {
  std::vector<std::string> names;  // its DNS names (lowercase), its common name when it has none
  std::string expires;             // "YYYY-MM-DD"
  std::string serial;              // hexadecimal
};

// A set of certificates ready to serve. The context outlives the set: connections keep what they
// started with (OpenSSL counts the references of each certificate's context).
struct CertificateSet {
  std::unique_ptr<boost::asio::ssl::context> context;  // the first's, switching by name
  std::vector<CertificateSummary> summaries;           // in the order of the files
  CertificateSet();
  CertificateSet(CertificateSet&&) noexcept;
  CertificateSet& operator=(CertificateSet&&) noexcept;
  ~CertificateSet();
};

// Reads and checks every pair (the chain parses, the key parses and belongs to the leaf) and makes
// the contexts; the first failure is the error, naming its file and what is wrong with it.
Result<CertificateSet> loadCertificates(const std::vector<CertificateFiles>& files);

// "a.example.com, *.example.com (until 2027-03-01); localhost (until 2026-12-19)".
std::string describe(const std::vector<CertificateSummary>& summaries);

// Whether a certificate name fits a host name: the same name (case aside), or a wildcard
// "*.example.com" for one more label ("a.example.com", not "a.b.example.com" nor "example.com").
bool nameFits(std::string_view certificateName, std::string_view host);

// Which certificate serves `host`: the first whose name is exactly it, else the first whose
// wildcard fits it, else the first (0).
std::size_t pickCertificate(const std::vector<std::vector<std::string>>& names,
                            std::string_view host);

}  // namespace vexlin::server
