// What the server's certificates cost: a reload (reading and checking two certificate and key
// pairs and making their contexts, as the watcher does), and a TLS handshake on a set of one
// certificate against one on a set of two where the server name callback moves the handshake
// to the second (SNI). The handshakes run in this process through a pair of memory BIOs, so
// that only TLS is measured; both kinds alternate in batches, in the same run.
//
//   vexlin-server-cert-bench [HANDSHAKES]   (default 400 of each kind)

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/local_targets.h"
#include "support/subprocess.h"
#include "tls/certificates.h"

namespace {

using namespace vexlin;
using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

server::CertificateSet load(const std::vector<server::CertificateFiles>& files) {
  auto set = server::loadCertificates(files);
  if (!set) throw std::runtime_error(set.error().message());
  return std::move(*set);
}

// One full handshake of a fresh client (no resumption) against `context`, asking for `name`:
// the time the server's side took, in milliseconds (the client's is left out).
double handshake(SSL_CTX* client, boost::asio::ssl::context& context, const char* name) {
  SSL* server = SSL_new(context.native_handle());
  SSL* peer = SSL_new(client);
  BIO* serverEnd = nullptr;
  BIO* clientEnd = nullptr;
  BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
  SSL_set_bio(server, serverEnd, serverEnd);
  SSL_set_bio(peer, clientEnd, clientEnd);
  SSL_set_accept_state(server);
  SSL_set_connect_state(peer);
  SSL_set_tlsext_host_name(peer, name);
  bool serverDone = false;
  bool clientDone = false;
  double serverMs = 0;
  for (int turn = 0; turn < 100 && !(serverDone && clientDone); ++turn) {
    if (!clientDone) clientDone = SSL_do_handshake(peer) == 1;
    if (!serverDone) {
      auto at = Clock::now();
      serverDone = SSL_do_handshake(server) == 1;
      serverMs += millisSince(at);
    }
  }
  if (!serverDone || !clientDone) throw std::runtime_error("handshake did not finish");
  SSL_free(server);
  SSL_free(peer);
  return serverMs;
}

}  // namespace

int main(int argc, char** argv) {
  const int handshakes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  test::TempDir dir;
  test::TestCertificate first = test::makeSelfSignedCertificate("first", "DNS:localhost");
  test::TestCertificate second = test::makeSelfSignedCertificate("second", "DNS:*.wild.test");
  test::writeFile(dir / "a.crt", first.certPem);
  test::writeFile(dir / "a.key", first.keyPem);
  test::writeFile(dir / "b.crt", second.certPem);
  test::writeFile(dir / "b.key", second.keyPem);
  const std::vector<server::CertificateFiles> one = {{.cert = dir / "a.crt", .key = dir / "a.key"}};
  const std::vector<server::CertificateFiles> two = {{.cert = dir / "a.crt", .key = dir / "a.key"},
                                                     {.cert = dir / "b.crt", .key = dir / "b.key"}};

  // Reloads of the two pairs, as the watcher does them (the first one warms the caches).
  load(two);
  const int reloads = 200;
  auto started = Clock::now();
  for (int i = 0; i < reloads; ++i) load(two);
  const double reloadMs = millisSince(started) / reloads;

  server::CertificateSet single = load(one);
  server::CertificateSet pair = load(two);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
  for (int i = 0; i < 20; ++i) {  // warm-up
    handshake(client, *single.context, "localhost");
    handshake(client, *pair.context, "x.wild.test");
  }
  double singleMs = 0;
  double switchedMs = 0;
  const int batch = 50;
  for (int done = 0; done < handshakes; done += batch) {
    const int n = std::min(batch, handshakes - done);
    for (int i = 0; i < n; ++i) singleMs += handshake(client, *single.context, "localhost");
    for (int i = 0; i < n; ++i) switchedMs += handshake(client, *pair.context, "x.wild.test");
  }
  SSL_CTX_free(client);
  std::printf("reload of 2 certificates: %.3f ms (mean of %d)\n", reloadMs, reloads);
  std::printf("server side of a handshake, 1 certificate:              %.1f us (mean of %d)\n",
              1000 * singleMs / handshakes, handshakes);
  std::printf("server side of a handshake, 2 certificates, SNI switch: %.1f us (mean of %d)\n",
              1000 * switchedMs / handshakes, handshakes);
  std::printf("switching / one certificate: %.3f\n", switchedMs / singleMs);
  return 0;
}
