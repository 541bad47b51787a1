/*
 * Tests static file serving against a real directory tree that the fixture creates for each test
 * and removes afterwards. Most tests write files below the root, call serveStatic directly through
 * get() and compare status, headers and the body that bodyOf puts together, so no socket is
 * involved. The tests near the end run the variant meant for the event loop inside an io_context
 * and require either the same answer as serveStatic or no answer at all. File times are set
 * explicitly wherever a test depends on an exact date.
 */
#include "local/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/asio.h"
#include "local/conditional.h"
#include "local/listing.h"

namespace vexlin {
namespace {

namespace fs = std::filesystem;

// Takes the first header whose name matches exactly, case included. An absent header gives
// nullopt, which stays distinct from an empty value. The value is copied, so it may be taken from
// a temporary response.
std::optional<std::string> headerOf(const HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The bytes the server would send: literal pieces and the file ranges they name.
std::string bodyOf(const HttpResponse& response) {
  std::string body;
  // Declared outside the loop and passed to each pieceAt call, so a reference into it stays valid
  // while the piece is being read.
  BodyPiece scratch;
  for (std::size_t i = 0; i < response.pieceCount(); ++i) {
    const BodyPiece& piece = response.pieceAt(i, scratch);
    // A piece can carry literal bytes and a file range at once. The literal bytes come first,
    // which puts a multipart header before its content.
    body += piece.bytes;
    if (piece.fileLength > 0) {
      EXPECT_TRUE(response.file) << "a file range without a file";
      if (!response.file) continue;
      std::string chunk(static_cast<std::size_t>(piece.fileLength), '\0');
      // pread takes an explicit offset and leaves the descriptor's position alone, so ranges can
      // be read in any order and the same response can be read twice.
      ssize_t n = ::pread(response.file->fd(), chunk.data(), chunk.size(), piece.fileOffset);
      EXPECT_EQ(static_cast<ssize_t>(chunk.size()), n);
      body += chunk;
    }
  }
  return body;
}

// The served root is a subdirectory of the temporary directory rather than the directory itself.
// That leaves room for a sibling file, which the traversal and link tests aim at.
class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vexlin-static-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and afterwards
    // pattern holds the real name.
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    base_ = pattern;
    root_ = (base_ / "share").string();
    fs::create_directory(root_);
    // A file beside the shared root that no request may reach.
    write(base_ / "outside", "SECRET");
  }
  // remove_all deletes symbolic links without following them. It works from base_, so a test may
  // point root_ somewhere else.
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& path, std::string_view content) {
    // Binary mode and the length held by string_view keep zero bytes and line ends as given. The
    // stream closes on return, so the content is in the file before a request is made.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  void file(const std::string& name, std::string_view content) {
    write(fs::path(root_) / name, content);
  }
  void dir(const std::string& name) { fs::create_directories(fs::path(root_) / name); }
  void setMtime(const std::string& name, std::int64_t seconds) {
    // Sets access and modification time alike, with zero nanoseconds, so that the Last-Modified
    // text can be predicted exactly.
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (fs::path(root_) / name).c_str(), times, 0));
  }

  HttpResponse get(std::string target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.target = std::move(target);
    request.headers = std::move(headers);
    // root_ is read at the time of the call, which lets a test change it after SetUp.
    return serveStatic(root_, request, types_);
  }

  // Checks the common shape of plain text errors. The body is the message plus a newline, so "404
  // page not found" with its 18 characters must announce a length of 19.
  void expectError(const HttpResponse& response, unsigned status, const std::string& message,
                   const std::string& context) {
    EXPECT_EQ(status, response.status) << context;
    EXPECT_EQ("text/plain; charset=utf-8", headerOf(response, "Content-Type")) << context;
    EXPECT_EQ("nosniff", headerOf(response, "X-Content-Type-Options")) << context;
    EXPECT_EQ(std::to_string(message.size() + 1), headerOf(response, "Content-Length")) << context;
    EXPECT_EQ(message + "\n", bodyOf(response)) << context;
  }

  fs::path base_;
  std::string root_;
  ContentTypes types_;  // the built-in table, so that results do not depend on the machine's
};

