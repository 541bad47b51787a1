#pragma once

// Debian's headless Chromium, driven over its DevTools pipe (commands on descriptor 3, answers and
// events on descriptor 4, each message ended by a NUL byte): open a page, wait for an event, run
// a script (awaiting its promise), take a screenshot. Every wait ends at its answer or event;
// the safety limit only keeps a broken test from hanging the run.

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "support/subprocess.h"

namespace vexlin::test {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class Chromium {
 public:
  Chromium();
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Opens url in a new page and waits for its load event.
  void open(const std::string& url);
  // The value of a script's completion (a promise is awaited), as a string.
  std::string evaluate(const std::string& script);
  // A PNG of the page as shown.
  std::string screenshot();

  // From now on, holds the answers to the page's requests whose URL matches urlPattern (such as
  // "*/api/exchanges") once their heads have come, until they are released.
  void holdAnswers(const std::string& urlPattern);
  // Waits until an answer is held; its id for release.
  std::string nextHeldAnswer();
  // Lets a held answer go on to the page, and holds no more.
  void release(const std::string& id);
  // Waits until the page has received a server-sent event whose data contains text.
  void waitServerSentEvent(const std::string& text);

 private:
  boost::json::object call(const std::string& method, boost::json::object params,
                           bool inPage = true);
  boost::json::object next();  // the next message from the browser
  // The parameters of the first event named method (for which wanted holds, if given); other
  // events that come meanwhile are kept for later waits.
  boost::json::object waitEvent(
      const std::string& method,
      const std::function<bool(const boost::json::object&)>& wanted = nullptr);

  TempDir profile_;
  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  std::string pending_;
  std::deque<boost::json::object> events_;
  std::string session_;
  std::string waitingFor_;  // for the message when no answer comes
  std::int64_t lastId_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace vexlin::test
