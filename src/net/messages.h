#pragma once

// What the client and the server say to each other besides bytes: the paths of the two kinds
// of WebSocket, the open request the client sends on its control connection and the messages
// the server answers with. Both programs read and write them here.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlin {

// Paths on the tunnel server.
inline constexpr std::string_view kControlPath = "/_control";
inline constexpr std::string_view kDataPathPrefix = "/_data/";

// The path of a stream's data connection.
std::string dataPath(std::string_view id);

// The stream id of a data path; empty when the path is not one.
std::string_view streamIdOf(std::string_view path);

// What a control connection asks for: a tunnel of a type, under a name (empty: the server makes
// one up), labelled with an endpoint.
struct OpenRequest {
  std::string type;  // "http", "tcp" or "udp"
  std::string name;
  std::string endpoint;
};

// An endpoint names a dashboard endpoint and labels the tunnel's metrics: short text.
inline constexpr std::size_t kMaxEndpoint = 100;

// The text of the open request: members in key order, no white space, one line feed at the end.
std::string openRequestText(const OpenRequest& request);

// Reads {"endpoint":..,"name":..,"op":"open","type":..}. Every member present must be a string;
// "op" must be "open"; "name" and "endpoint" may be left out. A refusal is an error that closes
// the control connection: 4000 "malformed open request: ..." or 4001 "type must be http, tcp or
// udp".
Result<OpenRequest> parseOpenRequest(std::string_view text);

// One message from the server on the control connection; every field is empty unless the
// message carries it.
struct Message {
  std::string Op;       // "ready", "stream" or "error"; anything else is ignored
  std::string ID;       // with "stream": names the data connection /_data/<ID>
  std::string URL;      // with "ready": the public address
  std::string Error;    // with "error": the server's message text
  std::string Preface;  // with "stream": padded standard Base64 of bytes for the local target
};

// The server's messages as it writes them. `preface` is Base64 already; empty: none.
std::string readyMessage(std::string_view url);
std::string streamMessage(std::string_view id, std::string_view preface);
// The bytes of a stream message besides its preface, for an id of up to 32 bytes.
inline constexpr std::size_t kStreamMessageFrame = 64;

// Decodes the first JSON value of one server message into a fresh Message. Member names match
// without regard to case (an exact match wins), null and unknown members are skipped, and
// anything after the first value is ignored. A message with no value fails with
// "unexpected EOF"; malformed JSON, a top level other than an object or null, and a member of
// the wrong type fail with the JSON reader's text.
Result<Message> decodeMessage(std::string_view text);

}  // namespace vexlin
