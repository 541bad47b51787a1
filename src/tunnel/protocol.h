#pragma once

#include <string>

namespace vexlin {

// One message from the server on the control connection; every field is empty unless the
// message carries it.
struct Message {
  std::string Op;       // "ready", "stream" or "error"; anything else is ignored
  std::string ID;       // with "stream": names the data connection /_data/<ID>
  std::string URL;      // with "ready": the public address
  std::string Error;    // with "error": the server's message text
  std::string Preface;  // with "stream": padded standard Base64 of bytes for the local target
};

}  // namespace vexlin