constexpr const char* kListingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

TEST_F(StaticFiles, EmptyDirectoryListing) {
  // The listing's Last-Modified comes from the directory's own time. It is set as the last step
  // before the request, because adding an entry would change it again.
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, root_.c_str(),
                           std::array<timespec, 2>{{{784111777, 0}, {784111777, 0}}}.data(), 0));
  HttpResponse response = get("/");
  EXPECT_EQ(200u, response.status);
  std::string expected = std::string(kListingHead) + "</pre>\n";
  EXPECT_EQ(expected, bodyOf(response));
  EXPECT_EQ("text/html; charset=utf-8", headerOf(response, "Content-Type"));
  EXPECT_EQ(std::to_string(expected.size()), headerOf(response, "Content-Length"));
  EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", headerOf(response, "Last-Modified"));
  // A listing consists of literal pieces only, so there is no open file to go with it.
  EXPECT_FALSE(response.file);
}

// The names are chosen for order and escaping. Sorting by bytes puts "B" before "a" and the UTF-8
// name last. In an href a name with a colon gets "./" in front, since "c:d" would otherwise read
// as a URL with the scheme "c". An ampersand stays as it is in the href but becomes an entity in
// the visible text.
TEST_F(StaticFiles, ListingSortsByBytesAndEscapes) {
  file("a&b <c>.txt", "");
  dir("x y");
  file("B", "");
  file("a", "");
  file(".hidden", "");
  file("c:d", "");
  dir("e:f");
  file("q?#%'\".txt", "");
  file("\xc3\xa9t\xc3\xa9", "");
  // The link leads to a directory but is listed without a trailing slash: the mark depends on the
  // entry itself, not on what it points to.
  fs::create_symlink("x y", fs::path(root_) / "link");
  HttpResponse response = get("/");
  EXPECT_EQ(200u, response.status);
  EXPECT_EQ(std::string(kListingHead) +
                "<a href=\".hidden\">.hidden</a>\n"
                "<a href=\"B\">B</a>\n"
                "<a href=\"a\">a</a>\n"
                "<a href=\"a&b%20%3Cc%3E.txt\">a&amp;b &lt;c&gt;.txt</a>\n"
                "<a href=\"./c:d\">c:d</a>\n"
                "<a href=\"./e:f/\">e:f/</a>\n"
                "<a href=\"link\">link</a>\n"
                "<a href=\"q%3F%23%25%27%22.txt\">q?#%&#39;&#34;.txt</a>\n"
                "<a href=\"x%20y/\">x y/</a>\n"
                "<a href=\"%C3%A9t%C3%A9\">\xc3\xa9t\xc3\xa9</a>\n"
                "</pre>\n",
            bodyOf(response));
}

TEST_F(StaticFiles, Redirects) {
  dir("docs/inner");
  dir("q?x");
  // A directory name with a line break. The Location value must carry it percent-encoded, because
  // raw CR and LF would end the header line early.
  dir("a\r\nb");
  file("notes.txt", "n");
  file("docs/index.html", "<p>docs");
  // The locations are relative to the requested URL. From "/docs" the target "docs/" leads to
  // "/docs/", and from "/notes.txt/" it takes "../notes.txt" to leave the apparent directory. A
  // query is carried over, but an empty one, as in "/docs?", loses its question mark. "//docs"
  // gives "docs/" and not "//docs/", which a client would take for a host name.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html", "./"},  // whether or not the file exists
      {"/docs/index.html", "./"},
      {"/nothing/index.html?x=1", "./?x=1"},
      {"/docs", "docs/"},
      {"/docs?x=1", "docs/?x=1"},
      {"/docs?", "docs/"},
      {"/docs/inner", "inner/"},
      {"//docs", "docs/"},
      {"/docs/.", "./"},
      {"/notes.txt/", "../notes.txt"},
      {"/notes.txt/?v=2", "../notes.txt?v=2"},
      {"/q%3Fx", "q%3Fx/"},
      {"/a%0D%0Ab", "a%0D%0Ab/"},
  };
  for (const Case& c : cases) {
    HttpResponse response = get(c.target);
    EXPECT_EQ(301u, response.status) << c.target;
    EXPECT_EQ(c.location, headerOf(response, "Location")) << c.target;
    EXPECT_EQ("0", headerOf(response, "Content-Length")) << c.target;
    EXPECT_TRUE(response.body.empty()) << c.target;
  }
}

