// The server's certificates: the one served chosen by the name a client asks for, and replaced
// while the server runs (SIGHUP, changed files) without touching the connections already open.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "server_harness.h"
#include "support/local_targets.h"
#include "tls_visitor.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every certificate and key file of these tests has this size, so that a file rewritten in place
// with its old modification time put back looks unchanged to the server's watch: only SIGHUP
// tells it then. PEM readers skip what follows the last block.
constexpr std::size_t kPaddedSize = 4096;

std::string padded(const std::string& pem) {
  std::string out(kPaddedSize, '\n');
  out.replace(0, std::min(pem.size(), kPaddedSize), pem, 0, kPaddedSize);
  return out;
}

// Rewrites `path` in place (same inode, same size) and gives it back its modification time.
void rewriteUnseen(const std::string& path, const std::string& pem) {
  struct stat before {};
  ASSERT_EQ(0, ::stat(path.c_str(), &before)) << path;
  writeFile(path, padded(pem));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Puts a new file in place the way deployment tools do: written aside, then renamed over.
void replaceByRename(const std::string& path, const std::string& pem) {
  writeFile(path + ".new", padded(pem));
  ASSERT_EQ(0, std::rename((path + ".new").c_str(), path.c_str())) << path;
}

class ServerCertificatesTest : public ::testing::Test {
 protected:
  ServerCertificatesTest() {
    writePair("a", first_);
    writePair("b", second_);
  }
  void writePair(const std::string& name, const TestCertificate& cert) {
    writeFile(at(name + ".crt"), padded(cert.certPem));
    writeFile(at(name + ".key"), padded(cert.keyPem));
  }
  std::string at(const std::string& name) const { return certs_ + "/" + name; }
  std::vector<std::string> pairArgs() {
    return {"--tls-cert", at("a.crt"), "--tls-key", at("a.key"),
            "--tls-cert", at("b.crt"), "--tls-key", at("b.key")};
  }
  // Waits for the server's next line that holds `text`, after the lines it had written before
  // `from` bytes.
  static bool logged(ServerProcess& server, const std::string& text, std::size_t from) {
    return server.process().waitFor(text, Stream::Err, from);
  }

  TempDir dir_;
  std::string certs_ = dir_ / "certs";
  // The first serves clients that ask for no name or an unknown one.
  TestCertificate first_ = makeSelfSignedCertificate("first", "DNS:localhost,IP:127.0.0.1");
  TestCertificate second_ = makeSelfSignedCertificate("second", "DNS:*.wild.test,DNS:exact.test");
};

TEST_F(ServerCertificatesTest, EachClientGetsTheCertificateOfTheNameItAsksFor) {
  writeFile(at("b.issuer.crt"), padded(first_.certPem));  // a chain without a key: no pair
  const std::vector<std::string> setups[] = {pairArgs(), {"--tls-dir", certs_}};
  for (const auto& args : setups) {
    SCOPED_TRACE(args.front());
    ServerProcess server(args);
    EXPECT_TRUE(logged(server, "certificates: localhost (until ", 0)) << server.process().err();
    EXPECT_THAT(server.process().err(), HasSubstr("; *.wild.test, exact.test (until "));
    struct Case {
      const char* serverName;
      const char* served;
    } cases[] = {
        {"", "first"},
        {"localhost", "first"},
        {"exact.test", "second"},
        {"EXACT.test", "second"},
        {"x.wild.test", "second"},
        {"a.b.wild.test", "first"},
        {"wild.test", "first"},
        {"unknown.test", "first"},
    };
    for (const Case& c : cases)
      EXPECT_EQ(c.served, servedName(server.port(), c.serverName)) << c.serverName;
    EXPECT_EQ(0, server.stop());
  }
}

TEST_F(ServerCertificatesTest, SighupServesNewCertificatesToNewConnectionsOnly) {
  ServerProcess server(pairArgs());
  const std::string before = identityOfPem(second_.certPem).serial;
  TlsVisitor open(server.port(), "x.wild.test");
  ASSERT_EQ("", open.failure());
  EXPECT_EQ(before, open.served().serial);
  // Half a request before the new certificate comes, the rest after it.
  open.write("GET /api/me HTTP/1.1\r\nHost: x.wild.test\r\n");

  TestCertificate renewed = makeSelfSignedCertificate("second", "DNS:*.wild.test,DNS:exact.test");
  rewriteUnseen(at("b.crt"), renewed.certPem);
  rewriteUnseen(at("b.key"), renewed.keyPem);
  std::size_t from = server.process().err().size();
  server.signal(SIGHUP);
  ASSERT_TRUE(logged(server, "certificates reloaded: localhost (until ", from))
      << server.process().err();

  EXPECT_EQ(identityOfPem(renewed.certPem).serial, servedSerial(server.port(), "x.wild.test"));
  EXPECT_EQ(identityOfPem(first_.certPem).serial, servedSerial(server.port(), ""));
  open.write(std::string("Authorization: Bearer ") + kTokenA + "\r\nConnection: close\r\n\r\n");
  std::string answer = open.readToEnd();
  open.close();  // else the server waits for its end when it stops
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ("{\"email\":\"a@example.com\"}\n", bodyOf(answer));
  EXPECT_EQ(0, server.stop());
}

TEST_F(ServerCertificatesTest, ChangedFilesAreServedWithoutASignal) {
  ServerProcess server({"--tls-dir", certs_});
  // Replaced by rename, the key first: the pair is read once both are in place.
  TestCertificate renewed = makeSelfSignedCertificate("first-renewed", "DNS:localhost");
  std::size_t from = server.process().err().size();
  replaceByRename(at("a.key"), renewed.keyPem);
  replaceByRename(at("a.crt"), renewed.certPem);
  ASSERT_TRUE(logged(server, "certificates reloaded: localhost (until ", from))
      << server.process().err();
  EXPECT_EQ("first-renewed", servedName(server.port(), ""));

  // A pair added to the directory.
  from = server.process().err().size();
  writePair("c", makeSelfSignedCertificate("added", "DNS:added.test"));
  ASSERT_TRUE(logged(server, "; added.test (until ", from)) << server.process().err();
  EXPECT_EQ("added", servedName(server.port(), "added.test"));
  EXPECT_EQ("second", servedName(server.port(), "exact.test"));
  EXPECT_THAT(server.process().err(), Not(HasSubstr("not reloaded")));
  EXPECT_EQ(0, server.stop());
}

TEST_F(ServerCertificatesTest, ABadNewFileIsRefusedAndTheOldCertificateStays) {
  ServerProcess server(pairArgs());
  const std::string served = identityOfPem(second_.certPem).serial;
  TestCertificate other = makeSelfSignedCertificate("other", "DNS:*.wild.test");
  struct Case {
    std::string file;
    std::string text;
    std::string reason;
  } cases[] = {
      {at("b.crt"), "garbage\n",
       "--tls-cert " + at("b.crt") + ": not a PEM certificate chain (no start line)"},
      {at("b.key"), other.keyPem,
       "--tls-key " + at("b.key") + ": not the key of the certificate " + at("b.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    std::optional<std::string> good = readFile(c.file);
    ASSERT_TRUE(good);
    rewriteUnseen(c.file, c.text);
    std::size_t from = server.process().err().size();
    server.signal(SIGHUP);
    ASSERT_TRUE(logged(
        server, "certificates not reloaded: " + c.reason + "; the previous ones are still served\n",
        from))
        << server.process().err();
    EXPECT_EQ(served, servedSerial(server.port(), "x.wild.test"));
    EXPECT_EQ("first", servedName(server.port(), ""));
    rewriteUnseen(c.file, *good);
  }
  // Mended, the files load again.
  std::size_t from = server.process().err().size();
  server.signal(SIGHUP);
  ASSERT_TRUE(logged(server, "certificates reloaded: ", from)) << server.process().err();
  EXPECT_EQ(served, servedSerial(server.port(), "x.wild.test"));
  EXPECT_EQ(0, server.stop());
}

}  // namespace
}  // namespace vexlin::test
