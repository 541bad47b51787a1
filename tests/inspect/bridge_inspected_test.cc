// The inspector on the real relay path: streams of an http tunnel through the stream bridge, a
// fake tunnel server playing the visitor and a real loopback service, recorded as exchanges
// while every byte reaches its side unchanged.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/base64.h"
#include "inspect/recorder.h"
#include "tunnel/bridge_fixture.h"

namespace vexlin::test {
namespace {

// Records every stream of every tunnel into one store.
class RecordingInspector : public StreamInspector {
 public:
  // Each stream gets its own recorder, while all of them write to the one store that the test
  // reads afterwards.
  std::unique_ptr<StreamObserver> observe(const Tunnel& tunnel) override {
    return std::make_unique<StreamRecorder>(store, tunnel);
  }
  std::shared_ptr<ExchangeStore> store = std::make_shared<ExchangeStore>();
};

// Gives the digest in base64, so that a mismatch between two large bodies prints 44 characters
// each instead of megabytes.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return base64Encode({reinterpret_cast<const char*>(digest), size});
}

// Adds the choice between the plain and the inspected bridge to the base fixture, so the same
// traffic can be sent through either.
class InspectedBridgeTest : public BridgeTest {
 protected:
  // Starts the bridge for one stream of an http tunnel, with the inspector or without.
  std::future<void> start(const std::string& target, bool inspected, std::string preface = "") {
    Tunnel tunnel{"http", target, "", ""};
    // The preface is the part of the visitor's bytes that travels inside the opening message. It
    // is base64 there, and the service must receive it ahead of everything sent later.
    Message message{"stream", "s1", "", "", base64Encode(preface)};
    if (!inspected)
      return loop_.start(bridge(scope_, config(), std::move(tunnel), std::move(message)));
    return loop_.start(
        bridgeInspected(scope_, config(), std::move(tunnel), std::move(message), inspector_));
  }

  // Reads from the data connection until n bytes have come.
  static std::string readFromClient(FakePeer& data, std::size_t n) {
    std::string got;
    while (got.size() < n) {
      auto message = data.readMessage();
      // A connection that ends early gives a short result, which fails the caller's comparison
      // instead of waiting for bytes that will not come.
      if (!message) break;
      got += message->data;
    }
    return got;
  }

  // Exchanges in the order they were recorded.
  std::vector<std::shared_ptr<const RecordedExchange>> recorded() {
    std::vector<std::shared_ptr<const RecordedExchange>> list;
    // The store is read through loop_, where the bridge that fills it runs, and not directly from
    // the test's thread.
    loop_.call([&] { list = inspector_->store->newestFirst(); });
    // The store lists the newest first; reading it backwards gives the order of recording.
    return {list.rbegin(), list.rend()};
  }

