/*
 * Loads PEM certificate and key pairs into OpenSSL contexts and chooses among them by the server
 * name a client sends. CertificateSources::list gives the pairs, and loadCertificates makes a
 * context for each through makeContext and ties the others to the first; one bad pair fails the
 * whole set. During a handshake onServerName gets an index from pickCertificate and moves the
 * connection to that context. The table's names and contexts must keep the same order, since an
 * index found in one is used in the other.
 */
#include "tls/certificates.h"

#include <dirent.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace vexlin::server {
namespace {

// The free function is part of the type, so the deleter holds no state; unique_ptr does not call
// it for null.
template <class T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, Free>>;

// These wrappers give FreeWith the void function it takes: OPENSSL_free is a macro, and closedir
// returns an int.
void freeGeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
void freeOpenSslText(char* text) { OPENSSL_free(text); }
void closeDirectory(DIR* dir) { closedir(dir); }

// The connections' way from the first context to the others. It lives in the first context's
// extra data, so it lasts as long as that context and every connection made from it, which keeps
// a reference to it; it holds a reference to each other context.
struct ServerNameTable {
  std::vector<std::vector<std::string>> names;
  std::vector<SSL_CTX*> contexts;  // [0] is the first, not counted here
  ServerNameTable() = default;
  ServerNameTable(const ServerNameTable&) = delete;
  ServerNameTable& operator=(const ServerNameTable&) = delete;
  ~ServerNameTable() {
    // Starts at 1: the table is normally deleted while the first context is being freed, so
    // releasing that one here would drop a reference the table never held.
    for (std::size_t i = 1; i < contexts.size(); ++i) SSL_CTX_free(contexts[i]);
  }
};

// Once the index is registered, OpenSSL calls this for contexts without a table too, with a null
// pointer, which delete ignores.
void freeServerNameTable(void*, void* table, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ServerNameTable*>(table);
}

int tableIndex() {
  // Registered once per process, at the first load, and reused by later ones; the language makes
  // this initialisation safe across threads.
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeServerNameTable);
  return index;
}

int onServerName(SSL* ssl, int*, void* arg) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_OK;
  const auto* table = static_cast<const ServerNameTable*>(arg);
  std::size_t chosen = pickCertificate(table->names, name);
  // Index 0 needs no switch, since the connection already uses the first context.
  if (chosen != 0 && SSL_set_SSL_CTX(ssl, table->contexts[chosen]) == nullptr)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  return SSL_TLSEXT_ERR_OK;
}

// What OpenSSL found wrong first ("no start line", "key values mismatch"); its queue is cleared.
std::string openSslReason() {
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  if (reason != nullptr) return reason;
  return first != 0 ? "error " + std::to_string(first) : "unreadable";
}

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> names;
  Owned<GENERAL_NAMES, freeGeneralNames> alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt.get(), i);
    if (entry->type != GEN_DNS) continue;
    const ASN1_IA5STRING* text = entry->d.dNSName;
    names.push_back(asciiLower(std::string_view(reinterpret_cast<const char*>(text->data),
                                                static_cast<std::size_t>(text->length))));
  }
  // The common name counts only when there is no DNS alternative name. With neither, the list
  // stays empty and the certificate can be picked only as the default.
  if (names.empty()) {
    char common[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common,
                                  sizeof common) > 0)
      names.push_back(asciiLower(common));
  }
  return names;
}

CertificateSummary summarize(X509* cert) {
  CertificateSummary summary{.names = dnsNames(cert), .expires = "?", .serial = "?"};
  std::tm until{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until) == 1) {
    // A date such as 2031-05-09 takes 11 bytes with its ending zero.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &until);
    summary.expires = text;
  }
  Owned<BIGNUM, BN_free> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (serial) {
    Owned<char, freeOpenSslText> hex(BN_bn2hex(serial.get()));
    if (hex) summary.serial = asciiLower(hex.get());
  }
  return summary;
}

Result<Owned<SSL_CTX, SSL_CTX_free>> makeContext(const CertificateFiles& files,
                                                 CertificateSummary& summary) {
  // Errors left in this thread's queue by earlier calls would otherwise be reported as the reason
  // for a failure here.
  ERR_clear_error();
  Owned<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_server_method()));
  if (!context) return fail("cannot make a TLS context: " + openSslReason());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // A renegotiation would read the client's server name again, after the handshake.
  SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
  const std::string certLabel = (files.fromOptions ? "--tls-cert " : "") + files.cert;
  const std::string keyLabel = (files.fromOptions ? "--tls-key " : "") + files.key;
  // Tried before OpenSSL opens the files, so that a missing or unreadable one is reported with the
  // system's own reason.
  for (const auto& [path, label] : {std::pair{&files.cert, &certLabel}, {&files.key, &keyLabel}}) {
    if (::access(path->c_str(), R_OK) != 0) return fail(*label + ": " + std::strerror(errno));
  }
  if (SSL_CTX_use_certificate_chain_file(context.get(), files.cert.c_str()) != 1)
    return fail(certLabel + ": not a PEM certificate chain (" + openSslReason() + ")");
  const std::string notItsKey = keyLabel + ": not the key of the certificate " + files.cert;
  // A key of the leaf's kind is checked against it as it is set; one of another kind would be
  // kept for a certificate of that kind, which there is none of.
  if (SSL_CTX_use_PrivateKey_file(context.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Peeked at before the queue is cleared: the same call fails for a file that holds no key and
    // for a key that does not match, and only this code tells them apart.
    const unsigned long first = ERR_peek_error();
    bool mismatch =
        ERR_GET_LIB(first) == ERR_LIB_X509 && ERR_GET_REASON(first) == X509_R_KEY_VALUES_MISMATCH;
    ERR_clear_error();
    return fail(mismatch ? notItsKey : keyLabel + ": not a PEM private key");
  }
  // An EC key beside an RSA certificate, for example, passes the call above and is caught here.
  if (SSL_CTX_check_private_key(context.get()) != 1) {
    ERR_clear_error();
    return fail(notItsKey);
  }
  summary = summarize(SSL_CTX_get0_certificate(context.get()));
  return context;
}

}  // namespace

