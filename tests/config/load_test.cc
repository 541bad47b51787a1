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

  std::string defaultFile() const { return dir_ / "home/.config/vexlin/config.yml"; }
  std::string olderFile() const { return dir_ / "home/.config/harbel/config.yml"; }

  TempDir dir_;
  ScopedEnv env_;
};

std::string describe(const Config& c) {
  std::string out = "token=" + c.Token;
  for (const auto& [key, t] : c.Tunnels) {
    out += " [" + key + " " + t.Type + "|" + t.Target + "|" + t.Name + "|" + t.Endpoint + "]";
  }
  return out;
}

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
    ASSERT_TRUE(config) << c.yaml << config.error().message();
    EXPECT_EQ(describe(*config), c.settings) << c.yaml;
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
      {"token: t\ntunnels: [a\n", "yaml: line 3: end of sequence flow not found"},
      {"token: a\n  b: c\n", "yaml: line 2: illegal map value"},
  };
  for (const auto& c : cases) {
    writeFile(defaultFile(), c.yaml);
    ScopedEnv token({{"VEXLIN_TOKEN", "from-env"}});  // does not save a broken file
    auto config = loadConfig(defaultFile());
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_EQ(config.error().message(), c.error) << c.yaml;
  }
}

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
  EXPECT_EQ(test::readFile(defaultFile()), "token: from-file\n");
}

TEST_F(LoadConfigTest, MissingFileGivesDefaultsAndEnvironment) {
  ScopedEnv token({{"VEXLIN_TOKEN", "env-token"}});
  auto config = loadConfig(dir_ / "nowhere/config.yml");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Server, defaultServer());
  EXPECT_EQ(config->Token, "env-token");
  EXPECT_TRUE(config->Tunnels.empty());
}

TEST_F(LoadConfigTest, OlderLocationIsReadOnlyForTheMissingDefaultPath) {
  writeFile(olderFile(), "token: older\ntunnels:\n  web: {type: http, target: '80'}\n");
  struct Case {
    const char* name;
    bool writeDefault;
    std::string path;  // the path loaded
    std::optional<std::string> vexlinConfig;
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
    if (c.writeDefault) writeFile(defaultFile(), "token: newer\n");
    ScopedEnv env({{"VEXLIN_CONFIG", c.vexlinConfig}});
    auto config = loadConfig(c.path);
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(describe(*config), std::string("token=") + c.token) << c.name;
  }
  EXPECT_TRUE(test::readFile(olderFile()));  // read, never removed
}

TEST_F(LoadConfigTest, OlderLocationFollowsTheConfigurationDirectory) {
  ScopedEnv env({{"XDG_CONFIG_HOME", dir_ / "xdg"}});
  writeFile(dir_ / "xdg/harbel/config.yml", "token: xdg-older\n");
  writeFile(olderFile(), "token: home-older\n");
  auto config = loadConfig(dir_ / "xdg/vexlin/config.yml");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Token, "xdg-older");
}

TEST_F(LoadConfigTest, UnreadableFileEndsWithTheFileSystemError) {
  std::string directory = dir_ / "home/.config/vexlin/config.yml";
  ASSERT_EQ(::mkdir((dir_ / "home").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "home/.config").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "home/.config/vexlin").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  writeFile(olderFile(), "token: older\n");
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

}  // namespace
}  // namespace vexlin
