/*
 * Decides whether an http visitor's Authorization value is good under a name's policy, and
 * remembers values that passed so that later requests skip the crypt(). verify() does the slow
 * check and stores a keyed digest; verifiedBefore() only looks such a digest up, and
 * laterRequestCheck() builds on it for the requests that follow on a connection. The digests
 * belong to one Access object, under its mutex, so a replaced policy starts with none.
 */
#include "state/access.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/text.h"

namespace vexlin::server {
namespace {

// Distinct good values remembered at most; then the memory starts again.
constexpr std::size_t kMaxVerified = 1024;

// What crypt_rn needs, zeroed before and after: it holds the password's hash.
struct CryptArea {
  crypt_data data{};
  ~CryptArea() { OPENSSL_cleanse(&data, sizeof data); }
};

}  // namespace

std::function<bool(std::string_view)> laterRequestCheck(std::shared_ptr<AccessCell> cell,
                                                        const boost::asio::ip::address& visitor,
                                                        std::shared_ptr<const Access> provenUnder,
                                                        std::string proven) {
  return [cell = std::move(cell), visitor, provenUnder = std::move(provenUnder),
          proven = std::move(proven)](std::string_view authorization) {
    // One load serves the whole check, so a policy replaced meanwhile cannot mix its addresses
    // with the old one's users.
    std::shared_ptr<const Access> access = cell->get();
    if (!access) return true;
    if (!access->admits(visitor)) return false;
    if (!access->asksForPassword()) return true;
    // Compared by pointer: a new Access, even with an equal policy, fails this test and falls to
    // its own memory of passed values.
    if (access == provenUnder && !proven.empty() && authorization == proven) return true;
    return access->verifiedBefore(authorization);
  };
}

Access::Access(NamePolicy policy) : policy_(std::move(policy)), key_(32, '\0') {
  RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size()));
}

Digest Access::keyed(std::string_view authorization) const {
  // Fetched once: the implicit fetch of EVP_sha256() would cost more than the digest.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  Digest digest{};
  unsigned int length = 0;
  if (!sha256 || !context || EVP_DigestInit_ex(context.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), key_.data(), key_.size()) != 1 ||
      EVP_DigestUpdate(context.get(), authorization.data(), authorization.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
    return Digest{};  // never matches a digest kept: see verify()
  return digest;
}

bool Access::verifiedBefore(std::string_view authorization) const {
  if (authorization.empty()) return false;
  Digest digest = keyed(authorization);
  if (digest == Digest{}) return false;
  std::lock_guard lock(mutex_);
  return verified_.contains(digest);
}

bool Access::verify(std::string_view authorization) const {
  if (policy_.basicAuth.empty()) return false;
  std::string_view value = trimSpace(authorization);
  constexpr std::string_view kScheme = "basic";
  // The <= ensures a byte after the scheme, so index 5 can be read: a bare "Basic" (5 bytes) stops
  // here.
  if (value.size() <= kScheme.size() ||
      !equalsIgnoringCase(value.substr(0, kScheme.size()), kScheme) ||
      (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t'))
    return false;
  std::optional<std::string> decoded = base64Decode(trimSpace(value.substr(kScheme.size())));
  if (!decoded) return false;
  // Split at the first colon, so a password may hold others: "ann:a:b" is user ann, password a:b.
  std::size_t colon = decoded->find(':');
  bool good = false;
  if (colon != std::string::npos) {
    std::string_view user = std::string_view(*decoded).substr(0, colon);
    std::string password = decoded->substr(colon + 1);
    // An unknown user costs a crypt() too, so that the time taken does not tell users apart.
    const BasicAuthUser* entry = &policy_.basicAuth.front();
    bool known = false;
    for (const BasicAuthUser& candidate : policy_.basicAuth) {
      if (candidate.user == user) {
        entry = &candidate;
        known = true;
        break;
      }
    }
    CryptArea area;
    const char* hashed =
        crypt_rn(password.c_str(), entry->hash.c_str(), &area.data, sizeof area.data);
    // crypt_rn gives null on failure, and the sizes must agree before CRYPTO_memcmp reads that
    // many bytes from both.
    good = known && hashed && std::string_view(hashed).size() == entry->hash.size() &&
           CRYPTO_memcmp(hashed, entry->hash.data(), entry->hash.size()) == 0;
    OPENSSL_cleanse(password.data(), password.size());
  }
  OPENSSL_cleanse(decoded->data(), decoded->size());
  if (!good) return false;
  // Digested untrimmed, as verifiedBefore() does; the same password sent with other spacing is a
  // new entry and costs its own crypt().
  Digest digest = keyed(authorization);
  if (digest == Digest{}) return true;  // passed, but cannot be remembered
  std::lock_guard lock(mutex_);
  // With 1024 kept, the next passing value empties the set and is stored alone; the others pay one
  // more crypt().
  if (verified_.size() >= kMaxVerified) verified_.clear();
  verified_.insert(digest);
  return true;
}

}  // namespace vexlin::server