Result<std::vector<CertificateFiles>> CertificateSources::list() const {
  if (directory.empty()) return pairs;
  Owned<DIR, closeDirectory> dir(opendir(directory.c_str()));
  if (!dir) return fail("--tls-dir " + directory + ": " + std::strerror(errno));
  std::vector<std::string> entries;
  while (const dirent* entry = readdir(dir.get())) entries.emplace_back(entry->d_name);
  // binary_search below needs this order. It also keeps the result steady, as readdir promises no
  // order: the first pair becomes the default certificate, and fileSignature compares the list as
  // text.
  std::sort(entries.begin(), entries.end());
  std::vector<CertificateFiles> found;
  for (const std::string& entry : entries) {
    if (entry.size() <= 4 || !entry.ends_with(".crt") || entry.front() == '.') continue;
    std::string key = entry.substr(0, entry.size() - 4) + ".key";
    // A certificate without its key is passed over silently: a.crt, a.key and b.crt give one pair.
    if (!std::binary_search(entries.begin(), entries.end(), key)) continue;
    found.push_back({.cert = directory + "/" + entry, .key = directory + "/" + key});
  }
  if (found.empty()) return fail("--tls-dir " + directory + ": no NAME.crt with a NAME.key");
  return found;
}

CertificateSet::CertificateSet() = default;
CertificateSet::CertificateSet(CertificateSet&&) noexcept = default;
CertificateSet& CertificateSet::operator=(CertificateSet&&) noexcept = default;
CertificateSet::~CertificateSet() = default;

Result<CertificateSet> loadCertificates(const std::vector<CertificateFiles>& files) {
  // The code below takes the front of contexts, and index 0 must exist as the default.
  if (files.empty()) return fail("no certificate");
  auto table = std::make_unique<ServerNameTable>();
  std::vector<Owned<SSL_CTX, SSL_CTX_free>> contexts;
  CertificateSet set;
  for (const CertificateFiles& pair : files) {
    CertificateSummary summary;
    auto context = makeContext(pair, summary);
    if (!context) return std::unexpected(context.error());
    table->names.push_back(summary.names);
    set.summaries.push_back(std::move(summary));
    contexts.push_back(std::move(*context));
  }
  SSL_CTX* first = contexts.front().get();
  table->contexts.push_back(first);
  // The table takes over the later contexts, while the first stays in the vector, so a failure
  // below still frees them all.
  for (std::size_t i = 1; i < contexts.size(); ++i)
    table->contexts.push_back(contexts[i].release());
  SSL_CTX_set_tlsext_servername_callback(first, onServerName);
  SSL_CTX_set_tlsext_servername_arg(first, table.get());
  if (SSL_CTX_set_ex_data(first, tableIndex(), table.get()) != 1)
    return fail("cannot make a TLS context: " + openSslReason());
  // Given up only after the call above succeeded: sooner, a failure would leak the table, and
  // without this it would be deleted twice.
  table.release();  // the first context owns it now
  // The Asio context takes ownership of the handle and frees it in its destructor.
  set.context = std::make_unique<boost::asio::ssl::context>(contexts.front().release());
  return set;
}

// Gives text such as "a.com, b.com (until 2031-05-09); (no name) (until ?)".
std::string describe(const std::vector<CertificateSummary>& summaries) {
  std::string out;
  for (const CertificateSummary& summary : summaries) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < summary.names.size(); ++i)
      out += (i > 0 ? ", " : "") + summary.names[i];
    if (summary.names.empty()) out += "(no name)";
    out += " (until " + summary.expires + ")";
  }
  return out;
}

bool nameFits(std::string_view certificateName, std::string_view host) {
  // A trailing dot marks a fully qualified name and is not part of the comparison; a host of just
  // "." ends up empty and fits nothing.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  if (!certificateName.starts_with("*.")) return equalsIgnoringCase(certificateName, host);
  std::string_view suffix = certificateName.substr(1);  // ".example.com"
  // Keeps the subtraction below from wrapping and asks for at least one character in place of the
  // star.
  if (host.size() <= suffix.size()) return false;
  std::string_view label = host.substr(0, host.size() - suffix.size());
  return label.find('.') == std::string_view::npos &&
         equalsIgnoringCase(host.substr(label.size()), suffix);
}

std::size_t pickCertificate(const std::vector<std::vector<std::string>>& names,
                            std::string_view host) {
  for (bool wildcards : {false, true}) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      for (const std::string& name : names[i]) {
        if (name.starts_with("*.") == wildcards && nameFits(name, host)) return i;
      }
    }
  }
  // The same value as a match in the first certificate, so callers cannot tell a fallback from a
  // fit.
  return 0;
}

}  // namespace vexlin::server
