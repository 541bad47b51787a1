#pragma once

#include <chrono>

#include "base/error.h"
#include "config/config.h"

namespace vexlin {

// Time for the whole exchange with the service, redirects included.
inline constexpr std::chrono::milliseconds kDoctorLimit{10000};

// Asks the service whom the token belongs to (GET /api/me) and prints the "Connected:" line.
// Blocks for at most the time limit (the doctor command runs it on a worker, off the event loop);
// does not watch any scope.
Status doctor(const Config& config, std::chrono::milliseconds limit = kDoctorLimit);

}  // namespace vexlin
