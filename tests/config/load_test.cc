/*
 * Writes small YAML files into a private directory, loads them with loadConfig and compares either
 * the flattened settings or the exact error text. The fixture points HOME at that directory and
 * unsets the other variables, so the default and the older location both lie inside it; a test
 * that needs a variable sets it for a limited scope. The first tests cover what the YAML means and
 * how faults are reported, the later ones where settings come from: the environment, a missing
 * file, the older location, and paths that are no ordinary file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/default_server.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// Every test gets its own HOME and none of the variables that point elsewhere.
class LoadConfigTest : public ::testing::Test {
 protected:
  LoadConfigTest()
      : env_({{"HOME", dir_ / "home"},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"VEXLIN_CONFIG", std::nullopt},
              {"VEXLIN_TOKEN", std::nullopt}}) {}

  // Has to spell the path just as the loader builds it from HOME, because the fallback to the
  // older location depends on the exact text.
  std::string defaultFile() const { return dir_ / "home/.config/vexlin/config.yml"; }
  std::string olderFile() const { return dir_ / "home/.config/harbel/config.yml"; }

  // Declared before env_, since members are initialised in this order and the value of HOME is
  // taken from dir_.
  TempDir dir_;
  ScopedEnv env_;
};

// Puts the token and the four text fields of each tunnel into one string, so a case can state its
// result in one piece. Tunnels come out in key order, not file order: web written before db still
// gives db first. Server is left out and checked separately.
std::string describe(const Config& c) {
  std::string out = "token=" + c.Token;
  for (const auto& [key, t] : c.Tunnels) {
    out += " [" + key + " " + t.Type + "|" + t.Target + "|" + t.Name + "|" + t.Endpoint + "]";
  }
  return out;
}

// A plain null, a ~ or a missing value leaves a field empty, while a quoted "null" is text. Other
// scalars keep their spelling: 3000, true, 7.50 and 0x1F arrive as written, not as converted
// numbers or booleans. Unknown keys are skipped whatever they hold.
TEST_F(LoadConfigTest, DecodesTheFirstDocumentIntoTheRecords) {
  struct Case {
    const char* yaml;
    const char* settings;
  } cases[] = {
      {"", "token="},
      {"# nothing but a comment\n", "token="},
      {"token: abc\n", "token=abc"},
      {"token:\ntunnels: ~\n", "token="},
      {"token: null\n", "token="},
      {"token: \"null\"\n", "token=null"},
      {"Token: abc\nTUNNELS: {a: {}}\n", "token="},  // keys match case and all
      {"server: https://elsewhere.example.org\ntoken: t\nextra: [1, {a: b}]\n", "token=t"},
      {"token: one\n---\ntoken: two\n", "token=one"},
      {"tunnels:\n  web:\n    type: http\n    target: 3000\n    name: true\n    endpoint: ~\n"
       "    other: [x]\n  db:\n    type: tcp\n    target: 'localhost:5432'\n    name: db\n"
       "    endpoint: 0x1F\n",
       "token= [db tcp|localhost:5432|db|0x1F] [web http|3000|true|]"},
      {"tunnels:\n  empty:\n  7: {target: 7.50}\n", "token= [7 |7.50||] [empty |||]"},
      {"token: &t shared\ntunnels: {a: {name: *t}}\n", "token=shared [a ||shared|]"},
  };
  for (const auto& c : cases) {
    writeFile(defaultFile(), c.yaml);
    auto config = loadConfig(defaultFile());
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // loaded config.
    ASSERT_TRUE(config) << c.yaml << config.error().message();
    EXPECT_EQ(describe(*config), c.settings) << c.yaml;
    // Holds for the case with a server key too: the address in the file is not used.
    EXPECT_EQ(config->Server, defaultServer());
  }
}

TEST_F(LoadConfigTest, ReportsEveryDecodingErrorOfTheFileTogether) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"token: a\ntoken: b\n", "yaml: line 2: mapping key \"token\" already defined at line 1"},
      {"token: [a]\ntunnels:\n  web: 3000\n  db:\n    target: {a: 1}\n    target: x\n"
       "  db: {}\n",
       "yaml: line 1: \"token\" must be text, not a sequence; line 3: tunnel \"web\" must be a "
       "mapping, not a scalar; line 5: \"target\" must be text, not a mapping; line 6: mapping "
       "key \"target\" already defined at line 5; line 7: mapping key \"db\" already defined at "
       "line 4"},
      {"- a\n- b\n", "yaml: line 1: the settings must be a mapping, not a sequence"},
      {"just text\n", "yaml: line 1: the settings must be a mapping, not a scalar"},
      {"token: t\ntunnels: [web]\n", "yaml: line 2: \"tunnels\" must be a mapping, not a sequence"},
      {"tunnels:\n  web: [1]\n", "yaml: line 2: tunnel \"web\" must be a mapping, not a sequence"},
      {"token: !!binary '***'\n",
       "yaml: line 1: \"token\" has a binary value that is not valid Base64"},
      {"token: t\ntunnels: [a\n", "yaml: line 3: did not find expected ',' or ']'"},
      {"token: a\n  b: c\n", "yaml: line 2: mapping values are not allowed in this context"},
  };
  for (const auto& c : cases) {
    writeFile(defaultFile(), c.yaml);
    ScopedEnv token({{"VEXLIN_TOKEN", "from-env"}});  // does not save a broken file
    auto config = loadConfig(defaultFile());
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_EQ(config.error().message(), c.error) << c.yaml;
  }
}

// Block scalars differ in their line ends: | keeps one final newline, >- folds the lines into one
// and drops it, and |+ keeps the blank line as well. Text after the first document is not parsed,
// so even an unclosed bracket there is accepted. Tags such as !!int or !!null do not change the
// text taken for a field.
TEST_F(LoadConfigTest, AcceptsEveryWellFormedFile) {
  // The outer mapping counts as one level, so 63 lists inside it make 64, the deepest nesting
  // accepted.
  std::string deepest = "x: " + std::string(63, '[') + std::string(63, ']') + "\ntoken: t\n";
  // In the case where tunnels contains an alias to itself, web is the tunnels mapping again. Its
  // only key, web, is not a tunnel field, so the tunnel is empty and the loop is not followed
  // further.
  struct Case {
    std::string yaml;
    const char* settings;
  } cases[] = {
      {"{token: t, tunnels: {web: {type: http, target: 3000}, db: {}}}",
       "token=t [db |||] [web http|3000||]"},
      {"token: |\n  line one\n  line two\ntunnels:\n  web:\n    name: >-\n      folded\n"
       "      text\n    target: |+\n      kept\n\n",
       "token=line one\nline two\n [web |kept\n\n|folded text|]"},
      {"%YAML 1.1\n---\ntoken: t\n", "token=t"},
      {"%TAG !s! tag:yaml.org,2002:\n--- !s!map\ntoken: !s!str 3000\n", "token=3000"},
      {"token: t\n---\n[broken\n", "token=t"},  // only the first document is read
      {"token: t\n...\n\t%\"\n", "token=t"},
      {"# top\ntoken: t # after a value\n# between\ntunnels: # after a key\n  # inside\n"
       "  web: {type: http} # last\n# end\n",
       "token=t [web http|||]"},
      {"token: t\r\ntunnels:\r\n  web:\r\n    target: 80\r\n", "token=t [web |80||]"},
      {"\xEF\xBB\xBFtoken: t\n", "token=t"},
      {"? token\n: explicit\n\"tunnels\":\n  'a b': {type: \"x\\ty\"}\n",
       "token=explicit [a b x\ty|||]"},
      {"token: a plain text\n  that goes on\n", "token=a plain text that goes on"},
      {"token: \"next\\Nline\"\n", "token=next\xC2\x85line"},
      {"token: !!str 3000\ntunnels: {web: {target: !!int 80, name: !!null x, endpoint: ! ~}}\n",
       "token=3000 [web |80|x|~]"},
      {"token: !!binary |\n  dG9r\n  ZW4=\n", "token=token"},
      {"---\n---\ntoken: t\n", "token="},  // the first document is empty
      {deepest, "token=t"},
      // Anchors and aliases: an alias is the anchored node, also as a key; a name anchored twice
      // means its latest node; << is an ordinary key, not a merge.
      {"base: &b {type: http, target: 80}\ntunnels:\n  web:\n    <<: *b\n    name: x\n  api: *b\n",
       "token= [api http|80||] [web ||x|]"},
      {"tunnels:\n  <<: {a: {type: tcp}}\n", "token= [<< |||]"},
      {"k: &k token\n*k : aliased\n", "token=aliased"},
      {"a: &x one\nb: &x two\ntoken: *x\n", "token=two"},
      {"tunnels: &self {web: *self}\n", "token= [web |||]"},
      {"token: &e\nother: *e\n", "token="},
      {"tunnels: {~: {type: x}, \"~\": {type: y}}\n",
       "token= [~ y|||]"},  // a null key names nothing
  };
  for (const auto& c : cases) {
    writeFile(defaultFile(), c.yaml);
    auto config = loadConfig(defaultFile());
    ASSERT_TRUE(config) << c.yaml << config.error().message();
    EXPECT_EQ(describe(*config), c.settings) << c.yaml;
  }
}

TEST_F(LoadConfigTest, RefusesEveryMalformedFileWithTheLineAndTheProblem) {
  // One list more than the deepest accepted file: with the outer mapping that is 65 levels.
  std::string tooDeep = "x: " + std::string(64, '[') + std::string(64, ']') + "\n";
  struct Case {
    // A std::string because one case holds a NUL byte. Its explicit length of 11 covers eight
    // visible characters, the carriage return, the newline and the NUL; taken as a C string it
    // would end before the NUL.
    std::string yaml;
    const char* error;
  } cases[] = {
      // unterminated quoted scalars
      {"token: t\ntunnels:\n  web:\n    target: \"3000\n",
       "yaml: line 5: found unexpected end of stream"},
      {"token: 'abc", "yaml: line 1: found unexpected end of stream"},
      {"token: \"abc\n", "yaml: line 2: found unexpected end of stream"},
      // tabs as indentation
      {"tunnels:\n\tweb: {}\n", "yaml: line 2: found character that cannot start any token"},
      {"token:\n\tabc\n", "yaml: line 2: found character that cannot start any token"},
      {"token: x\n\ttunnels: 1\n", "yaml: line 2: found a tab character that violates indentation"},
      // a mapping value where none is allowed
      {"token: a: b\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"token: t\n  tunnels: {}\n", "yaml: line 2: mapping values are not allowed in this context"},
      // bad indentation after a key
      {"tunnels:\n  web:\n    type: http\n   target: 1\n",
       "yaml: line 4: did not find expected key"},
      {"tunnels:\n  web:\n    type: http\n    type\n", "yaml: line 5: could not find expected ':'"},
      // stray text after a flow collection
      {"tunnels: {web: {}} extra\n", "yaml: line 1: did not find expected key"},
      {"token: [a, b]]\n", "yaml: line 1: did not find expected key"},
      // malformed anchors, aliases and tags
      {"token: & t\n", "yaml: line 1: did not find expected alphabetic or numeric character"},
      {"token: &a&b t\n", "yaml: line 1: did not find expected alphabetic or numeric character"},
      {"token: !<> t\n", "yaml: line 1: did not find expected tag URI"},
      {"token: &a t\nname: *b\n", "yaml: line 2: found undefined alias"},
      {"token: !<tag:x t\n", "yaml: line 1: did not find the expected '>'"},
      {"token: !e!x t\n", "yaml: line 1: found undefined tag handle"},
      // malformed directives
      {"%YAML 1.1\n%YAML 1.1\n---\ntoken: t\n", "yaml: line 2: found duplicate %YAML directive"},
      {"%YAML 2.0\n---\ntoken: t\n", "yaml: line 1: found incompatible YAML document"},
      {"%YAML 1.1\ntoken: t\n", "yaml: line 2: did not find expected <document start>"},
      // characters a YAML file can't hold
      {"token: t\ntunnels: {web: \xFF}\n", "yaml: line 2: invalid leading UTF-8 octet"},
      {std::string("token: t\r\n\0", 11), "yaml: line 2: control characters are not allowed"},
      {"token: \"\\q\"\n", "yaml: line 1: found unknown escape character"},
      // nesting deeper than any settings file needs
      {tooDeep, "yaml: line 1: collections nested deeper than 64 levels"},
      // a fault of a mapping shared by aliases is reported once
      {"a: &x {type: http, type: tcp}\ntunnels: {w: *x, v: *x}\n",
       "yaml: line 1: mapping key \"type\" already defined at line 1"},
  };
  for (const auto& c : cases) {
    writeFile(defaultFile(), c.yaml);
    auto config = loadConfig(defaultFile());
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_EQ(config.error().message(), c.error) << c.yaml;
  }
}

// A non-empty VEXLIN_TOKEN wins over the file; an empty one counts as not set, so the other two
// cases give from-file.
TEST_F(LoadConfigTest, EnvironmentTokenOverridesTheFile) {
  writeFile(defaultFile(), "token: from-file\n");
  struct Case {
    std::optional<std::string> env;
    const char* token;
  } cases[] = {{"from-env", "from-env"}, {"", "from-file"}, {std::nullopt, "from-file"}};
  for (const auto& c : cases) {
    ScopedEnv token({{"VEXLIN_TOKEN", c.env}});
    auto config = loadConfig(defaultFile());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->Token, c.token);
  }
  // The override lives in the loaded config only; loading does not write it back.
  EXPECT_EQ(test::readFile(defaultFile()), "token: from-file\n");
}

// Having no file is a valid state, not an error: the config starts from its defaults and the
// environment token is still applied.
TEST_F(LoadConfigTest, MissingFileGivesDefaultsAndEnvironment) {
  ScopedEnv token({{"VEXLIN_TOKEN", "env-token"}});
  auto config = loadConfig(dir_ / "nowhere/config.yml");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Server, defaultServer());
  EXPECT_EQ(config->Token, "env-token");
  EXPECT_TRUE(config->Tunnels.empty());
}

// Three conditions have to hold before the older file is read: the path asked for equals the
// default path as text, no file exists there, and VEXLIN_CONFIG has no non-empty value. A doubled
// slash is enough to miss the first, and naming the default path through VEXLIN_CONFIG misses the
// last, although both lead to the same missing file.
TEST_F(LoadConfigTest, OlderLocationIsReadOnlyForTheMissingDefaultPath) {
  writeFile(olderFile(), "token: older\ntunnels:\n  web: {type: http, target: '80'}\n");
  struct Case {
    const char* name;
    bool writeDefault;
    std::string path;  // the path loaded
    std::optional<std::string> vexlinConfig;
    // What describe gives after token=, so tunnels taken from the older file show up here as well.
    const char* token;
  } cases[] = {
      {"default path missing", false, defaultFile(), std::nullopt, "older [web http|80||]"},
      {"default path present", true, defaultFile(), std::nullopt, "newer"},
      {"another missing file", false, dir_ / "other.yml", std::nullopt, ""},
      {"same file spelt differently", false, dir_ / "home/.config//vexlin/config.yml", std::nullopt,
       ""},
      {"VEXLIN_CONFIG names the default path", false, defaultFile(), defaultFile(), ""},
      {"VEXLIN_CONFIG set but empty", false, defaultFile(), "", "older [web http|80||]"},
  };
  for (const auto& c : cases) {
    ::unlink(defaultFile().c_str());
    // The unlink above clears what an earlier case left, so the file exists only for a case that
    // asks for it.
    if (c.writeDefault) writeFile(defaultFile(), "token: newer\n");
    ScopedEnv env({{"VEXLIN_CONFIG", c.vexlinConfig}});
    auto config = loadConfig(c.path);
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(describe(*config), std::string("token=") + c.token) << c.name;
  }
  EXPECT_TRUE(test::readFile(olderFile()));  // read, never removed
}

// Both older files exist, so the token tells which was read. With XDG_CONFIG_HOME set, the older
// location is looked up beneath it and the one under HOME plays no part.
TEST_F(LoadConfigTest, OlderLocationFollowsTheConfigurationDirectory) {
  ScopedEnv env({{"XDG_CONFIG_HOME", dir_ / "xdg"}});
  writeFile(dir_ / "xdg/harbel/config.yml", "token: xdg-older\n");
  writeFile(olderFile(), "token: home-older\n");
  auto config = loadConfig(dir_ / "xdg/vexlin/config.yml");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Token, "xdg-older");
}

// Only a missing file leads to defaults or the older location. Other failures are returned with
// the failing operation, the path and the reason.
TEST_F(LoadConfigTest, UnreadableFileEndsWithTheFileSystemError) {
  std::string directory = dir_ / "home/.config/vexlin/config.yml";
  ASSERT_EQ(::mkdir((dir_ / "home").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "home/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "home/.config/vexlin").c_str(), 0700), 0);
  // A directory takes the place of the default file; the error is reported for the read, not the
  // open.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  writeFile(olderFile(), "token: older\n");
  // A regular file used as a directory makes the open fail with ENOTDIR, which must not pass for a
  // missing file.
  writeFile(dir_ / "plain", "x");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {directory, "read " + directory + ": is a directory"},  // no fallback either
      {dir_ / "plain/config.yml", "open " + (dir_ / "plain/config.yml") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto config = loadConfig(c.path);
    ASSERT_FALSE(config) << c.path;
    EXPECT_EQ(config.error().message(), c.error);
  }
}

// The kind of file decides, not its content: /dev/null would read as empty, and an empty file is
// valid settings, so without this rule it would load without an error.
TEST_F(LoadConfigTest, RefusesAtOnceWhatIsNotARegularFile) {
  std::string fifo = dir_ / "fifo.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    auto config = loadConfig(path);  // a FIFO without a writer would hold a blocking open
    ASSERT_FALSE(config) << path;
    EXPECT_EQ(config.error().message(), "open " + path + ": not a regular file");
  }
}

}  // namespace
}  // namespace vexlin
