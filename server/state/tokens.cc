/*
 * Turns token lists into a table of SHA-256 digests and answers which account a presented token
 * belongs to. A table is filled once, by parse from text or by fromState from stored rows, and is
 * only read afterwards. authorize cuts a header down to its token and hands it to find, which
 * parse also uses to refuse duplicates.
 */
#include "state/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/text.h"

namespace vexlin::server {

TokenTable TokenTable::fromState(const std::vector<StoredToken>& tokens) {
  TokenTable table;
  for (const StoredToken& t : tokens) {
    if (t.revoked == 0)
      table.entries_.push_back(Entry{t.digest, Account{t.accountId, t.email, t.id}});
  }
  return table;
}

std::vector<FileToken> TokenTable::fileTokens() const {
  std::vector<FileToken> out;
  for (const Entry& e : entries_) out.push_back(FileToken{e.digest, e.account.email});
  return out;
}

Result<TokenTable> TokenTable::parse(std::string_view text, std::string_view source) {
  TokenTable table;
  std::size_t entryNumber = 0;
  while (!text.empty()) {
    std::size_t end = text.find_first_of(";\n");
    std::string_view entry = trimSpace(text.substr(0, end));
    // Without a separator the rest is the last entry and text becomes empty, which ends the loop;
    // npos + 1 would wrap to 0 and read the same text again.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment entries count too, so a faulty line below one comment line is reported as
    // entry 2.
    ++entryNumber;
    if (entry.empty() || entry.front() == '#') continue;
    std::size_t gap = entry.find_first_of(" \t");
    if (gap == std::string_view::npos) {
      return fail(std::string(source) + ": entry " + std::to_string(entryNumber) +
                  ": expected a token, a space and an e-mail address");
    }
    std::string_view token = entry.substr(0, gap);
    std::string_view email = trimSpace(entry.substr(gap));
    if (email.find_first_of(" \t") != std::string_view::npos) {
      return fail(std::string(source) + ": entry " + std::to_string(entryNumber) +
                  ": expected a token, a space and an e-mail address");
    }
    if (table.find(token)) {
      return fail(std::string(source) + ": entry " + std::to_string(entryNumber) +
                  ": the same token is listed twice");
    }
    // Ids count entries from 1, not addresses: two tokens of one e-mail get account ids 1 and 2
    // here, while fromState gives both the stored account id.
    auto id = static_cast<std::int64_t>(table.entries_.size() + 1);
    table.entries_.push_back(Entry{tokenDigest(token), Account{id, std::string(email), id}});
  }
  if (table.entries_.empty()) return fail(std::string(source) + ": no tokens");
  return table;
}

std::optional<Account> TokenTable::find(std::string_view token) const {
  Digest presented = tokenDigest(token);
  // Every entry is compared, whatever matched before, so the time taken says nothing.
  std::size_t found = entries_.size();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    bool same = CRYPTO_memcmp(presented.data(), entries_[i].digest.data(), presented.size()) == 0;
    found = same ? i : found;
  }
  // The size is one past the last index, so it stands for no match, also in an empty table.
  if (found == entries_.size()) return std::nullopt;
  return entries_[found].account;
}

std::optional<Account> TokenTable::authorize(std::string_view header) const {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() ||
      !equalsIgnoringCase(header.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view token = trimSpace(header.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return find(token);
}

}  // namespace vexlin::server
