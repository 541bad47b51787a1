/*
 * Turns the command's Status, set only on failure, into the exit code.
 */
#include "base/log.h"
#include "cli/main_run.h"

int main(int argc, char** argv) {
  vexlin::Status err = vexlin::mainRun(argc, argv);
  if (err) {
    vexlin::writeErr("vexlin: " + err->message() + "\n");
    return 1;
  }
  return 0;
}
