#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlin {

// Reads the service's account reply as it arrives: the first JSON value of the body, from which
// the "email" member (any letter case; an exact match wins) gives the account's address.
class AccountReplyReader {
 public:
  AccountReplyReader();

  // Takes the next piece of the body. Returns false once nothing more is wanted: the first value
  // is complete (what follows it is ignored) or the text is not JSON.
  bool write(std::string_view data);

  // Ends the body: the address (empty for a null value or a null or missing member), or the JSON
  // reader's error ("EOF" for a body without any value).
  Result<std::string> finish();

 private:
  std::string body_;
  std::size_t nextTry_ = 0;  // body size at which to look for a complete value again
  std::optional<boost::json::value> value_;
  std::string error_;
  bool sawText_ = false;  // anything but white space arrived
};

}  // namespace vexlin
