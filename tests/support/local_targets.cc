/*
 * Gives tests TCP, TLS and UDP endpoints that run on the test's own event loop, along with a
 * throwaway certificate and a runner for coroutine tests. Each target keeps its sockets and queues
 * in a State shared with its coroutines, so a suspended coroutine still has valid data after the
 * target object is gone; the destructor just closes the socket, which ends the accept or receive
 * loop. Arrivals are queued and the notifier wakes whoever waits in accept() or next(). State has
 * no lock, so the targets are to be used on the loop's thread.
 */
#include "support/local_targets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace vexlin::test {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
namespace ssl = boost::asio::ssl;

// Lets unique_ptr own OpenSSL objects. The free function is a template argument, so the deleter
// holds no data and each early throw from check() still frees what was made so far.
template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Ossl = std::unique_ptr<T, OsslDeleter<T, Free>>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificate: ") + what);
}

}  // namespace

TestCertificate makeSelfSignedCertificate(const std::string& commonName,
                                          const std::string& altNames) {
  Ossl<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Ossl<X509, X509_free> cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear the serial fits a 16-byte DER INTEGER without a leading zero byte; a
  // first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  Ossl<BIGNUM, BN_free> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert.get()));
  // Valid from one hour ago until 24 hours ahead, so a clock that runs slightly behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, altNames.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    Ossl<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "extension");
  }
  // Signing comes after every other field is set, since the signature covers them all. X509_sign
  // returns the signature's length, hence > 0 rather than == 1.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  Ossl<BIO, BIO_free_all> certBio(BIO_new(BIO_s_mem()));
  Ossl<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "certificate PEM");
  check(
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "key PEM");
  return TestCertificate{bioText(certBio.get()), bioText(keyBio.get())};
}

// Made once per process, on the first call. That call must come before the code under test loads
// its trust store, because it is the call that points SSL_CERT_FILE at the new certificate; the
// variable then holds for the whole process.
const TestCertificate& trustedTestCertificate() {
  static const TestCertificate cert = [] {
    TestCertificate made = makeSelfSignedCertificate();
    char path[] = "/tmp/vexlin-test-trust-XXXXXX";
    int fd = mkstemp(path);
    check(fd >= 0, "trust file");
    check(::write(fd, made.certPem.data(), made.certPem.size()) ==
              static_cast<ssize_t>(made.certPem.size()),
          "trust file");
    ::close(fd);
    // Removed at exit; OpenSSL reads it when the first TLS context loads the trust store.
    static std::string keep = path;
    // atexit takes a plain function pointer, so the lambda cannot capture and the path has to be
    // static. Registered after keep is constructed, the handler runs before keep is destroyed.
    std::atexit([] { ::unlink(keep.c_str()); });
    setenv("SSL_CERT_FILE", path, 1);
    return made;
  }();
  return cert;
}

namespace {

// Sets finished only when the task returned normally, then stops the loop, so runOnLoop() ends at
// once even if other tasks on it are still waiting. If the limit passes first, finished is still
// false and the expectation there fails.
Task<void> runToEnd(Task<void> task, bool& finished, asio::io_context& context) {
  co_await std::move(task);
  finished = true;
  context.stop();
}

}  // namespace

void runOnLoop(const std::function<Task<void>(asio::any_io_executor)>& body,
               std::chrono::seconds safetyLimit) {
  asio::io_context context;
  bool finished = false;
  spawn(context, runToEnd(body(context.get_executor()), finished, context));
  context.run_for(safetyLimit);
  EXPECT_TRUE(finished) << "the test task was still running after the safety limit";
}

// ---- TCP and TLS ----

namespace {

// One implementation for plain sockets and TLS streams: lowest_layer() reaches the TCP socket in
// both, which close() and reset() rely on.
template <class Stream>
class Conn : public TargetConn {
 public:
  explicit Conn(Stream stream) : stream_(std::move(stream)) {}

  Task<std::string> readExactly(std::size_t n) override {
    std::string out;
    char buffer[16384];
    // Asks for no more than is missing, so later bytes stay in the stream for the next read: with
    // n = 20000 and a full first read of 16384, the next asks for at most 3616. A result shorter
    // than n means that the connection ended or failed.
    while (out.size() < n) {
      auto [ec, got] = co_await stream_.async_read_some(
          asio::buffer(buffer, std::min(sizeof buffer, n - out.size())), kAwait);
      out.append(buffer, got);
      if (ec) break;
    }
    co_return out;
  }