// A path that continues below a regular file counts as not found, like a missing name. A zero byte
// in the decoded path is a different failure and gives 500.
TEST_F(StaticFiles, FailuresByKind) {
  file("a.txt", "a");
  struct Case {
    const char* target;
    unsigned status;
    const char* message;
  } cases[] = {
      {"/missing", 404, "404 page not found"},      {"/missing/deeper", 404, "404 page not found"},
      {"/a.txt/b", 404, "404 page not found"},      {"/a.txt/b/c", 404, "404 page not found"},
      {"/a%00b", 500, "500 Internal Server Error"},
  };
  for (const Case& c : cases) expectError(get(c.target), c.status, c.message, c.target);
}

TEST_F(StaticFiles, UnreadableFileIsForbidden) {
  // Permission bits do not stop root from reading, so the request would succeed and the test would
  // say nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  file("locked", "x");
  fs::permissions(fs::path(root_) / "locked", fs::perms::none);
  expectError(get("/locked"), 403, "403 Forbidden", "/locked");
}

TEST_F(StaticFiles, MalformedEscapeIsABadRequest) {
  HttpResponse response = get("/a%zz");
  EXPECT_EQ(400u, response.status);
  // This body has no newline at the end, unlike the other errors, which is why expectError is not
  // used here.
  EXPECT_EQ("400 Bad Request", bodyOf(response));
}

TEST_F(StaticFiles, TraversalStaysInsideTheRoot) {
  // A file of the same name inside the root tells the outcomes apart. A path held at the root
  // yields "inside", an escape would yield the sibling's content, and a refusal would fail the
  // status check. For example, "/../../outside" is reduced to "/outside" and then looked up below
  // the root.
  file("outside", "inside");
  for (const char* target : {"/../../outside", "/%2e%2e/%2E%2E/outside", "/..%2f..%2foutside",
                             "/x/../../outside", "http://h/../outside"}) {
    HttpResponse response = get(target);
    EXPECT_EQ(200u, response.status) << target;
    EXPECT_EQ("inside", bodyOf(response)) << target;
  }
}

TEST_F(StaticFiles, LinksOutOfTheRootAreRefused) {
  dir("sub");
  file("sub/target.txt", "kept");
  fs::create_symlink("../outside", fs::path(root_) / "up");
  fs::create_symlink(base_ / "outside", fs::path(root_) / "absolute");
  fs::create_symlink("..", fs::path(root_) / "parent");
  fs::create_symlink("sub/target.txt", fs::path(root_) / "within");
  // This target contains ".." yet resolves from sub back to sub, within the root. Links are judged
  // by where they lead, so it must keep working while "up" and "parent" are refused.
  fs::create_symlink("../sub", fs::path(root_) / "sub" / "self");
  for (const char* target : {"/up", "/absolute", "/parent/outside", "/parent/"}) {
    HttpResponse response = get(target);
    expectError(response, 403, "403 Forbidden", target);
  }
  EXPECT_EQ("kept", bodyOf(get("/within")));
  EXPECT_EQ("kept", bodyOf(get("/sub/self/target.txt")));
}

