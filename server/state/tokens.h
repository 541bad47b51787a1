#pragma once

// The accounts the server knows: each access token belongs to one e-mail address. Only SHA-256
// digests of the tokens are kept, and a presented token is compared with every one of them in
// constant time, so neither timing nor a memory dump gives a token away.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/state.h"

namespace vexlin::server {

// Who a token belongs to. An account is an e-mail address; it may hold several tokens.
struct Account {
  std::int64_t id = 0;
  std::string email;
  std::int64_t tokenId = 0;  // which of the account's tokens was presented
};

class TokenTable {
 public:
  // Reads "TOKEN EMAIL" entries, one per line or separated by ';'. Blank entries and entries
  // starting with '#' are skipped. `source` names the text in error messages; a token never
  // appears in one.
  static Result<TokenTable> parse(std::string_view text, std::string_view source);

  // The account of a token, or nothing for an unknown one.
  std::optional<Account> find(std::string_view token) const;

  // The account named by an Authorization header value "Bearer TOKEN", or nothing.
  std::optional<Account> authorize(std::string_view header) const;

  // The valid tokens of the state file.
  static TokenTable fromState(const std::vector<StoredToken>& tokens);

  std::size_t size() const { return entries_.size(); }

  // The entries as the state file imports them.
  std::vector<FileToken> fileTokens() const;

 private:
  struct Entry {
    Digest digest;
    Account account;
  };
  std::vector<Entry> entries_;
};

}  // namespace vexlin::server
