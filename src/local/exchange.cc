/*
 * Finds and sets headers without regard to case, closes a response's file descriptor, and lets
 * callers walk a body the same way whether its pieces are stored or made on demand.
 */
#include "local/exchange.h"

#include <unistd.h>

#include <algorithm>

#include "base/text.h"

namespace vexlin {
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Replaces the first match in place, keeping its position and the spelling of its name.
void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoringCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::size_t HttpResponse::pieceCount() const { return pieces ? pieces->count() : body.size(); }

// The index must be below pieceCount(); reusing scratch overwrites the piece made before.
const BodyPiece& HttpResponse::pieceAt(std::size_t index, BodyPiece& scratch) const {
  if (!pieces) return body[index];
  scratch = pieces->at(index);
  return scratch;
}

std::int64_t HttpResponse::bodyLength() const {
  std::int64_t total = 0;
  BodyPiece scratch;
  for (std::size_t i = 0; i < pieceCount(); ++i) {
    const BodyPiece& piece = pieceAt(i, scratch);
    total += static_cast<std::int64_t>(piece.bytes.size()) + piece.fileLength;
  }
  return total;
}

}  // namespace vexlin
