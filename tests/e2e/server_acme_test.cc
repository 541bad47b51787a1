// A wildcard certificate from an ACME server, obtained and renewed by lego through DNS-01 and put
// in place by server/acme/lego-hook, served by a running server without a restart. pebble is the
// ACME server and pebble-challtestsrv its DNS, everything on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "server_harness.h"
#include "support/local_targets.h"
#include "tls_visitor.h"

namespace vexlin::test {
namespace {

// Takes a certificate through its whole life with real programs: SetUp starts a DNS server and an
// ACME server as child processes, lego() runs the client against them, and the client's hook fills
// the directory that the server under test reads. The test compares serial numbers, from the files
// on disk and from TLS connections, to tell the first certificate from its renewal, since both
// carry the same names. The order is fixed: certificate files first, then the server, then the
// renewal while that server is still running.
constexpr char kDomain[] = "example.test";

// The program's path when PATH has it, else empty.
std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // Each round tries one directory. With "/usr/bin:/bin" the first piece ends at 8 and the next
  // starts at 9; the second ends at the string's size, 13, which puts start at 14 and ends the
  // loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// A loopback port free for TCP and UDP alike (the DNS server takes both), for programs that
// cannot be told to take port 0 and say which they got.
std::uint16_t freePort() {
  asio::io_context io;
  for (;;) {
    // The acceptor keeps the port while UDP is tried on the same number. Both sockets close on
    // return, which leaves the port for the program that is to use it.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = probe.local_endpoint().port();
    boost::system::error_code ec;
    udp::socket udpProbe(io);
    udpProbe.open(udp::v4());
    // A number already taken for UDP is reported in ec instead of thrown, and the loop starts over
    // with another port.
    udpProbe.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without these tools
    // reports a skip, not a failure.
    for (const char* program : {"pebble", "pebble-challtestsrv", "lego", "curl"}) {
      if (onPath(program).empty())
        GTEST_SKIP() << program << " is not installed (scripts/setup installs it)";
    }
    // pebble's own HTTPS certificate, which lego is told to trust.
    TestCertificate acmeTls = makeSelfSignedCertificate();
    writeFile(dir_ / "acme-cert.pem", acmeTls.certPem);
    writeFile(dir_ / "acme-key.pem", acmeTls.keyPem);
    // The ports are chosen before anything starts, because the configuration file, the hook script
    // and the command lines below all carry them.
    acmePort_ = freePort();
    const std::uint16_t managePort = freePort();
    dnsPort_ = freePort();
    const std::uint16_t dnsManagePort = freePort();
    writeFile(dir_ / "pebble.json",
              "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(acmePort_) +
                  "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(managePort) +
                  "\", \"certificate\": \"" + (dir_ / "acme-cert.pem") + "\", \"privateKey\": \"" +
                  (dir_ / "acme-key.pem") +
                  "\", \"httpPort\": 5002, \"tlsPort\": 5001, \"ocspResponderURL\": \"\", "
                  "\"externalAccountBindingRequired\": false}}\n");
    // lego's DNS provider "exec": the TXT records go to pebble-challtestsrv's DNS.
    const std::string manage = "http://127.0.0.1:" + std::to_string(dnsManagePort);
    // lego calls this script with the action, the record's name and its value. "present
    // _acme-challenge.example.test. abc" posts
    // {"host":"_acme-challenge.example.test.","value":"abc"} to /set-txt. curl's -f turns an HTTP
    // error into a failing exit status, so a refused record is not taken for a published one.
    writeFile(dir_ / "dns-hook",
              "#!/bin/sh\nset -eu\ncase \"$1\" in\n"
              "  present) curl -sSf -d \"{\\\"host\\\":\\\"$2\\\",\\\"value\\\":\\\"$3\\\"}\" " +
                  manage +
                  "/set-txt ;;\n"
                  "  cleanup) curl -sSf -d \"{\\\"host\\\":\\\"$2\\\"}\" " +
                  manage + "/clear-txt ;;\nesac\n");
    // lego executes the script directly through EXEC_PATH, so it needs the execute bit.
    ASSERT_EQ(0, ::chmod((dir_ / "dns-hook").c_str(), 0700));

    const std::string dns = "127.0.0.1:" + std::to_string(dnsPort_);
    dnsServer_ = std::make_unique<Subprocess>(
        onPath("pebble-challtestsrv"),
        std::vector<std::string>{"-dns01", dns, "-management",
                                 "127.0.0.1:" + std::to_string(dnsManagePort), "-http01", "",
                                 "-https01", "", "-tlsalpn01", ""});
    // The script posts to the management address, so that has to be up before lego runs.
    ASSERT_TRUE(dnsServer_->waitFor("Starting management server")) << dnsServer_->err();
    SubprocessOptions acmeOptions;
    // pebble by default waits a random time before validating and rejects some valid nonces on
    // purpose, to exercise clients. Both are turned off to keep the test quick and repeatable.
    acmeOptions.setEnv = {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}};
    acmeServer_ = std::make_unique<Subprocess>(
        onPath("pebble"),
        std::vector<std::string>{"-config", dir_ / "pebble.json", "-dnsserver", dns}, acmeOptions);
    ASSERT_TRUE(acmeServer_->waitFor("Listening on: 127.0.0.1:")) << acmeServer_->err();
  }

