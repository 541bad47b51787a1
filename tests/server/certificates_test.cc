/*
 * Tests how server certificates are matched to host names, loaded from PEM files, listed from a
 * directory and watched for changes. Name matching is tested on plain strings. The other tests
 * share a fixture that writes two good pairs, a and b, into a temporary directory, and each test
 * then adds or replaces files beside them. Failures are compared with the full message, so the
 * wording and the file it names are part of what is checked.
 */
#include "tls/certificates.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "support/local_targets.h"
#include "support/subprocess.h"
#include "tls/certificate_watcher.h"

namespace vexlin::test {
namespace {

using server::CertificateFiles;

// A private key of another kind than the test certificates' (RSA, theirs are EC).
std::string rsaKeyPem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are given, so the key is written unencrypted. It can then be read
  // like the other keys, and only its kind sets it apart.
  PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero. The bytes are
  // therefore copied by length, before `out` frees the buffer on return.
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}
using server::CertificateSources;

TEST(CertificateNames, WildcardsCoverOneLabelAndExactNamesComeFirst) {
  // A star stands for exactly one label that is not empty: x.example.com has one, a.b.example.com
  // has two, and .example.com has an empty one. The dot after the star counts as well, which is
  // why xexample.com does not fit.
  struct Case {
    const char* name;
    const char* host;
    bool fits;
  } cases[] = {
      {"a.example.com", "a.example.com", true},
      {"a.example.com", "A.Example.COM", true},
      {"a.example.com", "a.example.com.", true},  // the root's dot
      {"a.example.com", "b.example.com", false},
      {"*.example.com", "x.example.com", true},
      {"*.example.com", "X.EXAMPLE.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", "xexample.com", false},
      {"*.example.com", "x.example.org", false},
      {"example.com", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.fits, server::nameFits(c.name, c.host)) << c.name << " / " << c.host;

  // One list of names for each certificate, in order. Nothing names b.example.com exactly, so the
  // wildcard at 1 takes it, while example.com needs the exact name listed beside that wildcard. A
  // host that fits nothing, or an empty one, falls back to index 0.
  const std::vector<std::vector<std::string>> names = {
      {"localhost"}, {"*.example.com", "example.com"}, {"a.example.com"}};
  struct Pick {
    const char* host;
    std::size_t index;
  } picks[] = {
      {"a.example.com", 2},  // the exact name wins over an earlier wildcard
      {"b.example.com", 1}, {"example.com", 1}, {"localhost", 0}, {"unknown.test", 0}, {"", 0},
  };
  for (const Pick& p : picks) EXPECT_EQ(p.index, server::pickCertificate(names, p.host)) << p.host;
}

class CertificateFilesTest : public ::testing::Test {
 protected:
  // The members are initialized before this body runs, although they are declared below it, so the
  // directory and both certificates exist when the files are written.
  CertificateFilesTest() {
    writeFile(dir_ / "a.crt", first_.certPem);
    writeFile(dir_ / "a.key", first_.keyPem);
    writeFile(dir_ / "b.crt", second_.certPem);
    writeFile(dir_ / "b.key", second_.keyPem);
  }
  TempDir dir_;
  TestCertificate first_ = makeSelfSignedCertificate("first", "DNS:first.test,DNS:*.first.test");
  // Its only alternative name is an IP address, which gives the loading test a certificate without
  // a DNS name.
  TestCertificate second_ = makeSelfSignedCertificate("second", "IP:127.0.0.1");
};

TEST_F(CertificateFilesTest, LoadsEachPairAndSaysWhatItServes) {
  auto loaded = server::loadCertificates({{.cert = dir_ / "a.crt", .key = dir_ / "a.key"},
                                          {.cert = dir_ / "b.crt", .key = dir_ / "b.key"}});
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_NE(nullptr, loaded->context);
  // The summaries keep the order of the pairs passed in, so index 0 is a and index 1 is b.
  ASSERT_EQ(2u, loaded->summaries.size());
  EXPECT_EQ((std::vector<std::string>{"first.test", "*.first.test"}), loaded->summaries[0].names);
  // No DNS name: the common name stands for it.
  EXPECT_EQ(std::vector<std::string>{"second"}, loaded->summaries[1].names);
  EXPECT_EQ(32u, loaded->summaries[0].serial.size());
  EXPECT_NE(loaded->summaries[0].serial, loaded->summaries[1].serial);
  std::string text = server::describe(loaded->summaries);
  // The dates are taken from the summaries, as the test does not know them beforehand. What is
  // checked is the joining: a comma between the names of one certificate, a semicolon between
  // certificates.
  EXPECT_EQ("first.test, *.first.test (until " + loaded->summaries[0].expires +
                "); second (until " + loaded->summaries[1].expires + ")",
            text);
  EXPECT_EQ(10u, loaded->summaries[0].expires.size());  // YYYY-MM-DD
}

TEST_F(CertificateFilesTest, RefusesFilesThatAreNoPairNamingTheFile) {
  writeFile(dir_ / "garbage.pem", "not a certificate\n");
  writeFile(dir_ / "empty.pem", "");
  writeFile(dir_ / "rsa.key", rsaKeyPem());
  // Each message begins with the file at fault, so a bad key is not blamed on its certificate.
  // With fromOptions set, the name of the command line option comes before the path.
  struct Case {
    CertificateFiles files;
    std::string error;
  } cases[] = {
      {{.cert = dir_ / "garbage.pem", .key = dir_ / "a.key"},
       (dir_ / "garbage.pem") + ": not a PEM certificate chain (no start line)"},
      {{.cert = dir_ / "empty.pem", .key = dir_ / "a.key"},
       (dir_ / "empty.pem") + ": not a PEM certificate chain (no start line)"},
      // The certificate where the key belongs.
      {{.cert = dir_ / "a.key", .key = dir_ / "a.key"},
       (dir_ / "a.key") + ": not a PEM certificate chain (no start line)"},
      {{.cert = dir_ / "a.crt", .key = dir_ / "garbage.pem"},
       (dir_ / "garbage.pem") + ": not a PEM private key"},
      {{.cert = dir_ / "a.crt", .key = dir_ / "a.crt"},
       (dir_ / "a.crt") + ": not a PEM private key"},
      // A key, but another certificate's; then one of another kind, which OpenSSL would keep
      // beside the certificate, for none.
      {{.cert = dir_ / "a.crt", .key = dir_ / "b.key"},
       (dir_ / "b.key") + ": not the key of the certificate " + (dir_ / "a.crt")},
      {{.cert = dir_ / "a.crt", .key = dir_ / "rsa.key"},
       (dir_ / "rsa.key") + ": not the key of the certificate " + (dir_ / "a.crt")},
      {{.cert = dir_ / "missing.crt", .key = dir_ / "a.key", .fromOptions = true},
       "--tls-cert " + (dir_ / "missing.crt") + ": No such file or directory"},
      {{.cert = dir_ / "a.crt", .key = dir_ / "missing.key", .fromOptions = true},
       "--tls-key " + (dir_ / "missing.key") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto loaded = server::loadCertificates({c.files});
    ASSERT_FALSE(loaded) << c.files.cert << " " << c.files.key;
    EXPECT_EQ(c.error, loaded.error().message());
  }
  // The pair that the cases above borrow from loads by itself, so their errors come from the file
  // that was swapped.
  EXPECT_TRUE(server::loadCertificates({{.cert = dir_ / "a.crt", .key = dir_ / "a.key"}}));
  // One bad pair spoils the set: no set is half loaded.
  auto mixed = server::loadCertificates({{.cert = dir_ / "a.crt", .key = dir_ / "a.key"},
                                         {.cert = dir_ / "b.crt", .key = dir_ / "a.key"}});
  ASSERT_FALSE(mixed);
  EXPECT_EQ((dir_ / "a.key") + ": not the key of the certificate " + (dir_ / "b.crt"),
            mixed.error().message());
}

TEST_F(CertificateFilesTest, DirectoryPairsGoByNameAndChainsWithoutAKeyAreSkipped) {
  writeFile(dir_ / "a.issuer.crt", first_.certPem);  // an issuer's chain, as ACME clients leave
  writeFile(dir_ / "c.key", second_.keyPem);         // a key alone
  writeFile(dir_ / ".hidden.crt", first_.certPem);
  writeFile(dir_ / ".hidden.key", first_.keyPem);
  auto listed = CertificateSources{.pairs = {}, .directory = dir_.path()}.list();
  ASSERT_TRUE(listed) << listed.error().message();
  // Eight files lie in the directory, but two pairs remain: a.issuer.crt has no a.issuer.key,
  // c.key has no c.crt, and the .hidden pair is complete but its name starts with a dot.
  ASSERT_EQ(2u, listed->size());
  EXPECT_EQ(dir_ / "a.crt", (*listed)[0].cert);
  EXPECT_EQ(dir_ / "a.key", (*listed)[0].key);
  EXPECT_EQ(dir_ / "b.crt", (*listed)[1].cert);

  TempDir empty;
  writeFile(empty / "lonely.crt", first_.certPem);
  auto none = CertificateSources{.pairs = {}, .directory = empty.path()}.list();
  // A directory that yields no pair is an error and not an empty list, even though lonely.crt
  // could be read.
  ASSERT_FALSE(none);
  EXPECT_EQ("--tls-dir " + empty.path() + ": no NAME.crt with a NAME.key", none.error().message());
  auto missing = CertificateSources{.pairs = {}, .directory = empty / "nope"}.list();
  ASSERT_FALSE(missing);
  EXPECT_EQ("--tls-dir " + (empty / "nope") + ": No such file or directory",
            missing.error().message());
}

TEST_F(CertificateFilesTest, SignatureChangesWithEveryWayAFileIsReplaced) {
  CertificateSources sources{.pairs = {}, .directory = dir_.path()};
  std::string before = server::fileSignature(sources);
  // Two readings of untouched files must agree, or the inequalities below would prove nothing.
  EXPECT_EQ(before, server::fileSignature(sources));
  // Renamed over: a new inode.
  writeFile(dir_ / "new.tmp", second_.certPem);
  // From here on a.crt holds the second certificate beside the first one's key. The signature has
  // to change even for a set that would not load.
  ASSERT_EQ(0, ::rename((dir_ / "new.tmp").c_str(), (dir_ / "a.crt").c_str()));
  std::string renamed = server::fileSignature(sources);
  EXPECT_NE(before, renamed);
  // A pair added to the directory.
  writeFile(dir_ / "c.crt", first_.certPem);
  writeFile(dir_ / "c.key", first_.keyPem);
  // Each signature is compared with the one just before it, so every change has to show by itself.
  std::string added = server::fileSignature(sources);
  EXPECT_NE(renamed, added);
  // Rewritten in place: the size or the time.
  writeFile(dir_ / "c.key", first_.keyPem + "\n");
  // The added newline makes the file longer, so the change shows even if both writes get the same
  // time stamp.
  EXPECT_NE(added, server::fileSignature(sources));
}

}  // namespace
}  // namespace vexlin::test
