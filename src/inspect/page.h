#pragma once

#include <string>
#include <string_view>

namespace vexlin {

// The inspector's page: one self-contained HTML file (styles and script inline, nothing fetched
// from elsewhere) that lists the exchanges live, shows one in detail and replays it. Recorded
// bytes only ever reach the page as text nodes. token: the secret the page sends back with every
// request that changes something (hexadecimal digits).
std::string inspectorPage(std::string_view token);

}  // namespace vexlin
