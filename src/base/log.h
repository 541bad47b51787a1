#pragma once

#include <string>
#include <string_view>

namespace vexlin {

// Writes one log line to standard error: local time as HH:MM:SS, one space, the message and a
// line feed (added only when the message has none). The line is written whole, in one write.
void logLine(std::string_view message);

// Writes text to standard output in one write; used for the lines meant for the user.
void writeOut(std::string_view text);

// Writes text to standard error in one write (prompts, option messages, the final error line).
void writeErr(std::string_view text);

// The log prefix for the current local time: "HH:MM:SS ".
std::string logTimePrefix();

}  // namespace vexlin