  // lego with `command` ("run" or "renew ..."), putting what it gets in the served directory
  // through the shipped hook.
  RunResult lego(const std::vector<std::string>& command) {
    // These are lego's global options, which have to come before the subcommand; that is why
    // command is appended at the end. The wildcard is the first domain, and lego names its files
    // after the first one, with "_" for "*". The propagation check is disabled because the only
    // DNS here is the local one.
    std::vector<std::string> args = {"--server",
                                     "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir",
                                     "--accept-tos",
                                     "--email",
                                     "admin@example.test",
                                     "--domains",
                                     std::string("*.") + kDomain,
                                     "--domains",
                                     kDomain,
                                     "--dns",
                                     "exec",
                                     "--dns.resolvers",
                                     "127.0.0.1:" + std::to_string(dnsPort_),
                                     "--dns.disable-cp",
                                     "--path",
                                     dir_ / "lego"};
    args.insert(args.end(), command.begin(), command.end());
    SubprocessOptions options;
    // The certificate trusted here is the self-signed one that SetUp wrote for pebble; without it
    // lego would refuse the HTTPS connection to the directory URL.
    options.setEnv = {{"LEGO_CA_CERTIFICATES", dir_ / "acme-cert.pem"},
                      {"EXEC_PATH", dir_ / "dns-hook"},
                      {"EXEC_POLLING_INTERVAL", "1"},
                      {"EXEC_SEQUENCE_INTERVAL", "1"},
                      {"VEXLIN_CERT_DIR", served()}};
    options.safetyLimit = std::chrono::seconds(100);
    return runProgram(onPath("lego"), args, options);
  }
  std::string served() const { return dir_ / "served"; }
  std::string hook() const { return std::string(VEXLIN_SOURCE_DIR) + "/server/acme/lego-hook"; }

  // Members are destroyed in reverse order, so declaring the directory first keeps its files in
  // place until both child processes are gone. For the same reason pebble goes before the DNS
  // server it queries.
  TempDir dir_;
  std::uint16_t acmePort_ = 0;
  std::uint16_t dnsPort_ = 0;
  std::unique_ptr<Subprocess> dnsServer_;
  std::unique_ptr<Subprocess> acmeServer_;
};

TEST_F(AcmeTest, WildcardCertificateIsServedAndItsRenewalTakesOverWithoutARestart) {
  RunResult issued = lego({"run", "--run-hook", hook()});
  // The ACME server's log is printed too, since a failed validation is often explained there and
  // not in lego's own output.
  ASSERT_EQ(0, issued.status) << issued.err << acmeServer_->err();
  const std::string wildcard = served() + "/_." + kDomain;
  std::optional<std::string> first = readFile(wildcard + ".crt");
  ASSERT_TRUE(first) << issued.err;
  ASSERT_TRUE(readFile(wildcard + ".key"));

  // Another certificate first in the directory: the ACME one is picked by name alone.
  TestCertificate fallback = makeSelfSignedCertificate("fallback", "DNS:localhost");
  writeFile(served() + "/0-fallback.crt", fallback.certPem);
  writeFile(served() + "/0-fallback.key", fallback.keyPem);
  ServerProcess server({"--tls-dir", served(), "--domain", kDomain});
  EXPECT_TRUE(server.process().waitFor(std::string("; *.") + kDomain + ", " + kDomain + " (until ",
                                       Stream::Err))
      << server.process().err();
  const std::string firstSerial = identityOfPem(*first).serial;
  // A wildcard covers x.example.test but not example.test itself, so the two lookups check both
  // names the certificate was requested for.
  EXPECT_EQ(firstSerial, servedSerial(server.port(), std::string("x.") + kDomain));
  EXPECT_EQ(firstSerial, servedSerial(server.port(), kDomain));
  EXPECT_EQ("fallback", servedName(server.port(), ""));

  // The certificate has years left: --days past them renews it now.
  std::size_t from = server.process().err().size();
  RunResult renewed =
      lego({"renew", "--days", "100000", "--no-random-sleep", "--renew-hook", hook()});
  ASSERT_EQ(0, renewed.status) << renewed.err << acmeServer_->err();
  std::optional<std::string> second = readFile(wildcard + ".crt");
  ASSERT_TRUE(second);
  const std::string secondSerial = identityOfPem(*second).serial;
  // Without this, a renewal that left the old certificate in place could pass the last serial
  // check.
  ASSERT_NE(firstSerial, secondSerial);
  // A connection made before the reload could still get the first certificate, so the serial is
  // checked only after this line appears. The list starts with localhost, the fallback's DNS name.
  ASSERT_TRUE(server.process().waitFor(std::string("certificates reloaded: localhost (until "),
                                       Stream::Err, from))
      << server.process().err();
  EXPECT_EQ(secondSerial, servedSerial(server.port(), std::string("x.") + kDomain));
  EXPECT_EQ(0, server.stop());
}

}  // namespace
}  // namespace vexlin::test