  Task<std::string> readToEnd() override {
    std::string out;
    char buffer[16384];
    for (;;) {
      auto [ec, got] = co_await stream_.async_read_some(asio::buffer(buffer), kAwait);
      out.append(buffer, got);
      if (ec) break;
    }
    co_return out;
  }

  // bytes is taken by value so that it lives in the coroutine's frame until the whole write is
  // done.
  Task<bool> write(std::string bytes) override {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(bytes), kAwait);
    co_return !ec;
  }

  Task<void> echo() override {
    std::vector<char> buffer(65536);
    for (;;) {
      auto [ec, got] = co_await stream_.async_read_some(asio::buffer(buffer), kAwait);
      // Bytes that came together with an error are still echoed before the loop ends. Each chunk
      // is written out in full before the next read, so a peer that does not read slows the echo
      // down.
      if (got > 0) {
        auto [wec, n] =
            co_await asio::async_write(stream_, asio::buffer(buffer.data(), got), kAwait);
        if (wec) break;
      }
      if (ec) break;
    }
    close();
  }

  void close() override {
    boost::system::error_code ignored;
    // Closes the TCP socket directly; over TLS no close_notify is sent first.
    stream_.lowest_layer().close(ignored);
  }

  void reset() override {
    boost::system::error_code ignored;
    // A linger time of zero makes the close send a reset instead of an orderly end of stream. It
    // has to be set before close().
    stream_.lowest_layer().set_option(tcp::socket::linger(true, 0), ignored);
    stream_.lowest_layer().close(ignored);
  }

 private:
  Stream stream_;
};

// The shared_ptr parameter lives in the coroutine's frame and keeps the connection alive while it
// echoes.
Task<void> runEcho(std::shared_ptr<TargetConn> conn) { co_await conn->echo(); }

}  // namespace

struct TcpTarget::State {
  explicit State(asio::any_io_executor executor) : acceptor(executor), notifier(executor) {}
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::deque<std::shared_ptr<TargetConn>> ready;
  Notifier notifier;
  std::size_t accepted = 0;
  std::size_t failedHandshakes = 0;
  bool echoAll = false;
};

namespace {

void deliver(const std::shared_ptr<TcpTarget::State>& state, std::shared_ptr<TargetConn> conn);

}  // namespace

TcpTarget::TcpTarget(asio::any_io_executor executor, std::optional<TestCertificate> tls,
                     std::string_view host)
    : state_(std::make_shared<State>(executor)) {
  tcp::endpoint endpoint(asio::ip::make_address(std::string(host)), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  if (tls) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->certPem));
    state_->tls->use_private_key(asio::buffer(tls->keyPem), ssl::context::pem);
  }
  // The loop gets the State, not this, so it may outlive the TcpTarget.
  spawn(executor, acceptLoop(state_));
}

TcpTarget::~TcpTarget() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::size_t TcpTarget::accepted() const { return state_->accepted; }
std::size_t TcpTarget::failedHandshakes() const { return state_->failedHandshakes; }

// Hands the connections already queued to echo tasks; the flag makes deliver() do the same with
// later ones. From then on nothing is queued, so an accept() that is waiting stays waiting.
void TcpTarget::echoAll() {
  state_->echoAll = true;
  while (!state_->ready.empty()) {
    spawn(state_->acceptor.get_executor(), runEcho(std::move(state_->ready.front())));
    state_->ready.pop_front();
  }
}

Task<std::shared_ptr<TargetConn>> TcpTarget::accept() {
  // The local copy keeps State alive while this is suspended. The queue is checked again after
  // each wake-up, because a failed handshake notifies too and another waiter may have taken the
  // connection.
  std::shared_ptr<State> state = state_;
  while (state->ready.empty()) co_await state->notifier.wait();
  auto conn = std::move(state->ready.front());
  state->ready.pop_front();
  co_return conn;
}

