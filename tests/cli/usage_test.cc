/*
 * Builds the whole usage text from a table of examples and compares it byte for byte with what
 * usageText returns for an absolute and a relative path. Only the path varies: it follows the
 * fixed text unchanged and is closed by a newline.
 */
#include "cli/usage.h"

#include <gtest/gtest.h>

namespace vexlin {
namespace {

TEST(Usage, IsTheFixedTextThenThePath) {
  struct Example {
    const char* command;
    // Given row by row because the descriptions do not share one column: vexlin auth has 11
    // characters and 39 spaces, so its text starts at offset 50, while the first http row has 28
    // and 24, giving 52.
    int spaces;
    const char* description;
  } examples[] = {
      {"vexlin auth", 39, "Save token (reads from stdin)"},
      {"vexlin http 3000 --name demo", 24, "Publish HTTP and WebSocket"},
      {"vexlin tcp 22 --name ssh", 28, "Publish TCP on a persistent port"},
      {"vexlin udp 5353 --name udp-app", 22, "Publish UDP on a persistent port"},
      {"vexlin http https://localhost:8443 --name secure", 4, "Verified HTTPS upstream"},
      {"vexlin http 3000 --endpoint ID", 22, "Connect a dashboard endpoint"},
      {"vexlin start --config vexlin.yml", 19, "Start all configured tunnels"},
      {"vexlin files ./public --name files", 17, "Share a directory"},
      {"vexlin doctor", 37, "Check connection and token"},
      {"vexlin demo --port 3000", 28, "Run a local demonstration app"},
  };
  std::string expected = "Vexlin 0.2 \xe2\x80\x94 self-hosted secure tunnels\n\n";
  for (const auto& e : examples) {
    expected += std::string(e.command) + std::string(e.spaces, ' ') + e.description + "\n";
  }
  expected +=
      "vexlin version\n\nCommon options: --token TOKEN --config PATH\n"
      "Environment: VEXLIN_TOKEN, VEXLIN_CONFIG\nCtrl+C stops tunnels. Config: ";
  // Counted in bytes, so the dash in the title takes three.
  ASSERT_EQ(expected.size(), 967u);
  EXPECT_EQ(usageText("/home/u/.config/vexlin/config.yml"),
            expected + "/home/u/.config/vexlin/config.yml\n");
  EXPECT_EQ(usageText("vexlin/config.yml"), expected + "vexlin/config.yml\n");
}

}  // namespace
}  // namespace vexlin
