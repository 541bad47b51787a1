#pragma once

#include "base/byte_stream.h"

namespace vexlin {

// A stream's connection to its local service: plain TCP or TLS over it. One task may read while
// another writes; close() may come from any task, any number of times, and makes a blocked read
// or write fail at once.
using LocalConn = ByteStream;

}  // namespace vexlin
