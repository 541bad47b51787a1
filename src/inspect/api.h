#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "inspect/store.h"
#include "local/exchange.h"

namespace vexlin {

// The inspector's page and JSON API, as one handler of the loopback HTTP server:
//   GET    /                            the page
//   GET    /api/exchanges               summaries, newest first
//   GET    /api/exchanges/ID            one exchange with its bodies
//   POST   /api/exchanges/ID/replay     sends the request again; 202 with the new exchange's id
//   DELETE /api/exchanges               forgets every exchange
//   GET    /api/events                  the store's changes as server-sent events
// Every request must name the inspector's own address in its Host header (so a name that some
// web site points at the loopback address reaches nothing), and every request that changes
// something must carry the page's token in X-Vexlin-Token (so no other site's page can make one).
class InspectorApi {
 public:
  struct Hooks {
    // Starts sending an exchange again; the new exchange's id, or why it cannot be sent.
    std::function<Result<std::uint64_t>(const RecordedExchange&)> replay;
    // A fresh feed of the store's changes for one reader.
    std::function<std::shared_ptr<BodyStream>()> feed;
  };

  // hosts: the Host header values that name the inspector ("127.0.0.1:4040"), compared without
  // regard to case. token: the secret the page sends back.
  InspectorApi(std::shared_ptr<ExchangeStore> store, std::vector<std::string> hosts,
               std::string token, Hooks hooks);

  HttpResponse handle(const HttpRequest& request) const;

 private:
  HttpResponse route(const HttpRequest& request, std::string_view path) const;

  std::shared_ptr<ExchangeStore> store_;
  std::vector<std::string> hosts_;
  std::string token_;
  Hooks hooks_;
};

// The name of the header that carries the page's token.
inline constexpr const char* kTokenHeader = "X-Vexlin-Token";

// A fresh random token: 32 hexadecimal digits.
std::string makeInspectorToken();

}  // namespace vexlin
