#pragma once

// HTTP dates and the preconditions of a static representation that has a modification time
// but no entity tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/exchange.h"

namespace vexlin {

// A modification time in whole seconds since the Unix epoch; nothing when unknown, that is the
// zero time or the epoch itself, which are never sent.
using ModTime = std::optional<std::int64_t>;

// The IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);

// Seconds since the epoch of an HTTP date in any of its three forms (IMF-fixdate, the obsolete
// RFC 850 form and the asctime form); nothing when the text is none of them.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

enum class Precondition {
  kProceed,      // answer the request
  kNotModified,  // 304
  kFailed,       // 412
};

struct PreconditionResult {
  Precondition outcome = Precondition::kProceed;
  bool honourRange = false;  // whether a Range header is to be applied
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and If-Range in the
// order HTTP prescribes. Only "*" matches an entity-tag list; If-Range holds only as a date equal
// to the modification time.
PreconditionResult evaluatePreconditions(const HttpRequest& request, ModTime modified);

// Whether a GET or HEAD request's If-Modified-Since finds the resource not modified since.
bool notModifiedSince(const HttpRequest& request, ModTime modified);

}  // namespace vexlin
