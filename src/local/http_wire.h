#pragma once

// The loopback server's HTTP/1.1 on the wire, free of sockets: which request lines and targets it
// takes, and the bytes of the head of an answer.

#include <string>
#include <string_view>

#include "local/exchange.h"

namespace vexlin {

// The request targets the server hands to handlers: a path (origin form) or an absolute URL,
// with valid percent escapes in the path. Anything else is a malformed request.
bool acceptableTarget(std::string_view target);

// True when the request line at the start of data ends in a version of the form
// HTTP/digit.digit: the version is then only one the server does not speak.
bool wellFormedVersion(std::string_view data);

// The answer to a request the server refuses before any handler sees it; the connection ends.
std::string refusal(unsigned status);

// Whether a response with this status carries a body.
bool bodyAllowed(unsigned status);

// How the head of an answer is completed.
struct HeadOptions {
  unsigned version = 11;        // of the request: 10 or 11
  bool keepAlive = true;        // the connection stays open after the answer
  std::string_view sniffStart;  // the body's first bytes, for a Content-Type the handler left out
};

// The status line and headers of response, ending in the empty line: Date, Content-Length (not
// for a streamed body, which ends with the connection), Connection and a sniffed Content-Type
// added where the handler set none.
std::string responseHead(const HttpResponse& response, const HeadOptions& options);

// Whether responseHead needs the body's first bytes to name a Content-Type.
bool needsSniffing(const HttpResponse& response);

}  // namespace vexlin
