/*
 * Turns a connected TCP socket into a TLS client stream, checking the server's certificate against
 * the name or address given. All sessions share one context, built on first use. One overload
 * makes its own guard from a deadline and scope, then hands over to the other, which runs under
 * the caller's guard.
 */
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "net/dial.h"

namespace vexlin::net {

using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::ssl::context& clientTlsContext() {
  // Made once: loading the system's trust store is too slow to repeat for every connection.
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    error_code ignored;
    c.set_default_verify_paths(ignored);
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

Task<Result<ByteStream>> tlsHandshake(tcp::socket socket, std::string serverName,
                                      Clock::time_point deadline, Scope scope) {
  // Lives in this coroutine's frame, so it outlasts the awaited handshake that holds it by
  // reference.
  AttemptGuard guard(co_await asio::this_coro::executor, deadline, scope);
  co_return co_await tlsHandshake(std::move(socket), std::move(serverName), guard);
}

Task<Result<ByteStream>> tlsHandshake(tcp::socket socket, std::string serverName,
                                      AttemptGuard& guard) {
  ByteStream stream = ByteStream::tlsClient(std::move(socket), clientTlsContext());
  SSL* ssl = stream.tlsSession();
  const bool literal = isIpLiteral(serverName);
  // SNI carries names only; an address is checked against the certificate's IP entries.
  if (!literal) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  // Borrowed from the session, which still owns it: not to be freed here.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    // A pattern such as f*.example.com matches nothing; *.example.com still does.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, serverName.c_str());
  }

  // The closer refers to the local stream, so it must be cleared before the stream is moved out.
  guard.setCloser([&stream] { stream.close(); });
  error_code ec = co_await stream.handshake();
  guard.clearCloser();
  // The guard may have ended even though the handshake reported no error.
  if (ec || guard.ended()) {
    Error error = guard.failure(ec);
    stream.close();
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(stream);
}

}  // namespace vexlin::net
