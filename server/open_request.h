#pragma once

// The one message a client sends on its control connection: which tunnel it wants.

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

inline constexpr int kCloseMalformed = 4000;
inline constexpr int kCloseBadType = 4001;
inline constexpr int kCloseName = 4002;
inline constexpr int kCloseNoPort = 4003;

// Reads {"endpoint":..,"name":..,"op":"open","type":..}. Every member present must be a string;
// "op" must be "open"; "name" and "endpoint" may be left out.
std::expected<OpenRequest, Refusal> parseOpenRequest(std::string_view text);

}  // namespace vexlin::server