TEST_F(StaticFiles, IndexFileServedForItsDirectory) {
  file("index.html", "<p>home");
  dir("docs/index.html");  // a directory of that name is no index file
  HttpResponse home = get("/");
  EXPECT_EQ(200u, home.status);
  EXPECT_EQ("text/html; charset=utf-8", headerOf(home, "Content-Type"));
  EXPECT_EQ("<p>home", bodyOf(home));
  // Here index.html is a directory, so the request must fall back to a listing that shows it with
  // a slash.
  HttpResponse docs = get("/docs/");
  EXPECT_EQ(200u, docs.status);
  EXPECT_EQ(std::string(kListingHead) + "<a href=\"index.html/\">index.html/</a>\n</pre>\n",
            bodyOf(docs));
}

TEST_F(StaticFiles, DotFilesAreServed) {
  file(".env", "A=1\n");
  HttpResponse response = get("/.env");
  EXPECT_EQ(200u, response.status);
  EXPECT_EQ("A=1\n", bodyOf(response));
}

TEST_F(StaticFiles, WholeFileHeaders) {
  file("ten.txt", "0123456789");
  setMtime("ten.txt", 784111777);
  // The method changes nothing in this answer. The response to HEAD still holds the whole body
  // here, so whoever sends it has to leave the body out.
  for (const char* method : {"GET", "HEAD", "POST"}) {
    HttpResponse response = get("/ten.txt", {}, method);
    EXPECT_EQ(200u, response.status) << method;
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", headerOf(response, "Last-Modified")) << method;
    EXPECT_EQ("text/plain; charset=utf-8", headerOf(response, "Content-Type")) << method;
    EXPECT_EQ("bytes", headerOf(response, "Accept-Ranges")) << method;
    EXPECT_EQ("10", headerOf(response, "Content-Length")) << method;
    // No entity tag is sent, in line with preconditions that treat a named tag as no match.
    EXPECT_FALSE(headerOf(response, "ETag")) << method;
    EXPECT_FALSE(headerOf(response, "Cache-Control")) << method;
    EXPECT_EQ("0123456789", bodyOf(response)) << method;
  }
}

TEST_F(StaticFiles, NoLastModifiedAtTheEpoch) {
  file("old", "x");
  // A modification time of exactly zero is treated as unknown, so no date is sent, although 1970
  // would be a valid one.
  setMtime("old", 0);
  HttpResponse response = get("/old");
  EXPECT_EQ(200u, response.status);
  EXPECT_FALSE(headerOf(response, "Last-Modified"));
}

TEST_F(StaticFiles, FileBytesAreStreamedNotLoaded) {
  std::string big(1 << 20, 'z');
  file("big.bin", big);
  HttpResponse response = get("/big.bin");
  ASSERT_TRUE(response.file);
  std::int64_t fromFile = 0;
  // Each piece must name a file range and hold no bytes of its own. Their lengths must add up to
  // 1048576, so the content is not held in memory by the response.
  for (const BodyPiece& piece : response.body) {
    EXPECT_TRUE(piece.bytes.empty());
    fromFile += piece.fileLength;
  }
  EXPECT_EQ(std::int64_t{1} << 20, fromFile);
  EXPECT_EQ(big, bodyOf(response));
}

// The files keep the time at which they were written, usually with a fraction of a second.
// Last-Modified carries whole seconds only, so the comparison has to drop the fraction. Otherwise
// a file changed at 100.7 and announced as 100 would look newer than the date the client returns.
TEST_F(StaticFiles, RepeatedIfModifiedSinceGets304) {
  file("page.txt", "hello");
  dir("list");
  for (const char* target : {"/page.txt", "/list/"}) {
    HttpResponse first = get(target);
    ASSERT_EQ(200u, first.status) << target;
    auto lastModified = headerOf(first, "Last-Modified");
    ASSERT_TRUE(lastModified) << target;
    HttpResponse again = get(target, {{"If-Modified-Since", *lastModified}});
    EXPECT_EQ(304u, again.status) << target;
    EXPECT_FALSE(headerOf(again, "Content-Type")) << target;
    EXPECT_FALSE(headerOf(again, "Content-Length")) << target;
    EXPECT_TRUE(again.body.empty()) << target;
  }
  // The 304 loses its content headers but keeps Last-Modified.
  EXPECT_TRUE(headerOf(
      get("/page.txt", {{"If-Modified-Since", *headerOf(get("/page.txt"), "Last-Modified")}}),
      "Last-Modified"));
}

