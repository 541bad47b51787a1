// libFuzzer entry for the settings file: any bytes that decode as settings must survive being
// written and read back, any number of times, unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/decode.h"
#include "config/yaml_emit.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& file) {
  std::fprintf(stderr, "settings round trip broken: %s\n--- written file ---\n%s\n", what,
               file.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vexlin::Config first;
  if (vexlin::decodeConfig(text, first)) return 0;  // refused: nothing to write back
  const std::string written = vexlin::encodeConfig(first);
  vexlin::Config second;
  if (vexlin::Status err = vexlin::decodeConfig(written, second)) {
    broken(err->message().c_str(), written);
  }
  if (!(second == first)) broken("the settings read back differ", written);
  if (vexlin::encodeConfig(second) != written) broken("a second rewrite differs", written);
  return 0;
}
