#pragma once

// What the listener hands each request to, once its head has been read.

#include <memory>
#include <string>

#include "base/asio.h"
#include "server.h"
#include "wire/beast_byte_stream.h"
#include "wire/http_head.h"

namespace vexlin::server {

// GET /api/me: who the bearer token belongs to; GET /api/tunnels: the account's open tunnels.
Task<void> serveAccount(Server& server, ByteStream transport, RequestHead head, Account account);

// GET and PUT /api/names/NAME/policy: the policy of a name the account reserved.
Task<void> serveNamePolicy(Server& server, ByteStream transport, RequestHead head, Account account,
                           std::string name);
// The NAME of a path /api/names/NAME/policy; empty for any other path.
std::string_view policyPathName(std::string_view path);
// The JSON of GET /api/names/NAME/policy: the users of basic auth without their hashes.
std::string policyJson(const std::string& name, const NamePolicy& policy);
// A PUT's body; the error says what is wrong, for a 400.
Result<NamePolicy> parsePolicyJson(std::string_view body);

// /_control: one tunnel for as long as the connection lives.
Task<void> serveControl(Server& server, ByteStream transport, RequestHead head, Account account);

// /_data/ID: the data connection of a waiting stream.
Task<void> serveData(Server& server, ByteStream transport, RequestHead head, Account account,
                     std::string id);

// A visitor of the http tunnel `name`, from `visitor` (its PROXY header's address, if one came).
Task<void> serveVisitor(Server& server, ByteStream transport, RequestHead head, std::string name,
                        asio::ip::address visitor);

// Accepts visitors of a tcp tunnel until its scope ends.
Task<void> runTcpTunnel(Server& server, std::shared_ptr<LiveTunnel> tunnel, tcp::acceptor acceptor);

}  // namespace vexlin::server
