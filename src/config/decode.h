#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace vexlin {

// Decodes the first YAML document of text into config's Token and Tunnels. Keys that are not
// fields are ignored; a value of the wrong kind or a key given twice is an error, and every such
// error of the text is reported in one message that begins "yaml: ". On error config is left
// as it was.
Status decodeConfig(std::string_view text, Config& config);

}  // namespace vexlin