TEST_F(StaticFiles, FailedPreconditionsGet412) {
  file("f.txt", "x");
  setMtime("f.txt", 784111777);
  // The last case depends on the method: the same If-None-Match star on a GET would give 304,
  // while PUT gives 412.
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"GET", {{"If-Match", "\"abc\""}}},
      {"GET", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}},
      {"PUT", {{"If-None-Match", "*"}}},
  };
  for (const Case& c : cases) {
    HttpResponse response = get("/f.txt", c.headers, c.method);
    EXPECT_EQ(412u, response.status) << c.headers.front().first;
    EXPECT_EQ("0", headerOf(response, "Content-Length"));
    EXPECT_TRUE(response.body.empty());
  }
}

TEST_F(StaticFiles, SingleRange) {
  file("ten", "0123456789");
  HttpResponse response = get("/ten", {{"Range", "bytes=0-0"}});
  EXPECT_EQ(206u, response.status);
  EXPECT_EQ("bytes 0-0/10", headerOf(response, "Content-Range"));
  EXPECT_EQ("1", headerOf(response, "Content-Length"));
  EXPECT_EQ("0", bodyOf(response));
  // A suffix range counts from the end: the last 3 of 10 bytes start at 10 - 3 = 7 and give 7-9.
  HttpResponse tail = get("/ten", {{"Range", "bytes=-3"}});
  EXPECT_EQ(206u, tail.status);
  EXPECT_EQ("bytes 7-9/10", headerOf(tail, "Content-Range"));
  EXPECT_EQ("789", bodyOf(tail));
}

TEST_F(StaticFiles, UnsatisfiableAndMalformedRanges) {
  file("ten", "0123456789");
  HttpResponse beyond = get("/ten", {{"Range", "bytes=20-"}});
  expectError(beyond, 416, "invalid range: failed to overlap", "bytes=20-");
  EXPECT_EQ("bytes */10", headerOf(beyond, "Content-Range"));
  EXPECT_FALSE(headerOf(beyond, "Last-Modified"));
  HttpResponse malformed = get("/ten", {{"Range", "bytes=5-1"}});
  expectError(malformed, 416, "invalid range", "bytes=5-1");
  EXPECT_FALSE(headerOf(malformed, "Content-Range"));
}

