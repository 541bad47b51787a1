#pragma once

// The operator's commands on the state file: `token add|list|revoke` and `name list|release`.
// They work on the file while a server runs; the server notices within a second.

#include <string>
#include <vector>

namespace vexlin::server {

// Whether the arguments start with one of the command words.
bool isAdminCommand(const std::vector<std::string>& args);

// Runs the command; writes its result to standard output and an error as one line to standard
// error. Gives the exit status.
int runAdmin(const std::vector<std::string>& args);

}  // namespace vexlin::server
