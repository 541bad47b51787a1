#include "base/off_loop.h"

#include <boost/asio/detail/thread_context.hpp>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace vexlin {
namespace {

thread_local bool workerThread = false;

}  // namespace

bool onLoopThread() {
  // A thread inside io_context::run or poll has an entry on Asio's call stack.
  return !workerThread &&
         boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

void requireOffLoop(const char* call) {
  if (!onLoopThread()) return;
  writeErr(std::string("internal error: ") + call + " on the event loop thread\n");
  std::abort();
}

void markWorkerThread() { workerThread = true; }

}  // namespace vexlin
