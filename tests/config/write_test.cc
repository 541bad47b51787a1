/*
 * Checks how settings are turned into YAML and put on disk. One table of texts serves twice:
 * yamlScalar has to give the exact written form, and a file saved with such a text has to load
 * back to it and be rewritten byte for byte. Other tests fix the tunnel order and the layout, and
 * what saveConfig does with directories, modes, special files and failures. The saving tests use a
 * private directory as the base for HOME, so the default and the older location lie there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "config/config.h"
#include "config/yaml_emit.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Leaves Server at its default, since it is not part of what is saved.
Config settings(std::string token, std::map<std::string, Tunnel> tunnels = {}) {
  Config config;
  config.Token = std::move(token);
  config.Tunnels = std::move(tunnels);
  return config;
}

// Both members are C strings, so a text can't contain a NUL byte; written is the full YAML form
// with its quotes or tag.
struct ScalarCase {
  const char* text;
  const char* written;
};

// Texts that a reader would take for something else, or that can't stand unquoted.
const ScalarCase kScalars[] = {
    // plain
    {"abc", "abc"},
    {"http", "http"},
    {"localhost:5432", "localhost:5432"},
    {"https://localhost:8443/x?y#z", "https://localhost:8443/x?y#z"},
    {"a b", "a b"},
    {"a#b", "a#b"},
    {"-x", "-x"},
    {"yess", "yess"},
    {"0x", "0x"},
    {"1.2.3", "1.2.3"},
    {"20240101", "\"20240101\""},
    {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x9a\x80", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x9a\x80"},
    {"ghp_AbC123-_.~", "ghp_AbC123-_.~"},
    // double quotes: would read back as something other than text
    {"", "\"\""},
    {"3000", "\"3000\""},
    {"-12", "\"-12\""},
    {"+7", "\"+7\""},
    {"1_000", "\"1_000\""},
    {"0x1F", "\"0x1F\""},
    {"0o17", "\"0o17\""},
    {"0b101", "\"0b101\""},
    {"0777", "\"0777\""},
    {"3.14", "\"3.14\""},
    {".5", "\".5\""},
    {"1e3", "\"1e3\""},
    {"99999999999999999999", "\"99999999999999999999\""},
    {".inf", "\".inf\""},
    {"-.Inf", "\"-.Inf\""},
    {".NaN", "\".NaN\""},
    {"true", "\"true\""},
    {"False", "\"False\""},
    {"TRUE", "\"TRUE\""},
    {"null", "\"null\""},
    {"Null", "\"Null\""},
    {"~", "\"~\""},
    {"y", "\"y\""},
    {"N", "\"N\""},
    {"yes", "\"yes\""},
    {"No", "\"No\""},
    {"ON", "\"ON\""},
    {"off", "\"off\""},
    {"<<", "\"<<\""},
    {"<<x", "<<x"},
    {"2001-12-14", "\"2001-12-14\""},
    {"2001-1-2", "\"2001-1-2\""},
    {"2001-12-14t21:59:43.10-05:00", "\"2001-12-14t21:59:43.10-05:00\""},
    {"2001-12-14 21:59:43.10", "\"2001-12-14 21:59:43.10\""},
    {"1:20", "\"1:20\""},
    {"190:20:30.15", "\"190:20:30.15\""},
    // control characters can only be carried in double quotes
    {"tab\there", "\"tab\\there\""},
    {"two\nlines", "\"two\\nlines\""},
    {"bell\a", "\"bell\\a\""},
    {"\x7f", "\"\\x7F\""},
    {"next\xC2\x85line", "\"next\\Nline\""},
    {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\L\\P\""},
    {"\xC2\x80\xEF\xBB\xBF", "\"\\x80\\uFEFF\""},
    // bytes that are not UTF-8: no escape carries a byte, so they are written as Base64
    {"caf\xe9", "!!binary Y2Fm6Q=="},
    {"\xff\xfe", "!!binary //4="},
    // single quotes: indicators, spaces at the ends, ": " and " #"
    {"2001-02-30", "2001-02-30"},  // no such date: text
    {" lead", "' lead'"},
    {" lead\"quote", "' lead\"quote'"},
    {"trail ", "'trail '"},
    {"a: b", "'a: b'"},
    {"a:", "'a:'"},
    {"a #b", "'a #b'"},
    {"#c", "'#c'"},
    {"- x", "'- x'"},
    {"-", "'-'"},
    {":", "':'"},
    {"? x", "'? x'"},
    {"*ref", "'*ref'"},
    {"&anchor", "'&anchor'"},
    {"!tag", "'!tag'"},
    {"[1]", "'[1]'"},
    {"{a}", "'{a}'"},
    {"|", "'|'"},
    {">", "'>'"},
    {"%x", "'%x'"},
    {"@x", "'@x'"},
    {"`x", "'`x'"},
    {"'quoted'", "'''quoted'''"},
    {"\"dq\"", "'\"dq\"'"},
    {"---", "'---'"},
    {"...x", "'...x'"},
    {"a, b", "a, b"},
};

TEST(YamlScalar, QuotesOnlyWhereNeeded) {
  for (const auto& c : kScalars) EXPECT_EQ(yamlScalar(c.text), c.written) << c.text;
}

// a2 comes before a10 although the character 2 sorts after 1. 1 comes before 01, so equal numbers
// written differently still have a fixed order.
TEST(NaturalLess, OrdersDigitRunsAsNumbers) {
  std::vector<std::string> ordered = {"1",     "01",   "2",     "10",     "a",   "a1",  "a2",
                                      "a10",   "a10b", "a1000", "a101",   "ab",  "b",   "web",
                                      "web-1", "web2", "web10", "web10x", "x-2", "x.1", "x9"};
  // Comparing all pairs in both directions also shows that no text is less than itself and that
  // exactly one direction holds for two different ones.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(naturalLess(ordered[i], ordered[j]), i < j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

// An empty token or tunnel map is left out, and without both the result is {}, still a valid
// mapping. A tunnel has its four fields in fixed order, empty ones as "". The map holds web10
// before web2 by character order; the output puts web2 first.
TEST(EncodeConfig, WritesTheFixedLayout) {
  struct Case {
    Config config;
    const char* file;
  } cases[] = {
      {[] {
         // settings() takes no server, so a lambda called on the spot sets one; the expected text
         // shows that it is dropped.
         Config c = settings("abc");
         c.Server = "https://not.written";
         return c;
       }(),
       "token: abc\n"},
      {Config{}, "{}\n"},
      {settings("t", {{"web10", {"http", "3000", "", ""}},
                      {"web2", {"http", "localhost:8080", "site", "ep-1"}},
                      {"ssh", {"tcp", "22", "true", "no"}}}),
       "token: t\n"
       "tunnels:\n"
       "    ssh:\n"
       "        type: tcp\n"
       "        target: \"22\"\n"
       "        name: \"true\"\n"
       "        endpoint: \"no\"\n"
       "    web2:\n"
       "        type: http\n"
       "        target: localhost:8080\n"
       "        name: site\n"
       "        endpoint: ep-1\n"
       "    web10:\n"
       "        type: http\n"
       "        target: \"3000\"\n"
       "        name: \"\"\n"
       "        endpoint: \"\"\n"},
      {settings("", {{"3000", {"udp", "53", "a: b", ""}}}),
       "tunnels:\n"
       "    \"3000\":\n"
       "        type: udp\n"
       "        target: \"53\"\n"
       "        name: 'a: b'\n"
       "        endpoint: \"\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeConfig(c.config), c.file);
}

class SaveConfigTest : public ::testing::Test {
 protected:
  SaveConfigTest()
      : env_({{"HOME", dir_ / "home"},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"VEXLIN_CONFIG", std::nullopt},
              {"VEXLIN_TOKEN", std::nullopt}}) {}

  // Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the
  // failure is recorded and the zeroed struct gives mode 0.
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Has to stay ahead of env_, whose initialiser uses the directory.
  TempDir dir_;
  ScopedEnv env_;
};

// Each text serves as token, tunnel key, target, name and endpoint, so it has to survive as a key
// as well as a value.
TEST_F(SaveConfigTest, EveryTextReadsBackUnchanged) {
  std::string path = dir_ / "round/config.yml";
  for (const auto& c : kScalars) {
    Config config = settings(c.text, {{c.text, {"http", c.text, c.text, c.text}}, {"web", {}}});
    // A status that holds something is an error, so success is the false one.
    ASSERT_FALSE(saveConfig(path, config)) << c.text;
    auto loaded = loadConfig(path);
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().message() << "\n"
                        << *test::readFile(path);
    EXPECT_EQ(loaded->Token, c.text);
    // A text equal to web would share its key with the second tunnel and leave one entry.
    ASSERT_EQ(loaded->Tunnels.size(), std::string_view(c.text) == "web" ? 1u : 2u) << c.text;
    const Tunnel& t = loaded->Tunnels.at(c.text);
    EXPECT_EQ(t.Target, c.text);
    EXPECT_EQ(t.Name, c.text);
    EXPECT_EQ(t.Endpoint, c.text);
    // Written again, the file is the same byte for byte, so any number of rewrites keep it.
    std::string first = *test::readFile(path);
    ASSERT_FALSE(saveConfig(path, *loaded)) << c.text;
    EXPECT_EQ(*test::readFile(path), first) << c.text;
  }
}

// A YAML reader accepts an inline key only up to 1024 characters, so the lengths 1024 and 1025 sit
// on both sides of the limit. The key with ": b" needs quotes as well as the explicit form; the
// 1000 spaces need quotes only.
TEST_F(SaveConfigTest, KeysLongerThanAReaderTakesInlineAreWrittenExplicitly) {
  std::string path = dir_ / "config.yml";
  for (std::string key : {std::string(1024, 'k'), std::string(1025, 'k'),
                          std::string(1025, 'a') + ": b", std::string(1000, ' ')}) {
    Config config = settings("t", {{key, {"http", "80", "", ""}}, {"web", {"tcp", "22", "", ""}}});
    ASSERT_FALSE(saveConfig(path, config));
    std::string file = *test::readFile(path);
    // Looks for the tunnel indentation followed by the question mark that opens an explicit key.
    EXPECT_EQ(file.find("    ? ") != std::string::npos, key.size() > 1024) << key.size();
    auto loaded = loadConfig(path);
    ASSERT_TRUE(loaded) << key.size() << ": " << loaded.error().message();
    EXPECT_EQ(loaded->Tunnels, config.Tunnels) << key.size();
  }
}

TEST_F(SaveConfigTest, CreatesOwnerOnlyDirectoriesAndFile) {
  // mkdir applies the umask, so the 0755 expected below needs one that leaves these bits, such as
  // 022.
  ASSERT_EQ(::mkdir((dir_ / "a").c_str(), 0755), 0);
  std::string path = dir_ / "a/b/c/config.yml";
  ASSERT_FALSE(saveConfig(path, settings("t")));
  EXPECT_EQ(modeOf(dir_ / "a"), 0755u);  // existing directories are left as they are
  EXPECT_EQ(modeOf(dir_ / "a/b"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "a/b/c"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(test::readFile(path), "token: t\n");
}

TEST_F(SaveConfigTest, RewritesAnExistingFileInPlaceKeepingItsMode) {
  std::string path = dir_ / "config.yml";
  // Longer than the new text, so the file has to be cut to its new length. The comment and the
  // unknown key are lost because the content comes from the config alone.
  test::writeFile(path, "# a long hand-written file\ntoken: old\nunknown: kept?\n");
  // chmod is not subject to the umask, so the mode is exactly 0644 and differs from the 0600 of a
  // new file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_FALSE(saveConfig(path, settings("new")));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // no temporary file, no rename
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(test::readFile(path), "token: new\n");
}

TEST_F(SaveConfigTest, ReportsTheFileSystemError) {
  test::writeFile(dir_ / "file", "x");
  // Nothing can be created beneath a regular file. The error names the component that stopped the
  // walk, not the full path.
  Status err = saveConfig(dir_ / "file/sub/config.yml", settings("t"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "mkdir " + (dir_ / "file") + ": not a directory");
  // Here the target is itself a directory, so the failure comes from the open.
  err = saveConfig(dir_.path(), settings("t"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + dir_.path() + ": is a directory");
}

TEST_F(SaveConfigTest, RefusesAtOnceWhatIsNotARegularFile) {
  std::string fifo = dir_ / "fifo.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With a reader the FIFO would take the settings; without one a blocking open would wait.
  int reader = -1;
  for (bool withReader : {false, true}) {
    // O_NONBLOCK lets this read-only open return at once although no writer exists.
    if (withReader) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    Status err = saveConfig(fifo, settings("secret"));
    ASSERT_TRUE(err) << withReader;
    EXPECT_EQ(err->message(), "open " + fifo + ": not a regular file");
  }
  char buf[16];
  // With no writer and no data the read gives 0; bytes from a save would still be waiting here.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing was written into it
  ::close(reader);
  // /dev/null would take the write and lose the settings without an error.
  Status err = saveConfig("/dev/null", settings("secret"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open /dev/null: not a regular file");
}

// The load falls back to the older file, but the save goes to the path it is given, so the
// settings reach the default location and the older file stays as it was. They also take the fixed
// layout: target 3000 gains quotes, and the missing name and endpoint are written as empty texts.
TEST_F(SaveConfigTest, SettingsFromTheOlderLocationAreWrittenToTheDefaultPath) {
  std::string older = dir_ / "home/.config/harbel/config.yml";
  std::string olderText = "token: old\ntunnels:\n  web:\n    type: http\n    target: 3000\n";
  test::writeFile(older, olderText);
  std::string path = configPath();
  auto config = loadConfig(path);
  ASSERT_TRUE(config);
  config->Token = "fresh";
  ASSERT_FALSE(saveConfig(path, *config));
  EXPECT_EQ(test::readFile(path),
            "token: fresh\ntunnels:\n    web:\n        type: http\n        target: \"3000\"\n"
            "        name: \"\"\n        endpoint: \"\"\n");
  EXPECT_EQ(test::readFile(older), olderText);
}

}  // namespace
}  // namespace vexlin
