#pragma once

// Helpers shared by the fuzz targets: splitting one input into the several texts a parser is
// given, and stopping at the first broken property with a message that names it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vexlin::fuzz {

// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input split at each separator; always `count` fields, the missing ones empty and the
// last one holding the rest of the input.
inline std::vector<std::string_view> fields(std::string_view input, char separator,
                                            std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    std::size_t end = input.find(separator);
    if (end == std::string_view::npos) break;
    out.push_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  out.push_back(input);
  out.resize(count);
  return out;
}

// Every piece of the input between separators, however many.
inline std::vector<std::string_view> split(std::string_view input, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t end = input.find(separator);
    out.push_back(input.substr(0, end));
    if (end == std::string_view::npos) return out;
    input.remove_prefix(end + 1);
  }
}

// Aborts (a finding for the fuzzer, a failure for the replay) when a property does not hold.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace vexlin::fuzz
