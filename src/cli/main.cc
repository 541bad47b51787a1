#include "base/log.h"

int main() {
  vexlin::writeErr("vexlin: not built yet\n");
  return 1;
}
