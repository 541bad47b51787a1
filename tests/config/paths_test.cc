/*
 * Checks where the configuration file is looked for and how a path is tidied as text. configPath
 * takes the first non-empty variable of VEXLIN_CONFIG, XDG_CONFIG_HOME and HOME, and falls back to
 * a relative path when none is left.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::ScopedEnv;

TEST(ConfigPath, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> config, xdg, home;
    std::string path;
  } cases[] = {
      {"/etc/custom.yml", "/x", "/h", "/etc/custom.yml"},
      {"relative//kept.yml", std::nullopt, "/h", "relative//kept.yml"},  // returned unchanged
      {std::nullopt, "/x", "/h", "/x/vexlin/config.yml"},
      {std::nullopt, "/x/./y/", "/h", "/x/y/vexlin/config.yml"},
      {std::nullopt, std::nullopt, "/h", "/h/.config/vexlin/config.yml"},
      {"", "", "/h/", "/h/.config/vexlin/config.yml"},  // set but empty counts as not set
      {std::nullopt, std::nullopt, std::nullopt, "vexlin/config.yml"},
      {std::nullopt, "", "", "vexlin/config.yml"},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets all three, so the surrounding environment can't decide a result.
    ScopedEnv env({{"VEXLIN_CONFIG", c.config}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(configPath(), c.path)
        << c.config.value_or("-") << " " << c.xdg.value_or("-") << " " << c.home.value_or("-");
  }
}

// Each .. removes the name before it: in a/../../b the first cancels a and the second stays,
// giving ../b, whereas /a/../.. can't climb above the root and gives /.
TEST(CleanPath, RemovesRedundantElementsLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./vexlin/config.yml", "vexlin/config.yml"},
      {"//a//b/", "/a/b"},
      {"/a/../..", "/"},
      {"a/../../b", "../b"},
      {"/a/./b/../c", "/a/c"},
      {"a/..", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vexlin
