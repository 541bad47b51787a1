#pragma once

#include <memory>
#include <string_view>

#include "config/config.h"

namespace vexlin {

// Sees the bytes of one stream after the relay has written them: it never changes, holds back or
// reorders a byte, and it is called on the event loop, between the relay's reads.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  // Bytes the local service was given (the preface first), in order. False: no more, please.
  virtual bool toLocal(std::string_view bytes) = 0;
  // Bytes the local service sent back, in order. False: no more, please.
  virtual bool toServer(std::string_view bytes) = 0;
};

// Makes the observer of each stream of a tunnel; nullptr leaves that stream unobserved. The
// observer is destroyed when its stream has ended.
class StreamInspector {
 public:
  virtual ~StreamInspector() = default;
  virtual std::unique_ptr<StreamObserver> observe(const Tunnel& tunnel) = 0;
};

}  // namespace vexlin
