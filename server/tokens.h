#pragma once

// The accounts the server knows: each access token belongs to one e-mail address. Only SHA-256
// digests of the tokens are kept, and a presented token is compared with every one of them in
// constant time, so neither timing nor a memory dump gives a token away.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexlin::server {

// Who a token belongs to. Two tokens are two accounts, even with the same e-mail address.
struct Account {
  std::size_t id = 0;
  std::string email;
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

  std::size_t size() const { return entries_.size(); }

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view token);
  struct Entry {
    Digest digest;
    std::string email;
  };
  std::vector<Entry> entries_;
};

}  // namespace vexlin::server
