/*
 * Starts a headless browser as a child process and trades JSON messages with it over two pipes.
 * call() writes a command and reads until the answer with its id comes; events that arrive
 * meanwhile go into events_. waitEvent() searches that queue before it reads on, so an event that
 * came early is still found. Both read through next(), under one deadline set at construction for
 * the browser's whole life. Answers are matched to the latest id alone, so calls must be made one
 * at a time.
 */
#include "chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "base/base64.h"

namespace vexlin::test {
namespace {

namespace json = boost::json;

constexpr auto kSafetyLimit = std::chrono::seconds(60);

}  // namespace

Chromium::Chromium() : deadline_(std::chrono::steady_clock::now() + kSafetyLimit) {
  int toBrowser[2];
  int fromBrowser[2];
  // O_CLOEXEC drops these descriptors at exec. Otherwise the browser would itself hold a write end
  // of its command pipe and not see it end when the destructor closes commands_. The copies made
  // by dup2 in the child lack the flag and stay open.
  if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-dev-shm-usage",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_.path(),
                                   "--window-size=1280,720",
                                   "about:blank"};
  pid_ = ::fork();
  if (pid_ == 0) {
    // Descriptors 3 and 4 are the pipe's ends; moved out of the way first, in case the pipes
    // themselves got 3 or 4.
    int in = ::fcntl(toBrowser[0], F_DUPFD, 10);
    int out = ::fcntl(fromBrowser[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    // Opened after 3 and 4 are in place, so that it cannot be given either number.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(kChromium, argv.data());
    ::_exit(127);
  }
  ::close(toBrowser[0]);
  ::close(fromBrowser[1]);
  // With the child's ends closed on this side, read() reports the end of the stream once the
  // browser is gone, rather than waiting for the deadline.
  commands_ = toBrowser[1];
  answers_ = fromBrowser[0];
  json::object params;
  params["url"] = "about:blank";
  std::string target(call("Target.createTarget", params, false).at("targetId").as_string());
  json::object attach;
  attach["targetId"] = target;
  // Flat mode: the page's messages share this pipe and are told apart by a sessionId member, which
  // call() adds.
  attach["flatten"] = true;
  session_ = std::string(call("Target.attachToTarget", attach, false).at("sessionId").as_string());
  // open() waits for an event of this domain, which is reported only once the domain is enabled.
  call("Page.enable", {});
  call("Network.enable", {});  // for the server-sent events the page receives
}

Chromium::~Chromium() {
  if (commands_ >= 0) ::close(commands_);  // the browser ends when its pipe closes
  if (answers_ >= 0) ::close(answers_);
  // The check matters, as kill with -1 would signal every process it may. profile_ is destroyed
  // after this body, when the browser has been reaped.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

json::object Chromium::next() {
  for (;;) {
    // One read can bring half a message or several. Whole ones are handed out first, without a
    // look at the clock, and the rest stays in pending_.
    auto end = pending_.find('\0');
    if (end != std::string::npos) {
      std::string message = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return json::parse(message).as_object();
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    pollfd fd{answers_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("no answer from the browser in time to " + waitingFor_);
    }
    char chunk[65536];
    ssize_t n = ::read(answers_, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("the browser went away");
    pending_.append(chunk, n);
  }
}

json::object Chromium::call(const std::string& method, json::object params, bool inPage) {
  json::object command;
  command["id"] = ++lastId_;
  command["method"] = method;
  command["params"] = std::move(params);
  if (inPage) command["sessionId"] = session_;
  waitingFor_ = method + " " + json::serialize(command["params"]).substr(0, 200);
  std::string text = json::serialize(command);
  text.push_back('\0');
  // A pipe may take only part of a long command, so the rest is sent in further writes.
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(commands_, text.data() + sent, text.size() - sent);
    if (n <= 0) throw std::runtime_error("cannot write to the browser");
    sent += n;
  }
  for (;;) {
    json::object message = next();
    if (!message.contains("id")) {
      events_.push_back(std::move(message));
      continue;
    }
    if (message.at("id").as_int64() != lastId_) continue;
    if (message.contains("error")) {
      throw std::runtime_error(method + ": " + json::serialize(message.at("error")));
    }
    return message.at("result").as_object();
  }
}

json::object Chromium::waitEvent(const std::string& method,
                                 const std::function<bool(const json::object&)>& wanted) {
  waitingFor_ = "the event " + method;
  auto matches = [&](const json::object& event) {
    return event.contains("method") && event.at("method").as_string() == method &&
           (!wanted || wanted(event.at("params").as_object()));
  };
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (matches(*it)) {
      json::object params = it->at("params").as_object();
      // Taken out, so that the next wait for this event finds a later one. The parameters are
      // copied first because erase invalidates the iterator.
      events_.erase(it);
      return params;
    }
  }
  for (;;) {
    json::object event = next();
    if (matches(event)) return event.at("params").as_object();
    events_.push_back(std::move(event));
  }
}

void Chromium::open(const std::string& url) {
  // An old load event would end the wait below too soon. The queue is emptied before the
  // navigation, so that events of the new page, such as a held answer, are kept.
  events_.clear();
  json::object params;
  params["url"] = url;
  call("Page.navigate", params);
  waitEvent("Page.loadEventFired");
}

std::string Chromium::evaluate(const std::string& script) {
  json::object params;
  params["expression"] = script;
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  json::object result = call("Runtime.evaluate", params);
  if (result.contains("exceptionDetails")) {
    throw std::runtime_error("script failed: " + json::serialize(result.at("exceptionDetails")));
  }
  const auto& completion = result.at("result").as_object();
  if (!completion.contains("value")) return "";  // undefined
  const auto& value = completion.at("value");
  // A string comes back bare, anything else as JSON: the string a gives a, the boolean true gives
  // true.
  return value.is_string() ? std::string(value.as_string()) : json::serialize(value);
}

void Chromium::holdAnswers(const std::string& urlPattern) {
  json::object pattern;
  pattern["urlPattern"] = urlPattern;
  pattern["requestStage"] = "Response";
  json::object params;
  params["patterns"] = json::array{pattern};
  call("Fetch.enable", params);
}

std::string Chromium::nextHeldAnswer() {
  return std::string(waitEvent("Fetch.requestPaused").at("requestId").as_string());
}

void Chromium::release(const std::string& id) {
  json::object params;
  params["requestId"] = id;
  call("Fetch.continueResponse", params);
  call("Fetch.disable", {});
}

// The text is sought anywhere in the data, so it must be exact enough: "id":2 would also match
// "id":20, but with a comma after the 2 it does not.
void Chromium::waitServerSentEvent(const std::string& text) {
  waitEvent("Network.eventSourceMessageReceived", [&](const json::object& params) {
    return params.at("data").as_string().find(text) != json::string::npos;
  });
}

std::string Chromium::screenshot() {
  json::object params;
  params["format"] = "png";
  json::object result = call("Page.captureScreenshot", params);
  auto png = base64Decode(std::string(result.at("data").as_string()));
  if (!png) throw std::runtime_error("a screenshot that is not Base64");
  return *png;
}

}  // namespace vexlin::test
