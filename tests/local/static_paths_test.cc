/*
 * Tables of inputs and results for the functions that turn a request target into a name below the
 * served root. The pieces are tested one by one, and the last test also chains cleanPath into
 * relativeToRoot.
 */
#include <gtest/gtest.h>

#include "local/paths.h"

namespace vexlin {
namespace {

// In a rooted path a ".." at the top is dropped, so "/../../outside" becomes "/outside". A
// relative path keeps what it cannot resolve: "a/../../b" gives "../b". Only whole elements count
// as dots, so "..." and "..b" are ordinary names.
TEST(CleanPath, ResolvesDotsSlashesAndTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"", "."},
      {"/a/b/", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../outside", "/outside"},
      {"/a/b/../../..", "/"},
      {"/..", "/"},
      {"a/../../b", "../b"},
      {"./a", "a"},
      {"/...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, cleanPath(c.in)) << c.in;
}

// Works on the text without resolving dots: "/a/.." yields "..", while a trailing slash is
// ignored.
TEST(UrlBaseName, TakesTheLastElement) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/docs", "docs"}, {"/a/notes.txt/", "notes.txt"},
      {"/", "/"},        {"///", "/"},
      {"", "."},         {"/a/.", "."},
      {"/a/..", ".."},   {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, urlBaseName(c.in)) << c.in;
}

TEST(ParseRequestTarget, DecodesPathAndKeepsQueryRaw) {
  using namespace std::string_literals;
  // These are std::string fields because one decoded path contains a zero byte, at which a C
  // string would end.
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  } cases[] = {
      {"/", "/", ""},
      {"/docs?x=1", "/docs", "x=1"},
      {"/a%20b%2Fc?q=%20", "/a b/c", "q=%20"},
      {"/%2e%2e/%2E%2E/x", "/../../x", ""},
      {"/a+b", "/a+b", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/x?", "/x", ""},
      {"docs", "/docs", ""},
      {"http://example.com/a/b?c", "/a/b", "c"},
      {"http://example.com", "/", ""},
      {"/a%00b", "/a\0b"s, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parseRequestTarget(c.target);
    ASSERT_TRUE(parsed) << c.target;
    EXPECT_EQ(c.path, parsed->path) << c.target;
    EXPECT_EQ(c.query, parsed->rawQuery) << c.target;
  }
}

TEST(ParseRequestTarget, RefusesMalformedEscapes) {
  // The escapes are cut short or use a character that is not a hex digit. In "/%%41" the second
  // percent sign stands where a digit is needed.
  for (const char* target : {"/%", "/%2", "/%zz", "/a%g1", "/%%41"}) {
    EXPECT_FALSE(parseRequestTarget(target)) << target;
  }
}

TEST(RelativeToRoot, MapsTheCleanNameBelowTheRoot) {
  EXPECT_EQ(".", relativeToRoot("/"));
  EXPECT_EQ("a/b", relativeToRoot("/a/b"));
  EXPECT_EQ("outside", relativeToRoot(cleanPath("/../../outside")));
  // The explicit length keeps the zero byte in the name. A system call would stop there and open
  // "a" instead, so the name is refused.
  EXPECT_FALSE(relativeToRoot(std::string("/a\0b", 4)));
}

}  // namespace
}  // namespace vexlin
