#pragma once

// The one message a client sends on its control connection: which tunnel it wants.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace vexlin::server {

struct OpenRequest {
  std::string type;  // "http", "tcp" or "udp"
  std::string name;  // may be empty: the server makes one up
  std::string endpoint;
};

// Why a control connection is turned away: the close code (4000 to 4003, which end the client's
// session for good) and the text the user reads.
struct Refusal {
  int code = 0;
  std::string text;
};

// A close frame's reason holds at most 123 bytes; every reason the server sends is written to fit
// whole rather than cut.
inline constexpr std::size_t kMaxCloseReason = 123;

inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseRevoked = 1008;   // policy violation: the token was revoked
inline constexpr int kCloseTryAgain = 1013;  // the state file took no write: the client retries
inline constexpr int kCloseMalformed = 4000;
inline constexpr int kCloseBadType = 4001;
inline constexpr int kCloseName = 4002;
inline constexpr int kCloseNoPort = 4003;

// The refusal's text when it fits a close frame; otherwise a short sentence for its code, so a
// reason is never cut mid-word.
std::string closeReason(const Refusal& refusal);

// "name "NAME" REST" when the name is printable ASCII and the sentence fits a close frame, else
// "name REST": a client's name can be any length and any bytes, a reason must stay short UTF-8.
std::string nameSentence(std::string_view name, std::string_view rest);

// An endpoint names a dashboard endpoint and labels the tunnel's metrics: short text.
inline constexpr std::size_t kMaxEndpoint = 100;

// Reads {"endpoint":..,"name":..,"op":"open","type":..}. Every member present must be a string;
// "op" must be "open"; "name" and "endpoint" may be left out.
std::expected<OpenRequest, Refusal> parseOpenRequest(std::string_view text);

}  // namespace vexlin::server
