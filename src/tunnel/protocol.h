#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace vexlin {

// One message from the server on the control connection; every field is empty unless the
// message carries it.
struct Message {
  std::string Op;       // "ready", "stream" or "error"; anything else is ignored
  std::string ID;       // with "stream": names the data connection /_data/<ID>
  std::string URL;      // with "ready": the public address
  std::string Error;    // with "error": the server's message text
  std::string Preface;  // with "stream": padded standard Base64 of bytes for the local target
};

// Paths on the tunnel server.
inline constexpr std::string_view kControlPath = "/_control";
inline constexpr std::string_view kDataPathPrefix = "/_data/";

// The WebSocket URL of path on the server at base (an http or https URL that validation has
// accepted): https becomes wss, any other scheme ws; host, port and the rest stay as they are.
// Every path byte other than a letter, a digit or one of - _ . ~ $ & + , / : ; = @ is written
// as %XX (upper-case hex), so a stream ID goes into the data path with no other change.
std::string wsURL(std::string_view base, std::string_view path);

// The path of a stream's data connection.
std::string dataPath(std::string_view id);

// The text of the open request that announces a tunnel: members in key order, no white space,
// one line feed at the end. The target never leaves the client.
std::string openRequest(const Tunnel& tunnel);

// Decodes the first JSON value of one server message into a fresh Message. Member names match
// without regard to case (an exact match wins), null and unknown members are skipped, and
// anything after the first value is ignored. A message with no value fails with
// "unexpected EOF"; malformed JSON, a top level other than an object or null, and a member of
// the wrong type fail with the JSON reader's text.
Result<Message> decodeMessage(std::string_view text);

}  // namespace vexlin