namespace {

void deliver(const std::shared_ptr<TcpTarget::State>& state, std::shared_ptr<TargetConn> conn) {
  if (state->echoAll) {
    spawn(state->acceptor.get_executor(), runEcho(std::move(conn)));
    return;
  }
  state->ready.push_back(std::move(conn));
  state->notifier.notify();
}

// Runs as a task of its own for each connection, so a client that stalls in its handshake does not
// keep acceptLoop() from taking the next one. On failure the stream goes out of scope, which
// closes the socket.
Task<void> handshake(std::shared_ptr<TcpTarget::State> state, tcp::socket socket) {
  ssl::stream<tcp::socket> stream(std::move(socket), *state->tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
  if (ec) {
    ++state->failedHandshakes;
    state->notifier.notify();
    co_return;
  }
  deliver(state, std::make_shared<Conn<ssl::stream<tcp::socket>>>(std::move(stream)));
}

}  // namespace

Task<void> TcpTarget::acceptLoop(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kAwait);
    if (ec) co_return;
    // Counted before any TLS handshake, so a connection whose handshake fails appears in both
    // accepted and failedHandshakes.
    ++state->accepted;
    if (state->tls) {
      spawn(state->acceptor.get_executor(), handshake(state, std::move(socket)));
    } else {
      deliver(state, std::make_shared<Conn<tcp::socket>>(std::move(socket)));
    }
  }
}

// ---- UDP ----

struct UdpTarget::State {
  explicit State(asio::any_io_executor executor) : socket(executor), notifier(executor) {}
  udp::socket socket;
  std::deque<std::string> datagrams;
  Notifier notifier;
  udp::endpoint lastPeer;
  std::size_t received = 0;
  bool echo = false;
};

UdpTarget::UdpTarget(asio::any_io_executor executor, std::uint16_t port, bool echo,
                     std::string_view host)
    : state_(std::make_shared<State>(executor)) {
  state_->echo = echo;
  udp::endpoint endpoint(asio::ip::make_address(std::string(host)), port);
  state_->socket.open(endpoint.protocol());
  state_->socket.bind(endpoint);
  // Room for the largest datagrams the tests send in a burst.
  state_->socket.set_option(udp::socket::receive_buffer_size(1 << 20));
  spawn(executor, receiveLoop(state_));
}

UdpTarget::~UdpTarget() {
  boost::system::error_code ignored;
  state_->socket.close(ignored);
}

std::uint16_t UdpTarget::port() const { return state_->socket.local_endpoint().port(); }
std::size_t UdpTarget::received() const { return state_->received; }

Task<std::string> UdpTarget::next() {
  std::shared_ptr<State> state = state_;
  while (state->datagrams.empty()) co_await state->notifier.wait();
  std::string datagram = std::move(state->datagrams.front());
  state->datagrams.pop_front();
  co_return datagram;
}

Task<bool> UdpTarget::reply(std::string bytes) {
  std::shared_ptr<State> state = state_;
  // Goes to the sender of the latest datagram received, which with several senders need not be the
  // one whose datagram next() just returned. At least one datagram must have arrived before.
  auto [ec, n] = co_await state->socket.async_send_to(asio::buffer(bytes), state->lastPeer, kAwait);
  co_return !ec;
}

Task<void> UdpTarget::receiveLoop(std::shared_ptr<State> state) {
  // A UDP datagram stays below 65536 bytes, so this buffer never cuts one short.
  std::vector<char> buffer(70000);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await state->socket.async_receive_from(asio::buffer(buffer), from, kAwait);
    // Closing the socket in the destructor ends the loop here; any other receive error is skipped
    // and the target goes on listening.
    if (ec == asio::error::operation_aborted || !state->socket.is_open()) co_return;
    if (ec) continue;
    ++state->received;
    state->lastPeer = from;
    std::string datagram(buffer.data(), n);
    if (state->echo) co_await state->socket.async_send_to(asio::buffer(datagram), from, kAwait);
    // Echoed datagrams are queued as well, so next() works in echo mode too, once the echo has
    // been sent.
    state->datagrams.push_back(std::move(datagram));
    state->notifier.notify();
  }
}

// The socket closes on return, so the port was free a moment ago but is not reserved; HeldUdpPort
// keeps one bound.
std::uint16_t freeUdpPort() {
  asio::io_context context;
  udp::socket socket(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return socket.local_endpoint().port();
}

}  // namespace vexlin::test
