// The decoder of the server's control messages over arbitrary message texts. Besides not
// crashing: a failure says why, and a decoded message written out as JSON decodes to the same
// message (its fields are valid UTF-8, whatever bytes came in).
#include "base/json_writer.h"
#include "base/text.h"
#include "fields.h"
#include "tunnel/protocol.h"

using vexlin::fuzz::require;

namespace {

bool validUtf8(const std::string& s) { return vexlin::replaceInvalidUtf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = vexlin::decodeMessage(vexlin::fuzz::text(data, size));
  if (!message) {
    require(!message.error().message().empty(), "a refused message says why");
    return 0;
  }
  for (const std::string* field :
       {&message->Op, &message->ID, &message->URL, &message->Error, &message->Preface})
    require(validUtf8(*field), "a decoded field is valid UTF-8");

  const std::string json = vexlin::JsonObjectWriter()
                               .string("op", message->Op)
                               .string("id", message->ID)
                               .string("url", message->URL)
                               .string("error", message->Error)
                               .string("preface", message->Preface)
                               .finish();
  auto again = vexlin::decodeMessage(json);
  require(again.has_value(), "a written message decodes");
  require(again->Op == message->Op && again->ID == message->ID && again->URL == message->URL &&
              again->Error == message->Error && again->Preface == message->Preface,
          "a written message decodes to the same fields");
  return 0;
}
