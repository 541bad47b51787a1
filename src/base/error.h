#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexlin {

// A received WebSocket close frame: its code and text.
struct CloseInfo {
  int code = 0;
  std::string text;
};

// An HTTP answer that refused a request (a WebSocket upgrade): status, headers in the order
// received, and at most the first 1024 bytes of the body.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// An error is a value: one human-readable message, and where a caller needs it, more.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Set when the error is a received close frame.
  const std::optional<CloseInfo>& close() const { return close_; }
  Error& withClose(CloseInfo close) {
    close_ = std::move(close);
    return *this;
  }

  // Set when the server answered an upgrade request and refused it.
  const std::shared_ptr<const HttpAnswer>& answer() const { return answer_; }
  Error& withAnswer(HttpAnswer answer) {
    answer_ = std::make_shared<const HttpAnswer>(std::move(answer));
    return *this;
  }

 private:
  std::string message_;
  std::optional<CloseInfo> close_;
  std::shared_ptr<const HttpAnswer> answer_;
};

// The result of an operation that returns nothing on success.
using Status = std::optional<Error>;

// The result of an operation that returns a value on success.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace vexlin