// In these cases the whole body comes back with 200 instead of an error or a part. Nothing in an
// empty file can be selected, "0-9,0-9" would send 20 bytes of a 10-byte file, and an If-Range
// that does not match turns the Range off.
TEST_F(StaticFiles, RangesIgnored) {
  file("ten", "0123456789");
  file("empty", "");
  setMtime("ten", 784111777);
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
  } cases[] = {
      {"/empty", {{"Range", "bytes=0-5"}}, ""},
      {"/empty", {{"Range", "bytes=-1"}}, ""},
      {"/ten", {{"Range", "bytes=0-9,0-9"}}, "0123456789"},  // more bytes than the file holds
      {"/ten",
       {{"Range", "bytes=0-0"}, {"If-Range", "Sat, 05 Nov 1994 08:49:37 GMT"}},
       "0123456789"},
      {"/ten", {{"Range", "bytes=0-0"}, {"If-Range", "\"tag\""}}, "0123456789"},
  };
  for (const Case& c : cases) {
    HttpResponse response = get(c.target, c.headers);
    EXPECT_EQ(200u, response.status) << c.headers.front().second;
    EXPECT_EQ(c.body, bodyOf(response)) << c.headers.front().second;
    EXPECT_FALSE(headerOf(response, "Content-Range"));
  }
  // The counterpart with a matching date: the same Range is obeyed, so the 200 answers above are
  // due to the If-Range values.
  HttpResponse matching =
      get("/ten", {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(206u, matching.status);
}

// One part of a multipart body. The headers keep their final line end, while the blank line after
// them belongs to neither field.
struct Part {
  std::string headers;
  std::string content;
};

// Splits a multipart body at its boundary lines; fails the test on a malformed frame.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  // Only the first boundary line lacks a line break in front of it. The later ones begin with the
  // CR LF that ends the part before, so those two bytes must not be counted as content.
  std::string open = "--" + boundary + "\r\n";
  std::string between = "\r\n--" + boundary + "\r\n";
  std::string close = "\r\n--" + boundary + "--\r\n";
  EXPECT_TRUE(body.starts_with(open));
  EXPECT_TRUE(body.ends_with(close));
  if (!body.starts_with(open) || !body.ends_with(close)) return parts;
  std::string inner = body.substr(open.size(), body.size() - open.size() - close.size());
  for (std::size_t at = 0;;) {
    std::size_t next = inner.find(between, at);
    // Without a further boundary the part runs to the end of inner, since the closing line has
    // already been cut off.
    std::string part = inner.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::size_t split = part.find("\r\n\r\n");
    EXPECT_NE(std::string::npos, split);
    // Adding 2 keeps the CR LF of the last header line, and adding 4 skips the blank line as well.
    parts.push_back({part.substr(0, split + 2), part.substr(split + 4)});
    if (next == std::string::npos) break;
    at = next + between.size();
  }
  return parts;
}

TEST_F(StaticFiles, SeveralRangesAsMultipart) {
  file("ten.txt", "0123456789");
  // The three ranges also try the looser syntax: a space after a comma, and the suffix "-1", which
  // selects byte 9 of 10.
  HttpResponse response = get("/ten.txt", {{"Range", "bytes=0-1, 5-7,-1"}});
  EXPECT_EQ(206u, response.status);
  auto contentType = headerOf(response, "Content-Type");
  ASSERT_TRUE(contentType);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(contentType->starts_with(prefix)) << *contentType;
  std::string boundary = contentType->substr(prefix.size());
  EXPECT_FALSE(boundary.empty());
  std::string body = bodyOf(response);
  // Content-Length has to cover the boundary lines and part headers too, not just the 6 selected
  // bytes.
  EXPECT_EQ(std::to_string(body.size()), headerOf(response, "Content-Length"));
  EXPECT_FALSE(headerOf(response, "Content-Range"));
  auto parts = parseMultipart(body, boundary);
  struct Expected {
    const char* range;
    const char* content;
  } expected[] = {{"bytes 0-1/10", "01"}, {"bytes 5-7/10", "567"}, {"bytes 9-9/10", "9"}};
  // Fatal on a mismatch, because the loop below indexes expected by the number of parts.
  ASSERT_EQ(std::size(expected), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(std::string("Content-Range: ") + expected[i].range +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n",
              parts[i].headers);
    EXPECT_EQ(expected[i].content, parts[i].content);
  }
  HttpResponse other = get("/ten.txt", {{"Range", "bytes=0-1,5-7"}});
  EXPECT_NE(*contentType, headerOf(other, "Content-Type"));  // a fresh boundary each time
}

TEST_F(StaticFiles, ThousandsOfRanges) {
  file("data", std::string(10000, 'd'));
  std::string distinct = "bytes=";
  std::string repeated = "bytes=";
  // The distinct ranges ask for 5000 single bytes, which fits into the 10000-byte file. Both
  // headers end in a comma, so an empty last element must be tolerated.
  for (int i = 0; i < 5000; ++i) {
    distinct += std::to_string(i) + "-" + std::to_string(i) + ",";
    repeated += "0-9,";
  }
  HttpResponse parts = get("/data", {{"Range", distinct}});
  EXPECT_EQ(206u, parts.status);
  // One piece for each of the 5000 ranges plus one more: the framing of a part has to share a
  // piece with its file range.
  EXPECT_EQ(5001u, parts.pieceCount());
  EXPECT_EQ(std::to_string(bodyOf(parts).size()), headerOf(parts, "Content-Length"));
  // 50000 bytes asked of a 10000-byte file: the whole file instead.
  HttpResponse whole = get("/data", {{"Range", repeated}});
  EXPECT_EQ(200u, whole.status);
  EXPECT_EQ("10000", headerOf(whole, "Content-Length"));
}