  std::shared_ptr<RecordingInspector> inspector_ = std::make_shared<RecordingInspector>();
};

TEST_F(InspectedBridgeTest, RecordsWhatRealStreamsCarry) {
  // One exchange of bytes: the visitor's message is sent, and once it has fully arrived the
  // service answers.
  struct Round {
    std::string fromVisitor;  // one message
    std::string fromService;
  };
  struct Case {
    const char* name;
    std::string preface;
    std::vector<Round> rounds;
    // The parts are joined with single spaces, so an empty one leaves two in a row: "GET /one 200
    // complete  one" has no request body. A stream that is not HTTP has neither method nor path
    // and status 0, so its line starts with two spaces.
    std::vector<std::string> expected;  // "METHOD path status state request-body response-body"
  } cases[] = {
      {"keep-alive",
       "GET /one HTTP/1.1\r\nHost: a\r\n",
       {{"\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"},
        {"POST /two HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}},
       {"GET /one 200 complete  one", "POST /two 201 complete hi "}},
      {"pipelined",
       "",
       {{"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nAHTTP/1.1 404 Not Found\r\nContent-Length: 1"
         "\r\n\r\nB"}},
       {"GET /a 200 complete  A", "GET /b 404 complete  B"}},
      {"chunked",
       "",
       {{"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndone\r\n0\r\n\r\n"}},
       {"PUT /c 200 complete ab done"}},
      {"upgraded",
       "",
       {{"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
        {"\x81\x81\x00\x00\x00\x00x", "\x81\x01y"}},
       {"GET /ws 101 upgraded  "}},
      {"not HTTP",
       "",
       {{"SSH-2.0-client\r\n\r\n", "SSH-2.0-server\r\n"}},
       {"  0 not HTTP SSH-2.0-client\r\n\r\n "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new store must be in place before start(), which hands the inspector to the bridge;
    // recorded() then shows this case alone.
    inspector_ = std::make_shared<RecordingInspector>();
    TcpTarget& service = tcpTarget();
    auto bridged = start(std::to_string(service.port()), true, c.preface);
    auto data = server_.nextData();
    ASSERT_TRUE(data);
    auto peer = accept(service);
    // In the keep-alive case the preface stops before the blank line, and the first message brings
    // it. The service must see both joined, and the recorder must still find one request.
    std::string toService = c.preface;
    for (const auto& round : c.rounds) {
      ASSERT_TRUE(data->sendBinary(round.fromVisitor));
      toService += round.fromVisitor;
      EXPECT_EQ(toService, on(peer->readExactly(toService.size())));
      // The preface is expected once; later rounds wait for their own bytes only.
      toService.clear();
      // Sent only after the request has been read, so the order of the two directions is the same
      // on each run.
      on(peer->write(round.fromService));
      EXPECT_EQ(round.fromService, readFromClient(*data, round.fromService.size()));
    }
    // The service's close ends the stream. The test then waits for the data connection to end and
    // the bridge to finish, and only after that reads the records, when nothing more can be added.
    loop_.call([&] { peer->close(); });
    data->waitEnd();
    finish(std::move(bridged));
    std::vector<std::string> got;
    for (const auto& x : recorded()) {
      got.push_back(x->method + " " + x->path + " " + std::to_string(x->status) + " " +
                    stateName(x->state) + " " + x->request.body.bytes + " " +
                    x->response.body.bytes);
      // The record names the target as the tunnel was given it, here just a port.
      EXPECT_EQ(std::to_string(service.port()), x->target);
    }
    EXPECT_EQ(c.expected, got);
  }
}

// The inspector changes nothing on the wire, and a tunnel that is not http is not looked at.
TEST_F(InspectedBridgeTest, LargeBodiesArriveIdenticalWithAndWithoutTheInspector) {
  std::string upload(8 << 20, '\0');
  std::string download(8 << 20, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i) {
    // The product alone would repeat every 256 bytes. The slowly growing quotient shifts the
    // pattern, so misplaced blocks change the digest; the download uses other factors, so the two
    // directions cannot be mistaken for each other.
    upload[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    download[i] = static_cast<char>((i * 197 + i / 8191 + 7) & 0xff);
  }
  const std::string request =
      "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" +
      upload;
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) + "\r\n\r\n" +
      download;
  for (bool inspected : {false, true}) {
    SCOPED_TRACE(inspected ? "inspected" : "not inspected");
    inspector_ = std::make_shared<RecordingInspector>();
    TcpTarget& service = tcpTarget();
    auto bridged = start(std::to_string(service.port()), inspected);
    auto data = server_.nextData();
    ASSERT_TRUE(data);
    auto peer = accept(service);
    // Both sides read while the other writes: neither fits in the sockets' buffers.
    auto received = loop_.start(peer->readExactly(request.size()));
    // The 8 MiB and their header go out as 84 messages, the last one shorter because substr stops
    // at the end. The borders fall anywhere in the body, and the bridge must not depend on them.
    for (std::size_t at = 0; at < request.size(); at += 100000) {
      ASSERT_TRUE(data->sendBinary(std::string_view(request).substr(at, 100000)));
    }
    EXPECT_EQ(sha256(request), sha256(get(std::move(received))));
    auto sent = loop_.start(peer->write(response));
    EXPECT_EQ(sha256(response), sha256(readFromClient(*data, response.size())));
    // Asked only after the response has been read, since the write may not finish before someone
    // takes the bytes.
    EXPECT_TRUE(get(std::move(sent)));
    loop_.call([&] { peer->close(); });
    data->waitEnd();
    finish(std::move(bridged));
    auto list = recorded();
    // Without the inspector the store must stay empty, which shows that the first run really
    // measured the plain path.
    ASSERT_EQ(inspected ? 1u : 0u, list.size());
    if (inspected) {
      EXPECT_EQ(RecordedExchange::State::complete, list[0]->state);
      // `size` counts all the bytes that passed, while `bytes` keeps only the first kKeptBodyBytes
      // of them; `cut` tells that the two differ.
      EXPECT_EQ(upload.size(), list[0]->request.body.size);
      EXPECT_EQ(upload.substr(0, kKeptBodyBytes), list[0]->request.body.bytes);
      EXPECT_TRUE(list[0]->response.body.cut);
      EXPECT_EQ(download.substr(0, kKeptBodyBytes), list[0]->response.body.bytes);
    }
  }
}

}  // namespace
}  // namespace vexlin::test
