/*
 * Checks which content type a file name's extension leads to. Tests call lookup on a fresh
 * ContentTypes, then on one extended through addSystemTable with text in the mime.types layout.
 * Tests that add entries use an object of their own, so nothing they add reaches the instance
 * shared through system(). The last test covers extensionOf, whose result keeps the leading dot
 * that lookup keys need.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "local/mime_types.h"

namespace vexlin {
namespace {

TEST(ContentTypes, BuiltInTable) {
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".PNG", "image/png"},  // looked up again in lower case
      {".HtMl", "text/html; charset=utf-8"},
  };
  ContentTypes types;
  for (const Case& c : cases) EXPECT_EQ(c.type, types.lookup(c.extension)) << c.extension;
  // The dot belongs to the key: "png" misses although ".png" is known. ".txt" has no built-in
  // entry, so later hits on it come from a system table.
  for (const char* unknown : {"", ".", ".txt", ".tar.gz", "png"}) {
    EXPECT_FALSE(types.lookup(unknown)) << unknown;
  }
}

TEST(ContentTypes, SystemTableWinsAndGetsCharsets) {
  ContentTypes types;
  // Separators may be tabs or runs of spaces, and one line may name several extensions. Types come
  // back in lower case, and text types without a charset gain utf-8, while text/x-c keeps
  // iso-8859-1.
  types.addSystemTable(
      "# comment line\n"
      "application/xml\t\txml xsl\n"
      "text/plain\t\ttxt text js\n"
      "text/x-c;charset=iso-8859-1   c\n"
      "text/x-h; h\n"
      "Text/Markdown md # markdown\n"
      "image/x-Thing THG\n"
      "application/no-extension\n"
      "broken xyz\n"
      "\n");
  // ".thg" hits although the line spells THG, and ".png" shows that built-in entries survive the
  // load.
  struct Case {
    const char* extension;
    const char* type;
  } cases[] = {
      {".xml", "application/xml"},
      {".xsl", "application/xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},  // a plain-text .js entry is ignored
      {".c", "text/x-c; charset=iso-8859-1"},
      {".h", "text/x-h; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".THG", "image/x-thing"},
      {".thg", "image/x-thing"},
      {".png", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type, types.lookup(c.extension)) << c.extension;
  EXPECT_FALSE(types.lookup(".xyz"));
  // Words after "#" on an entry line aren't extensions.
  EXPECT_FALSE(types.lookup(".markdown"));
}

TEST(ContentTypes, ExactEntryBeforeLowerCaseOne) {
  ContentTypes types;
  // An upper-case entry can answer for lower case too, as THG does above, so the z line must win
  // for ".z" without disturbing ".Z".
  types.addSystemTable("application/x-upper Z\napplication/x-lower z\n");
  EXPECT_EQ("application/x-upper", types.lookup(".Z"));
  EXPECT_EQ("application/x-lower", types.lookup(".z"));
}

TEST(ContentTypes, SystemTableOfThisMachine) {
  if (::access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types here";
  const ContentTypes& types = ContentTypes::system();
  EXPECT_EQ(&types, &ContentTypes::system());  // read once
  EXPECT_EQ("text/plain; charset=utf-8", types.lookup(".txt"));
  EXPECT_EQ("text/javascript; charset=utf-8", types.lookup(".js"));
  EXPECT_EQ("image/png", types.lookup(".png"));
}

TEST(ExtensionOf, FromTheLastDotOfTheLastElement) {
  struct Case {
    const char* name;
    const char* extension;
  } cases[] = {
      {"a.txt", ".txt"}, {"a.tar.gz", ".gz"}, {".bashrc", ".bashrc"},
      {"README", ""},    {"dir.d/file", ""},  {"file.", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.extension, extensionOf(c.name)) << c.name;
}

}  // namespace
}  // namespace vexlin