// A known extension decides, whatever its case and whatever the content, so "IMAGE.PNG" is an
// image although it holds plain words. Without a known extension the first bytes decide, and an
// empty file then counts as text.
TEST_F(StaticFiles, ContentTypes) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because some contents hold zero bytes and are built with
    // an explicit length.
    std::string content;
    const char* type;
  } cases[] = {
      {"style.css", "body{}", "text/css; charset=utf-8"},
      {"IMAGE.PNG", "not really", "image/png"},
      {"data.json", "{}", "application/json"},
      {"app.mjs", "", "text/javascript; charset=utf-8"},
      {"page.htm", "", "text/html; charset=utf-8"},
      {"picture", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png"},
      {"doc", "<!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
      {"notes.unknownext", "plain words\n", "text/plain; charset=utf-8"},
      {"blob", std::string("\0\1\2\3", 4), "application/octet-stream"},
      {"archive.zz", std::string("PK\3\4rest", 8), "application/zip"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    file(c.name, c.content);
    HttpResponse response = get(std::string("/") + c.name);
    EXPECT_EQ(200u, response.status) << c.name;
    EXPECT_EQ(c.type, headerOf(response, "Content-Type")) << c.name;
    EXPECT_EQ(c.content, bodyOf(response)) << c.name;  // sniffing leaves the file at its start
  }
}

// The answer made on the event loop for a small cached file, made inside a running loop: a call
// there that may wait (guarded by requireOffLoop) would stop the test.
std::optional<HttpResponse> onLoop(const std::string& root, const RootMount& mount,
                                   const HttpRequest& request, const ContentTypes& types) {
  asio::io_context io;
  std::optional<HttpResponse> answer;
  // The lambda captures by reference. That works because io.run() returns only after the handler
  // has finished, while the locals and arguments still exist. The result stays empty when the
  // function declines to answer.
  asio::post(io, [&] { answer = serveSmallFileWithoutWaiting(root, mount, request, types); });
  io.run();
  return answer;
}

TEST_F(StaticFiles, SmallCachedFilesAreAnsweredOnTheLoopAsOnAWorker) {
  RootMount mount = rootMountOf(root_);
  if (!mount.local) GTEST_SKIP() << "the temporary directory is not on a local file system";
  file("ten.txt", "0123456789");
  setMtime("ten.txt", 784111777);
  file("doc", "<!DOCTYPE html><title>x</title>");
  file("empty", "");
  // Exactly 65536 bytes, the largest size still answered on the loop. The next test uses one byte
  // more and expects no answer.
  file("limit.bin", std::string(64 * 1024, 'l'));
  dir("sub");
  file("sub/in.css", "body{}");
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* method = "GET";
  } cases[] = {
      {"/ten.txt", {}},
      {"/ten.txt", {}, "HEAD"},
      {"/doc", {}},  // sniffed
      {"/empty", {}},
      {"/limit.bin", {}},
      {"/sub/../sub/in.css?x=1", {}},
      {"/ten.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}},
      {"/ten.txt", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}},
      {"/ten.txt", {{"Range", "bytes=2-4"}}},
      {"/ten.txt", {{"Range", "bytes=20-30"}}},
  };
  for (const Case& c : cases) {
    HttpRequest request{.method = c.method, .target = c.target, .headers = c.headers};
    // The expected values come from serveStatic itself and not from literals, so the two ways of
    // answering cannot drift apart unnoticed.
    HttpResponse worker = serveStatic(root_, request, types_);
    std::optional<HttpResponse> quick = onLoop(root_, mount, request, types_);
    ASSERT_TRUE(quick) << c.target;
    // The bytes are already in the body, so nobody has to read from a file later.
    EXPECT_FALSE(quick->file) << c.target;
    EXPECT_EQ(worker.status, quick->status) << c.target;
    // Compares the whole list, so the order of the headers must agree as well.
    EXPECT_EQ(worker.headers, quick->headers) << c.target;
    EXPECT_EQ(bodyOf(worker), bodyOf(*quick)) << c.target;
  }
}

TEST_F(StaticFiles, EverythingElseIsLeftToTheWorker) {
  RootMount mount = rootMountOf(root_);
  if (!mount.local) GTEST_SKIP() << "the temporary directory is not on a local file system";
  file("ten.txt", "0123456789");
  file("over.bin", std::string(64 * 1024 + 1, 'o'));
  dir("sub");
  file("sub/index.html", "<p>");
  // Opening a FIFO for reading normally blocks until a writer appears. The loop must therefore
  // recognise it and decline without waiting.
  ASSERT_EQ(0, ::mkfifo((fs::path(root_) / "pipe").c_str(), 0644));
  ASSERT_EQ(0, ::symlink("../outside", (fs::path(root_) / "out").c_str()));
  // Listings, redirects, index files, errors, links, special files and several ranges at once all
  // give an empty result, which means that a worker has to answer. A single range is not among
  // them, as it can be answered on the loop.
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"/", {}},     {"/sub", {}},
      {"/sub/", {}}, {"/sub/index.html", {}},
      {"/nope", {}}, {"/over.bin", {}},
      {"/pipe", {}}, {"/out", {}},
      {"/%zz", {}},  {"/ten.txt", {{"Range", "bytes=0-0,2-2"}}},
  };
  for (const Case& c : cases) {
    HttpRequest request{.method = "GET", .target = c.target, .headers = c.headers};
    EXPECT_FALSE(onLoop(root_, mount, request, types_)) << c.target;
  }
  // Not on the root's mount, or a root not found on a local file system: never on the loop.
  HttpRequest small{.method = "GET", .target = "/ten.txt"};
  // Shows that the request is answered with the right mount, so the two refusals below can only
  // come from the changed one.
  ASSERT_TRUE(onLoop(root_, mount, small, types_));
  RootMount other = mount;
  other.id += 1;
  EXPECT_FALSE(onLoop(root_, other, small, types_));
  EXPECT_FALSE(onLoop(root_, RootMount{}, small, types_));
}

// The name has no extension, so the type must be sniffed from the content, and that requires going
// back to the start afterwards. A pipe cannot do so. The test also relies on the open not
// blocking, since no writer ever appears.
TEST_F(StaticFiles, SniffingNeedsARepositionableFile) {
  ASSERT_EQ(0, ::mkfifo((fs::path(root_) / "pipe").c_str(), 0644));
  expectError(get("/pipe"), 500, "seeker can't seek", "/pipe");
}

TEST_F(StaticFiles, ReadingEntriesOfANonDirectoryFails) {
  file("plain", "x");
  int fd = ::open((fs::path(root_) / "plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor stays with the test, which closes it after the call even though reading failed.
  auto entries = readEntries(fd);
  ::close(fd);
  ASSERT_FALSE(entries);
  EXPECT_EQ("Not a directory", entries.error());
}

TEST_F(StaticFiles, RootThatIsAFile) {
  // The root is now a regular file. Asking for the root itself is a server error, while a name
  // below it is simply not found.
  root_ = (base_ / "outside").string();
  expectError(get("/"), 500, "http: attempting to traverse a non-directory", "/");
  expectError(get("/x"), 404, "404 page not found", "/x");
}

}  // namespace
}  // namespace vexlin
