#pragma once

// The check that keeps blocking calls off the event loop's thread. Every helper that reads the
// file system or looks up a name calls requireOffLoop first, so a path that would run it on the
// loop stops the program in the test suite instead of stalling every tunnel in the field.

namespace vexlin {

// True on a thread that is running an event loop. Worker threads are never loop threads.
bool onLoopThread();

// Stops the program with a message naming `call` when it runs on a loop thread: a blocking call
// there stalls every connection, which is a bug however rare the call.
void requireOffLoop(const char* call);

// Marks the calling thread as a worker of the pool.
void markWorkerThread();

}  // namespace vexlin
