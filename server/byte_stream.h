#pragma once

// The visitor side of an http or tcp stream: a byte stream spliced to the data connection.
// Visitor bytes go to the client as binary messages of at most 32 KiB, one per read; the
// payload of every message from the client goes to the visitor as it arrives.

#include <memory>

#include "streams.h"
#include "transport.h"

namespace vexlin::server {

class ByteStreamEnd : public StreamEnd, public std::enable_shared_from_this<ByteStreamEnd> {
 public:
  // `http`: the visitor sent an HTTP request, so when no answer can come it gets a 502.
  ByteStreamEnd(Transport visitor, bool http) : visitor_(std::move(visitor)), http_(http) {}

  Task<void> splice(std::shared_ptr<DataConnection> data, Scope scope) override;
  void abandon() override;
  bool moveTo(const asio::any_io_executor& executor) override;
  void cutVisitor() override { closeVisitor(); }

 private:
  static Task<void> visitorToData(std::shared_ptr<ByteStreamEnd> self,
                                  std::shared_ptr<DataConnection> data);
  static Task<void> dataToVisitor(std::shared_ptr<ByteStreamEnd> self,
                                  std::shared_ptr<DataConnection> data);
  static Task<void> badGateway(std::shared_ptr<ByteStreamEnd> self);
  void closeVisitor();

  Transport visitor_;
  bool http_;
  bool answered_ = false;  // a byte from the client reached the visitor
  bool whole_ = false;     // the client ended the stream and all it sent reached the visitor
};

}  // namespace vexlin::server
