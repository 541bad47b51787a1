#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inspect/exchange_record.h"

namespace vexlin {

// An exchange without its bodies, as the list and the event feed show it: id, stream, time
// (milliseconds since the epoch), method, path, status, reason, state, durationUs, sizes and
// whether they were cut, replayOf, error, tunnel (its name, empty when it has none), target.
std::string exchangeSummaryJson(const RecordedExchange& exchange);

// The summary with "request" and "response" objects: headers as [name, value] pairs in order,
// the body as "body" when it is UTF-8 text, else as "bodyBase64", its whole "size", "cut" and
// "chunked".
std::string exchangeDetailJson(const RecordedExchange& exchange);

// A JSON array of summaries, in the order given.
std::string exchangeListJson(const std::vector<std::shared_ptr<const RecordedExchange>>& list);

// True when bytes read as text: valid UTF-8 without NUL (a body cut inside its last character
// still counts). textLength is then the length of the whole characters.
bool isText(const std::string& bytes, bool cut, std::size_t* textLength);

}  // namespace vexlin
