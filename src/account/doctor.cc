#include "account/doctor.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "account/account_reply.h"
#include "account/redirect_policy.h"
#include "base/log.h"
#include "base/text.h"

namespace vexlin {
namespace {

constexpr int kMaxRedirects = 10;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

// What one request of the exchange (the first one or a redirect) brought back.
struct Reply {
  long status = 0;
  std::string location;
  bool stoppedAtHead = false;  // a final status other than 200: the body is never read
  bool stoppedInBody = false;  // the first JSON value is complete, or the body is not JSON
  AccountReplyReader reader;
};

// libcurl hands over the head one line at a time, the status line of every response included
// (an interim 1xx one too). At the end of a final head other than 200 the transfer stops, so
// that neither a refusal's body nor a redirect's is read.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    reply.status = 0;
    reply.location.clear();
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        reply.status = reply.status * 10 + (line[i] - '0');
    }
  } else if (line.size() >= 9 && equalsIgnoringCase(line.substr(0, 9), "location:")) {
    reply.location = trimSpace(line.substr(9));
  } else if ((line == "\r\n" || line == "\n") && reply.status >= 200 && reply.status != 200) {
    reply.stoppedAtHead = true;
    return 0;
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reply = *static_cast<Reply*>(user);
  if (!reply.reader.write(std::string_view(data, size * count))) {
    reply.stoppedInBody = true;
    return 0;
  }
  return size * count;
}

std::string urlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  CurlText owned(text, curl_free);
  return owned.get();
}

// The absolute form of a redirect's Location, read relative to the URL that answered.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) code = curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return urlPart(url.get(), CURLUPART_URL);
}

Origin originOf(const std::string& address) {
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
  return Origin{urlPart(url.get(), CURLUPART_SCHEME), urlPart(url.get(), CURLUPART_HOST)};
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Status doctor(const Config& config, std::chrono::milliseconds limit) {
  // The check may run on a worker thread that outlives it: OpenSSL's state for this thread is
  // freed when the check ends (the next use makes it again), not left behind at the exit.
  struct OpenSslThreadState {
    ~OpenSslThreadState() { OPENSSL_thread_stop(); }
  } threadState;
  initCurlOnce();
  std::string base = config.Server;
  if (base.ends_with('/')) base.pop_back();
  std::string address = base + "/api/me";

  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error(curl_easy_strerror(CURLE_FAILED_INIT));
  std::string authorization = "Authorization: Bearer " + config.Token;
  HeaderList withToken(curl_slist_append(nullptr, authorization.c_str()), curl_slist_free_all);
  if (!withToken) return Error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  char errorText[CURL_ERROR_SIZE];

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  // Redirects are followed here rather than by libcurl, which would drop the token for a
  // subdomain as well: the token goes to the first request's host and its subdomains only.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);

  // One time limit covers the whole exchange, redirects included.
  auto deadline = std::chrono::steady_clock::now() + limit;
  Origin first = originOf(address);
  for (int redirects = 0;; ++redirects) {
    // Rounded up: the exchange is never given less than its limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    Reply reply;
    errorText[0] = '\0';
    bool sendToken = redirects == 0 || keepsAuthorization(first, originOf(address));
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, sendToken ? withToken.get() : nullptr);
    // libcurl counts whole milliseconds and may give up to one early: one more keeps the
    // exchange from ending before its limit.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()) + 1);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    CURLcode code = curl_easy_perform(handle);
    bool stoppedByUs = code == CURLE_WRITE_ERROR && (reply.stoppedAtHead || reply.stoppedInBody);
    if (code != CURLE_OK && !stoppedByUs) {
      return Error(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
    }
    if (isRedirectStatus(reply.status) && !reply.location.empty()) {
      if (redirects == kMaxRedirects) return Error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      auto next = resolveLocation(address, reply.location);
      if (!next) return next.error();
      address = std::move(*next);
      continue;
    }
    if (reply.status != 200)
      return Error("authentication failed: HTTP " + std::to_string(reply.status));
    auto email = reply.reader.finish();
    if (!email) return email.error();
    writeOut("Connected: " + config.Server + " Account: " + *email + "\n");
    return std::nullopt;
  }
}

}  // namespace vexlin
