#include "local/share.h"

namespace vexlin {

Task<Status> shareDirectory(Scope scope, Config config, std::string dir, std::string name,
                            std::string endpoint) {
  co_return Error("files is not available yet");
}

}  // namespace vexlin
