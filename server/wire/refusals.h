#pragma once

// How the server words the refusals of a control connection. A refusal is an Error whose close
// (net/close.h) is the code and reason the client gets; 4000-4003 end its session for good.

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/close.h"
#include "net/messages.h"

namespace vexlin::server {

// The refusal's reason when it fits a close frame; otherwise a short sentence for its code, so a
// reason is never cut mid-word.
std::string closeReason(const Error& refusal);

// "name "NAME" REST" when the name is printable ASCII and the sentence fits a close frame, else
// "name REST": a client's name can be any length and any bytes, a reason must stay short UTF-8.
std::string nameSentence(std::string_view name, std::string_view rest);

}  // namespace vexlin::server
