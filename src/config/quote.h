#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace vexlin {

// text in double quotes with backslash escapes, as messages show user-given values: \" and \\,
// \a \b \f \n \r \t \v, \xNN for other control bytes and bytes that are not UTF-8, \uNNNN for
// invisible or separator code points; every other character is kept as it is.
std::string quoteText(std::string_view text);

}  // namespace vexlin
