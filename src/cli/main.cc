#include "base/log.h"
#include "cli/main_run.h"
#include "config/default_server.h"

// The built-in server URL lives in a library of its own that precedes the subsystem libraries
// on the link line; this reference makes the linker take it in before they ask for it.
[[gnu::used]] static std::string (*const kBuiltInServer)() = vexlin::defaultServer;

int main(int argc, char** argv) {
  vexlin::Status err = vexlin::mainRun(argc, argv);
  if (err) {
    vexlin::writeErr("vexlin: " + err->message() + "\n");
    return 1;
  }
  return 0;
}
